/*
 * Checks how run_beside ties a companion task to a body task. The body's end decides when the
 * whole finishes: a companion still running is cancelled and awaited, while one that ends early
 * changes nothing for the body. Both tasks append to one log, whose order is the evidence, and
 * run_until_complete drives them on an io_context local to the test.
 */
#include "platform/run_beside.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

Task<void> note_after_ready(std::vector<std::string>& log, std::string what, bool fail) {
  // Even a zero sleep gives the companion its chance to start before the body logs.
  co_await sleep_for(0ms);
  log.push_back(what);
  if (fail) throw std::runtime_error("body failed");
}

Task<void> companion_until_cancelled(std::vector<std::string>& log) {
  try {
    co_await sleep_for(1h);
    log.push_back("companion woke");
  } catch (const std::exception&) {
    // Cancellation arrives as an exception and is swallowed here, so the error seen by the caller
    // is the body's.
    log.push_back("companion cancelled");
  }
}

// On a private loop, as the blocking execution form runs it.
TEST(RunBeside, CompanionIsCancelledAndAwaitedOnceTheBodyEnds) {
  for (bool fail : {false, true}) {
    boost::asio::io_context ctx(1);
    std::vector<std::string> log;
    auto run = [&]() -> Task<void> {
      auto body = note_after_ready(log, "body", fail);
      auto companion = companion_until_cancelled(log);
      co_await run_beside(std::move(body), std::move(companion));
    };
    if (fail)
      EXPECT_THROW(run_until_complete(ctx, run()), std::runtime_error);
    else
      run_until_complete(ctx, run());
    EXPECT_EQ(log, (std::vector<std::string>{"body", "companion cancelled"}));
  }
}

TEST(RunBeside, CompanionThatEndsFirstLeavesTheBodyRunning) {
  boost::asio::io_context ctx(1);
  std::vector<std::string> log;
  // The closure is a named local because the coroutine reads its captures through it and it must
  // outlive the run.
  auto quick = [&]() -> Task<void> {
    log.push_back("companion");
    co_return;
  };
  auto run = [&]() -> Task<void> {
    auto body = note_after_ready(log, "body", false);
    auto companion = quick();
    co_await run_beside(std::move(body), std::move(companion));
  };
  run_until_complete(ctx, run());
  EXPECT_EQ(log, (std::vector<std::string>{"companion", "body"}));
}

}  // namespace
}  // namespace corvane::platform
