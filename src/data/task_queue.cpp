/*
 * Runs submitted jobs on the event loop, lowest priority number first, with a time limit per
 * attempt and retries. submit() records a job and pushes a heap entry; a worker pops the entry and
 * hands the job to execute(), which runs attempts until the job succeeds, is cancelled or uses up
 * its retries, then tells the event callbacks, the job's own callback and finally the waiters. The
 * queue, its workers and suspended calls share one Impl through shared_ptr, so it outlives a
 * destroyed TaskQueue while they still need it. It has no locks: the state must be touched on the
 * loop thread. start() must run before jobs are processed; those submitted earlier wait in the
 * heap.
 */
#include "data/task_queue.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include "platform/logger.hpp"
#include "core/utils.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/task_group.hpp"

namespace corvane::data {

namespace {

using platform::Task;
using platform::TaskHandle;

auto task_queue_log() { return platform::get_logger("corvane.task_queue"); }

// Rethrowing is the way to reach the stored exception's message. `e` must not be null, so
// execute() calls this after checking that the attempt recorded an error.
std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown error";
  }
}

// Keeps fractions, so 0.5 becomes half a second; whatever is finer than the clock's tick is cut
// off.
platform::Duration seconds(double s) {
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s));
}

// Outcome of one attempt, shared between the attempt's task and the worker.
struct Attempt {
  // Set last, after `value` or `error` is stored, so whoever sees it set can read the outcome.
  platform::AsyncEvent done;
  std::optional<Json> value;
  std::exception_ptr error;
};

// Parameters are taken by value because the coroutine runs detached from its caller and must own
// what it uses across suspensions. An exception is stored rather than thrown, so the worker learns
// of it through `att` and `done` is set on failure too.
Task<void> run_async_attempt(JobFunction::Async fn, Json args, Json kwargs,
                             std::shared_ptr<Attempt> att) {
  try {
    att->value = co_await fn(args, kwargs);
  } catch (...) {
    att->error = std::current_exception();
  }
  att->done.set();
}

Task<void> run_blocking_attempt(JobFunction::Blocking fn, Json args, Json kwargs,
                                std::shared_ptr<Attempt> att) {
  try {
    // The lambda refers to the parameters held in this coroutine's frame, which stays suspended
    // here while the function runs on the worker pool.
    att->value = co_await platform::offload([&] { return fn(args, kwargs); });
  } catch (...) {
    att->error = std::current_exception();
  }
  att->done.set();
}

// Shared by the timer and the event watcher; whichever finishes first sets `wake`. Shared
// ownership lets the slower one still set it after the wait has returned.
struct Race {
  platform::AsyncEvent wake;
};

Task<void> wake_after(platform::Clock* clock, platform::Duration d, std::shared_ptr<Race> race) {
  co_await clock->sleep_for(d);
  race->wake.set();
}

Task<void> wake_on(std::shared_ptr<void> keep, platform::AsyncEvent* ev, std::shared_ptr<Race> race) {
  co_await ev->wait();
  race->wake.set();
}

// Waits until `ev` is set or `limit` passes on `clock`; true when `ev` is set.
// `keep` owns the event for as long as the watcher may look at it.
Task<bool> wait_event_for(platform::AsyncEvent& ev, std::shared_ptr<void> keep, platform::Clock& clock,
                          platform::Duration limit) {
  // Nothing is spawned when the event is already set, as for a job without a function, whose
  // attempt is marked done before the wait.
  if (ev.is_set()) co_return true;
  auto race = std::make_shared<Race>();
  // The destructor cancels both helpers on every way out, including when the waiting coroutine is
  // itself cancelled, so neither a long timer nor a watcher is left behind.
  struct Guard {
    TaskHandle a, b;
    ~Guard() {
      a.cancel();
      b.cancel();
    }
  } guard{platform::spawn_cancellable("task-queue-timer", wake_after(&clock, limit, race)),
          platform::spawn_cancellable("task-queue-watch", wake_on(std::move(keep), &ev, race))};
  co_await race->wake.wait();
  // The answer comes from the event and not from which helper woke us, so an attempt that finishes
  // just as the limit passes still counts as finished.
  co_return ev.is_set();
}

}  // namespace

