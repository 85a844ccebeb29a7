// Asynchronous HTTP client: one curl multi handle per io_context, driven by
// the context's reactor (curl's socket and timer callbacks become descriptor
// waits and one steady_timer), so no thread is spent per transfer.
//
// Every curl call and every piece of transfer state lives on one strand of the
// io_context. Completions are always posted to the waiting coroutine's
// executor, never run inline: user code then never runs inside a curl
// callback, where removing a handle or pausing would be forbidden.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/http_transfer.hpp"

namespace asio = boost::asio;
using boost::system::error_code;

namespace corvane::platform::detail {

struct StreamHead {
  int status = 0;
  HttpHeaders headers;
  std::string error;
};

struct StreamChunk {
  std::string data;  // empty at the end
  std::string error;
};

class CurlMultiService;

class AsyncTransfer : public Transfer, public std::enable_shared_from_this<AsyncTransfer> {
 public:
  AsyncTransfer(CurlMultiService& service, bool streaming)
      : Transfer(platform::curl::easy_init(), /*owns_easy=*/true, streaming), service(service) {}

  CurlMultiService& service;
  bool started = false;
  bool in_multi = false;
  bool finished = false;  // curl is done with it, or it was aborted
  bool aborted = false;
  bool dirty = false;
  // At most one of each is pending.
  asio::any_completion_handler<void(error_code, HttpResponse)> done_handler;
  asio::any_completion_handler<void(error_code, StreamHead)> head_handler;
  asio::any_completion_handler<void(error_code, StreamChunk)> read_handler;

 protected:
  void changed() override;
};

class CurlMultiService : public asio::execution_context::service {
 public:
  using key_type = CurlMultiService;
  static inline asio::execution_context::id id;

  explicit CurlMultiService(asio::io_context& ioc)
      : asio::execution_context::service(ioc),
        ioc_(ioc),
        strand_(asio::make_strand(ioc_)),
        timer_(ioc_) {
    multi_ = platform::curl::multi_init();
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    platform::curl::multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMultiService::on_socket);
    platform::curl::multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    platform::curl::multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMultiService::on_timer);
    platform::curl::multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~CurlMultiService() override { cleanup_multi(); }

  static CurlMultiService& of(const asio::any_io_executor& ex) {
    return asio::use_service<CurlMultiService>(io_context_of(ex));
  }

  std::shared_ptr<AsyncTransfer> make_transfer(bool streaming) {
    return std::make_shared<AsyncTransfer>(*this, streaming);
  }

  // --- operations (awaited by the coroutines below) ------------------------

  template <class Token>
  auto async_perform(std::shared_ptr<AsyncTransfer> t, Token&& token) {
    return initiate(std::move(t), &AsyncTransfer::done_handler, std::forward<Token>(token));
  }

  template <class Token>
  auto async_open(std::shared_ptr<AsyncTransfer> t, Token&& token) {
    return initiate(std::move(t), &AsyncTransfer::head_handler, std::forward<Token>(token));
  }

  template <class Token>
  auto async_read(std::shared_ptr<AsyncTransfer> t, Token&& token) {
    return initiate(std::move(t), &AsyncTransfer::read_handler, std::forward<Token>(token));
  }

  // Aborts the transfer from any thread (stream destroyed, cancel()).
  void abort_soon(std::shared_ptr<AsyncTransfer> t) {
    if (shut_) return;
    asio::dispatch(strand_, [this, t = std::move(t)] {
      abort(t);
      settle();
    });
  }

  void mark_dirty(std::shared_ptr<AsyncTransfer> t) { dirty_.push_back(std::move(t)); }

 private:
  struct SocketWatch {
    explicit SocketWatch(asio::io_context& ioc, curl_socket_t fd) : desc(ioc), fd(fd) {}
    asio::posix::stream_descriptor desc;
    curl_socket_t fd;
    int want = 0;  // CURL_POLL_* bits
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  // The coroutine's executor is the loop's io_context executor, possibly
  // inside a strand.
  static asio::io_context& io_context_of(const asio::any_io_executor& ex) {
    using Plain = asio::io_context::executor_type;
    using Tracked = decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    if (auto* e = ex.target<Plain>()) return e->context();
    if (auto* e = ex.target<Tracked>()) return e->context();
    if (auto* e = ex.target<asio::strand<Plain>>()) return e->get_inner_executor().context();
    if (auto* e = ex.target<asio::strand<Tracked>>()) return e->get_inner_executor().context();
    if (auto* e = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_of(e->get_inner_executor());
    throw std::logic_error("http_request needs a coroutine running on an io_context");
  }

  // Runs in the caller's context. Must see the type-erased handler: wrapping
  // takes over the original slot and forwards to a slot of its own.
  template <class Handler>
  void watch_cancellation(Handler& handler, const std::shared_ptr<AsyncTransfer>& t) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    slot.assign([this, weak = std::weak_ptr<AsyncTransfer>(t)](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto t = weak.lock()) abort_soon(std::move(t));
    });
  }

