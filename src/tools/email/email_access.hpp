#pragma once
// What the `email` tool asks of the agent that calls it: sending reaches an
// outside server (the network right), and so does saving the settings that
// every later send uses; each attachment is a file read under the same rules
// as the document tools' reads.

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "tools/skill.hpp"

namespace corvane::tools::email {

// The refusal when the calling agent may not make this call; nothing when it
// may, or when the call brings no check (a caller acting on its own
// authority). The attachment paths in `params` are replaced by the absolute
// paths that were checked, relative ones taken from the agent's folder as the
// document tools take them, so the sender reads exactly what was allowed.
std::optional<std::string> caller_refusal(Json& params, const SkillCall& call);

}  // namespace corvane::tools::email
