/*
 * Answers web requests about the remote desktop by passing them to one shared VNCManager and
 * turning its results into responses. Handlers get the manager from DesktopDeps::vnc, which keeps
 * it after the first successful fetch. Status, capture, rotation, resizing and password calls run
 * through platform::offload, so the coroutine is suspended meanwhile, while start, stop and
 * restart await the manager's own tasks. The "/vnc/" handler looks for a file on disk first and
 * falls back to the built-in page or the bridge address. install_desktop_routes must run before
 * any of this is reachable by name.
 */
#include "desktop/http/vnc_routes.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>

#include "desktop/host.hpp"
#include "desktop/vnc_manager.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/mime.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"
#include "platform/json_response.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;

VNCManager& DesktopDeps::vnc() {
  // Only a non-null result is kept, so a getter that returns null is asked again on the next call.
  // The returned reference stays valid because vnc_ shares ownership of the manager.
  if (!vnc_ && get_vnc_manager) vnc_ = std::invoke(get_vnc_manager);
  if (!vnc_) throw std::logic_error("the desktop routes were given no remote desktop manager");
  return *vnc_;
}

namespace {

// A whole number from a body field as the endpoint converts it (a fraction is
// cut); anything that is not a number is refused.
int routes_dimension(const Json& body, std::string_view key) {
  // The value is clamped before the cast because converting a double outside the range of int is
  // undefined. So 1920.9 gives 1920 and 5e9 gives 1000000. Infinity and NaN are refused first, and
  // negative numbers pass through.
  auto n = web::number_field(body, key);
  if (!n || !std::isfinite(*n)) throw web::ClientError(400, std::string(key) + " must be a number");
  return static_cast<int>(std::clamp(std::trunc(*n), -1000000.0, 1000000.0));
}

// Judges by the forwarded header alone: without it the answer is no. Blanks around the value and
// its letter case do not matter.
bool routes_is_https(const DesktopRequest& request) {
  auto proto = request.header("X-Forwarded-Proto");
  return proto && platform::text::ascii_lower(platform::text::strip(*proto)) == "https";
}

// A regular file under `root` named by `rest`, links followed, never outside it.
std::optional<fs::path> routes_file_inside(const fs::path& root, const std::string& rest) {
  std::error_code ec;
  // The root is resolved first, so that both sides of the later comparison are free of links; a
  // root that does not exist yields nothing.
  fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // relative_path drops a leading slash; without that, joining an absolute path would replace the
  // base altogether. Resolving links and ".." before the comparison means the real location is
  // judged, not the spelling.
  fs::path target = fs::weakly_canonical(base / fs::path(rest).relative_path(), ec);
  if (ec) return std::nullopt;
  auto rel = target.lexically_relative(base);
  // A target outside the base has a relative path that starts with "..", as in "../x". A name that
  // itself begins with two dots is refused as well. The base itself gives "." and fails the
  // regular-file test below.
  if (rel.empty() || rel.native().starts_with("..")) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

DesktopResponse routes_serve_file(const fs::path& file) {
  DesktopResponse r;
  r.file = file;
  r.set_header("Content-Type", novnc_content_type(file));
  return r;
}

}  // namespace

std::string novnc_content_type(const fs::path& file) {
  // The client's scripts keep the type they have always been served with.
  if (platform::mime::extension_of(file.string()) == ".js") return "application/javascript";
  return platform::mime::type_for(file.string());
}

platform::Task<DesktopResponse> handle_vnc_status(DesktopDeps& deps, DesktopRequest&) {
  // The manager is looked up here, before the offload, so that the lambda carries just a plain
  // pointer and never touches deps.
  auto* vnc = &deps.vnc();
  Json status = co_await platform::offload([vnc] { return vnc->status(); });
  co_return platform::json_response(status);
}

platform::Task<DesktopResponse> handle_vnc_start(DesktopDeps& deps, DesktopRequest&) {
  // Success and failure both travel in the JSON that StartResult produces; no error status is
  // chosen here.
  StartResult r = co_await deps.vnc().start_async();
  co_return platform::json_response(r.to_json());
}

platform::Task<DesktopResponse> handle_vnc_stop(DesktopDeps& deps, DesktopRequest&) {
  Json r = co_await deps.vnc().stop_async();
  co_return platform::json_response(r);
}

platform::Task<DesktopResponse> handle_vnc_restart(DesktopDeps& deps, DesktopRequest&) {
  StartResult r = co_await deps.vnc().restart_async();
  co_return platform::json_response(r.to_json());
}

platform::Task<DesktopResponse> handle_vnc_screenshot(DesktopDeps& deps, DesktopRequest&) {
  auto* vnc = &deps.vnc();
  auto path = co_await platform::offload([vnc] { return vnc->take_screenshot(); });
  if (!path) co_return platform::json_error("Screenshot failed, VNC is not running", 400);
  // Read into the answer so the capture file can go at once.
  std::string data = read_text_file(*path);
  std::error_code ec;
  // Existence has to be tested before the removal, since afterwards it would tell nothing. It
  // separates a missing capture (500) from one that was read, and a removal that fails is ignored.
  bool exists = fs::exists(*path, ec);
  fs::remove(*path, ec);
  if (!exists) co_return platform::json_error("Cannot read the capture file " + path->string(), 500);
  DesktopResponse r;
  r.body = std::move(data);
  r.set_header("Content-Type", "image/png");
  co_return r;
}

platform::Task<DesktopResponse> handle_vnc_rotate(DesktopDeps& deps, DesktopRequest& request) {
  const Json body = web::json_body_or_empty(request);
  const std::string direction = web::text_field(body, "direction", "toggle");
  auto* vnc = &deps.vnc();
  // Captures stay trivially copyable: g++ 12 mis-destroys a std::string
  // captured by a lambda held in a coroutine frame.
  const std::string* dir = &direction;
  // The pointer stays good because direction lives in the coroutine frame, which is kept until the
  // awaited call has finished.
  Json r = co_await platform::offload([vnc, dir] { return vnc->rotate_display(*dir); });
  co_return platform::json_response(r);
}

platform::Task<DesktopResponse> handle_vnc_resize(DesktopDeps& deps, DesktopRequest& request) {
  const Json body = web::json_body_or_empty(request);
  // body is const, so a key is indexed only once contains has found it; a missing key becomes null
  // and is caught by falsy below.
  Json w = body.contains("width") ? body["width"] : Json(nullptr);
  Json h = body.contains("height") ? body["height"] : Json(nullptr);
  auto falsy = [](const Json& v) {
    return v.is_null() || (v.is_number() && v.get<double>() == 0) || (v.is_string() && v.get<std::string>().empty()) ||
           (v.is_boolean() && !v.get<bool>());
  };
  // Null, 0, an empty string and false all count as not given and get a JSON answer with success
  // false. A value that passes this test but is no number makes routes_dimension throw a 400
  // instead.
  if (falsy(w) || falsy(h)) {
    Json r = Json::object();
    r["success"] = false;
    r["error"] = "width and height are required";
    co_return platform::json_response(r);
  }
  const int width = routes_dimension(body, "width");
  const int height = routes_dimension(body, "height");
  auto* vnc = &deps.vnc();
  Json r = co_await platform::offload([vnc, width, height] { return vnc->resize_display(width, height); });
  co_return platform::json_response(r);
}

platform::Task<DesktopResponse> handle_vnc_password(DesktopDeps& deps, DesktopRequest&) {
  auto* vnc = &deps.vnc();
  // The running check and the password read share one offloaded step, and either can come back
  // empty; both cases end in the same 503.
  auto password = co_await platform::offload([vnc]() -> std::optional<std::string> {
    if (!vnc->is_running()) return std::nullopt;
    return vnc->vnc_password();
  });
  if (!password) co_return platform::json_error("VNC service not running", 503);
  Json j = Json::object();
  j["password"] = *password;
  DesktopResponse r = platform::json_response(j);
  // Keeps the password out of browser and proxy caches.
  r.set_header("Cache-Control", "no-store");
  co_return r;
}

platform::Task<DesktopResponse> handle_novnc_proxy(DesktopDeps& deps, DesktopRequest& request) {
  std::string rest = request.param("path");
  // The manager's client directory has priority, so a vnc.html found there is served before the
  // built-in page. An empty path names the directory itself, which is no regular file, and so goes
  // on to the built-in page.
  if (auto dir = deps.vnc().novnc_web_dir()) {
    if (auto f = routes_file_inside(*dir, rest)) co_return routes_serve_file(*f);
  }
  fs::path lib = deps.program_dir / "data" / "novnc" / "lib";
  std::error_code ec;
  // The "lib/" prefix is cut because lib already points into that folder: "lib/core/rfb.js" is
  // looked up as "core/rfb.js" under it.
  if (rest.starts_with("lib/") && fs::is_directory(lib, ec)) {
    if (auto f = routes_file_inside(lib, rest.substr(4))) co_return routes_serve_file(*f);
  }
  if (rest == "vnc.html" || rest == "vnc_lite.html" || rest.empty())
    co_return DesktopResponse::text(get_builtin_novnc_page(), 200, "text/html; charset=utf-8");
  // Tested after the file lookups, so that an existing file with "ws" in its name is served as a
  // file.
  if (rest == "websockify" || rest.find("ws") != std::string::npos) {
    Json j = Json::object();
    // Browsers block an unencrypted WebSocket opened from an HTTPS page, so the scheme has to
    // follow the one the visitor used.
    j["ws_url"] = std::string(routes_is_https(request) ? "wss" : "ws") + "://" + request.header_or("Host") + "/api/vnc/ws";
    co_return platform::json_response(j);
  }
  co_return DesktopResponse::text("Not found", 404);
}

void install_desktop_routes(web::APIServer& server, DesktopDeps& deps) {
  // Refusing here shows a missing getter at start-up rather than on the first request.
  if (!deps.get_vnc_manager) throw std::invalid_argument("the desktop routes need the remote desktop manager");
  using Fn = platform::Task<DesktopResponse> (*)(DesktopDeps&, DesktopRequest&);
  const std::pair<const char*, Fn> table[] = {
      {"handle_vnc_status", &handle_vnc_status},       {"handle_vnc_start", &handle_vnc_start},
      {"handle_vnc_stop", &handle_vnc_stop},           {"handle_vnc_restart", &handle_vnc_restart},
      {"handle_vnc_screenshot", &handle_vnc_screenshot}, {"handle_vnc_rotate", &handle_vnc_rotate},
      {"handle_vnc_resize", &handle_vnc_resize},       {"handle_vnc_password", &handle_vnc_password},
      {"handle_novnc_proxy", &handle_novnc_proxy},     {"handle_vnc_websocket", &handle_vnc_websocket},
  };
  // fn is copied into the lambda because the table ends with this function, while deps is held by
  // reference. The handlers are coroutines over references, so the request must live until the
  // returned task is done.
  for (const auto& [name, fn] : table)
    server.set_handler(name, [&deps, fn](web::Request& r) { return fn(deps, r); });
}

}  // namespace corvane::desktop
