// Command line of the corvane program and the values derived from it.
//
// Parsed by hand so the usage and help texts, the error lines and exit status 2
// are exactly those users of the program know (the layout of Python's argparse:
// unique prefixes of long options are accepted, unknown arguments are reported
// together after parsing, -h/--help prints at once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

inline constexpr std::int64_t kDefaultWebPort = 8767;

struct CommandLine {
  bool tray = false;
  std::optional<std::int64_t> web;  // "--web" alone gives kDefaultWebPort
  bool server = false;
  std::optional<std::string> host;
  std::int64_t port = kDefaultWebPort;
  bool autostart = false;
  bool no_autostart = false;
  std::optional<std::string> config;
  bool debug = false;
  bool setup = false;
  // --install-deps: the comma-separated features ("" for all).
  std::optional<std::string> install_deps;
  bool prepare_desktop = false;
};

struct ParseResult {
  std::optional<CommandLine> options;  // absent: exit with `exit_code`
  int exit_code = 0;
  std::string out;  // text for standard output (help)
  std::string err;  // text for standard error (usage and error line)
};

// `args` excludes the program name.
ParseResult parse_command_line(const std::vector<std::string>& args, std::string_view prog = "corvane");
std::string usage_text(std::string_view prog = "corvane");
std::string help_text(std::string_view prog = "corvane");

enum class RunMode { Web, Background, Console };
std::string_view run_mode_name(RunMode mode);

struct LaunchPlan {
  std::int64_t web_port = kDefaultWebPort;
  std::string web_host = "mixed";
  RunMode mode = RunMode::Web;
};

// Applies the --server rule to `cl` (port from --port, host "0.0.0.0"), then
// derives the web port, the listening mode and the run mode.
LaunchPlan derive_launch_plan(CommandLine& cl);

}  // namespace corvane::app
