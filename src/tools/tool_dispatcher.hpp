#pragma once
// The single entry through which every tool call of a model reaches the
// system: the calling agent's tool list is checked, the call goes to one of
// the dispatcher's own handlers or, for any other name, to the skill registry,
// and a JSON result {success, output | error, ...} comes back. While a tool
// runs, handlers report to the user through dispatcher events handed to the
// turn's event sink and record what they offered in the turn's sent-file list.
// The private-message wake-up batches run in the dispatcher's task group,
// which stop() (and the destructor) ends.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"
#include "tools/opened_file.hpp"
#include "tools/request_context.hpp"

namespace corvane::llm {
class LLMClient;
}
namespace corvane::platform {
class Clock;
}
namespace corvane::core {
class ConfigManager;
}
namespace corvane::data {
class AgentStorage;
class MemoryManager;
}  // namespace corvane::data

namespace corvane::tools {

class ExecutionEngine;
class SkillRegistry;
class UploadsStore;
struct SkillCall;

// Receives dispatcher events {"type", "data"}; may throw (the failure is ignored).
using EventSink = std::function<void(const Json& event)>;
// The turn's list of file and media entries.
using SentFiles = std::vector<Json>;


// Tree-drawing lines of a folder (depth, item cap), as the context builder draws them.
using DirTreeBuilder =
    std::function<std::vector<std::string>(const std::filesystem::path& root, int max_depth, int max_items)>;

// Wakes the target agent on private messages (sender path, target path,
// text, and the agents whose input the sender's turns took); installed by
// the web server, which runs the target's turn with no more than the sender
// and each of those hold. Answers why the wake-up was not delivered (the
// limit of wake-ups between two agents), or nothing when the target's turn
// took it or it waits for the target.
using PrivateMessageCallback = std::function<platform::Task<std::string>(std::string from_agent, std::string to_agent,
                                                                         std::string message, TurnStarters origin)>;
// Why a wake-up of `to_agent` by `from_agent` would not be delivered now (the
// limit of wake-ups between two agents); nothing when it would.
using PrivateWakeRefusal =
    std::function<std::optional<std::string>(const std::string& from_agent, const std::string& to_agent)>;
// Whether an agent's own message queue holds a message it has not read yet.
using PendingMessageCheck = std::function<bool(const std::string& agent_path)>;
// Runs the Ovix network tool (params, task id, calling agent's path); installed
// by the application once the Ovix component is part of it.
using OvixToolRunner =
    std::function<platform::Task<Json>(Json params, std::string task_id, std::string agent_path)>;
// Whether the named agent holds a capability ("file_read", "local_comm", ...).
using AgentCapabilityCheck = std::function<bool(const std::string& agent_path, const std::string& capability)>;
// A capability check bound to one agent.
using CallerCheck = std::function<bool(const std::string& capability)>;

// What a check answered for each capability: granted or not, or the failure
// it threw (the check is then repeated as that failure).
struct CallerRights {
  std::map<std::string, bool, std::less<>> granted;
  std::map<std::string, std::string, std::less<>> failures;
  // In a turn other agents started: the capabilities the calling agent holds
  // but one of them lacks, with those agents (a refusal names them, not the
  // calling agent).
  std::map<std::string, TurnStarters, std::less<>> lacked_by_starters;
  // The capabilities a check of the call refused so far.
  std::shared_ptr<std::vector<std::string>> refused = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> refused_mutex = std::make_shared<std::mutex>();
};

struct ToolCall {
  std::string tool_name;
  Json params = Json::object();
  std::int64_t timeout = 120;  // seconds; the command tool's limit
  // The call's own "timeout" argument (which the agent loop takes out of the
  // arguments) set `timeout`: a skill that declares a "timeout" parameter of
  // its own gets it back as that argument.
  bool timeout_given = false;
  std::string task_id;
  EventSink stream_callback;          // empty: no events
  SentFiles* sent_files = nullptr;    // null: no list
  std::string agent_path;
  std::string agent_id;
  RequestContext request;
  // The calling agent's rights as read (on the worker pool) when the call
  // began; every check of the call answers from it. Null: each check reads
  // the rights itself.
  std::shared_ptr<const CallerRights> rights;
};

// The agent a call acts for, whose rights every check of the call asks about:
// its path, else its id, else the main agent "1".
std::string calling_agent(const ToolCall& call);

struct ToolDispatcherOptions {
  std::shared_ptr<ExecutionEngine> executor;
  std::shared_ptr<void> memory_agent;  // accepted, unused by any tool
  std::shared_ptr<SkillRegistry> skill_registry;
  // A check bound to one fixed agent, for embeddings that serve a single
  // agent; `agent_capability` takes precedence.
  std::optional<PermissionChecker> permission_checker;
  std::shared_ptr<llm::LLMClient> llm_client;
  std::shared_ptr<data::MemoryManager> memory_manager;
  std::string knowledge_base_dir;
  PrivateMessageCallback on_private_message;
  // Draws the knowledge folder's tree; empty: the tree tool fails.
  DirTreeBuilder dir_tree;

