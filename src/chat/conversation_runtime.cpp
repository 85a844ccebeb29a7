#include "chat/conversation_runtime.hpp"

#include <algorithm>
#include <exception>
#include <spdlog/spdlog.h>

#include "agents/agent_context.hpp"
#include "agents/frame_sink.hpp"
#include "agents/main_agent.hpp"
#include "agents/row_origin.hpp"
#include "chat/notify.hpp"
#include "chat/run_records.hpp"
#include "chat/streamed_agent_turn.hpp"
#include "core/config.hpp"
#include "data/memory_manager.hpp"
#include "data/permissions.hpp"
#include "data/session_owners.hpp"
#include "chat/input_limits.hpp"
#include "platform/async.hpp"
#include "platform/base64.hpp"
#include "platform/digest.hpp"
#include "platform/logger.hpp"
#include "platform/random_id.hpp"
#include "platform/text.hpp"
#include "platform/time.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::chat {

namespace text = platform::text;

namespace {

std::shared_ptr<spdlog::logger> conversation_log() { return platform::get_logger("corvane.chat"); }

// Releases what a turn holds, in reverse order, however it ends.
struct TurnHold {
  ChatLocks& locks;
  std::shared_ptr<platform::AsyncMutex> session;
  std::string agent_path;
  bool agent = false;
  ~TurnHold() {
    if (agent) locks.release_agent_lock(agent_path);
    if (session) session->unlock();
  }
};

std::string record_text(const std::optional<Json>& record, const char* key) {
  return record && record->is_object() ? platform::json::text_of(*record, key) : std::string();
}

// An agent that acts on the host works under its execution lock, as does a
// request that asks for host access.
bool needs_agent_lock(const std::optional<Json>& record, bool escalated) {
  return escalated || record_text(record, "execution_mode") == "local";
}

// What an attachment holds, as mark_attachment_contents recorded it.
void copy_content(const Json& from, Json& to) {
  for (const char* key : {kContentSizeKey, kContentDigestKey})
    if (auto it = from.find(key); it != from.end()) to[key] = *it;
}

// The row's attachment summary: names, types, sizes and what each holds,
// never the data.
Json attachment_meta(const Json& images, const Json& files) {
  Json meta = Json::object();
  if (images.is_array() && !images.empty()) {
    Json list = Json::array();
    for (const auto& img : images) {
      if (!img.is_object()) continue;
      Json item = Json::object();
      item["id"] = img.contains("id") ? img["id"] : Json("");
      item["name"] = img.contains("name") ? img["name"] : Json("");
      item["type"] = img.contains("type") ? img["type"] : Json("");
      if (img.contains("data") && img["data"].is_string())
        item["size"] = img["data"].get_ref<const std::string&>().size();
      else
        item["size"] = img.contains("size") && img["size"].is_number() ? img["size"] : Json(0);
      copy_content(img, item);
      list.push_back(std::move(item));
    }
    meta["images"] = std::move(list);
  }
  if (files.is_array() && !files.empty()) {
    Json list = Json::array();
    for (const auto& f : files) {
      if (!f.is_object()) continue;
      Json item = Json::object();
      item["name"] = f.contains("name") ? f["name"] : Json("");
      item["type"] = f.contains("type") ? f["type"] : Json("");
      item["size"] = f.contains("size") ? f["size"] : Json(0);
      copy_content(f, item);
      list.push_back(std::move(item));
    }
    meta["files"] = std::move(list);
  }
  return meta;
}

}  // namespace

void mark_attachment_contents(Json& list) {
  if (!list.is_array()) return;
  for (auto& item : list) {
    if (!item.is_object()) continue;
    item.erase(kContentSizeKey);
    item.erase(kContentDigestKey);
    if (auto name = item.find("name"); name != item.end() && name->is_string())
      *name = shown_attachment_name(name->get_ref<const std::string&>());
    const Json& data = platform::json::member(item, "data");
    if (!data.is_string()) continue;
    const auto bytes = platform::base64::decode(data.get_ref<const std::string&>(), {.skip_space = true});
    if (!bytes) continue;
    item[kContentSizeKey] = bytes->size();
    item[kContentDigestKey] = platform::sha256_hex(*bytes);
  }
}

std::optional<std::vector<std::string>> attachment_contents(const Json& images, const Json& files) {
  std::vector<std::string> out;
  for (const auto& [kind, list] : {std::pair<const char*, const Json*>{"images", &images}, {"files", &files}}) {
    if (!list->is_array()) continue;
    for (const auto& item : *list) {
      const Json& size = platform::json::member(item, kContentSizeKey);
      const Json& digest = platform::json::member(item, kContentDigestKey);
      if (!size.is_number_unsigned() || !digest.is_string()) return std::nullopt;
      out.push_back(std::string(kind) + "/" + std::to_string(size.get<std::uint64_t>()) + "/" +
                    digest.get<std::string>() + "/" + platform::json::text_of(item, "name"));
    }
  }
  return out;
}

Json attachments_without_data(const Json& list, bool size_of_data) {
  if (!list.is_array()) return list;
  Json out = Json::array();
  for (const auto& item : list) {
    if (!item.is_object()) {
      out.push_back(item);
      continue;
    }
    Json kept = Json::object();
    // Where a file is stored is the service's to record once it stored it
    // (the turn links it to its row), never the sender's to say.
    for (auto it = item.begin(); it != item.end(); ++it)
      if (it.key() != "data" && it.key() != tools::kStoredPathKey) kept[it.key()] = it.value();
    if (size_of_data && item.contains("data") && item["data"].is_string())
      kept["size"] = item["data"].get_ref<const std::string&>().size();
    out.push_back(std::move(kept));
  }
  return out;
}

namespace {

// The service's own turns: their session ids are the service's to give, and
// one another agent took is replaced by a fresh one. A person names the
// session of a web or console turn: that turn is refused instead.
bool moves_from_taken_session(TurnOrigin origin) {
  return origin != TurnOrigin::web && origin != TurnOrigin::console;
}

// The turn's frames have no listener: only the reply counts.
class DiscardingSink final : public agents::FrameSink {
 public:
  platform::Task<void> write(std::string) override { co_return; }
};

}  // namespace

