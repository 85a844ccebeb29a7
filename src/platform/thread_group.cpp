/*
 * Runs blocking work on threads that must end before their owner does. start() lists a new thread
 * in members_; the thread raises its done flag as its last step, and a later start() or join()
 * collects it. mu_ guards the list and the flags, and no thread is joined while it is held.
 */
#include "platform/thread_group.hpp"

#include <exception>

#include "platform/logger.hpp"

namespace corvane::platform {

namespace {

std::shared_ptr<spdlog::logger> thread_group_log() { return get_logger("corvane.tasks"); }

}  // namespace

ThreadGroup::ThreadGroup(std::string owner) : owner_(std::move(owner)) {}

ThreadGroup::~ThreadGroup() { join(); }

void ThreadGroup::reap_locked(std::vector<std::thread>& finished) {
  std::erase_if(members_, [&](Member& m) {
    if (!*m.done) return false;
    finished.push_back(std::move(m.thread));
    return true;
  });
}

void ThreadGroup::start(std::function<void()> work) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    reap_locked(finished);
    auto done = std::make_shared<bool>(false);
    std::thread thread([this, done, work = std::move(work)] {
      try {
        work();
      } catch (const std::exception& e) {
        thread_group_log()->error("{}: a background thread failed: {}", owner_, e.what());
      } catch (...) {
        thread_group_log()->error("{}: a background thread failed", owner_);
      }
      // Very short work waits here until start() has listed its member and released mu_.
      std::lock_guard lock(mu_);
      *done = true;
    });
    members_.push_back(Member{std::move(thread), std::move(done)});
  }
  // Finished threads have only their last instructions left.
  for (auto& t : finished) t.join();
}

void ThreadGroup::join() {
  std::vector<Member> all;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock but joined without it: a worker needs mu_ to finish, so
    // joining under it would deadlock.
    all.swap(members_);
  }
  for (auto& m : all) {
    if (m.thread.get_id() == std::this_thread::get_id()) {
      thread_group_log()->error("{}: joined from its own thread; that thread is left to end alone", owner_);
      m.thread.detach();
      continue;
    }
    m.thread.join();
  }
}

std::size_t ThreadGroup::running() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& m : members_) n += *m.done ? 0 : 1;
  return n;
}

}  // namespace corvane::platform
