/*
 * Keeps messages for each agent until one of its turns takes them, most urgent first. A message
 * enters through the manager, which finds or creates the queue of an agent path, and push() then
 * drops repeats by id and sorts the rest by rank. Turns empty the queue through the take and pop
 * methods, which share a mutex with push(). An event mirrors whether anything is pending, so each
 * method that removes messages must clear it once the queue is empty, or wait_for_message() would
 * report messages that are gone. The group bus adds no storage for messages: it writes one copy
 * per unfinished member into those same queues.
 */
#include "agents/message_queue.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/logger.hpp"
#include "platform/process_view.hpp"
#include "core/utils.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"

namespace corvane::agents {

namespace {

auto message_queue_log() { return platform::get_logger("corvane.message_queue"); }

double wall_now() { return epoch_now(); }

// A missing key and a value of another type, such as the string "5" or null, both read as 0.0.
double number_of(const Json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// The match is exact, so "Urgent" ranks 99 and sorts behind "low".
int priority_rank(const std::string& priority) {
  if (priority == MessagePriority::URGENT) return 0;
  if (priority == MessagePriority::NORMAL) return 1;
  if (priority == MessagePriority::LOW) return 2;
  return 99;
}

std::string new_message_id() { return core::generate_id(); }

double epoch_now() { return platform::time::epoch_seconds(platform::time::now()); }

IncomingMessage IncomingMessage::make(std::string msg_type, std::string priority, std::string content,
                                      std::optional<double> timestamp) {
  IncomingMessage m;
  m.msg_type = std::move(msg_type);
  m.priority = std::move(priority);
  m.content = std::move(content);
  // The member initializers have already set the current time and a fresh id, so only a given
  // timestamp replaces anything. Two calls with equal content get separate ids.
  if (timestamp) m.timestamp = *timestamp;
  return m;
}

// ---- ResumePoint ------------------------------------------------------------------

ResumePoint::ResumePoint(std::string session_id_, std::string agent_path_, std::optional<double> created,
                         double expires)
    : session_id(std::move(session_id_)),
      agent_path(std::move(agent_path_)),
      created_at(created.value_or(wall_now())),
      expires_at(expires) {
  // Zero marks an expiry that was not given. Created at 1000, the point expires at 87400; with
  // both times 0, as from_dict() may pass them, it expires at 86400, one day after the epoch.
  if (expires_at == 0.0) expires_at = created_at + kLifetimeSeconds;
}

// The comparison is strict: at exactly expires_at the point is still valid.
bool ResumePoint::is_expired(std::optional<double> now) const { return now.value_or(wall_now()) > expires_at; }

Json ResumePoint::to_dict() const {
  Json d = Json::object();
  d["session_id"] = session_id;
  d["agent_path"] = agent_path;
  d["messages_snapshot"] = messages_snapshot;
  d["task_summary"] = task_summary;
  d["last_action"] = last_action;
  d["iteration"] = iteration;
  d["interrupt_count"] = interrupt_count;
  d["created_at"] = created_at;
  d["expires_at"] = expires_at;
  return d;
}

ResumePoint ResumePoint::from_dict(const Json& d) {
  // The conditional yields a temporary Json, and binding it to the const reference keeps it alive
  // until the function returns.
  const Json& src = d.is_object() ? d : Json::object();
  // number_of() hands over a plain number, so a missing created_at arrives as a present 0.0 and
  // the constructor does not replace it with the current time.
  ResumePoint p(platform::json::string_or(src, "session_id"), platform::json::string_or(src, "agent_path"), number_of(src, "created_at"),
                number_of(src, "expires_at"));
  if (auto it = src.find("messages_snapshot"); it != src.end() && it->is_array()) p.messages_snapshot = *it;
  p.task_summary = platform::json::string_or(src, "task_summary");
  p.last_action = platform::json::string_or(src, "last_action");
  p.iteration = static_cast<long long>(number_of(src, "iteration"));
  p.interrupt_count = static_cast<long long>(number_of(src, "interrupt_count"));
  return p;
}

// ---- AgentMessageQueue -------------------------------------------------------------

AgentMessageQueue::AgentMessageQueue(std::string agent_path) : agent_path_(std::move(agent_path)) {}

// The deque remembers the order of arrival, the set answers lookups, and both must hold the same
// ids. The early return keeps an id from entering the deque twice. With 1000 ids stored, the
// oldest 500 go before the new one is added, leaving 501; a forgotten id counts as new again.
void AgentMessageQueue::record_msg_id(const std::string& msg_id) {
  if (recent_set_.count(msg_id)) return;
  if (recent_order_.size() >= kMaxRecentIds) {
    for (std::size_t i = 0; i < kMaxRecentIds / 2 && !recent_order_.empty(); ++i) {
      recent_set_.erase(recent_order_.front());
      recent_order_.pop_front();
    }
  }
  recent_order_.push_back(msg_id);
  recent_set_.insert(msg_id);
}

platform::Task<void> AgentMessageQueue::push(IncomingMessage message) {
  auto guard = co_await mutex_.scoped_lock();
  if (is_duplicate(message.msg_id)) {
    message_queue_log()->debug("[MessageQueue] {} ignoring duplicate message: {}", agent_path_, message.msg_id);
    co_return;
  }
  record_msg_id(message.msg_id);
  // These copies serve the log line below, because the message is moved into the queue first.
  const std::string type = message.msg_type;
  const std::string priority = message.priority;
  const std::string from = message.sender_name.empty() ? message.sender_id : message.sender_name;
  pending_.push_back(std::move(message));
  // Stability keeps arrival order within a rank: with urgent A and normal B waiting, a new urgent
  // C gives A, C, B.
  std::stable_sort(pending_.begin(), pending_.end(), [](const IncomingMessage& a, const IncomingMessage& b) {
    return priority_rank(a.priority) < priority_rank(b.priority);
  });
  new_message_.set();
  message_queue_log()->info("[Message queue] {} received new message: type={}, priority={}, from={}, queue length={}", agent_path_,
              type, priority, from, pending_.size());
}

platform::Task<std::vector<IncomingMessage>> AgentMessageQueue::pop_all() {
  auto guard = co_await mutex_.scoped_lock();
  std::vector<IncomingMessage> out = std::move(pending_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  pending_.clear();
  new_message_.clear();
  co_return out;
}

namespace {
// The owner_only flag counts only for a message without a session. One that names a session is
// matched by that name alone, whatever owner_channel says.
bool readable_in(const IncomingMessage& m, const std::string& session_id, bool owner_channel) {
  if (m.session_id.empty()) return !m.owner_only || owner_channel;
  return m.session_id == session_id;
}
}  // namespace

platform::Task<std::vector<IncomingMessage>> AgentMessageQueue::take_for_session(std::string session_id, bool owner_channel) {
  auto guard = co_await mutex_.scoped_lock();
  std::vector<IncomingMessage> taken;
  std::vector<IncomingMessage> kept;
  // A single pass keeps the relative order in both lists, so what stays behind is still sorted by
  // rank.
  for (auto& m : pending_) (readable_in(m, session_id, owner_channel) ? taken : kept).push_back(std::move(m));
  pending_ = std::move(kept);
  // While messages for other sessions remain, the event stays set; has_pending_for() tells whether
  // a given session has something to read.
  if (pending_.empty()) new_message_.clear();
  co_return taken;
}

bool AgentMessageQueue::has_pending_for(const std::string& session_id, bool owner_channel) const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const IncomingMessage& m) { return readable_in(m, session_id, owner_channel); });
}

// Takes the front message whatever session it names, and gives nullopt on an empty queue.
platform::Task<std::optional<IncomingMessage>> AgentMessageQueue::pop() {
  auto guard = co_await mutex_.scoped_lock();
  if (pending_.empty()) co_return std::nullopt;
  IncomingMessage first = std::move(pending_.front());
  pending_.erase(pending_.begin());
  if (pending_.empty()) new_message_.clear();
  co_return first;
}

std::optional<IncomingMessage> AgentMessageQueue::peek() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front();
}