// ---- statuses, functions, items ------------------------------------------------------

bool TaskStatus::is_final(const std::string& s) {
  // The constants are char pointers, but comparing them with a std::string compares the text.
  return s == SUCCESS || s == FAILED || s == TIMEOUT || s == CANCELLED;
}

JobFunction JobFunction::async(Async f, std::string name) {
  JobFunction j;
  j.fn = std::move(f);
  j.name = std::move(name);
  return j;
}

JobFunction JobFunction::blocking(Blocking f, std::string name) {
  JobFunction j;
  j.fn = std::move(f);
  j.name = std::move(name);
  return j;
}

// Id and creation time are stamped here, so even a job refused in drain mode carries both.
TaskItem::TaskItem() : id(core::generate_id("task")), created_at(core::timestamp()) {}
TaskItem::~TaskItem() = default;

// Creates the event on first use. It stays set once the job has ended, so a waiter that arrives
// late returns at once.
platform::AsyncEvent& TaskItem::completion() {
  if (!completion_) completion_ = std::make_unique<platform::AsyncEvent>();
  return *completion_;
}

// Arguments, metadata, timeout and retry limit are left out. The start and finish times are empty
// strings until they are reached.
Json TaskItem::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["name"] = name;
  d["description"] = description;
  d["status"] = status;
  d["priority"] = priority;
  d["created_at"] = created_at;
  d["started_at"] = started_at;
  d["finished_at"] = finished_at;
  d["result"] = result;
  d["error"] = error;
  d["retry_count"] = retry_count;
  return d;
}

// ---- queue state ---------------------------------------------------------------------

struct HeapEntry {
  int priority;
  std::string created_at;
  std::uint64_t seq;  // submission number: jobs stamped in the same microsecond keep their order
  std::string id;
  // Min-heap on (priority, created_at, seq) through std::push_heap's max-heap.
  bool operator<(const HeapEntry& o) const {
    // The comparisons are reversed because std::pop_heap yields the largest element. Given
    // (priority 5, seq 0), (1, seq 1) and (5, seq 2) with equal times, the pop order is seq 1, 0,
    // 2.
    if (priority != o.priority) return priority > o.priority;
    if (created_at != o.created_at) return created_at > o.created_at;
    return seq > o.seq;
  }
};

struct WorkerSlot {
  std::string name;
  TaskHandle handle;
  // True while the worker runs a job; stop(false) reads it to cancel idle workers and let busy
  // ones finish.
  bool busy = false;
};

struct TaskQueue::Impl : std::enable_shared_from_this<TaskQueue::Impl> {
  int max_workers;
  int default_timeout;
  int default_retries;
  platform::Clock* clock;

  std::vector<HeapEntry> heap;
  platform::AsyncEvent available;  // set while the heap may hold entries
  std::vector<TaskPtr> order;      // submission order
  std::map<std::string, TaskPtr> jobs;
  // Ids of jobs a worker holds. This can differ from the "running" status: a job cancelled in
  // mid-attempt has status "cancelled" but stays here until its worker lets go, and drain() waits
  // for it.
  std::set<std::string> running_ids;
  // Cancellation requests by job id, false from submit() on. execute() polls this flag between
  // steps, since a request does not interrupt an attempt under way.
  std::map<std::string, bool> cancelled;
  std::vector<std::shared_ptr<WorkerSlot>> workers;
  bool running = false;
  bool draining = false;
  // Raised by start(), stop() and the destructor. A worker runs while its own number matches, so a
  // busy worker left behind by stop(false) ends after its job even if start() has set `running`
  // again.
  std::uint64_t generation = 0;

  std::vector<std::pair<CallbackId, EventCallback>> callbacks;
  CallbackId next_callback = 1;

