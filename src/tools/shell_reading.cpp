/*
 * Reads a shell command line without running it and lists what it would use: programs with their
 * arguments, plain text, network devices and parts that cannot be known. Reader::list walks the
 * text, gathers words in a State and calls finish at each separator; run_words then records the
 * program and opens wrappers, shells and find down to what they run. Substitutions and code
 * strings go to a nested Reader that appends to the same list through Shared. Pipelines and
 * here-documents refer to uses by index, so the list may only grow at its end.
 */
#include "tools/shell_reading.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>

#include "platform/text.hpp"

namespace corvane::tools {

namespace {
namespace shellread {

constexpr std::size_t npos = std::string::npos;
// Substitutions within substitutions, shells within shells, wrappers within
// wrappers: deeper than this, the line counts as one unknown use.
constexpr int kMaxDepth = 32;

// For a word typed as l\s, text is ls, source is l\s and quoted is true. Programs are matched by
// text; source serves messages and tests that depend on how the word was typed.
struct Word {
  std::string text;    // quotes and escapes removed; expansions kept as written
  std::string source;  // as written
  bool expanded = false;  // holds a parameter, command, arithmetic or process expansion
  bool pattern = false;   // unquoted glob characters or a brace expansion
  bool quoted = false;    // some part of it was quoted or escaped
  // The final value is settled when the shell runs, so nothing may be concluded from text: a
  // program or a piece of shell code for which this is true is recorded as unknown.
  bool made() const { return expanded || pattern; }
  // Reserved words count only when typed bare. A plain if opens a compound command, but 'if' and
  // \if name a program, so comparing text alone would lose track of the command structure.
  bool literal(std::string_view s) const { return !quoted && !made() && text == s; }
};

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t'; }
// Characters that end a word when unquoted.
bool word_end(char c) { return blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')'; }

std::string base_name(const std::string& program) {
  const auto slash = program.find_last_of('/');
  return slash == npos ? program : program.substr(slash + 1);
}

// "NAME=", "NAME+=" or "NAME[...]=" at the start, the name unquoted.
bool assignment(const Word& w) {
  // The raw spelling is tested because quoting turns an assignment into an ordinary word. A=1 and
  // A+=1 pass, while "A"=1 fails at its first character and A\=1 fails at the backslash.
  const std::string& s = w.source;
  if (s.empty() || !name_start(s[0])) return false;
  std::size_t i = 1;
  while (i < s.size() && name_char(s[i])) ++i;
  if (i < s.size() && s[i] == '[') {
    const auto close = s.find(']', i);
    if (close == npos) return false;
    i = close + 1;
  }
  if (i < s.size() && s[i] == '+') ++i;
  return i < s.size() && s[i] == '=';
}

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  // A digit outside the base gives -1, which ends the loops that read escapes: 8 is refused in
  // base 8 although it is a digit.
  return v >= 0 && v < base ? v : -1;
}

// How far a look ahead within one word goes; a word longer than that counts
// as a pattern (which makes a program word unknown), so no text makes the
// reading slow.
constexpr std::size_t kLookAhead = 1024;

// Whether a "{" at `i` starts a brace expansion ("{a,b}", "{1..3}").
bool brace_expansion_at(std::string_view s, std::size_t i) {
  int depth = 0;
  bool list = false;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (j - i > kLookAhead) return true;
    const char c = s[j];
    if (word_end(c) || c == '<' || c == '>') return false;
    if (c == '\\') {
      ++j;
      continue;
    }
    if (c == '\'' || c == '"') {
      const auto close = s.find(c, j + 1);
      if (close == npos) return false;
      j = close;
      continue;
    }
    if (c == '{') ++depth;
    // {a,b} meets its comma at depth 1 and returns true, while {} and {a} return false and stay
    // plain text. That keeps the {} of find and xargs an ordinary word. For {x{a,b}} the outer
    // brace gives false, and read_word asks again at the inner one.
    if (c == '}' && --depth == 0) return list;
    if (depth == 1 && (c == ',' || (c == '.' && j + 1 < s.size() && s[j + 1] == '.'))) list = true;
  }
  return false;
}

// What the readers of one command line share.
struct Shared {
  // A reference, so the result must outlive the readers. Code that adds uses must hold on to
  // indexes and not to elements, since a push_back may move the whole vector.
  ShellReading& out;
  // Uses that are shells reading their code from standard input.
  std::set<std::size_t> shell_stdin;
  bool too_deep = false;
};

// Options of a program that runs another program given after them.
struct WrapperSpec {
  std::string_view name;
  std::string_view short_args;             // short options taking an argument
  std::vector<std::string_view> long_args;  // long options taking the next word
  // timeout has one, its duration: in "timeout -s KILL 5 rm x" the option and its value are
  // skipped, then 5 as the operand, which leaves rm as the program.
  int operands = 0;                         // operands before the program
  bool assignments = false;                 // NAME=VALUE words before the program
};

const std::vector<WrapperSpec>& wrappers() {
  // An option listed here has its value skipped with it; were the entry missing, the value would
  // be taken for the program. With u listed for sudo, "sudo -u bob ls" leads to ls and not to bob.
  // Values attached with "=" need no entry.
  static const std::vector<WrapperSpec> specs = {
      {"env", "uCS", {"--unset", "--chdir", "--split-string"}, 0, true},
      {"exec", "a", {}, 0, false},
      {"command", "", {}, 0, false},
      {"builtin", "", {}, 0, false},
      {"nohup", "", {}, 0, false},
      {"setsid", "", {}, 0, false},
      {"timeout", "sk", {"--signal", "--kill-after"}, 1, false},
      {"nice", "n", {"--adjustment"}, 0, false},
      {"xargs", "adEILnPs",
       {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"}, 0, false},
      {"sudo", "ugCDprtTUR",
       {"--user", "--group", "--close-from", "--chdir", "--prompt", "--role", "--type", "--command-timeout",
        "--other-user", "--chroot", "--host"},
       0, true},
      {"doas", "uC", {}, 0, false},
      {"time", "fo", {"--format", "--output"}, 0, false},
      {"watch", "nq", {"--interval", "--equexit"}, 0, false},
      {"stdbuf", "ioe", {"--input", "--output", "--error"}, 0, false},
      {"flock", "wE", {"--timeout", "--wait", "--conflict-exit-code"}, 1, false},
      {"busybox", "", {}, 0, false},
      {"ionice", "cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}, 0, false},
      {"taskset", "", {}, 1, false},
      {"chroot", "", {"--userspec", "--groups"}, 1, false},
  };
  return specs;
}

const WrapperSpec* wrapper_spec(const std::string& name) {
  for (const auto& spec : wrappers())
    if (spec.name == name) return &spec;
  // Null means the program is no wrapper. Other results point into the static table and stay valid
  // for the rest of the run.
  return nullptr;
}

bool shell_program(const std::string& name) {
  static const std::set<std::string> shells = {"sh",   "bash", "dash", "zsh", "ksh",  "mksh", "ash",  "yash",
                                                "posh", "rbash", "lksh", "pdksh", "csh", "tcsh", "fish"};
  return shells.count(name) > 0;
}

// Programs that run what they read on their standard input as code.
bool interpreter_program(const std::string& name) {
  static const std::set<std::string> names = {"perl", "node", "nodejs", "ruby", "php", "tclsh", "wish", "Rscript"};
  if (names.count(name)) return true;
  // What follows the prefix must be digits and dots, so python3.11 matches and python3-config does
  // not. Plain python matches too, because all_of is true for an empty tail.
  for (const char* prefix : {"python", "pypy", "lua"})
    if (name.starts_with(prefix) &&
        std::all_of(name.begin() + std::string_view(prefix).size(), name.end(),
                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
      return true;
  return false;
}

// Programs whose arguments are text they print or search, never commands:
// by their name, or the system's own copy ("/usr/bin/grep"), never a file of
// that name elsewhere ("./grep" may be anything).
bool text_program(const std::string& program) {
  static const std::set<std::string> names = {"echo", "printf", "grep", "egrep", "fgrep", "rg", "test", "["};
  const auto slash = program.find_last_of('/');
  if (slash != npos) {
    const std::string folder = program.substr(0, slash);
    if (folder != "/bin" && folder != "/usr/bin" && folder != "/usr/local/bin") return false;
  }
  return names.count(base_name(program)) > 0;
}

// One Reader serves one nesting level, and each call of list keeps its own State. The reading
// methods share a convention: they take a position, append to the given Word, and return the first
// position not yet read, which is the end of the text when a quote or bracket is never closed.
// Uses found on the way are added as a side effect, even where the caller throws the Word away.
class Reader {
 public:
  Reader(Shared& shared, int depth) : shared_(shared), depth_(depth) {}

  // Reads `s` as a list of commands (an owned copy when it is code given to
  // a shell).
  void code(const std::string& text) {
    if (!deeper_allowed()) return;
    // The inner code gets a fresh State, so a quote or loop left open inside it cannot disturb the
    // outer list. Its uses still fall into the outer pipeline stage being read, because they are
    // appended to the same vector.
    Reader inner(shared_, depth_ + 1);
    inner.list(text, 0, false);
  }

  // Reads `s` from `i` as a list of commands; with `until_paren`, up to the
  // ")" that closes it (the position after it is returned), else to its end.
  std::size_t list(std::string_view s, std::size_t i, bool until_paren);

 private:
  // A for loop goes from for_name to for_in and, if "in" follows, to for_words; a case goes from
  // case_word to case_in and back to normal. The test mode lasts from [[ to ]]. The mode decides
  // whether a word can be a program at all.
  enum class Mode { normal, for_name, for_in, for_words, case_word, case_in, test };
  enum class Sep { pipe, list };

  struct Heredoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;
    std::size_t target = npos;  // the use it feeds
  };
  // Each compound command gets its own frame, so pipelines inside it do not move the outer starts.
  // In "curl u | (cd /tmp; sh)" the outer stage still begins after curl when the subshell closes,
  // so the sh inside counts as part of that stage and curl is marked as feeding it.
  struct Frame {
    std::size_t pipeline_start = 0;
    std::size_t stage_start = 0;
    bool is_case = false;
    bool expect_pattern = false;
    std::size_t marked = 0;  // uses before this are marked as feeding code already
  };
  struct State {
    Mode mode = Mode::normal;
    std::vector<Word> words;  // the current simple command, from its program on
    std::vector<Heredoc> heredocs;
    std::vector<Word> here_strings;
    // A here-document waits in heredocs until finish knows which use its command became, and moves
    // here with that index as its target.
    std::vector<Heredoc> pending;  // bodies to read after the next line break
    std::vector<Frame> frames;
    int parens = 0;
    bool after_time = false;
    bool function_name = false;
  };

  std::vector<ShellUse>& uses() { return shared_.out.uses; }

  bool deeper_allowed() {
    // The unknown use is added once for the whole command line. After that the flag makes each
    // list return at its next round, so this one use stands for whatever was left unread.
    if (depth_ + 1 < kMaxDepth) return true;
    if (!shared_.too_deep) {
      shared_.too_deep = true;
      ShellUse u;
      u.kind = ShellUse::Kind::unknown;
      u.shown = "…";
      u.why = "commands nested too deeply to read";
      uses().push_back(std::move(u));
    }
    return false;
  }

  std::size_t add_use(ShellUse u) {
    uses().push_back(std::move(u));
    return uses().size() - 1;
  }
  void add_text(const std::string& text) {
    // Empty text adds no use, so callers cannot count on the list having grown.
    if (text.empty()) return;
    ShellUse u;
    u.kind = ShellUse::Kind::text;
    u.shown = text;
    add_use(std::move(u));
  }
  std::size_t add_unknown(const std::string& shown, const std::string& why) {
    ShellUse u;
    u.kind = ShellUse::Kind::unknown;
    u.shown = shown;
    u.why = why;
    return add_use(std::move(u));
  }
  std::size_t add_command(const Word& program, const std::vector<Word>& words, std::size_t from, bool text_args) {
    ShellUse u;
    u.program = program.text;
    // Arguments are kept without their quotes, and expansions stay as typed. Wrappers pass just
    // their own words here, so the program they run does not show up among their arguments.
    for (std::size_t k = from; k < words.size(); ++k) u.args.push_back(words[k].text);
    u.args_are_text = text_args;
    return add_use(std::move(u));
  }

  // Code a shell is given as one word: read it, unless an expansion makes it.
  void code_word(const Word& w) {
    // In sh -c 'echo $X' the single quotes keep the dollar sign literal, so the code is known and
    // read. With double quotes the outer shell fills in X first, and the code cannot be known.
    // Substitutions in such a word were already recorded when the word was read.
    if (w.made()) {
      add_unknown(w.source, "shell code made by an expansion");
      return;
    }
    code(w.text);
  }

  // ---- words ----

  std::size_t skip_blanks(std::string_view s, std::size_t i) const {
    while (i < s.size()) {
      if (blank(s[i])) {
        ++i;
      } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
        i += 2;
      } else {
        break;
      }
    }
    return i;
  }

  std::size_t read_word(std::string_view s, std::size_t i, Word& w);
  std::size_t read_double_quoted(std::string_view s, std::size_t i, Word& w, bool heredoc);
  std::size_t read_dollar(std::string_view s, std::size_t i, Word& w, bool in_quotes);
  std::size_t read_backticks(std::string_view s, std::size_t i, Word& w, bool in_quotes);
  std::size_t read_ansi_c(std::string_view s, std::size_t i, Word& w);
  // From `i`, up to and past `closer` ('}' of "${", or the "))" of an
  // arithmetic expansion), reading the substitutions inside; npos when an
  // arithmetic text does not close as one.
  std::size_t read_nested(std::string_view s, std::size_t i, bool arithmetic, bool in_quotes = false);
  // A substitution's commands, from `i` (after "$(" or "<("); the position after its ")".
  std::size_t substitution(std::string_view s, std::size_t i) {
    // Claiming the rest of the text ends the outer reading too, since no closing parenthesis was
    // looked for.
    if (!deeper_allowed()) return s.size();
    Reader inner(shared_, depth_ + 1);
    return inner.list(s, i, true);
  }

  // ---- commands ----

  std::size_t redirection(std::string_view s, std::size_t i, State& st);
  std::size_t heredoc_bodies(std::string_view s, std::size_t i, State& st);
  std::size_t case_pattern(std::string_view s, std::size_t i, State& st);
  void add_word(State& st, Word w);
  void finish(State& st, Sep sep);
  // Runs `w` (its program first), opening wrappers; the use of the program
  // that finally runs, or npos.
  std::size_t run_words(std::vector<Word> w, bool from_input, const std::string& replace, int nest);
  std::size_t run_shell(const std::vector<Word>& w, bool from_input, const std::string& replace);
  std::size_t run_find(const std::vector<Word>& w);
  std::size_t skip_options(const std::vector<Word>& w, std::size_t k, const WrapperSpec& spec,
                           const std::function<void(const std::string& option, const Word* value,
                                                    const std::string& attached)>& seen);

  Shared& shared_;
  int depth_;
};

std::size_t Reader::read_word(std::string_view s, std::size_t i, Word& w) {
  const std::size_t start = i;
  while (i < s.size()) {
    const char c = s[i];
    if (word_end(c)) break;
    // These two are not in word_end because they may also start a process substitution, which
    // belongs to the word: "diff <(a) <(b)" has two arguments. In other places they end the word
    // and list reads a redirection.
    if (c == '<' || c == '>') {
      if (i + 1 < s.size() && s[i + 1] == '(') {
        // <(...) and >(...): the commands run; the word is a path made for them.
        const std::size_t at = i;
        i = substitution(s, i + 2);
        w.expanded = true;
        w.text += s.substr(at, i - at);
        continue;
      }
      break;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) {
        w.text += c;
        ++i;
      } else if (s[i + 1] == '\n') {
        i += 2;
      } else {
        // The escaped character loses its meaning but stays in the text, so r\m is recorded as rm.
        // Marking the word as quoted stops \if from being taken for a reserved word.
        w.text += s[i + 1];
        w.quoted = true;
        i += 2;
      }
      continue;
    }
    if (c == '\'') {
      const auto close = s.find('\'', i + 1);
      // Without a closing quote the rest of the text belongs to the word.
      const std::size_t end = close == npos ? s.size() : close;
      w.text += s.substr(i + 1, end - i - 1);
      w.quoted = true;
      i = close == npos ? s.size() : close + 1;
      continue;
    }
    if (c == '"') {
      w.quoted = true;
      i = read_double_quoted(s, i + 1, w, false);
      continue;
    }
    if (c == '$') {
      i = read_dollar(s, i, w, false);
      continue;
    }
    if (c == '`') {
      i = read_backticks(s, i, w, false);
      continue;
    }
    if (c == '*' || c == '?') w.pattern = true;
    if (c == '[' && !w.pattern) {
      // A bracket expression needs its "]" in the same word; "[" alone is the test program.
      for (std::size_t j = i + 1; j < s.size() && !word_end(s[j]); ++j)
        if (s[j] == ']' || j - i > kLookAhead) {
          w.pattern = true;
          break;
        }
    }
    if (c == '{' && !w.pattern && brace_expansion_at(s, i)) w.pattern = true;
    w.text += c;
    ++i;
  }
  w.source = std::string(s.substr(start, i - start));
  return i;
}

std::size_t Reader::read_double_quoted(std::string_view s, std::size_t i, Word& w, bool heredoc) {
  while (i < s.size()) {
    const char c = s[i];
    if (!heredoc && c == '"') return i + 1;
    if (c == '\\' && i + 1 < s.size()) {
      const char d = s[i + 1];
      // Inside double quotes a backslash escapes just these characters and otherwise stays in the
      // text, so "\d" keeps both. In a here-document the double quote is an ordinary character: it
      // neither ends the text nor loses a backslash before it.
      if (d == '$' || d == '`' || d == '\\' || d == '\n' || (!heredoc && d == '"')) {
        if (d != '\n') w.text += d;
        i += 2;
        continue;
      }
      w.text += c;
      ++i;
      continue;
    }
    if (c == '$') {
      i = read_dollar(s, i, w, true);
      continue;
    }
    if (c == '`') {
      i = read_backticks(s, i, w, true);
      continue;
    }
    w.text += c;
    ++i;
  }
  return i;
}

std::size_t Reader::read_dollar(std::string_view s, std::size_t i, Word& w, bool in_quotes) {
  const std::size_t start = i;
  const char next = i + 1 < s.size() ? s[i + 1] : '\0';
  std::size_t end = npos;
  if (next == '(') {
    // "$((" may open arithmetic or a command substitution that starts with a subshell. Arithmetic
    // is tried first; npos means its parentheses do not close as a pair, and the text is then read
    // as commands from just after "$(".
    if (i + 2 < s.size() && s[i + 2] == '(') end = read_nested(s, i + 3, true, in_quotes);
    if (end == npos) end = substitution(s, i + 2);
  } else if (next == '{') {
    end = read_nested(s, i + 2, false, in_quotes);
  } else if (next == '\'' && !in_quotes) {
    // This form has a fixed value, so the word is marked quoted and not expanded, and its decoded
    // text can be judged like any other.
    w.quoted = true;
    return read_ansi_c(s, i + 2, w);
  } else if (next == '"' && !in_quotes) {
    w.quoted = true;
    return read_double_quoted(s, i + 2, w, false);
  } else if (name_start(next)) {
    end = i + 1;
    while (end < s.size() && name_char(s[end])) ++end;
  } else if ((next >= '0' && next <= '9') || std::string_view("@*#?-$!").find(next) != std::string_view::npos) {
    // These parameters are one character long, so $10 is $1 followed by a plain 0.
    end = i + 2;
  } else {
    w.text += '$';
    return i + 1;
  }
  end = std::min(end, s.size());
  w.expanded = true;
  w.text += s.substr(start, end - start);
  return end;
}

std::size_t Reader::read_backticks(std::string_view s, std::size_t i, Word& w, bool in_quotes) {
  std::string inner;
  std::size_t j = i + 1;
  while (j < s.size() && s[j] != '`') {
    // One level of escaping is removed before the text is read as code, which turns escaped inner
    // backticks into plain ones. `a \`b\`` becomes a `b`, and the nested Reader then finds b as a
    // substitution of its own.
    if (s[j] == '\\' && j + 1 < s.size() &&
        (s[j + 1] == '$' || s[j + 1] == '`' || s[j + 1] == '\\' || (in_quotes && s[j + 1] == '"'))) {
      inner += s[j + 1];
      j += 2;
      continue;
    }
    inner += s[j++];
  }
  const std::size_t end = j < s.size() ? j + 1 : s.size();
  code(inner);
  w.expanded = true;
  w.text += s.substr(i, end - i);
  return end;
}

// Decoding lets a program spelled in escapes be recorded under its real name: $'\x72\x6d' gives
// rm. An unknown escape keeps its backslash.
std::size_t Reader::read_ansi_c(std::string_view s, std::size_t i, Word& w) {
  while (i < s.size() && s[i] != '\'') {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      w.text += s[i++];
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': w.text += '\a'; break;
      case 'b': w.text += '\b'; break;
      case 'e':
      case 'E': w.text += '\x1b'; break;
      case 'f': w.text += '\f'; break;
      case 'n': w.text += '\n'; break;
      case 'r': w.text += '\r'; break;
      case 't': w.text += '\t'; break;
      case 'v': w.text += '\v'; break;
      case '\\': case '\'': case '"': case '?': w.text += e; break;
      case 'c':
        // Keeps the low five bits: \cA takes A, 0x41, and gives 0x01.
        if (i < s.size()) w.text += static_cast<char>(s[i++] & 0x1F);
        break;
      case 'x': case 'u': case 'U': {
        const int most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        int n = 0;
        while (n < most && i < s.size() && digit_value(s[i], 16) >= 0) v = v * 16 + digit_value(s[i++], 16), ++n;
        // \x with no hex digit after it is no escape, so both characters stay. Otherwise up to 2,
        // 4 or 8 digits are read, and eight hex digits just fill the 32 bits of v.
        if (n == 0) {
          w.text += '\\';
          w.text += e;
        } else if (e == 'x') {
          w.text += static_cast<char>(v);
        } else {
          platform::text::append_utf8(w.text, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // The first octal digit is already in e, so at most two more follow: \101 is 1*64 + 0*8
          // + 1 = 65, the letter A. Three digits can exceed a byte, and the mask below cuts \777
          // from 511 to 255.
          std::uint32_t v = static_cast<std::uint32_t>(e - '0');
          int n = 1;
          while (n < 3 && i < s.size() && digit_value(s[i], 8) >= 0) v = v * 8 + digit_value(s[i++], 8), ++n;
          w.text += static_cast<char>(v & 0xFF);
        } else {
          w.text += '\\';
          w.text += e;
        }
    }
  }
  return i < s.size() ? i + 1 : i;
}

std::size_t Reader::read_nested(std::string_view s, std::size_t i, bool arithmetic, bool in_quotes) {
  // Counts inner brackets of the same kind, so the first closer at depth 0 is the one sought. The
  // Words filled below are thrown away: read_dollar copies the whole span from the source, and
  // what counts here is that commands inside substitutions get recorded.
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    // Within double quotes a single quote in "${...}" is a character.
    if (c == '\'' && !arithmetic && !in_quotes) {
      const auto close = s.find('\'', i + 1);
      i = close == npos ? s.size() : close + 1;
      continue;
    }
    if (c == '"') {
      Word ignored;
      i = read_double_quoted(s, i + 1, ignored, false);
      continue;
    }
    if (c == '$') {
      Word ignored;
      i = read_dollar(s, i, ignored, true);
      continue;
    }
    if (c == '`') {
      Word ignored;
      i = read_backticks(s, i, ignored, true);
      continue;
    }
    if (arithmetic) {
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth > 0) {
          --depth;
        } else {
          // In "$(( (1+2)*3 ))" the inner pair brings depth to 1 and back to 0, and the next ")"
          // is followed by another, so the text closes here. A lone ")" at depth 0 shows it was no
          // arithmetic, and npos lets the caller read it as commands.
          return i + 1 < s.size() && s[i + 1] == ')' ? i + 2 : npos;
        }
      }
    } else {
      if (c == '{') ++depth;
      if (c == '}' && depth-- == 0) return i + 1;
    }
    ++i;
  }
  return arithmetic ? npos : s.size();
}

// ---- the command list ----

std::size_t Reader::list(std::string_view s, std::size_t i, bool until_paren) {
  State st;
  // The bottom frame is never popped: each pop first checks that more than one is left, so
  // frames.back() is valid even after a stray "done" or "}".
  st.frames.push_back({uses().size(), uses().size()});
  while (i < s.size()) {
    if (shared_.too_deep) return s.size();
    i = skip_blanks(s, i);
    if (i >= s.size()) break;
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    const bool at_start = st.words.empty();

    // This branch stands before the ones for comments, pipes and parentheses, so "[[ a && b ]]"
    // does not split into two commands. Words are still read because a substitution among them
    // runs: "[[ $(id) = x ]]" records id.
    if (st.mode == Mode::test) {
      // Inside [[ ]]: operators are part of the test, words are text. A line
      // break or ";" cannot stand there: the test is over.
      if (c == '\n' || c == ';') {
        st.mode = Mode::normal;
        // The character is left unread on purpose, so the next round handles the line break or ";"
        // as a normal separator.
        continue;
      }
      if (std::string_view("&|()<>").find(c) != std::string_view::npos) {
        ++i;
        continue;
      }
      Word w;
      i = read_word(s, i, w);
      if (w.literal("]]")) st.mode = Mode::normal;
      continue;
    }
    // Reached only where a word could start, since read_word takes a "#" in the middle of one:
    // "a#b" stays whole and "a #b" loses the rest of its line.
    if (c == '#') {
      const auto eol = s.find('\n', i);
      i = eol == npos ? s.size() : eol;
      continue;
    }
    if (c == '\n') {
      // finish must come before the bodies are read, because it gives each here-document its
      // target and moves it to pending. The bodies start right after this line break.
      finish(st, Sep::list);
      i = heredoc_bodies(s, i + 1, st);
      continue;
    }
    if (at_start && st.mode == Mode::normal && st.frames.back().is_case && st.frames.back().expect_pattern) {
      i = case_pattern(s, i, st);
      continue;
    }
    if (c == ';') {
      finish(st, Sep::list);
      if (next == ';' || next == '&') {
        // The end of a case item: a pattern comes next.
        i += 2;
        if (i < s.size() && s[i] == '&') ++i;
        // Searches from the innermost frame outwards, as an unfinished compound command may still
        // lie above the case it belongs to.
        for (auto it = st.frames.rbegin(); it != st.frames.rend(); ++it)
          if (it->is_case) {
            it->expect_pattern = true;
            break;
          }
        continue;
      }
      ++i;
      continue;
    }
    if (c == '&') {
      if (next == '>') {
        i = redirection(s, i, st);
        continue;
      }
      // A single "&" and "&&" both end the pipeline: what runs before them does not print into
      // what follows.
      finish(st, Sep::list);
      i += next == '&' ? 2 : 1;
      continue;
    }
    if (c == '|') {
      if (next == '|') {
        finish(st, Sep::list);
        i += 2;
      } else {
        finish(st, Sep::pipe);
        i += next == '&' ? 2 : 1;
      }
      continue;
    }
    if (c == '(') {
      if (st.mode == Mode::for_name && next == '(') {
        // for (( ...; ...; ... ))
        const std::size_t end = read_nested(s, i + 2, true);
        if (end != npos) {
          i = end;
          st.mode = Mode::normal;
          continue;
        }
      }
      if (at_start && next == '(') {
        // (( arithmetic )), or two subshells when it does not close as one.
        const std::size_t end = read_nested(s, i + 2, true);
        if (end != npos) {
          i = end;
          continue;
        }
      }
      if (!at_start) {
        // name() { ...; }: a function's name is no program; its body is read.
        const std::size_t close = skip_blanks(s, i + 1);
        if (st.words.size() == 1 && close < s.size() && s[close] == ')') {
          st.words.clear();
          i = close + 1;
          continue;
        }
        finish(st, Sep::list);
      }
      // Both starts are the current end of the list, so the subshell begins a pipeline of its own
      // while the outer frame keeps the place where its stage began.
      st.frames.push_back({uses().size(), uses().size()});
      ++st.parens;
      ++i;
      continue;
    }
    if (c == ')') {
      finish(st, Sep::list);
      ++i;
      // Parentheses opened in this list are closed first. Only at count 0 does ")" end a
      // substitution, so "$( (a); b )" is read up to its second one. At the top level a stray ")"
      // is skipped.
      if (st.parens > 0) {
        --st.parens;
        if (st.frames.size() > 1) st.frames.pop_back();
        continue;
      }
      if (until_paren) return i;
      continue;
    }
    if ((c == '<' || c == '>') && next != '(') {
      i = redirection(s, i, st);
      continue;
    }
    Word w;
    i = read_word(s, i, w);
    // No blank may stand between the number and the sign: "echo 2>f" drops the 2 as a descriptor,
    // while "echo 2 >f" keeps it as an argument because read_word stopped at the blank.
    if (i < s.size() && (s[i] == '<' || s[i] == '>') && !w.quoted && !w.made() && !w.text.empty() &&
        (std::all_of(w.text.begin(), w.text.end(), [](char d) { return d >= '0' && d <= '9'; }) ||
         (w.text.front() == '{' && w.text.back() == '}'))) {
      // "2>", "{fd}>": a descriptor, not a word.
      i = redirection(s, i, st);
      continue;
    }
    if (at_start && st.mode == Mode::normal && assignment(w) && w.source.back() == '=' && i < s.size() &&
        s[i] == '(') {
      // NAME=( words ): an array's values.
      ++i;
      while (i < s.size()) {
        i = skip_blanks(s, i);
        if (i >= s.size()) break;
        if (s[i] == ')') {
          ++i;
          break;
        }
        if (s[i] == '\n') {
          ++i;
          continue;
        }
        Word value;
        const std::size_t after = read_word(s, i, value);
        // read_word does not move when it meets a character that ends words, such as ";". Stepping
        // over it keeps the loop from hanging. The main loop needs no such step, as it has handled
        // those characters before it reads a word.
        i = after > i ? after : i + 1;
        add_text(value.text);
      }
      add_text(w.text);
      continue;
    }
    add_word(st, std::move(w));
  }
  // The end of the text closes the last command just as ";" would. For a substitution without its
  // ")" this is also where reading stops.
  finish(st, Sep::list);
  return i;
}

std::size_t Reader::redirection(std::string_view s, std::size_t i, State& st) {
  std::string op;
  // Longer operators come before their own beginnings. With "<<" tried first, a here-string would
  // be read as a here-document whose delimiter starts with "<".
  for (const char* candidate : {"&>>", "&>", "<<<", "<<-", "<<", "<&", "<>", "<", ">>", ">&", ">|", ">"})
    if (s.substr(i).starts_with(candidate)) {
      op = candidate;
      break;
    }
  if (op.empty()) return i + 1;
  i = skip_blanks(s, i + op.size());
  // No target follows, so the character is left for list to handle. ">" and "<" are let through
  // when "(" comes next, because "> >(tee log)" has a process substitution as its target.
  if (i >= s.size() || word_end(s[i]) || ((s[i] == '<' || s[i] == '>') && (i + 1 >= s.size() || s[i + 1] != '(')))
    return i;
  Word target;
  i = read_word(s, i, target);
  if (op == "<<" || op == "<<-") {
    // A quoted delimiter means the body is taken as it stands, so this flag decides later whether
    // substitutions in it count as run. The target is npos until finish fills it in.
    st.heredocs.push_back({target.text, op == "<<-", target.quoted || target.made(), npos});
  } else if (op == "<<<") {
    st.here_strings.push_back(std::move(target));
  } else if (target.text.starts_with("/dev/tcp/") || target.text.starts_with("/dev/udp/")) {
    ShellUse u;
    u.kind = ShellUse::Kind::network_device;
    u.shown = target.text;
    add_use(std::move(u));
  }
  return i;
}

std::size_t Reader::heredoc_bodies(std::string_view s, std::size_t i, State& st) {
  std::vector<Heredoc> pending = std::move(st.pending);
  st.pending.clear();
  // Bodies follow each other in the order of their operators, so each starts where the one before
  // it ended. A body whose delimiter never comes runs to the end of the text.
  for (const auto& doc : pending) {
    std::string body;
    while (i < s.size()) {
      const auto eol = s.find('\n', i);
      std::string_view line = s.substr(i, eol == npos ? npos : eol - i);
      i = eol == npos ? s.size() : eol + 1;
      if (doc.strip_tabs)
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      // The line must equal the delimiter exactly. Tabs are stripped before this test, so with
      // "<<-" an indented delimiter ends the body too.
      if (line == doc.delimiter) break;
      body += line;
      body += '\n';
    }
    add_text(body);
    // An unquoted body is expanded: its substitutions run.
    Word expanded;
    if (!doc.quoted) read_double_quoted(body, 0, expanded, true);
    // With "sh <<'EOF'" the body is the script and its commands are recorded. With "cat <<'EOF' |
    // sh" the target is cat, which is already marked as feeding code, because the pipeline was
    // finished before the line break led here. A body with expansions cannot be known as a script.
    if (doc.target != npos && shared_.shell_stdin.count(doc.target)) {
      if (expanded.made()) {
        add_unknown(body.substr(0, body.find('\n')), "shell code made by an expansion");
      } else {
        code(body);
      }
    } else if (doc.target != npos && doc.target < uses().size() && uses()[doc.target].feeds_code && !expanded.made()) {
      // Printed into a pipeline that runs it: read as the code it may be.
      code(body);
    }
  }
  return i;
}

std::size_t Reader::case_pattern(std::string_view s, std::size_t i, State& st) {
  // "[(] pattern [| pattern]... )", or "esac".
  Word first;
  const std::size_t after = read_word(s, i, first);
  // Reached after ";;" or in an empty case. Frames are dropped down to and including the innermost
  // case, which also clears compound commands left open inside it. An "esac" that follows a
  // command without ";;" is handled in add_word.
  if (first.literal("esac")) {
    while (st.frames.size() > 1) {
      const bool was_case = st.frames.back().is_case;
      st.frames.pop_back();
      if (was_case) break;
    }
    return after;
  }
  while (i < s.size()) {
    i = skip_blanks(s, i);
    if (i >= s.size()) break;
    if (s[i] == ')') {
      ++i;
      break;
    }
    if (s[i] == '(' || s[i] == '|' || s[i] == '\n') {
      ++i;
      continue;
    }
    Word pattern;
    const std::size_t end = read_word(s, i, pattern);
    i = end > i ? end : i + 1;
  }
  // Words up to the next ";;" are now commands of this item. The patterns themselves are not
  // recorded, since they are compared and not run.
  st.frames.back().expect_pattern = false;
  return i;
}

void Reader::add_word(State& st, Word w) {
  switch (st.mode) {
    case Mode::for_name:
      st.mode = Mode::for_in;
      return;
    case Mode::for_in:
      // "for x do" has no word list, so a word other than "in" falls through to the normal
      // handling and "do" is still seen as a reserved word.
      st.mode = w.literal("in") ? Mode::for_words : Mode::normal;
      if (st.mode == Mode::for_words) return;
      break;
    case Mode::for_words:
      // The loop words can become arguments or programs through the variable, so they are kept as
      // text.
      add_text(w.text);
      return;
    case Mode::case_word:
      st.mode = Mode::case_in;
      return;
    case Mode::case_in:
      // The new frame expects a pattern at once, so the first word after "in" is not taken for a
      // program.
      if (w.literal("in")) st.frames.push_back({uses().size(), uses().size(), true, true});
      st.mode = Mode::normal;
      return;
    case Mode::test:
    case Mode::normal:
      break;
  }
  // Once a program is there, what follows is an argument, reserved word or not: "echo if" opens no
  // frame.
  if (!st.words.empty()) {
    st.words.push_back(std::move(w));
    return;
  }
  if (st.function_name) {
    st.function_name = false;
    return;
  }
  if (st.after_time && w.literal("-p")) return;
  st.after_time = false;
  auto open_frame = [&st, this] { st.frames.push_back({uses().size(), uses().size()}); };
  auto close_frame = [&st] {
    if (st.frames.size() > 1) st.frames.pop_back();
  };
  auto separate = [&st, this] {
    // What follows "then" or "do" starts a new pipeline in the same frame, so the condition before
    // it is not taken to print into the body.
    st.frames.back().pipeline_start = st.frames.back().stage_start = uses().size();
  };
  if (!w.quoted && !w.made()) {
    const std::string& t = w.text;
    if (t == "!" || t == "coproc" || t == "]]") return;
    if (t == "time") {
      // The bare keyword is dropped and the next word becomes the program. The time entry among
      // the wrappers serves the program of that name, as in /usr/bin/time or "sudo time".
      st.after_time = true;
      return;
    }
    if (t == "{" || t == "if" || t == "while" || t == "until") {
      open_frame();
      return;
    }
    if (t == "then" || t == "else" || t == "elif" || t == "do") {
      separate();
      return;
    }
    if (t == "}" || t == "fi" || t == "done") {
      close_frame();
      return;
    }
    if (t == "esac") {
      // Ends a case whose last item has no ";;", when no pattern was expected. Without the loop, a
      // frame left open above the case would be popped in its place.
      while (st.frames.size() > 1) {
        const bool was_case = st.frames.back().is_case;
        st.frames.pop_back();
        if (was_case) break;
      }
      return;
    }
    if (t == "for" || t == "select") {
      open_frame();
      st.mode = Mode::for_name;
      return;
    }
    if (t == "case") {
      st.mode = Mode::case_word;
      return;
    }
    if (t == "function") {
      st.function_name = true;
      return;
    }
    if (t == "[[") {
      st.mode = Mode::test;
      return;
    }
  }
  if (assignment(w)) {
    // Words stays empty, so in "A=1 ls" the next word still stands in program position and ls is
    // recorded as the program.
    add_text(w.text);
    return;
  }
  st.words.push_back(std::move(w));
}

void Reader::finish(State& st, Sep sep) {
  std::vector<Word> words = std::move(st.words);
  st.words.clear();
  std::size_t effective = npos;
  // The command runs through run_words first, because here-strings and here-documents need the
  // index of the program that finally runs: in "sudo sh <<< ls" that is sh and not sudo.
  if (!words.empty()) effective = run_words(std::move(words), false, std::string(), 0);
  for (const auto& text : st.here_strings) {
    add_text(text.text);
    if (effective != npos && shared_.shell_stdin.count(effective)) code_word(text);
  }
  st.here_strings.clear();
  for (auto& doc : st.heredocs) {
    doc.target = effective;
    st.pending.push_back(std::move(doc));
  }
  st.heredocs.clear();
  if (st.mode != Mode::test) st.mode = Mode::normal;
  st.function_name = false;
  st.after_time = false;

  // In "curl u | sh" curl is use 0. The pipe sets stage_start to 1 and leaves pipeline_start at 0;
  // finishing sh then finds reads_code in the stage and marks use 0 as feeds_code. In "a; b | sh"
  // the ";" has moved pipeline_start to 1, so only b is marked.
  Frame& frame = st.frames.back();
  // What earlier stages of a pipeline print is code for a later stage that
  // runs its input (a shell, an interpreter, xargs, also behind a wrapper).
  bool reads = false;
  for (std::size_t k = frame.stage_start; k < uses().size(); ++k) reads = reads || uses()[k].reads_code;
  if (reads) {
    for (std::size_t k = std::max(frame.pipeline_start, frame.marked); k < frame.stage_start && k < uses().size(); ++k)
      uses()[k].feeds_code = true;
    // Later stages start from here, so a long chain of shells does not mark the same uses again at
    // each stage.
    frame.marked = std::max(frame.marked, frame.stage_start);
  }
  if (sep == Sep::pipe) {
    frame.stage_start = uses().size();
  } else {
    frame.pipeline_start = frame.stage_start = uses().size();
  }
}

std::size_t Reader::skip_options(
    const std::vector<Word>& w, std::size_t k, const WrapperSpec& spec,
    const std::function<void(const std::string&, const Word*, const std::string&)>& seen) {
  // Returns the index of the first word of the wrapped program, or w.size() when there is none.
  // For each option, seen gets either the following word as value, or the attached text, or
  // neither.
  int operands = spec.operands;
  bool options_done = false;
  while (k < w.size()) {
    const Word& a = w[k];
    const std::string& t = a.text;
    // In "timeout $T rm x" the expansion fills the operand and rm is still found. With no operand
    // left the loop stops at it, and run_words records an unknown program.
    if (a.made()) {
      // An expansion where the program may stand: it may be the program.
      if (operands > 0) {
        --operands;
        ++k;
        continue;
      }
      break;
    }
    if (!options_done && t.size() > 1 && t[0] == '-') {
      if (t == "--") {
        options_done = true;
        ++k;
        continue;
      }
      if (t[1] == '-') {
        const auto eq = t.find('=');
        const std::string name = t.substr(0, eq);
        if (eq != npos) {
          seen(name, nullptr, t.substr(eq + 1));
          ++k;
        } else if (std::find(spec.long_args.begin(), spec.long_args.end(), name) != spec.long_args.end() &&
                   k + 1 < w.size()) {
          seen(name, &w[k + 1], std::string());
          k += 2;
        } else {
          seen(name, nullptr, std::string());
          ++k;
        }
        continue;
      }
      bool took_next = false;
      for (std::size_t p = 1; p < t.size(); ++p) {
        const std::string option = std::string("-") + t[p];
        if (spec.short_args.find(t[p]) != std::string_view::npos) {
          if (p + 1 < t.size()) {
            seen(option, nullptr, t.substr(p + 1));
          } else if (k + 1 < w.size()) {
            seen(option, &w[k + 1], std::string());
            took_next = true;
          }
          break;
        }
        seen(option, nullptr, std::string());
      }
      k += took_next ? 2 : 1;
      continue;
    }
    if (spec.assignments && assignment(a)) {
      add_text(a.text);
      ++k;
      continue;
    }
    if (operands > 0) {
      // Options end at the first operand, as these programs read them.
      options_done = true;
      --operands;
      ++k;
      continue;
    }
    break;
  }
  return k;
}

std::size_t Reader::run_words(std::vector<Word> w, bool from_input, const std::string& replace, int nest) {
  if (w.empty()) {
    // A wrapper given its program on its input (xargs env, xargs sudo).
    if (from_input) return add_unknown("xargs", "a program named by its input");
    return npos;
  }
  // Bounds the chain of wrappers within one command, which the depth of nested Readers does not
  // count.
  if (nest >= kMaxDepth) return add_unknown(w[0].source, "commands nested too deeply to read");
  const Word& program = w[0];
  if (program.made()) return add_unknown(program.source, "a program named by an expansion");
  // After "xargs -I{}" a program word such as {} or ./{} is filled in from the input, so its name
  // cannot be known.
  if (!replace.empty() && program.text.find(replace) != npos)
    return add_unknown(program.source, "a program named by its input");
  // A path does not hide a wrapper or shell: /usr/bin/env is treated like env. The use itself
  // keeps the program as it was written.
  const std::string name = base_name(program.text);

  if (name == "find") return run_find(w);
  if (shell_program(name)) return run_shell(w, from_input, replace);

  if (const WrapperSpec* spec = wrapper_spec(name)) {
    bool watch_exec = false;
    std::string inner_replace = replace;
    // These pointers refer to words of w, so w must not change before they are read further down.
    // They are held back so that the wrapper is recorded ahead of the code it is given.
    std::vector<const Word*> split_strings;
    std::size_t k = skip_options(w, 1, *spec, [&](const std::string& option, const Word* value,
                                                  const std::string& attached) {
      if (name == "env" && (option == "-S" || option == "--split-string")) {
        if (value) split_strings.push_back(value);
        else if (!attached.empty()) code(attached);
      }
      if (name == "watch" && (option == "-x" || option == "--exec")) watch_exec = true;
      if (name == "xargs" && (option == "-I" || option == "--replace" || option == "-i"))
        inner_replace = value ? value->text : attached.empty() ? std::string("{}") : attached;
    });
    if (name == "busybox" && k < w.size() && w[k].text.starts_with("--")) return add_command(program, w, 1, false);
    // After the lock file, -c hands the next word to a shell. It has to be caught here, or -c
    // would be taken for the program.
    if (name == "flock" && k < w.size() && (w[k].text == "-c" || w[k].text == "--command")) {
      const std::size_t at = add_command(program, w, 1, false);
      if (k + 1 < w.size()) code_word(w[k + 1]);
      return at;
    }
    // The wrapper with its own options; the program it runs is judged on its own.
    std::vector<Word> own(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(k));
    // "sudo -u bob timeout 5 rm x" becomes three uses: sudo with -u bob, timeout with 5, and rm
    // with x. The index of rm is returned, so input redirected to the line is tied to rm.
    const std::size_t self = add_command(program, own, 1, false);
    // xargs runs its program on what it reads.
    if (name == "xargs") uses()[self].reads_code = true;
    for (const Word* text : split_strings) code_word(*text);
    std::vector<Word> rest(w.begin() + static_cast<std::ptrdiff_t>(k), w.end());
    if (name == "watch" && !watch_exec) {
      // watch hands its words, joined, to "sh -c".
      if (rest.empty()) return npos;
      Word joined;
      for (const auto& word : rest) {
        joined.text += (joined.text.empty() ? "" : " ") + word.text;
        joined.source += (joined.source.empty() ? "" : " ") + word.source;
        // One unknown part makes the whole line unknown, as the shell gets it as a single string.
        // Without expansions, "watch 'ls; rm x'" is read as two commands.
        joined.expanded = joined.expanded || word.made();
      }
      code_word(joined);
      return npos;
    }
    if (name == "xargs" && rest.empty()) return npos;  // echo
    // from_input stays set through later wrappers, so "xargs env" with nothing after it is
    // recorded as a program named by its input, while a lone "env" gives npos.
    return run_words(std::move(rest), from_input || name == "xargs", inner_replace, nest + 1);
  }

  if (name == "su" || name == "runuser") {
    // su's options may follow the user name: its command is wherever -c is.
    const std::size_t at = add_command(program, w, 1, false);
    bool command = false;
    for (std::size_t k = 1; k < w.size(); ++k) {
      const std::string& t = w[k].text;
      if ((t == "-c" || t == "--command") && k + 1 < w.size()) {
        code_word(w[++k]);
        command = true;
      } else if (t.starts_with("--command=")) {
        code(t.substr(10));
        command = true;
      }
    }
    // Without a command a shell starts and takes its commands from standard input, so
    // here-documents and earlier pipeline stages count as code for it.
    if (!command) {
      uses()[at].reads_code = true;
      shared_.shell_stdin.insert(at);
    }
    return at;
  }

  if (name == "eval") {
    const std::size_t at = add_command(program, w, 1, false);
    // eval joins its arguments with blanks before it reads them, so eval "rm" x is read as the
    // line rm x. Reading the words one by one would give two programs.
    Word joined;
    for (std::size_t k = 1; k < w.size(); ++k) {
      joined.text += (k > 1 ? " " : "") + w[k].text;
      joined.source += (k > 1 ? " " : "") + w[k].source;
      joined.expanded = joined.expanded || w[k].made();
    }
    if (w.size() > 1) code_word(joined);
    return at;
  }

  if (name == "trap") {
    const std::size_t at = add_command(program, w, 1, false);
    std::size_t k = 1;
    if (k < w.size() && w[k].text == "--") ++k;
    // The first word is code only if a signal follows it. "trap - INT" restores the default and
    // "trap INT" holds no code, so neither is read.
    if (k + 1 < w.size() && !w[k].text.starts_with("-")) code_word(w[k]);
    return at;
  }

  const std::size_t at = add_command(program, w, 1, text_program(program.text));
  // These are not put in shell_stdin, unlike a shell: earlier pipeline stages count as feeding
  // code, but a here-document given to python stays text, as it is not written in shell.
  if (name == "source" || name == "." || interpreter_program(name)) uses()[at].reads_code = true;
  if (name == "rg") {
    // ripgrep runs the program --pre names on every file it searches.
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (w[k].text == "--pre" && k + 1 < w.size()) {
        // Passing the word alone through run_words applies the usual rules, so an expansion as the
        // name ends as an unknown use.
        run_words({w[k + 1]}, false, std::string(), nest + 1);
      } else if (w[k].text.starts_with("--pre=")) {
        Word pre = w[k];
        pre.text = pre.text.substr(6);
        pre.source = pre.source.size() > 6 ? pre.source.substr(6) : pre.source;
        run_words({pre}, false, std::string(), nest + 1);
      }
    }
  }
  return at;
}

