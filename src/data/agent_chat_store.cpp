/*
 * Keeps the private messages, reminders, queued wake-ups, conversations and resume points of
 * agents in SQLite tables. The store methods share one MessagesDb: each takes its mutex for the
 * whole call, gives an empty, zero or false result (or does nothing) when there is no open
 * connection, and otherwise runs prepared statements. Rows pass through the read_* helpers into
 * records, which to_json turns into objects. Reading changes no row, so a caller that has handled
 * a reminder, wake-up or resume point must record that with the matching update, cancel or remove
 * call. Database errors go to rethrow_as_store_error with the method's name, except in
 * add_agent_chat, which logs a failed insert and returns an empty id.
 */
#include "data/agent_chat_store.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "core/utils.hpp"
#include "data/store_error.hpp"
#include "platform/logger.hpp"
#include "platform/sqlite.hpp"
#include "platform/text.hpp"

namespace corvane::data {

namespace {

// Passed with the method name to rethrow_as_store_error by the catch blocks below.
constexpr std::string_view kAgentChatStoreName = "message database";

// A function rather than a global, so the logger is looked up when a message is written and not
// during static initialization.
std::shared_ptr<spdlog::logger> agent_chat_log() { return platform::get_logger("corvane.groups"); }

// Added to db_->now() to get expires_at, so it is in the unit of that clock. A point saved at 1000
// expires at 87400.
constexpr double kResumePointLifetime = 86400.0;

using platform::sqlite::text_column;

// read_chat takes these columns by position, so a change to the order here must be made there too.
// The text ends before any WHERE, and callers append their own conditions.
const char* const kChatColumns =
    "SELECT id, from_agent, from_name, to_agent, to_name, content, timestamp, conversation_id, round, files "
    "FROM agent_chat";

// Expects a statement that has just stepped onto a row selected with kChatColumns.
AgentChatRecord read_chat(SQLite::Statement& q) {
  AgentChatRecord r;
  r.id = text_column(q, 0);
  r.from_agent = text_column(q, 1);
  r.from_name = text_column(q, 2);
  r.to_agent = text_column(q, 3);
  r.to_name = text_column(q, 4);
  r.content = text_column(q, 5);
  r.timestamp = q.getColumn(6).getDouble();
  r.conversation_id = text_column(q, 7);
  // A NULL round counts as the first round. Without the test getInt64 would turn NULL into 0.
  r.round = q.getColumn(8).isNull() ? 1 : q.getColumn(8).getInt64();
  r.files = text_column(q, 9);
  return r;
}

// Shared by the pending and the due query, so both fill a ReminderRecord alike. The positions must
// match the indexes in read_reminder.
const char* const kReminderColumns =
    "SELECT id, agent_id, trigger_at, reason, check_private_chat, with_agent, status, created_at, conversation_id, "
    "set_by FROM scheduled_reminders";

ReminderRecord read_reminder(SQLite::Statement& q) {
  ReminderRecord r;
  r.id = text_column(q, 0);
  r.agent_id = text_column(q, 1);
  r.trigger_at = q.getColumn(2).getDouble();
  r.reason = text_column(q, 3);
  // A NULL flag reads as true, so a row without a value still asks for the private chat check;
  // only a stored 0 turns it off.
  r.check_private_chat = q.getColumn(4).isNull() || q.getColumn(4).getInt64() != 0;
  r.with_agent = text_column(q, 5);
  r.status = text_column(q, 6);
  r.created_at = q.getColumn(7).getDouble();
  r.conversation_id = text_column(q, 8);
  r.set_by = text_column(q, 9);
  return r;
}

// The positions must match the indexes in read_conversation, which serves the lookups by id, by
// agent pair and by active status.
const char* const kConversationColumns =
    "SELECT conversation_id, initiator_agent, target_agent, status, created_at, last_activity, summary, "
    "pending_for_agent, round_count FROM conversation_tracker";

ConversationRecord read_conversation(SQLite::Statement& q) {
  ConversationRecord r;
  r.conversation_id = text_column(q, 0);
  r.initiator_agent = text_column(q, 1);
  r.target_agent = text_column(q, 2);
  r.status = text_column(q, 3);
  r.created_at = q.getColumn(4).getDouble();
  r.last_activity = q.getColumn(5).getDouble();
  r.summary = text_column(q, 6);
  r.pending_for_agent = text_column(q, 7);
  r.round_count = q.getColumn(8).isNull() ? 0 : q.getColumn(8).getInt64();
  return r;
}

// Its column list stands in get_resume_point rather than in a shared constant, so the indexes 0 to
// 10 here must follow that SELECT.
ResumePoint read_resume_point(SQLite::Statement& q) {
  ResumePoint r;
  r.id = q.getColumn(0).getInt64();
  r.agent_path = text_column(q, 1);
  r.session_id = text_column(q, 2);
  r.messages_snapshot = text_column(q, 3);
  r.task_summary = text_column(q, 4);
  r.last_action = text_column(q, 5);
  r.iteration = q.getColumn(6).isNull() ? 0 : q.getColumn(6).getInt64();
  r.interrupt_count = q.getColumn(7).isNull() ? 0 : q.getColumn(7).getInt64();
  r.status = text_column(q, 8);
  r.created_at = q.getColumn(9).getDouble();
  r.expires_at = q.getColumn(10).getDouble();
  return r;
}

}  // namespace

// The files value goes out as the stored string; it is not parsed into a JSON array.
Json AgentChatRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["from_agent"] = from_agent;
  j["from_name"] = from_name;
  j["to_agent"] = to_agent;
  j["to_name"] = to_name;
  j["content"] = content;
  j["timestamp"] = timestamp;
  j["conversation_id"] = conversation_id;
  j["round"] = round;
  j["files"] = files;
  return j;
}

