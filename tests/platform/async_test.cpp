/*
 * Tests the coroutine primitives of the platform layer: mutex, event, queues, timeouts,
 * cancellation, thread-pool offloading, spawned tasks and task groups. Most tests hand a coroutine
 * to run_until_complete, which runs the loop on the test's own thread, so state that only
 * coroutines touch needs no locking, while state shared between pool threads running at once does.
 * A typical test spawns tasks, calls settle() so that they reach their wait, then acts on the
 * primitive and joins the tasks before checking. Coroutines hold references to test locals, so
 * those locals must outlive the tasks that use them.
 */
#include "platform/async.hpp"
#include "platform/task_group.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Lets every spawned task run until it waits again.
Task<void> settle() {
  // A zero sleep gives other tasks a turn. Several turns let a short chain run through, such as an
  // event that ends a member, which in turn resumes a joiner. Work that takes real time needs a
  // join instead.
  for (int i = 0; i < 5; ++i) co_await sleep_for(0ms);
}

// Rethrowing is how the exception behind the pointer is reached. The pointer must not be null,
// because std::rethrow_exception has undefined behaviour then, so callers check it first.
bool is_aborted(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // The comparison covers the error category as well as the number, so an equal number from
    // another category does not match.
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

TEST(IsOperationAborted, OnlyTheAbortedCodeCounts) {
  using boost::system::system_error;
  const struct {
    const char* why;
    std::exception_ptr error;
    bool aborted;
  } cases[] = {
      {"operation_aborted", std::make_exception_ptr(system_error(boost::asio::error::operation_aborted)), true},
      {"another error code", std::make_exception_ptr(system_error(boost::asio::error::connection_reset)), false},
      {"a text that names it", std::make_exception_ptr(std::runtime_error("operation_aborted")), false},
      {"no std::exception", std::make_exception_ptr(42), false},
  };
  for (const auto& c : cases) {
    // Both overloads are checked: the one taking an exception_ptr here, the one taking a
    // std::exception below. The thrown int 42 can only be tested through the pointer, and the
    // catch-all then swallows it.
    EXPECT_EQ(is_operation_aborted(c.error), c.aborted) << c.why;
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(is_operation_aborted(e), c.aborted) << c.why;
    } catch (...) {
    }
  }
}

TEST(AsyncMutex, GrantsTheLockInArrivalOrder) {
  // The closure is a temporary, but it lives until the end of this full expression, and so for the
  // whole run of the coroutine.
  run_until_complete([]() -> Task<void> {
    AsyncMutex m;
    std::vector<int> order;
    EXPECT_TRUE(m.try_lock());
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i) {
      // State goes in as parameters, not captures: the closure dies at the end of this statement,
      // while parameters are kept in the coroutine frame until the task ends.
      tasks.push_back(spawn_cancellable("locker", [](AsyncMutex& m, std::vector<int>& order, int i) -> Task<void> {
        co_await m.lock();
        order.push_back(i);
        co_await sleep_for(0ms);  // hold it across a suspension
        m.unlock();
      }(m, order, i)));
      // Task i must be queued before task i + 1 is spawned, otherwise the expected order 0, 1, 2,
      // 3 would rest on scheduling.
      co_await settle();  // queue them one after another
    }
    // The holder is not counted, only the four tasks queued behind it.
    EXPECT_EQ(m.waiting(), 4u);
    EXPECT_FALSE(m.try_lock());  // no barging past the queue
    // This one unlock starts the chain: task 0 gets the lock, and each task's own unlock passes it
    // to the next.
    m.unlock();
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // The last task unlocks with nobody queued, so the lock becomes free instead of being handed
    // over.
    EXPECT_FALSE(m.locked());
  }());
}

TEST(AsyncMutex, LockForTimesOutAndLeavesNoWaiter) {
  run_until_complete([]() -> Task<void> {
    AsyncMutex m;
    co_await m.lock();
    // The lock is not recursive: the task that already holds it waits like any other and times
    // out.
    EXPECT_FALSE(co_await m.lock_for(30ms));
    EXPECT_FALSE(co_await m.lock_for(0ms));
    // A timed-out waiter must leave the queue, otherwise the unlock below could hand the lock to a
    // wait that has already ended.
    EXPECT_EQ(m.waiting(), 0u);
    EXPECT_TRUE(m.locked());
    m.unlock();
    // A zero timeout still takes a lock that is free.
    EXPECT_TRUE(co_await m.lock_for(0ms));
  }());
}

