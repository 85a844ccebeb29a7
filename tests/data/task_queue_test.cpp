/*
 * Runs a TaskQueue on a hand-pumped event loop and a fake clock, so priorities, retries, time
 * limits, draining, cancelling and stopping can be checked without real delays; just the jobs made
 * with JobFunction::blocking use real threads. A test calls make_queue(), submits jobs, calls
 * start() and then pumps the loop with settle(), or moves time with advance(). Queue events
 * collect in events_ as "name:event" strings. Where the test has to carry on during a wait, it
 * spawns a coroutine that reports back through references to the test's locals.
 */
#include "data/task_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace corvane::data {
namespace {

using namespace std::chrono_literals;
using platform::Task;

// One pass can make further coroutines ready, so this repeats until a pass runs nothing. A job
// sleeping on the fake clock is not ready and does not keep the loop going.
void settle() {
  while (platform::run_ready() > 0) {
  }
}

class TaskQueueTest : public ::testing::Test {
 protected:
  // Needs a queue, so each test must call make_queue() first. stop() runs before the reset so that
  // workers end while the queue, the clock and the test's events_ still exist.
  void TearDown() override {
    platform::run_until_complete(queue_->stop());
    settle();
    queue_.reset();
    settle();
  }

  // The timeout is in seconds. Retries count the attempts after the first, so the default of 2
  // allows three runs.
  void make_queue(int workers, int timeout = 300, int retries = 2) {
    queue_ = std::make_unique<TaskQueue>(workers, timeout, retries, &clock_);
    queue_->on_event([this](const TaskPtr& t, const std::string& ev) { events_.push_back(t->name + ":" + ev); });
  }

  // A job that sleeps `d` on the fake clock, then returns `value`.
  JobFunction sleeper(platform::Duration d, Json value = "done") {
    // Copying the pointer to a local lets the job capture just the clock and not the fixture.
    auto* clock = &clock_;
    return JobFunction::async(
        [clock, d, value](const Json&, const Json&) -> Task<Json> {
          // After this suspension the coroutine reads value from the lambda object, not from its
          // own frame, so the stored function has to outlive the attempt.
          co_await clock->sleep_for(d);
          co_return value;
        },
        "sleeper");
  }

  // Moves fake time forward in steps, letting the loop run after each.
  void advance(platform::Duration total, platform::Duration step = 100ms) {
    // Small steps let a timer that is set halfway through still fire near its own time. The total
    // is rounded up to whole steps: 1s in steps of 300ms would move 1.2s.
    for (platform::Duration done{}; done < total; done += step) {
      clock_.advance(step);
      settle();
    }
  }

  // Declared before queue_, which is given its address: members are destroyed in reverse order, so
  // the clock goes last.
  platform::FakeClock clock_;
  std::unique_ptr<TaskQueue> queue_;
  std::vector<std::string> events_;
};

// A lower number runs first, and equal numbers keep submission order. One worker and a late
// start() make the order certain, because all three jobs are queued before the first is picked.
TEST_F(TaskQueueTest, PriorityThenSubmissionOrder) {
  make_queue(1);
  std::vector<std::string> ran;
  auto job = [&ran](std::string name) {
    return JobFunction::async([&ran, name](const Json&, const Json&) -> Task<Json> {
      ran.push_back(name);
      co_return nullptr;
    });
  };
  queue_->submit(job("first-5"), {.name = "first-5", .priority = 5});
  queue_->submit(job("only-1"), {.name = "only-1", .priority = 1});
  queue_->submit(job("second-5"), {.name = "second-5", .priority = 5});
  settle();
  EXPECT_TRUE(ran.empty());  // not started yet: jobs wait
  queue_->start();
  settle();
  EXPECT_EQ(ran, (std::vector<std::string>{"only-1", "first-5", "second-5"}));
  EXPECT_EQ(queue_->get_stats()["total_completed"], 3);
}

TEST_F(TaskQueueTest, ArgumentsReachTheFunctionAndResultIsKept) {
  make_queue(2);
  queue_->start();
  auto t = queue_->submit(JobFunction::async(
                              [](const Json& args, const Json& kwargs) -> Task<Json> {
                                // Positional arguments arrive as an array and named ones as an
                                // object: 2 + 40 gives the 42 checked below.
                                co_return args[0].get<int>() + kwargs["b"].get<int>();
                              },
                              "adder"),
                          {.args = Json::array({2}), .kwargs = Json{{"b", 40}}});
  settle();
  EXPECT_EQ(t->name, "adder");
  EXPECT_EQ(t->status, "success");
  EXPECT_EQ(t->result, 42);
  EXPECT_FALSE(t->started_at.empty());
  EXPECT_FALSE(t->finished_at.empty());
  Json d = t->to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Order counts here as well as names. A sorted object would begin with created_at, so to_dict()
  // and Json must keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "status", "priority", "created_at",
                                            "started_at", "finished_at", "result", "error", "retry_count"}));
  // rfind with position 0 matches only at the start, so this is a prefix test. The prefix has 5
  // characters, which leaves 12 for the rest of the 17.
  EXPECT_EQ(t->id.rfind("task_", 0), 0u);
  EXPECT_EQ(t->id.size(), 17u);
  EXPECT_EQ(events_, (std::vector<std::string>{"adder:start", "adder:success"}));
}

