#pragma once
// The outbound guard's policy as the configuration sets it: the `search`
// section's `allow_private_addresses` opens private networks; nothing opens
// loopback or the other internal ranges.
#include "core/config.hpp"
#include "platform/outbound_guard.hpp"

namespace corvane::core {

// What refusals of private addresses tell the user.
inline constexpr const char* kPrivateAddressHint =
    "An administrator can allow private networks (a home network) by setting \"allow_private_addresses\" to true "
    "in the \"search\" section of config.json.";

platform::outbound::Policy outbound_policy(const SearchConfig& search);
// From the live configuration; the strict policy when it cannot be read.
platform::outbound::Policy outbound_policy();

}  // namespace corvane::core
