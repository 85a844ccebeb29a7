#pragma once
// Group conversations: one user message answered by the group's member
// agents. The message and its attachments are stored, a task record is
// opened, @-mentions choose the members, every chosen member runs one agent
// turn (at the same time) in a session of its own for the group, replies are
// stored, and agents that replies @-mention are triggered in turn, at most
// three levels deep. The streamed form relays each member's events, tagged
// with the member; members read each other's replies in the group history at
// their next turn, never as input of a running turn.
//
// The HTTP routes (org/http/groups.cpp) and any other driver (the agent
// network) call GroupConversations; each member's reply is a turn of the
// conversation runtime (its chain and answer steps, with the member's prompt). A streamed turn that must outlive its client runs
// as a task of this object (start_group_turn); close() ends those tasks.
//
// The plain turn, the cascade, interrupt and stop are in
// group_conversations.cpp, the streamed turn in group_stream_turn.cpp,
// retries and recovery in group_task_retry.cpp; who a text mentions is
// group_mentions.hpp.
//
// Threading: the loop thread only.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chat/conversation_runtime.hpp"
#include "org/group_mentions.hpp"
#include "org/group_prompt.hpp"
#include "org/group_records.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"

namespace corvane::agents {
class FrameSink;
class MessageQueueManager;
class GroupMessageBus;
}  // namespace corvane::agents
namespace corvane::data {
class AgentStorage;
class CommandRecords;
class TaskPersistence;
}