  // Agent registry for tool-list checks; null: opened on first need.
  std::shared_ptr<data::AgentStorage> agent_storage;
  // Uploads store; null: the process-wide one.
  std::shared_ptr<UploadsStore> uploads;
  // Further folders whose files command output markers may send.
  std::vector<std::filesystem::path> marker_roots;

  // Data folder of the group store (private messages, reminders); empty: the configured one.
  std::filesystem::path data_dir;
  // Clock of batch timers, reply polling and stored times; null: the system clock.
  platform::Clock* clock = nullptr;
  // Ends a reply wait when the waiting agent got a message of its own; empty: never.
  PendingMessageCheck has_pending_message;
  // Capability check by agent, asked for the calling agent of every call
  // (`calling_agent`); empty: the fixed permission checker decides, and with
  // neither nothing is checked.
  AgentCapabilityCheck agent_capability;
  // Where the data folder is; null: the process-wide configuration manager.
  std::shared_ptr<core::ConfigManager> config_mgr;
  // The Ovix tool; empty: the tool answers that it is not available.
  OvixToolRunner ovix_tool;
};

// Open wake-up batches per (sender, target) pair, shared with their timers.
struct PrivateMessageBatches;
std::shared_ptr<PrivateMessageBatches> make_private_message_batches();
// What became of a queued wake-up: why it was not delivered, once that is known.
struct PrivateWakeOutcome {
  std::optional<std::string> not_delivered;
};

class ToolDispatcher {
 public:
  explicit ToolDispatcher(ToolDispatcherOptions options = {});
  ~ToolDispatcher();

  platform::Task<Json> dispatch(ToolCall call);
  // Cancels the wake-up batches still waiting (their messages, and the
  // wake-ups their receivers are owed, stay stored) and waits until they
  // have ended.
  platform::Task<void> stop();
  // Wakes the receivers still owed a wake-up by an earlier run (one that
  // stopped before their turn was done), once `on_private_message` is set.
  void resume_pending_wakeups();

  // Hands one event to the sink; never fails.
  void emit_sse(const std::string& event_type, const Json& data, const EventSink& stream_callback) const;
  // Cached agent registry; null when it cannot be opened.
  std::shared_ptr<data::AgentStorage> get_storage();

  // Tool-list refusal text for the call, or nothing when the agent may use it.
  // Blocks on the agent registry: call it on the worker pool.
  static std::optional<std::string> check_enabled_tools(data::AgentStorage* storage, const std::string& tool_name,
                                                        const std::string& agent_path);

  // ---- handlers (each answers a JSON tool result) -------------------------------
  // The tool itself, once the call's rights are read and its mode is bound.
  platform::Task<Json> run_tool(const ToolCall& call);
  platform::Task<Json> exec_command(const ToolCall& call);
  platform::Task<Json> exec_file_send(const Json& params, const ToolCall& call);
  platform::Task<Json> exec_media(const std::string& tool_name, const Json& params, const ToolCall& call);
  // Offers each file a skill made; the failures, one line each.
  platform::Task<std::vector<std::string>> auto_send_skill_files(const std::vector<std::string>& files,
                                                                 const ToolCall& call);
  platform::Task<Json> exec_skill(const ToolCall& call);

  platform::Task<Json> exec_send_private_message(const ToolCall& call);
  platform::Task<Json> exec_set_reminder(const ToolCall& call);
  platform::Task<Json> exec_check_private_messages(const ToolCall& call);
  platform::Task<Json> exec_end_conversation(const ToolCall& call);
  // A save of memories or knowledge in a turn that took other agents' input
  // is refused (what they wrote never becomes the answering agent's own).
  std::optional<std::string> started_turn_refusal(const ToolCall& call, std::string_view what) const;
  platform::Task<Json> exec_save_memory(const ToolCall& call);
  platform::Task<Json> exec_recall_memory(const ToolCall& call);
  platform::Task<Json> exec_search_chat_history(const ToolCall& call);
  platform::Task<Json> exec_save_knowledge(const ToolCall& call);
  platform::Task<Json> exec_search_knowledge(const ToolCall& call);
  platform::Task<Json> exec_kb_list_dir(const ToolCall& call);
  platform::Task<Json> exec_kb_file_structure(const ToolCall& call);
  platform::Task<Json> exec_kb_read_file(const ToolCall& call);
  platform::Task<Json> exec_kb_glob_files(const ToolCall& call);
  platform::Task<Json> exec_kb_glob_content(const ToolCall& call);
  platform::Task<Json> exec_kb_doc_structure(const ToolCall& call);
  platform::Task<Json> exec_update_title(const ToolCall& call);
  platform::Task<Json> exec_ovix(const ToolCall& call);

