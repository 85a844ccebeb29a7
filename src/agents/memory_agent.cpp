/*
 * Carries out one memory operation per call: the context's metadata names the action, the action
 * reads its inputs from the same context, and those that produce results leave them in its working
 * memory. Store access is wrapped in jobs passed to platform::offload, and the coroutine waits for
 * each before it touches what the job filled. An exception from an action becomes the
 * "memory_error" entry instead of reaching the caller, except for a cancelled operation, which is
 * passed on. Summarizing is the longest path: it filters recent rows, asks the model for JSON, and
 * files the parts under the agent whose turn it was. Recall stands apart from this dispatch and
 * returns its rows directly, so its exceptions do reach the caller.
 */
#include "agents/memory_agent.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

#include "agents/row_origin.hpp"
#include "core/config.hpp"
#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "llm/dialects.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::agents {

namespace text = platform::text;
using platform::Task;

namespace {

auto memory_agent_log() { return platform::get_logger("corvane.agent.memory"); }

// Values stored as memory text: texts as they are, anything else as JSON.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Null becomes empty text; dumping it would store the word "null" as if it were a value.
  if (v.is_null()) return {};
  return platform::json::dumps(v, -1, false);
}

// Plain string content is returned as it stands; structured content goes through the message's own
// text extraction.
std::string message_text(const llm::Message& m) {
  if (m.content.is_string()) return m.content.get<std::string>();
  return m.get_text_content();
}

// A field of the model's summary that must have one shape; absent or null
// counts as empty, another shape ends the summary here.
const Json& field_of(const Json& answer, const char* key, bool want_object) {
  static const Json empty_object = Json::object();
  static const Json empty_array = Json::array();
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return want_object ? empty_object : empty_array;
  // The exception leaves the running store job, and process turns it into "memory_error". Each
  // field is checked only when it is reached, so fields handled earlier have been stored by then.
  if (want_object ? !it->is_object() : !it->is_array()) {
    throw std::runtime_error(std::string("summary field '") + key + "' has the wrong shape");
  }
  return *it;
}

}  // namespace

// The field names and shapes asked for here are the ones summarize reads: "preferences" must be an
// object, while "key_points", "errors_learned" and "user_intents" must be arrays, the last two
// holding objects. Renaming a field only here would make it look absent there and drop its content
// without an error.
const std::string MemoryAgent::SUMMARY_PROMPT =
    "You are a memory summarization expert. Summarize the following conversation history into concise "
    "knowledge points.\n"
    "\n"
    "Requirements:\n"
    "1. Extract the critical information (task objectives, execution steps, results, lessons learned)\n"
    "2. Mark important user preferences and constraints\n"
    "3. Record useful code snippets and commands\n"
    "4. Recognize errors and their fixes\n"
    "5. [Important] If the user explicitly requests to stop, cancel, or change the task, you must record it in "
    "user_intents\n"
    "6. Output in JSON format:\n"
    "{\n"
    "    \"summary\": \"one-sentence summary\",\n"
    "    \"key_points\": [\"key point 1\", \"key point 2\"],\n"
    "    \"preferences\": {\"preference domain\": \"preference value\"},\n"
    "    \"errors_learned\": [{\"error\": \"error description\", \"fix\": \"fix method\"}],\n"
    "    \"useful_commands\": [\"useful command\"],\n"
    "    \"user_intents\": [{\"intent\": \"what the user wants\", \"context\": \"when and why\"}],\n"
    "    \"importance\": 0.8\n"
    "}";

// A null clock selects the system clock. The pointer is only borrowed, so a clock passed in must
// live as long as the agent.
MemoryAgent::MemoryAgent(AgentDeps deps, platform::Clock* clock)
    : BaseAgent(std::move(deps)), clock_(clock ? clock : &platform::system_clock()) {
  name = "memory_agent";
  description = "Professional agent responsible for memory management and knowledge retrieval";
}

