/*
 * Plays the reload handshake between a requester and registered tasks on a fake clock, so no test
 * sleeps. Tasks pause in check_and_wait, the request returns once they have paused or its own wait
 * runs out, and complete_reload releases them and then settles before the broadcaster is idle
 * again. Results stay empty until the coroutine behind them has run, so the order of spawn,
 * clock.advance and run_ready matters.
 */
#include "core/config_broadcast.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;
using platform::FakeClock;
using platform::run_ready;
using platform::spawn;
using platform::Task;
using WaitResult = std::optional<ReloadWait>;

// These wrappers put an awaited result where the test can see it; an empty optional means the
// coroutine is still waiting. The id is taken by value because a temporary would be gone once the
// coroutine suspends, while b and out must outlive it.
Task<void> check(ConfigBroadcaster& b, std::string id, WaitResult& out) { out = co_await b.check_and_wait(id); }
Task<void> request(ConfigBroadcaster& b, ReloadType t, std::optional<int>& out) { out = co_await b.request_reload(t); }
Task<void> complete(ConfigBroadcaster& b, bool& done) {
  co_await b.complete_reload();
  done = true;
}

TEST(Broadcaster, ReloadWithoutTasksProceedsAndCountsAVersion) {
  FakeClock clock;
  ConfigBroadcaster b(clock);
  std::optional<int> told;
  spawn("request", request(b, ReloadType::Config, told));
  run_ready();
  EXPECT_EQ(told, 0);
  EXPECT_TRUE(b.is_reloading());
  bool done = false;
  spawn("complete", complete(b, done));
  run_ready();
  EXPECT_TRUE(b.is_reloading());  // still settling
  clock.advance(300ms);
  run_ready();
  EXPECT_TRUE(done);
  EXPECT_FALSE(b.is_reloading());
  EXPECT_EQ(b.reload_version(), 1);
  EXPECT_EQ(b.get_stats()["total_reloads"], 1);
}

TEST(Broadcaster, ChecksPassStraightThroughWhenNothingIsPending) {
  FakeClock clock;
  ConfigBroadcaster b(clock);
  b.register_task("t1", "main");
  WaitResult registered, unknown;
  spawn("t1", check(b, "t1", registered));
  run_ready();
  EXPECT_EQ(registered, ReloadWait());

  std::optional<int> told;
  spawn("request", request(b, ReloadType::Config, told));
  run_ready();
  spawn("ghost", check(b, "ghost", unknown));
  run_ready();
  // A task that never registered is not held, even with a reload pending.
  EXPECT_EQ(unknown, ReloadWait());
}

TEST(Broadcaster, RegisteredTaskPausesUntilTheReloadCompletes) {
  FakeClock clock;
  ConfigBroadcaster b(clock);
  b.register_task("t1", "main");
  b.register_task("t2", "tool");
  std::optional<int> told;
  WaitResult r1;
  spawn("request", request(b, ReloadType::Config, told));
  spawn("t1", check(b, "t1", r1));
  run_ready();
  EXPECT_FALSE(told);  // t2 has not paused yet
  b.unregister_task("t2");  // leaving drops it from the wait
  clock.advance(100ms);
  run_ready();
  // The number counts the tasks registered when the request came: t2 has left but still counts,
  // while only t1 is paused.
  EXPECT_EQ(told, 2);

  Json stats = b.get_stats();
  EXPECT_EQ(stats["paused_tasks"], 1);
  EXPECT_EQ(stats["tasks"][0]["paused"], true);
  EXPECT_FALSE(r1);

  bool done = false;
  spawn("complete", complete(b, done));
  run_ready();
  // The task is released before the clock moves on through the settling time.
  EXPECT_EQ(r1, (ReloadWait{true, "config"}));
  const TaskCheckpoint* cp = b.checkpoint("t1");
  ASSERT_NE(cp, nullptr);
  EXPECT_FALSE(cp->resumed_at.empty());
  EXPECT_EQ(cp->metadata["reload_type"], "config");
  EXPECT_EQ(cp->reload_version, 1);
  stats = b.get_stats();
  EXPECT_EQ(stats["tasks"][0]["paused"], false);
  EXPECT_EQ(stats["tasks"][0]["reload_type"], "config");
  EXPECT_EQ(stats["total_tasks_paused"], 1);
  clock.advance(300ms);
  run_ready();
  EXPECT_TRUE(done);
}

TEST(Broadcaster, PausedTaskGivesUpAfterItsWaitLimit) {
  struct Case {
    ReloadType type;
    std::chrono::seconds limit;
  };
  for (const auto& c : {Case{ReloadType::Config, 30s}, Case{ReloadType::Full, 120s}}) {
    SCOPED_TRACE(std::string(reload_type_name(c.type)));
    FakeClock clock;
    ConfigBroadcaster b(clock);
    b.register_task("t1");
    std::optional<int> told;
    WaitResult r;
    spawn("request", request(b, c.type, told));
    spawn("t1", check(b, "t1", r));
    run_ready();
    // One second short of the limit, then the limit itself, pins the boundary: a config reload
    // still holds the task at 29 s and lets it go at 30 s.
    clock.advance(c.limit - 1s);
    run_ready();
    EXPECT_FALSE(r);
    clock.advance(1s);
    run_ready();
    EXPECT_EQ(r, ReloadWait());
    EXPECT_EQ(b.get_stats()["paused_tasks"], 0);
  }
}

TEST(Broadcaster, SecondRequestIsRefusedUntilForceReset) {
  FakeClock clock;
  ConfigBroadcaster b(clock);
  std::optional<int> first, second, third;
  b.register_task("t1");
  spawn("first", request(b, ReloadType::Code, first));
  run_ready();
  clock.advance(10s);  // nobody pauses: the requester stops waiting
  run_ready();
  EXPECT_EQ(first, 1);
  spawn("second", request(b, ReloadType::Config, second));
  run_ready();
  // Here 0 means refused, as t1 is still registered; the pending type stays "code".
  EXPECT_EQ(second, 0);
  EXPECT_EQ(b.get_stats()["reload_type"], "code");
  b.force_reset();
  EXPECT_FALSE(b.is_reloading());
  b.unregister_task("t1");
  spawn("third", request(b, ReloadType::Dependency, third));
  run_ready();
  // This 0 is a true count, since t1 has left. The reset had cleared is_reloading, so its being
  // true again shows that the third request was accepted.
  EXPECT_EQ(third, 0);
  EXPECT_TRUE(b.is_reloading());
}

}  // namespace
}  // namespace corvane::core
