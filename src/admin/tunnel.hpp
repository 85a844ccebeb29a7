#pragma once
// Tunnel settings: the `pelto` client that publishes the local web port on
// the internet. The routes store its settings, start (or restart) the client
// and report whether it runs and under which public address. Every answer has
// HTTP status 200 and carries success in `code` (0 or -1).
//
// The client is this server's own child: its token travels in the
// environment, never on its command line; its output is drained into the log;
// restarting ends only the client this server started; it ends with the server,
// and the next start of the server starts it again when it ran at the stop
// (the file "tunnel_running" beside the settings says so). Settings without
// a port forward the port the server listens on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/json.hpp"

namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

inline constexpr const char* kTunnelDomain = "pelto.io";
inline constexpr const char* kTunnelInstallCommand = "npm install -g pelto";
inline constexpr const char* kTunnelTokenEnv = "PELTO_TOKEN";
// The port forwarded when neither the settings nor the server name one.
inline constexpr std::int64_t kTunnelDefaultPort = 8767;

struct TunnelDeps {
  // Folder of "tunnel_config.json"; empty: "~/.corvane".
  std::filesystem::path config_dir;
  // Where `pelto`, `pgrep` are looked for (a PATH-style list); nullopt: PATH.
  std::optional<std::string> search_path;
  // Paths of routes that would answer a caller from another machine without
  // credentials; empty: worked out from the route table.
  std::function<std::vector<std::string>()> unprotected_routes;

  // The running client, once started.
  struct Runtime;
  std::shared_ptr<Runtime> runtime;
};

// {token, subdomain, local_port} with defaults for what is missing. Settings
// that name no port forward `served_port`, the port the service listens on,
// so the tunnel follows the service wherever it was started.
Json load_tunnel_config(const std::filesystem::path& file, std::int64_t served_port = kTunnelDefaultPort);

// Routes of the table that a remote caller could reach without credentials,
// the plain pages a web client would be served from excepted.
std::vector<std::string> tunnel_unprotected_routes();

void install_tunnel_routes(web::APIServer& server, TunnelDeps& deps);

// At the server's start: starts the client again when it was running when the
// server last stopped. Logs what it did.
platform::Task<void> resume_tunnel(web::APIServer& server, TunnelDeps& deps);

}  // namespace corvane::admin
