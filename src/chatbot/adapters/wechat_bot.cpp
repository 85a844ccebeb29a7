/*
 * Connects the bot to WeChat in one of three modes that the constructor settles on: wxpusher, an
 * HTTP bridge, or an Enterprise WeChat robot webhook that only pushes. In the first two a local
 * HTTP listener takes callbacks, and handle_callback passes them to the mode's handler, which
 * checks the caller, drops repeats by message id, builds a ChatMessage and spawns its handling as
 * a task, so the HTTP answer does not wait for the reply. Replies go out through send_message,
 * which picks the mode's sender; the senders share post_json. start() opens session_ and stays
 * suspended until stop() sets stopped_, and sending is refused outside that span.
 */
#include "chatbot/adapters/wechat_bot.hpp"

#include <spdlog/logger.h>

#include "chatbot/adapter_support.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::chatbot {

namespace {

std::string wechat_dump(const Json& v) { return platform::json::dumps(v, -1, false); }

// Member `key` as text: strings as they are, numbers in decimal, others empty.
std::string wechat_text(const Json& obj, const char* key) {
  // The id 123 and the id "123" both come back as "123", so callers need not care how a sender
  // wrote it. A body that is no object, a missing member and null give an empty string.
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_null()) return "";
  // Booleans, fractions, arrays and objects end up here and come back as their JSON text, so true
  // gives "true", not an empty string.
  return wechat_dump(*it);
}

// "A, else B": the first member the body has, whatever its value.
std::string wechat_first(const Json& obj, std::initializer_list<const char*> keys) {
  // Presence decides, not content: {"content": "", "msg": "hi"} read with content before msg gives
  // an empty string.
  for (const char* k : keys)
    if (obj.is_object() && obj.contains(k)) return wechat_text(obj, k);
  return "";
}

// The HTTP status is 200 for refusals too; the caller learns the result from the "code" in the
// body.
platform::ServerResponse wechat_answer(const Json& body) { return json_answer(body, 200); }

}  // namespace

WeChatBot::WeChatBot(BotSettings settings)
    : BaseChatBot(std::move(settings)), processed_msg_ids_(clock(), std::chrono::seconds(300)) {
  app_id_ = setting_text(config_, "app_id");
  app_secret_ = setting_text(config_, "app_secret");
  callback_token_ = setting_text(config_, "callback_token");
  wxpusher_base_ = setting_origin(config_, "wxpusher_base", kDefaultWxpusherBase);
  wework_base_ = setting_origin(config_, "wework_base", kDefaultWeworkBase);
  mode_ = setting_text(config_, "mode");
  // A configured mode is taken as it stands, even one start() does not know. Otherwise app_id wins
  // over the token, and the token is a webhook only if it contains the Enterprise WeChat host. A
  // bare robot key therefore needs mode set to "wework_webhook", or it would be taken for a bridge
  // address.
  if (mode_.empty()) {
    if (!app_id_.empty())
      mode_ = "wxpusher";
    else if (token_.find(kWeworkHost) != std::string::npos)
      mode_ = "wework_webhook";
    else
      mode_ = "http_bridge";
  }
}

WeChatBot::~WeChatBot() = default;

platform::Task<void> WeChatBot::start() {
  // Must come before the wait below: the event is still set from an earlier stop(), and a
  // restarted bot would return at once.
  stopped_.clear();
  session_ = true;
  running_ = true;
  tasks_.reopen();  // started again after a stop
  auto log = logger();
  if (mode_ == "wxpusher") {
    co_await start_wxpusher();
  } else if (mode_ == "http_bridge") {
    co_await start_http_bridge();
  } else if (mode_ == "wework_webhook") {
    log->info("Enterprise WeChat Webhook mode started (push only)");
  } else {
    log->error("Unknown mode: {}", mode_);
  }
  try {
    co_await stopped_.wait();
  } catch (...) {
    // Reached when the wait is cancelled or fails. C++ allows no co_await in a catch block, so the
    // message tasks are only cancelled here; waiting for them is left to stop().
    tasks_.cancel_all();
    throw;
  }
}

platform::Task<void> WeChatBot::stop() {
  // Before anything closes: the senders of the messages handed to a running turn are told.
  co_await tell_stopped({});
  // From here on send_message returns false, which is why the notes to the senders had to go out
  // first. The listener is stopped before tasks_ is awaited, since its callbacks are what add
  // tasks.
  running_ = false;
  session_ = false;
  stopped_.set();
  tasks_.cancel_all();
  co_await listener_.stop();
  co_await tasks_.stop();
  logger()->info("WeChat Bot stopped");
}