std::string with_task_plan(const std::string& agent_prompt, const std::string& task_plan_block) {
  std::string base = text::strip(agent_prompt).empty() ? agents::MainAgent::SYSTEM_PROMPT : agent_prompt;
  return base + "\n\n## Taskplan\n" + task_plan_block;
}

std::string_view origin_name(TurnOrigin origin) {
  switch (origin) {
    case TurnOrigin::web: return "web";
    case TurnOrigin::chat_platform: return "chat platform";
    case TurnOrigin::ovix: return "Ovix";
    case TurnOrigin::group: return "group";
    case TurnOrigin::console: return "console";
    case TurnOrigin::agent_network: return "agent network";
    case TurnOrigin::reminder: return "reminder";
    case TurnOrigin::alarm: return "alarm";
  }
  return "unknown";
}

std::string make_session_id() { return "sess_" + platform::random_hex(20); }

ConversationRuntime::ConversationRuntime(ChatServices services_in, platform::Clock& clock,
                                         ExecutionLockRecord& execution_lock, std::string zone)
    : own_locks_(std::make_unique<ChatLocks>(clock, execution_lock, std::move(zone))),
      answered_(std::make_shared<TurnCounts>()),
      services(std::move(services_in)),
      locks(*own_locks_) {
  if (!services.task_lists) services.task_lists = &task_lists;
}

ConversationRuntime::ConversationRuntime(ChatServices services_in, platform::Clock& clock,
                                         ExecutionLockRecord& execution_lock, ChatLocks::ZoneSource zone)
    : own_locks_(std::make_unique<ChatLocks>(clock, execution_lock, std::move(zone))),
      answered_(std::make_shared<TurnCounts>()),
      services(std::move(services_in)),
      locks(*own_locks_) {
  if (!services.task_lists) services.task_lists = &task_lists;
}

ConversationRuntime::ConversationRuntime(ChatServices services_in, ChatLocks& shared_locks)
    : answered_(std::make_shared<TurnCounts>()), services(std::move(services_in)), locks(shared_locks) {
  if (!services.task_lists) services.task_lists = &task_lists;
}

ConversationRuntime::ConversationRuntime(ChatServices services_in, ConversationRuntime& sibling)
    : answered_(sibling.answered_),
      watched_(sibling.watched_),
      clears_(sibling.clears_),
      services(std::move(services_in)),
      locks(sibling.locks) {
  if (!services.task_lists) services.task_lists = &task_lists;
}

std::uint64_t ConversationRuntime::answered(TurnOrigin origin) const {
  return (*answered_)[static_cast<std::size_t>(origin)];
}

struct InjectedWait {
  std::uint64_t ticket = 0;
  bool dropped = false;
  platform::AsyncEvent done;
};

SessionWatch::SessionWatch(std::shared_ptr<WatchedSessions> sessions, std::shared_ptr<const ClearBook> clears,
                           std::string session_id, ClearPoint point)
    : sessions_(std::move(sessions)), clears_(std::move(clears)), session_id_(std::move(session_id)), point_(point) {
  auto& watched = (*sessions_)[session_id_];
  ++watched.turns;
  watched.points.insert(point_);
}

SessionWatch::~SessionWatch() {
  auto it = sessions_->find(session_id_);
  if (it == sessions_->end()) return;
  if (auto p = it->second.points.find(point_); p != it->second.points.end()) it->second.points.erase(p);
  if (--it->second.turns > 0) return;
  // The session's turns have ended: what was handed to them and not dropped
  // was theirs to answer.
  const std::vector<std::shared_ptr<InjectedWait>> handed = std::move(it->second.injected);
  sessions_->erase(it);
  for (const auto& wait : handed) wait->done.set();
}

bool SessionWatch::deleted() const {
  auto it = sessions_->find(session_id_);
  return it != sessions_->end() && it->second.deleted;
}

bool SessionWatch::cleared() const { return clears_->at(session_id_) != point_; }

void SessionWatch::set_point(ClearPoint point) {
  auto it = sessions_->find(session_id_);
  if (it != sessions_->end()) {
    if (auto p = it->second.points.find(point_); p != it->second.points.end()) it->second.points.erase(p);
    it->second.points.insert(point);
  }
  point_ = point;
}

std::unique_ptr<SessionWatch> ConversationRuntime::watch_session(const std::string& session_id, ClearPoint point) {
  return std::make_unique<SessionWatch>(watched_, clears_, session_id, point);
}

void ConversationRuntime::session_deleted(const std::string& session_id) {
  if (auto it = watched_->find(session_id); it != watched_->end()) it->second.deleted = true;
}

platform::Task<void> ConversationRuntime::forget_deleted(std::string session_id) {
  task_lists.erase(session_id);
  if (services.task_lists) services.task_lists->erase(session_id);
  if (services.run_records) services.run_records->remove(session_id);
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory) co_return;
  const std::int64_t n = co_await platform::offload([&] { return memory->delete_session(session_id); });
  if (n > 0) conversation_log()->info("Session {} was deleted during its turn: {} later records removed", session_id, n);
}

platform::Task<TurnResult> ConversationRuntime::run(TurnRequest request) {
  co_return co_await run_turn(std::move(request), nullptr);
}

platform::Task<TurnResult> ConversationRuntime::run(TurnRequest request, agents::FrameSink& sink) {
  co_return co_await run_turn(std::move(request), &sink);
}

std::string ConversationRuntime::owner_for(const std::string& agent_path) {
  const std::string agent = data::agent_reference(agent_path);
  return agent.empty() ? std::string(data::kMainAgentPath) : agent;
}

std::string ConversationRuntime::session_taken_text(const std::string& session_id, const std::string& owner) {
  if (owner.empty())
    return "Session " + session_id + " belongs to no agent on record: no turn runs in it any more. Start a new session.";
  return "Session " + session_id + " belongs to agent " + owner + ": a turn in it runs only as agent " + owner +
         " (agent_path \"" + owner + "\").";
}

platform::Task<std::optional<std::string>> ConversationRuntime::claim_session(std::string session_id,
                                                                               std::string agent_path) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory || session_id.empty()) co_return std::nullopt;
  const std::string agent = owner_for(agent_path);
  auto claim = [&memory, &session_id, &agent]() -> std::optional<std::string> {
    if (memory->record_owner(session_id, agent)) return std::nullopt;
    return memory->owner_of(session_id).value_or("");
  };
  co_return co_await platform::offload(claim);
}

