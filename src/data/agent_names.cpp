#include "data/agent_names.hpp"

#include <cstdio>

#include "core/one_line.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/text.hpp"

namespace corvane::data {

namespace text = platform::text;

namespace {

std::string code_of(char32_t c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  return code;
}

// Characters that render as an empty cell in common fonts while being
// letters or symbols of their own (so neither ignorable nor white space).
bool renders_blank(char32_t c) {
  return c == 0x2800 || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x1D159 ||
         c == 0x1D15A;
}

bool is_direction_mark(char32_t c) { return c == 0x200E || c == 0x200F || c == 0x061C; }

bool is_variation_selector(char32_t c) {
  return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x180B && c <= 0x180D) ||
         c == 0x180F;
}

bool is_tag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }

bool shows_nothing(char32_t c) { return text::is_default_ignorable(c) || text::is_format_char(c); }

// The first character of the name that must not be in a name: a direction
// control or mark, a character that shows nothing, or one that renders blank,
// with what it is. The characters emoji and some scripts are written with are
// kept where they belong: a joiner between two pictures or two letters, a
// variation selector after a visible character, tags after a black flag.
std::optional<std::string> hidden_character(std::string_view name) {
  const std::u32string cps = text::to_u32(name);
  char32_t base = 0;      // the last visible character
  bool in_flag = false;   // inside the tags of a flag sequence
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    const char32_t next = i + 1 < cps.size() ? cps[i + 1] : 0;
    if (core::is_direction_control(c) || is_direction_mark(c))
      return "the direction control " + code_of(c) + ", which shows the text in another order than it is written";
    if (renders_blank(c) || (text::is_space_separator(c) && c != U' '))
      return "the character " + code_of(c) + ", which renders blank: names are told apart by what they show";
    if (!shows_nothing(c)) {
      base = c;
      in_flag = false;
      continue;
    }
    bool kept = false;
    if (is_variation_selector(c)) {
      kept = i > 0 && cps[i - 1] == base && base != 0;
    } else if (c == 0x200D) {
      kept = base != 0 && next != 0 &&
             ((text::is_extended_pictographic(base) && text::is_extended_pictographic(next)) ||
              (text::is_letter_or_mark(base) && text::is_letter_or_mark(next) && base > 0x7F && next > 0x7F));
    } else if (c == 0x200C) {
      kept = base != 0 && next != 0 && text::is_letter_or_mark(base) && text::is_letter_or_mark(next) &&
             base > 0x7F && next > 0x7F;
    } else if (is_tag(c)) {
      if (base == 0x1F3F4) in_flag = true;
      kept = in_flag;
      if (c == 0xE007F) in_flag = false;
    }
    if (!kept)
      return "the character " + code_of(c) + ", which shows nothing: names are told apart by what they show";
  }
  return std::nullopt;
}

// Where a name holds the syntax headers write around names: "[", "]" or
// "(ID:" in any width, case or look-alike form.
std::optional<std::string> header_syntax(std::string_view name) {
  for (const std::string& form : {text::nfkc_casefold(name), text::confusable_fold(name)}) {
    if (form.find_first_of("[]") != std::string::npos)
      return std::string("square brackets, which headers write around agents' paths and messages");
    std::string squeezed;
    for (char ch : form)
      if (ch != ' ') squeezed += ch;
    if (squeezed.find("(id:") != std::string::npos)
      return std::string("\"(ID:\", which headers write after an agent's name");
  }
  return std::nullopt;
}

// The folded forms of the digits, longest first where they differ.
bool is_folded_number(std::string_view rest) {
  static const std::vector<std::string> digits = [] {
    std::vector<std::string> out;
    for (char d = '0'; d <= '9'; ++d) out.push_back(text::confusable_fold(std::string(1, d)));
    return out;
  }();
  if (rest.empty()) return false;
  while (!rest.empty()) {
    bool matched = false;
    for (const auto& d : digits)
      if (!d.empty() && rest.starts_with(d)) {
        rest.remove_prefix(d.size());
        matched = true;
        break;
      }
    if (!matched) return false;
  }
  return true;
}

// Whether the folded name reads as "Agent <number>", the way the service
// names an agent by its number, for a number other than the agent's own.
bool reads_as_numbered_agent(const std::string& folded, std::string_view own_path) {
  const std::string word = text::confusable_fold("agent");
  if (!folded.starts_with(word)) return false;
  std::string_view rest(folded);
  rest.remove_prefix(word.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!is_folded_number(rest)) return false;
  return own_path.empty() || rest != text::confusable_fold(own_path);
}

