#pragma once
// The tool sub-agent: one piece of hands-on work per call (given code, a given
// skill, or what the model chooses from a plain request), reported as a JSON
// result in the context's working memory under "tool_result". A second call
// on a context that already holds a result asks the model to analyse it. The
// main agent runs tools through the dispatcher instead; this agent is offered
// to the application.

#include <string>
#include <vector>

#include "agents/base_agent.hpp"
#include "platform/json.hpp"

namespace corvane::agents {

class ToolAgent : public BaseAgent {
 public:
  static const std::string SYSTEM_PROMPT;

  explicit ToolAgent(AgentDeps deps = {});

  // Never fails: every failure ends as {"success": false, "error": ...}.
  platform::Task<AgentContext> process(AgentContext context) override;

  // The last `limit` entries, oldest first.
  std::vector<Json> get_execution_log(std::size_t limit = 50) const;
  void clear_execution_log() { execution_log_.clear(); }

  platform::Task<Json> execute_direct(const AgentContext& context);
  platform::Task<Json> call_skill_direct(const AgentContext& context);
  platform::Task<Json> auto_execute(const AgentContext& context);
  platform::Task<Json> analyze_result(const AgentContext& context, Json previous);
  platform::Task<Json> run_code(std::string language, std::string code, const RequestOverrides& overrides);
  platform::Task<Json> invoke_skill(std::string skill_name, Json params, const AgentContext& context);

 protected:
  const char* logger_name() const override { return "corvane.agent.tool"; }

 private:
  std::vector<Json> execution_log_;
};

}  // namespace corvane::agents
