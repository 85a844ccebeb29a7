// Listeners and connections of the HTTP server (Beast). Each connection is one
// coroutine that reads a request header, lets the header filter refuse it,
// reads the body under the size cap, runs the handler and writes the answer,
// as long as the client keeps the connection alive.
#include "platform/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "platform/async.hpp"
#include "platform/http_server_upgrade.hpp"
#include "platform/http_server_util.hpp"
#include "platform/json_response.hpp"

namespace corvane::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_address(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {
    error_code ec;
    auto remote = stream.socket().remote_endpoint(ec);
    if (!ec) {
      remote_address = endpoint_address(remote);
      remote_port = remote.port();
    }
    auto local = stream.socket().local_endpoint(ec);
    if (!ec) {
      local_address = endpoint_address(local);
      local_port = local.port();
    }
  }
  beast::tcp_stream stream;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  std::string local_address;
  std::uint16_t local_port = 0;
  std::uint64_t seq = 0;   // order of acceptance
  bool loopback = false;
  // Whose share of places it takes: its address, or one shared key for every
  // loopback address (127.0.0.0/8 and ::1 are all this machine).
  std::string share;
  bool counted = false;    // counted in the per-address table
  bool busy = false;       // between a request's header and the end of its answer
  bool streaming = false;  // a streamed body is being produced
  bool gone = false;       // the client left (or the server dropped it) mid-stream
  std::function<void()> on_gone;

  void mark_gone() {
    if (gone) return;
    gone = true;
    if (on_gone) {
      auto cb = std::move(on_gone);
      on_gone = nullptr;
      cb();
    }
  }
  void close() {
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

// Writes each piece as a chunk, or as it is when the body ends with the
// connection (HTTP/1.0 clients know no chunks).
class ChunkSink final : public StreamSink {
 public:
  ChunkSink(std::shared_ptr<Connection> c, std::chrono::seconds write_timeout, bool chunked)
      : c_(std::move(c)), write_timeout_(write_timeout), chunked_(chunked) {}

  Task<bool> write(std::string data) override {
    if (c_->gone) co_return false;
    if (data.empty()) co_return true;
    c_->stream.expires_after(write_timeout_);
    error_code ec;
    if (chunked_) {
      auto [e, n] = co_await asio::async_write(c_->stream, bhttp::make_chunk(asio::buffer(data)), kTuple);
      ec = e;
    } else {
      auto [e, n] = co_await asio::async_write(c_->stream, asio::buffer(data), kTuple);
      ec = e;
    }
    c_->stream.expires_never();
    if (ec) {
      c_->mark_gone();
      co_return false;
    }
    co_return true;
  }
  bool gone() const override { return c_->gone; }
  void on_gone(std::function<void()> callback) override {
    if (c_->gone) {
      if (callback) callback();
      return;
    }
    c_->on_gone = std::move(callback);
  }

 private:
  std::shared_ptr<Connection> c_;
  std::chrono::seconds write_timeout_;
  bool chunked_;
};

// The request line is longer than the URL limit: the header overflowed
// because of the target, not because of its fields.
bool request_line_too_long(std::string_view head, std::size_t url_limit) {
  auto eol = head.find('\n');
  return (eol == std::string_view::npos ? head.size() : eol) > url_limit;
}

std::size_t open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(rl.rlim_cur);
}

// A request body over the limit: told in JSON, as every other error.
ServerResponse body_too_large(std::string message) {
  Json body = Json::object();
  body["error"] = std::move(message);
  return json_response(body, 413);
}

// What a caller past the connection cap is told: JSON, as every other error.
constexpr std::string_view kBusyBody = R"({"error": "Service Unavailable: too many connections, try again shortly"})";

const std::string& busy_answer() {
  static const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
      std::to_string(kBusyBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBusyBody);
  return answer;
}

// Sends a last answer on a connection about to be dropped, without waiting.
void refuse_now(tcp::socket& sock) {
  const std::string& kBusy = busy_answer();
  error_code ec;
  sock.non_blocking(true, ec);
  sock.write_some(asio::buffer(kBusy), ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// A closed connection shows as an error or end of data; anything readable
// means the client sent more (a pipelined request) and the watch ends.
Task<void> watch_peer(std::shared_ptr<Connection> c) {
  auto [ec] = co_await c->stream.socket().async_wait(tcp::socket::wait_read, kTuple);
  if (!c->streaming) co_return;
  if (ec) {
    if (ec != asio::error::operation_aborted) c->mark_gone();
    co_return;
  }
  char b = 0;
  error_code rec;
  std::size_t n = c->stream.socket().receive(asio::buffer(&b, 1), tcp::socket::message_peek, rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again) co_return;
  if (rec || n == 0) c->mark_gone();
}

// Owns the function for as long as the coroutine it returns runs.
Task<void> run_upgrade(std::function<Task<void>(UpgradedConnection)> fn, UpgradedConnection conn) {
  try {
    co_await fn(std::move(conn));
  } catch (...) {
    // The handler owns its connection; its failure ends that connection only, never the server.
  }
}

template <class Body>
void copy_headers(bhttp::response<Body>& res, const ServerResponse& r) {
  for (const auto& [k, v] : r.headers) res.insert(k, v);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& c, Handler h, HttpServerOptions o) : ctx(c), handler(std::move(h)), opts(o) {}

  struct Listener {
    explicit Listener(asio::io_context& ctx) : acceptor(ctx) {}
    tcp::acceptor acceptor;
    std::string address;
    std::uint16_t port = 0;
    bool accepting = false;
  };

  asio::io_context& ctx;
  Handler handler;
  HeaderFilter filter;
  HttpServerOptions opts;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::set<std::shared_ptr<Connection>> conns;
  std::map<std::string, std::size_t> per_address;  // open connections (upgraded ones too) by share
  std::size_t upgraded = 0;                        // upgraded connections still held by their code
  std::map<std::string, std::size_t> upgraded_per_address;
  std::uint64_t next_seq = 0;
  std::size_t lingering = 0;  // refused connections still being read away
  static constexpr std::size_t kMaxLingering = 64;
  bool started = false;
  bool stopping = false;

  void begin_accept(Listener& l) {
    if (l.accepting) return;
    l.accepting = true;
    asio::co_spawn(ctx, accept_loop(shared_from_this(), &l), asio::detached);
  }

  static Task<void> accept_loop(std::shared_ptr<Impl> self, Listener* l) {
    asio::steady_timer backoff(self->ctx);
    for (;;) {
      auto [ec, sock] = co_await l->acceptor.async_accept(kTuple);
      if (self->stopping || !l->acceptor.is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait a little instead of spinning.
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(kTuple);
        continue;
      }
      error_code oec;
      sock.set_option(tcp::no_delay(true), oec);
      auto conn = std::make_shared<Connection>(std::move(sock));
      if (!self->admit(*conn)) {
        // The caller's request may already be waiting unread: a socket closed
        // over unread bytes resets, and the reset can reach the caller before
        // the answer does. So the answer goes out, the sending side closes,
        // and what the caller sent is read away before the socket goes.
        if (self->lingering < kMaxLingering) {
          ++self->lingering;
          asio::co_spawn(self->ctx, refuse_busy(self, conn), asio::detached);
        } else {
          refuse_now(conn->stream.socket());
        }
        continue;
      }
      self->conns.insert(conn);
      asio::co_spawn(self->ctx, session(self, conn), asio::detached);
    }
  }

  // Answers 503 to a caller past the connection cap and reads what it sent
  // (at most 64 KB, for at most two seconds) before closing.
  static Task<void> refuse_busy(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    const std::string& kBusy = busy_answer();
    c->stream.expires_after(std::chrono::seconds(2));
    auto [we, wn] = co_await asio::async_write(c->stream, asio::buffer(kBusy), kTuple);
    if (!we) {
      error_code ec;
      c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      char sink[4096];
      for (std::size_t read = 0; read < 64 * 1024;) {
        auto [re, rn] = co_await c->stream.async_read_some(asio::buffer(sink), kTuple);
        if (re) break;
        read += rn;
      }
    }
    c->close();
    --self->lingering;
  }

  std::size_t connection_limit() const {
    if (opts.max_connections) return opts.max_connections;
    // Descriptors for files, databases and child processes stay free.
    std::size_t fds = open_file_limit();
    return fds > 256 ? fds - 128 : std::max<std::size_t>(fds / 2, 16);
  }

  // Places taken: one per connection, two per upgraded one.
  std::size_t places() const { return conns.size() + 2 * upgraded; }

  std::size_t places_for(const Connection& c) const {
    const std::size_t limit = connection_limit();
    return c.loopback ? limit : limit - std::min(opts.loopback_reserve, limit / 2);
  }

  // Closes the oldest connection of the share that is not in a request.
  bool evict_idle(const std::string& share) {
    std::shared_ptr<Connection> oldest;
    for (const auto& c : conns)
      if (c->counted && !c->busy && c->share == share && (!oldest || c->seq < oldest->seq)) oldest = c;
    if (!oldest) return false;
    oldest->mark_gone();
    oldest->close();
    forget(*oldest);
    conns.erase(oldest);
    return true;
  }

  // Whether one more connection from this peer fits: remote peers leave the
  // reserve to loopback callers, and each address holds a bounded share.
  bool admit(Connection& c) {
    c.loopback = http::is_loopback_address(c.remote_address);
    // One caller on this machine can pick any of 127.0.0.0/8 as its source:
    // counted apart, each would hold a full share.
    c.share = c.loopback ? std::string("loopback") : c.remote_address;
    c.seq = ++next_seq;
    auto held = per_address.find(c.share);
    if (held != per_address.end() && held->second >= opts.per_address_limit && !evict_idle(c.share))
      return false;
    if (places() >= places_for(c)) return false;
    ++per_address[c.share];
    c.counted = true;
    return true;
  }

  void forget(Connection& c) {
    if (!c.counted) return;
    c.counted = false;
    auto it = per_address.find(c.share);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }

  // Whether this connection may turn into an upgraded one (one more place).
  bool admit_upgrade(const Connection& c) const {
    auto it = upgraded_per_address.find(c.share);
    if (it != upgraded_per_address.end() && it->second >= opts.per_address_upgrade_limit) return false;
    if (2 * (upgraded + 1) > connection_limit() / 2) return false;
    return places() + 1 <= places_for(c);
  }

  // The places of an upgraded connection, given back when its code lets go.
  struct UpgradeSlot {
    std::weak_ptr<Impl> server;
    std::string address;
    ~UpgradeSlot() {
      auto self = server.lock();
      if (!self) return;
      --self->upgraded;
      for (auto* table : {&self->upgraded_per_address, &self->per_address}) {
        auto it = table->find(address);
        if (it != table->end() && --it->second == 0) table->erase(it);
      }
    }
  };

  std::shared_ptr<void> hand_over(Connection& c) {
    // Still counted for its address; now as an upgraded connection.
    c.counted = false;
    ++upgraded;
    ++upgraded_per_address[c.share];
    auto slot = std::make_shared<UpgradeSlot>();
    slot->server = weak_from_this();
    slot->address = c.share;
    return slot;
  }

  static ServerRequest make_request(const bhttp::request_header<>& h, Connection& c) {
    ServerRequest r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    std::string_view t = r.target;
    // Absolute-form targets ("http://host/path") are reduced to their path.
    if (auto sep = t.find("://"); sep != std::string_view::npos && !t.starts_with("/")) {
      auto slash = t.find('/', sep + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    r.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
    if (auto hash = r.query.find('#'); hash != std::string::npos) r.query.resize(hash);
    r.version = h.version();
    r.headers.reserve(8);
    for (const auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.remote_address = c.remote_address;
    r.remote_port = c.remote_port;
    r.local_address = c.local_address;
    r.local_port = c.local_port;
    return r;
  }

  Task<bool> write_plain(Connection& c, ServerResponse& r, bool head, bool keep_alive, unsigned version) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
    copy_headers(res, r);
    res.keep_alive(keep_alive);
    res.body() = std::move(r.body);
    res.prepare_payload();
    c.stream.expires_after(opts.write_timeout);
    error_code ec;
    if (head) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      auto [e, n] = co_await bhttp::async_write_header(c.stream, sr, kTuple);
      ec = e;
    } else {
      auto [e, n] = co_await bhttp::async_write(c.stream, res, kTuple);
      ec = e;
    }
    co_return !ec;
  }

  Task<bool> write_file(Connection& c, ServerResponse& r, bool head, bool keep_alive, unsigned version) {
    bhttp::response<bhttp::file_body> res{static_cast<bhttp::status>(r.status), version};
    error_code ec;
    res.body().open(r.file->c_str(), beast::file_mode::scan, ec);
    if (ec) {
      ServerResponse nf = ServerResponse::text("404: Not Found", 404);
      co_return co_await write_plain(c, nf, head, keep_alive, version);
    }
    copy_headers(res, r);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    c.stream.expires_after(opts.write_timeout);
    if (head) {
      bhttp::response_serializer<bhttp::file_body> sr{res};
      auto [e, n] = co_await bhttp::async_write_header(c.stream, sr, kTuple);
      ec = e;
    } else {
      auto [e, n] = co_await bhttp::async_write(c.stream, res, kTuple);
      ec = e;
    }
    co_return !ec;
  }

  Task<bool> write_stream(std::shared_ptr<Connection> c, ServerResponse& r, bool head, bool keep_alive,
                          unsigned version) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), version};
    copy_headers(res, r);
    res.keep_alive(keep_alive);
    if (head) {
      res.content_length(0);
      c->stream.expires_after(opts.write_timeout);
      auto [e, n] = co_await bhttp::async_write(c->stream, res, kTuple);
      co_return !e;
    }
    // HTTP/1.0 has no chunks: the body runs until the connection closes.
    const bool chunked = version >= 11;
    if (chunked) {
      res.chunked(true);
      // An event stream announces the open connection it relies on.
      auto conn_hdr = r.header("Connection");
      if (keep_alive && conn_hdr && http::iequals(*conn_hdr, "keep-alive")) res.set(bhttp::field::connection, "keep-alive");
    } else {
      res.keep_alive(false);
    }
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    c->stream.expires_after(opts.write_timeout);
    auto [e, n] = co_await bhttp::async_write_header(c->stream, sr, kTuple);
    c->stream.expires_never();
    if (e) co_return false;

    c->streaming = true;
    c->gone = false;
    asio::co_spawn(ctx, watch_peer(c), asio::detached);
    ChunkSink sink(c, opts.write_timeout, chunked);
    std::exception_ptr failure;
    try {
      co_await r.stream(sink);
    } catch (...) {
      failure = std::current_exception();
    }
    c->streaming = false;
    c->on_gone = nullptr;
    if (!c->gone) {
      error_code cec;
      c->stream.socket().cancel(cec);  // ends the peer watch
    }
    if (failure || c->gone) co_return false;  // a cut body cannot be finished properly
    if (!chunked) co_return false;            // closing the connection ends the body
    c->stream.expires_after(opts.write_timeout);
    auto [le, ln] = co_await asio::async_write(c->stream, bhttp::make_chunk_last(), kTuple);
    co_return !le;
  }

  Task<bool> write_response(std::shared_ptr<Connection> c, ServerResponse& r, bool head, bool keep_alive,
                            unsigned version) {
    if (r.stream) co_return co_await write_stream(c, r, head, keep_alive, version);
    if (r.file) co_return co_await write_file(*c, r, head, keep_alive, version);
    co_return co_await write_plain(*c, r, head, keep_alive, version);
  }

  static Task<void> session(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    try {
      co_await serve(self, c);
    } catch (...) {
      // A broken connection ends its own session only; the server keeps serving.
    }
    c->close();
    self->forget(*c);
    self->conns.erase(c);
  }

  // Answers a request the server itself refuses and ends the connection.
  static Task<void> refuse(std::shared_ptr<Impl> self, Connection& c, int status) {
    ServerResponse r = ServerResponse::text(std::to_string(status) + ": " + std::string(status_reason(status)), status);
    co_await self->write_plain(c, r, false, false, 11);
  }

  static constexpr std::size_t kLargeBody = 64 * 1024;

  static Task<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c) {
    const auto& opts = self->opts;
    beast::flat_buffer buf;
    for (;;) {
      c->busy = false;
      if (self->stopping) co_return;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
      parser.body_limit(boost::none);  // checked below, after the header filter
      if (buf.size() == 0) {
        // Idle between requests: the keep-alive time. Once a byte came, the
        // rest of the header has its own short deadline (slow senders).
        c->stream.expires_after(opts.keep_alive_timeout);
        auto [rec, rn] = co_await c->stream.async_read_some(buf.prepare(4096), kTuple);
        if (rec) co_return;
        buf.commit(rn);
      }
      c->stream.expires_after(opts.header_timeout);
      // The request line first: a target over the URL limit is told 414, not 431.
      for (;;) {
        std::string_view head(static_cast<const char*>(buf.data().data()), buf.size());
        if (head.find('\n') != std::string_view::npos) break;
        if (request_line_too_long(head, opts.url_limit)) {
          co_await refuse(self, *c, 414);
          co_return;
        }
        auto [rec, rn] = co_await c->stream.async_read_some(buf.prepare(4096), kTuple);
        if (rec) co_return;
        buf.commit(rn);
      }
      auto [ec, n] = co_await bhttp::async_read_header(c->stream, buf, parser, kTuple);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await refuse(self, *c, 431);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream &&
                   ec != bhttp::error::partial_message) {
          co_await refuse(self, *c, 400);
        }
        co_return;
      }
      c->busy = true;
      auto& header = parser.get();
      if (header.target().size() > opts.url_limit) {
        co_await refuse(self, *c, 414);
        co_return;
      }
      // HTTP/1.1 needs exactly one Host; a second one makes the target unclear.
      {
        const std::size_t hosts = header.count(bhttp::field::host);
        if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
          co_await refuse(self, *c, 400);
          co_return;
        }
      }
      ServerRequest req = make_request(header, *c);
      const bool head = header.method() == bhttp::verb::head;
      bool keep_alive = header.keep_alive();
      const unsigned version = header.version();

      std::optional<ServerResponse> res;
      if (self->filter) {
        res = self->filter(req);
        if (res && !parser.is_done()) keep_alive = false;  // the body stays unread
      }
      if (!res && !parser.is_done()) {
        auto length = parser.content_length();
        if (length && *length > opts.body_limit) {
          res = body_too_large("Maximum request body size " + std::to_string(opts.body_limit) +
                               " exceeded, actual body size " + std::to_string(*length));
          keep_alive = false;
        } else {
          parser.body_limit(opts.body_limit);
          auto expect = req.header("Expect");
          if (expect && http::iequals(*expect, "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            c->stream.expires_after(opts.write_timeout);
            auto [we, wn] = co_await asio::async_write(c->stream, asio::buffer(kContinue), kTuple);
            if (we) co_return;
          }
          // A deadline that a client sending at the minimum rate meets.
          auto allowed = opts.body_timeout + std::chrono::seconds(
                                                 (length ? *length : opts.body_limit) / std::max<std::size_t>(opts.body_min_rate, 1));
          c->stream.expires_after(std::min<std::chrono::seconds>(allowed, opts.request_timeout));
          // A large body is read in reads of the largest size the parser takes
          // (the buffer's room sets it: 4 KB otherwise, thousands of reads and
          // loop wake-ups for a pasted log or an upload); the room goes again
          // once the body is in, so an idle connection holds no more.
          const bool large = !length || *length >= kLargeBody;
          if (large) buf.reserve(kLargeBody);
          auto [bec, bn] = co_await bhttp::async_read(c->stream, buf, parser, kTuple);
          if (large) buf.shrink_to_fit();
          if (bec == bhttp::error::body_limit) {
            res = body_too_large("Maximum request body size " + std::to_string(opts.body_limit) + " exceeded");
            keep_alive = false;
          } else if (bec) {
            // A malformed body (bad chunk framing) gets its answer; a client
            // that left or stalled gets none.
            if (bec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
                bec != bhttp::error::end_of_stream && bec != bhttp::error::partial_message)
              co_await refuse(self, *c, 400);
            co_return;
          }
        }
      }
      c->stream.expires_never();
      if (!res) {
        req.body = std::move(parser.get().body());
        if (!self->handler) co_return;
        try {
          res = co_await self->handler(req);
        } catch (const HttpError& e) {
          res = e.response;
        } catch (const boost::system::system_error& e) {
          if (e.code() == asio::error::operation_aborted) co_return;
          res = ServerResponse::text("500 Internal Server Error\n\nServer got itself in trouble", 500);
        } catch (...) {
          res = ServerResponse::text("500 Internal Server Error\n\nServer got itself in trouble", 500);
        }
        // The handler has answered: a large body is freed off the loop, and
        // not held while a streamed answer runs.
        free_text_on_pool(req.body);
      }
      if (res->upgrade && (self->stopping || !self->admit_upgrade(*c))) {
        res = json_text_response(std::string(kBusyBody), 503);
        keep_alive = false;
      }
      if (res->upgrade) {
        // The new protocol's code owns the socket from here on.
        auto impl = std::make_shared<UpgradedConnection::Impl>(c->stream.release_socket());
        impl->buffer = std::move(buf);
        impl->request = parser.release();
        impl->slot = self->hand_over(*c);
        self->conns.erase(c);
        asio::co_spawn(self->ctx, run_upgrade(std::move(res->upgrade), UpgradedConnection(std::move(impl))),
                       asio::detached);
        co_return;
      }
      if (self->stopping || res->close) keep_alive = false;
      bool ok = co_await self->write_response(c, *res, head, keep_alive, version);
      if (!ok || !keep_alive) co_return;
    }
  }

  void close_all() {
    for (auto& l : listeners) {
      error_code ec;
      l->acceptor.close(ec);
    }
    for (auto& c : conns) {
      c->mark_gone();
      c->close();
    }
  }
};

