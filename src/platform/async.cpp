#include "platform/async.hpp"

#include "platform/allocator.hpp"
#include "platform/async_waiter.hpp"
#include "platform/pool_idle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace corvane::platform {

asio::io_context& loop() {
  // Deliberately leaked: tasks still parked at exit must not be destroyed
  // after the statics they refer to.
  static auto* ctx = new asio::io_context(1);
  return *ctx;
}

namespace {

// The pool for blocking calls. Threads start when jobs wait and none is free
// (up to a bound sized like a typical executor pool: blocking provider calls
// and page fetches sit here for seconds), so an idle program holds none it
// never needed; a thread idle for a while ends. Once no job has run for a
// while (kTrimAfter) after work, the memory the work freed is handed back to
// the system: not sooner, since a trim gives back the free pages a turn's
// heap reuses, and the next turn would pay for faulting them in again. An
// idle thread wakes only when something is due (pool_idle.hpp).
//
// A task's steps stay on one thread, whose caches and store connection are
// warm: a job goes to a free thread by name, never to whichever thread the
// scheduler happens to run first. The job a task posts right after a thread
// handed its last result back goes to that thread; any other job goes to the
// free thread that handed a result back last. Free is a thread that finished
// its job (still on its way back to the queue, or asleep) and holds no job
// yet; only when none is free does a job wait in the shared queue.
// Leaked so that exit never waits for a job that is still blocked.
class ElasticPool {
 public:
  // The jobs share the event loop's allocator arena (allocator.cpp).
  explicit ElasticPool(unsigned most) : most_(most) {}

  // `job` may be move-only (a completion handler). `prefer`: the id of the
  // thread that handed the posting task its last result, or 0.
  template <class F>
  void post(F job, std::uint64_t prefer = 0) {
    auto held = std::make_shared<F>(std::move(job));
    std::function<void()> fn = [held] { (*held)(); };
    std::lock_guard lock(mu_);
    Worker* to = nullptr;
    if (prefer != 0)
      for (Worker* w : workers_)
        if (w->id == prefer && w->free()) to = w;
    if (!to)
      for (Worker* w : workers_)
        if (w->free() && (!to || w->handed_back > to->handed_back)) to = w;
    if (to) {
      to->reserved = std::move(fn);
      if (to->state == Worker::State::idle) {
        to->state = Worker::State::busy;
        --idle_;
        to->cv.notify_one();
      }
      return;
    }
    jobs_.push_back(std::move(fn));
    // Threads just started take the shared queue's jobs; one more starts
    // only for a job beyond them.
    if (jobs_.size() > starting_ && threads_ < most_) start_thread();
  }

  // Called by a pool thread whose job is about to hand its result back: the
  // caller often answers with its next job at once, and this thread, already
  // awake, is the one that takes it. Returns the thread's id (0 off the pool).
  std::uint64_t finishing() {
    Worker* w = current_worker;
    if (!w) return 0;
    std::lock_guard lock(mu_);
    w->state = Worker::State::awake;
    w->handed_back = ++handbacks_;
    return w->id;
  }

  // The next long idle gives memory back even if no job ran since the last
  // trim (the memory was freed on the event loop).
  void want_trim() {
    std::lock_guard lock(mu_);
    ++ran_since_trim_;
    last_busy_ = std::chrono::steady_clock::now();
    if (threads_ == 0) {
      start_thread();
    } else if (!trim_timed_) {
      // An idle thread takes on timing the trim.
      for (Worker* w : workers_)
        if (w->state == Worker::State::idle) w->cv.notify_one();
    }
  }

 private:
  struct Worker {
    enum class State { busy, awake, idle };  // awake: done with its job, not asleep yet
    std::condition_variable cv;
    std::function<void()> reserved;  // a job handed to this thread alone
    State state = State::busy;
    std::uint64_t handed_back = 0;   // order of its last finished job, pool-wide
    std::uint64_t id = 0;
    bool free() const { return state != State::busy && !reserved; }
  };

  // Called with mu_ held. The new thread takes a job of the shared queue
  // (or, started for a trim, none).
  void start_thread() {
    ++threads_;
    ++starting_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      // No thread: nobody is bound to take the job.
      --threads_;
      --starting_;
      throw;
    }
  }