// The keys cnt and last_ts are the column aliases used in get_agent_chat_pairs. Names and
// direction describe the newest message of the pair.
Json AgentChatPair::to_json() const {
  Json j = Json::object();
  j["from_agent"] = from_agent;
  j["from_name"] = from_name;
  j["to_agent"] = to_agent;
  j["to_name"] = to_name;
  j["cnt"] = cnt;
  j["last_ts"] = last_ts;
  return j;
}

Json ReminderRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["agent_id"] = agent_id;
  j["trigger_at"] = trigger_at;
  j["reason"] = reason;
  // Written as the number 1 or 0, the form add_reminder stores in the table, and not as a JSON
  // boolean.
  j["check_private_chat"] = check_private_chat ? 1 : 0;
  j["with_agent"] = with_agent;
  j["status"] = status;
  j["created_at"] = created_at;
  j["conversation_id"] = conversation_id;
  j["set_by"] = set_by;
  return j;
}

Json ConversationRecord::to_json() const {
  Json j = Json::object();
  j["conversation_id"] = conversation_id;
  j["initiator_agent"] = initiator_agent;
  j["target_agent"] = target_agent;
  j["status"] = status;
  j["created_at"] = created_at;
  j["last_activity"] = last_activity;
  j["summary"] = summary;
  j["pending_for_agent"] = pending_for_agent;
  j["round_count"] = round_count;
  return j;
}

// messages_snapshot is emitted as one string, so a reader that needs its structure has to parse it
// separately.
Json ResumePoint::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["agent_path"] = agent_path;
  j["session_id"] = session_id;
  j["messages_snapshot"] = messages_snapshot;
  j["task_summary"] = task_summary;
  j["last_action"] = last_action;
  j["iteration"] = iteration;
  j["interrupt_count"] = interrupt_count;
  j["status"] = status;
  j["created_at"] = created_at;
  j["expires_at"] = expires_at;
  return j;
}

// Shares ownership of the database object, which must not be null: the methods dereference db_
// without a test. A MessagesDb whose own connection is null is allowed and handled in each method.
AgentChatStore::AgentChatStore(std::shared_ptr<MessagesDb> db) : db_(std::move(db)) {}

// ---- private messages ---------------------------------------------------------

