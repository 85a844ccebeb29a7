#pragma once
// Time as components see it. Anything that waits, expires or schedules takes a
// Clock& so tests can swap in a FakeClock and never wait for real.
//
// Driving a FakeClock in a test (single thread, on loop()):
//   FakeClock clock;
//   spawn("job", job(clock));       // job co_awaits clock.sleep_for(30s)
//   run_ready();                    // let it reach its sleep
//   clock.advance(30s);             // wakes sleepers whose deadline passed
//   run_ready();                    // run what woke, up to its next wait
// run_until_complete(task) works too when something inside the task (or
// another task) advances the clock.

#include "platform/task.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::platform {

class Clock {
 public:
  using SysTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time, for time stamps and calendar rules.
  virtual SysTime now() const = 0;
  // Monotonic time, for time-outs and intervals.
  virtual SteadyTime steady_now() const = 0;
  // Cancellable like platform::sleep_for (throws operation_aborted).
  virtual Task<void> sleep_for(Duration d) = 0;
  Task<void> sleep_until(SteadyTime deadline);
};

// The real clock; sleeps on the loop's timers.
Clock& system_clock();

namespace detail {
struct Waiter;
}

// Time moves only through advance() and set(). Sleepers wake in deadline order
// once fake time reaches their deadline; they all observe the time reached by
// that call. now()/steady_now() may be read from any thread; advance(), set()
// and sleeping belong to the loop thread.
class FakeClock final : public Clock {
 public:
  // 2025-01-01T00:00:00Z unless given.
  explicit FakeClock(SysTime start = SysTime(std::chrono::seconds(1735689600)));
  ~FakeClock() override;

  SysTime now() const override;
  SteadyTime steady_now() const override;
  // A zero or negative duration returns at once.
  Task<void> sleep_for(Duration d) override;

  void advance(Duration d);
  // Sets the wall clock. Monotonic time follows forward jumps only; a jump
  // back changes now() and wakes nobody.
  void set(SysTime t);
  std::size_t sleepers() const;

 private:
  void wake_due();

  mutable std::mutex mu_;
  SysTime wall_;
  SteadyTime steady_;
  std::multimap<SteadyTime, std::shared_ptr<detail::Waiter>> sleepers_;
};

}  // namespace corvane::platform