TEST(AsyncMutex, AnotherTaskCanReleaseIt) {
  run_until_complete([]() -> Task<void> {
    AsyncMutex m;
    co_await m.lock();
    bool acquired = false;
    auto waiter = spawn_cancellable("waiter", [](AsyncMutex& m, bool& acquired) -> Task<void> {
      acquired = co_await m.lock_for(5s);
    }(m, acquired));
    // The releaser never locked the mutex itself, which shows that ownership is not tied to a
    // task. Its 10ms delay makes the waiter queue first and is far below the waiter's limit of 5s.
    spawn("releaser", [](AsyncMutex& m) -> Task<void> {
      co_await sleep_for(10ms);
      m.unlock();
    }(m));
    co_await waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(m.locked());  // handed over, not freed
  }());
}

TEST(AsyncMutex, GuardUnlocksOnScopeExit) {
  run_until_complete([]() -> Task<void> {
    AsyncMutex m;
    {
      // The inner scope ends the guard's life before the check that the mutex is free.
      auto guard = co_await m.scoped_lock();
      EXPECT_TRUE(guard.owns_lock());
      EXPECT_TRUE(m.locked());
    }
    EXPECT_FALSE(m.locked());
  }());
}

// Every primitive a task can block in must let cancellation through and leave
// nothing behind in the primitive.
struct BlockedCase {
  std::string name;
  // Called inside the spawned task, so the wait belongs to the task that gets cancelled.
  std::function<Task<void>()> block;
  // Reads the primitive's waiter count after the cancellation. Cases that return a constant zero
  // check only that the cancellation arrives.
  std::function<std::size_t()> leftover_waiters;
};

