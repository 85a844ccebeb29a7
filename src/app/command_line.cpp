/*
 * Turns the argument list into options, or into finished help or error text with an exit code, and
 * then derives how the program is to run. One option table drives the usage line, the help screen
 * and the parser, so they agree on names and values. Parsing comes first; derive_launch_plan then
 * combines the parsed options into a mode, a port and a host. Nothing here prints or exits: the
 * caller acts on the result.
 */
#include "app/command_line.hpp"

#include <algorithm>

#include "core/number_text.hpp"

namespace corvane::app {
namespace {

// Decides how a value is read: Flag refuses one, Int and Text require one, and the Optional kinds
// accept one. No table entry uses Help, because resolve_option reports -h and --help separately.
enum class Kind { Help, Flag, OptionalInt, Int, Text, OptionalText };

struct OptionSpec {
  const char* name;     // long form
  const char* metavar;  // shown in usage and help
  const char* help;     // empty: no help text
  Kind kind;
};

// Resolved keeps pointers into this table, so it must not change once built. Its order is the
// order of the usage, the help and the ambiguity message. A new entry also needs care in
// parse_command_line: flags and texts are told apart there by name, integers by kind alone.
const std::vector<OptionSpec>& option_specs() {
  static const std::vector<OptionSpec> specs{
      {"--tray", "", "Run in system tray mode", Kind::Flag},
      {"--web", "WEB", "Start the web server and its API (optional port, default 8767)", Kind::OptionalInt},
      {"--server", "", "API server mode (equivalent to --web, bind 0.0.0.0)", Kind::Flag},
      {"--host", "HOST",
       "Address the web server listens on. The default listens beyond loopback (all IPv6 addresses, 127.0.0.1 "
       "and this machine's LAN addresses); 127.0.0.1 keeps it to this machine. A caller on another machine "
       "must send the API token (the file api_token in ~/.corvane) as \"Authorization: Bearer <token>\"",
       Kind::Text},
      {"--port", "PORT", "Web server port (default 8767); 0 starts the console chat instead of the web server",
       Kind::Int},
      {"--autostart", "", "Set auto-start on boot", Kind::Flag},
      {"--no-autostart", "", "Disable auto-start on boot", Kind::Flag},
      {"--config", "CONFIG", "Specify config file path", Kind::Text},
      {"--debug", "", "Debug mode", Kind::Flag},
      {"--setup", "", "Run the model set-up wizard", Kind::Flag},
      {"--install-deps", "FEATURES",
       "Install the missing optional components (FEATURES: comma-separated, e.g. pdf,gui; all when left out) "
       "with the system package manager, then exit. Needs administrator rights; the service itself never "
       "installs anything",
       Kind::OptionalText},
      {"--prepare-desktop", "",
       "Install what the remote desktop needs on this machine (Xvfb, x11vnc, websockify, icewm, fonts, a "
       "browser, the Chinese locale); for an administrator, as root or with sudo",
       Kind::Flag},
  };
  return specs;
}

constexpr std::size_t kWidth = 78;  // 80 columns less the margin argparse keeps
// The help column starts here at the latest; longer invocations push their help to the next line.
constexpr std::size_t kMaxHelpPosition = 24;

// Gives [--tray], [--web [WEB]] or [--port PORT]; the inner brackets mark a value that may be left
// out.
std::string usage_part(const OptionSpec& s) {
  switch (s.kind) {
    case Kind::Flag:
      return std::string("[") + s.name + "]";
    case Kind::OptionalInt:
    case Kind::OptionalText:
      return std::string("[") + s.name + " [" + s.metavar + "]]";
    default:
      return std::string("[") + s.name + " " + s.metavar + "]";
  }
}

std::string invocation(const OptionSpec& s) {
  switch (s.kind) {
    case Kind::Flag:
      return s.name;
    case Kind::OptionalInt:
    case Kind::OptionalText:
      return std::string(s.name) + " [" + s.metavar + "]";
    default:
      return std::string(s.name) + " " + s.metavar;
  }
}

// A negative number or a text with a blank is a value, not an option.
bool looks_like_option(const std::string& arg) {
  // An empty argument and a lone dash are values.
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::string_view rest(arg);
  rest.remove_prefix(1);
  // Accepts -5 and -.5, but not -5. or -1.2.3, which go on to be treated as options.
  bool negative_number = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  }) && std::count(rest.begin(), rest.end(), '.') <= 1 && rest.back() != '.';
  if (negative_number) return false;
  // The equals sign keeps "--host=a b" an option, although its value contains a blank.
  if (arg.find(' ') != std::string::npos && arg.find('=') == std::string::npos) return false;
  return true;
}

