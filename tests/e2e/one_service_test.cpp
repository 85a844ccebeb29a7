// One data folder, one service, one configuration, through the built program:
// the set-up wizard run beside a running service keeps its choice through the
// service's next save of an unrelated setting and a restart; a second service
// on a folder in use refuses in every mode, naming the first, while one-shot
// commands keep working and a crashed service blocks nothing; a port taken by
// another program names a command that works; an unreadable configuration is
// set aside and its replacement takes the machine's time zone.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "program_support.hpp"
#include "support/fake_model_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OneService : public WebProgramTest {
 protected:
  void SetUp() override {
    WebProgramTest::SetUp();
    model_from_env_ = false;
  }

  fs::path config_dir() const { return tmp_ / ".corvane"; }

  void write_config(const Json& doc) const {
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / "config.json") << doc.dump(2);
  }
  Json config_on_disk() const {
    return platform::json::parse(platform::fs::read_file(config_dir() / "config.json").value_or("{}"))
        .value_or(Json::object());
  }

  struct Ran {
    int exit_code = -1;
    std::string output;  // standard output, then standard error
  };
  // The built program with `args` in this test's home, `input` on its standard input.
  // `limit` is a safety net only (a busy machine may be slow); a run cut
  // short there ends with an exit code that is no refusal.
  Ran run(std::vector<std::string> args, const std::string& input = "",
          std::chrono::seconds limit = std::chrono::seconds(300)) const {
    platform::ProcessOptions opts;
    opts.argv = {corvane_program().string()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    fs::create_directories(tmp_ / "empty-bin");
    opts.env = {{"HOME", tmp_.path().string()}, {"PATH", (tmp_ / "empty-bin").string()}, {"LANG", "C.UTF-8"}};
    opts.stdin_data = input;
    opts.timeout = limit;
    auto r = platform::run_process_sync(opts);
    return Ran{r.exit_code, r.out + r.err};
  }

  platform::HttpResponse call(const std::string& method, const std::string& path, const Json& body) const {
    platform::HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.set_json(body);
    if (auto token = platform::fs::read_file(config_dir() / "api_token"))
      r.set_header("Authorization", "Bearer " + std::string(platform::text::strip(*token)));
    r.timeout = 120s;  // a safety net only
    return platform::http_request_sync(std::move(r));
  }

  std::string chat(const std::string& sid) const {
    auto r = post("/api/chat", {{"message", "hello"}, {"sid", sid}});
    EXPECT_EQ(r.status, 200) << r.body << output();
    return platform::json::parse(r.body).value_or(Json::object()).value("response", "");
  }
};

// A configuration that chats with `model` under `model_name` and key `key`.
Json chatting_with(const FakeModelServer& model, const std::string& model_name, const std::string& key) {
  return Json{{"llm", {{"provider", "openai"}, {"base_url", model.openai_base_url()}, {"model", model_name},
                       {"api_key", key}}}};
}

TEST_F(OneService, TheWizardsModelOutlivesTheServicesNextSaveAndARestart) {
  FakeModelServer before_setup, wizards;
  before_setup.set_default_reply(ModelReply::say("from the first model"));
  wizards.set_default_reply(ModelReply::say("from the wizard's model"));
  write_config(chatting_with(before_setup, "first-model", "first-key"));
  start(before_setup);
  ASSERT_EQ(chat("before"), "from the first model");

  // `--setup` while the service runs: another model, a custom server.
  const std::string answers = "y\n4\nWizard Model\n" + wizards.openai_base_url() + "\nwizard-model\nwizard-key\n";
  auto setup = run({"--setup"}, answers);
  ASSERT_EQ(setup.exit_code, 0) << setup.output;
  ASSERT_NE(setup.output.find("Configuration saved!"), std::string::npos) << setup.output;
  // It says the running service keeps its model until it reads the file again.
  EXPECT_NE(setup.output.find("process " + std::to_string(pid_)), std::string::npos) << setup.output;

  // The service saves unrelated settings; the file keeps the wizard's model.
  auto smtp = call("POST", "/api/smtp", {{"smtp_host", "mail.example.invalid"}, {"smtp_user", "me@example.invalid"}});
  ASSERT_EQ(smtp.status, 200) << smtp.body;
  auto llm = call("PUT", "/api/llm", {{"temperature", 0.3}});
  ASSERT_EQ(llm.status, 200) << llm.body;
  Json on_disk = config_on_disk();
  EXPECT_EQ(on_disk["llm"]["model"], "wizard-model") << on_disk.dump(2);
  EXPECT_EQ(on_disk["llm"]["base_url"], wizards.openai_base_url());
  EXPECT_EQ(on_disk["llm"]["api_key"], "wizard-key");
  EXPECT_EQ(on_disk["llm"]["temperature"], 0.3);
  EXPECT_EQ(on_disk["smtp"]["smtp_host"], "mail.example.invalid");

  // After a restart the chats go to the wizard's model with its key.
  stop();
  const std::size_t first_requests = before_setup.request_count();
  start(before_setup);
  EXPECT_EQ(chat("after"), "from the wizard's model");
  ASSERT_GE(wizards.request_count(), 1u);
  const auto last = wizards.last_request();
  EXPECT_EQ(last.json()["model"], "wizard-model");
  EXPECT_EQ(last.header("Authorization"), "Bearer wizard-key");
  EXPECT_EQ(before_setup.request_count(), first_requests);
}