  // Parks the handler in the transfer's slot for it (on the strand), starts
  // the transfer on first use, and completes at once what can be completed.
  template <class Sig, class Token>
  auto initiate(std::shared_ptr<AsyncTransfer> t, asio::any_completion_handler<Sig> AsyncTransfer::*slot,
                Token&& token) {
    return asio::async_initiate<Token, Sig>(
        [this, slot](auto handler, std::shared_ptr<AsyncTransfer> t) {
          asio::any_completion_handler<Sig> h(std::move(handler));
          watch_cancellation(h, t);
          asio::dispatch(strand_, [this, t, slot, h = std::move(h)]() mutable {
            // swap: move assignment of any_completion_handler recurses in Boost 1.81.
            ((*t).*slot).swap(h);
            begin(t);
          });
        },
        token, std::move(t));
  }

  template <class Sig, class... Args>
  void complete(asio::any_completion_handler<Sig>& slot_handler, Args&&... args) {
    auto handler = std::move(slot_handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    auto ex = asio::get_associated_executor(handler, ioc_.get_executor());
    // Queued on the loop first, then run through the handler's own executor:
    // never inline here, where we may be deep inside curl.
    asio::post(ioc_.get_executor(),
               asio::bind_executor(ex, [h = std::move(handler), ... a = std::forward<Args>(args)]() mutable {
                 std::move(h)(std::move(a)...);
               }));
  }

  void begin(const std::shared_ptr<AsyncTransfer>& t) {
    if (shut_ && !t->aborted) {
      t->aborted = true;
      t->finished = true;
    }
    if (!t->started && !t->aborted) {
      t->started = true;
      CURLMcode rc = platform::curl::multi_add_handle(multi_, t->easy());
      if (rc != CURLM_OK) {
        t->finished = true;
        t->error = std::string("curl_multi_add_handle: ") + platform::curl::multi_strerror(rc);
      } else {
        t->in_multi = true;
        active_.emplace(t.get(), t);
      }
    }
    deliver(*t);
    settle();
  }

  void abort(const std::shared_ptr<AsyncTransfer>& t) {
    if (t->in_multi) {
      // Removing an unfinished transfer makes curl close its connection.
      platform::curl::multi_remove_handle(multi_, t->easy());
      t->in_multi = false;
      active_.erase(t.get());
    }
    if (!t->aborted) {
      t->aborted = true;
      t->finished = true;
      t->body.clear();
    }
    deliver(*t);
  }

  // Completes whatever the transfer's pending operation was waiting for.
  void deliver(AsyncTransfer& t) {
    const error_code aborted = t.aborted ? asio::error::operation_aborted : error_code{};
    if (t.head_handler && (t.head_done || t.finished)) {
      complete(t.head_handler, aborted, StreamHead{t.status, t.headers, t.error});
    }
    if (t.read_handler && (!t.body.empty() || t.finished)) {
      StreamChunk chunk;
      chunk.data = std::move(t.body);
      t.body.clear();
      if (chunk.data.empty()) chunk.error = t.error;
      complete(t.read_handler, aborted, std::move(chunk));
      if (t.paused && !t.finished) {
        t.paused = false;
        // May hand over the held-back piece at once (marks the transfer dirty).
        platform::curl::easy_pause(t.easy(), CURLPAUSE_CONT);
      }
    }
    if (t.done_handler && t.finished) {
      complete(t.done_handler, aborted, t.take_response());
    }
  }

  // Finished transfers out of curl, then waiters of every changed transfer.
  void settle() {
    if (shut_) return;
    int left = 0;
    while (CURLMsg* m = platform::curl::multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* easy = m->easy_handle;
      CURLcode code = m->data.result;
      AsyncTransfer* raw = nullptr;
      platform::curl::easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
      auto it = active_.find(raw);
      if (it == active_.end()) {
        platform::curl::multi_remove_handle(multi_, easy);
        continue;
      }
      std::shared_ptr<AsyncTransfer> t = it->second;
      active_.erase(it);
      platform::curl::multi_remove_handle(multi_, easy);
      t->in_multi = false;
      t->finish(code);
      t->finished = true;
      if (!t->dirty) {
        t->dirty = true;
        dirty_.push_back(t);
      }
    }
    while (!dirty_.empty()) {
      auto batch = std::move(dirty_);
      dirty_.clear();
      for (auto& t : batch) {
        t->dirty = false;
        deliver(*t);
      }
    }
  }

  // --- curl callbacks (only ever called from curl calls made on the strand) --

  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void* socketp) {
    static_cast<CurlMultiService*>(self)->socket_changed(fd, what, static_cast<SocketWatch*>(socketp));
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<CurlMultiService*>(self)->timer_changed(timeout_ms);
    return 0;
  }