  std::uint64_t next_seq = 0;
  long long total_submitted = 0;
  long long total_completed = 0;
  long long total_failed = 0;

  // The jobs' attempts. A blocking attempt cannot be interrupted: one that
  // ran out of time lingers here until its function returns, and stop()
  // waits for it. Attempts hold nothing of this state.
  platform::TaskGroup attempts{"task queue attempts"};

  std::optional<HeapEntry> pop_entry() {
    if (heap.empty()) return std::nullopt;
    std::pop_heap(heap.begin(), heap.end());
    HeapEntry e = std::move(heap.back());
    heap.pop_back();
    return e;
  }

  // Works on a copy of the list, so a callback removed during the event is still called for it.
  // Exceptions are logged and the remaining callbacks still run.
  void notify(const TaskPtr& job, const std::string& event) {
    auto snapshot = callbacks;  // a callback may add or remove callbacks
    for (auto& [id, cb] : snapshot) {
      try {
        cb(job, event);
      } catch (const std::exception& e) {
        task_queue_log()->error("Event callback execution failed: {}", e.what());
      } catch (...) {
        task_queue_log()->error("Event callback execution failed: {}", "unknown error");
      }
    }
  }

  void completed(const TaskPtr& job) {
    if (!job->callback) return;
    try {
      job->callback(job);
    } catch (const std::exception& e) {
      task_queue_log()->error("Task callback failed: {}", e.what());
    }
  }

  bool is_cancelled(const std::string& id) const {
    auto it = cancelled.find(id);
    return it != cancelled.end() && it->second;
  }

  // Marks a pending or running job cancelled; false for any other job.
  bool mark_cancelled(const TaskPtr& job) {
    if (job->status != TaskStatus::PENDING && job->status != TaskStatus::RUNNING) return false;
    bool was_pending = job->status == TaskStatus::PENDING;
    job->status = TaskStatus::CANCELLED;
    cancelled[job->id] = true;
    // A running job signals completion when its worker lets go of it.
    if (was_pending) job->completion().set();
    return true;
  }

  // Ends a job whose cancellation was noticed by its worker. The fields are filled in before the
  // callbacks run so that these see the final state; the error text replaces that of a failed
  // attempt.
  void finish_cancelled(const TaskPtr& job) {
    job->status = TaskStatus::CANCELLED;
    job->error = "Task cancelled by user";
    job->finished_at = core::timestamp();
    task_queue_log()->info("Task cancelled: {} (id={})", job->name, job->id);
    notify(job, "cancelled");
    completed(job);
  }

  std::size_t count_status(const char* status) const {
    return static_cast<std::size_t>(std::count_if(order.begin(), order.end(),
                                                  [&](const TaskPtr& t) { return t->status == status; }));
  }
};

