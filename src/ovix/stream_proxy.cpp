/*
 * Turns the events of a model's turn into chunks sent to a friend while the turn still runs.
 * ovix_stream_model_chain() hands a proxy to the turn and afterwards closes the stream through
 * proxy_run_ending(). Inside the proxy, write() cuts the bytes into frames, and handle_event()
 * buffers text deltas and passes tool, thinking and file events on. Two flags stay set once
 * raised: after a stop further events are ignored, and after the session was found missing chunks
 * are no longer sent, while the text still gathers in the accumulated list.
 */
#include "ovix/stream_proxy.hpp"

#include <spdlog/logger.h>

#include <filesystem>
#include <map>

#include "ovix/ovix_service.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::ovix {

namespace {

std::shared_ptr<spdlog::logger> proxy_log() { return platform::get_logger("corvane.ovix"); }

constexpr std::size_t kFlushChars = 8;
constexpr auto kFlushInterval = std::chrono::milliseconds(40);

// Counts the bytes that do not continue a character (those not of the form 10xxxxxx): "é€" takes
// five bytes and counts as 2.
std::size_t proxy_code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool proxy_valid_utf8(std::string_view s) { return platform::text::sanitize_utf8(s) == s; }

bool proxy_blank(const std::string& s) { return platform::text::strip(s).empty(); }

// Length of the longest suffix of `text` that is a proper prefix of the marker.
std::size_t proxy_marker_prefix_tail(const std::string& text) {
  const std::string marker = kTransferMarker;
  // One less than the marker's length, because flush() has already cut out whole markers and only
  // an unfinished one matters. Were the marker "[[T]]", a text ending in "a[[" would give 2.
  std::size_t max = std::min(text.size(), marker.size() - 1);
  for (std::size_t n = max; n > 0; --n)
    if (text.compare(text.size() - n, n, marker, 0, n) == 0) return n;
  return 0;
}

}  // namespace

std::string strip_transfer_marker(const std::string& text) {
  return platform::text::replace_all(text, kTransferMarker, "");
}

// Tools without an entry show their own name: "file-read" gives "🔧 Using file-read...".
std::string ovix_tool_hint(const std::string& tool_name) {
  static const std::map<std::string, std::string> kHints = {
      {"web-search", "🔍 Searching..."},        {"command", "💻 Executing..."},
      {"url-read", "🌐 Reading..."},            {"web-read", "🌐 Reading..."},
      {"task-plan", "📋 Planning..."},          {"save_memory", "💾 Saving memory..."},
      {"recall_memory", "🧠 Recalling..."},     {"save_knowledge", "📚 Saving knowledge..."},
      {"search_knowledge", "📚 Searching knowledge..."}, {"file-send", "📎 Sending file..."},
      {"workflow", "⚙️ Workflow..."}};
  auto it = kHints.find(tool_name);
  if (it != kHints.end()) return it->second;
  return "🔧 Using " + (tool_name.empty() ? std::string("Tool") : tool_name) + "...";
}

// A null list is replaced by an own one, so the handlers can append without a check; a list passed
// in is shared, and the caller reads the text from it after the turn. The service and `delivery`
// are held without ownership and must outlive the proxy.
OvixStreamProxy::OvixStreamProxy(OvixService& service, std::string aid, std::string friend_id,
                                 Accumulated accumulated, std::function<std::string()> public_base_url,
                                 OvixStreamDelivery* delivery)
    : service_(service),
      aid_(std::move(aid)),
      friend_(std::move(friend_id)),
      accumulated_(accumulated ? std::move(accumulated) : std::make_shared<std::vector<std::string>>()),
      public_base_url_(std::move(public_base_url)),
      delivery_(delivery) {}

// The answer is latched: once this proxy has seen the stop it stays stopped, even after the
// service's flag is cleared.
bool OvixStreamProxy::check_cancelled() {
  if (cancelled_) return true;
  if (service_.is_stream_cancelled(aid_, friend_)) cancelled_ = true;
  return cancelled_;
}

// Asked before each send. The first missing session decides for the rest of the reply: a session
// that returns halfway does not resume the stream, because the friend would get a text with a gap.
// The buffers can be dropped since handle_event() put their text into the accumulated list first.
bool OvixStreamProxy::keeping() {
  if (kept_) return true;
  if (service_.is_agent_connected(aid_)) return false;
  // A chunk would wait for the session and hold the turn (and the agent)
  // meanwhile: the turn goes on at the model's pace, and its reply is sent
  // whole once the session is back.
  kept_ = true;
  text_buffer_.clear();
  buffered_chars_ = 0;
  retry_.clear();
  held_.clear();
  if (delivery_) delivery_->kept = true;
  proxy_log()->warn("Agent {} has no session while replying to {}: the reply is kept and sent whole once the "
                    "session is back",
                    aid_, friend_);
  return true;
}

