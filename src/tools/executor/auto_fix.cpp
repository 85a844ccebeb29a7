/*
 * Turns the error text of a failed run into either one rerun or hints in the log. The fix method
 * refuses runs that must not be touched, picks the error text and hands Python jobs to
 * auto_fix_python and shell jobs to auto_fix_shell, which only logs. The Python path first settles
 * whether a rerun could repeat work, then tries its error patterns in a fixed order; the first
 * repair that reruns ends the pass, while hints fall through to the next pattern. The reruns go
 * through run_again, which picks the engine call from how the failed run was made. An empty
 * optional means that nothing was run again.
 */
#include "tools/executor/auto_fix.hpp"

#include <algorithm>

#include "platform/logger.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::tools {

namespace {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::Regex;

std::shared_ptr<spdlog::logger> autofix_log() { return platform::get_logger("corvane.executor"); }

bool autofix_has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Returns the wanted group of the first match, or an empty string when nothing matches, so callers
// test for empty instead of handling a missing match. The cache is kept per thread and needs no
// lock; it is keyed by the pattern's text and drops no entry, so pass only fixed patterns, not
// ones built from input.
std::string autofix_group(const char* pattern, const std::string& subject, std::size_t group = 1) {
  // No owner: compiled forms of constant patterns.
  static thread_local std::map<std::string, std::unique_ptr<Regex>> cache;
  auto& re = cache[pattern];
  if (!re) re = std::make_unique<Regex>(pattern);
  auto m = re->search(subject);
  return m ? m->str(group) : std::string();
}

std::string autofix_folder_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name such as "data.txt" has no parent; "." keeps the folder usable in the "ls"
  // hints and in the directory listing.
  return parent.empty() ? std::string(".") : parent.string();
}

// Module names are dotted identifiers; anything else (an option such as
// "--index-url", a path, a URL) is never handed to the installer.
bool autofix_module_name_ok(const std::string& name) {
  // Anchored at both ends, so the whole name must fit: "pkg.sub" passes, while "pkg-x", "pkg..sub"
  // and anything with a leading dash fail.
  static const Regex re(R"(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*$)");
  return re.contains(name);
}

