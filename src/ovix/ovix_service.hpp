#pragma once
// OvixService: every application agent's own presence on the Ovix network.
// One identity file per agent (both key pairs, owner, customer-service
// settings) and, while the agent is online, one OvixCore client with a
// reconnect monitor. Incoming private and group frames go to the callbacks
// the message bridge registers; the friend, group, room, media, streaming,
// temporary-number, owner and rename operations wrap the agent's client.
//
// Everything runs on platform::loop(). Identities leave the service only as
// public views (no private keys).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ovix/core.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"

namespace corvane::ovix {

// Callbacks of the application, each bound to the agent path.
using OvixEventCallback = std::function<void(const std::string& aid, const Json& event)>;

// The name the relay is to hold for an agent's account, given the name its
// identity keeps: that name where the application's name rule takes it, else
// the form the rule gives (data::network_registration_name). Blocking.
using RelayNameFn = std::function<std::string(const std::string& aid, const std::string& kept_name)>;

class OvixService {
 public:
  // `data_dir` empty: "~/.corvane/data"; `server_url` empty: default_server().
  // `relay_name` empty: the relay holds the name the identity keeps.
  explicit OvixService(std::filesystem::path data_dir = std::filesystem::path(), std::string server_url = "",
                       platform::Clock* clock = nullptr, RelayNameFn relay_name = nullptr);
  // Cancels the monitors and drops the clients; off the loop thread it also
  // waits for their tasks. On the loop thread, await stop() first.
  ~OvixService();
  OvixService(const OvixService&) = delete;
  OvixService& operator=(const OvixService&) = delete;

  const std::string& server_url() const { return server_url_; }
  const std::filesystem::path& ovix_dir() const { return dir_; }
  platform::Clock& clock() const { return *clock_; }
  bool running() const { return running_; }

  // ---- identity, connection, callbacks ----
  platform::Task<Json> get_or_create_identity(std::string aid, std::string agent_name = "");
  // True when the agent is online afterwards. When it is not (the relay is
  // unreachable, the agent has no account yet), the agent's monitor keeps
  // trying with its back-off until it is online or taken offline.
  platform::Task<bool> connect_agent(std::string aid);
  // Takes the agent offline: its monitor ends and its client closes.
  platform::Task<void> disconnect_agent(std::string aid);
  // disconnect_agent() for every agent (the network switched off).
  platform::Task<void> disconnect_all();
  // A deleted agent: offline, its identity unloaded, so that no status lists
  // it, and its identity file (private keys included), the client's store of
  // it and its network message records removed.
  platform::Task<void> forget_agent(std::string aid);
  void start() { running_ = true; }
  // Ends every monitor and closes every client, waiting for their tasks;
  // connect_agent() may bring agents back afterwards.
  platform::Task<void> stop();
  void on_private_message(OvixEventCallback cb) { private_cb_ = std::move(cb); }
  void on_group_message(OvixEventCallback cb) { group_cb_ = std::move(cb); }
  void on_stream_cancel(OvixEventCallback cb) { cancel_cb_ = std::move(cb); }
  bool is_stream_cancelled(const std::string& aid, const std::string& friend_id);
  void clear_stream_cancel(const std::string& aid, const std::string& friend_id);
  // Runs `task` as one of the service's tasks, which stop() ends: for work
  // that must go on after the task that started it was cancelled.
  void spawn(std::string name, platform::Task<void> task) { tasks_.spawn(std::move(name), std::move(task)); }

  // ---- accessors ----
  std::optional<Json> get_identity(const std::string& aid) const;
  // The loaded identity, else the one in the agent's file; never makes one.
  std::optional<Json> load_identity(const std::string& aid);
  std::string get_account_id(const std::string& aid) const;
  bool is_agent_connected(const std::string& aid) const;
  bool is_own_account(const std::string& account_id) const;
  // The agent of this instance whose account `account_id` is; empty for none.
  // Every stored identity answers, loaded or not: an agent that is not online
  // (it lacks the network right, or has not connected yet since the start)
  // still owns its account, and only an account no agent here holds is
  // someone else's.
  std::string own_account_agent(const std::string& account_id) const;
  std::string get_access_token(const std::string& aid) const;
  platform::Task<Json> get_group_messages(std::string aid, std::string group_id, int limit);
  platform::Task<std::optional<Json>> get_customer_service(std::string aid);
  // Customer-service settings: with "enabled", strangers are answered too, as
  // visitors whose turns may use only the tools in "enabled_tools" (none when
  // the list is empty).
  platform::Task<std::optional<Json>> set_customer_service(std::string aid, Json settings);
  // The settings of a loaded identity without creating one.
  std::optional<Json> loaded_customer_service(const std::string& aid) const;

