#pragma once
// Helpers for tests that run the built corvane program as a user would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_home.hpp"

namespace corvane::test {

// The program is built into the same build folder as the test binaries.
inline std::filesystem::path corvane_program() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "corvane";
}

// A loopback port that was free a moment ago.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts `args` (args[0] the program) with exactly `env` ("NAME=value"),
// standard output and error going to `output`. Returns the child's pid, or -1.
// The program ends with the test: it gets SIGKILL when the thread that
// started it ends, also when the test binary fails, crashes or is killed for
// taking too long.
inline pid_t start_program(std::vector<std::string> args, std::vector<std::string> env,
                           const std::filesystem::path& output) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Runs the program's web server on a free loopback port with a fresh HOME and
// the shared model client pointing at a fake model server; it must end
// cleanly on SIGTERM.
class WebProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(corvane_program())) << "build the corvane target: " << corvane_program();
  }

  void TearDown() override {
    if (pid_ > 0) stop();
  }

  void start(const FakeModelServer& model) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(tmp_ / "empty-bin");
    const std::string path = program_path_.empty() ? (tmp_ / "empty-bin").string() : program_path_;
    std::vector<std::string> env{"HOME=" + tmp_.path().string(), "PATH=" + path, "LANG=C.UTF-8"};
    if (model_from_env_) {
      env.push_back("CORVANE_LLM_BASE_URL=" + model.openai_base_url());
      env.push_back("CORVANE_LLM_API_KEY=k");
    }
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    // Another test running beside this one may take the free port before the
    // program binds it: the program then ends saying so, and starts again on
    // another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_loopback_port();
      std::vector<std::string> args{corvane_program().string(), "--web", std::to_string(port_), "--host", "127.0.0.1"};
      pid_ = start_program(std::move(args), env, tmp_ / "output.txt");
      ASSERT_GE(pid_, 0);
      // A safety net, not a time rule: a busy machine only makes the start slower.
      auto deadline = std::chrono::steady_clock::now() + 120s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (first_request_) {
          if (first_request_()) return;
        } else if (get("/api/status").status == 200) {
          // The status answers before the rest of the start (built-in agents,
          // settled owners and names) has run; a route that waits for it
          // answers after. Tests read the stores directly, so they start there.
          // The skill list writes nothing (the agent list numbers agents in
          // the memory store, which tests count on).
          while (settled_start_ && std::chrono::steady_clock::now() < deadline && get("/api/skills").status != 200)
            std::this_thread::sleep_for(20ms);
          return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(first_request_ ? 1ms : 20ms);
      }
      if (pid_ > 0 || output().find("is already in use") == std::string::npos) break;
    }
    FAIL() << "web server did not come up: " << output();
  }

  // SIGTERM; the program must end cleanly.
  void stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << output();
    EXPECT_EQ(WEXITSTATUS(status), 0) << output();
  }

  // What the program printed, then its log file.
  std::string output() const {
    return platform::fs::read_file(tmp_ / "output.txt").value_or("") + log_text();
  }
  std::string log_text() const {
    return platform::fs::read_file(tmp_ / ".corvane" / "logs" / "corvane.log").value_or("");
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Waits until `pred` holds; the limit is a safety net only, never a timing.
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(300)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // An API call with the service's token. The time-outs of these calls are
  // safety nets only: on a busy machine the service answers late, not wrong.
  platform::HttpResponse call_api(const std::string& method, const std::string& path, const Json& body,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
    platform::HttpRequest r;
    r.method = method;
    r.url = url(path);
    if (!body.is_null()) r.set_json(body);
    if (auto token = platform::fs::read_file(tmp_ / ".corvane" / "api_token"))
      r.set_header("Authorization", "Bearer " + std::string(platform::text::strip(*token)));
    r.timeout = timeout;
    return platform::http_request_sync(std::move(r));
  }

  // A streamed chat request (POST /api/chat/stream, as a browser sends it:
  // no token) read to its end.
  platform::HttpResponse stream_chat_to_end(const Json& body) const {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = url("/api/chat/stream");
    r.set_json(body);
    r.timeout = std::chrono::seconds(120);  // a safety net only
    return platform::http_request_sync(std::move(r));
  }

  platform::HttpResponse get(const std::string& path) const {
    platform::HttpRequest r;
    r.url = url(path);
    r.timeout = std::chrono::seconds(120);
    return platform::http_request_sync(std::move(r));
  }

  platform::HttpResponse post(const std::string& path, const Json& body,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = url(path);
    r.set_json(body);
    r.timeout = timeout;
    return platform::http_request_sync(std::move(r));
  }

  TempDir tmp_;
  // PATH of the program; empty: an empty folder, so it finds no outside program.
  std::string program_path_;
  // More "NAME=value" entries of the program's environment (fake servers' addresses).
  std::vector<std::string> extra_env_;
  // false: the model comes only from the configuration file (or the API), not
  // from CORVANE_LLM_* pointing at the fake model server.
  bool model_from_env_ = true;
  // false: start() returns once the status answers, before the rest of the start ran.
  bool settled_start_ = true;
  // Set: start() sends this request in place of the status, again every
  // millisecond until the program takes it (it returns true), and returns
  // then: it is the first request the program sees, sent as it comes up.
  std::function<bool()> first_request_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace corvane::test
