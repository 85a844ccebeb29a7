// The main agent's conversation history: loading, image rebuild, tool-loop
// shortening, budgeted replay, token estimate, compression and the session
// index.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "agents/context_builder.hpp"
#include "agents/main_agent.hpp"
#include "agents/row_origin.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/logger.hpp"
#include "core/config.hpp"
#include "core/utils.hpp"
#include "data/memory_manager.hpp"
#include "llm/image_model.hpp"
#include "llm/llm_client.hpp"
#include "platform/mime.hpp"
#include "platform/text.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::agents {

using platform::Task;
namespace text = platform::text;
namespace pj = platform::json;
namespace fs = std::filesystem;

namespace {

auto main_agent_history_log() { return platform::get_logger("corvane.agent.main"); }

std::string meta_key(const llm::Message& m) {
  if (!m.metadata.is_object()) return {};
  auto it = m.metadata.find("key");
  return it != m.metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_tool_call_message(const llm::Message& m) { return m.role == "assistant" && meta_key(m) == "tool_call"; }

llm::Message marker(const std::string& content) {
  llm::Message m("assistant", content);
  m.metadata = Json::object();
  m.metadata["key"] = "reply";
  return m;
}

// `older`: for a record stored with no origin, whether it was written before
// its conversation had an owner (MemoryManager::records_without_origin).
Json record_metadata(const data::SessionMessageEntry& e, std::optional<bool> older) {
  Json meta = Json::object();
  meta["time"] = text::slice(e.created_at, 0, 19);
  meta["key"] = e.key;
  // Whose text it is, so the turn marks another agent's words as theirs
  // (read_replayed_words): no row is replayed without it.
  meta[kRowOrigin] = e.origin.value_or(std::string());
  if (older) {
    meta[kRowOriginUnrecorded] = true;
    meta[kRowBeforeOwner] = *older;
  }
  // The files a user's message brought stay part of the conversation: the
  // replay names each with the place it is stored at.
  if (e.role == "user") {
    std::string notes = tools::attached_notes(e.metadata);
    if (!notes.empty()) {
      meta[MainAgent::kRowAttached] = std::move(notes);
      meta[MainAgent::kRowAttachedPaths] = tools::attached_paths(e.metadata);
    }
  }
  return meta;
}

// A message's text with its attachment notes after it.
std::string with_attached(std::string content, const llm::Message& m) {
  const std::string notes = platform::json::text_of(m.metadata, MainAgent::kRowAttached);
  if (notes.empty()) return content;
  return content.empty() ? notes : content + "\n\n" + notes;
}

// Text a message carries for the estimate and the compression.
std::string message_text(const llm::Message& m, const char* part_sep) {
  if (m.content.is_string()) return m.content.get<std::string>();
  std::vector<std::string> parts;
  if (m.content.is_array())
    for (const auto& p : m.content)
      if (p.is_object() && p.value("type", std::string()) == "text" && p.contains("text") && p["text"].is_string())
        parts.push_back(p["text"].get<std::string>());
  return text::join(parts, part_sep);
}

// The first `n` code points of `line` stripped of white space, as
// text::slice(text::strip(line), 0, n) gives them, reading no further.
std::string stripped_head(std::string_view line, std::size_t n) {
  std::size_t from = 0;
  while (from < line.size()) {
    std::size_t next = from;
    if (!text::is_space(text::decode_next(line, next))) break;
    from = next;
  }
  const std::string_view rest = line.substr(from);
  const std::string_view cut = text::head(rest, n);
  // Cut before the line's last word: its trailing white space lies beyond.
  if (cut.size() < rest.size() && !text::is_blank(rest.substr(cut.size()))) return text::sanitize_utf8(cut);
  return text::strip(cut);
}

}  // namespace

// ---- loading --------------------------------------------------------------------------

std::vector<llm::Message> MainAgent::build_conversation_history(const AgentContext& context,
                                                                 const std::string& task_id) {
  std::vector<llm::Message> history = context.conversation_history;
  if (history.empty() && memory) {
    try {
      // The newest 200 records: a long session's beginning says less about
      // the current turn than its latest exchanges.
      auto rows = memory->get_recent_for_summary(context.session_id, 200);
      // The caller may already have stored this turn's own message; it is
      // sent as the turn's user message and must not appear twice. A caller
      // that names the row is taken at its word (the row need not be the
      // newest, and the store may have cut its text); otherwise the newest
      // row is recognised by its text.
      if (const auto& own = context.overrides.own_user_row) {
        std::erase_if(rows, [&](const data::SessionMessageEntry& e) { return e.id == *own; });
      } else if (!rows.empty() && rows.back().role == "user" &&
                 (rows.back().content == context.user_message ||
                  (context.stored_user_message && rows.back().content == *context.stored_user_message))) {
        rows.pop_back();
      }
      const auto older = memory->records_without_origin(context.session_id, rows);
      // Earlier pictures go again to a model that takes pictures; to
      // another, each is its "[Attached: ...]" line beside its message.
      const bool pictures =
          context.overrides.model_reads_images.value_or(config && llm::reads_images(config->llm.input_modes));
      std::size_t images = 0;
      for (const auto& e : rows) {
        std::optional<bool> unrecorded;
        if (auto it = older.find(e.id); it != older.end()) unrecorded = it->second;
        if (auto m = pictures ? reconstruct_multimodal_message(e) : std::nullopt) {
          m->metadata = record_metadata(e, unrecorded);
          history.push_back(std::move(*m));
          ++images;
          continue;
        }
        llm::Message m(e.role, e.content);
        m.metadata = record_metadata(e, unrecorded);
        history.push_back(std::move(m));
      }
      main_agent_history_log()->debug("[{}] loaded {} history messages ({} with images)", task_id, history.size(), images);
    } catch (const std::exception& e) {
      main_agent_history_log()->warn("[{}] loading the conversation history failed: {}", task_id, e.what());
      history.clear();
    }
  }
  return compress_tool_call_loop(history);
}

std::optional<llm::Message> MainAgent::reconstruct_multimodal_message(const data::SessionMessageEntry& entry) const {
  try {
    const Json meta = entry.metadata.is_object() ? entry.metadata : Json::object();
    auto it = meta.find("images");
    if (it == meta.end() || !it->is_array() || it->empty() || entry.role != "user") return std::nullopt;
    fs::path dir = !options_.uploads_dir.empty() ? options_.uploads_dir : data_dir() / "uploads";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;

    Json parts = Json::array();
    Json first = Json::object();
    first["type"] = "text";
    first["text"] = entry.content.empty() ? std::string("Please look at the image.") : entry.content;
    parts.push_back(std::move(first));
    std::size_t added = 0;
    for (const auto& img : *it) {
      if (!img.is_object()) continue;
      std::string id = img.value("id", std::string());
      if (id.empty()) continue;
      std::string img_name = img.value("name", std::string("image.png"));
      std::string type = img.value("type", std::string("image/png"));
      fs::path found;
      for (auto walk = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
           walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        if (ec) break;
        if (walk->is_regular_file(ec) && walk->path().filename().string().starts_with(id)) {
          found = walk->path();
          break;
        }
      }
      if (found.empty()) {
        main_agent_history_log()->debug("[Image reconstruction] cannot find image file: id={}, name={}", id, img_name);
        continue;
      }
      auto size = fs::file_size(found, ec);
      if (ec || size > 5242880) continue;
      std::ifstream in(found, std::ios::binary);
      if (!in) {
        main_agent_history_log()->warn("[Image reconstruction] cannot read {}", found.string());
        continue;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The file's own extension wins where it names an image type models take.
      std::string media = type;
      const std::string by_name = platform::mime::type_for(found.filename().string());
      if (by_name == "image/png" || by_name == "image/jpeg" || by_name == "image/gif" || by_name == "image/webp")
        media = by_name;
      Json part = Json::object();
      part["type"] = "image_url";
      Json url = Json::object();
      url["url"] = "data:" + media + ";base64," + platform::base64::encode(bytes);
      part["image_url"] = std::move(url);
      parts.push_back(std::move(part));
      ++added;
    }
    if (added == 0) return std::nullopt;
    llm::Message m(entry.role, std::move(parts));
    m.metadata = record_metadata(entry, std::nullopt);
    return m;
  } catch (const std::exception& e) {
    main_agent_history_log()->warn("[Image reconstruction] multimodal message reconstruction failed: {}", e.what());
    return std::nullopt;
  }
}

// ---- shortening -------------------------------------------------------------------------

std::vector<llm::Message> MainAgent::compress_tool_call_loop(const std::vector<llm::Message>& history,
                                                              std::size_t max_consecutive) {
  const std::size_t m = max_consecutive;
  if (history.size() <= m + 5) return history;
  std::optional<std::size_t> last_user;
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto& msg = history[i];
    std::string k = meta_key(msg);
    if (msg.role == "user" && k != "llm_output" && k != "conversation_insight") {
      last_user = i;
      break;
    }
  }
  if (!last_user) return std::vector<llm::Message>(history.end() - static_cast<std::ptrdiff_t>(m), history.end());
  const std::size_t L = *last_user;
  std::size_t after_calls = 0;
  for (std::size_t i = L + 1; i < history.size(); ++i)
    if (is_tool_call_message(history[i])) ++after_calls;
  if (after_calls <= m) return history;

  std::vector<llm::Message> out;
  std::size_t i = 0;
  while (i < L) {
    if (!is_tool_call_message(history[i])) {
      out.push_back(history[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < L && is_tool_call_message(history[j])) ++j;
    std::size_t run = j - i;
    if (run > 3) {
      out.push_back(marker(j == L ? "[" + std::to_string(run) + " tool calls omitted]"
                                  : "[" + std::to_string(run) + " tool calls omitted, showing last 3]"));
      for (std::size_t k = j - 3; k < j; ++k) out.push_back(history[k]);
    } else {
      for (std::size_t k = i; k < j; ++k) out.push_back(history[k]);
    }
    i = j;
  }
  out.push_back(history[L]);
  std::size_t tail = history.size() - L - 1;
  if (tail > m) {
    out.push_back(marker("[" + std::to_string(tail - m) + " earlier tool calls and replies omitted]"));
    for (std::size_t k = history.size() - m; k < history.size(); ++k) out.push_back(history[k]);
  } else {
    for (std::size_t k = L + 1; k < history.size(); ++k) out.push_back(history[k]);
  }
  main_agent_history_log()->info("[compress] History compressed: {} -> {}", history.size(), out.size());
  return out;
}

// ---- replay and estimate ------------------------------------------------------------------

std::size_t MainAgent::replay_history(std::vector<llm::Message>& messages, const std::vector<llm::Message>& history,
                                       long long context_window, const std::string& task_id) {
  if (history.empty()) return 0;
  // 35% of the window, in characters. The newest earlier message is always
  // sent, cut to what room there is (never to fewer than kNewestFloor
  // characters, even when the window leaves no room at all): a turn that
  // follows up on a long answer must still see that answer.
  static constexpr long long kNewestFloor = 200;
  static const std::string kCutNote = "\n... [content has been truncated]";
  const long long budget = static_cast<long long>(static_cast<double>(context_window) * 0.35);
  long long total = 0;
  std::vector<llm::Message> picked;
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto& msg = history[i];
    if (msg.role != "user" && msg.role != "assistant") continue;
    std::string k = meta_key(msg);
    if (k == "llm_output" || k == "llm_input" || k == "reasoning" || k == "tool_result_raw") continue;
    llm::Message out(msg.role, msg.content);
    long long len = 0;
    if (msg.content.is_array()) {
      if (msg.content.empty()) continue;
      len = static_cast<long long>(msg.content.size());
      // The notes go with the first text part.
      for (auto& part : out.content)
        if (part.is_object() && part.value("type", std::string()) == "text" && part.contains("text") &&
            part["text"].is_string()) {
          part["text"] = with_attached(part["text"].get<std::string>(), msg);
          break;
        }
    } else {
      std::string t = msg.content.is_string() ? msg.content.get<std::string>() : std::string();
      // A message of files alone is replayed as its notes.
      const std::string notes = platform::json::text_of(msg.metadata, kRowAttached);
      if (text::strip(t).empty() && notes.empty()) continue;
      const long long notes_len = notes.empty() ? 0 : static_cast<long long>(text::length(notes)) + 2;
      if (text::length(t) > 10000) t = text::slice(t, 0, 10000) + kCutNote;
      len = static_cast<long long>(text::length(t)) + notes_len;
      if (picked.empty() && total + len > budget) {
        const long long room = std::max(budget - total, kNewestFloor);
        if (len > room && !text::strip(t).empty()) {
          const long long keep =
              std::max(room - notes_len - static_cast<long long>(text::length(kCutNote)), kNewestFloor / 2);
          if (static_cast<long long>(text::length(t)) > keep) t = text::slice(t, 0, static_cast<std::size_t>(keep)) + kCutNote;
          len = static_cast<long long>(text::length(t)) + notes_len;
        }
      }
      // The notes survive any cut of the text: the files stay named.
      out.content = with_attached(text::strip(t).empty() ? std::string() : std::move(t), msg);
    }
    if (total + len > budget && !picked.empty()) break;
    total += len;
    picked.push_back(std::move(out));
  }
  std::reverse(picked.begin(), picked.end());
  for (auto& m : picked) messages.push_back(std::move(m));
  main_agent_history_log()->info("[{}] Injected {} conversation history entries (total {} chars)", task_id, picked.size(), total);
  return picked.size();
}

long long MainAgent::estimate_messages_tokens(const std::vector<llm::Message>& messages) {
  long long total = 0;
  for (const auto& m : messages) {
    // The texts are read where they are: a system prompt of tens of
    // kilobytes is not copied to be counted.
    if (m.content.is_string()) {
      total += estimate_tokens(m.content.get_ref<const std::string&>());
    } else if (m.content.is_array()) {
      for (const auto& p : m.content)
        if (p.is_object() && p.value("type", std::string()) == "text" && p.contains("text") && p["text"].is_string())
          total += estimate_tokens(p["text"].get_ref<const std::string&>());
    }
    if (!m.tool_calls.empty()) {
      Json calls = Json::array();
      for (const auto& c : m.tool_calls) calls.push_back(c);
      total += estimate_tokens(pj::dumps(calls, -1, false));
    }
  }
  return total;
}

// ---- compression -------------------------------------------------------------------------

Task<std::vector<llm::Message>> MainAgent::smart_compress_messages(const RequestOverrides& overrides,
                                                                    std::vector<llm::Message> messages,
                                                                    double target_ratio, std::string task_id) {
  if (messages.size() <= 10) co_return messages;
  std::vector<llm::Message> systems, hist;
  for (auto& m : messages) (m.role == "system" ? systems : hist).push_back(m);
  if (hist.size() <= 10) co_return messages;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i + 10 < hist.size(); ++i) {
    std::string t = message_text(hist[i], " ");
    if (text::strip(t).empty()) continue;
    if (text::length(t) > 2000) t = text::slice(t, 0, 2000) + "...[already truncated]";
    lines.push_back("[" + hist[i].role + "] " + t);
  }
  std::string old_text = text::join(lines, "\n");
  if (text::length(old_text) < 500) co_return messages;

  std::vector<llm::Message> result;
  bool built = false;
  try {
    std::string prompt =
        "Compress the following conversation history into a structured summary. Requirements:\n"
        "1. Keep every decision and its reason (what was decided and why)\n"
        "2. Keep every key fact (names, data, configuration parameters, file paths, code snippets and other "
        "specifics)\n"
        "3. Keep every unfinished task and to-do item\n"
        "4. Intermediate reasoning and the details of tool calls can be greatly simplified\n"
        "5. Output a concise list of key points, one point per line\n"
        "6. Goal: compress the content to at most 30% of the original\n"
        "\n"
        "Conversation history:\n" +
        old_text;
    std::string summary;
    if (model_client(overrides)) {
      std::vector<llm::Message> req;
      req.push_back(llm::Message::system(prompt));
      llm::LLMResponse r = co_await call_llm(overrides, std::move(req));
      if (r.success) summary = text::strip(r.content);
    }
    if (summary.empty()) {
      std::size_t keep = static_cast<std::size_t>(static_cast<double>(text::length(old_text)) * target_ratio);
      std::size_t len = text::length(old_text);
      summary = "..." + text::slice(old_text, len - std::min(keep, len));
    }
    for (auto& s : systems) result.push_back(s);
    result.push_back(llm::Message::system("[Conversation history summary - compressed to " +
                                          std::to_string(static_cast<int>(std::lround(target_ratio * 100))) +
                                          "%]\n" + summary));
    for (std::size_t i = hist.size() - 10; i < hist.size(); ++i) result.push_back(hist[i]);
    built = true;
    main_agent_history_log()->info("[{}] smart compression: {} -> {} messages", task_id, messages.size(), result.size());
  } catch (const std::exception& e) {
    main_agent_history_log()->warn("[{}] compression failed, keeping the messages: {}", task_id, e.what());
  }
  if (!built) co_return messages;
  co_return result;
}

// ---- session index ------------------------------------------------------------------------

void MainAgent::write_session_index(data::MemoryManager& mem, std::int64_t agent_number,
                                    const std::string& session_id, const std::string& user_msg) {
  data::MemoryManager* memory = &mem;
  // The main agent's number is 1; 0 (an agent the store cannot number) files nothing.
  if (agent_number <= 0) return;
  try {
    // This session's entry, read by key: conversations that take turns keep
    // one entry each, and a turn reads one row however many the index holds.
    std::optional<data::MemoryEntry> own = memory->session_index_line(agent_number, session_id);

    // The first line that is no Ovix header, read line by line: a pasted
    // log's brief costs what its first lines do.
    std::string brief;
    std::string last;  // the last line's, when every line is a header
    for (std::size_t pos = 0; pos < user_msg.size() && brief.empty();) {
      const std::string_view line = text::next_line(user_msg, pos);
      if (text::is_blank(line)) continue;
      std::string t = stripped_head(line, 100);
      if (!t.starts_with("[Ovix")) brief = std::move(t);
      else last = std::move(t);
    }
    if (brief.empty()) brief = std::move(last);
    if (brief.empty()) return;
    std::string session_name;
    try {
      session_name = memory->get_session_name(session_id);
    } catch (...) {
      // The summary is kept without a session name.
    }
    if (own) {
      if (own->summary.find(brief) != std::string::npos) return;
      std::string summary = own->summary.empty() ? brief : own->summary + "; " + brief;
      std::size_t len = text::length(summary);
      if (len > 200) summary = text::slice(summary, len - 200);
      std::string head = "[" + text::slice(session_id, 0, 8) + "...] ";
      std::string content = head + (session_name.empty() ? brief : session_name + ": " + brief);
      memory->update_memory(own->id, content, summary);
    } else {
      std::string date;
      try {
        date = text::slice(core::timestamp(), 0, 10);
      } catch (...) {
        // The summary is kept without a date.
      }
      std::string content = "[" + date + "] " + (session_name.empty() ? brief : session_name + ": " + brief);
      // Each agent's sessions are its own (the main agent's are filed under
      // its number, 1), and each session's line its own: it is written
      // under the session's key, never merged into another session's line.
      memory->add_session_index_line(agent_number, session_id, content, brief);
    }
  } catch (const std::exception& e) {
    main_agent_history_log()->debug("updating the session index failed (non-critical): {}", e.what());
  }
}

}  // namespace corvane::agents
