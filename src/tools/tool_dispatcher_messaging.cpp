// The tools agents of one instance talk to each other with: private messages
// (with attachments and an optional wait for the reply), reminders, the inbox
// and ending a conversation. Everything lives in the group store's message
// database, opened for each call and closed before it returns; every read and
// write of it (and of the agent registry and the uploads store) runs on the
// worker pool, never on the event loop. Storing a
// message does not make the target answer: the wake-up goes through the
// private-message callback, batched per (sender, target) pair for 30 s.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "core/config.hpp"
#include "core/one_line.hpp"
#include "core/utils.hpp"
#include "data/agent_chat_store.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "tools/file_rule.hpp"
#include "tools/office/office_common.hpp"
#include "tools/skill.hpp"
#include "tools/starter_reach.hpp"
#include "tools/tool_dispatcher.hpp"
#include "tools/tool_params.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {

struct PrivateMessageBatches {
  struct Batch {
    std::vector<std::string> messages;
    // The agents whose input the sender's turns took while it wrote them.
    TurnStarters origin;
    // The stored wake-ups the batch delivers (PendingWakeup ids).
    std::vector<std::string> wakeup_ids;
    platform::Clock::SteadyTime time;
    std::uint64_t serial = 0;
    // What the senders waiting for a reply learn of its delivery.
    std::shared_ptr<PrivateWakeOutcome> outcome = std::make_shared<PrivateWakeOutcome>();
  };
  std::map<std::pair<std::string, std::string>, Batch> open;
  std::uint64_t next_serial = 0;
};

std::shared_ptr<PrivateMessageBatches> make_private_message_batches() {
  return std::make_shared<PrivateMessageBatches>();
}

namespace {

namespace text = platform::text;

std::shared_ptr<spdlog::logger> messaging_log() { return platform::get_logger("corvane.tool_dispatcher"); }

constexpr auto kBatchWindow = std::chrono::seconds(30);
constexpr const char* kBatchSeparator = "\n\n---\n\n";
constexpr std::int64_t kMaxWaitSeconds = 120;
constexpr std::int64_t kMaxPendingReminders = 5;
constexpr double kInboxWindowSeconds = 7200.0;

// One call's handle on the message database; closed however the call ends.
struct MessagingStore {
  MessagingStore(const std::filesystem::path& data_dir, platform::Clock* clock)
      : db(std::make_shared<data::MessagesDb>(data::messages_db_path(data_dir), clock)), store(db) {
    db->open();
  }
  ~MessagingStore() { db->close(); }
  std::shared_ptr<data::MessagesDb> db;
  data::AgentChatStore store;
};

std::string messaging_arg(const Json& params, const char* key) { return text::strip(tool_params::text(params, key)); }

// Why an argument that names an agent cannot be read: given, it is the
// agent's ID or name as text; a number, flag, list or object names no agent
// and is refused rather than read as its JSON text.
std::optional<std::string> messaging_agent_arg_refusal(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || it->is_null() || it->is_string()) return std::nullopt;
  return std::string(key) + " must be the agent's ID or name as text (such as \"3\"), not " +
         (it->is_number() ? "a number" : it->is_boolean() ? "true or false" : it->is_array() ? "a list" : "an object");
}

// Every private-chat tool reads or changes messages between agents: the
// calling agent needs the local communication right.
constexpr const char* kNoLocalComm =
    "[Permission] Current Agent has no local communication permission, cannot private chat with other Agents";

// Clock times the agents read are in the configured zone, as the log's are.
std::string messaging_clock_text(double epoch) {
  return core::format_config_time(platform::time::from_epoch_seconds(epoch), "%H:%M:%S");
}

// Where the wake-ups a batch delivers are kept until they are done with.
struct StoredWakeups {
  std::filesystem::path data_dir;
  platform::Clock* clock = nullptr;
  std::vector<std::string> ids;
};

// Forgets stored wake-ups whose receiver's turn was decided (run, or passed
// over as the receiver could not take it). Blocks: runs on the worker pool.
void forget_wakeups(const StoredWakeups& stored) {
  if (stored.ids.empty()) return;
  try {
    MessagingStore ms(stored.data_dir, stored.clock);
    ms.store.remove_pending_wakeups(stored.ids);
  } catch (const std::exception& e) {
    messaging_log()->warn("Delivered private-message wake-ups not marked done: {}", e.what());
  }
}

platform::Task<void> deliver_private_batch(PrivateMessageCallback callback, std::string from_agent,
                                           std::string to_agent, std::string joined, TurnStarters origin,
                                           StoredWakeups stored, std::shared_ptr<PrivateWakeOutcome> outcome) {
  try {
    std::string dropped =
        co_await callback(std::move(from_agent), std::move(to_agent), std::move(joined), std::move(origin));
    if (!dropped.empty() && outcome) outcome->not_delivered = std::move(dropped);
  } catch (const std::exception& e) {
    // A stop ends the wake-up before its turn is done: it stays stored, and
    // the next start wakes the receiver.
    if (platform::is_operation_aborted(std::current_exception())) throw;
    messaging_log()->debug("Private message wake-up failed: {}", e.what());
  }
  auto forget = [&stored] { forget_wakeups(stored); };
  co_await platform::offload(forget);
}

platform::Task<void> private_batch_timer(std::shared_ptr<PrivateMessageBatches> batches, platform::Clock* clock,
                                         PrivateMessageCallback callback, std::string from_agent,
                                         std::string to_agent, std::uint64_t serial, std::filesystem::path data_dir) {
  co_await clock->sleep_for(std::chrono::duration_cast<platform::Duration>(kBatchWindow));
  auto it = batches->open.find(std::make_pair(from_agent, to_agent));
  if (it == batches->open.end() || it->second.serial != serial) co_return;
  // Out of the state before the callback runs, so a message sent meanwhile opens a new batch.
  std::vector<std::string> messages = std::move(it->second.messages);
  TurnStarters origin = std::move(it->second.origin);
  StoredWakeups stored{std::move(data_dir), clock, std::move(it->second.wakeup_ids)};
  std::shared_ptr<PrivateWakeOutcome> outcome = std::move(it->second.outcome);
  batches->open.erase(it);
  messaging_log()->info("Timer sending batch messages: {} messages", messages.size());
  co_await deliver_private_batch(std::move(callback), std::move(from_agent), std::move(to_agent),
                                 text::join(messages, kBatchSeparator), std::move(origin), std::move(stored),
                                 std::move(outcome));
}

