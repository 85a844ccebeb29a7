// What a user pays beside and between chats, each goal as one figure or ratio
// measured in one run. Starts the built `corvane` web server on homes of its
// own (a fake model server on 127.0.0.1 answers) and reports:
//   - launch to ready (the first answer of GET /api/status), on a fresh home
//     and again on the same home, in wall time and (under callgrind, where
//     valgrind is installed) in instructions; the memory of a settled service a minute
//     after its first chat: RSS and PSS of the program and every process it
//     started, with what the RSS is made of (/proc/<pid>/smaps);
//   - the slowest GET /api/status (one client polling without pause) in a
//     sequence a service meets: log reads (five full 10 MB backups), uploads
//     to the organisation's knowledge around a search, then three streamed
//     chats in a row each carrying a 30 MB file; beside it, a route the loop
//     answers by itself;
//   - CPU per chat after a 1.2 s pause against CPU per chat in a burst, as a
//     ratio, for the program and for a control program of the bench's own
//     with the same shape (its loop thread hands each request to a worker
//     pool a dozen times; the steps walk a few MB and make a few SQLite
//     writes), run alternately on the same cores, medians of the rounds;
//     quiet and beside `stress-ng --cpu 8`; and, on a program of its own run
//     under callgrind (where valgrind is installed), the instructions per chat
//     in user space after a pause against in a burst;
//   - a 1 MB upload to the organisation's knowledge (multipart, as the page
//     sends it), before and after the knowledge index was built by a search,
//     and into the built index the same file as a JSON body;
//   - 1,000 streamed chats at once (from several addresses of a network
//     namespace of the bench's own, see stream_route): how each stream ended
//     (the whole answer and its "done" frame, or how it failed) and how many
//     sessions kept their reply row; the program's resident and anonymous
//     memory at the peak, when they ended and a minute later, and its CPU in
//     that minute; quiet and beside `stress-ng --cpu 8` pinned to the cores
//     the service runs on (pin the bench with taskset to starve it harder);
//   - CPU per turn with 1M chat rows and 1M memories of the agent that chats
//     against an empty store, for an ordinary message that matches nothing,
//     one that names the oldest memory (which the prompt is checked to hold),
//     one a few memories hold and the common phrase, and with 50,000 stored
//     preferences; quiet and beside `stress-ng --cpu 8`; then, after ten
//     sessions that asked about the oldest memory, whether the turns of four
//     wordings naming it still have it in their prompt.
// Figures beside stress-ng are skipped, with a note, where it is not installed
// or CORVANE_BENCH_STRESS=0.
// CPU is read in nanoseconds (bench_program.hpp).
//
// CORVANE_BENCH_ONLY=start|status|chats|upload|streams|turns runs one part
// ("memory" is "turns"). CORVANE_BENCH_ROWS sets the chat rows of the turn
// figure (default 1000000), CORVANE_BENCH_MEMORIES its memories (default: the
// rows), CORVANE_BENCH_CHATS the streamed chats (default 1000) and
// CORVANE_BENCH_AT_ONCE how many run at a time (default 1000),
// CORVANE_BENCH_ROUNDS and CORVANE_BENCH_ROUND_CHATS the rounds of the paused
// figure (default 6 of 10 chats each).
//
// `bench_flat_cost --pause-control <port> <folder>` is the control program;
// `bench_flat_cost --streams` runs the stream figure alone, in its namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "bench_program.hpp"
#include "own_network.hpp"
#include "stored_rows.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/http_server.hpp"
#include "platform/json_response.hpp"
#include "platform/sqlite.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

using namespace corvane;
using namespace corvane::bench;
using namespace std::chrono_literals;

namespace {

long long setting(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

bool have_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Whether the figures beside stress-ng run: it is installed, and
// CORVANE_BENCH_STRESS is not 0 (a short run on a machine others share).
bool stress_wanted() { return have_program("stress-ng") && setting("CORVANE_BENCH_STRESS", 1) != 0; }

// Why a figure beside stress-ng was skipped.
const char* stress_skipped() {
  return have_program("stress-ng") ? "skipped (CORVANE_BENCH_STRESS=0)"
                                   : "skipped, stress-ng is not installed (scripts/install-deps.sh)";
}


double load_average() {
  std::ifstream f("/proc/loadavg");
  double one = 0;
  f >> one;
  return one;
}

// The resident memory of the program by kind, in MiB, from /proc/<pid>/smaps.
std::map<std::string, double> resident_by_kind(pid_t pid) {
  std::map<std::string, double> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  std::string line, kind;
  unsigned long long size_kb = 0;
  while (std::getline(f, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      // "start-end perms offset dev inode [path]"
      std::istringstream words(line);
      std::string range, perms, offset, dev, inode, path;
      words >> range >> perms >> offset >> dev >> inode;
      std::getline(words, path);
      path.erase(0, path.find_first_not_of(' '));
      const auto dash = range.find('-');
      size_kb = (std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16)) / 1024;
      if (path == exe)
        kind = "the program's own pages";
      else if (path.find(".so") != std::string::npos)
        kind = "shared libraries";
      else if (path == "[heap]")
        kind = "main heap (brk)";
      else if (path == "[stack]")
        kind = "main thread stack";
      else if (!path.empty() && path[0] == '[')
        kind = "kernel mappings";
      else if (!path.empty())
        kind = "other mapped files";
      else if (size_kb == 8192)
        kind = "thread stacks";  // glibc's default thread stack, beside its guard page
      else if (size_kb % 1024 == 0 && size_kb <= 65536 && perms == "rw-p")
        kind = "malloc arenas";  // the used part of an arena's 64 MiB reservation
      else
        kind = "other anonymous (large blocks, caches)";
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) out[kind] += static_cast<double>(std::atoll(line.c_str() + 4)) / 1024.0;
  }
  return out;
}

std::string big_file_body(std::size_t bytes, const std::string& sid) {
  std::string data(bytes, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const auto v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  Json body = {{"message", "What is in this file?"},
               {"sid", sid},
               {"files", Json::array({Json{{"name", "big.bin"},
                                           {"type", "application/octet-stream"},
                                           {"data", platform::base64::encode(data)}}})}};
  return body.dump();
}

// A client polling GET /api/status without pause for as long as it lives;
// take() hands over the slowest wait since the last take, in ms.
class StatusWatch {
 public:
  explicit StatusWatch(const Program& program, std::string path = "/api/status")
      : program_(program), path_(std::move(path)), thread_([this] { poll(); }) {}
  ~StatusWatch() {
    done_ = true;
    thread_.join();
  }
  StatusWatch(const StatusWatch&) = delete;
  StatusWatch& operator=(const StatusWatch&) = delete;
  double take() {
    std::lock_guard lock(mu_);
    const double out = slowest_;
    slowest_ = 0;
    return out;
  }

 private:
  void poll() {
    while (!done_) {
      const auto t0 = SteadyClock::now();
      program_.get(path_);
      const double took = ms_since(t0);
      std::lock_guard lock(mu_);
      slowest_ = std::max(slowest_, took);
    }
  }
  const Program& program_;
  const std::string path_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  double slowest_ = 0;
  std::thread thread_;
};

// Five full 10 MB log backups, as a service that has run a while leaves them.
void write_log_backups(const fs::path& home) {
  const fs::path logs = home / ".corvane" / "logs";
  fs::create_directories(logs);
  for (int i = 1; i <= 5; ++i) {
    std::ofstream out(logs / ("corvane.log." + std::to_string(i)), std::ios::binary);
    out << log_text(10u << 20, i);
  }
}

std::string handbook_text(std::size_t bytes);
double org_upload_ms(const Program& program, const std::string& content, int runs, const std::string& tag,
                     bool as_json = false);
void knowledge_search(const Program& program);

// What the loop waits in a sequence a service meets: log reads (five full
// backups), uploads to the organisation's knowledge with a search between
// them (which builds the index), then three streamed chats in a row, each
// carrying a 30 MB file. The slowest GET /api/status during each step.
struct SequenceWaits {
  double logs = 0, uploads = 0;
  double chats[3] = {0, 0, 0};
  double chat_ms[3] = {0, 0, 0};
  // The slowest answer of a route the loop answers by itself (an unknown
  // path: 404 from the route table), polled beside the status.
  double loop_alone[3] = {0, 0, 0};
  double slowest_chat() const { return std::max({chats[0], chats[1], chats[2]}); }
  double slowest_loop_alone() const { return std::max({loop_alone[0], loop_alone[1], loop_alone[2]}); }
};

SequenceWaits status_waits_in_sequence(const Program& program, const std::string& tag) {
  SequenceWaits out;
  const std::string content = handbook_text(1u << 20);
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) bodies.push_back(big_file_body(30u << 20, tag + "_" + std::to_string(i)));
  StatusWatch watch(program);
  StatusWatch probe(program, "/api/no-such-route");
  for (int i = 0; i < 3; ++i) program.get("/api/logs?lines=10000");
  out.logs = watch.take();
  org_upload_ms(program, content, 1, tag + "_a");
  knowledge_search(program);
  org_upload_ms(program, content, 1, tag + "_b");
  out.uploads = watch.take();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = SteadyClock::now();
    platform::HttpRequest r;
    r.method = "POST";
    r.url = program.url("/api/chat/stream");
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(bodies[static_cast<std::size_t>(i)]);
    r.timeout = std::chrono::seconds(300);
    auto res = platform::http_request_sync(std::move(r));
    out.chat_ms[i] = ms_since(t0);
    out.chats[i] = watch.take();
    out.loop_alone[i] = probe.take();
    if (res.status != 200) std::fprintf(stderr, "  the chat with a file answered %d\n", res.status);
  }
  return out;
}

