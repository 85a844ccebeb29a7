// AsyncMutex and AsyncEvent.

#include "platform/async.hpp"

namespace corvane::platform {

bool AsyncMutex::try_lock() {
  // No suspension point lies between this test and the assignment, so on the loop thread two tasks
  // cannot both take the lock.
  if (locked_) return false;
  locked_ = true;
  return true;
}

Task<void> AsyncMutex::lock() {
  if (try_lock()) co_return;
  // Woken only by unlock(), which leaves locked_ set: the lock passes to us.
  co_await detail::park(waiters_, nullptr, std::nullopt);
}

Task<bool> AsyncMutex::lock_for(Duration timeout) {
  if (try_lock()) co_return true;
  // With no time left, a held lock fails at once instead of queueing a waiter.
  if (timeout <= Duration::zero()) co_return false;
  co_return co_await detail::park(waiters_, nullptr, timeout);
}

void AsyncMutex::unlock() {
  // locked_ stays true during a hand-over, so a try_lock() that runs before the woken task resumes
  // still fails.
  if (!waiters_.empty())
    detail::wake_front(waiters_);
  else
    locked_ = false;
}

Task<AsyncMutex::Guard> AsyncMutex::scoped_lock() {
  // If the wait is cancelled, lock() throws before a Guard exists, so nothing unlocks a mutex this
  // task never got.
  co_await lock();
  co_return Guard(*this);
}

void AsyncEvent::set() {
  set_ = true;
  detail::wake_all(waiters_);
}

Task<void> AsyncEvent::wait() {
  if (set_) co_return;
  co_await detail::park(waiters_, nullptr, std::nullopt);
}

Task<bool> AsyncEvent::wait_for(Duration timeout) {
  if (set_) co_return true;
  if (timeout <= Duration::zero()) co_return false;
  co_return co_await detail::park(waiters_, nullptr, timeout);
}

}  // namespace corvane::platform
