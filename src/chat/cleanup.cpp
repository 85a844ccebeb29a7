#include "chat/cleanup.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <functional>

#include "platform/logger.hpp"
#include "chat/chat_locks.hpp"
#include "chat/run_records.hpp"
#include "chat/task_plan.hpp"
#include "chat/streamed_agent_turn.hpp"

namespace corvane::chat {

namespace {

std::shared_ptr<spdlog::logger> cleanup_log() { return platform::get_logger("corvane.api"); }

void guarded(const char* what, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    cleanup_log()->debug("[Memory Cleanup] {} failed: {}", what, e.what());
  } catch (...) {
    cleanup_log()->debug("[Memory Cleanup] {} failed", what);
  }
}

}  // namespace

bool ChatCleanup::drop_session_lock(const std::string& sid) {
  auto& locks = locks_.session_locks();
  auto it = locks.find(sid);
  if (it == locks.end()) return false;
  if (it->second && it->second->locked()) return false;  // a holder or waiters still use it
  locks.erase(it);
  return true;
}

void ChatCleanup::cleanup_stale_sessions() {
  std::size_t dropped = 0;
  try {
    for (const auto& sid : runs_.records.expired()) {
      runs_.records.map().erase(sid);
      ++dropped;
      cleanup_log()->debug("[Memory Cleanup] dropped run record of {}", sid);
      drop_session_lock(sid);
    }
  } catch (const std::exception& e) {
    cleanup_log()->debug("[Memory Cleanup] stale sweep failed: {}", e.what());
  }
  if (dropped > 0) guarded("giving memory back", [this] { sweeps_.give_back_memory(); });
}

bool ChatCleanup::abandoned(const std::string& key) const {
  if (runs_.records.contains(key)) return false;
  // A run or turn of the session holds its lock (a run working off its
  // follow-ups may outlive its record): its follow-ups are still to come.
  const auto& session_locks = locks_.session_locks();
  if (auto it = session_locks.find(key); it != session_locks.end() && it->second && it->second->locked()) return false;
  if (exec_progress_.is_object() && exec_progress_.contains(key)) {
    const auto& p = exec_progress_[key];
    return p.is_object() && p.value("done", false) == true;
  }
  if (!task_lists_.contains(key)) return true;
  return all_done(task_lists_.get(key));
}

bool ChatCleanup::all_done(const Json& tasks) {
  if (!tasks.is_array() || tasks.empty()) return true;
  for (const auto& t : tasks)
    if (!t.is_object() || t.value("status", std::string()) != "done") return false;
  return true;
}

void ChatCleanup::periodic_memory_cleanup() {
  // 1. Stale run records.
  cleanup_stale_sessions();

  // 2. Abandoned sessions.
  std::vector<std::string> keys;
  for (const auto& [k, _] : runs_.msg_queues) keys.push_back(k);
  for (const auto& [k, _] : task_lists_.all().items())
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  std::size_t dropped = 0;
  for (const auto& key : keys) {
    if (!abandoned(key)) continue;
    if (auto it = runs_.msg_queues.find(key); it != runs_.msg_queues.end()) {
      std::vector<Json> entries = std::move(it->second);
      runs_.msg_queues.erase(it);
      if (!entries.empty())
        guarded("keeping dropped follow-ups", [&] { sweeps_.keep_dropped_follow_ups(key, std::move(entries)); });
    }
    task_lists_.erase(key);
    if (exec_progress_.is_object()) exec_progress_.erase(key);
    drop_session_lock(key);
    ++dropped;
  }
  if (dropped) cleanup_log()->debug("[Memory Cleanup] removed state of {} abandoned sessions", dropped);
  // Agents' lists made by hand have no run: they go once every item is done.
  std::vector<std::string> finished;
  for (const auto& [agent, tasks] : task_lists_.all_agents().items())
    if (all_done(tasks)) finished.push_back(agent);
  for (const auto& agent : finished) task_lists_.erase_agent(agent);

  // 3. Unheld agent locks once there are many.
  auto& agent_locks = locks_.agent_locks();
  if (agent_locks.size() > kMaxAgentLocks) {
    std::size_t n = std::erase_if(agent_locks, [](const auto& kv) { return !kv.second || !kv.second->locked(); });
    cleanup_log()->debug("[Memory Cleanup] removed {} idle agent locks", n);
  }

  // 4. The main agent's running contexts of sessions without a run record
  // and without a turn holding the session's lock (a plain chat, a chat
  // platform's or the console's turn still runs: it still takes injected
  // texts); long histories cut.
  auto main = main_agent_;
  guarded("running contexts", [&] {
    if (!main) return;
    std::size_t n = 0;
    const auto& session_locks = locks_.session_locks();
    for (const auto& sid : main->running_sessions()) {
      if (runs_.records.contains(sid)) continue;
      if (auto it = session_locks.find(sid); it != session_locks.end() && it->second && it->second->locked()) continue;
      main->unregister_context(sid);
      ++n;
    }
    if (n) cleanup_log()->info("[Memory Cleanup] removed {} running contexts without a run", n);
    main->trim_running_histories(kContextHistoryKeep);
  });

  // 5. The main agent's stop marks.
  guarded("cancel marks", [&] {
    if (main && main->cancel_marks() > kMaxCancelMarks) main->clear_cancel_marks();
  });

  // 6-8. Neighbours' idle sweeps.
  guarded("idle message queues", [this] { sweeps_.idle_message_queues(); });
  guarded("idle local channels", [this] { sweeps_.idle_local_channels(); });
  guarded("idle browsers", [this] { sweeps_.idle_browsers(); });

  // 9. Ended site browser processes.
  guarded("site browsers", [this] {
    if (auto n = sweeps_.prune_site_browsers()) cleanup_log()->debug("[Memory Cleanup] removed {} ended site browsers", n);
  });

  // 10. Private-chat depth counters.
  if (private_chat_depth && private_chat_depth->size() > kMaxPrivateChatDepth) private_chat_depth->clear();

  // 11. Agent knowledge indexes.
  guarded("knowledge indexes", [this] { sweeps_.prune_knowledge_indexes(); });

  // 12. Chat-bot session map.
  guarded("chat-bot sessions", [this] { sweeps_.evict_chatbot_sessions(); });

  // 13. Stop flags and finished tasks of sessions without a run record.
  std::size_t flags = std::erase_if(runs_.session_cancelled, [&](const auto& kv) {
    return kv.second && !runs_.records.contains(kv.first);
  });
  std::size_t tasks = std::erase_if(runs_.running_tasks, [&](const auto& kv) {
    return (!kv.second || kv.second.done()) && !runs_.records.contains(kv.first);
  });
  if (flags || tasks) cleanup_log()->debug("[Memory Cleanup] removed {} stop flags, {} finished tasks", flags, tasks);
}

std::vector<std::string> knowledge_keys_to_drop(const std::vector<std::string>& keys,
                                                const std::map<std::string, double>& access_times,
                                                std::size_t limit, std::size_t keep) {
  if (keys.size() <= limit) return {};
  std::vector<std::string> order = keys;
  if (!access_times.empty()) {
    auto at = [&](const std::string& k) {
      auto it = access_times.find(k);
      return it == access_times.end() ? 0.0 : it->second;
    };
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return at(a) < at(b); });
  }
  // Oldest first: all but the last `keep`.
  order.resize(order.size() > keep ? order.size() - keep : 0);
  return order;
}

}  // namespace corvane::chat
