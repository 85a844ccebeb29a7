/*
 * Accepts connections on a loopback port, judges the request at the head of a connection and then
 * relays bytes between the client and the address the outbound guard approved. The acceptor thread
 * lists a connection and starts a thread for it; that thread reads the head, asks the guard,
 * connects and pumps both directions until they end. Refusals go into a bounded list under mu_,
 * where callers on other threads pick them up by sequence number. Shutdown depends on order: the
 * stop flag first, then the acceptor, then the open connections, so that none can be added while
 * they are being joined.
 */
#include "browser/stealth/guard_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>

#include "platform/logger.hpp"

namespace corvane::browser {

namespace outbound = platform::outbound;
using Clock = std::chrono::steady_clock;

namespace {

// Compared with the size of conns_, which still holds ended connections until they are reaped;
// accept_loop therefore reaps first. With 128 left after that, the next client gets a 503.
constexpr std::size_t kMaxConnections = 128;
// Bounds a request head and an answer head alike. read_head tests it before reading again, so its
// buffer can pass the limit by up to one 16384-byte chunk.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
constexpr std::size_t kKeptRefusals = 200;
constexpr int kHeadWaitMs = 120000;     // a request head, once connected
constexpr int kConnectWaitMs = 15000;   // the destination's answer to a connection
constexpr int kDrainWaitMs = 60000;     // the other side, after one side closed

// The ports the proxies of this process listen on. Needs no owner: which
// ports this process's own sockets hold is a fact of the process that every
// proxy, whoever made it, must see (like platform::outbound's protected ports).
std::mutex& serving_mu() {
  static std::mutex mu;
  return mu;
}
// Guarded by serving_mu(). A multiset, so that the destructor of one proxy takes out a single
// entry even if the same number is listed twice.
std::multiset<int>& serving_ports() {
  static std::multiset<int> ports;
  return ports;
}

std::shared_ptr<spdlog::logger> proxy_log() { return platform::get_logger("corvane.skills.browser_stealth"); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Milliseconds left until `deadline` (0 when past).
int left_ms(Clock::time_point deadline) {
  // Rounds down, so less than a millisecond counts as past. The result must not go negative,
  // because poll() takes a negative timeout as "wait without limit".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// Works on blocking and non-blocking descriptors alike, since MSG_DONTWAIT applies per call and
// the waiting is done by poll(). A false result may follow a partial write, so the data must not
// simply be sent again.
bool send_all_blocking(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would by
    // default end the whole process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int wait = left_ms(deadline);
      if (wait == 0 || ::poll(&p, 1, wait) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Best effort: a failed send is not reported. The five-second limit matters because accept_loop
// sends its 503 on the acceptor thread, where a client that does not read holds up new
// connections.
void reply(int fd, int code, const char* status, const std::string& body) {
  std::string text = "HTTP/1.1 " + std::to_string(code) + " " + status +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n" + body;
  send_all_blocking(fd, text, Clock::now() + std::chrono::seconds(5));
}

// Reads until the blank line that ends a head; `buf` keeps what came after.
std::optional<std::string> read_head(int fd, std::string& buf, Clock::time_point deadline) {
  // The deadline covers the whole head, so a client sending one byte at a time cannot stretch it.
  // A timeout, an oversized head, a closed peer and a read error all come back as nullopt.
  for (;;) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      return head;
    }
    if (buf.size() > kMaxHeadBytes) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int wait = left_ms(deadline);
    if (wait == 0 || ::poll(&p, 1, wait) <= 0) return std::nullopt;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Index 0 is the request or status line, which closing_head relies on when it starts at 1.
// "A\r\nB\r\n\r\n" gives "A" and "B"; the blank line ends the list.
std::vector<std::string> head_lines(const std::string& head) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The head with the hop-by-hop fields dropped and the connection closed after one exchange.
std::string closing_head(const std::vector<std::string>& lines, const std::string& first, bool response) {
  std::string out = first + "\r\n";
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string name = lower(lines[i].substr(0, lines[i].find(':')));
    // These fields concern the hop between browser and proxy. Passing on proxy-authorization would
    // hand the proxy's credentials to the destination.
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "proxy-authorization")
      continue;
    out += lines[i] + "\r\n";
  }
  out += response ? "Connection: close\r\nProxy-Connection: close\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

// In "HTTP/1.1 200 OK" the space is at index 8, so the three characters from 9 give 200. An
// unreadable line gives 0, which take_answer handles as a final answer, not an interim one.
int status_of(const std::string& status_line) {
  auto sp = status_line.find(' ');
  if (sp == std::string::npos) return 0;
  try {
    return std::stoi(status_line.substr(sp + 1, 3));
  } catch (const std::exception&) {
    return 0;
  }
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Held by conns_ and by the connection thread's own lambda, so it outlives whichever lets go
// first. The thread must be joined before the last reference goes, because destroying a joinable
// std::thread terminates the process.
struct GuardProxy::Conn {
  std::mutex mu;  // the descriptors: closed by the serving thread, shut down by the destructor
  int client = -1;
  int upstream = -1;
  std::thread thread;
  std::atomic<bool> done{false};

  // Shuts down without closing: the serving thread may be using the descriptors, and a closed
  // number could be reused under it. The shutdown wakes a poll() or recv() waiting on a connected
  // socket.
  void shut_down() {
    std::lock_guard<std::mutex> lk(mu);
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
  }
  void close_all() {
    std::lock_guard<std::mutex> lk(mu);
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
    // Reset under the same lock, so a later shut_down() cannot hit an unrelated descriptor that
    // was given the same number.
    client = upstream = -1;
  }
};

GuardProxy::GuardProxy(PolicySource policy, int port) : policy_(std::move(policy)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("Cannot open the browser's guard proxy: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    // Read before close(), which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("Cannot listen on 127.0.0.1:" + std::to_string(port) +
                             " for the browser's guard proxy: " + why);
  }
  // With port 0 the kernel picks the port, so the real number is read back before it is protected,
  // registered and given out by port().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // A page must not reach the proxy itself through the proxy.
  outbound::protect_port(static_cast<std::uint16_t>(port_));
  {
    std::lock_guard<std::mutex> lk(serving_mu());
    serving_ports().insert(port_);
  }
  // Started last, because the loop uses the listening socket set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

GuardProxy::~GuardProxy() {
  {
    std::lock_guard<std::mutex> lk(serving_mu());
    if (auto it = serving_ports().find(port_); it != serving_ports().end()) serving_ports().erase(it);
  }
  // Set before the shutdown below, so that when accept4 fails because of it the acceptor sees the
  // flag and leaves its loop.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  // Taken out under the lock but joined outside it: a connection thread inside refuse() needs mu_,
  // and joining it while holding that mutex would deadlock.
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    conns.swap(conns_);
  }
  // Every connection is shut down before the first join, so they wind down side by side, not one
  // after another.
  for (auto& c : conns) c->shut_down();
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
  outbound::release_port(static_cast<std::uint16_t>(port_));
}

bool GuardProxy::serving_here(int port) {
  std::lock_guard<std::mutex> lk(serving_mu());
  return serving_ports().count(port) > 0;
}

std::string GuardProxy::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::uint64_t GuardProxy::last_refusal() const {
  std::lock_guard<std::mutex> lk(mu_);
  return refusal_seq_;
}

// A caller notes last_refusal() before an action and asks afterwards. If it noted 7 and two
// requests were refused since, entries 8 and 9 come back.
std::vector<RefusedRequest> GuardProxy::refusals_after(std::uint64_t seq) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<RefusedRequest> out;
  for (const auto& r : refusals_)
    if (r.seq > seq) out.push_back(r);
  return out;
}

// Joins threads that have set done, which they do as their last step, so a join here is short. It
// runs on the acceptor thread, outside mu_, so readers of the refusals do not wait for it.
void GuardProxy::reap_finished() {
  std::list<std::shared_ptr<Conn>> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done) {
        finished.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished)
    if (c->thread.joinable()) c->thread.join();
}

void GuardProxy::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      // Out of descriptors or memory, accept4 would fail again at once; the pause keeps the loop
      // from spinning until something is freed.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        reap_finished();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    reap_finished();
    auto conn = std::make_shared<Conn>();
    conn->client = fd;
    // Held until the thread is stored in conn->thread, so the entry in conns_ is complete before
    // others can look at the list.
    std::unique_lock<std::mutex> lk(mu_);
    if (conns_.size() >= kMaxConnections) {
      lk.unlock();
      reply(fd, 503, "Service Unavailable", "Too many connections");
      ::close(fd);
      continue;
    }
    conns_.push_back(conn);
    conn->thread = std::thread([this, conn] {
      try {
        serve(*conn);
      } catch (const std::exception& e) {
        proxy_log()->warn("Guard proxy connection failed: {}", e.what());
      }
      conn->close_all();
      conn->done = true;
    });
  }
}

// Recorded before the 403 is sent, so once the browser sees the failure the refusal can already be
// read. mu_ is released before logging and the possibly slow reply.
void GuardProxy::refuse(Conn& conn, const std::string& target, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    refusals_.push_back(RefusedRequest{++refusal_seq_, target, reason});
    while (refusals_.size() > kKeptRefusals) refusals_.pop_front();
  }
  proxy_log()->warn("The browser's request to {} was refused: {}", target, reason);
  reply(conn.client, 403, "Forbidden", "Refused by the outbound guard: " + reason);
}

