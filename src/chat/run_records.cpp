/*
 * Keeps one record per session in a map and answers questions about it as JSON. A record starts in
 * open, collects encoded frames through append_frame, takes its result in mark_done and ends in
 * mark_finished; expired then names the records old enough to drop. A run counts as live only
 * while running is set and done is not, because mark_done sets done and leaves running alone. The
 * rest builds stream replies and their event frames, and waits for an event with a time limit.
 */
#include "chat/run_records.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/utils.hpp"
#include "platform/clock.hpp"
#include "tools/turn_origin.hpp"

namespace corvane::chat {

namespace {

// What only a running record needs: its frames (for reconnects) and its first
// message (to recognise a resend).
void release_running_parts(ChatRunRecord& record) {
  // Swapping with an empty temporary gives the memory back at once; clear() may keep the capacity
  // for as long as the record stays.
  std::deque<std::string>().swap(record.frames);
  std::string().swap(record.message);
  std::vector<std::string>().swap(record.attachments);
  record.sent_by.clear();
}

}  // namespace

// Relies on own_map_ being declared before map_: members are initialised in declaration order, and
// map_ reads own_map_.get().
RunRecordStore::RunRecordStore(platform::Clock& clock, Map* map)
    : clock_(clock), own_map_(map ? nullptr : std::make_unique<Map>()), map_(map ? map : own_map_.get()) {}

double RunRecordStore::now() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

ChatRunRecord& RunRecordStore::open(const std::string& sid, const std::string& agent_path,
                                    const std::string& message, const std::string& chat_mode,
                                    std::vector<std::string> attachments,
                                    const std::vector<std::string>& started_by) {
  ChatRunRecord rec;
  rec.running = true;
  rec.started_at = now();
  rec.agent_path = agent_path;
  rec.message = core::truncate_str(message, kShownMessageChars);
  // The size and digest below come from the full text, so a resend of a cut message can still be
  // recognised.
  rec.message_cut = rec.message != message;
  rec.message_bytes = message.size();
  rec.message_digest = std::hash<std::string_view>{}(message);
  rec.attachments = std::move(attachments);
  rec.sent_by = tools::stored_setters(started_by);
  rec.chat_mode = chat_mode;
  // The new record is complete before the old one goes, so message or agent_path may refer to
  // strings inside the old record. Pointers that find gave for the old record end here.
  map_->erase(sid);
  auto& slot = (*map_)[sid];
  slot = std::move(rec);
  return slot;
}

bool ChatRunRecord::first_message_is(std::string_view text, const std::vector<std::string>& brought,
                                     const std::vector<std::string>& started_by) const {
  // An empty message never matches, which also covers finished records, whose message has been
  // released. Attachments must be equal in order as well as content.
  if (message.empty() || text.size() != message_bytes || brought != attachments) return false;
  if (tools::stored_setters(started_by) != sent_by) return false;
  if (!message_cut) return text == message;
  // The stored message is shortened here, so the digest decides, after the byte count has already
  // matched.
  return std::hash<std::string_view>{}(text) == message_digest;
}

ChatRunRecord* RunRecordStore::find(const std::string& sid) {
  auto it = map_->find(sid);
  return it == map_->end() ? nullptr : &it->second;
}

void RunRecordStore::append_frame(ChatRunRecord& record, const std::string& frame) {
  if (record.done) return;
  record.frames.push_back(frame);
  while (record.frames.size() > kMaxFrames) record.frames.pop_front();
}

void RunRecordStore::append_frame(const std::string& sid, const std::string& frame) {
  if (auto* rec = find(sid)) append_frame(*rec, frame);
}

void RunRecordStore::mark_done(const std::string& sid, const std::string& result) {
  auto* rec = find(sid);
  if (!rec) return;
  // The first non-empty result wins; a later call can fill an empty one but not replace it.
  if (rec->result.empty() && !result.empty()) rec->result = result;
  rec->done = true;
  rec->completed_at = now();
  release_running_parts(*rec);
}

void RunRecordStore::mark_finished(const std::string& sid) {
  auto* rec = find(sid);
  if (!rec) return;
  rec->running = false;
  rec->done = true;
  // Keeps the time mark_done set, so the time to live counts from the end of the first turn.
  if (rec->completed_at == 0) rec->completed_at = now();
  release_running_parts(*rec);
}

bool RunRecordStore::remove(const std::string& sid) {
  if (!find(sid)) return false;
  mark_finished(sid);
  map_->erase(sid);
  return true;
}

std::vector<std::string> RunRecordStore::expired() const {
  std::vector<std::string> out;
  double t = now();
  for (const auto& [sid, rec] : *map_) {
    if (!rec.done) continue;
    // A done record without a completion time counts as completed now, so its age is 0. With a ttl
    // of 300, one completed at 1000 still stays at 1300 and is listed at 1301.
    double completed = rec.completed_at > 0 ? rec.completed_at : t;
    if (t - completed > ttl_seconds) out.push_back(sid);
  }
  return out;
}

Json RunRecordStore::running_agents() const {
  Json agents = Json::array();
  for (const auto& [sid, rec] : *map_) {
    if (!rec.running || rec.done) continue;
    Json a = Json::object();
    a["sid"] = sid;
    a["agent_path"] = rec.agent_path;
    a["message"] = rec.message;
    a["started_at"] = rec.started_at;
    agents.push_back(std::move(a));
  }
  return agents;
}

Json RunRecordStore::running_list() const {
  // Oldest run first.
  std::vector<const Map::value_type*> live;
  for (const auto& entry : *map_)
    if (entry.second.running && !entry.second.done) live.push_back(&entry);
  // Runs with equal start times keep the map's order, by session id.
  std::stable_sort(live.begin(), live.end(),
                   [](const auto* a, const auto* b) { return a->second.started_at < b->second.started_at; });
  Json list = Json::array();
  for (const auto* entry : live) {
    const auto& sid = entry->first;
    const auto& rec = entry->second;
    list.push_back(Json{{"sid", sid},
                        {"running", true},
                        {"started_at", rec.started_at},
                        {"agent_path", rec.agent_path},
                        {"message", rec.message}});
  }
  return Json{{"running_sessions", std::move(list)}};
}

Json RunRecordStore::status(const std::string& sid) const {
  auto it = map_->find(sid);
  // An unknown session reads as done; "found" appears in this answer alone.
  if (it == map_->end()) return Json{{"running", false}, {"done", true}, {"found", false}};
  const auto& rec = it->second;
  bool running = rec.running && !rec.done;
  Json out = Json::object();
  out["running"] = running;
  out["done"] = rec.done;
  out["started_at"] = rec.started_at;
  out["completed_at"] = rec.completed_at > 0 ? Json(rec.completed_at) : Json(nullptr);
  out["agent_path"] = rec.agent_path;
  out["result"] = rec.result;
  out["error"] = rec.error.empty() ? Json(nullptr) : Json(rec.error);
  // Elapsed time is given for live runs only and is 0 once the record is done.
  out["elapsed"] = running ? now() - rec.started_at : 0.0;
  return out;
}

StreamReply StreamReply::refused(std::string error, int status) {
  // A refusal of the client's request is a JSON error, as every such answer
  // of the API is; the others keep their one event line.
  if (status >= 400 && status < 500) return json_answer(Json{{"error", std::move(error)}}, status);
  // Reached for any status outside 4xx, including the default 200.
  StreamReply r;
  r.status = status;
  r.refusal = true;
  Json body = Json::object();
  body["error"] = std::move(error);
  r.frames = encode_frame_ascii(body);
  return r;
}

StreamReply StreamReply::json_answer(Json body, int status) {
  StreamReply r;
  r.status = status;
  r.json = std::move(body);
  return r;
}

std::string encode_frame(const Json& event) {
  // The blank line ends the event for a server-sent events reader.
  return "data: " + platform::json::dumps(event, -1, false) + "\n\n";
}

std::string encode_frame_ascii(const Json& event) {
  return "data: " + platform::json::dumps(event) + "\n\n";
}

namespace {

struct TimerState {
  bool fired = false;
};

platform::Task<void> fire_after(platform::Clock& clock, platform::Duration d, platform::AsyncEvent& event,
                                std::shared_ptr<TimerState> st) {
  co_await clock.sleep_for(d);
  // Set before the event, so the waiter sees the flag when it wakes.
  st->fired = true;
  event.set();
}

}  // namespace

// The timer wakes the waiter by setting the same event, and the fired flag tells the two cases
// apart. On true the event stays set, so resetting it is up to the caller; on a timeout it is
// cleared here.
platform::Task<bool> wait_event_within(platform::AsyncEvent& event, platform::Clock& clock,
                                       platform::Duration timeout) {
  if (event.is_set()) co_return true;
  // Shared with the timer task, so the flag lives until both are finished with it.
  auto st = std::make_shared<TimerState>();
  auto timer = platform::spawn_cancellable("event-timer", fire_after(clock, timeout, event, st));
  try {
    co_await event.wait();
  } catch (...) {
    // The timer holds a reference to the event, so it is cancelled before the exception leaves as
    // well.
    timer.cancel();
    throw;
  }
  timer.cancel();
  if (st->fired) {
    // Only the timer set it: nobody else signalled.
    event.clear();
    co_return false;
  }
  co_return true;
}

}  // namespace corvane::chat