// Options are read first to learn where the code comes from: the first word after them with -c, a
// script file, or standard input. The shell itself is recorded with its full arguments in each
// case.
std::size_t Reader::run_shell(const std::vector<Word>& w, bool from_input, const std::string& replace) {
  std::size_t k = 1;
  bool command = false, from_stdin = false;
  while (k < w.size()) {
    const Word& a = w[k];
    const std::string& t = a.text;
    if (a.made()) break;
    if (t == "--" || t == "-") {
      ++k;
      break;
    }
    if (t.size() > 1 && (t[0] == '-' || t[0] == '+')) {
      if (t.starts_with("--")) {
        if (t == "--command") command = true;
        if (t.starts_with("--command=")) {
          command = true;
          code(t.substr(10));
          return add_command(w[0], w, 1, false);
        }
        k += (t == "--rcfile" || t == "--init-file") ? 2 : 1;
        continue;
      }
      bool takes_value = false;
      for (std::size_t p = 1; p < t.size(); ++p) {
        if (t[p] == 'c' && t[0] == '-') command = true;
        if (t[p] == 's') from_stdin = true;
        // In "bash -eo pipefail -c ls" the o makes the loop skip pipefail as its value. Otherwise
        // reading would stop there and pipefail would pass for the script. -c merely sets a flag,
        // because more options may stand before the code.
        if (t[p] == 'o' || t[p] == 'O') takes_value = true;
      }
      k += takes_value ? 2 : 1;
      continue;
    }
    break;
  }
  const std::size_t at = add_command(w[0], w, 1, false);
  if (command) {
    // With "xargs -I{} sh -c 'rm {}'" the input becomes part of the code itself, so reading it as
    // written would miss what runs.
    if (k < w.size() && !replace.empty() && w[k].text.find(replace) != npos) {
      add_unknown(w[k].source, "shell code made from its input");
    } else if (k < w.size()) {
      code_word(w[k]);
    } else if (from_input) {
      // "xargs sh -c" names no code, and the first item xargs reads will be it.
      add_unknown(w[0].source + " -c", "shell code named by its input");
    }
    return at;
  }
  // No script is named, or -s asks for standard input, so the shell takes its commands from there.
  // "sh build.sh" does not come here: k stopped at the script name.
  if (k >= w.size() || from_stdin) {
    uses()[at].reads_code = true;
    shared_.shell_stdin.insert(at);
  }
  return at;
}

std::size_t Reader::run_find(const std::vector<Word>& w) {
  const std::size_t at = add_command(w[0], w, 1, false);
  for (std::size_t k = 1; k < w.size(); ++k) {
    const std::string& t = w[k].text;
    if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
    std::vector<Word> run;
    // The ";" arrives as a word because it was typed as \; or quoted, and read_word removed the
    // escape. A bare one would have ended the command in list. The outer loop goes on after the
    // terminator, so several -exec actions are each read.
    for (++k; k < w.size() && w[k].text != ";" && w[k].text != "+"; ++k) run.push_back(w[k]);
    // find puts a file name in place of {}, so {} is passed as the replaced text: a program or a
    // -c string that contains it is recorded as unknown.
    run_words(std::move(run), false, "{}", 1);
  }
  return at;
}

}  // namespace shellread
}  // namespace

// Uses come in the order the reading completes them, so a substitution stands before the command
// that holds it: "echo $(id)" gives id and then echo. An empty command gives an empty list.
ShellReading read_shell_command(std::string_view command) {
  ShellReading out;
  shellread::Shared shared{out, {}, false};
  shellread::Reader reader(shared, 0);
  reader.list(command, 0, false);
  return out;
}

}  // namespace corvane::tools
