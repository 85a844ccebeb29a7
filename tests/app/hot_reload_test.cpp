/*
 * Checks that edits to the configuration reach objects that are already running, with no restart.
 * Each test points the callbacks in HotReloadTargets at local objects, edits the shared
 * configuration, calls one hot_reload function and reads the objects back. What must stay
 * unchanged is checked as well: values that are left out, refused or empty in the new
 * configuration. The chat platform test runs on a fake host and a fake clock, so the cooldown
 * after a crash needs no real waiting.
 */
#include "app/hot_reload.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agents/context_builder.hpp"
#include "core/config.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "tools/executor/execution_engine.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// An in-memory host whose setup_platforms adds adapters but no tasks. An adapter therefore runs
// only if the reload itself calls start_runner, and that is what the platform test observes.
class FakePlatforms : public ChatPlatformHost {
 public:
  bool manager = false;
  bool manager_handler = false;
  bool app_handler = true;
  std::set<std::string> adapters, tasks;
  std::map<std::string, double> crashes;
  std::vector<std::string> started;
  std::vector<std::string> setup_keys;
  HandlerSource used = HandlerSource::none;

  bool has_manager() const override { return manager; }
  void create_manager() override { manager = true; }
  bool manager_has_handler() const override { return manager_handler; }
  bool application_has_handler() const override { return app_handler; }
  platform::Task<void> setup_platforms(std::vector<core::ChatPlatformConfig> list, HandlerSource handler) override {
    used = handler;
    for (const auto& p : list) {
      // Every entry is recorded, disabled and repeated ones too, while adapters is a set of
      // enabled keys. Two enabled entries with the key "tg" give two setup_keys but one adapter.
      setup_keys.push_back(platform_key(p));
      if (p.enabled) adapters.insert(platform_key(p));
    }
    co_return;
  }
  bool has_adapter(const std::string& key) const override { return adapters.contains(key); }
  bool has_task(const std::string& key) const override { return tasks.contains(key); }
  std::optional<double> last_crash(const std::string& key) const override {
    auto it = crashes.find(key);
    return it == crashes.end() ? std::nullopt : std::optional<double>(it->second);
  }
  void start_runner(const std::string& key) override {
    started.push_back(key);
    // From here on has_task answers true for this key, so a later entry with the same key can be
    // recognised as already running.
    tasks.insert(key);
  }
};

struct HotReloadTest : ::testing::Test {
  std::shared_ptr<core::AppConfig> cfg = std::make_shared<core::AppConfig>();
  platform::FakeClock clock;
  HotReloadTargets targets;
  void SetUp() override {
    // The pointer is fetched at each call, so edits a test makes to cfg after SetUp are seen by
    // the reload.
    targets.config = [this] { return cfg; };
    targets.clock = &clock;
  }
};

TEST_F(HotReloadTest, ModelSettingsReachTheSharedClientAndEveryBuilder) {
  auto client = std::make_shared<llm::LLMClient>();
  // The client needs a live connection before the reload; otherwise the null check on
  // provider_client() below could pass without anything having been dropped.
  ASSERT_TRUE(client->ensure_client());
  agents::ContextBuilder a, b;
  targets.llm = [&] { return client; };
  targets.context_builders = [&] {
    return std::vector<std::pair<std::string, agents::ContextBuilder*>>{{"a", &a}, {"", &b}};
  };
  cfg->llm.model = "new-model";
  cfg->llm.provider = "anthropic";
  cfg->llm.anthropic_api_key = "ak";
  cfg->llm.context_window = 32000;
  cfg->llm.max_retries = 7;
  hot_reload_llm(targets);
  EXPECT_EQ(client->model, "new-model");
  EXPECT_EQ(client->provider, "anthropic");
  EXPECT_EQ(client->max_retries, 7);
  EXPECT_EQ(client->extra["anthropic_api_key"], "ak");
  EXPECT_EQ(client->provider_client(), nullptr);  // the next call builds a new connection
  EXPECT_EQ(a.context_window.load(), 32000);
  EXPECT_EQ(b.context_window.load(), 32000);

  HotReloadTargets none;
  none.config = targets.config;
  hot_reload_llm(none);  // no client: nothing to do
}

