#pragma once
// The front of agent-to-agent messaging: the instance's communication
// identity, its known peers, the local and relay channels, the permission
// gate, opening and checking of received messages, and the status record.
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "communication/local_channel.hpp"
#include <stdexcept>

#include "communication/message.hpp"
#include "communication/peers.hpp"
#include "communication/remote_channel.hpp"
#include "core/config.hpp"
#include "platform/clock.hpp"

namespace corvane::communication {

// A send names an agent that is not among the known peers.
class PeerNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A send while communication is switched off.
class CommunicationDisabled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The calling agent's rights do not allow this send.
class PermissionRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CommunicationManager {
 public:
  using PermissionChecker = std::function<bool(const std::string& permission)>;
  static constexpr std::size_t kMaxReceived = 500;
  static constexpr std::size_t kReplayWindow = 2000;

  // `data_dir` empty: ~/.corvane/data. `save_config` persists a new identity.
  // Managers given the same `broker` deliver to each other in process; null:
  // a broker of its own (only its own agent is local).
  CommunicationManager(std::shared_ptr<core::AppConfig> config, std::filesystem::path data_dir,
                       std::function<void()> save_config = {}, const platform::Clock* clock = nullptr,
                       std::shared_ptr<LocalBroker> broker = nullptr);
  // Ends the channels first (they call back into this object); off the loop
  // thread their tasks are waited for. On the loop thread, await stop() first.
  ~CommunicationManager();

  // Throws when the configured key pair is malformed or does not match.
  void initialize();
  platform::Task<void> start();
  platform::Task<void> stop();
  // Takes the switches and relay address of `wanted` (never the identity)
  // and brings the channels in line at once: enabling starts them, disabling
  // stops them, a changed relay setting rebuilds the relay channel.
  platform::Task<void> apply_config(core::CommunicationConfig wanted);
  // Runtime errors as documented for the admin API (not enabled, unknown peer,
  // permission denied, no route, sealing failure).
  platform::Task<Message> send_message(std::string to_agent, std::string content, std::string msg_type = "text");

  // Throws std::invalid_argument when `x25519_public_key` is given but is no key.
  bool add_peer(const std::string& agent_id, const std::string& public_key, const std::string& display_name = "",
                const std::string& x25519_public_key = "");
  // Records a peer's X25519 public key (hex) so sealed messages can be exchanged.
  bool set_peer_x25519_key(const std::string& agent_id, const std::string& x25519_public_key);
  bool remove_peer(const std::string& agent_id);
  std::optional<Peer> get_peer(const std::string& agent_id) const;
  std::vector<Peer> get_peer_list() const;
  Json get_messages(long long limit = 50, const std::string& from_agent = "", const std::string& to_agent = "") const;

  // Returns a token for remove_message_callback.
  std::size_t on_message(MessageCallback cb);
  void remove_message_callback(std::size_t token);
  void set_permission_checker(PermissionChecker checker) { checker_ = std::move(checker); }
  Json get_status() const;

  const std::string& agent_id() const { return agent_id_; }
  // This instance's public sealing (X25519) key in hex, empty before
  // initialize(). It follows from the identity, so it stays across starts and
  // a peer records it once.
  std::string seal_public_key() const;
  core::CommunicationConfig& config() { return config_->communication; }
  const std::filesystem::path& folder() const { return folder_; }
  LocalChannel* local_channel() { return local_.get(); }
  LocalBroker& local_broker() { return *broker_; }
  RemoteChannel* remote_channel() { return remote_.get(); }
  bool running() const { return running_; }

 private:
  bool check_permission(const std::string& permission) const;
  platform::Task<void> on_local(Message m);
  platform::Task<void> on_remote(Message m);
  platform::Task<void> dispatch(Message m);
  // False (and logged) when the sender's id was already seen with this message id.
  bool first_sighting(const Message& m);
  bool verify_from_peer(const Message& m, const Peer& peer) const;
  void start_remote();

  std::shared_ptr<core::AppConfig> config_;
  std::filesystem::path folder_;
  std::function<void()> save_config_;
  const platform::Clock* clock_;
  std::shared_ptr<LocalBroker> broker_;

  std::string agent_id_;
  std::string ed_seed_, ed_public_;
  std::string x_private_, x_public_;
  std::unique_ptr<PeerStore> peers_;
  std::unique_ptr<LocalChannel> local_;
  std::unique_ptr<RemoteChannel> remote_;
  std::string remote_url_;  // the relay address the running relay channel uses
  bool running_ = false;
  bool stopped_ = false;
  std::vector<std::pair<std::size_t, MessageCallback>> callbacks_;
  std::size_t next_token_ = 1;
  PermissionChecker checker_;
  std::deque<Message> received_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> seen_order_;
};

}  // namespace corvane::communication
