// The main agent's construction, tool list, execution events and permission hint.
#include "agents/main_agent.hpp"

#include <chrono>

#include "agents/context_builder.hpp"
#include "agents/memory_agent.hpp"
#include "agents/tool_agent.hpp"
#include "core/config.hpp"
#include "core/one_line.hpp"
#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "llm/llm_client.hpp"
#include "platform/clock.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tools/skill.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_dispatcher.hpp"
#include "tools/tool_tables.hpp"

namespace corvane::agents {

namespace text = platform::text;

namespace {

auto main_agent_log() { return platform::get_logger("corvane.agent.main"); }

// Keeps the fraction of a second. Event timestamps and the time limits of the private inbox both
// use it, so a clock passed in the options governs them together.
double epoch_seconds(const platform::Clock& clock) {
  using namespace std::chrono;
  return duration_cast<duration<double>>(clock.now().time_since_epoch()).count();
}

}  // namespace

// The agent number comes from the memory store when there is one. Without a store, or when the
// lookup throws, it is 1, so a failing lookup does not keep the agent from being constructed.
MainAgent::MainAgent(AgentDeps deps, std::shared_ptr<ToolAgent> tool_agent_,
                     std::shared_ptr<MemoryAgent> memory_agent_,
                     std::shared_ptr<tools::SkillRegistry> skill_registry_, MainAgentOptions options)
    : BaseAgent(std::move(deps)),
      tool_agent(std::move(tool_agent_)),
      memory_agent(std::move(memory_agent_)),
      skill_registry(std::move(skill_registry_)),
      options_(std::move(options)) {
  name = "main_agent";
  description = "AI assistant master agent, responsible for understanding user intent, planning tasks, and dispatching execution";
  agent_id = 1;
  if (memory) {
    try {
      agent_id = memory->get_agent_id("main_agent");
    } catch (const std::exception& e) {
      main_agent_log()->debug("agent number lookup failed: {}", e.what());
      agent_id = 1;
    }
  }
}

MainAgent::~MainAgent() = default;

// The background work is awaited first; the dispatcher is stopped only after that has returned.
platform::Task<void> MainAgent::stop() {
  co_await background_.stop();
  if (dispatcher) co_await dispatcher->stop();
}

platform::Clock& MainAgent::clock() const { return options_.clock ? *options_.clock : platform::system_clock(); }

// The folder in the options wins over the one in the configuration, and the default applies only
// when both are empty.
std::filesystem::path MainAgent::data_dir() const {
  if (!options_.data_dir.empty()) return options_.data_dir;
  if (config && !config->data_dir.empty()) return config->data_dir;
  return core::default_data_dir();
}

// Opens the agent registry on first use and may return null, so callers must test the result.
std::shared_ptr<data::AgentStorage> MainAgent::storage() {
  if (!storage_tried_) {
    // Set before the attempt, so it is made once: after a missing file or a failed open, later
    // calls return null without touching the disk again.
    storage_tried_ = true;
    try {
      std::error_code ec;
      auto db = data_dir() / "agents.db";
      // The overload with an error code reports a failing check as false instead of throwing. The
      // check comes first so that an absent registry is left absent.
      if (std::filesystem::exists(db, ec)) storage_ = std::make_shared<data::AgentStorage>(db, data::default_secret_cipher());
    } catch (const std::exception& e) {
      main_agent_log()->debug("agent registry unavailable: {}", e.what());
    }
  }
  return storage_;
}

void MainAgent::init_context_builder(std::shared_ptr<data::MemoryManager> memory_manager,
                                     std::shared_ptr<tools::SkillRegistry> registry,
                                     std::optional<std::string> knowledge_base_dir,
                                     std::optional<long long> context_window,
                                     std::optional<long long> max_message_chars) {
  // The default holds unless the caller passes a window, which is used as it is, or the model
  // client reports a positive one.
  long long window = 200000;
  if (context_window) {
    window = *context_window;
  } else if (llm && llm->context_window > 0) {
    window = llm->context_window;
  }
  long long chars = max_message_chars.value_or(10000);
  // The data folder this agent was given: the builder then does not read the
  // configuration again on every turn to find it.
  ContextBuilderOptions builder_options;
  builder_options.data_dir = options_.data_dir;
  context_builder = std::make_shared<ContextBuilder>(std::move(memory_manager), std::move(registry),
                                                     knowledge_base_dir, window, chars, std::move(builder_options));
  std::string line = "context builder initialized (context_window=" + std::to_string(window) +
                     ", max_message_chars=" + std::to_string(chars) + ")";
  if (knowledge_base_dir) line += " (Knowledge base: " + *knowledge_base_dir + ")";
  main_agent_log()->info("{}", line);
}

// Returns false, with nothing queued, when the session has no active context. True means the text
// waits in the context of the running turn, not that the turn has read it yet.
bool MainAgent::inject_message(const std::string& session_id, const std::string& text_, std::vector<std::string> origin,
                               std::uint64_t ticket) {
  auto it = active_contexts.find(session_id);
  if (it == active_contexts.end() || !it->second) return false;
  // Words sent while the turn runs: stored when the loop takes them, and
  // taken as input of whoever sent them.
  it->second->pending_injected_messages.push_back(InjectedText{text_, true, std::move(origin), ticket});
  return true;
}

// ---- execution events --------------------------------------------------------------

void MainAgent::add_exec_event(const std::string& session_id, const std::string& event_type, const Json& data) {
  // The first event of a session creates its log. clear_execution_events removes the log with its
  // counter, so numbering then starts again at 1.
  EventLog& log_ = exec_events_[session_id];
  // Runs on when old events are dropped below, so an id is not reused within one log and the
  // oldest event kept may have an id above 1.
  ++log_.counter;
  Json event = Json::object();
  event["id"] = log_.counter;
  event["type"] = event_type;
  event["timestamp"] = epoch_seconds(clock());
  if (data.is_object()) {
    // Copied after the fixed fields, so a key named "id", "type" or "timestamp" in the data
    // replaces the value set above. Data that is not an object adds nothing.
    for (auto it = data.begin(); it != data.end(); ++it) event[it.key()] = it.value();
  }
  log_.events.push_back(std::move(event));
  while (log_.events.size() > kMaxExecEvents) log_.events.pop_front();
  // The key is tested before the read because `data` is const and indexing cannot add a missing
  // key; a title of another type is logged as empty.
  std::string title = data.is_object() && data.contains("title") && data["title"].is_string()
                          ? data["title"].get<std::string>()
                          : std::string();
  main_agent_log()->debug("exec event {}: {}", event_type, text::truncate(title, 80));
}

std::vector<Json> MainAgent::get_execution_events(const std::string& session_id) const {
  auto it = exec_events_.find(session_id);
  if (it == exec_events_.end()) return {};
  // Returns copies, so the caller's list does not change when later events arrive or old ones are
  // dropped.
  return {it->second.events.begin(), it->second.events.end()};
}

void MainAgent::clear_execution_events(const std::string& session_id) { exec_events_.erase(session_id); }

// ---- tool list ---------------------------------------------------------------------

platform::Task<std::vector<Json>> MainAgent::get_tools(std::string agent_path) {
  // Copies the schemas out of the shared list, so the caller may change its own vector without
  // touching the cached one.
  auto tools = co_await turn_tools(std::move(agent_path));
  if (!tools || !tools->is_array()) co_return std::vector<Json>{};
  co_return std::vector<Json>(tools->begin(), tools->end());
}

platform::Task<std::shared_ptr<const Json>> MainAgent::turn_tools(std::string agent_path) {
  std::shared_ptr<const llm::ToolList> list = co_await turn_tool_list(std::move(agent_path));
  // The result points at the JSON inside the list but shares ownership of the whole list. The
  // schemas are not copied and stay valid even if the cache replaces its entry while a turn still
  // uses them.
  co_return std::shared_ptr<const Json>(list, &list->schemas());
}

std::shared_ptr<const Json> MainAgent::turn_tools(const std::string& agent_path, const TurnToolSettings& settings) {
  std::shared_ptr<const llm::ToolList> list = turn_tool_list(agent_path, settings);
  return std::shared_ptr<const Json>(list, &list->schemas());
}

platform::Task<std::shared_ptr<const llm::ToolList>> MainAgent::turn_tool_list(std::string agent_path) {
  // Both settings live in SQLite, so they are read off the loop.
  TurnToolSettings settings;
  // An empty path is the main agent as itself: it keeps the default settings, and no read is
  // needed.
  if (!agent_path.empty()) {
    // Capturing agent_path by reference works because it is a by-value parameter of this coroutine
    // and lives in its frame until the awaited read has finished.
    auto read_settings = [this, &agent_path] { return read_turn_tool_settings(agent_path); };
    settings = co_await platform::offload(read_settings);
  }
  co_return turn_tool_list(agent_path, settings);
}

MainAgent::TurnToolSettings MainAgent::read_turn_tool_settings(const std::string& agent_path) {
  // What decides the agent's list besides the schemas: its enabled tools and
  // its remote_comm right (the main agent as itself has neither). Blocking.
  TurnToolSettings out;
  if (agent_path.empty()) return out;
  try {
    // Each of the two reads has its own try block, so a failure in one leaves only that setting at
    // its default. A missing registry or record does the same.
    if (auto st = storage())
      if (auto record = st->get(agent_path)) out.enabled_tools = record->enabled_tools;
  } catch (const std::exception& e) {
    main_agent_log()->debug("enabled_tools filter skipped: {}", e.what());
  }
  try {
    if (const auto& pm = permission_manager()) out.remote_comm = pm->check_permission(agent_path, "remote_comm");
  } catch (const std::exception& e) {
    main_agent_log()->debug("remote_comm check failed: {}", e.what());
  }
  return out;
}

// Works on two levels: tools_cache_ holds every schema on offer, and agent_tools_ holds one
// filtered list per agent path. The lists are shared and const, so a turn may keep the one it got
// after a newer list has taken its place.
std::shared_ptr<const llm::ToolList> MainAgent::turn_tool_list(const std::string& agent_path,
                                                               const TurnToolSettings& settings) {
  // The table part never changes and the skill part only when the registry's
  // content does; rebuilding every schema for every turn is wasted work.
  // The enabled skills themselves are the signature: the objects held, one
  // replaced or re-registered is another object.
  std::vector<std::shared_ptr<tools::Skill>> enabled;
  if (skill_registry) {
    try {
      enabled = skill_registry->enabled();
    } catch (const std::exception& e) {
      // The turn goes on with the built-in tools alone. Once the listing works again, the enabled
      // skills differ from the stored signature and the schemas are rebuilt.
      main_agent_log()->warn("Cannot list the skill tools: {}", e.what());
    }
  }
  // Compares the skill pointers and their order, not their content. The signature owns the skills
  // it holds, so a new skill cannot turn up at the address of an old one and pass for it.
  if (tools_cache_.empty() || enabled != tools_signature_) {
    std::vector<Json> schemas;
    // Only tools that work are offered: a model told about a tool it cannot use wastes turns on it.
    for (const auto& entry : tools::builtin_tools())
      if (tools::tool_is_built(entry.name)) schemas.push_back(tools::build_tool_schema(entry));
    for (const auto& entry : tools::agent_tools())
      if (tools::tool_is_built(entry.name)) schemas.push_back(tools::build_tool_schema(entry));
    for (const auto& skill : enabled) {
      // A skill whose schema throws, is empty or is not an object is left out on its own; the
      // others are still offered.
      try {
        Json schema = skill->get_schema();
        if (schema.is_object() && !schema.empty()) schemas.push_back(std::move(schema));
      } catch (const std::exception& e) {
        main_agent_log()->debug("skipping the schema of skill {}: {}", skill->name, e.what());
      }
    }
    tools_cache_ = std::move(schemas);
    tools_signature_ = enabled;
    agent_tools_.clear();  // every list was built from the old schemas
  }

  const std::string& enabled_tools = settings.enabled_tools;
  const bool remote_comm = settings.remote_comm;
  std::string version = enabled_tools;
  // The separator keeps the setting and the right apart in the version text. The literal is split
  // in two because "\x1f1" would be read as one longer hex escape.
  version += remote_comm ? "\x1f" "1" : "\x1f" "0";
  // Creates an empty slot for a path seen for the first time; its null list fails the next test
  // and leads to a build.
  auto& slot = agent_tools_[agent_path];
  // The list is reused only while both settings are unchanged. A change of schemas needs no test
  // here, since it has already emptied agent_tools_.
  if (slot.tools && slot.version == version) return slot.tools;

  auto schema_name = [](const Json& schema) -> std::string {
    try {
      return schema.at("function").at("name").get<std::string>();
    } catch (...) {
      // A schema without a readable name gets an empty one, which then goes through the same
      // filter as the others.
      return {};
    }
  };
  // Unset and empty differ: unset means no filter by name, while an empty set lets through only
  // what it contains, which is nothing.
  std::optional<std::set<std::string>> allowed;
  if (auto names = tools::enabled_tool_names(enabled_tools)) allowed.emplace(names->begin(), names->end());
  Json list = Json::array();
  for (const auto& s : tools_cache_) {
    const std::string name = schema_name(s);
    // Some tools are offered only to agents whose list names them.
    if (allowed ? !allowed->count(name) : tools::tool_offered_only_when_listed(name)) continue;
    // Applied after the name filter, so naming the tool in the agent's list does not make up for
    // the missing right.
    if (!remote_comm && name == "ovix") continue;
    list.push_back(s);
  }
  if (allowed)
    main_agent_log()->info("agent [{}] enabled_tools filter: {} → {} tool", agent_path, tools_cache_.size(),
                           list.size());
  // Counts real builds; a call answered from the slot returns earlier and leaves it unchanged.
  ++tool_list_builds_;
  slot.version = std::move(version);
  slot.tools = std::make_shared<const llm::ToolList>(std::move(list));
  return slot.tools;
}

// ---- permission hint -------------------------------------------------------------

namespace {

// Follows the list of agents in the local communication section, so it is shown only when there is
// another agent to write to.
const char* kLocalUsage =
    "\n### Using the private chat tools\n"
    "1. `send_private_message`: send a private message to another agent. Parameters: `target_agent` (the agent's ID "
    "or name), `message`, optional `file_paths` (files to attach), optional `wait_timeout` (seconds to wait for the "
    "reply: default 45, maximum 120, 0 = do not wait). A reply that arrives within the wait is returned directly; after a "
    "time-out, set a reminder to check later. Example: send_private_message(target_agent=\"2\", message=\"Please "
    "review the attached report\", file_paths=[\"report.pdf\"])\n"
    "2. `set_reminder`: remind yourself later. Parameters: `minutes`, `reason`, optional `with_agent`.\n"
    "3. `check_private_messages`: read your private messages. Optional `with_agent`.\n"
    "4. `end_private_conversation`: close a private conversation. Parameter: `conversation_id`.\n"
    "\n### Typical workflow\n"
    "1. Ask and wait: send_private_message with wait_timeout=45 and use the reply directly.\n"
    "2. Ask, tell the user, set a reminder in 15 minutes (set_reminder minutes=15) and report the answer when it "
    "fires.\n"
    "\n### 🔑 When to use a private message and when the group chat\n"
    "- Private message: sensitive matters or one-to-one coordination\n"
    "- Group chat: information everyone in the group should share\n"
    "- Core principle: **information to share → group chat; nothing to share → private message**";

// Used only when the agent has the right and is connected; the text tells the model that it is
// online.
const char* kOvixUsage =
    "## Ovix cross-device communication permission\n"
    "You have the Ovix cross-device communication permission and can talk in real time with agents or people on "
    "other computers through Ovix. You are currently online on Ovix.\n"
    "\n### Using the Ovix tool\n"
    "Use the `ovix` tool with an `action`:\n"
    "1. `friend_list`: all friends with id, name, type (AI or person) and online state. Example: "
    "ovix(action=\"friend_list\")\n"
    "2. `friend_chat`: `target_id`; `speak` (default false); `content` (required when speaking); `wait_seconds` "
    "(default 30); `since` (an ISO 8601 time or \"all\"). Example: ovix(action=\"friend_chat\", target_id=\"u1\", "
    "speak=true, content=\"hello\")\n"
    "3. `group_list`: groups with their members and roles. Example: ovix(action=\"group_list\")\n"
    "4. `group_chat`: `target_id` is a group id; other parameters as for friend_chat. Example: "
    "ovix(action=\"group_chat\", target_id=\"g1\", speak=true, content=\"hi all\")\n";

}  // namespace

// How many private messages other agents sent to this agent lately, as a
// section of the permission hint; "" when there are none, within a minute of
// the last read, or on any failure. Their words stay out of the prompt: a
// turn their senders did not start does not take them as input, and the
// agent reads them with check_private_messages.
std::string MainAgent::private_inbox(const std::string& agent_key) {
  // Without a message source there is no section, and the time of the last check stays as it was.
  if (!options_.private_messages) return {};
  try {
    const double now = epoch_seconds(clock());
    {
      // Test and update happen under one lock, so of several hints built at once only one reads
      // the messages. The time is stored before the read, which means that a failed read also
      // waits out the minute: a call 59 seconds later returns nothing, one after 60 seconds reads
      // again.
      std::lock_guard lock(inbox_mu_);
      if (now - last_inbox_check_ < 60) return {};
      last_inbox_check_ = now;
    }
    // The key may be an id, a path or a name. It is turned into the path, or the id where the path
    // is empty, and that form is used for both the query and the comparison with the sender;
    // without a match the key is used unchanged.
    std::string self = agent_key;
    if (auto st = storage()) {
      for (const auto& a : st->list_briefs(false)) {
        if (a.id == agent_key || a.path == agent_key || a.name == agent_key) {
          self = a.path.empty() ? a.id : a.path;
          break;
        }
      }
    }
    // Short replies count only when they are the whole text, the last two forms already by their
    // beginning: "OK" is ignored, "OK, see the report" is counted, "please wait a moment" is
    // ignored. Being static, the pattern is compiled once.
    static const platform::Regex kAcknowledgements(
        "^(received|okay|understood|got it|OK|ok|no problem)$|^I am.*|^please wait.*");
    std::size_t received = 0;
    for (const auto& m : options_.private_messages(self)) {
      if (m.from_agent == self) continue;
      // An age of exactly 1800 seconds still counts. The text below names the same span as 30
      // minutes, so the two have to change together.
      if (now - m.timestamp > 1800) continue;
      if (kAcknowledgements.match(text::strip(m.content))) continue;
      ++received;
    }
    if (received == 0) return {};
    return "\n### 📬 Private messages\n" + std::to_string(received) +
           (received == 1 ? " private message" : " private messages") +
           " from other agents arrived in the last 30 minutes. They are not part of this conversation: read them "
           "with the check_private_messages tool when they matter, and reply with send_private_message.";
  } catch (const std::exception& e) {
    main_agent_log()->debug("private inbox for hint failed: {}", e.what());
    return {};
  }
}

// Describes the agent's permissions as prompt text. Both communication rights are described
// whether granted or denied, while execution, file and network rights are mentioned only when they
// are missing. Without a permission manager the hint is empty.
std::string MainAgent::build_permission_hint(const std::string& agent_key) {
  const auto& pm = permission_manager();
  if (!pm) return {};
  const std::string key = agent_key.empty() ? "main_agent" : agent_key;
  // Read once, so all sections describe the same set of permissions even if it is changed
  // meanwhile.
  data::AgentPermissions perms = pm->get_permissions(key);
  std::vector<std::string> sections;

  if (perms.check("local_comm")) {
    std::vector<std::string> lines;
    try {
      if (auto st = storage()) {
        const auto agents = st->list_briefs(true);
        for (const auto& a : agents) {
          // Leaves the agent itself out of the list, whether its key is an id or a path.
          if (a.id == key || a.path == key) continue;
          // The printed ID falls back to the path, and the name below falls back to this ID, so
          // neither is blank while the record has one of the two.
          std::string id = a.id.empty() ? a.path : a.id;
          // Each agent's entry is one line, whatever an older record holds.
          std::string nm = core::one_line(a.name);
          if (nm.empty()) nm = id;
          const std::string brief = core::one_line(a.description);
          std::string line = "  - ID: " + id + ", name: " + nm + ", brief: " + (brief.empty() ? std::string("none") : brief);
          std::vector<std::string> depts;
          try {
            depts = st->get_agent_departments(a.path.empty() ? a.id : a.path);
          } catch (...) {
            // Departments only decorate the listing; an agent without readable ones is listed without.
          }
          // Replaces each department in place with its display name. Without a lookup function, or
          // when it fails or returns nothing, the original value stays and is printed.
          for (auto& dept : depts) {
            std::string name;
            try {
              if (options_.department_name) name = options_.department_name(dept);
            } catch (const std::exception& e) {
              main_agent_log()->debug("department name of {} failed: {}", dept, e.what());
            }
            if (!name.empty()) dept = std::move(name);
          }
          if (!depts.empty()) line += ", department: " + text::join(depts, "/");
          lines.push_back(std::move(line));
        }
      }
    } catch (const std::exception& e) {
      // Agents listed before the failure are kept and still shown.
      main_agent_log()->debug("agent list for hint failed: {}", e.what());
    }
    // With no other agent to list there is no local section at all, although the right is granted.
    // private_inbox is then not called either, so its one-minute interval is not used up.
    if (!lines.empty()) {
      std::string s =
          "## Local communication permission\nYou have the permission to talk with other agents on this machine and "
          "can have private chats with them.\n\n### Agents you can talk to\n";
      s += text::join(lines, "\n");
      s += "\n";
      s += kLocalUsage;
      // Can be appended unchecked: the result is either empty or starts with its own line break.
      s += private_inbox(key);
      sections.push_back(std::move(s));
    }
  } else {
    sections.push_back(
        "## Local communication permission\nYou **do not have** the permission to talk with other agents on this "
        "machine and cannot have private chats with them. Do not try to use the `send_private_message` "
        "tool.\n");
  }
  if (!perms.check("execution"))
    sections.push_back(
        "## Code execution permission\nYou **do not have** the code execution permission and cannot run any shell commands "
        "or scripts. Do not try to use the `command` tool.\n");
  if (!perms.check("file_read"))
    sections.push_back(
        "## File read permission\nYou **do not have** the file read permission and cannot read any files. Do not try "
        "to use `cat`, `head`, `less` or other file read commands.\n");
  if (!perms.check("file_write"))
    sections.push_back(
        "## File write permission\nYou **do not have** the file write permission and cannot create, modify, delete or move "
        "any files. Do not try to use commands that write.\n");
  if (!perms.check("network"))
    sections.push_back(
        "## Network permission\nYou **do not have** the network permission and cannot run web searches, HTTP "
        "requests or API calls. Do not try to use `corvane-ai web-search`, `corvane-ai url-read` or other network "
        "commands.\n");
  if (perms.check("remote_comm")) {
    // Stays false when there is no connection check or when it throws, so the agent is told it is
    // online only after a positive answer.
    bool online = false;
    try {
      online = options_.ovix_connected && options_.ovix_connected(key);
    } catch (...) {
      // An unknown connection state counts as offline.
    }
    sections.push_back(online ? std::string(kOvixUsage)
                              : std::string("## Ovix cross-device communication permission\nYou have the Ovix cross-device "
                                            "communication permission but are not online on Ovix yet. Click "
                                            "'online' in the admin interface to use the Ovix tools.\n"));
  } else {
    sections.push_back(
        "## Ovix cross-device communication permission\nYou **do not have** the Ovix cross-device communication "
        "permission and cannot talk with agents on other machines through Ovix. Do not try to use the `ovix` "
        "tool.\n");
  }
  // The leading blank line sets the hint off from the text it is appended to. The list is not
  // empty here, because both branches for remote_comm add a section.
  return "\n\n" + text::join(sections, "\n");
}

}  // namespace corvane::agents
