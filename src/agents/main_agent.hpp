#pragma once
// The main agent: the system's one conversation loop. It composes the system
// message, replays the session's history, calls the model with the tool
// schemas, runs each requested tool through the dispatcher, feeds the results
// back and repeats until the model answers without tool calls, the user stops
// the run, the model call fails or the iteration limit is reached.
//
// One object serves every session. Everything that belongs to one turn (task
// id, counters, plan, sent files, messages, execution events, the model
// window) is kept per run or per session, so interleaved turns never change
// each other's state.
//
// Work a turn leaves behind (the session's memory summary) runs in the
// agent's task group; stop() ends it and the dispatcher's, and waits.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/base_agent.hpp"
#include "agents/remote_desktop.hpp"
#include "data/agent_chat_store.hpp"
#include "llm/message.hpp"
#include "llm/tool_list.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"

namespace corvane::platform {
class Clock;
}
namespace corvane::data {
class AgentStorage;
struct SessionMessageEntry;
}  // namespace corvane::data
namespace corvane::tools {
class Skill;
class ToolDispatcher;
}

namespace corvane::agents {

class ContextBuilder;
class MemoryAgent;
class MessageQueueManager;
class ToolAgent;
class FrameSink;

// Arguments of one streamed or plain turn.
struct TurnArgs {
  std::string agent_name = "assistant";
  std::string agent_description = "generalAIassistant";
  std::string agent_override_prompt;
  AgentEventCallback stream_callback;
  FrameSink* stream_response = nullptr;
  DeltaCallback text_delta_callback;
  std::string agent_path;
};

// Test seams; production defaults when left empty.
struct MainAgentOptions {
  platform::Clock* clock = nullptr;        // retry pauses
  std::filesystem::path data_dir;          // agents.db, uploads; default: the configured data folder
  std::filesystem::path uploads_dir;       // where earlier images are looked up; default: data_dir/uploads
  // Ovix connection state of an agent key; default: never connected.
  std::function<bool(const std::string& agent_key)> ovix_connected;
  // Display name of a department path; the path itself when unset or empty.
  std::function<std::string(const std::string& dept_path)> department_name;
  // The newest private messages (at most 5) an agent sent or received, for
  // the inbox of its permission hint; none when unset.
  std::function<std::vector<data::AgentChatRecord>(const std::string& agent_path)> private_messages;
  // The remote-desktop manager, for the system message's hint while it runs; no hint when unset.
  VNCManagerProvider remote_desktop;
  // The agents' message queues (the owner's manager): messages queued for a
  // running turn are taken in between its steps. Unset: no queue is read.
  std::shared_ptr<MessageQueueManager> queues;
};

// Name of a session's knowledge note file (without ".md").
std::string note_file_name(const std::string& session_id);

class MainAgent : public BaseAgent {
 public:
  static const std::string SYSTEM_PROMPT;
  static constexpr std::size_t kMaxExecEvents = 500;
  static constexpr int kMaxModelAttempts = 5;

  MainAgent(AgentDeps deps = {}, std::shared_ptr<ToolAgent> tool_agent = nullptr,
            std::shared_ptr<MemoryAgent> memory_agent = nullptr,
            std::shared_ptr<tools::SkillRegistry> skill_registry = nullptr, MainAgentOptions options = {});
  ~MainAgent() override;

  std::shared_ptr<ToolAgent> tool_agent;
  std::shared_ptr<MemoryAgent> memory_agent;
  std::shared_ptr<tools::SkillRegistry> skill_registry;
  std::shared_ptr<tools::ToolDispatcher> dispatcher;
  std::shared_ptr<ContextBuilder> context_builder;
  // Running contexts of turns that entered through process (the web server
  // adds and removes its own around process_turn).
  std::map<std::string, AgentContext*> active_contexts;
  std::set<std::string> cancelled_sessions_;
  std::int64_t agent_id = 1;

  void init_context_builder(std::shared_ptr<data::MemoryManager> memory_manager = nullptr,
                            std::shared_ptr<tools::SkillRegistry> registry = nullptr,
                            std::optional<std::string> knowledge_base_dir = std::nullopt,
                            std::optional<long long> context_window = std::nullopt,
                            std::optional<long long> max_message_chars = std::nullopt);

