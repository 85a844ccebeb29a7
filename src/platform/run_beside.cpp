#include "platform/run_beside.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace asio = boost::asio;

namespace corvane::platform {

Task<void> run_beside(Task<void> body, Task<void> companion) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal stop;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  bool companion_done = false;
  // The handler touches this frame only: the frame waits for it below.
  asio::co_spawn(ex, std::move(companion),
                 asio::bind_cancellation_slot(stop.slot(), [&companion_done, &wake](std::exception_ptr) {
                   companion_done = true;
                   wake.cancel();
                 }));
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  stop.emit(asio::cancellation_type::terminal);
  // A cancelled caller still waits for the companion, so nothing it uses goes first.
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!companion_done) {
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::platform