platform::Task<std::size_t> AgentMessageQueue::drop_session(std::string session_id) {
  auto guard = co_await mutex_.scoped_lock();
  const std::size_t before = pending_.size();
  // An empty session_id drops nothing. The ids of dropped messages stay recorded, so pushing one
  // again soon is still ignored as a duplicate.
  std::erase_if(pending_, [&](const IncomingMessage& m) { return !m.session_id.empty() && m.session_id == session_id; });
  if (pending_.empty()) new_message_.clear();
  co_return before - pending_.size();
}

// Only stores the flag and the decision, replacing an earlier one; pending messages and waiters
// are untouched.
void AgentMessageQueue::set_interrupt(const std::string& decision) {
  interrupt_ = true;
  decision_ = decision;
  message_queue_log()->info("[MessageQueue] {} set interrupt: {}", agent_path_, decision);
}

void AgentMessageQueue::clear_interrupt() {
  interrupt_ = false;
  decision_.reset();
}

void AgentMessageQueue::save_resume_point(ResumePoint point) {
  // Logged before the move below, which takes the strings out of the point.
  message_queue_log()->info("[Resume point] {} Save resume point: session={}, summary={}...", agent_path_, point.session_id,
              platform::text::truncate(point.task_summary, 80));
  resume_point_ = std::move(point);
}

// Without a saved point the answer is yes; with one, counts 0 to 2 allow an interrupt and 3
// refuses it.
bool AgentMessageQueue::can_interrupt() const {
  return !resume_point_ || resume_point_->interrupt_count < MAX_INTERRUPT_COUNT;
}

platform::Task<bool> AgentMessageQueue::wait_for_message(platform::Duration timeout) {
  // Waiting takes nothing from the queue and leaves the event set, so the caller still has to
  // fetch the messages.
  if (new_message_.is_set()) co_return true;
  bool arrived = co_await new_message_.wait_for(timeout);
  co_return arrived;
}

// ---- MessageQueueManager -------------------------------------------------------------