  // ---- entries
  platform::Task<AgentContext> process(AgentContext context) override;
  platform::Task<AgentContext> process(AgentContext context, AgentEventCallback stream_callback);
  // Runs one turn over `context` in place.
  platform::Task<void> process_turn(AgentContext& context, TurnArgs args);

  // Puts a text into the running turn of a session (next iteration); false
  // when no turn of that session is running.
  // `origin`: the agents whose text it is (empty: a person's); `ticket`: the
  // number its sender follows it by (InjectedText::ticket).
  bool inject_message(const std::string& session_id, const std::string& text, std::vector<std::string> origin = {},
                      std::uint64_t ticket = 0);

  // Cancels the background work turns left (memory summaries) and the
  // dispatcher's, and waits until it has ended; later turns start none.
  platform::Task<void> stop();

  // ---- tools and events
  platform::Task<std::vector<Json>> get_tools(std::string agent_path = "");
  // What an agent's own settings add to its tool list: its enabled tools (a
  // JSON array of names, empty for all) and its remote_comm right.
  struct TurnToolSettings {
    std::string enabled_tools;
    bool remote_comm = true;
  };
  // The tool schemas offered to an agent's turns as one JSON array (null when
  // none). Built once per agent and per version of what decides it (the
  // skills, the agent's enabled tools, its remote_comm right) and shared by
  // every turn until one of them changes. The agent's record and right are
  // read on the worker pool.
  platform::Task<std::shared_ptr<const Json>> turn_tools(std::string agent_path = "");
  // The same from settings already read.
  std::shared_ptr<const Json> turn_tools(const std::string& agent_path, const TurnToolSettings& settings);
  // The same list as the model client takes it (its request text is written
  // once for every turn that offers it).
  platform::Task<std::shared_ptr<const llm::ToolList>> turn_tool_list(std::string agent_path = "");
  std::shared_ptr<const llm::ToolList> turn_tool_list(const std::string& agent_path, const TurnToolSettings& settings);
  // Reads those settings (blocking: on the worker pool).
  TurnToolSettings read_turn_tool_settings(const std::string& agent_path);
  // How many tool lists turn_tools has built so far.
  std::size_t tool_list_builds() const { return tool_list_builds_; }
  // Execution events of a session's current (or last) turn, oldest first.
  void add_exec_event(const std::string& session_id, const std::string& event_type, const Json& data);
  std::vector<Json> get_execution_events(const std::string& session_id) const;
  void clear_execution_events(const std::string& session_id);
  std::string build_permission_hint(const std::string& agent_key);

  // ---- history
  // A replayed user message's metadata: the notes naming the files its row
  // holds ("[Attached: <name> (<path>)]", one a line), which the replay puts
  // after its text, and their stored places.
  static constexpr const char* kRowAttached = "attached";
  static constexpr const char* kRowAttachedPaths = "attached_paths";
  std::vector<llm::Message> build_conversation_history(const AgentContext& context, const std::string& task_id);
  std::optional<llm::Message> reconstruct_multimodal_message(const data::SessionMessageEntry& entry) const;
  static std::vector<llm::Message> compress_tool_call_loop(const std::vector<llm::Message>& history,
                                                            std::size_t max_consecutive = 10);
  // Appends the newest history that fits 35% of the window (in characters);
  // a user message's attachment notes follow its text, after any cut.
  static std::size_t replay_history(std::vector<llm::Message>& messages, const std::vector<llm::Message>& history,
                                     long long context_window, const std::string& task_id);
  static long long estimate_messages_tokens(const std::vector<llm::Message>& messages);
  platform::Task<std::vector<llm::Message>> smart_compress_messages(const RequestOverrides& overrides,
                                                                     std::vector<llm::Message> messages,
                                                                     double target_ratio = 0.3,
                                                                     std::string task_id = "");
  // Adds the user's message to the session's index entry, filed under the
  // memory number of the agent whose session it is (worker threads only;
  // failures are logged, never thrown).
  static void write_session_index(data::MemoryManager& memory, std::int64_t agent_number,
                                  const std::string& session_id, const std::string& user_msg);

