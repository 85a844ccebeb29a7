#include "org/group_conversations.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "agents/frame_sink.hpp"
#include "agents/message_queue.hpp"
#include "chat/conversation_runtime.hpp"
#include "core/config.hpp"
#include "core/utils.hpp"
#include "data/task_persistence.hpp"
#include "org/group_manager.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/task_group.hpp"
#include "platform/text.hpp"

namespace corvane::org {

namespace text = platform::text;
using platform::Task;

namespace {

std::shared_ptr<spdlog::logger> group_turn_log() { return platform::get_logger("corvane.groups"); }

constexpr const char* kGroupAgentColor = "var(--accent)";

// Characters that end a mention token besides whitespace.
bool group_mention_stop(char32_t c) {
  switch (c) {
    case U',': case U'，': case U'。': case U'：': case U':': case U'；': case U';': case U'！': case U'!':
    case U'？': case U'?': case U'、': case U'）': case U'》': case U'」': case U')':
      return true;
    default:
      return false;
  }
}

std::string group_cfg_text(const std::optional<Json>& cfg, const char* key) {
  if (!cfg || !cfg->is_object()) return "";
  auto it = cfg->find(key);
  return (it != cfg->end() && it->is_string()) ? it->get<std::string>() : "";
}

std::string group_avatar(const std::optional<Json>& cfg) {
  std::string a = group_cfg_text(cfg, "avatar_emoji");
  return a.empty() ? "🤖" : a;
}

// What the agent loop answers when the model's final reply had no text.
constexpr const char* kAgentLoopEmptyReply = "Processing completed.";
constexpr const char* kGroupEmptyAnswer = "the model returned an empty reply";

// The chain's own text when no model gave a usable reply.
bool group_chain_failed(const std::string& reply) {
  return chat::is_failed_reply(reply) || reply.starts_with("All models failed to respond");
}

std::string group_head500(const std::string& s) { return text::truncate(s, 500); }

// Runs the tasks at the same time and waits for all; a task that throws leaves nothing.
template <class T>
Task<void> group_store_result(Task<T> task, std::shared_ptr<std::vector<std::optional<T>>> out, std::size_t i) {
  try {
    (*out)[i] = co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    group_turn_log()->warn("Group member task failed: {}", e.what());
  } catch (const std::exception& e) {
    group_turn_log()->warn("Group member task failed: {}", e.what());
  }
}

template <class T>
Task<std::vector<std::optional<T>>> group_run_all(std::vector<Task<T>> tasks) {
  auto out = std::make_shared<std::vector<std::optional<T>>>(tasks.size());
  if (tasks.size() == 1) {
    co_await group_store_result(std::move(tasks[0]), out, 0);
    co_return std::move(*out);
  }
  // The members end with this call, also when it is cancelled.
  platform::TaskGroup members("group members");
  for (std::size_t i = 0; i < tasks.size(); ++i)
    members.spawn("group-member", group_store_result(std::move(tasks[i]), out, i));
  co_await members.join_or_stop();
  co_return std::move(*out);
}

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

// ---------------------------------------------------------------- mentions

std::vector<std::string> group_mention_tokens(const std::string& s) {
  std::vector<std::string> out;
  std::u32string u = text::to_u32(s);
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (u[i] != U'@') continue;
    std::size_t j = i + 1;
    while (j < u.size() && !text::is_space(u[j]) && !group_mention_stop(u[j])) ++j;
    if (j > i + 1) {
      out.push_back(text::lower(text::from_u32(u.substr(i + 1, j - i - 1))));
      i = j - 1;
    }
  }
  return out;
}

bool is_group_all_word(const std::string& t) {
  return t == "all" || t == "allperson" || t == "所有人" || t == "大家";
}

Json GroupMemberReply::to_json() const {
  Json j = {{"ok", ok}, {"agent_path", agent_path}, {"name", name}, {"avatar", avatar}};
  if (ok) j["agent_color"] = kGroupAgentColor;
  j["response"] = response;
  return j;
}

GroupTurnRequest GroupTurnRequest::from_body(Json body) {
  GroupTurnRequest r;
  r.message = text::strip(platform::json::text_of(body, "message"));
  if (auto it = body.find("images"); it != body.end() && it->is_array()) r.images = std::move(*it);
  if (auto it = body.find("files"); it != body.end() && it->is_array()) r.files = std::move(*it);
  if (r.message.empty()) {
    if (!r.images.empty())
      r.message = "Please look at these images";
    else if (!r.files.empty())
      r.message = "Please look at these files";
  }
  return r;
}

// ---------------------------------------------------------------- streaming pieces

struct GroupConversations::StreamState {
  std::string group_id;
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
// group stream, tagged with the member; broadcasts go to the bus.
class GroupConversations::StreamProxy : public agents::FrameSink {
 public:
  StreamProxy(std::shared_ptr<StreamState> state, std::string agent_path)
      : state_(std::move(state)), agent_path_(std::move(agent_path)) {}

