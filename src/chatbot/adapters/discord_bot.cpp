/*
 * Connects a bot to Discord: events come in over a gateway WebSocket, replies go out over the REST
 * API. start() is the long-lived loop that finds the gateway address, runs one connection at a
 * time and reconnects with growing pauses. Within a connection, run_gateway reads frames, a
 * separate task sends heartbeats, and dispatch turns events into state or into a message task. The
 * two loops share socket_, sequence_, heartbeat_acked_ and zombie_; ready_ is set by the READY
 * event and gates sending.
 */
#include "chatbot/adapters/discord_bot.hpp"

#include <spdlog/logger.h>

#include "chatbot/adapter_support.hpp"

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

// Ids are compared and stored as text, so an integer id is converted; a missing or other value
// gives an empty string.
std::string discord_id(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return "";
}

// The result is stripped even when the part does not occur, so the caller gets trimmed text either
// way.
std::string discord_remove_all(std::string text, const std::string& part) {
  if (part.empty()) return text;
  return platform::text::strip(platform::text::replace_all(text, part, ""));
}

// A gateway close that reconnecting cannot mend (bad token, bad intents).
class DiscordFatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why the gateway closed for good, or nothing when connecting again may help.
std::optional<std::string> discord_fatal_close(int code) {
  // The listed codes would come back on each new attempt with the same token and settings; all
  // others lead to a reconnect.
  switch (code) {
    case 4004: return "authentication failed (4004): the token was refused";
    case 4010: return "invalid shard (4010)";
    case 4011: return "sharding required (4011)";
    case 4012: return "invalid API version (4012)";
    case 4013: return "invalid intents (4013)";
    case 4014: return "disallowed intents (4014): allow the message content and members intents for the bot";
    default: return std::nullopt;
  }
}

}  // namespace

// The mask goes out in the identify message. Each number is a bit position, so 15 adds 32768; the
// whole set comes to 53608191.
std::int64_t DiscordBot::intents() {
  std::int64_t v = 0;
  // Every non-privileged intent (the default set), plus members (1) and
  // message content (15); presences (8) stay off.
  for (int bit : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 20, 21, 24, 25}) v |= std::int64_t(1) << bit;
  return v;
}

DiscordBot::DiscordBot(BotSettings settings) : BaseChatBot(std::move(settings)) {
  api_base_ = setting_origin(config_, "api_base", kDefaultApiBase);
}

DiscordBot::~DiscordBot() = default;

// The path must begin with "/", since the base has had its trailing slash removed. A null body
// sends no JSON, and a failed transfer shows as status 0 with its reason in error.
platform::Task<platform::HttpResponse> DiscordBot::rest(std::string method, std::string path, Json body) {
  platform::HttpRequest request;
  request.method = method;
  request.url = api_base_ + path;
  request.timeout = std::chrono::seconds(30);
  request.set_header("Authorization", "Bot " + token_);
  if (!body.is_null()) request.set_json(body);
  co_return co_await platform_request(std::move(request));
}