// Takes the context by value, lends it to one action by reference and returns it, so what an
// action wrote before failing is still in the result. An unknown action is only logged and sets no
// "memory_error".
Task<AgentContext> MemoryAgent::process(AgentContext context) {
  const std::string action = platform::json::text_of(context.metadata, "memory_action");
  std::string failure;
  try {
    if (action == "save_conversation") {
      co_await save_conversation(context);
    } else if (action == "get_context") {
      co_await get_context(context);
    } else if (action == "save_progress") {
      co_await save_progress(context);
    } else if (action == "get_progress") {
      co_await get_progress(context);
    } else if (action == "search") {
      co_await search(context);
    } else if (action == "summarize") {
      co_await summarize(context);
    } else if (action == "record_error") {
      co_await record_error(context);
    } else if (action == "save_preference") {
      co_await save_preference(context);
    } else if (action == "get_relevant") {
      co_await get_relevant(context);
    } else {
      memory_agent_log()->warn("Unknown memory operation: {}", action);
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation arrives as this error code and must travel on, or a cancelled turn would carry
    // on as if memory had merely failed. The handler has to stand before the one for
    // std::exception, from which system_error derives and which would otherwise catch it.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    memory_agent_log()->error("memory agent processing failed: {}", failure);
    context.working_memory["memory_error"] = failure;
  }
  co_return context;
}

// ---- actions ------------------------------------------------------------------------

Task<void> MemoryAgent::save_conversation(AgentContext& ctx) {
  // Without a store the action ends quietly, with no "memory_error"; the other actions keep the
  // same rule.
  if (!memory) co_return;
  const long long max_session = config ? config->memory.max_session : 500;
  // The job captures locals and the context by reference. That holds because the coroutine stays
  // suspended at the co_await below, with its frame alive, while the job runs; starting the job
  // without waiting for it would leave the references dangling. The later jobs depend on the same
  // arrangement.
  auto store_job1 = [&] {
    for (const auto& m : ctx.conversation_history) {
      // Messages with any other role are not stored.
      if (m.role != "user" && m.role != "assistant" && m.role != "system" && m.role != "tool") continue;
      memory->add_session(ctx.session_id, 1, m.role, message_text(m), "conv_" + m.role);
    }
    // Pruning follows the inserts so that the limit counts the rows just added.
    memory->prune_conversation(ctx.session_id, max_session);
  };
  co_await platform::offload(store_job1);
  memory_agent_log()->debug("Conversation saved to session memory (session={})", ctx.session_id);
}

Task<void> MemoryAgent::get_context(AgentContext& ctx) {
  if (!memory) co_return;
  // Up to 50 rows are asked for; they are reduced to role and content before they reach the
  // working memory.
  auto store_job2 = [&] { return memory->get_conversation(ctx.session_id, 50); };
  auto page = co_await platform::offload(store_job2);
  Json list = Json::array();
  for (const auto& row : page) list.push_back(Json{{"role", row.role}, {"content", row.content}});
  ctx.working_memory["conversation_context"] = std::move(list);
}

// Stores each member of "progress_data" as its own working memory entry, then the overall status.
// A value that is not text is kept as JSON, so {"step": 3} is stored under "step" with the text
// "3".
Task<void> MemoryAgent::save_progress(AgentContext& ctx) {
  if (!memory) co_return;
  auto store_job3 = [&] {
    auto it = ctx.metadata.find("progress_data");
    // Missing or wrongly shaped progress data is passed over without an error, and the status
    // below is still saved.
    if (it != ctx.metadata.end() && it->is_object()) {
      for (auto e = it->begin(); e != it->end(); ++e) {
        memory->add_working_memory(ctx.session_id, e.key(), as_text(e.value()), 0.7);
      }
    }
    std::string status = "in progress";
    if (auto s = ctx.working_memory.find("task_status"); s != ctx.working_memory.end() && !s->is_null()) {
      status = as_text(*s);
    }
    // The status entry also takes the whole working memory along as its last argument, so whatever
    // is in there at this moment is handed to the store.
    memory->add_working_memory(ctx.session_id, "task_status", status, 0.7, ctx.working_memory);
  };
  co_await platform::offload(store_job3);
}

// Reads the session's entries back with their metadata as "task_progress"; when there are none, an
// empty list is set.
Task<void> MemoryAgent::get_progress(AgentContext& ctx) {
  if (!memory) co_return;
  auto store_job4 = [&] { return memory->query_memories(ctx.session_id, "", 100); };
  auto rows = co_await platform::offload(store_job4);
  Json list = Json::array();
  for (const auto& m : rows) list.push_back(Json{{"key", m.key}, {"content", m.content}, {"metadata", m.metadata}});
  ctx.working_memory["task_progress"] = std::move(list);
}

Task<void> MemoryAgent::search(AgentContext& ctx) {
  if (!memory) co_return;
  std::string query = platform::json::text_of(ctx.metadata, "search_query");
  // Without an explicit query the user's own message is searched for.
  if (query.empty()) query = ctx.user_message;
  long long limit = 10;
  // Only a JSON integer changes the limit; a number given as text, such as "20", leaves it at 10.
  if (auto it = ctx.metadata.find("search_limit"); it != ctx.metadata.end() && it->is_number_integer()) {
    limit = it->get<long long>();
  }
  auto store_job5 = [&] { return memory->search(query, ctx.session_id, "", limit); };
  auto rows = co_await platform::offload(store_job5);
  Json list = Json::array();
  for (const auto& m : rows) {
    // Content is cut to 2000 so that a few long memories cannot swell the working memory; the
    // summary is passed on uncut.
    list.push_back(Json{{"id", m.id},
                        {"key", m.key},
                        {"content", text::truncate(m.content, 2000)},
                        {"summary", m.summary},
                        {"importance", m.importance},
                        {"created_at", m.created_at}});
  }
  ctx.working_memory["search_results"] = std::move(list);
}

Task<void> MemoryAgent::record_error(AgentContext& ctx) {
  if (!memory) co_return;
  std::string error = platform::json::text_of(ctx.metadata, "error");
  // Without an error text there is nothing to record. A missing fix is accepted and passed on as
  // empty text.
  if (error.empty()) co_return;
  std::string fix = platform::json::text_of(ctx.metadata, "fix");
  auto store_job6 = [&] { memory->record_error_pattern(error, fix, ctx.session_id); };
  co_await platform::offload(store_job6);
}

Task<void> MemoryAgent::save_preference(AgentContext& ctx) {
  if (!memory) co_return;
  std::string key = platform::json::text_of(ctx.metadata, "pref_key");
  std::string value = platform::json::text_of(ctx.metadata, "pref_value");
  // Both halves are required, since a key without a value states no preference. The pair is handed
  // over in two forms: key "language" with value "English" gives "language: English" and
  // "language=English".
  if (key.empty() || value.empty()) co_return;
  auto store_job7 = [&] { memory->add_global("global", "user_pref", key + ": " + value, key + "=" + value, 0.7); };
  co_await platform::offload(store_job7);
}

// Collects preferences, past errors and related memories for the current message, and delivers
// them twice: as structured lists in "relevant_memories" and as ready text in
// "memory_context_prompt". The second is set only when something was found.
Task<void> MemoryAgent::get_relevant(AgentContext& ctx) {
  if (!memory) co_return;
  // Bundles the three results so that one offloaded job can fetch them together.
  struct Found {
    std::vector<data::MemoryEntry> memories, errors, prefs;
  };
  // Whose memories: the agent whose turn it is (agent 1's when none is named).
  const std::string agent_path = platform::json::text_of(ctx.metadata, "agent_path");
  auto store_job8 = [&] {
    Found r;
    // The agent's own memories: what other agents' conversations left is
    // filed under their numbers and stays theirs.
    const std::int64_t owner = memory->memory_owner_number(agent_path);
    if (owner <= 0) return r;  // no number: no memories rather than another agent's
    r.memories = memory->search_agent_memories(ctx.user_message, owner, 5);
    r.errors = memory->agent_ranked_memories(owner, "error_pattern", 3);
    // The last five of its preference list (up to 50, most important first).
    r.prefs = memory->ranked_memory_tail("global", "user_pref", 50, 5, owner);
    return r;
  };
  Found f = co_await platform::offload(store_job8);

  // The text lines must be built before the lists below, because building the lists moves the
  // strings out of the entries; in the other order the prompt would be made of emptied strings.
  std::vector<std::string> lines;
  if (!f.prefs.empty()) {
    lines.push_back("## user preferences");
    for (const auto& m : f.prefs) lines.push_back("- " + m.content);
  }
  if (!f.errors.empty()) {
    // The leading line break leaves a blank line between this section and the one before it.
    lines.push_back("\n## Historical errors (avoid repeating)");
    for (const auto& m : f.errors) lines.push_back("- " + m.content);
  }
  if (!f.memories.empty()) {
    lines.push_back("\n## Related experience");
    // The shorter summary stands in for the content whenever the entry has one.
    for (const auto& m : f.memories) lines.push_back("- " + (m.summary.empty() ? m.content : m.summary));
  }

  // The texts are moved into the lists, which are built member by member.
  auto texts = [](std::vector<data::MemoryEntry>& found, bool with_key_and_summary) {
    Json list = Json::array();
    for (auto& m : found) {
      Json item = Json::object();
      item["content"] = std::move(m.content);
      if (with_key_and_summary) {
        item["key"] = std::move(m.key);
        item["summary"] = std::move(m.summary);
      }
      list.push_back(std::move(item));
    }
    return list;
  };
  // Set even when all three lists are empty, so a reader finds the same members whether or not
  // anything matched.
  Json relevant = Json::object();
  relevant["global"] = texts(f.memories, true);
  relevant["error_patterns"] = texts(f.errors, false);
  relevant["preferences"] = texts(f.prefs, false);
  ctx.working_memory["relevant_memories"] = std::move(relevant);
  if (!lines.empty()) ctx.working_memory["memory_context_prompt"] = text::join(lines, "\n");
}

// Turns recent conversation rows into lasting memories. It passes several gates before the costly
// model call: a store and a client, at least 5 rows, at least 3 usable lines, and no recent
// summary. If one of them stops it, "summary_result" is left untouched, so a reader must not
// assume that it was refreshed.
Task<void> MemoryAgent::summarize(AgentContext& ctx) {
  if (!memory || !model_client(ctx.overrides)) co_return;
  const std::string session = ctx.session_id;

  auto store_job9 = [&] { return memory->get_recent_for_summary(session, 20); };
  auto rows = co_await platform::offload(store_job9);
  // This counts raw rows and spares the filtering; the later test counts what the filter left.
  // Twenty rows that yield two usable lines pass here and stop there.
  if (rows.size() < 5) {
    memory_agent_log()->debug("Conversation too short, no summarization needed");
    co_return;
  }
  // What other agents wrote (and what the agent answered in turns they
  // started) never becomes the memories of the agent whose turn this was:
  // only the person's and the agent's own rows are summarized.
  const std::string turn_agent = platform::json::text_of(ctx.metadata, "agent_path");
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    // A row without a recorded origin is judged as if its origin were empty text.
    if (!origin_besides(row.origin.value_or(std::string()), turn_agent).empty()) continue;
    if (row.role == "user") {
      std::vector<std::string> kept;
      for (const auto& line : text::split(row.content, "\n")) {
        std::string trimmed = text::strip(line);
        // The test looks at the stripped line, so an indented marker line is dropped as well, but
        // the line is kept in its original form. The survivors are joined by blanks, which makes
        // each message one line of the transcript.
        if (trimmed.empty() || trimmed.starts_with("[Ovix")) continue;
        kept.push_back(line);
      }
      lines.push_back("[user] " + text::truncate(text::join(kept, " "), 500));
    } else if (row.role == "assistant" && (row.key.empty() || row.key == "reply")) {
      lines.push_back("[assistant] " + text::truncate(row.content, 500));
    }
  }
  if (lines.size() < 3) {
    memory_agent_log()->debug("filtered conversation too short, no summarization needed");
    co_return;
  }

  // A summary made moments ago (by the previous reply's task) covers this one.
  auto store_job10 = [&] { return memory->query_memories(session, "conversation_summary", 1); };
  auto latest = co_await platform::offload(store_job10);
  if (!latest.empty()) {
    try {
      // The stored time is interpreted in the configured time zone, so that the difference to the
      // clock's current time is a real duration. If parsing yields no value, the summary goes
      // ahead, just as it does after an exception.
      auto created = platform::time::parse_iso(latest.front().created_at, core::get_config_tz());
      if (created && clock_->now() - *created < kSummaryGap) {
        memory_agent_log()->debug("summary already exists within 5 minutes, skipping duplicate summarization");
        co_return;
      }
    } catch (const std::exception&) {
      // An unreadable time does not stop the summary.
    }
  }

  std::vector<llm::Message> messages = {
      llm::Message::system(SUMMARY_PROMPT),
      llm::Message::user("Please summarize the following conversation:\n\n" + text::join(lines, "\n"))};
  Json answer = co_await call_llm_json(ctx.overrides, std::move(messages));
  // A top-level "error" marks a failed call. It cannot be mistaken for a learned error, because
  // the prompt asks for those one level down, inside "errors_learned". Nothing has been stored at
  // this point.
  if (!answer.is_object() || answer.contains("error")) co_return;

  const std::string summary = answer.contains("summary") ? as_text(answer["summary"]) : std::string();
  // Lives outside the job because the result text needs it afterwards. The job fills it, and it is
  // read only once the co_await has returned.
  std::vector<std::string> key_points;
  // The summary is filed under the agent whose turn it was: the main
  // agent's memories (shared by every conversation with it) never hold what
  // another agent's conversation said or ran.
  auto store_job11 = [&] {
    const std::int64_t owner = memory->memory_owner_number(turn_agent);
    if (owner <= 0) {
      memory_agent_log()->warn("Summary of session {} not stored: agent {} has no memory number", session, turn_agent);
      return;
    }
    // Owner 1 is the main agent, whose findings go through the global and session calls; other
    // owners' findings go through calls that carry their number. Both branches must be kept in
    // step when a kind of memory is added or changed, or one group of agents would lose it.
    const bool main_agent = owner == 1;
    if (main_agent) memory->save_summary(session, summary);
    else memory->add_agent_entry(owner, session, "conversation_summary", summary, text::truncate(summary, 500), 0.6);
    // Preferences are stored one per entry, so {"language": "English"} becomes "language:
    // English". An absent field yields an empty object and the loop does not run.
    const Json& prefs = field_of(answer, "preferences", true);
    for (auto it = prefs.begin(); it != prefs.end(); ++it) {
      const std::string pref = it.key() + ": " + as_text(it.value());
      if (main_agent) memory->add_global("global", "user_pref", pref, "", 0.7);
      else memory->save_agent_memory(owner, "user_pref", pref, 0.7);
    }
    const Json& errors = field_of(answer, "errors_learned", false);
    for (const auto& item : errors) {
      // One malformed element ends the whole job: the errors before it have been stored, while the
      // key points and intents after it are not reached.
      if (!item.is_object()) throw std::runtime_error("summary field 'errors_learned' has the wrong shape");
      const std::string error = item.contains("error") ? as_text(item["error"]) : "";
      const std::string fix = item.contains("fix") ? as_text(item["fix"]) : "";
      // The main agent's errors are handed over as separate error and fix texts; for other agents
      // the two are folded into one text with a line for each.
      if (main_agent) memory->record_error_pattern(error, fix);
      else memory->save_agent_memory(owner, "error_pattern", "Error: " + error + "\nFix: " + fix, 0.8);
    }
    for (const auto& p : field_of(answer, "key_points", false)) key_points.push_back(as_text(p));
    if (!key_points.empty()) {
      const std::string joined = text::join(key_points, "; ");
      // The insight opens with the beginning of the session id, which shows the conversation it
      // came from once it is stored beside those of other sessions.
      const std::string insight = "[" + text::truncate(session, 8) + "] " + joined;
      if (main_agent) memory->add_global("global", "conversation_insight", insight, text::truncate(joined, 200), 0.6);
      else memory->save_agent_memory(owner, "conversation_insight", insight, 0.6);
    }
    for (const auto& item : field_of(answer, "user_intents", false)) {
      if (!item.is_object()) throw std::runtime_error("summary field 'user_intents' has the wrong shape");
      std::string intent = item.contains("intent") ? as_text(item["intent"]) : "";
      // An element without an intent says nothing worth keeping and is skipped, without stopping
      // those after it.
      if (intent.empty()) continue;
      const std::string context = item.contains("context") ? as_text(item["context"]) : "";
      if (main_agent) {
        memory->save_user_intent(session, intent, context, 0.9);
      } else {
        std::string line = "User intent: " + intent;
        // The context is optional and is cut to 100 here because it becomes part of the entry's
        // text; the main agent's branch passes it on whole as a separate argument.
        if (!context.empty()) line += " (Original words: " + text::truncate(context, 100) + ")";
        memory->add_agent_entry(owner, session, "user_intent", line, "User intent: " + intent, 0.9);
      }
    }
  };
  co_await platform::offload(store_job11);

  // The result is set even when the job stored nothing because the agent has no memory number. The
  // job then returned before filling key_points, so the text consists of the summary alone.
  std::string result = summary;
  if (!key_points.empty()) result += "\nkey points: " + text::join(key_points, "; ");
  ctx.working_memory["summary_result"] = result;
  // Counts the rows that were fetched, not the smaller number of lines that reached the model
  // after filtering.
  ctx.working_memory["summarized_count"] = rows.size();
  memory_agent_log()->info("Conversation incremental summary completed (session={}, entries={}, short-term memory no longer cleared)",
              session, rows.size());
}

