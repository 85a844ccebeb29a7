/*
 * Decides from a command's text, plus a few folder lookups, whether it is refused, and returns the
 * reason without running anything. check_safety collapses white space, tries the pattern table,
 * then the caller's blocked strings, and stops at the first hit. check_self_run keeps line breaks
 * and combines what the command names with the folders it may run in. The tables and expressions
 * are function-local statics, built once on first use and only read afterwards.
 */
#include "tools/executor/safety.hpp"

#include <algorithm>
#include <cctype>

#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::tools {

namespace text = platform::text;
using platform::Regex;

const std::vector<std::pair<std::string, std::string>>& dangerous_patterns() {
  // A pattern may match anywhere in the command, so "echo reboot" is refused too. The flag group
  // of the rm entries takes r and f in either order within one word: -rf, -fr and -rfv all match.
  static const std::vector<std::pair<std::string, std::string>> patterns = {
      {R"(\brm\s+(-[^\s]*r[^\s]*f[^\s]*|-[^\s]*f[^\s]*r[^\s]*)\s+/)", "rm -rf /"},
      {R"(\brm\s+(-[^\s]*r[^\s]*f[^\s]*|-[^\s]*f[^\s]*r[^\s]*)\s+/\*)", "rm -rf /*"},
      {R"(\bmkfs\b)", "mkfs (format disk)"},
      {R"(\bdd\s+if=\s*/dev/)", "dd (direct disk write)"},
      {R"(:\s*\(\)\s*\{.*\}\s*;)", "fork bomb"},
      {R"(\bfork\s+bomb\b)", "fork bomb"},
      {R"(\bformat\s+[A-Za-z]:)", "format (format disk)"},
      {R"(\bdel\s+/[fFsS]\s+/[sS]\s+/[qQ]\s+[A-Za-z]:)", "del /f /s /q (delete system files)"},
      {R"(\bshutdown\s+-[hHrR]\s+now\b)", "shutdown -h now"},
      {R"(\breboot\b)", "reboot"},
      {R"(\binit\s+0\b)", "init 0"},
      {R"(\bchmod\s+-R\s+777\s+/\s)", "chmod -R 777 / (open root directory permissions)"},
      {R"(\bchown\s+-R\b)", "chown -R (recursively change ownership)"},
  };
  return patterns;
}

const std::vector<std::string>& dangerous_commands() {
  static const std::vector<std::string> commands = {
      "rm -rf /", "rm -rf /*",       "mkfs",           "dd if=/dev/zero",  ":(){ :|:& };:",
      "fork bomb", "format C:",      "del /f /s /q C:\\", "shutdown -h now", "reboot",
  };
  return commands;
}

const std::vector<std::string>& self_run_flags() {
  // The desktop and start-up options, and the ones that start a second
  // service on the same data (a web server listening on its own port).
  static const std::vector<std::string> flags = {"--tray",         "--debug", "--setup",  "--autostart",
                                                 "--no-autostart", "--web",   "--server", "--port"};
  return flags;
}

std::string normalize_command(std::string_view code) {
  std::string out;
  // False only before the first piece, so blanks fall between pieces: " rm  -rf\n/" becomes "rm
  // -rf /", and blank input gives an empty string.
  bool in_space = false;
  for (const auto& piece : text::split_whitespace(code)) {
    if (in_space) out.push_back(' ');
    out += piece;
    in_space = true;
  }
  return out;
}

namespace {

// Keeps the order and length of dangerous_patterns(), because check_safety uses a position here to
// look up the description there.
const std::vector<Regex>& compiled_patterns() {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> v;
    for (const auto& [p, d] : dangerous_patterns()) v.emplace_back(p, Regex::IgnoreCase);
    return v;
  }();
  return compiled;
}

// The entry file as a word of its own: not part of a longer name such as
// "corvane-ai" or the ".corvane" folder.
const Regex& entry_regex() {
  // A slash may precede the name and a dot may follow it, so "./corvane" matches and "mycorvane"
  // does not. The name goes in unescaped and must hold no regex metacharacters.
  static const Regex re(std::string(R"((?<![\w.\-]))") + kEntryFileName + R"((?![\w\-]))");
  return re;
}

