/*
 * Talks to a browser's DevTools endpoint over one WebSocket, with two small helpers that probe a
 * port over plain HTTP or TCP. A background thread runs the io context, which owns the socket and
 * the queue of outgoing text. A calling thread registers a slot under its request id, posts the
 * text to that thread and sleeps on a condition variable until the slot is filled, the time is up
 * or the connection ends. The slots and the failure text are shared between threads under one
 * mutex. The connection must be closed, and the thread joined, before the shared state is
 * destroyed.
 */
#include "browser/stealth/cdp_connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/async.hpp"
#include "platform/websocket_client.hpp"

namespace corvane::browser {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

tcp::endpoint cdp_loopback(int port) { return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

}  // namespace

std::optional<Json> devtools_http_json(int port, const std::string& path, std::chrono::milliseconds timeout) {
  // The range check has to come before the cast in cdp_loopback(): 65537 cast to 16 bits would
  // become port 1.
  if (port <= 0 || port > 65535) return std::nullopt;
  try {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    stream.connect(cdp_loopback(port));
    beast::http::request<beast::http::empty_body> req{beast::http::verb::get, path, 11};
    req.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
    beast::http::write(stream, req);
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buf, res);
    // Shutdown errors go into ec and are ignored, because the whole answer has been read by now.
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    if (res.result_int() != 200) return std::nullopt;
    return platform::json::parse(res.body());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool tcp_port_answers(int port, const std::string& host, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return false;
  try {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);
    // make_address() takes numeric addresses only, so a host name such as "localhost" throws and
    // counts as not answering.
    stream.connect(tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// State shared by the calling threads and the io thread. It stays at one address for the life of
// the connection, so the thread and the posted handlers can hold plain pointers to it.
struct CdpConnection::Impl {
  // One waiting call. The caller and the map share it, so it outlives its removal from the map;
  // both fields are read and written under mu.
  struct Pending {
    bool done = false;
    Json message;
  };

  net::io_context ioc;
  // Declared after the context, so it goes first. Touched on the io thread
  // only once the reader runs.
  std::shared_ptr<platform::WebSocket> socket;
  platform::AsyncQueue<std::string> outbox;  // io thread only
  std::thread thread;

  // Guards pending, the slots in it and failure. The open flag is atomic so is_open() can read it
  // without the lock.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  std::atomic<std::int64_t> next_id{1};
  std::atomic<bool> open{false};
  std::string failure;  // under mu

  // Ends the connection for the callers. The first reason is kept, so a later close() does not
  // hide why the connection was lost. The open flag changes under mu so that a caller about to
  // wait cannot miss the wake-up. Slots stay in the map; each waiting call removes its own.
  void fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (failure.empty()) failure = why;
      open = false;
    }
    cv.notify_all();
  }

  // Fills the slot whose id matches each answer. A message without an integer id is an event and
  // is dropped, as is an answer whose call has already given up.
  platform::Task<void> read_loop() {
    std::string why = "the browser closed it";
    try {
      while (auto frame = co_await socket->read_message()) {
        // A page's script shapes what some messages hold: read with the depth limit.
        Json msg = platform::json::parse(frame->data).value_or(Json());
        // Text that does not parse became a null value above and is skipped here, so one bad
        // message does not end the connection.
        if (!msg.is_object()) continue;
        auto id = msg.find("id");
        if (id != msg.end() && id->is_number_integer()) {
          std::lock_guard<std::mutex> lk(mu);
          // The id iterator points into msg, so the lookup must come before msg is moved into the
          // slot.
          auto it = pending.find(id->get<std::int64_t>());
          if (it != pending.end()) {
            it->second->done = true;
            it->second->message = std::move(msg);
            pending.erase(it);
          }
        }
        // All calls share one condition variable, so every waiter is woken and checks its own
        // slot.
        cv.notify_all();
      }
    } catch (const boost::system::system_error& e) {
      why = e.code().message();
    }
    fail("DevTools connection closed: " + why);
  }

  // Sends queued texts one at a time in queue order, so two writes never overlap on the socket. An
  // empty pop ends the loop.
  platform::Task<void> write_loop() {
    while (auto text = co_await outbox.pop()) {
      std::string failed;
      try {
        co_await socket->write(std::move(*text));
      } catch (const boost::system::system_error& e) {
        failed = e.code().message();
      }
      if (!failed.empty()) {
        fail("DevTools connection write failed: " + failed);
        socket->abort();
        co_return;
      }
    }
  }

  // Reads and writes until the connection ends; either side's end ends both.
  platform::Task<void> run() {
    using namespace net::experimental::awaitable_operators;
    // The || operator finishes with the first loop to end and cancels the other.
    co_await (read_loop() || write_loop());
    socket->abort();
  }
};

CdpConnection::CdpConnection(const std::string& ws_url) : impl_(std::make_unique<Impl>()) {
  // ws://127.0.0.1:<port>/<path>
  const std::string prefix = "ws://";
  if (ws_url.rfind(prefix, 0) != 0) throw CdpError("Not a DevTools WebSocket address: " + ws_url);
  auto rest = ws_url.substr(prefix.size());
  auto slash = rest.find('/');
  auto hostport = rest.substr(0, slash);
  auto path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) throw CdpError("DevTools address without a port: " + ws_url);
  auto host = hostport.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") throw CdpError("DevTools address is not on the loopback: " + ws_url);
  int port = 0;
  try {
    port = std::stoi(hostport.substr(colon + 1));
  } catch (const std::exception&) {
    throw CdpError("Bad DevTools port: " + ws_url);
  }
  if (port <= 0 || port > 65535) throw CdpError("Bad DevTools port: " + ws_url);
  platform::WebSocketAddress address;
  address.host = "127.0.0.1";
  address.port = std::to_string(port);
  address.target = path;
  platform::WebSocketOptions options;
  options.keep_alive_pings = false;
  options.connect_timeout = std::chrono::seconds(5);
  // 256 MiB, since a large answer, such as a full-page screenshot in base64, arrives as one
  // message.
  options.max_message = 256u * 1024u * 1024u;
  try {
    impl_->socket = platform::run_until_complete(impl_->ioc, platform::open_websocket(address, options));
  } catch (const std::exception& e) {
    throw CdpError(std::string("Cannot connect to the browser's DevTools endpoint: ") + e.what());
  }
  // Set before the thread starts: a reader that fails at once sets it to false, and that must not
  // be overwritten.
  impl_->open = true;
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      platform::run_until_complete(impl->ioc, impl->run());
    } catch (const std::exception& e) {
      // Other exceptions end here, so waiting calls are woken instead of sitting out their time
      // limit.
      impl->fail(e.what());
    }
  });
}