// The words the service writes as speakers and headers of lines.
constexpr const char* kServiceWords[] = {"System", "Assistant", "Main Agent"};

std::string compared_as() {
  return " (the name rule compares names with look-alike letters, width and case made equal)";
}

}  // namespace

std::optional<std::string> one_line_field_refusal(std::string_view field, std::string_view value) {
  if (const auto found = core::first_line_break(value))
    return std::string(field) + " must be one line of text: it holds the control character " + *found +
           " (a line break, tab or other control character)";
  for (std::size_t pos = 0; pos < value.size();) {
    const char32_t c = text::decode_next(value, pos);
    if (!core::is_direction_control(c)) continue;
    return std::string(field) + " must read as it is written: it holds the direction control " + code_of(c) +
           ", which shows the rest of the line in another order";
  }
  return std::nullopt;
}

std::optional<std::string> agent_name_refusal(AgentStorage* registry, std::string_view name,
                                              std::string_view own_path, const NamesByAgent& network_names) {
  const std::string rule = "the name rule refuses ";
  if (auto refusal = one_line_field_refusal("name", name)) return rule + "it: " + *refusal;
  const std::string shown = text::strip(core::without_invisible(name));
  if (shown.empty() && !text::strip(name).empty())
    return rule + "a name of only characters that show nothing: an agent's name must be seen to be told apart";
  const std::string quoted = rule + "name \"" + shown + "\"";
  if (auto hidden = hidden_character(text::strip(name))) return quoted + ": it holds " + *hidden;
  if (auto syntax = header_syntax(name)) return quoted + ": it holds " + *syntax;
  const std::string folded = text::confusable_fold(shown);
  if (!shown.empty() && text::is_numeric(shown))
    return quoted + ": it is a number, and numbers name agents by their path";
  if (own_path != kMainAgentPath) {
    bool spelling_of_one = agent_reference(shown) == kMainAgentPath;
    for (const char* spelling : {kMainAgentPath, kMainAgentName, kMainAgentStoreKey})
      spelling_of_one = spelling_of_one || folded == text::confusable_fold(spelling);
    if (spelling_of_one)
      return quoted + ": it reads as one of agent 1's spellings" + compared_as() + ": no other agent takes it";
  }
  const std::string person = text::confusable_fold(kPersonLabel);
  if (folded == person || folded.starts_with(person + " (") || folded.starts_with(person + "("))
    return quoted + ": it reads as the label of the person's own lines in chats" + compared_as() +
           ": no agent takes it";
  for (const char* word : kServiceWords)
    if (folded == text::confusable_fold(word))
      return quoted + ": it reads as \"" + word + "\", which the service writes as a speaker or header" + compared_as() +
             ": no agent takes it";
  if (reads_as_numbered_agent(folded, own_path))
    return quoted + ": it reads as \"Agent <number>\", the way the service names another agent by its number" +
           compared_as();
  if (registry) {
    for (const std::string& spelling : {shown, text::casefold(shown)})
      if (auto agent = resolve_agent(registry, spelling); agent && *agent != own_path)
        return quoted + ": it is how agent " + *agent + " is named by its path or id: no other agent takes it";
    for (const auto& [path, held] : registry->list_names())
      if (path != own_path && !held.empty() && text::confusable_fold(held) == folded)
        return quoted + ": it reads as \"" + core::one_line(held) + "\", the name held by agent " + path +
               compared_as() + ": two agents never share a name";
  }
  for (const auto& [path, held] : network_names)
    if (path != own_path && !held.empty() && text::confusable_fold(held) == folded)
      return quoted + ": it reads as \"" + core::one_line(held) + "\", the name held by agent " + path +
             " on the agent network" + compared_as() + ": two agents never share a name";
  return std::nullopt;
}

std::string network_registration_name(AgentStorage* registry, const std::string& path,
                                      const std::string& stored_name, const NamesByAgent& network_names,
                                      std::string* note) {
  if (note) note->clear();
  const std::string name = text::strip(stored_name);
  if (name.empty()) return "Agent-" + path;
  const auto refusal = agent_name_refusal(registry, name, path, network_names);
  if (!refusal) return name;
  const std::string numbered = core::one_line(core::without_invisible(name)) + " (" + path + ")";
  const bool numbered_ok = !agent_name_refusal(registry, numbered, path, network_names);
  const std::string chosen = numbered_ok ? numbered : "Agent-" + path;
  if (note) *note = *refusal;
  return chosen;
}

}  // namespace corvane::data