namespace {

using Impl = TaskQueue::Impl;

// One job from start to its end. Cancellation of the worker abandons the job:
// it keeps its status, leaves the running set and signals completion.
Task<void> execute(std::shared_ptr<Impl> q, TaskPtr job) {
  job->status = TaskStatus::RUNNING;
  job->started_at = core::timestamp();
  q->running_ids.insert(job->id);
  q->notify(job, "start");
  task_queue_log()->info("Starting task execution: {} (id={})", job->name, job->id);

  TaskHandle attempt_handle;
  // A blocking attempt that ran out of time keeps its thread; the next attempt
  // waits for it so two attempts of one job never run at once.
  std::shared_ptr<Attempt> lingering;
  try {
    // retry_count counts failed or timed-out attempts. With max_retries 2, attempts run at counts
    // 0, 1 and 2; the third failure makes it 3, which exceeds 2 and ends the job after three
    // attempts.
    while (job->retry_count <= job->max_retries) {
      // This wait has no limit and holds the worker until the earlier function returns. It comes
      // before the new attempt is spawned, so it does not use up that attempt's time.
      if (lingering) {
        co_await lingering->done.wait();
        lingering.reset();
      }
      // Catches a cancellation made by a "start" callback, or during the wait above, before
      // another attempt is spawned.
      if (q->is_cancelled(job->id)) {
        q->finish_cancelled(job);
        break;
      }

      // Each attempt gets its own outcome object, so a timed-out blocking function that returns
      // late writes to the old one and cannot pass for the next attempt's result.
      auto att = std::make_shared<Attempt>();
      bool is_async = std::holds_alternative<JobFunction::Async>(job->func.fn);
      if (is_async) {
        attempt_handle = q->attempts.spawn(
            "task:" + job->id,
            run_async_attempt(std::get<JobFunction::Async>(job->func.fn), job->args, job->kwargs, att));
      } else if (std::holds_alternative<JobFunction::Blocking>(job->func.fn)) {
        // The handle is not kept, because cancelling could not interrupt the function; the task
        // group tracks the attempt instead.
        q->attempts.spawn("task:" + job->id, run_blocking_attempt(std::get<JobFunction::Blocking>(job->func.fn),
                                                                  job->args, job->kwargs, att));
      } else {
        att->error = std::make_exception_ptr(std::invalid_argument("task has no function"));
        att->done.set();
      }

      // The limit applies to each attempt anew. With a timeout of 300 and max_retries 2, a job may
      // spend about 900 seconds in attempts before it ends as "timeout".
      bool finished = co_await wait_event_for(att->done, att, *q->clock,
                                              std::chrono::seconds(job->timeout));
      if (!finished) {
        if (is_async) {
          // Cancel and wait, so the attempt is over before anything else starts.
          attempt_handle.cancel();
          co_await attempt_handle.join();
        } else {
          lingering = att;
        }
        attempt_handle = {};
        job->retry_count += 1;
        // Checked before the retry limit, so a job cancelled during its last attempt ends as
        // "cancelled" and is not counted in total_failed.
        if (q->is_cancelled(job->id)) {
          q->finish_cancelled(job);
          break;
        }
        // On the last timeout the job ends without waiting for a lingering blocking function,
        // which may still be running when the callbacks are called.
        if (job->retry_count > job->max_retries) {
          job->status = TaskStatus::TIMEOUT;
          job->finished_at = core::timestamp();
          job->error = "Execution timeout (" + std::to_string(job->timeout) + "s), retried " +
                       std::to_string(job->max_retries) + " times";
          q->total_failed += 1;
          q->notify(job, "timeout");
          task_queue_log()->error("Task timeout: {} (id={})", job->name, job->id);
          q->completed(job);
          break;
        }
        task_queue_log()->warn("Task timeout, retrying {}/{}: {}", job->retry_count, job->max_retries, job->name);
        continue;
      }
      attempt_handle = {};

      if (att->error) {
        std::string e = error_text(att->error);
        job->retry_count += 1;
        job->error = e;
        if (q->is_cancelled(job->id)) {
          q->finish_cancelled(job);
          break;
        }
        if (job->retry_count > job->max_retries) {
          job->status = TaskStatus::FAILED;
          job->finished_at = core::timestamp();
          job->error = e + " (retried " + std::to_string(job->max_retries) + " times)";
          q->total_failed += 1;
          q->notify(job, "failed");
          task_queue_log()->error("Task failed: {} (id={}) - {}", job->name, job->id, e);
          q->completed(job);
          break;
        }
        task_queue_log()->warn("Task error, retrying {}/{}: {} - {}", job->retry_count, job->max_retries, job->name, e);
        continue;
      }

      // A job cancelled while its attempt ran stays cancelled.
      if (q->is_cancelled(job->id)) {
        q->finish_cancelled(job);
        break;
      }
      // With no error recorded, `value` holds a result, because a run stores one or the other
      // before setting `done`.
      job->result = std::move(*att->value);
      job->status = TaskStatus::SUCCESS;
      job->finished_at = core::timestamp();
      q->total_completed += 1;
      q->notify(job, "success");
      task_queue_log()->info("Task completed: {} (id={})", job->name, job->id);
      q->completed(job);
      break;
    }
  } catch (...) {
    // Reached mainly when stop() cancels the worker. attempt_handle is set just for an
    // asynchronous attempt still in progress; the exception is passed on so that the worker ends
    // too.
    if (attempt_handle) attempt_handle.cancel();
    q->running_ids.erase(job->id);
    if (job->finished_at.empty()) job->finished_at = core::timestamp();
    job->completion().set();
    throw;
  }
  // The id leaves the running set before completion is signalled, so a woken waiter no longer
  // finds the job counted as running. The callbacks have already run by then.
  q->running_ids.erase(job->id);
  if (job->finished_at.empty()) job->finished_at = core::timestamp();
  job->completion().set();
}

// Takes jobs until the queue stops, a newer generation starts or the worker is cancelled. An error
// from one job is logged and the loop goes on, whereas an aborted operation means cancellation and
// leaves the loop.
Task<void> worker(std::shared_ptr<Impl> q, std::shared_ptr<WorkerSlot> slot, std::uint64_t generation) {
  task_queue_log()->debug("{} started", slot->name);
  try {
    while (q->running && q->generation == generation) {
      auto entry = q->pop_entry();
      if (!entry) {
        // Nothing suspends between the empty pop and this clear, so on the loop thread no submit()
        // can slip in between and have its signal erased.
        q->available.clear();
        co_await q->available.wait();
        continue;
      }
      auto it = q->jobs.find(entry->id);
      // Cancelling a job leaves its heap entry in place; such entries are dropped here when their
      // turn comes.
      if (it == q->jobs.end() || it->second->status == TaskStatus::CANCELLED) continue;
      slot->busy = true;
      try {
        co_await execute(q, it->second);
      } catch (const std::exception& e) {
        if (platform::is_operation_aborted(e)) throw;
        task_queue_log()->error("{} error: {}", slot->name, e.what());
      }
      slot->busy = false;
    }
  } catch (const std::exception& e) {
    if (!platform::is_operation_aborted(e)) task_queue_log()->error("{} error: {}", slot->name, e.what());
  }
  slot->busy = false;
  task_queue_log()->debug("{} exited", slot->name);
}

}  // namespace