// Returns false and logs when the address cannot be bound. Neither caller acts on that: the bot
// stays up and can still send, but gets no callbacks.
bool WeChatBot::start_listener(const char* what) {
  const std::string host = setting_text(config_, "callback_host", "0.0.0.0");
  const auto port = static_cast<std::uint16_t>(setting_int(config_, "callback_port", 8100));
  // A request may still be served while the bot goes away: it checks first.
  std::weak_ptr<BaseChatBot> weak = weak_from_this();
  try {
    bound_port_ = listener_.start(host, port, [weak](platform::ServerRequest& r) -> platform::Task<platform::ServerResponse> {
      // The locked pointer keeps the bot alive until the callback is answered. The bot has to be
      // owned by a shared_ptr; without one the weak pointer is empty and each request gets the
      // 503.
      auto bot = std::static_pointer_cast<WeChatBot>(weak.lock());
      if (!bot) co_return platform::ServerResponse::text("gone", 503);
      co_return co_await bot->handle_callback(r);
    });
  } catch (const std::exception& e) {
    logger()->error("{} failed to start on {}:{}: {}", what, host, port, e.what());
    return false;
  }
  logger()->info("{} started: {}:{}", what, host, bound_port_);
  return true;
}

platform::Task<void> WeChatBot::start_wxpusher() {
  auto log = logger();
  // An empty app_id gets this far only when mode was set to "wxpusher" by hand, as the constructor
  // otherwise infers this mode from app_id being there.
  if (app_id_.empty()) {
    give_up("Wxpusher mode requires configuration of app_id (apptoken)");
    co_return;
  }
  // The application token is a credential: only its masked form is logged.
  log->info("WeChat Bot (Wxpusher mode) started - Apptoken: {}", platform::text::truncate(app_id_, 4) + "****");
  // The secret is what callbacks are verified with, so without it no listener is opened and the
  // bot only pushes.
  if (!app_secret_.empty()) {
    warn_if_nobody_allowed();
    start_listener("Wxpusher callback server");
  } else {
    log->warn(
        "Wxpusher mode is not configured with app_secret and cannot receive user messages. For two-way "
        "communication, set the callback address in the Wxpusher admin panel.");
  }
}

platform::Task<void> WeChatBot::start_http_bridge() {
  auto log = logger();
  // In this mode token_ holds the bridge's base address. Without it the listener still starts:
  // messages come in and are handled, but send_http_bridge returns false for each reply.
  if (token_.empty())
    log->warn("WeChat bridge address not configured (for example http://127.0.0.1:5700); replies cannot be sent");
  else
    log->info("WeChat Bot (HTTP bridge mode) started: {}", loggable_url(token_));
  warn_if_nobody_allowed();
  start_listener("WeChat bridge callback server");
  // Nothing above suspends, so this co_return is what makes the function a coroutine.
  co_return;
}

platform::Task<platform::ServerResponse> WeChatBot::handle_callback(platform::ServerRequest& request) {
  // Each mode answers only its own paths: "/wechat/callback" gives 404 in wxpusher mode. The
  // message handlers are plain functions that return before the spawned work is done.
  if (mode_ == "wxpusher") {
    if (request.path == "/wxpusher/health" && request.method == "GET") co_return health_check();
    if (request.path == "/wxpusher/callback" && request.method == "POST") co_return handle_wxpusher_callback(request);
  } else {
    if (request.path == "/wechat/health" && request.method == "GET") co_return health_check();
    if (request.path == "/wechat/callback" && request.method == "POST") co_return handle_bridge_callback(request);
  }
  co_return platform::ServerResponse::text("not found", 404);
}

platform::ServerResponse WeChatBot::health_check() const {
  return wechat_answer(Json{{"status", "ok"}, {"mode", mode_}, {"running", running_}});
}

void WeChatBot::dispatch(ChatMessage message) {
  // The bot and the message are parameters, not captures: a coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object, which is gone once dispatch returns. The
  // bot is a raw pointer, so tasks_ has to finish before the bot is destroyed.
  auto run = [](WeChatBot* bot, ChatMessage m) -> platform::Task<void> { co_await bot->handle_message(std::move(m)); };
  tasks_.spawn("wechat_message", run(this, std::move(message)));
}

