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
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/process_table.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "program_support.hpp"
#include "scripted_model.hpp"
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
  // `wrapper`: a program that runs the built one (its arguments before it).
  Ran run(std::vector<std::string> args, const std::string& input = "",
          std::chrono::seconds limit = std::chrono::seconds(300), std::vector<std::string> wrapper = {}) const {
    platform::ProcessOptions opts;
    opts.argv = std::move(wrapper);
    opts.argv.push_back(corvane_program().string());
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

  std::string chat(const std::string& sid, const std::string& message = "hello") const {
    auto r = post("/api/chat", {{"message", message}, {"sid", sid}});
    EXPECT_EQ(r.status, 200) << r.body << output();
    return platform::json::parse(r.body).value_or(Json::object()).value("response", "");
  }

  // Every process below the running program that runs `program` (its path's
  // file name starts with it).
  std::vector<pid_t> below_program(const std::string& program) const {
    std::map<int, std::vector<int>> children;
    for (const auto& e : desktop::list_processes()) children[e.ppid].push_back(e.pid);
    std::vector<pid_t> out;
    std::vector<int> todo = children[pid_];
    while (!todo.empty()) {
      const int pid = todo.back();
      todo.pop_back();
      const auto args = desktop::read_process_args(pid);
      if (!args.empty() && fs::path(args[0]).filename().string().starts_with(program)) out.push_back(pid);
      for (int c : children[pid]) todo.push_back(c);
    }
    return out;
  }

  // A WhatsApp bridge in bridge mode whose "node" is an idle program of the
  // test's (noting its id as "bridge").
  Json idle_bridge() const {
    const fs::path dir = tmp_ / "wa-bridge";
    fs::create_directories(dir / "node_modules");
    std::ofstream(dir / "bridge.mjs") << "// the test's program never reads this\n";
    return Json{{"id", "wa1"},
                {"enabled", true},
                {"platform", "whatsapp"},
                {"allowed_users", {"456@s.whatsapp.net"}},
                {"extra", {{"bridge_dir", dir.string()}, {"node", idle_program("bridge").string()}}}};
  }

  Leftovers leftovers_;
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

// A safe save writes only the settings its body changes from what the
// service holds, over the file as it is now; a set writes its setting to the
// file also when the service held that value already. A change made to the
// file beside the running service (a hand edit, the wizard) is kept.
TEST_F(OneService, ASaveOrASetWritesWhatItChangesOverTheFileAsItIsNow) {
  FakeModelServer model;
  Json first = chatting_with(model, "first-model", "first-key-0123456789");
  first["timezone"] = "UTC";
  write_config(first);
  start(model);

  // The service holds UTC; the file is edited to another zone. A set of UTC writes it.
  Json edited = config_on_disk();
  edited["timezone"] = "Asia/Tokyo";
  write_config(edited);
  auto set = call("POST", "/api/config/set", {{"key", "timezone"}, {"value", "UTC"}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(config_on_disk()["timezone"], "UTC");

  // What the service shows (keys masked), with one change; meanwhile the file got another model.
  Json shown = platform::json::parse(get("/api/config").body).value_or(Json::object())["config"];
  ASSERT_EQ(shown["llm"]["model"], "first-model") << shown.dump();
  edited = config_on_disk();
  edited["llm"]["model"] = "second-model";
  edited["llm"]["api_key"] = "second-key-0123456789";
  write_config(edited);
  shown["llm"]["temperature"] = 0.2;
  auto saved = call("POST", "/api/config/safe-save", {{"config", shown}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(platform::json::parse(saved.body).value_or(Json()).value("ok", false), true) << saved.body;
  const Json on_disk = config_on_disk();
  EXPECT_EQ(on_disk["llm"]["temperature"], 0.2);
  EXPECT_EQ(on_disk["llm"]["model"], "second-model") << on_disk.dump(2);
  EXPECT_EQ(on_disk["llm"]["api_key"], "second-key-0123456789");
  EXPECT_EQ(on_disk["memory"].value("db_path", ""), "");
  EXPECT_EQ(on_disk["timezone"], "UTC");
}

// The claim is the data folder's: removing the lock file beside a running
// service does not let a second one start, rewrite the token or take the
// record away when it stops.
TEST_F(OneService, ARemovedLockFileLetsNoSecondServiceStart) {
  FakeModelServer model;
  write_config(chatting_with(model, "m", "k"));
  start(model);
  const std::string token_before = platform::fs::read_file(config_dir() / "api_token").value_or("");
  const std::string record_before = platform::fs::read_file(config_dir() / "service.json").value_or("");
  ASSERT_FALSE(token_before.empty());
  ASSERT_FALSE(record_before.empty());
  ASSERT_TRUE(fs::remove(config_dir() / "service.lock"));

  auto second = run({"--web", std::to_string(free_loopback_port()), "--host", "127.0.0.1"}, "", 60s);
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find("process " + std::to_string(pid_) + ", web mode"), std::string::npos) << second.output;
  EXPECT_EQ(platform::fs::read_file(config_dir() / "api_token").value_or(""), token_before);
  EXPECT_EQ(platform::fs::read_file(config_dir() / "service.json").value_or(""), record_before);
  EXPECT_EQ(get("/api/status").status, 200);
  stop();
  // The folder is free again once the service is gone.
  start(model);
  EXPECT_EQ(get("/api/status").status, 200);
}

const char* const kChromium = "/usr/lib/chromium/chromium";

// Every kind of child the service starts holds only what it is handed: none
// of the service's sockets (its port's listener above all), its log, its
// stores or the data folder's lock, which would otherwise outlive a killed
// service in that child.
TEST_F(OneService, NoChildHoldsTheServicesSocketsOrFiles) {
  ScriptedModel model;
  model.script("command", "command",
               {{"command", "/bin/sleep 100000 >/dev/null 2>&1 & echo $! > '" + pid_file("command").string() + "'"}});
  model.script("browser", "stealth-browser-start", {{"headless", true}});
  Json config = chatting_with(model.server, "m", "k");
  config["chat_platforms"] = Json::array({idle_bridge()});
  write_config(config);
  idle_program("pelto");
  program_path_ = bin_dir().string();
  const bool chromium = fs::exists(kChromium);
  if (chromium) extra_env_ = {std::string("CHROME_PATH=") + kChromium};
  start(model.server);

  std::vector<std::pair<std::string, pid_t>> children{{"WhatsApp bridge", pid_in("bridge")}};
  chat("kinds", "RUN command");
  children.emplace_back("command", pid_in("command"));
  ASSERT_EQ(call("POST", "/api/tunnel", {{"token", "tunnel-token"}}).status, 200);
  auto tunnel = call("POST", "/api/tunnel/status", Json::object());
  EXPECT_EQ(platform::json::parse(tunnel.body).value_or(Json::object()).value("code", -1), 0) << tunnel.body;
  children.emplace_back("tunnel client", pid_in("pelto"));
  if (chromium) {
    chat("kinds", "RUN browser");
    const auto browser = below_program("chromium");
    EXPECT_FALSE(browser.empty()) << model.tool_result("browser") << output();
    for (pid_t p : browser) children.emplace_back("controlled browser", p);
  }

  const auto holdings = service_holdings(pid_, port_, tmp_.path());
  ASSERT_FALSE(tcp_sockets_on(port_).empty()) << "the service's listener is not seen";
  for (const auto& [kind, pid] : children) {
    SCOPED_TRACE(kind + ", process " + std::to_string(pid));
    ASSERT_GT(pid, 0) << output();
    leftovers_.note(pid);
    EXPECT_EQ(held_of(pid, holdings), std::vector<std::string>{});
  }
}

// A service killed with SIGKILL: its bridge ends with it, the controlled
// browser it started stays for a later run to take up, and neither keeps
// the next start from listening on the same port.
TEST_F(OneService, AfterAKillTheNextStartListensOnTheSamePort) {
  ScriptedModel model;
  model.script("browser", "stealth-browser-start", {{"headless", true}});
  Json config = chatting_with(model.server, "m", "k");
  config["chat_platforms"] = Json::array({idle_bridge()});
  write_config(config);
  program_path_ = bin_dir().string();
  const bool chromium = fs::exists(kChromium);
  if (chromium) extra_env_ = {std::string("CHROME_PATH=") + kChromium};
  start(model.server);
  const pid_t bridge = pid_in("bridge");
  ASSERT_TRUE(leftovers_.note(bridge)) << output();
  pid_t browser = 0;
  if (chromium) {
    chat("crash", "RUN browser");
    const auto found = below_program("chromium");
    ASSERT_FALSE(found.empty()) << model.tool_result("browser") << output();
    browser = found.front();  // the browser itself, the service's child
    for (pid_t p : found) leftovers_.note(p);
  }

  fixed_port_ = port_;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_TRUE(eventually([&] { return !leftovers_.running(bridge); }, std::chrono::seconds(60)))
      << "the bridge outlived the killed service";
  if (browser) {
    EXPECT_TRUE(leftovers_.running(browser)) << "the browser is kept for the next run";
  }

  start(model.server);
  EXPECT_EQ(port_, fixed_port_);
  EXPECT_EQ(get("/api/status").status, 200);
}

// The lock on the data folder is seen across process namespaces: a second
// service started in another one on the same home is refused and touches
// nothing of the first's (its token, its record, the configuration).
TEST_F(OneService, ASecondServiceInAnotherProcessNamespaceIsRefusedAndChangesNothing) {
  const auto unshare = platform::find_executable("unshare");
  if (!unshare) GTEST_SKIP() << "unshare is not installed";
  const std::vector<std::string> other_namespace{unshare->string(), "--pid", "--fork", "--mount-proc"};
  platform::ProcessOptions probe;
  probe.argv = other_namespace;
  probe.argv.push_back("/bin/true");
  probe.timeout = std::chrono::seconds(60);
  if (auto r = platform::run_process_sync(probe); !r.ok())
    GTEST_SKIP() << "this machine refuses a new process namespace: " << r.err << r.error;

  FakeModelServer model;
  write_config(chatting_with(model, "m", "k"));
  start(model);
  auto files = [this] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(config_dir()))
      out[e.path().filename().string()] = e.is_regular_file() ? platform::fs::read_file(e.path()).value_or("") : "";
    return out;
  };
  const auto before = files();
  ASSERT_FALSE(before.at("api_token").empty());
  ASSERT_FALSE(before.at("service.json").empty());

  auto second = run({"--web", std::to_string(free_loopback_port()), "--host", "127.0.0.1"}, "", std::chrono::seconds(60),
                    other_namespace);
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find("already runs on the data folder " + config_dir().string()), std::string::npos)
      << second.output;
  EXPECT_NE(second.output.find("not visible from here"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("API at http://127.0.0.1:" + std::to_string(port_)), std::string::npos) << second.output;

  // Nothing of the folder's top level changed: the token, the record, the configuration.
  EXPECT_EQ(files(), before);
  auto status = platform::json::parse(get("/api/status").body).value_or(Json::object());
  EXPECT_EQ(status.value("api_token", ""), platform::text::strip(before.at("api_token")));

  // `--setup` from there says the service it cannot see keeps its model until a reload.
  const std::string answers = "y\n4\nWizard Model\n" + model.openai_base_url() + "\nwizard-model\nwizard-key\n";
  auto setup = run({"--setup"}, answers, std::chrono::seconds(300), other_namespace);
  ASSERT_EQ(setup.exit_code, 0) << setup.output;
  ASSERT_NE(setup.output.find("Configuration saved!"), std::string::npos) << setup.output;
  EXPECT_NE(setup.output.find("its process is not visible from here"), std::string::npos) << setup.output;
  EXPECT_NE(setup.output.find("API at http://127.0.0.1:" + std::to_string(port_) +
                              ") keeps its current model until it restarts\n  or reloads its configuration"),
            std::string::npos)
      << setup.output;
  stop();
  EXPECT_FALSE(fs::exists(config_dir() / "service.json")) << "the first one's record goes with it";
}

// An update's restart replaces the program in place (the same process): the
// new program takes the data folder's lock the old one let go with its
// image, and listens on the same port again.
TEST_F(OneService, AnUpdatesRestartInPlaceStartsAgain) {
  // A program folder of its own, not the checkout: the built programs and
  // an npm package file; the package tool answers, no node is found, so the
  // restart runs the program itself with its arguments.
  const fs::path folder = tmp_ / "program";
  fs::create_directories(folder / "aiskills");
  for (const char* file : {"corvane", "corvane-media.so"}) {
    const fs::path built = corvane_program().parent_path() / file;
    if (!fs::exists(built)) continue;
    std::error_code ec;
    fs::create_hard_link(built, folder / file, ec);
    if (ec) fs::copy_file(built, folder / file);
  }
  platform::fs::write_private_file(folder / "package.json", R"({"name": "corvane-ai", "version": "0.0.1"})");
  fs::create_directories(bin_dir());
  platform::fs::write_private_file(bin_dir() / "npm", "#!/bin/sh\ncase \"$1 $2\" in\n  'root -g') echo '" +
                                                          (tmp_ / "npm-root").string() +
                                                          "' ;;\n  'install -g') exit 0 ;;\n  *) exit 1 ;;\nesac\n");
  fs::permissions(bin_dir() / "npm", fs::perms::owner_all);
  program_path_ = bin_dir().string();
  program_ = folder / "corvane";

  FakeModelServer model;
  write_config(chatting_with(model, "m", "k"));
  start(model);
  const pid_t service = pid_;
  auto applied = call("POST", "/api/update/apply", {{"type", "full"}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  ASSERT_TRUE(eventually([&] { return log_text().find("Detected restart after update") != std::string::npos; }))
      << output();

  // The same process, listening again, on record, holding the folder.
  EXPECT_EQ(::waitpid(service, nullptr, WNOHANG), 0) << output();
  EXPECT_TRUE(eventually([&] { return get("/api/status").status == 200; })) << output();
  auto record = platform::json::parse(platform::fs::read_file(config_dir() / "service.json").value_or(""));
  ASSERT_TRUE(record && record->is_object());
  EXPECT_EQ(record->value("pid", 0), service);
  auto second = run({"--web", std::to_string(free_loopback_port()), "--host", "127.0.0.1"}, "", std::chrono::seconds(60));
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_NE(second.output.find("process " + std::to_string(service) + ", web mode"), std::string::npos)
      << second.output;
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
