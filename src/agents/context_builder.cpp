// Assembly of the context block, the sections that need no store, the token
// estimate and the budget.
#include "agents/context_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "agents/base_agent.hpp"
#include "agents/host_probe.hpp"
#include "agents/request_overrides.hpp"
#include "core/config.hpp"
#include "core/one_line.hpp"
#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "core/version.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/starter_reach.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_tables.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::agents {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

auto context_builder_log() { return platform::get_logger("corvane.context_builder"); }

std::string join_lines(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

}  // namespace

std::string xml_escape(std::string_view in) { return text::xml_escape(in, text::Apostrophe::numeric); }

// Weighs each character in the range 4E00 to 9FFF at 1.3 tokens and each other one at 0.35, then
// cuts off the fraction. Ten of the first and forty of the second give 13 + 14 = 27; two ASCII
// letters give 0.7, which becomes 0.
long long estimate_tokens(std::string_view s) {
  if (s.empty()) return 0;
  long long cjk = 0;
  long long other = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII, most of a context, needs no decoding: sixteen or eight bytes
    // at a time while none has its high bit set.
#if defined(__SSE2__)
    while (pos + 16 <= s.size() &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos))) == 0) {
      // A zero mask means that none of the sixteen bytes has its high bit set, so each byte is one
      // character.
      other += 16;
      pos += 16;
    }
#endif
    while (pos + 8 <= s.size()) {
      // Copied with memcpy because the text may start at any address, where reading it through an
      // integer pointer would not be valid.
      std::uint64_t word;
      std::memcpy(&word, s.data() + pos, 8);
      // One set high bit stops the wide steps. The ASCII bytes before it are then counted singly,
      // and the outer loop tries the wide steps again after each character.
      if (word & 0x8080808080808080ULL) break;
      other += 8;
      pos += 8;
    }
    // The wide steps may have used up the text exactly, and s[pos] below would then lie past its
    // end.
    if (pos >= s.size()) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++other;
      ++pos;
      continue;
    }
    // Moves pos past the whole character; the loop depends on that to end.
    char32_t c = text::decode_next(s, pos);
    // Characters outside this one block, such as Japanese kana or accented letters, count at the
    // lower weight.
    if (c >= 0x4E00 && c <= 0x9FFF) {
      ++cjk;
    } else {
      ++other;
    }
  }
  return static_cast<long long>(static_cast<double>(cjk) * 1.3 + static_cast<double>(other) * 0.35);
}

// Sections given up first stand first. A section not named here, such as whomi, tools or
// userprint, is never cropped, so adding a tag makes that section expendable.
const std::vector<std::string>& budget_crop_order() {
  static const std::vector<std::string> order = {"recent_summary", "skill_prompts", "task_plan",    "knowledge",
                                                 "recall_memory",  "resentdialog",  "automemory_index"};
  return order;
}

// An empty knowledge folder in the request keeps the one already set, while the two agent lists
// are replaced even by empty ones. Returns the object itself so that calls can be chained.
ContextInputs& ContextInputs::with_overrides(const RequestOverrides& overrides) {
  if (!overrides.knowledge_dir().empty()) knowledge_dir = overrides.knowledge_dir();
  started_by = overrides.request.started_by;
  bound_by_rows = overrides.request.bound_by_rows;
  return *this;
}

namespace {
// Who keeps the turn from a section, as the prompt says it: the agent that
// started the turn, or the writer of an earlier message that binds it.
std::string narrowed_by(const std::string& agent, const std::vector<std::string>& bound_by_rows) {
  // An agent found in bound_by_rows is described by its earlier message, even if it also started
  // the turn.
  const bool by_rows = std::find(bound_by_rows.begin(), bound_by_rows.end(), agent) != bound_by_rows.end();
  return "agent " + xml_escape(agent) + (by_rows ? " wrote an earlier message of this conversation" : " started this turn");
}
}  // namespace

ContextBuilder::ContextBuilder(std::shared_ptr<data::MemoryManager> memory_manager_,
                               std::shared_ptr<tools::SkillRegistry> skill_registry_,
                               std::optional<std::string> knowledge_base_dir_, long long context_window_,
                               long long max_message_chars_, ContextBuilderOptions options)
    : memory_manager(std::move(memory_manager_)),
      skill_registry(std::move(skill_registry_)),
      knowledge_base_dir(std::move(knowledge_base_dir_)),
      context_window(context_window_),
      max_message_chars(max_message_chars_),
      options_(std::move(options)) {
  // Not given one: a probe of its own over the real host, which goes with the builder.
  if (!options_.host) options_.host = std::make_shared<HostProbe>(HostProbe::system_sources());
}

