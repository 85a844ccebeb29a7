// APIServer: construction, the handler registry, routing and the middleware
// chain. Listeners and start-up live in api_server_start.cpp.
#include "web/api_server.hpp"

#include <cxxabi.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/config.hpp"
#include "platform/logger.hpp"
#include "data/secret_cipher.hpp"
#include "data/task_persistence.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/http_server_util.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/router.hpp"
#include "platform/text.hpp"
#include "tools/uploads_store.hpp"
#include "web/agent_caller.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"
#include "platform/json_response.hpp"
#include "web/security.hpp"

namespace corvane::web {

using platform::Task;

namespace {

// "std::runtime_error" for a std::runtime_error, the class name for others.
std::string type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return out;
}

// A path no route takes and a method its route does not take are answered
// as JSON, as every other error is.
platform::HttpError not_found(const std::string& path) {
  return platform::HttpError(platform::json_response(Json{{"error", "Not Found"}, {"path", path}}, 404));
}

platform::HttpError method_not_allowed(const std::string& method, const std::vector<std::string>& allowed) {
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ",") + m;
  auto err = platform::HttpError(platform::json_response(
      Json{{"error", "Method Not Allowed"}, {"method", method}, {"allowed", allowed}}, 405));
  err.response.set_header("Allow", allow);
  return err;
}

}  // namespace


const std::vector<std::string>& APIServer::sensitive_routes() {
  static const std::vector<std::string> k = {"/api/shutdown",      "/api/config/set",    "/api/update/apply",
                                             "/api/config/export", "/api/config/import", "/api/config/safe-save",
                                             "/api/vnc/password"};
  return k;
}

APIServer::APIServer(AppCore& c, ApiServerOptions options)
    : core(c), options_(std::move(options)) {
  clock_ = options_.clock ? options_.clock : &platform::system_clock();
  log_ = platform::get_logger("corvane.api");

  std::string token = make_api_token();
  security_ = std::make_unique<Security>(token);
  // Child processes started from now on can call the protected routes.
  ::setenv("CORVANE_API_TOKEN", token.c_str(), 1);

  const auto program = core.program_folder();
  ui_dir_ = options_.ui_dir.empty() ? program / "web" / "ui" : options_.ui_dir;
  // The folder the uploads store writes to, so links of files agents send resolve here.
  uploads_dir_ = options_.uploads_dir.empty() ? tools::uploads_dir() : options_.uploads_dir;

  router_ = std::make_unique<platform::Router>();
  register_routes();

  // Names of this machine that a browser may put into Host.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
    std::string host(name);
    security_->allow_host_name(host);
    security_->allow_host_name(host.substr(0, host.find('.')) + ".local");
  }
  std::string public_url;
  if (const char* env = std::getenv("CORVANE_PUBLIC_URL"); env && *env) {
    public_url = env;
  } else if (auto cfg = core.config()) {
    public_url = cfg->public_url;
  }
  if (!public_url.empty()) {
    if (auto hp = platform::http::parse_origin(public_url)) security_->allow_host_name(hp->host);
  }
  if (auto cfg = core.config()) security_->set_local_callers_need_token(cfg->web.local_callers_need_token);
  security_->set_run_credentials(options_.run_credentials);
}

APIServer::~APIServer() {
  if (guarded_port_) platform::outbound::release_port(guarded_port_);
}

namespace {

// The routes that answer before the start has settled: they read nothing
// the later start steps write (agent names and records, session owners, the
// workspace layout, the recovered tasks).
bool answers_before_settled(std::string_view handler) { return handler == "handle_status"; }

}  // namespace

void APIServer::register_routes() {
  for (const auto& r : route_table()) {
    std::size_t id = router_->add(r.method, r.path);
    route_handler_names_.emplace_back(r.handler);
    route_answers_early_.push_back(answers_before_settled(r.handler));
    route_agent_access_.push_back(r.agents);
    route_handlers_.emplace_back();
    handler_routes_.emplace(r.handler, id);
  }
  auto bind = [this](const char* name, Task<Response> (APIServer::*fn)(Request&)) {
    set_handler(name, [this, fn](Request& req) { return (this->*fn)(req); });
  };
  bind("handle_status", &APIServer::handle_status);
  bind("handle_shutdown", &APIServer::handle_shutdown);
  bind("handle_execution_progress", &APIServer::handle_execution_progress);
  bind("handle_index", &APIServer::handle_index);
  bind("handle_chat_page", &APIServer::handle_chat_page);
  bind("handle_ui_index", &APIServer::handle_ui_index);
  bind("handle_favicon", &APIServer::handle_favicon);
  bind("handle_get_file", &APIServer::handle_get_file);
  bind("handle_download_file", &APIServer::handle_download_file);

  // The static folder is looked for once: one created later is served after a restart.
  std::error_code ec;
  if (std::filesystem::is_directory(ui_dir_, ec)) {
    std::size_t id = router_->add_prefix("/ui", {"GET", "HEAD"});
    route_handler_names_.emplace_back("handle_static");
    route_answers_early_.push_back(false);
    route_agent_access_.emplace_back(AgentReach::closed);
    route_handlers_.emplace_back([this](Request& req) { return handle_static(req); });
    handler_routes_.emplace("handle_static", id);
  }
}