struct ResolvedAgent {
  std::string path;
  std::string name;
};

// ---- steps of send_private_message -------------------------------------------------

// The arguments of one send, read and clamped.
struct PrivateMessageArgs {
  std::string sender;
  std::string target;
  std::string message;
  std::int64_t wait_timeout = 0;  // seconds, 0..kMaxWaitSeconds
  std::vector<std::string> file_paths;
  // When set, one per path: the file already opened and judged (it is copied
  // from its descriptor), or why it could not be opened.
  std::vector<OpenedFilePtr> opened_files;
  std::vector<std::string> open_errors;
  // The sender's conversation, recorded with the attachments.
  std::string session_id;
  // Why an argument naming an agent cannot be read.
  std::optional<std::string> unreadable;
};

PrivateMessageArgs read_private_message_args(const ToolCall& call) {
  const Json& params = call.params;
  PrivateMessageArgs args;
  args.sender = call.agent_id.empty() ? std::string("unknown") : call.agent_id;
  args.target = messaging_arg(params, "target_agent");
  args.unreadable = messaging_agent_arg_refusal(params, "target_agent");
  args.message = messaging_arg(params, "message");
  args.wait_timeout = std::clamp<std::int64_t>(tool_params::whole_number(params, "wait_timeout", 45), 0, kMaxWaitSeconds);
  args.session_id = call.request.session_id;
  if (params.contains("file_paths")) {
    const Json& fp = params["file_paths"];
    if (fp.is_array()) {
      for (const auto& item : fp)
        if (!item.is_null())
          args.file_paths.push_back(item.is_string() ? item.get<std::string>() : platform::json::dumps(item));
    } else if (fp.is_string() && !text::strip(fp.get<std::string>()).empty()) {
      args.file_paths.push_back(fp.get<std::string>());
    }
  }
  return args;
}

// Why the send is refused (missing arguments, then the caller's rights); nothing when it may go ahead.
std::optional<std::string> private_message_refusal(const ToolDispatcher& dispatcher, const ToolCall& call,
                                                   const PrivateMessageArgs& args) {
  if (args.unreadable) return *args.unreadable;
  if (args.target.empty()) return "Missing target_agent parameter (target Agent ID or name)";
  if (args.message.empty() && args.file_paths.empty())
    return "Missing message parameter (message content), and no files attached";
  if (!dispatcher.permitted(call, "local_comm")) return kNoLocalComm;
  // Attaching copies a file out of the sender's reach into the shared uploads store:
  // the sender must be allowed to read files.
  if (!args.file_paths.empty() && !dispatcher.permitted(call, "file_read"))
    return "[Permission] Current Agent has no file read permission, cannot attach files to private messages";
  return std::nullopt;
}

// The enabled agent the text names through the one resolver (a path, a
// number, agent 1's other names, the display name of exactly one agent);
// nothing when none is. An unreadable registry lets the text through as both
// path and name.
// `disabled`: set to the path of an agent that is switched off (then nullopt).
std::optional<ResolvedAgent> resolve_private_target(data::AgentStorage* storage, const std::string& wanted,
                                                    std::string* disabled = nullptr) {
  try {
    if (!storage) throw std::runtime_error("agent registry unavailable");
    const std::optional<std::string> path = data::resolve_agent(storage, wanted, true);
    if (!path) return std::nullopt;
    const auto record = storage->get(*path);
    if (record && !record->enabled && *path != data::kMainAgentPath) {
      if (disabled) *disabled = *path;
      return std::nullopt;
    }
    ResolvedAgent r;
    r.path = *path;
    r.name = record ? core::one_line(record->name) : std::string();
    if (r.name.empty()) r.name = r.path;
    return r;
  } catch (const std::exception& e) {
    messaging_log()->debug("Agent registry unreadable for target resolution: {}", e.what());
    return ResolvedAgent{wanted, wanted};
  }
}

// The sender's name from its record; its path when it has none.
std::string sender_display_name(data::AgentStorage* storage, const std::string& sender) {
  try {
    if (storage)
      // Kept with the message and shown in its headers: one line.
      if (auto rec = storage->get(sender); rec && !core::one_line(rec->name).empty()) return core::one_line(rec->name);
  } catch (const std::exception& e) {
    messaging_log()->debug("Sender record unreadable: {}", e.what());
  }
  return sender;
}

struct PrivateAttachments {
  Json records = Json::array();     // the stored copies, in the given order
  std::vector<std::string> lines;   // one line of the message text per stored copy
  std::vector<std::string> errors;  // what could not be stored, and why
};

