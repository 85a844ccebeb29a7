#include "tools/executor/command_reruns.hpp"

#include "core/utils.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::tools {

namespace {

std::string started_time(const data::CommandRun& run) {
  return core::format_config_time(platform::time::from_epoch_seconds(run.started_at), "%Y-%m-%d %H:%M:%S");
}

std::string shown_command(const std::string& code) {
  return platform::text::truncate(platform::text::strip(code), 300);
}

}  // namespace

std::string rerun_notice(const std::vector<data::CommandRun>& earlier) {
  if (earlier.empty()) return {};
  std::string out =
      "[Taken up again after an interruption of the service. The interrupted attempt of this work had already "
      "started the commands below, so their effects may have happened already (a file written, a message sent). "
      "They are not run again: check what they did instead, and run one again only when the user asks for it.\n";
  for (const auto& run : earlier)
    out += "- " + started_time(run) + " `" + shown_command(run.command) + "` (" +
           (run.state == "finished" ? "it ended" : "cut off by the interruption") + ")\n";
  out += "]";
  return out;
}

namespace {

// `code` with every run of blanks (spaces, tabs, line breaks) made one
// space, and none at the ends.
std::string collapsed(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  bool gap = false;
  for (char c : code) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Whether a character continues a word of a command line (a name, a
// number, a path): a command found inside another is taken as run there
// only where it does not merely begin or end inside such a word ("ls" in
// "false" is no run of ls).
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/' || static_cast<unsigned char>(c) >= 0x80;
}

// Whether `line` runs `command` as part of it: its whole text, at word
// bounds, both with their blanks collapsed.
bool runs_within(const std::string& line, const std::string& command) {
  if (command.empty()) return false;
  for (std::size_t at = line.find(command); at != std::string::npos; at = line.find(command, at + 1)) {
    const std::size_t end = at + command.size();
    const bool starts = at == 0 || !word_char(command.front()) || !word_char(line[at - 1]);
    const bool ends = end == line.size() || !word_char(command.back()) || !word_char(line[end]);
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> started_before(const std::vector<data::CommandRun>& earlier, const std::string& code) {
  // The command the interruption cut off is not run again on its own, nor
  // inside a longer command line; one that ended only as the same command
  // (`ls -la | wc -l` still runs after an `ls` that ended).
  const std::string wanted = collapsed(code);
  for (const auto& run : earlier) {
    const std::string before = collapsed(run.command);
    if (run.state == "finished" ? wanted != before : !runs_within(wanted, before)) continue;
    return "Not run again: the interrupted attempt of this work already started this command at " + started_time(run) +
           ", before the service restarted, so its effects may have happened already. Check what it did instead; "
           "only the user can ask for it to run again.";
  }
  return std::nullopt;
}

}  // namespace corvane::tools