void print_sequence(const char* label, const SequenceWaits& w) {
  std::printf("%sSlowest GET /api/status in a sequence (log reads, knowledge uploads, three 30 MB-file chats in a "
              "row): %.2f ms beside the chats (goal < 10 ms quiet and beside stress-ng; each %.2f, %.2f, %.2f ms; the "
              "chats took %.0f, %.0f, %.0f ms); a route the loop answers alone %.2f ms; beside the log reads %.2f ms, "
              "the knowledge uploads %.2f ms\n",
              label, w.slowest_chat(), w.chats[0], w.chats[1], w.chats[2], w.chat_ms[0], w.chat_ms[1], w.chat_ms[2],
              w.slowest_loop_alone(), w.logs, w.uploads);
  std::fflush(stdout);
}

// A text of `bytes` bytes that reads like a handbook, with the vocabulary of
// a real document: about 3,000 distinct words (common English words first,
// then made-up terms of two to four syllables), drawn by Zipf's law (the n-th
// most common word about 1/n as often as the first), so a few words make most
// of the text and most words are rare; headed sections of paragraphs of
// sentences. The same text every run.
std::string handbook_text(std::size_t bytes) {
  static const char* common[] = {
      "the",      "of",       "and",     "to",       "a",        "in",      "is",       "for",     "that",
      "on",       "with",     "as",      "by",       "be",       "are",     "this",     "it",      "from",
      "or",       "an",       "at",      "each",     "which",    "their",   "its",      "may",     "will",
      "all",      "not",      "has",     "have",     "should",   "must",    "can",      "any",     "one",
      "other",    "when",     "after",   "before",   "service",  "keeps",   "every",    "record",  "organisation",
      "budget",   "travel",   "policy",  "expense",  "departments", "review", "quarter", "team",   "office",
      "leave",    "approval", "staff",   "manager",  "request",  "report",  "year",     "month",   "week",
      "day",      "cost",     "payment", "contract", "supplier", "customer", "project", "plan",    "time"};
  static const char* onsets[] = {"b",  "c",  "d",  "f",  "g",  "h",  "k",  "l",  "m",  "n",
                                 "p",  "r",  "s",  "t",  "v",  "w",  "br", "cl", "dr", "fl",
                                 "gr", "pl", "pr", "sl", "st", "tr", "sh", "ch", "th", "qu"};
  static const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "io", "ou", "ee"};
  static const char* codas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ck", "ng"};
  constexpr std::size_t kVocabulary = 3000;
  std::mt19937 rng(11);
  std::vector<std::string> vocabulary(std::begin(common), std::end(common));
  std::set<std::string> seen(vocabulary.begin(), vocabulary.end());
  while (vocabulary.size() < kVocabulary) {
    std::string word;
    for (int s = 2 + static_cast<int>(rng() % 3); s > 0; --s)
      word += std::string(onsets[rng() % std::size(onsets)]) + vowels[rng() % std::size(vowels)];
    word += codas[rng() % std::size(codas)];
    if (seen.insert(word).second) vocabulary.push_back(std::move(word));
  }
  std::vector<double> cumulative;
  double sum = 0;
  for (std::size_t rank = 1; rank <= vocabulary.size(); ++rank) cumulative.push_back(sum += 1.0 / static_cast<double>(rank));
  std::uniform_real_distribution<double> pick(0, sum);
  auto word = [&]() -> const std::string& {
    const auto at = std::lower_bound(cumulative.begin(), cumulative.end(), pick(rng)) - cumulative.begin();
    return vocabulary[std::min(static_cast<std::size_t>(at), vocabulary.size() - 1)];
  };
  std::string out;
  out.reserve(bytes + 1024);
  int section = 0;
  while (out.size() < bytes) {
    if (rng() % 10 == 0) out += "## Section " + std::to_string(++section) + "\n\n";
    for (int sentence = 4 + static_cast<int>(rng() % 5); sentence > 0; --sentence) {
      for (int w = 8 + static_cast<int>(rng() % 13); w > 0; --w) {
        out += word();
        out += w > 1 ? ' ' : '.';
      }
      out += sentence > 1 ? " " : "\n\n";
    }
  }
  out.resize(bytes);
  return out;
}