platform::Task<std::optional<std::string>> ConversationRuntime::session_owner(std::string session_id) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory || session_id.empty()) co_return std::nullopt;
  auto read = [&memory, &session_id] { return memory->owner_of(session_id); };
  co_return co_await platform::offload(read);
}

platform::Task<std::optional<ConversationRuntime::KeptSession>> ConversationRuntime::kept_for_another(
    std::string session_id, std::string agent_path) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory || session_id.empty()) co_return std::nullopt;
  const std::string agent = owner_for(agent_path);
  // The agents on record as the one resolver names them; a path not handed
  // out yet is named by its shape alone in the service's own forms, and in
  // "<path>_<word>" of the words the service gives an agent's own ids. An id
  // that merely begins like a path ("2024_review") is a person's own free
  // id unless an agent on record has that path.
  std::shared_ptr<AgentRecords> records = services.records;
  auto judge = [&memory, &session_id, &agent, &records]() -> std::optional<KeptSession> {
    if (memory->owner_of(session_id)) return std::nullopt;  // a session already: its owner decides
    const data::AgentLookup lookup = [&records](std::string_view reference) -> std::optional<std::string> {
      if (records) return records->resolve(reference);
      const std::string ref = data::agent_reference(reference);
      return ref == data::kMainAgentPath ? std::optional<std::string>(ref) : std::nullopt;
    };
    const data::SessionIdForm form = data::session_id_form(session_id, lookup);
    for (const auto& kept : form.reserved_for) {
      if (kept == agent) continue;
      // A number not handed out yet keeps only the ids the service makes for
      // that agent ("18_web_voice", "18_notes"), not a person's "2024_review".
      if (form.kind == data::SessionIdKind::agent_prefixed && !lookup(kept) &&
          !(form.fixed_word && kept == form.reserved_for.front()))
        continue;
      return KeptSession{"Session " + session_id + " is not started for agent " + agent +
                             ": the service gives ids of the form " + form.pattern +
                             " to the conversations it makes itself for agent " + kept + ". Start a new session.",
                         kept};
    }
    return std::nullopt;
  };
  co_return co_await platform::offload(judge);
}

platform::Task<std::optional<std::string>> ConversationRuntime::move_off_taken(std::string taken,
                                                                                std::string agent_path,
                                                                                TurnOrigin origin) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory || taken.empty()) co_return std::nullopt;
  const std::string agent = owner_for(agent_path);
  struct Moved {
    std::optional<std::string> session;
    bool fresh = false;
  };
  auto move = [&memory, &taken, &agent]() -> Moved {
    // The conversation goes on where it went before.
    const std::optional<std::string> before = memory->moved_session(taken, agent);
    if (before && memory->record_owner(*before, agent)) return Moved{before, false};
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string fresh = taken + "_" + platform::random_hex(8);
      if (!memory->record_owner(fresh, agent)) continue;
      // A turn that recorded its move first keeps it: this one joins it.
      const std::string recorded = memory->record_move(taken, agent, fresh, before.value_or(""));
      if (recorded != fresh && memory->record_owner(recorded, agent)) return Moved{recorded, false};
      return Moved{fresh, true};
    }
    return Moved{};
  };
  const Moved moved = co_await platform::offload(move);
  if (moved.session) clears_->moves[{taken, agent}] = *moved.session;
  if (moved.fresh) {
    const std::optional<std::string> holder = co_await session_owner(taken);
    conversation_log()->warn("Session {} belongs to {}: the {} turns of agent {} named by it go on in session {}",
                             taken, !holder || holder->empty() ? std::string("no agent on record") : "agent " + *holder,
                             origin_name(origin), agent, *moved.session);
  }
  co_return moved.session;
}

platform::Task<std::optional<std::string>> ConversationRuntime::conversation_of(std::string session_id,
                                                                                 std::string agent_path) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory || session_id.empty()) co_return session_id;
  const std::string agent = owner_for(agent_path);
  auto find = [&memory, &session_id, &agent] { return memory->conversation_of(session_id, agent); };
  co_return co_await platform::offload(find);
}

std::vector<std::string> ConversationRuntime::ids_of_conversation(const std::string& session_id,
                                                                  const std::string& agent_path) const {
  const std::string agent = owner_for(agent_path);
  std::vector<std::string> out;
  if (!clears_->moves.contains({session_id, agent})) out.push_back(session_id);
  for (const auto& [from, to] : clears_->moves)
    if (to == session_id && from.second == agent && from.first != session_id) out.push_back(from.first);
  return out;
}

namespace {

// A message a clear of its session took with it.
TurnResult cleared_turn(const std::string& session_id, TurnOrigin origin) {
  conversation_log()->info("Session {}: a {} message accepted before the conversation was cleared goes with it",
                           session_id, origin_name(origin));
  TurnResult result;
  result.status = TurnStatus::cleared;
  result.failed = true;
  result.reply = ConversationRuntime::kClearedText;
  return result;
}

// A turn of an agent that is switched off: nothing of it runs.
TurnResult disabled_turn(const std::string& agent_path) {
  conversation_log()->info("Agent {} is disabled: the message starts no turn", agent_path);
  TurnResult result;
  result.status = TurnStatus::agent_disabled;
  result.failed = true;
  result.reply = ConversationRuntime::disabled_text(agent_path);
  return result;
}

}  // namespace

