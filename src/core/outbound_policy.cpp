/*
 * Turns the `search` section into the policy that outbound requests are held to. The overload
 * without arguments reads the live configuration and passes its section to the other one, or a
 * default section when there is none.
 */
#include "core/outbound_policy.hpp"

#include <exception>

namespace corvane::core {

platform::outbound::Policy outbound_policy(const SearchConfig& search) {
  platform::outbound::Policy p;
  p.allow_private = search.allow_private_addresses;
  p.private_hint = kPrivateAddressHint;
  p.max_download_bytes = download_limit_bytes(search);
  return p;
}

std::size_t download_limit_bytes(const SearchConfig& search) {
  // An unusable value (the validator refuses it) falls back to the default.
  const std::int64_t mb = search.max_download_mb > 0 && search.max_download_mb <= 1024 ? search.max_download_mb
                                                                                     : SearchConfig().max_download_mb;
  // Shifting by 20 turns MiB into bytes: the largest accepted value, 1024, gives 1073741824.
  return static_cast<std::size_t>(mb) << 20;
}

platform::outbound::Policy outbound_policy() {
  try {
    // A null configuration and a std::exception both end at the defaults below.
    if (auto cfg = get_config()->config_ptr()) return outbound_policy(cfg->search);
  } catch (const std::exception&) {
  }
  return outbound_policy(SearchConfig());
}

}  // namespace corvane::core