// Median wall time, in ms, of `runs` uploads of `content` to the
// organisation's knowledge, each under a new name: multipart, as the page
// sends it, or the same file as a JSON body.
double org_upload_ms(const Program& program, const std::string& content, int runs, const std::string& tag,
                     bool as_json) {
  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = program.url("/api/organization/knowledge/upload");
    if (as_json) {
      r.set_json(Json{{"filename", tag + std::to_string(i) + ".md"}, {"content", content}});
    } else {
      const std::string boundary = "----corvanebench" + std::to_string(i);
      r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
      r.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + tag +
               std::to_string(i) + ".md\"\r\nContent-Type: text/markdown\r\n\r\n" + content + "\r\n--" + boundary +
               "--\r\n";
    }
    r.timeout = std::chrono::seconds(60);
    auto t0 = SteadyClock::now();
    auto res = platform::http_request_sync(std::move(r));
    took.push_back(ms_since(t0));
    if (res.status != 200) std::fprintf(stderr, "  the upload answered %d: %s\n", res.status, res.body.c_str());
  }
  return percentile(took, 0.5);
}

// A search of the knowledge, which builds its index when none is built.
void knowledge_search(const Program& program) {
  platform::HttpRequest search;
  search.method = "POST";
  search.url = program.url("/api/knowledge/search");
  search.set_json(Json{{"query", "budget travel"}});
  search.timeout = std::chrono::seconds(60);
  platform::http_request_sync(std::move(search));
}

struct UploadFigures {
  double fresh = 0, indexed = 0, indexed_json = 0;
  // The program's CPU per upload into a built index (less sensitive to a
  // busy machine than the wall time).
  double indexed_cpu = 0, indexed_json_cpu = 0;
};

// Uploads on a program of its own: five before any search, then one search
// (which builds the index every later upload is added to) and five more,
// each beside one of the same file as JSON.
UploadFigures org_upload_figures(const std::string& model_url) {
  test::TempDir home("corvane-bench-upload");
  Program program(home.path(), model_url);
  program.start();
  const std::string content = handbook_text(1u << 20);
  UploadFigures out;
  out.fresh = org_upload_ms(program, content, 5, "fresh_");
  knowledge_search(program);
  // The two forms in turn, so neither meets a larger index than the other.
  std::vector<double> multipart, json, multipart_cpu, json_cpu;
  for (int i = 0; i < 5; ++i) {
    double cpu = program.cpu_ms();
    multipart.push_back(org_upload_ms(program, content, 1, "indexed_" + std::to_string(i) + "_"));
    multipart_cpu.push_back(program.cpu_ms() - cpu);
    cpu = program.cpu_ms();
    json.push_back(org_upload_ms(program, content, 1, "indexed_json_" + std::to_string(i) + "_", true));
    json_cpu.push_back(program.cpu_ms() - cpu);
  }
  out.indexed = percentile(multipart, 0.5);
  out.indexed_json = percentile(json, 0.5);
  out.indexed_cpu = percentile(multipart_cpu, 0.5);
  out.indexed_json_cpu = percentile(json_cpu, 0.5);
  program.stop();
  return out;
}


// ---- chats --------------------------------------------------------------------

int next_chat = 0;

// The program's CPU per chat over `chats` one-off chats (each in a session
// of its own), each after `pause` (zero: back to back).
double chat_cpu(const Program& program, int chats, std::chrono::milliseconds pause) {
  const double cpu0 = program.cpu_ms();
  for (int i = 0; i < chats; ++i, ++next_chat) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    program.chat("web_" + std::to_string(next_chat), "hello " + std::to_string(next_chat));
  }
  return (program.cpu_ms() - cpu0) / chats;
}

// ---- the control program of the paused-chat figure ------------------------------

// A chat's shape without its code: the loop thread takes each request and
// hands it to the worker pool a dozen times, the steps walking a few MB of
// working set between them and three of them writing a row to SQLite. It
// answers GET /api/status and POST /api/chat like the service. Ends on SIGTERM.
constexpr std::size_t kControlWorkingSet = 4u << 20;
constexpr int kControlSteps = 12;

int run_pause_control(std::uint16_t port, const fs::path& folder) {
  std::vector<std::uint64_t> working(kControlWorkingSet / sizeof(std::uint64_t), 1);
  fs::create_directories(folder);
  auto db = platform::sqlite::open_database(folder / "control.db");
  db->exec("CREATE TABLE IF NOT EXISTS rows (id INTEGER PRIMARY KEY, content TEXT NOT NULL, at TEXT NOT NULL)");
  std::mutex db_mu;
  std::atomic<std::uint64_t> sum{0};
  auto handler = [&](platform::ServerRequest& request) -> platform::Task<platform::ServerResponse> {
    if (request.path == "/api/status") co_return platform::json_response(Json{{"running", true}});
    for (int step = 0; step < kControlSteps; ++step) {
      auto job = [&working, &sum, &db, &db_mu, &request, step] {
        // A twelfth of the working set, every cache line read and written.
        const std::size_t part = working.size() / kControlSteps;
        std::uint64_t local = 0;
        for (std::size_t i = static_cast<std::size_t>(step) * part; i < static_cast<std::size_t>(step + 1) * part;
             i += 8) {
          working[i] += i;
          local += working[i];
        }
        sum += local;
        if (step % 4 == 3) {
          std::lock_guard lock(db_mu);
          SQLite::Statement st(*db, "INSERT INTO rows (content, at) VALUES (?, datetime('now'))");
          st.bind(1, request.body.substr(0, 200));
          st.exec();
        }
      };
      co_await platform::offload(job);
    }
    co_return platform::json_response(Json{{"response", "the plan is fine"}, {"sid", "control"}});
  };
  platform::HttpServer server(platform::loop(), handler);
  server.listen("127.0.0.1", port);
  server.start();
  platform::run_until_complete([]() -> platform::Task<void> {
    for (;;) co_await platform::sleep_for(std::chrono::hours(1));
  }());
  return 0;
}

// ---- a chat after a pause, against the control ------------------------------------

struct PauseRatio {
  double burst = 0, paused = 0;
  double ratio() const { return burst > 0 ? paused / burst : 0; }
};

PauseRatio pause_ratio(const Program& program, int chats) {
  PauseRatio out;
  out.burst = chat_cpu(program, chats, 0ms);
  out.paused = chat_cpu(program, chats, 1200ms);
  return out;
}

