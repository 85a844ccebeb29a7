#include "data/agent_names.hpp"

#include <cstdio>
#include <iterator>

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

// Both folded forms of a text (platform/text.hpp): two names read alike when
// either form is equal.
struct Folds {
  std::string case_first, case_last;
};

Folds folds_of(std::string_view s) { return {text::confusable_fold(s), text::confusable_fold_case_last(s)}; }

bool read_alike(const Folds& a, const Folds& b) {
  return a.case_first == b.case_first || a.case_last == b.case_last;
}

// `name` without the signs and blanks after its last letter, mark or digit
// ("Configuration Assistant." is "Configuration Assistant"); the name as it
// is when it has none.
std::string_view without_trailing_signs(std::string_view name) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = text::decode_next(name, pos);
    if (text::is_alnum(c) || text::is_letter_or_mark(c)) end = pos;
  }
  return end == 0 ? name : name.substr(0, end);
}

// A name held by an agent, in both folds, as it is and without the signs
// after it: a name reads as it when either reads alike, so signs after
// another agent's name make no name of its own, as after agent 1's words.
struct HeldName {
  Folds whole, bare;
};

HeldName held_name(std::string_view name) {
  const std::string_view bare = without_trailing_signs(name);
  Folds whole = folds_of(name);
  Folds bare_folds = bare.size() == name.size() ? whole : folds_of(bare);
  return {std::move(whole), std::move(bare_folds)};
}

bool reads_as(const HeldName& held, const HeldName& name) {
  return read_alike(held.whole, name.whole) || read_alike(held.bare, name.bare);
}

// The forms header syntax is looked for in: width and case made equal, and
// both look-alike folds.
constexpr std::string (*kSyntaxForms[])(std::string_view) = {text::nfkc_casefold, text::confusable_fold,
                                                              text::confusable_fold_case_last};

// Where a name holds the syntax headers write around names: "[", "]" or
// "(ID:" in any width, case or look-alike form (blanks inside it left out).
std::optional<std::string> header_syntax(std::string_view name) {
  static const std::vector<std::string> id_marks = [] {
    std::vector<std::string> out;
    for (auto form_of : kSyntaxForms) out.push_back(form_of("(ID:"));
    return out;
  }();
  for (std::size_t f = 0; f < std::size(kSyntaxForms); ++f) {
    const std::string form = kSyntaxForms[f](name);
    if (form.find_first_of("[]") != std::string::npos)
      return std::string("square brackets, which headers write around agents' paths and messages");
    std::string squeezed;
    for (char ch : form)
      if (ch != ' ') squeezed += ch;
    if (squeezed.find(id_marks[f]) != std::string::npos)
      return std::string("\"(ID:\", which headers write after an agent's name");
  }
  return std::nullopt;
}

// `name` with every decimal digit of any script written as its ASCII digit:
// "Agent \u0669" reads as "Agent 9".
std::string ascii_digits(std::string_view name) {
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = text::decode_next(name, pos);
    const int value = text::decimal_value(c);
    if (value >= 0) {
      out += static_cast<char>('0' + value);
    } else {
      text::append_utf8(out, c);
    }
  }
  return out;
}

// How far into a name a beginning that reads as a speaker or "Agent" is
// looked for, in code points: the words are short, and a long name from the
// relay is not folded again at each of its places.
constexpr std::size_t kLongestReading = 48;

// `text` with only its letters and digits.
std::string letters_only(std::string_view text_in) {
  std::string out;
  for (std::size_t pos = 0; pos < text_in.size();) {
    const char32_t c = text::decode_next(text_in, pos);
    if (text::is_alnum(c)) text::append_utf8(out, c);
  }
  return out;
}

using Fold = std::string (*)(std::string_view);

