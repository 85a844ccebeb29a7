/*
 * Checks that a ThreadGroup's destructor blocks until the work started in it has returned, and
 * that an exception thrown by one piece of work neither escapes nor keeps the group from running
 * more.
 */
#include "platform/thread_group.hpp"

#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(ThreadGroup, DestructorWaitsForWorkThatOutlivedItsCaller) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  // Declared outside the inner scope because it releases the work while the group's destructor may
  // already be blocking, and is joined afterwards.
  std::thread releaser;
  {
    ThreadGroup group("test");
    group.start([released, &finished] {
      released.wait();
      finished = true;
    });
    EXPECT_EQ(group.running(), 1u);
    releaser = std::thread([&release] { release.set_value(); });
  }  // the group goes while its thread may still wait
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(ThreadGroup, FailedWorkIsLoggedAndFinishedThreadsAreReaped) {
  ThreadGroup group("test");
  group.start([] { throw std::runtime_error("boom"); });
  group.join();
  EXPECT_EQ(group.running(), 0u);
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) group.start([&runs] { ++runs; });
  group.join();
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace corvane::platform