  Task<void> write(std::string bytes) override {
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
    const std::string type = platform::json::text_of(event, "type");
    if (type == "group_agent_broadcast") {
      std::string from = platform::json::text_of(event, "agent_path");
      std::string content = platform::json::text_of(event, "content");
      std::string kind = platform::json::text_of(event, "broadcast_type", "final_response");
      if (!from.empty() && !content.empty() && state_->bus)
        co_await state_->bus->broadcast_agent_message(from, content, kind);
      co_return;
    }
    static const std::set<std::string> dropped = {"exec_event",      "v2_tool_start",    "v2_tool_result",
                                                  "thought_delta",   "v2_task_plan",     "task_list_update",
                                                  "clear_text",      "user_interrupt"};
    if (dropped.count(type)) co_return;
    if (type == "text_delta" || type == "text" || type == "v2_file") event["agent_path"] = agent_path_;
    if ((type == "text_delta" || type == "text") && !text::strip(platform::json::text_of(event, "content")).empty())
      wrote_text_ = true;
    co_await state_->send(std::move(event));
  }

 public:
  // Whether the member's turn put any visible text on the stream.
  bool wrote_text() const { return wrote_text_; }

 private:
  std::shared_ptr<StreamState> state_;
  std::string agent_path_;
  std::string buffer_;
  bool wrote_text_ = false;
};

// ---------------------------------------------------------------- basics

GroupConversations::GroupConversations(GroupTurnDeps deps) : deps_(std::move(deps)) {
  if (!deps_.queues) throw std::invalid_argument("group chats need the agents' message queues");
}

// A member's reply is a turn of the conversation runtime: its answer step,
// with the member's prompt.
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

Task<GroupConversations::RunningMembers> GroupConversations::begin_member_turns(std::string group_id,
                                                                                std::vector<std::string> paths) {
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

bool GroupConversations::member_running(const std::string& agent_path, const std::string& group_id) const {
  for (const auto& [gid, members] : running_members_) {
    if (!group_id.empty() && gid != group_id) continue;
    if (members.count(agent_path)) return true;
  }
  return false;
}

Task<std::string> GroupConversations::member_reply(GroupMemberTurn member, agents::FrameSink* sink) {
  if (deps_.member_turns) co_return co_await deps_.member_turns->reply(std::move(member), sink);
  chat::TurnRequest turn;
  turn.origin = chat::TurnOrigin::group;
  turn.agent_path = std::move(member.agent_path);
  turn.session_id = std::move(member.session_id);
  turn.message = std::move(member.message);
  turn.prompt = std::move(member.prompt);
  turn.images = member.images.is_array() ? std::move(member.images) : Json::array();
  turn.files = member.files.is_array() ? std::move(member.files) : Json::array();
  turn.started_by = std::move(member.started_by);
  std::optional<Json> record;  // the prompt is given: the record is not read again
  std::string reply = co_await runtime().answer(turn, record, member.chain, sink);
  co_return reply;
}

chat::ConversationRuntime& GroupConversations::runtime() {
  if (!deps_.chat) throw std::runtime_error("no conversation runtime");
  return *deps_.chat;
}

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

platform::TaskHandle GroupConversations::start_group_turn(std::string group_id, GroupTurnRequest request,
                                                          GroupStreamTarget target, std::function<void()> on_end) {
  return tasks_.spawn("group-stream-turn",
                      group_turn_task(*this, std::move(group_id), std::move(request), std::move(target),
                                      std::make_unique<GroupTurnEnd>(std::move(on_end))));
}

Task<void> GroupConversations::close() { co_await tasks_.stop(); }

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

Task<std::optional<Json>> GroupConversations::agent_record(std::string agent_path) {
  auto read = [this, &agent_path] { return read_agent_config(agent_path); };
  co_return co_await platform::offload(read);
}

Task<std::map<std::string, std::string>> GroupConversations::member_names(const Group& group) {
  auto read = [this, &group] {
    std::map<std::string, std::string> names;
    for (const auto& m : group.members) names[m.agent_path] = group_cfg_text(read_agent_config(m.agent_path), "name");
    return names;
  };
  co_return co_await platform::offload(read);
}

Task<void> GroupConversations::add_message(GroupMessage& message) {
  auto write = [this, &message] { store().add_message(message); };
  co_await platform::offload(write);
}

Task<GroupMentions> GroupConversations::resolve_mentions(std::string message, Group group) {
  GroupMentions m;
  const auto tokens = group_mention_tokens(message);
  // The members' names come from their records, read only when there is a mention.
  std::map<std::string, std::string> names;
  if (!tokens.empty()) names = co_await member_names(group);
  for (const auto& token : tokens) {
    if (is_group_all_word(token)) {
      m.all = true;
      break;
    }
    for (const auto& member : group.members) {
      bool hit = token == text::lower(member.agent_path);
      if (!hit) {
        const std::string& name = names[member.agent_path];
        hit = !name.empty() && token == text::lower(name);
      }
      if (!hit && !member.nickname.empty()) hit = token == text::lower(member.nickname);
      if (hit) m.agents.insert(member.agent_path);
    }
  }
  co_return m;
}

std::vector<const GroupMember*> GroupConversations::choose_targets(const Group& group, const GroupMentions& m) {
  std::vector<const GroupMember*> out;
  for (const auto& member : group.members) {
    if (member.muted) continue;
    if (m.all || m.agents.empty() || m.agents.count(member.agent_path)) out.push_back(&member);
  }
  return out;
}

Json GroupConversations::store_attachments(GroupTurnRequest& request, std::size_t* image_count) {
  Json out = Json::array();
  // True when the item was saved.
  auto save = [&](const Json& item, const char* def_name, const char* def_type, const char* what) -> bool {
    std::string name = platform::json::text_of(item, "name", def_name);
    std::string type = platform::json::text_of(item, "type", def_type);
    try {
      const Json& member = platform::json::member(item, "data");
      const std::string no_data;
      const std::string& data = member.is_string() ? member.get_ref<const std::string&>() : no_data;
      auto bytes = platform::base64::decode(data, {.skip_space = true});
      if (bytes && bytes->empty() && !data.empty()) bytes.reset();
      if (!bytes) throw std::runtime_error("invalid base64 data");
      if (!deps_.chat || !deps_.chat->services.uploads) throw std::runtime_error("no uploads store");
      auto [id, path] = deps_.chat->services.uploads->save(name, type, *bytes);
      if (id.empty()) throw std::runtime_error("the uploads store refused it");
      out.push_back({{"id", id}, {"name", name}, {"type", type}, {"size", bytes->size()}});
      return true;
    } catch (const std::exception& e) {
      group_turn_log()->warn("Group chat {} save failed {}: {}", what, name, e.what());
    }
    return false;
  };
  // The members' models get the images that were saved, never one left out
  // of the stored message.
  Json kept_images = Json::array();
  for (const auto& img : request.images) {
    if (!img.is_object() || !platform::json::member(img, "data").is_string() ||
        platform::json::member(img, "data").get_ref<const std::string&>().empty())
      continue;
    if (save(img, "image.png", "image/png", "image")) kept_images.push_back(img);
  }
  request.images = std::move(kept_images);
  if (image_count) *image_count = out.size();
  for (const auto& f : request.files) {
    if (!f.is_object()) continue;
    if (f.contains("data")) {
      save(f, "file", "application/octet-stream", "file");
    } else {
      Json size = f.contains("size") && f["size"].is_number() ? f["size"] : Json(0);
      out.push_back({{"id", platform::json::text_of(f, "id")},
                     {"name", platform::json::text_of(f, "name", "file")},
                     {"type", platform::json::text_of(f, "type", "application/octet-stream")},
                     {"size", size}});
    }
  }
  return out;
}

Task<GroupMessage> GroupConversations::store_user_message(const std::string& group_id,
                                                          const GroupTurnRequest& request, const Json& attachments) {
  GroupMessage msg;
  msg.group_id = group_id;
  msg.sender = "user";
  msg.sender_name = "User";
  msg.sender_avatar = "👤";
  msg.content = request.message;
  msg.files = attachments.empty() ? "" : attachments.dump();
  co_await add_message(msg);
  co_return msg;
}

std::string GroupConversations::open_task(const Group& group, const GroupTurnRequest& request,
                                          const Json& attachments, std::size_t image_count) {
  std::string task_id = core::generate_id("task");
  std::vector<std::string> active;
  for (const auto& m : group.members)
    if (!m.muted) active.push_back(m.agent_path);
  // The whole message and the attachments' upload ids stay with the record,
  // so a retry or a recovery reruns what the user sent, not its summary.
  Json images = Json::array(), files = Json::array();
  for (std::size_t i = 0; i < attachments.size(); ++i) (i < image_count ? images : files).push_back(attachments[i]);
  Json meta = {{"source", "group_chat"}, {"group_name", group.name}, {"message", request.message}};
  if (!attachments.empty()) meta["attachments"] = {{"images", images}, {"files", files}};
  task_store().save_task(task_id, group_head500(request.message), "group_" + group.id, group.id,
                         text::join(active, ", "), "running", meta);
  return task_id;
}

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
    std::string history = group_history_text(store().get_messages(group_id, 10));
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
                                                       Json files, std::string speaker) {
  const std::string path = member.agent_path;
  std::string failure;
  try {
    auto cfg = co_await agent_record(path);
    chat::ModelChain chain = member_chain(path, cfg, images);
    const std::string sid = agents::group_member_session(group_id, path);
    std::string prompt =
        co_await member_prompt(group_id, group, member, cfg, message, mentions.all, mentions.agents, speaker);
    GroupMemberTurn turn{std::move(chain), message, sid, path, std::move(prompt), images, files, {}};
    std::string reply = co_await member_reply(std::move(turn), nullptr);
    // A chain that ended on its failure text did not answer: the member failed.
    if (group_chain_failed(reply))
      throw std::runtime_error(text::strip(reply).empty() ? std::string(kGroupEmptyAnswer) : reply);
    GroupMemberReply r;
    r.agent_path = path;
    r.name = group_agent_name(cfg, path);
    r.avatar = group_avatar(cfg);
    r.response = std::move(reply);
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
  r.name = path;
  r.avatar = "❌";
  r.response = "Processing failed: " + failure;
  co_return r;
}

Task<GroupAnswer> GroupConversations::send_group_message(std::string group_id, GroupTurnRequest request) {
  if (auto refused = check_group_message(group_id, request)) co_return *refused;
  Group group = *store().get_group(group_id);
  std::size_t image_count = 0;
  // Decoded and written on the worker pool: a large file must not hold the loop.
  auto store_them = [this, &request, &image_count] { return store_attachments(request, &image_count); };
  Json attachments = co_await platform::offload(store_them);
  GroupMessage user_msg = co_await store_user_message(group_id, request, attachments);
  std::string task_id = open_task(group, request, attachments, image_count);
  GroupMentions mentions = co_await resolve_mentions(request.message, group);
  auto targets = choose_targets(group, mentions);

  std::vector<std::string> target_paths;
  for (const auto* m : targets) target_paths.push_back(m->agent_path);
  RunningMembers running = co_await begin_member_turns(group_id, std::move(target_paths));
  std::vector<Task<GroupMemberReply>> parts;
  for (const auto* m : targets)
    parts.push_back(member_turn(group_id, group, *m, request.message, mentions, request.images, request.files,
                                kGroupSpeakerUser));
  auto results = co_await group_run_all(std::move(parts));
  std::vector<GroupMemberReply> replies;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      replies.push_back(std::move(*results[i]));
      continue;
    }
    group_turn_log()->error("Group message processing exception ({}): member turn ended abnormally",
                            targets[i]->agent_path);
    replies.push_back({false, targets[i]->agent_path, targets[i]->agent_path, "❌",
                       "Exception: member turn ended abnormally"});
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
    co_await add_message(msg);
    any_failed |= !r.ok;
    responses.push_back(r.to_json());
  }
  std::set<std::string> already = mentions.agents;
  co_await trigger_cascade_mentions(group_id, group, replies, already, 0);
  task_store().update_task_status(task_id, any_failed ? "failed" : "completed", nullptr,
                                  group_head500(request.message));
  co_return GroupAnswer{200,
                        {{"ok", true},
                         {"group_id", group_id},
                         {"user_message", group_message_to_json(user_msg)},
                         {"responses", responses},
                         {"task_id", task_id}}};
}

std::optional<GroupAnswer> GroupConversations::check_group_message(const std::string& group_id,
                                                                   const GroupTurnRequest& request) {
  if (request.message.empty()) return GroupAnswer{400, {{"error", "Message cannot be empty"}}};
  if (!store().get_group(group_id)) return GroupAnswer{404, {{"error", "Group does not exist"}}};
  return std::nullopt;
}

// ---------------------------------------------------------------- cascade

Task<void> GroupConversations::trigger_cascade_mentions(std::string group_id, Group group,
                                                        std::vector<GroupMemberReply> replies,
                                                        std::set<std::string>& already_mentioned,
                                                        int cascade_depth) {
  if (cascade_depth >= kCascadeMentionMaxDepth) {
    group_turn_log()->info("[Cascade @] Reached max depth {}, stopping cascade", kCascadeMentionMaxDepth);
    co_return;
  }
  using Entry = std::pair<std::string, std::pair<std::string, std::string>>;  // author, (name, text)
  std::vector<std::pair<std::string, std::vector<Entry>>> targets;
  // The members' names come from their records, read only when a reply mentions someone.
  std::map<std::string, std::string> member_name;
  bool names_read = false;
  for (const auto& r : replies) {
    if (!r.ok || r.response.empty()) continue;
    const std::string author = r.agent_path;
    const std::string author_name = r.name.empty() ? author : r.name;
    const auto tokens = group_mention_tokens(r.response);
    if (!tokens.empty() && !names_read) {
      member_name = co_await member_names(group);
      names_read = true;
    }
    for (const auto& token : tokens) {
      if (is_group_all_word(token)) continue;
      const GroupMember* hit = nullptr;
      for (const auto& m : group.members) {
        if (m.muted) continue;
        bool match = token == text::lower(m.agent_path);
        if (!match) {
          const std::string& name = member_name[m.agent_path];
          match = !name.empty() && token == text::lower(name);
        }
        if (!match && !m.nickname.empty()) match = token == text::lower(m.nickname);
        if (match) {
          hit = &m;
          break;
        }
      }
      if (!hit || hit->agent_path == author || already_mentioned.count(hit->agent_path)) continue;
      auto it = std::find_if(targets.begin(), targets.end(), [&](auto& t) { return t.first == hit->agent_path; });
      if (it == targets.end()) {
        targets.push_back({hit->agent_path, {}});
        it = targets.end() - 1;
      }
      it->second.push_back({author, {author_name, r.response}});
    }
  }
  if (targets.empty()) co_return;
  std::vector<std::string> names;
  for (const auto& t : targets) {
    already_mentioned.insert(t.first);
    names.push_back(t.first);
  }
  group_turn_log()->info("[Cascade @] depth={} targets=[{}]", cascade_depth + 1, text::join(names, ", "));
  RunningMembers running = co_await begin_member_turns(group_id, names);
  std::vector<Task<std::optional<GroupMemberReply>>> parts;
  for (auto& t : targets) parts.push_back(trigger_one(group_id, group, t.first, t.second));
  auto results = co_await group_run_all(std::move(parts));
  std::vector<GroupMemberReply> next;
  for (auto& r : results)
    if (r && *r && (*r)->ok) next.push_back(std::move(**r));
  if (!next.empty()) co_await trigger_cascade_mentions(group_id, group, std::move(next), already_mentioned,
                                                       cascade_depth + 1);
}

Task<std::optional<GroupMemberReply>> GroupConversations::trigger_one(
    std::string group_id, Group group, std::string target_path,
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> mentions) {
  auto cfg = co_await agent_record(target_path);
  if (!cfg) co_return std::nullopt;
  std::string failure;
  try {
    chat::ModelChain chain = member_chain(target_path, cfg, Json::array());
    const std::string sid = agents::group_member_session(group_id, target_path);
    const GroupMember* member = group.get_member(target_path);
    GroupMember fallback;
    fallback.agent_path = target_path;
    std::set<std::string> only = {target_path};
    std::string prompt = co_await member_prompt(group_id, group, member ? *member : fallback, cfg, "", false, only,
                                                kGroupSpeakerUser);
    std::vector<std::string> paragraphs;
    for (const auto& [author, entry] : mentions)
      paragraphs.push_back("@" + entry.first + " mentioned you in the group chat, context:\n" +
                           group_head500(entry.second));
    std::string message = text::join(paragraphs, "\n\n");
    GroupMemberTurn turn{std::move(chain), message,         sid, target_path, std::move(prompt),
                         Json::array(),    Json::array(),    {}};
    // A mention is another member's doing: the turn acts with no more than
    // its author holds (the first author, when several mention it).
    if (!mentions.empty()) turn.started_by = mentions.front().first;
    std::string reply = co_await member_reply(std::move(turn), nullptr);
    GroupMessage msg;
    msg.group_id = group_id;
    msg.sender = "agent";
    msg.sender_name = group_agent_name(cfg, target_path);
    msg.sender_avatar = group_avatar(cfg);
    msg.content = reply;
    msg.agent_path = target_path;
    co_await add_message(msg);
    GroupMemberReply r;
    r.agent_path = target_path;
    r.name = msg.sender_name;
    r.avatar = msg.sender_avatar;
    r.response = reply;
    co_return r;
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  group_turn_log()->error("[Cascade @] Failed to trigger Agent ({}): {}", target_path, failure);
  co_return std::nullopt;
}

// ---------------------------------------------------------------- streamed turn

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
  bool failed = false;
  try {
    if (state->client_gone()) {
      result.ok = false;
    } else {
      chat::ModelChain chain = member_chain(path, cfg, state->request.images);
      const std::string sid = agents::group_member_session(state->group_id, path);
      std::string prompt = co_await member_prompt(state->group_id, state->group, member, cfg,
                                                  state->request.message, state->mentions.all,
                                                  state->mentions.agents, kGroupSpeakerUser);
      StreamProxy proxy(state, path);
      GroupMemberTurn turn{std::move(chain), state->request.message, sid, path, std::move(prompt),
                           state->request.images, state->request.files, {}};
      std::string reply = co_await member_reply(std::move(turn), &proxy);
      // A chain that ended on its failure text did not answer: the member failed.
      if (group_chain_failed(reply))
        throw std::runtime_error(text::strip(reply).empty() ? std::string(kGroupEmptyAnswer) : reply);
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
      co_await add_message(msg);
      result.response = std::move(reply);
    }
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
      co_await add_message(msg);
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
  if (state->bus) state->bus->mark_finished(path);
  Json done = {{"type", "agent_done"}, {"agent_path", path}};
  co_await state->send(std::move(done));
  co_return result;
}

Task<void> GroupConversations::stream_group_turn(std::string group_id, GroupTurnRequest request,
                                                 GroupStreamTarget target) {
  auto state = std::make_shared<StreamState>();
  state->group_id = group_id;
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
    auto store_them = [this, &state, &image_count] { return store_attachments(state->request, &image_count); };
    Json attachments = co_await platform::offload(store_them);
    co_await store_user_message(group_id, state->request, attachments);
    if (!attachments.empty()) {
      Json ev = {{"type", "user_files"}, {"files", attachments}};
      co_await state->send(std::move(ev));
    }
    task_id = open_task(state->group, state->request, attachments, image_count);
    state->mentions = co_await resolve_mentions(state->request.message, state->group);
    auto targets = choose_targets(state->group, state->mentions);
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
        // A member skipped because the client left did not fail.
        if (r && r->response.empty() && !r->ok) continue;
        any_failed = true;
        continue;
      }
      replies.push_back(std::move(*r));
    }
    // A stop that came in meanwhile stays visible on the record.
    auto rec = task_store().get_task(task_id);
    bool stopped = rec && platform::json::text_of(*rec, "status") == "stopped";
    if (!stopped)
      task_store().update_task_status(task_id, any_failed ? "failed" : "completed", nullptr,
                                      group_head500(state->request.message));
    std::set<std::string> already = state->mentions.agents;
    co_await trigger_cascade_mentions(group_id, state->group, std::move(replies), already, 0);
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
  if (!task_id.empty()) task_store().update_task_status(task_id, "failed", nullptr, group_head500(state->request.message));
}

