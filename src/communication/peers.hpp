#pragma once
// Known peers and their file "peers.json".
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace corvane::communication {

struct Peer {
  std::string agent_id;
  std::string public_key;  // Ed25519, 64 hex digits
  std::string display_name;
  double added_at = 0;
  Json permissions = default_permissions();
  double last_seen = 0;
  bool online = false;

  static Json default_permissions();
  // The peer's X25519 public key (hex) from its permissions, empty when absent.
  std::string x25519_public_key() const;

  Json to_dict() const;
  static Peer from_dict(const Json& d);
};

class PeerStore {
 public:
  // A path with an extension is the file itself; anything else is its folder.
  explicit PeerStore(const std::filesystem::path& path, const platform::Clock* clock = nullptr);

  const std::filesystem::path& path() const { return path_; }

  bool add_peer(Peer peer);
  bool remove_peer(const std::string& agent_id);
  std::optional<Peer> get_peer(const std::string& agent_id) const;
  // Sets the named Peer fields present in `fields`; other names are ignored.
  bool update_peer(const std::string& agent_id, const Json& fields);
  std::vector<Peer> list_peers() const;
  std::size_t peer_count() const { return peers_.size(); }
  void set_online(const std::string& agent_id, bool online);
  std::vector<Peer> get_online_peers() const;

 private:
  void load();
  void save() const;
  Peer* find(const std::string& agent_id);

  std::filesystem::path path_;
  const platform::Clock* clock_;
  std::vector<Peer> peers_;  // insertion order; few peers, linear lookup
};

}  // namespace corvane::communication
