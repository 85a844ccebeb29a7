#pragma once
// Helpers shared by the speech tests.
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace corvane::speech::test {

// Runs `task` on the loop; whenever it waits on the fake clock, moves the
// clock on in small steps (counted in `advanced`).
template <class T>
T run_with_fake_time(platform::FakeClock& clock, platform::Task<T> task, platform::Duration* advanced = nullptr) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(
      platform::loop(),
      [&]() -> platform::Task<void> { out.emplace(co_await std::move(task)); }(),
      [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
  const auto step = std::chrono::milliseconds(250);
  while (!done) {
    platform::run_ready();
    if (done) break;
    if (clock.sleepers() > 0) {
      clock.advance(step);
      if (advanced) *advanced += step;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  platform::run_ready();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace corvane::speech::test
