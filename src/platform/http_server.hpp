#pragma once
// The HTTP/1.1 server: listeners (one socket per address), keep-alive
// connections, whole-body requests with a size cap, and three kinds of answer:
// a body in memory, a file from disk, or a chunked body written while it is
// produced (event streams; close-delimited for HTTP/1.0 clients). Slow or
// numerous clients are bounded: deadlines for the header and the body,
// connection caps per address with places kept for loopback callers. Beast stays inside http_server*.cpp; this header
// is light enough for every handler file.
//
// Threading: the server, its handlers and everything they touch run on the
// io_context it was given (the process loop).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "platform/task.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Who a request made inside this program acts for, and the capabilities that
// caller holds. Connections never carry one: the parser leaves it empty.
struct RequestPrincipal {
  std::string id;
  std::vector<std::string> capabilities;
  // The tools the agent's tool list names (and the calling turn allows);
  // unset: no list limits it.
  std::optional<std::vector<std::string>> tools;
  // Every agent whose message, mention, alarm, reminder, workflow run or
  // queued text the calling turn took; empty: a person started it (web,
  // console, chat platform) or the agent itself.
  std::vector<std::string> started_by;
  // What a tool does with the request, as a refusal names it ("use the
  // controlled browser"); empty: the request is the caller's own.
  std::string action;

  bool may_use(std::string_view tool) const {
    if (!tools) return true;
    for (const auto& t : *tools)
      if (t == tool) return true;
    return false;
  }

  bool holds(std::string_view capability) const {
    for (const auto& c : capabilities)
      if (c == capability) return true;
    return false;
  }
};

struct ServerRequest {
  std::string method;  // as sent ("GET", "HEAD", ...)
  std::string target;  // path and query as sent
  std::string path;    // raw path, percent-escapes kept
  std::string query;   // raw text after '?'
  unsigned version = 11;
  HttpHeaders headers;
  std::string body;
  std::string remote_address;  // "127.0.0.1", "::1", ...
  std::uint16_t remote_port = 0;
  std::string local_address;   // the address the client connected to
  std::uint16_t local_port = 0;
  // Path variables filled by the router, percent-decoded.
  std::vector<std::pair<std::string, std::string>> path_params;
  // Set only by code inside this program that makes the request on someone's behalf.
  std::shared_ptr<const RequestPrincipal> principal;

  // First header of that name, case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
  std::string header_or(std::string_view name, std::string_view fallback = {}) const;
  // First query parameter of that name, percent-decoded ('+' as blank).
  std::optional<std::string> query_param(std::string_view name) const;
  // A path variable; empty when absent.
  std::string param(std::string_view name) const;
  // The path with percent-escapes decoded (invalid UTF-8 replaced).
  std::string decoded_path() const;
  bool remote_is_loopback() const;
  bool is_websocket_upgrade() const;
};

// The body of a streamed answer, written as it is produced.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Writes and flushes one piece; false once the client is gone.
  virtual Task<bool> write(std::string data) = 0;
  virtual bool gone() const = 0;
  // Called once when the client leaves or the server closes the connection
  // while the body is still being produced (the producer may be waiting).
  virtual void on_gone(std::function<void()> callback) = 0;
};

// A connection the server hands over after answering an upgrade request
// (WebSocket): the socket, bytes already read past the request header, and
// the request itself. platform/http_server_upgrade.hpp opens it up for the
// code that speaks the new protocol.
class UpgradedConnection {
 public:
  struct Impl;
  explicit UpgradedConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Body read from this file instead (Content-Length from its size).
  std::optional<std::filesystem::path> file;
  // Chunked body written by this function instead.
  std::function<Task<void>(StreamSink&)> stream;
  // The connection is handed to this function instead of an answer being
  // written (it writes its own, e.g. a WebSocket handshake); the server then
  // forgets the connection.
  std::function<Task<void>(UpgradedConnection)> upgrade;
  // Close the connection after this answer.
  bool close = false;

  // Replaces every header of that name (case-insensitive) by one.
  ServerResponse& set_header(std::string_view name, std::string value);
  ServerResponse& add_header(std::string_view name, std::string value);
  std::optional<std::string> header(std::string_view name) const;