platform::ServerResponse WeChatBot::handle_wxpusher_callback(const platform::ServerRequest& request) {
  auto log = logger();
  try {
    auto body = platform::json::parse(request.body);
    if (!body) throw std::runtime_error("body is not JSON");
    auto signature = request.header("signature");
    // The signature is the SHA-1 of the body exactly as received with the secret appended: for
    // body {"a":1} and secret s, the hashed text is {"a":1}s. Hashing a re-serialized body could
    // fail over spacing or key order. Nothing from the parsed body is used before this check
    // passes.
    if (!signature || !secure_equals(platform::text::ascii_lower(*signature), sha1_hex(request.body + app_secret_))) {
      log->warn("Wxpusher signature verification failed");
      return wechat_answer(Json{{"code", -1}, {"msg", "signature error"}});
    }
    const Json data = body->is_object() ? body->value("data", Json::object()) : Json::object();
    // value() throws when the member is there with another type, so a numeric "action" ends in the
    // catch block below and is answered with code -1.
    if (body->is_object() && body->value("action", std::string()) == "appverify") {
      if (secure_equals(wechat_text(data, "verifytoken"), app_secret_))
        return wechat_answer(Json{{"code", 0}, {"msg", "ok"}});
      return wechat_answer(Json{{"code", -1}, {"msg", "Verification failed"}});
    }
    if (body->is_object() && body->value("type", std::string()) == "msg") {
      const std::string uid = wechat_text(data, "from");
      const std::string msg_id = wechat_text(data, "msgId");
      // A repeat is answered with code 0 like a handled message, but starts no second turn.
      // Nothing suspends between the check and the mark, so no other callback on the loop can slip
      // in between.
      if (processed_msg_ids_.is_duplicate(msg_id)) return wechat_answer(Json{{"code", 0}});
      processed_msg_ids_.mark(msg_id);
      std::string text;
      const Json content = data.is_object() ? data.value("content", Json()) : Json();
      if (content.is_string()) {
        text = content.get<std::string>();
        // The text may itself be a JSON object wrapping the real content: "{\"content\":\"hi\"}"
        // becomes "hi". An object without "content" stays as written, and so does "123", which
        // parses as a number and not an object.
        auto inner = platform::json::parse(text);
        if (inner && inner->is_object()) text = inner->contains("content") ? wechat_text(*inner, "content") : text;
      } else if (!content.is_null()) {
        text = wechat_dump(content);
      }
      text = platform::text::strip(text);
      if (text.empty()) return wechat_answer(Json{{"code", 0}});
      ChatMessage msg;
      msg.platform = "wechat";
      // The prefix belongs to the chat id only. send_wxpusher addresses the reply by user_id,
      // which stays the plain uid.
      msg.chat_id = "wxpusher_" + uid;
      msg.user_id = uid;
      msg.username = wechat_text(data, "fromname");
      if (msg.username.empty()) msg.username = uid;
      msg.text = text;
      msg.is_group = false;
      msg.raw_data = Json{{"wxpusher_data", data}};
      dispatch(std::move(msg));
    }
    // Callbacks of other types are acknowledged too, without any work being started.
    return wechat_answer(Json{{"code", 0}, {"msg", "success"}});
  } catch (const std::exception& e) {
    log->error("Wxpusher callback processing failed: {}", e.what());
    return wechat_answer(Json{{"code", -1}, {"msg", e.what()}});
  }
}

platform::ServerResponse WeChatBot::handle_bridge_callback(const platform::ServerRequest& request) {
  auto log = logger();
  try {
    auto body = platform::json::parse(request.body);
    if (!body) throw std::runtime_error("body is not JSON");
    const std::string auth = request.header_or("Authorization");
    // With no callback_token configured each callback is refused, so the bridge can deliver
    // nothing until one is set. send_http_bridge presents the same token to the bridge.
    if (callback_token_.empty() || !secure_equals(auth, "Bearer " + callback_token_)) {
      log->warn("bridge callback token verification failed");
      return wechat_answer(Json{{"code", 403}});
    }
    // Unknown shapes, repeats and blank texts start no turn but are still answered with code 0.
    if (auto msg = parse_bridge_message(*body); msg && !platform::text::strip(msg->text).empty()) dispatch(std::move(*msg));
    return wechat_answer(Json{{"code", 0}});
  } catch (const std::exception& e) {
    log->error("bridge callback processing failed: {}", e.what());
    return wechat_answer(Json{{"code", 500}, {"msg", e.what()}});
  }
}

