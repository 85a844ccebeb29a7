#include "app/main_loop.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/config.hpp"
#include "core/model_hint.hpp"
#include "platform/logger.hpp"
#include "app/platform_open.hpp"
#include "app/app_tray.hpp"
#include "app/corvane_app.hpp"
#include "app/tray.hpp"
#include "app/web_server.hpp"
#include "ops/deps_checker.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/task_group.hpp"

namespace corvane::app {

using platform::Task;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 1s;
constexpr auto kFirstUpdateCheck = std::chrono::seconds(300);
constexpr auto kUpdateInterval = std::chrono::seconds(86400);

std::filesystem::path web_client_dir(CorvaneApp& app) { return app.program_folder() / "web" / "ui"; }

bool web_client_installed(CorvaneApp& app) {
  std::error_code ec;
  return std::filesystem::is_directory(web_client_dir(app), ec);
}

// Where a user goes first: the web client when one is installed, else the API.
std::string web_entry_text(CorvaneApp& app, std::int64_t web_port) {
  return web_client_installed(app) ? "Web client: " + admin_page_url(web_port)
                                   : "API: " + api_base_url(web_port) + " (no web client installed)";
}

std::shared_ptr<spdlog::logger> app_log(CorvaneApp& app) { return app.logger ? app.logger : platform::get_logger("corvane"); }

// Notifications go to the tray when there is one, and to the log.
void notify(CorvaneApp& app, const std::string& title, const std::string& message) {
  app_log(app)->debug("{}: {}", title, message);
  tray_notify(app, title, message);
}

void stop_tray(CorvaneApp& app) {
  if (auto tray = app.tray_icon_) {
    try {
      tray->stop();
    } catch (...) {
      // A tray that fails to stop goes with the process.
    }
  }
}

Task<void> run_chat_bots(std::shared_ptr<ChatBotService> bots) { co_await bots->start_all(); }

Task<void> run_update_checks(std::shared_ptr<UpdateService> updates) {
  co_await updates->start_auto_check(kFirstUpdateCheck, kUpdateInterval);
}

// Which optional components this machine lacks, once at start and never
// installing: the probe looks for programs and fonts on the worker pool.
Task<void> report_optional_components(std::shared_ptr<spdlog::logger> log, const ops::DepsEnvironment* env) {
  auto check = [env] {
    ops::DepsChecker checker(env ? *env : ops::system_deps_environment());
    return checker.check_and_install_deps(std::nullopt, /*auto_fix=*/false, /*silent=*/true);
  };
  Json result = co_await platform::offload(check);
  log->info("{}", ops::missing_components_report(result));
}

struct Loop {
  Loop(CorvaneApp& a, LaunchPlan p, platform::Clock& c, const ops::DepsEnvironment* d)
      : app(a), plan(std::move(p)), clock(c), deps_env(d) {}

  CorvaneApp& app;
  LaunchPlan plan;
  platform::Clock& clock;
  const ops::DepsEnvironment* deps_env;
  std::shared_ptr<WebServerService> web;
  // Without a web server, the tools' route rule is judged by a server that never listens.
  std::shared_ptr<void> offline_rule;
  // The services' long-running tasks; run() stops them before it returns.
  platform::TaskGroup tasks{"main loop"};
  platform::TaskHandle chat_bots;

  void start_chat_bots() {
    if (!app.chat_manager) return;
    // The task keeps the manager alive.
    chat_bots = tasks.spawn("chat_bots", run_chat_bots(app.chat_manager));
  }

  void start_update_checks() {
    if (app.update_manager) tasks.spawn("update_check", run_update_checks(app.update_manager));
  }

  Task<void> stop_web() {
    if (!web) co_return;
    try {
      co_await web->stop();
    } catch (const std::exception& e) {
      app_log(app)->warn("Error stopping the web service: {}", e.what());
    }
  }

  Task<void> stop_chat_bots() {
    if (app.chat_manager) {
      try {
        co_await app.chat_manager->stop_all();
      } catch (const std::exception& e) {
        app_log(app)->warn("Error stopping the chat platforms: {}", e.what());
      }
    }
    // start_all() waits for runners that stop_all() may have given up on.
    chat_bots.cancel();
    co_await chat_bots.join();
  }

  // `settled`: the application's start has settled, so every route answers
  // at once; else only the status does until web->settle().
  Task<void> start_web(bool settled) {
    web = app.factory().make_web_server(app);
    co_await web->start(plan.web_port, plan.web_host);
    app_log(app)->info("{}", listen_scope_text(plan.web_host, plan.web_port, web->listens_on_lan()));
    if (settled) co_await web->settle();
  }

  Task<void> handle_requests() {
    auto log = app_log(app);
    if (app.stop_requested_.exchange(false) && app.running_service_) {
      log->info("Stopping all background services...");
      co_await stop_web();
      web.reset();
      co_await stop_chat_bots();
      app.running_service_ = false;
      notify(app, "Service Stopped", "Web server and chat platforms stopped");
    }
    if (app.start_requested_.exchange(false) && !app.running_service_) {
      std::string failure;
      try {
        log->info("Starting service...");
        if (plan.web_port != 0) co_await start_web(true);
        start_chat_bots();
        app.running_service_ = true;
        notify(app, "Service Started", web_entry_text(app, plan.web_port));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        log->error("Start failed: {}", failure);
        notify(app, "Start Failed", failure);
      }
    }
    if (app.restart_requested_.exchange(false)) {
      log->info("Restart request received, reloading all components...");
      co_await stop_web();
      web.reset();
      co_await stop_chat_bots();
      std::string failure;
      try {
        app.config = app.config_mgr->reload();
        // initialize stops the components it replaces before building new ones.
        co_await app.initialize();
        if (plan.web_port == 0) offline_rule = install_offline_route_rule(app);
        // The update manager is a new one: its periodic check starts as at start-up.
        start_update_checks();
        if (plan.web_port != 0) {
          co_await start_web(true);
          app_log(app)->info("Web service restarted: {}", web_entry_text(app, plan.web_port));
        }
        start_chat_bots();
        app.running_service_ = true;
        notify(app, "Corvane Restarted", "Core configuration reloaded");
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) {
        app_log(app)->error("Error during restart: {}", failure);
        notify(app, "Restart Failed", failure);
      }
    }
  }