std::string AgentChatStore::add_agent_chat(const std::string& from_agent, const std::string& from_name,
                                           const std::string& to_agent, const std::string& to_name,
                                           const std::string& content, const std::string& files) {
  // Logged before the mutex and the connection check, so an attempt leaves a trace even when
  // nothing is stored. Message and file list are cut through slice to keep the line short.
  agent_chat_log()->info("[Private chat save] {} -> {}: {} (files: {})", from_agent, to_agent,
                         platform::text::slice(content, 0, 50),
                         files.empty() ? std::string("none") : platform::text::slice(files, 0, 50));
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) {
    agent_chat_log()->warn("[Private chat save] Database connection not initialized, cannot save");
    return "";
  }
  // The handler sits inside the method, so a failed insert does not throw. The empty string is the
  // only sign of failure, and the caller must test the returned id before treating the message as
  // saved.
  try {
    const std::string id = uuid_hex_prefix(16);
    // conversation_id and round are not in the column list, so new rows get whatever the table
    // defines as their defaults; read_chat copes with a NULL round.
    SQLite::Statement q(*db_->db_,
                        "INSERT INTO agent_chat (id, from_agent, from_name, to_agent, to_name, content, timestamp, files) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, id);
    q.bind(2, from_agent);
    q.bind(3, from_name);
    q.bind(4, to_agent);
    q.bind(5, to_name);
    q.bind(6, content);
    q.bind(7, db_->now());
    q.bind(8, files);
    q.exec();
    return id;
  } catch (const std::exception& e) {
    agent_chat_log()->error("[Private chat save] INSERT failed: {}", e.what());
    return "";
  }
}

// Returns messages newest first. With both agents given it selects their exchange in both
// directions, with one given everything that agent sent or received, and with neither given all
// messages. A caller that wants reading order has to reverse the result.
std::vector<AgentChatRecord> AgentChatStore::get_agent_chats(const std::string& from_agent,
                                                             const std::string& to_agent, std::int64_t limit,
                                                             double after_timestamp) try {
  std::vector<AgentChatRecord> out;
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return out;
  // The always-true condition lets each optional filter be appended with AND, whether or not
  // another came before it.
  std::string sql = std::string(kChatColumns) + " WHERE 1=1";
  std::vector<std::string> binds;
  if (!from_agent.empty() && !to_agent.empty()) {
    sql += " AND ((from_agent = ? AND to_agent = ?) OR (from_agent = ? AND to_agent = ?))";
    // The order follows the placeholders: for agents a and b the values are a, b, b, a, which
    // match a to b or b to a.
    binds = {from_agent, to_agent, to_agent, from_agent};
  } else if (!from_agent.empty() || !to_agent.empty()) {
    const std::string& one = from_agent.empty() ? to_agent : from_agent;
    sql += " AND (from_agent = ? OR to_agent = ?)";
    binds = {one, one};
  }
  // The comparison is strict, so passing the timestamp of the last message seen does not return
  // that message again. Zero or a negative value switches the filter off.
  if (after_timestamp > 0) sql += " AND timestamp > ?";
  // rowid settles the order of messages with equal timestamps, so the limit cuts at a stable
  // place. SQLite reads a negative limit as no limit, and 0 gives no rows.
  sql += " ORDER BY timestamp DESC, rowid DESC LIMIT ?";
  SQLite::Statement q(*db_->db_, sql);
  // Placeholders are numbered in the order the text was built. With two agents and a timestamp the
  // agents take 1 to 4, the timestamp 5 and the limit 6; with one agent and no timestamp the limit
  // is 3. The tests here must mirror those above.
  int i = 1;
  for (const auto& b : binds) q.bind(i++, b);
  if (after_timestamp > 0) q.bind(i++, after_timestamp);
  q.bind(i, static_cast<int64_t>(limit));
  while (q.executeStep()) out.push_back(read_chat(q));
  return out;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "get_agent_chats");
}

