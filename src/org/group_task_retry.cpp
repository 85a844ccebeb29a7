// Reruns of group tasks: a retry a user asks for ("failed" or "pending"
// tasks) and the start-up recovery of tasks the previous process left
// "running" (each start counted on the record, so it is rerun only so often).
// Both go to the members the task's turn picked, and only to those whose
// part is not done, with the task's stored message and attachments.
#include "org/group_conversations.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <set>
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

// The arrays are emptied first, so whatever the caller passed in is dropped. The description is
// the fallback text: a non-empty "message" in the metadata replaces it, and a record without
// metadata yields the description and no attachments.
void GroupConversations::task_message(const Json& task, std::string& message, Json& images, Json& files) {
  message = platform::json::text_of(task, "description");
  images = Json::array();
  files = Json::array();
  auto meta = task.find("metadata");
  if (meta == task.end() || !meta->is_object()) return;
  std::string full = platform::json::text_of(*meta, "message");
  if (!full.empty()) message = full;
  // Each attachment stands alone: one whose id, path or bytes can't be had is skipped without an
  // error, and the rerun goes on with the rest.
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
      // The record's own type is asked for first, with the type found by the upload lookup as
      // fallback. The path travels along with the encoded bytes.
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

// The key joins the task and one agent path, so a member is told of its own earlier commands and
// not of another member's. Without a record store the notice is empty.
Task<std::string> GroupConversations::rerun_notice(std::string task_id, std::string agent_path) {
  auto records = deps_.command_records;
  if (!records) co_return std::string();
  const std::string key = group_task_rerun_key(task_id, agent_path);
  auto read = [records, key] { return records->earlier(key); };
  std::vector<data::CommandRun> earlier;
  try {
    earlier = co_await platform::offload(read);
  } catch (const std::exception& e) {
    // Cancellation arrives as an exception too and has to reach the caller, or a stopping service
    // would carry on with the turn. Other read errors just leave the list empty, so a lost notice
    // doesn't cost the member its rerun.
    if (platform::is_operation_aborted(std::current_exception())) throw;
    group_turn_log()->warn("Commands of the interrupted attempt of task {} not read: {}", task_id, e.what());
  }
  co_return tools::rerun_notice(earlier);
}

Task<void> GroupConversations::forget_task_commands(std::string task_id) {
  auto records = deps_.command_records;
  // An empty task id is turned away because the prefix built from it would not be tied to one
  // task.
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

// Sorts the picked members in two steps: the recorded outcomes drop those whose part is done, then
// the group's present state splits the rest into run and gone. Say A, B, C and D were picked, A
// answered, B failed and C is muted now. A retry runs B and D; a recovery runs D and sets
// earlier_failure for B. C is gone in both.
Task<GroupConversations::RerunPlan> GroupConversations::plan_rerun(const Json& task, Group group,
                                                                   std::string message, bool recovery) {
  RerunPlan plan;
  // The reference below needs an object that outlives the suspensions of this coroutine, hence a
  // static empty one for records without metadata.
  static const Json kNone = Json::object();
  auto meta_it = task.find("metadata");
  const Json& meta = meta_it != task.end() && meta_it->is_object() ? *meta_it : kNone;
  auto targets = meta.find(kTaskTargetsKey);
  // An empty array still counts as a recorded choice: nobody is picked, and the message is not
  // resolved again.
  if (targets != meta.end() && targets->is_array()) {
    for (const auto& t : *targets)
      if (t.is_string()) plan.picked.push_back(t.get<std::string>());
    if (auto m = meta.find(kTaskMentionsKey); m != meta.end() && m->is_object()) {
      plan.mentions.all = m->value("all", false);
      if (auto agents = m->find("agents"); agents != m->end() && agents->is_array())
        for (const auto& a : *agents)
          if (a.is_string()) plan.mentions.agents.insert(a.get<std::string>());
    }
  } else {
    // A record written before the choice was kept: the choice is made again
    // over its message. A member it names that is muted now is named as
    // gone rather than left out unsaid.
    plan.mentions = co_await resolve_mentions(message, group);
    // A message that names nobody is meant for everyone, which leaves out muted members. A named
    // member is picked even when muted, and the check against the group further down then moves it
    // to gone.
    const bool everyone = plan.mentions.all || plan.mentions.agents.empty();
    for (const auto& m : group.members)
      if (everyone ? !m.muted : plan.mentions.agents.count(m.agent_path) > 0) plan.picked.push_back(m.agent_path);
  }
  const Json* outcomes = nullptr;
  if (auto o = meta.find(kTaskOutcomesKey); o != meta.end() && o->is_object()) outcomes = &*o;
  std::vector<std::string> candidates;
  for (const auto& path : plan.picked) {
    // A member without a recorded outcome reads as an empty string, matches neither case below and
    // stays a candidate. That is how a part cut off midway gets run again.
    const std::string outcome = outcomes ? platform::json::text_of(*outcomes, path) : std::string();
    if (outcome == kMemberAnswered) continue;
    // In a recovery a recorded failure is final: the member is not run again, but the flag still
    // makes the whole task end as failed.
    if (recovery && outcome == kMemberFailed) {
      plan.earlier_failure = true;
      continue;
    }
    candidates.push_back(path);
  }
  // A deleted agent may still be listed in the group: its record says.
  auto deleted_of = [this, &candidates] {
    std::set<std::string> deleted;
    auto records = deps_.chat ? deps_.chat->services.records : nullptr;
    if (!records) return deleted;
    for (const auto& path : candidates) {
      try {
        // Only a read that finds no record marks the agent as deleted. A read that throws says
        // nothing about it, so the member stays in the running.
        if (!records->read(path)) deleted.insert(path);
      } catch (const std::exception& e) {
        group_turn_log()->warn("The record of {} was not read: {}", path, e.what());
      }
    }
    return deleted;
  };
  // The offloaded lambda holds candidates by reference, so the list must not be changed until this
  // await has ended.
  const std::set<std::string> deleted = co_await platform::offload(deleted_of);
  for (const auto& path : candidates) {
    const GroupMember* member = group.get_member(path);
    if (!member || member->muted || deleted.count(path)) {
      plan.gone.insert(path);
      continue;
    }
    // The member is copied because the pointer leads into this coroutine's own group, which ends
    // with it while the plan lives on.
    plan.run.push_back(*member);
  }
  co_return plan;
}

// Builds one coroutine per member and runs them side by side. Each posts its own reply and notes
// its own outcome, so one member's failure leaves the others' results in place. The returned list
// has one entry per member, in the order of members.
Task<std::vector<GroupMemberReply>> GroupConversations::rerun_members(std::string group_id, Group group,
                                                                      std::vector<GroupMember> members,
                                                                      GroupMentions mentions, std::string message,
                                                                      Json images, Json files, std::string speaker,
                                                                      std::string log_prefix,
                                                                      tools::TurnStarters starters,
                                                                      std::string task_id,
                                                                      std::uint64_t stops_before) {
  std::vector<Task<std::optional<GroupMemberReply>>> parts;
  std::vector<std::string> paths;
  for (const auto& m : members) {
    paths.push_back(m.agent_path);
    // The lambda captures nothing and takes all it needs as parameters by value. Parameters are
    // kept in the coroutine's frame, while captures would sit in the temporary lambda object,
    // which is gone before the coroutine finishes.
    parts.push_back([](GroupConversations* self, std::string gid, Group g, GroupMember member, std::string text,
                       GroupMentions addressed, Json imgs, Json fls, std::string who, std::string prefix,
                       tools::TurnStarters from, std::string task,
                       std::uint64_t stops) -> Task<std::optional<GroupMemberReply>> {
      // Taken before the first await, so add_reply gets the count from before the turn and not one
      // that already includes a clear made while the member was working.
      const std::uint64_t clears_before = self->clears_of(gid);
      // What this member's interrupted turn had started, told with the task.
      const std::string notice = co_await self->rerun_notice(task, member.agent_path);
      // Added to this member's copy of the text; the other members and the group's history don't
      // see it.
      if (!notice.empty()) text += "\n\n" + notice;
      GroupMemberReply r =
          co_await self->member_turn(gid, g, member, text, addressed, imgs, fls, who, from, task, stops);
      // A failure posts nothing to the group and is kept as the member's outcome. A stopped turn
      // is no failure: it goes on below, where its reply is posted but no outcome is noted.
      if (!r.ok && !r.stopped) {
        group_turn_log()->error("{} task processing failed ({}): {}", prefix, member.agent_path, r.response);
        self->note_member_outcome(task, member.agent_path, false);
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
      // Noted after the reply is stored. In the other order, a process ending between the two
      // would leave a member marked as answered whose reply is missing, and a recovery would skip
      // it.
      if (!r.stopped) self->note_member_outcome(task, member.agent_path, true);
      co_return r;
    }(this, group_id, group, m, message, mentions, images, files, speaker, log_prefix, starters, task_id,
      stops_before));
  }
  // Held for its lifetime alone: the members count as running until this function ends, and the
  // destructor takes the counts back also when an exception passes through.
  RunningMembers running = co_await begin_member_turns(group_id, paths);
  auto results = co_await group_run_all(std::move(parts));
  std::vector<GroupMemberReply> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // There are two layers of optional: the outer is empty when the part threw, the inner when it
    // gave no reply. Results keep the index of their part, so paths[i] names the right member.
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
  // A task without metadata yields no starters.
  if (auto meta = task.find("metadata"); meta != task.end() && meta->is_object())
    out = tools::setters_from_stored(platform::json::text_of(*meta, "started_by"));
  return out;
}

}  // namespace

// The answer is 200 whenever the retry ran to its end, even if members failed; their failures show
// in the "ok" of each response and in the task's status. 500 means the retry itself threw.
Task<GroupAnswer> GroupConversations::retry_task(std::string task_id, tools::TurnStarters retried_by) {
  auto task = task_store().get_task(task_id);
  if (!task) co_return GroupAnswer{404, {{"error", "Task does not exist: " + task_id}}};
  const std::string status = platform::json::text_of(*task, "status");
  // A "running" task is refused, so a second request during a retry gets 400. No co_await stands
  // between this check and the switch to "running" below.
  if (status != "failed" && status != "pending")
    co_return GroupAnswer{400, {{"error", "Only failed or pending tasks can be retried, current status: " + status}}};
  const std::string group_id = platform::json::text_of(*task, "group_id");
  if (group_id.empty())
    co_return GroupAnswer{400, {{"error", "The task is not associated with a group chat and cannot be retried"}}};
  auto group = store().get_group(group_id);
  if (!group) co_return GroupAnswer{404, {{"error", "Group chat no longer exists: " + group_id}}};
  // Read before the first suspension, so that a group stop arriving while attachments are read or
  // the plan is made still shows as a change in the count.
  const std::uint64_t stops_before = stops_of(group_id);
  task_store().update_task_status(task_id, "running");
  // The error text is carried out of the handlers because C++ allows no co_await inside a catch
  // block, and the clean-up below needs one.
  std::string failure;
  try {
    std::string message;
    Json images, files;
    task_message(*task, message, images, files);
    auto read_files = [&files] { read_attachments(files); };
    co_await platform::offload(read_files);
    // The retry goes to the picked members that did not answer, and to no other.
    RerunPlan plan = co_await plan_rerun(*task, *group, message, false);
    // Their parts start afresh: a stop of the service during the retry leaves
    // them to the recovery.
    if (!plan.run.empty()) {
      // Only members about to run are reset; those that answered keep their mark. Without this, an
      // old "failed" would make a later recovery pass the member over, since it takes a recorded
      // failure as final.
      Json cleared = Json::object();
      for (const auto& m : plan.run) cleared[m.agent_path] = nullptr;
      task_store().set_member_outcomes(task_id, cleared);
    }
    for (const auto& path : plan.gone)
      group_turn_log()->warn("Retry of task {}: {} is no longer an active member of group {}, not run", task_id,
                             path, group_id);
    GroupMessage msg;
    msg.group_id = group_id;
    msg.sender = "user";
    msg.sender_name = "User (retry)";
    msg.sender_avatar = "🔄";
    msg.content = "[Retry task " + task_id + "]\n" + message;
    // Posted before the members start, so their replies follow the retry message in the group.
    co_await add_message(msg);
    tools::TurnStarters starters = task_starters(*task);
    // The turn counts as started by those behind the original message and by whoever asked for the
    // retry.
    tools::add_starters(starters, retried_by);
    auto results = co_await rerun_members(group_id, *group, plan.run, plan.mentions, message, images, files,
                                          kGroupSpeakerRetry, "Retry", std::move(starters), task_id, stops_before);
    std::map<std::string, Json> by_member;
    bool any_failed = false;
    for (const auto& r : results) {
      any_failed |= !r.ok && !r.stopped;
      Json one = {{"ok", r.ok}, {"agent_path", r.agent_path}, {"response", r.response}};
      if (r.stopped) one["stopped"] = true;
      by_member[r.agent_path] = std::move(one);
    }
    for (const auto& path : plan.gone) {
      // A picked member that can't run makes the task fail even if all others answer.
      any_failed = true;
      by_member[path] = {{"ok", false}, {"agent_path", path}, {"response", kNoLongerActiveMember}};
    }
    // Responses follow the picked order, not the order of finishing. With A, B and C picked, A
    // answered earlier, B answering now and C gone, the list holds B and then C, and the task
    // closes as "failed".
    Json responses = Json::array();
    for (const auto& path : plan.picked)
      if (auto it = by_member.find(path); it != by_member.end()) responses.push_back(std::move(it->second));
    close_task(task_id, group_id, stops_before, any_failed ? "failed" : "completed", message);
    // Dropped after the task is closed: as long as it is "running", a recovery may still need
    // these records to tell members what they had started.
    co_await forget_task_commands(task_id);
    co_return GroupAnswer{200,
                          {{"ok", true}, {"task_id", task_id}, {"group_id", group_id}, {"responses", responses}}};
  } catch (const boost::system::system_error& e) {
    // On cancellation the task is left "running" with its command records in place, which is the
    // state the start-up recovery takes up.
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

// Works without a caller to answer: each early exit closes the task as failed and drops its
// command records, and the result is left on the record and in the log.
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
  // Looks at muting alone; agents whose record is deleted are sorted out later by plan_rerun.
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
  // With a limit of 3, starts that find 0, 1 or 2 on the record rerun the task and write 1, 2 or
  // 3; the next one finds 3 and gives up.
  if (attempts >= deps_.max_recovery_attempts) {
    group_turn_log()->warn("Task {} was already rerun {} times, giving up", task_id, attempts);
    Json meta = {{"interrupted", true}, {"interrupt_reason", "Auto recovery gave up"}};
    task_store().update_task_status(task_id, "failed", meta);
    co_await forget_task_commands(task_id);
    co_return;
  }
  Json mark = {{"recovery_attempts", attempts + 1}};
  const std::uint64_t stops_before = stops_of(group_id);
  // Stored before attachments are read or members run, so a process that ends during either has
  // already used up this attempt.
  task_store().update_task_status(task_id, "running", mark);
  std::string message;
  Json images, files;
  task_message(task, message, images, files);
  auto read_files = [&files] { read_attachments(files); };
  co_await platform::offload(read_files);
  // The interrupted turn is taken up by the picked members whose part was
  // not done, and by no other.
  RerunPlan plan = co_await plan_rerun(task, *group, message, true);
  for (const auto& path : plan.gone)
    group_turn_log()->warn("Task {}: {} is no longer an active member of group {}, not run", task_id, path, group_id);
  // Failures known before anything runs are counted here, so the task can end as failed even when
  // each member run now answers.
  bool any_failed = plan.earlier_failure || !plan.gone.empty();
  // With nobody left to run, no message is posted, but the task is still closed below. If all
  // picked members had answered before the process ended, it becomes "completed".
  if (!plan.run.empty()) {
    group_turn_log()->info("Restoring task {}: group[{}] desc[{}...]", task_id, group->name,
                           text::truncate(message, 50));
    GroupMessage msg;
    msg.group_id = group_id;
    msg.sender = "user";
    msg.sender_name = "System (task recovery)";
    msg.sender_avatar = "🔄";
    msg.content = "[Auto-recovered interrupted task]\n" + message;
    co_await add_message(msg);
    auto results = co_await rerun_members(group_id, *group, plan.run, plan.mentions, message, images, files,
                                          kGroupSpeakerRecovery, "Restore", task_starters(task), task_id,
                                          stops_before);
    for (const auto& r : results) any_failed |= !r.ok && !r.stopped;
  } else {
    group_turn_log()->info("Task {}: no picked member of group {} is left to take it up", task_id, group_id);
  }
  // "recovered" says that the recovery ran to its end, not that it succeeded; the status carries
  // that.
  Json meta = {{"interrupted", true}, {"recovered", true}};
  close_task(task_id, group_id, stops_before, any_failed ? "failed" : "completed", message, meta);
  co_await forget_task_commands(task_id);
  group_turn_log()->info("Task {} restore complete: {}", task_id, any_failed ? "partial failure" : "success");
}

}  // namespace corvane::org
