#pragma once
// Run records of streamed chats and the per-session state that goes with a
// run: the follow-up queue, the stop flag and the background task. Records
// keep the last frames of their run for reconnecting clients and stay a while
// after the run ends so status, resume and reconnect can report its outcome.
//
// Threading: the loop thread only.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/http_server.hpp"  // StreamSink
#include "platform/json.hpp"
#include <deque>
#include <functional>

namespace corvane::platform {
class Clock;
}

namespace corvane::chat {

// The per-session record of a streamed chat run, kept a while after it ends
// for resume, reconnect and status queries. Once done, a reconnect answers
// with the result alone: the frames and the first message go then, so a
// finished record holds little more than its result.
struct ChatRunRecord {
  bool running = false;
  bool done = false;
  double started_at = 0;    // epoch seconds
  double completed_at = 0;  // epoch seconds, 0 while running
  std::string agent_path;
  // The run's first user message as its chat row shows it: a long one (a
  // pasted log) cut to kShownMessageChars with a note, so no status answer
  // carries megabytes. The message itself is known by its size and digest.
  std::string message;
  bool message_cut = false;
  std::size_t message_bytes = 0;
  std::size_t message_digest = 0;
  // What the first message brought, as attachment_contents gives it.
  std::vector<std::string> attachments;
  // Who sent the first message, in the stored form (tools::stored_setters):
  // the same words of another sender are a message of their own.
  std::string sent_by;
  std::string chat_mode;
  std::string result;
  std::string error;
  std::deque<std::string> frames;  // the last encoded frames

  // Whether `text`, bringing `attachments` and sent by `started_by` (none: a
  // person), is the run's first user message.
  bool first_message_is(std::string_view text, const std::vector<std::string>& attachments = {},
                        const std::vector<std::string>& started_by = {}) const;
};

class RunRecordStore {
 public:
  using Map = std::map<std::string, ChatRunRecord>;
  static constexpr std::size_t kMaxFrames = 500;
  static constexpr std::size_t kShownMessageChars = 10000;
  static constexpr double kTtlSeconds = 300;

  // `map`: records shared with another store; null: records of its own.
  explicit RunRecordStore(platform::Clock& clock, Map* map = nullptr);

  // How long a finished record stays (seconds); kTtlSeconds unless changed.
  double ttl_seconds = kTtlSeconds;

  double now() const;  // epoch seconds on the clock
  platform::Clock& clock() const { return clock_; }

  // Replaces the session's record by a fresh running one.
  // `started_by`: the agents whose message it is (none: a person's).
  ChatRunRecord& open(const std::string& sid, const std::string& agent_path, const std::string& message,
                      const std::string& chat_mode, std::vector<std::string> attachments = {},
                      const std::vector<std::string>& started_by = {});
  // Null when the session has no record. The pointer is valid until the map
  // changes: never keep it across a suspension point.
  ChatRunRecord* find(const std::string& sid);
  bool contains(const std::string& sid) const { return map_->count(sid) > 0; }
  // Appends one encoded frame, dropping the oldest past kMaxFrames; nothing
  // once the record is done (no reconnect replays them any more).
  void append_frame(const std::string& sid, const std::string& frame);
  static void append_frame(ChatRunRecord& record, const std::string& frame);
  // First turn over: done, completed_at now; `result` kept when already set.
  void mark_done(const std::string& sid, const std::string& result);
  // Run over (final step, a stop, or a delete): not running, done.
  void mark_finished(const std::string& sid);
  // Marks the record finished, then drops it; false when there was none.
  bool remove(const std::string& sid);
  // Sessions whose record is done and whose completion (now when unset) lies
  // more than ttl_seconds back.
  std::vector<std::string> expired() const;
  std::size_t size() const { return map_->size(); }
  Map& map() { return *map_; }

  // Runs in progress: [{"sid", "agent_path", "message", "started_at"}].
  Json running_agents() const;

  // The session-status answers.
  Json running_list() const;
  Json status(const std::string& sid) const;

 private:
  platform::Clock& clock_;
  std::unique_ptr<Map> own_map_;
  Map* map_;
};

// A queued follow-up message of a session: {"message", optional "source",
// optional "interrupt_id", ...}.
using FollowUpQueues = std::map<std::string, std::vector<Json>>;

// Everything the server keeps per streamed run.
struct RunState {
  explicit RunState(platform::Clock& clock, RunRecordStore::Map* map = nullptr) : records(clock, map) {}
  RunRecordStore records;
  FollowUpQueues msg_queues;
  std::map<std::string, bool> session_cancelled;
  std::map<std::string, platform::TaskHandle> running_tasks;
};

// What a streamed-chat request gets back, without the transport: an event
// stream (frames sent at once, then the live body when there is one), or a
// JSON answer.
struct StreamReply {
  int status = 200;
  // A JSON answer instead of an event stream, when set.
  std::optional<Json> json;
  // Complete frames sent first.
  std::string frames;
  // The live body after them; unset: the frames are the whole answer.
  std::function<platform::Task<void>(platform::StreamSink&)> stream;
  // A refusal before any run: the frames alone, without the stream headers.
  bool refusal = false;

  // A refusal before any run: with a client-error status (4xx) the JSON
  // answer {"error": message}; otherwise one event line {"error": message}
  // (ASCII escapes).
  static StreamReply refused(std::string error, int status = 200);
  static StreamReply json_answer(Json body, int status = 200);
};

// A JSON answer and its status.
struct JsonReply {
  Json body;
  int status = 200;
};

// One frame: "data: " + JSON (non-ASCII kept) + blank line.
std::string encode_frame(const Json& event);
// The same with ASCII escapes (keepalives, early refusals).
std::string encode_frame_ascii(const Json& event);

// Waits until `event` is set or `timeout` passed on `clock`; true when set.
platform::Task<bool> wait_event_within(platform::AsyncEvent& event, platform::Clock& clock,
                                       platform::Duration timeout);

}  // namespace corvane::chat