struct Resolved {
  const OptionSpec* option = nullptr;  // null with help false: unknown
  bool help = false;
  std::string error;  // ambiguity
};

// An exact name wins; otherwise a long name may be shortened while it stays unique. So --po means
// --port, whereas --p is ambiguous between --port and --prepare-desktop, and --h between --help
// and --host.
Resolved resolve_option(const std::string& name) {
  Resolved r;
  if (name == "-h" || name == "--help") {
    r.help = true;
    return r;
  }
  for (const auto& s : option_specs()) {
    if (name == s.name) {
      r.option = &s;
      return r;
    }
  }
  // Single-dash names are not shortened. The length test keeps a bare "--", as left by "--=x",
  // from matching every option.
  if (!name.starts_with("--") || name.size() < 3) return r;
  std::vector<std::string> matches;
  const OptionSpec* hit = nullptr;
  if (std::string_view("--help").starts_with(name)) matches.push_back("--help");
  for (const auto& s : option_specs()) {
    if (std::string_view(s.name).starts_with(name)) {
      matches.push_back(s.name);
      hit = &s;
    }
  }
  // hit holds the last table match, so it is meaningful only when exactly one name matched and
  // that name is not --help.
  if (matches.size() == 1) {
    if (matches[0] == "--help") {
      r.help = true;
    } else {
      r.option = hit;
    }
  } else if (matches.size() > 1) {
    std::string list;
    for (std::size_t i = 0; i < matches.size(); ++i) list += (i ? ", " : "") + matches[i];
    r.error = "ambiguous option: " + name + " could match " + list;
  }
  return r;
}

// Every rejected command line ends here: exit code 2, with the usage followed by the message in
// err.
ParseResult fail(std::string_view prog, const std::string& message) {
  ParseResult r;
  r.exit_code = 2;
  r.err = usage_text(prog) + std::string(prog) + ": error: " + message + "\n";
  return r;
}

}  // namespace

std::string usage_text(std::string_view prog) {
  const std::string prefix = "usage: ";
  std::vector<std::string> parts{std::string(prog), "[-h]"};
  for (const auto& s : option_specs()) parts.push_back(usage_part(s));

  std::string one_line = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) one_line += (i ? " " : "") + parts[i];
  if (one_line.size() <= kWidth) return one_line + "\n";

  // Wrapped as argparse wraps: continuation lines indented under the first option.
  std::string indent(prefix.size() + prog.size() + 1, ' ');
  std::vector<std::string> lines;
  std::string line;
  // One less than the prefix, because each part adds its length plus one for a blank, and the
  // first part has none. For the program name corvane the first line grows to 67 columns with
  // [--host HOST]; [--port PORT] would make it 81, over 78, so it opens the next line.
  std::size_t line_len = prefix.size() - 1;
  for (const auto& part : parts) {
    // The empty-line test lets a part wider than the limit stand on its own line instead of
    // producing a blank one first.
    if (line_len + 1 + part.size() > kWidth && !line.empty()) {
      lines.push_back(line);
      line.clear();
      line_len = indent.size() - 1;
    }
    line += (line.empty() ? "" : " ") + part;
    line_len += part.size() + 1;
  }
  if (!line.empty()) lines.push_back(line);
  std::string out = prefix + lines[0] + "\n";
  for (std::size_t i = 1; i < lines.size(); ++i) out += indent + lines[i] + "\n";
  return out;
}

