/*
 * Runs a small HTTP server on its own thread so tests can script replies and inspect what a client
 * sent. Each accepted connection gets a session coroutine that reads a request, records it, lets
 * dispatch pick a handler and has respond write the FakeResponse, looping while the connection
 * stays alive. Replies can be plain, chunked, fed live through FakeStreamFeed, delayed, cut short
 * or left hanging. Test threads and the server thread meet at Impl::mutex, and a condition
 * variable wakes the waiting calls. Call start before asking for a URL, because the port is known
 * only then; a stopped server cannot be started again.
 */
#include "support/fake_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <variant>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace corvane::test {

namespace {

// Makes asynchronous calls return the error code as a value instead of throwing, so a client that
// disconnects is handled as an ordinary outcome.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header names compare without regard to case, and the first match wins when a name is repeated.
std::optional<std::string> find(const FakeHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns + into a space and %XX into its byte; a % without two hex digits after it is kept as it
// stands. So a%2Fb+c gives a/b c, and 100% stays 100%.
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// `key=value; key2="quoted"` parameters of a header value, keys lower-cased.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // pos may equal the size after a trailing semicolon; substr then gives an empty item, which has
  // no = and is skipped.
  while (pos <= value.size()) {
    std::size_t semi = value.find(';', pos);
    std::string_view item = trim(value.substr(pos, semi == std::string_view::npos ? semi : semi - pos));
    auto eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string key(trim(item.substr(0, eq)));
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view v = trim(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(std::move(key), std::string(v));
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return out;
}

std::optional<std::string> param(const std::vector<std::pair<std::string, std::string>>& params,
                                 std::string_view key) {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return std::nullopt;
}

}  // namespace

// --- RecordedRequest ----------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find(headers, name); }

// Decodes each key before comparing and returns the first match. With a=1&b the name b gives an
// empty string, while c gives nullopt.
std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    auto eq = item.find('=');
    if (url_decode(item.substr(0, eq)) == name)
      return eq == std::string_view::npos ? std::string() : url_decode(item.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Json RecordedRequest::json() const { return Json::parse(body); }

// Walks the body from one boundary to the next. A request of another type gives an empty list, and
// a body that breaks off gives the parts completed before the break.
std::vector<RecordedPart> RecordedRequest::multipart() const {
  std::vector<RecordedPart> parts;
  auto type = header("Content-Type");
  if (!type || type->find("multipart/") == std::string::npos) return parts;
  auto boundary = param(header_params(*type), "boundary");
  if (!boundary || boundary->empty()) return parts;
  const std::string delim = "--" + *boundary;
  std::size_t pos = body.find(delim);
  if (pos == std::string::npos) return parts;
  pos += delim.size();
  // pos sits just after a boundary here; two dashes at that point mark the closing one.
  while (pos < body.size() && body.compare(pos, 2, "--") != 0) {
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    RecordedPart part;
    std::string_view head(body.data() + pos, head_end - pos);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        part.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      if (eol == std::string_view::npos) break;
      head.remove_prefix(eol + 2);
    }
    std::size_t data_start = head_end + 4;
    // The line break in front of a boundary belongs to the boundary, so it is searched for
    // together with it and left out of the data. Line breaks inside the data survive.
    std::size_t next = body.find("\r\n" + delim, data_start);
    if (next == std::string::npos) break;
    part.data = body.substr(data_start, next - data_start);
    if (auto cd = find(part.headers, "Content-Disposition")) {
      auto params = header_params(*cd);
      part.name = param(params, "name").value_or("");
      part.filename = param(params, "filename").value_or("");
    }
    part.content_type = find(part.headers, "Content-Type").value_or("");
    parts.push_back(std::move(part));
    // Steps over the two bytes of the line break and the boundary, which puts pos back where the
    // loop expects it.
    pos = next + 2 + delim.size();
  }
  return parts;
}

// --- FakeStreamFeed -------------------------------------------------------------

void FakeStreamFeed::push(std::string chunk) {
  std::lock_guard lock(mutex_);
  chunks_.push_back(std::move(chunk));
  // exchange empties waker_ before the call, so a stored waker fires at most once. It runs with
  // mutex_ held, so a waker should post work, as the one from send_chunks does, and not call the
  // feed.
  if (waker_) std::exchange(waker_, nullptr)();
}

void FakeStreamFeed::push_sse(std::string_view payload) { push(FakeResponse::sse_frame(payload)); }

// Chunks already queued are still sent, because next looks at the queue before the flags.
void FakeStreamFeed::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  if (waker_) std::exchange(waker_, nullptr)();
}

void FakeStreamFeed::cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
  if (waker_) std::exchange(waker_, nullptr)();
}