// ---- recall -------------------------------------------------------------------------

std::string MemoryAgent::recall_start_time(const std::string& time_point) {
  // Two spellings are accepted, and both lead to the start of a day: "2024year3month" gives
  // "2024-03-01 00:00:00", "2024-3-5" gives "2024-03-05 00:00:00". The expressions are static, so
  // they are compiled once and not on each call.
  static const platform::Regex year_month("([0-9]{4})year([0-9]{1,2})month");
  static const platform::Regex dashed("([0-9]{4})-([0-9]{1,2})(?:-([0-9]{1,2}))?");
  // Pads a single digit, "3" to "03", so that the result has the same fixed width whichever way
  // the user wrote the date.
  auto two = [](std::string_view digits) { return digits.size() == 1 ? "0" + std::string(digits) : std::string(digits); };
  if (time_point.empty()) return {};
  if (auto m = year_month.match(time_point)) return m->str(1) + "-" + two(m->group(2)) + "-01 00:00:00";
  if (auto m = dashed.match(time_point)) {
    // The day is optional in the dashed form; without it the month's first day is used, so
    // "2024-3" starts at "2024-03-01 00:00:00".
    std::string day = m->matched(3) ? two(m->group(3)) : "01";
    return m->str(1) + "-" + two(m->group(2)) + "-" + day + " 00:00:00";
  }
  // An unrecognised text gives the same empty result as no text, and recall_memory then searches
  // without a start time instead of failing.
  return {};
}