// Whether `rest` is a run of the digits `digits` (0 to 9 in one fold).
bool is_folded_number(std::string_view rest, const std::vector<std::string>& digits) {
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

// Whether the whole folded name reads as "agent" and a number that is not
// the agent's own, in either fold: numbers that read as digits only once
// folded ("Agent \u2162", a Roman numeral).
bool folds_to_numbered_agent(const std::string& digits, std::string_view own_path) {
  // Per fold: the fold, "agent" and the ten digits as it writes them.
  struct Folded {
    Fold fold;
    std::string word;
    std::vector<std::string> digits;
  };
  static const std::vector<Folded> forms = [] {
    std::vector<Folded> out;
    for (Fold fold : {text::confusable_fold, text::confusable_fold_case_last}) {
      Folded f{fold, fold("agent"), {}};
      for (char d = '0'; d <= '9'; ++d) f.digits.push_back(fold(std::string(1, d)));
      out.push_back(std::move(f));
    }
    return out;
  }();
  for (const auto& [fold, word, digit_forms] : forms) {
    const std::string folded = fold(digits);
    if (!folded.starts_with(word)) continue;
    std::string_view rest(folded);
    rest.remove_prefix(word.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!is_folded_number(rest, digit_forms)) continue;
    if (own_path.empty() || rest != fold(own_path)) return true;
  }
  return false;
}

// Whether the name reads as "Agent <number>", the way the service names an
// agent by its number, for a number other than the agent's own: a beginning
// that reads as "agent", any signs or blanks ("Agent-3", "Agent #3",
// "Agent_3"), a number (digits of every script count as the digits they
// are), and then no further letter or digit ("Agent 3:", "Agent 3 here").
bool reads_as_numbered_agent(std::string_view shown, std::string_view own_path) {
  static const Folds word = folds_of("agent");
  if (folds_to_numbered_agent(ascii_digits(shown), own_path)) return true;
  // Width and compatibility forms made plain first ("Agent \u2468" is "Agent 9").
  const std::string digits = ascii_digits(text::nfkc_casefold(shown));
  std::size_t read = 0;
  for (std::size_t pos = 0; pos < digits.size() && read < kLongestReading; ++read) {
    text::decode_next(digits, pos);
    if (!read_alike(folds_of(digits.substr(0, pos)), word)) continue;
    std::size_t at = pos;
    // Signs and blanks between the word and the number.
    while (at < digits.size()) {
      std::size_t next = at;
      const char32_t c = text::decode_next(digits, next);
      if (text::is_alnum(c)) break;
      at = next;
    }
    std::size_t end = at;
    while (end < digits.size() && digits[end] >= '0' && digits[end] <= '9') ++end;
    if (end == at) continue;
    if (end < digits.size()) {
      std::size_t next = end;
      if (text::is_alnum(text::decode_next(digits, next))) continue;
    }
    const std::string_view number = std::string_view(digits).substr(at, end - at);
    if (own_path.empty() || number != own_path) return true;
  }
  return false;
}

// The words the service writes as speakers of lines, the person's label
// first; a name is none of them, nor one of them followed by a number or
// signs ("User:", "User 2", "System-1", "System (x)"): headers and chat lines
// write such text after a speaker. One followed by a blank and another word
// is a name of its own ("System Monitor", "User Research").
constexpr const char* kSpeakerWords[] = {kPersonLabel, "System", "Assistant", "Main Agent"};
// What reads as a line about who sent a message: a name neither begins with
// these words (followed by anything but a letter) nor holds the phrase.
constexpr const char* kSpeakerLineStarts[] = {"The user", "Sent by"};
constexpr const char* kSpeakerLinePhrase = "not by the user";

bool is_speaker_line_start(std::string_view word) {
  for (const char* start : kSpeakerLineStarts)
    if (word == start) return true;
  return false;
}

// Whether `rest`, what follows a speaker word in a name, begins another word
// of the name: blanks, then a letter.
bool another_word_follows(std::string_view rest) {
  std::size_t pos = 0;
  std::size_t blanks = 0;
  while (pos < rest.size()) {
    std::size_t next = pos;
    const char32_t c = text::decode_next(rest, next);
    if (!text::is_space(c)) return blanks > 0 && text::is_alpha(c);
    ++blanks;
    pos = next;
  }
  return false;
}

// The speaker word the name begins with, followed by a number or signs and
// no other word ("User:", "User 2", "System-1"), or the start of a speaker
// line followed by anything but a letter ("Sent by ..."), both read in their
// folded forms; nothing when it begins with none. The name is judged at each
// place where its next character is no letter, so a digit the skeleton reads
// as a letter ("User1") still ends the word.
std::optional<std::string> leading_speaker(std::string_view shown) {
  // Each word, folded as written and with its letters alone.
  struct Word {
    std::string word;
    Folds folded, joined;
  };
  static const std::vector<Word> words = [] {
    std::vector<Word> out;
    auto add = [&out](const char* w) { out.push_back({w, folds_of(w), folds_of(letters_only(w))}); };
    for (const char* w : kSpeakerWords) add(w);
    for (const char* w : kSpeakerLineStarts) add(w);
    return out;
  }();
  std::size_t read = 0;
  for (std::size_t pos = 0; pos < shown.size() && read < kLongestReading; ++read) {
    text::decode_next(shown, pos);
    std::size_t next = pos;
    if (next < shown.size() && text::is_alpha(text::decode_next(shown, next))) continue;
    // Also with the signs and blanks between its words left out: "MainAgent"
    // and "Main-Agent" read as "Main Agent".
    const Folds prefix = folds_of(shown.substr(0, pos));
    const Folds joined = folds_of(letters_only(shown.substr(0, pos)));
    for (const auto& w : words) {
      if (!read_alike(prefix, w.folded) && !read_alike(joined, w.joined)) continue;
      if (!is_speaker_line_start(w.word) && another_word_follows(shown.substr(pos))) continue;
      return w.word;
    }
  }
  return std::nullopt;
}

// The speaker word the name reads as, or the line about a message's sender
// it reads as; nothing when it reads as neither.
std::optional<std::string> speaker_reading(std::string_view shown, const Folds& name) {
  if (const auto word = leading_speaker(shown)) {
    if (*word == kPersonLabel) return std::string("the label of the person's own lines in chats");
    if (is_speaker_line_start(*word)) return "a line saying who sent a message (\"" + *word + " ...\")";
    return "\"" + *word + "\", which the service writes as a speaker or header";
  }
  static const Folds phrase = folds_of(kSpeakerLinePhrase);
  if (name.case_first.find(phrase.case_first) != std::string::npos ||
      name.case_last.find(phrase.case_last) != std::string::npos)
    return "a line saying who sent a message (\"... " + std::string(kSpeakerLinePhrase) + "\")";
  return std::nullopt;
}

// Whether the name reads as one of agent 1's spellings, also with signs after it.
bool reads_as_spelling_of_one(std::string_view shown, const Folds& folded) {
  if (agent_reference(std::string(shown)) == kMainAgentPath) return true;
  static const std::vector<Folds> spellings = {folds_of(kMainAgentPath), folds_of(kMainAgentName),
                                               folds_of(kMainAgentStoreKey)};
  const std::string_view bare = without_trailing_signs(shown);
  const Folds bare_folded = bare.size() == shown.size() ? folded : folds_of(bare);
  for (const auto& spelling : spellings)
    if (read_alike(folded, spelling) || read_alike(bare_folded, spelling)) return true;
  return false;
}

std::string compared_as() {
  return " (the name rule compares names with look-alike letters, small capitals, width and case made equal)";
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
  if (const std::size_t length = text::length(text::strip(name)); length > kMaxAgentNameLength)
    return rule + "a name of " + std::to_string(length) + " characters: a name is at most " +
           std::to_string(kMaxAgentNameLength) + " characters long, so that lists and headers show it whole";
  const std::string shown = text::strip(core::without_invisible(name));
  if (shown.empty() && !text::strip(name).empty())
    return rule + "a name of only characters that show nothing: an agent's name must be seen to be told apart";
  const std::string quoted = rule + "name \"" + shown + "\"";
  if (auto hidden = hidden_character(text::strip(name))) return quoted + ": it holds " + *hidden;
  if (auto syntax = header_syntax(name)) return quoted + ": it holds " + *syntax;
  if (!shown.empty() && text::is_numeric(shown))
    return quoted + ": it is a number, and numbers name agents by their path";
  const Folds folded = folds_of(shown);
  if (own_path != kMainAgentPath && reads_as_spelling_of_one(shown, folded))
    return quoted + ": it reads as one of agent 1's spellings" + compared_as() + ": no other agent takes it";
  if (auto speaker = speaker_reading(shown, folded))
    return quoted + ": it reads as " + *speaker + compared_as() + ": no agent takes it";
  if (reads_as_numbered_agent(shown, own_path))
    return quoted + ": it reads as \"Agent <number>\", the way the service names another agent by its number" +
           compared_as();
  if (registry) {
    for (const std::string& spelling : {shown, text::casefold(shown)})
      if (auto agent = resolve_agent(registry, spelling); agent && *agent != own_path)
        return quoted + ": it is how agent " + *agent + " is named by its path or id: no other agent takes it";
  }
  const HeldName as_held = held_name(shown);
  if (registry) {
    for (const auto& [path, held] : registry->list_names())
      if (path != own_path && !held.empty() && reads_as(held_name(held), as_held))
        return quoted + ": it reads as \"" + core::one_line(held) + "\", the name held by agent " + path +
               compared_as() + ": two agents never share a name";
  }
  for (const auto& [path, held] : network_names)
    if (path != own_path && !held.empty() && reads_as(held_name(held), as_held))
      return quoted + ": it reads as \"" + core::one_line(held) + "\", the name held by agent " + path +
             " on the agent network" + compared_as() + ": two agents never share a name";
  return std::nullopt;
}

bool names_read_alike(std::string_view a, std::string_view b) {
  return read_alike(folds_of(core::without_invisible(a)), folds_of(core::without_invisible(b)));
}

std::vector<std::optional<std::string>> names_held_here(AgentStorage* registry, const std::vector<std::string>& names,
                                                        const NamesByAgent& network_names) {
  // The names held here, folded once for all the names judged.
  std::vector<std::pair<std::string, HeldName>> held;
  if (registry)
    for (const auto& [path, name] : registry->list_names())
      if (!name.empty()) held.emplace_back(path, held_name(name));
  for (const auto& [path, name] : network_names)
    if (!name.empty()) held.emplace_back(path, held_name(name));
  const auto agent = [](std::string_view path) { return "agent " + std::string(path) + " of this service"; };
  std::vector<std::optional<std::string>> out;
  for (const std::string& name : names) {
    std::optional<std::string>& holder = out.emplace_back();
    const std::string shown = text::strip(core::without_invisible(name));
    if (shown.empty()) continue;
    const Folds folded = folds_of(shown);
    if (reads_as_spelling_of_one(shown, folded)) {
      holder = agent(kMainAgentPath);
    } else if (speaker_reading(shown, folded)) {
      holder = "a speaker this service writes (such as \"User\")";
    } else if (reads_as_numbered_agent(shown, {})) {
      holder = "an agent of this service named by its number";
    } else {
      const HeldName as_held = held_name(shown);
      for (const auto& [path, folds] : held)
        if (reads_as(folds, as_held)) {
          holder = agent(path);
          break;
        }
    }
  }
  return out;
}

std::string header_free_name(std::string_view name) {
  // Each character is read alone in every form of kSyntaxForms: a bracket in
  // any width or look-alike goes, and so does the colon that would close
  // "(ID:" in any of them.
  static const std::vector<std::string> id_opens = [] {
    std::vector<std::string> out;
    for (auto form_of : kSyntaxForms) out.push_back(form_of("(ID"));
    return out;
  }();
  const std::string line = core::one_line(core::without_invisible(name));
  std::string out;
  std::string tails[std::size(kSyntaxForms)];  // per form, the last characters kept, blanks left out
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t at = pos;
    const char32_t c = text::decode_next(line, pos);
    const std::string_view one(line.data() + at, pos - at);
    std::string forms[std::size(kSyntaxForms)];
    bool bracket = core::is_direction_control(c), closes_id = false;
    for (std::size_t f = 0; f < std::size(kSyntaxForms); ++f) {
      forms[f] = kSyntaxForms[f](one);
      bracket = bracket || forms[f].find_first_of("[]") != std::string::npos;
      closes_id = closes_id || (forms[f].find(':') != std::string::npos && tails[f].ends_with(id_opens[f]));
    }
    if (bracket || closes_id) continue;
    out.append(one);
    for (std::size_t f = 0; f < std::size(kSyntaxForms); ++f) {
      for (char ch : forms[f])
        if (ch != ' ') tails[f] += ch;
      if (tails[f].size() > 16) tails[f].erase(0, tails[f].size() - 16);
    }
  }
  return text::join(text::split_whitespace(out), " ");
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
