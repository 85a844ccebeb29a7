/*
 * Owns one agent's signing identity and moves messages between it and its known peers. An outgoing
 * send goes to the in-process broker when the recipient has a queue there, otherwise to the relay
 * channel if one exists. Incoming messages reach on_local or on_remote, which check the signature
 * against the peer store and drop repeats before dispatch stores the message and runs the
 * callbacks. initialize() has to come before anything that needs peers or keys; start() calls it
 * when the peer store is still absent. The running_ and stopped_ flags decide whether a send may
 * start the channels by itself.
 */
#include "communication/manager.hpp"

#include "communication/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"

namespace corvane::communication {

namespace {

std::shared_ptr<spdlog::logger> manager_log() { return platform::get_logger("corvane.communication"); }

}  // namespace

// A null config or broker is replaced by a fresh one, so both pointers can be used without checks
// later. "communication" is appended to the data directory in either case; nothing is created on
// disk until initialize().
CommunicationManager::CommunicationManager(std::shared_ptr<core::AppConfig> config, std::filesystem::path data_dir,
                                           std::function<void()> save_config, const platform::Clock* clock,
                                           std::shared_ptr<LocalBroker> broker)
    : config_(config ? std::move(config) : std::make_shared<core::AppConfig>()),
      folder_((data_dir.empty() ? platform::fs::home_dir() / ".corvane" / "data" : data_dir) / "communication"),
      save_config_(std::move(save_config)),
      clock_(clock),
      broker_(broker ? std::move(broker) : std::make_shared<LocalBroker>()) {}

CommunicationManager::~CommunicationManager() {
  // The channels' tasks call back into this object: they end while every
  // other member still lives.
  bool had_local = local_ != nullptr;
  // had_local is read before these resets because local_ is null afterwards, and it tells whether
  // this object had put its agent id into the broker. If start() never got that far, the broker is
  // left untouched.
  remote_.reset();
  local_.reset();
  // Channels that were never stopped must not leave callbacks into this object.
  if (had_local) broker_->unregister_agent(agent_id_);
}

void CommunicationManager::initialize() {
  auto log = manager_log();
  platform::fs::create_private_dir(folder_);
  auto& c = config();
  if (!c.private_key.empty()) {
    // With a stored seed, the public key is derived again and compared with the configured one, so
    // a mixed-up pair stops here with an exception instead of producing signatures that peers
    // would reject.
    ed_seed_ = deserialize_private_key(c.private_key);
    std::string derived = ed25519_public_from_seed(ed_seed_);
    if (c.agent_id.empty()) {
      // Only the seed survived: the public half follows from it.
      c.agent_id = to_hex(derived);
      if (save_config_) save_config_();
    }
    ed_public_ = deserialize_public_key(c.agent_id);
    if (derived != ed_public_)
      throw std::runtime_error("communication identity: the private key does not belong to the configured public key");
    // Two ids are in play: the config's agent_id field holds the full public key in hex, while
    // agent_id_ is generated from that key and is the name used for routing and in messages.
    agent_id_ = generate_agent_id(ed_public_);
  } else {
    auto [seed, pub] = generate_ed25519_keypair();
    ed_seed_ = seed;
    ed_public_ = pub;
    agent_id_ = generate_agent_id(ed_public_);
    c.agent_id = to_hex(ed_public_);
    c.private_key = to_hex(ed_seed_);
    // Without a save callback the new pair exists only in the shared config object, and storing it
    // is up to whoever holds that object.
    if (save_config_) save_config_();
    log->info("CommunicationManager: generated new identity, agent_id={}", agent_id_);
  }
  // Derived from the identity seed, so the key peers recorded stays valid
  // across restarts without a second secret on disk.
  x_private_ = ed25519_to_x25519_private(ed_seed_);
  x_public_ = x25519_public_from_private(x_private_);
  peers_ = std::make_unique<PeerStore>(folder_ / "peers.json", clock_);
  log->info("CommunicationManager initialized: agent_id={}, peers={}, has_crypto=True", agent_id_,
            peers_->peer_count());
}

// Returns quietly when disabled or already running, so repeated calls are harmless. The config
// switch is tested first, which means a disabled manager does not even create an identity here.
platform::Task<void> CommunicationManager::start() {
  auto log = manager_log();
  auto& c = config();
  if (!c.enabled) {
    log->info("CommunicationManager: disabled by config");
    co_return;
  }
  if (running_) co_return;
  if (!peers_) initialize();
  running_ = true;
  // Clearing this lets send_message start the channels on demand again after an earlier explicit
  // stop().
  stopped_ = false;
  broker_->register_agent(agent_id_, clock_);
  local_ = std::make_unique<LocalChannel>(broker_, agent_id_, ed_seed_, ed_public_, clock_);
  local_->on_message([this](Message m) -> platform::Task<void> { return on_local(std::move(m)); });
  local_->start();
  if (c.remote_enabled && !c.server_url.empty()) start_remote();
  log->info("CommunicationManager started");
}

// Expects the caller to have checked that the relay is wanted and the address is not empty. The
// address is remembered in remote_url_ so that apply_config can tell a changed relay from an
// unchanged one.
void CommunicationManager::start_remote() {
  const auto& c = config();
  RemoteIdentity id{agent_id_, ed_seed_, ed_public_, x_private_, x_public_};
  remote_ = std::make_unique<RemoteChannel>(std::move(id), c.server_url, folder_ / "message_queue.db", clock_);
  remote_url_ = c.server_url;
  remote_->on_message([this](Message m) -> platform::Task<void> { return on_remote(std::move(m)); });
  remote_->start();
}

// The new settings are copied into the shared config first, because start() and start_remote()
// read them from there and not from the argument.
platform::Task<void> CommunicationManager::apply_config(core::CommunicationConfig wanted) {
  auto& c = config();
  c.enabled = wanted.enabled;
  c.remote_enabled = wanted.remote_enabled;
  c.server_url = wanted.server_url;
  c.max_friends = wanted.max_friends;
  c.auto_accept = wanted.auto_accept;
  if (!c.enabled) {
    if (running_) co_await stop();
    co_return;
  }
  // start() builds the relay channel itself when the new settings ask for one, so nothing is left
  // to do after it.
  if (!running_) {
    co_await start();
    co_return;
  }
  const bool want_remote = c.remote_enabled && !c.server_url.empty();
  // The relay channel goes when it is no longer wanted or when its address differs. For example,
  // going from address A to B stops and resets the old channel, which makes remote_ null, and the
  // last line then builds one for B. The local channel keeps running throughout.
  if (remote_ && (!want_remote || remote_url_ != c.server_url)) {
    co_await remote_->stop();
    remote_.reset();
    remote_url_.clear();
  }
  if (want_remote && !remote_) start_remote();
}

// Both flags change before the first await, so a send arriving while the channels wind down is
// refused and does not start them again. The channel objects stay allocated after this.
platform::Task<void> CommunicationManager::stop() {
  running_ = false;
  stopped_ = true;
  if (local_) co_await local_->stop();
  if (remote_) co_await remote_->stop();
  manager_log()->info("CommunicationManager stopped");
}

// With no checker installed everything is allowed, but a checker that throws a standard exception
// counts as a refusal.
bool CommunicationManager::check_permission(const std::string& permission) const {
  if (!checker_) return true;
  try {
    return checker_(permission);
  } catch (const std::exception& e) {
    manager_log()->warn("Permission checker exception (permission={}): {}", permission, e.what());
    return false;
  }
}

platform::Task<Message> CommunicationManager::send_message(std::string to_agent, std::string content,
                                                           std::string msg_type) {
  auto& c = config();
  // Turning communication on after start-up starts the channels at first use.
  if (!running_ && !stopped_ && c.enabled && peers_) co_await start();
  // Checked again after the possible start(), which returns without running when the config is
  // disabled. A manager that was stopped explicitly also ends up here.
  if (!running_ || !c.enabled) throw CommunicationDisabled("Communication is not enabled");
  auto peer = peers_->get_peer(to_agent);
  if (!peer) throw PeerNotFound("Peer '" + to_agent + "' not found");
  // The decoded key is discarded; the call is made for its exception, so a peer with an unreadable
  // key fails before any route is tried.
  deserialize_public_key(peer->public_key);
  // The local route wins whenever the broker knows the recipient. A refused local permission ends
  // the send and does not fall through to the relay.
  if (broker_->has_queue(to_agent) && local_) {
    if (!check_permission("local_comm"))
      throw PermissionRefused("[Permission] Current agent does not have local communication permission");
    Message m = co_await local_->send(to_agent, std::move(content), std::move(msg_type));
    co_return m;
  }
  if (remote_) {
    if (!check_permission("remote_comm"))
      throw PermissionRefused(
          "[Permission] Current agent does not have cross-device communication permission, please enable it in "
          "permission management first");
    std::string x_key = peer->x25519_public_key();
    Message m = co_await remote_->send(to_agent, std::move(content), std::move(x_key), std::move(msg_type));
    co_return m;
  }
  manager_log()->warn(
      "Cannot send message to {}: target not on local machine and no remote channel. Please confirm the peer is "
      "online or check the remote communication settings.",
      to_agent);
  throw std::runtime_error("Cannot deliver message to '" + to_agent +
                           "': target not on local machine (LocalChannel has no queue), and remote channel not "
                           "configured or connected. Message not delivered.");
}

// Returns false before initialize(), and also when the store refuses the entry because its id is
// empty or already present. An empty display name falls back to the agent id.
bool CommunicationManager::add_peer(const std::string& agent_id, const std::string& public_key,
                                    const std::string& display_name, const std::string& x25519_public_key) {
  if (!peers_) return false;
  Peer p;
  p.agent_id = agent_id;
  p.public_key = public_key;
  p.display_name = display_name.empty() ? agent_id : display_name;
  p.added_at = epoch_seconds(clock_);
  if (!x25519_public_key.empty()) {
    try {
      deserialize_public_key(x25519_public_key);
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("x25519_public_key is not a key: ") + e.what());
    }
    // The sealing key is kept as an entry of the permissions object, where
    // Peer::x25519_public_key() looks for it.
    p.permissions["x25519_public_key"] = x25519_public_key;
  }
  return peers_->add_peer(std::move(p));
}

