/*
 * Runs one subcommand and returns its exit status. run() checks the rights the subcommand needs,
 * installs the configuration unless the command works on the machine alone, and then picks a
 * handler by name. The handlers defined here write their answer to one stream and their complaints
 * to the other. Their status is 0 for success, 1 when the operation failed or found nothing, 2 for
 * wrong usage and 4 for a refused file; run() itself adds 3 for a known command that nothing
 * handled. Sending a file or embedding a player is only a marker line on the output, not work done
 * here.
 */
#include "companion/companion.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "core/config.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tools/executor/child_env.hpp"
#include "tools/secret_files.hpp"
#include "tools/tool_tables.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::companion {

using namespace corvane::tools;
namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

// Line breaks and "|" would end a marker or split its fields. They become spaces rather than
// vanish, so words stay apart: "a|b" turns into "a b".
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r' || c == '|') c = ' ';
  return text::strip(s);
}

// "--name value" options and positional words.
struct Args {
  std::vector<std::string> positional;
  // A repeated option keeps its last value. One given without a value is stored as an empty
  // string, so flag() still finds it.
  std::map<std::string, std::string> options;
  bool flag(const std::string& n) const { return options.count(n) > 0; }
  // The fallback serves only an absent option; one given without a value yields the empty string.
  std::string opt(const std::string& n, const std::string& fallback = {}) const {
    auto it = options.find(n);
    return it == options.end() ? fallback : it->second;
  }
};

// Reads words from index `from` on. With {"memory", "--limit", "5", "tea"} and from = 1, "--limit"
// takes "5" and steps past it, and "tea" becomes positional.
Args parse(const std::vector<std::string>& args, std::size_t from, const std::vector<std::string>& flags_without_value) {
  Args a;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" counts as a positional word, but "-5" is taken for an option named "5".
    if (s.size() > 1 && s[0] == '-' && s != "-") {
      std::string name = s;
      while (!name.empty() && name[0] == '-') name.erase(0, 1);
      const bool bare = std::find(flags_without_value.begin(), flags_without_value.end(), name) != flags_without_value.end();
      // An option outside the list takes the next word whatever it looks like: "--url --title"
      // sets url to "--title". As the last word it gets an empty value. A new option that takes no
      // value must therefore join the list passed in by run(), or it swallows the word after it.
      if (!bare && i + 1 < args.size()) {
        a.options[name] = args[++i];
      } else {
        a.options[name] = "";
      }
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

// Resolves against the current folder and removes ".." purely as text, without following links:
// "/a/b/../c" becomes "/a/c". If that fails, the path comes back as given.
std::string absolute_text(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(clean_path_text(p)), ec);
  return ec ? p : abs.lexically_normal().string();
}

// Serves both a request for help and an unknown command, hence the stream parameter; for the
// latter run() ignores this 0 and returns 2.
int usage(std::ostream& out) {
  out << "Usage: corvane-ai <command> [args]\n\nCommands:\n";
  for (const auto& c : cli_commands()) out << "  " << c.cli << "\n";
  out << "  corvane-ai read <path> | write <path> [content] | ls [path] | rm <path> | mv <src> <dst>\n"
      << "  corvane-ai grep <pattern> [path] | sysinfo | env | ps\n"
      << "  corvane-ai zip <archive.zip> <file or folder> [...] (the archive comes first; only an existing archive is"
         " replaced)\n"
      << "  corvane-ai unzip <archive.zip> [target folder]\n"
      << "  corvane-ai setup (model wizard) | web --port N (start the web service on port N)\n";
  return 0;
}

int cmd_file_send(const Args& a, std::ostream& out, std::ostream& err) {
  if (a.positional.empty()) {
    err << "Usage: corvane-ai file-send <path> [description]\n";
    return 2;
  }
  // The marker carries an absolute path, so its meaning doesn't depend on the folder this process
  // runs in.
  const std::string path = absolute_text(a.positional[0]);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    err << "File does not exist: " << a.positional[0] << "\n";
    return 1;
  }
  if (auto refusal = tools::secret_file_refusal(path, a.positional[0])) {
    err << *refusal << "\n";
    return 4;
  }
  std::string desc;
  // The remaining words are joined with single spaces, so a description needs no quotes: {"f.txt",
  // "my", "notes"} gives "my notes".
  for (std::size_t i = 1; i < a.positional.size(); ++i) desc += (i > 1 ? " " : "") + a.positional[i];
  if (desc.empty()) desc = "File: " + fs::path(path).filename().string();
  out << send_file_marker(path, desc) << "\n";
  return 0;
}