TEST_F(TaskQueueTest, FailingJobIsRetriedThenFails) {
  make_queue(1);
  queue_->start();
  int calls = 0;
  auto t = queue_->submit(JobFunction::async([&calls](const Json&, const Json&) -> Task<Json> {
                            ++calls;
                            throw std::runtime_error("boom " + std::to_string(calls));
                            // Never reached, but it makes the lambda a coroutine. Without it the
                            // exception would leave the call itself instead of surfacing when the
                            // task is awaited.
                            co_return nullptr;
                          }),
                          {.name = "bad"});
  settle();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(t->status, "failed");
  EXPECT_EQ(t->error, "boom 3 (retried 2 times)");
  // Counts failed attempts, the last one included, hence 3 where the error text says 2 retries.
  // The events show one start and one end for the whole job, not one pair per attempt.
  EXPECT_EQ(t->retry_count, 3);
  EXPECT_EQ(queue_->get_stats()["total_failed"], 1);
  EXPECT_EQ(events_, (std::vector<std::string>{"bad:start", "bad:failed"}));
}

TEST_F(TaskQueueTest, ErrorThenSuccess) {
  make_queue(1);
  queue_->start();
  int calls = 0;
  auto t = queue_->submit(JobFunction::async([&calls](const Json&, const Json&) -> Task<Json> {
    if (++calls == 1) throw std::runtime_error("flaky");
    co_return "ok";
  }));
  settle();
  EXPECT_EQ(t->status, "success");
  EXPECT_EQ(t->retry_count, 1);
  // A later success does not clear the message of the failed attempt, so a non-empty error does
  // not mean the job failed.
  EXPECT_EQ(t->error, "flaky");
}

// Zero means "not set", so a caller cannot use it to ask for no retries. The queue is not started,
// as the limits are already settled when submit() returns.
TEST_F(TaskQueueTest, ZeroLimitsTakeTheQueueDefaults) {
  make_queue(1, 120, 4);
  auto t = queue_->submit(sleeper(1s), {.timeout = 0, .max_retries = 0});
  EXPECT_EQ(t->timeout, 120);
  EXPECT_EQ(t->max_retries, 4);
  auto u = queue_->submit(sleeper(1s), {.timeout = 7, .max_retries = 1});
  EXPECT_EQ(u->timeout, 7);
  EXPECT_EQ(u->max_retries, 1);
}

TEST_F(TaskQueueTest, TimedOutAttemptsEndBeforeRetriesAndNeverOverlap) {
  make_queue(1);
  queue_->start();
  int active = 0, max_active = 0, attempts = 0;
  auto* clock = &clock_;
  auto t = queue_->submit(JobFunction::async([&, clock](const Json&, const Json&) -> Task<Json> {
                            ++attempts;
                            max_active = std::max(max_active, ++active);
                            // The destructor lowers the count however the attempt ends, also when
                            // its coroutine is destroyed in the middle of the sleep.
                            struct Leave {
                              int& n;
                              ~Leave() { --n; }
                            } leave{active};
                            co_await clock->sleep_for(10s);
                            co_return nullptr;
                          }),
                          {.name = "slow", .timeout = 1, .max_retries = 1});
  settle();
  // The first attempt hits its limit at 1s and the second starts within the same step. That one
  // runs out at 2s, which uses up the single retry.
  advance(1s);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(t->status, "running");
  advance(1s);
  EXPECT_EQ(t->status, "timeout");
  EXPECT_EQ(t->error, "Execution timeout (1s), retried 1 times");
  EXPECT_EQ(t->retry_count, 2);
  EXPECT_EQ(max_active, 1);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"slow:start", "slow:timeout"}));
}

