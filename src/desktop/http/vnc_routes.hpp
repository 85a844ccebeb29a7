#pragma once
// The remote-desktop routes of the admin server: status, start, stop,
// restart, rotation, resizing and capture as JSON endpoints, the VNC password
// for the built-in client page (a route that needs the API token from every
// caller), the "/vnc/" file route (client files and the built-in client page)
// and the WebSocket bridge to the local websockify relay. Each handler is a
// plain function over DesktopDeps; install_desktop_routes plugs them into the
// server.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/http_server.hpp"
#include "platform/task.hpp"

namespace corvane::web {
class APIServer;
}

namespace corvane::desktop {

class VNCManager;

struct DesktopDeps {
  // The remote-desktop manager (required); fetched once and kept.
  std::function<std::shared_ptr<VNCManager>()> get_vnc_manager;
  // The program folder (its "data/novnc/lib" holds a copy of the client library).
  std::filesystem::path program_dir;

  VNCManager& vnc();

 private:
  std::shared_ptr<VNCManager> vnc_;
};

using DesktopRequest = platform::ServerRequest;
using DesktopResponse = platform::ServerResponse;

platform::Task<DesktopResponse> handle_vnc_status(DesktopDeps& deps, DesktopRequest& request);
platform::Task<DesktopResponse> handle_vnc_start(DesktopDeps& deps, DesktopRequest& request);
platform::Task<DesktopResponse> handle_vnc_stop(DesktopDeps& deps, DesktopRequest& request);
platform::Task<DesktopResponse> handle_vnc_restart(DesktopDeps& deps, DesktopRequest& request);
platform::Task<DesktopResponse> handle_vnc_screenshot(DesktopDeps& deps, DesktopRequest& request);
platform::Task<DesktopResponse> handle_vnc_rotate(DesktopDeps& deps, DesktopRequest& request);
platform::Task<DesktopResponse> handle_vnc_resize(DesktopDeps& deps, DesktopRequest& request);
// {"password"} of the running stack; 503 when it is down or its password is unknown.
platform::Task<DesktopResponse> handle_vnc_password(DesktopDeps& deps, DesktopRequest& request);
platform::Task<DesktopResponse> handle_novnc_proxy(DesktopDeps& deps, DesktopRequest& request);
platform::Task<DesktopResponse> handle_vnc_websocket(DesktopDeps& deps, DesktopRequest& request);

// The self-contained client page; it connects through the bridge only.
std::string get_builtin_novnc_page();
// Content type of a client file by its extension.
std::string novnc_content_type(const std::filesystem::path& file);

// Registers the ten handlers; `deps` must outlive the server.
void install_desktop_routes(web::APIServer& server, DesktopDeps& deps);

}  // namespace corvane::desktop
