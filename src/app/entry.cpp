// The process entry: command line, configuration, one-shot modes, signals and
// the main coroutine on the process-wide loop.
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include "ops/autostart.hpp"
#include "ops/deps_checker.hpp"
#include "core/config.hpp"
#include "app/corvane_app.hpp"
#include "app/main_loop.hpp"
#include "app/service_claim.hpp"
#include "core/version.hpp"
#include "app/tray.hpp"
#include "ops/update_manager.hpp"
#include "app/wizard.hpp"
#include "desktop/desktop_owner.hpp"
#include "platform/async.hpp"
#include "platform/console_log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::app {

namespace {

// Stops the application on SIGINT/SIGTERM (the main loop is woken; other
// loops notice the running flag on their own) and stops the tray icon.
class SignalWatch {
 public:
  explicit SignalWatch(CorvaneApp& app) : set_(platform::loop(), SIGINT, SIGTERM), app_(app) { arm(); }
  ~SignalWatch() {
    boost::system::error_code ec;
    set_.cancel(ec);
    set_.clear(ec);
  }

 private:
  void arm() {
    set_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      app_.request_stop();
      if (auto tray = app_.tray_icon_) {
        try {
          tray->stop();
        } catch (...) {
          // Shutting down from a signal: a tray that fails to stop goes with the process.
        }
      }
      arm();
    });
  }

  boost::asio::signal_set set_;
  CorvaneApp& app_;
};

// The administrator's way to install what the remote desktop needs: each
// step and its outcome on standard output; 0 when the desktop can start.
int prepare_desktop_host() {
  desktop::DesktopOwner desktop;
  Json report = desktop.vnc()->prepare_host();
  for (const auto& step : report["steps"])
    std::cout << "  " << step.value("step", "") << ": " << step.value("result", "") << "\n";
  std::cout << report.value("message", "") << std::endl;
  return report.value("success", false) ? 0 : 1;
}

}  // namespace

