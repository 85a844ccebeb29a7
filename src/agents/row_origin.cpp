#include "agents/row_origin.hpp"

#include <algorithm>

#include "data/permissions.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::agents {

tools::TurnStarters origin_besides(std::string_view stored, std::string_view agent) {
  return tools::starters_besides(tools::setters_from_stored(stored), agent);
}

std::string turn_rows_origin(std::string_view agent, const tools::TurnStarters& started_by) {
  tools::TurnStarters all;
  tools::add_starter(all, agent.empty() ? std::string_view(data::kMainAgentPath) : agent);
  tools::add_starters(all, started_by);
  return tools::stored_setters(all);
}

std::string marked_as_sent_by(const tools::TurnStarters& senders, const std::string& text) {
  if (senders.empty()) return text;
  const std::string who = (senders.size() == 1 ? "agent " : "agents ") + tools::starters_text(senders);
  const std::string mark = "[Sent by " + who + ", not by the user]\n";
  // A text stored marked (an alarm's ring) is not marked twice when replayed.
  if (text.starts_with(mark)) return text;
  return mark + text;
}

void take_replayed_origins(std::vector<llm::Message>& history, std::string_view agent,
                           tools::TurnStarters& started_by) {
  for (auto& m : history) {
    if (!m.metadata.is_object()) continue;
    auto it = m.metadata.find("origin");
    if (it == m.metadata.end() || !it->is_string()) continue;
    const tools::TurnStarters others = origin_besides(it->get_ref<const std::string&>(), agent);
    if (others.empty()) continue;
    tools::add_starters(started_by, others);
    if (m.role != "user") continue;
    if (m.content.is_string()) {
      m.content = marked_as_sent_by(others, m.content.get<std::string>());
    } else if (m.content.is_array()) {
      for (auto& part : m.content)
        if (part.is_object() && part.value("type", std::string()) == "text" && part.contains("text") &&
            part["text"].is_string()) {
          part["text"] = marked_as_sent_by(others, part["text"].get<std::string>());
          break;
        }
    }
  }
}

}  // namespace corvane::agents