  static ServerResponse text(std::string body, int status = 200,
                             std::string content_type = "text/plain; charset=utf-8");
};

// Thrown by handlers (and by routing) for answers that bypass the normal
// response path: redirects, 404, 405, 413.
// The port is taken by another process; the server has logged why.
class PortInUseError : public std::runtime_error {
 public:
  explicit PortInUseError(std::int64_t port)
      : std::runtime_error("Port " + std::to_string(port) + " is already in use!"), port_(port) {}
  std::int64_t port() const { return port_; }

 private:
  std::int64_t port_;
};

class HttpError : public std::exception {
 public:
  explicit HttpError(ServerResponse response);
  const char* what() const noexcept override { return what_.c_str(); }
  ServerResponse response;

 private:
  std::string what_;
};

// Standard reason phrase of a status ("Not Found"); "Unknown" for others.
std::string_view status_reason(int status);
// A plain answer "<status>: <reason>" as the service's own failures look.
HttpError http_error(int status);
// 302 (or another 3xx) to `location`.
HttpError http_redirect(std::string location, int status = 302);

struct HttpServerOptions {
  std::size_t body_limit = 52428800;  // larger bodies get 413
  std::size_t header_limit = 32 * 1024;
  std::size_t url_limit = 8 * 1024;             // longer request targets get 414
  std::chrono::seconds keep_alive_timeout{75};  // idle connection before a request starts
  std::chrono::seconds header_timeout{30};      // the rest of the header once its first byte came
  std::chrono::seconds request_timeout{300};    // upper bound for reading one body
  // A body must arrive at least this fast: its deadline is body_timeout plus
  // its announced length at this rate (capped by request_timeout).
  std::chrono::seconds body_timeout{30};
  std::size_t body_min_rate = 64 * 1024;   // bytes per second
  std::chrono::seconds write_timeout{60};  // one write to a slow client
  std::chrono::milliseconds shutdown_grace{1000};
  // Connections the kernel holds for accepting: the system's own bound (the
  // kernel caps it at net.core.somaxconn), so a burst of callers waits its
  // turn instead of being dropped.
  int backlog = SOMAXCONN;
  // Places for open connections; 0 derives it from the open-file limit. Every
  // connection takes one, an upgraded one (WebSocket) two as long as its code
  // holds it (its socket and the one its protocol code usually opens). The
  // last `loopback_reserve` places are kept for callers on this machine.
  // One address holds at most `per_address_limit` connections (every
  // loopback address together counts as one): a new one past that replaces the address's oldest
  // connection that is not in a request (an idle or slow one), and is refused
  // when there is none. Upgraded connections hold at most half the places and
  // `per_address_upgrade_limit` per address; a further upgrade is answered 503.
  std::size_t max_connections = 0;
  std::size_t loopback_reserve = 64;
  std::size_t per_address_limit = 256;
  std::size_t per_address_upgrade_limit = 32;
};

class HttpServer {
 public:
  using Handler = std::function<Task<ServerResponse>(ServerRequest&)>;
  // Runs once the header is in, before the body is read. A response refuses
  // the request (its body is never read; the connection closes afterwards
  // when a body was announced).
  using HeaderFilter = std::function<std::optional<ServerResponse>(ServerRequest&)>;

  HttpServer(boost::asio::io_context& ctx, Handler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void set_header_filter(HeaderFilter filter);

  // Creates a socket on `address` (IPv4 or IPv6 literal), with address reuse,
  // IPv6 sockets v6-only, binds and listens (backlog from the options). The
  // socket accepts once start() ran. Returns the bound port (useful with 0).
  // Throws std::system_error carrying the errno (EADDRINUSE for a taken port).
  std::uint16_t listen(const std::string& address, std::uint16_t port);
  // Begins accepting on every listener (also on those added later).
  void start();
  // Closes the listeners; idle connections close at once, busy ones get the
  // grace period to finish, then are closed. Safe to call twice.
  Task<void> stop();

  // Bound (address, port) of each listener, in the order created.
  std::vector<std::pair<std::string, std::uint16_t>> endpoints() const;
  // Open connections, upgraded ones included.
  std::size_t connection_count() const;
  // The connection cap in force (max_connections, or the one derived from the
  // open-file limit).
  std::size_t connection_limit() const;
  bool running() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::platform
