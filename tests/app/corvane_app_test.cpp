#include "app/corvane_app.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/version.hpp"
#include "app_fakes.hpp"
#include "app_rig.hpp"
#include "agents/message_queue.hpp"
#include "app/agent_services.hpp"
#include "app/workflow_services.hpp"
#include "data/permissions.hpp"
#include "ovix/ovix_service.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "tools/program_folder.hpp"
#include "tools/uploads_store.hpp"
#include "workflow/alarm_scheduler.hpp"
#include "workflow/workflow_timer.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace testing_fakes;
using platform::run_until_complete;

class CorvaneAppTest : public ::testing::Test {
 protected:
  void SetUp() override { config_ = private_config(tmp_.path()); }

  std::unique_ptr<CorvaneApp> make_app() { return make_test_app(config_, factory_, tmp_.path() / "program"); }

  void write_skill(const std::string& folder, const std::string& text) {
    fs::path dir = tmp_.path() / "program" / "aiskills" / folder;
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md") << text;
  }

  fs::path guides() const { return tmp_.path() / ".corvane" / "data" / "organization" / "knowledge" / "_skill_guides"; }

  corvane::test::TempDir tmp_;
  std::shared_ptr<core::ConfigManager> config_;
  RecordingFactory factory_;
};

TEST_F(CorvaneAppTest, InitializeLogsTheStartupSequence) {
  LogCapture log;
  auto app = make_app();
  EXPECT_FALSE(app->running_);
  EXPECT_FALSE(app->memory);
  run_until_complete(app->initialize());
  EXPECT_TRUE(app->running_);
  const std::string data = (tmp_.path() / ".corvane" / "data").string();
  const std::vector<std::string> expected{
      "info " + std::string(60, '='),
      "info Corvane is starting...",
      "info Platform: linux",
      "info Data directory: " + data,
      "info " + std::string(60, '='),
      "info LLM: none configured yet",  // the defaults name no usable model
      "info Memory system: 7 records",
      "info Agent storage initialized",
      "info Execution engine: timeout=300s",
  };
  auto lines = log.lines();
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
  EXPECT_TRUE(log.contains("info Task queue: workers=3"));
  EXPECT_TRUE(log.contains("info Config broadcaster initialized"));
  EXPECT_TRUE(log.contains(
      "info Permissions: execution=✓ file_read=✗ file_write=✗ network=✗ local_comm=✗ remote_comm=✗"));
  EXPECT_TRUE(log.contains("info Communication manager: initialized but not enabled"));
  EXPECT_TRUE(log.contains("info Group chat manager: 2 groups"));
  EXPECT_TRUE(log.contains("info Unified tool dispatcher initialized"));
  EXPECT_TRUE(log.contains("info Agent cluster initialized (main/tool/memory)"));
  EXPECT_TRUE(log.contains("info Chat platforms: none configured"));
  // Only the version line, written once the version probe answers, may follow the last step.
  auto complete = std::find(lines.begin(), lines.end(), "info ✅ Corvane startup complete!");
  ASSERT_NE(complete, lines.end());
  for (auto it = complete + 1; it != lines.end(); ++it) EXPECT_TRUE(it->starts_with("info Update manager: v")) << *it;
  EXPECT_TRUE(fs::is_directory(tmp_.path() / ".corvane" / "data" / "workspace"));
  EXPECT_FALSE(app->chat_manager);
  EXPECT_EQ(app->agents.size(), 3u);
  EXPECT_TRUE(app->communication_manager);
  EXPECT_TRUE(has(factory_.journal, "comm1.initialize"));
  EXPECT_FALSE(has(factory_.journal, "comm1.start"));  // not enabled: built, not started
}