std::string help_text(std::string_view prog) {
  // The longest invocation, --install-deps [FEATURES], has 25 characters, so max_len is 27 and the
  // help column is capped at 24. That leaves 20 columns for invocations and 54 for help text.
  std::size_t max_len = std::string("-h, --help").size() + 2;
  for (const auto& s : option_specs()) max_len = std::max(max_len, invocation(s).size() + 2);
  std::size_t help_position = std::min(max_len + 2, kMaxHelpPosition);
  std::size_t action_width = help_position - 2 - 2;

  // Help texts are wrapped at word boundaries to the width left of the help column.
  const std::size_t help_width = kWidth - help_position;
  // The first line comes back without indent, since row has already moved to the help column;
  // later lines are indented here. Repeated blanks collapse, and a word that is too long is not
  // split.
  auto wrapped = [&](const std::string& help) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < help.size()) {
      std::size_t end = help.find(' ', start);
      if (end == std::string::npos) end = help.size();
      const std::string word = help.substr(start, end - start);
      start = end + 1;
      if (word.empty()) continue;
      if (!line.empty() && line.size() + 1 + word.size() > help_width) {
        lines.push_back(line);
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    std::string out = lines.empty() ? std::string() : lines[0] + "\n";
    for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
    return out;
  };
  auto row = [&](const std::string& inv, const std::string& help) {
    if (help.empty()) return "  " + inv + "\n";
    // An invocation of up to 20 characters shares its line with the help: 2 blanks, 20 padded
    // columns and 2 more blanks reach column 24.
    if (inv.size() <= action_width) {
      std::string padded = inv;
      padded.resize(action_width, ' ');
      return "  " + padded + "  " + wrapped(help);
    }
    return "  " + inv + "\n" + std::string(help_position, ' ') + wrapped(help);
  };

  std::string out = usage_text(prog);
  out += "\nCorvane - Local Desktop AI Assistant\n\noptions:\n";
  out += row("-h, --help", "show this help message and exit");
  for (const auto& s : option_specs()) out += row(invocation(s), s.help);
  return out;
}

