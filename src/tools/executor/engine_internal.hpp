#pragma once
// Pieces shared by the engine's source files; not part of its interface.

#include <string>

#include "tools/executor/execution_engine.hpp"

namespace corvane::tools {

struct ExecutionEngine::RunEntry {
  std::string exec_id;
  std::string owner;
  int pgid = 0;                   // 0 until the child runs
  bool cancel_requested = false;  // a stop reached this run
  bool killed = false;            // the stop already killed its child
  bool exited = false;
};

}  // namespace corvane::tools