platform::Task<TurnResult> ConversationRuntime::run_turn(TurnRequest request, agents::FrameSink* sink) {
  TurnResult result;
  // Where the message stands, taken before anything waits: a clear from
  // here on takes it with it.
  ClearPoint point = request.accepted_at.value_or(accepted_at(request.session_id));
  // A switched-off agent starts nothing: not even the session is claimed.
  if (!request.agent_path.empty() && co_await agent_disabled(request.agent_path))
    co_return disabled_turn(request.agent_path);
  // 0. the session's owner, recorded before anything of the turn is stored.
  if (!request.owner_recorded && !request.session_id.empty()) {
    // A person does not start an id the service keeps for another agent.
    if (!moves_from_taken_session(request.origin)) {
      if (std::optional<KeptSession> kept = co_await kept_for_another(request.session_id, request.agent_path)) {
        result.status = TurnStatus::session_taken;
        result.owner = kept->owner;
        result.failed = true;
        result.reply = kept->text;
        co_return result;
      }
    }
    std::optional<std::string> other = co_await claim_session(request.session_id, request.agent_path);
    if (other && moves_from_taken_session(request.origin)) {
      if (std::optional<std::string> moved = co_await move_off_taken(request.session_id, request.agent_path, request.origin)) {
        request.session_id = *moved;
        other.reset();
        point = accepted_at(request.session_id);
      }
    }
    if (other) {
      result.status = TurnStatus::session_taken;
      result.owner = *other;
      result.failed = true;
      result.reply = session_taken_text(request.session_id, *other);
      co_return result;
    }
    request.owner_recorded = true;
  }
  const std::string sid = request.session_id;

  // 1. the session: one turn at a time.
  auto session_lock = locks.get_session_lock(sid);
  switch (request.when_busy) {
    case WhenBusy::inject:
      // Check and take in one step: nothing of this session can come between.
      if (!session_lock->try_lock()) {
        if (cleared_since(sid, point)) co_return cleared_turn(sid, request.origin);
        // A turn whose conversation was cleared meanwhile keeps nothing it
        // writes: a text handed to it would be answered and then forgotten.
        std::shared_ptr<InjectedWait> wait;
        if (!cleared_while_running(sid)) wait = hand_in(sid, request.message);
        if (!wait) {
          result.status = TurnStatus::session_busy;
          co_return result;
        }
        // The sender hears what became of it: dropped by a clear before the
        // turn read it, or the turn's to answer once the turn has ended.
        co_await wait->done.wait();
        if (wait->dropped) co_return cleared_turn(sid, request.origin);
        result.status = TurnStatus::injected;
        co_return result;
      }
      break;
    case WhenBusy::wait_briefly:
      if (session_lock->locked()) {
        // A clear of the session ends the wait at once: the message went with it.
        auto cleared = std::make_shared<platform::AsyncEvent>();
        auto& waits = clears_->brief_waits[sid];
        std::erase_if(waits, [](const std::weak_ptr<platform::AsyncEvent>& w) { return w.expired(); });
        waits.push_back(cleared);
        const bool got = co_await lock_within(session_lock, locks.clock(), request.busy_wait, cleared);
        if (auto it = clears_->brief_waits.find(sid); it != clears_->brief_waits.end()) {
          std::erase_if(it->second, [&](const std::weak_ptr<platform::AsyncEvent>& w) {
            return w.expired() || w.lock() == cleared;
          });
          if (it->second.empty()) clears_->brief_waits.erase(it);
        }
        if (!got) {
          if (cleared_since(sid, point)) co_return cleared_turn(sid, request.origin);
          result.status = TurnStatus::session_busy;
          co_return result;
        }
        session_lock->unlock();
      }
      co_await session_lock->lock();
      break;
    case WhenBusy::wait:
      co_await session_lock->lock();
      break;
  }
  TurnHold held{locks, session_lock, request.agent_path};
  // Cleared while it waited: the message went with the clear.
  if (cleared_since(sid, point)) co_return cleared_turn(sid, request.origin);
  // A delete of the session from here on is this turn's to honour.
  auto watch = watch_session(sid, point);

  // 2. the agent: its record, and its execution lock when it acts on the host.
  std::optional<Json> record;
  if (!request.agent_path.empty()) {
    record = co_await read_agent(request.agent_path);
    // Switched off while the turn waited for its session.
    if (is_disabled(request.agent_path, record)) co_return disabled_turn(request.agent_path);
    if (needs_agent_lock(record, request.escalated)) {
      if (!co_await locks.acquire_agent_lock(request.agent_path, request.agent_wait)) {
        result.status = TurnStatus::agent_busy;
        co_return result;
      }
      held.agent = true;
    }
  }
  // The generation the turn writes into; a clear while it waited for its
  // agent took the message with it.
  request.accepted_at = point;
  request.generation = co_await generation_for(sid, point);
  if (!request.generation) co_return cleared_turn(sid, request.origin);
  if (auto main = services.main_agent) main->discard_cancel(sid);
  // 3. the model chain: an agent without a usable model fails here, before
  // anything is stored.
  ModelChain chain = choose_chain(request, record);
  if (chain.empty() && !request.agent_path.empty() && request.origin == TurnOrigin::group) {
    // A group reply comes from the agent's own models or not at all.
    result.reply = "⚠️ This agent has no usable model";
    result.failed = true;
    co_return result;
  }

  // 4. the user's side, stored once per turn (not once per model attempt), so
  // later turns and the chat views see both sides.
  if (request.store_user_row && !request.message.empty()) {
    UserRow row;
    row.session_id = sid;
    row.agent_path = request.agent_path;
    row.message = request.message;
    row.origin = request.started_by;
    row.generation = request.generation;
    // Only the web chat's attachments carry ids of the uploads store.
    if (request.origin == TurnOrigin::web) {
      row.images = attachments_without_data(request.images, true);
      row.files = attachments_without_data(request.files, false);
    }
    request.user_row_id = co_await store_user_row(std::move(row));
  }

  // 5. the turn; the loop stores the reply rows.
  std::exception_ptr failure;
  try {
    TurnReply reply = co_await answer(request, record, chain, sink);
    result.reply = std::move(reply.text);
    result.failed = reply.failed;
  } catch (...) {
    if (!watch->deleted()) throw;
    failure = std::current_exception();
  }
  if (failure) {
    // A turn that failed still keeps nothing past a delete.
    co_await forget_deleted(sid);
    std::rethrow_exception(failure);
  }
  result.exec_events = execution_events(sid);
  result.session_id = sid;
  result.generation = request.generation;
  // Deleted while it ran: what the turn stored goes with the session.
  if (watch->deleted()) {
    co_await forget_deleted(sid);
    co_return result;
  }
  // Cleared while it ran, the store kept nothing it wrote after the clear;
  // the reply still reaches its reader.

  // 6. what the web chat shows beside the reply.
  if (request.origin == TurnOrigin::web) {
    // A cleared conversation starts without the task list of before.
    if (!watch->cleared()) keep_task_list(sid, result.reply);
    if (!sid.empty() && notices) {
      const long long count = co_await visible_count(sid);
      notices->broadcast_message_notify(sid, count, "new_message");
    }
  }
  co_return result;
}