bool CommunicationManager::set_peer_x25519_key(const std::string& agent_id, const std::string& x25519_public_key) {
  if (!peers_) return false;
  auto peer = peers_->get_peer(agent_id);
  if (!peer) return false;
  deserialize_public_key(x25519_public_key);  // refuse text that is not a key
  // update_peer replaces the permissions field as a whole, so the new key is added to a copy of
  // the current entries; sending the key alone would wipe the others.
  Json perms = peer->permissions.is_object() ? peer->permissions : Peer::default_permissions();
  perms["x25519_public_key"] = x25519_public_key;
  Json fields = Json::object();
  fields["permissions"] = perms;
  return peers_->update_peer(agent_id, fields);
}

bool CommunicationManager::remove_peer(const std::string& agent_id) { return peers_ && peers_->remove_peer(agent_id); }

std::optional<Peer> CommunicationManager::get_peer(const std::string& agent_id) const {
  return peers_ ? peers_->get_peer(agent_id) : std::nullopt;
}

std::vector<Peer> CommunicationManager::get_peer_list() const {
  return peers_ ? peers_->list_peers() : std::vector<Peer>{};
}

Json CommunicationManager::get_messages(long long limit, const std::string& from_agent,
                                        const std::string& to_agent) const {
  std::vector<const Message*> kept;
  for (const auto& m : received_)
    if ((from_agent.empty() || m.from_agent == from_agent) && (to_agent.empty() || m.to_agent == to_agent))
      kept.push_back(&m);
  std::size_t start = 0;
  // The limit applies after filtering and keeps the newest matches, still oldest first. With 7
  // matches and a limit of 3, start is 4 and entries 4, 5 and 6 are returned. A limit of zero or
  // below returns all matches.
  if (limit > 0 && kept.size() > static_cast<std::size_t>(limit)) start = kept.size() - static_cast<std::size_t>(limit);
  Json out = Json::array();
  for (std::size_t i = start; i < kept.size(); ++i) out.push_back(kept[i]->to_dict());
  return out;
}

