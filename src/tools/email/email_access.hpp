#pragma once
// What the `email` tool asks of the agent that calls it: sending reaches an
// outside server (the network right), and so does saving the settings that
// every later send uses; each attachment is a file read under the same rules
// as the document tools' reads.

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "tools/opened_file.hpp"
#include "tools/skill.hpp"

namespace corvane::tools::email {

// The refusal when the calling agent may not make this call; nothing when it
// may, or when the call brings no check (a caller acting on its own
// authority). Each attachment is opened once, relative paths taken from the
// agent's folder as the document tools take them, and judged by what was
// opened; in `params` it becomes {"path": the opened file's descriptor path,
// "name": its file name}, so the sender reads exactly the file that was
// allowed. `opened` keeps those files open until the send is done.
std::optional<std::string> caller_refusal(Json& params, const SkillCall& call,
                                          std::vector<OpenedFilePtr>& opened);

}  // namespace corvane::tools::email
