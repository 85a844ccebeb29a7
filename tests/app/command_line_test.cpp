/*
 * Drives the command line from argument strings to launch decisions. Arguments go through
 * parse_command_line, which yields either options or an exit code with text for output or error;
 * derive_launch_plan then turns parsed options into a port, a host and a run mode. The tables pin
 * which option wins when several are given, and the text checks compare whole strings, so a change
 * to an option's wording or order has to be made here as well. Argument lists hold no program
 * name, and no server is started.
 */
#include "app/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using Args = std::vector<std::string>;

// Each row runs the parser and the plan together, because precedence shows only in the final port,
// host and mode.
TEST(CommandLine, DerivedPortHostAndMode) {
  struct Case {
    Args args;
    std::int64_t port;
    std::string host;
    RunMode mode;
  };
  const Case cases[] = {
      {{}, 8767, "mixed", RunMode::Web},
      {{"--port", "0"}, 0, "mixed", RunMode::Console},
      {{"--web", "0"}, 8767, "mixed", RunMode::Web},
      {{"--web", "0", "--port", "0"}, 0, "mixed", RunMode::Console},
      {{"--web"}, 8767, "mixed", RunMode::Web},
      {{"--web", "9000"}, 9000, "mixed", RunMode::Web},
      {{"--web=9001", "--port", "9002"}, 9001, "mixed", RunMode::Web},
      {{"--web", "--port", "9003"}, 8767, "mixed", RunMode::Web},
      {{"--server"}, 8767, "0.0.0.0", RunMode::Web},
      {{"--server", "--port", "9100"}, 9100, "0.0.0.0", RunMode::Web},
      {{"--server", "--web", "9200", "--port", "9100"}, 9200, "0.0.0.0", RunMode::Web},
      {{"--server", "--host", "mixed"}, 8767, "mixed", RunMode::Web},
      {{"--server", "--host", ""}, 8767, "0.0.0.0", RunMode::Web},
      {{"--host", ""}, 8767, "mixed", RunMode::Web},
      {{"--host", "127.0.0.1"}, 8767, "127.0.0.1", RunMode::Web},
      {{"--tray"}, 8767, "mixed", RunMode::Background},
      {{"--port", "0", "--tray"}, 0, "mixed", RunMode::Background},
      {{"--po", "1234"}, 1234, "mixed", RunMode::Web},  // unique prefix
      {{"--port", " 1_234 "}, 1234, "mixed", RunMode::Web},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets around each argument keep empty strings and surrounding spaces visible in a failure
    // message, as in [--port][ 1_234 ].
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    ParseResult r = parse_command_line(c.args);
    // Options must be present before they are dereferenced below; a failure here prints the
    // parser's error and ends the whole test, leaving the later rows unrun.
    ASSERT_TRUE(r.options) << r.err;
    CommandLine cl = *r.options;
    LaunchPlan plan = derive_launch_plan(cl);
    EXPECT_EQ(plan.web_port, c.port);
    EXPECT_EQ(plan.web_host, c.host);
    EXPECT_EQ(plan.mode, c.mode);
  }
}

TEST(CommandLine, FlagsAndOneShotOptions) {
  // The two autostart flags contradict each other, yet the parser accepts both and records each
  // one; it does not choose between them.
  ParseResult r = parse_command_line({"--autostart", "--no-autostart", "--config", "/tmp/c.json", "--debug",
                                      "--setup", "--prepare-desktop"});
  ASSERT_TRUE(r.options);
  EXPECT_TRUE(r.options->autostart);
  EXPECT_TRUE(r.options->no_autostart);
  EXPECT_EQ(r.options->config, "/tmp/c.json");
  EXPECT_TRUE(r.options->debug);
  EXPECT_TRUE(r.options->setup);
  EXPECT_TRUE(r.options->prepare_desktop);
  EXPECT_FALSE(r.options->tray);
  // Absence differs from an empty value: install_deps is unset when the option is missing, but
  // holds an empty string when it is given bare.
  EXPECT_FALSE(r.options->install_deps);

  EXPECT_EQ(parse_command_line({"--install-deps"}).options->install_deps, "");
  EXPECT_EQ(parse_command_line({"--install-deps", "pdf,gui"}).options->install_deps, "pdf,gui");
  EXPECT_EQ(parse_command_line({"--install-deps=stt"}).options->install_deps, "stt");
  EXPECT_FALSE(parse_command_line({}).options->prepare_desktop);
}

