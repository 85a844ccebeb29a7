#pragma once
// OvixCore: the client of one Ovix identity at a time against the Ovix relay
// server. JSON REST with bearer tokens and one refresh on 401, identities
// (own ones with both key pairs, friend ones with a public key only), the
// challenge-response login, friends, groups, temporary numbers and uploads;
// and the live half: one WebSocket session with its receive loop, callbacks
// per inbound frame type, outbound messages, streams, group history and
// temporary rooms.
//
// Everything runs on platform::loop(); operations may interleave at their
// waits. Failures the library raises are OvixError, AuthError or
// OvixConnectionError; failures to reach the server at all (refused, DNS,
// time-out) are plain std::runtime_error with the transport's text. The
// WebSocket is the platform's client (platform/websocket_client.hpp).
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ovix/database.hpp"
#include "ovix/errors.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"

namespace spdlog {
class logger;
}

namespace corvane::ovix {

// The relay server every client uses unless told otherwise: the environment
// variable OVIX_SERVER_URL when set, else the public relay's HTTPS origin.
std::string default_server();

// The library's loggers ("ovix", "ovix.server"): written through the process's
// root output, set up once (level INFO, "HH:MM:SS [name] LEVEL: message").
std::shared_ptr<spdlog::logger> ovix_logger(const std::string& name = "ovix");

// A frame callback: plain ones run inside the receive loop, asynchronous ones
// as tasks of their own so the loop reads on at once.
struct FrameCallback {
  std::function<void(const Json&)> plain;
  std::function<platform::Task<void>(Json)> async;
};

class OvixCore {
 public:
  explicit OvixCore(const std::string& db_path = DEFAULT_DB_PATH, const std::string& server = default_server(),
                    platform::Clock* clock = nullptr);
  // Drops the sockets and cancels the client's tasks; off the loop thread it
  // also waits for them. On the loop thread, await close() first.
  ~OvixCore();
  OvixCore(const OvixCore&) = delete;
  OvixCore& operator=(const OvixCore&) = delete;

  // ---- state ----
  const std::string& server() const { return server_; }
  const std::optional<std::string>& access_token() const { return access_token_; }
  Database& db() { return *db_; }
  // The in-memory identity when set, else the store's current one.
  std::optional<OvixAgentRecord> current_agent();
  void set_agent(OvixAgentRecord record);
  // connected, agent (no private keys), ephemeral (no token), server.
  Json get_status();

  // ---- request layer ----
  platform::Task<Json> http_request(std::string method, std::string path, std::optional<Json> body,
                                    bool retry_on_401 = true);
  platform::Task<Json> http_get(std::string path, bool retry_on_401 = true);
  platform::Task<Json> http_post(std::string path, Json body, bool retry_on_401 = true);
  platform::Task<Json> http_put(std::string path, Json body, bool retry_on_401 = true);
  platform::Task<Json> http_delete(std::string path, bool retry_on_401 = true);

  // ---- identity, login, account ----
  platform::Task<OvixAgentRecord> create_my_agent(std::string name);
  platform::Task<OvixAgentRecord> create_friend_agent(std::string public_key, std::string name);
  platform::Task<std::string> login();
  platform::Task<void> refresh_auth();
  platform::Task<Json> upload_file(std::string local_path, std::string file_name);
  platform::Task<Json> add_friend(std::string account_id, std::string message);
  platform::Task<Json> list_friends();
  platform::Task<Json> accept_friend_request(std::string request_id);
  platform::Task<Json> list_friend_requests();
  platform::Task<Json> reject_friend_request(std::string request_id);
  platform::Task<Json> delete_friend(std::string friend_id);
  platform::Task<Json> resolve_temp_number(std::string number);
  platform::Task<Json> request_temp_number();
  platform::Task<Json> list_groups();
  platform::Task<Json> create_group(std::string name, std::string description);
  // Ends the session, waits for every task the client started (receive
  // loops, asynchronous callbacks, history timers) and closes the store; the
  // object is not used afterwards.
  platform::Task<void> close();

  // ---- WebSocket session ----
  platform::Task<void> connect();
  platform::Task<void> connect_ephemeral(std::string ephemeral_id, std::string room_id, std::string token);
  platform::Task<void> listen();
  platform::Task<void> disconnect();
  // A client that opened its identity's own session (connect()): whether that
  // session is open, whatever rooms the client is in. A client that only
  // joined rooms: whether its room session is open.
  bool is_connected() const;

  void on_message(FrameCallback cb) { callbacks_["on_message"] = std::move(cb); }
  void on_group_message(FrameCallback cb) { callbacks_["on_group_message"] = std::move(cb); }
  void on_stream_chunk(FrameCallback cb) { callbacks_["on_stream_chunk"] = std::move(cb); }
  void on_stream_cancel(FrameCallback cb) { callbacks_["on_stream_cancel"] = std::move(cb); }
  void on_stream_end(FrameCallback cb) { callbacks_["on_stream_end"] = std::move(cb); }
  void on_friend_request(FrameCallback cb) { callbacks_["on_friend_request"] = std::move(cb); }
  void on_raw(FrameCallback cb) { callbacks_["on_raw"] = std::move(cb); }

