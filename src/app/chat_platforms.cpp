/*
 * Wraps the chat-bot manager as the application's service and lets a configuration reload inspect
 * platforms and set them up through the application. The manager is reached in two ways: the
 * application's service pointer takes set-up calls, while the concrete manager in its objects
 * answers for handlers, adapters, tasks and crashes. make_chat_bot_service fills the second, so
 * both lead to the same manager when the factory uses that function.
 */
#include "app/chat_platforms.hpp"

#include "app/corvane_app.hpp"
#include "chatbot/chat_bot_manager.hpp"
#include "data/command_records.hpp"
#include "app/hot_reload.hpp"

namespace corvane::app {

namespace {

class ChatBotManagerService final : public ChatBotService {
 public:
  explicit ChatBotManagerService(platform::Clock* clock) : manager_(clock) {}

  void setup_platforms(const std::vector<core::ChatPlatformConfig>& entries, ChatMessageHandler handler) override {
    manager_.setup_platforms(entries, std::move(handler));
  }
  platform::Task<void> start_all() override { co_await manager_.start_all(); }
  platform::Task<void> stop_all() override { co_await manager_.stop_all(); }
  std::vector<std::string> get_active_platforms() const override { return manager_.get_active_platforms(); }
  Json get_stats() const override { return manager_.get_stats(); }
  void evict_session_map() override { manager_.evict_session_map(); }

  // The reference is good only while this service lives, so make_chat_bot_service ties it to the
  // service's ownership before storing it.
  chatbot::ChatBotManager& manager() { return manager_; }

 private:
  chatbot::ChatBotManager manager_;
};

class AppChatPlatforms final : public app::ChatPlatformHost {
 public:
  explicit AppChatPlatforms(CorvaneApp& app) : app_(app) {}

  bool has_manager() const override { return app_.chat_manager != nullptr; }
  // The factory is given the application's objects so that the service it builds can record its
  // concrete manager there, where manager() below looks for it.
  void create_manager() override { app_.chat_manager = app_.factory().make_chat_manager(app_.objects); }
  bool manager_has_handler() const override {
    auto* m = manager();
    return m && static_cast<bool>(m->message_handler());
  }
  bool application_has_handler() const override { return true; }

  platform::Task<void> setup_platforms(std::vector<core::ChatPlatformConfig> platforms,
                                       HandlerSource source) override {
    if (!app_.chat_manager) co_return;
    // Stays empty when the manager's handler is asked for but no concrete manager is recorded; the
    // set-up call then receives an empty handler.
    ChatMessageHandler handler;
    if (source == HandlerSource::manager && manager()) {
      handler = manager()->message_handler();
    } else if (source == HandlerSource::application) {
      handler = app_.chat_platform_handler();
    }
    app_.chat_manager->setup_platforms(platforms, std::move(handler));
  }

  bool has_adapter(const std::string& key) const override {
    auto* m = manager();
    return m && m->has_adapter(key);
  }
  bool has_task(const std::string& key) const override {
    auto* m = manager();
    return m && m->has_task(key);
  }
  std::optional<double> last_crash(const std::string& key) const override {
    auto* m = manager();
    return m ? m->last_crash(key) : std::nullopt;
  }
  void start_runner(const std::string& key) override {
    if (auto* m = manager()) m->start_runner(key);
  }
  double restart_cooldown() const override {
    // This is the bare tick count, in whatever unit the constant is declared with.
    return static_cast<double>(chatbot::ChatBotManager::kRestartCooldown.count());
  }

 private:
  // Null until a concrete manager is recorded. The queries above then answer false or no crash
  // time, and start_runner does nothing.
  chatbot::ChatBotManager* manager() const { return app_.objects.chat_manager.get(); }
  CorvaneApp& app_;
};

}  // namespace

// Connects the command record first, if there is one, and only then publishes the manager. A
// record at data/commands.json puts the pending turns in data/chat_platforms/pending_turns. The
// published pointer keeps the whole service alive even after the returned one is dropped.
std::shared_ptr<ChatBotService> make_chat_bot_service(AppObjects& objects, platform::Clock* clock) {
  auto service = std::make_shared<ChatBotManagerService>(clock);
  // The adapters' children go on the commands' record, whose next start ends
  // what a crashed run left; the messages whose turn runs are kept beside it
  // in the data folder.
  if (auto records = objects.command_records)
    service->manager().set_records(records, records->path().parent_path() / "chat_platforms" / "pending_turns");
  // The manager lives in the service: the entry shares the service's ownership.
  objects.chat_manager = std::shared_ptr<chatbot::ChatBotManager>(service, &service->manager());
  return service;
}

std::unique_ptr<app::ChatPlatformHost> make_chat_platform_host(CorvaneApp& app) {
  return std::make_unique<AppChatPlatforms>(app);
}

}  // namespace corvane::app
