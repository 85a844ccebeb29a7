/*
 * Turns a finished or refused run into the two forms its readers get. to_dict builds a capped JSON
 * map, while to_llm_message writes uncapped text with fenced output blocks. Both are const and
 * read the same fields, with success, timed_out and started deciding which parts appear.
 */
#include "tools/executor/exec_result.hpp"

#include <cmath>
#include <cstdio>

#include "core/utils.hpp"
#include "platform/text.hpp"

namespace corvane::tools {

namespace {

// Formats with a set number of decimals, so fixed(1.239, 2) gives "1.24". snprintf never writes
// past the buffer, and an extremely large value is cut short.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Strips the body first, so output made only of blanks adds neither a heading nor an empty fence.
void add_block(std::string& out, const char* heading, const std::string& body) {
  std::string t = platform::text::strip(body);
  if (t.empty()) return;
  out += "\n";
  out += heading;
  out += "\n```\n" + t + "\n```";
}

}  // namespace

Json ExecResult::to_dict() const {
  Json d = Json::object();
  d["success"] = success;
  // The note fits inside the limit, so the model's own cut at the same length
  // keeps it, and it names all the output, also what was drained unkept.
  const bool drained = metadata.is_object() && metadata.contains("stdout_total_bytes");
  d["stdout"] = core::truncate_to_fit(
      std_out, 30000, drained ? metadata["stdout_total_bytes"].dump() + " bytes" : std::string());
  d["stderr"] = core::truncate_str(std_err, 10000);
  if (started) d["exit_code"] = exit_code;
  d["error"] = core::truncate_str(error, 5000);
  // Scaling by 1000 before rounding keeps milliseconds: 1.23456 becomes 1234.56, then 1235, then
  // 1.235.
  d["execution_time"] = std::round(execution_time * 1000.0) / 1000.0;
  d["language"] = language;
  // Readers can index metadata as a map, because a value that is not an object is replaced by an
  // empty one.
  d["metadata"] = metadata.is_object() ? metadata : Json::object();
  if (timed_out) {
    d["timed_out"] = true;
    d["timeout_limit"] = timeout_limit;
  }
  return d;
}

std::string ExecResult::to_llm_message() const {
  std::string out;
  if (success) {
    out = "✅ Execution successful (elapsed: " + fixed(execution_time, 2) + "s)";
    add_block(out, "Output:", std_out);
    add_block(out, "Standard error:", std_err);
  } else if (timed_out) {
    out = "⏰ Execution timed out! Command was forcibly terminated after " + fixed(execution_time, 1) + "s";
    out += "\nTimeout limit: " + std::to_string(timeout_limit) + "s";
    add_block(out, "Output produced before timeout:", std_out);
    add_block(out, "Standard error:", std_err);
    out +=
        "\nPlease analyze the timeout cause. Possible reasons include:\n1. Command entered infinite loop or "
        "infinite wait\n2. Data volume far exceeds expectations\n3. Network request waiting for response too "
        "long\n4. Missing required input causing program to block\nPlease provide diagnostic conclusions and "
        "improvement suggestions.";
  } else if (!started) {
    // Tested after success and timed_out, so this text is reached only by a run that has neither
    // flag; no exit code is quoted, since no child produced one.
    out = "❌ Not run: " + error;
  } else {
    out = "❌ Execution failed (Exit code: " + std::to_string(exit_code) + ")";
    if (!error.empty()) out += "\nError: " + error;
    add_block(out, "Output:", std_out);
    add_block(out, "Standard error:", std_err);
  }
  return out;
}

}  // namespace corvane::tools