  platform::Task<void> send_message(std::string to, std::string text);
  // kind "image" or "file"; a file goes by address (media_url) or inline
  // (data_uri, "data:<mime>;base64,...").
  platform::Task<void> send_media_message(std::string to, std::string kind, std::string media_url,
                                          std::optional<Json> file_info, std::string text, std::string data_uri);
  // Into a temporary room's own group (its `room_id`) as the room's guest;
  // into any other group as the account.
  platform::Task<void> send_group_message(std::string group_id, std::string text);
  platform::Task<Json> get_group_messages(std::string group_id, int limit, std::string before);
  platform::Task<void> send_stream_chunk(std::string to, std::string chunk_type, Json data);
  platform::Task<void> send_stream_end(std::string to);
  platform::Task<Json> join_ephemeral_room(std::string invite_code, std::string display_name);

  // The temporary-room record (with its token), or none outside a room.
  const std::optional<Json>& ephemeral() const { return ephemeral_; }

  // The inbound frame handler; the receive loop feeds it each decoded frame.
  void handle_frame(Json frame);

  // How long get_group_messages waits for its answer (10 s).
  void set_history_timeout(platform::Duration d) { history_timeout_ = d; }
  std::size_t seen_count() const { return seen_order_.size(); }
  // Starts a task that works through this client as one of the client's
  // own: close() and the destructor cancel it and wait for its end.
  void spawn(std::string name, platform::Task<void> task) { tasks_.spawn(std::move(name), std::move(task)); }
  // Tasks the client started that have not ended yet.
  std::size_t task_count() { return tasks_.size(); }

 private:
  struct Session;
  struct PendingHistory;

  std::string own_id();
  void dispatch(const std::string& event, const Json& record);
  bool remember_message_id(const std::string& id);
  platform::Task<void> open_session(std::string first_frame_type, Json first_frame);
  platform::Task<void> receive_loop(std::shared_ptr<Session> session);
  void end_session(const std::shared_ptr<Session>& session);
  platform::Task<void> send_on(std::shared_ptr<Session> session, const Json& frame);
  // The identity's own session (a room session sends only to its room);
  // null when none is open. A client that never had an identity sends from
  // its room session.
  std::shared_ptr<Session> identity_session() const;
  // The temporary room's session; null outside a room or when it is closed.
  std::shared_ptr<Session> room_session() const;
  // Where a frame for a group goes, and under which sender: the room's own
  // group under the room's member id on the room's session, every other group
  // under the account on the identity's session. Throws when that session is
  // not open (never sends as the other identity instead).
  struct GroupRoute {
    std::shared_ptr<Session> session;
    std::string sender;
  };
  GroupRoute group_route(const std::string& group_id);
  // A private frame (a message, a stream) under the identity's own name.
  platform::Task<void> send_identity_frame(const Json& frame);
  platform::Task<Json> send_json_request(std::string method, std::string path, std::optional<Json> body,
                                         bool with_token, int* status_out, std::string* raw_out);

  std::string server_;
  platform::Clock* clock_;
  std::unique_ptr<Database> db_;
  std::optional<std::string> access_token_;
  std::optional<std::string> refresh_token_;
  std::optional<OvixAgentRecord> agent_;
  std::shared_ptr<spdlog::logger> log_;

  // One refresh at a time: requests that met a 401 together share it.
  platform::AsyncMutex refresh_mutex_;

  std::shared_ptr<Session> session_;
  // Identity sessions a room session took the place of; still receiving.
  std::vector<std::shared_ptr<Session>> background_;
  bool running_ = false;
  // connect() ran: the identity's own session is what "connected" means.
  bool identity_opened_ = false;
  std::map<std::string, FrameCallback> callbacks_;
  std::map<std::string, std::shared_ptr<PendingHistory>> pending_;
  std::optional<Json> ephemeral_;
  std::unordered_set<std::string> seen_ids_;
  std::deque<std::string> seen_order_;
  platform::Duration history_timeout_ = std::chrono::seconds(10);
  // Last member: its tasks end before the state they use goes.
  platform::TaskGroup tasks_{"ovix client"};
};

// A room member that takes part over HTTP only, by polling: every call
// carries the room credential the server issued at join.
class OvixAgentClient {
 public:
  explicit OvixAgentClient(const std::string& server = default_server());
  ~OvixAgentClient();

  platform::Task<Json> join(std::string invite_code, std::string display_name);
  platform::Task<Json> chat(bool speak, std::string text, int wait_seconds, std::string since);
  Json join_sync(const std::string& invite_code, const std::string& display_name);
  Json chat_sync(bool speak, const std::string& text, int wait_seconds, const std::string& since);

  const std::string& base() const { return base_; }
  const std::string& ephemeral_id() const { return ephemeral_id_; }
  const std::string& room_id() const { return room_id_; }
  const std::string& room_name() const { return room_name_; }
  const Json& members() const { return members_; }
  const std::string& latest_timestamp() const { return latest_timestamp_; }
  const Json& expires_at() const { return expires_at_; }
  const Json& usage() const { return usage_; }
  bool joined() const { return !private_key_.empty(); }

  // Total time-out of a chat call: the larger of 30 s and wait + 30 s.
  static int chat_timeout_seconds(int wait_seconds);

 private:
  Json take_join(const Json& answer, bool log);
  void take_chat(const Json& answer);

  std::string base_;
  std::string private_key_;
  std::string ephemeral_id_;
  std::string room_id_;
  std::string room_name_;
  Json members_ = Json::array();
  std::string latest_timestamp_;
  Json expires_at_;
  Json usage_;
};

// Percent-encodes one path segment or query value.
std::string quote_segment(std::string_view text);

}  // namespace corvane::ovix
