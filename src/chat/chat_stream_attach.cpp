// Streams that watch a run from outside (resume, reconnect), session status,
// the session clean-up and the defaults of the streamed chat's hooks.
#include <malloc.h>
#include <spdlog/spdlog.h>

#include "agents/main_agent.hpp"
#include "agents/message_queue.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "data/memory_manager.hpp"
#include "platform/clock.hpp"
#include "chat/conversation_runtime.hpp"
#include "chat/chat_stream_detail.hpp"
#include "chat/main_agent_turn.hpp"

namespace corvane::chat {

namespace {

std::shared_ptr<spdlog::logger> chat_stream_attach_log() { return platform::get_logger("corvane.api"); }

agents::MainAgent* main_agent_of(const ChatServices& services) {
  auto* adapter = dynamic_cast<MainAgentAdapter*>(services.main_agent.get());
  return adapter ? adapter->agent().get() : nullptr;
}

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
    rec = rt.runs.records.find(sid);
    if (!rec || rec->done) {
      if (rec) {
        Json complete = Json::object();
        complete["type"] = "resume_complete";
        complete["sid"] = sid;
        complete["result"] = rec->result;
        co_await sink.write(encode_frame(complete));
      }
      co_return;
    }
    if (looks % 10 == 0 && !co_await sink.write(keepalive_frame())) co_return;
  }
}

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
    if ((done = done_now())) break;
  }
  platform::Clock& clock = rt.runs.records.clock();
  while (ok && !done) {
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

ChatStreamRuntime::ChatStreamRuntime(ConversationRuntime& chat_in, Json& exec_progress, RunRecordStore::Map* map)
    : chat(chat_in),
      runs(chat_in.locks.clock(), map),
      notify(chat_in.locks.clock()),
      cleanup(runs, chat_in.locks, chat_in.task_lists, exec_progress),
      cleanup_exec_progress_(&exec_progress) {
  use_main_agent_defaults();
  sessions.memory = [this]() -> std::shared_ptr<data::MemoryManager> {
    auto main = chat.services.main_agent;
    return main ? main->memory() : nullptr;
  };
  sessions.read_agent_config = [this](const std::string& path) -> std::optional<Json> {
    return chat.services.read_agent_config(path);
  };
  sessions.cleanup_session_state = [this](const std::string& sid) { _cleanup_session_state(sid); };
  auto& services = chat.services;
  cleanup.running_context_sessions = [&services]() {
    std::vector<std::string> out;
    if (auto* agent = main_agent_of(services))
      for (const auto& [sid, _] : agent->active_contexts) out.push_back(sid);
    return out;
  };
  cleanup.drop_running_context = [this](const std::string& sid) {
    if (drop_running_context) drop_running_context(sid);
  };
  cleanup.trim_context_histories = [&services](std::size_t keep) {
    if (auto* agent = main_agent_of(services))
      for (auto& [sid, ctx] : agent->active_contexts) {
        if (!ctx || ctx->conversation_history.size() <= keep) continue;
        auto& h = ctx->conversation_history;
        h.erase(h.begin(), h.end() - static_cast<std::ptrdiff_t>(keep));
      }
  };
  cleanup.cancel_mark_count = [&services]() -> std::size_t {
    auto* agent = main_agent_of(services);
    return agent ? agent->_cancelled_sessions.size() : 0;
  };
  cleanup.clear_cancel_marks = [&services] {
    if (auto* agent = main_agent_of(services)) agent->_cancelled_sessions.clear();
  };
  cleanup.idle_message_queues = [this] { queues().cleanup_idle(); };
  cleanup.give_back_memory = [this] { give_back_memory(); };
}

void ChatStreamRuntime::give_back_memory() {
  if (give_back_pending_ || tasks_.stopping()) return;
  give_back_pending_ = true;
  tasks_.spawn("chat-give-back-memory", [](bool& pending) -> platform::Task<void> {
    struct Done {
      bool& pending;
      ~Done() { pending = false; }
    } done{pending};
    co_await platform::offload([] { ::malloc_trim(0); });
  }(give_back_pending_));
}

ChatStreamRuntime::~ChatStreamRuntime() {
  // Runs and bodies reference the members below: they end first.
  tasks_.stop_blocking();
  if (uninstall_) uninstall_();
}

platform::Task<void> ChatStreamRuntime::stop() {
  if (uninstall_) std::exchange(uninstall_, nullptr)();
  co_await tasks_.stop();
}

void ChatStreamRuntime::use_main_agent_defaults() {
  auto& services = chat.services;
  last_execution_events = [&services](const std::string& sid) {
    Json out = Json::array();
    if (auto* agent = main_agent_of(services))
      for (auto& e : agent->get_execution_events(sid)) out.push_back(e);
    return out;
  };
  mark_cancelled = [&services](const std::string& sid) {
    if (auto* agent = main_agent_of(services)) agent->_cancelled_sessions.insert(sid);
  };
  running_context = [&services](const std::string& sid) -> agents::AgentContext* {
    auto* agent = main_agent_of(services);
    if (!agent) return nullptr;
    auto it = agent->active_contexts.find(sid);
    return it == agent->active_contexts.end() ? nullptr : it->second;
  };
  drop_running_context = [&services](const std::string& sid) {
    if (auto* agent = main_agent_of(services)) agent->active_contexts.erase(sid);
  };
}

agents::MessageQueueManager& ChatStreamRuntime::queues() {
  return queue_manager ? queue_manager() : agents::get_message_queue_manager();
}

platform::Task<long long> ChatStreamRuntime::visible_count(std::string sid) {
  co_return co_await chat.visible_count(std::move(sid));
}

StreamReply ChatStreamRuntime::attach_response(const std::string& sid) {
  StreamReply response;
  response.stream = [this, sid](platform::StreamSink& sink) {
    return tasks_.run("chat-attach-" + sid, attach_stream(*this, sid, sink));
  };
  return response;
}

StreamReply ChatStreamRuntime::reconnect(const std::string& sid) {
  auto* rec = sid.empty() ? nullptr : runs.records.find(sid);
  if (!rec) return StreamReply::json_answer(Json{{"error", "No active session"}}, 404);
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

void ChatStreamRuntime::_cleanup_session_state(const std::string& sid) {
  std::vector<std::string> cleaned;
  // The run goes first: otherwise it would store its later records under
  // the deleted session again.
  if (auto it = runs.running_tasks.find(sid); it != runs.running_tasks.end() && it->second && !it->second.done()) {
    stop_session(sid);
    cleaned.push_back("run");
  }
  if (runs.records.remove(sid)) cleaned.push_back("run record");
  if (runs.msg_queues.erase(sid)) cleaned.push_back("queue");
  if (chat.task_lists.erase(sid)) cleaned.push_back("task list");
  if (cleanup_exec_progress_ && cleanup_exec_progress_->is_object() && cleanup_exec_progress_->erase(sid))
    cleaned.push_back("execution progress");
  if (running_context && running_context(sid)) {
    if (drop_running_context) drop_running_context(sid);
    cleaned.push_back("running context");
  }
  if (!cleaned.empty()) {
    std::string list;
    for (const auto& c : cleaned) list += (list.empty() ? "" : ", ") + c;
    chat_stream_attach_log()->info("Cleaned state of session {}: {}", sid, list);
  }
}


}  // namespace corvane::chat
