// The application's chat platforms: the manager behind the service, the
// configuration hot reload over it, and a platform message answered by the
// application's chat handler through the adapter that received it.
#include "app/chat_platforms.hpp"

#include <gtest/gtest.h>

#include "chatbot/conversation_bridge.hpp"

#include "app/corvane_app.hpp"
#include "chatbot/chat_bot_manager.hpp"
#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "app/hot_reload.hpp"
#include "app_rig.hpp"

namespace corvane::app {
namespace {

// Runs until stopped and remembers what it was asked to send.
class EchoPlatformBot final : public chatbot::BaseChatBot {
 public:
  explicit EchoPlatformBot(chatbot::BotSettings s) : BaseChatBot(std::move(s)) {}
  std::string platform_name() const override { return "echo"; }
  platform::Task<void> start() override {
    running_ = true;
    co_await stopped_.wait();
  }
  platform::Task<void> stop() override {
    running_ = false;
    stopped_.set();
    co_return;
  }
  platform::Task<bool> send_message(chatbot::ChatResponse r) override {
    sent.push_back(r);
    co_return true;
  }
  std::vector<chatbot::ChatResponse> sent;

 private:
  platform::AsyncEvent stopped_;
};

class EchoFactory final : public ServiceFactory {
 public:
  explicit EchoFactory(platform::Clock& clock) : clock_(clock) {}
  std::shared_ptr<ChatBotService> make_chat_manager(AppObjects& objects) override {
    auto service = make_chat_bot_service(objects, &clock_);
    objects.chat_manager->register_platform("echo", [](const core::ChatPlatformConfig&, chatbot::BotSettings s) {
      return std::make_shared<EchoPlatformBot>(std::move(s));
    });
    return service;
  }

 private:
  platform::Clock& clock_;
};

struct ChatPlatformsTest : ::testing::Test {
  corvane::test::TempDir tmp;
  platform::FakeClock clock;
  EchoFactory factory{clock};
  std::shared_ptr<core::ConfigManager> config;
  std::unique_ptr<CorvaneApp> app;

  void SetUp() override {
    config = testing_fakes::private_config(tmp.path());
    app = testing_fakes::make_test_app(config, factory, tmp.path() / "program");
  }
  void TearDown() override {
    if (app->chat_manager) platform::run_until_complete(app->chat_manager->stop_all());
    platform::run_ready();
  }
};

TEST_F(ChatPlatformsTest, HotReloadCreatesTheManagerAndMessagesReachTheApplication) {
  auto cfg = std::make_shared<core::AppConfig>();
  core::ChatPlatformConfig entry;
  entry.id = "e1";
  entry.platform = "echo";
  entry.enabled = true;
  entry.allowed_users = {"*"};
  cfg->chat_platforms.push_back(entry);

  auto host = make_chat_platform_host(*app);
  app::HotReloadTargets targets;
  targets.config = [&] { return cfg; };
  targets.chat_platforms = host.get();
  targets.clock = &clock;
  platform::run_until_complete(app::hot_reload_chat_platforms(targets));
  platform::run_ready();
  ASSERT_TRUE(app->chat_manager);
  EXPECT_EQ(app->chat_manager->get_active_platforms(), std::vector<std::string>{"e1"});

  // A group message goes through the application's handler and back through the adapter.
  auto* manager = app->objects.chat_manager.get();
  auto bot = std::dynamic_pointer_cast<EchoPlatformBot>(manager->get_bot("e1"));
  ASSERT_TRUE(bot);
  chatbot::ChatMessage m;
  m.chat_id = "g1";
  m.user_id = "u1";
  m.is_group = true;
  m.text = "hello";
  platform::run_until_complete(bot->handle_message(m));
  ASSERT_EQ(bot->sent.size(), 1u);
  // No main agent yet: the user hears an apology, not the service's own text.
  EXPECT_EQ(bot->sent[0].text, chatbot::ConversationBridge::kFailureReply);
  EXPECT_EQ(bot->sent[0].chat_id, "g1");
  EXPECT_EQ(bot->sent[0].metadata["is_group"], true);

  // Disabled: stopped and gone.
  cfg->chat_platforms[0].enabled = false;
  platform::run_until_complete(app::hot_reload_chat_platforms(targets));
  platform::run_ready();
  EXPECT_TRUE(app->chat_manager->get_active_platforms().empty());
  EXPECT_FALSE(bot->running());

  for (int i = 0; i <= 500; ++i) manager->session_map()[std::to_string(i)] = "x";
  app->chat_manager->evict_session_map();
  EXPECT_TRUE(manager->session_map().empty());
}

}  // namespace
}  // namespace corvane::app
