// Run control of streamed chats: stop, interrupt and inject.
#include "platform/random_id.hpp"
#include <spdlog/spdlog.h>

#include <stdexcept>

#include "agents/agent_context.hpp"
#include "agents/base_agent.hpp"
#include "agents/message_queue.hpp"
#include "platform/logger.hpp"
#include "data/memory_manager.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/chat_stream_detail.hpp"
#include "chat/input_limits.hpp"
#include "chat/streamed_agent_turn.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::chat {

namespace text = platform::text;

namespace {

std::shared_ptr<spdlog::logger> run_control_log() { return platform::get_logger("corvane.api"); }

constexpr const char* kClearedWhileRunning =
    "This session's conversation was cleared while its task still runs, and that task keeps nothing it writes "
    "now: send the message once the task is done.";


}  // namespace

bool ChatStreamRuntime::stop_session(const std::string& sid) {
  runs.session_cancelled[sid] = true;
  if (auto main = chat.services.main_agent) main->cancel(sid);
  bool cancelled = false;
  if (auto it = runs.running_tasks.find(sid); it != runs.running_tasks.end() && it->second && !it->second.done()) {
    auto live = live_runs_.find(sid);
    auto run = live != live_runs_.end() ? live->second.lock() : nullptr;
    if (run && run->conn->run_writing)
      run->conn->stop_requested = true;  // stops itself once the frame is out
    else
      it->second.cancel();
    cancelled = true;
  }
  // A request of the session still waiting for its agent's lock ends there.
  if (auto it = agent_lock_waits_.find(sid); it != agent_lock_waits_.end()) {
    it->second->set();
    cancelled = true;
  }
  if (auto* rec = runs.records.find(sid); rec && rec->running) runs.records.mark_finished(sid);
  // Only this session's commands: a stop never kills another session's work.
  try {
    if (auto* neighbours = ports_.neighbours()) neighbours->cancel_session_commands(sid);
  } catch (const std::exception& e) {
    run_control_log()->debug("Cancelling the executions of {} failed: {}", sid, e.what());
  }
  return cancelled;
}

