#pragma once
// Pieces the group turn files share (group_conversations.cpp, the streamed
// turn, the task retry): the log, reply helpers, running member turns side by
// side, and the mark of the members running a turn. Only those files include it.

#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "chat/conversation_runtime.hpp"
#include "org/group_conversations.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/task_group.hpp"
#include "platform/text.hpp"

namespace corvane::org {

namespace group_detail {

inline std::shared_ptr<spdlog::logger> group_turn_log() { return platform::get_logger("corvane.groups"); }

inline constexpr const char* kGroupAgentColor = "var(--accent)";

inline std::string group_cfg_text(const std::optional<Json>& cfg, const char* key) {
  if (!cfg || !cfg->is_object()) return "";
  auto it = cfg->find(key);
  return (it != cfg->end() && it->is_string()) ? it->get<std::string>() : "";
}

inline std::string group_avatar(const std::optional<Json>& cfg) {
  std::string a = group_cfg_text(cfg, "avatar_emoji");
  return a.empty() ? "🤖" : a;
}

// What the agent loop answers when the model's final reply had no text.
inline constexpr const char* kAgentLoopEmptyReply = "Processing completed.";
inline constexpr const char* kGroupEmptyAnswer = "the model returned an empty reply";

// What a group task's record keeps of its turn in its metadata: the members
// the target choice picked (agent paths, in target order), how the message
// addressed them ({"all": b, "agents": [paths]}), and what each picked
// member's part came to once its reply (or failure) was stored.
inline constexpr const char* kTaskTargetsKey = "targets";
inline constexpr const char* kTaskMentionsKey = "mentions";
inline constexpr const char* kTaskOutcomesKey = "member_outcomes";
inline constexpr const char* kMemberAnswered = "answered";
inline constexpr const char* kMemberFailed = "failed";
// The answer of a retry for a picked member that no longer takes part.
inline constexpr const char* kNoLongerActiveMember = "no longer an active member";

// The last message of a task record a group stop marked.
inline constexpr const char* kGroupTaskStoppedNote = "Stopped by the user";

// A group stop ended the member's turn (or came before it started).
struct GroupMemberStopped : std::runtime_error {
  GroupMemberStopped() : std::runtime_error("stopped by the user") {}
};

// No model gave a usable reply.
inline bool group_chain_failed(const chat::TurnReply& reply) { return chat::failed_attempt(reply); }

inline std::string group_head500(const std::string& s) { return platform::text::truncate(s, 500); }

// Runs the tasks at the same time and waits for all; a task that throws leaves nothing.
template <class T>
platform::Task<void> group_store_result(platform::Task<T> task, std::shared_ptr<std::vector<std::optional<T>>> out,
                                        std::size_t i, std::shared_ptr<bool> stopped) {
  try {
    (*out)[i] = co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) {
      *stopped = true;
      throw;
    }
    group_turn_log()->warn("Group member task failed: {}", e.what());
  } catch (const std::exception& e) {
    group_turn_log()->warn("Group member task failed: {}", e.what());
  }
}

template <class T>
platform::Task<std::vector<std::optional<T>>> group_run_all(std::vector<platform::Task<T>> tasks) {
  auto out = std::make_shared<std::vector<std::optional<T>>>(tasks.size());
  auto stopped = std::make_shared<bool>(false);
  if (tasks.size() == 1) {
    co_await group_store_result(std::move(tasks[0]), out, 0, stopped);
    co_return std::move(*out);
  }
  // The members end with this call, also when it is cancelled.
  platform::TaskGroup members("group members");
  for (std::size_t i = 0; i < tasks.size(); ++i)
    members.spawn("group-member", group_store_result(std::move(tasks[i]), out, i, stopped));
  co_await members.join_or_stop();
  // A member's turn was stopped (the service stops and ends the commands
  // of its turns): the group's turn stops as with one member, and its task
  // is left for the next start rather than closed as failed.
  if (*stopped) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*out);
}

}  // namespace group_detail

// A member turn running now, on record under its group until it ends: a stop
// of the group cancels it. A stop that comes while the turn writes a frame to
// a group stream lets the frame out first (the client never gets half a
// frame) and ends the turn right after. A turn whose reply is in hand is
// over: a stop leaves its reply be.
struct GroupConversations::MemberRun {
  std::string group_id, agent_path, session_id;
  platform::TaskHandle handle;
  bool answered = false;
  bool stop_requested = false;
  int writing = 0;

  void stop() {
    stop_requested = true;
    if (writing == 0) handle.cancel();
  }
  void write_begins() { ++writing; }
  void write_ends() {
    if (--writing == 0 && stop_requested) handle.cancel();
  }
};

// Counts members as running a turn of a group while it lives.
class GroupConversations::RunningMembers {
 public:
  RunningMembers(GroupConversations* owner, std::string group_id, std::vector<std::string> paths)
      : owner_(owner), group_id_(std::move(group_id)), paths_(std::move(paths)) {
    auto& running = owner_->running_members_[group_id_];
    for (const auto& p : paths_) ++running[p];
  }
  RunningMembers(RunningMembers&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), group_id_(std::move(other.group_id_)),
        paths_(std::move(other.paths_)) {}
  RunningMembers(const RunningMembers&) = delete;
  RunningMembers& operator=(const RunningMembers&) = delete;
  RunningMembers& operator=(RunningMembers&&) = delete;
  ~RunningMembers() {
    if (!owner_) return;
    auto group = owner_->running_members_.find(group_id_);
    if (group == owner_->running_members_.end()) return;
    for (const auto& p : paths_) {
      auto it = group->second.find(p);
      if (it != group->second.end() && --it->second <= 0) group->second.erase(it);
    }
    if (group->second.empty()) owner_->running_members_.erase(group);
  }

 private:
  GroupConversations* owner_;
  std::string group_id_;
  std::vector<std::string> paths_;
};

}  // namespace corvane::org
