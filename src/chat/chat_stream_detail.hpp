#pragma once
// Pieces of the streamed chat shared by its source files.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "chat/chat_stream.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/model_chain.hpp"

namespace corvane::chat {

// The response side of one run. A frame goes out at once when nothing else
// is being written (the common case, no extra hop through the loop);
// otherwise it is queued and the response body sends the queue in order,
// several frames at a time when they pile up. Frames never interleave. Once
// the client is gone nothing more is written or queued.
//
// A stop must not cancel the run while it is in the middle of writing a
// frame (the client would get half a frame): it then only sets
// `stop_requested`, and the run stops itself right after the write.
struct RunConnection : std::enable_shared_from_this<RunConnection> {
  // A client this far behind is treated as gone.
  static constexpr std::size_t kMaxPending = 10000;

  platform::StreamSink* sink = nullptr;  // set while the response body runs
  bool client_connected = true;          // once false, never true again
  bool finished = false;                 // the run is over; the body ends once drained
  bool keepalive_due = false;
  bool writing = false;                  // a write to the sink is in flight
  bool run_writing = false;              // ... and the run itself is doing it
  bool stop_requested = false;
  bool body_waits_for_write = false;     // the body waits for the run's write to land
  std::deque<std::string> pending;
  platform::AsyncEvent wake;  // frames queued, keepalive due, run finished or client gone
  // The streams of the same message posted again while it waited (a double
  // send, a client that reposts after losing its connection): each hears
  // every frame this one gets from then on, and ends with it.
  std::vector<std::shared_ptr<RunConnection>> copies;

  // Writes (or queues) one or more whole frames; false once the client is
  // gone. Throws RunStopped after a write during which a stop came in.
  platform::Task<bool> write(std::string bytes);
  // Queues whole frames for the body to send in order (nothing is written
  // here); false once the client is gone.
  bool post(std::string bytes) {
    for (auto& copy : copies) copy->post(bytes);
    return client_connected && queue(std::move(bytes));
  }
  void finish();
  // The response body: sends queued frames, a keepalive every `keepalive`.
  platform::Task<void> pump(platform::StreamSink& sink, platform::Clock& clock, platform::Duration keepalive);

 private:
  bool queue(std::string bytes);
};

// Thrown inside a run that was stopped while it wrote a frame.
struct RunStopped : std::exception {
  const char* what() const noexcept override { return "run stopped"; }
};

struct ChatStreamRuntime::Run {
  std::string sid, agent_path, message, mode, voice_text;
  // The agents whose words the first message is (empty: a person's).
  std::vector<std::string> started_by;
  Json images = Json::array();
  Json files = Json::array();
  std::optional<Json> record;
  ModelChain chain;
  bool agent_locked = false;
  // The first turn's user row, as stored.
  std::optional<std::string> user_row_id;
  // The conversation generation the first turn writes into (ConversationRuntime::generation_for).
  std::optional<std::int64_t> generation;
  // The message is the client's resend of one its turn answered moments ago:
  // that answer, sent again in place of a turn (the model is not asked).
  std::optional<std::string> earlier_answer;
  std::shared_ptr<platform::AsyncMutex> session_lock;
  std::shared_ptr<RunConnection> conn;
  // The own stream of the queued message whose turn runs now: that turn's
  // frames go there too (null: none runs, or its sender has no stream).
  std::shared_ptr<RunConnection> follow_up;
  // What that message is, to know it when its sender posts it again.
  std::optional<QueuedMessage> follow_up_message;
  platform::TaskHandle turns;
  // What the run produced (the handler and the final step read it).
  std::string full_response;
  Json exec_events = Json::array();
  std::optional<std::string> error;
  // The error is told to the client as it is, not as a processing failure
  // (no model is set: the same text the plain chat's 503 gives).
  bool error_as_is = false;
  bool done = false;
  bool cancelled = false;
  // A new message for the session joins this run's follow-ups while true.
  bool accepting_follow_ups = true;
  // Tells whether the session was deleted (or cleared) while the run held its lock.
  std::unique_ptr<SessionWatch> watch;
};

std::string keepalive_frame();

// Where the message of a queued entry stands in its conversation
// (ConversationRuntime::accepted_at, kept in "accepted_at"); `now` for an
// entry that carries none.
inline ClearPoint entry_point(const Json& entry, ClearPoint now) {
  auto it = entry.find("accepted_at");
  return it != entry.end() && it->is_number_unsigned() ? it->get<ClearPoint>() : now;
}

}  // namespace corvane::chat