// Returns freely at any point: the thread that calls it closes both descriptors afterwards, also
// when an exception leaves here.
void GuardProxy::serve(Conn& conn) {
  const int client = conn.client;
  std::string pending;
  auto head = read_head(client, pending, Clock::now() + std::chrono::milliseconds(kHeadWaitMs));
  if (!head) return;
  const auto lines = head_lines(*head);
  if (lines.empty()) return;
  // "METHOD target HTTP/1.1"
  const std::string& request_line = lines[0];
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) {
    reply(client, 400, "Bad Request", "Not a proxy request");
    return;
  }
  const std::string method = request_line.substr(0, sp1);
  const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = request_line.substr(sp2 + 1);
  const bool tunnel = method == "CONNECT";

  std::optional<outbound::UrlTarget> parsed;
  std::string shown, origin_form;
  if (tunnel) {
    // The scheme and slash are added just so the URL parser can split "host:port"; the tunnel's
    // bytes are not interpreted.
    parsed = outbound::parse_target("https://" + target + "/");
    shown = target;
  } else if (lower(target.substr(0, 7)) == "http://") {
    parsed = outbound::parse_target(target);
    shown = parsed ? parsed->url : target;
    const auto path = target.find_first_of("/?#", 7);
    origin_form = path == std::string::npos ? "/" : target.substr(path);
    if (origin_form[0] != '/') origin_form = "/" + origin_form;
    if (auto hash = origin_form.find('#'); hash != std::string::npos) origin_form.resize(hash);
  }
  if (!parsed || parsed->host.empty() || parsed->port == 0) {
    reply(client, 400, "Bad Request", "Only http:// requests and CONNECT tunnels pass this proxy");
    return;
  }

  const outbound::Policy policy = policy_ ? policy_() : outbound::Policy();
  const outbound::Verdict verdict = outbound::check_host(parsed->host, parsed->port, policy);
  if (verdict.refused()) {
    refuse(conn, shown, verdict.message);
    return;
  }
  if (!verdict.allowed()) {
    reply(client, 502, "Bad Gateway", verdict.message);
    return;
  }

  // Connected to the checked address, never to a second lookup of the name.
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  if (verdict.address.family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(parsed->port);
    std::memcpy(&a->sin6_addr, verdict.address.bytes.data(), 16);
    ss_len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(parsed->port);
    std::memcpy(&a->sin_addr, verdict.address.bytes.data(), 4);
    ss_len = sizeof(sockaddr_in);
  }
  int upstream = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (upstream < 0) {
    reply(client, 502, "Bad Gateway", "Cannot open a connection");
    return;
  }
  {
    // Registered before the stop check: the destructor sets stopping_ before it walks the
    // connections, so either it finds this descriptor or the check below sees the flag.
    std::lock_guard<std::mutex> lk(conn.mu);
    conn.upstream = upstream;
  }
  if (stopping_) return;
  int rc = ::connect(upstream, reinterpret_cast<sockaddr*>(&ss), ss_len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{upstream, POLLOUT, 0};
    rc = ::poll(&p, 1, kConnectWaitMs) == 1 ? 0 : -1;
    int err = 0;
    socklen_t elen = sizeof err;
    // A finished non-blocking connect reports writable on failure too; SO_ERROR tells the two
    // apart.
    if (rc == 0 && (::getsockopt(upstream, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0)) rc = -1;
  }
  if (rc != 0) {
    reply(client, 502, "Bad Gateway", "Cannot connect to " + shown);
    return;
  }

  set_nonblocking(client);
  // The two directions: what the browser sends and what comes back. A
  // plain request's answer has its head rewritten (connection closed after
  // it); 1xx interim heads pass as they are.
  std::string to_upstream, to_client;
  bool answer_head_done = tunnel;
  std::string answer_head;
  if (tunnel) {
    to_client = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Bytes the client sent right behind its CONNECT head were read along with it and belong to
    // the tunnel, so they go first.
    to_upstream = std::move(pending);
  } else {
    to_upstream = closing_head(lines, method + " " + origin_form + " " + version, false) + pending;
  }
  bool client_eof = false, upstream_eof = false, client_shut = false, upstream_shut = false;
  std::optional<Clock::time_point> drain_deadline;
  char chunk[65536];

  // Gathers bytes until the final head is complete, then passes the rest through untouched. A "100
  // Continue" followed by a "200" in one chunk takes two rounds: the first head is forwarded as it
  // is, the second is rewritten. False means the head outgrew its limit.
  auto take_answer = [&](const char* data, std::size_t n) -> bool {
    if (answer_head_done) {
      to_client.append(data, n);
      return true;
    }
    answer_head.append(data, n);
    for (;;) {
      const auto end = answer_head.find("\r\n\r\n");
      if (end == std::string::npos) return answer_head.size() <= kMaxHeadBytes;
      const std::string one = answer_head.substr(0, end + 4);
      answer_head.erase(0, end + 4);
      const auto answer_lines = head_lines(one);
      const int code = answer_lines.empty() ? 0 : status_of(answer_lines[0]);
      if (code >= 100 && code < 200) {
        to_client += one;  // interim (or 101, after which the bytes are the upgraded stream's)
        if (code != 101) continue;
      } else {
        to_client += closing_head(answer_lines, answer_lines.empty() ? std::string() : answer_lines[0], true);
      }
      answer_head_done = true;
      to_client += answer_head;
      answer_head.clear();
      return true;
    }
  };

  for (;;) {
    if (stopping_) return;
    // A side's end is passed on after its last buffered bytes have gone out, as a half-close, so
    // the opposite direction can still finish.
    if (client_eof && to_upstream.empty() && !upstream_shut) {
      ::shutdown(upstream, SHUT_WR);
      upstream_shut = true;
    }
    if (upstream_eof && to_client.empty() && !client_shut) {
      ::shutdown(client, SHUT_WR);
      client_shut = true;
    }
    if (client_shut && upstream_shut) return;
    // Set once and not renewed by traffic: after the first side closes, the rest has 60 seconds in
    // total.
    if ((client_eof || upstream_eof) && !drain_deadline)
      drain_deadline = Clock::now() + std::chrono::milliseconds(kDrainWaitMs);
    pollfd p[2] = {{client, 0, 0}, {upstream, 0, 0}};
    // A side is asked for input when the buffer towards the other is empty. A slow receiver thus
    // slows the sender down and memory does not grow with the transfer.
    if (!client_eof && to_upstream.empty()) p[0].events |= POLLIN;
    if (!to_client.empty()) p[0].events |= POLLOUT;
    if (!upstream_eof && to_client.empty()) p[1].events |= POLLIN;
    if (!to_upstream.empty()) p[1].events |= POLLOUT;
    // A side with nothing left to do is left out (a closed socket would wake the wait at once).
    for (auto& one : p)
      if (one.events == 0) one.fd = -1;
    // With both sides open there is no time limit, so an idle tunnel stays up; the destructor's
    // shutdown wakes this wait.
    const int wait = drain_deadline ? left_ms(*drain_deadline) : -1;
    if (drain_deadline && wait == 0) return;
    const int ready = ::poll(p, 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if ((p[0].revents & POLLNVAL) || (p[1].revents & POLLNVAL)) return;
    // Reads
    if (!client_eof && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n > 0) to_upstream.append(chunk, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        if (n < 0) return;
        client_eof = true;
        if (!tunnel) return;  // the browser is done with this one request
      }
    }
    if (!upstream_eof && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(upstream, chunk, sizeof chunk, 0);
      if (n > 0) {
        if (!take_answer(chunk, static_cast<std::size_t>(n))) {
          reply(client, 502, "Bad Gateway", "The answer's head is too long");
          return;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // An end before the answer's head is complete cannot be relayed as an answer. The 502 is
        // sent when nothing is queued for the client, so it does not cut into bytes still waiting.
        if (n < 0 || !answer_head_done) {
          if (!answer_head_done && to_client.empty()) reply(client, 502, "Bad Gateway", "No answer from " + shown);
          return;
        }
        upstream_eof = true;
      }
    }
    // Writes
    auto flush = [&](int fd, std::string& out) -> bool {
      if (out.empty()) return true;
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.erase(0, static_cast<std::size_t>(n));
        return true;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    };
    if ((p[0].revents & POLLOUT) && !flush(client, to_client)) return;
    if ((p[1].revents & POLLOUT) && !flush(upstream, to_upstream)) return;
  }
}

}  // namespace corvane::browser