int corvane_main(const std::vector<std::string>& args, const std::string& prog, EntryHooks hooks) {
  // 1. command line
  ParseResult parsed = parse_command_line(args, prog);
  if (!parsed.options) {
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    return parsed.exit_code;
  }
  CommandLine cl = *parsed.options;
  // The console chat owns the terminal: from the first record on, only
  // errors reach it (short); the log file keeps everything, warnings included.
  struct QuietConsole {
    bool on;
    explicit QuietConsole(bool quiet) : on(quiet) {
      if (on) platform::set_console_log_quiet(true);
    }
    ~QuietConsole() {
      if (on) platform::set_console_log_quiet(false);
    }
  };
  CommandLine probe = cl;
  const bool one_shot = cl.setup || cl.autostart || cl.no_autostart || cl.install_deps || cl.prepare_desktop;
  QuietConsole quiet(!one_shot && derive_launch_plan(probe).mode == RunMode::Console);
  std::function<void(bool)> setup_auto_start = hooks.setup_auto_start;
  bool auto_start_done = true;  // a failed --autostart ends with status 1
  if (!setup_auto_start) {
    setup_auto_start = [&auto_start_done](bool enable) {
      ops::AutostartEnv env = ops::system_autostart_env();
      env.program_folder = default_program_folder();
      auto_start_done = ops::setup_auto_start(enable, env);
    };
  }
  std::function<void(core::ConfigManager&, bool)> first_run_setup = hooks.first_run_setup;
  if (!first_run_setup) {
    first_run_setup = [](core::ConfigManager& c, bool asked) {
      WizardOptions options;
      options.program_folder = default_program_folder();  // where "pwd.txt" is looked for
      options.asked = asked;
      app::first_run_setup(c, options);
    };
  }

  if (cl.install_deps) {
    // The administrator's explicit action, and the only way anything is
    // installed. It needs no configuration (and, run as root, writes none).
    std::optional<std::set<std::string>> features;
    for (const auto& part : platform::text::split(*cl.install_deps, ",")) {
      std::string f = platform::text::strip(part);
      if (f.empty()) continue;
      if (!features) features.emplace();
      features->insert(f);
    }
    const ops::DepsEnvironment& env = hooks.deps_env ? *hooks.deps_env : ops::system_deps_environment();
    return ops::install_missing_components(ops::DepsChecker(env), features, std::cout);
  }
  // The whole preparation of the remote desktop, also an administrator's action.
  if (cl.prepare_desktop) return hooks.prepare_desktop ? hooks.prepare_desktop() : prepare_desktop_host();

  // The configuration manager of every mode below: this entry owns it and
  // installs it as the process's for as long as the mode runs.
  std::shared_ptr<core::ConfigManager> config;
  std::optional<core::ConfigView::Installation> config_view;
  try {
    // 2-4. configuration; --debug is applied again after --config so the
    // command line wins over a level stored in that file.
    config = core::load_config_manager();
    config_view.emplace(config);
    if (cl.debug) config->config().log_level = "DEBUG";
    if (cl.config) {
      config->set_config_file(*cl.config);
      config->load();
      if (cl.debug) config->config().log_level = "DEBUG";
    }

    // 5. one-shot modes
    if (cl.autostart) {
      setup_auto_start(true);
      return auto_start_done ? 0 : 1;
    }
    if (cl.no_autostart) {
      setup_auto_start(false);
      return auto_start_done ? 0 : 1;
    }
    if (cl.setup) {
      first_run_setup(*config, true);
      return 0;
    }
  } catch (const WizardCancelled&) {
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }

  // 6-7. derived values
  LaunchPlan plan = derive_launch_plan(cl);

  // One data folder has one service: a second one refuses, naming the first.
  const std::string mode = cl.tray                          ? "tray"
                           : cl.server                      ? "server"
                           : plan.mode == RunMode::Console  ? "console"
                                                            : "web";
  std::optional<ServiceClaim> claim;
  try {
    claim.emplace(ServiceClaim::take(config->config_dir(), mode));
  } catch (const std::exception& e) {
    std::cerr << "Error: cannot check for a running service: " << e.what() << std::endl;
    return 1;
  }
  if (!claim->held()) {
    std::cerr << service_claim_refusal(config->config_dir(), *claim->holder(), core::program_command()) << std::endl;
    return 1;
  }

  // 8. console mode asks for a model first when none is configured
  if (plan.web_port == 0) {
    try {
      first_run_setup(*config, false);
    } catch (const WizardCancelled&) {
      return 0;
    } catch (const std::exception& e) {
      std::cerr << "Error: " << e.what() << std::endl;
      return 1;
    }
  }

  // 9-11. application, signals, main coroutine
  CorvaneApp::Options options;
  options.config_mgr = config;
  options.factory = hooks.factory;
  // A restart after an update starts the new program with the same arguments.
  options.arguments = args;
  CorvaneApp app(options);
  std::exception_ptr failure;
  {
    SignalWatch signals(app);
    try {
      MainLoopEnv env;
      env.opener = hooks.opener;
      env.deps_env = hooks.deps_env;
      platform::run_until_complete(platform::loop(), run_main(app, plan, env));
    } catch (...) {
      failure = std::current_exception();
    }

    // 12. start-up completed but shutdown did not run (e.g. the web server failed)
    if (app.running_) {
      try {
        platform::run_until_complete(platform::loop(), app.shutdown());
      } catch (...) {
        // Last resort on the way out; the components log their own stop failures.
      }
    }
  }

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const PortInUseError& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    } catch (const std::exception& e) {
      std::cerr << "Error: " << e.what() << std::endl;
      return 1;
    } catch (...) {
      std::cerr << "Error: unknown failure" << std::endl;
      return 1;
    }
  }
  return 0;
}

int corvane_main(int argc, char** argv) {
  // Commands the agents run (same user) must not read the service's secrets
  // from /proc; many slow clients must not exhaust the descriptors.
  platform::make_undumpable();
  platform::raise_open_file_limit();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "corvane";
  if (prog.empty()) prog = "corvane";
  return corvane_main(args, prog);
}

}  // namespace corvane::app
