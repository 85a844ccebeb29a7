/*
 * Sets up the two built-in agents, "1" with full rights and "2" for configuration, and brings
 * their stored data up to date. ensure_agents_initialized takes a lock, then runs the file and
 * registry work on the worker pool: agent 1 first, then agent 2 with its guide document, then the
 * id sequence. Agent 1 gets defaults when it is missing, while agent 2's rights, prompt and tools
 * are put back to the built-in ones. Progress is shared through a state object held in the deps,
 * which records whether setup is done and whether agent 2's knowledge must be indexed again.
 */
#include <atomic>
#include <system_error>

#include "admin/agents.hpp"
#include "core/utils.hpp"
#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "tools/tool_tables.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"

namespace corvane::admin {

// The bytes of docs/Configurationusedescription.md (cmake/embed_file.cmake).
extern const unsigned char config_guide_md[];
extern const std::size_t config_guide_md_size;

std::string_view config_guide_text() {
  // The size is passed explicitly, so no terminating zero is relied on. The array has static
  // storage, which keeps the view valid for the whole run.
  return {reinterpret_cast<const char*>(config_guide_md), config_guide_md_size};
}

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& agents_builtin_log() {
  static auto log = platform::get_logger("corvane.admin.agents");
  return log;
}

constexpr const char* kBuiltinUserMd = "# User Info\n\n## User Preferences\n<!-- Record user preferences here -->\n";

// Called from the branches that create an agent, so a later start does not touch the persona files
// of an agent that already exists.
void builtin_personas(const data::AgentFolders& folders, const std::string& path, const std::string& title,
                      const std::string& personality, const std::string& identity) {
  folders.write_persona_if_missing(path, "soul.md", "# " + title + "\n\n## Personality\n" + personality + "\n");
  folders.write_persona_if_missing(path, "identity.md", "# " + title + "\n\n## Identity\n" + identity + "\n");
  folders.write_persona_if_missing(path, "user.md", kBuiltinUserMd);
}

// Six plain ints in a row: the compiler cannot notice two swapped rights, so keep the order
// execution, read, write, network, local, remote at the call sites.
void set_all_perms(data::AgentConfig& rec, int execution, int read, int write, int network, int local, int remote) {
  rec.perm_execution = execution;
  rec.perm_file_read = read;
  rec.perm_file_write = write;
  rec.perm_network = network;
  rec.perm_local_comm = local;
  rec.perm_remote_comm = remote;
}

// Kept as JSON text because ensure_config_helper compares it literally with the stored row. Even a
// change of spacing here makes the next start rewrite that row.
const char* const kConfigHelperTools = R"(["admin-api", "save_memory", "recall_memory", "search_knowledge", "file-send"])";

}  // namespace

// Runs both texts through the same parser and compares the resulting names, not the raw JSON. A
// text that yields no list gives false.
bool is_config_helper_tool_list(const std::string& stored) {
  const auto list = tools::enabled_tool_names(stored);
  const auto helper = tools::enabled_tool_names(kConfigHelperTools);
  return list && helper && *list == *helper;
}

// The first object built on these deps creates the state and stores it back into them, so later
// objects on the same deps share one lock and one initialized flag.
BuiltinAgents::BuiltinAgents(web::APIServer& server, AgentRouteDeps& deps)
    : server_(server),
      deps_(deps),
      state_(deps.builtin ? deps.builtin : (deps.builtin = std::make_shared<BuiltinAgentsState>())) {}
BuiltinAgents::~BuiltinAgents() = default;

platform::Task<void> BuiltinAgents::ensure_agents_initialized() {
  // Checked once without the lock to keep later calls cheap, and again after it, because a caller
  // that waited may find the work already done by the one before it.
  if (state_->initialized) co_return;
  auto guard = co_await state_->lock.scoped_lock();
  if (state_->initialized) co_return;
  // Lives in the coroutine frame, so the reference captured by set_up stays valid while the worker
  // runs.
  const data::AgentFolders folders = agent_folders(server_, deps_);
  // The registry and the agent folders are read and written on the worker pool.
  // Built as a named local: g++ 12 miscompiles a capturing lambda made inside a co_await.
  auto set_up = [this, &folders] {
    ensure_default_agent(folders);
    sync_agent_id_seq(folders);
  };
  co_await platform::offload(set_up);
  // exchange reads and clears the flag in one step. The index is rebuilt only when the guide copy
  // was really rewritten during setup.
  if (state_->helper_knowledge_changed.exchange(false) && deps_.rebuild_agent_knowledge)
    deps_.rebuild_agent_knowledge("2");
  // Set last: if a step above throws, the flag stays false and the next call tries the setup
  // again.
  state_->initialized = true;
  agents_builtin_log()->info("System Agent initialization complete (Full Agent + Config Assistant)");
}