// Groups both directions of an exchange into one entry. MIN and MAX with two arguments are scalar
// functions that sort the two ids, so a to b and b to a share the key (a, b): three messages one
// way and two back give one pair with cnt 5.
std::vector<AgentChatPair> AgentChatStore::get_agent_chat_pairs() try {
  std::vector<AgentChatPair> out;
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return out;
  // With a single MAX() aggregate SQLite takes the bare columns from the row
  // holding the maximum, so each pair shows its newest message's direction.
  SQLite::Statement q(*db_->db_,
                      "SELECT from_agent, from_name, to_agent, to_name, COUNT(*) AS cnt, MAX(timestamp) AS last_ts "
                      "FROM agent_chat GROUP BY MIN(from_agent, to_agent), MAX(from_agent, to_agent) "
                      "ORDER BY last_ts DESC");
  while (q.executeStep()) {
    AgentChatPair p;
    p.from_agent = text_column(q, 0);
    p.from_name = text_column(q, 1);
    p.to_agent = text_column(q, 2);
    p.to_name = text_column(q, 3);
    p.cnt = q.getColumn(4).getInt64();
    p.last_ts = q.getColumn(5).getDouble();
    out.push_back(std::move(p));
  }
  return out;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "get_agent_chat_pairs");
}

std::int64_t AgentChatStore::clear_agent_chats() try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return 0;
  // exec returns the number of rows changed, so the caller learns how many messages were deleted.
  return db_->db_->exec("DELETE FROM agent_chat");
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "clear_agent_chats");
}

// ---- reminders --------------------------------------------------------------------

std::string AgentChatStore::add_reminder(const std::string& agent_id, double trigger_at, const std::string& reason,
                                         bool check_private_chat, const std::string& with_agent,
                                         const std::string& conversation_id, const std::string& set_by) try {
  // trigger_at is stored unchecked; a time already past makes the reminder due at the next
  // get_due_reminders call. Returns the new id, or an empty string without a connection.
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return "";
  const std::string id = core::generate_id();
  SQLite::Statement q(*db_->db_,
                      "INSERT INTO scheduled_reminders (id, agent_id, trigger_at, reason, check_private_chat, "
                      "with_agent, status, created_at, conversation_id, set_by) "
                      "VALUES (?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?)");
  q.bind(1, id);
  q.bind(2, agent_id);
  q.bind(3, trigger_at);
  q.bind(4, reason);
  q.bind(5, check_private_chat ? 1 : 0);
  q.bind(6, with_agent);
  q.bind(7, db_->now());
  q.bind(8, conversation_id);
  q.bind(9, set_by);
  q.exec();
  agent_chat_log()->info("[Reminder] Reminder added: agent={}, trigger_at={} ({})", agent_id, trigger_at,
                         platform::text::slice(reason, 0, 50));
  return id;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "add_reminder");
}

// Lists waiting reminders, earliest trigger first, including those whose time has not come. An
// empty agent_id means all agents.
std::vector<ReminderRecord> AgentChatStore::get_pending_reminders(const std::string& agent_id) try {
  std::vector<ReminderRecord> out;
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return out;
  std::string sql = std::string(kReminderColumns) + " WHERE status = 'pending'";
  if (!agent_id.empty()) sql += " AND agent_id = ?";
  sql += " ORDER BY trigger_at ASC";
  SQLite::Statement q(*db_->db_, sql);
  if (!agent_id.empty()) q.bind(1, agent_id);
  while (q.executeStep()) out.push_back(read_reminder(q));
  return out;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "get_pending_reminders");
}

// Queues a wake-up that stays in the table until its id is passed to remove_pending_wakeups, so it
// is still there if the process ends before it is handled.
std::string AgentChatStore::add_pending_wakeup(const std::string& from_agent, const std::string& to_agent,
                                               const std::string& text, const std::string& origin) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return "";
  const std::string id = core::generate_id("wake");
  SQLite::Statement q(*db_->db_,
                      "INSERT INTO pending_wakeups (id, from_agent, to_agent, text, origin, created_at) "
                      "VALUES (?, ?, ?, ?, ?, ?)");
  q.bind(1, id);
  q.bind(2, from_agent);
  q.bind(3, to_agent);
  q.bind(4, text);
  q.bind(5, origin);
  q.bind(6, db_->now());
  q.exec();
  return id;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "add_pending_wakeup");
}

