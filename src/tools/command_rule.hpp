#pragma once
// The command tool's first check of a command line: the programs and
// companion subcommands each capability covers (curl and ssh need the network
// right, cat the right to read files, rm the right to write them). Whatever
// runs a command line for an agent asks it, so a workflow's shell step is
// refused what the command tool is refused.
//
// The line is read as the shell reads it (shell_reading.hpp): the programs
// it runs are judged wherever they stand as a command, behind any quoting,
// escape or wrapper, and so are the arguments of every program that does
// more than print or search text, and the code handed to shells and
// interpreters. A program named only by an expansion ("$(printf cu)rl") is
// refused to an agent lacking any capability the check guards, since nobody
// can tell it from the text.
//
// For an agent whose commands run on this machine, the check binds the
// command lines its model writes, not the programs they start: an
// interpreter (python3 -c, perl -e) runs with everything the service's user
// may do. Only the sandbox binds programs.

#include <functional>
#include <optional>
#include <string>

namespace corvane::tools {

// The refusal of `command` when it names a program of a capability `check`
// denies, or when `check` fails; nothing when it may run. The refusal names
// the program ("... no network permission, ...: this command names `curl`, a
// network program").
std::optional<std::string> command_capability_refusal(const std::string& command,
                                                      const std::function<bool(const std::string& capability)>& check);

}  // namespace corvane::tools