platform::Task<TurnReply> ConversationRuntime::answer(TurnRequest& request, const std::optional<Json>& record,
                                                      const ModelChain& chain, agents::FrameSink* sink) {
  // A driver that runs the steps itself and recorded no owner (a group
  // member's reply): the session must be this agent's before anything runs.
  if (!request.owner_recorded && !request.session_id.empty()) {
    if (auto other = co_await claim_session(request.session_id, request.agent_path))
      co_return TurnReply::failure(session_taken_text(request.session_id, *other));
    request.owner_recorded = true;
  }
  // A driver that runs the steps itself: the generation the turn writes into.
  if (!request.generation && !request.session_id.empty()) {
    request.generation =
        co_await generation_for(request.session_id, request.accepted_at.value_or(accepted_at(request.session_id)));
    if (!request.generation) co_return TurnReply::failure(kClearedText);
  }
  // The last gate for drivers that run the steps themselves (a group
  // member's reply, a streamed run's queued message); a driver that read no
  // record has it read here.
  if (record ? is_disabled(request.agent_path, record) : co_await agent_disabled(request.agent_path)) {
    TurnReply off = TurnReply::failure(disabled_text(request.agent_path));
    off.disabled = true;
    co_return off;
  }
  ++(*answered_)[static_cast<std::size_t>(request.origin)];
  const std::string& sid = request.session_id;
  TurnMarks marks;
  marks.own_user_row = request.user_row_id;
  marks.generation = request.generation;
  marks.owner_channel = request.origin == TurnOrigin::web || request.origin == TurnOrigin::console;
  marks.started_by = request.started_by;
  marks.sent_by = request.sent_by;
  marks.rerun_key = request.rerun_key;
  marks.attached_files = request.attached_files;
  marks.send_file_to_chat = request.send_file_to_chat;
  if (!request.use_model_chain) {
    // The main agent's loop speaks as the addressed agent, with its rights.
    agents::RequestOverrides overrides;
    marks.apply(overrides);
    if (!request.agent_path.empty()) overrides.agent_path = request.agent_path;
    overrides.agent_prompt = co_await agent_prompt(request, record);
    overrides.request.allowed_tools = request.allowed_tools;
    co_return co_await main_agent_turn(std::move(request.message), sid, std::move(overrides));
  }

  auto shared = services.shared_llm();

  // The message is taken by the call that answers it (this step is its last
  // reader): a long one is not held twice while the turn runs.
  StreamTurnRequest streamed;
  streamed.session_id = sid;
  streamed.agent_path = request.agent_path;
  streamed.chat_mode = request.chat_mode;
  streamed.voice_text = request.voice_text;
  streamed.allowed_tools = request.allowed_tools;
  streamed.marks = marks;
  streamed.quiet_reply_as_text = request.origin == TurnOrigin::web;
  // Only where `streamed` is the turn: the request's message and attachments are not read again.
  auto take_attachments = [&streamed, &request] {
    streamed.message = std::move(request.message);
    streamed.images = std::move(request.images);
    streamed.files = std::move(request.files);
  };

  if (chain.empty() || !shared) {
    // No chain of its own: the main agent answers as itself.
    if (sink && services.main_agent && shared) {
      agents::RequestOverrides overrides;
      overrides.request.allowed_tools = request.allowed_tools;
      marks.apply(overrides);
      co_await apply_main_agent_persona(request, overrides);
      take_attachments();
      co_return co_await stream_process_message(services, std::move(streamed), *sink, std::move(overrides));
    }
    agents::RequestOverrides none;
    none.request.allowed_tools = request.allowed_tools;
    marks.apply(none);
    co_await apply_main_agent_persona(request, none);
    TurnReply reply = co_await main_agent_turn(std::move(request.message), sid, std::move(none));
    if (sink) {
      Json frame = {{"type", "text"}, {"content", reply.text}};
      std::string bytes = agents::chat_event_frame(frame);
      co_await sink->write(bytes);
      if (services.run_records) services.run_records->append_frame(sid, bytes);
    }
    co_return reply;
  }

  if (!sink && request.origin != TurnOrigin::group && services.main_agent && !request.agent_path.empty()) {
    // The plain chain: the agent's prompt and what its attempts take from its
    // folders and record, in one job on the worker pool.
    AgentBinding binding;
    std::string base;
    const TurnRequest* req = &request;
    const std::optional<Json>* rec = &record;
    auto prepare = [this, req, rec, &binding, &base] {
      base = build_agent_prompt(*req, *rec);
      binding = bind_agent(services, req->agent_path, *rec);
    };
    co_await platform::offload(prepare);
    std::string prompt = with_turn_plan(request, std::move(base));
    co_return co_await try_model_chain(services, chain, std::move(request.message), sid, request.agent_path,
                                       std::move(prompt), request.chat_mode, request.allowed_tools, marks, &binding);
  }
  std::string prompt = co_await system_prompt(request, record);
  if (sink) {
    streamed.agent_system_prompt = std::move(prompt);
    take_attachments();
    co_return co_await try_model_chain_stream(services, chain, std::move(streamed), *sink);
  }
  if (request.origin == TurnOrigin::group) {
    // A member's reply sees the images themselves (the plain attempts hand the
    // model attachment names only): the streamed turn, with no listener.
    if (request.images.is_array() && !request.images.empty()) {
      DiscardingSink none;
      streamed.agent_system_prompt = std::move(prompt);
      take_attachments();
      co_return co_await try_model_chain_stream(services, chain, std::move(streamed), none);
    }
    co_return co_await try_model_chain_inner(services, chain, std::move(request.message), sid, request.agent_path,
                                             std::move(prompt), request.chat_mode, request.images, request.files,
                                             request.allowed_tools, marks);
  }
  co_return co_await try_model_chain(services, chain, std::move(request.message), sid, request.agent_path,
                                     std::move(prompt), request.chat_mode, request.allowed_tools, marks);
}

