// The streamed group turn: each member's events relayed to the client,
// tagged with the member, and a heartbeat while it runs. Members do not hear
// each other while they run: each reads the others' replies in the group
// history at its next turn.
#include "org/group_conversations.hpp"

#include <spdlog/spdlog.h>

#include <set>
#include <utility>

#include <boost/system/system_error.hpp>

#include "agents/frame_sink.hpp"
#include "agents/message_queue.hpp"
#include "data/task_persistence.hpp"
#include "org/group_manager.hpp"
#include "org/group_turn_detail.hpp"
#include "tools/turn_origin.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/task_group.hpp"
#include "platform/text.hpp"

namespace corvane::org {

namespace text = platform::text;
using platform::Task;
using namespace group_detail;

namespace {

// Runs `fn` when it goes: held as a parameter of the turn's task, it fires
// however the task ends, also when it is refused or cancelled before its
// first step.
struct GroupTurnEnd {
  explicit GroupTurnEnd(std::function<void()> f) : fn(std::move(f)) {}
  GroupTurnEnd(const GroupTurnEnd&) = delete;
  GroupTurnEnd& operator=(const GroupTurnEnd&) = delete;
  ~GroupTurnEnd() {
    if (fn) fn();
  }
  std::function<void()> fn;
};

Task<void> group_turn_task(GroupConversations& turns, std::string group_id, GroupTurnRequest request,
                           GroupStreamTarget target, std::unique_ptr<GroupTurnEnd> end) {
  try {
    co_await turns.stream_group_turn(group_id, std::move(request), std::move(target));
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    group_turn_log()->error("Group turn of {} failed: {}", group_id, e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------- streaming pieces

struct GroupConversations::StreamState {
  std::string group_id;
  std::uint64_t stops_before = 0;  // the group's stops when the turn began
  std::string task_id;  // the turn's task, once it is open
  Group group;
  GroupTurnRequest request;
  GroupMentions mentions;
  GroupStreamTarget target;
  bool gone = false;
  platform::AsyncMutex write_lock;
  std::unique_ptr<agents::GroupMessageBus> bus;
  platform::TaskHandle heartbeat;

  bool client_gone() {
    if (!gone && target.gone && target.gone()) gone = true;
    return gone;
  }
  // One event; after the first failed write every later one is dropped.
  Task<void> send(Json event) {
    if (client_gone()) co_return;
    auto guard = co_await write_lock.scoped_lock();
    if (gone) co_return;
    bool written = false;
    try {
      written = co_await target.write(std::move(event));
    } catch (const boost::system::system_error& e) {
      if (platform::is_operation_aborted(e)) throw;
      group_turn_log()->debug("Group stream write failed, the client is treated as gone: {}", e.what());
    } catch (const std::exception& e) {
      group_turn_log()->debug("Group stream write failed, the client is treated as gone: {}", e.what());
    }
    if (!written) gone = true;
  }
};

// Stands in for a member's own event stream: whole frames are relayed to the
// group stream, tagged with the member.
class GroupConversations::StreamProxy : public agents::FrameSink {
 public:
  StreamProxy(std::shared_ptr<StreamState> state, std::string agent_path, std::shared_ptr<MemberRun> run)
      : state_(std::move(state)), agent_path_(std::move(agent_path)), run_(std::move(run)) {}

  Task<void> write(std::string bytes) override {
    // A stopped member's turn ends at its next step: nothing more of it goes out.
    if (run_->stop_requested) co_return;
    buffer_ += bytes;
    std::size_t cut;
    while ((cut = buffer_.find("\n\n")) != std::string::npos) {
      std::string frame = text::sanitize_utf8(buffer_.substr(0, cut));
      buffer_.erase(0, cut + 2);
      for (auto& raw : text::split_lines(text::strip(frame))) {
        std::string line = text::strip(raw);
        if (!line.starts_with("data: ")) continue;
        auto event = platform::json::parse(std::string_view(line).substr(6));
        if (!event || !event->is_object()) continue;
        co_await relay(std::move(*event));
      }
    }
  }
  Task<void> write_eof() { co_return; }

 private:
  Task<void> relay(Json event) {
    if (run_->stop_requested) co_return;
    const std::string type = platform::json::text_of(event, "type");
    // A member's reply and tool results are never queued into another
    // member's running turn, which would carry them out with the person's
    // origin: the members read each other's replies in the group history.
    static const std::set<std::string> dropped = {"exec_event",    "v2_tool_start",    "v2_tool_result",
                                                  "thought_delta", "v2_task_plan",     "task_list_update",
                                                  "user_interrupt", "group_agent_broadcast"};
    if (dropped.count(type)) co_return;
    // A member's model call that broke off takes its text back (clear_text):
    // the client drops it from that member's reply only.
    if (type == "text_delta" || type == "text" || type == "v2_file" || type == "clear_text")
      event["agent_path"] = agent_path_;
    if ((type == "text_delta" || type == "text") && !text::strip(platform::json::text_of(event, "content")).empty())
      wrote_text_ = true;
    // A stop waits for the frame to be out.
    struct Writing {
      MemberRun* run;
      explicit Writing(MemberRun* r) : run(r) { run->write_begins(); }
      ~Writing() { run->write_ends(); }
    } writing(run_.get());
    co_await state_->send(std::move(event));
  }

 public:
  // Whether the member's turn put any visible text on the stream.
  bool wrote_text() const { return wrote_text_; }

 private:
  std::shared_ptr<StreamState> state_;
  std::string agent_path_;
  std::shared_ptr<MemberRun> run_;
  std::string buffer_;
  bool wrote_text_ = false;
};

platform::TaskHandle GroupConversations::start_group_turn(std::string group_id, GroupTurnRequest request,
                                                          GroupStreamTarget target, std::function<void()> on_end) {
  return tasks_.spawn("group-stream-turn",
                      group_turn_task(*this, std::move(group_id), std::move(request), std::move(target),
                                      std::make_unique<GroupTurnEnd>(std::move(on_end))));
}

Task<void> GroupConversations::close() { co_await tasks_.stop(); }

Task<void> GroupConversations::heartbeat_loop(std::shared_ptr<StreamState> state) {
  for (;;) {
    co_await clock().sleep_for(deps_.heartbeat);
    if (state->client_gone()) co_return;
    Json hb = {{"type", "heartbeat"}};
    co_await state->send(std::move(hb));
  }
}

Task<GroupMemberReply> GroupConversations::member_stream_part(std::shared_ptr<StreamState> state,
                                                              GroupMember member) {
  const std::string path = member.agent_path;
  const std::uint64_t clears_before = clears_of(state->group_id);
  auto cfg = co_await agent_record(path);
  const std::string name = group_agent_name(cfg, path);
  const std::string avatar = group_avatar(cfg);
  GroupMemberReply result;
  result.agent_path = path;
  result.name = name;
  result.avatar = avatar;
  if (state->client_gone()) {
    if (state->bus) state->bus->mark_finished(path);
    result.ok = false;
    co_return result;
  }
  Json start = {{"type", "agent_start"}, {"agent_path", path}, {"name", name}, {"avatar", avatar},
                {"agent_color", kGroupAgentColor}};
  co_await state->send(std::move(start));
  std::string failure;
  bool failed = false, stopped = false;
  try {
    if (state->client_gone()) {
      result.ok = false;
    } else {
      chat::ModelChain chain = member_chain(path, cfg, state->request.images);
      const std::string sid = agents::group_member_session(state->group_id, path);
      std::string prompt = co_await member_prompt(state->group_id, state->group, member, cfg,
                                                  state->request.message, state->mentions.all,
                                                  state->mentions.agents, group_speaker_of(state->request.sent_by));
      auto run = std::make_shared<MemberRun>();
      StreamProxy proxy(state, path, run);
      // An agent's post starts the members' turns as that agent's words.
      tools::TurnStarters poster;
      tools::add_starter(poster, state->request.sent_by);
      tools::add_starters(poster, state->request.sent_origin);
      Json files = state->request.files;
      std::string turn_message = with_file_texts(state->request.message, files);
      std::vector<std::string> attached = co_await recent_files(state->group_id);
      GroupMemberTurn turn{std::move(chain),
                           std::move(turn_message),
                           sid,
                           path,
                           std::move(prompt),
                           state->request.images,
                           std::move(files),
                           std::move(poster),
                           state->task_id.empty() ? std::string() : group_task_rerun_key(state->task_id, path),
                           std::move(attached)};
      chat::TurnReply answered =
          co_await member_reply(std::move(turn), &proxy, state->group_id, state->stops_before, run);
      // A chain that ended on its failure did not answer: the member failed.
      if (group_chain_failed(answered))
        throw std::runtime_error(text::strip(answered.text).empty() ? std::string(kGroupEmptyAnswer) : answered.text);
      std::string reply = std::move(answered.text);
      // The agent loop stands in a fixed line for a model answer without any
      // text; with nothing written on the stream either, the model gave no
      // answer after the chain's own retries, and the member failed.
      if (!proxy.wrote_text() && text::strip(reply) == kAgentLoopEmptyReply)
        throw std::runtime_error(kGroupEmptyAnswer);
      GroupMessage msg;
      msg.group_id = state->group_id;
      msg.sender = "agent";
      msg.sender_name = name;
      msg.sender_avatar = avatar;
      msg.content = reply;
      msg.agent_path = path;
      co_await add_reply(msg, clears_before);
      note_member_outcome(state->task_id, path, true);
      result.response = std::move(reply);
    }
  } catch (const GroupMemberStopped&) {
    stopped = true;
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) {
      if (state->bus) state->bus->mark_finished(path);
      throw;
    }
    failed = true;
    failure = e.what();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  if (failed) {
    group_turn_log()->error("Group message streaming failed ({}): {}", path, failure);
    Json err = {{"type", "error"}, {"agent_path", path}, {"content", name + " reply failed: " + failure}};
    co_await state->send(std::move(err));
    try {
      GroupMessage msg;
      msg.group_id = state->group_id;
      msg.sender = "agent";
      msg.sender_name = name;
      msg.sender_avatar = avatar;
      msg.content = "❌ Reply failed: " + failure;
      msg.agent_path = path;
      co_await add_reply(msg, clears_before);
      note_member_outcome(state->task_id, path, false);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(e)) {
        if (state->bus) state->bus->mark_finished(path);
        throw;
      }
      // The failure was sent to the client above; only the stored trace of it is lost.
      group_turn_log()->error("Storing the failure of {} in group {} failed: {}", path, state->group_id, e.what());
    }
    result.ok = false;
    result.response = "Failed: " + failure;
  }
  if (stopped) {
    // The member's part ends as a stopped chat run does, tagged with the member.
    group_turn_log()->info("Group {}: the turn of {} was stopped", state->group_id, path);
    Json ev = {{"type", "stopped"}, {"agent_path", path}};
    co_await state->send(std::move(ev));
    co_await store_stopped(state->group_id, path, name, avatar, clears_before);
    result.ok = false;
    result.stopped = true;
    result.response = kGroupMemberStoppedLine;
  }
  if (state->bus) state->bus->mark_finished(path);
  Json done = {{"type", "agent_done"}, {"agent_path", path}};
  co_await state->send(std::move(done));
  co_return result;
}

Task<void> GroupConversations::stream_group_turn(std::string group_id, GroupTurnRequest request,
                                                 GroupStreamTarget target) {
  const std::uint64_t clears_before = clears_of(group_id);
  auto state = std::make_shared<StreamState>();
  state->group_id = group_id;
  state->stops_before = stops_of(group_id);
  state->request = std::move(request);
  state->target = std::move(target);
  state->heartbeat = tasks_.spawn("group-heartbeat", heartbeat_loop(state));
  std::string task_id;
  std::string failure;
  try {
    auto group = store().get_group(group_id);
    if (!group) throw std::runtime_error("Group does not exist");
    state->group = *group;
    std::size_t image_count = 0;
    auto store_them = [this, &state, &image_count] {
      Json stored = store_attachments(state->group, state->request, &image_count);
      read_attachments(state->request.files);
      return stored;
    };
    Json attachments = co_await platform::offload(store_them);
    co_await store_user_message(group_id, state->request, attachments);
    if (!attachments.empty()) {
      Json ev = {{"type", "user_files"}, {"files", attachments}};
      co_await state->send(std::move(ev));
    }
    state->mentions = co_await resolve_mentions(state->request.message, state->group);
    co_await skip_disabled_members(group_id, state->group, state->mentions);
    auto targets = choose_targets(state->group, state->mentions);
    task_id = open_task(state->group, state->request, attachments, image_count, targets, state->mentions);
    state->task_id = task_id;
    std::vector<std::string> target_paths;
    for (const auto* m : targets) target_paths.push_back(m->agent_path);
    RunningMembers running = co_await begin_member_turns(group_id, std::move(target_paths));
    state->bus = std::make_unique<agents::GroupMessageBus>(group_id, &queues());
    auto read_names = [this, &targets] {
      std::vector<std::string> names;
      for (const auto* m : targets) names.push_back(group_agent_name(read_agent_config(m->agent_path), m->agent_path));
      return names;
    };
    const std::vector<std::string> bus_names = co_await platform::offload(read_names);
    for (std::size_t i = 0; i < targets.size(); ++i) state->bus->register_member(targets[i]->agent_path, bus_names[i]);

    std::vector<Task<GroupMemberReply>> parts;
    for (const auto* m : targets) parts.push_back(member_stream_part(state, *m));
    auto results = co_await group_run_all(std::move(parts));
    state->bus->cleanup();
    state->heartbeat.cancel();

    bool any_failed = false;
    std::vector<GroupMemberReply> replies;
    for (auto& r : results) {
      if (!r || !r->ok) {
        // A member skipped because the client left, or stopped, did not fail.
        if (r && (r->stopped || r->response.empty())) continue;
        any_failed = true;
        continue;
      }
      replies.push_back(std::move(*r));
    }
    // A stop that came in meanwhile stays on the record.
    close_task(task_id, group_id, state->stops_before, any_failed ? "failed" : "completed", state->request.message);
    co_await forget_task_commands(task_id);
    std::set<std::string> already = state->mentions.agents;
    // Neither a clear nor a stop since the turn began leaves anything to mention on.
    if (clears_of(group_id) == clears_before && stops_of(group_id) == state->stops_before)
      co_await trigger_cascade_mentions(group_id, state->group, std::move(replies), already, 0, std::string(),
                                        state->stops_before);
    // A stop that ended the cascade's turns stops the task too.
    if (stops_of(group_id) != state->stops_before)
      close_task(task_id, group_id, state->stops_before, "stopped", state->request.message);
    Json done = {{"type", "done"}};
    co_await state->send(std::move(done));
    co_return;
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) {
      state->heartbeat.cancel();
      throw;
    }
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  group_turn_log()->error("Group chat streaming exception: {}", failure);
  if (state->bus) state->bus->cleanup();
  state->heartbeat.cancel();
  Json err = {{"type", "error"}, {"content", failure}};
  co_await state->send(std::move(err));
  if (!task_id.empty()) {
    task_store().update_task_status(task_id, "failed", nullptr, group_head500(state->request.message));
    co_await forget_task_commands(task_id);
  }
}

}  // namespace corvane::org
