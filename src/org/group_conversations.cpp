/*
 * Runs group chat turns: a posted message is stored, its mentions decide which members answer, and
 * their replies are stored and searched for mentions that start further rounds. Two counters per
 * group, one of clears and one of stops, are read when a turn begins and compared later; a
 * difference means a late reply is dropped or the task is closed as stopped. running_members_
 * tells interrupt who can still read a message, and member_runs_ gives stop the turns to cancel.
 * Slow store and file work goes through platform::offload to keep the event loop free.
 */
#include "org/group_conversations.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agents/frame_sink.hpp"
#include "agents/message_queue.hpp"
#include "chat/attachment_text.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/input_limits.hpp"
#include "chat/streamed_agent_turn.hpp"
#include "core/config.hpp"
#include "core/one_line.hpp"
#include "core/utils.hpp"
#include "data/agent_names.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "data/task_persistence.hpp"
#include "org/group_manager.hpp"
#include "org/group_prompt.hpp"
#include "org/group_turn_detail.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/task_group.hpp"
#include "platform/text.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::org {

namespace text = platform::text;
using platform::Task;
using namespace group_detail;

// The color appears only on success and stopped only when it is true, so a reader must take a
// missing key as false. The reply's origin is left out: it serves the cascade, not the client.
Json GroupMemberReply::to_json() const {
  Json j = {{"ok", ok}, {"agent_path", agent_path}, {"name", name}, {"avatar", avatar}};
  if (ok) j["agent_color"] = kGroupAgentColor;
  if (stopped) j["stopped"] = true;
  j["response"] = response;
  return j;
}

// One key for each pair of task and member: task "t1" and agent "a/b" give "group_task:t1/a/b".
// First-round and cascade turns both build it here, so their keys agree in form.
std::string group_task_rerun_key(const std::string& task_id, const std::string& agent_path) {
  return "group_task:" + task_id + "/" + agent_path;
}

// Takes only message, images and files from the body. The poster is not read from it, so a client
// cannot name another sender there; whoever calls this sets sent_by and sent_origin.
GroupTurnRequest GroupTurnRequest::from_body(Json body) {
  GroupTurnRequest r;
  r.message = text::strip(platform::json::text_of(body, "message"));
  if (auto it = body.find("images"); it != body.end() && it->is_array()) r.images = std::move(*it);
  if (auto it = body.find("files"); it != body.end() && it->is_array()) r.files = std::move(*it);
  // Attachments alone are a valid post, so a stock sentence fills the empty message; images win
  // when both kinds are present. With neither, the message stays empty and check_group_message
  // answers 400.
  if (r.message.empty()) {
    if (!r.images.empty())
      r.message = "Please look at these images";
    else if (!r.files.empty())
      r.message = "Please look at these files";
  }
  return r;
}

// ---------------------------------------------------------------- basics

GroupConversations::GroupConversations(GroupTurnDeps deps) : deps_(std::move(deps)) {
  // queues() calls this function without a test, so a missing one is refused at construction and
  // not in the middle of a turn.
  if (!deps_.queues) throw std::invalid_argument("group chats need the agents' message queues");
}

// Clears what is left in the members' queues for this group before their turns start, so a text
// pushed during an earlier turn is not read as input to the new one. The caller must hold the
// returned mark for as long as the turns run, since it is what makes member_running answer true.
Task<GroupConversations::RunningMembers> GroupConversations::begin_member_turns(std::string group_id,
                                                                                std::vector<std::string> paths) {
  // Set before the first co_await, so a message that arrives while the queues are drained already
  // finds the members running. This mark counts as one in the test below, which is why a count
  // above 1 means another turn.
  RunningMembers mark(this, group_id, paths);
  for (const auto& p : paths) {
    // A member already running a turn of this group keeps what was sent to it.
    if (running_members_[group_id][p] > 1 || !queues().has_queue(p)) continue;
    const std::size_t dropped =
        co_await queues().get_queue(p)->drop_session(agents::group_member_session(group_id, p));
    if (dropped > 0)
      group_turn_log()->info("Group chat {}: dropped {} stale queued messages of {}", group_id, dropped, p);
  }
  co_return mark;
}

// An empty group_id asks about any group. Only the presence of the key is tested, not its count,
// so this relies on a member's entry being erased when its last mark goes.
bool GroupConversations::member_running(const std::string& agent_path, const std::string& group_id) const {
  for (const auto& [gid, members] : running_members_) {
    if (!group_id.empty() && gid != group_id) continue;
    if (members.count(agent_path)) return true;
  }
  return false;
}

// A group that was never stopped counts as 0. The lookup uses find, so asking adds no entry to the
// map.
std::uint64_t GroupConversations::stops_of(const std::string& group_id) const {
  auto it = stops_.find(group_id);
  return it == stops_.end() ? 0 : it->second;
}

// The status passed in holds only if no stop came since stops_before was read. With 2 read at the
// start and 3 now, a turn that ends as "completed" is still closed as "stopped".
void GroupConversations::close_task(const std::string& task_id, const std::string& group_id,
                                    std::uint64_t stops_before, const std::string& status, const std::string& message,
                                    const Json& metadata) {
  // A stop's mark stays: the end of the turn it stopped does not overwrite it.
  if (stops_of(group_id) != stops_before) {
    task_store().update_task_status(task_id, "stopped", metadata, kGroupTaskStoppedNote);
    return;
  }
  task_store().update_task_status(task_id, status, metadata, group_head500(message));
}

// Runs the member turn as a task of its own, so that stop has a handle to cancel without
// cancelling the caller. The run is listed in member_runs_ for that time. Afterwards the ending is
// translated: a stop becomes GroupMemberStopped, a failure is thrown again in the caller, anything
// else is the reply.
Task<chat::TurnReply> GroupConversations::member_reply(GroupMemberTurn turn, agents::FrameSink* sink,
                                                       std::string group_id, std::uint64_t stops_before,
                                                       std::shared_ptr<MemberRun> run) {
  // The group was stopped since its turn began: no member turn of it starts.
  if (stops_of(group_id) != stops_before) throw GroupMemberStopped();
  if (!run) run = std::make_shared<MemberRun>();
  run->group_id = group_id;
  run->agent_path = turn.agent_path;
  run->session_id = turn.session_id;
  // Result and error are held in shared pointers, because both this coroutine and the spawned one
  // use them and neither should depend on the other's frame.
  auto out = std::make_shared<std::optional<chat::TurnReply>>();
  auto error = std::make_shared<std::exception_ptr>();
  auto& runs = member_runs_[group_id];
  runs.push_back(run);
  // Off the record however the turn ends.
  struct Unlist {
    GroupConversations* self;
    std::shared_ptr<MemberRun> run;
    // Looks the group up afresh, since its entry may have changed or gone while the turn ran. The
    // last run to leave erases the entry, so idle groups leave no empty lists behind.
    ~Unlist() {
      auto it = self->member_runs_.find(run->group_id);
      if (it == self->member_runs_.end()) return;
      std::erase(it->second, run);
      if (it->second.empty()) self->member_runs_.erase(it);
    }
  } unlist{this, run};
  platform::TaskGroup one("group member turn");
  run->handle = one.spawn("group-member-turn", answer_member_into(std::move(turn), sink, out, error, run));
  // The caller cancelled (the service stops): the turn is cancelled too and waited for.
  co_await one.join_or_stop();
  // Tested before the error: cancelling a turn normally surfaces as an exception, and a stop would
  // otherwise be reported as a failed member.
  if (run->stop_requested) throw GroupMemberStopped();
  if (*error) std::rethrow_exception(*error);
  if (!*out) throw std::runtime_error("the member turn ended without a reply");
  co_return std::move(**out);
}