TEST_F(TaskQueueTest, BlockingRetryWaitsForTheTimedOutThread) {
  make_queue(1);
  queue_->start();
  // Atomic because the job changes them on a pool thread while the test thread reads them.
  std::atomic<int> starts{0}, active{0}, max_active{0};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto t = queue_->submit(JobFunction::blocking(
                              [&, opened](const Json&, const Json&) -> Json {
                                int n = ++starts;
                                int now = ++active;
                                int seen = max_active.load();
                                // Raises the maximum without a lock. A failed exchange reloads
                                // seen, so the loop ends once the stored maximum is at least now.
                                while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
                                }
                                if (n == 1) opened.wait();  // first attempt hangs past its limit
                                --active;
                                return n;
                              },
                              "blocking"),
                          {.timeout = 1, .max_retries = 1});
  settle();
  // The pool thread picks the attempt up on its own schedule.
  for (int i = 0; i < 5000 && starts.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(starts.load(), 1);
  // Only fake time passes the limit. The attempt is counted as failed at once, yet its thread
  // still sits at the gate.
  advance(1s);
  EXPECT_EQ(t->status, "running");
  EXPECT_EQ(t->retry_count, 1);
  EXPECT_EQ(starts.load(), 1);  // the retry waits for the stuck attempt
  gate.set_value();
  // Fake time stands still from here on, so the second attempt cannot reach its own limit however
  // slow the pool is.
  auto done = platform::run_until_complete(queue_->wait_for_task(t->id));
  EXPECT_EQ(done->status, "success");
  EXPECT_EQ(done->result, 2);
  EXPECT_EQ(max_active.load(), 1);
}

// A blocking attempt cannot be interrupted, but it belongs to the queue:
// stop() returns only once its function has returned.
TEST_F(TaskQueueTest, StopWaitsForABlockingAttemptInFlight) {
  make_queue(1);
  queue_->start();
  std::promise<void> entered_signal, gate;
  auto entered = entered_signal.get_future();
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> returned{false};
  queue_->submit(JobFunction::blocking(
      [&entered_signal, opened, &returned](const Json&, const Json&) -> Json {
        entered_signal.set_value();
        opened.wait();
        returned = true;
        return 1;
      },
      "blocking"));
  // Must come before the wait below: that wait blocks the thread that runs the loop, so the job
  // has to be handed to the pool first.
  settle();
  entered.wait();  // the pool thread runs the function now
  bool stopped = false;
  bool returned_before_stop_ended = false;
  // Spawned because waiting for stop() directly would block the thread that must open the gate.
  // The values are parameters, not captures: parameters live in the coroutine frame, while the
  // temporary lambda is gone after this statement.
  platform::spawn("stop", [](TaskQueue& q, bool& done, bool& seen, std::atomic<bool>& ret) -> Task<void> {
    co_await q.stop();
    seen = ret.load();
    done = true;
  }(*queue_, stopped, returned_before_stop_ended, returned));
  settle();
  EXPECT_FALSE(stopped);  // the function still runs
  gate.set_value();
  // Bounded, so that a stop() that never returns fails the check below instead of hanging the run.
  for (int i = 0; i < 5000 && !stopped; ++i) platform::run_ready_with_pool();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(returned_before_stop_ended);
  // No loop task whose name begins with "task:" may be left once stop() has returned.
  for (const auto& name : platform::live_task_names()) EXPECT_NE(name.rfind("task:", 0), 0u) << name;
}

TEST_F(TaskQueueTest, DrainRefusesNewJobsUntilResumed) {
  make_queue(1);
  queue_->start();
  platform::run_until_complete(queue_->drain());
  EXPECT_TRUE(queue_->draining());
  // A refused job still comes back as an object, already cancelled and with the reason in error.
  // It is neither counted nor stored, so its id cannot be looked up.
  auto refused = queue_->submit(sleeper(1s), {.name = "late"});
  EXPECT_EQ(refused->status, "cancelled");
  EXPECT_EQ(refused->error, "Task queue is in drain mode, rejecting new tasks");
  EXPECT_EQ(queue_->get_stats()["total_submitted"], 0);
  EXPECT_TRUE(queue_->get_all_tasks().empty());
  EXPECT_FALSE(queue_->get_task(refused->id));

  queue_->resume();
  EXPECT_FALSE(queue_->draining());
  auto accepted = queue_->submit(sleeper(1s));
  EXPECT_EQ(accepted->status, "pending");
  EXPECT_EQ(queue_->get_stats()["total_submitted"], 1);
}