// ---------------------------------------------------------------- interrupt, stop, status

Task<GroupAnswer> GroupConversations::interrupt(std::string group_id, std::string message, std::string sender_name) {
  message = text::strip(message);
  sender_name = text::strip(sender_name);
  if (sender_name.empty()) sender_name = "User";
  if (message.empty()) co_return GroupAnswer{400, {{"error", "Missing message"}}};
  auto group = store().get_group(group_id);
  if (!group) co_return GroupAnswer{404, {{"error", "Group does not exist"}}};
  GroupMessage msg;
  msg.group_id = group_id;
  msg.sender = "user";
  msg.sender_name = sender_name;
  msg.sender_avatar = "👤";
  msg.content = message;
  co_await add_message(msg);
  int pushed = 0, total = 0;
  for (const auto& m : group->members) {
    if (m.muted) continue;
    ++total;
    // Only a member running a turn of this group reads it: a text queued for
    // an idle member would become the input of its next, unrelated turn.
    if (!member_running(m.agent_path, group_id)) continue;
    auto q = agents::IncomingMessage::make("user_message", "urgent",
                                           "[New group chat message] " + sender_name + "：" + message);
    q.sender_id = "user";
    q.sender_name = sender_name;
    q.group_id = group_id;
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
  int stopped = 0, total = 0;
  for (const auto& m : group->members) {
    if (m.muted) continue;
    ++total;
    if (!member_running(m.agent_path, group_id)) continue;
    auto q = agents::IncomingMessage::make(
        "user_message", "urgent",
        "[system] The user stopped the group chat, please end the current operation as soon as possible.");
    q.sender_id = "system";
    q.sender_name = "system";
    q.group_id = group_id;
    q.session_id = agents::group_member_session(group_id, m.agent_path);
    co_await queues().push_to_agent(m.agent_path, std::move(q));
    ++stopped;
  }
  try {
    auto running = task_store().get_all_tasks({"running"});
    if (running.size() > 20) running.resize(20);
    for (const auto& t : running)
      if (platform::json::text_of(t, "group_id") == group_id)
        task_store().update_task_status(platform::json::text_of(t, "task_id"), "stopped", nullptr,
                                        "Stopped by the user");
  } catch (const std::exception& e) {
    group_turn_log()->warn("Failed to update task status during group chat stop: {}", e.what());
  }
  group_turn_log()->info("[Group Chat Stop] Sent cancel signal to {}/{} agents", stopped, total);
  co_return GroupAnswer{200,
                        {{"ok", true}, {"group_id", group_id}, {"stopped_agents", stopped}, {"total_members", total}}};
}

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

// ---------------------------------------------------------------- retry and recovery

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
                     {"data", platform::base64::encode(*bytes)}});
    }
  };
  if (auto it = meta->find("attachments"); it != meta->end() && it->is_object()) {
    load(it->value("images", Json::array()), images);
    load(it->value("files", Json::array()), files);
  }
}