  // The knowledge folder of the call: the request's, else the dispatcher's; empty: none.
  std::string get_kb_dir(const ToolCall& call) const;

  // Whether a file named by a command output marker may be sent for this call.
  bool marker_path_allowed(const std::filesystem::path& path, const ToolCall& call) const;

  // The capability check of the call's agent, for the engine and the skills
  // (it may throw; callers treat that as a refusal); empty when this
  // dispatcher checks nothing.
  CallerCheck caller_check(const ToolCall& call) const;
  // Whether the call's agent holds `capability`; a failing check refuses.
  bool permitted(const ToolCall& call, const std::string& capability) const;
  // The call as a skill sees it: its agent, its request and the agent's rights
  // (the document tools' path rules take it).
  SkillCall skill_call(const ToolCall& call) const;
  // The calling agent's own execution mode binds its commands, whatever way
  // the turn came in; in a turn other agents started, the sandbox unless
  // every one of them runs on this machine too; in one whose starters may
  // not reach the agent's files, their exchange folder is the call's working
  // folder (starter_reach.hpp; empty when it cannot be made), and its
  // commands run in the light sandbox. Blocking (reads the registry, makes
  // the folder): on the worker pool.
  void bind_execution_mode(data::AgentStorage* storage, ToolCall& call) const;

  std::shared_ptr<ExecutionEngine> executor;
  std::shared_ptr<void> memory_agent;
  std::shared_ptr<SkillRegistry> skills;
  std::optional<PermissionChecker> permission_checker;
  std::shared_ptr<llm::LLMClient> llm;
  std::shared_ptr<data::MemoryManager> memory_manager;
  std::string knowledge_base_dir;
  PrivateMessageCallback on_private_message;
  // Asked before a wake-up is queued; empty: every wake-up is queued.
  PrivateWakeRefusal private_wake_refusal;
  DirTreeBuilder dir_tree;
  PendingMessageCheck has_pending_message;
  AgentCapabilityCheck agent_capability;
  OvixToolRunner ovix_tool;

  // Data folder of the group store for this dispatcher's calls.
  std::filesystem::path messages_data_dir() const;

 private:
  // Queues a wake-up text for the pair, flushing a stale batch and starting
  // the batch timer; `wakeup_id`: the stored wake-up it delivers, kept in
  // the message database under `data_dir`.
  // Answers what becomes of the batch it joined.
  std::shared_ptr<PrivateWakeOutcome> queue_private_wakeup(const std::string& from_agent, const std::string& to_agent,
                                                           std::string text, const TurnStarters& origin,
                                                           const std::string& wakeup_id,
                                                           const std::filesystem::path& data_dir);
  // queue_private_wakeup for a sent message; a failure is logged and costs
  // only the wake-up (null then).
  std::shared_ptr<PrivateWakeOutcome> wake_message_target(const std::string& from_agent, const std::string& to_agent,
                                                          std::string wake_text, const TurnStarters& origin,
                                                          const std::string& wakeup_id,
                                                          const std::filesystem::path& data_dir);
  platform::Task<void> resume_pending_wakeups_task();

  const UploadsStore& uploads() const;
  // Copies a file the system chose (a skill's output, a command's marker,
  // a checked path) into the uploads store and offers it to the user.
  // `opened`: the file already opened and judged (sent from its descriptor);
  // null: the store opens `file_path` itself.
  platform::Task<Json> offer_file(const Json& params, const ToolCall& call, OpenedFilePtr opened = nullptr);

  std::shared_ptr<data::AgentStorage> storage_;
  bool storage_tried_ = false;
  std::shared_ptr<UploadsStore> uploads_;
  std::vector<std::filesystem::path> marker_roots_;
  std::filesystem::path data_dir_;
  platform::Clock* clock_;
  std::shared_ptr<PrivateMessageBatches> batches_;
  std::shared_ptr<core::ConfigManager> config_mgr_;
  // Last member: the batch tasks end before the state they use goes.
  platform::TaskGroup tasks_{"tool dispatcher"};
};

// Result helpers shared by the handlers.
Json tool_failure(std::string error);
Json tool_success(std::string output);

}  // namespace corvane::tools
