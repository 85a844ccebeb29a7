/*
 * Connects the chat bot to Feishu: it obtains a tenant token, receives message events over a
 * WebSocket or a webhook, and sends replies through the REST API. start() gets the token, spawns
 * one receiver task chosen by receive_mode_ and then waits until stop() sets stopped_. Both the
 * socket and the webhook feed accept_message_event, which drops repeats and spawns process_event;
 * that one converts the event with to_chat_message and passes it to handle_message. Outgoing calls
 * go through ensure_token and then api_call, which share tenant_token_ and token_expires_.
 * running_ ends the receive loops, while session_ decides whether send_message may still send.
 */
#include "chatbot/adapters/feishu_bot.hpp"

#include <spdlog/logger.h>

#include "chatbot/adapter_support.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::chatbot {

namespace {

// Seconds since the epoch as a double, read from the bot's own clock, so that token_expires_ and
// the check in ensure_token are on the same scale.
double feishu_epoch(const platform::Clock& clock) {
  return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

std::string feishu_dump(const Json& v) { return platform::json::dumps(v, -1, false); }

// Title and text runs of a rich-text ("post") content.
std::string feishu_post_text(const Json& content) {
  std::string joined;
  auto take = [&](const Json& node) {
    if (node.is_object() && node.value("tag", std::string()) == "text" && node.contains("text") &&
        node["text"].is_string())
      joined += node["text"].get<std::string>();
  };
  // One branch is a temporary, so the expression yields a value of its own, and binding it to a
  // const reference keeps it alive to the end of the function. A missing "content" counts as an
  // empty list and leaves just the title.
  const Json& body = content.contains("content") ? content["content"] : Json::array();
  if (!body.is_array()) throw std::runtime_error("rich text without content");
  // An element is either a paragraph, which is an array of nodes, or a bare node; both shapes are
  // accepted.
  for (const auto& element : body) {
    if (element.is_array())
      for (const auto& node : element) take(node);
    else
      take(element);
  }
  std::string title = content.value("title", std::string());
  return title.empty() ? joined : title + "\n" + joined;
}

}  // namespace

FeishuBot::FeishuBot(BotSettings settings)
    : BaseChatBot(std::move(settings)), processed_events_(clock(), std::chrono::seconds(300)) {
  app_id_ = setting_text(config_, "app_id");
  app_secret_ = setting_text(config_, "app_secret");
  api_base_ = setting_origin(config_, "api_base", kDefaultApiBase) + "/open-apis";
  receive_mode_ = setting_text(config_, "receive_mode", "ws");
}

FeishuBot::~FeishuBot() = default;

// Doubles the wait up to a ceiling of 30 seconds: starting at 1 the waits run 1, 2, 4, 8, 16, 30,
// 30, since 16 * 2 = 32 is capped.
std::chrono::seconds FeishuBot::next_reconnect_delay(std::chrono::seconds current) {
  return std::min<std::chrono::seconds>(current * 2, std::chrono::seconds(30));
}

// Sends whatever token is stored and does not renew it, so callers await ensure_token() first. A
// null body means a request without body or content type, as the GET calls use it. A transport
// failure comes back as status 0 with the reason in error, not as a Feishu answer.
platform::Task<platform::HttpResponse> FeishuBot::api_call(std::string method, std::string path, Json body) {
  platform::HttpRequest request;
  request.method = method;
  request.url = api_base_ + path;
  request.timeout = std::chrono::seconds(30);
  if (!tenant_token_.empty()) request.set_bearer(tenant_token_);
  if (!body.is_null()) {
    request.body = platform::json::dumps(body, -1, false);
    request.set_header("Content-Type", "application/json; charset=utf-8");
  }
  co_return co_await platform_request(std::move(request));
}

// Reports failure in the log alone: tenant_token_ and token_expires_ then keep their old values,
// and the caller goes on with the token it had. Both are replaced together after an answer with
// code 0 that contains a token.
platform::Task<void> FeishuBot::refresh_token() {
  auto log = logger();
  platform::HttpRequest request;
  request.method = "POST";
  request.url = api_base_ + "/auth/v3/tenant_access_token/internal";
  request.timeout = std::chrono::seconds(30);
  Json body = Json::object();
  body["app_id"] = app_id_;
  body["app_secret"] = app_secret_;
  request.set_json(body);
  auto response = co_await platform_request(std::move(request));
  if (response.status == 0) {
    log->error("token refresh Exception: {}", response.error);
    co_return;
  }
  auto result = platform::json::parse(response.body);
  if (result && result->is_object() && result->value("code", -1) == 0 && result->contains("tenant_access_token")) {
    tenant_token_ = result->value("tenant_access_token", std::string());
    double expire = result->value("expire", 7200.0);
    // The token counts as expired 300 seconds early so that it does not run out during a call.
    // With the default of 7200 it is renewed after 6900 seconds; a lifetime of 300 or less makes
    // each ensure_token() fetch a new one.
    token_expires_ = feishu_epoch(clock()) + expire - 300;
    log->debug("Feishu token refreshed");
    co_return;
  }
  // The answer may carry the token on partial success; log only its code and message.
  Json shown = Json::object();
  if (result && result->is_object()) {
    shown["code"] = result->value("code", Json());
    shown["msg"] = result->value("msg", Json());
  } else {
    shown["status"] = response.status;
  }
  log->error("failed to get token: {}", feishu_dump(shown));
}

// Cheap while the token is current, so it can precede any API call. It returns normally after a
// failed refresh too; the API call that follows then shows the error.
platform::Task<void> FeishuBot::ensure_token() {
  if (feishu_epoch(clock()) >= token_expires_) co_await refresh_token();
}

// Runs for as long as the bot does: it returns after stop(), or early when the settings are
// unusable. A failed first token refresh does not end it, because later calls try again through
// ensure_token().
platform::Task<void> FeishuBot::start() {
  if (app_id_.empty() || app_secret_.empty()) {
    give_up("Feishu App ID / App Secret not configured");
    co_return;
  }
  if (!api_base_.starts_with("http://") && !api_base_.starts_with("https://")) {
    give_up("Feishu api_base must be an http:// or https:// address");
    co_return;
  }
  warn_if_nobody_allowed();
  // The flags are set before the first await, so that a stop() arriving during the token refresh
  // is not overwritten afterwards.
  stopped_.clear();
  session_ = true;
  running_ = true;
  co_await refresh_token();
  // stop() may have run while the token was being fetched; going on would reopen the task group
  // and start a receiver that nobody stops.
  if (!running_) co_return;

  tasks_.reopen();  // started again after a stop
  auto log = logger();
  if (receive_mode_ == "ws") {
    receiver_ = tasks_.spawn("feishu_ws", ws_listen());
    log->info("Feishu Bot started (WebSocket persistent connection mode)");
  } else if (receive_mode_ == "webhook") {
    receiver_ = tasks_.spawn("feishu_webhook", webhook_server());
    log->info("Feishu Bot started (Webhook callback mode)");
  } else {
    // Any receive_mode other than "ws" or "webhook" ends up here, a misspelt one included.
    receiver_ = tasks_.spawn("feishu_poll", poll_listen());
    log->info("Feishu Bot started (polling mode)");
  }
  try {
    // The receiver works in its own task; this wait is what keeps start() from returning. If the
    // wait is cancelled instead, the spawned tasks are cancelled before the exception goes on.
    co_await stopped_.wait();
  } catch (...) {
    tasks_.cancel_all();
    throw;
  }
}

platform::Task<void> FeishuBot::stop() {
  // Before anything closes: the senders of the messages handed to a running turn are told.
  co_await tell_stopped({});
  // Cleared before the socket is aborted, so that ws_listen sees the end of its loop and does not
  // reconnect. session_ falls later than tell_stopped() because send_message refuses to send once
  // it is false.
  running_ = false;
  stopped_.set();
  // Taking the pointer out first means ws_listen finds null in its own cleanup and does not abort
  // the socket a second time.
  if (ws_session_) std::exchange(ws_session_, nullptr)->abort();
  tasks_.cancel_all();
  session_ = false;
  co_await listener_.stop();
  // Cancelling merely asks the tasks to end; this waits until they have, so none of them still
  // uses the bot when stop() returns.
  co_await tasks_.stop();
  logger()->info("Feishu Bot stopped");
}

// Asks the API for the socket address. Each failure, be it transport, a code other than 0 or an
// empty URL, is logged here and returned as nullopt, so the caller just has to wait and retry.
platform::Task<std::optional<std::string>> FeishuBot::ws_endpoint() {
  auto log = logger();
  co_await ensure_token();
  auto response = co_await api_call("GET", "/im/v1/events/ws", Json());
  if (response.status == 0) {
    log->error("Exception getting WS endpoint: {}", response.error);
    co_return std::nullopt;
  }
  auto result = platform::json::parse(response.body);
  if (!result || !result->is_object() || result->value("code", -1) != 0) {
    log->error("failed to get WS endpoint: {}", result ? feishu_dump(*result) : "HTTP " + std::to_string(response.status));
    co_return std::nullopt;
  }
  std::string url;
  if (auto d = result->find("data"); d != result->end() && d->is_object()) url = d->value("url", std::string());
  if (url.empty()) {
    log->error("WS response has no URL: {}", feishu_dump(*result));
    co_return std::nullopt;
  }
  co_return url;
}

// Fetches a new address for each attempt, reads until the connection ends, then waits and starts
// over. The wait grows while connecting fails and returns to 1 second after a success: three
// failures wait 1, 2 and 4 seconds, and a connection that opens and later drops is retried after
// 1.
platform::Task<void> FeishuBot::ws_listen() {
  auto log = logger();
  auto delay = std::chrono::seconds(1);
  while (running_) {
    auto url = co_await ws_endpoint();
    if (!running_) break;
    if (!url) {
      log->warn("failed to get WebSocket address, retrying in 5 seconds");
      // A missing address has its own fixed wait and leaves the growing delay untouched.
      co_await clock().sleep_for(std::chrono::seconds(5));
      continue;
    }
    log->info("connecting to Feishu WebSocket: {}...", platform::text::truncate(loggable_url(*url), 80));
    // co_await is not allowed inside a catch handler, so the handlers just record the reason and
    // the wait for the next attempt follows after them.
    std::string failure;
    try {
      platform::WebSocketOptions options;
      options.headers.emplace_back("Authorization", "Bearer " + tenant_token_);
      options.ping_interval = std::chrono::seconds(30);
      options.max_message = 10485760;
      auto socket = co_await platform::open_websocket(*url, options);
      // Shared with stop(), which can abort a read in progress through it. The local pointer keeps
      // the socket alive until that read has returned.
      ws_session_ = socket;
      delay = std::chrono::seconds(1);
      log->info("Feishu WebSocket connected");
      while (running_) {
        auto frame = co_await socket->read();
        // An empty result means the connection was closed, which leads to a reconnect; a frame
        // that is not JSON is skipped below and the connection stays open.
        if (!frame) {
          log->info("WebSocket connection closed: close");
          break;
        }
        auto parsed = platform::json::parse(*frame);
        if (!parsed) {
          log->error("WS message parsing failed: frame is not JSON");
          continue;
        }
        handle_ws_event(*parsed);
      }
    } catch (const boost::system::system_error& e) {
      // An aborted operation is a cancellation, not a lost connection: it is passed on so that the
      // task ends instead of reconnecting, after the socket has been cut.
      if (platform::is_operation_aborted(e)) {
        if (auto s = std::exchange(ws_session_, nullptr)) s->abort();
        throw;
      }
      failure = "Feishu WebSocket connection Exception: " + std::string(e.what());
    } catch (const std::exception& e) {
      failure = "Feishu WebSocket unknown Exception: " + std::string(e.what());
    }
    if (!failure.empty()) log->error("{}", scrubbed(failure));
    if (auto s = std::exchange(ws_session_, nullptr)) s->abort();
    if (!running_) break;
    log->info("{} seconds before reconnecting...", delay.count());
    co_await clock().sleep_for(delay);
    delay = next_reconnect_delay(delay);
  }
}

// Sorts one frame by schema. "2.0" frames carry events, of which message events are processed and
// others are logged; a "3.0" connection frame is just logged, and anything else is dropped
// silently.
void FeishuBot::handle_ws_event(const Json& frame) {
  if (!frame.is_object()) return;
  const std::string schema = frame.value("schema", std::string());
  const Json header = frame.value("header", Json::object());
  const std::string event_type = header.is_object() ? header.value("event_type", std::string()) : std::string();
  if (schema == "2.0") {
    // The acknowledgement runs in its own task and is sent before the duplicate check, so a
    // repeated event is acknowledged again and a slow reply does not hold it back.
    if (auto url = frame.find("url"); url != frame.end() && url->is_string() && !url->get<std::string>().empty())
      tasks_.spawn("feishu_ack", send_ack(url->get<std::string>()));
    if (event_type == "im.message.receive_v1") {
      accept_message_event(frame);
    } else if (!event_type.empty()) {
      logger()->debug("received non-message event: {}", event_type);
    }
    return;
  }
  if (schema == "3.0" && event_type == "connection") logger()->info("Feishu WebSocket connection confirmation received");
}

// Common entry for socket and webhook events, so an event id seen on one path is also recognised
// on the other.
void FeishuBot::accept_message_event(const Json& frame) {
  const Json header = frame.value("header", Json::object());
  const std::string event_id = header.is_object() ? header.value("event_id", std::string()) : std::string();
  if (processed_events_.is_duplicate(event_id)) {
    logger()->debug("duplicate event ignored: {}", event_id);
    return;
  }
  // Marked before the work starts and with no await since the check, so a redelivery during a long
  // reply is dropped. An event whose processing fails stays marked and is not tried again.
  processed_events_.mark(event_id);
  // The task outlives the frame, so process_event receives the event by value.
  tasks_.spawn("feishu_event", process_event(frame.value("event", Json::object())));
}

// An empty POST to the address named in the frame, without the tenant token. The outcome is logged
// and affects nothing else; there is no second try.
platform::Task<void> FeishuBot::send_ack(std::string url) {
  auto log = logger();
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  auto response = co_await platform_request(std::move(request));
  if (response.status == 0)
    log->error("WS ACK Exception: {}", response.error);
  else if (response.status == 200)
    log->debug("WS event ACK sent");
  else
    log->warn("WS ACK failed ({}): {}", response.status, platform::text::truncate(response.body, 200));
}

// Returns nothing for events that need no answer: malformed ones, those from applications and
// message types other than text and post. The text may still come out empty; process_event drops
// such messages.
std::optional<ChatMessage> FeishuBot::to_chat_message(const Json& event) const {
  if (!event.is_object()) return std::nullopt;
  const Json sender = event.value("sender", Json::object());
  const Json message = event.value("message", Json::object());
  if (!sender.is_object() || !message.is_object()) return std::nullopt;
  const Json sender_id = sender.value("sender_id", Json::object());
  ChatMessage msg;
  msg.platform = "feishu";
  msg.user_id = sender_id.is_object() ? sender_id.value("user_id", std::string()) : std::string();
  // Messages of applications (other bots, ourselves) are not answered unless allowed.
  if (!msg.user_id.empty() && msg.user_id == app_id_) return std::nullopt;
  const std::string sender_type = sender.value("sender_type", std::string());
  // A missing sender_type is treated as a user. allow_bots lifts this check but not the one above,
  // so a sender whose id equals the app id stays ignored.
  if (!sender_type.empty() && sender_type != "user" && !config_.value("allow_bots", false)) return std::nullopt;
  std::string union_id = sender_id.is_object() ? sender_id.value("union_id", std::string()) : std::string();
  // The union id is preferred as the name: user_id "u1" with union_id "n9" gives username "n9",
  // and "u1" when there is no union id.
  msg.username = union_id.empty() ? msg.user_id : union_id;
  msg.chat_id = message.value("chat_id", std::string());
  // Keeps the id of the incoming message, the kind of id reply_message() expects.
  msg.reply_to = message.value("message_id", std::string());
  msg.is_group = message.value("chat_type", std::string("p2p")) == "group";
  const std::string msg_type = message.value("msg_type", std::string("text"));
  // The content is JSON packed into a string and needs a second parse: {"text":" hi "} becomes
  // "hi" after the strip below. Content that is not JSON is taken as the text itself, while JSON
  // without a string "text" leaves it empty.
  const std::string content = message.value("content", std::string("{}"));
  std::string text;
  if (msg_type == "text") {
    auto parsed = platform::json::parse(content);
    if (!parsed)
      text = content;
    else if (parsed->is_object() && parsed->contains("text") && (*parsed)["text"].is_string())
      text = (*parsed)["text"].get<std::string>();
  } else if (msg_type == "post") {
    try {
      auto parsed = platform::json::parse(content);
      if (!parsed || !parsed->is_object()) throw std::runtime_error("unreadable");
      text = feishu_post_text(*parsed);
    } catch (const std::exception&) {
      // A post that cannot be read still produces a message, so the sender gets an answer instead
      // of silence.
      text = "[Rich text message]";
    }
  } else {
    logger()->debug("ignore non-text message type: {}", msg_type);
    return std::nullopt;
  }
  msg.text = platform::text::strip(text);
  msg.raw_data = Json{{"event", event}, {"msg_type", msg_type}};
  return msg;
}

// Runs as a task of its own, so an error in one message is logged here and does not reach the
// receiver. Cancellation is rethrown so that stop() can end the task.
platform::Task<void> FeishuBot::process_event(Json event) {
  std::string failure;
  try {
    auto msg = to_chat_message(event);
    if (msg && !msg->text.empty()) co_await handle_message(std::move(*msg));
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) logger()->error("processing Feishu message event failed: {}", failure);
}

// Ends as soon as the listener is running; requests are served by listener_ until stop() closes
// it. A failed start is logged, and start() keeps waiting for stop() all the same.
platform::Task<void> FeishuBot::webhook_server() {
  auto log = logger();
  const std::string host = setting_text(config_, "webhook_host", "0.0.0.0");
  const auto port = static_cast<std::uint16_t>(setting_int(config_, "webhook_port", 8080));
  // A request may still be served while the bot goes away: it checks first.
  std::weak_ptr<BaseChatBot> weak = weak_from_this();
  try {
    webhook_port_bound_ = listener_.start(host, port, [weak](platform::ServerRequest& r)
                                                           -> platform::Task<platform::ServerResponse> {
      // The locked pointer is held across the await below, so the bot cannot be destroyed while it
      // handles a request.
      auto bot = std::static_pointer_cast<FeishuBot>(weak.lock());
      if (!bot || r.path != "/feishu/webhook") co_return platform::ServerResponse::text("not found", 404);
      if (r.method != "POST") co_return platform::ServerResponse::text("method not allowed", 405);
      co_return co_await bot->handle_webhook(r);
    });
  } catch (const std::exception& e) {
    log->error("Feishu webhook server failed to start on {}:{}: {}", host, port, e.what());
    co_return;
  }
  log->info("Feishu webhook server started: {}:{}/feishu/webhook", host, webhook_port_bound_);
}

// Results are given as a code in the JSON body: 500 for an unreadable body, 403 for a wrong token,
// 0 for an accepted event. Repeated events and events of other types also get 0.
platform::Task<platform::ServerResponse> FeishuBot::handle_webhook(platform::ServerRequest& request) {
  auto log = logger();
  auto body = platform::json::parse(request.body);
  if (!body || !body->is_object()) {
    log->error("Webhook processing failed: body is not a JSON object");
    co_return json_answer(Json{{"code", 500}});
  }
  if (body->contains("challenge")) co_return json_answer(Json{{"challenge", (*body)["challenge"]}});
  const Json header = body->value("header", Json::object());
  const std::string token = header.is_object() ? header.value("token", std::string()) : std::string();
  const std::string expected = setting_text(config_, "verification_token");
  // Without a configured verification_token no event is accepted. A header that is missing or not
  // an object gives an empty token and fails here as well, which is why the header can be read as
  // an object afterwards.
  if (expected.empty() || !secure_equals(token, expected)) {
    log->warn("Webhook Verification token does not match");
    co_return json_answer(Json{{"code", 403}});
  }
  // The message is handled in a spawned task, so the answer goes out without waiting for the reply
  // to be produced.
  if (header.value("event_type", std::string()) == "im.message.receive_v1") accept_message_event(*body);
  co_return json_answer(Json{{"code", 0}});
}

// Receives nothing by itself; it warns and then idles until running_ is cleared or the task is
// cancelled, which keeps the bot able to send.
platform::Task<void> FeishuBot::poll_listen() {
  logger()->warn(
      "Feishu polling mode: this mode requires an additional message forwarding service. Use WebSocket mode or "
      "Webhook mode instead.");
  while (running_) co_await clock().sleep_for(std::chrono::seconds(5));
}

// Sends the pieces in order and gives up at the first that fails. With three pieces and a failure
// in the second, the first stays delivered, the third is not sent and the result is false.
platform::Task<bool> FeishuBot::send_message(ChatResponse response) {
  if (!session_ || response.chat_id.empty()) co_return false;
  auto log = logger();
  co_await ensure_token();
  // A reply longer than one message is sent whole, in several messages; one
  // budget of rate-limit waits serves the whole reply.
  RateLimitRetries retries;
  for (auto& piece : split_code_points(response.text, kMaxMessageLength)) {
    Json body = Json::object();
    body["receive_id"] = response.chat_id;
    body["msg_type"] = "text";
    // The API wants the content as a JSON string inside the JSON body, hence the separate dump.
    body["content"] = platform::json::dumps(Json{{"text", std::move(piece)}}, -1, false);
    platform::HttpResponse r;
    // tries starts again for each piece, while retries is shared by them all. api_call gets a copy
    // of body, so a repeat sends exactly the same piece.
    for (int tries = 1;; ++tries) {
      r = co_await api_call("POST", "/im/v1/messages?receive_id_type=chat_id", body);
      // Rate limited: the same piece goes again once the wait it names is over.
      const auto wait = rate_limit_wait(r);
      // Leaves the loop when the answer names no wait or the budget is spent; in the second case
      // the refused answer goes through the checks below.
      if (!wait || !retries.again(tries, *wait)) break;
      log->warn("Feishu asks to wait {} ms before sending more; sending again then (try {} of {})", wait->count(),
                tries + 1, RateLimitRetries::kTries);
      co_await clock().sleep_for(*wait);
    }
    if (r.status == 0) {
      log->error("Feishu send message Exception: {}", r.error);
      co_return false;
    }
    auto result = platform::json::parse(r.body);
    if (result && result->is_object() && result->value("code", -1) == 0) continue;
    log->error("Feishu send failed: {}", result ? feishu_dump(*result) : "HTTP " + std::to_string(r.status));
    co_return false;
  }
  co_return true;
}

// Returns the "data" object of the answer, or an empty object when a successful answer has none.
// nullopt stands for failure; just the transport kind is logged.
platform::Task<std::optional<Json>> FeishuBot::get_chat_info(std::string chat_id) {
  co_await ensure_token();
  auto r = co_await api_call("GET", "/im/v1/chats/" + chat_id, Json());
  if (r.status == 0) {
    logger()->error("failed to get chat info: {}", r.error);
    co_return std::nullopt;
  }
  auto result = platform::json::parse(r.body);
  if (result && result->is_object() && result->value("code", -1) == 0) co_return result->value("data", Json::object());
  co_return std::nullopt;
}

// Sends the card in a single attempt, without the splitting and rate-limit waits of send_message.
// True means Feishu answered with code 0.
platform::Task<bool> FeishuBot::send_card_message(std::string chat_id, Json card_content) {
  co_await ensure_token();
  Json body = Json::object();
  body["receive_id"] = chat_id;
  body["msg_type"] = "interactive";
  body["content"] = platform::json::dumps(card_content, -1, false);
  auto r = co_await api_call("POST", "/im/v1/messages?receive_id_type=chat_id", std::move(body));
  if (r.status == 0) {
    logger()->error("failed to send message card: {}", r.error);
    co_return false;
  }
  auto result = platform::json::parse(r.body);
  co_return result && result->is_object() && result->value("code", -1) == 0;
}

platform::Task<bool> FeishuBot::reply_message(std::string message_id, std::string text) {
  co_await ensure_token();
  Json body = Json::object();
  body["msg_type"] = "text";
  // A reply is one message: text beyond kMaxMessageLength is cut here, whereas send_message
  // spreads it over several.
  body["content"] = platform::json::dumps(Json{{"text", cut_text(text, kMaxMessageLength)}}, -1, false);
  auto r = co_await api_call("POST", "/im/v1/messages/" + message_id + "/reply", std::move(body));
  if (r.status == 0) {
    logger()->error("Feishu reply message Exception: {}", r.error);
    co_return false;
  }
  auto result = platform::json::parse(r.body);
  if (result && result->is_object() && result->value("code", -1) == 0) co_return true;
  logger()->error("Feishu reply failed: {}", result ? feishu_dump(*result) : "HTTP " + std::to_string(r.status));
  co_return false;
}

}  // namespace corvane::chatbot
