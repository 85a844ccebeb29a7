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
// Leaked so that exit never waits for a job that is still blocked.
class ElasticPool {
 public:
  // The jobs share the event loop's allocator arena (allocator.cpp).
  explicit ElasticPool(unsigned most) : most_(most) {}

  // `job` may be move-only (a completion handler).
  template <class F>
  void post(F job) {
    auto held = std::make_shared<F>(std::move(job));
    std::lock_guard lock(mu_);
    jobs_.emplace_back([held] { (*held)(); });
    // Threads that will look at the queue anyway (one finishing a job, one
    // already woken) take it; only a job beyond them wakes an idle thread,
    // the one that worked last, or starts one.
    if (jobs_.size() <= takers_) return;
    if (!idle_stack_.empty()) {
      IdleSlot* slot = idle_stack_.back();
      idle_stack_.pop_back();
      slot->woken = true;
      ++takers_;
      slot->cv.notify_one();
    } else if (threads_ < most_) {
      ++takers_;
      start_thread(true);
    }
  }

  // Called by a pool thread whose job is about to hand its result back: the
  // caller often answers with its next job at once, and this thread, already
  // awake, takes it (a chat's steps run on one thread, with its caches and
  // its store connection warm, and nobody is woken for them).
  void finishing() {
    if (!on_pool_thread) return;
    std::lock_guard lock(mu_);
    if (!counted_as_taker) {
      counted_as_taker = true;
      ++takers_;
    }
  }

  // The next long idle gives memory back even if no job ran since the last
  // trim (the memory was freed on the event loop).
  void want_trim() {
    std::lock_guard lock(mu_);
    ++ran_since_trim_;
    last_busy_ = std::chrono::steady_clock::now();
    if (threads_ == 0) {
      start_thread(false);
    } else if (!trim_timed_) {
      for (IdleSlot* slot : idle_stack_) slot->cv.notify_one();  // an idle thread takes on timing the trim
    }
  }

 private:
  struct IdleSlot {
    std::condition_variable cv;
    bool woken = false;  // handed a job by post()
  };

  // Called with mu_ held; `taker`: post() counted the new thread in takers_.
  void start_thread(bool taker) {
    ++threads_;
    try {
      std::thread([this, taker] { work(taker); }).detach();
    } catch (...) {
      // No thread: nobody is bound to take the job.
      --threads_;
      if (taker) --takers_;
      throw;
    }
  }

  void work(bool taker) {
    on_pool_thread = true;
    counted_as_taker = taker;
    std::unique_lock lock(mu_);
    IdleSlot slot;
    auto idle_since = std::chrono::steady_clock::now();
    bool times_trim = false;
    for (;;) {
      if (counted_as_taker) {
        counted_as_taker = false;
        --takers_;
      }
      if (!jobs_.empty()) {
        if (times_trim) trim_timed_ = times_trim = false;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before the thread waits
        give_back_while_busy();
        lock.lock();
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
      view.others_idle = idle_stack_.size() + 1 == threads_;
      const auto step = detail::pool_idle_step(view);
      if (step.action == detail::PoolIdleAction::trim) {
        ran_since_trim_ = 0;
        trim_timed_ = times_trim = false;
        lock.unlock();
        if (detail::pool_trim_pays(allocator_free().resident)) give_back_free_pages();
        lock.lock();
        continue;
      }
      if (step.action == detail::PoolIdleAction::end) {
        --threads_;
        return;
      }
      // The most recently idle thread is the first one post() wakes.
      slot.woken = false;
      idle_stack_.push_back(&slot);
      // Woken for a job, or (a thread not timing the trim) for a trim that
      // nobody times yet.
      slot.cv.wait_until(lock, step.until, [&] {
        return slot.woken || (!times_trim && ran_since_trim_ > 0 && !trim_timed_);
      });
      if (slot.woken) {
        counted_as_taker = true;  // post() took this thread off the stack
      } else {
        idle_stack_.erase(std::find(idle_stack_.begin(), idle_stack_.end(), &slot));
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

  static thread_local bool on_pool_thread;
  static thread_local bool counted_as_taker;  // this thread is one of takers_

  const unsigned most_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<IdleSlot*> idle_stack_;  // idle threads, the most recent last
  // Threads bound to look at the queue before they sleep: finishing a job,
  // woken by post(), or just started for a job.
  std::size_t takers_ = 0;
  unsigned threads_ = 0;
  std::uint64_t ran_since_trim_ = 0;
  bool trim_timed_ = false;  // an idle thread waits to trim
  std::chrono::steady_clock::time_point last_busy_{};
  std::atomic<std::int64_t> next_busy_check_ns_{0};
};

thread_local bool ElasticPool::on_pool_thread = false;
thread_local bool ElasticPool::counted_as_taker = false;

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
        worker_pool().post([job = std::move(job), error, handler = std::move(handler),
                            work = std::move(work)]() mutable {
          try {
            job();
          } catch (...) {
            *error = std::current_exception();
          }
          auto ex = work.get_executor();
          worker_pool().finishing();
          asio::dispatch(ex, std::move(handler));
          --pool_jobs_in_flight;
        });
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