void BuiltinAgents::ensure_default_agent(const data::AgentFolders& folders) {
  const std::string name = "Full Authority Agent";
  data::AgentConfig rec;
  rec.id = "1";
  rec.path = "1";
  rec.name = name;
  rec.description = "Full Authority Agent - local assistant with full permissions";
  rec.avatar_color = core::agent_color(name);
  rec.avatar_emoji = "🤖";
  rec.execution_mode = "local";
  rec.enabled = true;
  rec.system = true;
  rec.created_at = rec.updated_at = data::registry_now_iso();
  rec.system_prompt =
      "You are the Corvane default assistant, running in local mode. Please respond to user questions in a "
      "friendly and professional manner.";
  // The rights are granted when the agent is made; later changes by the user stay.
  set_all_perms(rec, 1, 1, 1, 1, 1, 1);

  // A missing agent gets folder, record and personas. An existing one keeps what it has and is at
  // most registered again. Errors while creating are not caught here, so they end the setup.
  if (!folders.agent_exists("1")) {
    fs::create_directories(folders.agent_dir("1"));
    folders.write_agent_config("1", rec);
    builtin_personas(folders, "1", "Full Authority Agent", "Professional, friendly AI assistant",
                     "Corvane default AI assistant");
    agents_builtin_log()->info("Default Agent created (Full Agent)");
  } else if (auto* registry = folders.registry()) {
    // A registry failure is logged and swallowed, so agent 2 and the id sequence are still
    // handled.
    try {
      // A folder without a registry row: its own record (the folder's mirror)
      // is registered, the defaults only when it has none.
      if (!registry->exists("1") && !folders.read_agent_config("1")) registry->create(rec);
    } catch (const std::exception& e) {
      agents_builtin_log()->error("Failed to sync Full Agent to database: {}", e.what());
    }
  }
  ensure_config_helper(folders);
}

