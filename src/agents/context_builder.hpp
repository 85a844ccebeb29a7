#pragma once
// The <context> block: one text per user message that tells the model who it
// is, which tools exist, what the host offers, the time, what it remembers,
// which tasks the user abandoned, what the knowledge folder holds, the recent
// conversation, the user's input, the task plan and warnings about the
// system's own folder. A token budget blanks low-priority sections so the
// block stays within 75% of the model's window.
//
// The builder holds configuration only and is shared by every session. It is
// synchronous and safe to call from any thread (the memory store gives each
// thread its own connection; the host facts are cached), so callers on the
// event loop may hand it to the worker pool.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.hpp"
#include "platform/json.hpp"

namespace corvane::platform {
class Clock;
}
namespace corvane::data {
class MemoryManager;
}
namespace corvane::tools {
class Skill;
class SkillRegistry;
}

namespace corvane::agents {

class HostProbe;
struct RequestOverrides;

// "&" "<" ">" '"' "'" as entities; empty in, empty out.
std::string xml_escape(std::string_view text);

// CJK ideographs (U+4E00..U+9FFF) count 1.3, every other character 0.35.
long long estimate_tokens(std::string_view text);

// Sections blanked by the budget, in the order they go.
const std::vector<std::string>& budget_crop_order();

// Folder change signature: "relpath:mtime" of the text-like files, sorted, "|"-joined.
std::string compute_dir_mtime(const std::filesystem::path& dir_path);

// Test seams and environment; every member has a production default.
struct ContextBuilderOptions {
  platform::Clock* clock = nullptr;          // time of the datetime section and of expiry checks
  std::function<std::string()> time_zone;    // IANA zone name; default: the configured zone
  std::shared_ptr<HostProbe> host;           // default: a probe of the builder's own over the real host
  std::filesystem::path data_dir;            // root of the working folders; default: the configured data folder
  std::optional<std::filesystem::path> program_root;  // default: the folder the program was built from
};

// Inputs of one build.
struct ContextInputs {
  std::string agent_name;
  std::string agent_description;
  std::string session_id;
  std::vector<llm::Message> conversation_history;
  std::string user_typed_text;
  std::string user_voice_text;
  std::string task_plan;
  std::optional<std::string> agent_override_prompt;
  std::string get_knowledge;  // accepted, unused
  std::string recall;
  std::string memory_context_prompt;
  // What the turn's own recall already found (the memory agent's, whose
  // lines `memory_context_prompt` holds): listed in <recall_memory> as they
  // are, instead of a search for `recall`.
  std::optional<std::vector<std::string>> recalled;
  std::optional<std::string> agent_path;
  // The request's own window and knowledge folder; they win over the shared
  // builder's fields so concurrent requests for different models stay apart.
  std::optional<long long> context_window;
  std::optional<std::string> knowledge_dir;
  // The agents whose input the turn takes besides its own agent: stored
  // rows of other agents' words are shown only where they are among them.
  std::vector<std::string> started_by;
  // Of those, the agents only a replayed record binds (not its starters).
  std::vector<std::string> bound_by_rows;

  // Takes the knowledge folder and the starters of a request's overrides.
  ContextInputs& with_overrides(const RequestOverrides& overrides);
};

struct ContextBlocks {
  std::string context;       // after the budget; what callers use
  std::string static_head;   // "<context>\n" + identity, tools, skill prompts, runtime
  std::string dynamic_tail;  // the other sections + "\n</context>"
};

class ContextBuilder {
 public:
  ContextBuilder(std::shared_ptr<data::MemoryManager> memory_manager = nullptr,
                 std::shared_ptr<tools::SkillRegistry> skill_registry = nullptr,
                 std::optional<std::string> knowledge_base_dir = std::nullopt, long long context_window = 200000,
                 long long max_message_chars = 10000, ContextBuilderOptions options = {});
  ~ContextBuilder();

  // Starts the host's version probes (python3, node) beside the caller, so a
  // later message sees the versions; the application calls it once its start
  // has settled. Without it the first section built starts them.
  void warm_host_probe() const;

