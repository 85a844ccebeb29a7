#pragma once
// The relay channel: logs the communication identity in to the Ovix relay,
// keeps one authenticated WebSocket session, sends private (optionally sealed)
// and group frames, hands received frames to subscribers, and keeps frames it
// could not send in an offline queue that is retried every 10 seconds.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "communication/local_channel.hpp"
#include "communication/message.hpp"
#include "platform/task_group.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace SQLite {
class Database;
}

namespace corvane::platform {
class WebSocket;
}

namespace corvane::communication {

struct RemoteIdentity {
  std::string agent_id;
  std::string ed_seed;
  std::string ed_public;
  std::string x25519_private;
  std::string x25519_public;
};

class RemoteChannel {
 public:
  RemoteChannel(RemoteIdentity identity, std::string server_url, std::filesystem::path queue_db,
                const platform::Clock* clock = nullptr);
  // Shuts the socket and cancels the channel's tasks; off the loop thread it
  // also waits for them. On the loop thread, await stop() first.
  ~RemoteChannel();
  RemoteChannel(const RemoteChannel&) = delete;
  RemoteChannel& operator=(const RemoteChannel&) = delete;

  void start();
  platform::Task<void> stop();
  platform::Task<void> connect();
  platform::Task<void> disconnect();
  // Throws std::runtime_error only when sealing fails.
  platform::Task<Message> send(std::string to_agent, std::string content, std::string recipient_x25519_hex,
                               std::string msg_type);
  void on_message(MessageCallback cb) { callbacks_.push_back(std::move(cb)); }
  bool is_connected() const { return connected_; }
  bool is_authenticated() const { return authenticated_; }
  const std::string& rest_base() const { return rest_base_; }
  const std::string& account_id() const { return account_id_; }
  // The id the relay knows this instance by.
  std::string own_id() const { return account_id_.empty() ? identity_.agent_id : account_id_; }

  // Why the channel cannot go online at all (an address that is no relay
  // address), empty otherwise.
  const std::string& address_error() const { return address_error_; }
  const std::string& server_url() const { return server_url_; }

  // The REST origin of a relay WebSocket address; empty for any other address.
  static std::string rest_base_of(const std::string& server_url);
  // A ws:// or wss:// address with a host.
  static bool valid_relay_address(std::string_view url);
  // The address a configured `server_url` reaches: the built-in relay when
  // empty, else the address itself (valid or not).
  static std::string relay_address(const std::string& server_url);
  // The challenge a relay may ask us to sign: short, and never a message's signing input.
  static bool acceptable_challenge(const std::string& challenge_bytes);

 private:
  platform::Task<bool> authenticate();
  platform::Task<bool> refresh_access_token();
  platform::Task<Json> post_json(std::string path, Json body, int* status, std::string* text);
  // Opens a socket, sends the online frame and reads the first answer
  // (nullopt when none came within 15 s).
  platform::Task<std::optional<Json>> open_and_hello(std::shared_ptr<platform::WebSocket>& out);
  platform::Task<void> receive_loop();
  platform::Task<void> heartbeat_loop();
  platform::Task<void> retry_loop();
  platform::Task<void> handle_frame(Json frame);
  platform::Task<void> deliver(Message m);
  platform::Task<bool> send_frame_text(const std::string& text);
  void queue_frame(const std::string& from, const std::string& to, const std::string& frame_text);
  void drop_connection();
  double now() const { return epoch_seconds(clock_); }

  RemoteIdentity identity_;
  std::string server_url_;
  std::string rest_base_;
  std::string address_error_;
  bool address_error_logged_ = false;
  std::filesystem::path queue_path_;
  const platform::Clock* clock_;

  std::string account_id_;
  std::string access_token_;
  std::string refresh_token_;
  double token_expiry_ = 0;
  std::shared_ptr<platform::WebSocket> socket_;
  bool running_ = false;
  bool connected_ = false;
  bool authenticated_ = false;
  // Connections in a row the relay did not take: each waits twice as long
  // as the last (at most a minute), and only the first is logged as news.
  int refused_in_a_row_ = 0;
  std::map<std::string, std::string> derived_keys_;
  std::vector<MessageCallback> callbacks_;
  std::unique_ptr<SQLite::Database> db_;
  // Last member: the receiver, heartbeat and retry tasks end before the state they use goes.
  platform::TaskGroup tasks_{"relay channel"};
};

}  // namespace corvane::communication