platform::Task<JsonReply> ChatStreamRuntime::interrupt(std::string agent_path, std::string message, std::string sid,
                                                        std::string priority_raw, std::vector<std::string> origin) {
  if (priority_raw.empty()) priority_raw = "normal";
  std::string priority =
      priority_raw == "urgent" || priority_raw == "normal" || priority_raw == "low" ? priority_raw : "normal";
  // Where the text stands in the session's conversation: a clear from here on takes it with it.
  const ClearPoint point = chat.accepted_at(sid);

  // What the session is doing now: a streamed run that takes follow-ups, a
  // turn of another kind, or nothing.
  bool streamed_run = false;
  if (!sid.empty())
    if (auto it = live_runs_.find(sid); it != live_runs_.end())
      if (auto live = it->second.lock(); live && live->accepting_follow_ups) streamed_run = true;
  auto main = chat.services.main_agent;
  const bool session_busy = streamed_run || (!sid.empty() && main && main->running(sid));
  // The session's owner is the agent the text is for: an interrupt naming
  // another agent does not go into it. An id no session has had yet becomes
  // the named agent's.
  std::optional<std::string> owner;
  if (!sid.empty()) {
    owner = co_await chat.session_owner(sid);
    if (owner && *owner != ConversationRuntime::owner_for(agent_path))
      co_return JsonReply{Json{{"error", ConversationRuntime::session_taken_text(sid, *owner)}, {"owner", *owner}}, 409};
  }
  // Another agent's text is answered as its input by a turn that takes it:
  // one left as a stored row of an idle session would be read by the
  // session's next turn as its owner's person's words.
  const bool from_others =
      !tools::starters_besides(origin, owner.value_or(ConversationRuntime::owner_for(agent_path))).empty();
  if (from_others && !sid.empty() && !session_busy)
    co_return JsonReply{Json{{"error", "The session has no running task: another agent's message is not stored as "
                                       "its person's words. Send it with /api/chat, which answers it as your turn."},
                             {"session_not_running", true}},
                        409};
  if (from_others && sid.empty())
    co_return JsonReply{Json{{"error", "A message naming no session is for the owner's own channels only: name the "
                                       "session, or send it with /api/chat."}},
                        409};
  // A running turn whose conversation was cleared keeps nothing it writes:
  // the text would be answered and forgotten.
  if (session_busy && chat.cleared_while_running(sid))
    co_return JsonReply{Json{{"error", kClearedWhileRunning}}, 409};
  // The backup entry joins the run's follow-ups: refused, like any other
  // follow-up, when they are full.
  if (streamed_run)
    if (auto refusal = follow_up_refusal(sid)) co_return JsonReply{std::move(*refusal), 409};
  // A new session is recorded as the agent's before its first row; an id the
  // service keeps for another agent's conversations is not started here.
  if (!sid.empty() && !owner)
    if (auto kept = co_await chat.kept_for_another(sid, agent_path))
      co_return JsonReply{Json{{"error", kept->text}, {"owner", kept->owner}}, 409};
  if (!sid.empty() && !owner)
    if (auto other = co_await chat.claim_session(sid, agent_path))
      co_return JsonReply{Json{{"error", ConversationRuntime::session_taken_text(sid, *other)}, {"owner", *other}}, 409};
  // The generation its row is written for; a clear meanwhile took the text with it.
  std::optional<std::int64_t> generation;
  if (!sid.empty()) {
    generation = co_await chat.generation_for(sid, point);
    if (!generation) co_return JsonReply{Json{{"error", ConversationRuntime::kClearedText}, {"cleared", true}}, 409};
  }

  std::string interrupt_id = platform::random_hex(16);
  auto& mgr = queues();
  // An idle session gets the text as its stored row alone: its next turn
  // reads it from the history, once. A busy one (or a message naming no
  // session) also goes to the agent's running loop.
  if (sid.empty() || session_busy) {
    agents::IncomingMessage msg;
    msg.msg_type = "user_message";
    msg.priority = priority;
    msg.content = message;
    msg.sender_id = "user";
    msg.sender_name = "User";
    if (!origin.empty()) {
      // An agent's text: its sender and the agents that started its turn.
      msg.sender_id = origin.front();
      msg.sender_name = "Agent " + origin.front();
      msg.origin.assign(origin.begin() + 1, origin.end());
    }
    msg.session_id = sid;
    // Naming no session: for the owner's own turns only (web chat, console).
    msg.owner_only = sid.empty();
    // The id lets the session's run tell whether a turn already took it.
    msg.metadata["interrupt_id"] = interrupt_id;
    co_await mgr.push_to_agent(agent_path, std::move(msg));
  }

  if (!sid.empty()) {
    std::string row_id;
    if (main)
      if (auto memory = main->memory()) {
        Json meta = Json::object();
        meta["interrupt"] = true;
        meta["priority"] = priority_raw;
        meta["interrupt_id"] = interrupt_id;
        // Whose words they are is who sent them, whatever agent the body
        // names: a later turn that replays the row takes that origin.
        const std::string sent_by = tools::stored_setters(origin);
        auto store = [&] {
          return memory->add_session(sid, memory->get_agent_id(agent_path), "user", message, "interrupt", 0.5, meta,
                                     sent_by, generation);
        };
        row_id = co_await platform::offload(store);
      }
    // Cleared while it was taken in: the clear took the text (its row was
    // not kept, the agent's queue drops it).
    if (chat.cleared_since(sid, point))
      co_return JsonReply{Json{{"error", ConversationRuntime::kClearedText}, {"cleared", true}}, 409};
    if (streamed_run) {
      Json entry = Json::object();
      entry["message"] = message;
      entry["agent_path"] = agent_path;
      entry["priority"] = priority_raw;
      entry["source"] = "interrupt";
      entry["interrupt_id"] = interrupt_id;
      entry["accepted_at"] = point;
      if (!origin.empty()) entry["started_by"] = origin;
      if (!row_id.empty()) entry["row_id"] = row_id;
      runs.msg_queues[sid].push_back(std::move(entry));
    }
  }
  Json out = Json::object();
  out["ok"] = true;
  out["agent_path"] = agent_path;
  out["queue_length"] = mgr.get_queue(agent_path)->size();
  out["interrupt_id"] = interrupt_id;
  out["message"] = sid.empty() || session_busy
                       ? "Message queued; it will be added to the next round's context once the current tool call "
                         "completes"
                       : "The session has no running task: the message is stored, and the session's next turn reads it";
  co_return JsonReply{std::move(out), 200};
}

