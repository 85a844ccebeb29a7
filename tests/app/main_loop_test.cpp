#include "app/main_loop.hpp"
#include "core/version.hpp"

#include <chrono>
#include <filesystem>
#include <exception>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "app/platform_open.hpp"
#include "app/update_service.hpp"
#include "ops/update_manager.hpp"
#include "ops/deps_checker.hpp"
#include "platform/process.hpp"
#include "app_fakes.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "app_rig.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using namespace testing_fakes;
using platform::FakeClock;
// Start-up steps hand store work to the worker pool between their waits.
std::size_t run_ready() { return platform::run_ready_with_pool(); }

class RecordingOpener : public OpenerPlatform {
 public:
  std::string os() const override { return "linux"; }
  std::optional<std::string> getenv(const std::string&) const override { return std::nullopt; }
  std::optional<std::filesystem::path> which(const std::string&) const override { return std::nullopt; }
  bool is_file(const std::filesystem::path&) const override { return false; }
  std::optional<std::string> read_head(const std::filesystem::path&, std::size_t) const override { return std::nullopt; }
  bool spawn(const std::vector<std::string>&, bool) override { return false; }
  void open_default(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

// A machine with no optional component at all.
class BareMachine : public ops::DepsEnvironment {
 public:
  std::optional<std::filesystem::path> find_program(const std::string& name) const override {
    if (name == "apt-get") return std::filesystem::path("/usr/bin/apt-get");
    return std::nullopt;
  }
  bool has_font(const std::vector<std::string>&) const override { return false; }
  std::string system_id() const override { return "linux"; }
  std::optional<std::string> getenv(const std::string&) const override { return std::nullopt; }
  bool is_root() const override { return true; }
  platform::CommandRunner& runner() const override { return runner_; }
  mutable platform::FakeCommandRunner runner_;
};

class ConsoleFactory : public RecordingFactory {
 public:
  // The application's own update service instead of the recording one.
  bool real_updates = false;
  std::shared_ptr<UpdateService> make_update_manager(CorvaneApp& app) override {
    return real_updates ? make_update_service(app) : RecordingFactory::make_update_manager(app);
  }
  std::shared_ptr<ConsoleService> make_console() override {
    struct Console : ConsoleService {
      Journal j;
      platform::Task<void> run_cli(CorvaneApp&) override {
        j->push_back("console.run_cli");
        co_return;
      }
    };
    auto c = std::make_shared<Console>();
    c->j = journal;
    return c;
  }
};

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = private_config(tmp_.path());
    app_ = make_test_app(config_, factory_, tmp_.path());
  }

  // Starts the main coroutine; `done` turns true when it ends, `error` keeps its failure.
  void start(LaunchPlan plan) {
    MainLoopEnv env;
    env.clock = &clock_;
    env.opener = &opener_;
    env.deps_env = &machine_;
    platform::spawn("main", [](MainLoop* self, LaunchPlan p, MainLoopEnv e) -> platform::Task<void> {
      try {
        co_await run_main(*self->app_, p, e);
      } catch (...) {
        self->error_ = std::current_exception();
      }
      self->done_ = true;
    }(this, plan, env));
    settle();
  }

  // Runs ready work until none is left. Start-up opens the stores on the
  // worker pool, one job after another: on a busy machine a chain of them
  // can outlast one round of ready work.
  void settle() {
    for (int round = 0; round < 50 && run_ready() > 0; ++round) {
    }
  }

  void tick() {
    clock_.advance(1s);
    run_ready();
  }

  corvane::test::TempDir tmp_;
  std::shared_ptr<core::ConfigManager> config_;
  ConsoleFactory factory_;
  FakeClock clock_;
  RecordingOpener opener_;
  BareMachine machine_;
  LogCapture log_;  // outlives the application and the threads it joins
  std::unique_ptr<CorvaneApp> app_;
  bool done_ = false;
  std::exception_ptr error_;
};

TEST_F(MainLoop, WebModeRunsUntilTheFlagClearsThenShutsDownAndStopsTheServer) {
  std::filesystem::create_directories(tmp_.path() / "web" / "ui");  // a web client is installed
  start(LaunchPlan{18767, "127.0.0.1", RunMode::Web});
  auto& j = factory_.journal;
  EXPECT_TRUE(has(j, "web.start:18767:127.0.0.1"));
  EXPECT_TRUE(has(j, "updates.start_auto_check:300:86400"));
  EXPECT_EQ(opener_.opened, std::vector<std::string>{"http://127.0.0.1:18767/ui/chat/chat_container.html"});
  EXPECT_TRUE(log_.contains("info Web client: http://127.0.0.1:18767/ui/"));
  EXPECT_TRUE(log_.contains("info API: http://127.0.0.1:18767/api/"));
  EXPECT_TRUE(log_.contains("info Web service running... (Ctrl+C to exit)"));
  EXPECT_TRUE(log_.contains("info The web server listens on this machine only (127.0.0.1, port 18767)."));
  EXPECT_TRUE(app_->running_service_);
  tick();
  tick();
  EXPECT_FALSE(done_);
  // Idle, the loop sleeps on no timer: the stop itself wakes it, with no time passing.
  EXPECT_EQ(clock_.sleepers(), 0u);

  app_->request_stop();  // what the signal handler does
  settle();
  EXPECT_TRUE(done_);
  EXPECT_FALSE(error_);
  EXPECT_TRUE(has(j, "queue1.stop"));
  ASSERT_TRUE(has(j, "web.stop"));
  // The application shuts down before the web server stops.
  EXPECT_LT(std::find(j->begin(), j->end(), "memory1.close"), std::find(j->begin(), j->end(), "web.stop"));
}