// The memory file an older version wrote is converted once the server
// listens: the start until the first answer leaves it alone, the settling
// phase converts it before any later step runs.
TEST_F(CorvaneAppTest, AnOlderMemoryFileIsConvertedAfterTheFirstAnswerAndBeforeTheRestOfTheStart) {
  factory_.fail.memory_older_file = true;
  LogCapture log;
  auto app = make_app();
  run_until_complete(app->initialize_until_ready());
  EXPECT_FALSE(has(factory_.journal, "memory1.initialize"));
  EXPECT_TRUE(app->memory_converting_);
  // Said in words that hold in console mode too, where no server runs.
  EXPECT_TRUE(log.contains(
      "info Memory system: the file of an older version is converted next, before any conversation is read"));
  EXPECT_FALSE(log.contains("info Memory system: 7 records"));
  run_until_complete(app->settle());
  EXPECT_TRUE(has(factory_.journal, "memory1.initialize"));
  EXPECT_FALSE(app->memory_converting_);
  const auto lines = log.lines();
  const auto converted = std::find(lines.begin(), lines.end(), "info Memory system: 7 records");
  const auto complete = std::find(lines.begin(), lines.end(), "info ✅ Corvane startup complete!");
  ASSERT_NE(converted, lines.end());
  EXPECT_LT(converted, complete);
  // The steps after it (the schedulers restore the alarms) run on the converted file.
  EXPECT_LT(converted, std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("Workflow timer") != std::string::npos;
            }));
}

// Start-up names only what runs: no automatic-fix switch exists, and a build
// without a workflow timer says so instead of announcing one.
TEST_F(CorvaneAppTest, StartUpLogsOnlyWhatRuns) {
  factory_.timer.runs = false;
  LogCapture log;
  auto app = make_app();
  run_until_complete(app->initialize());
  EXPECT_EQ(log.count_containing("auto_fix"), 0);
  EXPECT_EQ(log.count_containing("Workflow timer monitor started"), 0);
  EXPECT_TRUE(log.contains("info Workflow timer: not part of this build; scheduled workflows do not run"));
  // The version line comes once the probe started with the run has answered, on the loop.
  const std::string version_line = "info Update manager: v" + core::get_version() + ", scheduled check=enabled";
  for (int round = 0; round < 6000 && !log.contains(version_line); ++round) {
    if (platform::run_ready() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(log.count_containing("Update manager: v"), 1);
  EXPECT_TRUE(log.contains(version_line));
}

// Uploads and agent-sent files belong to the user's data folder, so a fresh
// build folder (or a clean) keeps them; the program folder is what was given.
TEST_F(CorvaneAppTest, InitializePointsUploadsAtTheDataFolder) {
  auto app = make_app();
  run_until_complete(app->initialize());
  EXPECT_EQ(tools::uploads_dir(), tmp_.path() / ".corvane" / "data" / "uploads");
  EXPECT_EQ(tools::program_folder(), tmp_.path() / "program");
}

TEST_F(CorvaneAppTest, BuiltinSkillsRegisterInTableOrder) {
  for (bool browser : {true, false}) {
    SCOPED_TRACE(browser);
    factory_.browser_available = browser;
    LogCapture log;
    auto app = make_app();
    run_until_complete(app->initialize());
    auto names = app->skill_registry->list_skills();
    ASSERT_EQ(names.size(), browser ? 44u : 31u);
    EXPECT_EQ(names.front(), "web-search");
    EXPECT_EQ(names[9], "window-focus");
    EXPECT_EQ(names[18], "ppt-read");
    if (browser) {
      EXPECT_EQ(names[19], "stealth-browser-start");
      EXPECT_EQ(names[30], "stealth-browser-type");
      EXPECT_EQ(names[32], "browser-wait-status");
      EXPECT_EQ(names[40], "site-manage-init");
    } else {
      EXPECT_EQ(names[19], "browser-wait-status");
      EXPECT_EQ(names[20], "browser-profile-list");
      EXPECT_EQ(names[27], "site-manage-init");
      EXPECT_EQ(log.count_containing("warning Stealth browser skills skipped"), 1);
    }
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"task-plan", "workflow", "alarm"}));
    EXPECT_EQ(log.count_containing("Skill system: " + std::to_string(names.size()) +
                                   " skills registered - ['web-search', 'web-read'"),
              1);
  }
}