bool APIServer::has_web_client() const {
  std::error_code ec;
  return std::filesystem::is_directory(ui_dir_, ec);
}

void APIServer::set_handler(std::string_view name, Handler handler) {
  auto it = handler_routes_.find(std::string(name));
  if (it == handler_routes_.end()) throw std::invalid_argument("no route uses the handler " + std::string(name));
  route_handlers_[it->second] = std::move(handler);
}

bool APIServer::has_handler(std::string_view name) const {
  auto it = handler_routes_.find(std::string(name));
  return it != handler_routes_.end() && route_handlers_[it->second] != nullptr;
}

std::size_t APIServer::route_count() const { return route_table().size(); }

const std::string& APIServer::api_token() const { return security_->token(); }

bool APIServer::is_local_request(const Request& request) const { return security_->is_local(request); }

bool APIServer::is_authenticated(const Request& request) const { return security_->authenticated(request); }

std::filesystem::path APIServer::data_dir() const { return core.config_mgr().data_dir(); }

data::TaskPersistence& APIServer::get_task_persistence() {
  if (!task_persistence_) {
    task_persistence_ = std::make_unique<data::TaskPersistence>(data_dir(), clock_);
    task_persistence_->initialize();
  }
  return *task_persistence_;
}

void APIServer::create_tracked_task(std::string name, Task<void> task) {
  background_.spawn(std::move(name), std::move(task));
}

// ---- middleware -----------------------------------------------------------------

namespace {

// The host name a request's Host header names ("<name>" when it names none).
std::string host_name_of(const Request& req) {
  auto host = req.header("Host");
  auto hp = host ? platform::http::parse_host_header(*host) : std::nullopt;
  return hp && !hp->host.empty() ? hp->host : std::string("<name>");
}

}  // namespace

std::optional<Response> APIServer::check_request_header(Request& req) {
  const std::string path = platform::log_safe(req.decoded_path());
  const std::string peer = platform::log_safe(req.remote_address);

  if (!security_->host_allowed(req)) {
    log_->warn("[Auth] Refused request with a foreign Host to {} from {}", path, peer);
    return platform::json_error(
        "Forbidden: Host is not a name of this server. To admit the name callers use, set public_url in the "
        "configuration (or CORVANE_PUBLIC_URL) to the address they open, such as https://" +
            platform::log_safe(host_name_of(req)) + "/, and restart",
        403);
  }
  if (!Security::origin_allowed(req)) {
    log_->warn("[Auth] Refused cross-origin request to {} from {}", path, peer);
    return platform::json_error("Forbidden: cross-origin request refused", 403);
  }

  // A run's own credential opens the routes that do a run's model work, and
  // nothing else: whoever presents it is that run, wherever it calls from.
  if (security_->presents_run_credential(req)) {
    const auto& routes = Security::run_routes();
    if (req.method != "POST" || std::find(routes.begin(), routes.end(), path) == routes.end()) {
      log_->warn("[Auth] A run's credential presented to {} from {}", path, peer);
      return platform::json_error("Unauthorized: valid API Token required", 401);
    }
    return std::nullopt;
  }

  // The protected routes: every caller needs the token, this machine's too.
  for (const auto& p : sensitive_routes()) {
    if (path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/')) {
      if (!security_->token_valid(req)) {
        log_->warn("[Auth] Unauthorized sensitive endpoint access: {} from {}", path, peer);
        return platform::json_error("Unauthorized: valid API Token required", 401);
      }
      return std::nullopt;
    }
  }

  // Other machines need credentials for the API, the remote desktop and WebSockets.
  bool guarded = path == "/api" || path.starts_with("/api/") || path == "/vnc" || path.starts_with("/vnc/") ||
                 req.is_websocket_upgrade();
  if (guarded && !security_->is_local(req) && !security_->authenticated(req)) {
    log_->warn("[Auth] Unauthorized remote access: {} from {}", path, peer);
    return platform::json_error("Unauthorized: valid API Token required", 401);
  }

  // A page opened with ?token= signs this browser in (the session cookie)
  // and is opened again without it: the files the page loads then answer,
  // and the token stays out of the address bar, the history and the
  // Referer the page's requests carry. The API keeps taking ?token= on
  // each request as it is.
  const bool api = path == "/api" || path.starts_with("/api/");
  if ((req.method == "GET" || req.method == "HEAD") && !api && !req.is_websocket_upgrade() &&
      security_->query_token_valid(req)) {
    return signed_in_redirect(req);
  }

  // Route on the header: a request no route takes is answered before a byte
  // of its body is read.
  auto res = router_->resolve(req.method, req.path);
  using Kind = platform::Router::Resolution::Kind;
  if (res.kind == Kind::NotFound) return not_found(req.decoded_path()).response;
  if (res.kind == Kind::MethodNotAllowed) return method_not_allowed(req.method, res.allowed).response;
  return std::nullopt;
}

