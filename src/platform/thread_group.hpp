#pragma once
// Owned threads for blocking work that may outlive its caller's wait (a
// display server that is slow to start). The owning object keeps the group
// as a member; join() (and the destructor) waits for every thread, so none
// ever runs on after the state it uses has gone. Threads that finished are
// joined as new ones start, so a long-lived owner holds only running ones.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::platform {

class ThreadGroup {
 public:
  // `owner` names the component in log lines.
  explicit ThreadGroup(std::string owner);
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `work` on a new thread of the group. An exception it lets out is
  // logged and dropped.
  void start(std::function<void()> work);
  // Waits until every thread has ended. Called from one of the group's own
  // threads it cannot wait for that one; it says so in the log instead.
  void join();
  // Threads not yet joined whose work is still running.
  std::size_t running();

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by mu_
  };
  void reap_locked(std::vector<std::thread>& finished);

  std::string owner_;
  std::mutex mu_;
  std::vector<Member> members_;
};

}  // namespace corvane::platform
