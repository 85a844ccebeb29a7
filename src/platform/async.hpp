#pragma once
// The asynchronous runtime: one event loop that the main thread runs, a worker
// pool for blocking calls, tracked tasks, and the small set of primitives the
// rest of the system waits on.
//
// Threading: everything here except loop(), offload()'s worker side,
// spawn()/spawn_cancellable() and TaskHandle::cancel() belongs to the thread
// that runs the loop. The primitives take no locks; touching one from two
// threads is a bug.
//
// Cancellation: a task started with spawn_cancellable() (or any coroutine whose
// awaiter was given a cancellation slot) that is waiting in sleep_for, a mutex
// lock, an event wait or a queue pop resumes with
// boost::system::system_error(boost::asio::error::operation_aborted).

#include "platform/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::platform {

// The process-wide event loop. Created on first use and never destroyed, so
// nothing that runs during static destruction can find it gone.
boost::asio::io_context& loop();

namespace detail {
// Throws std::logic_error when called from a handler of `ctx`.
void check_not_inside(boost::asio::io_context& ctx);
// Runs `ctx` on the calling thread until `done` turns true.
void run_until(boost::asio::io_context& ctx, const bool& done);
// Runs `job` on the worker pool; resumes on the awaiting task's executor and
// rethrows what the job threw.
Task<void> run_on_pool(std::function<void()> job);
// True when `body` finished within `limit`; otherwise `body` is cancelled,
// awaited, and false comes back. Exceptions of `body` propagate.
Task<bool> finish_within(Task<void> body, Duration limit);

template <class T>
Task<void> store_result(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `ctx` on the calling thread until `task` finishes, then returns its
// value or rethrows its exception. Meant for main(), one-shot programs,
// tests and private loops; must not be called from a handler of that same
// context. Handlers still pending afterwards stay queued for the next run.
template <class T>
T run_until_complete(boost::asio::io_context& ctx, Task<T> task) {
  detail::check_not_inside(ctx);
  struct State {
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, char, std::optional<T>> value{};
  };
  auto st = std::make_shared<State>();
  auto finish = [st](std::exception_ptr e) {
    st->error = e;
    st->done = true;
  };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ctx, std::move(task), std::move(finish));
  } else {
    boost::asio::co_spawn(ctx, detail::store_result(std::move(task), st->value), std::move(finish));
  }
  detail::run_until(ctx, st->done);
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

template <class T>
T run_until_complete(Task<T> task) {
  return run_until_complete(loop(), std::move(task));
}

// Asks for the memory freed by finished work to go back to the system once
// the program has been idle for a while (the worker pool does it after its
// threads have all been idle for ten seconds). Never at once: a user who
// chats with pauses would pay, in the next turn, for the page faults of the
// heap growing back.
void give_back_memory_when_idle();

namespace detail {
// Queues `job` on the worker pool; nobody waits for it.
void post_to_pool(std::function<void()> job);
}  // namespace detail

// Blocks at least this large are worth freeing on the worker pool.
inline constexpr std::size_t kFreeOnPoolAbove = std::size_t{1} << 20;

// Destroys `value` on the worker pool. A large buffer (a request body, an
// attachment's data) is a mapping of its own: freeing it unmaps every page,
// tens of thousands of page-table updates for tens of megabytes, which the
// event loop should not spend its time on. Nothing waits for the job.
template <class T>
void destroy_on_pool(T value) {
  auto held = std::make_shared<T>(std::move(value));
  detail::post_to_pool([held = std::move(held)]() mutable { held.reset(); });
}

// A text freed on the worker pool when it holds kFreeOnPoolAbove bytes or
// more, here otherwise; `text` is left empty either way.
inline void free_text_on_pool(std::string& text) {
  std::string taken;
  taken.swap(text);
  if (taken.capacity() >= kFreeOnPoolAbove) destroy_on_pool(std::move(taken));
}

// Runs every handler of `ctx` that is ready now, without waiting; returns how
// many ran. Tests use it to let tasks reach their next wait (see FakeClock).
std::size_t run_ready(boost::asio::io_context& ctx = loop());
// The same, and also waits (up to `limit`, a guard against a hang that a busy
// machine must never reach) for jobs already on the worker pool and runs what
// their completions make ready: for tests whose tasks offload short store or
// file work between their waits.
std::size_t run_ready_with_pool(boost::asio::io_context& ctx = loop(), Duration limit = std::chrono::seconds(60));

namespace detail {
template <class F>
auto offload_owned(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on_pool([&fn] { fn(); });
  } else {
    std::optional<R> out;
    co_await detail::run_on_pool([&fn, &out] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}
}  // namespace detail

// A callable offload() accepts: a named one (an lvalue, copied), or a
// temporary with nothing to destroy (captures by reference, `this`, plain
// pointers and numbers). g++ 12 destroys a temporary built by aggregate
// initialisation, and a capturing lambda is one, a second time when the
// full-expression around it also holds a co_await: in
// `co_await offload([name] { ... })` the captured std::string is freed twice.
// Name such a lambda first, then `co_await offload(job)`.
template <class F>
concept OffloadCallable =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>;

// Runs the blocking callable `fn` on the worker pool and resumes on the
// caller's executor with its result or exception. `fn` cannot be interrupted:
// a cancelled caller still waits until `fn` has returned. The task owns a
// copy of `fn`, which is destroyed on the caller's thread.
template <class F>
  requires OffloadCallable<F>
auto offload(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  return detail::offload_owned(std::decay_t<F>(std::forward<F>(fn)));
}

// Sleeps on the real loop clock. Components that must be testable without real
// waiting take a Clock (platform/clock.hpp) instead.
Task<void> sleep_for(Duration d);

// Runs `task` with a time limit. On time-out the task is cancelled and awaited
// before std::nullopt (or false for Task<void>) comes back; its exceptions
// propagate when it finishes first.
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_timeout(Task<T> task, Duration limit) {
  std::optional<T> out;
  if (!co_await detail::finish_within(detail::store_result(std::move(task), out), limit))
    co_return std::nullopt;
  co_return out;
}

inline Task<bool> with_timeout(Task<void> task, Duration limit) {
  return detail::finish_within(std::move(task), limit);
}

// ---- tracked tasks ----------------------------------------------------------

// Whether a failure is the cancellation of an asynchronous operation
// (operation_aborted), which callers pass on rather than report.
bool is_operation_aborted(const std::exception_ptr& error);
bool is_operation_aborted(const std::exception& error);

// Receives exceptions that escape a spawned task (cancellation excepted).

using TaskErrorHook = std::function<void(const std::string& task_name, std::exception_ptr error)>;
// Replaces the hook; an empty function restores the default, which writes one
// line to stderr.
void set_task_error_hook(TaskErrorHook hook);

// Starts `task` on loop() as a tracked background task. It never starts
// inline: the first step runs from the loop, after the caller has returned.
void spawn(std::string name, Task<void> task);

namespace detail {
struct TaskState;
}

// Handle of a task started by spawn_cancellable(). Copies share the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  // Asks the task to stop; safe from any thread, a no-op once it is done.
  // A task cancelled before its first step never runs.
  void cancel() const;
  bool done() const;
  bool cancel_requested() const;
  // Exception that ended the task, cancellation excepted (also reported to the hook).
  std::exception_ptr error() const;
  // Waits until the task has ended, however it ended. Throws only when the
  // joining task itself is cancelled.
  Task<void> join() const;
  const std::string& name() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

TaskHandle spawn_cancellable(std::string name, Task<void> task);

// Tasks started by spawn()/spawn_cancellable() that have not ended yet.
std::size_t live_task_count();
std::vector<std::string> live_task_names();

// ---- primitives -------------------------------------------------------------

namespace detail {
struct Waiter;
using WaiterList = std::list<std::shared_ptr<Waiter>>;
// Queues the calling task at the back of `list` and waits for wake_front() or
// wake_all(). Returns false when `timeout` passed first. A cancelled waiter
// leaves the list and throws operation_aborted, unless it had already been
// woken, in which case the wake wins (so a handed-over lock or item is never
// lost). `slot` is an opaque pointer the waker may fill before waking.
Task<bool> park(WaiterList& list, void* slot, std::optional<Duration> timeout);
void* front_slot(const WaiterList& list);
void wake_front(WaiterList& list);
void wake_all(WaiterList& list);
}  // namespace detail

// First-come-first-served lock for tasks. Unlocking hands the lock straight to
// the longest waiter, so no later arrival can overtake. Any task may unlock it,
// not only the one that locked it.
class AsyncMutex {
 public:
  class Guard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  bool try_lock();
  Task<void> lock();
  // False when the lock could not be had within `timeout`.
  Task<bool> lock_for(Duration timeout);
  // Releases the lock (to the next waiter if there is one). Unlocking a free
  // mutex does nothing.
  void unlock();
  bool locked() const { return locked_; }
  std::size_t waiting() const { return waiters_.size(); }