int cmd_play(bool audio, const Args& a, std::ostream& out, std::ostream& err) {
  std::string url = a.opt("url");
  // A bare word is taken as a URL, so a local file has to come through --file. When both are given
  // the URL wins and the file is not looked at.
  if (url.empty() && !a.positional.empty()) url = a.positional[0];
  const std::string file = a.opt("file");
  if (!url.empty()) {
    out << embed_marker(audio, url, a.opt("title")) << "\n";
    return 0;
  }
  if (!file.empty()) {
    const std::string path = absolute_text(file);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      err << "File not found: " << file << "\n";
      return 1;
    }
    if (auto refusal = tools::secret_file_refusal(path, file)) {
      err << *refusal << "\n";
      return 4;
    }
    // A local file isn't embedded: it goes out with the same marker as file-send, and only the
    // description says that it is for playback.
    out << send_file_marker(path, std::string(audio ? "Audio" : "Video") + " playback: " +
                                       fs::path(path).filename().string())
        << "\n";
    return 0;
  }
  err << "Usage: corvane-ai " << (audio ? "playaudio" : "playvideo") << " --url URL [--title T] | --file PATH\n";
  return 2;
}

int cmd_read(const Args& a, std::ostream& out, std::ostream& err) {
  if (a.positional.empty()) {
    err << "Usage: corvane-ai read <path>\n";
    return 2;
  }
  // Checked before the file is opened, so a refused file is never read.
  if (auto refusal = tools::secret_file_refusal(clean_path_text(a.positional[0]), a.positional[0])) {
    err << *refusal << "\n";
    return 4;
  }
  auto content = platform::fs::read_file(clean_path_text(a.positional[0]));
  if (!content) {
    err << "Cannot read file: " << a.positional[0] << "\n";
    return 1;
  }
  out << text::sanitize_utf8(*content);
  // Ends the output with a line break, so whatever is printed next starts on its own line. An
  // empty file prints nothing.
  if (!content->empty() && content->back() != '\n') out << "\n";
  return 0;
}

int cmd_write(const Args& a, std::ostream& out, std::ostream& err) {
  if (a.positional.empty()) {
    err << "Usage: corvane-ai write <path> [content] (content from standard input when absent)\n";
    return 2;
  }
  std::string content;
  // Words after the path are joined with single spaces, so runs of spaces survive only inside one
  // quoted argument. Without any such word the command reads standard input to its end, and waits
  // if nothing closes it.
  if (a.positional.size() > 1) {
    for (std::size_t i = 1; i < a.positional.size(); ++i) content += (i > 1 ? " " : "") + a.positional[i];
  } else {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    content = ss.str();
  }
  const fs::path p(clean_path_text(a.positional[0]));
  std::error_code ec;
  // The error is not examined here: if the folder could not be made, opening the file below fails
  // and reports it.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  // An existing file is replaced, not appended to, and binary mode leaves line endings as they
  // are.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f || !(f << content)) {
    err << "Cannot write file: " << a.positional[0] << "\n";
    return 1;
  }
  out << "Written " << content.size() << " bytes to " << p.string() << "\n";
  return 0;
}

int cmd_ls(const Args& a, std::ostream& out, std::ostream& err) {
  const fs::path dir(a.positional.empty() ? "." : clean_path_text(a.positional[0]));
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    err << "Not a folder: " << dir.string() << "\n";
    return 1;
  }
  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // A separate error code, so an entry that can't be examined doesn't touch the iterator's own.
    std::error_code e2;
    const std::string n = e.path().filename().string();
    if (e.is_directory(e2)) {
      lines.push_back(n + "/");
    } else {
      lines.push_back(n + "  (" + std::to_string(e.file_size(e2)) + " bytes)");
    }
  }
  // The directory iterator promises no order, so sorting keeps the listing stable.
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out << l << "\n";
  return 0;
}