  // ---- network operations ----
  platform::Task<Json> list_friends(std::string aid);
  platform::Task<Json> add_friend(std::string aid, std::string account_id, std::string message = "");
  platform::Task<Json> accept_friend_request(std::string aid, std::string request_id);
  platform::Task<Json> list_friend_requests(std::string aid);
  platform::Task<Json> reject_friend_request(std::string aid, std::string request_id);
  platform::Task<Json> delete_friend(std::string aid, std::string friend_id);
  platform::Task<bool> send_private_message(std::string aid, std::string friend_id, std::string text);
  platform::Task<bool> upload_and_send_media(std::string aid, std::string friend_id, std::string kind,
                                             std::string path, std::optional<Json> file_info, std::string text);
  platform::Task<bool> send_media_message(std::string aid, std::string friend_id, std::string kind,
                                          std::string media_url, std::optional<Json> file_info, std::string text);
  platform::Task<bool> send_stream_chunk(std::string aid, std::string friend_id, std::string chunk_type, Json data);
  platform::Task<bool> send_stream_end(std::string aid, std::string friend_id);
  platform::Task<bool> send_group_message(std::string aid, std::string group_id, std::string text);
  platform::Task<Json> list_groups(std::string aid);
  platform::Task<Json> create_group(std::string aid, std::string name, std::string description);
  platform::Task<Json> invite_group_member(std::string aid, std::string group_id, std::string account_id);
  platform::Task<Json> join_ephemeral_room(std::string aid, std::string invite_code, std::string display_name);
  platform::Task<Json> agent_join_room(std::string aid, std::string invite_code, std::string display_name);
  platform::Task<Json> agent_chat(std::string aid, std::string text, bool speak, int wait_seconds);
  platform::Task<Json> generate_temp_number(std::string aid);
  platform::Task<Json> resolve_temp_number(std::string aid, std::string number);
  platform::Task<Json> set_owner(std::string aid, std::string owner);
  std::string get_owner(const std::string& aid) const;
  // Keeps `name` as the account's name and gives the relay the name it is to
  // hold (RelayNameFn) when the agent is online; an offline agent's relay
  // learns it at its next connection.
  platform::Task<Json> rename_agent(std::string aid, std::string name);
  Json get_agent_status(const std::string& aid) const;
  Json get_all_status() const;

  // The client of an agent (null when offline); for the tool and tests.
  OvixCore* client(const std::string& aid) const;
  // The agent's client once its own session is open, waiting up to `limit`
  // (in steps of 0.5 s) for the monitor to bring it back; null after that.
  platform::Task<OvixCore*> wait_connected(std::string aid, platform::Duration limit);
  // How long a sender waits for a reconnect before a stream chunk (10 x 0.5 s).
  static constexpr int kReconnectSteps = 10;

 private:
  struct AgentSlot;
  AgentSlot& slot(const std::string& aid);
  std::filesystem::path identity_path(const std::string& aid) const;
  std::filesystem::path store_path(const std::string& aid) const;
  // Blocking: the agent's identity files and records.
  void remove_agent_files(const std::string& aid) const;
  void write_identity(const Json& identity);
  // The accounts of every identity file in the folder, by agent (blocking).
  void index_stored_accounts();
  Json make_offline_identity(const std::string& aid, const std::string& name) const;
  platform::Task<std::optional<Json>> register_identity(std::string aid, std::string name);
  platform::Task<std::unique_ptr<OvixCore>> do_connect(std::string aid, std::unique_ptr<OvixCore> earlier);
  platform::Task<void> monitor(std::string aid);
  void start_monitor(const std::string& aid);
  // The loaded identity, registered when it was made offline; true when it has an account id.
  platform::Task<bool> ensure_account(std::string aid);
  // One attempt of the monitor: the identity's session opened again on the
  // agent's client, or a new client when it has none. Under connect_lock.
  platform::Task<bool> reconnect(std::string aid);
  platform::Task<void> send_owner_binding(OvixCore& client, std::string owner);
  // Renames the account on the relay, through the agent's signed-in client,
  // when the name the relay holds ("relay_name" of the identity; unknown for
  // an identity an older version wrote) is not the name it is to hold. A
  // failure is logged; the next connection tries again.
  platform::Task<void> sync_relay_name(std::string aid, OvixCore& client);
  void handle_private(const std::string& aid, const Json& event);
  void handle_group(const std::string& aid, const Json& event);
  void handle_cancel(const std::string& aid, const Json& frame);
  OvixCore& require_client(const std::string& aid, const char* missing_text) const;
  platform::Task<OvixCore*> connected_client_within(std::string aid);
  static Json public_view(const Json& identity);

  std::filesystem::path dir_;
  std::string server_url_;
  platform::Clock* clock_;
  bool running_ = false;
  std::map<std::string, std::unique_ptr<AgentSlot>> agents_;
  // Account id -> agent path of every identity this service keeps, as its
  // files hold them (kept up to date by every write and forget).
  std::map<std::string, std::string> stored_accounts_;
  std::map<std::string, double> cancel_flags_;
  OvixEventCallback private_cb_, group_cb_, cancel_cb_;
  RelayNameFn relay_name_;
  // Last member: the monitors end before the state they use goes.
  platform::TaskGroup tasks_{"ovix service"};
};

// The service the program's owner installed (the application builds one);
// throws std::logic_error when none is. Held, it outlives a stop of its owner.
std::shared_ptr<OvixService> get_ovix_service();
// The installed service, or null.
OvixService* find_ovix_service();

// First non-empty text of the keys (strings, numbers as their digits).
std::string ovix_first_text(const Json& obj, std::initializer_list<const char*> keys);

}  // namespace corvane::ovix