// Tokens count up from 1 and are not handed out again after removal, so an old token cannot remove
// a newer callback.
std::size_t CommunicationManager::on_message(MessageCallback cb) {
  std::size_t token = next_token_++;
  callbacks_.emplace_back(token, std::move(cb));
  return token;
}

void CommunicationManager::remove_message_callback(std::size_t token) {
  std::erase_if(callbacks_, [&](const auto& e) { return e.first == token; });
}

std::string CommunicationManager::seal_public_key() const { return x_public_.empty() ? std::string() : to_hex(x_public_); }

Json CommunicationManager::get_status() const {
  const auto& c = config_->communication;
  Json s = Json::object();
  s["enabled"] = c.enabled;
  s["running"] = running_;
  s["agent_id"] = agent_id_;
  s["public_key"] = ed_public_.empty() ? std::string() : to_hex(ed_public_);
  s["x25519_public_key"] = seal_public_key();
  s["peers_count"] = peers_ ? peers_->peer_count() : 0;
  s["online_peers"] = peers_ ? peers_->get_online_peers().size() : 0;
  s["remote_connected"] = remote_ ? remote_->is_connected() : false;
  s["server_url"] = c.server_url;
  if (remote_ && !remote_->address_error().empty()) s["remote_error"] = remote_->address_error();
  s["local_channel"] = local_ != nullptr;
  s["remote_channel"] = remote_ != nullptr;
  // This is the size of the kept buffer, which dispatch trims to kMaxReceived, and not a lifetime
  // total.
  s["messages_received"] = received_.size();
  return s;
}

bool CommunicationManager::verify_from_peer(const Message& m, const Peer& peer) const {
  std::string pub;
  try {
    pub = deserialize_public_key(peer.public_key);
  } catch (const std::exception&) {
    return false;
  }
  if (verify_message(m, pub)) return true;
  // A frame signed before the sender's first relay login names its
  // communication agent id rather than its relay account id.
  Message alt = m;
  alt.from_agent = generate_agent_id(pub);
  // The second check runs only if the generated id differs from the name already tried, since
  // otherwise the signed text would be the same.
  return alt.from_agent != m.from_agent && verify_message(alt, pub);
}

