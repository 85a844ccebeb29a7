// Dialog sections of the context block: the short digest of the conversation
// handed in, and the fuller dialog section with its summary of older turns.
#include <algorithm>
#include <set>

#include "agents/context_builder.hpp"
#include "platform/text.hpp"

namespace corvane::agents {

namespace text = platform::text;

namespace {

// Records that are the system's own bookkeeping, never dialog.
const std::set<std::string>& skipped_keys() {
  // Compared with the "key" string in a message's metadata; a message without one reads as an
  // empty string and so is not skipped.
  static const std::set<std::string> keys = {"llm_input", "reasoning", "llm_output", "tool_result_raw",
                                             "conversation_insight"};
  return keys;
}

// Metadata that is no object, a missing key and a value that is no string all come back as "", so
// callers need a single emptiness test.
std::string meta_text(const llm::Message& m, const char* key) {
  if (!m.metadata.is_object()) return {};
  auto it = m.metadata.find(key);
  return it != m.metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text of a message: a plain text, or the text parts of a parts list (images
// leave nothing).
std::string content_text(const llm::Message& m) {
  if (m.content.is_string()) return m.content.get<std::string>();
  if (m.content.is_array()) return m.get_text_content();
  return {};
}

struct Eligible {
  std::string label;
  std::string content;
  std::string time;
};

// The filter both dialog sections share. The result keeps the order of the history, oldest first,
// which the callers rely on when they walk it from the back.
std::vector<Eligible> eligible_messages(const std::vector<llm::Message>& history) {
  std::vector<Eligible> out;
  for (const auto& m : history) {
    if (m.role != "user" && m.role != "assistant") continue;
    if (skipped_keys().count(meta_text(m, "key"))) continue;
    std::string content = content_text(m);
    // Blankness is tested on a stripped copy while the stored content stays as it was. A message
    // holding only images yields no text and drops out here.
    if (text::strip(content).empty()) continue;
    out.push_back({m.role == "user" ? "User" : "Assistant", std::move(content), meta_text(m, "time")});
  }
  return out;
}

// First line of the trimmed content, trimmed, cut to `limit` with "...".
std::string first_line(const std::string& content, std::size_t limit) {
  // Stripping comes before the search for a line break, so leading blank lines do not give an
  // empty result: "\n\nHello\nworld" becomes "Hello".
  std::string s = text::strip(content);
  auto nl = s.find('\n');
  if (nl != std::string::npos) s = s.substr(0, nl);
  s = text::strip(s);
  // The dots come on top of the limit, so a cut line is three characters longer than `limit`.
  if (text::length(s) > limit) return text::truncate(s, limit) + "...";
  return s;
}

}  // namespace

// Walks from the newest message back and gives each a single line, so a tight limit costs the
// oldest turns first.
std::string ContextBuilder::build_recent_dialog_summary(const std::vector<llm::Message>& conversation_history,
                                                         long long max_chars) const {
  if (conversation_history.empty()) return {};
  auto items = eligible_messages(conversation_history);
  if (items.empty()) return {};
  std::vector<std::string> kept;
  bool omitted = false;
  long long total = 0;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    std::string line = "[" + it->label + "] " + first_line(it->content, 80);
    long long len = static_cast<long long>(text::length(line));
    // Stops at the first line that does not fit instead of trying shorter, older ones, so what is
    // kept has no gaps. With a limit of 100, a newest line of 60 brings the total to 61, and a
    // next line of 40 makes 101 and ends the walk.
    if (total + len > max_chars) {
      omitted = true;
      break;
    }
    kept.push_back(std::move(line));
    // The extra one is the line break the join adds. The tags and the omission note are not
    // counted.
    total += len + 1;
  }
  std::vector<std::string> lines = {"<resentdialog>"};
  if (omitted) lines.push_back("(... earlier conversations omitted)");
  // `kept` was filled newest first; reading it backwards restores the order of the conversation.
  lines.insert(lines.end(), kept.rbegin(), kept.rend());
  lines.push_back("</resentdialog>");
  return text::join(lines, "\n");
}

std::string ContextBuilder::build_dialog_summary(const std::vector<DialogItem>& old_msgs, long long max_chars) const {
  if (old_msgs.empty()) return {};
  std::vector<std::string> lines = {"[Conversation history summary]"};
  for (const auto& m : old_msgs) lines.push_back("- [" + m.label + "] " + first_line(m.content, 100));
  std::string out = text::join(lines, "\n");
  if (static_cast<long long>(text::length(out)) > max_chars) {
    // The clamp keeps a negative limit from turning into a huge unsigned length. The closing note
    // is added beyond the limit.
    out = text::truncate(out, static_cast<std::size_t>(std::max(0LL, max_chars))) + "\n... (more history omitted)";
  }
  return out;
}

// Drops whole lines from the front until the rest fits, counting a line break for each line.
// "aaaa\nbbbb" with a limit of 8: "bbbb" costs 5, the line before it would make 10, so "bbbb"
// remains.
std::string ContextBuilder::trim_messages_from_start(const std::string& s, long long max_chars) {
  if (static_cast<long long>(text::length(s)) <= max_chars) return s;
  auto lines = text::split(s, "\n");
  std::vector<std::string> kept;
  long long total = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    long long len = static_cast<long long>(text::length(*it)) + 1;
    if (total + len > max_chars) break;
    kept.push_back(*it);
    total += len;
  }
  return text::join(std::vector<std::string>(kept.rbegin(), kept.rend()), "\n");
}

// Caps each message first, then folds older turns into a summary, and last fits the whole into
// `max_chars`, giving up older text before newer.
std::string ContextBuilder::build_recent_dialog(const std::vector<llm::Message>& conversation_history,
                                                 long long max_chars, const std::string&) const {
  if (conversation_history.empty()) return {};
  std::vector<DialogItem> items;
  for (auto& e : eligible_messages(conversation_history)) {
    std::string content = e.content;
    if (static_cast<long long>(text::length(content)) > max_message_chars) {
      content = text::truncate(content, static_cast<std::size_t>(max_message_chars)) + "\n... [content truncated]";
    }
    items.push_back({e.label, text::strip(content), e.time});
  }
  if (items.empty()) return {};

  std::string summary;
  std::vector<DialogItem> shown = items;
  // Up to 30 messages are shown whole. From 31 on, the last 15 stay and the rest go to the
  // summary: 31 messages give 16 summarised and 15 shown.
  if (items.size() > 30) {
    std::vector<DialogItem> old(items.begin(), items.end() - 15);
    summary = build_dialog_summary(old, 3000);
    shown.assign(items.end() - 15, items.end());
  }
  std::vector<std::string> entries;
  for (const auto& m : shown) {
    entries.push_back(m.time.empty() ? "[" + m.label + "] " + xml_escape(m.content)
                                     : "[" + m.label + "] [" + m.time + "] " + xml_escape(m.content));
  }
  std::vector<std::string> formatted;
  if (!summary.empty()) {
    formatted.push_back(summary);
    // An empty entry becomes the blank line between the summary and the messages once joined.
    formatted.push_back("");
  }
  formatted.insert(formatted.end(), entries.begin(), entries.end());
  std::string dialog = text::join(formatted, "\n");

  if (static_cast<long long>(text::length(dialog)) > max_chars) {
    if (!summary.empty()) {
      // The summary is kept whole and the messages get what is left, less a reserve of 100. A
      // limit of 4000 with a summary of 2500 leaves 1400; a limit of 3000 leaves 400, too little,
      // so the tail of the whole text is taken instead.
      long long recent_budget = max_chars - static_cast<long long>(text::length(summary)) - 100;
      if (recent_budget < 500) {
        std::size_t len = text::length(dialog);
        std::size_t keep = static_cast<std::size_t>(std::max(0LL, max_chars));
        // Cuts by characters, not lines, so the text may begin in the middle of a line.
        dialog = text::slice(dialog, len > keep ? len - keep : 0);
      } else {
        std::string recent = text::join(entries, "\n");
        if (static_cast<long long>(text::length(recent)) > recent_budget) {
          recent = trim_messages_from_start(recent, recent_budget);
        }
        dialog = summary + "\n\n" + recent;
      }
    } else {
      dialog = trim_messages_from_start(dialog, max_chars);
    }
    // Added after the cutting, so the section exceeds `max_chars` by this line and the tags.
    dialog = "(... earlier conversation cut ...)\n" + dialog;
  }
  return "<resentdialog>\n" + dialog + "\n</resentdialog>";
}

}  // namespace corvane::agents
