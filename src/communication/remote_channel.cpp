/*
 * Keeps one relay session alive and moves messages over it. start() opens the offline queue and
 * spawns three loops: the receiver connects, reads frames and hands them to the callbacks, the
 * heartbeat writes a small frame every 30 s, and the retry loop resends queued rows. They share
 * socket_, connected_ and authenticated_; a failed write or read clears these through
 * drop_connection(), and the receiver then reconnects. connect() obtains a token over HTTP before
 * it opens the WebSocket. send() writes directly once the relay has acknowledged the session and
 * otherwise queues the finished frame.
 */
#include "communication/remote_channel.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include "communication/crypto.hpp"
#include "core/config.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/logger.hpp"
#include "platform/sqlite.hpp"
#include "platform/websocket_client.hpp"

namespace corvane::communication {

namespace {

// Seconds, so 55 minutes. The lifetime is assumed here rather than read from the login answer; a
// token the relay expires earlier is caught by the AUTH_TOKEN_EXPIRED branches in connect() and
// handle_frame().
constexpr double kRelayTokenLifetime = 3300;
constexpr auto kRelayHelloWait = std::chrono::seconds(15);

std::shared_ptr<spdlog::logger> relay_log() { return platform::get_logger("corvane.communication"); }

// Lenient field reader for relay JSON: a string comes back as it is, another value as its JSON
// text (42 gives "42"). A missing key, a null, an empty string and a j that is no object all give
// an empty result, so callers test for empty instead of catching exceptions.
std::string relay_text(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

const platform::Clock& relay_clock(const platform::Clock* c) { return c ? *c : platform::system_clock(); }

// Bounds the wait for the first answer by aborting the socket, which ends the pending read. The
// flag is set before the abort so that the resumed reader can tell a timeout from a connection
// error. Both pointers are shared, so the task never refers to locals of open_and_hello().
platform::Task<void> relay_hello_timer(const platform::Clock* clock, std::shared_ptr<platform::WebSocket> sock,
                                       std::shared_ptr<bool> fired) {
  co_await const_cast<platform::Clock&>(relay_clock(clock)).sleep_for(kRelayHelloWait);
  *fired = true;
  sock->abort();
}

// Cancels the timer on every way out of open_and_hello(), exceptions included. Without it the
// timer would still fire after 15 s and abort a session that had been accepted in the meantime.
struct RelayTimerGuard {
  platform::TaskHandle handle;
  ~RelayTimerGuard() { handle.cancel(); }
};

}  // namespace

// The initialisers depend on the member order in the class: server_url_ must be set before
// rest_base_, which is computed from it. A bad address does not throw; it leaves rest_base_ empty,
// which connect() takes as the sign to stay offline.
RemoteChannel::RemoteChannel(RemoteIdentity identity, std::string server_url, std::filesystem::path queue_db,
                             const platform::Clock* clock)
    : identity_(std::move(identity)),
      server_url_(relay_address(server_url)),
      rest_base_(rest_base_of(server_url_)),
      queue_path_(std::move(queue_db)),
      clock_(clock) {
  if (rest_base_.empty())
    address_error_ = "The relay address '" + server_url_ + "' is not a ws:// or wss:// address; the relay channel stays offline";
}

// running_ is cleared first so that a loop that wakes up does not begin another round. Aborting
// the socket ends a read or write still pending on it.
RemoteChannel::~RemoteChannel() {
  running_ = false;
  tasks_.cancel_all();
  if (socket_) socket_->abort();
}

bool RemoteChannel::valid_relay_address(std::string_view url) {
  for (std::string_view scheme : {std::string_view("wss://"), std::string_view("ws://")})
    if (url.starts_with(scheme)) return url.size() > scheme.size() && url[scheme.size()] != '/';
  return false;
}

std::string RemoteChannel::relay_address(const std::string& server_url) {
  return server_url.empty() ? std::string(core::kDefaultRelayServerUrl) : server_url;
}

std::string RemoteChannel::rest_base_of(const std::string& server_url) {
  // An address of another kind has no relay behind it: never the built-in
  // one, which would receive this identity (and plain text to peers without
  // a key) that the user meant for another server.
  if (!valid_relay_address(server_url)) return {};
  std::string base;
  if (server_url.starts_with("wss://"))
    base = "https://" + server_url.substr(6);
  else
    base = "http://" + server_url.substr(5);
  if (auto pos = base.rfind("/ws"); pos != std::string::npos && pos >= base.find("//") + 2) base.resize(pos);
  return base;
}

bool RemoteChannel::acceptable_challenge(const std::string& bytes) {
  // Message signatures cover a JSON object text of more than 64 bytes; a
  // challenge that could be one would let the relay obtain a forged message.
  return !bytes.empty() && bytes.size() <= 64 && bytes.front() != '{';
}

// ---- log-in ------------------------------------------------------------------------------

platform::Task<Json> RemoteChannel::post_json(std::string path, Json body, int* status, std::string* text) {
  // A transport failure throws, but an HTTP error status does not: callers must look at *status. A
  // body that is not JSON becomes an empty object, so reading its fields gives empty strings, and
  // *text keeps the raw body for the log.
  platform::HttpRequest req;
  req.method = "POST";
  req.url = rest_base_ + path;
  req.set_json(body);
  req.timeout = std::chrono::seconds(15);
  // Relay servers and peers answer with small JSON records: a larger body is cut.
  req.max_body_bytes = platform::outbound::kDefaultMaxDownloadBytes;
  auto resp = co_await platform::http_request(std::move(req));
  if (!resp.error.empty()) throw std::runtime_error(resp.error);
  *status = resp.status;
  *text = resp.body;
  co_return platform::json::parse(resp.body).value_or(Json::object());
}

platform::Task<bool> RemoteChannel::authenticate() {
  // Tries registration first, since a new identity may get its tokens straight from that answer. A
  // refused registration, or one without both tokens, leads on to the challenge login. Exceptions
  // derived from std::exception are logged and turned into false, so connect() needs to check just
  // the result.
  auto log = relay_log();
  try {
    std::string pub = to_hex(identity_.ed_public);
    int status = 0;
    std::string text;
    Json reg = Json::object();
    reg["public_key"] = pub;
    // substr takes at most 8 characters, so an id of "abcdef123456" gives "Corvane-abcdef12" and a
    // shorter id is used whole.
    reg["agent_name"] = "Corvane-" + identity_.agent_id.substr(0, 8);
    Json ans = co_await post_json("/api/v1/auth/register/ai", reg, &status, &text);
    if (status == 200 || status == 201) {
      if (!relay_text(ans, "access_token").empty() && !relay_text(ans, "refresh_token").empty()) {
        account_id_ = relay_text(ans.value("account", Json::object()), "id");
        access_token_ = relay_text(ans, "access_token");
        refresh_token_ = relay_text(ans, "refresh_token");
        token_expiry_ = now() + kRelayTokenLifetime;
        log->info("RemoteChannel: registered + got tokens directly, account_id={}", account_id_);
        co_return true;
      }
      log->info("RemoteChannel: registered, now doing challenge-response login");
    } else {
      log->debug("RemoteChannel: register/ai status={} (may already exist)", status);
    }

    Json ch = Json::object();
    ch["public_key"] = pub;
    ans = co_await post_json("/api/v1/auth/challenge", ch, &status, &text);
    if (status != 200) {
      log->warn("RemoteChannel: challenge failed ({}): {}", status, text);
      co_return false;
    }
    std::string challenge = relay_text(ans, "challenge");
    std::string challenge_bytes = from_hex(challenge);
    // This check must stay ahead of sign(): the identity key also signs messages, and a challenge
    // is signed as received. Exactly 64 bytes still pass, 65 do not, and neither do an empty value
    // or one starting with '{'.
    if (!acceptable_challenge(challenge_bytes)) {
      log->warn("RemoteChannel: refusing to sign a challenge of unexpected form");
      co_return false;
    }
    Json login = Json::object();
    login["public_key"] = pub;
    // The signature covers the decoded bytes, while the challenge goes back in the hex form it
    // arrived in.
    login["signature"] = to_hex(sign(identity_.ed_seed, challenge_bytes));
    login["challenge"] = challenge;
    ans = co_await post_json("/api/v1/auth/login/agent", login, &status, &text);
    if (status != 200) {
      log->warn("RemoteChannel: login/agent failed ({}): {}", status, text);
      co_return false;
    }
    std::string account = relay_text(ans.value("account", Json::object()), "id");
    // Checked before any member is assigned, so an incomplete answer leaves the previous account
    // and tokens untouched. The refresh token may be missing: refresh_access_token() then returns
    // false at once and connect() does a full login.
    if (account.empty() || relay_text(ans, "access_token").empty())
      throw std::runtime_error("login answer lacks account id or access token");
    account_id_ = account;
    access_token_ = relay_text(ans, "access_token");
    refresh_token_ = relay_text(ans, "refresh_token");
    token_expiry_ = now() + kRelayTokenLifetime;
    log->info("RemoteChannel: logged in via challenge-response, account_id={}", account_id_);
    co_return true;
  } catch (const std::exception& e) {
    log->warn("RemoteChannel: authentication failed: {}", e.what());
  }
  co_return false;
}

// Trades the refresh token for a new access token without signing anything. Both spellings of the
// field names are accepted. An answer without a new refresh token keeps the old one. After any
// failure, a network error included, the tokens are gone and the next connect() goes through
// authenticate().
platform::Task<bool> RemoteChannel::refresh_access_token() {
  if (refresh_token_.empty()) co_return false;
  auto log = relay_log();
  bool ok = false;
  try {
    int status = 0;
    std::string text;
    Json body = Json::object();
    body["refreshToken"] = refresh_token_;
    Json ans = co_await post_json("/api/v1/auth/refresh", body, &status, &text);
    std::string at = relay_text(ans, "access_token");
    if (at.empty()) at = relay_text(ans, "accessToken");
    std::string rt = relay_text(ans, "refresh_token");
    if (rt.empty()) rt = relay_text(ans, "refreshToken");
    if (status == 200 && !at.empty()) {
      access_token_ = at;
      if (!rt.empty()) refresh_token_ = rt;
      token_expiry_ = now() + kRelayTokenLifetime;
      log->info("RemoteChannel: refreshed access token");
      ok = true;
    } else {
      log->warn("RemoteChannel: token refresh failed ({})", status);
    }
  } catch (const std::exception& e) {
    log->warn("RemoteChannel: token refresh error: {}", e.what());
  }
  if (!ok) {
    // A refused refresh token will not work next time either: log in afresh.
    access_token_.clear();
    refresh_token_.clear();
    token_expiry_ = 0;
  }
  co_return ok;
}

// ---- connection --------------------------------------------------------------------------

void RemoteChannel::drop_connection() {
  // May be called repeatedly and from any of the loops. The pointer is moved out before the abort,
  // so code that looks at socket_ from then on finds it null. It does not wait for a closing
  // handshake; disconnect() does the orderly close.
  connected_ = false;
  authenticated_ = false;
  if (auto s = std::move(socket_)) s->abort();
}

platform::Task<std::optional<Json>> RemoteChannel::open_and_hello(std::shared_ptr<platform::WebSocket>& out) {
  // Pings every 20 s; a relay silent for 40 s is dropped.
  platform::WebSocketOptions options;
  // There are three outcomes: the first frame, nullopt when the timer fired, or an exception when
  // the connection failed, closed or answered with something other than a JSON object. Judging the
  // frame's type is left to connect().
  options.ping_interval = std::chrono::seconds(20);
  options.max_message = 16 * 1024 * 1024;
  auto sock = co_await platform::open_websocket(server_url_, options);
  out = sock;
  // The socket is published before the relay has accepted it, so connected_ is true while
  // authenticated_ is still false. In that state send() queues its frames and retry_loop() holds
  // back, which keeps the online frame the first message on the wire.
  socket_ = sock;
  connected_ = true;
  authenticated_ = false;
  if (refused_in_a_row_ == 0)
    relay_log()->info("RemoteChannel: connected to {}", server_url_);
  else
    relay_log()->debug("RemoteChannel: connected to {} (attempt {} since the relay last refused)", server_url_,
                       refused_in_a_row_ + 1);
  Json online = Json::object();
  online["type"] = "online";
  online["nodeId"] = account_id_;
  online["token"] = access_token_;
  co_await sock->write(platform::json::dumps(online));

  auto fired = std::make_shared<bool>(false);
  RelayTimerGuard timer{tasks_.spawn("relay-online-wait", relay_hello_timer(clock_, sock, fired))};
  std::optional<std::string> text;
  std::string failure;
  try {
    text = co_await sock->read();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Tested before the other two results because the timer's abort also makes the read fail or end;
  // in the opposite order a timeout would be reported as a connection error.
  if (*fired) co_return std::nullopt;
  if (!failure.empty()) throw std::runtime_error(failure);
  if (!text) throw std::runtime_error("the relay closed the connection");
  auto frame = platform::json::parse(*text);
  if (!frame || !frame->is_object()) throw std::runtime_error("answer to the online frame is not a JSON object");
  co_return *frame;
}

platform::Task<void> RemoteChannel::connect() {
  // Reports its result through connected_ and authenticated_, which receive_loop() reads
  // afterwards. Ordinary failures are logged here and do not reach the caller as exceptions.
  auto log = relay_log();
  if (socket_) {
    // Moved out before the await, so that other tasks running during the close see no socket
    // instead of one that is going away.
    auto old = std::move(socket_);
    co_await old->close();
  }
  connected_ = false;
  authenticated_ = false;
  if (rest_base_.empty()) {
    // Stays offline: the status names the address so the user can fix it.
    if (!address_error_logged_) log->warn("RemoteChannel: {}", address_error_);
    address_error_logged_ = true;
    co_return;
  }
  try {
    // A reconnect within the token's assumed lifetime skips HTTP altogether: a token obtained at
    // 1000 is reused until 4300 (1000 + 3300). After that the refresh token is tried first, and a
    // full login follows if it is missing or refused.
    if (access_token_.empty() || now() >= token_expiry_) {
      bool ok = false;
      if (!refresh_token_.empty()) ok = co_await refresh_access_token();
      if (!ok) ok = co_await authenticate();
      if (!ok) {
        log->warn("RemoteChannel: authentication failed, cannot connect");
        connected_ = false;
        co_return;
      }
    }
    std::shared_ptr<platform::WebSocket> sock;
    auto first = co_await open_and_hello(sock);
    if (!first) {
      log->warn("RemoteChannel: timed out waiting for online_ack");
      drop_connection();
      co_return;
    }
    std::string type = relay_text(*first, "type");
    if (type == "online_ack") {
      authenticated_ = true;
      std::string node = relay_text(*first, "nodeId");
      log->info("RemoteChannel: authenticated successfully, nodeId={}", node.empty() ? account_id_ : node);
    } else if (type == "error" && relay_text(*first, "code") == "AUTH_TOKEN_EXPIRED") {
      log->info("RemoteChannel: token expired, refreshing...");
      // One refresh and one more hello are made on a fresh socket. If the refresh fails, it has
      // already cleared the tokens, so the next attempt by receive_loop() logs in from the start
      // instead of repeating this branch.
      if (!co_await refresh_access_token()) {
        drop_connection();
        co_return;
      }
      if (auto s = std::move(socket_)) co_await s->close();
      auto second = co_await open_and_hello(sock);
      if (second && relay_text(*second, "type") == "online_ack") {
        authenticated_ = true;
        log->info("RemoteChannel: re-authenticated with refreshed token");
      } else {
        log->warn("RemoteChannel: re-auth failed: {}", second ? second->dump() : std::string("no answer"));
        drop_connection();
      }
    } else if (type == "error") {
      log->warn("RemoteChannel: auth error: {}", first->dump());
      drop_connection();
    } else {
      // The socket is kept open but unauthenticated: receive_loop() goes on reading from it, and
      // handle_frame() sets authenticated_ if an online_ack arrives later. Until then outgoing
      // frames are queued.
      log->warn("RemoteChannel: unexpected auth response: {}", first->dump());
    }
  } catch (const std::exception& e) {
    log->warn("RemoteChannel: connection failed: {}", e.what());
    drop_connection();
  }
}

platform::Task<void> RemoteChannel::disconnect() {
  connected_ = false;
  authenticated_ = false;
  if (auto s = std::move(socket_)) co_await s->close();
}

// ---- lifecycle ---------------------------------------------------------------------------

void RemoteChannel::start() {
  // A second call while running does nothing, which prevents two receivers from reading one
  // socket. With no queue path, or when the database cannot be opened, db_ stays null: the channel
  // still runs, but queue_frame() then keeps nothing.
  if (running_) return;
  running_ = true;
  if (!queue_path_.empty()) {
    try {
      platform::fs::create_private_dir(queue_path_.parent_path());
      db_ = platform::sqlite::open_database(queue_path_);
      db_->exec(
          "CREATE TABLE IF NOT EXISTS queued_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "from_agent TEXT NOT NULL, to_agent TEXT NOT NULL, encrypted_content TEXT NOT NULL, "
          "created_at REAL NOT NULL, delivered INTEGER DEFAULT 0)");
    } catch (const std::exception& e) {
      relay_log()->warn("RemoteChannel: cannot open the offline queue: {}", e.what());
      db_.reset();
    }
  }
  tasks_.spawn("relay-receiver", receive_loop());
  tasks_.spawn("relay-heartbeat", heartbeat_loop());
  tasks_.spawn("relay-retry", retry_loop());
}

platform::Task<void> RemoteChannel::stop() {
  // The order matters. running_ goes first so the receiver does not reconnect after the
  // disconnect, and db_ is released last because retry_loop() may use it until the tasks have
  // ended.
  running_ = false;
  co_await disconnect();
  co_await tasks_.stop();
  db_.reset();
}

// ---- receiving ---------------------------------------------------------------------------

// The pause before the next connection after `refused` in a row: 1 s,
// doubling, at most a minute.
static std::chrono::seconds relay_retry_pause(int refused) {
  // One refusal gives 1 s, four give 8 s, six give 32 s, and from seven on the 64 s are capped to
  // 60. The inner limits keep the shift between 0 and 6, so a long outage cannot overflow it.
  return std::chrono::seconds(std::min(60, 1 << std::min(std::max(refused - 1, 0), 6)));
}

platform::Task<void> RemoteChannel::receive_loop() {
  // The clock is held as const but sleep_for needs a mutable one, hence the cast. This loop does
  // the reconnecting for the channel: the other tasks merely clear connected_, and the next pass
  // here acts on it.
  auto& clock = const_cast<platform::Clock&>(relay_clock(clock_));
  while (running_) {
    if (!connected_) {
      co_await connect();
      if (!running_) break;
      // The refusal count is reset by an acknowledged session, not by an open socket; a relay that
      // accepts connections and then drops them therefore still meets growing pauses.
      if (authenticated_) {
        if (refused_in_a_row_ > 0)
          relay_log()->info("RemoteChannel: the relay took the channel after {} refused attempts", refused_in_a_row_);
        refused_in_a_row_ = 0;
      }
      if (!connected_) {
        ++refused_in_a_row_;
        co_await clock.sleep_for(relay_retry_pause(refused_in_a_row_));
        continue;
      }
    }
    // Errors are carried out of the handlers as text because co_await is not allowed inside a
    // catch block, and both the cancellation check and the pause below need it.
    std::string failure;
    try {
      // A local copy keeps the socket object alive during the read, even if another task calls
      // drop_connection() and empties socket_ meanwhile.
      auto sock = socket_;
      if (!sock) throw std::runtime_error("no socket");
      auto text = co_await sock->read();
      if (!text) throw std::runtime_error("connection closed by the relay");
      auto frame = platform::json::parse(*text);
      if (!frame) throw std::runtime_error("frame is not JSON");
      co_await handle_frame(std::move(*frame));
    } catch (const boost::system::system_error& e) {
      failure = e.code().message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Cancelled: the channel is stopping or gone; leave without touching it.
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
    if (!running_) break;
    if (!failure.empty()) {
      // A connection the relay ended before taking it is a refusal too.
      const bool refused = !authenticated_;
      if (!refused || refused_in_a_row_ == 0)
        relay_log()->warn("RemoteChannel recv error: {}", failure);
      else
        relay_log()->debug("RemoteChannel recv error: {}", failure);
      // This clears authenticated_, which is why `refused` was taken beforehand. Losing a session
      // that had been accepted costs a flat 1 s pause; one that was never acknowledged counts as a
      // refusal and waits longer each time.
      drop_connection();
      if (refused) ++refused_in_a_row_;
      co_await clock.sleep_for(refused ? relay_retry_pause(refused_in_a_row_) : std::chrono::seconds(1));
    }
  }
}

platform::Task<void> RemoteChannel::deliver(Message m) {
  // Iterates over a copy, since a callback may suspend and on_message() may then grow the vector,
  // invalidating the iterators. Callbacks run one after another, and one that throws does not keep
  // the message from the rest. The receiver reads no further frame until they have all finished.
  auto callbacks = callbacks_;
  for (auto& cb : callbacks) {
    try {
      co_await cb(m);
    } catch (const std::exception& e) {
      relay_log()->error("RemoteChannel callback error: {}", e.what());
    }
  }
}

platform::Task<void> RemoteChannel::handle_frame(Json frame) {
  auto log = relay_log();
  if (!frame.is_object()) co_return;
  // A frame without a type counts as "text", which matches none of the named branches and so
  // reaches subscribers through the last one.
  std::string type = frame.contains("type") ? relay_text(frame, "type") : std::string("text");
  static const char* const ignored[] = {"heartbeat_ack", "message_echo", "message_ack", "group_message_ack",
                                        "offline_msg_ack", "delivered", "message_recall_ack"};
  for (const char* t : ignored)
    if (type == t) co_return;
  if (type == "online_ack") {
    authenticated_ = true;
  } else if (type == "friends_online") {
    auto f = frame.value("friends", Json::array());
    log->debug("RemoteChannel: friends online: {}", f.is_array() ? f.size() : 0);
  } else if (type == "friend_online" || type == "friend_offline") {
    std::string node = relay_text(frame, "nodeId");
    if (type == "friend_online")
      log->debug("RemoteChannel: friend came online: {}", node.empty() ? "?" : node);
    else
      log->debug("RemoteChannel: friend went offline: {}", node.empty() ? "?" : node);
  } else if (type == "system") {
    std::string text = relay_text(frame, "message");
    if (text.empty()) text = relay_text(frame, "content");
    log->info("RemoteChannel: system message: {}", text);
  } else if (type == "message") {
    std::string from = relay_text(frame, "from");
    std::string own = own_id();
    // Compares with the same id that send() puts in from_agent, so echoes of our own messages are
    // not delivered back as incoming ones.
    if (from == own) {
      log->debug("RemoteChannel: skipping self-sent message echo from={}", from);
      co_return;
    }
    Json data = frame.contains("data") ? frame["data"] : Json();
    Message m;
    // The payload may be the object that send() builds or a bare value. A string is taken as it
    // is, other JSON as its text, and null as empty content; these forms carry no signature or
    // encryption flag.
    if (data.is_object()) {
      m.content = relay_text(data, "content");
      m.encrypted = data.value("encrypted", false) == true;
      m.signature = relay_text(data, "signature");
      // The sender's own type is kept apart because msg_type is overwritten with "direct_message"
      // below, and the signature was made while the message still had the original type.
      m.signed_type = relay_text(data, "type");
      if (m.signed_type.empty()) m.signed_type = "text";
    } else {
      m.content = data.is_string() ? data.get<std::string>() : (data.is_null() ? std::string() : data.dump());
    }
    m.id = relay_text(frame, "msg_id");
    if (m.id.empty()) m.id = relay_text(frame, "id");
    // The last fallback is the id send() places inside data. When data is not an object,
    // relay_text() returns empty and the id is left to fill_defaults().
    if (m.id.empty()) m.id = relay_text(data, "msg_id");
    m.from_agent = from;
    m.to_agent = own;
    if (frame.contains("timestamp") && frame["timestamp"].is_number())
      m.timestamp = frame["timestamp"].get<double>();
    else if (data.is_object() && data.contains("timestamp") && data["timestamp"].is_number())
      m.timestamp = data["timestamp"].get<double>();
    m.msg_type = "direct_message";
    m.fill_defaults(clock_);
    // Content is passed on as it came, possibly still sealed; `encrypted` and `signature` travel
    // with it for the subscriber to act on.
    co_await deliver(std::move(m));
  } else if (type == "group_message") {
    std::string from = relay_text(frame, "fromId");
    if (from.empty()) from = relay_text(frame, "from");
    if (from == own_id()) {
      log->debug("RemoteChannel: skipping self-sent group message echo from={}", from);
      co_return;
    }
    Message m;
    m.id = relay_text(frame, "msg_id");
    if (m.id.empty()) m.id = relay_text(frame, "id");
    m.from_agent = from;
    m.to_agent = relay_text(frame, "toId");
    if (m.to_agent.empty()) m.to_agent = relay_text(frame, "to");
    m.content = relay_text(frame, "content");
    if (frame.contains("timestamp") && frame["timestamp"].is_number()) m.timestamp = frame["timestamp"].get<double>();
    m.encrypted = frame.value("encrypted", false) == true;
    m.signature = relay_text(frame, "signature");
    m.msg_type = "group_message";
    m.fill_defaults(clock_);
    co_await deliver(std::move(m));
  } else if (type == "error") {
    if (relay_text(frame, "code") == "AUTH_TOKEN_EXPIRED" && running_) {
      log->warn("RemoteChannel: token expired during session, reconnecting...");
      // Just the access token is cleared, so connect() tries the cheaper refresh first. Returning
      // normally leaves receive_loop() without a failure text, so it reconnects at once, with no
      // pause.
      access_token_.clear();
      drop_connection();
    }
  } else {
    // Types not handled above are delivered under their own name, so subscribers can support
    // further frame types without a change here.
    Message m;
    m.id = relay_text(frame, "msg_id");
    m.from_agent = relay_text(frame, "from");
    m.to_agent = relay_text(frame, "to");
    m.content = relay_text(frame, "content");
    if (frame.contains("timestamp") && frame["timestamp"].is_number()) m.timestamp = frame["timestamp"].get<double>();
    m.encrypted = frame.value("encrypted", false) == true;
    m.signature = relay_text(frame, "signature");
    m.msg_type = type;
    m.fill_defaults(clock_);
    co_await deliver(std::move(m));
  }
}

// ---- sending -----------------------------------------------------------------------------

platform::Task<bool> RemoteChannel::send_frame_text(const std::string& text) {
  // A missing socket takes the same path as a failed write. True means the write completed, not
  // that the relay or the recipient confirmed it. Queuing is left to the caller, because
  // retry_loop() sends rows that are already stored.
  auto sock = socket_;
  std::string failure;
  try {
    if (!sock) throw std::runtime_error("not connected");
    co_await sock->write(text);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure.empty()) co_return true;
  relay_log()->warn("RemoteChannel: send failed, queuing: {}", failure);
  drop_connection();
  co_return false;
}

void RemoteChannel::queue_frame(const std::string& from, const std::string& to, const std::string& frame_text) {
  if (!db_) return;
  try {
    // The encrypted_content column holds the complete serialised frame, whether its content is
    // sealed or not. A retry can therefore send it unchanged, with the original signature and
    // timestamp.
    SQLite::Statement st(*db_,
                         "INSERT INTO queued_messages (from_agent, to_agent, encrypted_content, created_at, delivered) "
                         "VALUES (?, ?, ?, ?, 0)");
    st.bind(1, from);
    st.bind(2, to);
    st.bind(3, frame_text);
    st.bind(4, now());
    st.exec();
  } catch (const std::exception& e) {
    relay_log()->error("RemoteChannel: cannot queue a message for {}: {}", to, e.what());
  }
}

platform::Task<Message> RemoteChannel::send(std::string to_agent, std::string content,
                                            std::string recipient_x25519_hex, std::string msg_type) {
  Message m = Message::make(own_id(), to_agent, std::move(content), std::move(msg_type), clock_);
  // Signing must come before sealing: the signature is made over the clear content, which
  // m.content no longer holds after encryption.
  sign_message(m, identity_.ed_seed);
  // Either sign is enough: "grp-42" with type "text" becomes a group frame with msgType "text".
  // Group frames are never sealed, even when a recipient key is given.
  bool group = to_agent.starts_with("grp-") || m.msg_type == "group_message";
  std::string clear = m.content;
  if (!group && !recipient_x25519_hex.empty()) {
    try {
      auto it = derived_keys_.find(to_agent);
      if (it == derived_keys_.end()) {
        std::string secret =
            x25519_key_exchange(identity_.x25519_private, deserialize_public_key(recipient_x25519_hex));
        it = derived_keys_.emplace(to_agent, derive_shared_key(secret)).first;
      }
      m.content = encrypt_message(it->second, sealed_payload(m));
      m.encrypted = true;
    } catch (const std::exception& e) {
      relay_log()->warn("RemoteChannel encryption failed: {}", e.what());
      // Gives up instead of falling back to clear text. Nothing has been written or queued at this
      // point, so the caller can repeat the call without sending a duplicate.
      throw std::runtime_error("Message encryption failed (target: " + to_agent + "): " + e.what());
    }
  }
  Json frame = Json::object();
  if (group) {
    frame["type"] = "group_message";
    frame["groupId"] = to_agent;
    frame["content"] = clear;
    frame["msgType"] = m.msg_type == "group_message" ? std::string("text") : m.msg_type;
    frame["timestamp"] = m.timestamp;
  } else {
    frame["type"] = "message";
    frame["to"] = to_agent;
    Json data = Json::object();
    data["type"] = m.msg_type;
    data["content"] = m.content;
    data["timestamp"] = m.timestamp;
    data["msg_id"] = m.id;
    data["signature"] = m.signature;
    data["encrypted"] = m.encrypted;
    frame["data"] = std::move(data);
  }
  std::string text = platform::json::dumps(frame);
  // Frames wait for the relay's acknowledgement of the online frame: sent
  // earlier they would go out under a session the relay has not accepted.
  if (connected_ && authenticated_) {
    if (!co_await send_frame_text(text)) queue_frame(m.from_agent, to_agent, text);
  } else {
    queue_frame(m.from_agent, to_agent, text);
  }
  // The result is the same whether the frame was written or queued, so it is no proof of delivery.
  // For a sealed message, content now holds the encrypted form, not the caller's text.
  co_return m;
}

platform::Task<void> RemoteChannel::heartbeat_loop() {
  auto& clock = const_cast<platform::Clock&>(relay_clock(clock_));
  while (running_) {
    co_await clock.sleep_for(std::chrono::seconds(30));
    // Checks connected_ rather than authenticated_, so a session still waiting for its
    // acknowledgement gets heartbeats too.
    if (!connected_ || !socket_) continue;
    auto sock = socket_;
    bool failed = false;
    try {
      co_await sock->write("{\"type\": \"heartbeat\"}");
    } catch (const std::exception&) {
      failed = true;
    }
    // The receiver may have replaced the socket while the write was suspended. The comparison
    // makes sure a failure on the old socket does not drop the new session.
    if (failed && socket_ == sock) drop_connection();
  }
}

platform::Task<void> RemoteChannel::retry_loop() {
  auto& clock = const_cast<platform::Clock&>(relay_clock(clock_));
  while (running_) {
    co_await clock.sleep_for(std::chrono::seconds(10));
    if (!connected_ || !authenticated_ || !db_) continue;
    // Rows are copied out first so the statement is finished before the first co_await; otherwise
    // a read cursor would stay open while send() adds rows to the same table. Ordering by
    // created_at and then id keeps messages with equal times in insertion order.
    std::vector<std::pair<std::int64_t, std::string>> rows;
    try {
      SQLite::Statement q(*db_,
                          "SELECT id, encrypted_content FROM queued_messages WHERE delivered = 0 "
                          "ORDER BY created_at, id");
      while (q.executeStep()) rows.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString());
    } catch (const std::exception& e) {
      relay_log()->error("RemoteChannel: cannot read the offline queue: {}", e.what());
      continue;
    }
    for (const auto& [id, text] : rows) {
      // Stops at the first failure, since the socket has been dropped. With rows 7, 8 and 9 and a
      // failure at 8, row 7 is marked and 8 and 9 stay for a later pass, in order. Marking follows
      // the write, so a failed update means the frame is sent again rather than lost.
      if (!co_await send_frame_text(text)) break;
      // Handed to the socket: the row stays, marked delivered.
      try {
        SQLite::Statement done(*db_, "UPDATE queued_messages SET delivered = 1 WHERE id = ?");
        done.bind(1, id);
        done.exec();
      } catch (const std::exception& e) {
        relay_log()->error("RemoteChannel: cannot mark a queued row delivered: {}", e.what());
      }
    }
  }
}

}  // namespace corvane::communication