// The tray's quit runs on the tray's own thread: its stop reaches the loop.
TEST_F(MainLoop, AStopFromAnotherThreadEndsTheWebMode) {
  start(LaunchPlan{18767, "127.0.0.1", RunMode::Web});
  tick();
  EXPECT_FALSE(done_);
  std::thread([this] { app_->request_stop(); }).join();
  EXPECT_FALSE(app_->running_);
  settle();
  EXPECT_TRUE(done_);
  EXPECT_FALSE(error_);
}

TEST_F(MainLoop, WithoutAWebClientOrAModelTheStartLogSaysSoAndWhatToDo) {
  config_->config().llm.api_key.clear();
  config_->config().models_library.clear();
  start(LaunchPlan{18767, "127.0.0.1", RunMode::Web});
  // No browser is opened on a page that is not there.
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_TRUE(log_.contains("info " + web_start_lines(18767, tmp_.path() / "web" / "ui", false, tmp_.path() / ".corvane" / "api_token")[0]));
  EXPECT_NE(log_.count_containing("No web client is installed"), 0);
  EXPECT_TRUE(log_.contains("info " + web_start_lines(18767, tmp_.path() / "web" / "ui", false, tmp_.path() / ".corvane" / "api_token")[1]));
  EXPECT_NE(log_.count_containing(tmp_.path().string() + "/web/ui"), 0);
  EXPECT_NE(log_.count_containing("curl -s http://127.0.0.1:18767/api/chat"), 0);
  // The missing model is a warning with the three ways to set one.
  EXPECT_TRUE(log_.contains("warning No model is configured: chats will be refused until one is set. Ways to set one:"));
  for (const char* way : {"corvane --setup", "CORVANE_LLM_API_KEY", "PUT /api/llm"})
    EXPECT_EQ(log_.count_containing(way), 1) << way;
  app_->request_stop();
  tick();
  EXPECT_TRUE(done_);
}

TEST_F(MainLoop, StartUpReportsMissingOptionalComponentsAndInstallsNothing) {
  start(LaunchPlan{18767, "127.0.0.1", RunMode::Web});
  settle();
  EXPECT_NE(log_.count_containing("Optional components missing ("), 0);
  EXPECT_NE(log_.count_containing("pdftotext (package poppler-utils; pdf)"), 0);
  EXPECT_NE(log_.count_containing("`" + core::program_command() + " --install-deps`"), 0);
  EXPECT_EQ(machine_.runner_.call_count(), 0u) << "nothing runs the package manager";
  app_->request_stop();
  tick();
  EXPECT_TRUE(done_);
}

TEST_F(MainLoop, AConfiguredModelGivesNoWarning) {
  config_->config().llm.api_key = "sk-1";
  start(LaunchPlan{18767, "127.0.0.1", RunMode::Web});
  EXPECT_EQ(log_.count_containing("No model is configured"), 0);
  app_->request_stop();
  tick();
  EXPECT_TRUE(done_);
}

TEST_F(MainLoop, BackgroundModeServesStopStartAndRestartRequests) {
  core::ChatPlatformConfig tg;
  tg.platform = "telegram";
  tg.enabled = true;
  config_->config().chat_platforms = {tg};
  start(LaunchPlan{18767, "mixed", RunMode::Background});
  auto& j = factory_.journal;
  EXPECT_TRUE(opener_.opened.empty());  // no browser in background mode
  EXPECT_TRUE(log_.contains("info Running in background... (Ctrl+C to exit)"));
  // The tray's service listens beyond this machine, and the log says so.
  EXPECT_TRUE(log_.contains("info " + listen_scope_text("mixed", 18767)));
  EXPECT_NE(listen_scope_text("mixed", 18767).find("other machines can reach it"), std::string::npos);
  // Where no LAN address was found, the sentence does not name one.
  EXPECT_EQ(listen_scope_text("mixed", 18767, false).find("LAN addresses"), std::string::npos);
  EXPECT_NE(listen_scope_text("mixed", 18767, false).find("no LAN IPv4 address"), std::string::npos);
  EXPECT_EQ(count(j, "chat.start_all"), 1);

  app_->start_requested_ = true;  // already running: the request is dropped
  tick();
  EXPECT_FALSE(app_->start_requested_);
  EXPECT_EQ(count(j, "web.start:18767:mixed"), 1);

  app_->stop_requested_ = true;
  tick();
  EXPECT_FALSE(app_->running_service_);
  EXPECT_TRUE(has(j, "web.stop"));
  EXPECT_TRUE(has(j, "chat.stop_all"));
  EXPECT_TRUE(log_.contains("info Stopping all background services..."));

  app_->start_requested_ = true;
  tick();
  EXPECT_TRUE(app_->running_service_);
  EXPECT_EQ(count(j, "web.start:18767:mixed"), 2);
  EXPECT_EQ(count(j, "chat.start_all"), 2);

  app_->restart_requested_ = true;
  tick();
  EXPECT_TRUE(log_.contains("info Restart request received, reloading all components..."));
  EXPECT_TRUE(log_.contains("info Web service restarted: API: http://127.0.0.1:18767/api/ (no web client installed)"));
  EXPECT_TRUE(has(j, "queue1.stop"));   // the replaced components are stopped
  EXPECT_TRUE(has(j, "memory1.close"));
  EXPECT_TRUE(has(j, "queue2.start"));
  EXPECT_EQ(count(j, "web.start:18767:mixed"), 3);

  app_->request_stop();
  tick();
  EXPECT_TRUE(done_);
}

