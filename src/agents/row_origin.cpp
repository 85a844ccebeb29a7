/*
 * Turns stored origins into what a turn needs: the writers besides its own agent, the mark put
 * before their words, and the origin of the rows it writes. read_replayed_words drives the reading
 * side, changing history and request in place: row_words judges each message that has a string
 * origin, binding writers join the request, and user text gets its mark.
 */
#include "agents/row_origin.hpp"

#include <algorithm>

#include "data/permissions.hpp"
#include "platform/json.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::agents {

tools::TurnStarters origin_besides(std::string_view stored, std::string_view agent) {
  return tools::starters_besides(tools::setters_from_stored(stored), agent);
}

RowWords row_words(std::string_view stored, std::string_view role, bool unrecorded, bool before_owner,
                   std::string_view agent) {
  RowWords out;
  // Before conversations had owners one could hold a person's chats with
  // several agents: the person's words there stay the person's.
  if (unrecorded && before_owner && role == "user") return out;
  out.writers = origin_besides(stored, agent);
  // With no writers left, for example when the turn's own agent wrote the record, nothing binds
  // even if the origin was unrecorded.
  out.binds = unrecorded && !out.writers.empty();
  return out;
}

std::string turn_rows_origin(std::string_view agent, const tools::TurnStarters& started_by) {
  tools::TurnStarters all;
  // An empty agent stands for the main agent, so its path is added first and the starters follow.
  tools::add_starter(all, agent.empty() ? std::string_view(data::kMainAgentPath) : agent);
  tools::add_starters(all, started_by);
  return tools::stored_setters(all);
}

std::string marked_as_sent_by(const tools::TurnStarters& senders, const std::string& text) {
  if (senders.empty()) return text;
  const std::string who = (senders.size() == 1 ? "agent " : "agents ") + tools::starters_text(senders);
  // The exact wording matters: the check below recognises an already marked text by this same
  // prefix, senders included.
  const std::string mark = "[Sent by " + who + ", not by the user]\n";
  // A text stored marked (an alarm's ring) is not marked twice when replayed.
  if (text.starts_with(mark)) return text;
  return mark + text;
}

void read_replayed_words(std::vector<llm::Message>& history, std::string_view agent, tools::RequestContext& request) {
  for (auto& m : history) {
    if (!m.metadata.is_object()) continue;
    auto it = m.metadata.find(kRowOrigin);
    if (it == m.metadata.end() || !it->is_string()) continue;
    const RowWords words =
        row_words(it->get_ref<const std::string&>(), m.role, platform::json::truthy(m.metadata, kRowOriginUnrecorded),
                  platform::json::truthy(m.metadata, kRowBeforeOwner), agent);
    if (words.writers.empty()) continue;
    // Binding comes before the role check, so an assistant record can bind the turn although its
    // text is never marked.
    if (words.binds)
      for (const auto& w : words.writers) {
        // Growth of the list shows that the writer was not yet a starter; one already there is not
        // put into bound_by_rows.
        const std::size_t before = request.started_by.size();
        tools::add_starter(request.started_by, w);
        if (request.started_by.size() > before) tools::add_starter(request.bound_by_rows, w);
      }
    if (m.role != "user") continue;
    if (m.content.is_string()) {
      m.content = marked_as_sent_by(words.writers, m.content.get<std::string>());
    } else if (m.content.is_array()) {
      // In a multi-part message the mark goes on the first text part alone; the break keeps later
      // parts as they are.
      for (auto& part : m.content)
        if (part.is_object() && part.value("type", std::string()) == "text" && part.contains("text") &&
            part["text"].is_string()) {
          part["text"] = marked_as_sent_by(words.writers, part["text"].get<std::string>());
          break;
        }
    }
  }
}

}  // namespace corvane::agents