// Exceptions are parked in error and do not leave the spawned task, so member_reply decides what
// the caller sees. answered is set as soon as the reply is there, which makes stop leave a
// finished turn alone.
Task<void> GroupConversations::answer_member_into(GroupMemberTurn turn, agents::FrameSink* sink,
                                                  std::shared_ptr<std::optional<chat::TurnReply>> out,
                                                  std::shared_ptr<std::exception_ptr> error,
                                                  std::shared_ptr<MemberRun> run) {
  try {
    *out = co_await answer_member(std::move(turn), sink);
    run->answered = true;
  } catch (...) {
    *error = std::current_exception();
  }
}

// Stores the line that says a member was stopped, for cascade turns; first-round turns return that
// line as their reply and send_group_message stores it. Like a reply it is dropped after a clear.
// A storing failure is only logged, but an aborted operation is passed on, because then the caller
// itself is being cancelled.
Task<void> GroupConversations::store_stopped(std::string group_id, std::string agent_path, std::string name,
                                             std::string avatar, std::uint64_t clears_before) {
  GroupMessage msg;
  msg.group_id = std::move(group_id);
  msg.sender = "agent";
  msg.sender_name = std::move(name);
  msg.sender_avatar = std::move(avatar);
  msg.content = kGroupMemberStoppedLine;
  msg.agent_path = std::move(agent_path);
  try {
    co_await add_reply(msg, clears_before);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    group_turn_log()->warn("Storing the stop of {} in group {} failed: {}", msg.agent_path, msg.group_id, e.what());
  }
}

// A member's reply is a turn of the conversation runtime: its answer step,
// with the member's prompt.
Task<chat::TurnReply> GroupConversations::answer_member(GroupMemberTurn member, agents::FrameSink* sink) {
  // A plugged-in member_turns takes the whole turn, model chain included. Only without one is a
  // request built for the conversation runtime.
  if (deps_.member_turns) co_return co_await deps_.member_turns->reply(std::move(member), sink);
  chat::TurnRequest turn;
  turn.origin = chat::TurnOrigin::group;
  turn.agent_path = std::move(member.agent_path);
  turn.session_id = std::move(member.session_id);
  turn.message = std::move(member.message);
  turn.prompt = std::move(member.prompt);
  // Anything but an array is replaced by an empty one, so the runtime can rely on the type.
  turn.images = member.images.is_array() ? std::move(member.images) : Json::array();
  turn.files = member.files.is_array() ? std::move(member.files) : Json::array();
  turn.started_by = std::move(member.started_by);
  turn.rerun_key = std::move(member.rerun_key);
  turn.attached_files = std::move(member.attached_files);
  std::optional<Json> record;  // the prompt is given: the record is not read again
  chat::TurnReply reply = co_await runtime().answer(turn, record, member.chain, sink);
  co_return reply;
}

// Throws when no runtime is plugged in. Inside a member turn that becomes the member's failure;
// clear_conversation tests deps_.chat itself before it comes here.
chat::ConversationRuntime& GroupConversations::runtime() {
  if (!deps_.chat) throw std::runtime_error("no conversation runtime");
  return *deps_.chat;
}

// Fills only the parts of a request given for choosing a chain: origin, agent and images. Calling
// it before the prompt is built lets a member without a usable model fail early.
chat::ModelChain GroupConversations::member_chain(const std::string& path, const std::optional<Json>& record,
                                                  const Json& images) {
  chat::TurnRequest turn;
  turn.origin = chat::TurnOrigin::group;
  turn.agent_path = path;
  if (images.is_array()) turn.images = images;
  chat::ModelChain chain = runtime().choose_chain(turn, record);
  // A group reply comes from the agent's own models or not at all.
  if (chain.empty()) throw std::runtime_error("⚠️ This agent has no usable model");
  return chain;
}

GroupConversations::~GroupConversations() = default;

// The store is asked for at each call and not kept. A missing provider and an empty answer end in
// the same exception, so callers need no test of their own.
GroupManager& GroupConversations::store() {
  auto g = deps_.groups ? deps_.groups() : nullptr;
  if (!g) throw std::runtime_error("group store unavailable");
  return *g;
}
data::TaskPersistence& GroupConversations::task_store() { return deps_.tasks(); }
platform::Clock& GroupConversations::clock() { return deps_.clock ? *deps_.clock : platform::system_clock(); }
agents::MessageQueueManager& GroupConversations::queues() {
  return deps_.queues();
}

