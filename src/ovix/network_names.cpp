/*
 * Collects the account names found in the identity files of one folder, so that a new name can be
 * compared with them. Files it cannot use are passed over without an error.
 */
#include "ovix/network_names.hpp"

#include <system_error>

#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::ovix {

namespace fs = std::filesystem;

data::NamesByAgent stored_network_names(const fs::path& ovix_dir) {
  data::NamesByAgent out;
  constexpr std::string_view prefix = "agent_", suffix = "_identity.json";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ovix_dir, ec)) {
    const std::string file = entry.path().filename().string();
    // "agent_identity.json" has both ends in its 19 characters, but they overlap; anything up to
    // 20 holds no agent path.
    if (file.size() <= prefix.size() + suffix.size() || !file.starts_with(prefix) || !file.ends_with(suffix))
      continue;
    if (!entry.is_regular_file(ec)) continue;
    const std::string path = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    const auto text = platform::fs::read_file(entry.path());
    const auto parsed = text ? platform::json::parse(*text) : std::nullopt;
    if (!parsed || !parsed->is_object()) continue;
    const std::string name = platform::json::text_of(*parsed, "name");
    if (!name.empty()) out.emplace_back(path, name);
    // Until the relay is told a new name, the account holds the old one there.
    const std::string on_relay = platform::json::text_of(*parsed, "relay_name");
    // An agent renamed while offline gives two entries, so neither name counts as free.
    if (!on_relay.empty() && on_relay != name) out.emplace_back(path, on_relay);
  }
  return out;
}

}  // namespace corvane::ovix
