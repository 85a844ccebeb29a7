#include "admin/tunnel.hpp"

#include <spdlog/spdlog.h>

#include "core/config.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::admin {

namespace fs = std::filesystem;

namespace {

using web::Request;
using web::Response;

std::shared_ptr<spdlog::logger> tunnel_log() {
  static auto log = platform::get_logger("corvane.api");
  return log;
}

// One started client: written by the task that awaits it, read by the routes.
struct TunnelChild {
  int pgid = 0;
  bool exited = false;
  platform::ProcessResult result;
  // Says that the client runs, for the next start of the server; removed
  // when the client ends by itself (a stop of the server leaves it).
  fs::path running_marker;
  bool ended_by_server = false;
};

fs::path tunnel_folder(const TunnelDeps& d) {
  return d.config_dir.empty() ? platform::fs::home_dir() / ".corvane" : d.config_dir;
}

enum class TunnelText { no_token, saved, not_configured, start_failed, connected, not_found };

std::string tunnel_text(web::AppCore& app, TunnelText which) {
  const auto cfg = app.config();
  const bool zh = cfg && cfg->language == "zh-CN";
  switch (which) {
    case TunnelText::no_token: return zh ? "Token 不能为空" : "Token cannot be empty";
    case TunnelText::saved: return zh ? "隧道配置已保存" : "Tunnel config saved";
    case TunnelText::not_configured: return zh ? "隧道未配置" : "Tunnel not configured";
    case TunnelText::start_failed: return zh ? "隧道启动失败: " : "Tunnel failed to start: ";
    case TunnelText::connected: return zh ? "隧道已连接" : "Tunnel connected";
    case TunnelText::not_found:
      return std::string(zh ? "未找到 pelto 命令，请安装: " : "pelto CLI not found. Please install: ") + kTunnelInstallCommand;
  }
  return {};
}

Response tunnel_reply(int code, const std::string& msg, std::optional<Json> data = std::nullopt) {
  Json body = {{"code", code}, {"msg", msg}};
  if (data) body["data"] = *data;
  return web::json(body);
}

std::string tunnel_public_url(const std::string& subdomain) {
  return "https://" + subdomain + "." + kTunnelDomain;
}

// A DNS label: the subdomain becomes part of a host name.
bool tunnel_valid_subdomain(const std::string& s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

std::optional<fs::path> tunnel_find(const TunnelDeps& d, std::string_view name) {
  return d.search_path ? platform::find_executable(name, *d.search_path) : platform::find_executable(name);
}

platform::Task<platform::ProcessResult> tunnel_run_short(fs::path program, std::vector<std::string> args) {
  platform::ProcessOptions opts;
  opts.argv.push_back(program.string());
  for (auto& a : args) opts.argv.push_back(std::move(a));
  opts.inherit_env = true;
  opts.env["CORVANE_API_TOKEN"] = "";
  opts.timeout = std::chrono::seconds(5);
  co_return co_await platform::run_process(std::move(opts));
}

// The client's output with the token blanked out, should the client echo it.
std::string tunnel_redacted(const std::string& text, const std::string& token) {
  std::string out = platform::text::sanitize_utf8(text);
  if (token.size() >= 4) out = platform::text::replace_all(out, token, "****");
  return out;
}

platform::Task<void> tunnel_child_task(std::shared_ptr<TunnelChild> child, platform::ProcessOptions opts) {
  opts.on_start = [child](int pid) { child->pgid = pid; };
  const std::string token = opts.env[kTunnelTokenEnv];
  platform::ProcessResult result = co_await platform::run_process(std::move(opts));
  result.out = tunnel_redacted(result.out, token);
  result.err = tunnel_redacted(result.err, token);
  // What the client printed goes to the log, never to a pipe left full.
  const std::string output = result.out + result.err;
  for (const auto& line : platform::text::split_lines(output))
    if (!platform::text::strip(line).empty()) tunnel_log()->info("pelto: {}", line);
  if (result.cancelled)
    tunnel_log()->info("pelto tunnel stopped");
  else
    tunnel_log()->info("pelto tunnel exited with status {}", result.exit_code);
  if (!result.cancelled && !child->ended_by_server && !child->running_marker.empty()) {
    std::error_code ec;
    fs::remove(child->running_marker, ec);
  }
  child->result = std::move(result);
  child->exited = true;
  child->pgid = 0;
}


}  // namespace

struct TunnelDeps::Runtime {
  std::shared_ptr<TunnelChild> child;
  platform::TaskHandle task;
  ~Runtime() {
    if (child) child->ended_by_server = true;
    if (task) task.cancel();
    // The loop may not run again (the server is going away): signal the
    // client's own process group directly as well.
    if (child && !child->exited && child->pgid > 0) platform::kill_process_group(child->pgid, SIGTERM);
  }
};

Json load_tunnel_config(const fs::path& file, std::int64_t served_port) {
  Json out = {{"token", ""}, {"subdomain", ""}, {"local_port", served_port}};
  auto text = platform::fs::read_file(file);
  if (!text) return out;
  auto doc = platform::json::parse(*text);
  if (!doc || !doc->is_object()) return out;
  for (const char* key : {"token", "subdomain"})
    if (doc->contains(key) && (*doc)[key].is_string()) out[key] = (*doc)[key];
  if (doc->contains("local_port") && (*doc)["local_port"].is_number_integer()) out["local_port"] = (*doc)["local_port"];
  return out;
}

std::vector<std::string> tunnel_unprotected_routes() {
  // The server asks other machines for credentials on "/api" and "/vnc"
  // paths; the remaining routes may only be the static pages of the web
  // interface, which hold no data.
  static const std::vector<std::string> pages = {"/", "/chat", "/ui/", "/favicon.ico"};
  std::vector<std::string> out;
  for (const auto& r : web::route_table()) {
    const std::string_view p = r.path;
    if (p == "/api" || p.starts_with("/api/") || p == "/vnc" || p.starts_with("/vnc/")) continue;
    if (std::find(pages.begin(), pages.end(), p) != pages.end()) continue;
    out.emplace_back(p);
  }
  return out;
}

namespace {

// Starts the client with the stored settings (ending the one this server
// started before). Answers the route's code and message, and its data.
platform::Task<Response> tunnel_start(web::AppCore& app, TunnelDeps& deps, platform::Clock& clock,
                                      std::int64_t served_port) {
  TunnelDeps* d = &deps;
  const fs::path folder = tunnel_folder(*d);
  Json cfg = load_tunnel_config(folder / "tunnel_config.json", served_port);
  const std::string token = cfg["token"].get<std::string>();
  const std::string subdomain = cfg["subdomain"].get<std::string>();
  if (token.empty()) co_return tunnel_reply(-1, tunnel_text(app, TunnelText::not_configured));
  const auto open = d->unprotected_routes ? d->unprotected_routes() : tunnel_unprotected_routes();
  if (!open.empty())
    co_return tunnel_reply(-1, "Tunnel refused: these routes do not require authentication for remote callers: " +
                                   platform::text::join(open, ", "));
  auto pelto = tunnel_find(*d, "pelto");
  if (!pelto) co_return tunnel_reply(-1, tunnel_text(app, TunnelText::not_found));

  // At most one client: end the one this server started, if any.
  if (d->runtime && d->runtime->child && !d->runtime->child->exited) {
    auto old = d->runtime->child;
    old->ended_by_server = true;
    d->runtime->task.cancel();
    for (int i = 0; i < 20 && !old->exited; ++i) co_await clock.sleep_for(std::chrono::milliseconds(50));
  }

  platform::ProcessOptions opts;
  opts.argv = {pelto->string(), "tunnel", "--port", std::to_string(cfg["local_port"].get<std::int64_t>())};
  if (!subdomain.empty()) {
    opts.argv.push_back("--subdomain");
    opts.argv.push_back(subdomain);
  }
  opts.inherit_env = true;
  opts.env[kTunnelTokenEnv] = token;
  opts.env["CORVANE_API_TOKEN"] = "";
  opts.output_cap = 64 * 1024;
  auto runtime = std::make_shared<TunnelDeps::Runtime>();
  runtime->child = std::make_shared<TunnelChild>();
  runtime->child->running_marker = folder / "tunnel_running";
  runtime->task = platform::spawn_cancellable("pelto-tunnel", tunnel_child_task(runtime->child, std::move(opts)));
  d->runtime = runtime;

  auto child = runtime->child;
  for (int i = 0; i < 30 && !child->exited; ++i) co_await clock.sleep_for(std::chrono::milliseconds(100));
  if (child->exited) {
    std::string output = platform::text::sanitize_utf8(child->result.err);
    if (platform::text::strip(output).empty()) output = platform::text::sanitize_utf8(child->result.out);
    if (!child->result.started) output = child->result.error;
    tunnel_log()->error("pelto tunnel failed: {}", output);
    co_return tunnel_reply(-1, tunnel_text(app, TunnelText::start_failed) + platform::text::truncate(output, 200));
  }
  try {
    platform::fs::write_private_file(child->running_marker, "running\n");
  } catch (const std::exception& e) {
    tunnel_log()->warn("Cannot record that the tunnel runs (it will not start again with the service): {}", e.what());
  }
  const std::string url = subdomain.empty() ? std::string() : tunnel_public_url(subdomain);
  std::string msg = tunnel_text(app, TunnelText::connected);
  if (!url.empty()) msg += ": " + url;
  co_return tunnel_reply(0, msg, Json{{"connected", true}, {"tunnel_url", url}});
}

}  // namespace

namespace {

// The port the server listens on, which an unset `local_port` stands for.
std::int64_t tunnel_served_port(const web::APIServer& server) {
  return server.port() ? static_cast<std::int64_t>(server.port()) : kTunnelDefaultPort;
}

}  // namespace

void install_tunnel_routes(web::APIServer& server, TunnelDeps& deps) {
  web::AppCore& app = server.core;
  web::APIServer* srv = &server;
  TunnelDeps* d = &deps;
  platform::Clock* clock = &server.clock();
  auto config_file = [d]() {
    const fs::path dir = d->config_dir.empty() ? platform::fs::home_dir() / ".corvane" : d->config_dir;
    return dir / "tunnel_config.json";
  };
  auto own_client_running = [d]() { return d->runtime && d->runtime->child && !d->runtime->child->exited; };

  server.set_handler("handle_get_tunnel", [d, srv, config_file, own_client_running](Request&) -> platform::Task<Response> {
    Json cfg = load_tunnel_config(config_file(), tunnel_served_port(*srv));
    bool connected = own_client_running();
    if (!connected) {
      // A client started outside this server counts too (observed only).
      if (auto pgrep = tunnel_find(*d, "pgrep")) {
        std::vector<std::string> args = {"-x", "pelto"};
        auto res = co_await tunnel_run_short(*pgrep, std::move(args));
        connected = res.ok();
      }
    }
    const std::string token = cfg["token"].get<std::string>();
    const std::string subdomain = cfg["subdomain"].get<std::string>();
    std::string url;
    if (!subdomain.empty()) {
      url = tunnel_public_url(subdomain);
    } else if (connected) {
      if (auto pelto = tunnel_find(*d, "pelto")) {
        std::vector<std::string> args = {"status"};
        auto res = co_await tunnel_run_short(*pelto, std::move(args));
        if (res.ok())
          for (const auto& line : platform::text::split_lines(res.out))
            if (line.find(kTunnelDomain) != std::string::npos || line.find("https://") != std::string::npos) {
              url = platform::text::strip(line);
              break;
            }
      }
    }
    const std::string masked = core::mask_secret(token);
    co_return web::json(Json{{"code", 0},
                             {"data", Json{{"token", masked},
                                           {"subdomain", subdomain},
                                           {"local_port", cfg["local_port"]},
                                           {"tunnel_url", url},
                                           {"connected", connected}}}});
  });

  server.set_handler("handle_save_tunnel", [&app, srv, config_file](Request& r) -> platform::Task<Response> {
    try {
      Json body = web::json_body(r);
      if (body.contains("token") && !body["token"].is_string() && !body["token"].is_null())
        throw std::runtime_error("token must be text");
      std::string token = platform::text::strip(web::text_field(body, "token", ""));
      const std::string subdomain = platform::text::strip(web::text_field(body, "subdomain", ""));
      // Without a port the settings name none: the client then forwards the
      // port the service listens on at each start.
      const bool port_given = body.contains("local_port") && !body["local_port"].is_null();
      const std::int64_t port = port_given ? web::int_field(body, "local_port", -1) : tunnel_served_port(*srv);
      const fs::path file = config_file();
      if (token.starts_with("****")) token = load_tunnel_config(file)["token"].get<std::string>();
      if (token.empty()) co_return tunnel_reply(-1, tunnel_text(app, TunnelText::no_token));
      if (!subdomain.empty() && !tunnel_valid_subdomain(subdomain))
        co_return tunnel_reply(-1, "subdomain may hold only letters, digits and '-'");
      if (port < 1 || port > 65535) co_return tunnel_reply(-1, "local_port must be a port number (1-65535)");
      Json cfg = {{"token", token}, {"subdomain", subdomain}};
      if (port_given) cfg["local_port"] = port;
      // The token is a credential: the file is readable by its owner only.
      platform::fs::write_private_file(file, platform::json::dumps(cfg, 2, false));
      tunnel_log()->info("Tunnel config updated: subdomain={}, port={}{}", subdomain, port,
                         port_given ? "" : " (the service's port)");
      std::string msg = tunnel_text(app, TunnelText::saved);
      if (!subdomain.empty()) msg += ": " + subdomain + "." + kTunnelDomain;
      co_return tunnel_reply(0, msg);
    } catch (const web::ClientError& e) {
      co_return tunnel_reply(-1, e.body().value("error", std::string(e.what())));
    } catch (const std::exception& e) {
      co_return tunnel_reply(-1, e.what());
    }
  });

  server.set_handler("handle_tunnel_status", [&app, d, srv, clock](Request&) -> platform::Task<Response> {
    std::string failure;
    try {
      co_return co_await tunnel_start(app, *d, *clock, tunnel_served_port(*srv));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    tunnel_log()->error("Tunnel status error: {}", failure);
    co_return tunnel_reply(-1, failure);
  });
}

platform::Task<void> resume_tunnel(web::APIServer& server, TunnelDeps& deps) {
  std::error_code ec;
  if (!fs::exists(tunnel_folder(deps) / "tunnel_running", ec)) co_return;
  std::string failure;
  try {
    Response r = co_await tunnel_start(server.core, deps, server.clock(), tunnel_served_port(server));
    auto body = platform::json::parse(r.body);
    if (body && body->value("code", -1) == 0) {
      tunnel_log()->info("Tunnel started again: it was running when the service last stopped");
      co_return;
    }
    failure = body ? body->value("msg", std::string()) : r.body;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  tunnel_log()->warn("The tunnel ran when the service last stopped but did not start again: {}", failure);
}

}  // namespace corvane::admin
