// The text stamp of the agent locks follows the zone it is given at every
// stamp: a zone changed at run time is used by the next lock, and a name that
// is no known zone stamps in the default zone instead of failing the turn.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "chat/chat_locks.hpp"
#include "platform/clock.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

platform::Task<void> zone_test_acquire(ChatLocks& locks, std::string path, std::optional<bool>& out) {
  out = co_await locks.acquire_agent_lock(path, 1s);
}

TEST(LockStampZone, FollowsTheZoneAskedAtEveryStamp) {
  platform::FakeClock clock;
  ExecutionLockRecord record;
  std::string zone = "UTC";
  ChatLocks locks(clock, record, ChatLocks::ZoneSource([&zone] { return zone; }));
  struct Case {
    std::string zone;
    std::string offset;
  } cases[] = {{"UTC", "+00:00"},
               {"Asia/Tokyo", "+09:00"},
               // Unknown or empty: the default zone, and the lock is still taken.
               {"Mars/Olympus", "+08:00"},
               {"", "+08:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    zone = c.zone;
    std::optional<bool> got;
    platform::spawn("lock", zone_test_acquire(locks, "1", got));
    platform::run_ready();
    ASSERT_EQ(got, true);
    ASSERT_TRUE(record.locked_at);
    EXPECT_TRUE(record.locked_at->ends_with(c.offset)) << *record.locked_at;
    locks.release_agent_lock("1");
    EXPECT_FALSE(record.locked);
  }
}

TEST(LockStampZone, AFixedUnknownZoneDoesNotFailTheLock) {
  platform::FakeClock clock;
  ExecutionLockRecord record;
  ChatLocks locks(clock, record, std::string("Not/AZone"));
  std::optional<bool> got;
  platform::spawn("lock", zone_test_acquire(locks, "1", got));
  platform::run_ready();
  ASSERT_EQ(got, true);
  ASSERT_TRUE(record.locked_at);
  EXPECT_TRUE(record.locked_at->ends_with("+08:00")) << *record.locked_at;
}

}  // namespace
}  // namespace corvane::chat