// Rounds of `chats` chats in a burst and `chats` after a pause each, on the
// program and on the control in turn (which goes first alternates), so a
// drift of the machine falls on both alike; medians of the rounds.
void paused_figure(const std::string& model_url, const char* label, int rounds, int chats) {
  test::TempDir home("corvane-bench-paused"), control_home("corvane-bench-control");
  Program program(home.path(), model_url), control(control_home.path(), model_url);
  control.set_command({fs::read_symlink("/proc/self/exe").string(), "--pause-control", "{port}",
                       (control_home.path() / "control").string()});
  program.start();
  control.start();
  chat_cpu(program, 20, 0ms);
  chat_cpu(control, 20, 0ms);
  std::vector<double> mine_burst, mine_paused, mine_ratio, control_burst, control_paused, control_ratio;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool mine = (k == 0) == (r % 2 == 0);
      const PauseRatio pr = pause_ratio(mine ? program : control, chats);
      (mine ? mine_burst : control_burst).push_back(pr.burst);
      (mine ? mine_paused : control_paused).push_back(pr.paused);
      (mine ? mine_ratio : control_ratio).push_back(pr.ratio());
    }
  }
  const double mr = median(mine_ratio), cr = median(control_ratio);
  auto list = [](const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += (out.empty() ? "" : " ") + std::to_string(x).substr(0, 4);
    return out;
  };
  std::printf("%sCPU per chat after a 1.2 s pause against in a burst, medians of %d alternated rounds of %d chats "
              "each: the program %.2fx (%.2f / %.2f ms), the control program %.2fx (%.2f / %.2f ms); difference "
              "%+.2f (goal under load: within 0.2 of the control); the rounds: %s and %s\n",
              label, rounds, chats, mr, median(mine_paused), median(mine_burst), cr, median(control_paused),
              median(control_burst), mr - cr, list(mine_ratio).c_str(), list(control_ratio).c_str());
  std::fflush(stdout);
  program.stop();
  control.stop();
}

// The program's own work per chat after a pause against in a burst: the
// instructions its threads run in user space, counted by callgrind on a
// program of its own. Unlike CPU time this does not depend on what the
// machine charges for the same work after its CPUs sat idle. Rounds of
// burst, paused, paused, burst, so a drift with the growing history falls
// on both alike.
void print_instructions_figure(const std::string& model_url) {
  if (::access("/usr/bin/valgrind", X_OK) != 0 || ::access("/usr/bin/callgrind_control", X_OK) != 0) {
    std::printf("Instructions per chat: skipped, valgrind is not installed (scripts/install-deps.sh)\n");
    std::fflush(stdout);
    return;
  }
  constexpr int kChats = 15;
  test::TempDir home("corvane-bench-instructions");
  const fs::path dir = home.path() / "callgrind";
  fs::create_directories(dir);
  Program program(home.path(), model_url);
  program.set_wrapper({"/usr/bin/valgrind", "--tool=callgrind", "--dump-instr=no",
                       "--callgrind-out-file=" + (dir / "cg.%p").string()});
  program.start();
  chat_cpu(program, 60, 0ms);
  int dumps = 0;
  callgrind_dump(program, dir, ++dumps);
  double burst = 0, paused = 0;
  for (const bool pause : {false, true, true, false}) {
    chat_cpu(program, kChats, pause ? 1200ms : 0ms);
    (pause ? paused : burst) += callgrind_dump(program, dir, ++dumps) / (2.0 * kChats);
  }
  program.stop();
  if (burst <= 0 || paused <= 0) {
    std::printf("Instructions per chat: no callgrind dump was read\n");
  } else {
    std::printf("The program's own work per chat, instructions in user space (callgrind, %d chats each): %.2f M after "
                "a 1.2 s pause against %.2f M in a burst: %.2fx\n",
                2 * kChats, paused / 1e6, burst / 1e6, paused / burst);
  }
  std::fflush(stdout);
}

// ---- start and idle memory ------------------------------------------------------------

void start_figures(const std::string& model_url, const char* label) {
  std::vector<double> fresh, same;
  for (int i = 0; i < 5; ++i) {
    test::TempDir home("corvane-bench-start");
    Program program(home.path(), model_url);
    program.start();
    fresh.push_back(program.ready_ms());
    program.stop();
    program.start();
    same.push_back(program.ready_ms());
    program.stop();
  }
  std::printf("%sLaunch to ready: %.1f ms on a fresh home, %.1f ms on the same home again (medians of 5; goal < 100 ms "
              "and < 60 ms quiet)\n",
              label, median(fresh), median(same));
  std::fflush(stdout);

  // A settled service: started, left alone, one chat, then a minute.
  test::TempDir home("corvane-bench-idle");
  Program program(home.path(), model_url);
  program.start();
  std::this_thread::sleep_for(5s);
  program.chat("first", "hello");
  std::this_thread::sleep_for(60s);
  const auto tree = program.tree_memory();
  std::printf("%sIdle memory a minute after the first chat of a settled service: RSS %.2f MiB, PSS %.2f MiB (%d "
              "process%s; goal < 20 MiB); the RSS is made of:\n",
              label, tree.rss, tree.pss, tree.processes, tree.processes == 1 ? "" : "es");
  for (const auto& [kind, mib] : resident_by_kind(program.pid())) std::printf("  %-40s %6.2f MiB\n", kind.c_str(), mib);
  std::printf("  threads: %.0f\n", program.status_mib("Threads") * 1024.0);
  std::fflush(stdout);
  program.stop();
}

