#pragma once
// Work a later start takes up again after a crash (a group task, a private
// message's wake-up) is told which commands its interrupted attempt had
// started, and a command such an attempt started is not run again: the
// same rule as for a backup model, which never runs again a tool that ran
// for the same request.

#include <optional>
#include <string>
#include <vector>

#include "data/command_records.hpp"

namespace corvane::tools {

// The note a rerun's turn gets before its text; empty when its earlier
// attempts started no command.
std::string rerun_notice(const std::vector<data::CommandRun>& earlier);

// Why `code` is not run again: an earlier attempt of the same work ran it
// (the same command), or the interruption cut it off (also inside a longer
// command line). Nothing when none did.
std::optional<std::string> started_before(const std::vector<data::CommandRun>& earlier, const std::string& code);

}  // namespace corvane::tools
