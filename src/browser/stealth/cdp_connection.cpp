#include "browser/stealth/cdp_connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::browser {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

tcp::endpoint cdp_loopback(int port) { return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

}  // namespace

std::optional<Json> devtools_http_json(int port, const std::string& path, std::chrono::milliseconds timeout) {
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
    stream.connect(tcp::endpoint(net::ip::make_address(host), static_cast<unsigned short>(port)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

struct CdpConnection::Impl {
  struct Pending {
    bool done = false;
    Json message;
  };

  net::io_context ioc;
  ws::stream<beast::tcp_stream> socket{ioc};
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;  // io thread only
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  std::atomic<std::int64_t> next_id{1};
  std::atomic<bool> open{false};
  std::string failure;  // under mu

  void fail(const std::string& why) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (failure.empty()) failure = why;
      open = false;
    }
    cv.notify_all();
  }

  void read_next() {
    socket.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        fail("DevTools connection closed: " + ec.message());
        return;
      }
      // A page's script shapes what some messages hold: read with the depth limit.
      Json msg = platform::json::parse(beast::buffers_to_string(buffer.data())).value_or(Json());
      buffer.consume(buffer.size());
      if (msg.is_object()) {
        auto id = msg.find("id");
        if (id != msg.end() && id->is_number_integer()) {
          std::lock_guard<std::mutex> lk(mu);
          auto it = pending.find(id->get<std::int64_t>());
          if (it != pending.end()) {
            it->second->done = true;
            it->second->message = std::move(msg);
            pending.erase(it);
          }
        }
        cv.notify_all();
      }
      read_next();
    });
  }

  void write_next() {
    socket.async_write(net::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) {
        fail("DevTools connection write failed: " + ec.message());
        return;
      }
      outbox.pop_front();
      if (!outbox.empty()) write_next();
    });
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
  try {
    auto& lower = beast::get_lowest_layer(impl_->socket);
    lower.expires_after(std::chrono::seconds(5));
    lower.connect(cdp_loopback(port));
    impl_->socket.read_message_max(256u * 1024u * 1024u);
    impl_->socket.handshake("127.0.0.1:" + std::to_string(port), path);
    lower.expires_never();
  } catch (const std::exception& e) {
    throw CdpError(std::string("Cannot connect to the browser's DevTools endpoint: ") + e.what());
  }
  impl_->open = true;
  impl_->read_next();
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->ioc.run();
    } catch (const std::exception& e) {
      impl->fail(e.what());
    }
  });
}

CdpConnection::~CdpConnection() { close(); }

bool CdpConnection::is_open() const { return impl_ && impl_->open; }

void CdpConnection::close() {
  if (!impl_ || !impl_->thread.joinable()) return;
  net::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    beast::get_lowest_layer(impl->socket).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(impl->socket).socket().close(ec);
  });
  impl_->ioc.stop();
  impl_->thread.join();
  impl_->fail("DevTools connection closed");
}

Json CdpConnection::call(const std::string& method, const Json& params, const std::string& session_id,
                         std::chrono::milliseconds timeout) {
  auto& impl = *impl_;
  const std::int64_t id = impl.next_id++;
  auto slot = std::make_shared<Impl::Pending>();
  {
    std::lock_guard<std::mutex> lk(impl.mu);
    if (!impl.open) throw CdpError(impl.failure.empty() ? "DevTools connection closed" : impl.failure);
    impl.pending[id] = slot;
  }
  Json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  if (!session_id.empty()) msg["sessionId"] = session_id;
  net::post(impl.ioc, [&impl, text = msg.dump()]() mutable {
    impl.outbox.push_back(std::move(text));
    if (impl.outbox.size() == 1) impl.write_next();
  });
  std::unique_lock<std::mutex> lk(impl.mu);
  const bool done = impl.cv.wait_for(lk, timeout, [&] { return slot->done || !impl.open; });
  if (!slot->done) {
    impl.pending.erase(id);
    if (!done) throw CdpError("Timed out after " + std::to_string(timeout.count()) + " ms waiting for " + method);
    throw CdpError(impl.failure.empty() ? "DevTools connection closed" : impl.failure);
  }
  Json answer = std::move(slot->message);
  lk.unlock();
  if (auto err = answer.find("error"); err != answer.end()) {
    std::string text = err->is_object() ? err->value("message", std::string("DevTools error")) : err->dump();
    if (err->is_object() && err->contains("data") && (*err)["data"].is_string())
      text += ": " + (*err)["data"].get<std::string>();
    throw CdpError(text);
  }
  auto result = answer.find("result");
  return result == answer.end() ? Json::object() : *result;
}

}  // namespace corvane::browser
