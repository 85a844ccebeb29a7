#pragma once
// Bounds the per-session state the server keeps in memory. The stale sweep
// drops run records 300 s after their run ended (at the start of each
// streamed request and of each periodic pass); the periodic pass, about once
// a minute, also drops the state of abandoned sessions and prunes the
// neighbours' caches.
//
// A session lock that is held (a run still working off follow-ups, a plain
// chat in progress) is never dropped: a new request would otherwise get a
// fresh lock and run beside the holder. Nor is such a session abandoned: its
// queued follow-ups are still to be taken by the run that holds the lock.
// Follow-ups of a session whose run is over are handed to the sweeps'
// keep_dropped_follow_ups as they go.
//
// Threading: the loop thread only; both sweeps finish without waiting.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvane::chat {

struct RunState;
class ChatLocks;
class MainAgentPort;
class TaskListStore;

// The neighbours' caches and idle state the periodic pass sweeps, in pass
// order. Each does nothing unless an implementation says otherwise; a
// failure of one is logged and the pass goes on.
class CleanupSweeps {
 public:
  virtual ~CleanupSweeps() = default;
  virtual void idle_message_queues() {}
  virtual void idle_local_channels() {}
  virtual void idle_browsers() {}
  // Drops site browser processes that ended; returns how many.
  virtual std::size_t prune_site_browsers() { return 0; }
  // Agent knowledge indexes: prunes the cache (see knowledge_keys_to_drop).
  virtual void prune_knowledge_indexes() {}
  // The chat-bot manager's session-map eviction.
  virtual void evict_chatbot_sessions() {}
  // Hands freed memory back to the system; called after a sweep dropped run
  // records.
  virtual void give_back_memory() {}
  // Follow-ups of the session that no run will take any more (its run is
  // over), dropped by the pass: the user was told they were queued, so
  // their words are to be kept in the conversation.
  virtual void keep_dropped_follow_ups(const std::string& /*sid*/, std::vector<Json> /*entries*/) {}
};

class ChatCleanup {
 public:
  static constexpr std::size_t kMaxAgentLocks = 50;
  static constexpr std::size_t kMaxCancelMarks = 100;
  static constexpr std::size_t kContextHistoryKeep = 200;
  static constexpr std::size_t kMaxPrivateChatDepth = 50;

  // `main_agent`: the chat services' port of the main agent (read at each
  // pass; null: its running turns and stop marks are skipped); `sweeps`: the
  // neighbours' sweeps (used from the first pass on, so it may still be under
  // construction here).
  ChatCleanup(RunState& runs, ChatLocks& locks, TaskListStore& task_lists, Json& exec_progress,
              const std::shared_ptr<MainAgentPort>& main_agent, CleanupSweeps& sweeps)
      : runs_(runs),
        locks_(locks),
        task_lists_(task_lists),
        exec_progress_(exec_progress),
        main_agent_(main_agent),
        sweeps_(sweeps) {}

  // Private-chat depth counters (cleared above 50).
  std::map<std::string, int>* private_chat_depth = nullptr;

  // Run records done more than 300 s ago, with their (unheld) session locks.
  void cleanup_stale_sessions();
  void periodic_memory_cleanup();

 private:
  bool drop_session_lock(const std::string& sid);
  bool abandoned(const std::string& key) const;
  // Whether a task list holds no unfinished item.
  static bool all_done(const Json& tasks);

  RunState& runs_;
  ChatLocks& locks_;
  TaskListStore& task_lists_;
  Json& exec_progress_;
  const std::shared_ptr<MainAgentPort>& main_agent_;
  CleanupSweeps& sweeps_;
};

// Keys of a cache of more than `limit` entries to drop so that the `keep`
// with the latest access times stay; without access times the `keep`
// entered last stay. `keys` in entry order.
std::vector<std::string> knowledge_keys_to_drop(const std::vector<std::string>& keys,
                                                const std::map<std::string, double>& access_times,
                                                std::size_t limit = 10, std::size_t keep = 5);

}  // namespace corvane::chat