// Each call must bring whole characters: the bytes are checked by themselves, and a call that is
// not valid UTF-8 is dropped rather than joined with the next one.
platform::Task<void> OvixStreamProxy::write(std::string bytes) {
  if (check_cancelled()) {
    proxy_log()->debug("Agent {} stream to {} stopped; write ignored", aid_, friend_);
    co_return;
  }
  if (!proxy_valid_utf8(bytes)) co_return;
  frames_ += bytes;
  // Frames end with a blank line and may arrive in pieces: "data: {A}\n\ndata: {B" handles the
  // first and leaves "data: {B" waiting for the next write.
  for (;;) {
    auto pos = frames_.find("\n\n");
    if (pos == std::string::npos) break;
    std::string frame = frames_.substr(0, pos);
    // Taken out before the await, so a frame whose handling throws is not handled a second time.
    frames_.erase(0, pos + 2);
    co_await handle_frames(std::move(frame));
  }
}

// Lines without the "data: " prefix and payloads that are not JSON objects are skipped, so one odd
// line does not break off the reply.
platform::Task<void> OvixStreamProxy::handle_frames(std::string frame_text) {
  for (const auto& line : platform::text::split_lines(frame_text)) {
    if (!line.starts_with("data: ")) continue;
    std::string payload = line.substr(6);
    if (payload.empty()) continue;
    auto event = platform::json::parse(payload);
    if (!event || !event->is_object()) continue;
    co_await handle_event(std::move(*event));
  }
}

// The last frame may lack its closing blank line, so what is left in `frames_` is handled as a
// frame here. The flush at the end then releases a tail held back as a possible marker.
platform::Task<void> OvixStreamProxy::write_eof() {
  if (!proxy_blank(frames_)) {
    std::string rest = std::move(frames_);
    frames_.clear();
    try {
      co_await handle_frames(std::move(rest));
    } catch (...) {
      proxy_log()->debug("Agent {} stream to {}: trailing frames could not be handled", aid_, friend_);
    }
  }
  frames_.clear();
  co_await flush(true);
  if (send_errors_) proxy_log()->warn("Agent {} stream to {}: {} sends failed", aid_, friend_, send_errors_);
}

// A refused chunk and one that throws count alike as one failed send and are not retried. Only an
// essential chunk, which carries text of the reply, also sets `text_lost_`; a lost hint or tool
// chunk leaves the reply complete.
platform::Task<void> OvixStreamProxy::send_single(std::string type, Json data, bool essential) {
  if (keeping()) co_return;
  bool sent = false;
  try {
    sent = co_await service_.send_stream_chunk(aid_, friend_, type, std::move(data));
  } catch (const std::exception& e) {
    proxy_log()->warn("Agent {} {} chunk failed: {}", aid_, type, e.what());
  }
  if (!sent) {
    ++send_errors_;
    if (essential) text_lost_ = true;
  }
}

// Runs only when a delta arrives; no timer sends a waiting rest. The first delta goes out at once,
// say "Hi". "abc" 10 ms later waits, and "defgh" right after it brings the count to 8 and sends
// both; a delta arriving 40 ms after the last flush is sent whatever its length.
platform::Task<void> OvixStreamProxy::maybe_flush() {
  auto now = service_.clock().steady_now();
  if (text_buffer_.empty() && retry_.empty()) co_return;
  if (!flushed_once_ || buffered_chars_ >= kFlushChars || now - last_flush_ >= kFlushInterval) co_await flush(false);
}