// Copies the named files into the uploads store: from their descriptors when
// the caller opened them. Each copy is the sender's, handed to the recipient.
PrivateAttachments attach_private_files(const UploadsStore& uploads, const PrivateMessageArgs& args,
                                        const std::string& recipient) {
  PrivateAttachments files;
  data::UploadRecord owner;
  owner.stored_by = args.sender;
  owner.session_id = args.session_id;
  owner.readers = {recipient};
  const std::vector<std::string>& file_paths = args.file_paths;
  try {
    for (std::size_t i = 0; i < file_paths.size(); ++i) {
      const std::string path = text::strip(file_paths[i], " \t\r\n\"'");
      if (path.empty()) continue;
      const OpenedFilePtr opened = i < args.opened_files.size() ? args.opened_files[i] : nullptr;
      const std::string open_error = i < args.open_errors.size() ? args.open_errors[i] : std::string();
      Json stored;
      if (opened) {
        stored = uploads.store_opened(*opened, path, "Private chat file: " + path, owner);
      } else if (!open_error.empty()) {
        stored = Json{{"success", false}, {"error", open_error}};
      } else {
        stored = Json{{"success", false}, {"error", "File was not checked: " + path}};
      }
      if (platform::json::truthy(stored, "success")) {
        Json rec = Json::object();
        rec["id"] = stored["file_id"];
        rec["name"] = stored["name"];
        rec["type"] = stored["type"];
        rec["size"] = stored["size"];
        rec["description"] = stored["description"];
        rec["stored_path"] = stored["stored_path"];
        rec["source_path"] = stored["_source_path"];
        files.lines.push_back("📎 File: " + platform::json::text_of(rec, "name") +
                              " (ID: " + platform::json::text_of(rec, "id") +
                              ", Size: " + platform::json::text_of(rec, "size") + " bytes)");
        files.records.push_back(std::move(rec));
      } else {
        std::string err = platform::json::text_of(stored, "error");
        files.errors.push_back(path + ": " + (err.empty() ? std::string("Unknown error") : err));
      }
    }
  } catch (const std::exception& e) {
    files.errors.push_back(std::string("File processing exception: ") + e.what());
  }
  return files;
}

// The stored text: the message, followed by the lines of the attached files.
std::string private_message_content(const std::string& message, const std::vector<std::string>& file_lines) {
  if (file_lines.empty()) return message;
  return message.empty() ? "Sent the following files:\n" + text::join(file_lines, "\n")
                         : message + "\n\n" + text::join(file_lines, "\n");
}

// One conversation per pair counts the rounds; a failure costs only the count.
void track_private_conversation(data::AgentChatStore& store, const std::string& sender, const std::string& target_path) {
  try {
    if (auto conv = store.get_conversation_by_agents(sender, target_path)) {
      data::ConversationUpdate up;
      up.round_count = conv->round_count + 1;
      up.pending_for_agent = sender;
      store.update_conversation(conv->conversation_id, up);
    } else {
      store.create_conversation(sender, target_path, sender);
    }
  } catch (const std::exception& e) {
    messaging_log()->debug("Conversation tracking failed: {}", e.what());
  }
}

struct StoredPrivateMessage {
  double send_time = 0.0;
  std::string failure;  // not empty: the message was not stored
};

// Writes the message and counts the round of its conversation. Blocks: runs on the worker pool.
StoredPrivateMessage store_private_message(const std::filesystem::path& data_dir, platform::Clock* clock,
                                           const std::string& sender, const std::string& sender_name,
                                           const ResolvedAgent& target, const std::string& content,
                                           const Json& attachments) {
  StoredPrivateMessage stored;
  try {
    MessagingStore ms(data_dir, clock);
    const std::string files_text = attachments.empty() ? std::string() : platform::json::dumps(attachments, -1, false);
    const std::string id = ms.store.add_agent_chat(sender, sender_name, target.path, target.name, content, files_text);
    if (id.empty()) {
      stored.failure = "Failed to write private message to database";
      return stored;
    }
    stored.send_time = ms.db->now();
    track_private_conversation(ms.store, sender, target.path);
  } catch (const std::exception& e) {
    stored.failure = std::string("Failed to save private chat record: ") + e.what();
  }
  return stored;
}

// Everything a send needs from the stores, gathered on the worker pool: the
// target, the sender's name, the stored attachments and the stored message.
struct PreparedPrivateMessage {
  std::string failure;  // not empty: nothing was sent
  ResolvedAgent target;
  PrivateAttachments files;
  std::string content;
  double send_time = 0.0;
  // Whether the target can be woken by a private message at all.
  bool wakeable = true;
  // The stored wake-up the target is owed; empty: none was stored.
  std::string wakeup_id;
};

PreparedPrivateMessage prepare_private_message(data::AgentStorage* storage, const UploadsStore& uploads,
                                               const std::filesystem::path& data_dir, platform::Clock* clock,
                                               const PrivateMessageArgs& args) {
  PreparedPrivateMessage out;
  std::string disabled;
  const std::optional<ResolvedAgent> target = resolve_private_target(storage, args.target, &disabled);
  if (!target && !disabled.empty()) {
    // A switched-off agent takes no message: the sender hears so at once.
    out.failure = "Agent " + disabled + " is disabled";
    return out;
  }
  if (!target) {
    out.failure = "Target Agent not found: " + args.target + " (please use Agent ID or name)";
    return out;
  }
  if (target->path == args.sender) {
    out.failure = "Cannot send private message to self (self-messaging prevented)";
    return out;
  }
  out.target = *target;
  const std::string sender_name = sender_display_name(storage, args.sender);
  out.files = attach_private_files(uploads, args, out.target.path);
  out.content = private_message_content(args.message, out.files.lines);
  StoredPrivateMessage stored =
      store_private_message(data_dir, clock, args.sender, sender_name, out.target, out.content, out.files.records);
  out.failure = std::move(stored.failure);
  out.send_time = stored.send_time;
  return out;
}

// The text the target wakes up with: the message and a line per attached file.
std::string private_wake_text(const std::string& content, const Json& attachments) {
  std::string wake = content;
  if (!attachments.empty()) {
    std::vector<std::string> lines;
    for (const auto& a : attachments)
      lines.push_back("📎 " + platform::json::text_of(a, "name") + " (" + platform::json::text_of(a, "type") + ", " +
                      platform::json::text_of(a, "size") + " bytes)");
    wake += "\n\n" + text::join(lines, "\n\n");
  }
  return wake;
}

// The "v2_chat_agent" event that shows the sent message.
Json private_message_event(const ResolvedAgent& target, const std::string& content, const Json& attachments) {
  Json event = Json::object();
  event["target_agent"] = target.path;
  event["target_name"] = target.name;
  event["message"] = content;
  if (!attachments.empty()) event["files"] = attachments;
  return event;
}

