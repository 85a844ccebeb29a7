#pragma once
// The agent's own prompt for one chat turn: persona, organisation,
// departments and the snippets of its knowledge that fit the message.

#include <optional>
#include <string>
#include <utility>

#include "platform/json.hpp"

namespace corvane::org {

class OrgServices;

// (user message unchanged, agent prompt). `agent_cfg` is the agent's record in
// mirror form, or nothing (then the prompt is empty). Never throws: a failing
// step only leaves its part out.
std::pair<std::string, std::string> build_agent_chat_context(OrgServices& services, const std::string& agent_path,
                                                             const std::optional<Json>& agent_cfg,
                                                             const std::string& user_message);

}  // namespace corvane::org
