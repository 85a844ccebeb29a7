/*
 * Turns OneBot message events into chat messages and sends replies back through the service's HTTP
 * API. start() tries the API once, spawns ws_listen() if an event address is set, then stays
 * suspended until stop() sets stopped_. Each frame goes through to_chat_message() into queues_,
 * whose workers run beside the reader. Replies leave through send_message(), which posts every
 * piece with call_api(). running_ steers the listener loop and session_ opens or shuts sending, so
 * stop() has to change both in a fixed order.
 */
#include "chatbot/adapters/qq_bot.hpp"

#include <spdlog/logger.h>

#include "chatbot/adapter_support.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::chatbot {

namespace {

// The number 123456 and the string "123456" give the same text, so ids compare equal whichever
// form arrives. Anything else, including the null passed for an absent field, gives "".
std::string qq_id_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_string()) return v.get<std::string>();
  return "";
}

// A QQ number as OneBot wants it; throws for anything but digits.
std::int64_t qq_number(const std::string& id) {
  // Eighteen digits always fit a signed 64-bit integer, whose maximum has nineteen, so stoll
  // cannot overflow. A sign or a space is refused too.
  if (id.empty() || id.size() > 18 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::invalid_argument("not a QQ number: '" + id + "'");
  return std::stoll(id);
}

}  // namespace

QQBot::QQBot(BotSettings settings) : BaseChatBot(std::move(settings)) {
  // Outer whitespace goes first so that a trailing slash is really last; call_api() puts its own
  // slash before the action.
  api_url_ = platform::text::rstrip(platform::text::strip(token_), "/");
  ws_url_ = platform::text::strip(setting_text(config_, "ws_url"));
  self_id_ = platform::text::strip(setting_text(config_, "self_id"));
}

QQBot::~QQBot() = default;

// Copies the stretches between codes and skips each from "[CQ:" to the next "]". "[CQ:at,qq=12] hi
// [CQ:face,id=1]there" gathers " hi there", which is trimmed to "hi there".
std::string QQBot::strip_cq_codes(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find("[CQ:", pos);
    if (open == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    out.append(text, pos, open - pos);
    auto close = text.find(']', open);
    if (close == std::string::npos) break;  // an unterminated code runs to the end
    pos = close + 1;
  }
  return platform::text::strip(out);
}

std::optional<ChatMessage> QQBot::to_chat_message(const Json& event) const {
  if (!event.is_object()) return std::nullopt;
  std::string raw;
  if (auto it = event.find("raw_message"); it != event.end() && it->is_string())
    raw = it->get<std::string>();
  else if (auto m = event.find("message"); m != event.end() && m->is_string())
    raw = m->get<std::string>();
  std::string text = strip_cq_codes(raw);
  // A message made of codes alone, such as a single picture or a bare mention, ends here.
  if (text.empty()) return std::nullopt;
  const bool is_group = event.value("message_type", std::string()) == "group";
  if (is_group) {
    // The mention is itself a CQ code and is already gone from text, so it is sought in the
    // unstripped message.
    std::string message = event.contains("message") && event["message"].is_string()
                              ? event["message"].get<std::string>()
                              : raw;
    // While the bot's own number is unknown, no group message is accepted. The closing bracket in
    // the pattern keeps number 12 from matching a mention of 123.
    if (self_id_.empty() || message.find("[CQ:at,qq=" + self_id_ + "]") == std::string::npos) return std::nullopt;
  }
  ChatMessage msg;
  msg.platform = "qq";
  msg.user_id = qq_id_text(event.value("user_id", Json()));
  // A private conversation has no id of its own and goes by the sender's number.
  msg.chat_id = is_group ? qq_id_text(event.value("group_id", Json())) : msg.user_id;
  const Json sender = event.value("sender", Json::object());
  msg.username = sender.is_object() ? sender.value("nickname", std::string()) : std::string();
  msg.text = std::move(text);
  msg.is_group = is_group;
  // This is the id of the incoming message itself, the one an answer can quote.
  msg.reply_to = qq_id_text(event.value("message_id", Json()));
  msg.raw_data = event;
  return msg;
}

// A null body makes a GET, anything else a JSON POST. Transport failures and answers that are not
// JSON throw; a JSON answer is returned whatever its HTTP status, so callers must check its
// "status" field.
platform::Task<Json> QQBot::call_api(std::string action, Json body, std::chrono::seconds timeout) {
  platform::HttpRequest request;
  request.url = api_url_ + "/" + action;
  if (body.is_null()) {
    request.method = "GET";
  } else {
    request.method = "POST";
    request.set_json(body);
  }
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  auto response = co_await platform_request(std::move(request));
  if (response.status == 0) throw std::runtime_error(response.error);
  auto parsed = platform::json::parse(response.body);
  if (!parsed) throw std::runtime_error("HTTP " + std::to_string(response.status) + ": answer is not JSON");
  co_return *parsed;
}

