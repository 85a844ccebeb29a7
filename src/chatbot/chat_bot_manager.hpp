#pragma once
// Builds one adapter per enabled chat-platform entry, runs each in its own
// task "bot_<key>", applies configuration changes by difference (new entries
// start, disabled or deleted ones stop; a running adapter keeps the settings
// it was built with, except its allow-list, which changes at once), and stops
// them all at shutdown.
//
// A crashed adapter (its start threw) is stopped and rebuilt from its entry
// after a back-off of 5 s, doubling up to 5 min, in the same task; a run of
// a minute or more before the crash resets the back-off. The status shows
// each adapter's real state, so an adapter that gave up or is waiting to
// restart is not reported as active.
//
// Threading: the loop thread only. Runner tasks keep the manager's state
// alive, so the manager itself may go away while they finish. The stops of
// removed adapters are tasks of the manager: stop_all() waits for them, the
// destructor cancels and waits.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chatbot/base_chat_bot.hpp"
#include "core/config.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::chatbot {

// The key of an entry: its id, else its platform name.
std::string platform_key(const core::ChatPlatformConfig& entry);

class ChatBotManager {
 public:
  // Builds an adapter of one platform; throws when the settings are unusable.
  using AdapterMaker =
      std::function<std::shared_ptr<BaseChatBot>(const core::ChatPlatformConfig& entry, BotSettings settings)>;

  static constexpr std::chrono::seconds kRestartCooldown{5};
  static constexpr std::chrono::seconds kMaxRestartDelay{300};
  static constexpr std::chrono::seconds kStableRun{60};
  static constexpr std::size_t kSessionMapMax = 500;

  // `clock`: null for the system clock. Knows the platforms built into this
  // program (see register_platform).
  explicit ChatBotManager(platform::Clock* clock = nullptr);
  ~ChatBotManager();
  ChatBotManager(const ChatBotManager&) = delete;
  ChatBotManager& operator=(const ChatBotManager&) = delete;

  // Adds or replaces the factory of a platform.
  void register_platform(std::string platform, AdapterMaker maker);

  // What adapters built from now on keep on record: their long-lived
  // children (BotSettings::child_records) and, under `pending_root`, one
  // folder per entry of the messages whose turn runs
  // (BotSettings::pending_dir). Unset: neither.
  void set_records(std::shared_ptr<data::CommandRecords> child_records, std::filesystem::path pending_root);

  std::shared_ptr<BaseChatBot> get_bot(const std::string& key) const;

  // Applies the list: stops adapters whose entry is gone or disabled, builds
  // and starts the enabled ones not yet registered. Never throws.
  void setup_platforms(const std::vector<core::ChatPlatformConfig>& platform_configs, MessageHandler message_handler);

  // A new adapter for the entry, or null (unsupported platform, bad settings:
  // logged). Settings of the entry's `extra` reach the adapter's config.
  std::shared_ptr<BaseChatBot> create_bot(const core::ChatPlatformConfig& config, MessageHandler message_handler);

  // Starts every registered adapter that has no task and waits for the tasks
  // it started. After stop_all it first brings back the adapters of the last
  // set-up (the service was stopped and started again).
  platform::Task<void> start_all();
  // Starts the runner task "bot_<key>" of a registered adapter that never had one.
  void start_runner(const std::string& key);

  // Unregisters and stops one adapter; false when none was registered.
  platform::Task<bool> stop_platform(std::string key);
  // Stops every adapter and empties the registry. Never throws.
  platform::Task<void> stop_all();
  // Sends the text to every adapter (those that need a chat id refuse it).
  platform::Task<void> send_to_all(std::string text);
  // A conversation was cleared: every adapter drops what waits for it
  // (BaseChatBot::conversation_cleared).
  void conversation_cleared(const std::string& session_id);

  // Keys of adapters that are starting or running, in registration order.
  std::vector<std::string> get_active_platforms() const;
  // {"active_platforms", "platform_count", "platforms": {key: {platform,
  // state, error, restarts}}}; state is one of "starting", "running",
  // "idle" (gave up at start-up), "restarting", "failed".
  Json get_stats() const;

  // Periodic clean-up hook: drops the session map when it outgrew its cap.
  void evict_session_map();

  // ---- read by the configuration hot reload
  const MessageHandler& message_handler() const;
  bool has_adapter(const std::string& key) const;
  // A runner task was started (it may have ended: an adapter that gave up
  // stays as it is until its entry is disabled and enabled again).
  bool has_task(const std::string& key) const;
  // Epoch seconds of the key's last crash.
  std::optional<double> last_crash(const std::string& key) const;
  std::map<std::string, std::string>& session_map();

  struct State;

 private:
  std::shared_ptr<State> state_;
  platform::TaskGroup stops_{"chat platform stops"};
};

}  // namespace corvane::chatbot
