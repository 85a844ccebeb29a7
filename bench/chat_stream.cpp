// Load of the streamed chat: N concurrent POST /api/chat/stream requests
// through the real server, each turn streaming 200 tokens from the fake model
// server. Reports the latency the server adds per token (time the client
// reads the token's frame minus the time the token reached the server from
// the model stream), the server loop's CPU time per 1,000 tokens and per
// chat, and the process's resident memory: before the run, once every turn
// has ended (run records still kept for reconnects) and once those records
// expired (a short record lifetime stands in for the five minutes).
//
// The streams come from addresses of a network namespace of the bench's own
// (own_network.hpp): the service holds 256 connections for all loopback
// callers together and 256 for each other address. Where no namespace can be
// made they come from 127.0.0.1, at most kLoopbackAtOnce at a time, which the
// output says.
//
// Each turn sends a request the size of a real one: a system prompt and a set
// of tool schemas (~77 KB together), as the main agent's loop does. The fake
// model server runs in a child process, so the figures are the server's own
// (the client's buffers are freed before the memory is read).
//
//   bench_chat_stream [N ...] [--delay-ms D]     default: 100 1000, D = 20
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_context.hpp"
#include "agents/message_queue.hpp"
#include "core/config.hpp"
#include "platform/logger.hpp"
#include "llm/llm_client.hpp"
#include "llm/stream_decode.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "own_network.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/http/chat_routes.hpp"
#include "chat/chat_stream.hpp"
#include "chat/streamed_agent_turn.hpp"
#include "llm/message.hpp"

namespace asio = boost::asio;
using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTokens = 200;
// Client addresses in the bench's own namespace: 1,000 streams, 125 each.
constexpr int kSources = 8;
// At most this many streams at once from 127.0.0.1 (a few under the
// loopback callers' share, for connections the last round leaves closing).
constexpr int kLoopbackAtOnce = bench::kLoopbackShare - 6;

// When each token of each stream reached the server (loop thread only).
std::vector<std::vector<Clock::time_point>> g_in;
// When the client read each token's frame (client thread only).
std::vector<std::vector<Clock::time_point>> g_out;

int stream_index(const std::string& sid) { return std::atoi(sid.c_str() + 6); }  // "bench_<n>"

// The request of a real turn: a long system prompt and the tool schemas.
const Json& bench_tools() {
  static const Json tools = [] {
    Json list = Json::array();
    for (int i = 0; i < 60; ++i) {
      Json props = Json::object();
      for (int p = 0; p < 6; ++p)
        props["param_" + std::to_string(p)] =
            Json{{"type", "string"},
                 {"description", "Parameter " + std::to_string(p) + " of the tool: " + std::string(120, 'x')}};
      list.push_back(Json{{"type", "function"},
                          {"function",
                           {{"name", "tool_" + std::to_string(i)},
                            {"description", "What tool " + std::to_string(i) + " does. " + std::string(200, 'y')},
                            {"parameters", {{"type", "object"}, {"properties", props}, {"required", Json::array({"param_0"})}}}}}});
    }
    return list;
  }();
  return tools;
}

const std::string& bench_system_prompt() {
  static const std::string prompt = [] {
    std::string p;
    while (p.size() < 8000) p += "You are the assistant. Follow the rules, use the tools, answer briefly. ";
    return p;
  }();
  return prompt;
}

// The application side of the benchmark's turns: no knowledge, no context,
// and a plain turn that says nothing.
class SilentHost final : public chat::AgentHost {
 public:
  std::filesystem::path knowledge_dir(const std::string&) override { return {}; }
  std::string chat_context(const std::string&, const std::optional<Json>&, const std::string&) override { return {}; }
  platform::Task<chat::TurnReply> process_message(std::string, std::string, agents::RequestOverrides) override {
    co_return chat::TurnReply{};
  }
};