// Hands out queued chunks first, then a cut, then a normal end. Storing the waker under the same
// lock that found the queue empty means a push cannot slip in between and go unnoticed.
FakeStreamFeed::Next FakeStreamFeed::next(std::string& chunk, std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  if (!chunks_.empty()) {
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return Next::chunk;
  }
  if (cut_) return Next::cut;
  if (finished_) return Next::finish;
  waker_ = std::move(waker);
  return Next::wait;
}

void FakeStreamFeed::clear_waker() {
  std::lock_guard lock(mutex_);
  waker_ = nullptr;
}

// --- FakeResponse ---------------------------------------------------------------

FakeResponse FakeResponse::text(std::string body, int status, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeResponse FakeResponse::json(const Json& body, int status) {
  return text(body.dump(), status, "application/json");
}

FakeResponse FakeResponse::stream(std::vector<std::string> chunks, std::string content_type) {
  FakeResponse r;
  r.chunked = true;
  r.chunks = std::move(chunks);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// The blank line ends the event. payload should be a single line, because only its first line gets
// the data: prefix.
std::string FakeResponse::sse_frame(std::string_view payload) {
  std::string out = "data: ";
  out += payload;
  out += "\n\n";
  return out;
}

FakeResponse FakeResponse::sse(const std::vector<std::string>& payloads) {
  std::vector<std::string> chunks;
  for (const auto& p : payloads) chunks.push_back(sse_frame(p));
  auto r = stream(std::move(chunks), "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  return r;
}

FakeResponse FakeResponse::from_feed(std::shared_ptr<FakeStreamFeed> feed, std::string content_type) {
  FakeResponse r;
  r.chunked = true;
  r.feed = std::move(feed);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

FakeResponse FakeResponse::hanging() {
  FakeResponse r;
  r.hang = true;
  return r;
}

FakeResponse FakeResponse::redirect(std::string location, int status) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Adds a field without replacing one of the same name, so repeated headers are possible.
FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeResponse& FakeResponse::with_delay(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

FakeResponse& FakeResponse::with_chunk_delay(std::chrono::milliseconds d) {
  chunk_delay = d;
  return *this;
}

FakeResponse& FakeResponse::with_cut_after(std::size_t chunks_sent) {
  cut_after = chunks_sent;
  return *this;
}

FakeResponse& FakeResponse::close_delimited_body() {
  close_delimited = true;
  close_connection = true;
  return *this;
}

// --- server -------------------------------------------------------------------------

struct FakeHttpServer::Impl {
  struct Route {
    std::string method;
    std::string path;  // without the trailing '*' for prefix routes
    bool prefix = false;
    Handler handler;
  };

  // cut is a break the response asked for, client_gone a client that left or could not be written
  // to, and failed a wait that was cancelled.
  enum class Outcome { done, cut, client_gone, failed };

  ~Impl() { shut(); }

  // Session frames are destroyed with the io_context; they only touch members
  // that are still alive at that point.
  void shut() {
    // The order matters: the loop is stopped and its thread joined before anything is destroyed,
    // and the acceptor goes before the io_context it uses. A second call finds nothing left to do.
    if (ioc) ioc->stop();
    if (thread.joinable()) thread.join();
    acceptor.reset();
    ioc.reset();
  }

  void record_closed() {
    std::lock_guard lock(mutex);
    ++client_closed;
    cv.notify_all();
  }

  FakeResponse dispatch(const RecordedRequest& r) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      const Route* best = nullptr;
      for (const auto& route : routes) {
        if (route.method != "*" && route.method != r.method) continue;
        if (!route.prefix) {
          if (route.path == r.path) {
            best = &route;
            break;
          }
        } else if (r.path.compare(0, route.path.size(), route.path) == 0 &&
                   (!best || best->path.size() < route.path.size())) {
          best = &route;
        }
      }
      // Copied so the lock can be released before the call; a handler may then use methods such as
      // requests() that take the same mutex.
      handler = best ? best->handler : fallback;
    }
    if (!handler) return FakeResponse::text("not found", 404);
    try {
      return handler(r);
    } catch (const std::exception& e) {
      return FakeResponse::text(std::string("handler failed: ") + e.what(), 500);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      if (ec) {
        // A closed acceptor or a cancelled accept ends the loop; after another error the next
        // client is still awaited.
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(*ioc, session(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<Outcome> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(kTuple);
    co_return ec ? Outcome::failed : Outcome::done;
  }

  // Reads whatever the client sends while a response is under way; ends only
  // when the client closes. Bytes read stay in `buffer` for the next request.
  static asio::awaitable<Outcome> watch_close(tcp::socket& socket, beast::flat_buffer& buffer) {
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
      // Aborted means this read was cancelled, as when the other half of or_client_gone finished
      // first, which says nothing about the client.
      if (ec == asio::error::operation_aborted) co_return Outcome::failed;
      if (ec) co_return Outcome::client_gone;
      buffer.commit(n);
    }
  }

  template <class Buffers>
  static asio::awaitable<bool> write_all(tcp::socket& socket, const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
    co_return !ec;
  }

  asio::awaitable<Outcome> send_chunks(tcp::socket& socket, const FakeResponse& resp, unsigned version,
                                       bool keep_alive) {
    http::response<http::empty_body> res{static_cast<http::status>(resp.status), version};
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    res.keep_alive(keep_alive);
    // Close-delimited: neither a length nor chunks, so the body is what
    // comes until the connection closes.
    res.chunked(!resp.close_delimited);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(socket, sr, kTuple);
    if (ec) co_return Outcome::client_gone;

    std::size_t sent = 0;
    auto send_one = [&](const std::string& chunk) -> asio::awaitable<Outcome> {
      if (sent > 0 && resp.chunk_delay.count() > 0) {
        if (co_await sleep_for(resp.chunk_delay) != Outcome::done) co_return Outcome::failed;
      }
      // Empty chunks are not written, since a chunk of length zero would end a chunked body; they
      // still count in sent.
      if (resp.close_delimited) {
        if (!chunk.empty() && !co_await write_all(socket, asio::buffer(chunk))) co_return Outcome::client_gone;
      } else if (!chunk.empty() && !co_await write_all(socket, http::make_chunk(asio::buffer(chunk)))) {
        co_return Outcome::client_gone;
      }
      ++sent;
      // The connection is then closed without the final chunk, so the client sees a chunked body
      // that breaks off.
      if (resp.cut_after && sent >= *resp.cut_after) co_return Outcome::cut;
      co_return Outcome::done;
    };

    if (resp.cut_after && *resp.cut_after == 0) co_return Outcome::cut;
    if (resp.feed) {
      // Clears the waker on every way out, including when the coroutine is destroyed while
      // waiting.
      struct Unhook {
        std::shared_ptr<FakeStreamFeed> feed;
        ~Unhook() { feed->clear_waker(); }
      } unhook{resp.feed};
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        // A timer that never expires serves as a signal: the waker cancels it to end the wait. The
        // cancel is posted because push may run on another thread, and with one server thread it
        // can run only after the coroutine has suspended, so a push just before the wait is not
        // lost. The shared pointer keeps the timer alive for a late waker.
        auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        std::string chunk;
        auto next = resp.feed->next(chunk, [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
        if (next == FakeStreamFeed::Next::cut) co_return Outcome::cut;
        if (next == FakeStreamFeed::Next::finish) break;
        if (next == FakeStreamFeed::Next::wait) {
          co_await timer->async_wait(kTuple);
          // The waker and a cancellation by or_client_gone end the wait in the same way; the
          // cancellation state tells them apart, so a cancelled stream stops instead of waiting
          // again.
          auto cs = co_await asio::this_coro::cancellation_state;
          if (cs.cancelled() != asio::cancellation_type::none) co_return Outcome::failed;
          continue;
        }
        Outcome o = co_await send_one(chunk);
        if (o != Outcome::done) co_return o;
      }
    } else {
      for (const auto& chunk : resp.chunks) {
        Outcome o = co_await send_one(chunk);
        if (o != Outcome::done) co_return o;
      }
    }
    if (resp.close_delimited) co_return Outcome::done;  // the caller closes the connection: the body's end
    if (!co_await write_all(socket, http::make_chunk_last())) co_return Outcome::client_gone;
    co_return Outcome::done;
  }

  // Runs `work` while watching for the client to leave; the first to finish wins.
  static asio::awaitable<Outcome> or_client_gone(asio::awaitable<Outcome> work, tcp::socket& socket,
                                                 beast::flat_buffer& buffer) {
    using namespace asio::experimental::awaitable_operators;
    // The operator cancels the slower side and waits for it to end, so socket and buffer are free
    // again afterwards. Both sides yield an Outcome, so either alternative of the variant is
    // returned as it is.
    auto result = co_await (std::move(work) || watch_close(socket, buffer));
    co_return std::visit([](Outcome o) { return o; }, result);
  }

  // Returns whether the connection can take another request.
  asio::awaitable<bool> respond(tcp::socket& socket, beast::flat_buffer& buffer, const FakeResponse& resp,
                                unsigned version, bool keep_alive) {
    // Nothing is ever written; the client's own timeout or cancel has to end it.
    if (resp.hang) {
      co_await watch_close(socket, buffer);
      record_closed();
      co_return false;
    }
    if (resp.delay.count() > 0) {
      Outcome o = co_await or_client_gone(sleep_for(resp.delay), socket, buffer);
      if (o == Outcome::client_gone) record_closed();
      if (o != Outcome::done) co_return false;
    }
    if (resp.chunked) {
      Outcome o = co_await or_client_gone(send_chunks(socket, resp, version, keep_alive), socket, buffer);
      if (o == Outcome::client_gone) record_closed();
      co_return o == Outcome::done && keep_alive;
    }
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    res.keep_alive(keep_alive);
    res.body() = resp.body;
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(socket, res, kTuple);
    co_return !ec && keep_alive;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // Lives as long as the connection, because a read can bring in the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Allows bodies up to 1 GiB, far above the parser's default, so large uploads are accepted.
      parser.body_limit(std::uint64_t{1} << 30);
      auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
      if (ec) break;
      // The header was read on its own because a client sending this field may hold back the body
      // until it gets the interim reply.
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        auto [wec, wn] = co_await http::async_write(socket, cont, kTuple);
        if (wec) break;
      }
      auto [rec, rn] = co_await http::async_read(socket, buffer, parser, kTuple);
      if (rec) break;
      auto req = parser.release();

      RecordedRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      auto q = r.target.find('?');
      // For /a?x=1 the path is /a and the query x=1. Without a question mark q is npos and the
      // whole target is the path.
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.query = r.target.substr(q + 1);
      for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      r.body = std::move(req.body());
      {
        std::lock_guard lock(mutex);
        // Recorded before dispatch, so wait_for_requests also returns for replies that hang, and a
        // handler can already see its own request.
        recorded.push_back(r);
        cv.notify_all();
      }

      FakeResponse resp = dispatch(r);
      bool keep_alive = req.keep_alive() && !resp.close_connection;
      if (!co_await respond(socket, buffer, resp, req.version(), keep_alive)) break;
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  std::string address = "127.0.0.1";

  // Guards routes, fallback, recorded, connections and client_closed. address and port are read
  // without it; start sets them before it launches the thread.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<Route> routes;
  Handler fallback;
  std::vector<RecordedRequest> recorded;
  std::size_t connections = 0;
  std::size_t client_closed = 0;
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_shared<Impl>()) {}

FakeHttpServer::~FakeHttpServer() { stop(); }

FakeHttpServer& FakeHttpServer::route(std::string method, std::string path, Handler handler) {
  Impl::Route r;
  r.method = std::move(method);
  r.prefix = !path.empty() && path.back() == '*';
  if (r.prefix) path.pop_back();
  r.path = std::move(path);
  r.handler = std::move(handler);
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->routes, [&](const Impl::Route& x) {
    return x.method == r.method && x.path == r.path && x.prefix == r.prefix;
  });
  impl_->routes.push_back(std::move(r));
  return *this;
}

FakeHttpServer& FakeHttpServer::route(std::string method, std::string path, FakeResponse fixed) {
  return route(std::move(method), std::move(path), [fixed = std::move(fixed)](const RecordedRequest&) { return fixed; });
}

FakeHttpServer& FakeHttpServer::route_sequence(std::string method, std::string path,
                                               std::vector<FakeResponse> responses) {
  // Without this check size() - 1 would wrap around for an empty list.
  if (responses.empty()) throw std::invalid_argument("route_sequence needs at least one response");
  struct State {
    std::mutex mutex;
    std::size_t next = 0;
    std::vector<FakeResponse> responses;
  };
  // Shared because dispatch copies the handler, and each copy must advance the same counter. With
  // two responses the calls use indexes 0, 1, 1, 1.
  auto state = std::make_shared<State>();
  state->responses = std::move(responses);
  return route(std::move(method), std::move(path), [state](const RecordedRequest&) {
    std::lock_guard lock(state->mutex);
    std::size_t i = std::min(state->next++, state->responses.size() - 1);
    return state->responses[i];
  });
}

FakeHttpServer& FakeHttpServer::set_default(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
  return *this;
}

void FakeHttpServer::start(const std::string& address) {
  // Also thrown after stop, which has destroyed the io_context.
  if (impl_->thread.joinable() || !impl_->ioc) throw std::logic_error("FakeHttpServer started twice");
  auto& ioc = *impl_->ioc;
  impl_->acceptor = std::make_unique<tcp::acceptor>(ioc);
  impl_->address = address;
  // Port 0 lets the system choose a free port, which is read back below, so servers in parallel
  // tests do not collide.
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  impl_->acceptor->open(ep.protocol());
  impl_->acceptor->bind(ep);
  impl_->acceptor->listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Queued before the thread starts, because run returns at once when there is no work. The socket
  // is already listening, so a client can connect as soon as start returns.
  asio::co_spawn(ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([&ioc] { ioc.run(); });
}

void FakeHttpServer::stop() { impl_->shut(); }

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const {
  return "http://" + impl_->address + ":" + std::to_string(impl_->port);
}

std::string FakeHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded.size();
}

RecordedRequest FakeHttpServer::last_request() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->recorded.empty()) throw std::logic_error("FakeHttpServer: no request recorded");
  return impl_->recorded.back();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

std::size_t FakeHttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Counts clients that left during a hang, a delay or a streamed body; plain replies are not
// watched.
std::size_t FakeHttpServer::client_closed_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_closed;
}

// n is the total held in recorded, not the number of new requests, so the call returns at once if
// it was reached earlier. False means the timeout passed.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

bool FakeHttpServer::wait_for_client_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->client_closed >= n; });
}

}  // namespace corvane::test
