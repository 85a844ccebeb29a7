#pragma once
// What every agent shares: the model calls (through the request's model client
// when it names one), the streamed model turn, and the permission checks for
// the agent whose turn is running.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_context.hpp"
#include "llm/message.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::llm {
class LLMClient;
class ToolList;
struct ChatOptions;
}  // namespace corvane::llm
namespace corvane::data {
class MemoryManager;
class PermissionManager;
class TaskQueue;
}  // namespace corvane::data
namespace corvane::tools {
class ExecutionEngine;
class SkillRegistry;
}  // namespace corvane::tools
namespace corvane::core {
struct AppConfig;
class ConfigBroadcaster;
}  // namespace corvane::core

namespace corvane::agents {

class FrameSink;

// The permission manager the program's owner installed (the application's
// permission component, through platform::ProcessView), or null. Agents do
// not read it: they check with the manager their deps hand them.
std::shared_ptr<data::PermissionManager> get_permission_manager();

// Skill name or name prefix -> permission it needs, in lookup order.
struct SkillPermissionRule {
  const char* key;
  const char* permission;
};
extern const std::vector<SkillPermissionRule> SKILL_PERMISSION_MAP;
inline constexpr const char* DANGEROUS_SKILL_REQUIRED_PERMISSION = "execution";

// Whether a text has the form of an agent path: segments of [0-9A-Za-z_-]
// joined by "/", none empty.
bool is_valid_agent_path(std::string_view path);

// Constructor arguments; every one optional.
struct AgentDeps {
  std::shared_ptr<llm::LLMClient> llm;
  std::shared_ptr<data::MemoryManager> memory;
  std::shared_ptr<tools::ExecutionEngine> executor;
  std::shared_ptr<tools::SkillRegistry> skills;
  std::shared_ptr<data::TaskQueue> task_queue;
  std::shared_ptr<core::AppConfig> config;
  std::shared_ptr<core::ConfigBroadcaster> config_broadcaster;
  // What every right of the agent's turns is checked with; without one
  // every right is refused.
  std::shared_ptr<data::PermissionManager> permissions;
};

using tools::PermissionChecker;

// Receives (full text so far, new piece).
using DeltaCallback = std::function<platform::Task<void>(const std::string& full, const std::string& delta)>;

class BaseAgent {
 public:
  explicit BaseAgent(AgentDeps deps = {});
  virtual ~BaseAgent();
  BaseAgent(const BaseAgent&) = delete;
  BaseAgent& operator=(const BaseAgent&) = delete;

  // Identity; subclasses set their own in their constructor.
  std::string name = "base_agent";
  std::string description = "Base agent";

  std::shared_ptr<llm::LLMClient> llm;
  std::shared_ptr<data::MemoryManager> memory;
  std::shared_ptr<tools::ExecutionEngine> executor;
  std::shared_ptr<tools::SkillRegistry> skills;
  std::shared_ptr<data::TaskQueue> task_queue;
  std::shared_ptr<core::AppConfig> config;  // never null: defaults when not given
  std::shared_ptr<core::ConfigBroadcaster> config_broadcaster;

  // Runs one request and hands the context back with the agent's results.
  virtual platform::Task<AgentContext> process(AgentContext context) = 0;
  virtual std::string build_system_prompt() const;

  // ---- model calls. The request's model client wins over the agent's own.
  std::shared_ptr<llm::LLMClient> model_client(const RequestOverrides& overrides) const;
  platform::Task<llm::LLMResponse> call_llm(const RequestOverrides& overrides, std::vector<llm::Message> messages,
                                             llm::ChatOptions options);
  platform::Task<llm::LLMResponse> call_llm(const RequestOverrides& overrides,
                                             std::vector<llm::Message> messages);
  platform::Task<Json> call_llm_json(const RequestOverrides& overrides, std::vector<llm::Message> messages,
                                      std::vector<std::string> required_fields = {});

  // One streamed model call forwarding text, reasoning and early tool starts
  // to `stream_response` (or the callbacks) while it gathers the whole reply.
  // Without a stream it is a plain call_llm. `settings` are further request
  // settings that override the built ones.
  // `tool_list`, when given and not empty, is offered instead of `tools` (its
  // text is written once for every call that offers it).
  platform::Task<llm::LLMResponse> call_llm_stream(const RequestOverrides& overrides,
                                                    std::vector<llm::Message> messages, Json tools = nullptr,
                                                    FrameSink* stream_response = nullptr,
                                                    DeltaCallback text_delta_callback = {},
                                                    DeltaCallback reasoning_delta_callback = {},
                                                    Json settings = Json::object(),
                                                    std::shared_ptr<const llm::ToolList> tool_list = nullptr);
  // Wire-object messages, passed on unchanged.
  platform::Task<llm::LLMResponse> call_llm_stream(const RequestOverrides& overrides, Json wire_messages,
                                                    Json tools = nullptr, FrameSink* stream_response = nullptr,
                                                    DeltaCallback text_delta_callback = {},
                                                    DeltaCallback reasoning_delta_callback = {},
                                                    Json settings = Json::object(),
                                                    std::shared_ptr<const llm::ToolList> tool_list = nullptr);

  llm::Message make_message(std::string role, Json content) const { return llm::Message(std::move(role), std::move(content)); }

  // ---- counters
  void update_stats(bool success);
  Json get_stats() const;

  // ---- permissions
  // The manager the agent was built with (AgentDeps::permissions), or null.
  const std::shared_ptr<data::PermissionManager>& permission_manager() const { return permission_manager_; }
  // Who is speaking in this request: the request's agent path, else this
  // agent's own name.
  std::string permission_key(const RequestOverrides& overrides) const;
  bool check_permission(const RequestOverrides& overrides, const std::string& permission);
  bool require_permission(const RequestOverrides& overrides, const std::string& permission);
  // The check bound to this request's speaking agent, for the dispatcher.
  PermissionChecker permission_checker(const RequestOverrides& overrides);
  // The permission a skill needs, or nullopt when it needs none.
  std::optional<std::string> get_skill_permission(const std::string& skill_name) const;

 protected:
  // Whether the registry marks that skill dangerous (false without a registry).
  bool skill_is_dangerous(const std::string& skill_name) const;
  // Logger of this agent kind.
  virtual const char* logger_name() const { return "corvane.agent"; }

 private:
  // Whether every agent that started the request's turn (other than the
  // agent it speaks for) holds the permission.
  bool starters_hold(const RequestOverrides& overrides, const std::string& permission, bool log_refusal);
  bool check_with(const RequestOverrides& overrides, const std::string& permission, bool log_refusal);

  std::shared_ptr<data::PermissionManager> permission_manager_;
  long long total_tasks_ = 0;
  long long success_ = 0;
  long long failed_ = 0;
};

}  // namespace corvane::agents
