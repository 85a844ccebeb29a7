/*
 * Stands in for the main agent and the client's stream, so a chat turn can run without a model or
 * a network. Each call to process_turn takes the next scripted turn, replays its events and text
 * through the caller's callbacks, and leaves the final reply in the context's working memory. What
 * the agent was given is copied into public fields for the test to check afterwards. The sink
 * keeps the written frames in order and can decode them again. Nothing is locked, so calls must
 * not overlap across threads.
 */
#pragma once
// A scripted main agent and an in-memory stream for the chat runtime tests.

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "agents/frame_sink.hpp"
#include "data/memory_manager.hpp"
#include "platform/json.hpp"
#include "chat/fake_agent_host.hpp"
#include "chat/model_chain.hpp"
#include "chat/streamed_agent_turn.hpp"

namespace corvane::chat::testing {

struct StringSink : agents::FrameSink {
  std::vector<std::string> frames;
  // While set, each write throws before storing anything, so a failed frame does not show up in
  // frames.
  bool fail = false;
  platform::Task<void> write(std::string bytes) override {
    if (fail) throw std::runtime_error("client gone");
    frames.push_back(std::move(bytes));
    co_return;
  }
  // Frames decoded back to JSON.
  std::vector<Json> events() const {
    std::vector<Json> out;
    // Drops the first six characters and parses the rest, so a shorter frame makes substr throw.
    for (const auto& f : frames) out.push_back(Json::parse(f.substr(6)));
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    // An event without a type gives an empty string, which keeps positions in line with events().
    for (const auto& e : events()) out.push_back(e.value("type", ""));
    return out;
  }
};

// The request of a streamed turn; the agent and the attachments are optional.
inline StreamTurnRequest stream_request(std::string message, std::string session, std::string agent = {},
                                        Json images = Json::array(), Json files = Json::array()) {
  StreamTurnRequest r;
  r.message = std::move(message);
  r.session_id = std::move(session);
  r.agent_path = std::move(agent);
  r.images = std::move(images);
  r.files = std::move(files);
  return r;
}

// What one scripted turn does: events to emit, text pieces, the final reply,
// rows it stores itself, execution events it records.
struct ScriptedTurn {
  std::vector<Json> events = {};
  std::vector<std::string> pieces = {};
  // Left unset, no final_response is written at all, which is not the same as an empty reply.
  std::optional<std::string> final_response = {};
  // The final response is a failure (no model answered).
  bool failed = false;
  bool store_reply = false;
  std::vector<Json> exec_events = {};
  // Throws after the events and pieces have gone out but before the final reply is set, so the
  // caller has to deal with a half-finished turn.
  bool raise = false;
};

class FakeMainAgent : public MainAgentPort {
 public:
  // May be null; a turn with store_reply then stores nothing.
  std::shared_ptr<data::MemoryManager> store;
  bool executor = true;
  bool context_builder = true;
  // Used up from the front, one entry per turn. Once it is empty, a turn emits nothing and sets no
  // reply.
  std::vector<ScriptedTurn> script;

  // What the last turn saw.
  agents::AgentContext seen;
  std::string seen_name, seen_description, seen_prompt, seen_path;
  std::map<std::string, bool> registered_during_turn;
  std::vector<std::string> discarded;
  std::set<std::string> cancelled;
  // The pointers are not owned, so a context must outlive its registration.
  std::map<std::string, agents::AgentContext*> active;
  std::size_t trimmed_to = 0;

  std::string name() const override { return "main_agent"; }
  std::string description() const override { return "main description"; }
  bool has_executor() const override { return executor; }
  bool has_context_builder() const override { return context_builder; }
  std::shared_ptr<data::MemoryManager> memory() const override { return store; }
  void register_context(const std::string& sid, agents::AgentContext* c) override { active[sid] = c; }
  void unregister_context(const std::string& sid) override { active.erase(sid); }
  std::vector<std::string> running_sessions() const override {
    std::vector<std::string> out;
    for (const auto& [sid, c] : active)
      if (c) out.push_back(sid);
    return out;
  }
  bool inject_message(const std::string& sid, const std::string& text) override {
    return inject_followed(sid, text, 0);
  }
  // Returns false when the session has no registered context. Otherwise the text waits in that
  // context's queue, which this fake does not drain.
  bool inject_followed(const std::string& sid, const std::string& text, std::uint64_t ticket) override {
    auto it = active.find(sid);
    if (it == active.end() || !it->second) return false;
    it->second->pending_injected_messages.push_back(agents::InjectedText{text, true, {}, ticket});
    return true;
  }
  void trim_running_histories(std::size_t keep) override { trimmed_to = keep; }
  void cancel(const std::string& sid) override { cancelled.insert(sid); }
  void discard_cancel(const std::string& sid) override {
    // Keeps every call, repeats included, even when there was no mark to remove.
    discarded.push_back(sid);
    cancelled.erase(sid);
  }
  std::size_t cancel_marks() const override { return cancelled.size(); }
  void clear_cancel_marks() override { cancelled.clear(); }

  platform::Task<agents::AgentContext> process(agents::AgentContext context) override {
    agents::TurnArgs args;
    co_await process_turn(context, std::move(args));
    co_return context;
  }
  platform::Task<void> process_turn(agents::AgentContext& context, agents::TurnArgs args) override {
    seen_name = args.agent_name;
    seen_description = args.agent_description;
    seen_prompt = args.agent_override_prompt;
    seen_path = args.agent_path;
    auto on_event = args.stream_callback;
    auto on_text = args.text_delta_callback;
    registered_during_turn[context.session_id] = active.count(context.session_id) > 0;
    ScriptedTurn t = script.empty() ? ScriptedTurn{} : script.front();
    // The entry was copied and is removed before the first await, so it is used up even if the
    // turn throws.
    if (!script.empty()) script.erase(script.begin());
    // Copied before any output, so it shows the context as it was handed in, without the final
    // reply.
    seen = context;
    // Set before the first event goes out, so a callback can already read them.
    exec[context.session_id] = t.exec_events;
    for (const auto& e : t.events) co_await on_event(e);
    std::string full;
    for (const auto& p : t.pieces) {
      full += p;
      // Passes the whole text so far and then the new piece: "He" and "llo" arrive as ("He", "He")
      // and ("Hello", "llo").
      co_await on_text(full, p);
    }
    if (t.raise) throw std::runtime_error("loop failed");
    if (t.final_response) context.working_memory["final_response"] = *t.final_response;
    if (t.failed) context.working_memory[agents::kFinalFailed] = true;
    // Without a final response, the joined pieces are stored as the reply.
    if (t.store_reply && store)
      store->add_session(context.session_id, 1, "assistant", t.final_response.value_or(full));
  }
  void clear_execution_events(const std::string& sid) override { exec[sid].clear(); }
  std::vector<Json> execution_events(const std::string& sid) override {
    // Looks up with find, so asking about an unknown session does not add an entry.
    auto it = exec.find(sid);
    return it == exec.end() ? std::vector<Json>{} : it->second;
  }

  // Execution events by session.
  std::map<std::string, std::vector<Json>> exec;
};

}  // namespace corvane::chat::testing