// What the results add about the files: those attached, then those that failed.
std::string attachment_suffix(const PrivateAttachments& files) {
  std::string suffix;
  if (!files.records.empty()) {
    std::vector<std::string> names;
    for (const auto& a : files.records) names.push_back(platform::json::text_of(a, "name"));
    suffix = " (with " + std::to_string(files.records.size()) + " files: " + text::join(names, ", ") + ")";
  }
  if (!files.errors.empty()) suffix += " [File processing failed: " + text::join(files.errors, "; ") + "]";
  return suffix;
}

Json sent_without_wait(const ResolvedAgent& target, const std::string& suffix) {
  Json r = tool_success("Private message sent to " + target.name + " (ID: " + target.path + ")" + suffix);
  r["replied"] = false;
  return r;
}

// A target that does not hold the local communication right is never woken:
// said at once, instead of waiting for a reply that cannot come.
Json sent_to_unwakeable(const ResolvedAgent& target, const std::string& suffix) {
  Json r = tool_success("Private message sent to " + target.name + " (ID: " + target.path + ")" + suffix + ", but " +
                        target.name +
                        " cannot be woken by private messages: it does not hold the local communication right, so "
                        "no reply will come. It can read the message once it holds that right.");
  r["replied"] = false;
  r["woken"] = false;
  return r;
}

// The "v2_progress" event shown while the sender waits.
Json reply_wait_progress(const ResolvedAgent& target) {
  Json progress = Json::object();
  progress["message"] = "⏳ Waiting for " + target.name + " to reply...";
  return progress;
}

struct ReplyWait {
  std::optional<data::AgentChatRecord> reply;
  bool interrupted = false;  // the sender got a message of its own meanwhile
  std::string not_delivered;  // why the target was not woken
};

struct ReplyPoll {
  std::vector<data::AgentChatRecord> rows;
  double poll_time = 0.0;
  std::string error;  // not empty: the poll failed
};

// One look at the exchange since `since`. Blocks: runs on the worker pool.
ReplyPoll poll_private_reply(const std::filesystem::path& data_dir, platform::Clock* clock, const std::string& sender,
                             const std::string& target_path, double since) {
  ReplyPoll poll;
  try {
    MessagingStore ms(data_dir, clock);
    poll.poll_time = ms.db->now();
    poll.rows = ms.store.get_agent_chats(sender, target_path, 10, since);
  } catch (const std::exception& e) {
    poll.error = e.what();
  }
  return poll;
}

// Polls for the target's first non-blank message after the send, with
// back-off: 1.5 s doubled per empty poll, at most three doublings, at most
// 8 s; stops once the intervals add up to the timeout. Each poll opens the
// database on the worker pool; nothing is held open across the pauses.
platform::Task<ReplyWait> wait_for_private_reply(platform::Clock* clock, const PendingMessageCheck& has_pending_message,
                                                 const std::filesystem::path& data_dir, const std::string& sender,
                                                 const std::string& target_path, double send_time,
                                                 std::int64_t wait_timeout,
                                                 std::shared_ptr<PrivateWakeOutcome> outcome) {
  ReplyWait wait;
  double waited = 0.0;
  double last_poll = send_time;
  int empty_polls = 0;
  while (waited < static_cast<double>(wait_timeout) && !wait.reply) {
    double interval = 1.5;
    for (int i = 0; i < std::min(empty_polls, 3); ++i) interval *= 2;
    if (interval > 8.0) interval = 8.0;
    const auto pause = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(interval));
    co_await clock->sleep_for(pause);
    waited += interval;
    // A wake-up that was not delivered brings no reply: said at once.
    if (outcome && outcome->not_delivered) {
      wait.not_delivered = *outcome->not_delivered;
      co_return wait;
    }

    bool interrupted = false;
    if (has_pending_message) {
      try {
        interrupted = has_pending_message(sender);
      } catch (const std::exception&) {
        interrupted = false;
      }
    }
    if (interrupted) {
      wait.interrupted = true;
      co_return wait;
    }

    auto poll_job = [&] { return poll_private_reply(data_dir, clock, sender, target_path, last_poll); };
    ReplyPoll poll = co_await platform::offload(poll_job);
    if (!poll.error.empty()) {
      messaging_log()->debug("Reply poll failed: {}", poll.error);
      ++empty_polls;
      continue;
    }
    for (const auto& row : poll.rows) {
      if (row.from_agent == target_path && row.timestamp > send_time && !text::strip(row.content).empty()) {
        wait.reply = row;
        break;
      }
    }
    if (!poll.rows.empty()) {
      empty_polls = 0;
      last_poll = poll.poll_time;
    } else {
      ++empty_polls;
    }
  }
  co_return wait;
}

// The files a message carries, as the calling turn may take them up: each by
// its id, and by the path of its stored copy where the file rule lets this
// turn read it (file-send and the document readers take either). The path
// is found from the id in the store, never taken from the stored record.
// Blocks: reads the store and the uploads records.
struct SharedFiles {
  std::vector<std::string> lines;  // "📎 <name> — ID: <id>, Path: <path>"
  Json listed = Json::array();     // {"id", "name", "path"} ("path" only when readable)
};

SharedFiles shared_files(const SkillCall& call, const std::filesystem::path& store_root, const std::string& files_text) {
  SharedFiles out;
  if (files_text.empty()) return out;
  const Json files = platform::json::parse(files_text).value_or(Json());
  if (!files.is_array()) return out;
  for (const auto& f : files) {
    if (!f.is_object()) continue;
    const std::string id = platform::json::text_of(f, "id");
    const std::string name = core::one_line(platform::json::text_of(f, "name", "file"));
    if (!is_file_id(id)) continue;
    Json entry{{"id", id}, {"name", name}};
    std::string line = "📎 " + name + " — ID: " + id;
    std::optional<std::string> refusal;
    std::filesystem::path stored;
    try {
      stored = find_stored_file(store_root, id);
      if (stored.empty()) refusal = "the stored copy is gone";
      else refusal = office::access_refusal(call, stored, FileAccess::read);
    } catch (const std::exception& e) {
      refusal = std::string("the uploads store cannot be read: ") + e.what();
    }
    if (refusal) {
      line += " (not readable in this turn: " + core::one_line(*refusal) + ")";
    } else {
      line += ", Path: " + stored.string();
      entry["path"] = stored.string();
    }
    out.lines.push_back(std::move(line));
    out.listed.push_back(std::move(entry));
  }
  return out;
}