namespace corvane::org {

class GroupManager;

inline constexpr int kCascadeMentionMaxDepth = 3;
// Where a file of a member turn's request carries the text read of it
// (GroupConversations::read_attachments); the service's own, never the sender's.
inline constexpr const char* kGroupFileEntry = "_read_text";

// One member's part of a turn.
struct GroupMemberReply {
  bool ok = true;
  std::string agent_path, name, avatar, response;
  // The agents whose input the turn that wrote the reply took (none for a
  // person's message): a member the reply mentions takes them too.
  tools::TurnStarters origin;
  // A group stop ended the member's turn: its reply is the stop line, and
  // nothing it said is taken up by the cascade.
  bool stopped = false;
  Json to_json() const;
};

// The user's message of a turn.
struct GroupTurnRequest {
  std::string message;
  Json images = Json::array();
  Json files = Json::array();
  // The agent that posts it through a tool of its own (an admin-api call);
  // empty: a person. The attachments are stored as its, the message is its
  // line, and the members' turns take it as its words.
  std::string sent_by;
  // Whoever started the turn of `sent_by`: the members' turns act within them too.
  std::vector<std::string> sent_origin;
  // Reads `message`, `images` and `files`; an empty text becomes the
  // attachment prompt. The attachments are moved out of `body`.
  static GroupTurnRequest from_body(Json body);
};

// Where a streamed turn's events go. `write` sends one event and answers
// false once the client is gone; `gone` tells whether it left meanwhile.
struct GroupStreamTarget {
  std::function<platform::Task<bool>(Json event)> write;
  std::function<bool()> gone;
};

// A failure answer of a group operation (status and JSON body).
struct GroupAnswer {
  int status = 200;
  Json body = Json::object();
};

// One member's reply turn, with the member's chain and group prompt.
struct GroupMemberTurn {
  chat::ModelChain chain;
  std::string message;
  std::string session_id;
  std::string agent_path;
  std::string prompt;
  Json images = Json::array();
  Json files = Json::array();
  // Every member whose mention this turn answers, with the agents whose
  // input their own turns took; empty: a person's message.
  tools::TurnStarters started_by;
  // The group task a later start reruns if a crash cuts the turn off
  // (group_task_rerun_key); empty: none.
  std::string rerun_key;
  // The stored places of the files the group's recent messages brought
  // (chat::TurnRequest::attached_files).
  std::vector<std::string> attached_files;
};

// The rerun key of a member's turns for a group task: what the member's
// commands of the task are kept under until the task is done.
std::string group_task_rerun_key(const std::string& task_id, const std::string& agent_path);

// How the members' replies are answered.
class GroupMemberTurns {
 public:
  virtual ~GroupMemberTurns() = default;
  // The member's reply; streamed into `sink` when it is given.
  virtual platform::Task<chat::TurnReply> reply(GroupMemberTurn turn, agents::FrameSink* sink) = 0;
};

struct GroupTurnDeps {
  std::function<std::shared_ptr<GroupManager>()> groups;
  std::function<data::TaskPersistence&()> tasks;
  // The conversation runtime member replies run through; its services give
  // the agent records and prompts and the uploads store. Must outlive this.
  chat::ConversationRuntime* chat = nullptr;
  // A stored upload by id: (path, type); empty path when unknown.
  std::function<std::pair<std::filesystem::path, std::string>(const std::string& id)> find_upload;
  GroupPromptSources prompts;
  // The agent registry mentions are resolved through; unset: a token names
  // an agent only by its path.
  std::function<data::AgentStorage*()> registry;
  // The names the agents' accounts hold on the agent network (agent path,
  // name), which nicknames are judged beside the registry's; unset: none.
  // Blocking.
  std::function<std::vector<std::pair<std::string, std::string>>()> network_names;
  // The message queues of the agents (required).
  std::function<agents::MessageQueueManager&()> queues;
  platform::Clock* clock = nullptr;  // null: the system clock
  platform::Duration heartbeat = std::chrono::seconds(15);
  // Member turns; null: the conversation runtime's answer step, plain or
  // streamed.
  std::shared_ptr<GroupMemberTurns> member_turns;
  // A task left running by an earlier process is rerun at most this often.
  int max_recovery_attempts = 3;
  // Where the members' commands are on record: a rerun of a task is told what
  // its interrupted attempt started, and a done task's records go. Null: none.
  std::shared_ptr<data::CommandRecords> command_records;
  // Ends the commands running for a session (a member's session of a group)
  // when a stop ends its turn; unset: the turn's own cancellation ends them.
  std::function<void(const std::string& session_id)> cancel_commands;
};

// What a member's part reads when a group stop ended its turn.
inline constexpr const char* kGroupMemberStoppedLine = "⏹️ Stopped by the user";

class GroupConversations {
 public:
  explicit GroupConversations(GroupTurnDeps deps);
  ~GroupConversations();
  GroupConversations(const GroupConversations&) = delete;
  GroupConversations& operator=(const GroupConversations&) = delete;

  // The plain turn: {"ok", "group_id", "user_message", "responses", "task_id"}
  // or a failure answer (400 empty message, 404 unknown group).
  platform::Task<GroupAnswer> send_group_message(std::string group_id, GroupTurnRequest request);

  // Checks made before a streamed turn opens its stream; nothing when it may run.
  std::optional<GroupAnswer> check_group_message(const std::string& group_id, const GroupTurnRequest& request);
  // The streamed turn: every event goes to `target`; ends after "done" (or
  // "error"). The turn runs to its end also when the client leaves.
  platform::Task<void> stream_group_turn(std::string group_id, GroupTurnRequest request, GroupStreamTarget target);
  // Runs stream_group_turn as a task of this object. `on_end` runs once
  // however the turn ends: finished, failed (logged), cancelled by close(),
  // or refused at once because close() was called.
  platform::TaskHandle start_group_turn(std::string group_id, GroupTurnRequest request, GroupStreamTarget target,
                                        std::function<void()> on_end);
  // Cancels the turns started by start_group_turn and waits until they have
  // ended; later ones are refused (their `on_end` still runs).
  platform::Task<void> close();