TEST_F(HotReloadTest, ExecutorSettingsIncludingTurningNetworkOff) {
  tools::ExecutorSettings settings;
  // Starts as true so that the false in the configuration is a real change.
  settings.sandbox_network = true;
  settings.sandbox_image = "img:1";
  tools::ExecutionEngine engine(settings);
  // Read before the reload and compared afterwards, so the test does not depend on which mode the
  // engine starts in.
  std::string mode = engine.execution_mode();
  targets.engine = [&] { return &engine; };
  cfg->executor.timeout = 42;
  cfg->executor.sandbox_image = "";
  cfg->executor.sandbox_network = false;
  cfg->executor.sandbox_memory = "1g";
  cfg->executor.execution_mode = "docker";
  hot_reload_executor(targets);
  EXPECT_EQ(engine.timeout, 42);
  EXPECT_EQ(engine.sandbox_image, "img:1");  // empty keeps the engine's image
  EXPECT_FALSE(engine.sandbox_network);     // off takes effect without a restart
  EXPECT_EQ(engine.sandbox_memory, "1g");
  EXPECT_EQ(engine.execution_mode(), mode);  // an unknown mode is refused
}

TEST_F(HotReloadTest, CommunicationCopiesOnlyItsFourSettings) {
  core::CommunicationConfig rec;
  // The record and the configuration get different ids, so a copy of the whole section would show
  // up as "other".
  rec.agent_id = "keep";
  targets.communication = [&] { return &rec; };
  cfg->communication.enabled = true;
  cfg->communication.server_url = "wss://relay.invalid";
  cfg->communication.max_friends = 9;
  cfg->communication.auto_accept = true;
  cfg->communication.agent_id = "other";
  cfg->communication.remote_enabled = true;
  hot_reload_communication(targets);
  EXPECT_TRUE(rec.enabled);
  EXPECT_EQ(rec.server_url, "wss://relay.invalid");
  EXPECT_EQ(rec.max_friends, 9);
  EXPECT_TRUE(rec.auto_accept);
  EXPECT_EQ(rec.agent_id, "keep");
  EXPECT_FALSE(rec.remote_enabled);
}

// The channels are handed the configuration's whole section (its relay
// switch too); a failure to start them leaves the copied settings and does
// not fail the save that asked.
TEST_F(HotReloadTest, CommunicationChannelsGetTheWholeSectionAndTheirFailureDoesNotFailTheSave) {
  core::CommunicationConfig rec;
  targets.communication = [&] { return &rec; };
  cfg->communication.enabled = true;
  cfg->communication.remote_enabled = true;
  cfg->communication.server_url = "wss://relay.invalid";
  std::vector<core::CommunicationConfig> applied;
  targets.apply_communication = [&](core::CommunicationConfig wanted) -> platform::Task<void> {
    applied.push_back(wanted);
    // The unreachable co_return below makes this lambda a coroutine: the exception is stored in
    // the task and comes out where the task is awaited, not at the call.
    throw std::runtime_error("relay down");
    co_return;
  };
  EXPECT_NO_THROW(platform::run_until_complete(hot_reload_communication_channels(targets)));
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_TRUE(applied[0].enabled);
  EXPECT_TRUE(applied[0].remote_enabled);
  EXPECT_EQ(applied[0].server_url, "wss://relay.invalid");
  EXPECT_TRUE(rec.enabled);
}

TEST_F(HotReloadTest, ChatPlatformsCreateTheManagerAndRespectTheCooldown) {
  FakePlatforms host;
  targets.chat_platforms = &host;
  auto entry = [](std::string id, std::string platform, bool enabled) {
    core::ChatPlatformConfig c;
    c.id = std::move(id);
    c.platform = std::move(platform);
    c.enabled = enabled;
    return c;
  };
  // An entry without an id is keyed by its platform, so the first and last share "tg"; the three
  // "x" entries stay apart through their ids.
  cfg->chat_platforms = {entry("", "tg", true), entry("recent", "x", true), entry("old", "x", true),
                         entry("off", "x", false), entry("", "tg", true)};
  double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  // One crash lies 3 seconds back and the other 6, on either side of the cooldown. The test fixes
  // the limit only to somewhere between the two.
  host.crashes["recent"] = now - 3;
  host.crashes["old"] = now - 6;
  // setup_platforms would start new adapters itself; these came back without a task.
  platform::run_until_complete(hot_reload_chat_platforms(targets));
  EXPECT_TRUE(host.manager);
  // The fake's manager has no handler and its application has one, so the application's is the one
  // chosen.
  EXPECT_EQ(host.used, ChatPlatformHost::HandlerSource::application);
  EXPECT_EQ(host.setup_keys, (std::vector<std::string>{"tg", "recent", "old", "off", "tg"}));
  EXPECT_EQ(host.started, (std::vector<std::string>{"tg", "old"}));  // one "tg" key; "recent" cools down
}

}  // namespace
}  // namespace corvane::app
