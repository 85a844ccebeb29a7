/*
 * Tests lock_within, which waits for an AsyncMutex up to a limit, and ChatLocks, which keeps one
 * lock for each session and each agent. The waits run as spawned tasks on a fake clock: run_ready
 * lets tasks go as far as they can, and clock.advance brings a limit nearer. Each task writes its
 * outcome to an optional, where empty means still waiting, true means the lock was had and false
 * means it gave up. The agent locks also share an ExecutionLockRecord, which has to match who
 * holds a lock.
 */
#include "chat/chat_locks.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

// The mutex comes in as a shared pointer, so it stays alive for as long as the task waits. The
// clock and out are references, so the test's locals have to outlast the task.
platform::Task<void> try_lock_into(std::shared_ptr<platform::AsyncMutex> m, platform::Clock& clock,
                                   platform::Duration limit, std::optional<bool>& out) {
  out = co_await lock_within(std::move(m), clock, limit);
}

// The same with an event that can end the wait before its limit.
platform::Task<void> try_lock_into_or_give_up(std::shared_ptr<platform::AsyncMutex> m, platform::Clock& clock,
                                              platform::Duration limit, std::shared_ptr<platform::AsyncEvent> give_up,
                                              std::optional<bool>& out) {
  out = co_await lock_within(std::move(m), clock, limit, std::move(give_up));
}

// The path is taken by value, so it lives in this coroutine's frame while the lock is awaited.
platform::Task<void> acquire_into(ChatLocks& locks, std::string path, platform::Duration limit, std::optional<bool>& out) {
  out = co_await locks.acquire_agent_lock(path, limit);
}

TEST(LockWithin, TimesOutOnTheFakeClockAndLeavesNothingHeld) {
  platform::FakeClock clock;
  auto m = std::make_shared<platform::AsyncMutex>();
  std::optional<bool> first, second;
  platform::spawn("a", try_lock_into(m, clock, 2s, first));
  platform::run_ready();
  EXPECT_EQ(first, true);
  platform::spawn("b", try_lock_into(m, clock, 2s, second));
  platform::run_ready();
  EXPECT_FALSE(second.has_value());
  // The limit is 2 s to the millisecond: after 1999 ms the second task still waits, and 1 ms later
  // it has given up.
  clock.advance(1999ms);
  platform::run_ready();
  EXPECT_FALSE(second.has_value());
  clock.advance(1ms);
  platform::run_ready();
  EXPECT_EQ(second, false);
  // The first task never unlocks, so the test does. Were the timed-out waiter still in line, the
  // lock would pass to it and nobody would release it.
  m->unlock();
  platform::run_ready();
  EXPECT_FALSE(m->locked());  // the abandoned waiter does not keep it
}