// Runs until stop() clears running_, the task is cancelled, or Discord refuses in a way that a
// retry cannot mend. All other failures end in a pause and another round.
platform::Task<void> DiscordBot::start() {
  if (token_.empty()) {
    give_up("Discord Bot token not yet configured");
    co_return;
  }
  if (!api_base_.starts_with("http://") && !api_base_.starts_with("https://")) {
    give_up("Discord api_base must be an http:// or https:// address");
    co_return;
  }
  warn_if_nobody_allowed();
  running_ = true;
  fatal_ = false;
  tasks_.reopen();  // started again after a stop
  auto log = logger();
  auto delay = std::chrono::seconds(1);
  while (running_) {
    // A configured gateway address skips the lookup; otherwise the address is asked for again in
    // each round.
    std::string url = setting_text(config_, "gateway_url");
    std::string failure;
    if (url.empty()) {
      auto r = co_await rest("GET", "/gateway/bot", Json());
      auto body = platform::json::parse(r.body);
      // A refused token would be refused again, so this ends the loop instead of counting as a
      // lost connection.
      if (r.status == 401) {
        log->error("Discord Bot start failed: {}", "the token was refused (401)");
        running_ = false;
        co_return;
      }
      if (r.status == 200 && body && body->is_object()) url = body->value("url", std::string());
      if (url.empty()) failure = r.status == 0 ? r.error : "no gateway address (HTTP " + std::to_string(r.status) + ")";
    }
    // When the lookup failed there is nothing to connect to, and the round goes straight to the
    // pause.
    if (failure.empty()) {
      // The protocol version and encoding are added only to an address without a query; one that
      // has a query is used as written.
      url += url.find('?') == std::string::npos ? "?v=10&encoding=json" : "";
      bool again = false;
      try {
        again = co_await run_gateway(url);
        // The pause starts over only if this connection reached READY. A gateway that accepts and
        // then closes before that keeps facing longer pauses.
        if (ready_) delay = std::chrono::seconds(1);
      } catch (const boost::system::system_error& e) {
        // An aborted operation has two causes. If heartbeat_loop aborted a dead socket, zombie_ is
        // set and the loop reconnects; otherwise the task itself is being cancelled, so the
        // connection is cleaned up and the error passed on.
        if (platform::is_operation_aborted(e) && !zombie_) {
          if (heartbeat_) heartbeat_.cancel();
          if (auto s = std::exchange(socket_, nullptr)) s->abort();
          throw;
        }
        failure = e.what();
        again = true;
      } catch (const DiscordFatal& e) {
        give_up(std::string("Discord Bot start failed: ") + e.what());
        again = false;
      } catch (const std::exception& e) {
        failure = e.what();
        again = true;
      }
      // Reset before the pause so that send_message refuses replies while there is no session.
      ready_ = false;
      // The old heartbeat must not live on into the next connection, where it would still hold the
      // old socket.
      if (heartbeat_) heartbeat_.cancel();
      if (auto s = std::exchange(socket_, nullptr)) s->abort();
      if (!again) {
        running_ = false;
        co_return;
      }
    }
    // stop() may have run while the connection was ending; no further pause is begun then.
    if (!running_) break;
    if (!failure.empty()) log->warn("Discord gateway connection lost: {}", scrubbed(failure));
    log->info("Reconnecting to the Discord gateway in {} s", delay.count());
    co_await clock().sleep_for(delay);
    // The pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to the cap.
    delay = std::min<std::chrono::seconds>(delay * 2, std::chrono::seconds(60));
  }
}

// Serves one connection. True asks start() to connect again, false means that running_ was
// cleared; a close that cannot be mended is thrown as DiscordFatal.
platform::Task<bool> DiscordBot::run_gateway(std::string url) {
  auto log = logger();
  auto socket = co_await platform::open_websocket(url, platform::WebSocketOptions());
  socket_ = socket;
  // Both flags may be left over from the previous connection. A stale missing acknowledgement
  // would make the first beat abort this healthy socket.
  heartbeat_acked_ = true;
  zombie_ = false;
  while (running_) {
    auto frame = co_await socket->read();
    if (!frame) {
      // Closed by the gateway: connect again, unless the close says it cannot help.
      if (auto why = discord_fatal_close(socket->close_code())) throw DiscordFatal("the gateway closed: " + *why);
      co_return true;
    }
    auto payload = platform::json::parse(*frame);
    if (!payload || !payload->is_object()) continue;
    const int op = payload->value("op", -1);
    // The last sequence number seen goes into every heartbeat; frames without one leave it
    // unchanged.
    if (auto s = payload->find("s"); s != payload->end() && s->is_number_integer()) sequence_ = s->get<std::int64_t>();
    if (op == 10) {  // hello
      const Json d = payload->value("d", Json::object());
      auto interval = std::chrono::milliseconds(d.is_object() ? d.value("heartbeat_interval", 41250) : 41250);
      // A second hello on the same connection would otherwise leave two heartbeat tasks running.
      heartbeat_.cancel();
      heartbeat_ = tasks_.spawn("discord_heartbeat", heartbeat_loop(socket, interval));
      // Each hello is answered with a fresh identify; a broken session is not resumed.
      Json identify = Json::object();
      identify["op"] = 2;
      Json properties = Json::object();
      properties["os"] = "linux";
      properties["browser"] = "corvane";
      properties["device"] = "corvane";
      Json data = Json::object();
      data["token"] = token_;
      data["intents"] = intents();
      data["properties"] = std::move(properties);
      identify["d"] = std::move(data);
      co_await socket->write(platform::json::dumps_compact(identify));
    } else if (op == 11) {  // heartbeat acknowledged
      heartbeat_acked_ = true;
    } else if (op == 1) {  // the gateway asks for a heartbeat now
      Json beat = Json::object();
      beat["op"] = 1;
      // Before any numbered event has arrived, the beat carries null.
      beat["d"] = sequence_ ? Json(*sequence_) : Json();
      co_await socket->write(platform::json::dumps_compact(beat));
    } else if (op == 7 || op == 9) {  // reconnect, invalid session
      // Both are handled by leaving: start() closes this socket and opens a new connection.
      co_return true;
    } else if (op == 0) {
      std::string type = payload->value("t", std::string());
      // Awaited within the read loop, so dispatch must stay short; it hands messages to their own
      // tasks for that reason.
      co_await dispatch(std::move(type), payload->value("d", Json::object()));
    }
  }
  co_return false;
}