platform::Task<void> ConversationRuntime::apply_main_agent_persona(const TurnRequest& request,
                                                                    agents::RequestOverrides& overrides) {
  // Agent 1's record holds the main agent's own settings: a turn of the main
  // agent as itself (a chat platform's, the console's) speaks with the name,
  // description and prompt a person gave agent 1, as its web turns do.
  if (!request.agent_path.empty() || !services.has_chat_context() || !services.records) co_return;
  const std::string path = data::kMainAgentPath;
  struct Persona {
    std::string prompt;
    std::optional<std::string> name, desc;
  };
  auto build = [this, &request, &path]() {
    Persona out;
    std::optional<Json> record = services.read_agent_config(path);
    if (!record || !record->is_object()) return out;
    out.prompt = services.chat_context(path, record, request.message, request.started_by);
    if (auto name = platform::json::string_or(*record, "name"); !name.empty()) out.name = name;
    std::string desc = platform::json::string_or(*record, "description");
    if (desc.empty()) desc = platform::text::truncate(platform::json::string_or(*record, "system_prompt"), 200);
    if (!desc.empty()) out.desc = desc;
    return out;
  };
  Persona persona = co_await platform::offload(build);
  if (!platform::text::strip(persona.prompt).empty()) overrides.agent_prompt = std::move(persona.prompt);
  if (persona.name) overrides.agent_name = std::move(persona.name);
  if (persona.desc) overrides.agent_desc = std::move(persona.desc);
}

platform::Task<std::string> ConversationRuntime::system_prompt(const TurnRequest& request,
                                                               const std::optional<Json>& record) const {
  std::string prompt = co_await agent_prompt(request, record);
  co_return with_turn_plan(request, std::move(prompt));
}

std::string ConversationRuntime::with_turn_plan(const TurnRequest& request, std::string prompt) const {
  if (request.origin != TurnOrigin::web || request.prompt) return prompt;
  return with_task_plan(prompt, build_task_plan_context(request.agent_path, request.chat_mode, request.message,
                                                        request.session_id));
}

std::optional<Json> ConversationRuntime::keep_task_list(const std::string& session_id, const std::string& reply) {
  if (reply.empty() || !services.shared_llm()) return std::nullopt;
  auto tasks = extract_task_list_json(reply);
  if (tasks) task_lists.set(session_id, *tasks);
  return tasks;
}

Json ConversationRuntime::execution_events(const std::string& session_id) const {
  Json out = Json::array();
  if (auto main = services.main_agent)
    for (auto& e : main->execution_events(session_id)) out.push_back(std::move(e));
  return out;
}

ModelChain ConversationRuntime::choose_chain(const TurnRequest& request, const std::optional<Json>& record) {
  if (request.agent_path.empty() || !request.use_model_chain) return {};
  auto cfg = services.config();
  if (!cfg) throw std::runtime_error("no configuration");
  ModelChain chain;
  switch (request.origin) {
    case TurnOrigin::alarm: {
      // An alarm of an agent without a record or usable model still reaches
      // the user: the main agent answers it.
      auto shared = services.shared_llm();
      if (!record || !shared) return {};
      try {
        chain = build_model_chain(*cfg, record, request.agent_path);
      } catch (const ModelChainConfigError& e) {
        conversation_log()->warn("Agent {} has no usable model, the main agent answers: {}", request.agent_path,
                                 e.what());
        return {};
      }
      break;
    }
    case TurnOrigin::group:
      try {
        chain = build_model_chain(*cfg, record, request.agent_path);
      } catch (const ModelChainConfigError& e) {
        conversation_log()->warn("Agent {} has no usable model for a group reply: {}", request.agent_path, e.what());
        return {};
      }
      break;
    default:
      chain = build_model_chain(*cfg, record, request.agent_path);
  }
  if (request.images.is_array() && !request.images.empty())
    chain = reorder_model_chain_for_images(std::move(chain), true, *cfg);
  return chain;
}

platform::Task<std::string> ConversationRuntime::agent_prompt(const TurnRequest& request,
                                                              const std::optional<Json>& record) const {
  if (request.prompt || !services.has_chat_context() || request.agent_path.empty())
    co_return build_agent_prompt(request, record);
  auto build = [this, &request, &record] { return build_agent_prompt(request, record); };
  co_return co_await platform::offload(build);
}

std::string ConversationRuntime::build_agent_prompt(const TurnRequest& request,
                                                    const std::optional<Json>& record) const {
  if (request.prompt) return *request.prompt;
  if (!services.has_chat_context() || request.agent_path.empty()) return std::string();
  return services.chat_context(request.agent_path, record, request.message, request.started_by);
}

bool ConversationRuntime::is_disabled(const std::string& agent_path, const std::optional<Json>& record) {
  if (agent_path.empty() || agent_path == data::kMainAgentPath || data::is_main_agent_alias(agent_path) || !record ||
      !record->is_object())
    return false;
  auto it = record->find("enabled");
  return it != record->end() && !it->is_null() && !platform::json::truthy(*it);
}

std::string ConversationRuntime::disabled_text(const std::string& agent_path) {
  return "Agent " + agent_path + " is disabled";
}

platform::Task<bool> ConversationRuntime::agent_disabled(std::string agent_path) {
  if (agent_path.empty() || agent_path == data::kMainAgentPath || data::is_main_agent_alias(agent_path)) co_return false;
  std::optional<Json> record = co_await read_agent(agent_path);
  co_return is_disabled(agent_path, record);
}

platform::Task<std::optional<Json>> ConversationRuntime::read_agent(std::string agent_path) {
  if (!services.records || agent_path.empty()) co_return std::nullopt;
  auto records = services.records;
  auto lookup = [&records, &agent_path]() -> std::optional<Json> {
    auto record = records->read(agent_path);
    if (record && !record->is_object()) return std::nullopt;
    return record;
  };
  co_return co_await platform::offload(lookup);
}