  void socket_changed(curl_socket_t fd, int what, SocketWatch* watch) {
    if (shut_) return;
    if (what == CURL_POLL_REMOVE) {
      if (watch) {
        auto it = sockets_.find(fd);
        if (it != sockets_.end() && it->second.get() == watch) {
          forget(*it->second);
          sockets_.erase(it);
        }
      }
      platform::curl::multi_assign(multi_, fd, nullptr);
      return;
    }
    std::shared_ptr<SocketWatch> w;
    if (watch) {
      auto it = sockets_.find(fd);
      if (it != sockets_.end()) w = it->second;
    }
    if (!w) {
      if (auto stale = sockets_.find(fd); stale != sockets_.end()) {
        forget(*stale->second);
        sockets_.erase(stale);
      }
      w = std::make_shared<SocketWatch>(ioc_, fd);
      error_code ec;
      w->desc.assign(fd, ec);
      if (ec) return;  // curl's own time-out ends the transfer
      sockets_[fd] = w;
      platform::curl::multi_assign(multi_, fd, w.get());
    }
    w->want = what;
    arm(w);
  }

  void forget(SocketWatch& w) {
    w.closed = true;
    w.want = 0;
    // Hand the descriptor back to curl without closing it; pending waits end
    // with operation_aborted.
    w.desc.release();
  }

  void arm(const std::shared_ptr<SocketWatch>& w) {
    if (w->closed) return;
    if ((w->want & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::bind_executor(strand_, [this, w](error_code ec) {
                           w->reading = false;
                           ready(w, CURL_POLL_IN, CURL_CSELECT_IN, ec);
                         }));
    }
    if ((w->want & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->desc.async_wait(asio::posix::stream_descriptor::wait_write,
                         asio::bind_executor(strand_, [this, w](error_code ec) {
                           w->writing = false;
                           ready(w, CURL_POLL_OUT, CURL_CSELECT_OUT, ec);
                         }));
    }
  }

  void ready(const std::shared_ptr<SocketWatch>& w, int poll_bit, int select_bit, error_code ec) {
    if (shut_ || w->closed || ec == asio::error::operation_aborted) return;
    // curl may have stopped caring about this direction meanwhile.
    if (!(w->want & poll_bit)) return;
    int running = 0;
    platform::curl::multi_socket_action(multi_, w->fd, ec ? CURL_CSELECT_ERR : select_bit, &running);
    settle();
    arm(w);
  }

  void timer_changed(long timeout_ms) {
    if (shut_) return;
    if (timeout_ms < 0) {
      timer_.cancel();
      return;
    }
    // Even a zero time-out goes through the timer: curl forbids driving the
    // multi handle from inside its own callback.
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait(asio::bind_executor(strand_, [this](error_code ec) {
      if (ec || shut_) return;
      int running = 0;
      platform::curl::multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      settle();
    }));
  }

  // --- shutdown -------------------------------------------------------------

  void shutdown() override {
    shut_ = true;
    // Pending handlers are destroyed, not invoked (as Asio does at shutdown);
    // destroying them may destroy coroutine frames that own streams, whose
    // destructors come back here, so collect first and destroy afterwards.
    std::vector<std::shared_ptr<AsyncTransfer>> transfers;
    for (auto& [raw, t] : active_) {
      platform::curl::multi_remove_handle(multi_, t->easy());
      t->in_multi = false;
      t->finished = true;
      t->aborted = true;
      transfers.push_back(t);
    }
    active_.clear();
    dirty_.clear();
    for (auto& [fd, w] : sockets_) forget(*w);
    sockets_.clear();
    timer_.cancel();
    cleanup_multi();
    struct Orphans {
      asio::any_completion_handler<void(error_code, HttpResponse)> a;
      asio::any_completion_handler<void(error_code, StreamHead)> b;
      asio::any_completion_handler<void(error_code, StreamChunk)> c;
    };
    std::vector<Orphans> orphans;
    for (auto& t : transfers)
      orphans.push_back({std::move(t->done_handler), std::move(t->head_handler), std::move(t->read_handler)});
    transfers.clear();
    orphans.clear();
  }

  void cleanup_multi() {
    if (!multi_) return;
    // No callbacks while the handle goes away.
    platform::curl::multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    platform::curl::multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    platform::curl::multi_cleanup(multi_);
    multi_ = nullptr;
  }

  asio::io_context& ioc_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool shut_ = false;
  std::unordered_map<AsyncTransfer*, std::shared_ptr<AsyncTransfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::vector<std::shared_ptr<AsyncTransfer>> dirty_;
};

void AsyncTransfer::changed() {
  if (dirty) return;
  dirty = true;
  service.mark_dirty(shared_from_this());
}

}  // namespace corvane::platform::detail