JsonReply ChatStreamRuntime::inject(const std::string& sid, const std::string& message, const std::string& choice,
                                    Json entry, const std::vector<std::string>& origin) {
  // Who the text is from is the caller's to say, never the body's; what
  // its attachments hold is the service's to record.
  if (entry.is_object()) {
    entry.erase("started_by");
    if (!origin.empty()) entry["started_by"] = origin;
    for (const char* kind : {"images", "files"})
      if (auto list = entry.find(kind); list != entry.end() && list->is_array())
        for (auto& item : *list)
          if (item.is_object()) {
            item.erase(kContentSizeKey);
            item.erase(kContentDigestKey);
          }
  }
  auto main = chat.services.main_agent;
  if (!main) return {Json{{"error", "Agent is not ready"}}, 500};
  // A streamed run works off its follow-ups between its turns: it takes a
  // queued text also while no turn of it is registered.
  bool streamed_run = false;
  if (auto it = live_runs_.find(sid); it != live_runs_.end())
    if (auto live = it->second.lock(); live && live->accepting_follow_ups) streamed_run = true;
  const bool running = main->running(sid);
  if (!running && !streamed_run)
    return {Json{{"error", "This session has no running task; send the message through /api/chat instead."},
                 {"session_not_running", true}},
            400};
  // A running turn whose conversation was cleared keeps nothing it writes:
  // a streamed run answers the text in its next turn, after the clear; any
  // other turn takes none.
  const bool cleared = chat.cleared_while_running(sid);
  if (cleared && !streamed_run) return {Json{{"error", kClearedWhileRunning}}, 409};
  // The running turn takes it at its next step; one in its last model call
  // answers it in one more round.
  if (choice == "continue" && running && !cleared &&
      (origin.empty() ? main->inject_message(sid, message) : main->inject_message_from(sid, message, origin))) {
    return {Json{{"ok", true}, {"action", "injected"}, {"message", "Message injected; it takes effect in the next iteration"}}};
  }
  // Only a streamed run takes queued texts: the plain chat, the chat
  // platforms, the console and the agents' own turns end without looking.
  if (!streamed_run)
    return {Json{{"error",
                  "This session's running task takes no queued messages (only a streamed chat does): inject it with "
                  "choice \"continue\", or send it through /api/chat once the task is done."},
                 {"queue_not_taken", true}},
            409};
  if (auto refusal = follow_up_refusal(sid)) return {std::move(*refusal), 409};
  // Where it stands in the conversation: a clear before its round takes it.
  if (entry.is_object()) entry["accepted_at"] = chat.accepted_at(sid);
  runs.msg_queues[sid].push_back(std::move(entry));
  return {Json{{"ok", true},
               {"action", "queued"},
               {"message", "Message has entered the queue and will start automatically after the current task completes"}}};
}

platform::Task<bool> ChatStreamRuntime::take_pending_interrupt(const std::string& agent_path,
                                                               const std::string& interrupt_id) {
  auto& mgr = queues();
  if (interrupt_id.empty() || !mgr.has_queue(agent_path)) co_return false;
  auto queue = mgr.get_queue(agent_path);
  if (!queue->has_pending()) co_return false;
  auto all = co_await queue->pop_all();
  bool found = false;
  for (auto& m : all) {
    if (!found && m.metadata.is_object() && platform::json::text_of(m.metadata, "interrupt_id") == interrupt_id) {
      found = true;
      continue;
    }
    // Put back under a fresh id: the queue drops ids it has seen lately.
    m.msg_id = agents::new_message_id();
    co_await queue->push(std::move(m));
  }
  co_return found;
}

}  // namespace corvane::chat
