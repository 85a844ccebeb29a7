#pragma once
// A tool call's arguments as they are kept and shown outside the call: in the
// session's stored tool-call rows (which memory and the chat-history search
// read), in the turn's events and in the execution log. Credential values are
// masked there: the workflow tool's secret value, the e-mail settings'
// password, and the credentials of an `admin-api` request body (every key
// `core::credential_fields` lists, and a secret route's value). The call
// itself still gets the arguments as the model gave them.
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace corvane::tools {

// `args` with every credential value replaced by "****"; `args` as it is for
// a tool that takes none.
Json shown_tool_arguments(std::string_view tool, const Json& args);

// The text form of the arguments as shown: `args_text` as it is for a tool
// that takes no credential; for one that does, the masked object's text, or a
// placeholder when the text is no object (its credential cannot be found).
std::string shown_tool_arguments_text(std::string_view tool, const Json& args, const std::string& args_text);

}  // namespace corvane::tools
