#include "chat/chat_stream.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <deque>
#include <utility>

#include "agents/base_agent.hpp"
#include "agents/frame_sink.hpp"
#include "core/config.hpp"
#include "core/utils.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "platform/clock.hpp"
#include "platform/random_id.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/chat_stream_detail.hpp"
#include "chat/input_limits.hpp"
#include "chat/model_chain.hpp"
#include "core/model_hint.hpp"
#include "chat/streamed_agent_turn.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::chat {

namespace text = platform::text;

namespace {

std::shared_ptr<spdlog::logger> chat_stream_log() { return platform::get_logger("corvane.api"); }

// The run's sink for the agent turn: writes go through the run's
// connection, so the turn can neither end the response nor fail when the
// client is gone. A queued message's own stream gets its turn's frames too.
class ProxyStream final : public agents::FrameSink {
 public:
  explicit ProxyStream(std::shared_ptr<ChatStreamRuntime::Run> run) : run_(std::move(run)) {}
  platform::Task<void> write(std::string bytes) override {
    if (auto own = run_->follow_up) co_await own->write(bytes);
    co_await run_->conn->write(std::move(bytes));
  }

 private:
  std::shared_ptr<ChatStreamRuntime::Run> run_;
};

// What a streamed client whose message a clear took with it hears: an error
// saying so, then "done".
// An `error` frame saying why a message went unanswered, then `done`.
std::string unanswered_frames(const std::string& sid, const std::string& why, bool cleared) {
  Json error = Json::object();
  error["type"] = "error";
  error["error"] = why;
  error["sid"] = sid;
  if (cleared) error["cleared"] = true;
  Json done = Json::object();
  done["type"] = "done";
  done["exec_events"] = Json::array();
  done["sid"] = sid;
  done["error"] = true;
  return encode_frame(error) + encode_frame(done);
}

std::string cleared_frames(const std::string& sid) {
  return unanswered_frames(sid, ConversationRuntime::kClearedText, true);
}

platform::Task<void> keepalive_ticker(std::weak_ptr<RunConnection> weak, platform::Clock& clock,
                                      platform::Duration every) {
  for (;;) {
    co_await clock.sleep_for(every);
    auto conn = weak.lock();
    if (!conn || conn->finished || !conn->client_connected) co_return;
    conn->keepalive_due = true;
    conn->wake.set();
  }
}

}  // namespace

// ---- RunConnection ------------------------------------------------------------

std::string keepalive_frame() {
  Json k = Json::object();
  k["type"] = "keepalive";
  return encode_frame_ascii(k);
}

bool RunConnection::queue(std::string bytes) {
  if (pending.size() >= kMaxPending) {
    client_connected = false;
    pending.clear();
    wake.set();
    return false;
  }
  pending.push_back(std::move(bytes));
  wake.set();
  return true;
}

platform::Task<bool> RunConnection::write(std::string bytes) {
  for (auto& copy : copies) copy->post(bytes);
  if (!client_connected) co_return false;
  if (!sink || writing || !pending.empty()) co_return queue(std::move(bytes));
  auto self = shared_from_this();  // the body may end while this write is out
  writing = run_writing = true;
  bool ok = co_await sink->write(std::move(bytes));
  writing = run_writing = false;
  if (!ok) client_connected = false;
  if (body_waits_for_write || !pending.empty() || keepalive_due || !client_connected) wake.set();
  if (stop_requested) throw RunStopped();
  co_return ok;
}

void RunConnection::finish() {
  finished = true;
  wake.set();
  for (auto& copy : copies) copy->finish();
}