TEST_F(TaskQueueTest, DrainWaitsForRunningJobs) {
  make_queue(1);
  queue_->start();
  auto t = queue_->submit(sleeper(1s));
  settle();
  bool drained = false;
  platform::spawn("drain", [](TaskQueue& q, bool& flag) -> Task<void> {
    co_await q.drain(5.0);
    flag = true;
  }(*queue_, drained));
  settle();
  EXPECT_FALSE(drained);
  // The job ends at 1s. The other 200ms give drain() time to notice.
  advance(1200ms);
  EXPECT_EQ(t->status, "success");
  EXPECT_TRUE(drained);
}

TEST_F(TaskQueueTest, DrainTimesOutAndStaysInDrainMode) {
  make_queue(1);
  queue_->start();
  queue_->submit(sleeper(100s));
  settle();
  std::string error;
  bool finished = false;
  platform::spawn("drain", [](TaskQueue& q, std::string& err, bool& done) -> Task<void> {
    // Caught inside the coroutine so that the flag below is set either way and the text is copied
    // while the exception still exists.
    try {
      co_await q.drain(1.0);
    } catch (const DrainTimeoutError& e) {
      err = e.what();
    }
    done = true;
  }(*queue_, error, finished));
  settle();
  // At 1.0s drain() must still be waiting, and by 1.4s it must have given up. The timeout does not
  // lift drain mode.
  advance(1s, 200ms);
  EXPECT_FALSE(finished);
  advance(400ms, 200ms);
  EXPECT_TRUE(finished);
  EXPECT_EQ(error, "Drain timeout, 1 tasks unfinished");
  EXPECT_TRUE(queue_->draining());
}

TEST_F(TaskQueueTest, CancellingPendingAndFinishedJobs) {
  make_queue(1);
  auto t = queue_->submit(sleeper(1s), {.name = "p"});
  EXPECT_TRUE(queue_->cancel_task(t->id));
  EXPECT_EQ(t->status, "cancelled");
  auto waited = platform::run_until_complete(queue_->wait_for_task(t->id));
  // Waiting for a job that has already ended returns the same object at once, even though no
  // worker was ever started.
  EXPECT_EQ(waited, t);
  queue_->start();
  settle();
  EXPECT_TRUE(events_.empty());  // skipped without events
  EXPECT_FALSE(queue_->cancel_task(t->id));
  EXPECT_FALSE(queue_->cancel_task("task_unknown"));
  EXPECT_EQ(platform::run_until_complete(queue_->wait_for_task("task_unknown")), nullptr);
}

TEST_F(TaskQueueTest, WaiterOfAPendingJobWakesWhenItIsCancelled) {
  make_queue(1);
  auto t = queue_->submit(sleeper(1s));
  TaskPtr got;
  // The id is taken by value, so the suspended coroutine owns its copy.
  platform::spawn("waiter", [](TaskQueue& q, std::string id, TaskPtr& out) -> Task<void> {
    out = co_await q.wait_for_task(id);
  }(*queue_, t->id, got));
  settle();
  EXPECT_FALSE(got);
  queue_->cancel_task(t->id);
  settle();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "cancelled");
}

TEST_F(TaskQueueTest, CancelledRunningJobStaysCancelled) {
  make_queue(1);
  queue_->start();
  auto t = queue_->submit(sleeper(5s, 42), {.name = "r"});
  settle();
  ASSERT_EQ(t->status, "running");
  EXPECT_TRUE(queue_->cancel_task(t->id));
  // Runs past the moment the sleeper would have returned 42, to show that a late result cannot
  // overwrite the cancelled state.
  advance(5s, 1s);
  EXPECT_EQ(t->status, "cancelled");
  EXPECT_EQ(t->error, "Task cancelled by user");
  EXPECT_TRUE(t->result.is_null());
  EXPECT_EQ(queue_->get_stats()["total_completed"], 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"r:start", "r:cancelled"}));
}

TEST_F(TaskQueueTest, CancelledJobIsNotRetriedAfterAFailure) {
  make_queue(1);
  queue_->start();
  int calls = 0;
  auto* clock = &clock_;
  std::string id;
  auto t = queue_->submit(JobFunction::async([&, clock](const Json&, const Json&) -> Task<Json> {
    ++calls;
    co_await clock->sleep_for(1s);
    throw std::runtime_error("fail");
  }));
  settle();
  queue_->cancel_task(t->id);
  // Three seconds would fit the first attempt and both default retries at 1s each, so a count of 1
  // shows that cancelling ended the retries.
  advance(3s, 1s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t->status, "cancelled");
}

