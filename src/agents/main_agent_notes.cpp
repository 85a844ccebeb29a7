// The main agent's memory helpers: a one-sentence task summary, the merge of
// two similar memories, and the append-only knowledge note per session.
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include "agents/context_builder.hpp"
#include "agents/main_agent.hpp"
#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace corvane::agents {

using platform::Task;
namespace text = platform::text;
namespace fs = std::filesystem;

namespace {

// The name carries the file's own prefix because a plain name could clash with another file's
// logger if both were ever built as one translation unit; the logger is asked for at each use, so
// none is held here.
auto main_agent_notes_log() { return platform::get_logger("corvane.agent.main"); }

// What the merge prompt quotes of the user's input: its beginning, however
// long the text it was pasted with.
constexpr std::size_t kMergeInputChars = 10000;

// Stripping comes first so that leading blanks do not use up the 200 characters. Text that is
// already shorter comes back whole.
std::string trimmed_200(const std::string& s) { return text::slice(text::strip(s), 0, 200); }

// The form under which a note line counts as already written: case and runs
// of white space aside, the same text. Lines that differ in a word are both
// kept: "port 8080" and "port 9090" share nearly every character, yet say
// different things.
std::string note_line_key(const std::string& line) {
  std::string out;
  // A run of white space is only remembered here and written as one blank when the next visible
  // character arrives. Leading blanks leave gap false because out is still empty, and trailing
  // ones are never written: "  Port\t 8080 " becomes "port 8080".
  bool gap = false;
  // The loop variable is unsigned because std::isspace and std::tolower are undefined for negative
  // values, which bytes above 127 would give where char is signed.
  for (unsigned char c : line) {
    if (std::isspace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// Gives the lines in their order, each already stripped, so callers can test how a line starts
// without minding its indentation.
std::vector<std::string> nonblank_lines(const std::string& s) {
  std::vector<std::string> out;
  for (auto& l : text::split_lines(s)) {
    std::string t = text::strip(l);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Takes off one layer of quotes, and only when both ends carry q. The size test keeps a lone quote
// character, which is its own front and back, from being taken for a pair.
std::string strip_pair(std::string s, char q) {
  if (s.size() >= 2 && s.front() == q && s.back() == q) return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// Turns a session id into a file name without its extension: dashes go, a slash becomes "_" so
// that it cannot open a subfolder, and the first 12 characters stay. "ab12-cd34/ef56-7890" gives
// "ab12cd34_ef5". Sessions whose ids agree in those characters write to the same note file.
std::string note_file_name(const std::string& session_id) {
  if (session_id.empty()) return "default";
  std::string name;
  for (char c : session_id) {
    if (c == '-') continue;
    name += c == '/' ? '_' : c;
  }
  return text::slice(name, 0, 12);
}

// Builds a short transcript and asks the model to put it in one sentence. Without a client, or
// when the call throws, the beginning of the transcript serves as the summary, so a caller gets
// some text even while the model is unreachable. The arguments are taken by value, so the
// coroutine owns them across its suspension.
Task<std::string> MainAgent::generate_task_summary(std::vector<llm::Message> messages, std::string task_id) {
  std::string body;
  // Only the last ten messages count: with 14 the loop starts at index 4. The comparison also
  // guards the unsigned subtraction, which would wrap to a huge index for a shorter list.
  std::size_t start = messages.size() > 10 ? messages.size() - 10 : 0;
  for (std::size_t i = start; i < messages.size(); ++i) {
    std::string content = messages[i].get_text_content();
    if (content.empty()) continue;
    const std::string& r = messages[i].role;
    // Roles other than user and assistant, such as "tool", are labelled as system in the
    // transcript.
    std::string role = (r == "user" || r == "assistant") ? r : std::string("system");
    body += "[" + role + "] " + text::slice(content, 0, 200) + "\n";
  }
  if (body.empty()) co_return std::string("no summary available");
  // A transcript this short serves as its own summary and costs no model call.
  if (text::length(body) < 100) co_return trimmed_200(body);
  if (!llm) co_return trimmed_200(body);

  // Declared outside the try so that the code below can tell a call that threw (no value) from one
  // that returned without success. The first falls back to the transcript, the second gives an
  // empty string.
  std::optional<llm::LLMResponse> answer;
  try {
    std::vector<llm::Message> req;
    req.push_back(llm::Message::system("You are a task summary assistant. Write a concise summary of at most 50 characters."));
    req.push_back(llm::Message::user(
        "Summarize in one sentence (50 characters or less) the task the agent is currently working on:\n\n" +
        text::slice(body, 0, 1000)));
    answer = co_await platform::with_timeout(llm->chat(std::move(req)), std::chrono::seconds(5));
  } catch (const std::exception& e) {
    main_agent_notes_log()->debug("[{}] task summary failed: {}", task_id, e.what());
    answer.reset();
  }
  if (!answer) co_return trimmed_200(body);
  if (!answer->success) co_return std::string();
  // The prompt asks for 50 characters, but a model may exceed that; the 200 here is the limit that
  // is enforced.
  co_return text::slice(text::strip(answer->content), 0, 200);
}

// Asks the model to fuse an old and a new memory into one text. An empty optional means that no
// merged text was produced: no client, an unsuccessful or blank answer, or an exception, each of
// them logged except the blank answer. The context is held by reference, so it must outlive the
// returned task.
Task<std::optional<std::string>> MainAgent::merge_duplicate_memory(Json old_memory, std::string new_content,
                                                                    const AgentContext& context,
                                                                    std::string task_id) {
  if (!model_client(context.overrides)) {
    main_agent_notes_log()->warn("[{}] memory merge: no LLM client, skip merge", task_id);
    co_return std::nullopt;
  }
  try {
    // An old memory that is not an object is treated as having neither time nor text; the prompt
    // then says "unknown time".
    std::string created = old_memory.is_object() ? old_memory.value("created_at", std::string()) : std::string();
    std::string old_content = old_memory.is_object() ? old_memory.value("content", std::string()) : std::string();
    // The new memory arrives as bare text, so the current time stands in as its creation time and
    // lets the model see which of the two is later.
    std::string now = core::format_config_time(clock().now(), "%Y-%m-%d %H:%M:%S");
    std::string prompt =
        "You are a memory management system. The system has detected two highly similar memories; decide how to merge "
        "them.\n\n"
        "## Old memory (created at " +
        (created.empty() ? std::string("unknown time") : created) + ")\n" + old_content +
        "\n\n## New memory (created at " + now + ")\n" + new_content + "\n\n## Current user input\n" +
        std::string(text::head(context.user_message, kMergeInputChars)) +
        "\n\n## Task\n"
        "1. If the new memory updates the old one, merge them into one fuller entry.\n"
        "2. If the new memory adds nothing, keep the old, fuller information.\n"
        "3. If the new memory holds new information, lead with it and add what stays valid of the old.\n"
        "4. Be concise and accurate, and keep the time context.\n"
        "5. Output only the merged memory, without explanation or marks.\n\n"
        "Output the merged memory:";
    std::vector<llm::Message> req;
    req.push_back(llm::Message::system(
        "You are a memory management system that merges duplicate or similar memory entries. Output only the merged "
        "memory content, with no additional notes."));
    req.push_back(llm::Message::user(prompt));
    llm::LLMResponse r = co_await call_llm(context.overrides, std::move(req));
    if (!r.success) {
      main_agent_notes_log()->warn("[{}] memory merge: LLM call failed: {}", task_id, r.error);
      co_return std::nullopt;
    }
    std::string merged = text::strip(r.content);
    if (merged.empty()) co_return std::nullopt;
    // Models like to wrap an answer in quotes. The double pair goes first, then a single pair
    // inside it: "'a'" becomes a, while '"a"' loses only its outer single quotes.
    merged = strip_pair(strip_pair(merged, '"'), '\'');
    main_agent_notes_log()->info("[{}] memory merged: {} + {} -> {} chars", task_id, text::length(old_content),
                text::length(new_content), text::length(merged));
    co_return merged;
  } catch (const std::exception& e) {
    main_agent_notes_log()->warn("[{}] memory merge failed: {}", task_id, e.what());
  }
  co_return std::nullopt;
}

// Appends what is new in content to the session's note file. True means that the text was written
// and flushed; false covers a missing folder, content without a new line, and a failed write. The
// overrides are held by reference and must outlive the task.
Task<bool> MainAgent::save_knowledge_to_base(std::string content, std::string session_id, std::string task_id,
                                              const RequestOverrides& overrides) {
  std::optional<std::string> folder;
  // The first folder that is set wins: the request's own, then the agent's, then the general
  // knowledge base. All three are looked at only when a context builder exists, so without one
  // even the request's folder is not used.
  if (context_builder) {
    if (!overrides.knowledge_dir().empty()) folder = overrides.knowledge_dir();
    else if (context_builder->agent_knowledge_dir && !context_builder->agent_knowledge_dir->empty())
      folder = context_builder->agent_knowledge_dir;
    else if (context_builder->knowledge_base_dir && !context_builder->knowledge_base_dir->empty())
      folder = context_builder->knowledge_base_dir;
  }
  if (!folder) {
    main_agent_notes_log()->debug("[{}] no knowledge folder, note not saved", task_id);
    co_return false;
  }
  try {
    fs::path dir = fs::path(*folder) / "auto_knowledge";
    fs::create_directories(dir);
    fs::path file = dir / (note_file_name(session_id) + ".md");
    // A file that cannot be read counts as empty, so the first note of a session is written
    // without any comparison.
    std::string existing = platform::fs::read_file(file).value_or("");
    std::string body = content;
    // Lines are compared only when both sides hold text. With "Port 8080" in the file and the
    // lines "port  8080" and "port 9090" coming in, only "port 9090" is appended. On this path the
    // kept lines lose their indentation and the blank lines between them; a first note keeps its
    // layout.
    if (!text::strip(existing).empty() && !text::strip(content).empty()) {
      std::set<std::string> old_lines;
      // Lines beginning with "- [" are left out of the known set, so an entry in that form does
      // not block the same entry from being noted again.
      for (auto& l : nonblank_lines(existing))
        if (!l.starts_with("- [")) old_lines.insert(note_line_key(l));
      std::vector<std::string> fresh;
      // The known set is not extended here, so a line that occurs twice within the new content is
      // kept twice.
      for (auto& l : nonblank_lines(content))
        if (!old_lines.contains(note_line_key(l))) fresh.push_back(std::move(l));
      if (fresh.empty()) co_return false;
      body = text::join(fresh, "\n");
    }
    std::string stamp = core::format_config_time(clock().now(), "%Y-%m-%d %H:%M");
    // Append mode leaves earlier notes as they are, and binary mode keeps "\n" from being turned
    // into a two-character line end on Windows. A failed open is not tested here: it sets the
    // stream's error state, which the check after the flush picks up.
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << "\n## " << stamp << "\n" << body << "\n";
    // Buffered text may fail only when it reaches the disk, so the flush has to come before the
    // state is tested; otherwise a full disk could still be reported as success.
    out.flush();
    if (!out) throw std::runtime_error("write failed: " + file.string());
    co_return true;
  } catch (const std::exception& e) {
    main_agent_notes_log()->warn("[{}] knowledge note not saved: {}", task_id, e.what());
  }
  co_return false;
}

}  // namespace corvane::agents
