#pragma once
// The names agents' accounts hold on the agent network, as their identity
// files keep them. Every change of an identity is written to its file at
// once, so the files are what the network shows; the name rule compares a
// new name with these beside the registry's (data/agent_names.hpp).
#include <filesystem>

#include "data/agent_names.hpp"

namespace corvane::ovix {

// Agent path and account name of every identity file in `ovix_dir` (the
// service's folder, OvixService::ovix_dir()) that holds a name, and beside it
// the name the relay still holds for the account when that differs (an agent
// renamed while offline, until its next connection tells the relay).
// Blocking: reads the files; an unreadable file is skipped.
data::NamesByAgent stored_network_names(const std::filesystem::path& ovix_dir);

}  // namespace corvane::ovix
