#pragma once
// An owned group of background tasks, in the manner of an async scope: a
// component that starts tasks spawns them here by name, and its stop()
// cancels every one and waits until all have ended. After stop() nothing
// the group started can resume into its owner, so the owner may be
// destroyed. No alive flags, no shared_from_this captures.
//
// Threading: the loop thread, like the rest of the async runtime.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/async.hpp"

namespace corvane::platform {

class TaskGroup {
 public:
  // `owner` names the component in log lines.
  explicit TaskGroup(std::string owner);
  // Cancels what still runs. Off the loop thread (end of main, tests) it
  // also runs the loop until every task has ended. On the loop thread it
  // cannot wait: the owner should have awaited stop() first, and a log line
  // says it did not.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` as a member. Once the group is stopping the task is
  // refused: it never runs, and the handle comes back already cancelled.
  TaskHandle spawn(std::string name, Task<void> task);

  // Runs `task` as a member and waits for it: for work that belongs to the
  // group but is awaited by someone else (a response body). When the caller
  // is cancelled, the member is cancelled too and still awaited to its end,
  // so nothing it references is freed under it.
  Task<void> run(std::string name, Task<void> task);

  // Cancels every member and waits until all have ended; members spawned
  // meanwhile are refused. Idempotent.
  Task<void> stop();
  // Waits until every member has ended, members started meanwhile included,
  // without cancelling any.
  Task<void> join();
  // join() for a caller that may be cancelled: then every member is
  // cancelled and still waited for before the cancellation goes on, so
  // nothing the members use is freed under them.
  Task<void> join_or_stop();
  // Cancels every member without waiting.
  void cancel_all();
  // stop() for a synchronous caller (an owner's destructor): cancels, and
  // off the loop thread runs the loop until every member has ended.
  void stop_blocking();

  // Accepts members again once stop() has returned (every member ended):
  // for an owner started again after a stop.
  void reopen();
  bool stopping() const { return stopping_; }
  // Members that have not ended yet.
  std::size_t size();
  std::vector<std::string> names();
  const std::string& owner() const { return owner_; }

 private:
  void prune();

  std::string owner_;
  bool stopping_ = false;
  std::vector<TaskHandle> members_;
};

}  // namespace corvane::platform
