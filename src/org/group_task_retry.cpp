// Reruns of group tasks: a retry a user asks for ("failed" or "pending"
// tasks) and the start-up recovery of tasks the previous process left
// "running" (each start counted on the record, so it is rerun only so often).
// Both rerun every active member with the task's stored message and
// attachments.
#include "org/group_conversations.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include <boost/system/system_error.hpp>

#include "data/command_records.hpp"
#include "data/task_persistence.hpp"
#include "org/group_manager.hpp"
#include "org/group_turn_detail.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/executor/command_reruns.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::org {

namespace text = platform::text;
using platform::Task;
using namespace group_detail;

void GroupConversations::task_message(const Json& task, std::string& message, Json& images, Json& files) {
  message = platform::json::text_of(task, "description");
  images = Json::array();
  files = Json::array();
  auto meta = task.find("metadata");
  if (meta == task.end() || !meta->is_object()) return;
  std::string full = platform::json::text_of(*meta, "message");
  if (!full.empty()) message = full;
  auto load = [&](const Json& list, Json& out) {
    if (!list.is_array()) return;
    for (const auto& a : list) {
      if (!a.is_object()) continue;
      std::string id = platform::json::text_of(a, "id");
      if (id.empty() || !deps_.find_upload) continue;
      auto [path, type] = deps_.find_upload(id);
      if (path.empty()) continue;
      auto bytes = platform::fs::read_file(path);
      if (!bytes) continue;
      out.push_back({{"name", platform::json::text_of(a, "name")},
                     {"type", platform::json::text_of(a, "type", type)},
                     {"data", platform::base64::encode(*bytes)},
                     {tools::kStoredPathKey, path.string()}});
    }
  };
  if (auto it = meta->find("attachments"); it != meta->end() && it->is_object()) {
    load(it->value("images", Json::array()), images);
    load(it->value("files", Json::array()), files);
  }
}

Task<std::string> GroupConversations::rerun_notice(std::string task_id, std::string agent_path) {
  auto records = deps_.command_records;
  if (!records) co_return std::string();
  const std::string key = group_task_rerun_key(task_id, agent_path);
  auto read = [records, key] { return records->earlier(key); };
  std::vector<data::CommandRun> earlier;
  try {
    earlier = co_await platform::offload(read);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    group_turn_log()->warn("Commands of the interrupted attempt of task {} not read: {}", task_id, e.what());
  }
  co_return tools::rerun_notice(earlier);
}

Task<void> GroupConversations::forget_task_commands(std::string task_id) {
  auto records = deps_.command_records;
  if (!records || task_id.empty()) co_return;
  const std::string prefix = group_task_rerun_key(task_id, "");
  auto forget = [records, prefix] { records->forget_all(prefix); };
  try {
    co_await platform::offload(forget);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    group_turn_log()->warn("Command records of task {} not dropped: {}", task_id, e.what());
  }
}

Task<std::vector<GroupMemberReply>> GroupConversations::rerun_members(std::string group_id, Group group,
                                                                      std::string message, Json images, Json files,
                                                                      std::string speaker, std::string log_prefix,
                                                                      tools::TurnStarters starters,
                                                                      std::string task_id,
                                                                      std::uint64_t stops_before) {
  std::vector<Task<std::optional<GroupMemberReply>>> parts;
  std::vector<std::string> paths;
  GroupMentions none;
  for (const auto& m : group.members) {
    if (m.muted) continue;
    paths.push_back(m.agent_path);
    parts.push_back([](GroupConversations* self, std::string gid, Group g, GroupMember member, std::string text,
                       GroupMentions mentions, Json imgs, Json fls, std::string who, std::string prefix,
                       tools::TurnStarters from, std::string task,
                       std::uint64_t stops) -> Task<std::optional<GroupMemberReply>> {
      const std::uint64_t clears_before = self->clears_of(gid);
      // What this member's interrupted turn had started, told with the task.
      const std::string notice = co_await self->rerun_notice(task, member.agent_path);
      if (!notice.empty()) text += "\n\n" + notice;
      GroupMemberReply r =
          co_await self->member_turn(gid, g, member, text, mentions, imgs, fls, who, from, task, stops);
      if (!r.ok && !r.stopped) {
        group_turn_log()->error("{} task processing failed ({}): {}", prefix, member.agent_path, r.response);
        co_return r;
      }
      GroupMessage msg;
      msg.group_id = gid;
      msg.sender = "agent";
      msg.sender_name = r.name;
      msg.sender_avatar = r.avatar;
      msg.content = r.response;
      msg.agent_path = member.agent_path;
      co_await self->add_reply(msg, clears_before);
      co_return r;
    }(this, group_id, group, m, message, none, images, files, speaker, log_prefix, starters, task_id, stops_before));
  }
  RunningMembers running = co_await begin_member_turns(group_id, paths);
  auto results = co_await group_run_all(std::move(parts));
  std::vector<GroupMemberReply> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i] && *results[i]) {
      out.push_back(std::move(**results[i]));
    } else {
      group_turn_log()->error("{} task processing exception ({}): member turn ended abnormally", log_prefix, paths[i]);
      out.push_back({false, paths[i], paths[i], "❌", "member turn ended abnormally", {}});
    }
  }
  co_return out;
}

namespace {

// Whoever the task's message came from (an agent's post and the starters of
// its turn), as the task record keeps them.
tools::TurnStarters task_starters(const Json& task) {
  tools::TurnStarters out;
  if (auto meta = task.find("metadata"); meta != task.end() && meta->is_object())
    out = tools::setters_from_stored(platform::json::text_of(*meta, "started_by"));
  return out;
}

}  // namespace