platform::Task<void> QQBot::start() {
  if (api_url_.empty()) {
    give_up("QQ oneBot API address not configured");
    co_return;
  }
  if (!api_url_.starts_with("http://") && !api_url_.starts_with("https://")) {
    give_up("QQ oneBot API address must be an http:// or https:// address");
    co_return;
  }
  warn_if_nobody_allowed();
  // After an earlier stop() the event is still set, and the wait below would return at once.
  stopped_.clear();
  session_ = true;
  running_ = true;
  auto log = logger();

  std::string failure;
  try {
    Json info = co_await call_api("get_login_info", Json(), std::chrono::seconds(5));
    if (info.is_object() && info.value("status", std::string()) == "ok") {
      std::string id = qq_id_text(info.value("data", Json::object()).value("user_id", Json()));
      // An answer without an id leaves the configured number in place.
      if (!id.empty()) self_id_ = id;
      log->info("QQ Bot connected: {}", self_id_);
    } else {
      log->warn("QQ connection test failed: {}", platform::json::dumps(info, -1, false));
    }
  } catch (const boost::system::system_error& e) {
    // An abort means this coroutine was cancelled, so it is passed on; other errors are only
    // logged and the start continues.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log->warn("Cannot connect to oneBot API ({}): {}", loggable_url(api_url_), failure);
  // stop() may have run while the login check was awaited; a listener spawned now would outlive
  // it.
  if (!running_) co_return;

  if (!ws_url_.empty()) {
    tasks_.reopen();  // started again after a stop
    listener_ = tasks_.spawn("qq_ws", ws_listen());
  } else {
    log->info("QQ Bot uses the HTTP API only (sending only)");
  }
  try {
    co_await stopped_.wait();
  } catch (...) {
    if (listener_) listener_.cancel();
    throw;
  }
}

platform::Task<void> QQBot::ws_listen() {
  auto log = logger();
  while (running_) {
    std::string failure;
    try {
      auto socket = co_await platform::open_websocket(ws_url_, platform::WebSocketOptions());
      // Shared with stop(), which aborts it to end a pending read.
      socket_ = socket;
      log->info("QQ WebSocket connected: {}", loggable_url(ws_url_));
      while (running_) {
        auto frame = co_await socket->read();
        if (!frame) break;  // closed by the service: connect again at once
        auto event = platform::json::parse(*frame);
        // The throw drops this connection and leads to the five-second wait below.
        if (!event) throw std::runtime_error("frame is not JSON");
        if (!event->is_object() || event->value("post_type", std::string()) != "message") continue;
        // Queued, not awaited: the next event is read while this one is answered.
        if (auto msg = to_chat_message(*event)) queues_.push(std::move(*msg));
      }
      socket_.reset();
      socket->abort();
    } catch (const boost::system::system_error& e) {
      // With running_ already false the abort came from stop() and is a normal end; otherwise it
      // is a cancellation and goes up.
      if (e.code() == boost::asio::error::operation_aborted && !running_) co_return;
      if (e.code() == boost::asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Still set only when an exception left the read loop; the normal path has reset it and stop()
    // may have taken it.
    if (auto s = std::exchange(socket_, nullptr)) s->abort();
    if (!failure.empty() && running_) {
      log->error("QQ WebSocket Exception: {}", failure);
      co_await clock().sleep_for(std::chrono::seconds(5));
    }
  }
}

platform::Task<void> QQBot::stop() {
  // Before anything closes: the senders of the messages still waiting are told.
  co_await tell_stopped(queues_.take_waiting());
  // Cleared before the socket is aborted, so that ws_listen() sees a stop and does not reconnect.
  // session_ falls only after the notices, since send_message() refuses everything without it.
  running_ = false;
  session_ = false;
  stopped_.set();
  if (socket_) std::exchange(socket_, nullptr)->abort();
  co_await tasks_.stop();
  // Emptied only once the tasks have ended, when no worker can still be using the queues.
  queues_.clear();
  logger()->info("QQ Bot stopped");
}

platform::Task<bool> QQBot::send_message(ChatResponse response) {
  if (!session_ || api_url_.empty()) co_return false;
  auto log = logger();
  std::string failure;
  try {
    const bool is_group = response.metadata.is_object() && response.metadata.value("is_group", false);
    Json target = Json::object();
    std::string action;
    if (is_group) {
      action = "send_group_msg";
      // An id that is not all digits throws here, which ends below as a logged failure and false.
      target["group_id"] = qq_number(response.chat_id);
    } else {
      action = "send_private_msg";
      target["user_id"] = qq_number(response.user_id.empty() ? response.chat_id : response.user_id);
    }
    // A long reply goes out whole, in several messages. The limit is the
    // reply's own: the quote prefix on the first message comes on top of it.
    auto pieces = split_code_points(response.text, kMaxMessageLength);
    // Each piece is awaited before the next, which keeps them in order. The first refusal ends the
    // reply with false, though earlier pieces have already been delivered.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::string message = std::move(pieces[i]);
      if (i == 0 && !response.reply_to.empty()) message = "[CQ:reply,id=" + response.reply_to + "]" + message;
      Json body = target;
      body["message"] = std::move(message);
      Json result = co_await call_api(action, std::move(body), std::chrono::seconds(30));
      if (result.is_object() && result.value("status", std::string()) == "ok") continue;
      log->error("QQ send failed: {}", platform::json::dumps(result, -1, false));
      co_return false;
    }
    co_return true;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log->error("QQ send message Exception: {}", failure);
  co_return false;
}

}  // namespace corvane::chatbot