Task<std::vector<GroupMemberReply>> GroupConversations::rerun_members(std::string group_id, Group group,
                                                                      std::string message, Json images, Json files,
                                                                      std::string speaker, std::string log_prefix) {
  std::vector<Task<std::optional<GroupMemberReply>>> parts;
  std::vector<std::string> paths;
  GroupMentions none;
  for (const auto& m : group.members) {
    if (m.muted) continue;
    paths.push_back(m.agent_path);
    parts.push_back([](GroupConversations* self, std::string gid, Group g, GroupMember member, std::string text,
                       GroupMentions mentions, Json imgs, Json fls, std::string who,
                       std::string prefix) -> Task<std::optional<GroupMemberReply>> {
      GroupMemberReply r = co_await self->member_turn(gid, g, member, text, mentions, imgs, fls, who);
      if (!r.ok) {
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
      co_await self->add_message(msg);
      co_return r;
    }(this, group_id, group, m, message, none, images, files, speaker, log_prefix));
  }
  RunningMembers running = co_await begin_member_turns(group_id, paths);
  auto results = co_await group_run_all(std::move(parts));
  std::vector<GroupMemberReply> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (results[i] && *results[i]) {
      out.push_back(std::move(**results[i]));
    } else {
      group_turn_log()->error("{} task processing exception ({}): member turn ended abnormally", log_prefix, paths[i]);
      out.push_back({false, paths[i], paths[i], "❌", "member turn ended abnormally"});
    }
  }
  co_return out;
}