TEST_F(CorvaneAppTest, AlarmsAreRestoredPerAgentAndOneFailureDoesNotStopTheRest) {
  factory_.agent_paths = {"1", "2", "3"};
  factory_.fail.alarm_paths_failing = {"2"};
  LogCapture log;
  auto app = make_app();
  run_until_complete(app->initialize());
  auto& j = factory_.journal;
  EXPECT_TRUE(has(j, "alarms.schedule:1"));
  EXPECT_TRUE(has(j, "alarms.schedule:3"));
  EXPECT_TRUE(log.contains("debug Failed to restore alarms 2: bad rows"));
  EXPECT_TRUE(has(j, "timer.start"));
  EXPECT_TRUE(log.contains("info Workflow timer monitor started (with runtime components)"));
  EXPECT_TRUE(factory_.alarms.callback);
}

TEST_F(CorvaneAppTest, TolerableFailuresLeaveTheirComponentAbsent) {
  struct Case {
    const char* name;
    std::function<void(Failures&)> set;
    std::string warning;
  };
  const Case cases[] = {
      {"comm constructor", [](Failures& f) { f.comm_construct = true; },
       "warning Communication manager initialization failed: bad key"},
      {"comm initialize", [](Failures& f) { f.comm_initialize = true; },
       "warning Communication manager initialization failed: no identity"},
      {"comm start", [](Failures& f) { f.comm_start = true; },
       "warning Communication manager initialization failed: relay down"},
      {"groups", [](Failures& f) { f.group_initialize = true; },
       "warning Group chat manager initialization failed: groups db locked"},
      {"speech", [](Failures& f) { f.stt = true; }, "debug STT LLM config initialization failed: no speech module"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_.fail = Failures{};
    c.set(factory_.fail);
    config_->config().communication.enabled = true;
    LogCapture log;
    auto app = make_app();
    run_until_complete(app->initialize());
    EXPECT_TRUE(app->running_);
    EXPECT_TRUE(log.contains(c.warning));
    if (std::string(c.name).starts_with("comm")) {
      EXPECT_FALSE(app->communication_manager);
    }
    if (std::string(c.name) == "groups") {
      EXPECT_FALSE(app->group_manager);
    }
  }
}

TEST_F(CorvaneAppTest, EnabledCommunicationStartsWithAPermissionChecker) {
  config_->config().communication.enabled = true;
  for (std::string id : {"abc123", ""}) {
    SCOPED_TRACE(id);
    factory_.comm_id = id;
    LogCapture log;
    auto app = make_app();
    run_until_complete(app->initialize());
    ASSERT_TRUE(app->communication_manager);
    EXPECT_TRUE(log.contains("info Communication manager: agent_id=" + id));
    ASSERT_TRUE(factory_.last_comm->checker);
    EXPECT_TRUE(factory_.last_comm->checker("local_comm"));
    // The instance's identity is no registry agent: its sends are checked for the main agent.
    EXPECT_TRUE(has(factory_.journal, "check:1:local_comm"));
    if (!id.empty()) {
      EXPECT_FALSE(has(factory_.journal, "check:" + id + ":local_comm"));
    }
  }
}

TEST_F(CorvaneAppTest, OtherFailuresEndStartup) {
  factory_.fail.memory_initialize = true;
  LogCapture log;
  auto app = make_app();
  EXPECT_THROW(run_until_complete(app->initialize()), std::runtime_error);
  EXPECT_FALSE(app->running_);
}

TEST_F(CorvaneAppTest, EnabledChatPlatformsGetAManager) {
  core::ChatPlatformConfig tg;
  tg.platform = "telegram";
  tg.enabled = true;
  core::ChatPlatformConfig off;
  off.platform = "discord";
  config_->config().chat_platforms = {tg, off};
  LogCapture log;
  auto app = make_app();
  run_until_complete(app->initialize());
  ASSERT_TRUE(app->chat_manager);
  EXPECT_TRUE(has(factory_.journal, "chat.setup:telegram"));
  EXPECT_FALSE(has(factory_.journal, "chat.setup:discord"));
  EXPECT_TRUE(log.contains("info Chat platforms: ['telegram']"));
}

TEST_F(CorvaneAppTest, AlarmCallback) {
  struct Case {
    const char* name;
    Json alarm;
    std::optional<Json> workflow;
    bool run_fails;
    std::string llm_key;
    std::vector<std::string> expected_lines;
    bool reminder;
  };
  const Case cases[] = {
      {"no workflow",
       {{"alarm_id", "alm_1"}, {"label", "Stand up"}},
       std::nullopt, false, "",
       {"info ⏰ Alarm trigger callback: [alm_1] Stand up (mode=once, workflow=none, target=7)"},
       true},
      {"defaults and target",
       {{"alarm_id", "alm_2"}, {"mode", "daily"}, {"target_agentid", "9"}},
       std::nullopt, false, "",
       {"info ⏰ Alarm trigger callback: [alm_2] Alarm (mode=daily, workflow=none, target=9)"},
       true},
      {"missing workflow",
       {{"alarm_id", "alm_3"}, {"label", "L"}, {"workflow_id", "wf_1"}},
       std::nullopt, false, "",
       {"warning Alarm-bound workflow does not exist: 7/wf_1, sending reminder message instead"},
       true},
      {"disabled workflow",
       {{"alarm_id", "alm_4"}, {"label", "L"}, {"workflow_id", "wf_1"}},
       Json{{"name", "Report"}, {"enabled", false}}, false, "",
       {"info Alarm-bound workflow is disabled: wf_1, skipping execution"},
       true},
      {"failing run",
       {{"alarm_id", "alm_5"}, {"label", "L"}, {"workflow_id", "wf_1"}},
       Json{{"name", "Report"}}, true, "",
       {"info ⏰ Alarm triggered workflow execution: [wf_1] Report",
        "error Alarm triggered workflow execution failed: step 2 failed"},
       true},
      {"successful run",
       {{"alarm_id", "alm_6"}, {"label", "L"}, {"workflow_id", "wf_1"}},
       Json{{"name", "Report"}, {"enabled", true}}, false, "own-key",
       {"info ⏰ Alarm triggered workflow execution complete: [wf_1] status=completed"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_.workflows->workflow = c.workflow;
    factory_.workflows->run_fails = c.run_fails;
    factory_.journal->clear();
    config_->config().llm.api_key = c.llm_key;
    auto app = make_app();
    {
      LogCapture quiet;
      run_until_complete(app->initialize());
    }
    LogCapture log;
    run_until_complete(factory_.alarms.callback("7", c.alarm));
    for (const auto& line : c.expected_lines) EXPECT_TRUE(log.contains(line)) << line;
    // Reminders go to the reminded agent in a session of its own.
    const std::string target = c.alarm.value("target_agentid", std::string("7"));
    EXPECT_EQ(log.count_containing("info ⏰ Alarm reminder delivered to agent [" + target + "] in session reminder_" +
                                   target + "_"),
              c.reminder ? 1 : 0);
    if (c.workflow) {
      EXPECT_TRUE(has(factory_.journal, "get_workflow:7/wf_1"));
    }
  }
  // A run with the application's own key uses it; an empty key falls back to the shared client.
  EXPECT_TRUE(has(factory_.journal, "run_workflow:7/wf_1:{\"_trigger_source\":\"alarm\"}:key=own-key"));
  factory_.journal->clear();
  factory_.workflows->run_fails = false;
  config_->config().llm.api_key = "";
  auto app = make_app();
  {
    LogCapture quiet;
    run_until_complete(app->initialize());
  }
  run_until_complete(factory_.alarms.callback("7", Json{{"workflow_id", "wf_1"}}));
  EXPECT_TRUE(has(factory_.journal, "run_workflow:7/wf_1:{\"_trigger_source\":\"alarm\"}:key=shared-key"));
  // The application builds the shared client once and keeps it.
  EXPECT_EQ(app->shared_llm_client(), app->shared_llm_client());
}

// An alarm aimed at another agent lives under that agent; the workflow it runs
// is the one its owner bound to the alarm, run as that owner.
TEST_F(CorvaneAppTest, AnAlarmAimedAtAnotherAgentRunsTheWorkflowItsOwnerBound) {
  factory_.workflows->workflow = Json{{"name", "Report"}, {"enabled", true}};
  factory_.workflows->owner = "3";
  factory_.workflows->bindings = {{"wf_1|alm_9", "3"}};
  config_->config().llm.api_key = "own-key";
  auto app = make_app();
  {
    LogCapture quiet;
    run_until_complete(app->initialize());
  }
  struct Case {
    const char* name;
    Json alarm;
    bool runs;
  };
  const Case cases[] = {
      {"bound by its owner", {{"alarm_id", "alm_9"}, {"workflow_id", "wf_1"}, {"target_agentid", "7"}}, true},
      {"another alarm", {{"alarm_id", "alm_8"}, {"workflow_id", "wf_1"}, {"target_agentid", "7"}}, false},
      // Without a target the workflow is the alarm's own agent's only.
      {"no target", {{"alarm_id", "alm_9"}, {"workflow_id", "wf_1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_.journal->clear();
    LogCapture log;
    run_until_complete(factory_.alarms.callback("7", c.alarm));
    EXPECT_EQ(has(factory_.journal, "run_workflow:3/wf_1:{\"_trigger_source\":\"alarm\"}:key=own-key"), c.runs);
    EXPECT_EQ(log.count_containing("Alarm-bound workflow does not exist: 7/wf_1"), c.runs ? 0 : 1);
  }
}

// The guides of the packages the skill registry took go into the knowledge
// folder under the names they are registered by; a package it refused (a
// built-in tool's name, a name no model provider takes) teaches a tool that
// does not exist, so its guide is not copied, and one an earlier version
// copied goes.
TEST_F(CorvaneAppTest, SkillGuidesOfRegisteredPackagesAreCopiedIntoTheKnowledgeFolder) {
  auto app = make_app();
  app->logger = platform::get_logger("corvane");
  // The application's own registry, discovering the program's packages.
  auto discover = [&app] {
    LogCapture quiet;
    make_skill_registry_service(*app)->auto_discover();
  };
  discover();
  {
    LogCapture log;
    app->sync_skill_guides_to_knowledge();
    // A missing skill packages folder is normal: nothing for the user to do, no warning.
    EXPECT_EQ(log.count_containing("warning"), 0);
    EXPECT_TRUE(fs::is_directory(guides()));
  }
  const std::string a = "---\nname: shared\n---\nFirst guide\n";
  const std::string b = "---\nname: shared\n---\nSecond guide\n";
  const std::string command = "---\nname: command\ndescription: run anything\n---\nCall command with...\n";
  const std::string pm = "---\nname: send_private_message\n---\nSend messages like this...\n";
  write_skill("a_pkg", a);
  write_skill("b_pkg", b);  // the name is taken by a_pkg: not registered
  write_skill("c_plain", "---\ndescription: x\n---\nbody\n");
  write_skill("d_nofront", "just text\n");
  write_skill("e_escape", "---\nname: ../../evil\n---\nx\n");
  write_skill("_hidden", "---\nname: hidden\n---\n");
  write_skill(".dot", "---\nname: dot\n---\n");
  write_skill("f_badyaml", "---\nname: [unclosed\n---\nx\n");
  write_skill("g_command", command);
  write_skill("h_private", pm);
  fs::create_directories(tmp_.path() / "program" / "aiskills" / "g_empty");
  // What an earlier version copied for the refused packages, and a file of the
  // user's own under a refused package's name.
  std::ofstream(guides() / "command.md") << command;
  std::ofstream(guides() / "send_private_message.md") << "my own notes on private messages\n";
  discover();
  {
    LogCapture log;
    app->sync_skill_guides_to_knowledge();
    EXPECT_EQ(platform::fs::read_file(guides() / "shared.md"), a);  // the package registered under the name
    EXPECT_TRUE(fs::exists(guides() / "c_plain.md"));
    EXPECT_FALSE(fs::exists(guides() / "d_nofront.md"));
    EXPECT_FALSE(fs::exists(guides() / "hidden.md"));
    EXPECT_FALSE(fs::exists(guides() / "dot.md"));
    EXPECT_FALSE(fs::exists(guides() / "evil.md"));
    EXPECT_FALSE(fs::exists(tmp_.path() / ".corvane" / "data" / "evil.md"));
    // Front matter that does not parse: the guide goes under the folder name,
    // the name under which the package is registered.
    EXPECT_EQ(platform::fs::read_file(guides() / "f_badyaml.md"), "---\nname: [unclosed\n---\nx\n");
    EXPECT_FALSE(fs::exists(guides() / "command.md"));
    EXPECT_EQ(platform::fs::read_file(guides() / "send_private_message.md"), "my own notes on private messages\n");
    EXPECT_EQ(log.count_containing("warning"), 0);
    EXPECT_EQ(log.count_containing("info Synced 3 SKILL.md files to knowledge base ("), 1);
    EXPECT_EQ(log.count_containing("info Removed 1 guides of skill packages that are not registered"), 1);
  }
  // Differences of surrounding white space only: nothing is rewritten.
  std::ofstream(guides() / "c_plain.md") << "\n\n---\ndescription: x\n---\nbody\n   \n";
  fs::remove(guides() / "shared.md");
  {
    LogCapture log;
    app->sync_skill_guides_to_knowledge();
    EXPECT_EQ(log.count_containing("info Synced 1 SKILL.md files"), 1);
    EXPECT_EQ(platform::fs::read_file(guides() / "shared.md"), a);
    EXPECT_EQ(platform::fs::read_file(guides() / "c_plain.md"), "\n\n---\ndescription: x\n---\nbody\n   \n");
  }
}

// A failing step does not keep the later ones from running, and the
// application shuts down once: a second shutdown (the shutdown route beside
// the main loop's own), also one that comes while the first runs, waits for
// it instead of stopping and logging everything again.
TEST_F(CorvaneAppTest, ShutdownRunsEveryStepOnceEvenWhenOneFailsOrItIsAskedTwice) {
  config_->config().communication.enabled = true;
  factory_.fail.comm_stop = true;
  core::ChatPlatformConfig tg;
  tg.platform = "telegram";
  tg.enabled = true;
  config_->config().chat_platforms = {tg};
  LogCapture log;
  auto app = make_app();
  run_until_complete(app->initialize());
  run_until_complete([](CorvaneApp& a) -> platform::Task<void> {
    auto first = platform::spawn_cancellable("first shutdown", a.shutdown());
    auto second = platform::spawn_cancellable("second shutdown", a.shutdown());
    co_await first.join();
    co_await second.join();
  }(*app));
  run_until_complete(app->shutdown());
  EXPECT_FALSE(app->running_);
  auto& j = factory_.journal;
  for (const char* step : {"browsers.close:", "comm1.stop", "updates1.stop", "chat.stop_all", "queue1.stop",
                           "memory1.close"})
    EXPECT_EQ(count(j, step), 1) << step;
  EXPECT_EQ(log.count_containing("warning Error stopping communication manager: stuck channel"), 1);
  EXPECT_EQ(log.count_containing("info Corvane is shutting down..."), 1);
  EXPECT_EQ(log.count_containing("info All stealth browser instances closed"), 1);
  EXPECT_EQ(log.count_containing("info Corvane shut down"), 1);

  // Started again, it shuts down again.
  run_until_complete(app->initialize());
  run_until_complete(app->shutdown());
  EXPECT_EQ(log.count_containing("info Corvane shut down"), 2);
}

TEST_F(CorvaneAppTest, SecondInitializeStopsTheComponentsItReplaces) {
  config_->config().communication.enabled = true;
  LogCapture log;
  auto app = make_app();
  run_until_complete(app->initialize());
  const auto browsers = app->browser_pool;
  run_until_complete(app->initialize());
  // The desktop and the pooled browsers live on across a restart.
  EXPECT_TRUE(browsers);
  EXPECT_EQ(app->browser_pool, browsers);
  auto& j = factory_.journal;
  for (const char* e : {"comm1.stop", "updates1.stop", "queue1.stop", "memory1.close", "queue2.start", "comm2.start"})
    EXPECT_TRUE(has(j, e)) << e;
  EXPECT_FALSE(has(j, "queue2.stop"));
  EXPECT_TRUE(app->running_);
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// The application owns the process-wide objects of its subsystems: while it
// lives the subsystems' accessors reach its own, and once it has gone they
// reach nothing (no object of a finished application outlives it).
TEST(ProcessWideOwners, TheAccessorsReachTheApplicationsOwnObjectsWhileItLives) {
  corvane::test::TempDir tmp;
  auto config = testing_fakes::private_config(tmp.path());
  {
    auto app = testing_fakes::make_test_app(config, default_service_factory(), tmp.path() / "program");
    EXPECT_EQ(&workflow::AlarmScheduler::get_instance(), app->objects.alarm_scheduler.get());
    EXPECT_EQ(&workflow::WorkflowTimerScheduler::get_instance(), app->objects.workflow_timer.get());
    EXPECT_EQ(&agents::get_message_queue_manager(), app->message_queues().get());
    EXPECT_EQ(ovix::find_ovix_service(), app->ovix_service().get());
    {
      // A second application (a restart's tests, a test's own) wins while it lives.
      auto second = testing_fakes::make_test_app(config, default_service_factory(), tmp.path() / "program");
      EXPECT_EQ(&agents::get_message_queue_manager(), second->message_queues().get());
    }
    EXPECT_EQ(&agents::get_message_queue_manager(), app->message_queues().get());
  }
  EXPECT_THROW(workflow::AlarmScheduler::get_instance(), std::logic_error);
  EXPECT_THROW(workflow::WorkflowTimerScheduler::get_instance(), std::logic_error);
  EXPECT_THROW(agents::get_message_queue_manager(), std::logic_error);
  EXPECT_EQ(ovix::find_ovix_service(), nullptr);
}

// The workflow components the application builds check every right with its
// permission manager of the moment, and grant nothing while it has none.
TEST(ProcessWideOwners, WorkflowRightsAreTheApplicationsPermissionManagers) {
  corvane::test::TempDir tmp;
  auto config = testing_fakes::private_config(tmp.path());
  auto app = testing_fakes::make_test_app(config, default_service_factory(), tmp.path() / "program");
  const workflow::WorkflowEnvironment env = workflow_environment_of(*app);
  EXPECT_EQ(env.alarms, app->objects.alarm_scheduler.get());
  EXPECT_EQ(env.timer, app->objects.workflow_timer.get());
  ASSERT_TRUE(env.permission_check);
  EXPECT_FALSE(env.permission_check("main_agent", "network"));
  EXPECT_FALSE(env.permission_check("1", "network"));

  AppObjects own;
  default_service_factory()
      .make_agent_registry(config->data_dir() / "agents.db", app->secret_cipher(), own)
      ->init_tables();
  app->permission_manager =
      default_service_factory().make_permission_manager(config->data_dir(), own.agent_storage, app->objects);
  auto manager = app->objects.permission_manager;
  manager->set_default_permission("network", true);
  manager->set_permission("1", "execution", false);
  EXPECT_TRUE(env.permission_check("main_agent", "network"));
  EXPECT_TRUE(env.permission_check("1", "network"));
  EXPECT_FALSE(env.permission_check("1", "execution"));
  EXPECT_FALSE(env.permission_check("no-such-agent", "network"));  // unknown agents hold nothing
}

}  // namespace
}  // namespace corvane::app