Response APIServer::signed_in_redirect(const Request& req) const {
  // The same page, its other query parameters kept in their order. One
  // leading slash: "//host/..." would send the browser to another site.
  std::string location = req.path;
  while (!location.empty() && (location.front() == '/' || location.front() == '\\')) location.erase(0, 1);
  location.insert(0, "/");
  std::string kept;
  std::string_view rest = req.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::string name = platform::http::percent_decode(pair.substr(0, pair.find('=')), true);
    if (!pair.empty() && name != "token") kept += (kept.empty() ? "" : "&") + std::string(pair);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  if (!kept.empty()) location += "?" + kept;
  Response res;
  res.status = 303;
  res.set_header("Location", location);
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.add_header("Set-Cookie", security_->session_cookie());
  return res;
}

Task<Response> APIServer::route(Request& req) {
  auto res = router_->resolve(req.method, req.path);
  using Kind = platform::Router::Resolution::Kind;
  if (res.kind == Kind::NotFound) throw not_found(req.decoded_path());
  if (res.kind == Kind::MethodNotAllowed) throw method_not_allowed(req.method, res.allowed);
  req.path_params = std::move(res.params);
  // Before the start has settled, a route waits for it: its rule and its
  // handler read what the later start steps write.
  if (routes_open_ && !route_answers_early_[res.id]) {
    auto open = routes_open_;
    co_await open->wait();
  }
  // A request an agent makes in process gives it no more than it holds.
  if (req.principal) co_await check_agent_route(*this, route_agent_access_[res.id], req);
  const Handler& h = route_handlers_[res.id];
  if (!h) {
    Json body = Json::object();
    body["error"] = "Not implemented";
    body["handler"] = route_handler_names_[res.id];
    co_return platform::json_response(body, 501);
  }
  co_return co_await h(req);
}

Task<void> APIServer::check_agent_rule(Request& req) {
  auto res = router_->resolve(req.method, req.path);
  using Kind = platform::Router::Resolution::Kind;
  if (res.kind == Kind::NotFound) throw not_found(req.decoded_path());
  if (res.kind == Kind::MethodNotAllowed) throw method_not_allowed(req.method, res.allowed);
  req.path_params = std::move(res.params);
  // The rule reads owners and agent rows as the later start steps leave them.
  if (routes_open_ && !route_answers_early_[res.id]) {
    auto open = routes_open_;
    co_await open->wait();
  }
  if (req.principal) co_await check_agent_route(*this, route_agent_access_[res.id], req);
}

std::optional<AgentAccess> APIServer::route_access(const std::string& method, const std::string& path) const {
  auto res = router_->resolve(method, path);
  if (res.kind != platform::Router::Resolution::Kind::Found || res.id >= route_agent_access_.size()) return std::nullopt;
  return route_agent_access_[res.id];
}

Task<Response> APIServer::handle(Request& req) {
  Response res;
  std::string failure;
  // The path as the router reads it: "/%75i/" is served as "/ui/" and gets its headers.
  const std::string routed = platform::Router::match_path(req.path);
  try {
    res = co_await route(req);
    // No-cache headers on answers returned (not raised) under "/ui/".
    if (routed.starts_with("/ui/")) {
      res.set_header("Cache-Control", "no-cache, no-store, must-revalidate");
      res.set_header("Pragma", "no-cache");
      res.set_header("Expires", "0");
    }
    // The interface and the remote desktop hold the token: no other origin
    // may frame them.
    if (routed == "/ui" || routed.starts_with("/ui/") || routed == "/vnc" || routed.starts_with("/vnc/")) {
      res.set_header("X-Frame-Options", "SAMEORIGIN");
      if (!res.header("Content-Security-Policy")) res.set_header("Content-Security-Policy", "frame-ancestors 'self'");
    }
  } catch (const platform::HttpError& e) {
    res = e.response;
  } catch (const ClientError& e) {
    res = e.response();
  } catch (const data::SecretKeyError& e) {
    // The key file is damaged or cannot be made: what to fix, and where.
    log_->error("{} {}: {}", platform::log_safe(req.method), platform::log_safe(req.decoded_path()),
                platform::log_safe(e.what()));
    res = platform::json_response(Json{{"error", std::string("Stored secrets cannot be used: ") + e.what()}}, 500);
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    failure = type_name(e) + ": " + e.what();
  } catch (const std::exception& e) {
    // A refusal of the client's request is thrown as a ClientError; anything
    // else is this server's fault, whatever its type.
    failure = type_name(e) + ": " + e.what();
  }
  if (!failure.empty()) {
    const std::string path = req.decoded_path();
    log_->error("[Uncaught Exception] {} {}: {}", platform::log_safe(req.method), platform::log_safe(path),
                platform::log_safe(failure, 4096));
    // The exception's type and text stay in the log: they may tell of files,
    // stores or settings the client has no business knowing.
    Json body = Json::object();
    body["error"] = kInternalError;
    body["path"] = path;
    co_return platform::json_response(body, 500);
  }
  co_return res;
}

}  // namespace corvane::web