CdpConnection::~CdpConnection() { close(); }

bool CdpConnection::is_open() const { return impl_ && impl_->open; }

void CdpConnection::close() {
  // A second close() finds the thread already joined and does nothing.
  if (!impl_ || !impl_->thread.joinable()) return;
  // The queue and the socket belong to the io thread, so the shutdown is posted to it.
  net::post(impl_->ioc, [impl = impl_.get()] {
    impl->outbox.close();
    impl->socket->abort();
  });
  impl_->thread.join();
  impl_->fail("DevTools connection closed");
}

// Registers a slot, posts the request and waits. Calls from several threads can overlap, since
// each has its own id and slot.
Json CdpConnection::call(const std::string& method, const Json& params, const std::string& session_id,
                         std::chrono::milliseconds timeout) {
  auto& impl = *impl_;
  const std::int64_t id = impl.next_id++;
  auto slot = std::make_shared<Impl::Pending>();
  {
    std::lock_guard<std::mutex> lk(impl.mu);
    // The check and the registration share one lock with fail(): a call either sees the closed
    // connection here or is registered before the wake-up is sent.
    if (!impl.open) throw CdpError(impl.failure.empty() ? "DevTools connection closed" : impl.failure);
    impl.pending[id] = slot;
  }
  Json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  if (!session_id.empty()) msg["sessionId"] = session_id;
  net::post(impl.ioc, [&impl, text = msg.dump()]() mutable { impl.outbox.push(std::move(text)); });
  std::unique_lock<std::mutex> lk(impl.mu);
  const bool done = impl.cv.wait_for(lk, timeout, [&] { return slot->done || !impl.open; });
  // The slot is looked at before the connection state, so an answer that came just before the
  // connection ended is still returned.
  if (!slot->done) {
    // With the entry gone, a late answer finds no slot and is dropped. A false result from the
    // wait means the time ran out; otherwise the connection ended.
    impl.pending.erase(id);
    if (!done) throw CdpError("Timed out after " + std::to_string(timeout.count()) + " ms waiting for " + method);
    throw CdpError(impl.failure.empty() ? "DevTools connection closed" : impl.failure);
  }
  Json answer = std::move(slot->message);
  lk.unlock();
  if (auto err = answer.find("error"); err != answer.end()) {
    // An error with message "Invalid" and data "x" is reported as "Invalid: x".
    std::string text = err->is_object() ? err->value("message", std::string("DevTools error")) : err->dump();
    if (err->is_object() && err->contains("data") && (*err)["data"].is_string())
      text += ": " + (*err)["data"].get<std::string>();
    throw CdpError(text);
  }
  auto result = answer.find("result");
  return result == answer.end() ? Json::object() : *result;
}

}  // namespace corvane::browser
