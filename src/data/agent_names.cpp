#include "data/agent_names.hpp"

#include <cstdio>

#include "core/one_line.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/text.hpp"

namespace corvane::data {

namespace text = platform::text;

std::optional<std::string> one_line_field_refusal(std::string_view field, std::string_view value) {
  if (const auto found = core::first_line_break(value))
    return std::string(field) + " must be one line of text: it holds the control character " + *found +
           " (a line break, tab or other control character)";
  for (std::size_t pos = 0; pos < value.size();) {
    const char32_t c = text::decode_next(value, pos);
    if (!core::is_direction_control(c)) continue;
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    return std::string(field) + " must read as it is written: it holds the direction control " + code +
           ", which shows the rest of the line in another order";
  }
  return std::nullopt;
}

std::optional<std::string> agent_name_refusal(AgentStorage* registry, std::string_view name,
                                              std::string_view own_path) {
  // Characters that show nothing are left out of every comparison: "Victim"
  // with a zero-width space in it reads as agent Victim's name.
  const std::string shown = text::strip(core::without_invisible(name));
  const std::string folded = text::casefold(shown);
  if (shown.empty() && !text::strip(name).empty())
    return std::string("name holds only characters that show nothing: an agent's name must be seen to be told apart");
  const std::string quoted = "name \"" + shown + "\"";
  if (!shown.empty() && text::is_numeric(shown))
    return quoted + " is a number: numbers name agents by their path, so no agent takes one as its name";
  if (agent_reference(shown) == kMainAgentPath || agent_reference(folded) == kMainAgentPath)
    return quoted + " is one of agent 1's spellings: no other agent takes it as its name";
  const std::string person = text::casefold(kPersonLabel);
  if (folded == person || folded.starts_with(person + " (") || folded.starts_with(person + "("))
    return quoted + " is the label of the person's own lines in chats: no agent takes it as its name";
  if (!registry) return std::nullopt;
  for (const std::string& spelling : {shown, folded})
    if (auto agent = resolve_agent(registry, spelling); agent && *agent != own_path)
      return quoted + " is how agent " + *agent + " is named by its path or id: no other agent takes it as its name";
  for (const auto& [path, held] : registry->list_names())
    if (path != own_path && !held.empty() && text::casefold(text::strip(core::without_invisible(held))) == folded)
      return quoted + " is held by agent " + path + ": two agents never share a name";
  return std::nullopt;
}

}  // namespace corvane::data
