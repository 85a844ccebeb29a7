// OvixCore's live half: the WebSocket session, the receive loop, inbound frame
// handling and outbound frames.
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <ctime>

#include "ovix/core.hpp"
#include "ovix/crypto.hpp"
#include "platform/text.hpp"
#include "platform/websocket_client.hpp"

namespace corvane::ovix {

namespace asio = boost::asio;

namespace {

// "http(s)://host[:port][/prefix]" of the server -> the "/ws" endpoint.
platform::WebSocketAddress ws_address(const std::string& server) {
  platform::WebSocketAddress a;
  std::string rest;
  if (server.starts_with("https://")) {
    a.tls = true;
    rest = server.substr(8);
  } else if (server.starts_with("http://")) {
    rest = server.substr(7);
  } else if (server.starts_with("wss://")) {
    a.tls = true;
    rest = server.substr(6);
  } else if (server.starts_with("ws://")) {
    rest = server.substr(5);
  } else {
    throw std::runtime_error("unsupported server address: " + server);
  }
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? std::string() : rest.substr(slash);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  a.target = prefix + "/ws";
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    a.host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') a.port = hostport.substr(close + 2);
  } else {
    auto colon = hostport.rfind(':');
    a.host = hostport.substr(0, colon);
    if (colon != std::string::npos) a.port = hostport.substr(colon + 1);
  }
  if (a.host.empty()) throw std::runtime_error("no host in server address: " + server);
  if (a.port.empty()) a.port = a.tls ? "443" : "80";
  return a;
}

// One open WebSocket, plain or TLS; writes from any task are serialised and
// the receive loop is the only reader. The relay sends no pings of its own
// and none are sent to it; a silent relay is not dropped.
platform::Task<std::shared_ptr<platform::WebSocket>> ws_open(const std::string& server) {
  platform::WebSocketOptions options;
  options.keep_alive_pings = false;
  options.idle_timeout = std::chrono::seconds(0);
  options.connect_timeout = std::chrono::seconds(30);
  options.max_message = 64 * 1024 * 1024;
  co_return co_await platform::open_websocket(ws_address(server), std::move(options));
}

std::string ws_utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf) + ".000Z";
}

long long ws_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

platform::Task<void> ws_run_callback(std::function<platform::Task<void>(Json)> cb, Json record, std::string event,
                                     std::shared_ptr<spdlog::logger> log) {
  try {
    co_await cb(std::move(record));
  } catch (const std::exception& e) {
    if (!platform::is_operation_aborted(std::current_exception())) log->error("Callback {} failed: {}", event, e.what());
  }
}

// Content and kind of a message frame whose `data` is an object (or absent).
void ws_take_data(Json& frame, const Json& data, bool data_is_object, bool group) {
  std::string content;
  std::string kind = "text";
  if (data_is_object) {
    content = first_text(data, {"content"});
    std::string t = first_text(data, {"type"});
    if (!t.empty()) kind = t;
  } else if (!group && !data.is_null()) {
    content = data.is_string() ? data.get<std::string>() : data.dump();
  }
  if (content.empty()) {
    content = first_text(frame, {"content", "message"});
    // A message without a caption (a file, an image) keeps the kind its
    // payload names unless the frame names one itself.
    std::string t = group ? first_text(frame, {"msg_type", "msgType"}) : first_text(frame, {"msg_type"});
    if (!t.empty()) kind = t;
  }
  frame["content"] = content;
  frame["msgType"] = kind;
  if (data_is_object) {
    auto copy_first = [&](const char* out, std::initializer_list<const char*> keys) {
      for (const char* k : keys) {
        if (data.contains(k) && !data[k].is_null()) {
          frame[out] = data[k];
          return;
        }
      }
    };
    copy_first("media_url", {"media_url", "mediaUrl"});
    copy_first("file_info", {"file_info", "fileInfo"});
    copy_first("media_data", {"media_data", "mediaData"});
    if (data.contains("images") && !data["images"].empty() && !data["images"].is_null()) frame["images"] = data["images"];
  }
}

}  // namespace

struct OvixCore::Session {
  std::shared_ptr<platform::WebSocket> conn;
  platform::TaskHandle loop;
  bool room = false;   // a temporary room's session, under the room identity
  bool ended = false;  // its receive loop has ended: nothing more arrives on it

  bool live() const { return conn && conn->is_open() && !ended; }
};

struct OvixCore::PendingHistory {
  platform::AsyncEvent done;
  std::optional<Json> messages;
  bool cancelled = false;
};