// ---- TaskQueue -----------------------------------------------------------------------

TaskQueue::TaskQueue(int max_workers, int default_timeout, int default_retries, platform::Clock* clock)
    : impl_(std::make_shared<Impl>()) {
  impl_->max_workers = max_workers;
  impl_->default_timeout = default_timeout;
  impl_->default_retries = default_retries;
  impl_->clock = clock ? clock : &platform::system_clock();
}

TaskQueue::~TaskQueue() {
  // Workers hold the state alive; cancelling them lets them end on their own.
  impl_->running = false;
  impl_->generation += 1;
  for (auto& w : impl_->workers) w->handle.cancel();
  impl_->attempts.stop_blocking();
}

void TaskQueue::start() {
  auto& q = *impl_;
  if (q.running) return;
  q.running = true;
  q.attempts.reopen();  // started again after a stop
  q.generation += 1;
  // Drops the slots of the previous run; their workers hold their own references and end by
  // themselves.
  q.workers.clear();
  for (int i = 0; i < q.max_workers; ++i) {
    auto slot = std::make_shared<WorkerSlot>();
    slot->name = "worker-" + std::to_string(i);
    slot->handle = platform::spawn_cancellable(slot->name, worker(impl_, slot, q.generation));
    q.workers.push_back(slot);
  }
  if (!q.heap.empty()) q.available.set();
  task_queue_log()->info("Task queue started (workers={})", q.max_workers);
}

bool TaskQueue::running() const { return impl_->running; }
bool TaskQueue::draining() const { return impl_->draining; }