// Called only once a signature has been verified, so a message that fails the check cannot use up
// the id of a real one.
bool CommunicationManager::first_sighting(const Message& m) {
  // The separator keeps the two parts apart: sender "ab" with id "c" and sender "a" with id "bc"
  // would otherwise share one key.
  std::string key = m.from_agent + '\x1f' + m.id;
  if (!seen_.insert(key).second) {
    manager_log()->warn("Message {} from {} was already received; replay dropped", m.id, m.from_agent);
    return false;
  }
  seen_order_.push_back(key);
  // The set answers lookups and the deque remembers arrival order; both must hold the same keys.
  // Repeats return before the push, so each key is queued once, and the 2001st entry evicts the
  // oldest from both.
  if (seen_order_.size() > kReplayWindow) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

platform::Task<void> CommunicationManager::on_local(Message m) {
  bool ok = false;
  // Messages this agent sends to itself are checked with its own key, so it need not be listed
  // among its peers.
  if (m.from_agent == agent_id_) {
    ok = verify_message(m, ed_public_);
  } else if (auto peer = get_peer(m.from_agent)) {
    ok = verify_from_peer(m, *peer);
  }
  if (!ok) {
    manager_log()->warn("Local message from {} dropped: unknown sender or invalid signature", m.from_agent);
    co_return;
  }
  if (!first_sighting(m)) co_return;
  co_await dispatch(std::move(m));
}

platform::Task<void> CommunicationManager::on_remote(Message m) {
  auto log = manager_log();
  auto peer = m.from_agent.empty() ? std::nullopt : get_peer(m.from_agent);
  if (!m.encrypted) {
    // Clear text is accepted only when a known peer signed it.
    if (!peer || !verify_from_peer(m, *peer)) {
      log->warn("Remote message from {} dropped: unknown sender or invalid signature", m.from_agent);
      co_return;
    }
    if (!first_sighting(m)) co_return;
    co_await dispatch(std::move(m));
    co_return;
  }
  // Sealed: opened only for a known peer with a valid inner signature; any
  // other sealed message is kept (and listed) still sealed.
  bool verified = false;
  if (peer && !peer->public_key.empty()) {
    std::string x_key = peer->x25519_public_key();
    if (x_key.empty()) {
      log->debug("No X25519 key for peer {}, cannot decrypt", m.from_agent);
    } else {
      try {
        // Both sides reach the same key, each from its own private half and the other's public
        // half. A malformed peer key throws and is handled like any failed decryption.
        std::string key = derive_shared_key(x25519_key_exchange(x_private_, deserialize_public_key(x_key)));
        Json payload = decrypt_message(key, m.content);
        if (!payload.is_object()) throw std::runtime_error("sealed payload is not an object");
        // The signature covers the clear message, so that message is rebuilt here: sender and
        // recipient come from the envelope, the rest from the sealed payload under the names
        // sealed_payload() writes.
        Message check;
        check.id = payload.value("msg_id", std::string());
        check.from_agent = m.from_agent;
        check.to_agent = m.to_agent;
        check.content = payload.value("content", std::string());
        check.timestamp = payload.value("timestamp", 0.0);
        check.msg_type = payload.value("msg_type", std::string("text"));
        check.signature = payload.value("signature", std::string());
        if (!check.signature.empty() && verify_from_peer(check, *peer)) {
          // The received message is changed only after the inner signature holds, so on failure it
          // goes on still sealed. It takes over the signed inner id, which is then the one used
          // for the repeat check.
          m.content = check.content;
          m.encrypted = false;
          if (!check.id.empty()) m.id = check.id;
          verified = true;
        } else {
          log->warn("Remote message from {}: signature verification failed", m.from_agent);
        }
      } catch (const std::exception& e) {
        log->warn("Remote message decrypt failed: {}", e.what());
      }
    }
  }
  // Messages that stayed sealed skip the repeat check, because recording their unverified ids
  // could block a genuine message later.
  if (verified && !first_sighting(m)) co_return;
  co_await dispatch(std::move(m));
}

platform::Task<void> CommunicationManager::dispatch(Message m) {
  received_.push_back(m);
  while (received_.size() > kMaxReceived) received_.pop_front();
  // The loop runs over a copy because a callback may add or remove callbacks while it is awaited,
  // which would invalidate iterators into the member. One removed meanwhile still gets this
  // message.
  auto callbacks = callbacks_;
  for (auto& [token, cb] : callbacks) {
    // Callbacks run one after another, and a standard exception from one is logged so that the
    // rest still get the message.
    try {
      co_await cb(m);
    } catch (const std::exception& e) {
      manager_log()->error("Message callback error: {}", e.what());
    }
  }
}

}  // namespace corvane::communication
