/*
 * Time sources behind one interface: a shared real clock that reads the system clocks and sleeps
 * on platform timers, and a fake one moved by hand. A fake sleep files a waiter under its
 * deadline; advance() and set() move time, then wake_due() removes the waiters now due and wakes
 * them. Wall time, steady time and the waiter map share one mutex, which is released before a wait
 * or a wake.
 */
#include "platform/clock.hpp"

#include "platform/async.hpp"
#include "platform/async_waiter.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

namespace asio = boost::asio;

namespace corvane::platform {

Task<void> Clock::sleep_until(SteadyTime deadline) {
  co_await sleep_for(deadline - steady_now());
}

namespace {

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_for(Duration d) override { return platform::sleep_for(d); }
};

}  // namespace

// The function-local static is built on the first call, so other static initialisers can use it.
Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(SysTime start) : wall_(start), steady_(SteadyTime(std::chrono::hours(1))) {}

FakeClock::~FakeClock() = default;

Clock::SysTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

Task<void> FakeClock::sleep_for(Duration d) {
  if (d <= Duration::zero()) co_return;
  auto w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor, nullptr);
  {
    std::lock_guard lock(mu_);
    // Filed before the wait starts, so wake_due() can find it.
    sleepers_.emplace(steady_ + d, w);
  }
  // The real timer never expires by itself; only wake_due() or a
  // cancellation ends the wait.
  auto status = detail::WaitStatus::aborted;
  std::exception_ptr thrown;
  try {
    status = co_await detail::wait_raw(w, std::nullopt);
  } catch (...) {
    thrown = std::current_exception();
  }
  // A woken waiter counts as a finished sleep even if the wait also threw; wake_due() has already
  // removed its entry. Otherwise the entry must go here, or sleepers() would still count it.
  if (w->woken) co_return;
  {
    std::lock_guard lock(mu_);
    for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it) {
      // Matched by pointer, because several sleepers can share a deadline.
      if (it->second == w) {
        sleepers_.erase(it);
        break;
      }
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  (void)status;
  throw boost::system::system_error(asio::error::operation_aborted);
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<SysTime::duration>(d);
    // A negative step moves the wall clock back but leaves steady time, which must not decrease.
    if (d > Duration::zero()) steady_ += d;
  }
  wake_due();
}

void FakeClock::set(SysTime t) {
  {
    std::lock_guard lock(mu_);
    auto delta = t - wall_;
    wall_ = t;
    if (delta > SysTime::duration::zero()) steady_ += std::chrono::duration_cast<Duration>(delta);
  }
  wake_due();
}

void FakeClock::wake_due() {
  std::vector<std::shared_ptr<detail::Waiter>> due;
  {
    std::lock_guard lock(mu_);
    // upper_bound takes in deadlines equal to the present: steady time starts at 1 h, so
    // sleep_for(30s) is due at 1 h 30 s, exactly where advance(30s) arrives.
    auto end = sleepers_.upper_bound(steady_);
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    sleepers_.erase(sleepers_.begin(), end);
  }
  // Timer cancellations complete in the order they are made, so sleepers
  // resume in deadline order (ties in the order they went to sleep).
  for (auto& w : due) w->wake();
}

}  // namespace corvane::platform