// A wake-up that was not delivered: the message waits in the target's inbox,
// and no reply comes now.
Json sent_undelivered(const ResolvedAgent& target, const std::string& suffix, const std::string& why) {
  Json r = tool_success("Private message sent to " + target.name + " (ID: " + target.path + ")" + suffix + ", but " +
                        target.name + " was not woken to answer it: " + why + ". The message waits in " +
                        target.name + "'s inbox and is read at its next turn; no reply will come now.");
  r["replied"] = false;
  r["woken"] = false;
  r["not_delivered"] = why;
  return r;
}

// The answer once the wait is over: interrupted, replied, not delivered, or
// still waiting for the target.
Json reply_wait_result(const ReplyWait& wait, const std::string& sender, const ResolvedAgent& target,
                       const std::string& suffix, std::int64_t wait_timeout, const SharedFiles& reply_files) {
  if (!wait.not_delivered.empty()) return sent_undelivered(target, suffix, wait.not_delivered);
  if (wait.interrupted) {
    Json r = tool_success("Private message sent to " + target.name + suffix +
                          ", received new message during wait, stop waiting. You can check replies via "
                          "check_private_messages.");
    r["replied"] = false;
    r["interrupted"] = true;
    return r;
  }
  if (wait.reply) {
    messaging_log()->info("Received reply from {} to {}: {}", target.path, sender, text::slice(wait.reply->content, 0, 100));
    std::string shown = "Received reply from " + target.name + ": " + text::strip(wait.reply->content);
    if (!reply_files.lines.empty())
      shown += "\n\nFiles of the reply (file-send and the document readers take a file by its path or its ID):\n" +
               text::join(reply_files.lines, "\n");
    Json r = tool_success(shown);
    r["reply"] = wait.reply->content;
    r["replied"] = true;
    if (!reply_files.listed.empty()) r["files"] = reply_files.listed;
    return r;
  }
  Json r = tool_success("Private message sent to " + target.name + " (ID: " + target.path + ")" + suffix +
                        ", target is still processing. Suggest using set_reminder tool to set a reminder and check "
                        "reply later.");
  r["replied"] = false;
  r["wait_timeout"] = wait_timeout;
  return r;
}

}  // namespace

std::filesystem::path ToolDispatcher::messages_data_dir() const {
  if (!data_dir_.empty()) return data_dir_;
  try {
    core::ConfigManager cm;
    cm.load();
    return cm.data_dir();
  } catch (const std::exception&) {
    return core::default_data_dir();
  }
}

std::shared_ptr<PrivateWakeOutcome> ToolDispatcher::queue_private_wakeup(const std::string& from_agent,
                                                                         const std::string& to_agent,
                                                                         std::string wake_text,
                                                                         const TurnStarters& origin,
                                                                         const std::string& wakeup_id,
                                                                         const std::filesystem::path& data_dir) {
  if (tasks_.stopping()) {
    messaging_log()->info("Stopped: the wake-up of {} from {} waits for the next start", to_agent, from_agent);
    return nullptr;
  }
  const auto key = std::make_pair(from_agent, to_agent);
  const auto now = clock_->steady_now();
  auto it = batches_->open.find(key);
  if (it != batches_->open.end() && now - it->second.time < kBatchWindow) {
    // One turn answers the batch: it takes the input of every turn that wrote into it.
    it->second.messages.push_back(std::move(wake_text));
    add_starters(it->second.origin, origin);
    if (!wakeup_id.empty()) it->second.wakeup_ids.push_back(wakeup_id);
    it->second.time = now;
    return it->second.outcome;
  }
  if (it != batches_->open.end()) {
    std::vector<std::string> stale = std::move(it->second.messages);
    TurnStarters stale_origin = std::move(it->second.origin);
    StoredWakeups stored{data_dir, clock_, std::move(it->second.wakeup_ids)};
    std::shared_ptr<PrivateWakeOutcome> stale_outcome = std::move(it->second.outcome);
    batches_->open.erase(it);
    tasks_.spawn("private-batch",
                 deliver_private_batch(on_private_message, from_agent, to_agent, text::join(stale, kBatchSeparator),
                                       std::move(stale_origin), std::move(stored), std::move(stale_outcome)));
  }
  PrivateMessageBatches::Batch batch;
  batch.messages.push_back(std::move(wake_text));
  add_starters(batch.origin, origin);
  if (!wakeup_id.empty()) batch.wakeup_ids.push_back(wakeup_id);
  batch.time = now;
  batch.serial = ++batches_->next_serial;
  const std::uint64_t serial = batch.serial;
  std::shared_ptr<PrivateWakeOutcome> outcome = batch.outcome;
  batches_->open[key] = std::move(batch);
  tasks_.spawn("private-batch-timer", private_batch_timer(batches_, clock_, on_private_message, from_agent, to_agent,
                                                          serial, data_dir));
  return outcome;
}

platform::Task<void> ToolDispatcher::stop() {
  co_await tasks_.stop();
  if (!batches_->open.empty()) {
    std::size_t texts = 0;
    for (const auto& [pair, batch] : batches_->open) texts += batch.messages.size();
    messaging_log()->info("Stopped with {} private-message wake-up(s) undelivered; the next start wakes their "
                          "receivers",
                          texts);
    batches_->open.clear();
  }
}

std::shared_ptr<PrivateWakeOutcome> ToolDispatcher::wake_message_target(const std::string& from_agent,
                                                                        const std::string& to_agent,
                                                                        std::string wake_text,
                                                                        const TurnStarters& origin,
                                                                        const std::string& wakeup_id,
                                                                        const std::filesystem::path& data_dir) {
  try {
    return queue_private_wakeup(from_agent, to_agent, std::move(wake_text), origin, wakeup_id, data_dir);
  } catch (const std::exception& e) {
    messaging_log()->debug("Private message wake-up not queued: {}", e.what());
  }
  return nullptr;
}

