#pragma once
// WhatsApp in one of two modes. Bridge mode (a personal account, QR login):
// the bridge script "bridge.mjs" runs under node as a child process and
// speaks JSON lines over its standard input and output; its login lives in
// the bridge folder's "session". Cloud mode (a business account, when
// `extra.phone_number_id` is set): replies go through the Cloud API; its
// webhooks are handled by verify_webhook and handle_webhook_event.
//
// A send is done when the bridge's input has taken the line (acceptance by
// the bridge, not delivery by WhatsApp). The line also carries an "id"; a
// bridge that reports on its sends may answer {"type": "sent", "id"} or
// {"type": "error", "id", "error"}, which is logged when it comes. Nothing
// ever waits for such a line: the bridge's output is read all the time, and
// the messages of one conversation are handled one at a time, in arrival
// order (ConversationQueues: a clear of the conversation takes those still
// waiting with it, each sender told).
//
// The bridge is watched: when it ends (by itself, killed, or unable to
// start) the account reads disconnected with the reason (disconnect_reason),
// what the bridge started is ended with it, and a new bridge starts after a
// wait that grows from 1 s to a minute (back to 1 s after a bridge that ran
// for a minute); a QR login asked for meanwhile starts it at once. While it
// runs the bridge's process group is on the commands' record, so a start of
// the service after a crash ends what is left of it. A stop first writes the
// notices of the messages still waiting and gives the bridge up to
// kNoticeReadLimit to report on them (or end) before asking it to end.
//
// Settings (the entry's `extra`): "phone_number_id", "verify_token",
// "bridge_dir" (default "chatbot/whatsapp_bridge" in the program folder),
// "node" (the runtime, default "node"), "graph_base" (the Graph API origin,
// https://graph.facebook.com).
//
// Threading: the loop thread only.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "chatbot/adapter_support.hpp"
#include "chatbot/base_chat_bot.hpp"
#include "platform/task_group.hpp"
#include "platform/http_client.hpp"
#include "chatbot/bridge_process.hpp"
#include "chatbot/conversation_queues.hpp"
#include "platform/async.hpp"

namespace corvane::chatbot {

class WhatsAppBot final : public BaseChatBot {
 public:
  static constexpr std::size_t kCloudMaxLength = 4096;
  static constexpr std::chrono::seconds kFirstRestartDelay{1};
  static constexpr std::chrono::seconds kMaxRestartDelay{60};
  static constexpr std::chrono::seconds kStableRun{60};
  static constexpr std::chrono::seconds kNoticeReadLimit{3};
  static constexpr const char* kDefaultGraphBase = "https://graph.facebook.com";

  explicit WhatsAppBot(BotSettings settings);
  ~WhatsAppBot() override;

  std::string platform_name() const override { return "whatsapp"; }
  platform::Task<void> start() override;
  platform::Task<void> stop() override;
  platform::Task<bool> send_message(ChatResponse response) override;
  // The bridge's messages still waiting for the conversation go with its clear.
  void conversation_cleared(const std::string& session_id) override { queues_.conversation_cleared(session_id); }

  bool bridge_mode() const { return bridge_mode_; }
  bool connected() const { return connected_; }
  bool supports_qr_login() const override { return true; }
  std::string get_qr_code() const override { return qr_code_; }
  bool qr_connected() const override { return connected_; }
  std::string disconnect_reason() const override { return connected_ ? std::string() : disconnect_reason_; }
  // Begins a QR login: the stored code; empty at once while the bridge runs
  // without having shown one; otherwise the bridge is started and its first
  // code awaited for at most 30 s (empty when none came or the account
  // connected without one).
  platform::Task<std::string> generate_qr_code() override;
  // The challenge when mode is "subscribe" and the token matches the configured one.
  std::optional<std::string> verify_webhook(const std::string& mode, const std::string& token,
                                            const std::string& challenge) const;
  platform::Task<void> handle_webhook_event(Json event_data);

  const std::filesystem::path& bridge_dir() const { return bridge_dir_; }

 private:
  platform::Task<void> start_bridge_mode();
  platform::Task<void> start_cloud_mode();
  // The script and its packages are there (logged when not).
  bool bridge_installed();
  // Runs bridges one after the other while the adapter runs (see above).
  platform::Task<void> supervise_bridge();
  // Starts one bridge and its reader; null when it could not be started (`why` says why).
  platform::Task<std::shared_ptr<BridgeProcess>> launch_bridge(std::string& why);
  // The bridge has ended: the state says so and its record goes.
  platform::Task<void> bridge_ended(std::shared_ptr<BridgeProcess> child);
  // Waits `delay` on the clock, or less when woken (a QR login, a stop).
  platform::Task<void> restart_wait(std::chrono::seconds delay);
  platform::Task<void> close_bridge_record();
  // Until the bridge has reported on every send numbered from `first` on, or has ended.
  platform::Task<void> sends_reported(std::uint64_t first, std::shared_ptr<BridgeProcess> child);
  platform::Task<void> read_bridge_output(std::shared_ptr<BridgeProcess> child);
  void handle_bridge_line(const std::string& line, const std::shared_ptr<BridgeProcess>& child);
  platform::Task<bool> send_via_bridge(std::string to, std::string text);
  platform::Task<bool> send_via_cloud_api(std::string to, std::string text);

  bool bridge_mode_ = true;
  bool connected_ = false;
  std::string disconnect_reason_;
  std::string qr_code_;
  bool supervising_ = false;
  platform::AsyncEvent wake_;
  // Set at every report on a send and when a bridge ends.
  platform::AsyncEvent reported_;
  // The running bridge's record among the commands' (0: none).
  std::int64_t bridge_record_ = 0;
  std::string phone_number_id_;
  std::string graph_base_;
  std::filesystem::path bridge_dir_;
  std::filesystem::path session_dir_;
  std::shared_ptr<BridgeProcess> bridge_process_;
  platform::TaskHandle reader_;
  // Recent sends by id (the chat they went to), for a bridge's reports on them.
  std::map<std::uint64_t, std::string> recent_sends_;
  std::uint64_t next_send_id_ = 1;
  platform::AsyncEvent stopped_;
  // The bridge's messages, answered one conversation at a time; the
  // workers run in tasks_, which goes first.
  ConversationQueues queues_{*this, tasks_, "whatsapp_message"};
  // Last member: the bridge reader and the message workers end before the state they use goes.
  platform::TaskGroup tasks_{"whatsapp bot"};
};

}  // namespace corvane::chatbot
