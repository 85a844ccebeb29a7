#pragma once
// The controlled browser's only way out: a forwarding HTTP proxy on 127.0.0.1
// that the browser is started with (loopback included, so nothing bypasses
// it). Every request the browser makes, whatever started it (a navigation, a
// click, a page's script, a sub-resource, a redirect hop, a WebSocket, a
// worker, a service worker, a popup), arrives here as "CONNECT host:port" or
// as "GET http://host/...", is judged by the outbound guard, and is connected
// to the very address the guard checked, so the browser's own name lookup
// cannot lead anywhere else. A refused request is answered 403 (the page sees
// it fail) and kept, so the tool results can say what was refused.
//
// Each client connection is served by a thread of its own (the browser keeps
// a few dozen at most); the destructor closes every connection and joins
// every thread. A plain-HTTP connection carries one request: the answer
// tells the browser to close it, so a later request to another host never
// travels down a connection opened for this one.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/outbound_guard.hpp"

namespace corvane::browser {

struct RefusedRequest {
  std::uint64_t seq = 0;  // 1, 2, ... in the order refused
  std::string target;     // "http://host:port/path" or, for a tunnel, "host:port"
  std::string reason;     // the guard's text
};

class GuardProxy {
 public:
  using PolicySource = std::function<platform::outbound::Policy()>;

  // Listens on 127.0.0.1:`port` (0: a free port); throws std::runtime_error
  // when the port cannot be had. `policy` is asked for every request (from
  // the connection threads).
  explicit GuardProxy(PolicySource policy, int port = 0);
  ~GuardProxy();
  GuardProxy(const GuardProxy&) = delete;
  GuardProxy& operator=(const GuardProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", the browser's proxy setting.
  std::string address() const;
  // The sequence number of the latest refusal (0: none yet).
  std::uint64_t last_refusal() const;
  // The refusals after `seq`, oldest first (the latest 200 are kept).
  std::vector<RefusedRequest> refusals_after(std::uint64_t seq) const;
  // Whether a proxy of this process listens on `port`.
  static bool serving_here(int port);

 private:
  struct Conn;
  void accept_loop();
  void serve(Conn& conn);
  void refuse(Conn& conn, const std::string& target, const std::string& reason);
  void reap_finished();

  PolicySource policy_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::deque<RefusedRequest> refusals_;
  std::uint64_t refusal_seq_ = 0;
};

}  // namespace corvane::browser