platform::Task<void> RunConnection::pump(platform::StreamSink& out, platform::Clock& clock,
                                         platform::Duration keepalive) {
  auto self = shared_from_this();
  // Joined before the body ends (however it ends): it sleeps on `clock`,
  // which may go right after.
  auto ticker = platform::spawn_cancellable("chat-keepalive", keepalive_ticker(self, clock, keepalive));
  out.on_gone([weak = std::weak_ptr<RunConnection>(self)] {
    if (auto c = weak.lock()) {
      c->client_connected = false;
      c->wake.set();
    }
  });
  sink = &out;
  std::exception_ptr failure;
  try {
    for (;;) {
      if (!client_connected || out.gone()) break;
      if (writing) {  // the run is writing a frame itself
        wake.clear();
        body_waits_for_write = true;
        co_await wake.wait();
        body_waits_for_write = false;
        continue;
      }
      if (!pending.empty() || keepalive_due) {
        std::string batch;
        for (auto& f : pending) batch += f;
        pending.clear();
        if (keepalive_due) {
          keepalive_due = false;
          batch += keepalive_frame();
        }
        writing = true;
        bool ok = co_await out.write(std::move(batch));
        writing = false;
        if (!ok) break;
        continue;
      }
      if (finished) break;
      wake.clear();
      co_await wake.wait();
    }
    // A write of the run may still be out on this sink: let it land first.
    while (writing) {
      wake.clear();
      body_waits_for_write = true;
      co_await wake.wait();
      body_waits_for_write = false;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  client_connected = false;
  sink = nullptr;
  pending.clear();
  ticker.cancel();
  if (failure) co_await boost::asio::this_coro::reset_cancellation_state();
  co_await ticker.join();
  if (failure) std::rethrow_exception(failure);
}

// ---- the run -----------------------------------------------------------------

platform::Task<bool> ChatStreamRuntime::safe_write(std::shared_ptr<Run> run, Json frame) {
  std::string bytes = encode_frame(frame);
  // Kept for reconnecting clients even once this client is gone.
  runs.records.append_frame(run->sid, bytes);
  const std::string type = platform::json::text_of(frame, "type");
  if (type == "text" || type == "text_delta") {
    std::string content = platform::json::text_of(frame, "content");
    if (!content.empty())
      if (auto* rec = runs.records.find(run->sid)) rec->result += content;
  } else if (type == "clear_text") {
    // The text of a model call that broke off is taken back: the run's text
    // is what the frame keeps.
    if (auto* rec = runs.records.find(run->sid)) rec->result = platform::json::text_of(frame, "content");
  }
  // The queued message whose turn runs: its own stream hears it too.
  if (auto own = run->follow_up) co_await own->write(bytes);
  co_return co_await run->conn->write(std::move(bytes));
}

platform::Task<std::optional<std::string>> ChatStreamRuntime::store_user_row(const Run& run,
                                                                           std::vector<std::string> origin) {
  UserRow row;
  row.origin = std::move(origin);
  row.session_id = run.sid;
  row.agent_path = run.agent_path;
  row.message = run.message;
  row.generation = run.generation;
  // The row keeps the attachments' names and sizes, never their data.
  row.images = attachments_without_data(run.images, true);
  row.files = attachments_without_data(run.files, false);
  co_return co_await chat.store_user_row(std::move(row));
}

platform::Task<void> ChatStreamRuntime::take_first_message(Run& run) {
  // A client that posts its message again (a quick repeat, a stream library
  // reconnecting by posting) gets the answer already given: the model is not
  // asked again, so no command of that turn runs twice. A repeat of a message
  // that got no answer is a new message.
  UserRow probe;
  probe.session_id = run.sid;
  probe.agent_path = run.agent_path;
  probe.message = run.message;
  probe.images = attachments_without_data(run.images, true);
  probe.files = attachments_without_data(run.files, false);
  probe.duplicate_window = timings.duplicate_window;
  probe.origin = run.started_by;
  if (auto resend = co_await chat.find_resend(std::move(probe))) {
    chat_stream_log()->info("Session {}: the message was sent again moments after it was answered; the answer is sent again",
                            run.sid);
    run.user_row_id = std::move(resend->row_id);
    run.earlier_answer = std::move(resend->answer);
    co_return;
  }
  run.user_row_id = co_await store_user_row(run, run.started_by);
}

std::optional<Json> ChatStreamRuntime::follow_up_refusal(const std::string& sid) {
  auto it = runs.msg_queues.find(sid);
  if (it == runs.msg_queues.end() || it->second.size() < static_cast<std::size_t>(kMaxQueuedTurns))
    return std::nullopt;
  return Json{{"error", "This session already has " + std::to_string(kMaxQueuedTurns) +
                            " messages waiting; send this one again once the current reply is done"}};
}

StreamReply ChatStreamRuntime::follow_up_response(const Run& live, std::string message, Json images, Json files,
                                                  const std::vector<std::string>& started_by, ClearPoint point,
                                                  std::optional<std::vector<std::string>> brought) {
  const std::string sid = live.sid;
  QueuedMessage incoming{message, std::move(brought), started_by, runs.records.clock().steady_now()};
  auto& waiting = runs.msg_queues[sid];
  // Posted again while its first copy waits: the sender's new stream hears
  // the first copy's turn, which runs once.
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const std::string id = platform::json::text_of(waiting[i], "stream");
    auto first = follow_up_streams_.find(id);
    auto known = queued_messages_.find(id);
    if (first == follow_up_streams_.end() || known == queued_messages_.end() ||
        !known->second.sent_again_as(incoming, timings.duplicate_window))
      continue;
    chat_stream_log()->info("Session {}: a queued message was sent again while it waited; it runs once", sid);
    auto copy = std::make_shared<RunConnection>();
    Json queued = Json::object();
    queued["type"] = "queued";
    queued["sid"] = sid;
    queued["message"] = core::truncate_str(message, RunRecordStore::kShownMessageChars);
    queued["position"] = i + 1;
    copy->post(encode_frame(queued));
    first->second->copies.push_back(copy);
    return connection_response(sid, std::move(copy));
  }
  // ... or while its turn runs: the new stream hears the rest of that turn.
  if (live.follow_up && live.follow_up_message &&
      live.follow_up_message->sent_again_as(incoming, timings.duplicate_window)) {
    chat_stream_log()->info("Session {}: a queued message was sent again while its turn ran; it runs once", sid);
    auto copy = std::make_shared<RunConnection>();
    Json start = Json::object();
    start["type"] = "queue_start";
    start["message"] = core::truncate_str(message, RunRecordStore::kShownMessageChars);
    start["sid"] = sid;
    copy->post(encode_frame(start));
    live.follow_up->copies.push_back(copy);
    return connection_response(sid, std::move(copy));
  }
  if (auto refusal = follow_up_refusal(sid)) return StreamReply::json_answer(std::move(*refusal), 409);
  // Its sender hears that it waits, then its own answer when its round comes.
  auto stream = std::make_shared<RunConnection>();
  const std::string stream_id = platform::random_hex(12);
  follow_up_streams_[stream_id] = stream;
  queued_messages_[stream_id] = std::move(incoming);
  Json queued = Json::object();
  queued["type"] = "queued";
  queued["sid"] = sid;
  queued["message"] = core::truncate_str(message, RunRecordStore::kShownMessageChars);  // as its chat row shows it
  queued["position"] = waiting.size() + 1;
  stream->post(encode_frame(queued));
  // Stored when its round starts, so that it sits right before its answer.
  Json entry = Json::object();
  entry["message"] = std::move(message);
  entry["source"] = "stream";
  entry["accepted_at"] = point;
  entry["stream"] = stream_id;
  // An agent's follow-up is stored and answered as that agent's words.
  if (!started_by.empty()) {
    entry["sent_by"] = started_by.front();
    entry["started_by"] = started_by;
  }
  if (images.is_array() && !images.empty()) entry["images"] = std::move(images);
  if (files.is_array() && !files.empty()) entry["files"] = std::move(files);
  waiting.push_back(std::move(entry));
  return connection_response(sid, std::move(stream));
}

StreamReply ChatStreamRuntime::connection_response(const std::string& sid, std::shared_ptr<RunConnection> conn) {
  StreamReply response;
  platform::Clock* clock = &runs.records.clock();
  auto keepalive = timings.keepalive;
  response.stream = [this, sid, conn, clock, keepalive](platform::StreamSink& sink) {
    return tasks_.run("chat-body-" + sid, conn->pump(sink, *clock, keepalive));
  };
  return response;
}

std::shared_ptr<RunConnection> ChatStreamRuntime::take_follow_up_stream(const Json& entry,
                                                                        std::optional<QueuedMessage>* message) {
  const std::string id = platform::json::text_of(entry, "stream");
  if (id.empty()) return nullptr;
  if (auto known = queued_messages_.find(id); known != queued_messages_.end()) {
    if (message) *message = std::move(known->second);
    queued_messages_.erase(known);
  }
  auto it = follow_up_streams_.find(id);
  if (it == follow_up_streams_.end()) return nullptr;
  auto stream = std::move(it->second);
  follow_up_streams_.erase(it);
  return stream;
}

void ChatStreamRuntime::end_follow_up(std::shared_ptr<RunConnection> stream, const std::string& sid, FollowUpEnd why,
                                      const std::string& agent_path) {
  if (!stream) return;
  std::string frames;
  if (why == FollowUpEnd::disabled) {
    frames = unanswered_frames(sid, ConversationRuntime::disabled_text(agent_path), false);
  } else if (why == FollowUpEnd::cleared) {
    frames = cleared_frames(sid);
  } else if (why == FollowUpEnd::stopped) {
    Json stopped = Json::object();
    stopped["type"] = "stopped";
    stopped["sid"] = sid;
    frames = encode_frame(stopped);
  } else {
    frames = unanswered_frames(
        sid,
        why == FollowUpEnd::deleted
            ? std::string("The session was deleted before this message was answered.")
            : "The run this message waited behind ended before answering it. The message is kept in session " + sid +
                  ": read it there, or send it again to have it answered.",
        false);
  }
  stream->post(std::move(frames));
  stream->finish();
}

std::size_t ChatStreamRuntime::drop_follow_ups(const std::string& sid, FollowUpEnd why) {
  auto it = runs.msg_queues.find(sid);
  if (it == runs.msg_queues.end()) return 0;
  std::vector<Json> entries = std::move(it->second);
  runs.msg_queues.erase(it);
  for (const auto& entry : entries) end_follow_up(take_follow_up_stream(entry), sid, why);
  return entries.size();
}

platform::Task<StreamReply> ChatStreamRuntime::start(StreamChatRequest request) {
  // Where the message stands in its conversation, taken as it arrives: a
  // clear from here on takes it with it, however long it waits.
  const ClearPoint point = chat.accepted_at(request.sid);
  // Input refused before a run starts: the error frame with a client-error status.
  auto refused = [](int status, std::string error) { return StreamReply::refused(std::move(error), status); };
  std::string message = text::strip_moved(std::move(request.message));
  Json images = request.images.is_array() ? std::move(request.images) : Json::array();
  Json files = request.files.is_array() ? std::move(request.files) : Json::array();
  // Checking the attachments, and recording what each holds, reads all of
  // their data: on the worker pool.
  auto check_attachments = [&images, &files]() -> std::optional<std::string> {
    if (auto problem = attachments_problem(images, files)) return problem;
    mark_attachment_contents(images);
    mark_attachment_contents(files);
    return std::nullopt;
  };
  std::optional<std::string> attachment_problem;
  if (!images.empty() || !files.empty()) attachment_problem = co_await platform::offload(check_attachments);
  if (attachment_problem) co_return refused(400, *attachment_problem);
  // What the message brings, by content: the same text with other
  // attachments is another message.
  const auto brought = attachment_contents(images, files);
  if (message.empty() && !images.empty()) message = "Please look at these images.";
  const bool carries_nothing = message.empty() && images.empty() && files.empty();

  // A session whose run is still going: a reconnect (no message, or the
  // run's own) watches it; a new message is stored and joins its follow-ups.
  if (const std::string& running_sid = request.sid; !running_sid.empty()) {
    if (auto* rec = runs.records.find(running_sid); rec && rec->running) {
      // A message of files alone has no text to tell it from the run's own:
      // it is a new message, never a reconnect; nor is the run's text with
      // attachments the run's message did not bring, nor its words sent by
      // another sender.
      if (carries_nothing ||
          (!message.empty() && brought && rec->first_message_is(message, *brought, request.started_by)))
        co_return attach_response(running_sid);
      // A follow-up is answered by the run's agent, whose session it is: one
      // that names another agent does not run as that agent.
      if (!request.agent_path.empty() && !data::same_agent(request.agent_path, rec->agent_path))
        co_return refused(409, ConversationRuntime::session_taken_text(
                                   running_sid, ConversationRuntime::owner_for(rec->agent_path)));
      // Switched off while its run goes: the run finishes, nothing more joins it.
      if (const std::string run_agent = rec->agent_path; co_await chat.agent_disabled(run_agent))
        co_return refused(409, ConversationRuntime::disabled_text(run_agent));
      if (auto it = live_runs_.find(running_sid); it != live_runs_.end())
        if (auto live = it->second.lock(); live && live->accepting_follow_ups)
          co_return follow_up_response(*live, std::move(message), std::move(images), std::move(files),
                                       request.started_by, point, brought);
    }
  }
  if (carries_nothing) co_return refused(400, "message is required");

  std::string agent_path = request.agent_path;
  // Agent 1's other spellings name agent 1, as everywhere.
  if (agent_path.empty() || data::is_main_agent_alias(agent_path)) agent_path = data::kMainAgentPath;
  // Agent paths become folder names further on: only registry-shaped ones pass.
  if (!agents::is_valid_agent_path(agent_path)) co_return refused(400, "invalid agent_path");
  if (!co_await known_agent_off_loop(agent_path, chat.services.agent_reader()))
    co_return refused(404, "unknown agent: " + agent_path);
  if (co_await chat.agent_disabled(agent_path)) co_return refused(409, ConversationRuntime::disabled_text(agent_path));
  std::string sid = request.sid;
  if (auto problem = sid.empty() ? std::nullopt : session_id_problem(sid)) co_return refused(400, *problem);
  if (sid.empty()) sid = make_session_id();
  // The session is this agent's from here on; another agent's is refused
  // before anything is stored, and so is an id the service keeps for
  // another agent's conversations.
  if (auto kept = co_await chat.kept_for_another(sid, agent_path)) co_return refused(409, kept->text);
  if (auto other = co_await chat.claim_session(sid, agent_path))
    co_return refused(409, ConversationRuntime::session_taken_text(sid, *other));
  std::string mode = request.mode;
  bool escalated = request.escalated;
  std::string voice_text = text::strip(request.voice_text);

  cleanup.cleanup_stale_sessions();

  auto& locks = chat.locks;
  auto session_lock = locks.get_session_lock(sid);
  if (session_lock->locked()) {
    chat_stream_log()->info("Session {} runs another turn: this message waits for it", sid);
    if (!co_await lock_within(session_lock, runs.records.clock(), timings.busy_wait))
      co_return StreamReply::refused("Session is busy. Please retry later.");
    session_lock->unlock();
  }
  co_await session_lock->lock();
  // Cleared while it waited: the message went with the clear.
  if (chat.cleared_since(sid, point)) {
    session_lock->unlock();
    StreamReply cleared;
    cleared.frames = cleared_frames(sid);
    co_return cleared;
  }
  // A stop counts from here on: one sent while this request waits for the
  // agent's lock or sets up its run ends it before its turn. Earlier marks
  // (a stop of the session while it was idle) do not.
  runs.session_cancelled[sid] = false;
  if (auto main = chat.services.main_agent) main->discard_cancel(sid);

  auto run = std::make_shared<Run>();
  run->sid = sid;
  run->agent_path = agent_path;
  run->message = std::move(message);
  run->mode = mode;
  run->voice_text = voice_text;
  run->started_by = request.started_by;
  run->images = std::move(images);
  run->files = std::move(files);
  run->session_lock = session_lock;
  run->conn = std::make_shared<RunConnection>();
  run->watch = chat.watch_session(sid, point);

  try {
    run->record = co_await chat.read_agent(agent_path);
    std::string exec_mode = run->record && run->record->is_object() ? platform::json::text_of(*run->record, "execution_mode") : "";
    if (exec_mode.empty()) exec_mode = "sandbox";
    if (exec_mode == "local" || escalated) {
      // A stop of the session ends the wait at once.
      auto stop_wait = std::make_shared<platform::AsyncEvent>();
      agent_lock_waits_[sid] = stop_wait;
      struct Forget {
        std::map<std::string, std::shared_ptr<platform::AsyncEvent>>& waits;
        std::string sid;
        std::shared_ptr<platform::AsyncEvent> mine;
        ~Forget() {
          if (auto it = waits.find(sid); it != waits.end() && it->second == mine) waits.erase(it);
        }
      } forget{agent_lock_waits_, sid, stop_wait};
      if (!co_await locks.acquire_agent_lock(agent_path, timings.agent_wait, stop_wait)) {
        session_lock->unlock();
        if (chat.cleared_since(sid, point)) {
          StreamReply cleared;
          cleared.frames = cleared_frames(sid);
          co_return cleared;
        }
        Json frame = Json::object();
        if (runs.session_cancelled[sid]) {
          runs.session_cancelled.erase(sid);
          if (auto main = chat.services.main_agent) main->discard_cancel(sid);
          frame["type"] = "stopped";
          frame["sid"] = sid;
        } else {
          frame["type"] = "error";
          frame["sid"] = sid;
          frame["error"] = "Agent " + agent_path + " is busy, please retry later.";
        }
        StreamReply busy;
        busy.frames = encode_frame(frame);
        co_return busy;
      }
      run->agent_locked = true;
    }

    // The generation the run's first turn writes into; a clear while it
    // waited for its agent took the message with it.
    run->generation = co_await chat.generation_for(sid, point);
    if (!run->generation) {
      if (run->agent_locked) locks.release_agent_lock(agent_path);
      run->agent_locked = false;
      session_lock->unlock();
      StreamReply cleared;
      cleared.frames = cleared_frames(sid);
      co_return cleared;
    }
    runs.records.open(sid, agent_path, run->message, mode, brought.value_or(std::vector<std::string>{}),
                      run->started_by);
    co_await take_first_message(*run);
  } catch (...) {
    if (run->agent_locked) locks.release_agent_lock(agent_path);
    session_lock->unlock();
    runs.records.mark_finished(sid);
    throw;
  }

  Json session_frame = Json::object();
  session_frame["type"] = "session";
  session_frame["sid"] = sid;
  session_frame["agent_path"] = agent_path;
  co_await safe_write(run, session_frame);

  run->turns = tasks_.spawn("chat-turns-" + sid, run_turns(run));
  runs.running_tasks[sid] = run->turns;
  live_runs_[sid] = run;
  tasks_.spawn("chat-run-" + sid, run_stream_task(run));

  co_return connection_response(sid, run->conn);
}

platform::Task<TurnReply> ChatStreamRuntime::run_one_turn(std::shared_ptr<Run> run, std::string message, bool first,
                                                            std::optional<std::string> user_row_id,
                                                            std::optional<std::int64_t> generation, Json images,
                                                            Json files, std::string sent_by,
                                                            std::vector<std::string> started_by) {
  // The turn is the runtime's own step; the run only carries its frames.
  TurnRequest turn;
  turn.origin = TurnOrigin::web;
  turn.agent_path = run->agent_path;
  turn.session_id = run->sid;
  turn.owner_recorded = true;  // when the run started
  turn.message = std::move(message);
  turn.user_row_id = std::move(user_row_id);
  turn.generation = generation;
  turn.chat_mode = run->mode;
  turn.sent_by = std::move(sent_by);
  for (const auto& agent : started_by) tools::add_starter(turn.started_by, agent);
  // The run's attachments and spoken text belong to its first turn; a
  // follow-up brings its own attachments.
  if (first) {
    turn.voice_text = run->voice_text;
    turn.images = std::move(run->images);
    turn.files = std::move(run->files);
  } else {
    if (images.is_array()) turn.images = std::move(images);
    if (files.is_array()) turn.files = std::move(files);
  }
  ProxyStream proxy(run);
  co_return co_await chat.answer(turn, run->record, run->chain, &proxy);
}

platform::Task<void> ChatStreamRuntime::run_turns(std::shared_ptr<Run> run) {
  // Once this ends no follow-up can be picked up any more; set in the same
  // step as the last look at the queue, so none is left behind.
  struct FollowUpsClosed {
    Run& run;
    ~FollowUpsClosed() { run.accepting_follow_ups = false; }
  } closed{*run};
  try {
    // Stopped while the run was being set up: no turn.
    if (runs.session_cancelled[run->sid]) co_return;
    TurnRequest turn;
    turn.origin = TurnOrigin::web;
    turn.agent_path = run->agent_path;
    turn.session_id = run->sid;
    turn.images = run->images;
    run->chain = chat.choose_chain(turn, run->record);
    std::string labels;
    for (const auto& e : run->chain) labels += (labels.empty() ? "" : " -> ") + e.label();
    chat_stream_log()->info("Model chain for {} ({}): {}", run->agent_path, run->sid, labels);

    TurnReply reply;
    if (run->earlier_answer) {
      // The client's resend of an answered message: that answer again, no turn.
      reply = TurnReply::answer(*run->earlier_answer);
      Json frame = Json::object();
      frame["type"] = "text";
      frame["content"] = reply.text;
      co_await safe_write(run, frame);
    } else {
      const std::string sent_by = run->started_by.empty() ? std::string() : run->started_by.front();
      // The turn takes the message: the run holds no copy of it while it answers.
      reply = co_await run_one_turn(run, std::move(run->message), true, run->user_row_id, run->generation,
                                    Json::array(), Json::array(), sent_by, run->started_by);
    }
    // Attachments belong to the first turn only.
    run->images = Json::array();
    run->files = Json::array();

    Json events = chat.execution_events(run->sid);
    // Cleared while the turn ran: the store kept nothing it wrote, nor is its
    // task list kept.
    if (auto tasks = run->watch->cleared() ? std::nullopt : chat.keep_task_list(run->sid, reply.text)) {
      Json frame = Json::object();
      frame["type"] = "task_list_update";
      frame["tasks"] = *tasks;
      co_await safe_write(run, frame);
    }
    run->full_response = reply.text;
    run->exec_events = events;
    run->done = true;
    runs.records.mark_done(run->sid, reply.text);

    co_await write_turn_end(run, reply, events);
    const long long count = co_await visible_count(run->sid);
    notify.broadcast_message_notify(run->sid, count, "session_done");

    // Follow-ups queued while the turn ran, inside the same session-lock
    // hold. Each was accepted (the queue refuses past its cap), so each runs.
    for (;;) {
      auto it = runs.msg_queues.find(run->sid);
      if (it == runs.msg_queues.end() || it->second.empty()) break;
      if (runs.session_cancelled[run->sid]) {
        drop_follow_ups(run->sid, FollowUpEnd::stopped);
        break;
      }
      Json entry = std::move(it->second.front());
      it->second.erase(it->second.begin());
      std::optional<QueuedMessage> what;
      std::shared_ptr<RunConnection> own = take_follow_up_stream(entry, &what);
      // Taken out of the entry, not copied: a queued text may be a pasted log.
      std::string queued;
      if (auto m = entry.find("message"); m != entry.end() && m->is_string())
        queued = text::strip_moved(std::move(m->get_ref<std::string&>()));
      else
        queued = text::strip(platform::json::text_of(entry, "message"));
      Json queued_images = Json::array(), queued_files = Json::array();
      if (auto i = entry.find("images"); i != entry.end() && i->is_array()) queued_images = std::move(*i);
      if (auto f = entry.find("files"); f != entry.end() && f->is_array()) queued_files = std::move(*f);
      // A message of files alone is a message all the same.
      if (queued.empty() && queued_images.empty() && queued_files.empty()) {
        end_follow_up(std::move(own), run->sid, FollowUpEnd::not_taken);
        continue;
      }
      // Accepted before a clear of the session, it went with it (the clear
      // takes the queue at once; this holds for one queued in between).
      const ClearPoint point = entry_point(entry, chat.accepted_at(run->sid));
      std::optional<std::int64_t> generation = co_await chat.generation_for(run->sid, point);
      if (!generation) {
        end_follow_up(std::move(own), run->sid, FollowUpEnd::cleared);
        continue;
      }
      // Switched off since the message was queued: it starts no turn.
      if (co_await chat.agent_disabled(run->agent_path)) {
        end_follow_up(std::move(own), run->sid, FollowUpEnd::disabled, run->agent_path);
        continue;
      }
      run->watch->set_point(point);
      // A follow-up another agent sent is its input.
      std::vector<std::string> senders;
      if (auto s = entry.find("started_by"); s != entry.end() && s->is_array())
        for (const auto& a : *s)
          if (a.is_string()) senders.push_back(a.get<std::string>());
      std::optional<std::string> row_id;
      if (platform::json::text_of(entry, "source") == "interrupt") {
        // Replayed only when no running turn took it from the agent's queue;
        // taken out of that queue now so it is answered once. The interrupt
        // stored its row itself.
        std::string agent = platform::json::text_of(entry, "agent_path");
        if (!co_await take_pending_interrupt(agent.empty() ? run->agent_path : agent, platform::json::text_of(entry, "interrupt_id")))
          continue;
        if (std::string id = platform::json::text_of(entry, "row_id"); !id.empty()) row_id = id;
      } else {
        // Stored now, right before its answer.
        Run row;
        row.sid = run->sid;
        row.agent_path = run->agent_path;
        row.message = std::move(queued);
        row.images = queued_images;
        row.files = queued_files;
        row.generation = generation;
        row_id = co_await store_user_row(row, senders);
        queued = std::move(row.message);
      }
      // From its "queue_start" to its "done", the message's own stream hears
      // its turn. The client sent the text: the frame names it as its chat
      // row shows it (a pasted log cut), not again in full.
      run->follow_up = std::move(own);
      run->follow_up_message = std::move(what);
      Json start = Json::object();
      start["type"] = "queue_start";
      start["message"] = core::truncate_str(queued, RunRecordStore::kShownMessageChars);
      start["sid"] = run->sid;
      co_await safe_write(run, start);
      TurnReply qreply = co_await run_one_turn(run, std::move(queued), false, std::move(row_id), generation,
                                               std::move(queued_images), std::move(queued_files),
                                               platform::json::text_of(entry, "sent_by"), std::move(senders));
      Json qevents = chat.execution_events(run->sid);
      run->full_response = qreply.text;
      run->exec_events = qevents;
      run->done = true;
      co_await write_turn_end(run, qreply, qevents);
      if (auto answered = std::exchange(run->follow_up, nullptr)) answered->finish();
      run->follow_up_message.reset();
    }
  } catch (const RunStopped&) {
    // Stopped while writing: the final step reports it.
  } catch (const ModelChainConfigError& e) {
    run->error = e.advice().empty() ? core::no_model_message() : e.advice();
    run->error_as_is = true;
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    run->error = e.what();
  } catch (const std::exception& e) {
    run->error = e.what();
  }
}

platform::Task<void> ChatStreamRuntime::write_turn_end(std::shared_ptr<Run> run, const TurnReply& reply,
                                                      const Json& events) {
  // A turn no model answered is a failure, not a reply: the client hears it
  // as one. A model's answer that happens to begin with "⚠️" is an answer.
  const bool failed = reply.failed || text::strip(reply.text).empty();
  if (failed) {
    Json error = Json::object();
    error["type"] = "error";
    error["error"] = text::strip(reply.text).empty() ? std::string("No model gave a reply") : reply.text;
    error["sid"] = run->sid;
    co_await safe_write(run, error);
  }
  Json done = Json::object();
  done["type"] = "done";
  done["exec_events"] = events;
  done["sid"] = run->sid;
  if (failed) done["error"] = true;
  co_await safe_write(run, done);
}

platform::Task<void> ChatStreamRuntime::run_stream_task(std::shared_ptr<Run> run) {
  co_await run->turns.join();
  const std::string& sid = run->sid;
  bool cancelled = run->turns.cancel_requested() || run->conn->stop_requested || runs.session_cancelled[sid];
  if (cancelled) {
    run->done = true;
    run->cancelled = true;
    drop_follow_ups(sid, FollowUpEnd::stopped);
    Json frame = Json::object();
    frame["type"] = "stopped";
    frame["sid"] = sid;
    co_await safe_write(run, frame);
  } else if (run->error) {
    chat_stream_log()->error("Chat stream run of {} failed: {}", sid, *run->error);
    run->done = true;
    if (auto* rec = runs.records.find(sid)) rec->error = *run->error;
    Json frame = Json::object();
    frame["type"] = "error";
    frame["error"] = run->error_as_is ? *run->error : "Processing failed: " + *run->error;
    frame["sid"] = sid;
    co_await safe_write(run, frame);
  }

  run->done = true;
  // The queued message whose turn was cut short heard how the run ended.
  if (auto cut = std::exchange(run->follow_up, nullptr)) cut->finish();
  // Messages still queued when the run ends without taking them (it failed)
  // are kept in the session by the clean-up: their senders are told where.
  if (auto it = runs.msg_queues.find(sid); it != runs.msg_queues.end())
    for (auto& entry : it->second) {
      end_follow_up(take_follow_up_stream(entry), sid, FollowUpEnd::not_taken);
      entry.erase("stream");
    }
  // Deleted while it ran: nothing the run stored stays behind, and it leaves
  // no record of itself.
  if (run->watch && run->watch->deleted()) co_await chat.forget_deleted(sid);
  run->watch.reset();
  if (auto* rec = runs.records.find(sid)) {
    if (rec->result.empty()) rec->result = run->full_response;
    runs.records.mark_finished(sid);
  }
  if (run->agent_locked) chat.locks.release_agent_lock(run->agent_path);
  run->session_lock->unlock();
  if (auto it = runs.running_tasks.find(sid); it != runs.running_tasks.end() && it->second.done())
    runs.running_tasks.erase(it);
  runs.session_cancelled.erase(sid);
  if (auto it = live_runs_.find(sid); it != live_runs_.end() && it->second.lock() == run) live_runs_.erase(it);
  run->conn->finish();
  // A burst of runs is over: what the turns held goes back to the system.
  if (live_runs_.empty()) ports_.give_back_memory();
}

}  // namespace corvane::chat