int cmd_rm(const Args& a, std::ostream& out, std::ostream& err) {
  if (a.positional.empty()) {
    err << "Usage: corvane-ai rm <path>\n";
    return 2;
  }
  const fs::path p(clean_path_text(a.positional[0]));
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone can still be removed.
  if (!fs::exists(fs::symlink_status(p, ec))) {
    err << "File does not exist: " << a.positional[0] << "\n";
    return 1;
  }
  // Deletes folders with all their contents and without asking; a link is removed, not what it
  // points to. The count includes the folder itself: one holding two files gives 3.
  auto n = fs::remove_all(p, ec);
  if (ec) {
    err << "Cannot remove: " << ec.message() << "\n";
    return 1;
  }
  out << "Removed " << n << " entries: " << p.string() << "\n";
  return 0;
}

int cmd_mv(const Args& a, std::ostream& out, std::ostream& err) {
  if (a.positional.size() < 2) {
    err << "Usage: corvane-ai mv <src> <dst>\n";
    return 2;
  }
  const fs::path src(clean_path_text(a.positional[0]));
  fs::path dst(clean_path_text(a.positional[1]));
  std::error_code ec;
  // Moving onto an existing folder means moving into it: "a.txt" to "docs" becomes "docs/a.txt".
  if (fs::is_directory(dst, ec)) dst /= src.filename();
  // A rename replaces an existing target file. It fails between different file systems, since
  // nothing is copied.
  fs::rename(src, dst, ec);
  if (ec) {
    err << "Cannot move: " << ec.message() << "\n";
    return 1;
  }
  out << "Moved " << src.string() << " -> " << dst.string() << "\n";
  return 0;
}

int cmd_grep(const Args& a, std::ostream& out, std::ostream& err) {
  if (a.positional.empty()) {
    err << "Usage: corvane-ai grep <pattern> [path]\n";
    return 2;
  }
  // Empty at first because the constructor throws on a bad pattern; this way the regex is built
  // inside the try block and used after it.
  std::optional<platform::Regex> re;
  try {
    re.emplace(a.positional[0], platform::Regex::IgnoreCase);
  } catch (const std::exception& e) {
    err << "Bad pattern: " << e.what() << "\n";
    return 2;
  }
  const fs::path root(a.positional.size() > 1 ? clean_path_text(a.positional[1]) : ".");
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(root, ec)) {
    files.push_back(root);
  } else {
    // A root that doesn't exist gives an end iterator, so no files are searched and the status is
    // 1, as for no match.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // An error during the walk ends it, but the files collected so far are still searched.
      if (ec) break;
      if (it->is_regular_file(ec)) files.push_back(it->path());
      // Tested after adding, so the walk stops once 5001 files are collected.
      if (files.size() > 5000) break;
    }
  }
  std::size_t hits = 0;
  const tools::SecretFiles secrets;
  for (const auto& f : files) {
    // Secret files are skipped without a message, unlike in read, so a search over a folder still
    // runs to its end.
    if (secrets.contains(f)) continue;
    auto content = platform::fs::read_file(f);
    // A NUL byte marks the file as binary; it is skipped just like one that can't be read.
    if (!content || content->find('\0') != std::string::npos) continue;
    std::size_t n = 0;
    for (const auto& line : text::split_lines(text::sanitize_utf8(*content))) {
      ++n;
      if (re->contains(line)) {
        out << f.string() << ":" << n << ": " << text::truncate(line, 300) << "\n";
        // The limit counts matching lines over all files together. A line with several matches
        // counts once, and reaching 500 is still a success.
        if (++hits >= 500) return 0;
      }
    }
  }
  // The status follows the usual grep: 0 with a match, 1 without.
  return hits ? 0 : 1;
}

int cmd_path_info(const Args& a, std::ostream& out, std::ostream& err) {
  if (a.positional.empty()) {
    err << "Usage: corvane-ai path-info <path>\n";
    return 2;
  }
  const fs::path p(clean_path_text(a.positional[0]));
  std::error_code ec;
  Json info = Json::object();
  info["path"] = absolute_text(p.string());
  // Follows links, so a link with a missing target reports false and gets none of the fields
  // below. The command still returns 0, because absence is a valid answer.
  info["exists"] = fs::exists(p, ec);
  if (info["exists"].get<bool>()) {
    info["is_file"] = fs::is_regular_file(p, ec);
    info["is_dir"] = fs::is_directory(p, ec);
    info["is_symlink"] = fs::is_symlink(fs::symlink_status(p, ec));
    if (info["is_file"].get<bool>()) info["size"] = static_cast<std::int64_t>(fs::file_size(p, ec));
  }
  out << platform::json::dumps(info, 2, false) << "\n";
  return 0;
}