// The instructions the program runs in user space, every thread together,
// from its launch to the end of writing its first GET /api/status answer, on
// a fresh home and on the same home again: counted by callgrind, which writes
// its count when the answer has been sent (--dump-after=sendmsg; the program
// sends nothing before it). Unlike the wall time this does not depend on the
// machine or its load. Medians of 3.
void print_start_instructions(const std::string& model_url) {
  if (::access("/usr/bin/valgrind", X_OK) != 0) {
    std::printf("Launch to ready in instructions: skipped, valgrind is not installed (scripts/install-deps.sh)\n");
    std::fflush(stdout);
    return;
  }
  // The count of the first dump of the program now running, 0 when none came.
  auto first_dump = [](const Program& program, const fs::path& dir) -> double {
    const fs::path file = dir / ("cg." + std::to_string(program.pid()) + ".1");
    for (int tries = 0; tries < 600; ++tries) {
      std::ifstream in(file);
      std::string line;
      bool after_sendmsg = false;
      while (std::getline(in, line)) {
        if (line.rfind("desc: Trigger:", 0) == 0) after_sendmsg = line.find("--dump-after=sendmsg") != std::string::npos;
        if (line.rfind("totals:", 0) == 0) return after_sendmsg ? std::atof(line.c_str() + 7) : 0;
      }
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  };
  std::vector<double> fresh, same;
  for (int i = 0; i < 3; ++i) {
    test::TempDir home("corvane-bench-start-instructions");
    const fs::path dir = home.path() / "callgrind";
    fs::create_directories(dir);
    Program program(home.path(), model_url);
    program.set_wrapper({"/usr/bin/valgrind", "--tool=callgrind", "--dump-instr=no", "--dump-after=sendmsg",
                         "--callgrind-out-file=" + (dir / "cg.%p").string()});
    program.start();
    fresh.push_back(first_dump(program, dir));
    program.stop();
    program.start();
    same.push_back(first_dump(program, dir));
    program.stop();
  }
  if (median(fresh) <= 0 || median(same) <= 0) {
    std::printf("Launch to ready in instructions: no callgrind count was read\n");
  } else {
    std::printf("Launch to ready in instructions (callgrind, user space, every thread, up to the first status answer "
                "sent; medians of 3): %.1f M on a fresh home, %.1f M on the same home again (goal < 60 M and < 35 M)\n",
                median(fresh) / 1e6, median(same) / 1e6);
  }
  std::fflush(stdout);
}

// ---- the minute after many streamed chats --------------------------------------

// Where the streams come from (own_network.hpp): kStreamSources addresses of
// a network namespace of the bench's own, the service on another. Where none
// can be made, 127.0.0.1, at most kLoopbackAtOnce at a time: every loopback
// caller shares kLoopbackShare connections of the service.
constexpr int kStreamSources = 8;
constexpr int kLoopbackAtOnce = 240;

using StreamRoute = OwnNetwork;

StreamRoute stream_route() {
  StreamRoute route = enter_own_network(kStreamSources);
  if (!route.own) std::fprintf(stderr, "  %s: the streams come from 127.0.0.1\n", route.why_not.c_str());
  return route;
}

// The highest resident and anonymous memory of a program while it lives,
// read every 20 ms from /proc/<pid>/status.
class PeakWatch {
 public:
  explicit PeakWatch(const Program& program) : program_(program), thread_([this] { watch(); }) {}
  ~PeakWatch() { stop(); }
  PeakWatch(const PeakWatch&) = delete;
  PeakWatch& operator=(const PeakWatch&) = delete;
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double rss() const { return rss_; }
  double anon() const { return anon_; }

 private:
  void watch() {
    while (!done_) {
      rss_ = std::max(rss_.load(), program_.status_mib("VmRSS"));
      anon_ = std::max(anon_.load(), program_.status_mib("RssAnon"));
      std::this_thread::sleep_for(20ms);
    }
  }
  const Program& program_;
  std::atomic<bool> done_{false};
  std::atomic<double> rss_{0}, anon_{0};
  std::thread thread_;
};

// What the model answers every streamed chat, in pieces (run_streams).
constexpr const char* kStreamAnswer = "the plan is fine, as far as I can see";

// How the streams of a burst ended.
struct StreamEnds {
  int failed = 0;
  int no_byte = 0;        // the connection closed before any byte came
  int other_status = 0;   // an answer other than 200 (the 500s among them)
  int status_500 = 0;
  int error_frame = 0;    // an "error" frame
  int cut_short = 0;      // no "done" frame, or not the whole answer
  StreamEnds& operator+=(const StreamEnds& o) {
    failed += o.failed, no_byte += o.no_byte, other_status += o.other_status, status_500 += o.status_500;
    error_frame += o.error_frame, cut_short += o.cut_short;
    return *this;
  }
};

// The body of a chunked HTTP answer (what came of it).
std::string unchunked(const std::string& answer) {
  std::size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  at += 4;
  std::string body;
  while (at < answer.size()) {
    const std::size_t line_end = answer.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::strtoul(answer.substr(at, line_end - at).c_str(), nullptr, 16);
    if (size == 0) break;
    body += answer.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return body;
}

// Whether an answer of the stream route carries the whole answer and its
// "done" frame, and no "error" frame.
void judge_stream(const std::string& answer, StreamEnds& ends) {
  if (answer.empty()) {
    ++ends.no_byte;
    return;
  }
  if (!answer.starts_with("HTTP/1.1 200")) {
    ++ends.other_status;
    if (answer.starts_with("HTTP/1.1 500")) ++ends.status_500;
    return;
  }
  std::string text;
  bool done = false, error = false;
  const std::string body = unchunked(answer);
  for (std::size_t at = 0; (at = body.find("data: ", at)) != std::string::npos;) {
    const std::size_t end = body.find("\n\n", at);
    const auto frame = platform::json::parse(body.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6));
    at = end == std::string::npos ? body.size() : end;
    if (!frame || !frame->is_object()) continue;
    const std::string type = frame->value("type", "");
    if (type == "text_delta" || type == "text") text += frame->value("content", "");
    done |= type == "done";
    error |= type == "error";
  }
  if (error) ++ends.error_frame;
  else if (!done || text != kStreamAnswer) ++ends.cut_short;
}

// `count` streamed chats at once (sessions burst_<round>_<n>), each on a
// connection of its own from the sources in turn, read to their end; how
// they ended. One thread drives them all with poll(), so the clients cost
// the machine little beside the program.
StreamEnds streams_at_once(const StreamRoute& route, int port, const std::string& token, int round, int count) {
  struct Stream {
    int fd = -1;
    std::string out;  // the request, then what is left of it
    std::string in;
    bool done = false, failed = false;
  };
  std::vector<Stream> streams(static_cast<std::size_t>(count));
  int open = 0;
  for (int c = 0; c < count; ++c) {
    Stream& s = streams[static_cast<std::size_t>(c)];
    const std::string body =
        Json{{"message", "hello there"}, {"sid", "burst_" + std::to_string(round) + "_" + std::to_string(c)}}.dump();
    s.out = "POST /api/chat/stream HTTP/1.1\r\nHost: " + route.server + ":" + std::to_string(port) +
            "\r\nContent-Type: application/json\r\nX-API-Token: " + token +
            "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, route.sources[static_cast<std::size_t>(c) % route.sources.size()].c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, route.server.c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      s.done = s.failed = true;
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
      continue;
    }
    ++open;
  }
  const auto deadline = SteadyClock::now() + 300s;
  std::vector<pollfd> fds;
  std::vector<std::size_t> which;
  char buf[16384];
  while (open > 0 && SteadyClock::now() < deadline) {
    fds.clear();
    which.clear();
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].done) continue;
      fds.push_back(pollfd{streams[i].fd, static_cast<short>(streams[i].out.empty() ? POLLIN : POLLOUT), 0});
      which.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Stream& s = streams[which[k]];
      bool end = false;
      if (!s.out.empty()) {
        const ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
        if (n > 0) s.out.erase(0, static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN) end = s.failed = true;
      } else {
        const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) s.in.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EAGAIN) end = true;
        // A chunked answer ends with its last chunk, whether or not the
        // connection closes after it.
        if (s.in.ends_with("\r\n0\r\n\r\n")) end = true;
      }
      if (!end) continue;
      s.done = true;
      ::close(s.fd);
      s.fd = -1;
      --open;
    }
  }
  StreamEnds ends;
  for (auto& s : streams) {
    if (!s.done && s.fd >= 0) ::close(s.fd);
    // A refused turn (busy, a failed model call) still answers 200, with an error frame.
    StreamEnds one;
    if (s.in.empty()) {
      ++one.no_byte;
    } else if (!s.done) {
      ++one.cut_short;
    } else {
      judge_stream(s.in, one);
    }
    one.failed = one.no_byte + one.other_status + one.error_frame + one.cut_short;
    ends += one;
  }
  return ends;
}