TEST(CommandLine, ErrorsPrintUsageAndExitTwo) {
  struct Case {
    Args args;
    std::string error_line;
  };
  // Unknown arguments are collected rather than stopping at the first: "--frob x --tray y" reports
  // "--frob x y", leaving out the recognised --tray. An abbreviation must match one option only,
  // so --s fails on --server and --setup, whereas --po is accepted as --port in the table above.
  const Case cases[] = {
      {{"--frob"}, "corvane: error: unrecognized arguments: --frob"},
      {{"--frob", "x", "--tray", "y"}, "corvane: error: unrecognized arguments: --frob x y"},
      {{"--port", "abc"}, "corvane: error: argument --port: invalid int value: 'abc'"},
      {{"--port"}, "corvane: error: argument --port: expected one argument"},
      {{"--web", "x"}, "corvane: error: argument --web: invalid int value: 'x'"},
      {{"--config"}, "corvane: error: argument --config: expected one argument"},
      {{"--s"}, "corvane: error: ambiguous option: --s could match --server, --setup"},
      {{"--tray=1"}, "corvane: error: argument --tray: ignored explicit argument '1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_line);
    ParseResult r = parse_command_line(c.args);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(r.out.empty());
    // The error text is compared in full, so usage has to come first, followed by exactly one
    // error line and a newline.
    EXPECT_EQ(r.err, usage_text() + c.error_line + "\n");
  }
}

TEST(CommandLine, HelpTextAndUsage) {
  EXPECT_EQ(usage_text(),
            "usage: corvane [-h] [--tray] [--web [WEB]] [--server] [--host HOST]\n"
            "               [--port PORT] [--autostart] [--no-autostart] [--config CONFIG]\n"
            "               [--debug] [--setup] [--install-deps [FEATURES]]\n"
            "               [--prepare-desktop]\n");
  // Help wins over what surrounds it: the valid --port before it yields no options, and the
  // unknown --frob after it is not reported, so the exit code is 0 instead of 2.
  ParseResult r = parse_command_line({"--port", "5", "--help", "--frob"});
  EXPECT_FALSE(r.options);
  EXPECT_EQ(r.exit_code, 0);
  // Help begins with the same usage text that errors print, so a new option must appear both there
  // and in the list below.
  EXPECT_EQ(r.out, usage_text() +
                       "\n"
                       "Corvane - Local Desktop AI Assistant\n"
                       "\n"
                       "options:\n"
                       "  -h, --help            show this help message and exit\n"
                       "  --tray                Run in system tray mode\n"
                       "  --web [WEB]           Start the web server and its API (optional port,\n"
                       "                        default 8767)\n"
                       "  --server              API server mode (equivalent to --web, bind 0.0.0.0)\n"
                       "  --host HOST           Address the web server listens on. The default listens\n"
                       "                        beyond loopback (all IPv6 addresses, 127.0.0.1 and\n"
                       "                        this machine's LAN addresses); 127.0.0.1 keeps it to\n"
                       "                        this machine. A caller on another machine must send\n"
                       "                        the API token (the file api_token in ~/.corvane) as\n"
                       "                        \"Authorization: Bearer <token>\"\n"
                       "  --port PORT           Web server port (default 8767); 0 starts the console\n"
                       "                        chat instead of the web server\n"
                       "  --autostart           Set auto-start on boot\n"
                       "  --no-autostart        Disable auto-start on boot\n"
                       "  --config CONFIG       Specify config file path\n"
                       "  --debug               Debug mode\n"
                       "  --setup               Run the model set-up wizard\n"
                       "  --install-deps [FEATURES]\n"
                       "                        Install the missing optional components (FEATURES:\n"
                       "                        comma-separated, e.g. pdf,gui; all when left out) with\n"
                       "                        the system package manager, then exit. Needs\n"
                       "                        administrator rights; the service itself never\n"
                       "                        installs anything\n"
                       "  --prepare-desktop     Install what the remote desktop needs on this machine\n"
                       "                        (Xvfb, x11vnc, websockify, icewm, fonts, a browser,\n"
                       "                        the Chinese locale); for an administrator, as root or\n"
                       "                        with sudo\n");
  // The short form gives identical text, which also shows that the other arguments in the earlier
  // call left no trace in the help.
  EXPECT_EQ(parse_command_line({"-h"}).out, r.out);
}

}  // namespace
}  // namespace corvane::app
