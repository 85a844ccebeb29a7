/*
 * Checks the time source that tasks sleep on, mostly with a clock that moves when the test moves
 * it. Sleeps start as tasks, run_ready lets them register with the clock, advance or set moves
 * time, and another run_ready lets the woken tasks go on before the results are looked at. The
 * last test uses the real clock instead.
 */
#include "platform/clock.hpp"

#include "platform/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <string>
#include <vector>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// The name is taken by value so that it lives in the coroutine frame; clock and woke are
// references and must outlive the task.
Task<void> sleeper(Clock& clock, Duration d, std::string name, std::vector<std::string>& woke) {
  co_await clock.sleep_for(d);
  woke.push_back(name);
}

TEST(FakeClock, WakesSleepersInDeadlineOrderOnlyWhenTimePasses) {
  FakeClock clock;
  auto start_wall = clock.now();
  auto start_steady = clock.steady_now();
  std::vector<std::string> woke;
  spawn("30s", sleeper(clock, 30s, "30s", woke));
  spawn("10s", sleeper(clock, 10s, "10s", woke));
  spawn("20s", sleeper(clock, 20s, "20s", woke));
  spawn("20s-b", sleeper(clock, 20s, "20s-b", woke));
  run_ready();
  EXPECT_EQ(clock.sleepers(), 4u);

  clock.advance(9s);
  run_ready();
  EXPECT_TRUE(woke.empty());

  clock.advance(1s);  // exactly the first deadline
  run_ready();
  EXPECT_EQ(woke, (std::vector<std::string>{"10s"}));

  // One jump passes the three remaining deadlines. The two sleepers due at 20s wake in the order
  // they were spawned.
  clock.advance(1h);
  run_ready();
  EXPECT_EQ(woke, (std::vector<std::string>{"10s", "20s", "20s-b", "30s"}));
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(clock.now() - start_wall, 10s + 1h);
  EXPECT_EQ(clock.steady_now() - start_steady, 10s + 1h);
}

TEST(FakeClock, SetMovesWallTimeAndOnlyForwardJumpsWakeSleepers) {
  FakeClock clock(Clock::SysTime(std::chrono::seconds(1000)));
  std::vector<std::string> woke;
  spawn("sleep", sleeper(clock, 60s, "sleep", woke));
  run_ready();

  clock.set(Clock::SysTime(std::chrono::seconds(10)));  // backwards
  run_ready();
  EXPECT_EQ(clock.now(), Clock::SysTime(std::chrono::seconds(10)));
  EXPECT_TRUE(woke.empty());

  // Going back by 990 s did not lengthen the sleep: the 60 s from 10 to 70 are enough to end it.
  clock.set(Clock::SysTime(std::chrono::seconds(70)));  // forward 60 s
  run_ready();
  EXPECT_EQ(woke, (std::vector<std::string>{"sleep"}));
}

TEST(FakeClock, SleepsAreCancellableAndZeroSleepsReturnAtOnce) {
  FakeClock clock;
  bool aborted = false;
  auto handle = spawn_cancellable("sleeper", [](FakeClock& clock, bool& aborted) -> Task<void> {
    // Neither of these two waits for the clock to move, so the one sleeper counted below is the 1h
    // sleep.
    co_await clock.sleep_for(0s);
    co_await clock.sleep_for(-5s);
    try {
      co_await clock.sleep_for(1h);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == boost::asio::error::operation_aborted;
    }
  }(clock, aborted));
  run_ready();
  EXPECT_EQ(clock.sleepers(), 1u);
  handle.cancel();
  run_until_complete(handle.join());
  EXPECT_TRUE(aborted);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, RunUntilCompleteWorksWhenATaskAdvancesTheClock) {
  FakeClock clock;
  auto result = run_until_complete([](FakeClock& clock) -> Task<int> {
    spawn("ticker", [](FakeClock& clock) -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        co_await sleep_for(0ms);
        clock.advance(100s);
      }
    }(clock));
    // Counted from the start, the ticker's steps reach 100, 200 and 300 s, so the third one passes
    // this deadline.
    co_await clock.sleep_until(clock.steady_now() + 250s);
    co_return 1;
  }(clock));
  EXPECT_EQ(result, 1);
}

TEST(SystemClock, SleepsOnTheRealLoop) {
  auto& clock = system_clock();
  auto before = clock.steady_now();
  run_until_complete(clock.sleep_for(5ms));
  // Only a lower bound is checked, because a real loop may wake late.
  EXPECT_GE(clock.steady_now() - before, 5ms);
}

}  // namespace
}  // namespace corvane::platform
