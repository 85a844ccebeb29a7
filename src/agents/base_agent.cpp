/*
 * Runs an agent's plain model calls, counts its finished tasks, and decides which permissions a
 * turn may use. A model call picks its client first and reports a missing one in the returned
 * value instead of throwing. A permission check has two stages that must both pass: check_with
 * tests the agent the turn speaks for, then starters_hold tests the other agents that started it.
 * Both stages use permission_manager_, which is set at construction, and without it the first
 * stage already refuses. Skill names reach this system through get_skill_permission, which turns a
 * name into the permission to ask for.
 */
#include "agents/base_agent.hpp"

#include "core/config.hpp"
#include "platform/logger.hpp"
#include "platform/process_view.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "llm/llm_client.hpp"
#include "tools/skill_registry.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::agents {

std::shared_ptr<data::PermissionManager> get_permission_manager() {
  return platform::ProcessView<data::PermissionManager>::get();
}

// Read twice by get_skill_permission, first for an equal name and then for a prefix. In the prefix
// pass the first matching row wins, so a longer key that begins with a shorter one has to stand
// above it if their permissions differ.
const std::vector<SkillPermissionRule> SKILL_PERMISSION_MAP = {
    {"shell", "execution"},
    {"python", "execution"},
    {"code", "execution"},
    {"file_read", "file_read"},
    {"file_write", "file_write"},
    {"read_file", "file_read"},
    {"write_file", "file_write"},
    {"save_file", "file_write"},
    {"file_send", "file_read"},
    {"web_search", "network"},
    {"search", "network"},
    {"read_url", "network"},
    {"fetch_url", "network"},
    {"stealth-browser", "network"},
    {"browser-", "network"},
    {"media_play", "network"},
    {"send_private_message", "local_comm"},
    {"group_chat", "local_comm"},
    {"send_group_message", "local_comm"},
    {"ovix-", "remote_comm"},
    {"gui-", "execution"},
};

// Counts the characters of the current segment and resets the count at each slash. "main/helper_2"
// passes; "/a" and "a//b" fail at a slash with a zero count, and ".." fails because a dot is not
// an allowed character.
bool is_valid_agent_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t segment = 0;
  for (char c : path) {
    if (c == '/') {
      if (segment == 0) return false;
      segment = 0;
      continue;
    }
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
    ++segment;
  }
  // A trailing slash leaves the count at zero, so "a/" is refused here.
  return segment > 0;
}

// Only config gets a default. The other pointers stay null when not given, so code that uses them
// has to test them first.
BaseAgent::BaseAgent(AgentDeps deps)
    : llm(std::move(deps.llm)),
      memory(std::move(deps.memory)),
      executor(std::move(deps.executor)),
      skills(std::move(deps.skills)),
      task_queue(std::move(deps.task_queue)),
      config(deps.config ? std::move(deps.config) : std::make_shared<core::AppConfig>()),
      config_broadcaster(std::move(deps.config_broadcaster)),
      permission_manager_(std::move(deps.permissions)) {}

BaseAgent::~BaseAgent() = default;

std::string BaseAgent::build_system_prompt() const { return "You are " + name + ", " + description + "."; }

std::shared_ptr<llm::LLMClient> BaseAgent::model_client(const RequestOverrides& overrides) const {
  if (overrides.llm()) return overrides.llm();
  return llm;
}

// An unsuccessful response is logged and still returned, so callers must look at success. The
// coroutine holds overrides by reference, so the request must stay alive until the task has read
// it.
platform::Task<llm::LLMResponse> BaseAgent::call_llm(const RequestOverrides& overrides,
                                                      std::vector<llm::Message> messages,
                                                      llm::ChatOptions options) {
  auto client = model_client(overrides);
  if (!client) co_return llm::LLMResponse::failure("LLM client not initialized");
  llm::LLMResponse response = co_await client->chat(std::move(messages), std::move(options));
  if (!response.success) platform::get_logger(logger_name())->error("{} LLM call failed: {}", name, response.error);
  co_return response;
}

platform::Task<llm::LLMResponse> BaseAgent::call_llm(const RequestOverrides& overrides,
                                                      std::vector<llm::Message> messages) {
  return call_llm(overrides, std::move(messages), llm::ChatOptions{});
}

// Failure to find a client comes back as an object with an "error" key, so callers test for that
// key as well as for their required fields.
platform::Task<Json> BaseAgent::call_llm_json(const RequestOverrides& overrides, std::vector<llm::Message> messages,
                                               std::vector<std::string> required_fields) {
  auto client = model_client(overrides);
  // Plain statements only: g++ 12 miscompiles braced JSON and co_return
  // co_await of a JSON value in coroutines.
  Json result = Json::object();
  if (!client) {
    result["error"] = "LLM client not initialized";
    co_return result;
  }
  // The one-attempt JSON call, spelled out: the client's chat_json wrapper
  // returns its value through `co_return co_await`, which g++ 12 breaks.
  llm::ChatOptions options;
  options.response_format = Json::object();
  options.response_format["type"] = "json_object";
  result = co_await client->chat_json_strict(std::move(messages), std::move(required_fields), 1, std::move(options));
  co_return result;
}