std::vector<PendingWakeup> AgentChatStore::get_pending_wakeups() try {
  std::vector<PendingWakeup> out;
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return out;
  // Oldest first, with rowid keeping insertion order among entries created at the same time.
  SQLite::Statement q(*db_->db_,
                      "SELECT id, from_agent, to_agent, text, origin, created_at FROM pending_wakeups "
                      "ORDER BY created_at, rowid");
  while (q.executeStep()) {
    PendingWakeup w;
    w.id = text_column(q, 0);
    w.from_agent = text_column(q, 1);
    w.to_agent = text_column(q, 2);
    w.text = text_column(q, 3);
    w.origin = text_column(q, 4);
    w.created_at = q.getColumn(5).getDouble();
    out.push_back(std::move(w));
  }
  return out;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "get_pending_wakeups");
}

// Deletes handled wake-ups by id, so entries queued since the caller's read survive. Ids not in
// the table are ignored.
void AgentChatStore::remove_pending_wakeups(const std::vector<std::string>& ids) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_ || ids.empty()) return;
  // Makes the deletions all or nothing: if one throws, the transaction's destructor rolls back the
  // earlier ones because commit was not reached.
  SQLite::Transaction tx(*db_->db_);
  SQLite::Statement q(*db_->db_, "DELETE FROM pending_wakeups WHERE id = ?");
  for (const auto& id : ids) {
    q.bind(1, id);
    q.exec();
    // SQLite refuses to bind to a statement that has been stepped and not reset, so without this
    // the second id would fail.
    q.reset();
  }
  tx.commit();
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "remove_pending_wakeups");
}

// A reminder is due once trigger_at equals or precedes the current time. It comes back on each
// call until its status leaves 'pending', so the caller must update it to avoid handling it twice.
// The query sets no order.
std::vector<ReminderRecord> AgentChatStore::get_due_reminders() try {
  std::vector<ReminderRecord> out;
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return out;
  SQLite::Statement q(*db_->db_, std::string(kReminderColumns) + " WHERE status = 'pending' AND trigger_at <= ?");
  q.bind(1, db_->now());
  while (q.executeStep()) out.push_back(read_reminder(q));
  return out;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "get_due_reminders");
}

// Overwrites the status whatever it was before, unlike cancel_reminder, and an unknown id changes
// nothing without an error.
void AgentChatStore::update_reminder_status(const std::string& reminder_id, const std::string& status) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return;
  SQLite::Statement q(*db_->db_, "UPDATE scheduled_reminders SET status = ? WHERE id = ?");
  q.bind(1, status);
  q.bind(2, reminder_id);
  q.exec();
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "update_reminder_status");
}

// An empty agent_id is not a wildcard here, as it is in get_pending_reminders; it counts only rows
// whose agent_id is empty.
std::int64_t AgentChatStore::count_pending_reminders(const std::string& agent_id) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return 0;
  SQLite::Statement q(*db_->db_, "SELECT COUNT(*) FROM scheduled_reminders WHERE agent_id = ? AND status = 'pending'");
  q.bind(1, agent_id);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "count_pending_reminders");
}

bool AgentChatStore::cancel_reminder(const std::string& reminder_id, const std::string& agent_id) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return false;
  // Only a reminder still waiting can be cancelled: one that fired or failed
  // keeps its outcome, and the answer does not claim a cancellation.
  std::string sql = "UPDATE scheduled_reminders SET status = 'cancelled' WHERE id = ? AND status = 'pending'";
  // With an agent given, only that agent's own reminder can be cancelled; an empty id drops this
  // restriction.
  if (!agent_id.empty()) sql += " AND agent_id = ?";
  SQLite::Statement q(*db_->db_, sql);
  q.bind(1, reminder_id);
  if (!agent_id.empty()) q.bind(2, agent_id);
  // False covers an unknown id, another agent's reminder and one no longer pending, without
  // telling them apart.
  return q.exec() > 0;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "cancel_reminder");
}

// ---- conversations ---------------------------------------------------------------