// With `at_end` false, a tail that could begin the marker stays in `held_`: of "ok" plus the
// marker's first three characters, "ok" is sent and three characters wait. With `at_end` true
// nothing more can complete the marker, so the tail goes out as ordinary text.
platform::Task<void> OvixStreamProxy::flush(bool at_end) {
  if (keeping()) co_return;
  std::string joined = retry_;
  for (const auto& p : text_buffer_) joined += p;
  if (joined.empty() && held_.empty()) co_return;
  std::string text = strip_transfer_marker(held_ + joined);
  held_.clear();
  if (!at_end) {
    // Whatever may still become the marker waits for the text that follows.
    std::size_t tail = proxy_marker_prefix_tail(text);
    held_ = text.substr(text.size() - tail);
    text.resize(text.size() - tail);
  }
  // Everything was marker or is held back. `flushed_once_` and `last_flush_` stay as they are, so
  // an empty flush does not use up the immediate first send.
  if (text.empty()) {
    retry_.clear();
    text_buffer_.clear();
    buffered_chars_ = 0;
    co_return;
  }
  // Set before the send, so a failed attempt also starts a new interval and the next delta does
  // not retry at once.
  last_flush_ = service_.clock().steady_now();
  flushed_once_ = true;
  bool sent = false;
  try {
    sent = co_await service_.send_stream_chunk(aid_, friend_, "text", Json(text));
  } catch (const std::exception& e) {
    proxy_log()->warn("Agent {} text chunk failed: {}", aid_, e.what());
  }
  text_buffer_.clear();
  buffered_chars_ = 0;
  if (sent) {
    retry_.clear();
  } else {
    ++send_errors_;
    proxy_log()->warn("Agent {} text chunk to {} not sent; kept for the next flush", aid_, friend_);
    // Assigned, not appended: `text` was built from the earlier `retry_` as well, and appending
    // would repeat that part.
    retry_ = text;
  }
}

// The parts are joined before the marker is cut, so a marker split between two of them is found.
// They are cleared before the send, so a second call has nothing to repeat.
platform::Task<void> OvixStreamProxy::send_final_parts() {
  std::string joined;
  for (const auto& p : final_parts_) joined += p;
  final_parts_.clear();
  std::string text = strip_transfer_marker(joined);
  if (!proxy_blank(text)) co_await send_single("text", Json(text), true);
}

// Runs on "done" and again from proxy_run_ending(), which covers a turn that ended without that
// event. The second run finds empty buffers, except for text that came in between or a failed
// chunk still in `retry_`, which gets another try.
platform::Task<void> OvixStreamProxy::finish() {
  final_mode_ = false;
  co_await flush(true);
  co_await send_final_parts();
}

platform::Task<void> OvixStreamProxy::send_tool_call(const std::string& name, Json id) {
  Json chunk = Json::object();
  chunk["name"] = name.empty() ? "Tool" : name;
  // Peers see which tool runs, never its parameters: they may hold local paths, commands or secrets.
  chunk["input"] = Json::object();
  chunk["id"] = std::move(id);
  co_await send_single("tool_call", std::move(chunk));
}

// Fields the event lacks get defaults, so a result that does not say whether it succeeded is shown
// as failed.
platform::Task<void> OvixStreamProxy::send_tool_result(const Json& data) {
  Json chunk = Json::object();
  chunk["tool_name"] = data.contains("tool_name") ? data["tool_name"] : Json("");
  chunk["id"] = data.contains("id") ? data["id"] : Json("");
  chunk["success"] = data.contains("success") ? data["success"] : Json(false);
  // Nor its output, which is the agent's own business until the reply says otherwise.
  chunk["output"] = "";
  co_await send_single("tool_result", std::move(chunk));
}