TEST_F(TaskQueueTest, WaitForTaskWithTimeoutReturnsTheRunningJob) {
  make_queue(1);
  queue_->start();
  auto t = queue_->submit(sleeper(100s));
  settle();
  TaskPtr got;
  platform::spawn("waiter", [](TaskQueue& q, std::string id, TaskPtr& out) -> Task<void> {
    out = co_await q.wait_for_task(id, 1.0);
  }(*queue_, t->id, got));
  settle();
  EXPECT_FALSE(got);
  // When the wait runs out, the caller gets the unfinished job, not null or an exception, and so
  // has to look at its status.
  advance(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "running");
}

TEST_F(TaskQueueTest, StopCancelsPendingAndAbandonsRunning) {
  make_queue(1);
  queue_->start();
  auto running = queue_->submit(sleeper(100s), {.name = "a"});
  auto pending = queue_->submit(sleeper(1s), {.name = "b"});
  settle();
  platform::run_until_complete(queue_->stop());
  settle();
  EXPECT_FALSE(queue_->running());
  EXPECT_EQ(pending->status, "cancelled");
  // An abandoned job keeps the status "running" but gets a finish time, and waiting for it
  // returns. Status alone therefore does not tell whether a job is over.
  EXPECT_EQ(running->status, "running");
  EXPECT_FALSE(running->finished_at.empty());
  EXPECT_EQ(queue_->get_stats()["pending"], 0);
  EXPECT_EQ(platform::run_until_complete(queue_->wait_for_task(running->id)), running);

  // Starting again skips the cancelled entries.
  queue_->start();
  auto fresh = queue_->submit(sleeper(0s), {.name = "c"});
  settle();
  EXPECT_EQ(fresh->status, "success");
  EXPECT_EQ(pending->status, "cancelled");
}

TEST_F(TaskQueueTest, StopWithoutWaitLetsTheCurrentJobFinish) {
  make_queue(2);
  queue_->start();
  auto t = queue_->submit(sleeper(1s));
  settle();
  // With false, stop() does not abandon the job in progress, which still completes when its second
  // has passed.
  platform::run_until_complete(queue_->stop(false));
  advance(1s);
  EXPECT_EQ(t->status, "success");
}

TEST_F(TaskQueueTest, WorkersRunJobsSideBySide) {
  make_queue(2);
  queue_->start();
  auto a = queue_->submit(sleeper(1s));
  auto b = queue_->submit(sleeper(1s));
  auto c = queue_->submit(sleeper(1s));
  settle();
  EXPECT_EQ(queue_->get_stats()["running"], 2);
  EXPECT_EQ(queue_->get_stats()["pending"], 1);
  advance(1s);
  EXPECT_EQ(a->status, "success");
  EXPECT_EQ(b->status, "success");
  // The third job gets a free worker only when the first two end at 1s, so it would finish at 2s.
  EXPECT_EQ(c->status, "running");
}

TEST_F(TaskQueueTest, SessionCleanupCancelsOnlyUnfinishedJobsOfTheSession) {
  make_queue(1);
  auto done = queue_->submit(sleeper(0s), {.metadata = Json{{"session_id", "s1"}}});
  queue_->start();
  settle();
  ASSERT_EQ(done->status, "success");
  auto mine = queue_->submit(sleeper(1s), {.metadata = Json{{"session_id", "s1"}}});
  auto other = queue_->submit(sleeper(1s), {.metadata = Json{{"session_id", "s2"}}});
  // The loop has not run since the last two submissions, so both are still waiting. Only the
  // unfinished job of "s1" changes, and the records of all three stay.
  queue_->cleanup_session_tasks("s1");
  EXPECT_EQ(done->status, "success");
  EXPECT_EQ(mine->status, "cancelled");
  EXPECT_NE(other->status, "cancelled");
  EXPECT_EQ(queue_->get_all_tasks().size(), 3u);
}

TEST_F(TaskQueueTest, CallbackFailuresAreSwallowedAndCallbacksCanBeRemoved) {
  make_queue(1);
  std::vector<std::string> seen;
  // Registered ahead of the recording callback, so the test also shows that a throw does not keep
  // later callbacks from being called.
  queue_->on_event([](const TaskPtr&, const std::string&) { throw std::runtime_error("bad callback"); });
  auto id = queue_->on_event([&seen](const TaskPtr&, const std::string& ev) { seen.push_back(ev); });
  int completions = 0;
  queue_->start();
  queue_->submit(sleeper(0s), {.name = "x", .callback = [&completions](const TaskPtr&) { ++completions; }});
  settle();
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "success"}));
  // The job's own callback runs once, at its end, while event callbacks also see the start.
  EXPECT_EQ(completions, 1);
  queue_->remove_event_callback(id);
  // Removing an id that was never handed out must do no harm.
  queue_->remove_event_callback(9999);
  queue_->submit(sleeper(0s));
  settle();
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace corvane::data
