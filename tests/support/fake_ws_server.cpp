#include "support/fake_ws_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <mutex>
#include <thread>

#include "platform/text.hpp"

namespace corvane::test {

namespace {
namespace fws_asio = boost::asio;
namespace fws_beast = boost::beast;
namespace fws_ws = boost::beast::websocket;
using fws_tcp = boost::asio::ip::tcp;
}  // namespace

struct FakeWsConn {
  explicit FakeWsConn(fws_tcp::socket s) : ws(std::move(s)) {}
  fws_ws::stream<fws_beast::tcp_stream> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  bool open = false;
};

struct FakeWsServer::Impl {
  fws_asio::io_context ctx;
  fws_tcp::acceptor acceptor{ctx};
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mu;
  OnOpen on_open;
  OnMessage on_message;
  std::vector<std::string> received;
  std::size_t accepted = 0;
  std::vector<std::pair<std::string, std::string>> last_headers;
  std::vector<std::shared_ptr<FakeWsConn>> conns;  // touched on the server thread only
  std::size_t open_count = 0;

  void send(const std::shared_ptr<FakeWsConn>& c, std::string text) {
    c->outbox.push_back(std::move(text));
    if (c->writing) return;
    c->writing = true;
    fws_asio::co_spawn(ctx, drain(c), fws_asio::detached);
  }

  fws_asio::awaitable<void> drain(std::shared_ptr<FakeWsConn> c) {
    try {
      while (!c->outbox.empty()) {
        std::string text = std::move(c->outbox.front());
        c->outbox.pop_front();
        c->ws.text(true);
        co_await c->ws.async_write(fws_asio::buffer(text), fws_asio::use_awaitable);
      }
    } catch (...) {
      c->outbox.clear();
    }
    c->writing = false;
  }

  fws_asio::awaitable<void> serve(std::shared_ptr<FakeWsConn> c) {
    try {
      fws_beast::flat_buffer buffer;
      fws_beast::http::request<fws_beast::http::string_body> req;
      co_await fws_beast::http::async_read(c->ws.next_layer(), buffer, req, fws_asio::use_awaitable);
      {
        std::lock_guard lock(mu);
        last_headers.clear();
        for (const auto& f : req)
          last_headers.emplace_back(platform::text::ascii_lower(std::string(f.name_string())), std::string(f.value()));
        ++accepted;
      }
      co_await c->ws.async_accept(req, fws_asio::use_awaitable);
      c->open = true;
      {
        std::lock_guard lock(mu);
        ++open_count;
      }
      conns.push_back(c);
      std::vector<std::string> first;
      {
        std::lock_guard lock(mu);
        if (on_open) first = on_open();
      }
      for (auto& f : first) send(c, std::move(f));
      for (;;) {
        fws_beast::flat_buffer in;
        co_await c->ws.async_read(in, fws_asio::use_awaitable);
        std::string text = fws_beast::buffers_to_string(in.data());
        std::vector<std::string> replies;
        {
          std::lock_guard lock(mu);
          received.push_back(text);
          if (on_message) replies = on_message(text);
        }
        for (auto& r : replies) send(c, std::move(r));
      }
    } catch (...) {
    }
    if (c->open) {
      std::lock_guard lock(mu);
      --open_count;
    }
    c->open = false;
    std::erase(conns, c);
  }

  fws_asio::awaitable<void> accept_loop() {
    for (;;) {
      fws_tcp::socket s = co_await acceptor.async_accept(fws_asio::use_awaitable);
      fws_asio::co_spawn(ctx, serve(std::make_shared<FakeWsConn>(std::move(s))), fws_asio::detached);
    }
  }
};

FakeWsServer::FakeWsServer() : impl_(std::make_shared<Impl>()) {}

FakeWsServer::~FakeWsServer() {
  if (impl_->thread.joinable()) {
    impl_->ctx.stop();
    impl_->thread.join();
  }
}

void FakeWsServer::on_open(OnOpen f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_open = std::move(f);
}

void FakeWsServer::on_message(OnMessage f) {
  std::lock_guard lock(impl_->mu);
  impl_->on_message = std::move(f);
}

void FakeWsServer::start() {
  auto& im = *impl_;
  fws_tcp::endpoint ep(fws_asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(fws_tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  im.port = im.acceptor.local_endpoint().port();
  fws_asio::co_spawn(im.ctx, im.accept_loop(), fws_asio::detached);
  im.thread = std::thread([this] {
    auto guard = fws_asio::make_work_guard(impl_->ctx);
    impl_->ctx.run();
  });
}

std::string FakeWsServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void FakeWsServer::push(const std::string& text) {
  auto im = impl_;
  fws_asio::post(im->ctx, [im, text] {
    for (auto& c : im->conns)
      if (c->open) im->send(c, text);
  });
}

void FakeWsServer::close_all(std::uint16_t code) {
  auto im = impl_;
  fws_asio::post(im->ctx, [im, code] {
    for (auto& c : im->conns)
      fws_asio::co_spawn(
          im->ctx,
          [c, code]() -> fws_asio::awaitable<void> {
            try {
              co_await c->ws.async_close(fws_ws::close_reason(code), fws_asio::use_awaitable);
            } catch (...) {
            }
          },
          fws_asio::detached);
  });
}

void FakeWsServer::drop_all() {
  auto im = impl_;
  fws_asio::post(im->ctx, [im] {
    for (auto& c : im->conns) {
      boost::system::error_code ec;
      fws_beast::get_lowest_layer(c->ws).socket().shutdown(fws_tcp::socket::shutdown_both, ec);
      fws_beast::get_lowest_layer(c->ws).socket().close(ec);
    }
  });
}

std::vector<std::string> FakeWsServer::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t FakeWsServer::accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t FakeWsServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open_count;
}

std::vector<std::pair<std::string, std::string>> FakeWsServer::last_headers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_headers;
}

}  // namespace corvane::test