  // ---- task summary, memory merge, knowledge notes
  platform::Task<std::string> generate_task_summary(std::vector<llm::Message> messages, std::string task_id);
  platform::Task<std::optional<std::string>> merge_duplicate_memory(Json old_memory, std::string new_content,
                                                                     const AgentContext& context,
                                                                     std::string task_id);
  platform::Task<bool> save_knowledge_to_base(std::string content, std::string session_id, std::string task_id,
                                               const RequestOverrides& overrides = RequestOverrides());

  // ---- loop pieces
  platform::Task<Json> execute_tool(std::string tool_name, std::string parms_str, std::int64_t timeout,
                                        AgentContext& context, std::string task_id,
                                        AgentEventCallback stream_callback, std::vector<Json>* sent_files,
                                        std::string agent_path, bool timeout_given = false);
  platform::Task<void> check_and_handle_interrupt(AgentContext& context, std::string task_id,
                                                   AgentEventCallback stream_callback, std::string agent_path);
  static platform::Task<void> emit_turn_event(std::string event_type, Json data,
                                             const AgentEventCallback& stream_callback);

  // The failure text a finally failed model call ends the turn with.
  static std::string failure_text(const std::string& error, int attempts, bool has_images,
                                  const std::string& model_name);
  static bool is_retryable(const std::string& error);

  platform::Clock& clock() const;

 protected:
  const char* logger_name() const override { return "corvane.agent.main"; }

 private:
  struct Run;
  platform::Task<void> process_turn_steps(AgentContext& context, std::string task_id, TurnArgs args);
  // The steps of a turn.
  std::string compose_system_message(const Run& run, const AgentContext& context, const TurnArgs& args,
                                     const std::vector<llm::Message>& history, long long window);
  platform::Task<std::optional<llm::LLMResponse>> call_model_with_retries(Run& run, AgentContext& context,
                                                                          const TurnArgs& args,
                                                                          std::shared_ptr<const llm::ToolList> tools);
  platform::Task<void> finish_turn(const Run& run, AgentContext& context);
  // Adds the texts handed to the running turn to its messages, storing those
  // that have no row yet as the session's user rows.
  platform::Task<void> take_injected(Run& run, AgentContext& context);
  // Keeps the reply in the turn's messages before a round that answers texts
  // handed in after it.
  platform::Task<void> continue_after_reply(Run& run, const TurnArgs& args, const std::string& reply);
  platform::Task<void> run_tool_calls(Run& run, AgentContext& context, const llm::LLMResponse& response,
                                      const TurnArgs& args);
  // Stores one assistant record of the turn; the store runs on the worker pool.
  platform::Task<std::string> write_record(const Run& run, const AgentContext& context, std::string content,
                                           std::string key, double importance, Json metadata = Json());
  // Stores the turn's final reply and its session index entry in one job on
  // the worker pool, and reads the kept count finish_turn needs there too.
  platform::Task<void> write_reply(Run& run, const AgentContext& context, std::string reply);
  std::filesystem::path data_dir() const;
  std::shared_ptr<data::AgentStorage> storage();

  MainAgentOptions options_;
  // When the permission hint last read the private inbox (epoch seconds):
  // at most once a minute for the whole object.
  std::mutex inbox_mu_;
  double last_inbox_check_ = 0;
  std::string private_inbox(const std::string& agent_key);
  // Execution events by session: runs of one session never overlap.
  struct EventLog {
    std::deque<Json> events;
    std::int64_t counter = 0;
  };
  std::map<std::string, EventLog> exec_events_;
  // Tool schemas of the table and the skills, rebuilt when the registry's
  // content changes.
  std::vector<std::shared_ptr<tools::Skill>> tools_signature_;
  std::vector<Json> tools_cache_;
  // Per agent path: the version its list was built for, and the list.
  struct AgentTools {
    std::string version;
    std::shared_ptr<const llm::ToolList> tools;
  };
  std::map<std::string, AgentTools> agent_tools_;
  std::size_t tool_list_builds_ = 0;
  std::shared_ptr<data::AgentStorage> storage_;
  bool storage_tried_ = false;
  // Last member: background work ends before the state it uses goes.
  platform::TaskGroup background_{"main agent"};
};

}  // namespace corvane::agents
