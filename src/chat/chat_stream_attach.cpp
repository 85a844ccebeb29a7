// Streams that watch a run from outside (resume, reconnect), session status,
// and the session clean-up.
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "agents/base_agent.hpp"
#include "agents/message_queue.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "data/memory_manager.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/chat_stream_detail.hpp"
#include "chat/streamed_agent_turn.hpp"

namespace corvane::chat {

namespace {

// Serves clients that watch a run from outside, reports session status, and takes a session's
// state apart when it is deleted or its conversation is cleared. attach_response and reconnect
// return a reply whose body runs later through tasks_; that body follows the run only through its
// entry in runs.records, polling until the entry is done or gone. OwnPorts links the clean-up
// pass, the sessions part and the clear listener back to the runtime, and on to the neighbours
// when there are any. The clean-up functions do not wait themselves: work on agent queues or the
// conversation store is spawned on tasks_, which has to end before the runtime's members do.
std::shared_ptr<spdlog::logger> chat_stream_attach_log() { return platform::get_logger("corvane.api"); }

// Drops the messages naming the session from each of these agents' queues.
platform::Task<void> drop_queued_for(std::vector<std::shared_ptr<agents::AgentMessageQueue>> holding,
                                     std::string sid) {
  // The list holds shared pointers by value, so the queues stay alive while this task waits on one
  // after another.
  std::size_t dropped = 0;
  for (auto& queue : holding) dropped += co_await queue->drop_session(sid);
  if (dropped > 0)
    chat_stream_attach_log()->info("Session {}: {} texts waiting for its running turn go with the clear", sid,
                                   dropped);
}

// Sends one resume frame, then polls the record until the run is done. A session without a record
// gets an empty stream. The text sent is the record's result at the start and at the end; nothing
// is streamed in between.
platform::Task<void> attach_stream(ChatStreamRuntime& rt, std::string sid,
                                   platform::StreamSink& sink) {
  auto* rec = rt.runs.records.find(sid);
  if (!rec) co_return;
  Json resume = Json::object();
  resume["type"] = "resume";
  resume["sid"] = sid;
  resume["running"] = true;
  resume["started_at"] = rec->started_at;
  if (!rec->result.empty()) resume["result"] = rec->result;
  if (!co_await sink.write(encode_frame(resume))) co_return;
  platform::Clock& clock = rt.runs.records.clock();
  auto poll = rt.timings.attach_poll;
  for (int looks = 1;; ++looks) {
    co_await clock.sleep_for(poll);
    if (sink.gone()) co_return;
    // Looked up afresh after each sleep: the record may have been removed meanwhile, and the
    // earlier pointer would then dangle.
    rec = rt.runs.records.find(sid);
    if (!rec || rec->done) {
      // A record that vanished leaves no result to report, so the stream ends without a
      // resume_complete frame.
      if (rec) {
        Json complete = Json::object();
        complete["type"] = "resume_complete";
        complete["sid"] = sid;
        complete["result"] = rec->result;
        co_await sink.write(encode_frame(complete));
      }
      co_return;
    }
    // Counting starts at 1, so keepalives go out on looks 10, 20 and so on: with a poll of one
    // second, one every ten seconds. A failed write ends the stream.
    if (looks % 10 == 0 && !co_await sink.write(keepalive_frame())) co_return;
  }
}

// Replays the frames handed in, then sends only keepalives until the run is done, and closes with
// reconnect_done. That last frame carries no result, unlike the JSON answer reconnect gives for a
// run already over.
platform::Task<void> reconnect_stream(ChatStreamRuntime& rt, std::string sid,
                                      std::deque<std::string> frames, platform::StreamSink& sink) {
  // A record gone from the map (session deleted) counts as done.
  auto done_now = [&rt, &sid] {
    auto* rec = rt.runs.records.find(sid);
    return !rec || rec->done;
  };
  bool done = false;
  bool ok = true;
  for (auto& frame : frames) {
    if (!co_await sink.write(std::move(frame))) {
      ok = false;
      break;
    }
    // Checked after each written frame, so a run that ends during the replay cuts it short: with
    // five frames and the end coming during the second write, the last three are not sent.
    if ((done = done_now())) break;
  }
  platform::Clock& clock = rt.runs.records.clock();
  while (ok && !done) {
    // The sleep comes before the check, so the end of a run is noticed up to one keepalive
    // interval late.
    co_await clock.sleep_for(rt.timings.keepalive);
    if (!co_await sink.write(keepalive_frame())) break;
    done = done_now();
  }
  Json end = Json::object();
  end["type"] = "reconnect_done";
  end["sid"] = sid;
  if (!sink.gone()) co_await sink.write(encode_frame(end));
}

}  // namespace

// ports_ is handed to cleanup and sessions while the runtime is still being built. ChatCleanup
// only stores the reference, along with references to the locks, task lists, progress object and
// main agent pointer, so all of these must outlive it.
ChatStreamRuntime::ChatStreamRuntime(ConversationRuntime& chat_in, Json& exec_progress, StreamNeighbours* neighbours,
                                     RunRecordStore::Map* map, agents::MessageQueueManager* queue_manager)
    : ports_(*this, neighbours),
      chat(chat_in),
      runs(chat_in.locks.clock(), map),
      notify(chat_in.locks.clock()),
      cleanup(runs, chat_in.locks, chat_in.task_lists, exec_progress, chat_in.services.main_agent, ports_),
      sessions(ports_),
      queues_(queue_manager),
      cleanup_exec_progress_(&exec_progress) {
  // Tested before the listener is added: a constructor that throws gets no destructor call, so
  // nothing would take the listener out again.
  if (!queues_) throw std::invalid_argument("the streamed chat needs the agents' message queues");
  chat.add_clear_listener(ports_);
}

std::shared_ptr<data::MemoryManager> ChatStreamRuntime::OwnPorts::memory() {
  auto main = runtime_.chat.services.main_agent;
  return main ? main->memory() : nullptr;
}
std::vector<std::pair<std::string, std::string>> ChatStreamRuntime::OwnPorts::agent_names() {
  return neighbours_ ? neighbours_->agent_names() : std::vector<std::pair<std::string, std::string>>{};
}
std::optional<Json> ChatStreamRuntime::OwnPorts::read_agent_config(const std::string& agent_path) {
  return runtime_.chat.services.read_agent_config(agent_path);
}
void ChatStreamRuntime::OwnPorts::cleanup_session_state(const std::string& sid) {
  runtime_.cleanup_session_state(sid);
}
platform::Task<std::int64_t> ChatStreamRuntime::OwnPorts::clear_conversation(std::string sid) {
  co_return co_await runtime_.chat.clear(std::move(sid));
}

// Sweeps the runtime's own agent queues as well; the idle sweeps after it do nothing without
// neighbours.
void ChatStreamRuntime::OwnPorts::idle_message_queues() {
  runtime_.queues().cleanup_idle();
  if (neighbours_) neighbours_->idle_message_queues();
}
void ChatStreamRuntime::OwnPorts::idle_local_channels() {
  if (neighbours_) neighbours_->idle_local_channels();
}
void ChatStreamRuntime::OwnPorts::idle_browsers() {
  if (neighbours_) neighbours_->idle_browsers();
}
std::size_t ChatStreamRuntime::OwnPorts::prune_site_browsers() {
  return neighbours_ ? neighbours_->prune_site_browsers() : 0;
}
void ChatStreamRuntime::OwnPorts::prune_knowledge_indexes() {
  if (neighbours_) neighbours_->prune_knowledge_indexes();
}
void ChatStreamRuntime::OwnPorts::evict_chatbot_sessions() {
  if (neighbours_) neighbours_->evict_chatbot_sessions();
}
void ChatStreamRuntime::OwnPorts::keep_dropped_follow_ups(const std::string& sid, std::vector<Json> entries) {
  runtime_.keep_dropped_follow_ups(sid, std::move(entries));
}
void ChatStreamRuntime::OwnPorts::conversation_cleared(const std::string& sid) { runtime_.conversation_cleared(sid); }
void ChatStreamRuntime::OwnPorts::give_back_memory() {
  runtime_.give_back_memory();
  if (neighbours_) neighbours_->give_back_memory();
}

void ChatStreamRuntime::give_back_memory() {
  if (tasks_.stopping()) return;
  platform::give_back_memory_when_idle();
}

ChatStreamRuntime::~ChatStreamRuntime() {
  // Taken out first, so that a clear arriving during the shutdown no longer reaches this runtime.
  chat.remove_clear_listener(ports_);
  // Runs and bodies reference the members below: they end first.
  tasks_.stop_blocking();
  if (uninstall_) uninstall_();
}

platform::Task<void> ChatStreamRuntime::stop() {
  // The exchange empties uninstall_ before calling it, so a second stop() or the destructor finds
  // nothing left to run.
  if (uninstall_) std::exchange(uninstall_, nullptr)();
  co_await tasks_.stop();
}

agents::MessageQueueManager& ChatStreamRuntime::queues() {
  return *queues_;
}

platform::Task<long long> ChatStreamRuntime::visible_count(std::string sid) {
  co_return co_await chat.visible_count(std::move(sid));
}

StreamReply ChatStreamRuntime::attach_response(const std::string& sid) {
  StreamReply response;
  // The session is looked up when the body runs, not here, so an unknown one yields an empty
  // stream instead of an error status. sid is captured by value because the body outlives this
  // call.
  response.stream = [this, sid](platform::StreamSink& sink) {
    return tasks_.run("chat-attach-" + sid, attach_stream(*this, sid, sink));
  };
  return response;
}

StreamReply ChatStreamRuntime::reconnect(const std::string& sid) {
  auto* rec = sid.empty() ? nullptr : runs.records.find(sid);
  if (!rec) return StreamReply::json_answer(Json{{"error", "No active session"}}, 404);
  // Tested before `running`, so a finished run answers at once with its result instead of the 404
  // below.
  if (rec->done) {
    Json out = Json::object();
    out["type"] = "reconnect_done";
    out["sid"] = sid;
    out["result"] = rec->result;
    out["done"] = true;
    return StreamReply::json_answer(out);
  }
  if (!rec->running) return StreamReply::json_answer(Json{{"error", "Session not running"}}, 404);
  StreamReply response;
  // A copy, since the record may be gone by the time the body runs. Frames the run adds after this
  // point are not part of it.
  std::deque<std::string> frames = rec->frames;
  response.stream = [this, sid, frames](platform::StreamSink& sink) {
    return tasks_.run("chat-reconnect-" + sid, reconnect_stream(*this, sid, frames, sink));
  };
  return response;
}

Json ChatStreamRuntime::session_status(const std::string& sid) {
  if (sid.empty()) return runs.records.running_list();
  return runs.records.status(sid);
}

void ChatStreamRuntime::cleanup_session_state(const std::string& sid) {
  std::vector<std::string> cleaned;
  // A turn still running for the session keeps nothing of itself once it ends.
  chat.session_deleted(sid);
  // The run goes first: otherwise it would store its later records under
  // the deleted session again.
  if (auto it = runs.running_tasks.find(sid); it != runs.running_tasks.end() && it->second && !it->second.done()) {
    stop_session(sid);
    cleaned.push_back("run");
  }
  if (runs.records.remove(sid)) cleaned.push_back("run record");
  if (drop_follow_ups(sid, FollowUpEnd::deleted)) cleaned.push_back("queue");
  if (chat.task_lists.erase(sid)) cleaned.push_back("task list");
  // Erasing by key throws on a JSON value that is not an object, hence the check. The erase
  // returns how many entries went, so the step is listed only if there was one.
  if (cleanup_exec_progress_ && cleanup_exec_progress_->is_object() && cleanup_exec_progress_->erase(sid))
    cleaned.push_back("execution progress");
  if (auto main = chat.services.main_agent; main && main->running(sid)) {
    // A plain turn of the session stops at its next step.
    main->cancel(sid);
    main->unregister_context(sid);
    cleaned.push_back("running context");
  }
  if (!cleaned.empty()) {
    std::string list;
    for (const auto& c : cleaned) list += (list.empty() ? "" : ", ") + c;
    chat_stream_attach_log()->info("Cleaned state of session {}: {}", sid, list);
  }
}


void ChatStreamRuntime::conversation_cleared(const std::string& sid) {
  // Queued follow-ups (and interrupts' replays) were accepted before the
  // clear: they go with it, each sender's stream told so.
  if (const std::size_t dropped = drop_follow_ups(sid, FollowUpEnd::cleared); dropped > 0)
    chat_stream_attach_log()->info("Session {}: {} queued messages go with the clear", sid, dropped);
  // A request of the session waiting for its agent's lock ends there; it
  // hears that the clear took its message.
  if (auto it = agent_lock_waits_.find(sid); it != agent_lock_waits_.end()) it->second->set();
  // Interrupts for the session still in an agent's queue go too.
  if (tasks_.stopping()) return;
  // Collected first because drop_session has to be awaited and this function cannot wait. All
  // agents' queues are looked at, but only those with something pending are kept; with none, no
  // task is spawned.
  std::vector<std::shared_ptr<agents::AgentMessageQueue>> holding;
  for (const auto& [path, queue] : queues().get_all_queues())
    if (queue->has_pending()) holding.push_back(queue);
  if (!holding.empty()) tasks_.spawn("chat-clear-queues-" + sid, drop_queued_for(std::move(holding), sid));
}

// Reached from the periodic clean-up pass for sessions it found abandoned. Builds the rows here
// and leaves storing them to a task, as the pass must not wait.
void ChatStreamRuntime::keep_dropped_follow_ups(const std::string& sid, std::vector<Json> entries) {
  std::vector<std::pair<UserRow, ClearPoint>> rows;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    // Its sender's stream, if still open, hears where the message is kept.
    end_follow_up(take_follow_up_stream(entry), sid, FollowUpEnd::not_taken);
    // An interrupt stored its row when it was sent.
    if (platform::json::text_of(entry, "source") == "interrupt") continue;
    UserRow row;
    row.session_id = sid;
    std::string agent_path = platform::json::text_of(entry, "agent_path");
    if (agents::is_valid_agent_path(agent_path)) row.agent_path = std::move(agent_path);
    row.message = platform::text::strip(platform::json::text_of(entry, "message"));
    if (entry.contains("images") && entry["images"].is_array()) row.images = attachments_without_data(entry["images"], true);
    if (entry.contains("files") && entry["files"].is_array()) row.files = attachments_without_data(entry["files"], false);
    // A message of blanks alone is empty after the strip; without attachments there is nothing to
    // store.
    if (row.message.empty() && row.images.empty() && row.files.empty()) continue;
    // Another agent's follow-up stays its words.
    if (auto s = entry.find("started_by"); s != entry.end() && s->is_array())
      for (const auto& a : *s)
        if (a.is_string()) row.origin.push_back(a.get<std::string>());
    // Pairs the row with the point at which its message was accepted: an entry carrying 7 keeps 7
    // even if the session now stands at 9, while an entry without one gets 9. store_user_rows
    // needs this to tell whether a clear came in between.
    rows.emplace_back(std::move(row), entry_point(entry, chat.accepted_at(sid)));
  }
  if (rows.empty()) return;
  chat_stream_attach_log()->info("Session {}: {} queued messages no run took are kept in the conversation", sid,
                                 rows.size());
  tasks_.spawn("chat-keep-follow-ups-" + sid, store_user_rows(std::move(rows)));
}

platform::Task<void> ChatStreamRuntime::store_user_rows(std::vector<std::pair<UserRow, ClearPoint>> rows) {
  for (auto& [row, point] : rows) {
    // Copied because the row is moved away below and the handler still names the session.
    const std::string sid = row.session_id;
    try {
      // A clear since the message came took it with it.
      row.generation = co_await chat.generation_for(sid, point);
      if (!row.generation) continue;
      co_await chat.store_user_row(std::move(row));
    } catch (const std::exception& e) {
      // A cancelled task has to end here; swallowing the abort would carry on with the next row.
      // Other failures cost only their own row.
      if (platform::is_operation_aborted(e)) throw;
      chat_stream_attach_log()->warn("A queued message of session {} was not kept: {}", sid, e.what());
    }
  }
}

}  // namespace corvane::chat
