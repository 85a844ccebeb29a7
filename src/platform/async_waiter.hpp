#pragma once
// Building block of every wait in the runtime (not for use outside platform/):
// a task parks on a timer set to its deadline (or to forever), and whoever
// wakes it cancels the timer after marking it woken. Timer waits keep the loop
// busy while a task is parked and already honour asio cancellation slots.

#include "platform/async.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace corvane::platform::detail {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Waiter {
  Waiter(const boost::asio::any_io_executor& ex, void* s) : timer(ex), slot(s) {}
  void wake() {
    woken = true;
    timer.cancel();
  }
  boost::asio::steady_timer timer;
  void* slot;
  bool woken = false;
};

enum class WaitStatus { woken, timed_out, aborted };

// Waits until w->wake() or `deadline`. Reports cancellation as `aborted`
// instead of throwing (it can still throw when the task was cancelled before
// the wait began and throw_if_cancelled is on).
Task<WaitStatus> wait_raw(std::shared_ptr<Waiter> w, std::optional<SteadyTime> deadline);

// now + d, or no deadline when that would overflow.
std::optional<SteadyTime> deadline_after(Duration d);

}  // namespace corvane::platform::detail