// The main agent of the benchmark: streams the attempt's model reply and
// hands each piece on as the agent loop does.
class StreamingAgent : public chat::MainAgentPort {
 public:
  std::string name() const override { return "main_agent"; }
  std::string description() const override { return ""; }
  bool has_executor() const override { return false; }
  bool has_context_builder() const override { return false; }
  std::shared_ptr<data::MemoryManager> memory() const override { return nullptr; }
  void register_context(const std::string&, agents::AgentContext*) override {}
  void unregister_context(const std::string&) override {}
  void discard_cancel(const std::string&) override {}
  std::vector<std::string> running_sessions() const override { return {}; }
  bool inject_message(const std::string&, const std::string&) override { return false; }
  void trim_running_histories(std::size_t) override {}
  void cancel(const std::string&) override {}
  std::size_t cancel_marks() const override { return 0; }
  void clear_cancel_marks() override {}
  platform::Task<agents::AgentContext> process(agents::AgentContext context) override {
    agents::TurnArgs args;
    co_await process_turn(context, std::move(args));
    co_return context;
  }
  platform::Task<void> process_turn(agents::AgentContext& context, agents::TurnArgs args) override {
    auto client = context.overrides.llm();
    int idx = stream_index(context.session_id);
    std::vector<llm::Message> messages;
    messages.push_back(llm::Message::system(bench_system_prompt()));
    messages.push_back(llm::Message::user("go"));
    llm::ChatOptions options;
    options.tools = bench_tools();
    auto stream = client->chat_stream(std::move(messages), std::move(options));
    std::string full;
    int n = 0;
    while (auto piece = co_await stream.next()) {
      if (piece->kind == llm::StreamPiece::Kind::error) break;
      if (piece->kind != llm::StreamPiece::Kind::text) continue;
      if (n < kTokens) g_in[idx][n] = Clock::now();
      ++n;
      full += piece->text;
      co_await args.text_delta_callback(full, piece->text);
    }
    context.working_memory["final_response"] = full;
  }
  void clear_execution_events(const std::string&) override {}
  std::vector<Json> execution_events(const std::string&) override { return {}; }
};

// The application as the web server sees it, over a temp folder.
class BenchCore : public web::AppCore {
 public:
  explicit BenchCore(const std::filesystem::path& root) : program_(root / "program") {
    std::filesystem::create_directories(program_ / "web" / "ui");
    core::ConfigManager::Options o;
    o.config_dir = root / ".corvane";
    o.config_file = o.config_dir / "config.json";
    o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    mgr_ = std::make_shared<core::ConfigManager>(o);
  }
  bool running() const override { return true; }
  void clear_running() override {}
  platform::Task<void> shutdown() override { co_return; }
  core::ConfigManager& config_mgr() override { return *mgr_; }
  std::shared_ptr<core::AppConfig> config() override { return mgr_->config_ptr(); }
  std::filesystem::path program_folder() const override { return program_; }
  std::string version() override { return "bench"; }
  bool is_termux() override { return false; }
  bool is_desktop() override { return false; }

 private:
  std::filesystem::path program_;
  std::shared_ptr<core::ConfigManager> mgr_;
};

struct ClientResult {
  std::atomic<int> complete{0};
  std::atomic<int> errors{0};
};

asio::awaitable<void> one_client(asio::ip::tcp::endpoint ep, int idx, ClientResult& res, const bench::OwnNetwork& net,
                                 const std::string& token) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  try {
    // The sources in turn: one address holds at most 256 connections.
    sock.open(asio::ip::tcp::v4());
    const auto& source = net.sources[static_cast<std::size_t>(idx) % net.sources.size()];
    sock.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(source), 0));
    co_await sock.async_connect(ep, asio::use_awaitable);
    std::string body = R"({"message": "go", "sid": "bench_)" + std::to_string(idx) + R"("})";
    std::string req = "POST /api/chat/stream HTTP/1.1\r\nHost: " + net.server + ":" + std::to_string(ep.port()) +
                      "\r\nX-API-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
    std::string buf;
    std::size_t scan = 0;
    char chunk[16384];
    int seen = 0;
    bool done = false;
    while (!done) {
      std::size_t n = co_await sock.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      auto now = Clock::now();
      buf.append(chunk, n);
      for (;;) {
        auto p = buf.find("\"content\": \"tok", scan);
        if (p == std::string::npos) break;
        int t = std::atoi(buf.c_str() + p + 15);
        if (t >= 0 && t < kTokens) g_out[idx][t] = now;
        ++seen;
        scan = p + 15;
      }
      if (buf.find("\"type\": \"done\"", scan > 64 ? scan - 64 : 0) != std::string::npos) done = true;
      if (buf.size() > 1 << 20) {
        buf.erase(0, scan);
        scan = 0;
      }
    }
    if (seen >= kTokens) res.complete++;
    else res.errors++;
  } catch (const std::exception&) {
    res.errors++;
  }
}

