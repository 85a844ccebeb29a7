// Tracked background tasks: spawn(), spawn_cancellable() and their registry.

#include "platform/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>

namespace asio = boost::asio;

namespace corvane::platform {

namespace detail {

// Shared by the handles, the posted start and the completion handler, so it lives as long as the
// longest of them. The two flags are atomic because cancel() reads and writes them from any
// thread; started, signal and joiners are touched on the loop thread only.
struct TaskState {
  explicit TaskState(std::string n) : name(std::move(n)) {}
  std::string name;
  std::uint64_t id = 0;
  asio::cancellation_signal signal;
  bool started = false;
  std::atomic<bool> done{false};
  std::atomic<bool> cancel_requested{false};
  std::exception_ptr error;
  WaiterList joiners;
};

}  // namespace detail

namespace {

// Tasks are keyed by id because two of them may carry the same name. The mutex guards every other
// field, since spawning is allowed from any thread.
struct Registry {
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::string> live;
  TaskErrorHook hook;
};

Registry& registry() {
  static auto* r = new Registry();  // leaked: tasks may end during exit
  return *r;
}

std::uint64_t register_task(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto id = r.next_id++;
  r.live.emplace(id, name);
  return id;
}

void unregister_task(std::uint64_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.live.erase(id);
}

// Rethrowing is how the type and code inside an exception_ptr are read. `e` must not be null,
// which callers check first.
bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Cancellation is how tasks are stopped, so only other failures are reported.
void report(const std::string& name, std::exception_ptr e) {
  if (!e || is_cancellation(e)) return;
  TaskErrorHook hook;
  {
    // The hook is copied under the lock and called after its release, so a hook may itself call
    // spawn() or live_task_count(), which lock the same mutex.
    auto& r = registry();
    std::lock_guard lock(r.mu);
    hook = r.hook;
  }
  try {
    if (hook)
      hook(name, e);
    else
      std::cerr << "Task " << name << " failed: " << describe(e) << std::endl;
  } catch (...) {
    // A failing hook must not take the loop down with it.
  }
}

// Ends a cancellable task, on the loop thread. The order matters: the error is stored before done
// turns true, the task leaves the registry before the hook hears of it, and joiners wake last,
// when all of that is visible.
void finish(const std::shared_ptr<detail::TaskState>& st, std::exception_ptr e) {
  if (e && !is_cancellation(e)) st->error = e;
  st->done = true;
  unregister_task(st->id);
  report(st->name, e);
  detail::wake_all(st->joiners);
}

}  // namespace

void set_task_error_hook(TaskErrorHook hook) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.hook = std::move(hook);
}

void spawn(std::string name, Task<void> task) {
  // Registered in the caller, before the post, so live_task_count() already includes the task when
  // spawn() returns.
  auto id = register_task(name);
  // Posted rather than started here, so a task never runs inside its caller.
  asio::post(loop(), [id, name = std::move(name), task = std::move(task)]() mutable {
    asio::co_spawn(loop(), std::move(task), [id, name = std::move(name)](std::exception_ptr e) {
      unregister_task(id);
      report(name, e);
    });
  });
}

TaskHandle spawn_cancellable(std::string name, Task<void> task) {
  auto st = std::make_shared<detail::TaskState>(std::move(name));
  st->id = register_task(st->name);
  asio::post(loop(), [st, task = std::move(task)]() mutable {
    // A cancel() that came before this point could not emit, as no coroutine was listening yet, so
    // the flag carries the request. The coroutine is then destroyed unstarted with this handler,
    // and finish() with no exception still unregisters it and wakes joiners.
    if (st->cancel_requested) {
      finish(st, nullptr);
      return;
    }
    st->started = true;
    asio::co_spawn(loop(), std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(),
                                                [st](std::exception_ptr e) { finish(st, e); }));
  });
  return TaskHandle(st);
}

void TaskHandle::cancel() const {
  auto st = state_;
  // An empty handle and an ended task both leave cancel_requested untouched.
  if (!st || st->done) return;
  st->cancel_requested = true;
  // The signal belongs to the loop thread; from there this runs at once.
  asio::dispatch(loop(), [st] {
    // Checked again because the task may have ended between the call and this handler. If it has
    // not started, nothing is emitted: the start handler, which runs later on the same thread,
    // sees cancel_requested instead.
    if (!st->done && st->started) st->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::done() const { return !state_ || state_->done; }

bool TaskHandle::cancel_requested() const { return state_ && state_->cancel_requested; }

// Null for an empty handle, a running task, a normal end and a cancellation alike; done() and
// cancel_requested() help tell them apart.
std::exception_ptr TaskHandle::error() const { return state_ ? state_->error : nullptr; }

const std::string& TaskHandle::name() const {
  static const std::string none;
  return state_ ? state_->name : none;
}

Task<void> TaskHandle::join() const {
  // The local copy keeps the joiners list alive while parked, even if this handle is destroyed
  // meanwhile. finish() runs on the same thread, so it cannot slip in between the done test and
  // the parking.
  auto st = state_;
  if (!st || st->done) co_return;
  co_await detail::park(st->joiners, nullptr, std::nullopt);
}

std::size_t live_task_count() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.live.size();
}

std::vector<std::string> live_task_names() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> names;
  names.reserve(r.live.size());
  // Ids only grow and the map is ordered by them, so names come out in order of registration.
  for (const auto& [id, name] : r.live) names.push_back(name);
  return names;
}

}  // namespace corvane::platform
