/*
 * Runs one Boost.Asio loop on a dedicated thread and lets the test thread drive it. An HTTP
 * request passes through handle(), which records it and upgrades it to serve(), the coroutine that
 * reads one connection until it ends. Outgoing frames go through send() and drain(), which keep a
 * queue per connection. The mutex guards what both threads touch: callbacks, counters and recorded
 * data. The connection list has no lock, so calls from the test thread post their work to the
 * loop.
 */
#include "support/fake_ws_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http_server.hpp"
#include "platform/text.hpp"
#include "platform/websocket_server.hpp"

namespace corvane::test {

namespace {
namespace fws_asio = boost::asio;
}  // namespace

// Outgoing frames wait in outbox while writing marks that a drain() is active; open turns true
// only once the handshake has succeeded.
struct FakeWsConn {
  std::shared_ptr<platform::WebSocket> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  bool open = false;
};

struct FakeWsServer::Impl {
  fws_asio::io_context ctx;
  std::unique_ptr<platform::HttpServer> server;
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

  // Keeps at most one drain() per connection, so writes never overlap and frames leave in order.
  // With "a" then "b" sent on an idle connection, "a" starts the drain and "b" only joins the
  // queue.
  void send(const std::shared_ptr<FakeWsConn>& c, std::string text) {
    c->outbox.push_back(std::move(text));
    if (c->writing) return;
    c->writing = true;
    fws_asio::co_spawn(ctx, drain(c), fws_asio::detached);
  }

  platform::Task<void> drain(std::shared_ptr<FakeWsConn> c) {
    try {
      while (!c->outbox.empty()) {
        // The frame leaves the queue before the wait, since send() may append while the write is
        // pending; the loop then picks up those additions.
        std::string text = std::move(c->outbox.front());
        c->outbox.pop_front();
        co_await c->ws->write(std::move(text));
      }
    } catch (...) {
      // After a failed write the remaining frames are dropped, and the reset below lets a later
      // send() start a new drain.
      c->outbox.clear();
    }
    c->writing = false;
  }

  platform::Task<void> serve(platform::UpgradedConnection up) {
    auto c = std::make_shared<FakeWsConn>();
    try {
      c->ws = co_await platform::accept_websocket(std::move(up));
      c->open = true;
      {
        std::lock_guard lock(mu);
        ++open_count;
      }
      // Listed only after the handshake, so every entry has a non-null ws.
      conns.push_back(c);
      std::vector<std::string> first;
      {
        std::lock_guard lock(mu);
        // Both callbacks run on the server thread with mu held. They must not call methods that
        // lock it, such as received() or push the setters, because the mutex is not recursive.
        if (on_open) first = on_open();
      }
      for (auto& f : first) send(c, std::move(f));
      while (auto in = co_await c->ws->read_message()) {
        std::vector<std::string> replies;
        {
          std::lock_guard lock(mu);
          received.push_back(in->data);
          if (on_message) replies = on_message(in->data);
        }
        for (auto& r : replies) send(c, std::move(r));
      }
    } catch (...) {
    }
    // A failed handshake never raised open_count, so it must not lower it here.
    if (c->open) {
      std::lock_guard lock(mu);
      --open_count;
    }
    c->open = false;
    std::erase(conns, c);
  }

  platform::Task<platform::ServerResponse> handle(platform::ServerRequest& req) {
    {
      // Counted before the upgrade runs, so accepted() can already be 1 while open_connections()
      // is still 0.
      std::lock_guard lock(mu);
      last_headers.clear();
      for (const auto& [name, value] : req.headers) last_headers.emplace_back(platform::text::ascii_lower(name), value);
      ++accepted;
    }
    platform::ServerResponse r;
    r.upgrade = [this](platform::UpgradedConnection up) { return serve(std::move(up)); };
    co_return r;
  }
};

FakeWsServer::FakeWsServer() : impl_(std::make_shared<Impl>()) {}

FakeWsServer::~FakeWsServer() {
  // Without start() there is no thread to join and no server to stop.
  if (!impl_->thread.joinable()) return;
  auto im = impl_;
  std::promise<void> done;
  fws_asio::co_spawn(
      im->ctx,
      [im]() -> platform::Task<void> {
        // Runs on the loop because it walks conns; the completion handler fires even if stopping
        // throws, which releases the wait below.
        co_await im->server->stop();
        for (auto& c : im->conns)
          if (c->ws) c->ws->abort();
      },
      [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait_for(std::chrono::seconds(5));
  // The work guard keeps run() from returning by itself, so the loop must be stopped before the
  // join.
  im->ctx.stop();
  im->thread.join();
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
  auto im = impl_;
  // The handler holds a raw pointer because Impl owns the server; a shared one would form a cycle
  // and keep both alive.
  im->server = std::make_unique<platform::HttpServer>(
      im->ctx, [raw = im.get()](platform::ServerRequest& req) { return raw->handle(req); });
  // Port 0 lets the system choose a free port. It is stored before the thread starts, so url() is
  // usable once start() returns.
  im->port = im->server->listen("127.0.0.1", 0);
  im->server->start();
  im->thread = std::thread([im] {
    auto guard = fws_asio::make_work_guard(im->ctx);
    im->ctx.run();
  });
}

std::string FakeWsServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + path;
}

void FakeWsServer::push(const std::string& text) {
  auto im = impl_;
  // The text is captured by value because the caller's string may be gone when the loop runs this.
  fws_asio::post(im->ctx, [im, text] {
    for (auto& c : im->conns)
      if (c->open) im->send(c, text);
  });
}

void FakeWsServer::close_all(std::uint16_t code) {
  auto im = impl_;
  fws_asio::post(im->ctx, [im, code] {
    // Each close gets its own coroutine, so one slow peer does not delay the others. Connection
    // and code are passed as parameters, which the coroutine keeps, whereas lambda captures would
    // die with the temporary lambda.
    for (auto& c : im->conns)
      fws_asio::co_spawn(
          im->ctx, [](std::shared_ptr<FakeWsConn> conn, int close_code) -> platform::Task<void> {
            co_await conn->ws->close_with(close_code);
          }(c, code),
          fws_asio::detached);
  });
}

void FakeWsServer::drop_all() {
  auto im = impl_;
  fws_asio::post(im->ctx, [im] {
    for (auto& c : im->conns) c->ws->abort();
  });
}

// Returns a copy taken under the lock, so the test can inspect it while more frames arrive.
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