ContextBuilder::~ContextBuilder() = default;

void ContextBuilder::warm_host_probe() const { options_.host->warm(); }

platform::Clock& ContextBuilder::clock() const {
  return options_.clock ? *options_.clock : platform::system_clock();
}

// A configured time_zone function is called each time, so a changed zone shows in the next context
// without a new builder.
std::string ContextBuilder::zone() const {
  if (options_.time_zone) return options_.time_zone();
  return core::get_config_tz();
}

// A zone that cannot be read or is unknown to the formatter leads to a second try with an empty
// zone name, so a bad setting does not cost the timestamp.
std::string ContextBuilder::now_timestamp() const {
  try {
    return platform::time::iso_in_zone(clock().now(), zone());
  } catch (const std::exception&) {
    return platform::time::iso_in_zone(clock().now(), "");
  }
}

// ---- assembly ---------------------------------------------------------------------

ContextBlocks ContextBuilder::build_context(const ContextInputs& in) const {
  // Read once, so the dialog digest and the final budget work with the same window even if
  // context_window changes meanwhile. A window given with the inputs wins over the builder's own.
  const long long window = in.context_window.value_or(context_window.load());

  const std::string whomi = build_whomi(in.agent_name, in.agent_description, in.agent_override_prompt, in.agent_path,
                                        in.started_by, in.bound_by_rows);
  // Holding the shared pointer keeps this text alive while the views below point into it, even if
  // another call replaces the cached section.
  const std::shared_ptr<const std::string> tools = tools_section(skill_registry.get());
  const std::string skill_prompts = build_skill_prompts(skill_registry.get());
  const std::string runtime_env = build_runtime_env();

  // The digest may take three percent of the window: 3000 tokens for a window of 100000. It stays
  // empty without a history and is then left out of the block.
  std::string digest;
  if (!in.conversation_history.empty()) {
    digest = build_recent_dialog_summary(in.conversation_history,
                                          static_cast<long long>(static_cast<double>(window) * 0.03));
  }

  // The order of the pushes is the order in the prompt. What changes from turn to turn is gathered
  // here, apart from the static sections that form the head.
  std::vector<std::string> dynamic_sections;
  dynamic_sections.push_back(build_datetime());
  // Every agent, the main one too, is shown only the memories filed under
  // its own number.
  std::optional<std::int64_t> own_agent;
  if (memory_manager) {
    try {
      // An empty path stands for a turn that names no agent. Without a memory manager own_agent
      // stays unset, which differs from the zero used after a failed lookup.
      own_agent = memory_manager->memory_owner_number(in.agent_path ? *in.agent_path : std::string());
    } catch (const std::exception& e) {
      context_builder_log()->warn("Memory view of agent {} not read: {}", in.agent_path.value_or(""), e.what());
      own_agent = 0;  // no memories rather than every agent's
    }
  }
  // A turn another agent started (not agent 1, which reads every agent's)
  // is shown none of the agent's private context that agent may not read:
  // no memory index or recalled memories, no listing of its knowledge. The
  // conversation it runs in stays.
  const std::string agent = in.agent_path && !in.agent_path->empty() ? *in.agent_path : std::string(data::kMainAgentPath);
  // Each kind of private data is asked about separately, so a turn may be kept from the memories
  // and still see the knowledge, or the reverse.
  if (const auto withheld = tools::reach_withheld_by(in.started_by, agent, tools::OwnData::memories); !withheld) {
    dynamic_sections.push_back(
        build_memory(in.recall, in.memory_context_prompt, own_agent, in.recalled ? &*in.recalled : nullptr));
  } else {
    // The note uses the section's usual tag, so the model learns why the index is absent and the
    // budget step can still find the section by name.
    dynamic_sections.push_back("<automemory_index>\n(Not shown: " + narrowed_by(*withheld, in.bound_by_rows) +
                               " and does not read your memories)\n</automemory_index>");
  }
  dynamic_sections.push_back(build_task_abandonment(in.session_id));
  if (const auto withheld = tools::reach_withheld_by(in.started_by, agent, tools::OwnData::knowledge); !withheld) {
    dynamic_sections.push_back(build_knowledge(in.knowledge_dir));
  } else {
    dynamic_sections.push_back("<knowledge>\n(Not listed: " + narrowed_by(*withheld, in.bound_by_rows) +
                               " and does not read your knowledge)\n</knowledge>");
  }
  // Gets the starters as well as the agent, since this section too depends on who set the turn
  // going.
  dynamic_sections.push_back(build_recent_summary(in.session_id, in.agent_path, in.started_by));
  if (!digest.empty()) dynamic_sections.push_back(digest);
  dynamic_sections.push_back(build_user_input(in.user_typed_text, in.user_voice_text));
  dynamic_sections.push_back(build_task_plan(in.task_plan));
  // Outside a project checkout this is an empty string, which leaves just an empty line before the
  // closing tag.
  dynamic_sections.push_back(build_exec_warnings());

  // Each text is written once into a block of its final size: the tools
  // section alone is tens of kilobytes.
  ContextBlocks out;
  // These views do not own their text; the strings above must stay unchanged until the head has
  // been written.
  const std::string_view static_sections[] = {whomi, *tools, skill_prompts, runtime_env};
  // The minus one leaves out the literal's terminating zero. Each section then adds its length and
  // one newline, one newline more than the loop writes, so the reserve is enough.
  std::size_t head_size = std::size("<context>\n") - 1;
  for (const auto section : static_sections) head_size += section.size() + 1;
  out.static_head.reserve(head_size);
  out.static_head = "<context>\n";
  for (std::size_t i = 0; i < std::size(static_sections); ++i) {
    if (i > 0) out.static_head += '\n';
    out.static_head += static_sections[i];
  }
  out.dynamic_tail = join_lines(dynamic_sections) + "\n</context>";
  std::string block;
  block.reserve(out.static_head.size() + 1 + out.dynamic_tail.size());
  block += out.static_head;
  block += '\n';
  block += out.dynamic_tail;
  // Only this joined copy is held to three quarters of the window, 75000 tokens for a window of
  // 100000. static_head and dynamic_tail are returned uncropped, so together they can be longer
  // than context.
  out.context = enforce_token_budget(std::move(block), 0.75, window);

  // The lengths are counted over the whole text, so that work is done only when debug lines are
  // really written.
  if (auto log = context_builder_log(); log->should_log(spdlog::level::debug))
    log->debug("Context built (session={}, conversation_count={}, context_length={}, static={}, dynamic={})",
               in.session_id, in.conversation_history.size(), text::length(out.context), text::length(out.static_head),
               text::length(out.dynamic_tail));
  return out;
}