  // A user message into the group and the queues of its members. `sent_by`:
  // the agent whose message it is (empty: the person's), with `origin`, whoever
  // started that agent's turn; an agent's message is its own line and its
  // own input, whatever `sender_name` says.
  platform::Task<GroupAnswer> interrupt(std::string group_id, std::string message, std::string sender_name,
                                        std::string sent_by, std::vector<std::string> origin);
  // Ends every member turn running now in the group (each one's commands
  // killed), marks the group's running tasks "stopped" and keeps the turns
  // that were running from starting any further member turn (the cascade
  // included). `stopped_agents` counts the members whose turns were ended.
  platform::Task<GroupAnswer> stop(std::string group_id);
  // Clears the group's conversation: its messages, and every member's own
  // session of the group, of the members it has now and of those it had
  // (ConversationRuntime::clear: a member's next turn starts afresh, also
  // one removed before the clear and added again, a member turn still
  // running keeps nothing it writes, and what waits for those sessions goes
  // with them). False when the group's messages were not cleared.
  platform::Task<bool> clear_conversation(std::string group_id);
  // {"running", "done"} of the group's task records.
  Json group_status(const std::string& group_id);
  // Whether a turn of the agent runs now in some group (or in `group_id`
  // when it is given).
  bool member_running(const std::string& agent_path, const std::string& group_id = {}) const;

  // Reruns a "failed" or "pending" group task.
  // `retried_by`: the agent that asks for the retry and whoever started its
  // turn (empty: a person); the members' turns act within them and within
  // whoever the task's message came from.
  platform::Task<GroupAnswer> retry_task(std::string task_id, tools::TurnStarters retried_by = {});
  // Reruns a task the previous process left "running".
  platform::Task<void> retry_interrupted_task(Json task);

  // Triggers the members that the replies @-mention (see the class comment).
  // `task_id`: the open task the cascade is part of; empty: none.
  // `stops_before`: the group's stops when the turn began (stops_of); a stop
  // since ends the cascade. Unset: now.
  platform::Task<void> trigger_cascade_mentions(std::string group_id, Group group, std::vector<GroupMemberReply> replies,
                                                std::set<std::string>& already_mentioned, int cascade_depth = 0,
                                                std::string task_id = std::string(),
                                                std::optional<std::uint64_t> stops_before = std::nullopt);

  // How many times the group was stopped since the service started: a turn
  // takes it when it begins, and a stop since ends it.
  std::uint64_t stops_of(const std::string& group_id) const;

  // Why `nickname` cannot be the nickname of member `agent_path` in the
  // group: a nickname is a name of the member, judged by the one name rule
  // (data/agent_names.hpp) against every agent's names, and it reads as no
  // other member's nickname in the group. Nothing when it can. Blocking:
  // reads the registry and the network names.
  std::optional<std::string> nickname_refusal(const std::string& group_id, const std::string& agent_path,
                                              const std::string& nickname);

  // Reads the members' records on the worker pool when the text mentions anyone.
  platform::Task<GroupMentions> resolve_mentions(std::string text, Group group);
  // Members whose agent is switched off take no turn: marked muted in this
  // copy of the group (so no reply, mention or cascade reaches them); each
  // one `mentions` names gets a notice in the group that it is disabled.
  platform::Task<void> skip_disabled_members(const std::string& group_id, Group& group,
                                             const GroupMentions& mentions);

  struct MemberTurnOptions;

 private:
  struct StreamState;
  class StreamProxy;
  class RunningMembers;
  struct MemberRun;
  // Starts member turns of a group: drops what earlier turns left queued in
  // these members' sessions of the group (control texts no turn read) and
  // counts them as running until the returned mark goes.
  platform::Task<RunningMembers> begin_member_turns(std::string group_id, std::vector<std::string> paths);