// Whether `flag` occurs in the code as an option of its own ("--web",
// "--web=9999"), not as the start of a longer one ("--webhook").
bool names_option(const std::string& code, const std::string& flag) {
  // The search resumes after a rejected hit, so in "--webhook --web" the first hit fails on 'h'
  // and the second, ending the text, counts.
  for (auto at = code.find(flag); at != std::string::npos; at = code.find(flag, at + 1)) {
    const std::size_t end = at + flag.size();
    if (end == code.size()) return true;
    // std::isalnum is undefined for negative values, which bytes of non-ASCII text can be where
    // char is signed.
    const unsigned char next = static_cast<unsigned char>(code[end]);
    if (!std::isalnum(next) && next != '_' && next != '-') return true;
  }
  return false;
}

}  // namespace

SafetyCheck check_safety(std::string_view code, const std::set<std::string>& blocked) {
  const std::string normalized = normalize_command(code);
  const auto& patterns = dangerous_patterns();
  const auto& compiled = compiled_patterns();
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    if (compiled[i].contains(normalized)) return {false, "Dangerous command intercepted: " + patterns[i].second};
  }
  const std::string lowered = text::lower(normalized);
  for (const auto& entry : blocked) {
    // Letter case is ignored on both sides, but an entry's white space is not collapsed, so
    // entries need single blanks to match.
    if (lowered.find(text::lower(entry)) != std::string::npos)
      return {false, "Dangerous command intercepted: " + entry};
  }
  return {true, ""};
}

bool is_install_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  // With an error code, a failed lookup counts as "not there" instead of throwing.
  if (!std::filesystem::exists(dir / kEntryFileName, ec)) return false;
  return std::filesystem::exists(dir / "start.sh", ec) || std::filesystem::exists(dir / "start.js", ec);
}

// The entry file named together with one of the program's options is refused in any folder. The
// later tests apply only when a candidate folder is an install folder, so a bare "corvane" is
// refused there and passes elsewhere.
std::optional<std::string> check_self_run(std::string_view raw_code, const std::filesystem::path& work_dir) {
  const std::string code = text::strip(raw_code);
  const std::string entry = kEntryFileName;
  const bool names_entry = entry_regex().contains(code);

  if (names_entry) {
    for (const auto& flag : self_run_flags()) {
      if (names_option(code, flag)) {
        return "[Self-protection] Detected " + entry +
               " with corvane's own options (e.g. --tray/--web/--server). Starting corvane's own "
               "process is forbidden. Test the component you need directly instead of starting the whole program.";
      }
    }
  }

  // This form reads up to a separator and allows blanks, giving "/opt/my app" for a quoted target;
  // cd_second takes one unquoted word, giving "/srv/app" for "cd /srv/app extra".
  static const Regex cd_first(R"(\bcd[ \t]+["']?([^;&'"\n]+?)["']?[ \t]*(?:[;&|\n]))");
  static const Regex cd_second(R"(\bcd\s+([^\s;&|'"]+))");
  std::vector<std::string> candidates;
  candidates.push_back(work_dir.string());
  // The added line break gives a cd at the very end the separator that cd_first requires.
  for (const auto& m : cd_first.find_all(code + "\n")) candidates.push_back(m.str(1));
  for (const auto& m : cd_second.find_all(code)) candidates.push_back(m.str(1));

  bool install_run = false;
  std::error_code ec;
  for (auto& c : candidates) {
    std::string t = text::strip(c);
    if (t.empty()) continue;
    // Relative targets count from this program's own folder, as written.
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(t), ec);
    if (ec) continue;
    if (is_install_folder(p)) {
      install_run = true;
      break;
    }
  }
  if (!install_run) return std::nullopt;

  if (names_entry) {
    return "[Self-protection] Starting corvane's own process is forbidden (" + entry +
           "). Test the program's code one component at a time instead.";
  }
  // Needed separately because entry_regex rejects a name followed by a hyphen.
  static const Regex service(R"(\bcorvane-ai\s+(?:start|run|launch)\b)");
  if (service.contains(code)) {
    return "[Self-protection] Starting the corvane service inside corvane is forbidden. The corvane service is already "
           "running; do not start it again.";
  }
  // The shell prefix is optional, so "cat start.sh" matches as "bash start.sh" does, while
  // "restart.sh" does not.
  static const Regex script(R"(\b(?:bash|sh|\.\/)?\s*start\.(?:sh|ps1|bat)\b)");
  if (script.contains(code)) {
    return "[Self-protection] Running the corvane startup script is forbidden. The corvane service is already running; "
           "test the functionality you need directly.";
  }
  return std::nullopt;
}

}  // namespace corvane::tools
