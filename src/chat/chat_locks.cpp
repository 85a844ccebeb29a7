/*
 * Lends out coroutine mutexes by session and by agent, and bounds the wait for one by a time limit
 * and a withdrawal signal. Session locks are handed to the caller, who locks and unlocks them. An
 * agent lock is taken through lock_within, after which the shared execution-lock record is filled
 * in; each successful acquire needs its release, which clears that record once no agent lock is
 * held.
 */
#include "chat/chat_locks.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include <boost/system/system_error.hpp>

#include "core/utils.hpp"
#include "platform/logger.hpp"
#include "platform/clock.hpp"
#include "platform/time.hpp"

namespace corvane::chat {

namespace {

// Shared by lock_within and its helper tasks through a shared_ptr, so it outlives whichever of
// them ends first.
struct WaitState {
  platform::AsyncEvent decided;
  bool got = false;
  bool given_up = false;
};

platform::Task<void> wait_for_lock(std::shared_ptr<platform::AsyncMutex> mutex, std::shared_ptr<WaitState> st) {
  co_await mutex->lock();
  // The wait was abandoned while the lock was being handed over: pass it on.
  if (st->given_up) {
    mutex->unlock();
    co_return;
  }
  // Set before the event, so that lock_within finds it true when it wakes.
  st->got = true;
  st->decided.set();
}

platform::Task<void> wait_for_deadline(platform::Clock& clock, platform::Duration timeout, std::shared_ptr<WaitState> st) {
  co_await clock.sleep_for(timeout);
  st->decided.set();
}

platform::Task<void> wait_for_give_up(std::shared_ptr<platform::AsyncEvent> give_up, std::shared_ptr<WaitState> st) {
  co_await give_up->wait();
  st->decided.set();
}

}  // namespace

platform::Task<bool> lock_within(std::shared_ptr<platform::AsyncMutex> mutex, platform::Clock& clock,
                                 platform::Duration timeout, std::shared_ptr<platform::AsyncEvent> give_up) {
  // A withdrawal that is already set wins even over a free lock.
  if (give_up && give_up->is_set()) co_return false;
  if (mutex->try_lock()) co_return true;
  auto st = std::make_shared<WaitState>();
  auto waiter = platform::spawn_cancellable("chat-lock-wait", wait_for_lock(mutex, st));
  platform::TaskHandle timer;
  // With kUntilFree no timer runs: the lock, give_up or a cancellation ends the wait.
  if (timeout != kUntilFree) timer = platform::spawn_cancellable("chat-lock-timer", wait_for_deadline(clock, timeout, st));
  platform::TaskHandle stopper;
  if (give_up) stopper = platform::spawn_cancellable("chat-lock-give-up", wait_for_give_up(give_up, st));
  try {
    co_await st->decided.wait();
  } catch (...) {
    // Set before the cancel: a waiter that already has the mutex but has not resumed then unlocks
    // it instead of keeping it for nobody.
    st->given_up = true;
    waiter.cancel();
    if (timer) timer.cancel();
    if (stopper) stopper.cancel();
    throw;
  }
  if (timer) timer.cancel();
  if (stopper) stopper.cancel();
  // Tests the lock, not what woke the wait: if the deadline and the lock both arrive before this
  // resumes, the lock is held and has to be reported, or nobody would release it.
  if (st->got) co_return true;
  st->given_up = true;
  waiter.cancel();
  co_return false;
}

Json ExecutionLockRecord::to_json() const {
  Json j = Json::object();
  j["locked"] = locked;
  j["locked_by"] = locked_by ? Json(*locked_by) : Json(nullptr);
  j["locked_at"] = locked_at ? Json(*locked_at) : Json(nullptr);
  j["locked_at_ts"] = locked_at_ts ? Json(*locked_at_ts) : Json(nullptr);
  return j;
}

ChatLocks::ChatLocks(platform::Clock& clock, ExecutionLockRecord& record, std::string zone)
    : clock_(clock), record_(record), zone_([zone = std::move(zone)] { return zone; }) {}

ChatLocks::ChatLocks(platform::Clock& clock, ExecutionLockRecord& record, ZoneSource zone)
    : clock_(clock), record_(record), zone_(std::move(zone)) {}

std::size_t ChatLocks::drop_idle_session_locks() {
  std::size_t dropped = 0;
  for (auto it = session_locks_.begin(); it != session_locks_.end();) {
    // A reference, because a copied pointer would raise use_count to 2 and no lock would ever look
    // idle.
    const auto& m = it->second;
    // use_count 1: only the map knows it, so nobody can unlock it later.
    if (!m || (!m->locked() && m->waiting() == 0 && m.use_count() == 1)) {
      it = session_locks_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

std::shared_ptr<platform::AsyncMutex> ChatLocks::get_session_lock(const std::string& session_id) {
  // Sweeping when the map has doubled keeps the cost per call constant.
  if (session_locks_.size() >= sweep_at_) {
    drop_idle_session_locks();
    // With 100 locks left the next sweep comes at 200; with 10 left, at 64.
    sweep_at_ = std::max<std::size_t>(64, 2 * session_locks_.size());
  }
  // Looked up after the sweep, which would drop a lock just made, still known to the map alone.
  auto& slot = session_locks_[session_id];
  if (!slot) slot = std::make_shared<platform::AsyncMutex>();
  return slot;
}

platform::Task<bool> ChatLocks::acquire_agent_lock(const std::string& agent_path, platform::Duration timeout,
                                                   std::shared_ptr<platform::AsyncEvent> give_up) {
  auto& slot = agent_locks_[agent_path];
  if (!slot) slot = std::make_shared<platform::AsyncMutex>();
  // This copy keeps the mutex alive through the wait even if its map entry is erased meanwhile.
  auto lock = slot;
  // A run that has to wait is counted until its wait ends, however it ends
  // (taken, timed out, withdrawn or cancelled).
  struct Waiting {
    std::size_t& count;
    explicit Waiting(std::size_t& c) : count(c) { ++count; }
    ~Waiting() { --count; }
  };
  std::optional<Waiting> waiting;
  if (lock->locked()) waiting.emplace(agent_waiters_);
  const bool got = co_await lock_within(lock, clock_, timeout, give_up);
  waiting.reset();
  if (!got) {
    if (give_up && give_up->is_set()) co_return false;  // the request was withdrawn
    platform::get_logger("corvane.api")
        ->warn("Agent lock of {} not obtained within {} s",
               agent_path, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    co_return false;
  }
  auto now = clock_.now();
  record_.locked = true;
  record_.locked_by = agent_path;
  // Calling an empty std::function throws, so a missing source counts as an empty name and gets
  // the default zone.
  std::string zone = zone_ ? zone_() : std::string();
  if (zone.empty() || !platform::time::valid_zone(zone)) zone = std::string(core::kDefaultTimezone);
  record_.locked_at = platform::time::iso_in_zone(now, zone);
  record_.locked_at_ts = platform::time::epoch_seconds(now);
  co_return true;
}

void ChatLocks::release_agent_lock(const std::string& agent_path) {
  auto it = agent_locks_.find(agent_path);
  if (it == agent_locks_.end() || !it->second->locked()) return;
  it->second->unlock();
  // Different agents can hold their locks at once, so the record stays locked until the last one
  // is released.
  for (const auto& [path, lock] : agent_locks_)
    if (lock->locked()) return;
  record_.clear();
}

}  // namespace corvane::chat