OvixCore::~OvixCore() {
  // A client dropped without close(): its sockets shut at once, and the task
  // group (the last member) cancels the loops and, off the loop thread, waits
  // for them before any other member goes.
  tasks_.cancel_all();
  for (auto& s : background_) s->conn->abort();
  if (session_) session_->conn->abort();
}

bool OvixCore::is_connected() const {
  // A client that opened its identity's own session is connected while that
  // session lives, whatever rooms it is in: a room session carries no private
  // messages. A client that only ever joined a room is judged by its room.
  if (identity_opened_) return identity_session() != nullptr;
  return running_ && session_ && session_->live();
}

std::string OvixCore::own_id() {
  auto agent = current_agent();
  return agent ? agent->account_id : std::string();
}

platform::Task<void> OvixCore::open_session(std::string first_frame_type, Json first_frame) {
  const bool room = first_frame_type == "ephemeral_online";
  // A room session takes the current session's place for sending and leaves
  // it running, so the identity keeps receiving. A new identity session
  // replaces every earlier identity session and leaves a room session where
  // it is: the room stays joined while the identity reconnects. Replaced
  // sessions are closed; their loops' ends find themselves superseded and
  // leave the newer sessions' state alone.
  std::vector<std::shared_ptr<Session>> replaced;
  if (room) {
    if (session_) {
      auto old = std::move(session_);
      session_.reset();
      if (old->live()) {
        background_.push_back(std::move(old));
      } else {
        replaced.push_back(std::move(old));
      }
    }
  } else {
    for (auto it = background_.begin(); it != background_.end();) {
      if ((*it)->room) {
        ++it;
      } else {
        replaced.push_back(std::move(*it));
        it = background_.erase(it);
      }
    }
    if (session_ && (!session_->room || !session_->live())) {
      replaced.push_back(std::move(session_));
      session_.reset();
    }
  }
  for (auto& old : replaced) {
    try {
      co_await old->conn->close();
    } catch (...) {
      // The old connection is being dropped anyway.
    }
  }
  std::shared_ptr<platform::WebSocket> conn;
  std::string failure;
  try {
    conn = co_await ws_open(server_);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!conn) throw OvixConnectionError("WebSocket 连接失败: " + failure);
  auto session = std::make_shared<Session>();
  session->conn = conn;
  session->room = room;
  // An identity session opened while a room session is current runs beside it.
  const bool beside_room = !room && session_;
  if (beside_room) {
    background_.push_back(session);
  } else {
    session_ = session;
  }
  failure.clear();
  try {
    co_await conn->write(platform::json::dumps(first_frame, -1, false));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    if (session_ == session) session_.reset();
    std::erase(background_, session);
    co_await conn->close();
    throw OvixConnectionError("WebSocket 连接失败: " + failure);
  }
  running_ = true;
  session->loop = tasks_.spawn("ovix-receive", receive_loop(session));
  log_->info("WebSocket session started ({})", first_frame_type);
}

platform::Task<void> OvixCore::connect() {
  if (!access_token_) throw OvixConnectionError("未登录，请先调用 login()");
  auto agent = current_agent();
  if (!agent) throw OvixConnectionError("没有可用的智能体");
  Json frame = Json::object();
  frame["type"] = "online";
  frame["nodeId"] = agent->account_id;
  frame["token"] = *access_token_;
  identity_opened_ = true;
  co_await open_session("online", std::move(frame));
}

platform::Task<void> OvixCore::connect_ephemeral(std::string ephemeral_id, std::string room_id, std::string token) {
  Json frame = Json::object();
  frame["type"] = "ephemeral_online";
  frame["ephemeralId"] = ephemeral_id;
  frame["roomId"] = room_id;
  frame["token"] = token;
  co_await open_session("ephemeral_online", std::move(frame));
}

platform::Task<void> OvixCore::receive_loop(std::shared_ptr<Session> session) {
  for (;;) {
    std::optional<std::string> text;
    std::string failure;
    try {
      text = co_await session->conn->read();
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted && e.code() != asio::error::bad_descriptor)
        failure = e.code().message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A cancelled loop belongs to a client being closed or dropped: it
    // leaves without touching the client again.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      session->ended = true;
      co_return;
    }
    if (!failure.empty()) log_->error("WebSocket error: {}", failure);
    if (!text) break;
    auto frame = platform::json::parse(*text);
    if (!frame || !frame->is_object()) {
      log_->warn("Frame that is not JSON skipped: {}", platform::text::truncate(*text, 100));
      continue;
    }
    try {
      handle_frame(std::move(*frame));
    } catch (const std::exception& e) {
      log_->error("Frame handling failed: {}", e.what());
    }
  }
  end_session(session);
}