  GroupManager& store();
  data::TaskPersistence& task_store();
  chat::ConversationRuntime& runtime();
  // A member's model chain through the runtime (images first when the turn
  // has some); throws when the agent has no usable model.
  chat::ModelChain member_chain(const std::string& path, const std::optional<Json>& record, const Json& images);
  // One member's reply as a turn a stop of the group can end: it runs as a
  // task of its own, on record under the group until it ends, and throws
  // group_detail::GroupMemberStopped when a stop ended it (or came after
  // `stops_before`, when it does not start). `run`: the record, when the
  // caller's sink must tell it about frames being written (the streamed part).
  platform::Task<chat::TurnReply> member_reply(GroupMemberTurn turn, agents::FrameSink* sink, std::string group_id,
                                               std::uint64_t stops_before, std::shared_ptr<MemberRun> run = nullptr);
  // The reply itself: through the given member turns, else the runtime's answer step.
  platform::Task<chat::TurnReply> answer_member(GroupMemberTurn turn, agents::FrameSink* sink);
  platform::Task<void> answer_member_into(GroupMemberTurn turn, agents::FrameSink* sink,
                                          std::shared_ptr<std::optional<chat::TurnReply>> out,
                                          std::shared_ptr<std::exception_ptr> error, std::shared_ptr<MemberRun> run);
  // Closes a turn's task record with `status` (last message: the turn's
  // text), or "stopped" when the group was stopped since the turn began.
  void close_task(const std::string& task_id, const std::string& group_id, std::uint64_t stops_before,
                  const std::string& status, const std::string& message, const Json& metadata = nullptr);
  // Stores the stop line as the member's message of the group.
  platform::Task<void> store_stopped(std::string group_id, std::string agent_path, std::string name,
                                     std::string avatar, std::uint64_t clears_before);
  platform::Clock& clock();
  agents::MessageQueueManager& queues();
  // Blocks: call it on the worker pool (agent_record).
  std::optional<Json> read_agent_config(const std::string& agent_path);
  platform::Task<std::optional<Json>> agent_record(std::string agent_path);
  // The agent each mention token names, as the one resolver finds it.
  platform::Task<MentionTargets> mention_targets(std::vector<std::string> tokens);
  // Stores the message (filling its id and time) on the worker pool.
  platform::Task<void> add_message(GroupMessage& message);
  // How many times the group's conversation was cleared since the service
  // started: a member turn takes it when it starts...
  std::uint64_t clears_of(const std::string& group_id) const;
  // ...and its reply is stored only when no clear came since (a clear
  // during a member's turn keeps nothing that turn writes).
  platform::Task<bool> add_reply(GroupMessage& message, std::uint64_t clears_before);
  // The stored attachment records, images first (their number in
  // `image_count`). An image that could not be saved (undecodable data, for
  // one) is taken out of `request.images`: members see only saved images.
  // Each stored file is the person's, handed to the group's members.
  // Each stored file keeps where it lies (tools::kStoredPathKey), in its
  // record and in `request.files`.
  Json store_attachments(const Group& group, GroupTurnRequest& request, std::size_t* image_count);
  // Reads the text of each file that carries its data, once for all the
  // members' turns, into the file's entry (kGroupFileEntry), as a streamed
  // chat reads its files; the data goes. Blocking: on the worker pool.
  static void read_attachments(Json& files);
  // The member turn's message: the text, then the entries of the files read
  // (taken out of `files`, which keeps their names).
  static std::string with_file_texts(std::string message, Json& files);
  // The stored places of the files the group's recent messages (those its
  // history shows the members) brought.
  platform::Task<std::vector<std::string>> recent_files(std::string group_id);
  platform::Task<GroupMessage> store_user_message(const std::string& group_id, const GroupTurnRequest& request,
                                                  const Json& attachments);
  // Opens the turn's task record, "running", with the members the target
  // choice picked and how the message addressed them.
  std::string open_task(const Group& group, const GroupTurnRequest& request, const Json& attachments,
                        std::size_t image_count, const std::vector<const GroupMember*>& targets,
                        const GroupMentions& mentions);
  // Keeps on the task's record that the member's reply (ok) or failure was
  // stored. Nothing without a task.
  void note_member_outcome(const std::string& task_id, const std::string& agent_path, bool ok);
  std::vector<const GroupMember*> choose_targets(const Group& group, const GroupMentions& mentions);
  // The member's system prompt for this turn.
  platform::Task<std::string> member_prompt(const std::string& group_id, const Group& group, const GroupMember& member,
                                            const std::optional<Json>& cfg, const std::string& context_message,
                                            bool mentioned_all, const std::set<std::string>& mentioned,
                                            const std::string& speaker);
  // `task_id`: the task the turn is part of; `stops_before`: the group's
  // stops when the turn began.
  platform::Task<GroupMemberReply> member_turn(std::string group_id, Group group, GroupMember member,
                                               std::string message, GroupMentions mentions, Json images, Json files,
                                               std::string speaker, tools::TurnStarters started_by,
                                               std::string task_id, std::uint64_t stops_before);
  // One member's turn answering the mentions of a round (author, (author's
  // name, reply)); it acts with no more than every author holds.
  platform::Task<std::optional<GroupMemberReply>> trigger_one(
      std::string group_id, Group group, std::string target_path,
      std::vector<std::pair<std::string, std::pair<std::string, std::string>>> mentions, tools::TurnStarters origin,
      std::string task_id, std::uint64_t stops_before);
  platform::Task<GroupMemberReply> member_stream_part(std::shared_ptr<StreamState> state, GroupMember member);
  platform::Task<void> heartbeat_loop(std::shared_ptr<StreamState> state);
  // Who a retry or a recovery of a task runs: the members the task's turn
  // picked (for a record without them, the target choice over its message
  // and the group as it is), addressed as that turn addressed them. A member
  // whose reply was stored is done; for a recovery, so is one whose failure
  // was stored. A picked member now muted, removed from the group or deleted
  // is not run: it is named in `gone`, and nobody runs in its place.
  struct RerunPlan {
    GroupMentions mentions;
    std::vector<std::string> picked;  // target order
    std::vector<GroupMember> run;     // target order
    std::set<std::string> gone;
    bool earlier_failure = false;  // a member left out had failed
  };
  platform::Task<RerunPlan> plan_rerun(const Json& task, Group group, std::string message, bool recovery);
  // Member turns of a retry or recovery: the given members, each told how
  // the task's message addressed it and storing its reply (and noting it on
  // the task's record); a member whose turn of an interrupted attempt
  // started commands is told so with the message.
  platform::Task<std::vector<GroupMemberReply>> rerun_members(std::string group_id, Group group,
                                                              std::vector<GroupMember> members,
                                                              GroupMentions mentions, std::string message,
                                                              Json images, Json files, std::string speaker,
                                                              std::string log_prefix, tools::TurnStarters starters,
                                                              std::string task_id, std::uint64_t stops_before);
  // What the member's commands of earlier, interrupted attempts of the task
  // were, as the note its rerun gets; empty: none.
  platform::Task<std::string> rerun_notice(std::string task_id, std::string agent_path);
  // The task is done (or given up): the records of its commands go.
  platform::Task<void> forget_task_commands(std::string task_id);
  // The task's original message and attachments (with their bytes).
  void task_message(const Json& task, std::string& message, Json& images, Json& files);

  GroupTurnDeps deps_;
  // The members running a turn now: group id -> agent path -> turns.
  std::map<std::string, std::map<std::string, int>> running_members_;
  // group id -> clears of its conversation (loop thread only).
  std::map<std::string, std::uint64_t> clears_;
  // group id -> stops of the group, and the member turns running now.
  std::map<std::string, std::uint64_t> stops_;
  std::map<std::string, std::vector<std::shared_ptr<MemberRun>>> member_runs_;
  // Last member: the turns end before the state they use goes.
  platform::TaskGroup tasks_{"group conversations"};
};

}  // namespace corvane::org
