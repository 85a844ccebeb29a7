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

std::optional<std::string> started_before(const std::vector<data::CommandRun>& earlier, const std::string& code) {
  const std::string wanted(platform::text::strip(code));
  for (const auto& run : earlier) {
    if (platform::text::strip(run.command) != wanted) continue;
    return "Not run again: the interrupted attempt of this work already started this command at " + started_time(run) +
           ", before the service restarted, so its effects may have happened already. Check what it did instead; "
           "only the user can ask for it to run again.";
  }
  return std::nullopt;
}

}  // namespace corvane::tools