  // co_await m.scoped_lock() -> Guard that unlocks when it goes out of scope.
  Task<Guard> scoped_lock();

 private:
  bool locked_ = false;
  detail::WaiterList waiters_;
};

class AsyncMutex::Guard {
 public:
  Guard() = default;
  explicit Guard(AsyncMutex& m) : m_(&m) {}  // adopts a lock already held
  Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  Guard& operator=(Guard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~Guard() { unlock(); }
  void unlock() {
    if (m_) std::exchange(m_, nullptr)->unlock();
  }
  bool owns_lock() const { return m_ != nullptr; }

 private:
  AsyncMutex* m_ = nullptr;
};

// A flag tasks can wait for. set() wakes every waiter and stays set until
// clear(); a waiter woken by set() returns even if clear() follows at once.
class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  void set();
  void clear() { set_ = false; }
  bool is_set() const { return set_; }
  Task<void> wait();
  // False when the event was not set within `timeout`.
  Task<bool> wait_for(Duration timeout);

 private:
  bool set_ = false;
  detail::WaiterList waiters_;
};

namespace detail {

template <class T>
class FifoStore {
 public:
  void put(T v) { items_.push_back(std::move(v)); }
  T take() {
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::size_t size() const { return items_.size(); }

 private:
  std::deque<T> items_;
};

template <class T>
class PriorityStore {
 public:
  void put(T v, int priority) {
    heap_.push_back(Entry{priority, seq_++, std::move(v)});
    std::push_heap(heap_.begin(), heap_.end(), Less{});
  }
  T take() {
    std::pop_heap(heap_.begin(), heap_.end(), Less{});
    T v = std::move(heap_.back().value);
    heap_.pop_back();
    return v;
  }
  std::size_t size() const { return heap_.size(); }