// Frames of the traceback that belong to the run's own code, as (line number
// in the code, innermost last). The local runner puts one line before the code.
std::vector<long> autofix_user_frames(const std::string& error_text) {
  static const Regex frame(R"re(File "([^"]+)", line (\d+))re");
  // Matches the end of the path only, as the folder that holds the script can vary.
  static const Regex script(R"(corvane_exec_\w+\.py$)");
  std::vector<long> lines;
  for (const auto& m : frame.find_all(error_text)) {
    const std::string file = m.str(1);
    // A negative offset marks a frame from a library or another file, which is left out of the
    // result.
    long offset = -1;
    if (file == "<string>") offset = 0;
    else if (script.contains(file)) offset = 1;
    if (offset < 0) continue;
    lines.push_back(std::stol(m.str(2)) - offset);
  }
  return lines;
}

// Judges one line by its text alone, without parsing Python. Whatever is not recognised counts as
// work, so a plain assignment such as "x = 1" is enough to block a rerun.
bool autofix_inert_line(const std::string& raw) {
  if (raw.empty()) return true;
  // Indented lines can be passed over because the line that opens their block is judged on its
  // own: a body under "def" is inert, but the "for" or "if" above a loop or branch body already
  // returns false.
  if (raw[0] == ' ' || raw[0] == '\t') return true;  // a body of a definition
  const std::string s = text::strip(raw);
  // Closing brackets at the margin end a multi-line import or signature; a call spread over
  // several lines is caught at its first line instead.
  if (s.empty() || s[0] == '#' || s[0] == '@' || s[0] == ')' || s[0] == ']' || s[0] == '}') return true;
  // The trailing space in each lead keeps names such as "important" or "classes" from passing as
  // keywords.
  for (const char* lead : {"import ", "from ", "def ", "async def ", "class "})
    if (s.rfind(lead, 0) == 0) return true;
  return false;
}

}  // namespace

// Keys must be lower case, because suggest_name_fix lowers the name before the lookup. A hit here
// wins over the built-in names and the distance search.
const std::map<std::string, std::string>& ExecutionAutoFixer::COMMON_MISSPELLINGS() {
  static const std::map<std::string, std::string> table = {
      {"pritn", "print"},     {"prnit", "print"},     {"pint", "print"},       {"improt", "import"},
      {"imort", "import"},    {"retun", "return"},    {"retrun", "return"},    {"reutrn", "return"},
      {"defualt", "default"}, {"defautl", "default"}, {"ture", "True"},        {"flase", "False"},
      {"lenght", "length"},   {"lengh", "length"},    {"recieve", "receive"},  {"occured", "occurred"},
      {"seperator", "separator"}};
  return table;
}

// Feeds the log hint only; no command is replaced or run from this table. Pairs are entered in
// both directions where both names should be found, since the lookup goes by key.
const std::map<std::string, std::vector<std::string>>& ExecutionAutoFixer::SHELL_COMMAND_ALIASES() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"ls", {"dir"}},           {"dir", {"ls"}},         {"cat", {"type"}},
      {"type", {"cat"}},         {"copy", {"cp"}},        {"cp", {"copy"}},
      {"del", {"rm"}},           {"rm", {"del"}},         {"move", {"mv"}},
      {"mv", {"move"}},          {"cls", {"clear"}},      {"clear", {"cls"}},
      {"find", {"fd", "rg"}},    {"grep", {"findstr", "Select-String"}},
      {"ipconfig", {"ifconfig"}}, {"ifconfig", {"ipconfig"}}, {"tasklist", {"ps"}},
      {"ps", {"tasklist"}},      {"echo", {"Write-Output"}}};
  return table;
}

// The public names of Python 3.11's built-in namespace, in dir() order.
const std::vector<std::string>& ExecutionAutoFixer::PYTHON_BUILTINS() {
  // The order matters to suggest_name_fix: among names at the same distance, the earlier one is
  // kept.
  static const std::vector<std::string> names = {
      "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
      "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
      "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
      "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception",
      "ExceptionGroup", "False", "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning",
      "GeneratorExit", "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError",
      "InterruptedError", "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
      "ModuleNotFoundError", "NameError", "None", "NotADirectoryError", "NotImplemented",
      "NotImplementedError", "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError",
      "ProcessLookupError", "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError",
      "RuntimeWarning", "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError",
      "SystemExit", "TabError", "TimeoutError", "True", "TypeError", "UnboundLocalError", "UnicodeDecodeError",
      "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError", "UnicodeWarning", "UserWarning",
      "ValueError", "Warning", "ZeroDivisionError", "abs", "aiter", "all", "anext", "any", "ascii", "bin",
      "bool", "breakpoint", "bytearray", "bytes", "callable", "chr", "classmethod", "compile", "complex",
      "copyright", "credits", "delattr", "dict", "dir", "divmod", "enumerate", "eval", "exec", "exit",
      "filter", "float", "format", "frozenset", "getattr", "globals", "hasattr", "hash", "help", "hex", "id",
      "input", "int", "isinstance", "issubclass", "iter", "len", "license", "list", "locals", "map", "max",
      "memoryview", "min", "next", "object", "oct", "open", "ord", "pow", "print", "property", "quit", "range",
      "repr", "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum", "super",
      "tuple", "type", "vars", "zip"};
  return names;
}