std::string AgentChatStore::create_conversation(const std::string& initiator_agent, const std::string& target_agent,
                                                const std::string& pending_for_agent) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return "";
  const std::string id = core::generate_id("conv");
  // Read once, so created_at and last_activity start out equal.
  const double now = db_->now();
  SQLite::Statement q(*db_->db_,
                      "INSERT INTO conversation_tracker (conversation_id, initiator_agent, target_agent, status, "
                      "created_at, last_activity, summary, pending_for_agent, round_count) "
                      "VALUES (?, ?, ?, 'active', ?, ?, '', ?, 0)");
  q.bind(1, id);
  q.bind(2, initiator_agent);
  q.bind(3, target_agent);
  q.bind(4, now);
  q.bind(5, now);
  q.bind(6, pending_for_agent);
  q.exec();
  return id;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "create_conversation");
}

// Finds a conversation whatever its status; nullopt means either no such id or no connection.
std::optional<ConversationRecord> AgentChatStore::get_conversation(const std::string& conversation_id) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return std::nullopt;
  SQLite::Statement q(*db_->db_, std::string(kConversationColumns) + " WHERE conversation_id = ?");
  q.bind(1, conversation_id);
  if (q.executeStep()) return read_conversation(q);
  return std::nullopt;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "get_conversation");
}

// Writes only the fields that are set in the update and leaves the others as they are.
// last_activity is written each time, so an empty update just moves the conversation up in the
// lists ordered by activity.
void AgentChatStore::update_conversation(const std::string& conversation_id, const ConversationUpdate& update) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return;
  // Column names come from this list only, never from the caller.
  std::string sql = "UPDATE conversation_tracker SET last_activity = ?";
  if (update.status) sql += ", status = ?";
  if (update.summary) sql += ", summary = ?";
  if (update.pending_for_agent) sql += ", pending_for_agent = ?";
  if (update.round_count) sql += ", round_count = ?";
  sql += " WHERE conversation_id = ?";
  SQLite::Statement q(*db_->db_, sql);
  // The binds repeat the tests above in the same order. With only status and round_count set, the
  // time is 1, status 2, round_count 3 and the id 4. A new field needs its line at the same place
  // in both lists.
  int i = 1;
  q.bind(i++, db_->now());
  if (update.status) q.bind(i++, *update.status);
  // The test is for presence, so an optional holding an empty string clears the stored summary.
  if (update.summary) q.bind(i++, *update.summary);
  if (update.pending_for_agent) q.bind(i++, *update.pending_for_agent);
  if (update.round_count) q.bind(i++, static_cast<int64_t>(*update.round_count));
  q.bind(i, conversation_id);
  q.exec();
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "update_conversation");
}

// Lists active conversations, most recently used first. An agent matches as initiator or as
// target, and an empty agent_id lists them all.
std::vector<ConversationRecord> AgentChatStore::get_active_conversations(const std::string& agent_id) try {
  std::vector<ConversationRecord> out;
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return out;
  std::string sql = std::string(kConversationColumns) + " WHERE status = 'active'";
  if (!agent_id.empty()) sql += " AND (initiator_agent = ? OR target_agent = ?)";
  sql += " ORDER BY last_activity DESC";
  SQLite::Statement q(*db_->db_, sql);
  if (!agent_id.empty()) {
    q.bind(1, agent_id);
    q.bind(2, agent_id);
  }
  while (q.executeStep()) out.push_back(read_conversation(q));
  return out;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "get_active_conversations");
}

// The order of the two agents does not matter, since either may have started the conversation.
// When several have the requested status, the one with the latest activity wins.
std::optional<ConversationRecord> AgentChatStore::get_conversation_by_agents(const std::string& agent_a,
                                                                            const std::string& agent_b,
                                                                            const std::string& status) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return std::nullopt;
  SQLite::Statement q(*db_->db_, std::string(kConversationColumns) +
                                     " WHERE ((initiator_agent = ? AND target_agent = ?) OR "
                                     "(initiator_agent = ? AND target_agent = ?)) AND status = ? "
                                     "ORDER BY last_activity DESC LIMIT 1");
  q.bind(1, agent_a);
  q.bind(2, agent_b);
  q.bind(3, agent_b);
  q.bind(4, agent_a);
  q.bind(5, status);
  if (q.executeStep()) return read_conversation(q);
  return std::nullopt;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "get_conversation_by_agents");
}

