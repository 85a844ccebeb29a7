// Runs the built corvane program as a user would, with a fresh HOME.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "core/config.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "program_support.hpp"
#include "support/temp_home.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program is built into the same build folder as this test binary.

int ephemeral_port() { return corvane::test::free_loopback_port(); }

class Program : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(corvane::test::corvane_program())) << "build the corvane target: " << corvane::test::corvane_program(); }

  // A bare environment: the temp HOME, and a PATH with nothing on it, so no
  // browser or desktop opener can be started.
  std::map<std::string, std::string> env() const {
    fs::create_directories(tmp_.path() / "empty-bin");
    // TZ names the machine's zone, which the first configuration file records.
    return {{"HOME", tmp_.path().string()},
            {"PATH", (tmp_.path() / "empty-bin").string()},
            {"LANG", "C.UTF-8"},
            {"TZ", "America/Denver"}};
  }

  platform::ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> more_env = {}) const {
    platform::ProcessOptions o;
    o.argv = {corvane::test::corvane_program().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env();
    o.env.insert(more_env.begin(), more_env.end());
    o.timeout = 120s;  // a safety net only
    return platform::run_process_sync(o);
  }

  corvane::test::TempDir tmp_;
};

TEST_F(Program, UnknownOptionPrintsUsageAndExitsTwo) {
  auto r = run({"--frob"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, usage_text() + "corvane: error: unrecognized arguments: --frob\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Program, HelpShowsTheDescriptionAndHelpTexts) {
  auto r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, help_text());
  EXPECT_NE(r.out.find("Corvane - Local Desktop AI Assistant"), std::string::npos);
  EXPECT_NE(r.out.find("0 starts the console"), std::string::npos);
  EXPECT_NE(r.out.find("--install-deps [FEATURES]"), std::string::npos);
}

TEST_F(Program, TakenPortEndsWithStatusOne) {
  // Hold a listening socket on a loopback port, then start on that port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  auto r = run({"--port", port, "--host", "127.0.0.1"});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string all = r.out + r.err;
  EXPECT_NE(all.find("Port " + port + " is already in use!"), std::string::npos) << all;
  EXPECT_NE(all.find("Or use a different port"), std::string::npos) << all;
}

// The administrator's install is a one-shot of its own; it knows its features.
TEST_F(Program, InstallDepsNamesItsFeaturesAndHonoursTheSkipSwitch) {
  auto unknown = run({"--install-deps", "pdf,nope"});
  EXPECT_EQ(unknown.exit_code, 2) << unknown.out << unknown.err;
  EXPECT_NE(unknown.out.find("Unknown feature: nope (the features are: pdf, "), std::string::npos) << unknown.out;

  auto skipped = run({"--install-deps"}, {{"CORVANE_SKIP_DEPS", "1"}});
  EXPECT_EQ(skipped.exit_code, 0) << skipped.out << skipped.err;
  EXPECT_NE(skipped.out.find("CORVANE_SKIP_DEPS is 1: nothing is installed."), std::string::npos) << skipped.out;
  EXPECT_FALSE(fs::exists(tmp_.path() / ".corvane")) << "it reads and writes no configuration";
}

TEST_F(Program, StartsCreatesItsFilesAndStopsOnSigterm) {
  const fs::path out_file = tmp_.path() / "stdout.txt";
  const std::string port = std::to_string(ephemeral_port());
  std::vector<std::string> args{corvane::test::corvane_program().string(), "--port", port, "--host", "127.0.0.1"};
  std::vector<std::string> env_entries;
  for (const auto& [k, v] : env()) env_entries.push_back(k + "=" + v);
  pid_t pid = corvane::test::start_program(std::move(args), std::move(env_entries), out_file);
  ASSERT_GE(pid, 0);

  const fs::path log_file = tmp_.path() / ".corvane" / "logs" / "corvane.log";
  auto started = [&] {
    auto text = platform::fs::read_file(log_file);
    return text && text->find("✅ Corvane startup complete!") != std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + 120s;  // a safety net: a busy machine starts slowly
  while (!started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  bool up = started();
  // At rest the imaging and PDF libraries are not in the process: they come
  // with the module on the first picture or PDF.
  const std::string maps = platform::fs::read_file("/proc/" + std::to_string(pid) + "/maps").value_or("");
  // The update status shows the task queue's draining flag; every agent listed
  // has its memory-store number, seen there before or not.
  auto get = [&](const std::string& path) {
    for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
      platform::HttpRequest r;
      r.url = "http://127.0.0.1:" + port + path;
      r.timeout = 60s;  // a safety net only
      auto resp = platform::http_request_sync(std::move(r));
      if (resp.status == 200) return platform::json::parse(resp.body).value_or(Json());
      std::this_thread::sleep_for(20ms);  // the server listens a moment after start-up completes
    }
    return Json();
  };
  const Json update_status = up ? get("/api/update/status") : Json();
  const Json agents = up ? get("/api/agents") : Json();
  ::kill(pid, SIGTERM);
  auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(up) << platform::fs::read_file(out_file).value_or("");

  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // It stops at once, waiting out no timer of its own; the bound only leaves
  // a busy machine room to flush the stores and join the threads.
  EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(maps.empty());
  for (const char* lib : {"libvips", "libpoppler", "libcairo", "libpango", "librsvg", "corvane-media"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " is mapped at rest";

  const fs::path dir = tmp_.path() / ".corvane";
  for (const char* sub : {"data", "logs", "data/workspace"}) EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  struct stat st {};
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((dir / "config.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string config_text = platform::fs::read_file(dir / "config.json").value_or("");
  // The default configuration in the machine's zone, plus the communication
  // identity made at the first start.
  core::AppConfig expected{};
  expected.timezone = "America/Denver";
  auto written = platform::json::parse(config_text).value_or(Json::object());
  expected.communication.agent_id = written["communication"].value("agent_id", "");
  expected.communication.private_key = written["communication"].value("private_key", "");
  EXPECT_EQ(expected.communication.agent_id.size(), 64u);
  EXPECT_EQ(expected.communication.private_key.size(), 64u);
  EXPECT_EQ(config_text, platform::json::dumps(to_json(expected), 2, false));

  std::string log = platform::fs::read_file(log_file).value_or("");
  auto at = [&](const std::string& s) { return log.find(s); };
  EXPECT_NE(at("Corvane is starting..."), std::string::npos);
  EXPECT_LT(at("Corvane is starting..."), at("✅ Corvane startup complete!"));
  EXPECT_LT(at("✅ Corvane startup complete!"), at("Corvane is shutting down..."));
  EXPECT_NE(at("Corvane shut down"), std::string::npos);
  // No model is configured, and the log does not pretend one is.
  EXPECT_NE(at("LLM: none configured yet"), std::string::npos) << log;
  EXPECT_EQ(at("LLM: openai/gpt-4"), std::string::npos) << log;
  EXPECT_NE(at("The web server listens on this machine only (127.0.0.1, port " + port + ")."), std::string::npos);

  EXPECT_EQ(update_status["task_queue"]["draining"], false) << update_status.dump();
  ASSERT_TRUE(agents["agents"].is_array() && !agents["agents"].empty()) << agents.dump();
  for (const auto& a : agents["agents"]) EXPECT_TRUE(a["aid"].is_number_integer()) << a.dump();
}

}  // namespace
}  // namespace corvane::app