int cmd_sysinfo(std::ostream& out) {
  struct utsname u {};
  ::uname(&u);
  Json info = Json::object();
  info["system"] = u.sysname;
  info["release"] = u.release;
  info["machine"] = u.machine;
  info["hostname"] = u.nodename;
  info["cpu_count"] = static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN));
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 for a value it doesn't know; the field is then left out. The cast comes
  // before the product to keep it in 64 bits: 4194304 pages of 4096 bytes are 17179869184 bytes.
  if (pages > 0 && page > 0) info["memory_bytes"] = static_cast<std::int64_t>(pages) * page;
  out << platform::json::dumps(info, 2, false) << "\n";
  return 0;
}

int cmd_env(std::ostream& out) {
  // Only the variables any child may see; nothing secret is printed.
  for (const auto& [k, v] : process_environment())
    if (env_name_allowed(k)) out << k << "=" << v << "\n";
  return 0;
}

int cmd_ps(std::ostream& out) {
  std::error_code ec;
  out << "PID\tCOMMAND\n";
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename().string();
    // In /proc the folders named with digits alone are the processes.
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    auto comm = platform::fs::read_file(e.path() / "comm");
    // A process may end between the listing and this read; it is then left out.
    if (comm) out << n << "\t" << text::strip(*comm) << "\n";
  }
  return 0;
}

// Commands that work on the machine alone, never on the live configuration.
bool local_command(const std::string& cmd) {
  // A name in this set runs without any configuration being loaded, so a command whose handler
  // needs the configuration must stay out. "start", "run" and "launch" are here because run() only
  // answers them with a message.
  static const std::set<std::string> local{"file-send", "playaudio", "playvideo", "read", "write", "ls",    "rm",
                                           "mv",        "grep",      "path-info", "sysinfo", "env", "ps", "start",
                                           "run",       "launch",    "zip",       "unzip"};
  return local.count(cmd) > 0;
}

}  // namespace

// An empty description becomes "File", so the second field is never blank: "/tmp/a.txt" with none
// gives "__SEND_FILE__/tmp/a.txt|File__END__".
std::string send_file_marker(const std::string& path, const std::string& description) {
  return "__SEND_FILE__" + one_line(path) + "|" + (one_line(description).empty() ? "File" : one_line(description)) +
         "__END__";
}

std::string embed_marker(bool audio, const std::string& url, const std::string& title) {
  std::string t = one_line(title);
  // The title falls back after cleaning, so one made only of line breaks or "|" also becomes
  // "Audio" or "Video".
  if (t.empty()) t = audio ? "Audio" : "Video";
  return std::string(audio ? "__EMBED_AUDIO__" : "__EMBED_VIDEO__") + one_line(url) + "|" + t + "__END__";
}