void ToolDispatcher::resume_pending_wakeups() {
  if (!on_private_message || tasks_.stopping()) return;
  tasks_.spawn("private-wakeups-resume", resume_pending_wakeups_task());
}

platform::Task<void> ToolDispatcher::resume_pending_wakeups_task() {
  std::filesystem::path dir;
  auto read = [this, &dir] {
    dir = messages_data_dir();
    MessagingStore ms(dir, clock_);
    return ms.store.get_pending_wakeups();
  };
  std::vector<data::PendingWakeup> owed;
  try {
    owed = co_await platform::offload(read);
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    messaging_log()->warn("Private-message wake-ups left from the last run not read: {}", e.what());
    co_return;
  }
  // One turn per pair, as a batch would have been: its texts in the order
  // sent, and the input of every turn that wrote them.
  struct Owed {
    std::string from, to;
    std::vector<std::string> texts;
    TurnStarters origin;
    std::vector<std::string> ids;
  };
  std::vector<Owed> pairs;
  for (auto& w : owed) {
    auto it = std::find_if(pairs.begin(), pairs.end(),
                           [&w](const Owed& o) { return o.from == w.from_agent && o.to == w.to_agent; });
    if (it == pairs.end()) it = pairs.insert(pairs.end(), Owed{w.from_agent, w.to_agent, {}, {}, {}});
    it->texts.push_back(std::move(w.text));
    add_starters(it->origin, setters_from_stored(w.origin));
    it->ids.push_back(std::move(w.id));
  }
  for (auto& o : pairs) {
    messaging_log()->info("Waking {} for {} private message(s) from {} left undelivered by the last run", o.to,
                          o.texts.size(), o.from);
    StoredWakeups stored{dir, clock_, std::move(o.ids)};
    tasks_.spawn("private-batch", deliver_private_batch(on_private_message, o.from, o.to,
                                                        text::join(o.texts, kBatchSeparator), std::move(o.origin),
                                                        std::move(stored), nullptr));
  }
}

platform::Task<Json> ToolDispatcher::exec_send_private_message(const ToolCall& call) {
  const PrivateMessageArgs args = read_private_message_args(call);
  if (auto refusal = private_message_refusal(*this, call, args)) co_return tool_failure(std::move(*refusal));

  // The registry, the uploads store and the message database block: the worker pool reads and writes them.
  const std::shared_ptr<data::AgentStorage> storage = get_storage();
  const UploadsStore& upload_store = uploads();
  const SkillCall files_call = skill_call(call);
  const std::string origin_text = stored_setters(starters_besides(call.request.started_by, args.sender));
  std::filesystem::path dir;
  auto prepare = [&] {
    // Each attachment is read as the document tools read a file; one refused
    // path refuses the message, before anything is stored.
    PrivateMessageArgs checked = args;
    checked.file_paths.clear();
    for (const auto& raw : args.file_paths) {
      const std::string path = text::strip(raw, " \t\r\n\"'");
      if (path.empty()) continue;
      office::ModelFile file = office::checked_model_file(path, files_call);
      // A turn other agents started attaches only files of its exchange folder.
      if (!file.refusal && file.file) file.refusal = exchange_send_refusal(files_call, file.file->real(), path);
      if (file.refusal) {
        PreparedPrivateMessage refused;
        refused.failure = std::move(*file.refusal);
        return refused;
      }
      checked.file_paths.push_back(file.path.string());
      checked.opened_files.push_back(file.file);
      checked.open_errors.push_back(file.error.value_or(""));
    }
    dir = messages_data_dir();
    PreparedPrivateMessage out = prepare_private_message(storage.get(), upload_store, dir, clock_, checked);
    if (!out.failure.empty()) return out;
    // The receiver's turn is woken only where it holds the local
    // communication right; the wake-up it is owed is kept until its turn has
    // been decided, so a stop in between does not lose it.
    if (agent_capability) {
      try {
        out.wakeable = agent_capability(out.target.path, "local_comm");
      } catch (const std::exception& e) {
        messaging_log()->debug("Rights of {} unreadable: {}", out.target.path, e.what());
        out.wakeable = false;
      }
    }
    if (out.wakeable && on_private_message) {
      try {
        MessagingStore ms(dir, clock_);
        out.wakeup_id = ms.store.add_pending_wakeup(args.sender, out.target.path,
                                                    private_wake_text(out.content, out.files.records), origin_text);
      } catch (const std::exception& e) {
        messaging_log()->warn("The wake-up of {} is not kept across a restart: {}", out.target.path, e.what());
      }
    }
    return out;
  };
  const PreparedPrivateMessage sent = co_await platform::offload(prepare);
  if (!sent.failure.empty()) co_return tool_failure(sent.failure);
  const ResolvedAgent& target = sent.target;
  // A wake-up the limit between two agents would drop is not queued: the
  // sender hears so at once, not after waiting for a reply that cannot come.
  std::optional<std::string> refused;
  if (on_private_message && sent.wakeable && private_wake_refusal) {
    try {
      refused = private_wake_refusal(args.sender, target.path);
    } catch (const std::exception& e) {
      messaging_log()->debug("Wake-up check of {} failed: {}", target.path, e.what());
    }
  }
  if (refused && !sent.wakeup_id.empty()) {
    StoredWakeups stored{dir, clock_, {sent.wakeup_id}};
    auto forget = [&stored] { forget_wakeups(stored); };
    co_await platform::offload(forget);
  }
  // The target's turn takes this message, and with it whatever the sender's turn took.
  std::shared_ptr<PrivateWakeOutcome> outcome;
  if (on_private_message && sent.wakeable && !refused)
    outcome = wake_message_target(args.sender, target.path, private_wake_text(sent.content, sent.files.records),
                                  starters_besides(call.request.started_by, args.sender), sent.wakeup_id, dir);
  emit_sse("v2_chat_agent", private_message_event(target, sent.content, sent.files.records), call.stream_callback);

  const std::string suffix = attachment_suffix(sent.files);
  if (!sent.wakeable) co_return sent_to_unwakeable(target, suffix);
  if (refused) {
    messaging_log()->info("Private message of {} to {} stored without a wake-up: {}", args.sender, target.path,
                          *refused);
    co_return sent_undelivered(target, suffix, *refused);
  }
  if (args.wait_timeout <= 0) co_return sent_without_wait(target, suffix);
  emit_sse("v2_progress", reply_wait_progress(target), call.stream_callback);
  const ReplyWait wait = co_await wait_for_private_reply(clock_, has_pending_message, dir, args.sender, target.path,
                                                         sent.send_time, args.wait_timeout, outcome);
  SharedFiles reply_files;
  if (wait.reply && !wait.reply->files.empty()) {
    const std::filesystem::path store_root = upload_store.root();
    auto look = [&files_call, &store_root, &wait] { return shared_files(files_call, store_root, wait.reply->files); };
    reply_files = co_await platform::offload(look);
  }
  co_return reply_wait_result(wait, args.sender, target, suffix, args.wait_timeout, reply_files);
}

