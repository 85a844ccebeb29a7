#pragma once
// The memory sub-agent: one named memory action per call against the memory
// store (chat history and long-term memories). Before a turn the main agent
// asks it for relevant memories; after a reply it starts the rolling summary
// as a background task. Results go into the context's working memory.

#include <chrono>
#include <string>
#include <vector>

#include "agents/base_agent.hpp"
#include "platform/json.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::agents {

class MemoryAgent : public BaseAgent {
 public:
  static const std::string SUMMARY_PROMPT;
  // Two summaries of one session at least this far apart.
  static constexpr std::chrono::minutes kSummaryGap{5};

  // `clock` (not owned; the real clock when null) decides the summary gap.
  explicit MemoryAgent(AgentDeps deps = {}, platform::Clock* clock = nullptr);

  // Runs the action named by metadata "memory_action". Never fails: a failure
  // is logged and left in working memory as "memory_error".
  platform::Task<AgentContext> process(AgentContext context) override;

  // Memories by keyword and time point ("2025year3month", "2025-03",
  // "2025-1-15"); each {content, created_at, key, summary}.
  platform::Task<std::vector<Json>> recall_memory(std::string keyword = "", std::string time_point = "",
                                                  std::string session_id = "", long long limit = 5);

  // Start time a time point names ("YYYY-MM-DD 00:00:00"), or "" for none.
  static std::string recall_start_time(const std::string& time_point);

 protected:
  const char* logger_name() const override { return "corvane.agent.memory"; }

 private:
  platform::Task<void> save_conversation(AgentContext& ctx);
  platform::Task<void> get_context(AgentContext& ctx);
  platform::Task<void> save_progress(AgentContext& ctx);
  platform::Task<void> get_progress(AgentContext& ctx);
  platform::Task<void> search(AgentContext& ctx);
  platform::Task<void> summarize(AgentContext& ctx);
  platform::Task<void> record_error(AgentContext& ctx);
  platform::Task<void> save_preference(AgentContext& ctx);
  platform::Task<void> get_relevant(AgentContext& ctx);

  platform::Clock* clock_;
};

}  // namespace corvane::agents