Task<GroupAnswer> GroupConversations::retry_task(std::string task_id, tools::TurnStarters retried_by) {
  auto task = task_store().get_task(task_id);
  if (!task) co_return GroupAnswer{404, {{"error", "Task does not exist: " + task_id}}};
  const std::string status = platform::json::text_of(*task, "status");
  if (status != "failed" && status != "pending")
    co_return GroupAnswer{400, {{"error", "Only failed or pending tasks can be retried, current status: " + status}}};
  const std::string group_id = platform::json::text_of(*task, "group_id");
  if (group_id.empty())
    co_return GroupAnswer{400, {{"error", "The task is not associated with a group chat and cannot be retried"}}};
  auto group = store().get_group(group_id);
  if (!group) co_return GroupAnswer{404, {{"error", "Group chat no longer exists: " + group_id}}};
  const std::uint64_t stops_before = stops_of(group_id);
  task_store().update_task_status(task_id, "running");
  std::string failure;
  try {
    std::string message;
    Json images, files;
    task_message(*task, message, images, files);
    auto read_files = [&files] { read_attachments(files); };
    co_await platform::offload(read_files);
    GroupMessage msg;
    msg.group_id = group_id;
    msg.sender = "user";
    msg.sender_name = "User (retry)";
    msg.sender_avatar = "🔄";
    msg.content = "[Retry task " + task_id + "]\n" + message;
    co_await add_message(msg);
    tools::TurnStarters starters = task_starters(*task);
    tools::add_starters(starters, retried_by);
    auto results = co_await rerun_members(group_id, *group, message, images, files, kGroupSpeakerRetry, "Retry",
                                          std::move(starters), task_id, stops_before);
    bool any_failed = false;
    Json responses = Json::array();
    for (const auto& r : results) {
      any_failed |= !r.ok && !r.stopped;
      Json one = {{"ok", r.ok}, {"agent_path", r.agent_path}, {"response", r.response}};
      if (r.stopped) one["stopped"] = true;
      responses.push_back(std::move(one));
    }
    close_task(task_id, group_id, stops_before, any_failed ? "failed" : "completed", message);
    co_await forget_task_commands(task_id);
    co_return GroupAnswer{200,
                          {{"ok", true}, {"task_id", task_id}, {"group_id", group_id}, {"responses", responses}}};
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  task_store().update_task_status(task_id, "failed", nullptr, "Retry exception: " + failure);
  co_await forget_task_commands(task_id);
  group_turn_log()->error("Retry task exception ({}): {}", task_id, failure);
  co_return GroupAnswer{500, {{"error", "Retry failed: " + failure}}};
}

Task<void> GroupConversations::retry_interrupted_task(Json task) {
  const std::string task_id = platform::json::text_of(task, "task_id");
  const std::string group_id = platform::json::text_of(task, "group_id");
  Json interrupted = {{"interrupted", true}};
  if (group_id.empty()) {
    group_turn_log()->info("Task {} has no associated group chat, marking as failed", task_id);
    task_store().update_task_status(task_id, "failed", interrupted);
    co_await forget_task_commands(task_id);
    co_return;
  }
  auto group = store().get_group(group_id);
  if (!group) {
    group_turn_log()->warn("Task {} group chat {} no longer exists, marking as failed", task_id, group_id);
    task_store().update_task_status(task_id, "failed", interrupted);
    co_await forget_task_commands(task_id);
    co_return;
  }
  bool any_active = false;
  for (const auto& m : group->members) any_active |= !m.muted;
  if (!any_active) {
    group_turn_log()->warn("Task {} group chat {} has no active members, marking as failed", task_id, group_id);
    task_store().update_task_status(task_id, "failed", interrupted);
    co_await forget_task_commands(task_id);
    co_return;
  }
  // A rerun that itself never ended (the process stopped again) must not be
  // retried forever: each start counts its attempt on the record first.
  int attempts = 0;
  if (auto meta = task.find("metadata"); meta != task.end() && meta->is_object())
    attempts = meta->value("recovery_attempts", 0);
  if (attempts >= deps_.max_recovery_attempts) {
    group_turn_log()->warn("Task {} was already rerun {} times, giving up", task_id, attempts);
    Json meta = {{"interrupted", true}, {"interrupt_reason", "Auto recovery gave up"}};
    task_store().update_task_status(task_id, "failed", meta);
    co_await forget_task_commands(task_id);
    co_return;
  }
  Json mark = {{"recovery_attempts", attempts + 1}};
  const std::uint64_t stops_before = stops_of(group_id);
  task_store().update_task_status(task_id, "running", mark);
  std::string message;
  Json images, files;
  task_message(task, message, images, files);
  auto read_files = [&files] { read_attachments(files); };
  co_await platform::offload(read_files);
  group_turn_log()->info("Restoring task {}: group[{}] desc[{}...]", task_id, group->name, text::truncate(message, 50));
  GroupMessage msg;
  msg.group_id = group_id;
  msg.sender = "user";
  msg.sender_name = "System (task recovery)";
  msg.sender_avatar = "🔄";
  msg.content = "[Auto-recovered interrupted task]\n" + message;
  co_await add_message(msg);
  auto results = co_await rerun_members(group_id, *group, message, images, files, kGroupSpeakerRecovery, "Restore",
                                        task_starters(task), task_id, stops_before);
  bool any_failed = false;
  for (const auto& r : results) any_failed |= !r.ok && !r.stopped;
  Json meta = {{"interrupted", true}, {"recovered", true}};
  close_task(task_id, group_id, stops_before, any_failed ? "failed" : "completed", message, meta);
  co_await forget_task_commands(task_id);
  group_turn_log()->info("Task {} restore complete: {}", task_id, any_failed ? "partial failure" : "success");
}

}  // namespace corvane::org