void OvixCore::end_session(const std::shared_ptr<Session>& session) {
  session->ended = true;
  if (session_ != session) {
    // Superseded, or an identity session running beside a room: a newer
    // session owns the state. The end of a live identity session is still
    // news: private messages no longer arrive until it is opened again.
    if (running_ && !session->room && identity_opened_ && identity_session() == nullptr)
      log_->warn("The identity's own WebSocket session ended");
    return;
  }
  running_ = false;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, p] : pending) {
    p->cancelled = true;
    p->done.set();
  }
  log_->info("Receive loop ended");
}

platform::Task<void> OvixCore::listen() {
  if (session_ && session_->loop && !session_->loop.done()) {
    auto handle = session_->loop;
    co_await handle.join();
    co_return;
  }
  while (running_) co_await clock_->sleep_for(std::chrono::seconds(1));
}

platform::Task<void> OvixCore::disconnect() {
  running_ = false;
  auto background = std::move(background_);
  background_.clear();
  for (auto& old : background) {
    co_await old->conn->close();
    if (old->loop) {
      old->loop.cancel();
      co_await old->loop.join();
    }
  }
  auto session = std::move(session_);
  session_.reset();
  if (session) {
    // Ending the loop ourselves: it finds itself superseded, so its waiting
    // history requests are released here.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) {
      p->cancelled = true;
      p->done.set();
    }
    co_await session->conn->close();
    if (session->loop) {
      session->loop.cancel();
      co_await session->loop.join();
    }
    log_->info("Disconnected");
  }
}