  void work() {
    Worker w;
    current_worker = &w;
    std::unique_lock lock(mu_);
    w.id = ++ids_;
    workers_.push_back(&w);
    --starting_;
    auto idle_since = std::chrono::steady_clock::now();
    bool times_trim = false;
    for (;;) {
      std::function<void()> job;
      if (w.reserved) {
        job = std::move(w.reserved);
        w.reserved = nullptr;
      } else if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      if (job) {
        w.state = Worker::State::busy;
        if (times_trim) trim_timed_ = times_trim = false;
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before the thread waits
        give_back_while_busy();
        lock.lock();
        // A job that handed nothing back (posted without a caller) ends now.
        if (w.state == Worker::State::busy) {
          w.state = Worker::State::awake;
          w.handed_back = ++handbacks_;
        }
        ++ran_since_trim_;
        idle_since = last_busy_ = std::chrono::steady_clock::now();
        continue;
      }
      if (ran_since_trim_ > 0 && !trim_timed_) trim_timed_ = times_trim = true;
      detail::PoolIdleView view;
      view.now = std::chrono::steady_clock::now();
      view.idle_since = idle_since;
      view.last_busy = last_busy_;
      view.trim_due = ran_since_trim_ > 0;
      view.times_trim = times_trim;
      view.others_idle = idle_ + 1 == threads_;
      const auto step = detail::pool_idle_step(view);
      if (step.action == detail::PoolIdleAction::trim) {
        ran_since_trim_ = 0;
        trim_timed_ = times_trim = false;
        w.state = Worker::State::busy;  // a job posted meanwhile does not wait for the trim
        lock.unlock();
        if (detail::pool_trim_pays(allocator_free().resident)) give_back_free_pages();
        lock.lock();
        continue;
      }
      if (step.action == detail::PoolIdleAction::end) {
        --threads_;
        workers_.erase(std::find(workers_.begin(), workers_.end(), &w));
        current_worker = nullptr;
        return;
      }
      w.state = Worker::State::idle;
      ++idle_;
      // Handed a job, or (a thread not timing the trim) woken for a trim
      // that nobody times yet.
      w.cv.wait_until(lock, step.until, [&] {
        return static_cast<bool>(w.reserved) || (!times_trim && ran_since_trim_ > 0 && !trim_timed_);
      });
      if (w.state == Worker::State::idle) {  // woken by time or for a trim, not for a job
        w.state = Worker::State::awake;
        --idle_;
      }
    }
  }

  // After a job, at most once per kBusyCheckEvery across the pool: hands the
  // free pages back when a burst left too many (pool_idle.hpp). Only a thread
  // that just worked looks, so an idle program never wakes for it.
  void give_back_while_busy() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t due = next_busy_check_ns_.load(std::memory_order_relaxed);
    if (now < due) return;
    const std::int64_t next =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(detail::PoolIdleRules::kBusyCheckEvery).count();
    if (!next_busy_check_ns_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
    if (detail::pool_busy_give_back_pays(allocator_free().resident)) give_back_free_pages();
  }

  static thread_local Worker* current_worker;  // this pool thread's own

  const unsigned most_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // jobs no free thread was there for
  std::vector<Worker*> workers_;            // every live thread
  unsigned threads_ = 0;
  unsigned idle_ = 0;          // threads asleep waiting for work
  std::size_t starting_ = 0;   // threads started that have not looked at the queue yet
  std::uint64_t ids_ = 0;
  std::uint64_t handbacks_ = 0;
  std::uint64_t ran_since_trim_ = 0;
  bool trim_timed_ = false;  // an idle thread waits to trim
  std::chrono::steady_clock::time_point last_busy_{};
  std::atomic<std::int64_t> next_busy_check_ns_{0};
};

thread_local ElasticPool::Worker* ElasticPool::current_worker = nullptr;

// On the thread that resumes a task with a pool job's result: the thread that
// ran the job, for the task's next job.
thread_local std::uint64_t resumed_by_worker = 0;

struct ResumedBy {
  explicit ResumedBy(std::uint64_t worker) : outer(resumed_by_worker) { resumed_by_worker = worker; }
  ~ResumedBy() { resumed_by_worker = outer; }
  ResumedBy(const ResumedBy&) = delete;
  ResumedBy& operator=(const ResumedBy&) = delete;
  std::uint64_t outer;
};

ElasticPool& worker_pool() {
  static auto* pool = new ElasticPool(std::min<unsigned>(32, std::max(2u, std::thread::hardware_concurrency()) + 4));
  return *pool;
}

}  // namespace

void give_back_memory_when_idle() { worker_pool().want_trim(); }

void detail::post_to_pool(std::function<void()> job) { worker_pool().post(std::move(job)); }

namespace {
// Jobs handed to the worker pool whose completion has not been queued back
// to their caller yet.
std::atomic<std::size_t> pool_jobs_in_flight{0};
}  // namespace

std::size_t run_ready(asio::io_context& ctx) {
  if (ctx.stopped()) ctx.restart();
  return ctx.poll();
}