// Recognizes three body shapes by their members, in a fixed order, and the first match wins.
// Returns nothing for an unknown shape or a repeated id; blank text is returned, and the caller
// drops it.
std::optional<ChatMessage> WeChatBot::parse_bridge_message(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  std::string user_id, text, chat_id, username, msg_id;
  bool is_group = false;
  if (body.contains("from") && body.contains("text")) {
    user_id = wechat_text(body, "from");
    text = wechat_text(body, "text");
    const std::string room = wechat_text(body, "room");
    // A room makes it a group chat: {"from":"u1","text":"hi","room":"r9"} gives chat r9 and user
    // u1, with u1 also as username because "name" is missing. Without the room, the chat is u1.
    is_group = !room.empty();
    chat_id = is_group ? room : user_id;
    username = body.contains("name") ? wechat_text(body, "name") : user_id;
    msg_id = wechat_text(body, "id");
  } else if (body.contains("data") && body["data"].is_object()) {
    const Json& d = body["data"];
    user_id = wechat_first(d, {"fromuser", "fromgroup"});
    text = wechat_first(d, {"content", "msg"});
    // Both the number 1 and the string "1" mean a group; a JSON true does not.
    is_group = d.contains("isgroup") && ((d["isgroup"].is_number() && d["isgroup"].get<double>() == 1) ||
                                         (d["isgroup"].is_string() && d["isgroup"].get<std::string>() == "1"));
    // With fromuser u1, fromgroup g2 and isgroup 1, the chat is g2 and the user u1. Without
    // isgroup, the chat is u1.
    chat_id = is_group ? wechat_first(d, {"fromgroup", "touser"}) : user_id;
    username = d.contains("fromname") ? wechat_text(d, "fromname") : user_id;
    msg_id = wechat_first(d, {"msgId", "newMsgId"});
  } else if (body.contains("user_id") || body.contains("message")) {
    user_id = wechat_text(body, "user_id");
    text = wechat_first(body, {"message", "text", "content"});
    // group_id goes before chat_id, and a body with neither is a direct chat named after the user.
    chat_id = body.contains("group_id") ? wechat_text(body, "group_id")
              : body.contains("chat_id") ? wechat_text(body, "chat_id")
                                         : user_id;
    is_group = !wechat_text(body, "group_id").empty();
    username = body.contains("username") ? wechat_text(body, "username") : user_id;
    msg_id = wechat_text(body, "msg_id");
  } else {
    std::vector<std::string> keys;
    // Only the member names are logged, which keeps the message text out of the log.
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    logger()->debug("Unrecognized bridge message format: [{}]", platform::text::join(keys, ", "));
    return std::nullopt;
  }
  // Sits after the branches so that the three shapes share one check. The id is marked even when
  // the text turns out blank.
  if (processed_msg_ids_.is_duplicate(msg_id)) return std::nullopt;
  processed_msg_ids_.mark(msg_id);
  ChatMessage msg;
  msg.platform = "wechat";
  msg.chat_id = chat_id;
  msg.user_id = user_id;
  msg.username = username;
  msg.is_group = is_group;
  msg.text = platform::text::strip(text);
  msg.reply_to = msg_id;
  msg.raw_data = Json{{"bridge_data", body}};
  return msg;
}

// Callers read status 0 as "no answer came", with the reason in the response's error. An empty
// bearer leaves the authorization header out.
platform::Task<platform::HttpResponse> WeChatBot::post_json(std::string url, Json body, std::string bearer) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(10);
  request.body = platform::json::dumps(body, -1, false);
  request.set_header("Content-Type", "application/json; charset=utf-8");
  if (!bearer.empty()) request.set_bearer(bearer);
  co_return co_await platform_request(std::move(request));
}

platform::Task<bool> WeChatBot::send_message(ChatResponse response) {
  if (!session_) co_return false;
  if (mode_ == "wxpusher") co_return co_await send_wxpusher(std::move(response), 1);
  if (mode_ == "http_bridge") co_return co_await send_http_bridge(std::move(response));
  if (mode_ == "wework_webhook") co_return co_await send_wework_webhook(std::move(response));
  logger()->error("Unsupported send mode: {}", mode_);
  co_return false;
}

platform::Task<bool> WeChatBot::send_markdown(ChatResponse response) {
  if (mode_ == "wxpusher") {
    // This path goes around send_message, so it needs its own session check. In the other modes
    // the parse mode set below matters only to the webhook; the bridge sends its usual text type.
    if (!session_) co_return false;
    co_return co_await send_wxpusher(std::move(response), 3);
  }
  response.parse_mode = "markdown";
  co_return co_await send_message(std::move(response));
}

