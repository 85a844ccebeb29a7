#pragma once
// One WebSocket connection to a browser's DevTools endpoint on the loopback
// address. A reader thread matches answers to requests by id, so a call can
// wait with a time limit without breaking the connection; events are dropped.
// Calls block the calling thread: make them off the event loop.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/json.hpp"

namespace corvane::browser {

// A failed DevTools call: protocol error, time-out or lost connection.
class CdpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GET http://127.0.0.1:<port><path> and parse the body as JSON; nothing when
// nothing answers in time or the answer is not JSON.
std::optional<Json> devtools_http_json(int port, const std::string& path,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// True when a TCP connection to host:port succeeds within `timeout`.
bool tcp_port_answers(int port, const std::string& host = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

class CdpConnection {
 public:
  // Connects to "ws://127.0.0.1:<port>/devtools/..." (loopback only); throws CdpError.
  explicit CdpConnection(const std::string& ws_url);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Sends one command (to a page session when `session_id` is set) and
  // returns its "result"; throws CdpError on a protocol error, after
  // `timeout`, or when the connection is gone.
  Json call(const std::string& method, const Json& params = Json::object(), const std::string& session_id = {},
            std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  bool is_open() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::browser