TEST(Cancellation, ReachesATaskBlockedInAnyPrimitive) {
  AsyncMutex mutex;
  AsyncEvent event;
  AsyncQueue<int> queue;
  AsyncPriorityQueue<int> pqueue;
  // The mutex stays locked for the whole test, so both mutex cases really block. If this failed, a
  // lock would succeed at once and there would be nothing to cancel.
  ASSERT_TRUE(mutex.try_lock());
  std::vector<BlockedCase> cases = {
      {"sleep", [] { return sleep_for(1h); }, [] { return std::size_t{0}; }},
      {"mutex lock", [&] { return mutex.lock(); }, [&] { return mutex.waiting(); }},
      {"mutex lock_for",
       [&]() -> Task<void> { co_await mutex.lock_for(1h); },
       [&] { return mutex.waiting(); }},
      {"event wait", [&] { return event.wait(); }, [] { return std::size_t{0}; }},
      {"event wait_for", [&]() -> Task<void> { co_await event.wait_for(1h); }, [] { return std::size_t{0}; }},
      {"queue pop", [&]() -> Task<void> { co_await queue.pop(); }, [&] { return queue.waiting(); }},
      {"queue pop_for", [&]() -> Task<void> { co_await queue.pop_for(1h); }, [&] { return queue.waiting(); }},
      {"priority pop", [&]() -> Task<void> { co_await pqueue.pop(); }, [&] { return pqueue.waiting(); }},
      {"with_timeout", [&]() -> Task<void> { co_await with_timeout(sleep_for(1h), 1h); },
       [] { return std::size_t{0}; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr seen;
    auto handle = spawn_cancellable(c.name, [](BlockedCase& c, std::exception_ptr& seen) -> Task<void> {
      try {
        co_await c.block();
      } catch (...) {
        // The exception is recorded and then rethrown, so that the task itself still ends by
        // cancellation. Swallowing it would make the later check of handle.error() pass for the
        // wrong reason.
        seen = std::current_exception();
        throw;
      }
    }(c, seen));
    // The task must be blocked before it is cancelled. A task cancelled before its first step
    // never runs, and seen would stay null.
    run_until_complete(settle());
    EXPECT_FALSE(handle.done());
    handle.cancel();
    run_until_complete(handle.join());
    EXPECT_TRUE(handle.done());
    // An ASSERT, because is_aborted() must not get a null pointer.
    ASSERT_TRUE(seen);
    EXPECT_TRUE(is_aborted(seen));
    EXPECT_FALSE(handle.error());  // cancellation is not a failure
    EXPECT_EQ(c.leftover_waiters(), 0u);
  }
}

TEST(Cancellation, TaskCancelledBeforeItsFirstStepNeverRuns) {
  bool ran = false;
  auto handle = spawn_cancellable("never", [](bool& ran) -> Task<void> {
    ran = true;
    co_return;
  }(ran));
  // The loop has not run since the spawn, so the task is still before its first step. The join
  // must complete all the same.
  handle.cancel();
  EXPECT_TRUE(handle.cancel_requested());
  run_until_complete(handle.join());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(handle.done());
}

TEST(Cancellation, AnItemHandedOverIsNotLostWhenThePopperIsCancelled) {
  AsyncQueue<std::string> q;
  std::optional<std::string> got;
  auto handle = spawn_cancellable("popper", [](AsyncQueue<std::string>& q, std::optional<std::string>& got) -> Task<void> {
    got = co_await q.pop();
  }(q, got));
  run_until_complete(settle());
  q.push("item");  // handed to the waiting pop ...
  handle.cancel();  // ... which is cancelled before it resumes
  run_until_complete(handle.join());
  // The pop returns the item instead of throwing, although a cancellation was requested. The empty
  // queue below shows that the item was not put back as well.
  EXPECT_EQ(got, "item");
  EXPECT_EQ(q.size(), 0u);
}

TEST(AsyncQueue, PriorityOrderIsHighestFirstThenFifo) {
  // The second argument of push is the priority. Equal priorities keep their push order: high-1
  // comes before high-2 although another item was pushed between them.
  AsyncPriorityQueue<std::string> q;
  q.push("low-1", 1);
  q.push("high-1", 5);
  q.push("default", 0);
  q.push("high-2", 5);
  q.push("top", 9);
  q.push("low-2", 1);
  q.push("negative", -3);
  std::vector<std::string> popped;
  while (auto v = q.try_pop()) popped.push_back(*v);
  EXPECT_EQ(popped, (std::vector<std::string>{"top", "high-1", "high-2", "low-1", "low-2", "default", "negative"}));
}

TEST(AsyncQueue, WaitingPopsAreServedInArrivalOrder) {
  run_until_complete([]() -> Task<void> {
    AsyncQueue<int> q;
    std::vector<std::pair<int, int>> got;  // (popper, item)
    std::vector<TaskHandle> poppers;
    for (int i = 0; i < 3; ++i) {
      poppers.push_back(spawn_cancellable("pop", [](AsyncQueue<int>& q, auto& got, int i) -> Task<void> {
        auto v = co_await q.pop();
        // pop() yields an empty optional only once the queue is closed, which never happens here,
        // so v can be dereferenced.
        got.emplace_back(i, *v);
      }(q, got, i)));
      // Makes popper i the i-th in the queue, which the expected pairs rely on.
      co_await settle();
    }
    EXPECT_EQ(q.waiting(), 3u);
    // The three pushes run without a suspension between them, so no popper resumes in the
    // meantime. Each item must still go to a different waiter: 10 to popper 0, 20 to popper 1, 30
    // to popper 2.
    for (int item : {10, 20, 30}) EXPECT_TRUE(q.push(item));
    for (auto& p : poppers) co_await p.join();
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 10}, {1, 20}, {2, 30}}));
  }());
}

TEST(AsyncQueue, PopForTimesOutAndCloseDrainsThenEnds) {
  run_until_complete([]() -> Task<void> {
    AsyncQueue<int> q;
    EXPECT_EQ(co_await q.pop_for(20ms), std::nullopt);
    q.push(1);
    q.push(2);
    EXPECT_EQ(q.size(), 2u);
    // An item is already queued, so this returns at once in spite of the one-hour limit.
    EXPECT_EQ(co_await q.pop_for(1h), 1);
    // Starts at 99 so that an empty result can only come from the waiter's second pop.
    std::optional<int> blocked = 99;
    auto waiter = spawn_cancellable("pop", [](AsyncQueue<int>& q, std::optional<int>& out) -> Task<void> {
      co_await q.pop();  // takes 2
      out = co_await q.pop();
    }(q, blocked));
    co_await settle();
    // By now the waiter has taken 2 and is blocked in its second pop. Closing wakes it with an
    // empty optional, where it would otherwise wait forever.
    q.close();
    co_await waiter.join();
    EXPECT_EQ(blocked, std::nullopt);
    EXPECT_FALSE(q.push(3));
    EXPECT_TRUE(q.closed());
    // A pop on a closed, empty queue ends at once instead of blocking.
    EXPECT_EQ(co_await q.pop(), std::nullopt);
  }());
}