  Task<void> run(OpenerPlatform& opener) {
    // The first answer (the status) needs only the steps until ready; the
    // rest of the start runs once the server listens, and every other route
    // and way in waits for it.
    co_await app.initialize_until_ready();
    if (plan.web_port == 0) offline_rule = install_offline_route_rule(app);
    auto log = app_log(app);

    if (plan.web_port != 0) {
      co_await start_web(false);
      const bool client = web_client_installed(app);
      const auto token_file = app.config_mgr->config_dir() / "api_token";
      for (const auto& line : web_start_lines(plan.web_port, web_client_dir(app), client, token_file))
        log->info("{}", line);
      if (app.config && !core::model_configured(*app.config)) {
        if (auto missing = core::missing_key_message(*app.config)) {
          log->warn("Chats will be refused until the model has its key: {}", *missing);
        } else {
          log->warn("No model is configured: chats will be refused until one is set. Ways to set one:");
          for (const auto& way : core::model_setup_ways()) log->warn("  - {}", way);
        }
      }
      if (plan.mode != RunMode::Background && client) open_browser_kiosk(chat_page_url(plan.web_port), opener);
    }
    std::exception_ptr unsettled;
    try {
      co_await app.settle();
      if (web) co_await web->settle();
    } catch (...) {
      unsettled = std::current_exception();
    }
    if (unsettled) {
      // The start failed after the server listened: it ends with it.
      co_await stop_web();
      std::rethrow_exception(unsettled);
    }
    start_chat_bots();
    start_update_checks();
    tasks.spawn("optional_components", report_optional_components(log, deps_env));
    app.running_service_ = web != nullptr || app.chat_manager != nullptr;

    switch (plan.mode) {
      case RunMode::Background:
        // The tray's menu raises the requests this loop serves.
        // Creating the icon asks the session bus and its tray host, and may wait on them.
        if (!app.tray_icon_)
          app.tray_icon_ = co_await platform::offload([&] { return run_app_tray(app, plan.web_port, nullptr, &opener); });
        log->info("Running in background... (Ctrl+C to exit)");
        while (app.running_) {
          co_await clock.sleep_for(kTick);
          co_await handle_requests();
        }
        break;
      case RunMode::Web:
        log->info("Web service running... (Ctrl+C to exit)");
        co_await app.until_stopped();
        break;
      case RunMode::Console:
        co_await app.run_cli();
        break;
    }

    co_await app.shutdown();
    stop_tray(app);
    co_await stop_web();
    co_await tasks.stop();
    offline_rule.reset();
  }
};

}  // namespace

std::string admin_page_url(std::int64_t web_port) {
  return "http://127.0.0.1:" + std::to_string(web_port) + "/ui/";
}

std::string api_base_url(std::int64_t web_port) { return "http://127.0.0.1:" + std::to_string(web_port) + "/api/"; }

std::vector<std::string> web_start_lines(std::int64_t web_port, const std::filesystem::path& client_dir,
                                         bool client_installed, const std::filesystem::path& token_file) {
  if (client_installed) return {"Web client: " + admin_page_url(web_port), "API: " + api_base_url(web_port)};
  // With the token the example answers also where every caller must present
  // it (web.local_callers_need_token).
  return {
      "No web client is installed: the web server answers the API only. A web client goes into " +
          client_dir.string() + " and is served under /ui/ after a restart.",
      "API: " + api_base_url(web_port) + " - for example: curl -s http://127.0.0.1:" + std::to_string(web_port) +
          "/api/chat -H 'Content-Type: application/json' -H \"X-API-Token: $(cat '" + token_file.string() +
          "')\" -d '{\"message\": \"Hello\"}' (README.md shows more)",
  };
}

std::string listen_scope_text(const std::string& host, std::int64_t web_port, bool lan) {
  const std::string port = std::to_string(web_port);
  if (host == "127.0.0.1" || host == "::1" || host == "localhost")
    return "The web server listens on this machine only (" + host + ", port " + port + ").";
  const std::string mixed = lan ? "on every IPv6 address, 127.0.0.1 and the LAN addresses of this machine"
                                : "on every IPv6 address and 127.0.0.1 (this machine has no LAN IPv4 address)";
  const std::string where = host == "mixed"     ? mixed
                            : host == "0.0.0.0" ? "on every address of this machine"
                                                : "on " + host;
  return "The web server listens " + where + " (port " + port +
         "): other machines can reach it, with the API token in ~/.corvane/api_token. Start with --host 127.0.0.1 "
         "to keep it to this machine.";
}

std::string chat_page_url(std::int64_t web_port) {
  return "http://127.0.0.1:" + std::to_string(web_port) + "/ui/chat/chat_container.html";
}

Task<void> run_main(CorvaneApp& app, LaunchPlan plan, MainLoopEnv env) {
  platform::Clock& clock = env.clock ? *env.clock : platform::system_clock();
  OpenerPlatform& opener = env.opener ? *env.opener : system_opener();
  Loop loop{app, std::move(plan), clock, env.deps_env};
  co_await loop.run(opener);
}

}  // namespace corvane::app