 private:
  struct Entry {
    int priority;
    std::uint64_t seq;
    T value;
  };
  // Max-heap: higher priority on top, and among equals the earlier push.
  struct Less {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.priority != b.priority) return a.priority < b.priority;
      return a.seq > b.seq;
    }
  };
  std::vector<Entry> heap_;
  std::uint64_t seq_ = 0;
};

// Shared body of the queues. An item pushed while tasks wait goes straight to
// the longest waiter, so waiters are served in arrival order and a waiter that
// is cancelled after being served still returns its item.
template <class T, class Store>
class QueueBase {
 public:
  QueueBase() = default;
  QueueBase(const QueueBase&) = delete;
  QueueBase& operator=(const QueueBase&) = delete;

  std::optional<T> try_pop() {
    if (store_.size() == 0) return std::nullopt;
    return store_.take();
  }
  // Next item; std::nullopt only once the queue is closed and empty.
  Task<std::optional<T>> pop() { return pop_impl(std::nullopt); }
  // Next item, or std::nullopt when none came within `timeout` (or the queue
  // is closed and empty).
  Task<std::optional<T>> pop_for(Duration timeout) { return pop_impl(timeout); }

  std::size_t size() const { return store_.size(); }
  bool empty() const { return store_.size() == 0; }
  std::size_t waiting() const { return waiters_.size(); }
  // Refuses further pushes and wakes every waiting pop with std::nullopt.
  // Items already queued can still be popped.
  void close() {
    closed_ = true;
    detail::wake_all(waiters_);
  }
  bool closed() const { return closed_; }

 protected:
  template <class... Extra>
  bool put(T&& v, Extra... extra) {
    if (closed_) return false;
    if (!waiters_.empty()) {
      static_cast<std::optional<T>*>(detail::front_slot(waiters_))->emplace(std::move(v));
      detail::wake_front(waiters_);
    } else {
      store_.put(std::move(v), extra...);
    }
    return true;
  }

 private:
  Task<std::optional<T>> pop_impl(std::optional<Duration> timeout) {
    if (auto v = try_pop()) co_return v;
    if (closed_) co_return std::nullopt;
    std::optional<T> slot;
    co_await detail::park(waiters_, &slot, timeout);
    co_return slot;
  }

  Store store_;
  detail::WaiterList waiters_;
  bool closed_ = false;
};

}  // namespace detail

// Unbounded first-in-first-out queue between tasks.
template <class T>
class AsyncQueue : public detail::QueueBase<T, detail::FifoStore<T>> {
 public:
  // Never blocks. False (item dropped) once the queue is closed.
  bool push(T v) { return this->put(std::move(v)); }
};

// Unbounded queue that pops the highest priority first, first-in-first-out
// among equal priorities.
template <class T>
class AsyncPriorityQueue : public detail::QueueBase<T, detail::PriorityStore<T>> {
 public:
  bool push(T v, int priority = 0) { return this->put(std::move(v), priority); }
};

}  // namespace corvane::platform
