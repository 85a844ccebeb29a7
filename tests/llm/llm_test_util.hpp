#pragma once
// Shared bits of the model-client tests: a fake clock that records every wait
// and returns at once, and a runner for one coroutine on a private loop.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <vector>

#include "llm/llm_client.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace corvane::llm::testing {

// Fake time: a wait moves the fake clock forward by its length and is recorded.
class RecordingClock final : public platform::Clock {
 public:
  SysTime now() const override { return fake_.now(); }
  SteadyTime steady_now() const override { return fake_.steady_now(); }
  platform::Task<void> sleep_for(platform::Duration d) override {
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    fake_.advance(d);
    co_return;
  }
  const std::vector<std::chrono::milliseconds>& sleeps() const { return sleeps_; }

 private:
  platform::FakeClock fake_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Runs `task` to completion on a loop of its own (the HTTP client follows the
// awaiting task's loop), so tests share no loop state.
template <class T>
T run(platform::Task<T> task) {
  boost::asio::io_context ctx;
  return platform::run_until_complete(ctx, std::move(task));
}

// Every piece of a stream, the last one included.
inline platform::Task<std::vector<StreamPiece>> drain(ModelStream stream) {
  std::vector<StreamPiece> out;
  while (auto piece = co_await stream.next()) out.push_back(std::move(*piece));
  co_return out;
}

}  // namespace corvane::llm::testing