// How many of the burst's sessions (burst_<round>_<n>) keep the whole answer
// as their reply row, read from the store once the program has ended.
long long reply_rows_stored(const fs::path& home) {
  try {
    SQLite::Database db((home / ".corvane" / "data" / "memory.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement st(db, "SELECT COUNT(DISTINCT session_id) FROM session_messages WHERE session_id LIKE "
                             "'burst\\_%' ESCAPE '\\' AND role = 'assistant' AND content = ?");
    st.bind(1, std::string(kStreamAnswer));
    return st.executeStep() ? st.getColumn(0).getInt64() : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "  the reply rows could not be counted: %s\n", e.what());
    return -1;
  }
}

// The cores a process may run on, as "0-3,6".
std::string core_list(const cpu_set_t& cores) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &cores)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &cores)) ++last;
    out += (out.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
    c = last;
  }
  return out;
}

std::string read_token(const fs::path& home) {
  std::ifstream f(home / ".corvane" / "api_token");
  std::string token;
  std::getline(f, token);
  return token;
}

// The streams quiet, or (`beside_stress`) with stress-ng's eight workers
// pinned to the cores the service runs on, so the service gets a ninth of
// them or less. Every stream must end with the whole answer and every
// session keep its reply row.
void streams_figure(const StreamRoute& route, const std::string& model_url, int total, int at_most_at_once,
                    bool beside_stress) {
  test::TempDir home("corvane-bench-streams");
  Program program(home.path(), model_url);
  // Callers on other addresses reach the service through every address.
  if (route.own)
    program.set_command({(fs::read_symlink("/proc/self/exe").parent_path() / "corvane").string(), "--web", "{port}",
                         "--host", "0.0.0.0"});
  program.start();
  // An agent that runs commands on the host takes one turn at a time; in its
  // sandbox its turns run together, as a thousand users' chats do.
  platform::HttpRequest sandboxed;
  sandboxed.method = "PUT";
  sandboxed.url = program.url("/api/agents/1");
  sandboxed.set_json(Json{{"execution_mode", "sandbox"}});
  sandboxed.timeout = 30s;
  if (const auto res = platform::http_request_sync(std::move(sandboxed)); res.status != 200)
    std::fprintf(stderr, "  the agent's sandbox mode was not set (%d): its turns run one at a time\n", res.status);
  chat_cpu(program, 5, 0ms);
  std::string label;
  std::unique_ptr<Stress> stress;
  std::unique_ptr<test::TempDir> stress_home;
  if (beside_stress) {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(program.pid(), sizeof cores, &cores) != 0) std::fprintf(stderr, "  the service's cores are unknown\n");
    stress_home = std::make_unique<test::TempDir>("corvane-bench-stress");
    stress = std::make_unique<Stress>(stress_home->path() / "stress.txt", &cores);
    label = "  with stress-ng --cpu 8 pinned to the service's cores (" + core_list(cores) + ") beside it: ";
  }
  const std::string token = read_token(home.path());
  const int most = route.own ? at_most_at_once : std::min(at_most_at_once, kLoopbackAtOnce);
  const int at_once = std::max(1, std::min(most, total));
  const int rounds = std::max(1, total / at_once);
  if (!route.own && at_once < total)
    std::printf("%sOnly %d loopback streams fit at once (every loopback caller shares %d connections of the service; "
                "%s): the streams run %d at a time\n",
                label.c_str(), kLoopbackShare, kLoopbackShare, route.why_not.c_str(), at_once);
  const auto t0 = SteadyClock::now();
  PeakWatch peak(program);
  StreamEnds ends;
  for (int round = 0; round < rounds; ++round) ends += streams_at_once(route, program.port(), token, round, at_once);
  peak.stop();
  const double took = ms_since(t0) / 1000;
  const auto before = program.tree_memory();
  const double anon_before = program.status_mib("RssAnon");
  std::vector<double> slices;
  double cpu = program.cpu_ms();
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(10s);
    const double now = program.cpu_ms();
    slices.push_back((now - cpu) / 10.0);
    cpu = now;
  }
  const auto after = program.tree_memory();
  const double anon_after = program.status_mib("RssAnon");
  double sum = 0;
  for (double v : slices) sum += v;
  program.stop();
  const long long rows = reply_rows_stored(home.path());
  std::printf("%s%d streamed chats, %d at once from %zu address%s (%.0f s): %d failed (goal: none; %d closed with no "
              "byte, %d answered another status than 200 (%d of them 500), %d ended with an error frame, %d without the "
              "whole answer and its done frame); %lld of %d reply rows stored (goal: all); at the peak RSS %.2f MiB, "
              "anonymous %.2f MiB; when they ended RSS %.2f MiB, anonymous %.2f MiB; a minute later RSS %.2f MiB, "
              "anonymous %.2f MiB (PSS %.2f; goal < 100 MiB); idle CPU in that minute %.2f ms per second (goal < 2; "
              "by ten seconds: %.2f, %.2f, %.2f, %.2f, %.2f, %.2f)\n",
              label.c_str(), at_once * rounds, at_once, route.sources.size(), route.sources.size() == 1 ? "" : "es",
              took, ends.failed, ends.no_byte, ends.other_status, ends.status_500, ends.error_frame, ends.cut_short,
              rows, at_once * rounds, peak.rss(), peak.anon(), before.rss, anon_before, after.rss, anon_after,
              after.pss, sum / 6, slices[0], slices[1], slices[2], slices[3], slices[4], slices[5]);
  std::fflush(stdout);
}

