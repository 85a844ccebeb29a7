#pragma once
// One repair pass over a failed run: the error text is matched against known
// Python and shell error patterns; a few of them change the code (a misspelt
// name, open brackets, stray indentation, output encoding) or install a
// missing module, and run it once more. The others only log a hint.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/executor/execution_engine.hpp"

namespace corvane::tools {

struct AutoFixSettings {
  // Whether a missing module may be installed with the package installer; an
  // admin choice, off unless set. The agent must also hold "network".
  bool allow_install = false;
  // The package installer, looked up on the run's PATH.
  std::string installer = "pip";
};

class ExecutionAutoFixer : public AutoFixer {
 public:
  explicit ExecutionAutoFixer(AutoFixSettings settings = AutoFixSettings()) : settings_(std::move(settings)) {}

  platform::Task<std::optional<ExecResult>> fix(ExecutionEngine& engine, const ExecResult& failed,
                                                const RunSpec& job) override;

  platform::Task<std::optional<ExecResult>> auto_fix_python(ExecutionEngine& engine, const ExecResult& failed,
                                                            const RunSpec& job, const std::string& error_text);
  void auto_fix_shell(const RunSpec& job, const std::string& error_text) const;

  static const std::map<std::string, std::string>& COMMON_MISSPELLINGS();
  static const std::map<std::string, std::vector<std::string>>& SHELL_COMMAND_ALIASES();
  static const std::vector<std::string>& PYTHON_BUILTINS();

  static std::string extract_missing_module(const std::string& error_text);
  static std::string extract_command_name(const std::string& error_text);
  static std::optional<std::string> suggest_name_fix(const std::string& name);
  static std::size_t levenshtein_distance(const std::string& a, const std::string& b);
  static std::string fix_unclosed_brackets(const std::string& code);
  static std::string fix_indentation(const std::string& code);
  static std::string suggest_shell_alias(const std::string& command);

  // Whether running the code again repeats nothing but its failed start: the
  // traceback ends in a top-level statement that only imports, definitions
  // and comments precede, and the run printed nothing.
  static bool rerun_is_harmless(const std::string& code, const ExecResult& failed);

  AutoFixSettings& settings() { return settings_; }

 private:
  platform::Task<ExecResult> run_again(ExecutionEngine& engine, const ExecResult& failed, const RunSpec& job,
                                       std::string code, const char* id);

  AutoFixSettings settings_;
};

}  // namespace corvane::tools