platform::Task<Json> ToolDispatcher::exec_set_reminder(const ToolCall& call) {
  const Json& params = call.params;
  const std::string agent = call.agent_id.empty() ? std::string("unknown") : call.agent_id;
  const std::int64_t minutes = tool_params::whole_number(params, "minutes", 0);
  const std::string reason = messaging_arg(params, "reason");
  const std::string with_agent = messaging_arg(params, "with_agent");
  if (auto refusal = messaging_agent_arg_refusal(params, "with_agent")) co_return tool_failure(*refusal);
  if (minutes <= 0) co_return tool_failure("minutes parameter must be greater than 0");
  if (minutes > 1440) co_return tool_failure("Reminder time cannot exceed 24 hours (1440 minutes)");
  // A plain reminder wakes only the caller; one that checks a private chat reads another agent's messages.
  if (!with_agent.empty() && !permitted(call, "local_comm")) co_return tool_failure(kNoLocalComm);

  struct Stored {
    std::string failure;
    std::string reminder_id;
    double trigger_at = 0.0;
    // Who keeps the exchange with `with_agent` out of the ring: the ring
    // carries this turn's starters, and shows what they may read.
    std::optional<std::string> withheld_by;
  };
  const std::shared_ptr<data::AgentStorage> storage = with_agent.empty() ? nullptr : get_storage();
  // Opening the database and writing the row block: the worker pool does it.
  auto store_reminder = [&] {
    Stored out;
    if (!with_agent.empty()) {
      std::string partner = data::agent_reference(with_agent);
      try {
        if (storage)
          if (auto found = data::resolve_agent(storage.get(), with_agent, true)) partner = *found;
      } catch (const std::exception& e) {
        messaging_log()->debug("Agent registry unreadable for with_agent: {}", e.what());
      }
      out.withheld_by = reach_withheld_by(call.request.started_by, calling_agent(call), OwnData::inbox, partner);
    }
    try {
      MessagingStore ms(messages_data_dir(), clock_);
      if (ms.store.count_pending_reminders(agent) >= kMaxPendingReminders) {
        out.failure =
            "Pending reminders limit reached (5), please wait for existing reminders to trigger before setting new ones";
      } else {
        out.trigger_at = ms.db->now() + static_cast<double>(minutes) * 60.0;
        // The reminder's turn takes its reason, written in this turn: it
        // keeps the agents whose input this turn took.
        out.reminder_id = ms.store.add_reminder(agent, out.trigger_at, reason, true, with_agent, "",
                                                stored_setters(starters_besides(call.request.started_by, agent)));
        if (out.reminder_id.empty()) out.failure = "Reminder creation failed";
      }
    } catch (const std::exception& e) {
      out.failure = std::string("Failed to create reminder: ") + e.what();
    }
    return out;
  };
  const Stored stored = co_await platform::offload(store_reminder);
  if (!stored.failure.empty()) co_return tool_failure(stored.failure);
  const std::string& reminder_id = stored.reminder_id;
  const double trigger_at = stored.trigger_at;

  std::string output = "Reminder set: " + std::to_string(minutes) + " minutes later (" + messaging_clock_text(trigger_at) +
                       ") reminding you \"" + (reason.empty() ? std::string("Check follow-up") : reason) + "\"";
  if (!with_agent.empty() && stored.withheld_by)
    output += ", without the private messages with " + with_agent + ": " + narrowing_named(call.request, {*stored.withheld_by}) +
              " may not read them, so the reminder does not show them";
  else if (!with_agent.empty())
    output += ", will auto-check private messages with " + with_agent;
  Json r = tool_success(output);
  r["reminder_id"] = reminder_id;
  r["trigger_at"] = trigger_at;
  co_return r;
}