// The events of a turn must come here one after another, since the branches share the buffers and
// the final mode. Types without a branch are ignored.
platform::Task<void> OvixStreamProxy::handle_event(Json event) {
  if (check_cancelled()) co_return;
  std::string type = platform::json::string_or(event, "type");
  std::string content = platform::json::string_or(event, "content");
  if (type == "text_delta") {
    if (content.empty()) co_return;
    // Recorded before any send, so the accumulated list also holds text that is held back, kept
    // for later or fails to go out.
    accumulated_->push_back(content);
    if (final_mode_) {
      final_parts_.push_back(content);
      co_return;
    }
    text_buffer_.push_back(content);
    buffered_chars_ += proxy_code_points(content);
    co_await maybe_flush();
  } else if (type == "text") {
    if (content.empty()) co_return;
    accumulated_->push_back(content);
    if (final_mode_) {
      final_parts_.push_back(content);
      co_return;
    }
    co_await flush(false);
    // The tail the flush held back is joined to this content, so a marker begun in the deltas and
    // completed here is still cut out.
    std::string text = strip_transfer_marker(held_ + content);
    held_.clear();
    if (!text.empty()) co_await send_single("text", Json(text), true);
  } else if (type == "v2_tool_start") {
    std::string name = platform::json::string_or(event, "tool_name");
    std::string hint = ovix_tool_hint(name.empty() ? "Tool" : name);
    // Only a change of hint is sent: three searches in a row show one hint, while a search, a
    // command and a search show three. Hints go to the friend alone and do not enter the
    // accumulated text.
    if (hint != last_tool_hint_) {
      last_tool_hint_ = hint;
      co_await send_single("text", Json(hint));
    }
    // The early frame announces a call whose arguments are still coming; the
    // call itself follows with its own start.
    if (!platform::json::truthy(event, "_early")) {
      Json id = event.contains("id") ? event["id"] : Json("");
      co_await send_tool_call(name, std::move(id));
    }
  } else if (type == "v2_tool_result") {
    // The end of an early start that was never sent as a call (its model
    // call broke off): nothing to close on the friend's side.
    if (!platform::json::truthy(event, "_early")) co_await send_tool_result(event);
  } else if (type == "exec_event") {
    const Json& data = platform::json::member(event, "data");
    std::string inner = platform::json::string_or(data, "type");
    if (inner == "tool_call") {
      std::string name = ovix_first_text(data, {"tool_name", "title"});
      Json id = data.contains("id") ? data["id"] : Json("");
      co_await send_tool_call(name, std::move(id));
    } else if (inner == "tool_result") {
      co_await send_tool_result(data);
    }
  } else if (type == "v2_file") {
    const Json& data = platform::json::member(event, "data");
    // The file's fields may sit under "data" or in the event itself; both shapes are accepted.
    co_await send_file(data.is_object() ? data : event);
  } else if (type == "clear_text") {
    // Unsent text is dropped, and text from here on gathers in `final_parts_` until finish() sends
    // it as one chunk. Chunks that already went out are not taken back.
    final_mode_ = true;
    text_buffer_.clear();
    buffered_chars_ = 0;
    retry_.clear();
    held_.clear();
    final_parts_.clear();
  } else if (type == "thinking") {
    if (!content.empty()) co_await send_single("thinking", Json(content));
  } else if (type == "done") {
    co_await finish();
  }
}

// The flush comes first so that text written before the file is tried before it. Without a session
// the file goes to `delivery_`, for the caller to send with the kept reply.
platform::Task<void> OvixStreamProxy::send_file(Json file) {
  co_await flush(false);
  if (keeping()) {
    if (delivery_) delivery_->files.push_back(std::move(file));
    co_return;
  }
  co_await ovix_send_file(service_, aid_, friend_, std::move(file), public_base_url_);
}

// Tries the stored file first and the address second, and returns true only when the service
// reports one of them as sent. A missing stored file or a failed upload is therefore not yet a
// failure as long as the event has an address.
platform::Task<bool> ovix_send_file(OvixService& service, std::string aid, std::string friend_id, Json file,
                                    std::function<std::string()> public_base_url) {
  try {
    std::string mime = platform::json::string_or(file, "type");
    // Decided by the type alone: "image/png" is sent as an image, while a missing type makes the
    // file a plain "file" whatever its name.
    std::string kind = mime.starts_with("image/") ? "image" : "file";
    Json info = Json::object();
    std::string name = platform::json::string_or(file, "name");
    info["filename"] = name.empty() ? "file" : name;
    info["size"] = file.contains("size") ? file["size"] : Json(0);
    info["mimeType"] = mime;
    std::string desc = platform::json::string_or(file, "description");
    std::string stored = platform::json::string_or(file, "stored_path");
    if (!stored.empty()) {
      std::error_code ec;
      if (std::filesystem::exists(stored, ec)) {
        bool ok = false;
        try {
          ok = co_await service.upload_and_send_media(aid, friend_id, kind, stored, info, desc);
        } catch (const std::exception& e) {
          proxy_log()->warn("Inline file send failed: {}", e.what());
        }
        if (ok) co_return true;
        proxy_log()->info("File {} not sent inline; trying its address", stored);
      } else {
        proxy_log()->warn("Stored file {} does not exist", stored);
      }
    }
    std::string url = ovix_first_text(file, {"url", "download_url"});
    if (!url.empty() && !url.starts_with("http://") && !url.starts_with("https://")) {
      std::string base = public_base_url ? public_base_url() : std::string();
      if (base.empty()) {
        proxy_log()->warn("No public base URL; sending the relative file address {}", url);
      } else {
        while (!base.empty() && base.back() == '/') base.pop_back();
        std::string rest = url;
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        // Exactly one slash joins the two: a base "B//" and the address "/files/a.png" give
        // "B/files/a.png".
        url = base + "/" + rest;
      }
    }
    if (!url.empty()) {
      const bool sent = co_await service.send_media_message(aid, friend_id, kind, url, info, desc);
      co_return sent;
    }
    if (stored.empty()) proxy_log()->warn("File event without address or stored path");
  } catch (const std::exception& e) {
    // An abort that reaches this handler is passed on, so that a cancelled turn ends instead of
    // going on as after a failed file.
    if (platform::is_operation_aborted(std::current_exception())) throw;
    proxy_log()->error("File send failed: {}", e.what());
  }
  co_return false;
}