TEST(AsyncEvent, SetWakesEveryWaiterAndStaysSet) {
  run_until_complete([]() -> Task<void> {
    AsyncEvent ev;
    int woken = 0;
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.push_back(spawn_cancellable("wait", [](AsyncEvent& ev, int& woken) -> Task<void> {
        co_await ev.wait();
        ++woken;
      }(ev, woken)));
    co_await settle();
    // A wait that times out reports false and leaves the three other waiters blocked.
    EXPECT_FALSE(co_await ev.wait_for(10ms));
    ev.set();
    ev.clear();  // the waiters were already released by set()
    for (auto& w : waiters) co_await w.join();
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(ev.is_set());
    ev.set();
    // An event that is already set satisfies even a zero timeout.
    EXPECT_TRUE(co_await ev.wait_for(0ms));
  }());
}

TEST(WithTimeout, ReturnsTheResultOrCancelsTheSlowTask) {
  run_until_complete([]() -> Task<void> {
    auto quick = []() -> Task<int> {
      co_await sleep_for(1ms);
      co_return 42;
    };
    // For a task with a value the result is an optional: the value if the task ends in time, empty
    // if the limit passes first.
    EXPECT_EQ(co_await with_timeout(quick(), 5s), 42);

    bool inner_cancelled = false;
    auto slow = [](bool& cancelled) -> Task<int> {
      try {
        co_await sleep_for(1h);
      } catch (const boost::system::system_error&) {
        // The cancellation arrives as an exception out of the sleep. It is noted and passed on, so
        // the task unwinds instead of reaching its co_return.
        cancelled = true;
        throw;
      }
      co_return 1;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await with_timeout(slow(inner_cancelled), 30ms), std::nullopt);
    EXPECT_TRUE(inner_cancelled);  // unwound before with_timeout returned
    // The bound is generous for slow machines, yet far below the hour the inner sleep would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A task without a value gives a result that tests true when it finished and false when it
    // timed out.
    EXPECT_TRUE(co_await with_timeout(sleep_for(1ms), 5s));
    EXPECT_FALSE(co_await with_timeout(sleep_for(1h), 10ms));
  }());
}

TEST(WithTimeout, PassesTheTasksExceptionOn) {
  auto failing = []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  // The exception crosses both with_timeout and run_until_complete with its type intact. It must
  // not be turned into the empty result of a timeout.
  EXPECT_THROW(run_until_complete(with_timeout(failing(), 5s)), std::runtime_error);
}

TEST(Offload, ReturnsValueOnAWorkerAndResumesOnTheLoop) {
  auto loop_thread = std::this_thread::get_id();
  auto [value, worker_thread, resumed_on] = run_until_complete([]() -> Task<std::tuple<int, std::thread::id, std::thread::id>> {
    std::thread::id worker;
    // The closure captures only a reference, so it may be passed as a temporary. The reference
    // stays valid because this frame waits until the job is done.
    int v = co_await offload([&worker] {
      worker = std::this_thread::get_id();
      return 7;
    });
    co_return std::make_tuple(v, worker, std::this_thread::get_id());
  }());
  EXPECT_EQ(value, 7);
  EXPECT_NE(worker_thread, loop_thread);
  EXPECT_EQ(resumed_on, loop_thread);
}