platform::Task<void> TaskQueue::drain(double timeout) {
  // A local reference keeps the state alive across suspensions, even if the TaskQueue is destroyed
  // meanwhile.
  auto q = impl_;
  // Makes submit() refuse jobs until resume() or stop(); neither success nor a timeout here clears
  // it. Workers do not look at it, so jobs already queued may still start.
  q->draining = true;
  task_queue_log()->info("Task queue entering drain mode (timeout={}s, running={}, pending={})", timeout,
              q->running_ids.size(), q->count_status(TaskStatus::PENDING));
  auto started = q->clock->steady_now();
  try {
    for (;;) {
      // Looks at running jobs alone, so the drain can complete while others are still pending.
      // Finished work is noticed at the next poll, up to about 200 ms later.
      if (q->running_ids.empty()) {
        task_queue_log()->info("Task queue drain complete, all running tasks finished");
        co_return;
      }
      if (q->clock->steady_now() - started > seconds(timeout)) {
        Json ids = Json::array();
        // The log names at most five ids, the first in sorted order since the set is ordered.
        for (const auto& id : q->running_ids) {
          if (ids.size() == 5) break;
          ids.push_back(id);
        }
        task_queue_log()->warn("Task queue drain timeout, {} tasks still running: {}", q->running_ids.size(),
                    platform::json::repr(ids));
        throw DrainTimeoutError("Drain timeout, " + std::to_string(q->running_ids.size()) +
                                " tasks unfinished");
      }
      co_await q->clock->sleep_for(std::chrono::milliseconds(200));
    }
  } catch (const DrainTimeoutError&) {
    throw;
  } catch (const std::exception& e) {
    if (!platform::is_operation_aborted(e)) task_queue_log()->error("Drain error: {}", e.what());
    throw;
  }
}

void TaskQueue::resume() {
  impl_->draining = false;
  task_queue_log()->info("Task queue resumed to normal mode");
}

platform::Task<void> TaskQueue::stop(bool wait) {
  auto q = impl_;
  q->running = false;
  q->draining = false;
  q->generation += 1;
  // Pending jobs are ended before the workers are dealt with, so none can be picked up during the
  // waits below. Their waiters wake, but no event or job callback is called.
  for (const auto& job : q->order) {
    if (job->status == TaskStatus::PENDING) {
      job->status = TaskStatus::CANCELLED;
      q->cancelled[job->id] = true;
      job->completion().set();
    }
  }
  // Moved to a local list because the joins below suspend, and a start() in the meantime would
  // change q->workers.
  auto workers = std::move(q->workers);
  q->workers.clear();
  if (wait) {
    // All workers are cancelled before the first join, so they wind down together rather than one
    // after another.
    for (auto& w : workers) {
      if (!w->handle.done()) w->handle.cancel();
    }
    for (auto& w : workers) co_await w->handle.join();
    // Attempts the workers left behind, blocking ones that timed out included.
    co_await q->attempts.stop();
  } else {
    // Idle workers would wait for work forever; busy ones end after their job.
    for (auto& w : workers) {
      if (!w->busy) w->handle.cancel();
    }
  }
  task_queue_log()->info("Task queue stopped");
}

TaskPtr TaskQueue::submit(JobFunction func, SubmitOptions options) {
  auto& q = *impl_;
  auto job = std::make_shared<TaskItem>();
  // Must come before `func` is moved from below, as it may read the function's name.
  job->name = !options.name.empty() ? options.name : func.name;
  job->description = std::move(options.description);
  job->func = std::move(func);
  // Arguments of the wrong JSON type are replaced by empty ones instead of being refused.
  job->args = options.args.is_array() ? std::move(options.args) : Json::array();
  job->kwargs = options.kwargs.is_object() ? std::move(options.kwargs) : Json::object();
  job->priority = options.priority;
  // Zero and negative values both select the queue's default, here and for max_retries.
  job->timeout = options.timeout > 0 ? options.timeout : q.default_timeout;
  job->max_retries = options.max_retries > 0 ? options.max_retries : q.default_retries;
  job->callback = std::move(options.callback);
  job->metadata = options.metadata.is_object() ? std::move(options.metadata) : Json::object();

  if (q.draining) {
    // The refused job is returned but not recorded: get_task() does not find it and
    // total_submitted does not count it.
    job->status = TaskStatus::CANCELLED;
    job->error = "Task queue is in drain mode, rejecting new tasks";
    task_queue_log()->warn("Task rejected (drain mode): {}", job->name);
    return job;
  }
  q.jobs[job->id] = job;
  q.order.push_back(job);
  q.cancelled[job->id] = false;
  q.total_submitted += 1;
  q.heap.push_back(HeapEntry{job->priority, job->created_at, q.next_seq++, job->id});
  std::push_heap(q.heap.begin(), q.heap.end());
  q.available.set();
  task_queue_log()->debug("Task submitted: {} (id={}, priority={})", job->name, job->id, job->priority);
  return job;
}