MessageQueueManager::MessageQueueManager(platform::Clock* clock) : clock_(clock ? clock : &platform::system_clock()) {}

double MessageQueueManager::now() const { return platform::time::epoch_seconds(clock_->now()); }

// Every lookup counts as an access and restarts the idle time. A caller may keep the shared
// pointer after the queue leaves the map, but the next lookup of that path then creates a separate
// queue.
std::shared_ptr<AgentMessageQueue> MessageQueueManager::get_queue(const std::string& agent_path) {
  auto& q = queues_[agent_path];
  if (!q) q = std::make_shared<AgentMessageQueue>(agent_path);
  last_access_[agent_path] = now();
  return q;
}

platform::Task<void> MessageQueueManager::push_to_agent(std::string agent_path, IncomingMessage message) {
  // The local shared pointer keeps the queue alive while push() is suspended, even if the manager
  // drops it meanwhile.
  auto queue = get_queue(agent_path);
  co_await queue->push(std::move(message));
}

// Unlike cleanup_idle(), this removes the queue even when messages are pending.
bool MessageQueueManager::remove_queue(const std::string& agent_path) {
  last_access_.erase(agent_path);
  return queues_.erase(agent_path) > 0;
}

std::size_t MessageQueueManager::cleanup_idle(double max_idle_seconds) {
  double limit = max_idle_seconds > 0 ? max_idle_seconds : kDefaultIdleSeconds;
  double current = now();
  std::size_t removed = 0;
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto seen = last_access_.find(it->first);
    double last = seen != last_access_.end() ? seen->second : 0.0;
    // Idle time must exceed the limit: last used at 1000 with the default 3600, a queue stays at
    // 4600 and may go at 4601.
    if (current - last > limit && !it->second->has_pending()) {
      // The access time goes first, because the key it->first dies with the queue's map entry.
      last_access_.erase(it->first);
      it = queues_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) message_queue_log()->debug("MessageQueueManager: cleaned {} idle queues", removed);
  return removed;
}

MessageQueueManager& get_message_queue_manager() {
  return *platform::ProcessView<MessageQueueManager>::required("message queue manager");
}

// Group "7" and path "writer" give "group_7_writer". Broadcasts stamp this name on their messages,
// so take_for_session() must be called with the same string to receive them.
std::string group_member_session(const std::string& group_id, const std::string& agent_path) {
  return "group_" + group_id + "_" + agent_path;
}

std::string decide_interrupt(const IncomingMessage&, const ResumePoint*) {
  return InterruptDecision::QUEUE_AND_CONTINUE;
}

// ---- GroupMessageBus ---------------------------------------------------------------

GroupMessageBus::GroupMessageBus(std::string group_id, MessageQueueManager* manager)
    : group_id_(std::move(group_id)), manager_(manager) {
  // Broadcasting uses the pointer unchecked, so null is refused here. The bus does not own the
  // manager, which must outlive it.
  if (!manager_) throw std::logic_error("a group message bus needs the agents' message queues");
  message_queue_log()->info("[GroupChatBus] Created group message bus: group_id={}", group_id_);
}

void GroupMessageBus::register_member(const std::string& agent_path, const std::string& agent_name) {
  const std::string& shown = agent_name.empty() ? agent_path : agent_name;
  auto it = std::find_if(members_.begin(), members_.end(), [&](const auto& m) { return m.first == agent_path; });
  // Registering a path again only changes its shown name; its position and any finished mark stay.
  if (it != members_.end()) {
    it->second = shown;
  } else {
    members_.emplace_back(agent_path, shown);
  }
  message_queue_log()->info("[GroupChatBus] Registered member: {} ({})", shown, agent_path);
}

std::vector<std::string> GroupMessageBus::active_members() const {
  std::vector<std::string> out;
  for (const auto& [path, name] : members_) {
    if (!finished_.count(path)) out.push_back(path);
  }
  return out;
}

platform::Task<void> GroupMessageBus::broadcast_user_message(std::string content, std::string sender_name) {
  // The targets are copied up front because each push may suspend, and the member list could
  // change during the loop. A member that finishes meanwhile still gets the message.
  std::vector<std::string> targets = active_members();
  std::size_t pushed = 0;
  for (const auto& path : targets) {
    IncomingMessage m = IncomingMessage::make(MessageType::USER_MESSAGE, MessagePriority::URGENT,
                                              "[Group chat, new message] " + sender_name + ": " + content);
    m.sender_id = "user";
    m.sender_name = sender_name;
    m.group_id = group_id_;
    m.session_id = group_member_session(group_id_, path);
    co_await manager_->push_to_agent(path, std::move(m));
    ++pushed;
  }
  message_queue_log()->info("[Group chat bus] Broadcast user message to {} members: {}...", pushed,
              platform::text::truncate(content, 80));
}

// Messages already pushed stay in the agents' queues; only the bus's own member lists are emptied.
void GroupMessageBus::cleanup() {
  members_.clear();
  finished_.clear();
  message_queue_log()->info("[GroupChatBus] Cleaned up group message bus: group_id={}", group_id_);
}

}  // namespace corvane::agents
