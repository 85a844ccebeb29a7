/*
 * Keeps the list of known peers in memory and mirrors it to a JSON file. The constructor loads the
 * file once; after that, each successful add, remove or update and each online change for a known
 * peer rewrites it whole. Lookups for callers return copies, so changes have to go through the
 * store's own methods to be saved. Reading is lenient about single fields, but a file that cannot
 * be parsed is set aside.
 */
#include "communication/peers.hpp"

#include <algorithm>

#include "communication/message.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::communication {

namespace {

// A value of the wrong type reads as empty, so one bad field does not make the whole entry fail.
std::string peer_str(const Json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double peer_num(const Json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

Json Peer::default_permissions() {
  Json p = Json::object();
  p["send_messages"] = true;
  p["receive_messages"] = true;
  return p;
}

// Empty when no sealing key is recorded, which callers take to mean that this peer's sealed
// messages cannot be opened.
std::string Peer::x25519_public_key() const {
  if (!permissions.is_object()) return {};
  return peer_str(permissions, "x25519_public_key");
}

Json Peer::to_dict() const {
  Json d = Json::object();
  d["agent_id"] = agent_id;
  d["public_key"] = public_key;
  d["display_name"] = display_name;
  d["added_at"] = added_at;
  d["permissions"] = permissions;
  d["last_seen"] = last_seen;
  d["online"] = online;
  return d;
}

Peer Peer::from_dict(const Json& d) {
  Peer p;
  if (!d.is_object()) return p;
  p.agent_id = peer_str(d, "agent_id");
  p.public_key = peer_str(d, "public_key");
  p.display_name = peer_str(d, "display_name");
  p.added_at = peer_num(d, "added_at");
  if (auto it = d.find("permissions"); it != d.end() && it->is_object()) p.permissions = *it;
  p.last_seen = peer_num(d, "last_seen");
  if (auto it = d.find("online"); it != d.end() && it->is_boolean()) p.online = it->get<bool>();
  return p;
}

// A path without an extension is taken as a directory: "data/communication" becomes
// "data/communication/peers.json", while "data/p.json" is used as it stands.
PeerStore::PeerStore(const std::filesystem::path& path, const platform::Clock* clock)
    : path_(path.has_extension() ? path : path / "peers.json"), clock_(clock) {
  load();
}

void PeerStore::load() {
  peers_.clear();
  auto text = platform::fs::read_file(path_);
  // No readable file simply means an empty list, as on a first start.
  if (!text) return;
  // The encoding is checked before parsing. An object without "peers" is accepted as an empty
  // list, but a "peers" value that is not an array marks the file as damaged.
  auto doc = platform::text::valid_utf8(*text) ? platform::json::parse(*text) : std::nullopt;
  if (!doc || !doc->is_object() || (doc->contains("peers") && !(*doc)["peers"].is_array())) {
    // Keep the damaged file for the owner instead of overwriting it at the next change.
    std::error_code ec;
    auto aside = path_;
    aside += ".damaged-" + std::to_string(static_cast<long long>(epoch_seconds(clock_)));
    std::filesystem::rename(path_, aside, ec);
    platform::get_logger("corvane.communication")
        ->warn("Peer file {} is damaged; kept as {} and starting empty", path_.string(), aside.string());
    return;
  }
  for (const auto& entry : doc->value("peers", Json::array())) {
    if (!entry.is_object()) continue;
    Peer p = Peer::from_dict(entry);
    if (p.agent_id.empty()) continue;
    // If an id occurs twice in the file, the later entry replaces the earlier one in its place, so
    // ids stay unique in the list.
    if (Peer* old = find(p.agent_id))
      *old = std::move(p);
    else
      peers_.push_back(std::move(p));
  }
}

void PeerStore::save() const {
  Json doc = Json::object();
  Json arr = Json::array();
  for (const auto& p : peers_) arr.push_back(p.to_dict());
  doc["peers"] = std::move(arr);
  doc["updated_at"] = epoch_seconds(clock_);
  // The directory is made first because the store may be given a path whose parent does not exist
  // yet.
  platform::fs::create_private_dir(path_.parent_path());
  platform::fs::write_private_file(path_, platform::json::dumps(doc, 2, false));
}

// The pointer refers into the vector, so it must not be used after a peer has been added or
// removed.
Peer* PeerStore::find(const std::string& agent_id) {
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.agent_id == agent_id; });
  return it == peers_.end() ? nullptr : &*it;
}

// An existing peer is not overwritten; changes to one go through update_peer. A zero added_at is
// filled with the current time.
bool PeerStore::add_peer(Peer peer) {
  if (peer.agent_id.empty() || find(peer.agent_id)) return false;
  if (peer.added_at == 0) peer.added_at = epoch_seconds(clock_);
  peers_.push_back(std::move(peer));
  save();
  return true;
}

bool PeerStore::remove_peer(const std::string& agent_id) {
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.agent_id == agent_id; });
  if (it == peers_.end()) return false;
  peers_.erase(it);
  save();
  return true;
}

std::optional<Peer> PeerStore::get_peer(const std::string& agent_id) const {
  for (const auto& p : peers_)
    if (p.agent_id == agent_id) return p;
  return std::nullopt;
}

// Fields are merged into the peer's dictionary form and read back, so unknown names are ignored
// and the id cannot change. Given only a display_name, the other fields keep their values; a given
// permissions object replaces the old one entirely.
bool PeerStore::update_peer(const std::string& agent_id, const Json& fields) {
  Peer* p = find(agent_id);
  if (!p) return false;
  if (fields.is_object()) {
    Json merged = p->to_dict();
    for (const auto& [k, v] : fields.items())
      if (merged.contains(k) && k != "agent_id") merged[k] = v;
    Peer updated = Peer::from_dict(merged);
    updated.agent_id = agent_id;
    *p = std::move(updated);
  }
  save();
  return true;
}

std::vector<Peer> PeerStore::list_peers() const { return peers_; }

void PeerStore::set_online(const std::string& agent_id, bool online) {
  Peer* p = find(agent_id);
  if (!p) return;
  p->online = online;
  // Going offline leaves last_seen alone, so it holds the time the peer was last reported online.
  if (online) p->last_seen = epoch_seconds(clock_);
  save();
}

std::vector<Peer> PeerStore::get_online_peers() const {
  std::vector<Peer> out;
  for (const auto& p : peers_)
    if (p.online) out.push_back(p);
  return out;
}

}  // namespace corvane::communication