TaskPtr TaskQueue::get_task(const std::string& task_id) const {
  auto it = impl_->jobs.find(task_id);
  return it == impl_->jobs.end() ? nullptr : it->second;
}

// For a running job this records a request: the attempt goes on, and the worker discards its
// outcome afterwards. Unknown or already ended jobs give false.
bool TaskQueue::cancel_task(const std::string& task_id) {
  auto job = get_task(task_id);
  if (!job || !impl_->mark_cancelled(job)) return false;
  task_queue_log()->info("Task cancelled: {} (id={})", job->name, task_id);
  return true;
}

platform::Task<TaskPtr> TaskQueue::wait_for_task(std::string task_id, std::optional<double> timeout) {
  auto q = impl_;
  auto it = q->jobs.find(task_id);
  if (it == q->jobs.end()) co_return nullptr;
  TaskPtr job = it->second;
  // A running job that has been cancelled already counts as final, so this can return while its
  // attempt is still going.
  if (TaskStatus::is_final(job->status)) co_return job;
  if (timeout) {
    // The job is returned after a timeout as well, so callers must look at its status to tell
    // whether it ended. The job pointer is passed along to keep its event alive.
    co_await wait_event_for(job->completion(), job, *q->clock, seconds(*timeout));
  } else {
    co_await job->completion().wait();
  }
  co_return job;
}

std::vector<Json> TaskQueue::get_all_tasks() const {
  std::vector<Json> out;
  out.reserve(impl_->order.size());
  for (const auto& job : impl_->order) out.push_back(job->to_dict());
  return out;
}

// The totals accumulate over the queue's lifetime, with timeouts counted as failures and cancelled
// jobs in neither total. "pending" and "running" are counted from the current statuses.
Json TaskQueue::get_stats() const {
  const auto& q = *impl_;
  Json s = Json::object();
  s["total_submitted"] = q.total_submitted;
  s["total_completed"] = q.total_completed;
  s["total_failed"] = q.total_failed;
  s["pending"] = q.count_status(TaskStatus::PENDING);
  s["running"] = q.count_status(TaskStatus::RUNNING);
  return s;
}

// Cancels matching jobs without removing their records. A job matches by its own id or by a
// "session_id" text in its metadata; the type check keeps a non-text value from throwing.
void TaskQueue::cleanup_session_tasks(const std::string& session_id) {
  for (const auto& job : impl_->order) {
    auto it = job->metadata.find("session_id");
    bool match = job->id == session_id ||
                 (it != job->metadata.end() && it->is_string() && it->get<std::string>() == session_id);
    if (match && impl_->mark_cancelled(job)) {
      task_queue_log()->info("Session {} related task cancelled: {} (id={})", session_id, job->name, job->id);
    }
  }
}

// Ids count up from 1 and are not reused after removal, so an old id cannot remove a newer
// callback.
TaskQueue::CallbackId TaskQueue::on_event(EventCallback callback) {
  auto id = impl_->next_callback++;
  impl_->callbacks.emplace_back(id, std::move(callback));
  return id;
}

void TaskQueue::remove_event_callback(CallbackId id) {
  auto& cbs = impl_->callbacks;
  auto it = std::find_if(cbs.begin(), cbs.end(), [&](const auto& p) { return p.first == id; });
  if (it != cbs.end()) cbs.erase(it);
}

}  // namespace corvane::data