void BuiltinAgents::ensure_config_helper(const data::AgentFolders& folders) {
  data::AgentConfig rec;
  rec.id = "2";
  rec.path = "2";
  rec.name = "Configuration Assistant";
  rec.description =
      "Corvane intelligent configuration assistant - built-in system agent, helping users complete initial setup "
      "and routine configuration management";
  rec.avatar_color = "#4f46e5";
  rec.avatar_emoji = "🛡️";
  rec.execution_mode = "local";
  rec.enabled = true;
  rec.system = true;
  rec.created_at = rec.updated_at = data::registry_now_iso();
  rec.system_prompt = CONFIG_HELPER_PROMPT;
  // The last argument is 0: unlike agent 1, this agent has no remote communication right. The
  // check and the update of the registry row below must carry the same six values.
  set_all_perms(rec, 1, 1, 1, 1, 1, 0);
  rec.enabled_tools = kConfigHelperTools;

  if (!folders.agent_exists("2")) {
    fs::create_directories(folders.agent_dir("2"));
    // A registry row that is still missing after this is created from the same rec in the registry
    // block further down.
    folders.write_mirror("2", rec);
    builtin_personas(folders, "2", "Configuration Assistant", "Professional, friendly configuration assistant",
                     "Corvane built-in intelligent configuration assistant");
    agents_builtin_log()->info("System-level Config Assistant Agent created");
  } else {
    try {
      // Loads the stored record and writes it back with just the prompt and the update time
      // changed, so the user's other settings on it survive.
      if (auto current = folders.read_agent_config("2"); current && current->system_prompt != CONFIG_HELPER_PROMPT) {
        current->system_prompt = CONFIG_HELPER_PROMPT;
        current->updated_at = data::registry_now_iso();
        folders.write_agent_config("2", *current);
        agents_builtin_log()->info("Config Assistant system prompt synced to latest");
      }
    } catch (const std::exception& e) {
      agents_builtin_log()->warn("Failed to sync Config Assistant prompt: {}", e.what());
    }
  }
  if (auto* registry = folders.registry()) {
    try {
      // Rights, prompt or tools the user changed on agent 2 are therefore reset at the next start.
      // Name, description and avatar are neither compared nor sent, so changes to them stay.
      if (auto stored = registry->get("2")) {
        // Rewritten only when a right, the prompt or the tools differ from
        // the built-in ones: a start with nothing to change writes nothing.
        const bool current = stored->perm_execution == 1 && stored->perm_file_read == 1 &&
                             stored->perm_file_write == 1 && stored->perm_network == 1 &&
                             stored->perm_local_comm == 1 && stored->perm_remote_comm == 0 &&
                             stored->system_prompt == CONFIG_HELPER_PROMPT && stored->enabled_tools == kConfigHelperTools;
        if (!current)
          registry->update("2", Json{{"perm_execution", 1}, {"perm_file_read", 1}, {"perm_file_write", 1},
                                     {"perm_network", 1}, {"perm_local_comm", 1}, {"perm_remote_comm", 0},
                                     {"system_prompt", CONFIG_HELPER_PROMPT}, {"enabled_tools", kConfigHelperTools}});
      } else {
        registry->create(rec);
      }
    } catch (const std::exception& e) {
      agents_builtin_log()->error("Failed to sync Config Assistant to database: {}", e.what());
    }
  }
  // Comes last because the guide is stored under agent 2's folder. It is reached even when the
  // registry step above failed, since that error is caught.
  bind_config_helper_kb(folders);
}

void BuiltinAgents::bind_config_helper_kb(const data::AgentFolders& folders) {
  std::vector<fs::path> dirs = deps_.guide_dirs;
  if (dirs.empty()) {
    const fs::path program = server_.core.program_folder();
    // With the program in /opt/app/bin this looks in /opt/app/bin/docs and then /opt/app/docs. The
    // first folder that holds the guide wins.
    dirs = {program / "docs", program.parent_path() / "docs"};
  }
  std::optional<fs::path> source;
  std::string searched;
  for (const auto& dir : dirs) {
    const fs::path candidate = dir / kConfigGuideFile;
    searched += (searched.empty() ? "" : ", ") + candidate.string();
    // With the error code overload, a folder that cannot be examined counts as a miss and the
    // search goes on instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      source = candidate;
      break;
    }
  }
  const fs::path knowledge = folders.agent_dir("2") / "knowledge";
  fs::create_directories(knowledge);
  std::optional<std::string> text;
  std::string source_name;
  if (source) {
    text = platform::fs::read_file(*source);
    source_name = source->string();
  } else if (!config_guide_text().empty()) {
    // An installed program without a docs folder: its built-in copy.
    text = std::string(config_guide_text());
    source_name = "built-in guide";
  } else {
    agents_builtin_log()->warn("Configuration Guide.md source file not found, searched: [{}]", searched);
    return;
  }
  // The source was found but gave no text: the copy already in the knowledge folder is left as it
  // is.
  if (!text) return;
  const fs::path target = knowledge / kConfigGuideFile;
  // Both sides are optionals. A target that cannot be read compares unequal to the text and is
  // written, and an identical one returns before the flag is set, which spares an index rebuild.
  if (platform::fs::read_file(target) == text) return;
  platform::fs::atomic_write(target, *text);
  agents_builtin_log()->info("Config Assistant knowledge base bound: {} -> {}", source_name, target.string());
  state_->helper_knowledge_changed = true;
}

void BuiltinAgents::sync_agent_id_seq(const data::AgentFolders& folders) {
  // A failure here is only a warning, so ensure_agents_initialized can still finish.
  try {
    folders.sync_agent_id_seq();
  } catch (const std::exception& e) {
    agents_builtin_log()->warn("Failed to sync Agent ID sequence: {}", e.what());
  }
}

}  // namespace corvane::admin