TEST(LockWithin, GetsTheLockWhenReleasedInTime) {
  platform::FakeClock clock;
  auto m = std::make_shared<platform::AsyncMutex>();
  ASSERT_TRUE(m->try_lock());
  std::optional<bool> got;
  platform::spawn("w", try_lock_into(m, clock, 2s, got));
  platform::run_ready();
  m->unlock();
  platform::run_ready();
  EXPECT_EQ(got, true);
  EXPECT_TRUE(m->locked());
  // Goes past the 2 s limit of a wait that has already succeeded; no sleeper may be left on the
  // clock.
  clock.advance(5s);
  platform::run_ready();
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(AgentLocks, RecordClearedOnlyWhenNoAgentHoldsALock) {
  platform::FakeClock clock;
  ExecutionLockRecord record;
  ChatLocks locks(clock, record, "UTC");
  std::optional<bool> a, b;
  platform::spawn("a", acquire_into(locks, "agentA", 120s, a));
  platform::spawn("b", acquire_into(locks, "agentB", 120s, b));
  platform::run_ready();
  ASSERT_EQ(a, true);
  ASSERT_EQ(b, true);
  // Two agents can hold their locks at the same time, while the record has room for one name: that
  // of the last to lock.
  EXPECT_EQ(record.locked_by, "agentB");
  EXPECT_EQ(record.locked_at, "2025-01-01T00:00:00+00:00");
  // The same instant as the text above, in Unix seconds.
  EXPECT_EQ(record.locked_at_ts, 1735689600.0);
  locks.release_agent_lock("agentA");
  // agentB still holds its lock, so the record stays locked and is cleared by the second release
  // alone.
  EXPECT_TRUE(record.locked);
  locks.release_agent_lock("agentB");
  EXPECT_FALSE(record.locked);
  EXPECT_FALSE(record.locked_by.has_value());
  locks.release_agent_lock("never-seen");  // nothing happens
}

TEST(AgentLocks, BusyAgentTimesOutAfterTheLimit) {
  platform::FakeClock clock;
  ExecutionLockRecord record;
  ChatLocks locks(clock, record, "UTC");
  std::optional<bool> first, second;
  platform::spawn("a", acquire_into(locks, "agentA", 120s, first));
  platform::run_ready();
  platform::spawn("b", acquire_into(locks, "agentA", 120s, second));
  platform::run_ready();
  clock.advance(120s);
  platform::run_ready();
  EXPECT_EQ(second, false);
  EXPECT_EQ(record.locked_by, "agentA");
  // A single release is enough to clear the record, which shows that the request that timed out
  // left no claim behind.
  locks.release_agent_lock("agentA");
  EXPECT_FALSE(record.locked);
}

TEST(AgentLocks, WaitersAreServedInTheOrderTheyCame) {
  platform::FakeClock clock;
  ExecutionLockRecord record;
  ChatLocks locks(clock, record, "UTC");
  std::optional<bool> holder, first, quitter, second, third, newcomer;
  platform::spawn("holder", acquire_into(locks, "a", 120s, holder));
  platform::run_ready();
  ASSERT_EQ(holder, true);
  platform::spawn("first", acquire_into(locks, "a", 120s, first));
  platform::run_ready();
  platform::spawn("quitter", acquire_into(locks, "a", 10s, quitter));
  platform::run_ready();
  platform::spawn("second", acquire_into(locks, "a", 120s, second));
  platform::run_ready();
  // Only the quitter's limit of 10 s is reached; the others have 120 s and no further time passes,
  // so from here on releases alone decide who is next.
  clock.advance(10s);
  platform::run_ready();
  EXPECT_EQ(quitter, false);  // gave up in the middle: the others keep their places

  locks.release_agent_lock("a");
  platform::run_ready();
  EXPECT_EQ(first, true);
  EXPECT_FALSE(second.has_value());
  platform::spawn("third", acquire_into(locks, "a", 120s, third));
  platform::run_ready();
  // No task runs between this release and the newcomer's request. The lock must already belong to
  // the longest waiter by then, or the newcomer would find it free and overtake.
  locks.release_agent_lock("a");
  // One asking just as the lock comes free queues behind those already waiting.
  platform::spawn("newcomer", acquire_into(locks, "a", 120s, newcomer));
  platform::run_ready();
  EXPECT_EQ(second, true);
  EXPECT_FALSE(third.has_value());
  EXPECT_FALSE(newcomer.has_value());
  locks.release_agent_lock("a");
  platform::run_ready();
  EXPECT_EQ(third, true);
  EXPECT_FALSE(newcomer.has_value());
  locks.release_agent_lock("a");
  platform::run_ready();
  EXPECT_EQ(newcomer, true);
  locks.release_agent_lock("a");
  EXPECT_FALSE(record.locked);
}

TEST(LockWithin, ASetGiveUpEventEndsTheWaitAtOnceAndLeavesNothingHeld) {
  platform::FakeClock clock;
  auto m = std::make_shared<platform::AsyncMutex>();
  ASSERT_TRUE(m->try_lock());
  auto give_up = std::make_shared<platform::AsyncEvent>();
  std::optional<bool> got;
  platform::spawn("w", try_lock_into_or_give_up(m, clock, 120s, give_up, got));
  platform::run_ready();
  EXPECT_FALSE(got.has_value());
  give_up->set();
  platform::run_ready();
  EXPECT_EQ(got, false);
  // The timer of the 120 s wait has to go together with the wait, or it would stay on the clock
  // long after the answer.
  EXPECT_EQ(clock.sleepers(), 0u);
  // As with a timeout, a waiter still in line would now be handed the lock and keep it.
  m->unlock();
  platform::run_ready();
  EXPECT_FALSE(m->locked());
}

TEST(SessionLocks, OneLockPerSessionIdIncludingEmpty) {
  platform::FakeClock clock;
  ExecutionLockRecord record;
  ChatLocks locks(clock, record);
  EXPECT_EQ(locks.get_session_lock("s"), locks.get_session_lock("s"));
  EXPECT_NE(locks.get_session_lock("s"), locks.get_session_lock(""));
  // Both locks are idle and nobody has a handle on them, yet both are still listed: idle locks are
  // not dropped on each call.
  EXPECT_EQ(locks.session_locks().size(), 2u);
}

TEST(SessionLocks, IdleLocksAreDroppedAndHeldOnesKept) {
  platform::FakeClock clock;
  ExecutionLockRecord record;
  ChatLocks locks(clock, record, "UTC");
  auto held = locks.get_session_lock("held");
  ASSERT_TRUE(held->try_lock());
  // Not locked, but dropping it would be wrong too: the next caller would get a different mutex
  // for the same session, and two turns could run side by side.
  auto kept = locks.get_session_lock("handle-kept");  // a caller still has it
  // Many one-off sessions, each locked and released like a plain chat turn.
  for (int i = 0; i < 10000; ++i) {
    auto m = locks.get_session_lock("s" + std::to_string(i));
    ASSERT_TRUE(m->try_lock());
    m->unlock();
  }
  // Nothing but get_session_lock was called on locks, so the dropping happens inside it and bounds
  // the map long before 10000 entries.
  EXPECT_LT(locks.session_locks().size(), 200u);
  EXPECT_EQ(locks.get_session_lock("held"), held);
  EXPECT_EQ(locks.get_session_lock("handle-kept"), kept);
  EXPECT_TRUE(held->locked());
  // Unlocking alone is not enough, as the handles also keep a lock listed; with both handles reset
  // the explicit pass can empty the map.
  held->unlock();
  held.reset();
  kept.reset();
  locks.drop_idle_session_locks();
  EXPECT_TRUE(locks.session_locks().empty());
}

}  // namespace
}  // namespace corvane::chat