  std::shared_ptr<data::MemoryManager> memory_manager;
  std::shared_ptr<tools::SkillRegistry> skill_registry;
  std::optional<std::string> knowledge_base_dir;
  std::atomic<long long> context_window;
  long long max_message_chars;
  std::optional<std::string> agent_knowledge_dir;

  ContextBlocks build_context(const ContextInputs& inputs) const;

  // ---- sections without a store
  std::string build_whomi(const std::string& agent_name, const std::string& agent_description,
                           const std::optional<std::string>& agent_override_prompt,
                           const std::optional<std::string>& agent_path,
                           const std::vector<std::string>& started_by = {},
                           const std::vector<std::string>& bound_by_rows = {}) const;
  std::string build_tools(const tools::SkillRegistry* registry) const;
  std::string build_skill_prompts(const tools::SkillRegistry* registry) const { return {}; }
  std::string build_runtime_env() const;
  std::string build_datetime() const;
  std::string build_user_input(const std::string& user_typed_text, const std::string& user_voice_text) const;
  std::string build_task_plan(const std::string& task_plan) const;
  std::string build_exec_warnings() const;
  std::optional<std::string> get_workspace_dir(const std::optional<std::string>& agent_path) const;
  std::string enforce_token_budget(std::string context_xml, double budget_ratio = 0.75,
                                    std::optional<long long> window = std::nullopt) const;

  // ---- memory, knowledge and dialog sections
  // `own_agent`: the memory-store number of an agent that sees only its own
  // memories (unset: the main agent, who sees them all). `recalled`: what
  // the turn's recall already found, listed instead of a search for `recall`.
  std::string build_memory(const std::string& recall, const std::string& memory_context_prompt,
                           std::optional<std::int64_t> own_agent = std::nullopt,
                           const std::vector<std::string>* recalled = nullptr) const;
  struct MemoryIndexEntry {
    std::string id, key, summary;
    double importance = 0.5;
    std::string content_brief, created_at, updated_at;
  };
  std::vector<MemoryIndexEntry> get_memory_index(std::optional<std::int64_t> own_agent = std::nullopt) const;
  std::string now_timestamp() const;
  std::string build_task_abandonment(const std::string& session_id) const;
  std::string build_knowledge(const std::optional<std::string>& request_knowledge_dir = std::nullopt) const;
  static std::string get_file_title(const std::filesystem::path& filepath);
  static std::vector<std::string> build_dir_tree(const std::filesystem::path& root_dir, int max_depth = 2,
                                                  int max_items = 50);
  // Other agents' user rows (besides `agent_path`, the main agent when
  // unset) are marked as theirs; a row that binds a turn (row_words) is left
  // out unless its writers are among `started_by`.
  std::string build_recent_summary(const std::string& session_id,
                                   const std::optional<std::string>& agent_path = std::nullopt,
                                   const std::vector<std::string>& started_by = {}) const;
  std::string build_recent_dialog_summary(const std::vector<llm::Message>& conversation_history,
                                           long long max_chars = 6000) const;
  std::string build_recent_dialog(const std::vector<llm::Message>& conversation_history, long long max_chars,
                                   const std::string& session_id = {}) const;
  struct DialogItem {
    std::string label, content, time;
  };
  std::string build_dialog_summary(const std::vector<DialogItem>& old_msgs, long long max_chars) const;
  static std::string trim_messages_from_start(const std::string& text, long long max_chars);

 private:
  platform::Clock& clock() const;
  std::string zone() const;
  std::string write_tools_section(const std::vector<Json>& schemas) const;
  // build_tools, shared: the kept section is not copied for each block.
  std::shared_ptr<const std::string> tools_section(const tools::SkillRegistry* registry) const;

  ContextBuilderOptions options_;
  // The <tools> section of the registry's enabled skills, kept while the same
  // skill objects are enabled (a skill's schema is fixed once registered).
  struct ToolsSection {
    const tools::SkillRegistry* registry = nullptr;
    std::vector<std::shared_ptr<tools::Skill>> skills;
    std::shared_ptr<const std::string> text;
  };
  mutable std::mutex tools_section_mu_;
  mutable ToolsSection tools_section_;
};

}  // namespace corvane::agents
