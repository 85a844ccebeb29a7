#pragma once
// Shared by the local runners and the sandboxes; not part of the engine's interface.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tools/executor/engine_internal.hpp"

namespace corvane::tools {

struct ChildOutcome {
  platform::ProcessResult pr;
  bool timed_out = false;
  bool stopped = false;
  bool killed = false;  // a stop killed the child
  double elapsed = 0.0;
};

platform::Task<ChildOutcome> run_child_process(ExecutionEngine& engine, std::shared_ptr<ExecutionEngine::RunEntry> entry,
                                               std::mutex& runs_mu, platform::Clock& clock, const RunSpec& job,
                                               std::vector<std::string> argv, bool sliced, std::size_t output_cap);

ExecResult outcome_to_result(const ChildOutcome& o, const RunSpec& job);

[[noreturn]] void throw_cancelled();

}  // namespace corvane::tools