platform::Task<std::optional<std::string>> ConversationRuntime::store_user_row(UserRow row) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory) co_return std::nullopt;
  const bool has_attachments = (row.images.is_array() && !row.images.empty()) ||
                               (row.files.is_array() && !row.files.empty());
  if (row.message.empty() && !has_attachments) co_return std::nullopt;
  // Everything the store needs is copied here; the store itself runs on the
  // worker pool.
  const std::int64_t main_number = main->agent_number();
  Json meta = attachment_meta(row.images, row.files);
  const std::string origin = tools::stored_setters(row.origin);
  auto store = [&]() -> std::optional<std::string> {
    // The row keeps at most the text's first 10,000 characters: its size
    // and digest tell the whole text from another with the same beginning.
    if (!row.message.empty()) {
      meta[kMessageSizeKey] = row.message.size();
      meta[kMessageDigestKey] = platform::sha256_hex(row.message);
    }
    auto agent_number = row.agent_path.empty() ? main_number : memory->get_agent_id(row.agent_path);
    std::string id = memory->add_session(row.session_id, agent_number, "user", row.message, "user_input", 0.5,
                                         meta.empty() ? Json(nullptr) : meta, origin, row.generation);
    // Cleared past the row's generation: nothing was stored.
    return id.empty() ? std::nullopt : std::optional<std::string>(std::move(id));
  };
  co_return co_await platform::offload(store);
}

namespace {

// Whether the stored user row holds `message` (trimmed, as rows are
// compared): by the whole text's size and digest kept with the row; a row an
// earlier version stored, without them, by its text.
bool same_message(const data::SessionMessageEntry& stored, const std::string& message) {
  const Json& size = platform::json::member(stored.metadata, kMessageSizeKey);
  const Json& digest = platform::json::member(stored.metadata, kMessageDigestKey);
  if (size.is_number_unsigned() && digest.is_string())
    return size.get<std::uint64_t>() == message.size() && digest.get_ref<const std::string&>() == platform::sha256_hex(message);
  return text::strip(stored.content) == message;
}

}  // namespace

platform::Task<void> ConversationRuntime::note_reply_not_sent(const TurnResult& result, std::string note) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory || result.session_id.empty() || !result.generation) co_return;
  auto store = [memory, number = main->agent_number(), sid = result.session_id, generation = *result.generation,
                note = std::move(note)] {
    return memory->add_session(sid, number, "assistant", note, kNotSentKey, 0.3, Json(),
                               agents::turn_rows_origin(data::kMainAgentPath, {}), generation);
  };
  co_await platform::offload(store);
}

platform::Task<std::optional<Resend>> ConversationRuntime::find_resend(UserRow row) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory || row.duplicate_window.count() <= 0 || row.message.empty()) co_return std::nullopt;
  const auto now = locks.clock().now();
  // A message whose attachments are not known by their content is never
  // taken for another: what it brings is stored and answered.
  const auto brought = attachment_contents(row.images, row.files);
  if (!brought) co_return std::nullopt;
  const std::string origin = tools::stored_setters(row.origin);
  auto look = [&]() -> std::optional<Resend> {
    auto newest = memory->query_session_messages(row.session_id, "user", "", 1, "created_at DESC");
    if (newest.empty()) return std::nullopt;
    const auto& last = newest.front();
    if (last.key != "user_input" && last.key != "interrupt") return std::nullopt;
    if (!same_message(last, row.message)) return std::nullopt;
    // The same attachments by what they hold; a row stored without their
    // contents is the original of no resend that brings any.
    const Json& meta = last.metadata;
    if (attachment_contents(platform::json::member(meta, "images"), platform::json::member(meta, "files")) != brought)
      return std::nullopt;
    // The same words of another sender are a message of their own.
    if (last.origin.value_or("") != origin) return std::nullopt;
    auto at = platform::time::parse_iso(last.created_at);
    if (!at || now - *at > row.duplicate_window) return std::nullopt;
    // Its turn answered when the last of its assistant rows is a reply (a
    // stopped or failed turn ends with a row of another kind, or none).
    data::MemoryManager::PageCursor after;
    after.after = last.id;
    auto later = memory->get_conversation_page(row.session_id, 200, after);
    std::string answer;
    bool answered = false;
    for (const auto& e : later.items) {
      if (e.role == "user") break;
      if (e.role != "assistant" || e.key == "file-send" || e.key == "reasoning") continue;
      answered = e.key == "reply";
      if (answered && !text::strip(e.content).empty()) answer += (answer.empty() ? "" : "\n\n") + e.content;
    }
    if (!answered || answer.empty()) return std::nullopt;
    return Resend{last.id, std::move(answer)};
  };
  co_return co_await platform::offload(look);
}

platform::Task<TurnReply> ConversationRuntime::main_agent_turn(std::string message, std::string session_id,
                                                               agents::RequestOverrides overrides) {
  auto main = services.main_agent;
  if (!main) {
    // Without the main agent's own port the application's plain turn answers
    // ("⚠️ Corvane not initialized" when there is none either).
    co_return co_await services.process_message(std::move(message), std::move(session_id), std::move(overrides));
  }
  std::optional<TurnReply> reply;
  std::string text = std::move(message);
  std::optional<std::string> stored_text;  // a round's texts as their rows hold them, when marked for the model
  const std::string row_agent = overrides.agent_path.value_or("");
  // The loop answers what is handed in while it runs; what a round that
  // failed or was stopped left would otherwise be lost: it becomes a
  // follow-up round whose answer joins the reply.
  for (int round = 0; round < kMaxInjectedRounds; ++round) {
    agents::AgentContext context;
    if (!session_id.empty()) context.session_id = session_id;
    // A later round answers the texts handed in meanwhile, never this one again.
    context.user_message = std::move(text);
    context.stored_user_message = stored_text;
    agents::RequestOverrides round_overrides = overrides;
    round_overrides.request.session_id = context.session_id;
    context.overrides = std::move(round_overrides);
    agents::AgentContext done = co_await main->process(std::move(context));
    if (done.working_memory.is_object() && done.working_memory.contains("final_response") &&
        done.working_memory["final_response"].is_string()) {
      std::string part = done.working_memory["final_response"].get<std::string>();
      const bool failed = platform::json::truthy(done.working_memory, agents::kFinalFailed);
      if (!reply)
        reply = TurnReply{std::move(part), failed};
      else
        reply->text += "\n\n" + part;
    }
    if (done.pending_injected_messages.empty()) break;
    std::string joined, bare, unstored;
    tools::TurnStarters unstored_origin;
    for (const auto& m : done.pending_injected_messages) {
      // The next round answers these texts: it acts with no more than their
      // senders hold, and reads another agent's text marked as its words.
      tools::add_starters(overrides.request.started_by, m.origin);
      const tools::TurnStarters others =
          tools::starters_besides(m.origin, row_agent.empty() ? std::string(data::kMainAgentPath) : row_agent);
      joined += (joined.empty() ? "" : "\n") + agents::marked_as_sent_by(others, m.text);
      bare += (bare.empty() ? "" : "\n") + m.text;
      if (m.store) {
        unstored += (unstored.empty() ? "" : "\n") + m.text;
        tools::add_starters(unstored_origin, m.origin);
      }
    }
    text = joined;
    stored_text.reset();
    if (bare != joined) stored_text = bare;
    // The round's own row: the texts that have none yet (an interrupt stored its own).
    overrides.own_user_row.reset();
    if (!unstored.empty()) {
      UserRow row;
      row.session_id = done.session_id;
      row.agent_path = row_agent;
      row.message = unstored;
      row.origin = std::move(unstored_origin);
      row.generation = overrides.conversation_generation;
      overrides.own_user_row = co_await store_user_row(std::move(row));
    }
  }
  if (!reply) co_return TurnReply::failure("⚠️ Failed to generate response");
  co_return *reply;
}

