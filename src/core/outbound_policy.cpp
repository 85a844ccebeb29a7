#include "core/outbound_policy.hpp"

#include <exception>

namespace corvane::core {

platform::outbound::Policy outbound_policy(const SearchConfig& search) {
  platform::outbound::Policy p;
  p.allow_private = search.allow_private_addresses;
  p.private_hint = kPrivateAddressHint;
  return p;
}

platform::outbound::Policy outbound_policy() {
  try {
    if (auto cfg = get_config().config_ptr()) return outbound_policy(cfg->search);
  } catch (const std::exception&) {
  }
  return outbound_policy(SearchConfig());
}

}  // namespace corvane::core