bool OvixCore::remember_message_id(const std::string& id) {
  if (seen_ids_.count(id)) return false;
  seen_ids_.insert(id);
  seen_order_.push_back(id);
  if (seen_order_.size() > 1000) {
    while (seen_order_.size() > 500) {
      seen_ids_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
  }
  return true;
}

void OvixCore::dispatch(const std::string& event, const Json& record) {
  auto it = callbacks_.find(event);
  if (it == callbacks_.end()) return;
  const FrameCallback& cb = it->second;
  if (cb.async) {
    tasks_.spawn("ovix-" + event, ws_run_callback(cb.async, record, event, log_));
  } else if (cb.plain) {
    try {
      cb.plain(record);
    } catch (const std::exception& e) {
      log_->error("Callback {} failed: {}", event, e.what());
    }
  }
}

void OvixCore::handle_frame(Json frame) {
  std::string type = first_text(frame, {"type"});
  static const char* const kIgnored[] = {"message_echo", "offline_msg_ack",  "message_ack",      "group_message_ack",
                                         "delivered",    "message_recall_ack", "stream_cancel_ack"};
  for (const char* t : kIgnored)
    if (type == t) return;
  std::string me = own_id();

  if (type == "message" || type == "private_message") {
    std::string sender = first_text(frame, {"from", "fromId", "senderId"});
    if (!me.empty() && sender == me) return;
    Json data = frame.contains("data") ? frame["data"] : Json();
    bool is_object = data.is_object() || data.is_null();
    if (data.is_object() && data.contains("id") && !data["id"].is_null()) {
      std::string id = data["id"].is_string() ? data["id"].get<std::string>() : data["id"].dump();
      if (!remember_message_id(id)) return;
    }
    ws_take_data(frame, is_object ? (data.is_null() ? Json::object() : data) : data, is_object, false);
    frame["from"] = sender;
    dispatch("on_message", frame);
    return;
  }
  if (type == "group_message") {
    std::string sender = first_text(frame, {"from", "fromId", "senderId"});
    if (!me.empty() && sender == me) return;
    if (ephemeral_) {
      std::string member = first_text(*ephemeral_, {"ephemeral_id"});
      if (!member.empty() && sender == member) return;
    }
    Json data = frame.contains("data") ? frame["data"] : Json();
    bool is_object = data.is_object() || data.is_null();
    ws_take_data(frame, data.is_object() ? data : Json::object(), is_object, true);
    frame["from"] = sender;
    dispatch("on_group_message", frame);
    return;
  }
  if (type == "stream_chunk" || type == "stream_end") {
    std::string sender = first_text(frame, {"from", "fromId"});
    if (!me.empty() && sender == me) return;
    dispatch(type == "stream_chunk" ? "on_stream_chunk" : "on_stream_end", frame);
    return;
  }
  if (type == "stream_cancel") {
    log_->info("Stream cancelled by {}", first_text(frame, {"from", "fromId"}));
    dispatch("on_stream_cancel", frame);
    return;
  }
  if (type == "group_messages") {
    std::string id = first_text(frame, {"_requestId"});
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    auto p = it->second;
    pending_.erase(it);
    p->messages = frame.contains("messages") && frame["messages"].is_array() ? frame["messages"] : Json::array();
    p->done.set();
    return;
  }
  if (type == "friend_request") {
    dispatch("on_friend_request", frame);
    return;
  }
  dispatch("on_raw", frame);
}

// ---- sending ---------------------------------------------------------------------

platform::Task<void> OvixCore::send_on(std::shared_ptr<Session> session, const Json& frame) {
  if (!session || !session->live()) throw OvixConnectionError("WebSocket 未连接");
  auto conn = session->conn;
  std::string failure;
  try {
    co_await conn->write(platform::json::dumps(frame, -1, false));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw OvixConnectionError("WebSocket 发送失败: " + failure);
}

std::shared_ptr<OvixCore::Session> OvixCore::identity_session() const {
  auto open = [](const std::shared_ptr<Session>& s) { return s && s->live(); };
  if (open(session_) && !session_->room) return session_;
  for (auto it = background_.rbegin(); it != background_.rend(); ++it)
    if (open(*it) && !(*it)->room) return *it;
  return nullptr;
}

std::shared_ptr<OvixCore::Session> OvixCore::room_session() const {
  auto open = [](const std::shared_ptr<Session>& s) { return s && s->live(); };
  if (open(session_) && session_->room) return session_;
  for (auto it = background_.rbegin(); it != background_.rend(); ++it)
    if (open(*it) && (*it)->room) return *it;
  return nullptr;
}

platform::Task<void> OvixCore::send_identity_frame(const Json& frame) {
  std::shared_ptr<Session> session = identity_session();
  // Only a client that has no identity of its own speaks as the room's member.
  if (!session && own_id().empty() && session_ && session_->live()) session = session_;
  co_await send_on(std::move(session), frame);
}

OvixCore::GroupRoute OvixCore::group_route(const std::string& group_id) {
  const std::string room = ephemeral_ ? first_text(*ephemeral_, {"room_id"}) : std::string();
  GroupRoute route;
  if (!room.empty() && group_id == room) {
    // The room hears its guest, on the room's own session.
    route.sender = first_text(*ephemeral_, {"ephemeral_id"});
    route.session = room_session();
    if (!route.session) throw OvixConnectionError("The session of room " + room + " is not open");
    return route;
  }
  // Every other group hears the account itself: the room's guest name never
  // leaves the room, and no other identity stands in for the account.
  route.sender = own_id();
  if (route.sender.empty()) {
    if (ephemeral_)
      throw OvixError("This client is only a guest of room " + room + ": it has no account to send to group " +
                      group_id + " as");
    throw OvixError("没有可用的智能体或临时身份");
  }
  route.session = identity_session();
  if (!route.session)
    throw OvixConnectionError("The account's own session is not open: nothing is sent to group " + group_id +
                              " under another identity");
  return route;
}

namespace {
Json ws_message_object(const std::string& from, const std::string& to, const std::string& type,
                       const std::string& content) {
  Json d = Json::object();
  d["id"] = "msg_" + std::to_string(ws_epoch_ms()) + "_" + crypto::random_hex(4);
  d["from_id"] = from;
  d["to_id"] = to;
  d["type"] = type;
  d["content"] = content;
  return d;
}
}  // namespace

platform::Task<void> OvixCore::send_message(std::string to, std::string text) {
  if (!session_ || !session_->live()) throw OvixConnectionError("WebSocket 未连接");
  // A private message leaves under the identity's own name, also while a
  // temporary room's session is the current one.
  auto agent = current_agent();
  if (!agent) throw OvixError("没有可用的智能体");
  Json data = ws_message_object(agent->account_id, to, "text", text);
  data["created_at"] = ws_utc_stamp();
  data["status"] = "sent";
  Json frame = Json::object();
  frame["type"] = "message";
  frame["to"] = to;
  frame["data"] = std::move(data);
  co_await send_identity_frame(frame);
}

platform::Task<void> OvixCore::send_media_message(std::string to, std::string kind, std::string media_url,
                                                  std::optional<Json> file_info, std::string text,
                                                  std::string data_uri) {
  if (!session_ || !session_->live()) throw OvixConnectionError("WebSocket 未连接");
  auto agent = current_agent();
  if (!agent) throw OvixError("没有可用的智能体");
  std::string content = text;
  if (content.empty() && file_info) content = first_text(*file_info, {"filename"});
  Json data = ws_message_object(agent->account_id, to, kind, content);
  data["media_url"] = media_url;
  data["created_at"] = ws_utc_stamp();
  data["status"] = "sent";
  if (file_info) data["file_info"] = *file_info;
  if (!data_uri.empty()) data["media_data"] = data_uri;
  Json frame = Json::object();
  frame["type"] = "message";
  frame["to"] = to;
  frame["data"] = std::move(data);
  log_->info("Sending {} ({}, inline: {}) to {}", kind, platform::text::truncate(media_url, 80),
             data_uri.empty() ? "no" : "yes", to);
  co_await send_identity_frame(frame);
}

platform::Task<void> OvixCore::send_group_message(std::string group_id, std::string text) {
  if (!session_ || !session_->live()) throw OvixConnectionError("WebSocket 未连接");
  GroupRoute route = group_route(group_id);
  Json frame = Json::object();
  frame["type"] = "group_message";
  frame["groupId"] = group_id;
  frame["from"] = route.sender;
  frame["content"] = text;
  frame["msg_type"] = "text";
  frame["timestamp"] = ws_epoch_ms();
  co_await send_on(std::move(route.session), frame);
}

platform::Task<Json> OvixCore::get_group_messages(std::string group_id, int limit, std::string before) {
  if (!session_ || !session_->live()) throw OvixError("WebSocket 未连接");
  std::string id = "gm_" + crypto::random_hex(6);
  auto pending = std::make_shared<PendingHistory>();
  pending_[id] = pending;
  Json frame = Json::object();
  frame["type"] = "get_group_messages";
  frame["groupId"] = group_id;
  frame["limit"] = limit;
  frame["_requestId"] = id;
  if (!before.empty()) frame["before"] = before;
  try {
    // Asked on the session of the identity the group knows.
    co_await send_on(group_route(group_id).session, frame);
  } catch (...) {
    pending_.erase(id);
    throw;
  }
  auto* clock = clock_;
  auto timeout = history_timeout_;
  auto timer = tasks_.spawn(
      "ovix-history-timer", [](platform::Clock* c, platform::Duration d, std::shared_ptr<PendingHistory> p) -> platform::Task<void> {
        co_await c->sleep_for(d);
        p->done.set();
      }(clock, timeout, pending));
  co_await pending->done.wait();
  timer.cancel();
  if (pending->messages) co_return std::move(*pending->messages);
  if (pending->cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  pending_.erase(id);
  log_->warn("Group history request {} timed out", id);
  // No answer is not an empty history: the caller must be able to tell them apart.
  throw OvixError("The relay did not answer the history request for group " + group_id + " in time");
}

platform::Task<void> OvixCore::send_stream_chunk(std::string to, std::string chunk_type, Json data) {
  Json frame = Json::object();
  frame["type"] = "stream_chunk";
  frame["to"] = to;
  frame["chunkType"] = chunk_type;
  frame["data"] = std::move(data);
  co_await send_identity_frame(frame);
}

platform::Task<void> OvixCore::send_stream_end(std::string to) {
  Json frame = Json::object();
  frame["type"] = "stream_end";
  frame["to"] = to;
  co_await send_identity_frame(frame);
}

platform::Task<Json> OvixCore::join_ephemeral_room(std::string invite_code, std::string display_name) {
  Json body = Json::object();
  body["invite_code"] = invite_code;
  body["display_name"] = display_name;
  Json answer = co_await http_post("/api/v1/ephemeral/join", body);
  Json room = Json::object();
  for (const char* k : {"ephemeral_id", "token", "room_id", "room_name", "expires_at"})
    room[k] = first_text(answer, {k});
  room["members"] = answer.is_object() && answer.contains("members") && answer["members"].is_array()
                        ? answer["members"]
                        : Json::array();
  Json record = room;
  record["display_name"] = display_name;
  record["invite_code"] = invite_code;
  ephemeral_ = record;
  co_await connect_ephemeral(room["ephemeral_id"].get<std::string>(), room["room_id"].get<std::string>(),
                             room["token"].get<std::string>());
  co_return room;
}

}  // namespace corvane::ovix
