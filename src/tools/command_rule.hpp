#pragma once
// The command tool's first check of a command line: the programs and
// companion subcommands each capability covers (curl and ssh need the network
// right, cat the right to read files, rm the right to write them). Whatever
// runs a command line for an agent asks it, so a workflow's shell step is
// refused what the command tool is refused.

#include <functional>
#include <optional>
#include <string>

namespace corvane::tools {

// The refusal of `command` when it names a program of a capability `check`
// denies, or when `check` fails; nothing when it may run. Defined with the
// command tool (tool_dispatcher_command.cpp).
std::optional<std::string> command_capability_refusal(const std::string& command,
                                                      const std::function<bool(const std::string& capability)>& check);

}  // namespace corvane::tools