TEST(DestroyOnPool, TheValueGoesOnAWorkerAndTheCallerWaitsForNothing) {
  // Records the thread its last owner drops it on.
  struct Probe {
    // Shared by the moved-from and moved-to objects, so the future taken from the original still
    // sees the drop.
    std::shared_ptr<std::promise<std::thread::id>> dropped_on = std::make_shared<std::promise<std::thread::id>>();
    bool owner = true;
    Probe() = default;
    // The move takes ownership away from the source, so only the last owner fulfils the promise. A
    // second set_value would throw out of a destructor and end the program.
    Probe(Probe&& o) noexcept : dropped_on(o.dropped_on) { o.owner = false; }
    ~Probe() {
      if (owner) dropped_on->set_value(std::this_thread::get_id());
    }
  };
  Probe probe;
  auto dropped = probe.dropped_on->get_future();
  destroy_on_pool(std::move(probe));
  // No loop is running here, so the destruction must happen without one. The time limit turns a
  // value that is never destroyed into a failure instead of a hang.
  ASSERT_EQ(dropped.wait_for(60s), std::future_status::ready);
  EXPECT_NE(dropped.get(), std::this_thread::get_id());

  std::string large(kFreeOnPoolAbove, 'x'), small = "a few words";
  // Both strings must come back empty whatever their length; the thread that frees them is not
  // checked.
  free_text_on_pool(large);
  free_text_on_pool(small);
  EXPECT_TRUE(large.empty());
  EXPECT_TRUE(small.empty());
}

TEST(Offload, RethrowsTheJobsException) {
  auto job = []() -> Task<void> { co_await offload([] { throw std::invalid_argument("bad input"); }); };
  try {
    run_until_complete(job());
    // Reached only if nothing was thrown. The handler below also checks the text, so the original
    // exception must arrive from the worker.
    FAIL() << "expected an exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad input");
  }
}

// g++ 12 destroys a capturing lambda built inside a co_await expression twice;
// offload() takes such a callable only by name.
TEST(Offload, TakesACallableThatOwnsCapturesOnlyByName) {
  auto owning = [text = std::string("owned")] { return text.size(); };
  auto referring = [&owning] { return owning(); };
  // A plain type stands for a temporary or moved argument, an lvalue reference for a named
  // callable. The owning closure is refused in the first form and accepted in the second; one that
  // captures only references passes either way.
  static_assert(!OffloadCallable<decltype(owning)>, "a temporary (or a moved callable) that owns captures");
  static_assert(OffloadCallable<decltype(owning)&>);
  static_assert(OffloadCallable<const decltype(owning)&>);
  static_assert(OffloadCallable<decltype(referring)>);
  EXPECT_EQ(run_until_complete([&]() -> Task<std::size_t> { co_return co_await offload(owning); }()), 5u);
}

// A capture that counts its live copies.
struct CountedCapture {
  // Atomic, because copies can be made and destroyed on worker threads. Every constructor adds
  // one, moves included, since a moved-from object is destroyed too. A missed destruction leaves
  // the count above zero, a double one below.
  static inline std::atomic<int> live{0};
  CountedCapture() { ++live; }
  CountedCapture(const CountedCapture&) { ++live; }
  CountedCapture(CountedCapture&&) noexcept { ++live; }
  ~CountedCapture() { --live; }
};

// Many tasks at once, each offloading named jobs that own a std::string, a
// std::filesystem::path and a counted capture by value: every job sees its
// own values, and every copy is destroyed exactly once.
TEST(Offload, JobsOwningTheirCapturesAreDestroyedExactlyOnce) {
  constexpr int kTasks = 16;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  // A plain int is enough: it changes only in the coroutines, which resume on the loop thread, not
  // in the offloaded jobs.
  int finished = 0;
  AsyncEvent all_done;
  // The coroutine reads its captures after suspending, so the closure is a named local that
  // outlives all the tasks.
  auto worker = [&](int t) -> Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      // The 40 extra characters push the text past the usual small-string buffer, so it owns heap
      // memory that a second destruction would free twice.
      const std::string name = "task " + std::to_string(t) + " round " + std::to_string(i) + std::string(40, 'x');
      const std::filesystem::path dir = std::filesystem::path("/nowhere") / name / "data.db";
      auto job = [name, dir, counted = CountedCapture()] { return name + "|" + dir.string(); };
      const std::string got = co_await offload(job);
      if (got != name + "|" + dir.string()) ++wrong;
    }
    if (++finished == kTasks) all_done.set();
  };
  run_until_complete([&]() -> Task<void> {
    TaskGroup group("offload-stress");
    for (int t = 0; t < kTasks; ++t) group.spawn("offload-" + std::to_string(t), worker(t));
    co_await all_done.wait();
    // The last task sets the event just before it returns, so the group still has to be brought to
    // an end before it is destroyed.
    co_await group.stop();
  }());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(CountedCapture::live.load(), 0);
}

