#pragma once
// The outcome of one run of the execution engine, refusals included.

#include <cstdint>
#include <string>

#include "platform/json.hpp"

namespace corvane::tools {

struct ExecResult {
  bool success = false;
  std::string std_out;  // decoded as UTF-8, invalid bytes replaced
  std::string std_err;
  int exit_code = -1;   // minus the signal number for a child ended by a signal
  // false: refused or failed before anything ran (a guard, a missing right,
  // no sandbox); there is then no exit code to tell.
  bool started = true;
  std::string error;
  double execution_time = 0.0;  // seconds
  std::string language;
  std::string code;
  Json metadata = Json::object();
  bool timed_out = false;
  std::int64_t timeout_limit = 0;

  // Map form for tools and models: outputs capped (30000 / 10000 / 5000
  // characters), time rounded to 3 decimals, `code` left out, and no
  // `exit_code` when nothing ran.
  Json to_dict() const;
  // Text form for a model; no caps.
  std::string to_llm_message() const;
};

}  // namespace corvane::tools