// The stream figure in a process of its own (`bench_flat_cost --streams`),
// which makes its namespace before it starts any thread: the fake model and
// the program run inside it.
int run_streams(bool stress_ng) {
  const StreamRoute route = stream_route();
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;  // a socket per stream, and the model's end of each
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  spdlog::set_level(spdlog::level::err);
  // The model streams its answer over about two seconds, as a model does, so
  // the streams are all in their model call at once.
  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say(kStreamAnswer)
                              .with_pieces({"the", " plan", " is", " fine", ", as", " far", " as", " I", " can", " see"})
                              .with_chunk_delay(200ms));
  const int total = static_cast<int>(setting("CORVANE_BENCH_CHATS", 1000));
  const int at_once = static_cast<int>(setting("CORVANE_BENCH_AT_ONCE", 1000));
  streams_figure(route, model.openai_base_url(), total, at_once, false);
  if (!stress_ng) {
    std::printf("  beside stress-ng: %s\n", stress_skipped());
    return 0;
  }
  streams_figure(route, model.openai_base_url(), total, at_once, true);
  return 0;
}

void streams_in_own_process() {
  std::fflush(stdout);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "--streams", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::printf("The stream figure did not complete (see above)\n");
  std::fflush(stdout);
}

// ---- every turn flat --------------------------------------------------------------------

constexpr const char* kCommonPhrase = "the plans for project";
constexpr const char* kFewHoldPhrase = "the blue lighthouse";
// The oldest memory of a filled store, and a message that names it.
constexpr const char* kOldFact = "MARROWFEN the gate code is 7788";
constexpr const char* kOldFactQuestion = "what is the gate code for MARROWFEN?";

// Chat rows as a long-used store holds them, all of the main agent.
void fill_chat_rows(const fs::path& db_file, std::int64_t rows) {
  data::MemoryManager mm(db_file.string());
  mm.initialize();
  SQLite::Transaction tx(mm.connection());
  add_chat_rows(mm.connection(), 0, rows);
  tx.commit();
}

// Memories of the main agent in the proportions of a long-used store: a tenth
// preferences (0.7), a twentieth error patterns (0.8), the rest session index
// entries (0.4), most of which hold the common phrase; five, spread from the
// oldest to the newest, hold kFewHoldPhrase; the oldest is kOldFact. With
// `preferences_only`, every memory is a preference.
void fill_memories(const fs::path& db_file, std::int64_t count, bool preferences_only = false) {
  data::MemoryManager mm(db_file.string());
  mm.initialize();
  auto& db = mm.connection();
  SQLite::Transaction tx(db);
  SQLite::Statement st(db,
                       "INSERT INTO memories (id, session_id, agent_id, key, content, summary, metadata, importance, "
                       "access_count, created_at, updated_at, expires_at) VALUES (?, 'global', 1, ?, ?, ?, '{}', ?, 0, "
                       "?, ?, '')");
  const std::int64_t few_every = std::max<std::int64_t>(1, count / 5);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const bool pref = preferences_only || i % 10 == 0, error = !pref && i % 20 == 1;
    std::string content = "[2025-01-01] session s" + n + ": " + kCommonPhrase + " " + n + " were reviewed";
    if (pref) content = "prefers answers about topic " + n + " in short lists";
    if (error) content = "Error: command " + n + " failed\nFix: retry " + n;
    if (i % 9 == 8 && !pref && !error) content = "[2025-01-01] session s" + n + ": a quiet note " + n;
    if (!pref && !error && i % few_every == few_every / 2)
      content = "[2025-01-01] session s" + n + ": we painted " + std::string(kFewHoldPhrase) + " " + n;
    const bool fact = !preferences_only && i == 0;
    if (fact) content = kOldFact;
    const std::string at = row_stamp(i * 7);
    st.bind(1, "mem_" + n);
    st.bind(2, fact ? "conversation_insight" : pref ? "user_pref" : error ? "error_pattern" : "session_index");
    st.bind(3, content);
    st.bind(4, content.substr(0, 60));
    st.bind(5, fact || pref ? 0.7 : error ? 0.8 : 0.4);
    st.bind(6, at);
    st.bind(7, at);
    st.exec();
    st.reset();
  }
  tx.commit();
}

// The program's CPU per turn of `message`: the least of `runs` runs of
// `turns` turns, each turn in a session of its own.
double turn_cpu(const Program& program, const std::string& message, int turns) {
  const double cpu0 = program.cpu_ms();
  for (int i = 0; i < turns; ++i, ++next_chat) program.chat("turn_" + std::to_string(next_chat), message);
  return (program.cpu_ms() - cpu0) / turns;
}

struct TurnKind {
  const char* name;
  std::string message;
};

void measure_turns(const char* label, const Program& empty, const Program& full, const Program& prefs,
                   std::int64_t rows, std::int64_t memories) {
  const std::vector<TurnKind> kinds = {
      {"an ordinary message that matches nothing", "what should I cook for dinner tonight"},
      {"a message that names the oldest memory", kOldFactQuestion},
      {"a message a few memories hold", kFewHoldPhrase},
      {"the common phrase", kCommonPhrase},
  };
  constexpr int kRuns = 5, kTurns = 30;
  // Interleaved, so a drift of the machine's load falls on both alike.
  auto least_of = [&](const Program& a, const Program& b, const std::string& message) {
    double x = 0, y = 0;
    for (int r = 0; r < kRuns; ++r) {
      const double xr = turn_cpu(a, message, kTurns), yr = turn_cpu(b, message, kTurns);
      x = r == 0 ? xr : std::min(x, xr);
      y = r == 0 ? yr : std::min(y, yr);
    }
    return std::make_pair(x, y);
  };
  for (const auto& kind : kinds) {
    const auto [e, f] = least_of(empty, full, kind.message);
    std::printf("%sCPU per turn, %s: %.2f ms with %lld chat rows and %lld memories against %.2f ms with none: %.2fx "
                "(goal < 2x; least of %d runs of %d turns)\n",
                label, kind.name, f, static_cast<long long>(rows), static_cast<long long>(memories), e,
                e > 0 ? f / e : 0.0, kRuns, kTurns);
    std::fflush(stdout);
  }
  const auto [e, p] = least_of(empty, prefs, kinds[0].message);
  std::printf("%sCPU per turn with 50,000 stored preferences: %.2f ms against %.2f ms with none: %.2fx (goal < 2x)\n",
              label, p, e, e > 0 ? p / e : 0.0);
  std::fflush(stdout);
}

// Whether a turn of `full` whose message is `message` (by default one that
// names the oldest memory) puts that memory in the prompt the model is sent.
bool old_fact_in_prompt(const Program& full, const test::FakeModelServer& model,
                        const std::string& message = kOldFactQuestion) {
  const std::size_t before = model.request_count();
  ++next_chat;
  full.chat("turn_" + std::to_string(next_chat), message);
  const auto requests = model.requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    if (requests[i].body.find(kOldFact) != std::string::npos) return true;
  return false;
}