HttpServer::HttpServer(asio::io_context& ctx, Handler handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(ctx, std::move(handler), options)) {}

HttpServer::~HttpServer() {
  impl_->stopping = true;
  impl_->handler = nullptr;
  impl_->filter = nullptr;
  impl_->close_all();
}

void HttpServer::set_header_filter(HeaderFilter filter) { impl_->filter = std::move(filter); }

std::uint16_t HttpServer::listen(const std::string& address, std::uint16_t port) {
  error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) throw std::system_error(EINVAL, std::generic_category(), "invalid listen address " + address);
  tcp::endpoint ep(ip, port);
  auto l = std::make_unique<Impl::Listener>(impl_->ctx);
  auto fail = [&](const char* step) {
    throw std::system_error(ec.value(), std::system_category(),
                            std::string(step) + " " + address + ":" + std::to_string(port));
  };
  l->acceptor.open(ep.protocol(), ec);
  if (ec) fail("open");
  if (ip.is_v6()) {
    l->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (ec) fail("setsockopt");
  }
  l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) fail("setsockopt");
  l->acceptor.bind(ep, ec);
  if (ec) fail("bind");
  l->acceptor.listen(impl_->opts.backlog, ec);
  if (ec) fail("listen");
  l->address = address;
  l->port = l->acceptor.local_endpoint(ec).port();
  std::uint16_t bound = l->port;
  impl_->listeners.push_back(std::move(l));
  if (impl_->started && !impl_->stopping) impl_->begin_accept(*impl_->listeners.back());
  return bound;
}

