// The running program under hostile loopback input: deeply nested JSON on
// every JSON route of the route table, oversized ids and plans, many or
// broken attachments, unknown agents, forged log lines, and what commands it
// starts can read of it. Each input gets a clear 4xx; the process lives and
// its memory stays bounded.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "support/fake_http_server.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Resident memory of a process in KiB (0 when unreadable).
long attack_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A path of the route pattern with every variable filled in.
std::string attack_fill_pattern(const std::string& pattern) {
  static const std::regex kVar(R"(\{[^}]*\})");
  return std::regex_replace(pattern, kVar, "x1");
}

class AttackTest : public WebProgramTest {
 protected:
  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && get("/api/status").status == 200; }

  platform::HttpResponse send(const std::string& method, const std::string& path, std::string body,
                              std::string content_type = "application/json") const {
    platform::HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    // The token, so the routes behind it read their body too.
    if (auto token = platform::fs::read_file(tmp_ / ".corvane" / "api_token"))
      r.headers.emplace_back("X-API-Token", platform::text::strip(*token));
    r.timeout = 120s;  // a safety net only: a busy machine answers late, not wrongly
    return platform::http_request_sync(std::move(r));
  }

  FakeModelServer model_;
};

// Setup completion reads no body and marks the program folder (the checkout)
// as set up; shutdown ends the program: neither is something the sweep may
// set off. Every other JSON route is swept, the ones that reach other
// machines or start programs included: the marketplace is a fake on loopback
// (and its command-line tool is not on the search path), and the programs
// the others start are absent from the program's empty search path, so each
// answers what it answers without them: the update check finds no version
// source, an update (an unreadable body counts as none) fails at its first
// git step, the remote desktop reports its missing display and VNC servers,
// and the site-browser routes find no site "x1" to open. The routes that
// reach the model, the SMTP server, the tunnel, speech and chat platforms
// read their body first (the test home configures none of those services,
// the model is a fake).
bool attack_skipped(const std::string& path) {
  for (const char* p : {"/api/setup/complete", "/api/shutdown"})
    if (path.find(p) != std::string::npos) return true;
  return false;
}

TEST_F(AttackTest, DeeplyNestedJsonOnEveryJsonRouteIsRefused) {
  model_.set_default_reply(ModelReply::say("ok"));
  // The marketplace knows no package: every lookup is a 404.
  FakeHttpServer marketplace;
  marketplace.start();
  extra_env_.push_back("CORVANE_CLAWHUB_REGISTRY=" + marketplace.base_url());
  start(model_);
  const long rss_before = attack_rss_kib(pid_);
  // Nested lists, and nested objects (the reader's library copies and
  // compares objects recursively, so these are the ones that broke the stack).
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  const std::string bodies[] = {"{\"tasks\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
                                "{\"config\":" + objects + ", \"merge\": true}"};
  int tried = 0, refused = 0, ignored = 0;
  std::set<std::string> swept;
  for (const auto& route : web::route_table()) {
    const std::string method = route.method;
    if (method != "POST" && method != "PUT" && method != "PATCH") continue;
    const std::string path = attack_fill_pattern(route.path);
    if (attack_skipped(path)) continue;
    for (const auto& deep : bodies) {
      auto r = send(method, path, deep);
      ++tried;
      swept.insert(path);
      // Answered (a route that reads no body may even succeed, a service that
      // is not running says so), never a failure.
      EXPECT_TRUE(r.status > 0 && (r.status < 500 || r.status == 501 || r.status == 503))
          << method << " " << path << " -> " << r.status << " " << r.body.substr(0, 200) << r.error;
      if (r.status >= 200 && r.status < 300) ++ignored;
      else if (r.status >= 400 && r.status < 500) ++refused;
      ASSERT_TRUE(alive()) << "died after " << method << " " << path << "\n" << output();
    }
  }
  EXPECT_GT(tried, 50);
  for (const char* path : {"/api/vnc/rotate", "/api/vnc/resize", "/api/config/import", "/api/config/safe-save",
                           "/api/llm/test", "/api/smtp/test", "/api/tts", "/api/voice-stt", "/api/tunnel",
                           "/api/update/check", "/api/update/apply", "/api/clawhub/install/x1",
                           "/api/clawhub/uninstall/x1", "/api/clawhub/update/x1", "/api/vnc/start", "/api/vnc/stop",
                           "/api/vnc/restart", "/api/sites/x1/open-browser", "/api/sites/x1/init-profile"})
    EXPECT_TRUE(swept.count(path)) << path << " was not swept";
  // The marketplace routes asked the fake, not the public marketplace.
  EXPECT_FALSE(marketplace.requests().empty());
  EXPECT_GT(refused, ignored) << "most of these routes read a JSON body";
  EXPECT_LT(attack_rss_kib(pid_) - rss_before, 256 * 1024) << "resident memory grew by more than 256 MiB";
}