void flat_turns_figure(const test::FakeModelServer& model, std::int64_t rows, std::int64_t memories) {
  const std::string model_url = model.openai_base_url();
  test::TempDir empty_home("corvane-bench-turns"), full_home("corvane-bench-turns"), prefs_home("corvane-bench-turns");
  Program empty(empty_home.path(), model_url), full(full_home.path(), model_url), prefs(prefs_home.path(), model_url);
  for (Program* p : {&full, &prefs}) {  // each creates its configuration and stores
    p->start();
    p->chat("first", "hello");
    p->stop();
  }
  const auto t0 = SteadyClock::now();
  fill_chat_rows(full_home.path() / ".corvane" / "data" / "memory.db", rows);
  fill_memories(full_home.path() / ".corvane" / "data" / "memory.db", memories);
  fill_memories(prefs_home.path() / ".corvane" / "data" / "memory.db", 50000, true);
  std::fprintf(stderr, "  filled %lld chat rows, %lld memories and 50,000 preferences in %.1f s\n",
               static_cast<long long>(rows), static_cast<long long>(memories), ms_since(t0) / 1000);
  for (Program* p : {&empty, &full, &prefs}) {
    p->start();
    turn_cpu(*p, "what should I cook for dinner tonight", 10);
  }
  if (memories > 0)
    std::printf("The oldest of %lld memories is %s the prompt of a turn whose message names it\n",
                static_cast<long long>(memories), old_fact_in_prompt(full, model) ? "in" : "NOT in");
  measure_turns("", empty, full, prefs, rows, memories);
  if (stress_wanted()) {
    Stress stress(full_home.path() / "stress.txt");
    measure_turns("  with stress-ng --cpu 8 beside it: ", empty, full, prefs, rows, memories);
  } else {
    std::printf("  with stress-ng beside it: %s\n", stress_skipped());
  }
  // Ten later sessions asked about the oldest memory: each leaves an index
  // line quoting the question, newer than the memory and holding its words.
  if (memories > 0) {
    for (int i = 1; i <= 10; ++i)
      full.chat("asked_" + std::to_string(i), "ask " + std::to_string(i) + ": " + kOldFactQuestion);
    std::string missed;
    int found = 0;
    for (const char* wording : {kOldFactQuestion, "gate code MARROWFEN", "MARROWFEN", "marrowfen gate code please"}) {
      if (old_fact_in_prompt(full, model, wording)) ++found;
      else missed += std::string(missed.empty() ? "" : ", ") + "\"" + wording + "\"";
    }
    std::printf("After ten sessions that asked about it, the oldest of %lld memories is in the prompt for %d of 4 "
                "wordings (goal: 4)%s%s\n",
                static_cast<long long>(memories), found, missed.empty() ? "" : "; missed: ", missed.c_str());
    std::fflush(stdout);
  }
  for (Program* p : {&empty, &full, &prefs}) p->stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--pause-control")
    return run_pause_control(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);
  if (argc >= 2 && std::string(argv[1]) == "--streams") return run_streams(stress_wanted());
  spdlog::set_level(spdlog::level::err);
  std::string only = std::getenv("CORVANE_BENCH_ONLY") ? std::getenv("CORVANE_BENCH_ONLY") : "";
  if (only == "memory") only = "turns";
  auto want = [&](const char* part) { return only.empty() || only == part; };
  const std::int64_t rows = setting("CORVANE_BENCH_ROWS", 1000000);
  const std::int64_t memories = setting("CORVANE_BENCH_MEMORIES", rows);
  const int rounds = static_cast<int>(std::max<long long>(1, setting("CORVANE_BENCH_ROUNDS", 6)));
  const int round_chats = static_cast<int>(std::max<long long>(2, setting("CORVANE_BENCH_ROUND_CHATS", 10)));
  const bool stress_ng = stress_wanted();

  test::FakeModelServer model;
  model.set_default_reply(test::ModelReply::say("the plan is fine"));
  const std::string url = model.openai_base_url();
  std::printf("Load average before the run: %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());
  std::fflush(stdout);

  // Runs a figure quiet, then beside stress-ng.
  auto quiet_and_loaded = [&](const std::function<void(const char*)>& figure) {
    figure("");
    if (!stress_ng) {
      std::printf("  beside stress-ng: %s\n", stress_skipped());
      return;
    }
    test::TempDir stress_home("corvane-bench-stress");
    Stress stress(stress_home.path() / "stress.txt");
    figure("  with stress-ng --cpu 8 beside it: ");
  };

  if (want("start")) {
    quiet_and_loaded([&](const char* label) { start_figures(url, label); });
    print_start_instructions(url);
  }

  if (want("status")) {
    for (int loaded = 0; loaded < 2; ++loaded) {
      test::TempDir home("corvane-bench-sequence");
      std::unique_ptr<Stress> stress;
      if (loaded) {
        if (!stress_ng) {
          std::printf("  beside stress-ng: %s\n", stress_skipped());
          break;
        }
        stress = std::make_unique<Stress>(home.path() / "stress.txt");
      }
      write_log_backups(home.path());
      Program program(home.path(), url);
      program.start();
      print_sequence(loaded ? "  with stress-ng --cpu 8 beside it: " : "", status_waits_in_sequence(program, "seq"));
      program.stop();
    }
  }

  if (want("chats")) {
    paused_figure(url, "", rounds, round_chats);
    if (stress_ng) {
      test::TempDir stress_home("corvane-bench-stress");
      Stress stress(stress_home.path() / "stress.txt");
      paused_figure(url, "  with stress-ng --cpu 8 beside it: ", rounds, round_chats);
    } else {
      std::printf("  beside stress-ng: %s\n", stress_skipped());
    }
    print_instructions_figure(url);
  }

  if (want("upload")) {
    const auto upload = org_upload_figures(url);
    std::printf("A 1 MB upload to the organisation's knowledge (a text of about 3,000 distinct words): %.1f ms before the "
                "index is built, %.1f ms into a built index (medians of 5; goal < 60 ms quiet); the same file as JSON "
                "into a built index %.1f ms (goal: multipart no slower); the program's CPU per upload into a built "
                "index %.1f ms multipart, %.1f ms JSON\n",
                upload.fresh, upload.indexed, upload.indexed_json, upload.indexed_cpu, upload.indexed_json_cpu);
    std::fflush(stdout);
    if (stress_ng) {
      test::TempDir stress_home("corvane-bench-stress");
      Stress stress(stress_home.path() / "stress.txt");
      const auto loaded = org_upload_figures(url);
      std::printf("  with stress-ng --cpu 8 beside it: %.1f ms before the index is built, %.1f ms into a built index, "
                  "%.1f ms as JSON\n",
                  loaded.fresh, loaded.indexed, loaded.indexed_json);
      std::fflush(stdout);
    }
  }

  if (want("streams")) streams_in_own_process();

  if (want("turns")) flat_turns_figure(model, rows, memories);
  return 0;
}