platform::Task<void> DiscordBot::heartbeat_loop(std::shared_ptr<platform::WebSocket> socket, std::chrono::milliseconds interval) {
  for (;;) {
    // The wait comes first, so the first beat goes out one interval after the hello and each beat
    // has a full interval to be acknowledged.
    co_await clock().sleep_for(interval);
    if (!heartbeat_acked_) {
      // No acknowledgement since the last beat: the connection is dead.
      logger()->warn("Discord heartbeat not acknowledged; reconnecting");
      // Must be set before the abort: the pending read fails with an aborted error, and start()
      // tells it from a cancellation only by this flag.
      zombie_ = true;
      socket->abort();
      co_return;
    }
    // Cleared before the write, so an acknowledgement that arrives while the write is still
    // pending is not overwritten.
    heartbeat_acked_ = false;
    Json beat = Json::object();
    beat["op"] = 1;
    beat["d"] = sequence_ ? Json(*sequence_) : Json();
    std::string failure;
    try {
      co_await socket->write(platform::json::dumps_compact(beat));
    } catch (const boost::system::system_error& e) {
      // Cancellation of this task has to travel on; only real write errors are kept back.
      if (platform::is_operation_aborted(e)) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed write just ends the beats and leaves the socket to run_gateway, which owns the
    // reconnect decision.
    if (!failure.empty()) co_return;
  }
}

platform::Task<void> DiscordBot::dispatch(std::string type, Json data) {
  auto log = logger();
  if (type == "READY") {
    const Json user = data.value("user", Json::object());
    // to_chat_message relies on this id to skip the bot's own messages and to recognise mentions,
    // so it is stored before ready_ is set.
    bot_id_ = discord_id(user, "id");
    bot_name_ = user.is_object() ? user.value("username", std::string()) : std::string();
    ready_ = true;
    log->info("Discord Bot logged in: {}", bot_name_);
    Json presence = Json::object();
    presence["op"] = 3;
    Json activity = Json::object();
    activity["name"] = "corvane";
    activity["type"] = 2;  // listening
    Json d = Json::object();
    d["since"] = Json();
    d["activities"] = Json::array({activity});
    d["status"] = "online";
    d["afk"] = false;
    presence["d"] = std::move(d);
    // The socket may already have been taken away by stop() or a cleanup.
    if (socket_) co_await socket_->write(platform::json::dumps_compact(presence));
    co_return;
  }
  if (type == "MESSAGE_CREATE") {
    auto msg = to_chat_message(data);
    if (!msg) co_return;
    // The bot and the message are parameters, not captures: a coroutine keeps its parameters in
    // its own frame, while captures would vanish with the lambda at the end of this block.
    auto run = [](DiscordBot* bot, ChatMessage m) -> platform::Task<void> { co_await bot->handle_message(std::move(m)); };
    // Runs as a task of its own so that a long answer does not hold up reading frames and
    // acknowledgements.
    tasks_.spawn("discord_message", run(this, std::move(*msg)));
  }
}

// Filters and translates one message event; nullopt means that the bot stays silent. It changes no
// state.
std::optional<ChatMessage> DiscordBot::to_chat_message(const Json& data) const {
  if (!data.is_object()) return std::nullopt;
  const Json author = data.value("author", Json::object());
  const std::string author_id = discord_id(author, "id");
  // Skipping its own messages keeps the bot from answering itself.
  if (author_id.empty() || author_id == bot_id_) return std::nullopt;
  if (author.is_object() && author.value("bot", false) && !config_.value("allow_bots", false)) return std::nullopt;
  const std::string guild_id = discord_id(data, "guild_id");
  // Discord sends no guild id with a direct message.
  const bool is_dm = guild_id.empty();
  std::string content = data.value("content", std::string());
  bool mentioned = false;
  for (const auto& m : data.value("mentions", Json::array()))
    if (discord_id(m, "id") == bot_id_ && !bot_id_.empty()) mentioned = true;
  // In a guild the bot answers only when mentioned or when the message starts with "!"; direct
  // messages need neither.
  if (!is_dm && !mentioned && !content.starts_with("!")) return std::nullopt;
  std::string text = content;
  if (!bot_id_.empty()) {
    // A mention comes in two spellings, with and without "!". For bot 42, "<@42> !help me" becomes
    // "!help me" here and "help me" after the next step.
    text = discord_remove_all(text, "<@" + bot_id_ + ">");
    text = discord_remove_all(text, "<@!" + bot_id_ + ">");
  }
  if (text.starts_with("!")) text = platform::text::strip(text.substr(1));
  // A bare mention or a lone "!" leaves nothing to answer.
  if (text.empty()) return std::nullopt;
  ChatMessage msg;
  msg.platform = "discord";
  msg.chat_id = discord_id(data, "channel_id");
  msg.user_id = author_id;
  std::string display;
  if (auto member = data.find("member"); member != data.end() && member->is_object())
    display = member->value("nick", Json()).is_string() ? (*member)["nick"].get<std::string>() : std::string();
  // The name shown is the guild nickname, else the global name, else the username. The first two
  // may be null, hence the type checks.
  if (display.empty() && author.value("global_name", Json()).is_string()) display = author["global_name"].get<std::string>();
  if (display.empty()) display = author.value("username", std::string());
  msg.username = display;
  msg.text = text;
  msg.is_group = !is_dm;
  if (auto ref = data.find("message_reference"); ref != data.end() && ref->is_object())
    msg.reply_to = discord_id(*ref, "message_id");
  msg.raw_data = Json{{"guild_id", guild_id}, {"channel_id", msg.chat_id}};
  return msg;
}

// The id may name a channel or a user. It is tried as a channel first; if that fails, a
// direct-message channel is opened with it as the recipient, and that channel's id is returned.
// nullopt means neither worked.
platform::Task<std::optional<std::string>> DiscordBot::resolve_channel(std::string chat_id) {
  auto channel = co_await rest("GET", "/channels/" + chat_id, Json());
  if (channel.status == 200) co_return chat_id;
  Json body = Json::object();
  body["recipient_id"] = chat_id;
  auto dm = co_await rest("POST", "/users/@me/channels", std::move(body));
  if (dm.status == 200) {
    auto parsed = platform::json::parse(dm.body);
    if (parsed && parsed->is_object()) {
      std::string id = discord_id(*parsed, "id");
      if (!id.empty()) co_return id;
    }
  }
  co_return std::nullopt;
}

platform::Task<bool> DiscordBot::send_message(ChatResponse response) {
  // Before READY, and after a connection is lost, replies are refused at once, not queued.
  if (!ready_ || response.chat_id.empty()) co_return false;
  auto log = logger();
  bool cancelled = false;
  std::string failure;
  try {
    auto channel = co_await resolve_channel(response.chat_id);
    if (!channel) {
      log->error("Cannot find channel/user: {}", response.chat_id);
      co_return false;
    }
    // One budget of rate-limit waits for the whole reply.
    RateLimitRetries retries;
    for (auto& piece : split_code_points(response.text, kMaxMessageLength)) {
      platform::HttpResponse r;
      // Each piece starts at try 1, but all draw on the one retries budget, so long waits for
      // early pieces leave less for later ones.
      for (int tries = 1;; ++tries) {
        // Built anew for each try because rest() takes the body over.
        Json body = Json::object();
        body["content"] = piece;
        r = co_await rest("POST", "/channels/" + *channel + "/messages", std::move(body));
        // Rate limited: the same piece goes again once the wait it names is over.
        const auto wait = rate_limit_wait(r);
        // Leaves the loop on success, on an error that names no wait, and when tries or budget are
        // used up; the status check below tells these apart.
        if (!wait || !retries.again(tries, *wait)) break;
        log->warn("Discord asks to wait {} ms before sending more; sending again then (try {} of {})", wait->count(),
                  tries + 1, RateLimitRetries::kTries);
        co_await clock().sleep_for(*wait);
      }
      // One refused piece ends the reply: pieces already sent stay in the channel, the rest are
      // not tried, and the caller gets false.
      if (r.status < 200 || r.status >= 300)
        throw std::runtime_error(r.status == 0 ? r.error : "HTTP " + std::to_string(r.status) + " " +
                                                              platform::text::truncate(r.body, 200));
    }
    co_return true;
  } catch (const boost::system::system_error& e) {
    if (platform::is_operation_aborted(e)) cancelled = true;
    else failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Cancellation is not a failed send, so it is raised again for the caller instead of being
  // logged and answered with false.
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
  log->error("send message failed: {}", scrubbed(failure));
  co_return false;
}

platform::Task<void> DiscordBot::stop() {
  // Before anything closes: the senders of the messages handed to a running turn are told.
  co_await tell_stopped({});
  // Cleared before the socket closes; otherwise start() would take the close for a lost connection
  // and open a new one.
  running_ = false;
  ready_ = false;
  tasks_.cancel_all();
  // Taken out of the member first, so the cleanup in start() finds nothing and does not abort a
  // socket that is closing in order.
  if (auto s = std::exchange(socket_, nullptr)) co_await s->close();
  // Comes last, after the tasks were told to cancel and the socket has closed; start() reopens the
  // group for another run.
  co_await tasks_.stop();
  logger()->info("Discord Bot stopped");
}

}  // namespace corvane::chatbot
