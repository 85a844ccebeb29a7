#pragma once
// The name an agent's account holds on the agent network: its name here as
// the one name rule takes it (data::network_registration_name).
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::app {

class CorvaneApp;

// The name agent `aid`'s account is to hold on the relay, given the name it
// keeps (`kept`; else the agent's name in the registry): that name where the
// rule takes it, else the name with the agent's number after it, else
// "Agent-<aid>"; the log says why a kept name was not used. Blocking: reads
// the registry and the identity files in `ovix_dir`.
std::string network_account_name(CorvaneApp& app, const std::filesystem::path& ovix_dir, const std::string& aid,
                                 std::optional<std::string> kept);

}  // namespace corvane::app