// ---- static sections ----------------------------------------------------------------

std::optional<std::string> ContextBuilder::get_workspace_dir(const std::optional<std::string>& agent_path) const {
  // A malformed path, a workspace that cannot be had and an exception all end as nullopt. Callers
  // then leave the folder out of the prompt, and the context is still built.
  try {
    fs::path data_dir = options_.data_dir;
    if (data_dir.empty()) data_dir = core::ConfigManager().data_dir();
    // The folder the turn's commands work in: its agent's workspace, agent
    // 1's for a turn that names no agent. The path names a folder below the
    // data folder: only a well-formed agent path may, so "../" and friends
    // never create folders elsewhere.
    const std::string agent = agent_path && !agent_path->empty() ? *agent_path : std::string(data::kMainAgentPath);
    if (!is_valid_agent_path(agent)) return std::nullopt;
    const auto ws = tools::office::agent_workspace(data_dir, agent);
    if (!ws) return std::nullopt;
    return ws->string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Tells the model who it is and where it works. The folder lines depend on who started the turn:
// the agent's own workspace normally, the exchange folder when a starter may not reach its files,
// and none if the folder cannot be determined.
std::string ContextBuilder::build_whomi(const std::string& agent_name, const std::string& agent_description,
                                         const std::optional<std::string>& agent_override_prompt,
                                         const std::optional<std::string>& agent_path,
                                         const std::vector<std::string>& started_by,
                                         const std::vector<std::string>& bound_by_rows) const {
  // A name and a description are one line each, whatever an older record holds.
  std::vector<std::string> lines = {"<whomi>", "Name: " + xml_escape(core::one_line(agent_name)),
                                    "Description: " + xml_escape(core::one_line(agent_description))};
  // Absent and empty paths both mean the main agent, as in build_context, so the sections agree on
  // whose data is being judged.
  const std::string agent = agent_path && !agent_path->empty() ? *agent_path : std::string(data::kMainAgentPath);
  if (const auto withheld = tools::reach_withheld_by(started_by, agent, tools::OwnData::files)) {
    // The turn's tools and commands work in the exchange folder of the
    // agents that started it, and reach nothing else of the workspace.
    if (get_workspace_dir(agent_path)) {
      fs::path data_dir = options_.data_dir;
      if (data_dir.empty()) data_dir = core::ConfigManager().data_dir();
      // Without an exchange folder nothing is said about a working directory; the full workspace
      // path is not shown as a substitute, because the turn cannot reach it.
      if (const auto exchange = tools::exchange_folder_path(data_dir, agent, started_by)) {
        lines.push_back("Working directory: " + xml_escape(exchange->string()));
        lines.push_back("File save instructions: " + narrowed_by(*withheld, bound_by_rows) +
                        ", so its tools and commands reach only this exchange folder of your "
                        "workspace. Save the files you make for it here and attach them from here; the files you "
                        "kept elsewhere are not reachable in this turn.");
      }
    }
  } else if (auto ws = get_workspace_dir(agent_path)) {
    lines.push_back("Working directory: " + xml_escape(*ws));
    lines.push_back(
        "File save instructions: files generated via file_write or code should be saved to the userfiles "
        "subdirectory of the working directory. To send files to the user, use the file-send tool.");
  }
  // Applies in both folder cases, so an agent keeps its extra instructions in turns that others
  // started.
  if (agent_override_prompt && !agent_override_prompt->empty()) {
    lines.push_back("Additional instructions: " + xml_escape(*agent_override_prompt));
  }
  lines.push_back("</whomi>");
  return join_lines(lines);
}

std::string ContextBuilder::build_tools(const tools::SkillRegistry* registry) const { return *tools_section(registry); }

// Hands out the cached text as a shared pointer to a constant string, so a caller can go on
// reading it after a later call has stored a new one. No registry, no enabled skills and a failed
// listing all give the same placeholder, which is not cached.
std::shared_ptr<const std::string> ContextBuilder::tools_section(const tools::SkillRegistry* registry) const {
  auto empty = [] { return std::make_shared<const std::string>("<tools>\n(no tools available)\n</tools>"); };
  if (!registry) return empty();
  // The section depends on nothing but the enabled skills: written again
  // only when one of them is added, removed, replaced or toggled.
  std::vector<std::shared_ptr<tools::Skill>> enabled;
  std::vector<Json> schemas;
  try {
    enabled = registry->enabled();
    {
      // Held only for the comparison and the pointer copy. Schemas are fetched and written without
      // the lock, so two threads may both write the section at the same time; the later one simply
      // replaces an equally usable text.
      std::lock_guard lock(tools_section_mu_);
      // The lists compare by pointer and order, not by content, so a changed skill has to arrive
      // as a new object to be noticed. The cache owns its skills, which keeps a freed address from
      // being reused by a new skill and mistaken for the old one.
      if (tools_section_.registry == registry && tools_section_.text && tools_section_.skills == enabled)
        return tools_section_.text;
    }
    schemas.reserve(enabled.size());
    for (const auto& skill : enabled) schemas.push_back(skill->get_schema());
  } catch (const std::exception& e) {
    // Nothing is stored on this path, so the next call asks the registry again.
    context_builder_log()->warn("Failed to get tool list: {}", e.what());
    return empty();
  }
  if (schemas.empty()) return empty();
  auto section = std::make_shared<const std::string>(write_tools_section(schemas));
  // The three fields are replaced under one lock because they describe each other: the text is
  // valid only for this registry and this list.
  std::lock_guard lock(tools_section_mu_);
  tools_section_.registry = registry;
  tools_section_.skills = std::move(enabled);
  tools_section_.text = section;
  return section;
}

// Writes one line for each tool and an indented line for each of its parameters. Missing or oddly
// shaped schema parts are read as empty, so one poor schema shortens its own entry and does not
// stop the rest.
std::string ContextBuilder::write_tools_section(const std::vector<Json>& schemas) const {
  std::vector<std::string> lines = {"<tools>"};
  for (const auto& schema : schemas) {
    const Json func = schema.is_object() && schema.contains("function") ? schema["function"] : Json::object();
    // Tools only some agents are offered are named by those agents' own prompts.
    if (tools::tool_offered_only_when_listed(platform::json::text_of(func, "name"))) continue;
    // A schema without a function object still gets a line, with the name "unknown" and an empty
    // description.
    lines.push_back("- " + xml_escape(platform::json::text_of(func, "name", "unknown")) + ": " +
                    xml_escape(platform::json::text_of(func, "description", "")));
    const Json params = func.is_object() && func.contains("parameters") ? func["parameters"] : Json::object();
    const Json props = params.is_object() && params.contains("properties") ? params["properties"] : Json::object();
    // A tool without parameters ends with its title line and gets no empty "Parameters:" heading.
    if (!props.is_object() || props.empty()) continue;
    const Json required = params.contains("required") ? params["required"] : Json::array();
    lines.push_back("  Parameters:");
    for (auto it = props.begin(); it != props.end(); ++it) {
      // The required names form a separate list in the schema, so each property is looked up
      // there. If that list is missing or not an array, the parameter is shown as optional.
      bool is_required = false;
      if (required.is_array()) {
        for (const auto& r : required) is_required = is_required || (r.is_string() && r.get<std::string>() == it.key());
      }
      // A required string named path with a description gives "    path: string (required) - File
      // to read"; a missing type is shown as string.
      std::string line = "    " + it.key() + ": " + platform::json::text_of(it.value(), "type", "string") +
                         (is_required ? " (required)" : " (optional)");
      std::string desc = platform::json::text_of(it.value(), "description", "");
      if (!desc.empty()) line += " - " + xml_escape(desc);
      lines.push_back(std::move(line));
    }
  }
  lines.push_back("</tools>");
  return join_lines(lines);
}

// Lines for the shell, Python and Node.js appear only when the probe found them, while the line of
// commands is written even if the list is empty.
std::string ContextBuilder::build_runtime_env() const {
  HostFacts f = options_.host->facts();
  std::vector<std::string> lines = {"<runtime_env>",
                                    "Operating system: " + f.system + " " + f.release + " (" + f.machine + ")"};
  if (!f.default_shell.empty()) lines.push_back("Default shell: " + f.default_shell);
  lines.push_back("Available commands: " + text::join(f.commands, ", "));
  if (f.python_version) lines.push_back("Python: " + *f.python_version);
  if (f.node_version) lines.push_back("Node.js: " + *f.node_version);
  lines.push_back("</runtime_env>");
  return join_lines(lines);
}

// The zone is replaced together with the time on failure, so the two printed lines agree: an
// unknown zone gives the default zone's time under the default zone's name.
std::string ContextBuilder::build_datetime() const {
  std::string z = zone();
  std::string now;
  try {
    now = platform::time::format_in_zone(clock().now(), z, "%Y-%m-%d %A %H:%M:%S");
  } catch (const std::exception&) {
    z = std::string(core::kDefaultTimezone);
    now = platform::time::format_in_zone(clock().now(), z, "%Y-%m-%d %A %H:%M:%S");
  }
  return join_lines({"<datetime>", "Current time: " + now, "Time zone: " + z, "</datetime>"});
}

std::string ContextBuilder::build_user_input(const std::string& user_typed_text,
                                              const std::string& user_voice_text) const {
  // The turn's own user message carries the whole text; the section shows at
  // most max_message_chars of it (as the dialog sections show a message), so
  // a pasted log is not sent twice and the block stays within its budget.
  auto shown = [this](const std::string& said) {
    // A limit of zero or below becomes zero, which avoids turning a negative number into a huge
    // unsigned one. Any text that is not empty is then reduced to the notice.
    const std::size_t cap = max_message_chars > 0 ? static_cast<std::size_t>(max_message_chars) : 0;
    // Takes one character more than the limit, which is enough to tell whether the text is longer
    // without counting all of it. With a limit of 5, "abcdefg" gives "abcdef"; its length of 6
    // exceeds 5, so "abcde" and the notice are shown.
    const std::string_view head = text::head(said, cap + 1);
    if (text::length(head) <= cap) return xml_escape(text::strip(head));
    return xml_escape(text::strip(text::head(head, cap))) + "\n... [content truncated]";
  };
  std::string typed;
  std::string voice;
  // Spoken text wins: when it is not blank the typed text is left out. Both pairs of tags are
  // written either way, so the section keeps its shape.
  if (!text::is_blank(user_voice_text)) {
    voice = shown(user_voice_text);
  } else {
    typed = shown(user_typed_text);
  }
  return join_lines({"<userprint>", typed, "</userprint>", "<usersays>", voice, "</usersays>"});
}

// A plan of nothing but white space counts as no plan. Escaping keeps a "</task_plan>" inside the
// plan from closing the section early, which would also mislead the search in
// enforce_token_budget.
std::string ContextBuilder::build_task_plan(const std::string& task_plan) const {
  std::string plan = text::strip(task_plan);
  if (plan.empty()) return "<task_plan>\n(no current task plan)\n</task_plan>";
  return "<task_plan>\n" + xml_escape(plan) + "\n</task_plan>";
}

// Gives the notice only when the folder looks like the project's own checkout: the main source
// file and at least one of the two start scripts must be there.
std::string ContextBuilder::build_exec_warnings() const {
  fs::path root;
  if (options_.program_root) {
    root = *options_.program_root;
  } else {
    // The executable sits in a build folder inside the checkout.
    root = core::program_dir().parent_path();
  }
  // With an error code these tests do not throw on a file system error; an unreadable folder
  // counts as one without the files, and the notice is left out.
  std::error_code ec;
  bool has_entry = fs::is_regular_file(root / "src" / "app" / "main.cpp", ec);
  bool has_start = fs::is_regular_file(root / "start.sh", ec) || fs::is_regular_file(root / "start.js", ec);
  if (!has_entry || !has_start) return {};
  return join_lines({
      "<exec_warnings>",
      "[Execution environment notice] You are currently running inside the corvane project. Please note the "
      "following restrictions:",
      "- Do NOT execute: build/corvane / make run (this will start corvane service itself, causing conflicts)",
      "- Do NOT execute: bash start.sh / ./start.sh (same as above, startup script)",
      "- Do NOT execute: corvane-ai start / corvane-ai run (duplicate service start)",
      "- To test a module, run its unit tests (ctest -R <test name> in the build folder) instead of starting "
      "the service",
      "- For file operations, use native commands: cat, head, tail, grep, find etc.",
      "</exec_warnings>",
  });
}

// ---- budget -------------------------------------------------------------------------

std::string ContextBuilder::enforce_token_budget(std::string context_xml, double budget_ratio,
                                                  std::optional<long long> window_override) const {
  // Replaces whole sections by a short note, one at a time, until the estimate fits. The text is
  // taken by value and changed in place, so a block that already fits comes back unchanged.
  if (context_xml.empty()) return context_xml;
  const long long window = window_override.value_or(context_window.load());
  // The fraction is cut off: a window of 8000 at a ratio of 0.75 allows 6000 tokens, and an
  // estimate of exactly 6000 still fits.
  const long long budget = static_cast<long long>(static_cast<double>(window) * budget_ratio);
  long long estimate = estimate_tokens(context_xml);
  if (estimate <= budget) return context_xml;
  context_builder_log()->warn(
      "Context token estimate ({}) exceeds budget ({} = {}*{}), trimming automatically (original length={} chars)",
      estimate, budget, platform::json::float_repr(budget_ratio), window, text::length(context_xml));
  std::string& block = context_xml;
  for (const auto& tag : budget_crop_order()) {
    // Tested before each crop, so no section is lost once the block fits.
    if (estimate <= budget) break;
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    // Finds the first place where the tag occurs. A section that is absent, or lacks its closing
    // tag, is passed over and the next one is tried.
    std::size_t start = block.find(open);
    if (start == std::string::npos) continue;
    // Searching from behind the opening tag makes sure the closing tag belongs to text that
    // follows it.
    std::size_t end = block.find(close, start + open.size());
    if (end == std::string::npos) continue;
    // The length covers both tags. With the opening tag at 100 and the 12 characters of
    // "</knowledge>" starting at 400, it is 400 + 12 - 100 = 312. New tags are written back around
    // the note, so the model sees that something was removed.
    block.replace(start, end + close.size() - start,
                  open + "\n(Cropped due to insufficient token budget)\n" + close);
    // Counted anew over the whole block, since the note has a cost of its own and the fraction is
    // cut off only once at the end.
    estimate = estimate_tokens(block);
    context_builder_log()->debug("After trimming <{}>, estimated tokens: {}", tag, estimate);
  }
  // Reached when the sections that may not be cropped are too large by themselves. The block is
  // still returned, so callers cannot take the budget as a guaranteed upper limit.
  if (estimate > budget) context_builder_log()->warn("Context still exceeds budget after trimming (tokens={}/{})", estimate, budget);
  return block;
}

}  // namespace corvane::agents