Task<GroupAnswer> GroupConversations::retry_task(std::string task_id) {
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
  task_store().update_task_status(task_id, "running");
  std::string failure;
  try {
    std::string message;
    Json images, files;
    task_message(*task, message, images, files);
    GroupMessage msg;
    msg.group_id = group_id;
    msg.sender = "user";
    msg.sender_name = "User (retry)";
    msg.sender_avatar = "🔄";
    msg.content = "[Retry task " + task_id + "]\n" + message;
    co_await add_message(msg);
    auto results = co_await rerun_members(group_id, *group, message, images, files, kGroupSpeakerRetry, "Retry");
    bool any_failed = false;
    Json responses = Json::array();
    for (const auto& r : results) {
      any_failed |= !r.ok;
      responses.push_back({{"ok", r.ok}, {"agent_path", r.agent_path}, {"response", r.response}});
    }
    task_store().update_task_status(task_id, any_failed ? "failed" : "completed", nullptr, group_head500(message));
    co_return GroupAnswer{200,
                          {{"ok", true}, {"task_id", task_id}, {"group_id", group_id}, {"responses", responses}}};
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  task_store().update_task_status(task_id, "failed", nullptr, "Retry exception: " + failure);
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
    co_return;
  }
  auto group = store().get_group(group_id);
  if (!group) {
    group_turn_log()->warn("Task {} group chat {} no longer exists, marking as failed", task_id, group_id);
    task_store().update_task_status(task_id, "failed", interrupted);
    co_return;
  }
  bool any_active = false;
  for (const auto& m : group->members) any_active |= !m.muted;
  if (!any_active) {
    group_turn_log()->warn("Task {} group chat {} has no active members, marking as failed", task_id, group_id);
    task_store().update_task_status(task_id, "failed", interrupted);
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
    co_return;
  }
  Json mark = {{"recovery_attempts", attempts + 1}};
  task_store().update_task_status(task_id, "running", mark);
  std::string message;
  Json images, files;
  task_message(task, message, images, files);
  group_turn_log()->info("Restoring task {}: group[{}] desc[{}...]", task_id, group->name, text::truncate(message, 50));
  GroupMessage msg;
  msg.group_id = group_id;
  msg.sender = "user";
  msg.sender_name = "System (task recovery)";
  msg.sender_avatar = "🔄";
  msg.content = "[Auto-recovered interrupted task]\n" + message;
  co_await add_message(msg);
  auto results = co_await rerun_members(group_id, *group, message, images, files, kGroupSpeakerRecovery, "Restore");
  bool any_failed = false;
  for (const auto& r : results) any_failed |= !r.ok;
  Json meta = {{"interrupted", true}, {"recovered", true}};
  task_store().update_task_status(task_id, any_failed ? "failed" : "completed", meta, group_head500(message));
  group_turn_log()->info("Task {} restore complete: {}", task_id, any_failed ? "partial failure" : "success");
}

}  // namespace corvane::org