// Scans from left to right, and the first bad option or help request ends the scan. Unknown
// arguments are collected and reported at the end, so "foo --help" still shows help, while "--port
// x --help" fails on x. When an option is repeated, the last value stands.
ParseResult parse_command_line(const std::vector<std::string>& args, std::string_view prog) {
  CommandLine cl;
  std::vector<std::string> extras;
  bool only_values = false;  // after "--"

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (only_values || !looks_like_option(arg)) {
      if (!only_values && arg == "--") {
        only_values = true;
        continue;
      }
      extras.push_back(arg);
      continue;
    }
    // Later arguments are all taken as positional, and since none are accepted, "-- x" fails as
    // unrecognized; a final "--" has no effect.
    if (arg == "--") {
      only_values = true;
      continue;
    }

    std::string name = arg;
    std::optional<std::string> attached;
    // Splits at the first equals sign: --port=80 gives the name --port and the value 80. An empty
    // value, as in --host=, still counts as given.
    if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      name = arg.substr(0, eq);
      attached = arg.substr(eq + 1);
    }
    Resolved r = resolve_option(name);
    if (!r.error.empty()) return fail(prog, r.error);
    if (r.help) {
      if (attached) return fail(prog, "argument -h/--help: ignored explicit argument '" + *attached + "'");
      ParseResult done;
      done.exit_code = 0;
      done.out = help_text(prog);
      return done;
    }
    if (!r.option) {
      extras.push_back(arg);
      continue;
    }
    const OptionSpec& s = *r.option;
    std::string arg_name = std::string("argument ") + s.name;

    // An attached value comes first; otherwise the next argument is consumed by advancing i, so
    // the main loop skips it. Something that looks like an option is left alone: "--host -x" lacks
    // a value, but "--host=-x" and "--port -5" have one. An empty result leaves the default or the
    // error to the caller.
    auto take_value = [&](bool optional) -> std::optional<std::string> {
      if (attached) return attached;
      if (i + 1 < args.size() && !looks_like_option(args[i + 1]) && args[i + 1] != "--") return args[++i];
      if (optional) return std::nullopt;
      return std::nullopt;
    };

    switch (s.kind) {
      case Kind::Help:
        break;
      case Kind::Flag: {
        if (attached) return fail(prog, arg_name + ": ignored explicit argument '" + *attached + "'");
        std::string_view n = s.name;
        if (n == "--tray") cl.tray = true;
        else if (n == "--server") cl.server = true;
        else if (n == "--autostart") cl.autostart = true;
        else if (n == "--no-autostart") cl.no_autostart = true;
        else if (n == "--debug") cl.debug = true;
        else if (n == "--setup") cl.setup = true;
        else if (n == "--prepare-desktop") cl.prepare_desktop = true;
        break;
      }
      case Kind::OptionalInt: {
        // A following word is taken as the port even if it is no number, so "--web foo" is an
        // error about foo; "--web --tray" uses the default port.
        auto v = take_value(true);
        if (!v) {
          cl.web = kDefaultWebPort;
          break;
        }
        auto n = core::parse_int_text(*v);
        if (!n) return fail(prog, arg_name + ": invalid int value: '" + *v + "'");
        cl.web = *n;
        break;
      }
      case Kind::Int: {
        auto v = take_value(false);
        if (!v) return fail(prog, arg_name + ": expected one argument");
        auto n = core::parse_int_text(*v);
        if (!n) return fail(prog, arg_name + ": invalid int value: '" + *v + "'");
        cl.port = *n;
        break;
      }
      case Kind::OptionalText: {
        // A bare --install-deps stores an empty text.
        cl.install_deps = take_value(true).value_or("");
        break;
      }
      case Kind::Text: {
        auto v = take_value(false);
        if (!v) return fail(prog, arg_name + ": expected one argument");
        if (std::string_view(s.name) == "--host") cl.host = *v;
        else cl.config = *v;
        break;
      }
    }
  }

  if (!extras.empty()) {
    std::string list;
    for (std::size_t i = 0; i < extras.size(); ++i) list += (i ? " " : "") + extras[i];
    return fail(prog, "unrecognized arguments: " + list);
  }
  ParseResult ok;
  ok.options = cl;
  return ok;
}

std::string_view run_mode_name(RunMode mode) {
  switch (mode) {
    case RunMode::Web:
      return "web";
    case RunMode::Background:
      return "background";
    case RunMode::Console:
      return "console";
  }
  // Reached only by a value outside the enumerators above.
  return "web";
}

LaunchPlan derive_launch_plan(CommandLine& cl) {
  if (cl.server) {
    if (!cl.web || *cl.web == 0) cl.web = cl.port;
    if (!cl.host || cl.host->empty()) cl.host = "0.0.0.0";
  }
  LaunchPlan plan;
  // Zero in --web means fall back to --port, so "--web 0 --port 9000" gives 9000 and "--web 9000
  // --port 0" also gives 9000.
  plan.web_port = (cl.web && *cl.web != 0) ? *cl.web : cl.port;
  plan.web_host = (cl.host && !cl.host->empty()) ? *cl.host : "mixed";
  // The tray wins over any port. Without it, "--port 0" alone leaves no web port and selects the
  // console.
  if (cl.tray) {
    plan.mode = RunMode::Background;
  } else if (plan.web_port != 0) {
    plan.mode = RunMode::Web;
  } else {
    plan.mode = RunMode::Console;
  }
  return plan;
}

}  // namespace corvane::app
