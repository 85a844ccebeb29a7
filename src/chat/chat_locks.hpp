#pragma once
// The locks that serialise chat work: one per session (two turns of one
// session never run at once) and one per agent for agents that act on the
// host (local execution mode or an escalated request). The agent locks also
// keep the execution-lock status record up to date.
//
// Waits with a limit run on the given clock, so tests never wait for real.
// Threading: the loop thread only.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::chat {

// Status of the global execution lock.
struct ExecutionLockRecord {
  bool locked = false;
  std::optional<std::string> locked_by;
  std::optional<std::string> locked_at;  // ISO 8601
  std::optional<double> locked_at_ts;    // epoch seconds
  Json to_json() const;
  // Field by field: g++ 12 cannot follow the move of a disengaged optional
  // string out of a temporary record and warns of an uninitialised read.
  void clear() {
    locked = false;
    locked_by.reset();
    locked_at.reset();
    locked_at_ts.reset();
  }
};


// A wait with no limit: until the lock comes free (or the waiter is cancelled).
inline constexpr platform::Duration kUntilFree = platform::Duration::max();

// Takes `mutex` if it comes free within `timeout` on `clock` (kUntilFree:
// whenever it does); false otherwise (and then nothing is held). Waiters are
// served in the order they came. `give_up`, when given: setting it ends the
// wait at once (false).
platform::Task<bool> lock_within(std::shared_ptr<platform::AsyncMutex> mutex, platform::Clock& clock,
                                 platform::Duration timeout,
                                 std::shared_ptr<platform::AsyncEvent> give_up = nullptr);

class ChatLocks {
 public:
  // The time zone of the lock's text stamp, asked at every stamp so that a
  // zone changed at run time is followed. An unknown name stamps in the
  // default zone rather than failing the turn.
  using ZoneSource = std::function<std::string()>;

  // `record`: the server's execution-lock status; `zone`: time zone of its text stamp.
  ChatLocks(platform::Clock& clock, ExecutionLockRecord& record, std::string zone = "Asia/Shanghai");
  ChatLocks(platform::Clock& clock, ExecutionLockRecord& record, ZoneSource zone);

  // The session's lock, made on first use (the empty id is a session too).
  // Locks no one holds, waits for or keeps a handle to are dropped as the map
  // grows, so one-off session ids do not pile up.
  std::shared_ptr<platform::AsyncMutex> get_session_lock(const std::string& session_id);
  // Drops every idle session lock now; returns how many went.
  std::size_t drop_idle_session_locks();
  // True when the agent's lock was taken within `timeout` (and before
  // `give_up` was set, when given). Waiters are served in arrival order.
  platform::Task<bool> acquire_agent_lock(const std::string& agent_path,
                                           platform::Duration timeout = std::chrono::seconds(120),
                                           std::shared_ptr<platform::AsyncEvent> give_up = nullptr);
  void release_agent_lock(const std::string& agent_path);
  // How many agent runs are waiting for an agent lock right now (the waiters
  // of the execution lock).
  std::size_t agent_lock_waiters() const { return agent_waiters_; }

  // For the clean-up sweeps.
  std::map<std::string, std::shared_ptr<platform::AsyncMutex>>& session_locks() { return session_locks_; }
  std::map<std::string, std::shared_ptr<platform::AsyncMutex>>& agent_locks() { return agent_locks_; }
  platform::Clock& clock() const { return clock_; }
  // The execution-lock status record these locks keep.
  ExecutionLockRecord& record() const { return record_; }

 private:
  platform::Clock& clock_;
  ExecutionLockRecord& record_;
  ZoneSource zone_;
  std::map<std::string, std::shared_ptr<platform::AsyncMutex>> session_locks_;
  std::map<std::string, std::shared_ptr<platform::AsyncMutex>> agent_locks_;
  std::size_t sweep_at_ = 64;
  std::size_t agent_waiters_ = 0;
};

}  // namespace corvane::chat
