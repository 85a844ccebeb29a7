// The program's main coroutine and entry: initialise the application, start
// the web server and background tasks, run the web, background or console loop
// until the running flag clears, then shut everything down.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::core {
class ConfigManager;
}  // namespace corvane::core

namespace corvane::ops {
class DepsEnvironment;
}  // namespace corvane::ops

namespace corvane::app {

class CorvaneApp;
class OpenerPlatform;
class ServiceFactory;

std::string admin_page_url(std::int64_t web_port);
// "http://127.0.0.1:<port>/api/"
std::string api_base_url(std::int64_t web_port);
// What the start log says about where to reach the server: the web client's
// address, or (none installed) that there is none, where one goes and where the API is,
// with an example that presents the token kept in `token_file`.
std::vector<std::string> web_start_lines(std::int64_t web_port, const std::filesystem::path& client_dir,
                                         bool client_installed, const std::filesystem::path& token_file);
std::string chat_page_url(std::int64_t web_port);
// Who can reach the web server listening in `host` mode ("mixed", "0.0.0.0",
// "127.0.0.1" or one address), said once at every start in every mode.
// `lan`: in the "mixed" mode, whether a LAN address was listened on.
std::string listen_scope_text(const std::string& host, std::int64_t web_port, bool lan = true);

struct MainLoopEnv {
  platform::Clock* clock = nullptr;     // loop ticks; null: the real clock
  OpenerPlatform* opener = nullptr;     // browser opener; null: the real machine
  const ops::DepsEnvironment* deps_env = nullptr;  // the optional components' probe; null: the real machine
};

platform::Task<void> run_main(CorvaneApp& app, LaunchPlan plan, MainLoopEnv env = MainLoopEnv());

// What the entry needs beyond the application object; tests and later
// subsystems replace the parts they provide.
struct EntryHooks {
  std::function<void(bool enable)> setup_auto_start;          // null: the start-at-login entry
  // null: the first-run model wizard; `asked`: run for --setup (not before the console chat)
  std::function<void(core::ConfigManager& config, bool asked)> first_run_setup;
  // null: the remote desktop's host preparation (installs packages); returns the exit status
  std::function<int()> prepare_desktop;
  ServiceFactory* factory = nullptr;                          // null: default_service_factory()
  OpenerPlatform* opener = nullptr;
  const ops::DepsEnvironment* deps_env = nullptr;             // null: the real machine
};

// The whole program: returns the exit status. `args` excludes the program name.
int corvane_main(const std::vector<std::string>& args, const std::string& prog, EntryHooks hooks = {});
int corvane_main(int argc, char** argv);

}  // namespace corvane::app