TEST_F(AttackTest, UnboundedInputsGetClearRefusals) {
  model_.set_default_reply(ModelReply::say("ok"));
  start(model_);
  const std::string long_sid(1 << 20, 'a');
  const std::string b64 = "aGVsbG8=";
  Json many_files = Json::array();
  for (int i = 0; i < 2000; ++i) many_files.push_back({{"name", "f" + std::to_string(i) + ".txt"}, {"data", b64}});
  Json big_plan = Json::array();
  for (int i = 0; i < 2000; ++i) big_plan.push_back({{"text", std::string(500, 'p')}, {"status", "pending"}});

  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
  } cases[] = {
      {"1 MB session id on the stream", "POST", "/api/chat/stream",
       Json{{"message", "hi"}, {"session_id", long_sid}}.dump(), 400},
      {"session id with a line break", "POST", "/api/chat", Json{{"message", "hi"}, {"sid", "a\nb"}}.dump(), 400},
      {"1 MB session id to stop", "POST", "/api/chat/stop", Json{{"sid", long_sid}}.dump(), 400},
      {"2,000 attachments", "POST", "/api/chat/stream",
       Json{{"message", "hi"}, {"files", many_files}}.dump(), 400},
      {"image that is not base64", "POST", "/api/chat/stream",
       Json{{"message", "hi"}, {"images", Json::array({{{"name", "x.png"}, {"data", "!!!not base64!!!"}}})}}.dump(), 400},
      {"1 MB task plan", "PUT", "/api/task-plan", Json{{"agent", "1"}, {"tasks", big_plan}}.dump(), 413},
      {"task plan that is not JSON", "PUT", "/api/task-plan", "tasks=1", 400},
      {"nested agent path that is not registered", "POST", "/api/chat",
       Json{{"message", "hi"}, {"agent_path", "x/y/z"}}.dump(), 404},
      {"deep agent path on the stream", "POST", "/api/chat/stream",
       Json{{"message", "hi"}, {"agent_path", platform::text::join(std::vector<std::string>(200, "a"), "/")}}.dump(), 404},
      {"unknown agent to interrupt", "POST", "/api/chat/interrupt",
       Json{{"message", "hi"}, {"agent_path", "nobody"}}.dump(), 404},
      {"limit that is no number", "GET", "/api/sessions/s1/messages?limit=abc", "", 400},
      {"unknown agent in a session list", "GET", "/api/sessions?agent=nobody", "", 404},
      {"1 MB session id in a path", "GET", "/api/sessions/" + std::string(4000, 'a') + "/messages", "", 400},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 300) << r.error;
    EXPECT_LT(r.body.size(), 2000u) << c.what;
    ASSERT_TRUE(alive()) << c.what << "\n" << output();
  }
  // Nothing was stored or created for the refused inputs.
  EXPECT_FALSE(fs::exists(tmp_ / ".corvane" / "data" / "agents" / "x")) << "folder made for an unknown agent";
  std::error_code ec;
  std::size_t uploads = 0;
  for (auto it = fs::recursive_directory_iterator(tmp_ / ".corvane", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().find("_f1") != std::string::npos) ++uploads;
  EXPECT_EQ(uploads, 0u);
  auto log = log_text();
  EXPECT_EQ(log.find(long_sid.substr(0, 4096)), std::string::npos) << "a 1 MB id was logged whole";
}