double thread_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Resident memory now.
double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Runs the loop for `d` of real time (worker-pool jobs and timers included).
void pass_time(std::chrono::milliseconds d) {
  platform::run_until_complete([](std::chrono::milliseconds w) -> platform::Task<void> {
    co_await platform::sleep_for(w);
  }(d));
}

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + i, v.end());
  return v[i];
}

void run_level(int n, std::uint16_t model_port, const bench::OwnNetwork& net) {
  test::TempHome home;
  BenchCore core(home.path());
  auto cfg = core.config();
  cfg->llm.api_key = "bench";
  cfg->llm.provider = "openai";
  cfg->llm.base_url = "http://127.0.0.1:" + std::to_string(model_port) + "/v1";
  cfg->llm.model = "m";
  web::ApiServerOptions opts;
  opts.lan_addresses = [] { return std::vector<std::string>{}; };
  opts.write_token_file = false;
  web::APIServer server(core, std::move(opts));
  platform::run_until_complete(server.start(0, net.server));

  chat::ChatServices s;
  s.models = chat::model_access([&core] { return core.config(); }, [] { return std::make_shared<llm::LLMClient>(); });
  s.data_dir = home.path() / "data";
  s.host = std::make_shared<SilentHost>();
  s.main_agent = std::make_shared<StreamingAgent>();
  chat::ExecutionLockRecord execution_lock;
  auto chat = std::make_unique<chat::ConversationRuntime>(std::move(s), platform::system_clock(), execution_lock,
                                                          "UTC");
  chat::install_chat_routes(server, *chat);
  Json exec_progress = Json::object();
  agents::MessageQueueManager queues;
  auto rt = std::make_unique<chat::ChatStreamRuntime>(*chat, exec_progress, nullptr, nullptr, &queues);
  chat::install_chat_stream_routes(server, *rt);

  pass_time(std::chrono::milliseconds(1500));
  const double rss_idle = rss_mb();

  g_in.assign(n, std::vector<Clock::time_point>(kTokens));
  g_out.assign(n, std::vector<Clock::time_point>(kTokens));
  ClientResult res;
  double cpu0 = thread_cpu_seconds();
  double pcpu0 = process_cpu_seconds();
  const int at_once = net.own ? n : std::min(n, kLoopbackAtOnce);
  if (at_once < n)
    std::printf("  only %d loopback streams fit at once (every loopback caller shares %d connections of the service; "
                "%s): the %d streams run %d at a time\n",
                bench::kLoopbackShare, bench::kLoopbackShare, net.why_not.c_str(), n, at_once);
  const std::string token = server.api_token();
  auto t0 = Clock::now();
  for (int first = 0; first < n; first += at_once) {
    const int last = std::min(n, first + at_once);
    asio::io_context client_ctx;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(net.server), server.port());
    for (int i = first; i < last; ++i)
      asio::co_spawn(client_ctx, one_client(ep, i, res, net, token), asio::detached);
    std::thread client([&] { client_ctx.run(); });
    platform::run_until_complete([](ClientResult& r, int total) -> platform::Task<void> {
      while (r.complete + r.errors < total) co_await platform::sleep_for(std::chrono::milliseconds(5));
    }(res, last));
    client.join();
  }
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = thread_cpu_seconds() - cpu0;
  double pcpu = process_cpu_seconds() - pcpu0;
  // The runs finish their last steps; the records stay for reconnects.
  pass_time(std::chrono::milliseconds(1500));
  const double rss_kept = rss_mb();
  const std::size_t kept = rt->runs.records.size();

  // Records expire (a short lifetime here) and the sweep drops them.
  rt->runs.records.ttl_seconds = 0.5;
  pass_time(std::chrono::milliseconds(1000));
  rt->cleanup.periodic_memory_cleanup();
  pass_time(std::chrono::milliseconds(1500));
  const double rss_expired = rss_mb();
  const std::size_t left = rt->runs.records.size();

  std::vector<double> added;
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < kTokens; ++t)
      if (g_in[i][t] != Clock::time_point() && g_out[i][t] != Clock::time_point())
        added.push_back(std::chrono::duration<double, std::milli>(g_out[i][t] - g_in[i][t]).count());
  double tokens = static_cast<double>(added.size());
  double p50 = pct(added, 0.50), p99 = pct(added, 0.99);
  std::printf("N=%d streamed turns, %d at once, from %zu address%s%s  ok=%d errors=%d  tokens=%.0f  wall=%.2fs\n", n,
              at_once, net.sources.size(), net.sources.size() == 1 ? "" : "es",
              net.own ? " of the bench's own network" : " (loopback)", res.complete.load(), res.errors.load(), tokens,
              wall);
  std::printf("  added latency per token: p50 %.3f ms, p99 %.3f ms\n", p50, p99);
  std::printf("  server loop CPU: %.2f ms per chat, %.3f s per 1000 tokens (%.2f s total)\n", cpu / n * 1000,
              tokens > 0 ? cpu / tokens * 1000 : 0.0, cpu);
  std::printf("  process CPU (server and client): %.2f ms per chat\n", pcpu / n * 1000);
  std::printf("  RSS: idle %.1f MB, after the turns %.1f MB (%zu run records kept), after expiry %.1f MB "
              "(%zu left); peak %ld MB\n",
              rss_idle, rss_kept, kept, rss_expired, left, peak_rss_mb());
  std::fflush(stdout);
  g_in.clear();
  g_in.shrink_to_fit();
  g_out.clear();
  g_out.shrink_to_fit();
  platform::run_until_complete(rt->stop());
  rt.reset();
  chat.reset();
  platform::run_until_complete(server.stop());
  for (int i = 0; i < 20; ++i) platform::run_ready();
}