void HttpServer::start() {
  impl_->started = true;
  for (auto& l : impl_->listeners) impl_->begin_accept(*l);
}

Task<void> HttpServer::stop() {
  auto self = impl_;
  self->stopping = true;
  for (auto& l : self->listeners) {
    error_code ec;
    l->acceptor.close(ec);
  }
  // Idle keep-alive connections go at once; busy ones may finish their answer.
  std::vector<std::shared_ptr<Connection>> idle;
  for (auto& c : self->conns)
    if (!c->busy) idle.push_back(c);
  for (auto& c : idle) c->close();

  asio::steady_timer timer(self->ctx);
  auto deadline = std::chrono::steady_clock::now() + self->opts.shutdown_grace;
  while (!self->conns.empty() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
  }
  self->close_all();
  for (int i = 0; i < 200 && !self->conns.empty(); ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(kTuple);
  }
}

std::vector<std::pair<std::string, std::uint16_t>> HttpServer::endpoints() const {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  for (const auto& l : impl_->listeners) out.emplace_back(l->address, l->port);
  return out;
}

std::size_t HttpServer::connection_count() const { return impl_->conns.size() + impl_->upgraded; }

std::size_t HttpServer::connection_limit() const { return impl_->connection_limit(); }

bool HttpServer::running() const { return impl_->started && !impl_->stopping; }

}  // namespace corvane::platform