// A task's steps, one offload after another, run on the worker that ran the
// previous step, whether it is still finishing that step or already asleep,
// even when other workers are idle too.
TEST(Offload, OneTasksStepsStayOnOneWorker) {
  std::vector<std::thread::id> ran_on;
  run_until_complete([&]() -> Task<void> {
    // Four workers exist and are idle.
    TaskGroup group("offload-spread");
    std::atomic<int> started{0};
    // Each job holds its thread until four have started, so the pool must have four threads
    // running at once.
    auto hold = [&started] {
      ++started;
      while (started.load() < 4) std::this_thread::yield();
    };
    auto blocking = [&hold]() -> Task<void> { co_await offload(hold); };
    for (int i = 0; i < 4; ++i) group.spawn("hold", blocking());
    co_await group.join();
    for (int i = 0; i < 40; ++i) {
      // The vector needs no lock, because each step is awaited before the next one is posted.
      auto where = [&ran_on] { ran_on.push_back(std::this_thread::get_id()); };
      co_await offload(where);
      // Pauses after steps 3, 7, 11 and so on up to 39. The other steps follow at once, so both a
      // worker still finishing and a sleeping one are covered.
      if (i % 4 == 3) co_await sleep_for(3ms);  // the worker has gone to sleep
    }
  }());
  ASSERT_EQ(ran_on.size(), 40u);
  for (const auto& id : ran_on) EXPECT_EQ(id, ran_on.front());
}

// Another thread that finishes its own job at the moment a task's step hands
// its result back does not take the task's next step.
TEST(Offload, AThreadFinishingBesideATaskDoesNotTakeItsNextStep) {
  std::vector<std::thread::id> ran_on;
  run_until_complete([&]() -> Task<void> {
    TaskGroup group("offload-beside");
    auto first = [&ran_on] { ran_on.push_back(std::this_thread::get_id()); };
    co_await offload(first);
    for (int i = 0; i < 20; ++i) {
      // The flags are shared by value because the other job may still be running when this
      // iteration ends; the group is joined only after the loop.
      auto started = std::make_shared<std::atomic<bool>>(false);
      auto release = std::make_shared<std::atomic<bool>>(false);
      // Another task's job, on another thread, that ends when the step below lets it.
      auto other = [started, release] {
        *started = true;
        while (!release->load()) std::this_thread::yield();
      };
      auto other_task = [other]() -> Task<void> { co_await offload(other); };
      group.spawn("other", other_task());
      // Keeps the task's own worker busy until the other job has started, which forces that job
      // onto a different thread.
      auto wait_other = [&ran_on, started] {
        ran_on.push_back(std::this_thread::get_id());
        while (!started->load()) std::this_thread::yield();
      };
      co_await offload(wait_other);
      // Releasing the other job as the last act of this step makes both threads finish at nearly
      // the same moment. The next step must still go to the task's own worker.
      auto let_go = [&ran_on, release] {
        ran_on.push_back(std::this_thread::get_id());
        *release = true;
      };
      co_await offload(let_go);
      auto next = [&ran_on] { ran_on.push_back(std::this_thread::get_id()); };
      co_await offload(next);
    }
    co_await group.join();
  }());
  // One first step plus 20 rounds of three recorded steps gives 61. The other jobs record nothing.
  ASSERT_EQ(ran_on.size(), 61u);
  for (const auto& id : ran_on) EXPECT_EQ(id, ran_on.front());
}

// Jobs posted while a worker is finishing its last one still each get a
// thread: three jobs that only return once all three run at the same time.
TEST(Offload, JobsPostedBesideAFinishingWorkerStillRunTogether) {
  int met = 0;
  run_until_complete([&]() -> Task<void> {
    for (int round = 0; round < 20; ++round) {
      // An empty job leaves a worker that is only just finishing when the three jobs below are
      // posted.
      co_await offload([] {});
      std::mutex mu;
      std::condition_variable cv;
      int arrived = 0;
      auto meet = [&]() -> bool {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        // The third arrival finds the condition already true and returns at once, its notification
        // having woken the others. If a job got no thread, the wait would give up after 10s and
        // return false instead of hanging.
        return cv.wait_for(lock, 10s, [&] { return arrived == 3; });
      };
      std::atomic<int> together{0};
      auto one = [&meet, &together]() -> Task<void> {
        if (co_await offload(meet)) ++together;
      };
      TaskGroup group("offload-meet");
      for (int i = 0; i < 3; ++i) group.spawn("meet", one());
      // The jobs use the mutex, condition variable and counter by reference, so all must end
      // before the round's scope does.
      co_await group.join();
      if (together.load() == 3) ++met;
    }
  }());
  EXPECT_EQ(met, 20);
}