// Tries the missing-module wording first and the failed-import wording only if that gives nothing.
// A dotted name comes back whole, so "No module named 'a.b'" gives "a.b"; no match gives an empty
// string.
std::string ExecutionAutoFixer::extract_missing_module(const std::string& error_text) {
  std::string m = autofix_group(R"(No module named ['"]([^'"]+)['"])", error_text);
  if (m.empty()) m = autofix_group(R"(cannot import name .*? from ['"]([^'"]+)['"])", error_text);
  return m;
}

std::string ExecutionAutoFixer::extract_command_name(const std::string& error_text) {
  return autofix_group(R"((\w+):\s*command not found)", error_text);
}

// Counts the single-character insertions, deletions and substitutions between two words, keeping
// just two rows of the usual table. Input is decoded first, so an accented letter counts as one
// character and not as several bytes. Two swapped letters cost 2: "lien" to "line" is two
// substitutions.
std::size_t ExecutionAutoFixer::levenshtein_distance(const std::string& a_in, const std::string& b_in) {
  std::u32string a = text::to_u32(a_in), b = text::to_u32(b_in);
  // The distance is the same in both directions, so the swap changes only the memory needed.
  if (a.size() < b.size()) std::swap(a, b);  // rows over the shorter word
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: building the first j characters from an empty word takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Column zero: reducing i characters to an empty word takes i deletions.
    cur[0] = i;
    // Each cell takes the cheapest of dropping a character, adding one, or pairing the two, which
    // is free when they are equal.
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  // The swap at the end of each round leaves the finished row in prev. With two empty words the
  // loop never runs and prev[0] is still 0.
  return prev[b.size()];
}

// Goes from the surest source to the loosest: the misspelling table, an exact built-in, a built-in
// that differs only in case, then the nearest built-in. An empty result means that nothing was
// close enough.
std::optional<std::string> ExecutionAutoFixer::suggest_name_fix(const std::string& name) {
  const std::string lower = text::lower(name);
  const auto& table = COMMON_MISSPELLINGS();
  if (auto it = table.find(lower); it != table.end()) return it->second;
  const auto& builtins = PYTHON_BUILTINS();
  // An exact built-in is returned unchanged, so the caller's replacement leaves the code as it was
  // and no rerun follows.
  if (std::find(builtins.begin(), builtins.end(), name) != builtins.end()) return name;
  // Catches names such as "true" or "Print", which become "True" and "print" without a distance
  // search.
  for (const auto& b : builtins)
    if (text::lower(b) == lower) return b;
  std::optional<std::string> best;
  // The limit is exclusive, so only distances of 1 or 2 count: "prnt" is 1 away from "print" and
  // is accepted.
  std::size_t best_distance = 3;
  for (const auto& b : builtins) {
    const std::size_t d = levenshtein_distance(lower, text::lower(b));
    // The strict comparison keeps the first of several equally near names, which makes the result
    // depend on the list order alone.
    if (d < best_distance) best_distance = d, best = b;
  }
  return best;
}

// Keeps a stack of the brackets still open at the end of the text and appends their closers. For
// "print([1, 2" the stack holds "(" and "[", and the result gains a new line with "])". A closer
// that arrives when nothing is open is skipped.
std::string ExecutionAutoFixer::fix_unclosed_brackets(const std::string& code) {
  std::vector<char> stack;
  for (char c : code) {
    if (c == '(' || c == '[' || c == '{') stack.push_back(c);
    else if ((c == ')' || c == ']' || c == '}') && !stack.empty()) stack.pop_back();
  }
  // Returning the input untouched is the signal for no repair: the caller compares the two texts
  // and does not rerun equal code.
  if (stack.empty()) return code;
  // The closers go on a line of their own, since a comment at the end of the last line would
  // swallow them.
  std::string out = code + "\n";
  // Walked from the top of the stack, because the bracket opened last must close first.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) out += *it == '(' ? ')' : *it == '[' ? ']' : '}';
  return out;
}

// Removes the leading whitespace shared by the non-blank lines, then turns tabs into four spaces
// and trims line ends. With leads of 4 and 8 spaces, 4 are removed from each line, so the nesting
// stays. The number of lines does not change.
std::string ExecutionAutoFixer::fix_indentation(const std::string& code) {
  std::vector<std::string> lines = text::split(code, "\n");
  // A final newline makes split yield one extra empty piece; it is dropped here and the newline is
  // put back after the join.
  if (!code.empty() && code.back() == '\n') lines.pop_back();
  std::optional<std::string> common;
  for (const auto& l : lines) {
    // Blank lines often carry no indentation and would shrink the shared lead to nothing.
    if (text::strip(l).empty()) continue;
    const std::string lead = l.substr(0, l.find_first_not_of(" \t"));
    if (!common) {
      common = lead;
    } else {
      // Compared character by character, so a tab never equals a space: a lead of one tab and a
      // lead of four spaces share nothing.
      std::size_t n = 0;
      while (n < common->size() && n < lead.size() && (*common)[n] == lead[n]) ++n;
      common->resize(n);
    }
  }
  std::vector<std::string> out;
  for (auto l : lines) {
    if (text::strip(l).empty()) {
      out.emplace_back();
      continue;
    }
    // Must come before the tabs are expanded, because the shared lead was measured on the raw
    // characters.
    if (common) l.erase(0, common->size());
    l = text::replace_all(l, "\t", "    ");
    out.push_back(text::rstrip(l));
  }
  std::string joined = text::join(out, "\n");
  if (!code.empty() && code.back() == '\n') joined += "\n";
  return joined;
}

// Builds text for a log line, not a command to run: "grep" gives "findstr / Select-String". The
// lookup is exact and case-sensitive, and an unknown or empty command gets the fallback sentence.
std::string ExecutionAutoFixer::suggest_shell_alias(const std::string& command) {
  const auto& table = SHELL_COMMAND_ALIASES();
  auto it = table.find(command);
  if (it == table.end()) return "(No known alias, please check command spelling or confirm installation)";
  return text::join(it->second, " / ");
}

bool ExecutionAutoFixer::rerun_is_harmless(const std::string& code, const ExecResult& failed) {
  // Printed output proves that the program got past its start, so a rerun would repeat it.
  if (!text::strip(failed.std_out).empty()) return false;
  const std::string& err = failed.std_err.empty() ? failed.error : failed.std_err;
  const auto frames = autofix_user_frames(err);
  // The failure must come from a top-level statement itself, not from inside
  // a function that may have done work before failing.
  if (frames.size() != 1 || frames[0] < 1) return false;
  const auto lines = text::split(code, "\n");
  for (long i = 0; i + 1 < frames[0] && i < static_cast<long>(lines.size()); ++i)
    if (!autofix_inert_line(lines[static_cast<std::size_t>(i)])) return false;
  return true;
}

// Runs the given code once more under the conditions of the failed run. The engine, failed result
// and job are held by reference across the wait, so the caller must keep them alive until the task
// ends; the code is taken by value and belongs to the coroutine.
platform::Task<ExecResult> ExecutionAutoFixer::run_again(ExecutionEngine& engine, const ExecResult& failed,
                                                         const RunSpec& job, std::string code,
                                                         const char* id) {
  RunSpec retry = job;
  retry.code = std::move(code);
  // Unique per run: two sessions repairing at once must not share an entry
  // in the engine's table of running children.
  retry.exec_id = std::string(id) + "_" + job.exec_id;
  const Json& meta = failed.metadata;
  // The route follows what the failed run reported, not a fresh decision, so that code which ran
  // in a sandbox is not retried outside one.
  const bool sandboxed = meta.is_object() && meta.value("mode", std::string()) == "sandbox";
  ExecResult r;
  // A run in a folder the service checked runs in the light sandbox alone.
  if (sandboxed && meta.contains("image") && !retry.work_folder) {
    r = co_await engine.execute_sandbox(retry);
  } else if (sandboxed || retry.work_folder) {
    // Also takes sandbox runs that reported no image, and runs with a work folder whatever their
    // mode was.
    r = co_await engine.execute_lightweight_sandbox(retry);
  } else if (retry.language == "python") {
    r = co_await engine.run_python(retry);
  } else {
    r = co_await engine.run_shell(retry);
  }
  co_return r;
}

// Gives back the rerun's result even if that failed too; an empty optional means that no rerun
// took place.
platform::Task<std::optional<ExecResult>> ExecutionAutoFixer::fix(ExecutionEngine& engine, const ExecResult& failed,
                                                                  const RunSpec& job) {
  if (failed.success || failed.timed_out) co_return std::nullopt;
  const Json& meta = failed.metadata;
  // A cancelled run must not start again by itself, and a sandbox that was unavailable is no fault
  // of the code. Missing metadata keys count as no objection.
  if (meta.is_object() && (meta.value("cancelled", false) || meta.value("sandbox_type", std::string()) == "unavailable"))
    co_return std::nullopt;
  // Kept as a local copy, because auto_fix_python holds it by reference while this coroutine waits
  // for it.
  const std::string error_text = failed.std_err.empty() ? failed.error : failed.std_err;
  if (job.language == "python") {
    std::optional<ExecResult> r = co_await auto_fix_python(engine, failed, job, error_text);
    co_return r;
  }
  // The shell path yields hints only, so the answer stays empty for these languages as for unknown
  // ones.
  if (job.language == "shell" || job.language == "bash" || job.language == "system") auto_fix_shell(job, error_text);
  co_return std::nullopt;
}

// The patterns are plain substring tests and not exclusive: one error text can produce several
// hints, but at most one rerun, as each rerun returns at once. Place a new repair with that order
// in mind.
platform::Task<std::optional<ExecResult>> ExecutionAutoFixer::auto_fix_python(ExecutionEngine& engine,
                                                                              const ExecResult& failed,
                                                                              const RunSpec& job,
                                                                              const std::string& error_text) {
  const std::string& code = job.code;
  // A compile error of the script itself ran nothing; a runtime error may
  // have done work before it, which a rerun would repeat.
  const bool compile_error = !autofix_has(error_text, "Traceback (most recent call last)");
  // A syntax error in an imported module does carry a traceback, so it goes through the stricter
  // check.
  const bool harmless = compile_error || rerun_is_harmless(code, failed);
  auto log = autofix_log();

  if (autofix_has(error_text, "ModuleNotFoundError")) {
    const std::string module = extract_missing_module(error_text);
    const Json& meta = failed.metadata;
    const bool local = !(meta.is_object() && meta.value("mode", std::string()) == "sandbox");
    // Each refusal logs its own reason and then falls through to the later patterns. The installer
    // is reached only when the admin setting, the network permission, a local run, a well-formed
    // name and a harmless rerun all hold.
    if (module.empty()) {
      // nothing to install
    } else if (!settings_.allow_install) {
      log->info("[Auto-fix] Missing module '{}': automatic installs are turned off by the administrator", module);
    } else if (!engine.capability_granted(job, "network")) {
      log->info("[Auto-fix] Missing module '{}': the agent has no network permission, not installing", module);
    } else if (!local) {
      log->info("[Auto-fix] Missing module '{}': not installed inside a sandbox run", module);
    } else if (!autofix_module_name_ok(module)) {
      log->warn("[Auto-fix] Missing module name '{}' is not a module name, not installing", module);
    } else if (!harmless) {
      // Decided before the install, so that no package is added for a program that would not be
      // run again.
      log->info("[Auto-fix] Missing module '{}': the program had already done other work, not running it again",
                module);
    } else {
      log->info("[Auto-fix] Installing missing module: {}", module);
      RunSpec install = job;
      // Needs an id of its own, for the same reason as the retry in run_again.
      install.exec_id = "auto_fix_install_" + job.exec_id;
      std::vector<std::string> argv = {settings_.installer, "install", module};
      ExecResult installed = co_await engine.run_program(install, std::move(argv));
      if (installed.success) {
        // The code is passed on unchanged; only the installed package differs from the first run.
        ExecResult r = co_await run_again(engine, failed, job, code, "retry_module");
        co_return r;
      }
      // A failed install does not end the pass; the remaining patterns are still tried.
      log->warn("[Auto-fix] Installing {} failed: {}", module, text::truncate(installed.error, 200));
    }
  }

  if (autofix_has(error_text, "ImportError") && autofix_has(error_text, "cannot import name")) {
    // For "cannot import name 'foo' from 'bar'" this gives "foo" and the next line "bar". Only a
    // hint follows, since the module itself was found.
    const std::string name = autofix_group(R"(cannot import name ['"]([^'"]+)['"])", error_text);
    std::string module = autofix_group(R"(from ['"]([^'"]+)['"])", error_text);
    if (module.empty()) module = "unknown";
    log->info("[Auto-fix] ImportError: '{}' not in '{}'. Please check the module version or try: from {} import *",
              name, module, module);
  }

  if (autofix_has(error_text, "NameError")) {
    const std::string name = autofix_group(R"(name '(\w+)' is not defined)", error_text);
    if (!name.empty()) {
      if (auto suggestion = suggest_name_fix(name)) {
        log->info("[Auto-fix] NameError: '{}' → suggest '{}'", name, *suggestion);
        // The word boundaries keep a short name from matching inside a longer one: "pint" is not
        // found in "pints".
        const Regex word("\\b" + Regex::escape(name) + "\\b");
        const std::string fixed = word.replace(code, [&](const Regex::Match&) { return *suggestion; }, 1);
        // Equal texts mean that the name was already a built-in or does not occur in the job's
        // code, for instance because the error arose in an imported module.
        if (fixed != code) {
          if (harmless) {
            ExecResult r = co_await run_again(engine, failed, job, fixed, "fix_name");
            co_return r;
          }
          log->info("[Auto-fix] NameError fix not run: the program had already done other work");
        }
      }
    }
  }

  // An unclosed bracket: "unexpected EOF while parsing" before Python 3.10,
  // "'(' was never closed" from 3.10 on.
  if (autofix_has(error_text, "SyntaxError") &&
      (autofix_has(error_text, "unexpected EOF") || autofix_has(error_text, "was never closed"))) {
    const std::string fixed = fix_unclosed_brackets(code);
    // Equal texts mean that no bracket was left open, so the same error would simply come back.
    if (fixed != code && harmless) {
      ExecResult r = co_await run_again(engine, failed, job, fixed, "fix_eof");
      co_return r;
    }
  }

  if (autofix_has(error_text, "TypeError")) {
    const std::string fn =
        autofix_group(R"((\w+)\(\) (takes|missing) (\d+ (?:positional )?argument|at least \d+))", error_text);
    if (!fn.empty()) log->info("[Auto-fix] TypeError: {}() argument count mismatch. Please check the function signature.", fn);
  }

  if (autofix_has(error_text, "FileNotFoundError")) {
    const std::string path = autofix_group(R"(No such file or directory: ['"]([^'"]+)['"])", error_text);
    if (!path.empty()) {
      const std::string folder = autofix_folder_of(path);
      log->info("[Auto-fix] FileNotFoundError: '{}'. Please check that the path exists. Try listing the folder: ls {}",
                path, folder);
      // A relative path is resolved against the job's folder, not the service's current one:
      // "data/in.csv" lists work_dir/data, and "in.csv" lists work_dir itself.
      const fs::path dir = fs::path(folder).is_absolute() ? fs::path(folder) : job.work_dir / folder;
      // The error-code overloads keep an unreadable or vanished folder from throwing out of what
      // is merely a hint.
      std::error_code ec;
      if (fs::is_directory(dir, ec)) {
        std::vector<std::string> names;
        // Stops after 20 names to bound the log line; the iterator gives them in no particular
        // order.
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator() && names.size() < 20;
             it.increment(ec))
          names.push_back(it->path().filename().string());
        log->info("  Directory contents: {}", text::join(names, ", "));
      }
    }
  }

  if (autofix_has(error_text, "PermissionError")) {
    const std::string path = autofix_group(R"(\[Errno 13\] Permission denied: ['"]([^'"]+)['"])", error_text);
    if (!path.empty())
      log->info("[Auto-fix] PermissionError: '{}'. Please check the file's permissions: ls -la '{}'", path, path);
  }

  // The refused case needs its own test, because "ConnectionRefusedError" does not contain the
  // text "ConnectionError".
  if (autofix_has(error_text, "ConnectionError") || autofix_has(error_text, "TimeoutError") ||
      autofix_has(error_text, "ConnectionRefusedError"))
    log->info("[Auto-fix] Network connection failed. Please check the network connection, proxy settings and that "
              "the target service is available.");

  if (autofix_has(error_text, "UnicodeEncodeError")) {
    if (harmless) {
      // Goes in front so that stdout is switched before the program can print. Line numbers in the
      // retry's errors are therefore one higher than in the job's code.
      std::string fixed = "import sys; sys.stdout.reconfigure(encoding='utf-8', errors='replace')\n" + code;
      ExecResult r = co_await run_again(engine, failed, job, std::move(fixed), "fix_encoding");
      co_return r;
    }
    log->info("[Auto-fix] UnicodeEncodeError fix not run: the program had already done other work");
  }

  if (autofix_has(error_text, "IndentationError")) {
    const std::string fixed = fix_indentation(code);
    // Unchanged text means that the indentation had nothing shared to remove and no tabs or line
    // ends to tidy, so a rerun would fail the same way.
    if (fixed != code && harmless) {
      ExecResult r = co_await run_again(engine, failed, job, fixed, "fix_indent");
      co_return r;
    }
  }

  if (autofix_has(error_text, "KeyError")) {
    // Matches quoted keys only; a numeric key, as in "KeyError: 3", gives no hint.
    const std::string key = autofix_group(R"(KeyError: ['"]([^'"]+)['"])", error_text);
    if (!key.empty())
      log->info("[Auto-fix] KeyError: '{}'. The key does not exist in the dict; please check its spelling.", key);
  }

  if (autofix_has(error_text, "JSONDecodeError"))
    log->info("[Auto-fix] JSONDecodeError: invalid JSON. Please check the JSON text (missing quotes, extra commas, "
              "unescaped characters, etc.).");

  co_return std::nullopt;
}

// Logs at most one hint, as the first matching message wins, and neither changes nor reruns the
// command.
void ExecutionAutoFixer::auto_fix_shell(const RunSpec& job, const std::string& error_text) const {
  auto log = autofix_log();
  if (autofix_has(error_text, "command not found")) {
    const std::string command = extract_command_name(error_text);
    log->info("[Auto-fix] Command not found: '{}'. Did you mean: {}?", command, suggest_shell_alias(command));
  } else if (autofix_has(error_text, "No such file or directory")) {
    std::string path = autofix_group(R"(No such file or directory:\s*'(.+?)')", error_text);
    // The first pattern expects a quoted path after the message; this one takes the shell order,
    // where "cat: notes.txt: No such file or directory" gives "notes.txt".
    if (path.empty()) path = autofix_group(R"(:\s*(\S+):\s*No such file or directory)", error_text);
    log->info("[Auto-fix] File/directory not found: '{}'. Please check that the path is correct. Try: ls {}", path,
              autofix_folder_of(path));
  } else if (autofix_has(error_text, "Permission denied")) {
    log->warn("[Auto-fix] Insufficient permissions; automatic sudo execution is blocked. Please run the command "
              "with elevated permissions yourself. Original command: {}",
              text::truncate(job.code, 200));
  } else if (autofix_has(error_text, "syntax error near unexpected token")) {
    // The shell quotes the token with a backtick in front and an apostrophe behind, so "unexpected
    // token `fi'" gives "fi".
    std::string token = autofix_group(R"(syntax error near unexpected token\s*`([^']*)')", error_text);
    if (token.empty()) token = "unknown";
    log->warn("[Auto-fix] Shell syntax error, unexpected token: '{}'. Please check that quotes are matched and that "
              "no special characters are extra or missing.",
              token);
  }
}

}  // namespace corvane::tools
