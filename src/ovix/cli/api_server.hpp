#pragma once
// The `ovix start` loopback API: lets other local programs drive the running
// client. Listens on 127.0.0.1 only; every request carries the token kept in
// a 0600 file next to the store (Authorization: Bearer or X-API-Token), since
// any local user or web page could otherwise reach a loopback port.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/router.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class HttpServer;
struct ServerRequest;
struct ServerResponse;
}  // namespace corvane::platform

namespace corvane::ovix {
class OvixCore;
}

namespace corvane::ovix::cli {

inline constexpr std::uint16_t DEFAULT_PORT = 16109;

// The port `ovix start` listens on: OVIX_API_PORT when set, else DEFAULT_PORT.
std::uint16_t api_port();
// "~/.ovix-sdk/api_token"; created (0600, folder 0700) with a fresh random
// token when missing. Returns the token.
std::string load_or_create_api_token(const std::filesystem::path& file);
std::filesystem::path default_api_token_path();

class APIServer {
 public:
  APIServer(OvixCore& client, std::string token);
  ~APIServer();

  // Binds 127.0.0.1:`port` and starts serving; returns the bound port.
  std::uint16_t start(std::uint16_t port);
  platform::Task<void> stop();

  // One request, as the server hands it over (also used by tests).
  platform::Task<platform::ServerResponse> handle(platform::ServerRequest& req);

 private:
  OvixCore& client_;
  std::string token_;
  platform::Router router_;  // the routes of the table in api_server.cpp, by index
  std::unique_ptr<platform::HttpServer> server_;
};

}  // namespace corvane::ovix::cli