// No runtime, no records, a record that is not an object and a failed read all give the same
// answer, so callers have one case for "no config". It may read storage, so the coroutines here
// call it on the worker pool.
std::optional<Json> GroupConversations::read_agent_config(const std::string& agent_path) {
  if (!deps_.chat || !deps_.chat->services.records) return std::nullopt;
  try {
    auto cfg = deps_.chat->services.read_agent_config(agent_path);
    if (cfg && !cfg->is_object()) return std::nullopt;
    return cfg;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// agent_path is taken by value so that it lives in the coroutine frame; the lambda refers to it
// from the worker while this coroutine waits. The other offloaded lambdas here lean on the same
// rule: what they capture by reference must last until the co_await returns.
Task<std::optional<Json>> GroupConversations::agent_record(std::string agent_path) {
  auto read = [this, &agent_path] { return read_agent_config(agent_path); };
  co_return co_await platform::offload(read);
}

// No value means the nickname may be used. The general name rule is asked first, then the
// nicknames in the group, compared by how they read and not byte by byte. The agent's own entry is
// skipped, so setting the same nickname again is no clash with itself. For an unknown group only
// the general rule applies.
std::optional<std::string> GroupConversations::nickname_refusal(const std::string& group_id,
                                                                const std::string& agent_path,
                                                                const std::string& nickname) {
  data::AgentStorage* registry = deps_.registry ? deps_.registry() : nullptr;
  const data::NamesByAgent network = deps_.network_names ? deps_.network_names() : data::NamesByAgent();
  if (auto refusal = data::agent_name_refusal(registry, nickname, agent_path, network)) return refusal;
  if (auto group = store().get_group(group_id))
    for (const auto& m : group->members)
      if (m.agent_path != agent_path && !m.nickname.empty() && data::names_read_alike(m.nickname, nickname))
        return "the name rule refuses nickname \"" + core::one_line(nickname) + "\": it reads as \"" +
               core::one_line(m.nickname) + "\", the nickname of agent " + m.agent_path +
               " in this group: two members never share a name";
  return std::nullopt;
}

Task<MentionTargets> GroupConversations::mention_targets(std::vector<std::string> tokens) {
  // Each token through the one resolver: a path or one of agent 1's
  // spellings first, then the name of exactly one agent on record.
  auto read = [this, &tokens] {
    MentionTargets found;
    data::AgentStorage* registry = deps_.registry ? deps_.registry() : nullptr;
    for (const auto& token : tokens) {
      // Words that address everyone name no single agent, and a token already in the map is not
      // looked up twice.
      if (is_group_all_word(token) || found.count(token)) continue;
      std::optional<std::string> agent;
      try {
        // Without a registry only agent_reference can interpret the token.
        agent = registry ? data::resolve_agent(registry, token, true) : std::optional<std::string>(data::agent_reference(token));
      } catch (const std::exception& e) {
        group_turn_log()->debug("Mention '{}' left unresolved: {}", token, e.what());
      }
      // An unresolved token is stored too, with an empty value, so a repeat of it is not looked up
      // again. One failing lookup leaves the other tokens unaffected.
      found[token] = std::move(agent);
    }
    return found;
  };
  co_return co_await platform::offload(read);
}

// Empties the group's stored messages and then the conversation memory of each member session, so
// members do not go on from what the group no longer shows. The answer is the store's own result,
// also when the group or the runtime is missing and no session can be cleared.
Task<bool> GroupConversations::clear_conversation(std::string group_id) {
  // Counted first: a member reply that arrives while the rows go is dropped too.
  ++clears_[group_id];
  auto clear = [this, &group_id] { return store().clear_messages(group_id); };
  const bool cleared = co_await platform::offload(clear);
  std::optional<Group> group = store().get_group(group_id);
  if (!group || !deps_.chat) co_return cleared;
  // A set, because current members usually turn up again among the sessions found by prefix and
  // each session should be cleared once.
  std::set<std::string> sessions;
  for (const auto& member : group->members) sessions.insert(agents::group_member_session(group_id, member.agent_path));
  // And those of members it had: one removed before the clear and added
  // again must not take up what it said before (the store knows every
  // session of the group, also one moved off a taken id).
  auto main = runtime().services.main_agent;
  if (auto memory = main ? main->memory() : nullptr) {
    // With an empty agent path the session id serves as the common beginning of all member
    // sessions of this group. The lambda keeps its own copies of the prefix and the memory handle.
    auto list = [memory, prefix = agents::group_member_session(group_id, "")] {
      return memory->session_ids_with_prefix(prefix);
    };
    std::vector<std::string> found;
    try {
      found = co_await platform::offload(list);
    } catch (const std::exception& e) {
      // Being cancelled ends the clear. Any other failure costs only the former members' sessions;
      // those of the present members are still cleared below.
      if (platform::is_operation_aborted(std::current_exception())) throw;
      group_turn_log()->warn("Group {}: the sessions of its former members were not read: {}", group_id, e.what());
    }
    sessions.insert(found.begin(), found.end());
  }
  for (const auto& session_id : sessions) co_await runtime().clear(session_id);
  co_return cleared;
}

// Passed by reference and not copied, because add_reply may need message.id afterwards to delete
// the row again. The caller must keep the message alive until this is awaited.
Task<void> GroupConversations::add_message(GroupMessage& message) {
  auto write = [this, &message] { store().add_message(message); };
  co_await platform::offload(write);
}

std::uint64_t GroupConversations::clears_of(const std::string& group_id) const {
  auto it = clears_.find(group_id);
  return it == clears_.end() ? 0 : it->second;
}

// Stores a reply unless the conversation was cleared since clears_before was read, and tells
// whether it stayed. The count is compared twice, since the write suspends: with 0 read at the
// start, a clear before the write skips it and a clear during the write has the row deleted again.
// trigger_one uses the answer to keep a dropped reply from starting another round.
Task<bool> GroupConversations::add_reply(GroupMessage& message, std::uint64_t clears_before) {
  if (clears_of(message.group_id) != clears_before) {
    group_turn_log()->info("Group {}: the reply of {} is not kept, the conversation was cleared during its turn",
                           message.group_id, message.agent_path);
    co_return false;
  }
  co_await add_message(message);
  // A clear that came while the row was written takes it with it.
  if (clears_of(message.group_id) != clears_before) {
    auto drop = [this, &message] { store().delete_message(message.group_id, message.id); };
    co_await platform::offload(drop);
    co_return false;
  }
  co_return true;
}

Task<GroupMentions> GroupConversations::resolve_mentions(std::string message, Group group) {
  const auto tokens = group_mention_tokens(message);
  // The registry is read only when there is a mention.
  MentionTargets found;
  if (!tokens.empty()) found = co_await mention_targets(tokens);
  co_return group_mentions_of(tokens, group, found);
}

// Mutes disabled members in the caller's copy of the group only; the stored group is unchanged. It
// has to run before choose_targets and open_task, which both go by the muted flag. Members already
// muted are not looked up.
Task<void> GroupConversations::skip_disabled_members(const std::string& group_id, Group& group,
                                                    const GroupMentions& mentions) {
  std::vector<std::string> paths;
  for (const auto& m : group.members)
    if (!m.muted) paths.push_back(m.agent_path);
  if (paths.empty()) co_return;
  auto read = [this, &paths] {
    std::set<std::string> off;
    for (const auto& path : paths)
      if (chat::ConversationRuntime::is_disabled(path, read_agent_config(path))) off.insert(path);
    return off;
  };
  const std::set<std::string> off = co_await platform::offload(read);
  if (off.empty()) co_return;
  for (auto& m : group.members)
    if (off.count(m.agent_path)) m.muted = true;
  // Only a disabled member that was addressed by name gets a notice in the chat. One that would
  // merely have answered along with the others is passed over silently.
  std::vector<std::string> told;
  for (const auto& path : off)
    if (mentions.agents.count(path)) told.push_back(path);
  if (told.empty()) co_return;
  auto notice = [this, &group_id, &told] {
    for (const auto& path : told) store().add_system_message(group_id, chat::ConversationRuntime::disabled_text(path));
  };
  co_await platform::offload(notice);
  group_turn_log()->info("Group {}: mentioned members that are disabled were told of: {}", group_id,
                         text::join(told, ", "));
}

// No mention and a mention of everyone both select all unmuted members. With a, c and a muted b, a
// plain message goes to a and c, while one that mentions only b goes to nobody. The pointers lead
// into group.members, so the group must outlive them and its member list must stay as it is.
std::vector<const GroupMember*> GroupConversations::choose_targets(const Group& group, const GroupMentions& m) {
  std::vector<const GroupMember*> out;
  for (const auto& member : group.members) {
    if (member.muted) continue;
    if (m.all || m.agents.empty() || m.agents.count(member.agent_path)) out.push_back(&member);
  }
  return out;
}

// Saves images first and files second into one result array, and reports through image_count where
// the images end. The request is changed along the way: only attachments that were really saved
// stay in it. A failed save is logged and does not refuse the message.
Json GroupConversations::store_attachments(const Group& group, GroupTurnRequest& request, std::size_t* image_count) {
  Json out = Json::array();
  // A file's name is shown to every member's model and to the people of the
  // group as every shown file name is: on one line, without direction
  // controls.
  for (Json* list : {&request.images, &request.files}) {
    if (!list->is_array()) continue;
    for (auto& item : *list) {
      if (!item.is_object()) continue;
      if (auto name = item.find("name"); name != item.end() && name->is_string())
        *name = core::shown_file_name(name->get_ref<const std::string&>());
    }
  }
  // What is posted into the group is handed to its members; an agent that
  // posts it stored it.
  data::UploadRecord owner;
  owner.stored_by = request.sent_by;
  owner.session_id = "group_" + group.id;
  // Muted members are included, so an attachment stays readable for someone who is unmuted later.
  for (const auto& member : group.members) owner.readers.push_back(member.agent_path);
  // Where the store put the item; nothing when it was not saved.
  auto save = [&](const Json& item, const char* def_name, const char* def_type,
                  const char* what) -> std::optional<std::string> {
    std::string name = platform::json::text_of(item, "name", def_name);
    std::string type = platform::json::text_of(item, "type", def_type);
    try {
      const Json& member = platform::json::member(item, "data");
      const std::string no_data;
      const std::string& data = member.is_string() ? member.get_ref<const std::string&>() : no_data;
      auto bytes = platform::base64::decode(data, {.skip_space = true});
      // Data that is not empty but decodes to no bytes, for instance only spaces, counts as
      // invalid. An empty data string is not refused at this point.
      if (bytes && bytes->empty() && !data.empty()) bytes.reset();
      if (!bytes) throw std::runtime_error("invalid base64 data");
      if (!deps_.chat || !deps_.chat->services.uploads) throw std::runtime_error("no uploads store");
      auto [id, path] = deps_.chat->services.uploads->save(name, type, *bytes, owner);
      if (id.empty()) throw std::runtime_error("the uploads store refused it");
      out.push_back({{"id", id},
                     {"name", name},
                     {"type", type},
                     {"size", bytes->size()},
                     {tools::kStoredPathKey, path.string()}});
      return path.string();
    } catch (const std::exception& e) {
      group_turn_log()->warn("Group chat {} save failed {}: {}", what, name, e.what());
    }
    return std::nullopt;
  };
  // The members' models get the images that were saved, never one left out
  // of the stored message.
  Json kept_images = Json::array();
  // An image without data is passed over without a log line, before any attempt to save it.
  for (const auto& img : request.images) {
    if (!img.is_object() || !platform::json::member(img, "data").is_string() ||
        platform::json::member(img, "data").get_ref<const std::string&>().empty())
      continue;
    if (save(img, "image.png", "image/png", "image")) kept_images.push_back(img);
  }
  request.images = std::move(kept_images);
  // Only images have been added so far, so the size is the boundary between the kinds: when 2 of 3
  // images were saved, entries 0 and 1 are images and everything from 2 on is a file.
  if (image_count) *image_count = out.size();
  // The members hear of the files that were stored, never of one left out.
  Json kept_files = Json::array();
  for (auto& f : request.files) {
    if (!f.is_object()) continue;
    // Where a file lies and what the turn reads of it are the service's
    // to say, never the sender's.
    f.erase(tools::kStoredPathKey);
    f.erase(kGroupFileEntry);
    if (auto path = save(f, "file", "application/octet-stream", "file")) {
      f[tools::kStoredPathKey] = *path;
      kept_files.push_back(std::move(f));
    }
  }
  request.files = std::move(kept_files);
  return out;
}

// Replaces the data of each file with its extracted text. It must run after store_attachments,
// which still needs the data to save the file. A file that gives no text, or whose text cannot be
// extracted, stays in the list without an entry.
void GroupConversations::read_attachments(Json& files) {
  if (!files.is_array()) return;
  for (auto& f : files) {
    if (!f.is_object()) continue;
    const Json& data = platform::json::member(f, "data");
    if (!data.is_string()) continue;
    std::string name = core::shown_file_name(platform::json::text_of(f, "name", "file"));
    const std::string type = platform::json::text_of(f, "type", "application/octet-stream");
    // Decoded before the erase below, because data refers to the value inside f and is gone
    // afterwards.
    auto bytes = platform::base64::decode(data.get_ref<const std::string&>(), {.skip_space = true});
    // Read once for every member: the members' turns take its text, not its data.
    f.erase("data");
    if (!bytes) {
      group_turn_log()->warn("Group chat file {} skipped: invalid base64 data", name);
      continue;
    }
    std::string extracted;
    try {
      extracted = chat::extract_text_from_file(name, type, *bytes);
    } catch (const std::exception& e) {
      group_turn_log()->warn("Group chat file {}: text not read: {}", name, e.what());
    }
    if (extracted.empty()) continue;
    f[kGroupFileEntry] = chat::attachment_entry(name, platform::json::text_of(f, tools::kStoredPathKey), extracted);
  }
}

Task<std::vector<std::string>> GroupConversations::recent_files(std::string group_id) {
  auto read = [this, &group_id] {
    std::vector<std::string> out;
    // The same number of messages that member_prompt shows as history, so the attachments a member
    // can read about are the ones listed for its turn.
    for (const auto& m : store().get_messages(group_id, kGroupHistoryMessages)) {
      Json attached = Json::object();
      for (const auto& [kind, stored] : {std::pair<const char*, const std::string*>{"images", &m.images},
                                         std::pair<const char*, const std::string*>{"files", &m.files}}) {
        // An empty or damaged column counts as no attachments, so one bad row does not spoil the
        // listing.
        auto parsed = stored->empty() ? std::nullopt : platform::json::parse(*stored);
        attached[kind] = parsed && parsed->is_array() ? *parsed : Json::array();
      }
      for (auto& path : tools::attached_paths(attached)) out.push_back(std::move(path));
    }
    return out;
  };
  co_return co_await platform::offload(read);
}

// Moves the extracted texts out of the file list and onto the message. The entry is erased even
// when it is not a string, so this internal key does not travel on into the turn. member_turn
// passes its own copy of the files, which leaves the other members' lists intact.
std::string GroupConversations::with_file_texts(std::string message, Json& files) {
  std::vector<std::string> entries;
  if (files.is_array())
    for (auto& f : files) {
      if (!f.is_object()) continue;
      if (auto it = f.find(kGroupFileEntry); it != f.end()) {
        if (it->is_string()) entries.push_back(it->get<std::string>());
        f.erase(it);
      }
    }
  return chat::with_attachment_text(std::move(message), entries);
}

// Stores the post as the person's line, or as the agent's own when sent_by is set. The returned
// copy is what send_group_message shows the client as user_message.
Task<GroupMessage> GroupConversations::store_user_message(const std::string& group_id,
                                                          const GroupTurnRequest& request, const Json& attachments) {
  GroupMessage msg;
  msg.group_id = group_id;
  msg.sender = "user";
  msg.sender_name = data::kPersonLabel;
  msg.sender_avatar = "👤";
  if (!request.sent_by.empty()) {
    // An agent's post is that agent's line, never one that reads as the person's.
    auto cfg = co_await agent_record(request.sent_by);
    msg.sender = "agent";
    msg.agent_path = request.sent_by;
    msg.sender_name = group_agent_name(cfg, request.sent_by);
    msg.sender_avatar = "🤖";
  }
  msg.content = request.message;
  // Images and files go into this one column together. A post without attachments stores an empty
  // string and not "[]", which recent_files handles without parsing.
  msg.files = attachments.empty() ? "" : attachments.dump();
  co_await add_message(msg);
  co_return msg;
}

// Writes the "running" record before any member turn starts, with all a rerun needs in its
// metadata. It relies on disabled members being muted already, so the list of active members
// leaves them out.
std::string GroupConversations::open_task(const Group& group, const GroupTurnRequest& request,
                                          const Json& attachments, std::size_t image_count,
                                          const std::vector<const GroupMember*>& targets,
                                          const GroupMentions& mentions) {
  std::string task_id = core::generate_id("task");
  std::vector<std::string> active;
  for (const auto& m : group.members)
    if (!m.muted) active.push_back(m.agent_path);
  // The whole message and the attachments' upload ids stay with the record,
  // so a retry or a recovery reruns what the user sent, not its summary.
  Json images = Json::array(), files = Json::array();
  // Splits the joint array again at the boundary from store_attachments: with an image_count of 2
  // and three attachments, 0 and 1 go to images and 2 goes to files.
  for (std::size_t i = 0; i < attachments.size(); ++i) (i < image_count ? images : files).push_back(attachments[i]);
  Json meta = {{"source", "group_chat"}, {"group_name", group.name}, {"message", request.message}};
  if (!attachments.empty()) meta["attachments"] = {{"images", images}, {"files", files}};
  // Whose words the message is, so a retry or a recovery runs the members'
  // turns within the same agents' rights.
  tools::TurnStarters poster;
  tools::add_starter(poster, request.sent_by);
  tools::add_starters(poster, request.sent_origin);
  if (!poster.empty()) meta["started_by"] = tools::stored_setters(poster);
  // Whom the message went to and how it addressed them: a retry or a
  // recovery goes to the same members, told the same, and to no other.
  Json picked = Json::array();
  for (const auto* m : targets) picked.push_back(m->agent_path);
  meta[kTaskTargetsKey] = std::move(picked);
  meta[kTaskMentionsKey] = {{"all", mentions.all}, {"agents", mentions.agents}};
  // The title is shortened, while the metadata holds the full message. group_status finds the task
  // by the group id or by this "group_" session id.
  task_store().save_task(task_id, group_head500(request.message), "group_" + group.id, group.id,
                         text::join(active, ", "), "running", meta);
  return task_id;
}

void GroupConversations::note_member_outcome(const std::string& task_id, const std::string& agent_path, bool ok) {
  // A turn without a task record has nowhere to note its outcome. send_group_message also skips
  // this call for stopped members, as they neither answered nor failed.
  if (task_id.empty()) return;
  task_store().set_member_outcomes(task_id, Json{{agent_path, ok ? kMemberAnswered : kMemberFailed}});
}

// Joins up to three parts with blank lines between them: the agent's own chat context, the group
// block and the department block. An empty context or department part leaves no gap. The arguments
// are references that the worker lambdas use, so the caller must await this at once while they are
// alive.
Task<std::string> GroupConversations::member_prompt(const std::string& group_id, const Group& group,
                                                    const GroupMember& member, const std::optional<Json>& cfg,
                                                    const std::string& context_message, bool mentioned_all,
                                                    const std::set<std::string>& mentioned,
                                                    const std::string& speaker) {
  std::string agent_prompt;
  if (deps_.chat && deps_.chat->services.has_chat_context()) {
    // Persona, organisation and knowledge snippets: files and indexes, read on the worker pool.
    auto build_context = [this, &member, &cfg, &context_message] {
      return deps_.chat->services.chat_context(member.agent_path, cfg, context_message);
    };
    agent_prompt = co_await platform::offload(build_context);
  }
  // The history, the other members' records and the inbox come from the
  // stores: the group block is built on the worker pool.
  auto group_block = [&] {
    std::string history = group_history_text(store().get_messages(group_id, kGroupHistoryMessages));
    return build_group_context(deps_.prompts, group, member.agent_path, cfg, member, mentioned_all, mentioned,
                               history, speaker);
  };
  std::string block = co_await platform::offload(group_block);
  std::string prompt = agent_prompt.empty() ? block : agent_prompt + "\n\n" + block;
  std::string dept = build_dept_context(deps_.prompts, group_id, member.agent_path);
  if (!dept.empty()) prompt += "\n\n" + dept;
  co_return prompt;
}

// ---------------------------------------------------------------- plain turn

Task<GroupMemberReply> GroupConversations::member_turn(std::string group_id, Group group, GroupMember member,
                                                       std::string message, GroupMentions mentions, Json images,
                                                       Json files, std::string speaker,
                                                       tools::TurnStarters started_by, std::string task_id,
                                                       std::uint64_t stops_before) {
  // A failure comes back as a reply with ok false and not as an exception, so one member cannot
  // spoil the turns of the others. Only an aborted operation is passed on.
  const std::string path = member.agent_path;
  std::string failure;
  std::optional<Json> cfg;
  try {
    cfg = co_await agent_record(path);
    chat::ModelChain chain = member_chain(path, cfg, images);
    const std::string sid = agents::group_member_session(group_id, path);
    std::string prompt =
        co_await member_prompt(group_id, group, member, cfg, message, mentions.all, mentions.agents, speaker);
    // The turn reads the files' text after the message; the prompt was chosen by the message.
    std::string turn_message = with_file_texts(message, files);
    std::vector<std::string> attached = co_await recent_files(group_id);
    GroupMemberTurn turn{std::move(chain),       std::move(turn_message), sid,
                         path,                   std::move(prompt),       images,
                         files,                  std::move(started_by),
                         task_id.empty() ? std::string() : group_task_rerun_key(task_id, path),
                         std::move(attached)};
    // No sink is given, so the reply arrives whole. stops_before dates from the start of the group
    // turn, so a stop during the preparation above also ends this member here, before its model is
    // asked.
    chat::TurnReply reply = co_await member_reply(std::move(turn), nullptr, group_id, stops_before);
    // A chain that ended on its failure did not answer: the member failed.
    if (group_chain_failed(reply))
      throw std::runtime_error(text::strip(reply.text).empty() ? std::string(kGroupEmptyAnswer) : reply.text);
    GroupMemberReply r;
    r.agent_path = path;
    r.name = group_agent_name(cfg, path);
    r.avatar = group_avatar(cfg);
    r.response = std::move(reply.text);
    co_return r;
  } catch (const GroupMemberStopped&) {
    GroupMemberReply r;
    r.ok = false;
    // Sets the stop apart from a failure: the caller stores the line but does not mark the task
    // failed for it.
    r.stopped = true;
    r.agent_path = path;
    r.name = group_agent_name(cfg, path);
    r.avatar = group_avatar(cfg);
    r.response = kGroupMemberStoppedLine;
    co_return r;
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  group_turn_log()->error("Group message processing failed ({}): {}", path, failure);
  GroupMemberReply r;
  r.ok = false;
  r.agent_path = path;
  // The path serves as the name, since reading the config may be the very thing that failed.
  r.name = path;
  r.avatar = "❌";
  r.response = "Processing failed: " + failure;
  co_return r;
}

// Takes a post through its whole course: check, store, pick targets, open the task, run the
// members, store the replies, follow their mentions and close the task. The client gets its answer
// only after the cascade has ended, though the responses list holds just the first round.
Task<GroupAnswer> GroupConversations::send_group_message(std::string group_id, GroupTurnRequest request) {
  if (auto refused = check_group_message(group_id, request)) co_return *refused;
  // Both counters are read before the first co_await, so a clear or stop that comes at any later
  // point of this turn shows as a difference.
  const std::uint64_t clears_before = clears_of(group_id);
  const std::uint64_t stops_before = stops_of(group_id);
  // The check above found the group and nothing has suspended since. This is a private copy:
  // muting disabled members in it does not reach the store.
  Group group = *store().get_group(group_id);
  std::size_t image_count = 0;
  // Decoded, written and read on the worker pool: a large file must not hold the loop.
  auto store_them = [this, &group, &request, &image_count] {
    Json stored = store_attachments(group, request, &image_count);
    read_attachments(request.files);
    return stored;
  };
  Json attachments = co_await platform::offload(store_them);
  GroupMessage user_msg = co_await store_user_message(group_id, request, attachments);
  GroupMentions mentions = co_await resolve_mentions(request.message, group);
  // Changes the muted flags, so it comes before the targets are chosen; they are pointers into
  // this same group.
  co_await skip_disabled_members(group_id, group, mentions);
  auto targets = choose_targets(group, mentions);
  std::string task_id = open_task(group, request, attachments, image_count, targets, mentions);

  std::vector<std::string> target_paths;
  for (const auto* m : targets) target_paths.push_back(m->agent_path);
  // Held until this coroutine ends, so through the cascade too. An interrupt therefore still
  // reaches the first-round members while later rounds run.
  RunningMembers running = co_await begin_member_turns(group_id, std::move(target_paths));
  std::vector<Task<GroupMemberReply>> parts;
  // An agent's post starts the members' turns as that agent's words.
  tools::TurnStarters poster;
  tools::add_starter(poster, request.sent_by);
  tools::add_starters(poster, request.sent_origin);
  for (const auto* m : targets)
    parts.push_back(member_turn(group_id, group, *m, request.message, mentions, request.images, request.files,
                                group_speaker_of(request.sent_by), poster, task_id, stops_before));
  auto results = co_await group_run_all(std::move(parts));
  std::vector<GroupMemberReply> replies;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      replies.push_back(std::move(*results[i]));
      continue;
    }
    // The results are in the order of the targets, so the index tells which member ended without a
    // result. It still gets a failed reply, to be stored and noted like the others.
    group_turn_log()->error("Group message processing exception ({}): member turn ended abnormally",
                            targets[i]->agent_path);
    replies.push_back({false, targets[i]->agent_path, targets[i]->agent_path, "❌",
                       "Exception: member turn ended abnormally", {}});
  }
  bool any_failed = false;
  Json responses = Json::array();
  for (const auto& r : replies) {
    GroupMessage msg;
    msg.group_id = group_id;
    msg.sender = "agent";
    msg.sender_name = r.name;
    msg.sender_avatar = r.avatar;
    msg.content = r.response;
    msg.agent_path = r.agent_path;
    // The result is not used here: after a clear the reply is not kept in the chat, but its
    // outcome is noted and the client still receives it.
    co_await add_reply(msg, clears_before);
    if (!r.stopped) note_member_outcome(task_id, r.agent_path, r.ok);
    any_failed |= !r.ok && !r.stopped;
    responses.push_back(r.to_json());
  }
  // Holds only the members the message named. When it named nobody and everyone answered, a member
  // can still be called on by another member's reply.
  std::set<std::string> already = mentions.agents;
  // After a clear nothing of the cleared conversation is mentioned on; after
  // a stop nothing of the stopped turn starts another.
  if (clears_of(group_id) == clears_before && stops_of(group_id) == stops_before)
    co_await trigger_cascade_mentions(group_id, group, replies, already, 0, task_id, stops_before);
  // Closed after the cascade, so the task counts as running for as long as any of its rounds does.
  close_task(task_id, group_id, stops_before, any_failed ? "failed" : "completed", request.message);
  co_await forget_task_commands(task_id);
  co_return GroupAnswer{200,
                        {{"ok", true},
                         {"group_id", group_id},
                         {"user_message", group_message_to_json(user_msg)},
                         {"responses", responses},
                         {"task_id", task_id}}};
}

// Writes nothing, so a refused post leaves no trace. No value means the message may go on; the
// message is judged before the group is looked up, so 400 comes ahead of 404.
std::optional<GroupAnswer> GroupConversations::check_group_message(const std::string& group_id,
                                                                   const GroupTurnRequest& request) {
  if (request.message.empty()) return GroupAnswer{400, {{"error", "Message cannot be empty"}}};
  // An attachment without its bytes would be stored as nothing, yet be
  // announced to every member.
  if (auto missing = chat::attachment_without_data(request.images, request.files))
    return GroupAnswer{400, {{"error", *missing}}};
  if (!store().get_group(group_id)) return GroupAnswer{404, {{"error", "Group does not exist"}}};
  return std::nullopt;
}

// ---------------------------------------------------------------- cascade

Task<void> GroupConversations::trigger_cascade_mentions(std::string group_id, Group group,
                                                        std::vector<GroupMemberReply> replies,
                                                        std::set<std::string>& already_mentioned,
                                                        int cascade_depth, std::string task_id,
                                                        std::optional<std::uint64_t> stops_before) {
  // Without a given count the present one is used, so only stops from now on end the cascade. Each
  // round passes the same count on, and a stop in one round prevents all later ones.
  const std::uint64_t stops = stops_before.value_or(stops_of(group_id));
  // A stop of the group ends the cascade of the turns it stopped.
  if (stops_of(group_id) != stops) co_return;
  // The depth starts at 0 and grows by one each round, so a limit of N allows N rounds. It bounds
  // a chain in which each reply mentions someone new.
  if (cascade_depth >= kCascadeMentionMaxDepth) {
    group_turn_log()->info("[Cascade @] Reached max depth {}, stopping cascade", kCascadeMentionMaxDepth);
    co_return;
  }
  using Entry = std::pair<std::string, std::pair<std::string, std::string>>;  // author, (name, text)
  // A vector keeps the targets in the order they were first mentioned. When a and b both mention
  // c, c gets one turn with two entries and not two turns.
  std::vector<std::pair<std::string, std::vector<Entry>>> targets;
  // Who each target's turn takes input from: every author that mentions it,
  // and whoever the author's own turn took input from.
  std::map<std::string, tools::TurnStarters> origins;
  // What each token names, read from the registry only when a reply mentions someone.
  MentionTargets mentioned;
  for (const auto& r : replies) {
    // Error texts and stop lines are no member's words, so a mention inside one starts nothing.
    if (!r.ok || r.stopped || r.response.empty()) continue;
    const std::string author = r.agent_path;
    const std::string author_name = r.name.empty() ? author : r.name;
    const auto tokens = group_mention_tokens(r.response);
    if (!tokens.empty()) {
      auto found = co_await mention_targets(tokens);
      mentioned.insert(found.begin(), found.end());
    }
    for (const auto& token : tokens) {
      // A reply cannot call on the whole group; only mentions of single members are followed.
      if (is_group_all_word(token)) continue;
      const GroupMember* hit = group_mentioned_member(token, group, mentioned);
      // Passes over names that are no member, an author who mentions itself, and members already
      // called on in this group turn.
      if (!hit || hit->agent_path == author || already_mentioned.count(hit->agent_path)) continue;
      auto it = std::find_if(targets.begin(), targets.end(), [&](auto& t) { return t.first == hit->agent_path; });
      if (it == targets.end()) {
        targets.push_back({hit->agent_path, {}});
        // The iterator is set anew because push_back may have moved the vector's storage.
        it = targets.end() - 1;
      }
      it->second.push_back({author, {author_name, r.response}});
      tools::add_starter(origins[hit->agent_path], author);
      tools::add_starters(origins[hit->agent_path], r.origin);
    }
  }
  if (targets.empty()) co_return;
  std::vector<std::string> names;
  for (const auto& t : targets) {
    // Entered before the round runs and shared by all rounds, so the cascade starts a member at
    // most once in a group turn.
    already_mentioned.insert(t.first);
    names.push_back(t.first);
  }
  group_turn_log()->info("[Cascade @] depth={} targets=[{}]", cascade_depth + 1, text::join(names, ", "));
  RunningMembers running = co_await begin_member_turns(group_id, names);
  std::vector<Task<std::optional<GroupMemberReply>>> parts;
  for (auto& t : targets)
    parts.push_back(trigger_one(group_id, group, t.first, t.second, origins[t.first], task_id, stops));
  auto results = co_await group_run_all(std::move(parts));
  // A result can be empty on two levels: the turn ended abnormally, or it ended without a reply
  // that counts. Only real replies are searched for mentions in the next round.
  std::vector<GroupMemberReply> next;
  for (auto& r : results)
    if (r && *r && (*r)->ok) next.push_back(std::move(**r));
  if (!next.empty()) co_await trigger_cascade_mentions(group_id, group, std::move(next), already_mentioned,
                                                       cascade_depth + 1, task_id, stops);
}

Task<std::optional<GroupMemberReply>> GroupConversations::trigger_one(
    std::string group_id, Group group, std::string target_path,
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> mentions, tools::TurnStarters origin,
    std::string task_id, std::uint64_t stops_before) {
  // Read at the start of this turn and not of the whole cascade, so only a clear from now on takes
  // this reply away.
  const std::uint64_t clears_before = clears_of(group_id);
  auto cfg = co_await agent_record(target_path);
  // A target without a readable record is skipped without a line in the chat.
  if (!cfg) co_return std::nullopt;
  std::string failure;
  bool stopped = false;
  try {
    chat::ModelChain chain = member_chain(target_path, cfg, Json::array());
    const std::string sid = agents::group_member_session(group_id, target_path);
    const GroupMember* member = group.get_member(target_path);
    // Stands in when the target is not among the group's members, so the prompt can be built
    // without a null member.
    GroupMember fallback;
    fallback.agent_path = target_path;
    std::set<std::string> only = {target_path};
    // The turn is the mentioning members' doing, never a person's: the
    // speaker line names them.
    std::vector<std::pair<std::string, std::string>> speakers;
    for (const auto& [author, entry] : mentions) speakers.emplace_back(author, entry.first);
    std::string prompt = co_await member_prompt(group_id, group, member ? *member : fallback, cfg, "", false, only,
                                                group_speaker_of_mentions(speakers));
    // One paragraph for each mention, with the author's name held to one line and its reply
    // shortened, so several long replies do not swell the message.
    std::vector<std::string> paragraphs;
    for (const auto& [author, entry] : mentions)
      paragraphs.push_back("@" + core::one_line(entry.first) + " [" + author + "] mentioned you in the group chat, context:\n" +
                           group_head500(entry.second));
    std::string message = text::join(paragraphs, "\n\n");
    // A mention is another member's doing: the turn joins every author's
    // text and acts with no more than each of them holds.
    std::vector<std::string> attached = co_await recent_files(group_id);
    GroupMemberTurn turn{std::move(chain), message,       sid,    target_path,
                         std::move(prompt), Json::array(), Json::array(), origin,
                         task_id.empty() ? std::string() : group_task_rerun_key(task_id, target_path),
                         std::move(attached)};
    chat::TurnReply answered = co_await member_reply(std::move(turn), nullptr, group_id, stops_before);
    std::string reply = std::move(answered.text);
    GroupMessage msg;
    msg.group_id = group_id;
    msg.sender = "agent";
    msg.sender_name = group_agent_name(cfg, target_path);
    msg.sender_avatar = group_avatar(cfg);
    msg.content = reply;
    msg.agent_path = target_path;
    // A reply the clear took is no mention for the next round either.
    if (!co_await add_reply(msg, clears_before)) co_return std::nullopt;
    GroupMemberReply r;
    r.agent_path = target_path;
    r.name = msg.sender_name;
    r.avatar = msg.sender_avatar;
    r.response = reply;
    r.origin = std::move(origin);
    co_return r;
  } catch (const GroupMemberStopped&) {
    // co_await is not allowed inside a catch handler, so the stop is only noted here and its line
    // is stored after the try block.
    stopped = true;
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (stopped) {
    co_await store_stopped(group_id, target_path, group_agent_name(cfg, target_path), group_avatar(cfg),
                           clears_before);
    co_return std::nullopt;
  }
  // A failed cascade turn is only logged; unlike the first round, it leaves no error line in the
  // chat.
  group_turn_log()->error("[Cascade @] Failed to trigger Agent ({}): {}", target_path, failure);
  co_return std::nullopt;
}
// ---------------------------------------------------------------- interrupt, stop, status

Task<GroupAnswer> GroupConversations::interrupt(std::string group_id, std::string message, std::string sender_name,
                                                std::string sent_by, std::vector<std::string> origin) {
  // Hands a message to members whose turns are already running and starts no new turn. The message
  // is stored first, so it appears in the history even when nobody is running to receive it.
  message = text::strip(message);
  sender_name = core::one_line(sender_name);
  if (sender_name.empty()) sender_name = data::kPersonLabel;
  if (message.empty()) co_return GroupAnswer{400, {{"error", "Missing message"}}};
  auto group = store().get_group(group_id);
  if (!group) co_return GroupAnswer{404, {{"error", "Group does not exist"}}};
  GroupMessage msg;
  msg.group_id = group_id;
  msg.sender = "user";
  msg.sender_name = sender_name;
  msg.sender_avatar = "👤";
  if (!sent_by.empty()) {
    // An agent's message is its line under its own name, never the person's.
    auto cfg = co_await agent_record(sent_by);
    sender_name = group_agent_name(cfg, sent_by);
    msg.sender = "agent";
    msg.agent_path = sent_by;
    msg.sender_name = sender_name;
    msg.sender_avatar = "🤖";
  }
  msg.content = message;
  co_await add_message(msg);
  int pushed = 0, total = 0;
  for (const auto& m : group->members) {
    if (m.muted) continue;
    // Counts every unmuted member, while pushed counts only those running, so "1/4" in the log
    // means three were idle.
    ++total;
    // Only a member running a turn of this group reads it: a text queued for
    // an idle member would become the input of its next, unrelated turn.
    // Its further lines are set off as in the group history, so none reads
    // as a line of another author.
    if (!member_running(m.agent_path, group_id)) continue;
    auto q = agents::IncomingMessage::make("user_message", "urgent",
                                           "[New group chat message] " +
                                               (sent_by.empty() ? sender_name : sender_name + " [" + sent_by + "]") +
                                               ": " + core::continued_lines(message, kGroupContinuedLine));
    q.sender_id = sent_by.empty() ? std::string("user") : sent_by;
    q.sender_name = sender_name;
    q.origin = origin;
    q.group_id = group_id;
    // The session id ties the text to this group's turn; begin_member_turns drops what is left
    // under it before the next turn.
    q.session_id = agents::group_member_session(group_id, m.agent_path);
    co_await queues().push_to_agent(m.agent_path, std::move(q));
    ++pushed;
  }
  group_turn_log()->info("[Group chat interrupt] User message broadcast to {}/{} agents: {}", pushed, total,
                         text::truncate(message, 50));
  co_return GroupAnswer{200,
                        {{"ok", true},
                         {"group_id", group_id},
                         {"pushed_to", pushed},
                         {"total_members", total},
                         {"message", "Message pushed to the queues of " + std::to_string(pushed) + " active agents"}}};
}

Task<GroupAnswer> GroupConversations::stop(std::string group_id) {
  auto group = store().get_group(group_id);
  if (!group) co_return GroupAnswer{404, {{"error", "Group does not exist"}}};
  // Counted first: a turn of the group that is between its member turns
  // starts no further one.
  ++stops_[group_id];
  int total = 0;
  for (const auto& m : group->members)
    if (!m.muted) ++total;
  // Each member turn running now ends as a chat stop ends a turn: cancelled,
  // and its commands killed. Copied: an ended turn leaves the record.
  std::set<std::string> ended;
  std::vector<std::shared_ptr<MemberRun>> runs;
  if (auto it = member_runs_.find(group_id); it != member_runs_.end()) runs = it->second;
  for (const auto& run : runs) {
    // A turn already stopped, answered or finished is passed over: its outcome stands and it is
    // not counted as ended by this stop.
    if (run->stop_requested || run->answered || run->handle.done()) continue;
    run->stop();
    // A failure to end one member's commands is logged, and the remaining members are still
    // stopped.
    if (deps_.cancel_commands) {
      try {
        deps_.cancel_commands(run->session_id);
      } catch (const std::exception& e) {
        group_turn_log()->warn("Ending the commands of {} in group {} failed: {}", run->agent_path, group_id,
                               e.what());
      }
    }
    // Collected as a set, so an agent with two runs in this group counts once in stopped_agents.
    ended.insert(run->agent_path);
  }
  const int stopped = static_cast<int>(ended.size());
  try {
    // The records are marked at once and do not wait for the cancelled turns to unwind; close_task
    // later sees the raised count and writes the same status. A failure here is only logged, as
    // the turns have been ended already.
    auto running = task_store().get_all_tasks({"running"});
    if (running.size() > 20) running.resize(20);
    for (const auto& t : running)
      if (platform::json::text_of(t, "group_id") == group_id)
        task_store().update_task_status(platform::json::text_of(t, "task_id"), "stopped", nullptr,
                                        kGroupTaskStoppedNote);
  } catch (const std::exception& e) {
    group_turn_log()->warn("Failed to update task status during group chat stop: {}", e.what());
  }
  group_turn_log()->info("[Group Chat Stop] Ended the running turns of {}/{} agents", stopped, total);
  co_return GroupAnswer{200,
                        {{"ok", true}, {"group_id", group_id}, {"stopped_agents", stopped}, {"total_members", total}}};
}

// Judged by the stored task records and not by the turns in memory. done is simply the opposite of
// running, so a group that never had a task also reads as done.
Json GroupConversations::group_status(const std::string& group_id) {
  bool running = false;
  for (const auto& t : task_store().get_all_tasks({"running"})) {
    if (platform::json::text_of(t, "group_id") == group_id ||
        platform::json::text_of(t, "session_id").starts_with("group_" + group_id)) {
      running = true;
      break;
    }
  }
  return {{"running", running}, {"done", !running}};
}

}  // namespace corvane::org