namespace corvane::platform {

using detail::CurlMultiService;

Task<HttpResponse> http_request(HttpRequest request) {
  auto ex = co_await asio::this_coro::executor;
  auto& service = CurlMultiService::of(ex);
  auto t = service.make_transfer(/*streaming=*/false);
  std::string bad = t->easy() ? t->configure(std::move(request)) : "Could not create a curl handle";
  if (!bad.empty()) {
    HttpResponse refused;
    refused.error = std::move(bad);
    co_return refused;
  }
  co_return co_await service.async_perform(t, asio::use_awaitable);
}

Task<std::unique_ptr<HttpStream>> http_open_stream(HttpRequest request) {
  auto ex = co_await asio::this_coro::executor;
  auto& service = CurlMultiService::of(ex);
  auto t = service.make_transfer(/*streaming=*/true);
  std::string bad = t->easy() ? t->configure(std::move(request)) : "Could not create a curl handle";
  if (!bad.empty()) co_return std::unique_ptr<HttpStream>(new HttpStream(nullptr, 0, {}, std::move(bad)));
  detail::StreamHead head = co_await service.async_open(t, asio::use_awaitable);
  co_return std::unique_ptr<HttpStream>(
      new HttpStream(std::move(t), head.status, std::move(head.headers), std::move(head.error)));
}

HttpStream::HttpStream(std::shared_ptr<detail::AsyncTransfer> transfer, int status, HttpHeaders headers,
                       std::string error)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)), error_(std::move(error)) {}

HttpStream::~HttpStream() { cancel(); }

void HttpStream::cancel() {
  if (at_end_) return;
  at_end_ = true;
  cancelled_ = true;
  if (transfer_) transfer_->service.abort_soon(transfer_);
}

std::optional<std::string> HttpStream::header(std::string_view name) const { return find_header(headers_, name); }

Task<std::optional<std::string>> HttpStream::read() {
  if (cancelled_) throw boost::system::system_error(asio::error::operation_aborted);
  if (at_end_) co_return std::nullopt;
  if (!transfer_) {
    // Refused before anything was sent (bad request).
    at_end_ = true;
    throw HttpStreamError(error_);
  }
  detail::StreamChunk chunk;
  try {
    chunk = co_await transfer_->service.async_read(transfer_, asio::use_awaitable);
  } catch (...) {
    at_end_ = true;
    cancelled_ = true;
    throw;
  }
  if (!chunk.data.empty()) co_return std::move(chunk.data);
  at_end_ = true;
  if (!chunk.error.empty()) {
    error_ = chunk.error;
    throw HttpStreamError(chunk.error);
  }
  co_return std::nullopt;
}

Task<std::string> HttpStream::read_all() {
  std::string all;
  while (auto piece = co_await read()) all += *piece;
  co_return all;
}

}  // namespace corvane::platform