// The fake model server, in a child process: its recorded requests stay out
// of the figures. Returns its port; it ends when `hold` closes.
std::uint16_t start_model_process(int delay_ms, int& hold_fd, pid_t& child) {
  int port_pipe[2], hold_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(hold_pipe) != 0) std::abort();
  child = fork();
  if (child == 0) {
    close(port_pipe[0]);
    close(hold_pipe[1]);
    test::FakeModelServer model;
    std::vector<std::string> pieces;
    for (int i = 0; i < kTokens; ++i) pieces.push_back("tok" + std::to_string(i) + " ");
    model.set_default_reply(
        test::ModelReply::say("").with_pieces(pieces).with_chunk_delay(std::chrono::milliseconds(delay_ms)));
    std::uint16_t port = model.port();
    if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(hold_pipe[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(port_pipe[1]);
  close(hold_pipe[0]);
  std::uint16_t port = 0;
  if (read(port_pipe[0], &port, sizeof port) != sizeof port) std::abort();
  close(port_pipe[0]);
  hold_fd = hold_pipe[1];
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  // Many sockets at N = 1000 (server, client and model sides).
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 16384) {
    lim.rlim_cur = std::min<rlim_t>(16384, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // First, while this is the only thread: the model process and the server
  // run inside the namespace too.
  const bench::OwnNetwork net = bench::enter_own_network(kSources);
  std::vector<int> levels;
  int delay = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc)
      delay = std::atoi(argv[++i]);
    else
      levels.push_back(std::atoi(argv[i]));
  }
  if (levels.empty()) levels = {100, 1000};
  // One info line per run would swamp the figures.
  platform::get_logger("corvane")->set_level(spdlog::level::warn);
  platform::get_logger("corvane.api")->set_level(spdlog::level::warn);
  int hold_fd = -1;
  pid_t child = -1;
  const std::uint16_t port = start_model_process(delay, hold_fd, child);
  for (int n : levels) run_level(n, port, net);
  close(hold_fd);
  waitpid(child, nullptr, 0);
  return 0;
}