TEST_F(AttackTest, LogLinesCannotBeForgedThroughTheRequest) {
  start(model_);
  // A foreign Host gets a warning naming the path; the path carries a line break.
  platform::HttpRequest r;
  r.url = url("/api/x%0a%5b2026-01-01%5d%20CRITICAL%20forged%1b%5b31m");
  r.headers.emplace_back("Host", "evil.example");
  r.timeout = 120s;
  auto reply = platform::http_request_sync(std::move(r));
  EXPECT_EQ(reply.status, 403);
  // Waits for the line, at most a safety net's while.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (log_text().find("forged") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::string log = log_text();
  ASSERT_NE(log.find("/api/x\\n[2026-01-01] CRITICAL forged\\x1b[31m"), std::string::npos) << log;
  for (const auto& line : platform::text::split_lines(log))
    EXPECT_NE(line.rfind("[2026-01-01] CRITICAL forged", 0), 0u) << line;

  // An agent's name is one line: one holding a line break is refused.
  const std::string forged_agent = "Bot\n[2026-01-02 00:00:00] CRITICAL corvane - agent forged\r";
  auto created = send("POST", "/api/agents", Json{{"name", forged_agent}}.dump());
  EXPECT_EQ(created.status, 400) << created.body;
  EXPECT_NE(created.body.find("name"), std::string::npos) << created.body;
  // Names a caller chooses reach the log through the logger's own escaping.
  const std::string forged_department = "Ops\n[2026-01-02 00:00:00] CRITICAL corvane - department forged\r";
  auto department = send("POST", "/api/departments", Json{{"name", forged_department}}.dump());
  EXPECT_EQ(department.status, 200) << department.body;
  deadline = std::chrono::steady_clock::now() + 120s;
  while (log_text().find("department forged") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::string after = log_text();
  EXPECT_NE(after.find("Ops\\n[2026-01-02 00:00:00] CRITICAL corvane - department forged"), std::string::npos) << after;
  for (const auto& line : platform::text::split_lines(after))
    EXPECT_NE(line.rfind("[2026-01-02 00:00:00] CRITICAL", 0), 0u) << line;
}

TEST_F(AttackTest, CommandsCannotReadTheServiceEnvironmentAndDescriptorsAreRaised) {
  // Started with the common soft limit of 1,024 open files.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start(model_);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
  std::string line;
  bool seen = false;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, hard) << line;
    seen = true;
  }
  EXPECT_TRUE(seen);

  // Same user, yet the environment (API keys) stays closed: the service is
  // not dumpable. Root may read it regardless, so only other users check it.
  if (::geteuid() != 0) {
    std::ifstream env("/proc/" + std::to_string(pid_) + "/environ");
    std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("CORVANE_LLM_API_KEY"), std::string::npos);
  }
}

// Settings and secrets files under the data folder: the configuration, the
// agents' settings, permissions, peers, tokens, tunnel and mail settings.
bool attack_settings_file(const fs::path& p) {
  const std::string name = p.filename().string();
  for (const char* n : {"config.json", "permissions.json", "peers.json", "api_token", "email_config.json"})
    if (name == n) return true;
  return name.starts_with("tunnel") || name.find("password") != std::string::npos || name.ends_with(".key");
}

// Files of that kind that others could read.
std::vector<std::string> attack_readable_settings(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || !attack_settings_file(it->path())) continue;
    const auto perms = fs::status(it->path(), ec).permissions();
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
      out.push_back(fs::relative(it->path(), root).string());
  }
  return out;
}

TEST_F(AttackTest, RoutesThatWriteSettingsKeepThemPrivate) {
  start(model_);
  const fs::path data = tmp_ / ".corvane";
  ASSERT_TRUE(fs::exists(data / "config.json"));
  ASSERT_EQ(attack_readable_settings(data), std::vector<std::string>{});
  fs::create_directories(tmp_ / "work");
  auto created = send("POST", "/api/agents", Json{{"name", "Writer"}, {"platform_token", "abcdefghijklmnop"}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(attack_readable_settings(data), std::vector<std::string>{}) << "after POST /api/agents";
  const std::string agent = platform::json::text_of(platform::json::parse(created.body).value_or(Json()), "path");
  struct Case {
    std::string method, path;
    Json body;
  } cases[] = {
      {"POST", "/api/skills/task-plan/toggle", {{"enabled", false}}},
      {"POST", "/api/skills/task-plan/toggle", {{"enabled", true}}},
      {"PUT", "/api/workdir", {{"path", (tmp_ / "work").string()}}},
      {"POST", "/api/config/set", {{"key", "timezone"}, {"value", "UTC"}}},
      {"POST", "/api/config/safe-save", {{"config", {{"language", "en"}}}, {"merge", true}}},
      {"POST", "/api/config/import", {{"config", {{"llm", {{"temperature", 0.5}}}}}}},
      {"POST", "/api/smtp", {{"smtp_host", "127.0.0.1"}, {"smtp_user", "u@x"}, {"smtp_password", "secret99"}}},
      {"POST", "/api/platforms", {{"platform", "telegram"}, {"enabled", false}}},
      {"POST", "/api/models", {{"id", "m-private"}}},
      {"PUT", "/api/permissions/defaults", {{"file_read", true}}},
      {"PUT", "/api/agents/" + agent, {{"description", "kept private"}}},
      {"POST", "/api/tunnel", {{"token", "abcdefgh"}, {"local_port", 9000}}},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, c.body.dump());
    EXPECT_EQ(r.status, 200) << c.method << " " << c.path << ": " << r.body.substr(0, 300);
    EXPECT_EQ(attack_readable_settings(data), std::vector<std::string>{}) << "after " << c.method << " " << c.path;
  }
}

TEST(ProcessHardening, MakesTheProcessUndumpable) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = platform::make_undumpable() && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace corvane::test