namespace {

// Passed by value into the ending coroutine, whose frame then shares ownership of the proxy across
// its awaits. The service is a plain pointer and must live until the ending is done.
struct ProxyEnding {
  std::shared_ptr<OvixStreamProxy> proxy;
  OvixService* service;
  std::string aid, friend_id;
};

// Whether the friend's stream was stopped, and whether its end was sent.
struct ProxyEnded {
  bool stopped = false;
  bool end_sent = false;
};

// The order matters: the remaining text goes first, then the stop notice, then the stream end, as
// anything after the end would open a new stream. Each step catches its own errors so that a
// failed one does not keep the next from running.
platform::Task<ProxyEnded> proxy_run_ending(ProxyEnding e) {
  try {
    co_await e.proxy->finish();
  } catch (const std::exception& ex) {
    proxy_log()->warn("Final text not sent: {}", ex.what());
  }
  bool stopped = e.proxy->check_cancelled() || e.service->is_stream_cancelled(e.aid, e.friend_id);
  // A kept reply sends nothing now: its end goes with the reply once the session is back.
  const bool kept = e.proxy->keeping();
  if (stopped && !kept) {
    try {
      co_await e.service->send_stream_chunk(e.aid, e.friend_id, "text", Json("\n*[Stopped]*"));
    } catch (...) {
      // The peer is gone; the stream end below still gets its try.
    }
  }
  bool end_sent = false;
  if (!kept) {
    try {
      end_sent = co_await e.service->send_stream_end(e.aid, e.friend_id);
    } catch (...) {
      // The agent went offline; the caller learns that the end was not sent.
    }
  }
  // Cleared last, after the stop was read above, so that it does not carry over into the next
  // reply to this friend.
  e.service->clear_stream_cancel(e.aid, e.friend_id);
  ProxyEnded out;
  out.stopped = stopped;
  out.end_sent = end_sent;
  co_return out;
}

std::string proxy_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

}  // namespace

// The ending also runs for a turn that failed, so the friend's stream does not stay open; only an
// aborted turn skips it. In that case `delivery` holds no more than the proxy itself wrote there,
// the kept flag and the files.
platform::Task<chat::TurnReply> ovix_stream_model_chain(OvixService& service, std::string aid, std::string friend_id,
                                                        OvixStreamTurn turn,
                                                        std::function<std::string()> public_base_url,
                                                        OvixStreamDelivery* delivery) {
  auto accumulated = std::make_shared<std::vector<std::string>>();
  auto proxy =
      std::make_shared<OvixStreamProxy>(service, aid, friend_id, accumulated, std::move(public_base_url), delivery);
  // A stop left from an earlier reply would otherwise silence this one from its first event.
  service.clear_stream_cancel(aid, friend_id);
  chat::TurnReply reply;
  std::exception_ptr failure;
  bool aborted = false;
  try {
    reply = co_await turn(*proxy);
    co_await proxy->write_eof();
  } catch (...) {
    // Stored rather than handled here, because co_await is not allowed inside a catch handler and
    // the ending has to be awaited.
    failure = std::current_exception();
    aborted = platform::is_operation_aborted(failure);
    if (aborted) proxy_log()->info("Agent {} reply to {} cancelled", aid, friend_id);
  }
  // A cancelled reply was ended by whoever cancelled it (a newer message of
  // the friend sends the stream end at once): anything sent now would reach
  // the friend after that end, as a stream of its own.
  if (aborted) std::rethrow_exception(failure);
  ProxyEnding ending{proxy, &service, aid, friend_id};
  ProxyEnded ended = co_await proxy_run_ending(std::move(ending));
  // Filled before the failure is thrown on, so the caller can read what reached the friend even
  // when the turn threw.
  if (delivery) {
    delivery->text_lost = proxy->text_lost();
    delivery->end_sent = ended.end_sent;
    delivery->stopped = ended.stopped;
  }
  if (failure) std::rethrow_exception(failure);
  const bool stopped = ended.stopped;
  // A stopped reply is the text gathered until the proxy saw the stop: after "Hel" and "lo" it is
  // "Hello", even if the turn itself went on and returned more.
  if (stopped) co_return chat::TurnReply::answer(proxy_join(*accumulated));
  co_return reply;
}

}  // namespace corvane::ovix