bool ConversationRuntime::inject(const std::string& session_id, const std::string& text) {
  auto main = services.main_agent;
  return main && main->inject_message(session_id, text);
}

std::shared_ptr<InjectedWait> ConversationRuntime::hand_in(const std::string& session_id, const std::string& text) {
  auto main = services.main_agent;
  if (!main) return nullptr;
  auto wait = std::make_shared<InjectedWait>();
  auto watched = watched_->find(session_id);
  if (watched == watched_->end()) {
    // A turn nobody watches (it entered the agent some other way): handed
    // in as before, its fate not followed.
    if (!main->inject_message(session_id, text)) return nullptr;
    wait->done.set();
    return wait;
  }
  wait->ticket = ++clears_->tickets;
  if (!main->inject_followed(session_id, text, wait->ticket)) return nullptr;
  watched->second.injected.push_back(wait);
  return wait;
}

platform::Task<std::int64_t> ConversationRuntime::clear(std::string session_id) {
  // The point the clear falls at, set before anything waits: every message
  // accepted before it is now behind it.
  ++clears_->clears[session_id];
  // What waits for the session goes with it at once, each sender told.
  const std::vector<ClearListener*> listeners = clears_->listeners;
  for (auto* listener : listeners) listener->conversation_cleared(session_id);
  // Turns waiting a little for the session stop waiting: their messages went.
  if (auto it = clears_->brief_waits.find(session_id); it != clears_->brief_waits.end()) {
    const auto waits = std::move(it->second);
    clears_->brief_waits.erase(it);
    for (const auto& w : waits)
      if (auto event = w.lock()) event->set();
  }
  if (auto main = services.main_agent) {
    const std::vector<std::uint64_t> dropped = main->drop_injected(session_id);
    if (!dropped.empty())
      conversation_log()->info("Session {}: {} texts handed to its running turn go with the clear", session_id,
                               dropped.size());
    // Their senders hear so.
    if (auto watched = watched_->find(session_id); watched != watched_->end() && !dropped.empty()) {
      auto& handed = watched->second.injected;
      std::vector<std::shared_ptr<InjectedWait>> told;
      std::erase_if(handed, [&](const std::shared_ptr<InjectedWait>& wait) {
        if (std::find(dropped.begin(), dropped.end(), wait->ticket) == dropped.end()) return false;
        told.push_back(wait);
        return true;
      });
      for (const auto& wait : told) {
        wait->dropped = true;
        wait->done.set();
      }
    }
  }
  // The rows go, and the store moves the session to its next generation: a
  // turn still running keeps nothing it writes from now on.
  const std::int64_t n = co_await clear_rows(session_id);
  conversation_log()->info("Cleared session {} ({} records)", session_id, n);
  co_return n;
}

ClearPoint ConversationRuntime::accepted_at(const std::string& session_id) const { return clears_->at(session_id); }

bool ConversationRuntime::cleared_since(const std::string& session_id, ClearPoint point) const {
  return accepted_at(session_id) != point;
}

platform::Task<std::optional<std::int64_t>> ConversationRuntime::generation_for(std::string session_id,
                                                                                ClearPoint point) {
  std::optional<std::int64_t> none;
  if (cleared_since(session_id, point)) co_return none;
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  std::optional<std::int64_t> generation(0);
  if (!memory || session_id.empty()) co_return generation;
  auto read = [&memory, &session_id] { return memory->conversation_generation(session_id); };
  generation = co_await platform::offload(read);
  // A clear that began while the store was read counts too: the generation
  // read may be the one before it.
  if (cleared_since(session_id, point)) co_return none;
  co_return generation;
}

bool ConversationRuntime::cleared_while_running(const std::string& session_id) const {
  auto it = watched_->find(session_id);
  if (it == watched_->end()) return false;
  for (ClearPoint p : it->second.points)
    if (cleared_since(session_id, p)) return true;
  return false;
}

void ConversationRuntime::add_clear_listener(ClearListener& listener) { clears_->listeners.push_back(&listener); }

void ConversationRuntime::remove_clear_listener(ClearListener& listener) {
  auto& list = clears_->listeners;
  list.erase(std::remove(list.begin(), list.end(), &listener), list.end());
}

platform::Task<std::int64_t> ConversationRuntime::clear_rows(std::string session_id) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory) co_return 0;
  co_return co_await platform::offload([&] { return memory->clear_conversation(session_id); });
}

platform::Task<long long> ConversationRuntime::visible_count(std::string session_id) {
  auto main = services.main_agent;
  auto memory = main ? main->memory() : nullptr;
  if (!memory) co_return 0;
  try {
    const long long n = co_await platform::offload([&] { return memory->count_visible_messages(session_id); });
    co_return n;
  } catch (const std::exception& e) {
    conversation_log()->warn("Message count of {} not read: {}", session_id, e.what());
    co_return 0;
  }
}

}  // namespace corvane::chat
