/*
 * Keeps handles to the tasks an owner started, so that they can be cancelled and waited for
 * together. spawn() adds a handle, prune() drops those that are done, and the waiting methods
 * repeat until the pruned list is empty. stopping_ is set when a stop begins and makes spawn()
 * refuse new work until reopen() clears it. No lock guards the list, so calls must not overlap
 * across threads.
 */
#include "platform/task_group.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/logger.hpp"

namespace corvane::platform {

namespace {

std::shared_ptr<spdlog::logger> task_group_log() { return get_logger("corvane.tasks"); }

Task<void> task_group_refused() { co_return; }

}  // namespace

TaskGroup::TaskGroup(std::string owner) : owner_(std::move(owner)) {}

TaskGroup::~TaskGroup() { stop_blocking(); }

void TaskGroup::stop_blocking() {
  prune();
  if (members_.empty()) return;
  stopping_ = true;
  cancel_all();
  // Running the loop from its own thread would wait for work that only this thread can do.
  if (loop().get_executor().running_in_this_thread()) {
    task_group_log()->error("{} stopped from inside the loop with {} task(s) still running; stop() was not awaited", owner_,
                            members_.size());
    return;
  }
  // Off the loop: let the cancelled members unwind before the owner goes.
  try {
    run_until_complete(stop());
  } catch (const std::exception& e) {
    task_group_log()->error("{}: waiting for its tasks failed: {}", owner_, e.what());
  }
}

void TaskGroup::prune() {
  std::erase_if(members_, [](const TaskHandle& h) { return h.done(); });
}

TaskHandle TaskGroup::spawn(std::string name, Task<void> task) {
  prune();
  if (stopping_) {
    // Refused: the handle ends at once without running the task.
    auto handle = spawn_cancellable(std::move(name), task_group_refused());
    handle.cancel();
    return handle;
  }
  auto handle = spawn_cancellable(std::move(name), std::move(task));
  members_.push_back(handle);
  return handle;
}

Task<void> TaskGroup::run(std::string name, Task<void> task) {
  auto handle = spawn(std::move(name), std::move(task));
  // Kept outside the handler because co_await is not allowed in a catch block.
  std::exception_ptr cancelled;
  try {
    co_await handle.join();
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // The caller was cancelled: the member goes too, but is waited for.
    handle.cancel();
    // Without the reset, the caller's pending cancellation would make the next co_await throw at
    // once and skip the wait.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await handle.join();
    std::rethrow_exception(cancelled);
  }
  if (auto error = handle.error()) std::rethrow_exception(error);
}

void TaskGroup::reopen() {
  prune();
  // While a member still runs, the group goes on refusing.
  if (members_.empty()) stopping_ = false;
}

void TaskGroup::cancel_all() {
  for (const auto& h : members_) h.cancel();
}

Task<void> TaskGroup::stop() {
  stopping_ = true;
  // Members may start others while unwinding (refused now), so loop until
  // the list stays empty.
  for (;;) {
    prune();
    if (members_.empty()) break;
    // A copy, because members_ can change while a join is suspended, which would invalidate the
    // loop's iterators.
    auto members = members_;
    for (const auto& h : members) h.cancel();
    for (const auto& h : members) co_await h.join();
  }
}

Task<void> TaskGroup::join() {
  for (;;) {
    prune();
    if (members_.empty()) break;
    auto members = members_;
    for (const auto& h : members) co_await h.join();
  }
}

Task<void> TaskGroup::join_or_stop() {
  std::exception_ptr cancelled;
  try {
    co_await join();
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (!cancelled) co_return;
  co_await boost::asio::this_coro::reset_cancellation_state();
  co_await stop();
  std::rethrow_exception(cancelled);
}

std::size_t TaskGroup::size() {
  prune();
  return members_.size();
}

std::vector<std::string> TaskGroup::names() {
  prune();
  std::vector<std::string> out;
  for (const auto& h : members_) out.push_back(h.name());
  return out;
}

}  // namespace corvane::platform