platform::Task<Json> ToolDispatcher::exec_check_private_messages(const ToolCall& call) {
  const std::string agent = call.agent_id.empty() ? std::string("unknown") : call.agent_id;
  const std::string with_agent = messaging_arg(call.params, "with_agent");
  if (auto refusal = messaging_agent_arg_refusal(call.params, "with_agent")) co_return tool_failure(*refusal);
  if (!permitted(call, "local_comm")) co_return tool_failure(kNoLocalComm);
  // A turn other agents started reads the exchange with the one agent that
  // started it, which that agent reads too, and no other of the inbox.
  const TurnStarters narrowing = starters_narrowing(call.request.started_by, calling_agent(call));
  const std::string only_with = narrowing.size() == 1 ? narrowing.front() : std::string();
  if (!narrowing.empty() && reach_withheld_by(call.request.started_by, calling_agent(call), OwnData::inbox, only_with))
    co_return tool_failure("[Permission] " + narrowing_named(call.request, narrowing) + " may not "
                           "read one another's private messages with agent " + calling_agent(call) +
                           ", so this turn reads none");
  struct Inbox {
    std::string failure;
    std::vector<data::AgentChatRecord> rows;
    double now = 0.0;
    std::vector<SharedFiles> files;  // per row of the newest ten in the window
  };
  const SkillCall files_call = skill_call(call);
  const std::filesystem::path store_root = uploads().root();
  // The registry and the message database block: the worker pool reads them.
  const std::shared_ptr<data::AgentStorage> storage = with_agent.empty() ? nullptr : get_storage();
  auto read_inbox = [&] {
    Inbox out;
    std::string partner = only_with;
    if (!with_agent.empty()) {
      partner = data::agent_reference(with_agent);
      try {
        if (storage) {
          // Through the one resolver: a path or agent 1's spelling first,
          // then the name of exactly one agent.
          if (auto found = data::resolve_agent(storage.get(), with_agent, true)) partner = *found;
        }
      } catch (const std::exception& e) {
        messaging_log()->debug("Agent registry unreadable for with_agent: {}", e.what());
      }
      if (auto withheld = reach_withheld_by(call.request.started_by, calling_agent(call), OwnData::inbox, partner)) {
        out.failure = "[Permission] " + narrowing_named(call.request, {*withheld}) + " may not read the private "
                      "messages of agent " + agent + " with " + with_agent + ", so neither may this turn";
        return out;
      }
    }
    try {
      MessagingStore ms(messages_data_dir(), clock_);
      out.rows = partner.empty() ? ms.store.get_agent_chats(agent, "", 20) : ms.store.get_agent_chats(partner, agent, 20);
      out.now = ms.db->now();
    } catch (const std::exception& e) {
      out.failure = std::string("Failed to check private messages: ") + e.what();
      return out;
    }
    // The files of the messages listed below (the newest ten of the window).
    for (const auto& row : out.rows) {
      if (out.files.size() >= 10) break;
      if (row.timestamp > out.now - kInboxWindowSeconds) out.files.push_back(shared_files(files_call, store_root, row.files));
    }
    return out;
  };
  Inbox inbox = co_await platform::offload(read_inbox);
  if (!inbox.failure.empty()) co_return tool_failure(inbox.failure);
  std::vector<data::AgentChatRecord>& rows = inbox.rows;
  const double now = inbox.now;
  if (rows.empty()) {
    Json r = tool_success("No new private message replies received");
    r["messages"] = Json::array();
    co_return r;
  }
  std::vector<data::AgentChatRecord> recent;
  for (auto& row : rows)
    if (row.timestamp > now - kInboxWindowSeconds) recent.push_back(std::move(row));
  if (recent.empty()) {
    Json r = tool_success("No new private message replies in the last 2 hours");
    r["messages"] = Json::array();
    co_return r;
  }
  // The list shows the exchange (own messages included); the count is of what others sent.
  std::size_t from_others = 0;
  for (const auto& row : recent)
    if (row.from_agent != agent) ++from_others;
  std::string output = "Received " + std::to_string(from_others) + " private message replies:";
  Json messages = Json::array();
  for (std::size_t i = 0; i < recent.size() && i < 10; ++i) {
    const auto& row = recent[i];
    // One entry per message: a name is one line, and a message's further
    // lines are set off so that none reads as another entry.
    // The sender's number beside its name, as every header shows it.
    const std::string from = core::one_line(row.from_name).empty() ? row.from_agent : core::one_line(row.from_name);
    output += "\n- [" + messaging_clock_text(row.timestamp) + "] " + from + " (ID: " + row.from_agent + "): " +
              core::continued_lines(text::slice(row.content, 0, 200), "    | ");
    Json m = Json::object();
    m["from"] = row.from_name;
    m["content"] = row.content;
    m["time"] = row.timestamp;
    if (i < inbox.files.size() && !inbox.files[i].lines.empty()) {
      for (const auto& line : inbox.files[i].lines) output += "\n    " + line;
      m["files"] = inbox.files[i].listed;
    }
    messages.push_back(std::move(m));
  }
  Json r = tool_success(output);
  r["messages"] = std::move(messages);
  co_return r;
}

platform::Task<Json> ToolDispatcher::exec_end_conversation(const ToolCall& call) {
  const std::string agent = call.agent_id.empty() ? std::string("unknown") : call.agent_id;
  const std::string conversation_id = messaging_arg(call.params, "conversation_id");
  if (conversation_id.empty()) co_return tool_failure("Missing conversation_id parameter");
  if (!permitted(call, "local_comm")) co_return tool_failure(kNoLocalComm);
  // In a turn other agents started, only a conversation with the one agent
  // that started it, which it may end itself.
  const TurnStarters narrowing = starters_narrowing(call.request.started_by, calling_agent(call));
  // The message database blocks: the worker pool reads and changes it.
  auto end_it = [&] {
    std::string failure;
    try {
      MessagingStore ms(messages_data_dir(), clock_);
      auto conv = ms.store.get_conversation(conversation_id);
      if (!conv) {
        failure = "Conversation not found: " + conversation_id;
      } else if (conv->initiator_agent != agent && conv->target_agent != agent) {
        failure = "Only conversation participants can end the conversation";
      } else if (!narrowing.empty() &&
                 (narrowing.size() > 1 || !(data::same_agent(conv->initiator_agent, narrowing.front()) ||
                                            data::same_agent(conv->target_agent, narrowing.front())))) {
        failure = "[Permission] " + narrowing_named(call.request, {narrowing.front()}) + " takes no part in conversation " +
                  conversation_id + ", so this turn does not end it";
      } else {
        data::ConversationUpdate up;
        up.status = "completed";
        ms.store.update_conversation(conversation_id, up);
      }
    } catch (const std::exception& e) {
      failure = std::string("Failed to end conversation: ") + e.what();
    }
    return failure;
  };
  const std::string failure = co_await platform::offload(end_it);
  if (!failure.empty()) co_return tool_failure(failure);
  co_return tool_success("Conversation " + conversation_id + " ended");
}

}  // namespace corvane::tools