// Every call raises the total and exactly one of the other two counters, which keeps total_tasks
// equal to success plus failed.
void BaseAgent::update_stats(bool ok) {
  ++total_tasks_;
  if (ok) {
    ++success_;
  } else {
    ++failed_;
  }
}

Json BaseAgent::get_stats() const {
  return Json{{"total_tasks", total_tasks_}, {"success", success_}, {"failed", failed_}};
}

// Must name the same agent that check_with tests, because starters_hold uses this key to leave
// that agent out of the starters.
std::string BaseAgent::permission_key(const RequestOverrides& overrides) const {
  if (auto path = overrides.speaking_agent_path()) return *path;
  return name;
}

// Tests run from cheap to costly: path form, manager present, agent known, and last the manager's
// own verdict. log_refusal switches the warnings here and also selects which of the manager's two
// calls gives that verdict.
bool BaseAgent::check_with(const RequestOverrides& overrides, const std::string& permission, bool log_refusal) {
  const auto& pm = permission_manager_;
  auto path = overrides.speaking_agent_path();
  auto log = platform::get_logger(logger_name());
  if (path) {
    // A turn that speaks for an agent gets that agent's rights and nothing
    // more; an agent nobody can identify gets none.
    if (!is_valid_agent_path(*path)) {
      if (log_refusal) log->warn("[Permission] Unknown agent '{}', '{}' denied", *path, permission);
      return false;
    }
    if (!pm) {
      if (log_refusal) log->warn("[Permission] No permission manager, '{}' denied for '{}'", permission, *path);
      return false;
    }
    // The existence test applies only when the manager has an agent storage. A lookup that throws
    // leaves known false, so an unreadable store refuses the permission.
    if (auto storage = pm->agent_storage()) {
      bool known = false;
      try {
        known = storage->exists(*path);
      } catch (const std::exception& e) {
        log->debug("Agent lookup for '{}' failed: {}", *path, e.what());
      }
      if (!known) {
        if (log_refusal) log->warn("[Permission] Unknown agent '{}', '{}' denied", *path, permission);
        return false;
      }
    }
    return log_refusal ? pm->require_permission(*path, permission) : pm->check_permission(*path, permission);
  }
  // No agent path in the request: the agent is checked under its own name, which needs neither the
  // path form nor an entry in the storage.
  if (!pm) {
    if (log_refusal) log->warn("[Permission] No permission manager, '{}' denied for '{}'", permission, name);
    return false;
  }
  return log_refusal ? pm->require_permission(name, permission) : pm->check_permission(name, permission);
}

bool BaseAgent::check_permission(const RequestOverrides& overrides, const std::string& permission) {
  return check_with(overrides, permission, false) && starters_hold(overrides, permission, false);
}

bool BaseAgent::require_permission(const RequestOverrides& overrides, const std::string& permission) {
  return check_with(overrides, permission, true) && starters_hold(overrides, permission, true);
}

// Keeps a turn from lending its agent's rights to whoever started it. If agent A holds "network"
// and B started A's turn without holding it, the answer is false. With no other starters the loop
// does not run and the result is true.
bool BaseAgent::starters_hold(const RequestOverrides& overrides, const std::string& permission, bool log_refusal) {
  const tools::TurnStarters others =
      tools::starters_besides(overrides.request.started_by, permission_key(overrides));
  for (const auto& starter : others) {
    if (data::agent_permission_granted(permission_manager_.get(), starter, permission)) continue;
    if (log_refusal)
      platform::get_logger(logger_name())
          ->warn("[Permission] '{}' denied: agent {}, which started this turn, does not hold it", permission, starter);
    return false;
  }
  return true;
}

// The returned function captures this as a plain pointer, so the agent must outlive every checker
// it hands out.
PermissionChecker BaseAgent::permission_checker(const RequestOverrides& overrides) {
  // The check keeps its own copy of the request's value: the dispatcher may
  // call it after the caller's context has moved on.
  return PermissionChecker{
      [this, ov = overrides](const std::string& permission) { return check_permission(ov, permission); }, name};
}

bool BaseAgent::skill_is_dangerous(const std::string& skill_name) const {
  if (!skills) return false;
  auto skill = skills->get(skill_name);
  return skill && skill->dangerous;
}

// Three steps, the first hit wins: equal name, prefix, then the registry's dangerous flag.
// "browser-click" equals no key but begins with "browser-", so it needs "network", and its
// dangerous flag is not looked at.
std::optional<std::string> BaseAgent::get_skill_permission(const std::string& skill_name) const {
  for (const auto& rule : SKILL_PERMISSION_MAP) {
    if (skill_name == rule.key) return std::string(rule.permission);
  }
  for (const auto& rule : SKILL_PERMISSION_MAP) {
    if (skill_name.starts_with(rule.key)) return std::string(rule.permission);
  }
  if (skill_is_dangerous(skill_name)) return std::string(DANGEROUS_SKILL_REQUIRED_PERMISSION);
  return std::nullopt;
}

}  // namespace corvane::agents