std::size_t run_ready_with_pool(asio::io_context& ctx, Duration limit) {
  std::size_t ran = run_ready(ctx);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pool_jobs_in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ran += run_ready(ctx);
  }
  return ran + run_ready(ctx);
}

namespace detail {

void check_not_inside(asio::io_context& ctx) {
  if (ctx.get_executor().running_in_this_thread())
    throw std::logic_error("run_until_complete called from inside the loop it would run");
}

void run_until(asio::io_context& ctx, const bool& done) {
  check_not_inside(ctx);
  if (ctx.stopped()) ctx.restart();
  // The guard keeps run_one() waiting while the task sits on work the
  // context cannot see (the worker pool, another thread).
  auto guard = asio::make_work_guard(ctx);
  while (!done) {
    ctx.run_one();
    if (!done && ctx.stopped()) ctx.restart();
  }
}

// The job runs on the pool; the caller resumes on its own executor once the
// job has returned, whatever happened to it meanwhile. A cancellation of the
// caller is not passed to the pool (a running job cannot be interrupted); it
// takes effect at the caller's next suspension.
Task<void> run_on_pool(std::function<void()> job) {
  auto error = std::make_shared<std::exception_ptr>();
  // A named local: g++ 12 miscompiles capturing lambdas built inside co_await.
  auto initiate = [&job, error](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    ++pool_jobs_in_flight;
    auto on_pool = [job = std::move(job), error, handler = std::move(handler), work = std::move(work)]() mutable {
      try {
        job();
      } catch (...) {
        *error = std::current_exception();
      }
      auto ex = work.get_executor();
      const std::uint64_t by = worker_pool().finishing();
      // The task's next job, posted as it resumes, goes to this thread.
      asio::dispatch(ex, [handler = std::move(handler), by]() mutable {
        const ResumedBy scope(by);
        std::move(handler)();
      });
      --pool_jobs_in_flight;
    };
    worker_pool().post(std::move(on_pool), resumed_by_worker);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
  if (*error) std::rethrow_exception(*error);
}

std::optional<SteadyTime> deadline_after(Duration d) {
  auto now = std::chrono::steady_clock::now();
  if (d > SteadyTime::max() - now) return std::nullopt;
  return now + std::max(d, Duration::zero());
}

Task<WaitStatus> wait_raw(std::shared_ptr<Waiter> w, std::optional<SteadyTime> deadline) {
  if (w->woken) co_return WaitStatus::woken;
  w->timer.expires_at(deadline ? *deadline : SteadyTime::max());
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (w->woken) co_return WaitStatus::woken;
  if (ec == asio::error::operation_aborted) co_return WaitStatus::aborted;
  co_return WaitStatus::timed_out;
}

Task<bool> park(WaiterList& list, void* slot, std::optional<Duration> timeout) {
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, slot);
  std::optional<SteadyTime> deadline;
  if (timeout) deadline = deadline_after(*timeout);
  list.push_back(w);
  WaitStatus status = WaitStatus::aborted;
  std::exception_ptr thrown;
  try {
    status = co_await wait_raw(w, deadline);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (w->woken) co_return true;  // whatever was handed over is ours now
  list.remove(w);
  if (thrown) std::rethrow_exception(thrown);
  if (status == WaitStatus::aborted)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return false;
}

void* front_slot(const WaiterList& list) { return list.empty() ? nullptr : list.front()->slot; }

void wake_front(WaiterList& list) {
  if (list.empty()) return;
  auto w = std::move(list.front());
  list.pop_front();
  w->wake();
}

void wake_all(WaiterList& list) {
  WaiterList woken;
  woken.swap(list);
  for (auto& w : woken) w->wake();
}

Task<bool> finish_within(Task<void> body, Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  if (auto deadline = deadline_after(limit))
    timer.expires_at(*deadline);
  else
    timer.expires_at(SteadyTime::max());
  // The group cancels whichever operation loses and waits for it, so a body
  // that timed out has fully unwound before we return.
  auto [order, body_error, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(body), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (order[0] == 0) {
    if (body_error) std::rethrow_exception(body_error);
    co_return true;
  }
  co_return false;
}

}  // namespace detail

Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (auto deadline = detail::deadline_after(d))
    timer.expires_at(*deadline);
  else
    timer.expires_at(detail::SteadyTime::max());
  co_await timer.async_wait(asio::use_awaitable);
}

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_operation_aborted(e);
  } catch (...) {
    return false;
  }
}

bool is_operation_aborted(const std::exception& error) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&error);
  return se && se->code() == boost::asio::error::operation_aborted;
}

}  // namespace corvane::platform