TEST_F(OneService, ASecondServiceOnAFolderInUseRefusesNamingTheFirst) {
  FakeModelServer model;
  write_config(chatting_with(model, "m", "k"));
  start(model);
  const std::string token_before = platform::fs::read_file(config_dir() / "api_token").value_or("");
  ASSERT_FALSE(token_before.empty());

  struct Case {
    const char* mode;
    std::vector<std::string> args;
  };
  const std::string other_port = std::to_string(free_loopback_port());
  const std::vector<Case> cases{
      {"web", {"--web", other_port, "--host", "127.0.0.1"}},
      {"server", {"--server", "--port", other_port}},
      {"tray", {"--tray"}},
      {"console", {"--port", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto second = run(c.args, "hello\n", 60s);
    EXPECT_EQ(second.exit_code, 1) << second.output;
    EXPECT_NE(second.output.find("already runs on the data folder " + config_dir().string()), std::string::npos)
        << second.output;
    EXPECT_NE(second.output.find("process " + std::to_string(pid_) + ", web mode"), std::string::npos)
        << second.output;
    EXPECT_NE(second.output.find("API at http://127.0.0.1:" + std::to_string(port_)), std::string::npos)
        << second.output;
  }
  // The first one was left alone: same token, still answering.
  EXPECT_EQ(platform::fs::read_file(config_dir() / "api_token").value_or(""), token_before);
  EXPECT_EQ(get("/api/status").status, 200);

  // A one-shot command runs beside it.
  auto setup = run({"--setup"}, "n\n");
  EXPECT_EQ(setup.exit_code, 0) << setup.output;
  EXPECT_NE(setup.output.find("A model is already configured"), std::string::npos) << setup.output;

  // A service that crashed blocks nothing: its record stays behind, the next start goes ahead.
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_TRUE(fs::exists(config_dir() / "service.json"));
  start(model);
  EXPECT_EQ(get("/api/status").status, 200);
  // Its record names it now, and goes with its clean stop.
  auto record = platform::json::parse(platform::fs::read_file(config_dir() / "service.json").value_or(""));
  ASSERT_TRUE(record && record->is_object());
  EXPECT_EQ(record->value("pid", 0), pid_);
  stop();
  EXPECT_FALSE(fs::exists(config_dir() / "service.json"));
}

TEST_F(OneService, ARecordOfAnotherProcessThatIsNotThisServiceBlocksNothing) {
  // The id of a live process that is no service: the recorded start time differs.
  fs::create_directories(config_dir());
  std::ofstream(config_dir() / "service.json")
      << Json{{"pid", static_cast<std::int64_t>(::getpid())}, {"started", 1}, {"mode", "web"}}.dump();
  FakeModelServer model;
  write_config(chatting_with(model, "m", "k"));
  start(model);
  EXPECT_EQ(get("/api/status").status, 200);
}

TEST_F(OneService, APortTakenByAnotherProgramNamesACommandThatWorks) {
  // Another program holds the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int taken = ntohs(addr.sin_port);

  auto refused = run({"--web", std::to_string(taken), "--host", "127.0.0.1"});
  ::close(fd);
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_NE(refused.output.find("Port " + std::to_string(taken) + " is already in use"), std::string::npos)
      << refused.output;
  // The hint names this program's own option, not the companion's second service.
  EXPECT_EQ(refused.output.find("corvane-ai web"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find(" --web " + std::to_string(taken + 1)), std::string::npos) << refused.output;
  // Nothing is left claiming the folder.
  EXPECT_FALSE(fs::exists(config_dir() / "service.json"));
}

TEST_F(OneService, AnUnreadableConfigurationIsSetAsideAndItsReplacementTakesTheMachineZone) {
  fs::create_directories(config_dir());
  std::ofstream(config_dir() / "config.json") << R"({"llm": {"model": "typo",})";
  extra_env_ = {"TZ=America/Denver"};
  FakeModelServer model;
  start(model);
  // Time stamps of this run are in the zone the new file gets, before that
  // file is written and after.
  auto stamped_in_denver = [this](const std::string& content) {
    auto made = call_api("POST", "/api/memory/create", Json{{"content", content}});
    EXPECT_EQ(made.status, 200) << made.body;
    Json list = platform::json::parse(call_api("GET", "/api/memory/list", nullptr).body).value_or(Json::array());
    for (const auto& m : list) {
      if (m.value("content", "") != content) continue;
      const std::string at = m.value("created_at", "");
      return at.ends_with("-07:00") || at.ends_with("-06:00") ? std::string() : at;
    }
    return std::string("<not listed>");
  };
  EXPECT_EQ(stamped_in_denver("before the new file"), "");
  // Any save writes the new file: the user's text is kept beside it.
  auto saved = call("POST", "/api/smtp", {{"smtp_host", "mail.example.invalid"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(stamped_in_denver("after the new file"), "");
  stop();
  EXPECT_NE(output().find("[CONFIG] Failed to read config file"), std::string::npos) << output();
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(config_dir()))
    if (e.path().filename().string().starts_with("config.json.unreadable-"))
      kept.push_back(platform::fs::read_file(e.path()).value_or(""));
  EXPECT_EQ(kept, std::vector<std::string>{R"({"llm": {"model": "typo",})"});
  Json on_disk = config_on_disk();
  EXPECT_EQ(on_disk["timezone"], "America/Denver") << on_disk.dump(2);
  EXPECT_EQ(on_disk["smtp"]["smtp_host"], "mail.example.invalid");
}

}  // namespace
}  // namespace corvane::test