TEST(Spawn, EscapedExceptionsGoToTheHookAndTasksAreTracked) {
  std::vector<std::string> reports;
  set_task_error_hook([&](const std::string& name, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      reports.push_back(name + ": " + err.what());
    }
  });
  // Compared against a baseline, since tasks from elsewhere in the process may still be alive.
  auto before = live_task_count();
  AsyncEvent release;
  spawn("failing", [](AsyncEvent& release) -> Task<void> {
    co_await release.wait();
    throw std::runtime_error("lost connection");
  }(release));
  auto cancelled = spawn_cancellable("stopped", sleep_for(1h));
  run_until_complete(settle());
  EXPECT_EQ(live_task_count(), before + 2);
  auto names = live_task_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "failing"), names.end());

  release.set();
  cancelled.cancel();
  run_until_complete(cancelled.join());
  // The failing task was spawned without a handle to join, so the loop gets a few turns to finish
  // it and call the hook.
  run_until_complete(settle());
  EXPECT_EQ(live_task_count(), before);
  EXPECT_EQ(reports, (std::vector<std::string>{"failing: lost connection"}));  // cancellation not reported
  // The hook refers to the local reports vector, so it must be removed before the test returns.
  set_task_error_hook(nullptr);
}

TEST(RunUntilComplete, RefusesToNestInsideTheLoop) {
  auto nested = []() -> Task<void> {
    // The inner call throws std::logic_error on the running loop, which then leaves the outer call
    // like any other exception of its task.
    run_until_complete(sleep_for(0ms));
    co_return;
  };
  EXPECT_THROW(run_until_complete(nested()), std::logic_error);
}

// A cancelled caller of join_or_stop() cancels the members and waits for
// them before its own cancellation goes on; a caller left alone just waits.
TEST(TaskGroup, JoinOrStopEndsTheMembersBeforeACancelledCallerGoesOn) {
  run_until_complete([]() -> Task<void> {
    TaskGroup group("test group");
    AsyncEvent never, release;
    int alive = 0;
    // Starts true, so the test also fails if the cancellation never reaches the caller's handler.
    bool member_alive_when_caller_ended = true;
    auto member = [&alive](AsyncEvent& wait_on) -> Task<void> {
      ++alive;
      struct Alive {
        int* n;
        // Runs when the member's frame unwinds, after a normal end as well as after a
        // cancellation, so alive counts the members still inside.
        ~Alive() { --*n; }
      } guard{&alive};
      co_await wait_on.wait();
    };
    group.spawn("stuck", member(never));
    group.spawn("stuck", member(never));
    auto caller = spawn_cancellable("caller", [](TaskGroup& g, int& n, bool& seen) -> Task<void> {
      try {
        co_await g.join_or_stop();
      } catch (...) {
        // Samples the count at the moment the cancellation leaves join_or_stop(). Both members
        // must have unwound by then, not merely have been asked to stop.
        seen = n > 0;
        throw;
      }
    }(group, alive, member_alive_when_caller_ended));
    co_await settle();
    EXPECT_EQ(alive, 2);
    caller.cancel();
    co_await caller.join();
    EXPECT_FALSE(member_alive_when_caller_ended);
    EXPECT_EQ(alive, 0);
    EXPECT_EQ(group.size(), 0u);

    // Not cancelled: it waits for the members as join() does.
    group.reopen();
    group.spawn("waits", member(release));
    bool joined = false;
    spawn("joiner", [](TaskGroup& g, bool& done) -> Task<void> {
      co_await g.join_or_stop();
      done = true;
    }(group, joined));
    co_await settle();
    EXPECT_FALSE(joined);
    release.set();
    // Covers the whole chain: the event wakes the member, the member ends, and the joiner resumes
    // and sets its flag.
    co_await settle();
    EXPECT_TRUE(joined);
  }());
}

}  // namespace
}  // namespace corvane::platform