// ---- resume points ------------------------------------------------------------------

std::int64_t AgentChatStore::save_resume_point(const std::string& agent_path, const std::string& session_id,
                                               const std::string& messages_snapshot, const std::string& task_summary,
                                               const std::string& last_action, std::int64_t iteration,
                                               std::int64_t interrupt_count) try {
  // Replaces the paused point of agent_path by a new one, so each path has at most one paused row
  // after a save. Returns the new row's id, or 0 without a connection.
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return 0;
  // The UPDATE and INSERT must succeed together, or a failed insert would leave the path with no
  // paused point. IMMEDIATE takes SQLite's write lock at the start, so contention with another
  // connection shows before any row changes.
  SQLite::Transaction tx(*db_->db_, SQLite::TransactionBehavior::IMMEDIATE);
  {
    // Here 'expired' marks a point replaced by a newer one, whatever its expires_at says.
    SQLite::Statement q(*db_->db_,
                        "UPDATE agent_resume_points SET status = 'expired' WHERE agent_path = ? AND status = 'paused'");
    q.bind(1, agent_path);
    q.exec();
  }
  const double now = db_->now();
  SQLite::Statement q(*db_->db_,
                      "INSERT INTO agent_resume_points (agent_path, session_id, messages_snapshot, task_summary, "
                      "last_action, iteration, interrupt_count, status, created_at, expires_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, 'paused', ?, ?)");
  q.bind(1, agent_path);
  q.bind(2, session_id);
  q.bind(3, messages_snapshot);
  q.bind(4, task_summary);
  q.bind(5, last_action);
  q.bind(6, static_cast<int64_t>(iteration));
  q.bind(7, static_cast<int64_t>(interrupt_count));
  q.bind(8, now);
  q.bind(9, now + kResumePointLifetime);
  q.exec();
  // The last row id belongs to the connection, so it is read while the mutex is held, before
  // another insert through this store can change it.
  const std::int64_t id = db_->db_->getLastInsertRowid();
  tx.commit();
  return id;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "save_resume_point");
}

// Returns the newest point with the given status, with id deciding between equal creation times.
// expires_at is not part of the condition; a paused point past that time is found until
// cleanup_expired_resume_points deletes it.
std::optional<ResumePoint> AgentChatStore::get_resume_point(const std::string& agent_path, const std::string& status) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return std::nullopt;
  SQLite::Statement q(*db_->db_,
                      "SELECT id, agent_path, session_id, messages_snapshot, task_summary, last_action, iteration, "
                      "interrupt_count, status, created_at, expires_at FROM agent_resume_points "
                      "WHERE agent_path = ? AND status = ? ORDER BY created_at DESC, id DESC LIMIT 1");
  q.bind(1, agent_path);
  q.bind(2, status);
  if (q.executeStep()) return read_resume_point(q);
  return std::nullopt;
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "get_resume_point");
}

// Moves the paused point of a path to another status. Once it has left 'paused', further calls
// find no row and do nothing, so a recorded outcome is not overwritten.
void AgentChatStore::update_resume_point_status(const std::string& agent_path, const std::string& status) try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return;
  SQLite::Statement q(*db_->db_,
                      "UPDATE agent_resume_points SET status = ? WHERE agent_path = ? AND status = 'paused'");
  q.bind(1, status);
  q.bind(2, agent_path);
  q.exec();
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "update_resume_point_status");
}

// Deletes paused points only; rows with any other status stay in the table. The comparison is
// strict, so a point with expires_at 87400 survives a cleanup at exactly 87400 and goes at the
// next later one.
void AgentChatStore::cleanup_expired_resume_points() try {
  std::lock_guard lock(db_->mu_);
  if (!db_->db_) return;
  SQLite::Statement q(*db_->db_, "DELETE FROM agent_resume_points WHERE status = 'paused' AND expires_at < ?");
  q.bind(1, db_->now());
  q.exec();
} catch (...) {
  rethrow_as_store_error(kAgentChatStoreName, "cleanup_expired_resume_points");
}

}  // namespace corvane::data