// The tray's "Restart Service" builds a new update manager: its periodic
// version check runs as the first one's did, and the old one's has stopped.
TEST_F(MainLoop, ARestartKeepsThePeriodicUpdateCheck) {
  factory_.real_updates = true;
  start(LaunchPlan{18767, "127.0.0.1", RunMode::Background});
  const std::shared_ptr<ops::UpdateManager> first = app_->objects.update_manager;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get_status()["auto_check_enabled"], true);

  app_->restart_requested_ = true;
  tick();
  settle();
  ASSERT_TRUE(log_.contains("info Restart request received, reloading all components..."));
  const std::shared_ptr<ops::UpdateManager> second = app_->objects.update_manager;
  ASSERT_TRUE(second);
  ASSERT_NE(second, first);
  EXPECT_EQ(second->get_status()["auto_check_enabled"], true);
  EXPECT_EQ(second->get_status()["auto_check_initial_interval"], 300);
  EXPECT_EQ(second->get_status()["auto_check_interval"], 86400);
  EXPECT_EQ(first->get_status()["auto_check_enabled"], false);

  app_->request_stop();
  tick();
  settle();
  EXPECT_TRUE(done_);
  EXPECT_FALSE(error_);
  EXPECT_EQ(second->get_status()["auto_check_enabled"], false);
}

TEST_F(MainLoop, FailedStartIsLoggedAndTheLoopGoesOn) {
  start(LaunchPlan{18767, "mixed", RunMode::Background});
  app_->stop_requested_ = true;
  tick();
  factory_.fail.web_start = true;
  app_->start_requested_ = true;
  tick();
  EXPECT_TRUE(log_.contains("error Start failed: Port 18767 is already in use!"));
  EXPECT_FALSE(done_);
  app_->request_stop();
  tick();
  EXPECT_TRUE(done_);
}

TEST_F(MainLoop, ConsoleModeRunsTheConsoleWithoutAWebServer) {
  start(LaunchPlan{0, "mixed", RunMode::Console});
  run_ready();
  EXPECT_TRUE(done_);
  auto& j = factory_.journal;
  EXPECT_TRUE(has(j, "console.run_cli"));
  EXPECT_FALSE(has(j, "web.start:0:mixed"));
  EXPECT_TRUE(opener_.opened.empty());
  EXPECT_TRUE(has(j, "memory1.close"));
}

TEST_F(MainLoop, BackgroundWithoutPortHasNoServerAndNoConsole) {
  start(LaunchPlan{0, "mixed", RunMode::Background});
  EXPECT_FALSE(app_->running_service_);
  EXPECT_FALSE(has(factory_.journal, "console.run_cli"));
  app_->request_stop();
  tick();
  EXPECT_TRUE(done_);
  EXPECT_FALSE(has(factory_.journal, "web.stop"));
}

TEST_F(MainLoop, WebServerThatCannotListenEndsTheRunWithStartupComplete) {
  factory_.fail.web_start = true;
  start(LaunchPlan{18767, "mixed", RunMode::Web});
  EXPECT_TRUE(done_);
  ASSERT_TRUE(error_);
  EXPECT_THROW(std::rethrow_exception(error_), PortInUseError);
  EXPECT_TRUE(app_->running_);  // the entry runs shutdown once more in this case
}

// The administrator's way to install what the remote desktop needs: the
// preparation runs, its status is the program's, and no service starts.
TEST(EntryOneShots, PrepareDesktopRunsThePreparationAndNothingElse) {
  test::TempHome home;
  RecordingFactory factory;
  EntryHooks hooks;
  hooks.factory = &factory;
  int runs = 0;
  hooks.prepare_desktop = [&runs] {
    ++runs;
    return 1;
  };
  EXPECT_EQ(corvane_main({"--prepare-desktop"}, "corvane", hooks), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(factory.journal->empty());
}

}  // namespace
}  // namespace corvane::app