platform::Task<bool> WeChatBot::send_wxpusher(ChatResponse response, int content_type) {
  if (app_id_.empty()) co_return false;
  auto log = logger();
  // A reply longer than one message is sent whole, in several messages; only
  // the first one quotes the message answered.
  bool first = true;
  // Pieces go out one at a time, each awaited, which keeps their order; 12,000 code points take at
  // least three. The first failure ends the reply with false though earlier pieces were already
  // delivered, so a caller that sends it again repeats them.
  for (auto& piece : split_code_points(response.text, 5000)) {
    Json body = Json::object();
    body["apptoken"] = app_id_;
    body["content"] = std::move(piece);
    body["contenttype"] = content_type;
    body["uids"] = response.user_id.empty() ? Json::array() : Json::array({response.user_id});
    if (content_type == 1) {
      body["topicIds"] = Json::array();
      if (first && !response.reply_to.empty()) body["reference"] = Json{{"msgId", response.reply_to}, {"type", 1}};
    }
    first = false;
    auto r = co_await post_json(wxpusher_base_ + "/api/send/message", std::move(body), "");
    if (r.status == 0) {
      log->error("{}: {}", content_type == 1 ? "WeChat send message Exception" : "Wxpusher markdown send failed", r.error);
      co_return false;
    }
    auto result = platform::json::parse(r.body);
    // Success is code 1000 in the body, whatever the HTTP status. A missing code reads as -1 and
    // counts as a failure.
    if (result && result->is_object() && result->value("code", -1) == 1000) continue;
    log->error("Wxpusher send failed: {}", result ? wechat_dump(*result) : "HTTP " + std::to_string(r.status));
    co_return false;
  }
  co_return true;
}

platform::Task<bool> WeChatBot::send_http_bridge(ChatResponse response) {
  if (token_.empty()) co_return false;
  auto log = logger();
  const bool is_group = response.metadata.is_object() && response.metadata.value("is_group", false);
  Json body = Json::object();
  body["to"] = response.user_id.empty() ? response.chat_id : response.user_id;
  body["message"] = response.text;
  body["type"] = "text";
  if (is_group) {
    body["room"] = response.chat_id;
    // Replaces the fallback set above: in a group the chat id belongs in "room", so "to" holds the
    // user id even when that is empty. In a direct chat with no user id, "to" keeps the chat id.
    body["to"] = response.user_id;
  }
  auto r = co_await post_json(platform::text::rstrip(token_, "/") + "/send", std::move(body), callback_token_);
  if (r.status == 0) {
    log->error("HTTP bridge send Exception: {}", r.error);
    co_return false;
  }
  if (r.status != 200) {
    log->error("HTTP bridge send failed: {}", r.status);
    co_return false;
  }
  auto result = platform::json::parse(r.body);
  if (!result) {
    log->error("HTTP bridge send Exception: answer is not JSON");
    co_return false;
  }
  // After a 200, any JSON that is not an object, such as "ok" or [], counts as sent.
  if (!result->is_object()) co_return true;
  const Json code = result->value("code", Json(0));
  const bool code_ok = code.is_number() && code.get<double>() == 0;
  const Json success = result->value("success", Json(true));
  co_return code_ok || (success.is_boolean() && success.get<bool>());
}

platform::Task<bool> WeChatBot::send_wework_webhook(ChatResponse response) {
  if (token_.empty()) co_return false;
  auto log = logger();
  // The token may be the full webhook address or just the robot key; a key abc becomes the
  // "key=abc" query on the configured base.
  std::string url = token_.starts_with("http") ? token_ : wework_base_ + "/cgi-bin/webhook/send?key=" + token_;
  const std::string type = response.parse_mode == "markdown" ? "markdown" : "text";
  // A reply longer than one robot message is sent whole, in several messages.
  for (auto& piece : split_code_points(response.text, 4096)) {
    Json content = Json::object();
    content["content"] = std::move(piece);
    // Each piece of a long text mentions the user again; markdown messages carry no mention list.
    if (type == "text" && !response.user_id.empty()) content["mentioned_list"] = Json::array({response.user_id});
    Json body = Json::object();
    body["msgtype"] = type;
    body[type] = std::move(content);
    auto r = co_await post_json(url, std::move(body), "");
    if (r.status == 0) {
      // The URL contains the token, so the error text is scrubbed before it reaches the log.
      log->error("WeChat send message Exception: {}", scrubbed(r.error));
      co_return false;
    }
    auto result = platform::json::parse(r.body);
    // Success here is errcode 0, unlike the 1000 of wxpusher, and a missing errcode counts as a
    // failure. As there, a failed piece stops the rest.
    if (result && result->is_object() && result->value("errcode", -1) == 0) continue;
    log->error("Enterprise WeChat Webhook send failed: {}",
               result ? wechat_dump(*result) : "HTTP " + std::to_string(r.status));
    co_return false;
  }
  co_return true;
}

}  // namespace corvane::chatbot