// Looks up memories by time, by keyword or by both, and returns them as JSON rows. Without a
// store, or with neither a keyword nor a recognised time, the list is empty. The texts are taken
// by value so that the job can refer to them while the coroutine is suspended.
Task<std::vector<Json>> MemoryAgent::recall_memory(std::string keyword, std::string time_point, std::string session_id,
                                                   long long limit) {
  std::vector<Json> out;
  if (!memory) co_return out;
  const std::string start = recall_start_time(time_point);
  auto store_job12 = [&] {
    std::vector<data::MemoryEntry> found;
    // The search by time range runs first, with an open end and the keyword, if any, narrowing it;
    // as soon as it finds something, those rows are the answer.
    if (!start.empty() || !keyword.empty()) {
      found = memory->search_by_time_range(session_id, start, "", keyword, limit);
      if (!found.empty()) return found;
    }
    // The fallback needs a keyword and no longer looks at the start time, so a keyword with no
    // match in the period can still bring back memories from outside it. A time given alone ends
    // with an empty list instead.
    if (!keyword.empty()) return memory->search(keyword, session_id, "", limit, "hybrid");
    return found;
  };
  auto rows = co_await platform::offload(store_job12);
  for (const auto& m : rows) {
    out.push_back(Json{{"content", m.content}, {"created_at", m.created_at}, {"key", m.key}, {"summary", m.summary}});
  }
  co_return out;
}

}  // namespace corvane::agents