std::vector<std::string> required_rights(const std::string& cmd) {
  // The first row that names the command decides, so a command needing two rights sits in a row
  // listing both, as "zip" does, rather than in two rows. A command in no row, such as "ls" or
  // "sysinfo", gets an empty list and run() asks for nothing; a new subcommand that needs a right
  // must be entered here.
  static const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> table = {
      {{"web-search", "academic-search", "web-read", "url-read", "eastmoney-stock", "yahoo-finance", "profile-list",
        "profile-create", "profile-delete", "site-manage"},
       {"network"}},
      {{"ocr", "analyze-image", "transcribe", "docx-read", "xlsx-read", "ppt-read", "pdf-read", "read", "grep",
        "file-send"},
       {"file_read"}},
      {{"docx-create", "xlsx-create", "ppt-create", "pdf-create", "write", "rm", "mv", "screenshot"}, {"file_write"}},
      {{"xlsx-edit", "zip", "unzip"}, {"file_read", "file_write"}},
      {{"setup", "web"}, {"execution"}},
  };
  if (cmd.starts_with("stealth-")) return {"network"};
  for (const auto& [names, rights] : table)
    if (std::find(names.begin(), names.end(), cmd) != names.end()) return rights;
  return {};
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return run(args, out, err, context_from_environment());
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Context& ctx) {
  // Help is answered first, so it needs neither rights nor a readable configuration.
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") return usage(out);
  const std::string& cmd = args[0];
  if (ctx.check_permission) {
    // Every listed right must be granted; the first one missing ends the run before any
    // configuration is loaded or handler called.
    for (const auto& right : required_rights(cmd)) {
      bool granted = false;
      try {
        granted = ctx.check_permission(right);
      } catch (const std::exception&) {
        granted = false;
      }
      if (!granted) {
        err << "[Permission] Current Agent has no " << right << " permission: corvane-ai " << cmd << " refused\n";
        return 4;
      }
    }
  }
  // The command's own configuration manager (models, search, e-mail, data
  // folder), installed as the process's for as long as the command runs.
  std::optional<core::ConfigView::Installation> config_view;
  if (!local_command(cmd)) {
    try {
      config_view.emplace(core::load_config_manager());
    } catch (const std::exception& e) {
      // Only reported: the command goes on without this installation, since it may not need the
      // configuration.
      err << "corvane-ai: the configuration cannot be read: " << e.what() << "\n";
    }
  }
  // The words after the command name, unparsed, for the handlers that read their own options. The
  // handlers further down get the result of parse() instead.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "ocr") return ocr_command(rest, out, err, ctx);
  if (cmd == "analyze-image") return analyze_image_command(rest, out, err, ctx);
  if (cmd == "transcribe") return transcribe_command(rest, out, err, ctx);
  if (cmd == "setup" || cmd == "web") return service_command(cmd, rest, out, err, ctx);
  // Tried before the commands below, so a name answered here never reaches them; an empty result
  // means the search goes on.
  if (auto status = skill_command(cmd, rest, out, err, ctx)) return *status;
  const Args a = parse(args, 1, {"raw", "maximize", "no-headless", "theme", "palette"});
  if (cmd == "file-send") return cmd_file_send(a, out, err);
  if (cmd == "playaudio") return cmd_play(true, a, out, err);
  if (cmd == "playvideo") return cmd_play(false, a, out, err);
  if (cmd == "read") return cmd_read(a, out, err);
  if (cmd == "write") return cmd_write(a, out, err);
  if (cmd == "ls") return cmd_ls(a, out, err);
  if (cmd == "rm") return cmd_rm(a, out, err);
  if (cmd == "mv") return cmd_mv(a, out, err);
  if (cmd == "grep") return cmd_grep(a, out, err);
  if (cmd == "path-info") return cmd_path_info(a, out, err);
  if (cmd == "sysinfo") return cmd_sysinfo(out);
  if (cmd == "env") return cmd_env(out);
  if (cmd == "ps") return cmd_ps(out);
  if (cmd == "start" || cmd == "run" || cmd == "launch") {
    err << "corvane-ai: the service is started by its own launcher, not from here\n";
    return 2;
  }
  // The archive commands receive the positional words alone; options given to them are dropped.
  if (cmd == "zip") return zip_command(a.positional, out, err);
  if (cmd == "unzip") return unzip_command(a.positional, out, err);
  if (cmd == "memory") {
    long long limit = 10;
    try {
      // stoll accepts leading digits, so "12x" gives 12. It throws on "x", on a number out of
      // range and on the empty string left by "--limit" without a value, and each of these ends
      // with status 2.
      limit = std::stoll(a.opt("limit", "10"));
    } catch (const std::exception&) {
      err << "corvane-ai memory: --limit takes a number\n";
      return 2;
    }
    std::string keyword = a.opt("keyword");
    // The first bare word serves as the keyword only when --keyword gave none.
    if (keyword.empty() && !a.positional.empty()) keyword = a.positional[0];
    return memory_command(keyword, limit, out, err, ctx.in_sandbox);
  }
  // Reached when no handler above took the name. A command in the table gets status 3, which lets
  // a caller tell it from a mistyped name with status 2.
  if (find_cli_command(cmd)) {
    err << "corvane-ai: '" << cmd << "' is not available in this build\n";
    return 3;
  }
  err << "corvane-ai: unknown command '" << cmd << "'\n";
  usage(err);
  return 2;
}

}  // namespace corvane::companion
