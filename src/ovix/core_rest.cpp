// OvixCore's REST half: the request layer, identities, login and lists.
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ovix/core.hpp"
#include "ovix/crypto.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server_util.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::ovix {
namespace {

// "%(levelname)s" of the root output: INFO, WARNING, ...
class RestLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // The formatter's `%*` flag prints the name from platform::level_name in place of spdlog's own
  // level text, so lines written here match the root output.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto name = platform::level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // A pattern_formatter clones its custom flags when it is itself cloned, which spdlog does when
  // one formatter is handed to several sinks.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<RestLevelFlag>(); }
};

std::string rest_body_text(const Json& v) { return platform::json::dumps(v, -1, false); }

}  // namespace

std::string default_server() {
  if (const char* env = std::getenv("OVIX_SERVER_URL"); env && *env) {
    std::string s = env;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return "https://relay.ovix.chat";
}

// Returns the logger registered under this name, creating it on first use. The choice of sinks is
// made once, at creation: a logger made before the root logger exists keeps writing to stderr
// afterwards.
std::shared_ptr<spdlog::logger> ovix_logger(const std::string& name) {
  // No owner needed: it only makes spdlog's own registry's look-up-then-register one step.
  static std::mutex mu;
  // spdlog::register_logger throws on a name that is already taken, so the lookup and the
  // registration must stay under one lock.
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get(name)) return existing;
  std::shared_ptr<spdlog::logger> logger;
  if (auto root = platform::root_logger()) {
    // The application already owns the root output: write through its sinks.
    logger = std::make_shared<spdlog::logger>(name, root->sinks().begin(), root->sinks().end());
  } else {
    // No owner needed: a stderr sink with a fixed format, shared by the loggers it names.
    static auto sink = [] {
      auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
      auto f = std::make_unique<spdlog::pattern_formatter>();
      // A warning from the logger "ovix" comes out as "12:30:05 [ovix] WARNING: text".
      f->add_flag<RestLevelFlag>('*').set_pattern("%H:%M:%S [%n] %*: %v");
      s->set_formatter(std::move(f));
      return s;
    }();
    logger = std::make_shared<spdlog::logger>(name, sink);
  }
  // The level belongs to the logger and not to its sinks, so debug messages are dropped here even
  // when the root logger lets them through.
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

// Encodes one path segment or query value. A slash is not in the list of kept characters, so "a/b"
// becomes "a%2Fb" and an id cannot add a segment to the path.
std::string quote_segment(std::string_view text) { return platform::http::percent_encode(text, "_.-~"); }

OvixCore::OvixCore(const std::string& db_path, const std::string& server, platform::Clock* clock)
    : server_(server), clock_(clock ? clock : &platform::system_clock()) {
  while (!server_.empty() && server_.back() == '/') server_.pop_back();
  db_ = std::make_unique<Database>(db_path);
  log_ = ovix_logger("ovix");
}


// The identity chosen in memory wins over the stored one. The closed check comes second, so a
// chosen identity stays readable after close(), while without one the answer is empty instead of a
// query on a closed database.
std::optional<OvixAgentRecord> OvixCore::current_agent() {
  if (agent_) return agent_;
  if (db_->closed()) return std::nullopt;
  return db_->get_agent();
}

// Changes the identity in memory only: nothing is written to the database, and the tokens already
// held are left as they are.
void OvixCore::set_agent(OvixAgentRecord record) { agent_ = std::move(record); }

Json OvixCore::get_status() {
  Json st = Json::object();
  st["connected"] = is_connected();
  auto agent = current_agent();
  st["agent"] = agent ? agent->to_json(false) : Json(nullptr);
  if (ephemeral_) {
    // The token is removed from a copy, because the status is handed out while ephemeral_ must
    // keep its own.
    Json e = *ephemeral_;
    e.erase("token");
    st["ephemeral"] = e;
  } else {
    st["ephemeral"] = nullptr;
  }
  st["server"] = server_;
  return st;
}

// ---- request layer ------------------------------------------------------------

platform::Task<Json> OvixCore::send_json_request(std::string method, std::string path, std::optional<Json> body,
                                                 bool with_token, int* status_out, std::string* raw_out) {
  // One exchange without retry. An HTTP error status is not thrown but left in status_out for the
  // caller to judge. Both output pointers are written after the suspension, so they must stay
  // valid until the task has finished.
  platform::HttpRequest req;
  req.method = method;
  req.url = server_ + path;
  // Relay servers and peers answer with small JSON records: a larger body is cut.
  req.max_body_bytes = platform::outbound::kDefaultMaxDownloadBytes;
  if (body) {
    req.body = platform::json::dumps(*body, -1, false);
    req.set_header("Content-Type", "application/json");
  }
  if (with_token && access_token_) req.set_bearer(*access_token_);
  auto resp = co_await platform::http_request(std::move(req));
  // Status 0 means that no HTTP answer arrived. This is a plain runtime_error and not an
  // OvixError, so handlers below that catch only OvixError let it through, among them the
  // fallbacks to stored lists.
  if (resp.status == 0) throw std::runtime_error("cannot reach the Ovix server: " + resp.error);
  *status_out = resp.status;
  *raw_out = resp.body;
  auto parsed = platform::json::parse(resp.body);
  // A body that does not parse gives a null value, the same as a body holding the JSON word null.
  // Callers that must tell them apart parse the raw text again.
  co_return parsed ? *parsed : Json();
}

// Sends with the current token, and on a 401 refreshes it and repeats the request once. Returns
// the decoded body of an answer below 400; an HTTP error that remains is thrown as OvixError.
platform::Task<Json> OvixCore::http_request(std::string method, std::string path, std::optional<Json> body,
                                            bool retry_on_401) {
  int status = 0;
  std::string raw;
  // Copied before the first suspension, since another task may replace access_token_ while this
  // request is under way.
  std::string sent_token = access_token_.value_or("");
  Json decoded = co_await send_json_request(method, path, body, true, &status, &raw);
  bool is_json = platform::json::parse(raw).has_value();

  if (status == 401 && retry_on_401 && refresh_token_) {
    bool refreshed = true;
    try {
      // Requests that met the same expired token share one refresh: whoever
      // comes second finds the token already replaced.
      auto guard = co_await refresh_mutex_.scoped_lock();
      // Say two requests both went out with token A. The first to get the lock refreshes it to B;
      // the second then sees B, which differs from the A it sent, and goes straight to its retry.
      // A second refresh would spend the refresh token again for nothing.
      if (access_token_.value_or("") == sent_token) co_await refresh_auth();
    } catch (const std::exception& e) {
      refreshed = false;
      log_->warn("Token refresh failed: {}", e.what());
    }
    // The retry waits until the handler is left, because co_await is not allowed inside a catch
    // block. Leaving the try block has also released the refresh lock by then.
    std::optional<Json> again;
    if (refreshed) {
      try {
        // Passing false limits the recursion to one level: a second 401 is thrown as an error
        // instead of starting another refresh.
        again = co_await http_request(method, path, body, false);
      } catch (const std::exception&) {
        again.reset();
      }
    }
    if (!again) throw OvixError("HTTP 401: Token 已过期且刷新失败，请重新登录");
    co_return std::move(*again);
  }

  if (!is_json) {
    if (status >= 400)
      throw OvixError("HTTP " + std::to_string(status) + ": " + platform::text::truncate(raw, 200));
    // A successful answer that is not JSON is still a success. The text "OK" with status 200 is
    // returned as {"raw": "OK"}, so callers get an object in this case too.
    Json r = Json::object();
    r["raw"] = raw;
    co_return r;
  }
  if (status >= 400) throw OvixError("HTTP " + std::to_string(status) + ": " + rest_body_text(decoded));
  co_return decoded;
}

platform::Task<Json> OvixCore::http_get(std::string path, bool retry_on_401) {
  std::optional<Json> none;
  co_return co_await http_request("GET", std::move(path), none, retry_on_401);
}

platform::Task<Json> OvixCore::http_post(std::string path, Json body, bool retry_on_401) {
  std::optional<Json> b(std::move(body));
  co_return co_await http_request("POST", std::move(path), b, retry_on_401);
}

platform::Task<Json> OvixCore::http_put(std::string path, Json body, bool retry_on_401) {
  std::optional<Json> b(std::move(body));
  co_return co_await http_request("PUT", std::move(path), b, retry_on_401);
}

platform::Task<Json> OvixCore::http_delete(std::string path, bool retry_on_401) {
  std::optional<Json> none;
  co_return co_await http_request("DELETE", std::move(path), none, retry_on_401);
}

// ---- identities and login -----------------------------------------------------------

platform::Task<OvixAgentRecord> OvixCore::create_my_agent(std::string name) {
  // Two separate key pairs are made: the signing pair proves the identity to the server, and its
  // public half is what gets registered. The exchange pair is only stored here.
  auto [signing_pub, signing_sec] = crypto::generate_signing_keypair();
  auto [exchange_pub, exchange_sec] = crypto::generate_exchange_keypair();

  std::string account_id;
  std::optional<Json> registered;
  std::string register_error;
  try {
    Json body = Json::object();
    body["public_key"] = signing_pub;
    body["agent_name"] = name;
    registered = co_await http_post("/api/v1/auth/register/ai", body);
  } catch (const OvixError& e) {
    // Only the text is kept here, because the lookup that follows needs co_await and so cannot run
    // inside the handler.
    register_error = e.what();
  }
  if (registered) {
    const Json& r = *registered;
    // The id nested under "account" is preferred, and the top-level names are tried only when it
    // gave nothing.
    if (r.contains("account") && r["account"].is_object()) account_id = first_text(r["account"], {"id"});
    if (account_id.empty()) account_id = first_text(r, {"account_id", "accountId", "id"});
  } else {
    log_->warn("Registration failed ({}), looking the key up", register_error);
    Json found = co_await http_get("/api/v1/accounts/lookup?public_key=" + quote_segment(signing_pub));
    if (found.contains("account") && found["account"].is_object()) account_id = first_text(found["account"], {"id"});
    if (account_id.empty()) account_id = first_text(found, {"account_id", "accountId"});
  }

  // Saved before any login attempt: the private keys exist only in these local variables until
  // now, and a failed login must not lose them.
  db_->save_agent(account_id, name, "my", signing_pub, signing_sec, exchange_pub, exchange_sec);
  // login() reads the identity through current_agent(), so the new one has to be in place before
  // it is called below.
  agent_ = db_->get_agent(account_id);

  // Only a registration answer can carry tokens. After the lookup path the text is empty, and the
  // token is earned through the challenge in login().
  std::string token = registered ? first_text(*registered, {"access_token", "accessToken"}) : std::string();
  if (!token.empty()) {
    access_token_ = token;
    std::string refresh = first_text(*registered, {"refresh_token", "refreshToken"});
    // A missing refresh token clears the old one, which may belong to the identity that was
    // current before.
    refresh_token_ = refresh.empty() ? std::nullopt : std::optional<std::string>(refresh);
  } else {
    try {
      co_await login();
    } catch (const AuthError& e) {
      // An AuthError does not undo the creation: the stored agent is still returned, and login()
      // can be called again later.
      log_->warn("Login after registration failed: {}", e.what());
    }
  }
  log_->info("Created agent {} ({})", name, account_id);
  co_return *agent_;
}

platform::Task<OvixAgentRecord> OvixCore::create_friend_agent(std::string public_key, std::string name) {
  // A friend identity stands for an existing account: without the server's
  // answer there is no account id to store it under, so the lookup's failure
  // is the operation's failure.
  Json found = co_await http_get("/api/v1/accounts/lookup?public_key=" + quote_segment(public_key));
  std::string account_id = first_text(found, {"account_id", "accountId"});
  if (account_id.empty()) throw OvixError("未找到该公钥对应的账户");
  if (name.empty()) name = first_text(found, {"name", "agent_name"});
  // Rows are keyed by account id: a friend row would replace an own identity
  // of the same account and destroy its private keys.
  if (auto existing = db_->get_agent(account_id); existing && existing->type == "my")
    throw OvixError("该账户已是本地的我的智能体，不能再创建为好友智能体: " + account_id);
  // A friend is stored with its public signing key alone. It also becomes the current identity,
  // and login() refuses it by its type.
  db_->save_agent(account_id, name, "friend", public_key, std::nullopt, std::nullopt, std::nullopt);
  agent_ = db_->get_agent(account_id);
  co_return *agent_;
}

// Logs in by challenge and answer: the server sends a text, it is signed with the private key, and
// the signature goes back with the public key. The private key itself is never put in a request.
// Both tokens are replaced only after the whole exchange has succeeded.
platform::Task<std::string> OvixCore::login() {
  auto agent = current_agent();
  if (!agent) throw AuthError("没有可用的智能体，请先创建");
  if (agent->type != "my") throw AuthError("好友智能体无法登录，仅我的智能体支持挑战-应答认证");
  if (!agent->signing_sec || agent->signing_sec->empty()) throw AuthError("缺少签名私钥，无法完成认证");

  std::string challenge;
  std::string failure;
  try {
    Json body = Json::object();
    body["public_key"] = agent->signing_pub;
    Json answer = co_await http_post("/api/v1/auth/challenge", body);
    challenge = first_text(answer, {"challenge"});
  } catch (const OvixError& e) {
    failure = std::string("获取挑战失败: ") + e.what();
  }
  if (!failure.empty()) throw AuthError(failure);
  if (challenge.empty()) throw AuthError("服务器返回空挑战");

  std::string signature = crypto::sign(challenge, *agent->signing_sec);
  Json answer;
  try {
    Json body = Json::object();
    body["public_key"] = agent->signing_pub;
    body["signature"] = signature;
    // The challenge is sent back next to its signature, exactly as it was signed.
    body["challenge"] = challenge;
    answer = co_await http_post("/api/v1/auth/login/agent", body);
  } catch (const OvixError& e) {
    failure = std::string("登录失败: ") + e.what();
  }
  if (!failure.empty()) throw AuthError(failure);
  std::string token = first_text(answer, {"access_token", "accessToken"});
  if (token.empty()) throw AuthError("登录响应中未包含 access_token");
  access_token_ = token;
  std::string refresh = first_text(answer, {"refresh_token", "refreshToken"});
  // A login starts afresh, so an answer without a refresh token drops the old one, whereas
  // refresh_auth() keeps it.
  refresh_token_ = refresh.empty() ? std::nullopt : std::optional<std::string>(refresh);
  log_->info("Logged in as {}", agent->account_id);
  co_return token;
}

// Trades the refresh token for a new access token and throws AuthError when the server declines or
// answers without JSON.
platform::Task<void> OvixCore::refresh_auth() {
  if (!refresh_token_) throw AuthError("没有 refresh_token，请重新登录");
  Json body = Json::object();
  body["refresh_token"] = *refresh_token_;
  int status = 0;
  std::string raw;
  std::optional<Json> b(std::move(body));
  // Goes to the single exchange directly. http_request() calls this while holding refresh_mutex_,
  // and a 401 handled there again would wait for the lock its own caller holds. The access token
  // is left out, as it is the one being replaced.
  Json answer = co_await send_json_request("POST", "/api/v1/auth/refresh", b, false, &status, &raw);
  if (!platform::json::parse(raw)) throw AuthError("刷新令牌失败: invalid JSON answer: " + platform::text::truncate(raw, 200));
  if (status >= 400) throw AuthError("刷新令牌失败: " + rest_body_text(answer));
  std::string token = first_text(answer, {"access_token", "accessToken"});
  access_token_ = token.empty() ? std::nullopt : std::optional<std::string>(token);
  std::string refresh = first_text(answer, {"refresh_token", "refreshToken"});
  // A server may renew the access token alone; the refresh token in hand then stays in use.
  if (!refresh.empty()) refresh_token_ = refresh;
}

// ---- files --------------------------------------------------------------------

platform::Task<Json> OvixCore::upload_file(std::string local_path, std::string file_name) {
  std::error_code ec;
  // The error_code form does not throw: a path that cannot be examined counts as missing.
  if (!std::filesystem::exists(local_path, ec)) throw OvixError("文件不存在: " + local_path);
  if (file_name.empty()) file_name = std::filesystem::path(local_path).filename().string();
  // The whole file is held in memory, since the upload may have to be sent twice.
  std::string content;
  {
    std::ifstream in(local_path, std::ios::binary);
    if (!in) throw OvixError("文件不存在: " + local_path);
    std::ostringstream ss;
    ss << in.rdbuf();
    content = ss.str();
  }
  // Each call builds a fresh request and reads access_token_ at that moment, so the repeat after a
  // refresh carries the new token. The content is copied, not moved, to remain available for that
  // second call.
  auto make_request = [&]() {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = server_ + "/api/v1/chat/upload";
    platform::MultipartPart part;
    part.name = "file";
    part.filename = file_name;
    part.content_type = "application/octet-stream";
    part.data = content;
    req.multipart.push_back(std::move(part));
    if (access_token_) req.set_bearer(*access_token_);
    return req;
  };
  auto resp = co_await platform::http_request(make_request());
  if (resp.status == 0) throw std::runtime_error("cannot reach the Ovix server: " + resp.error);
  std::optional<Json> answer;
  if (resp.status == 401 && refresh_token_) {
    std::string failure;
    bool ovix_failure = false;
    try {
      co_await refresh_auth();
      auto again = co_await platform::http_request(make_request());
      if (again.status == 0) throw std::runtime_error(again.error);
      auto parsed = platform::json::parse(again.body);
      if (!parsed) throw std::runtime_error("invalid JSON answer: " + platform::text::truncate(again.body, 200));
      if (again.status >= 400) throw OvixError("文件上传失败（重试后）: " + rest_body_text(*parsed));
      answer = *parsed;
    } catch (const OvixError& e) {
      // An OvixError already has its full wording and passes on unchanged; the handler below adds
      // the context that other failures lack.
      failure = e.what();
      ovix_failure = true;
    } catch (const std::exception& e) {
      failure = std::string("文件上传失败（刷新 token 后重试）: ") + e.what();
    }
    if (ovix_failure) throw OvixError(failure);
    if (!failure.empty()) throw OvixError(failure);
  } else {
    auto parsed = platform::json::parse(resp.body);
    if (!parsed)
      throw OvixError("文件上传失败: HTTP " + std::to_string(resp.status) + ": " +
                      platform::text::truncate(resp.body, 200));
    if (resp.status >= 400) throw OvixError("文件上传失败: " + rest_body_text(*parsed));
    answer = *parsed;
  }
  // JSON that is not an object, such as a list, is replaced by an empty object so that the keys
  // below can be set.
  Json result = answer->is_object() ? *answer : Json::object();
  auto full = [&](const char* key) {
    std::string u = first_text(result, {key});
    if (!u.empty() && !u.starts_with("http://") && !u.starts_with("https://")) return server_ + u;
    return u;
  };
  result["full_url"] = full("url");
  result["full_thumb_url"] = full("thumbUrl");
  log_->info("Uploaded {} ({} bytes)", file_name, content.size());
  co_return result;
}

// ---- friends, numbers, groups ---------------------------------------------------------

platform::Task<Json> OvixCore::add_friend(std::string account_id, std::string message) {
  Json body = Json::object();
  body["to_id"] = account_id;
  if (!message.empty()) body["message"] = message;
  co_return co_await http_post("/api/v1/friends/request", body);
}

// The server's list is preferred and refreshes the stored copy; an OvixError falls back to that
// copy. Without a current identity nothing is stored, and the fallback is an empty list.
platform::Task<Json> OvixCore::list_friends() {
  std::optional<Json> listed;
  try {
    Json answer = co_await http_get("/api/v1/friends");
    Json list = Json::array();
    for (const char* key : {"friends", "data"}) {
      // An empty list does not end the search: with "friends" empty and "data" holding two
      // entries, the two entries are taken.
      if (answer.is_object() && answer.contains(key) && answer[key].is_array() && !answer[key].empty()) {
        list = answer[key];
        break;
      }
    }
    // Set even when the list is empty, so that having no friends is not mistaken for a failed
    // request and answered from the stored copy.
    listed = list;
  } catch (const OvixError& e) {
    log_->warn("Friend list from the server failed, using the stored copy: {}", e.what());
  }
  auto agent = current_agent();
  if (listed) {
    if (agent) db_->sync_friends(agent->account_id, *listed);
    co_return *listed;
  }
  co_return agent ? db_->get_friends(agent->account_id) : Json::array();
}

platform::Task<Json> OvixCore::accept_friend_request(std::string request_id) {
  Json body = Json::object();
  body["request_id"] = request_id;
  co_return co_await http_post("/api/v1/friends/requests/" + quote_segment(request_id) + "/accept", body);
}

platform::Task<Json> OvixCore::list_friend_requests() { co_return co_await http_get("/api/v1/friends/requests"); }

platform::Task<Json> OvixCore::reject_friend_request(std::string request_id) {
  co_return co_await http_post("/api/v1/friends/requests/" + quote_segment(request_id) + "/reject", Json::object());
}

platform::Task<Json> OvixCore::delete_friend(std::string friend_id) {
  co_return co_await http_delete("/api/v1/friends/" + quote_segment(friend_id));
}

platform::Task<Json> OvixCore::resolve_temp_number(std::string number) {
  co_return co_await http_get("/api/v1/temp-number/" + quote_segment(number));
}

// Tries one address and turns to a second when the server answers that the method is not allowed
// there.
platform::Task<Json> OvixCore::request_temp_number() {
  std::optional<Json> answer;
  try {
    answer = co_await http_post("/api/v1/temp-number", Json::object());
  } catch (const OvixError& e) {
    // The status is looked up in the message, which http_request() begins with "HTTP 405". Errors
    // without that number are passed on.
    if (std::string(e.what()).find("405") == std::string::npos) throw;
  }
  if (answer) co_return std::move(*answer);
  // Reached only after such a refusal, and placed outside the handler because co_await cannot be
  // used in it.
  co_return co_await http_post("/api/v1/temp-number/request", Json::object());
}

// Follows the same path as list_friends(): a server list, even an empty one, is synced to the
// current identity, and an OvixError leads to the stored groups.
platform::Task<Json> OvixCore::list_groups() {
  std::optional<Json> listed;
  try {
    Json answer = co_await http_get("/api/v1/groups");
    Json list = Json::array();
    for (const char* key : {"groups", "data"}) {
      if (answer.is_object() && answer.contains(key) && answer[key].is_array() && !answer[key].empty()) {
        list = answer[key];
        break;
      }
    }
    listed = list;
  } catch (const OvixError& e) {
    log_->warn("Group list from the server failed, using the stored copy: {}", e.what());
  }
  auto agent = current_agent();
  if (listed) {
    if (agent) db_->sync_groups(agent->account_id, *listed);
    co_return *listed;
  }
  co_return agent ? db_->get_groups(agent->account_id) : Json::array();
}

platform::Task<Json> OvixCore::create_group(std::string name, std::string description) {
  Json body = Json::object();
  body["name"] = name;
  body["description"] = description;
  co_return co_await http_post("/api/v1/groups", body);
}

// The order matters. Sessions end first and the remaining tasks next, since frame handling and
// callbacks may still read the identity from the database. Only when they have stopped is the
// database closed.
platform::Task<void> OvixCore::close() {
  co_await disconnect();
  co_await tasks_.stop();
  db_->close();
  log_->info("Client closed");
}

}  // namespace corvane::ovix
