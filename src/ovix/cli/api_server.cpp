#include "ovix/cli/api_server.hpp"

#include <sodium.h>
#include <spdlog/logger.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "ovix/core.hpp"
#include "ovix/crypto.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/http_server.hpp"
#include "platform/router.hpp"
#include "platform/text.hpp"

namespace corvane::ovix::cli {
namespace {

platform::ServerResponse api_json(const Json& body, int status = 200) {
  return platform::ServerResponse::text(platform::json::dumps(body, -1, false), status,
                                        "application/json; charset=utf-8");
}

// Errors share one shape, an object with the single key "error", whether a handler refuses the
// input or handle() reports a failure.
platform::ServerResponse api_error(int status, const std::string& text) {
  Json b = Json::object();
  b["error"] = text;
  return api_json(b, status);
}

Json api_ok() {
  Json b = Json::object();
  b["ok"] = true;
  return b;
}

// The sizes are compared first because sodium_memcmp reads the same number of bytes from both
// buffers. Its time does not depend on where the bytes differ. An empty expected token matches
// nothing, so a server built without one refuses every request instead of accepting those that
// send no token.
bool api_token_matches(const std::string& given, const std::string& expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Picks the fields one by one, so a field added to the record later does not reach callers unless
// it is added here too.
Json api_public_agent(const OvixAgentRecord& r) {
  Json a = Json::object();
  a["id"] = r.id;
  a["account_id"] = r.account_id;
  a["name"] = r.name;
  a["type"] = r.type;
  a["signing_pub"] = r.signing_pub;
  return a;
}

// One text field of the body (a function of its own: GCC refuses a
// one-element braced list inside a coroutine).
std::string api_text(const Json& body, const char* key) { return first_text(body, {key}); }

// Routes match the decoded path without trailing "/"; the router decodes
// variables itself, so a "%" of the decoded path is escaped again.
std::string api_route_path(const platform::ServerRequest& req) {
  std::string decoded = req.decoded_path();
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  std::string path;
  path.reserve(decoded.size());
  // Example: a request for ".../a%2525b/accept" arrives here decoded as "a%25b". Escaped again it
  // is "a%2525b", which the router decodes back to "a%25b". Without this step the variable would
  // be decoded twice and end up as "a%b".
  for (char c : decoded) {
    if (c == '%') {
      path += "%25";
    } else {
      path += c;
    }
  }
  return path;
}

// ---- the routes ----------------------------------------------------------------

// A route's handler gets the client, the request's JSON object (empty for
// routes without a body) and the path's variables.
using ApiParams = platform::Router::Params;
using ApiHandler = platform::Task<platform::ServerResponse> (*)(OvixCore&, const Json&, const ApiParams&);

// Handlers keep this signature even where they use neither body nor params, because the route
// table stores them as plain function pointers of one type.
platform::Task<platform::ServerResponse> api_get_status(OvixCore& client, const Json& body, const ApiParams& params) { co_return api_json(client.get_status()); }

platform::Task<platform::ServerResponse> api_list_agents(OvixCore& client, const Json& body, const ApiParams& params) {
  Json list = Json::array();
  for (const auto& r : client.db().list_agents()) {
    Json a = api_public_agent(r);
    a["is_current"] = r.is_current == 1;
    a["created_at"] = r.created_at;
    list.push_back(a);
  }
  Json out = Json::object();
  out["agents"] = list;
  co_return api_json(out);
}

platform::Task<platform::ServerResponse> api_create_agent(OvixCore& client, const Json& body, const ApiParams& params) {
  std::string name = api_text(body, "name");
  if (name.empty()) co_return api_error(400, "缺少 name 参数");
  std::string type = api_text(body, "type");
  std::string key = api_text(body, "public_key");
  OvixAgentRecord rec;
  // Only a request with both the type "friend" and a public key takes this branch; the other one
  // needs nothing but the name.
  if (type == "friend" && !key.empty()) {
    rec = co_await client.create_friend_agent(key, name);
  } else {
    rec = co_await client.create_my_agent(name);
  }
  Json answer = api_ok();
  answer["agent"] = api_public_agent(rec);
  co_return api_json(answer);
}

platform::Task<platform::ServerResponse> api_switch_agent(OvixCore& client, const Json& body, const ApiParams& params) {
  std::string id = api_text(body, "agent_id");
  if (id.empty()) co_return api_error(400, "缺少 agent_id");
  // The stored choice is changed first. When the store refuses the id, the client keeps the agent
  // it is running with.
  if (!client.db().set_current(id)) co_return api_error(404, "智能体不存在");
  if (auto rec = client.db().get_agent(id)) client.set_agent(*rec);
  Json answer = api_ok();
  answer["agent_id"] = id;
  co_return api_json(answer);
}

platform::Task<platform::ServerResponse> api_list_friends(OvixCore& client, const Json& body, const ApiParams& params) {
  Json answer = Json::object();
  answer["friends"] = co_await client.list_friends();
  co_return api_json(answer);
}

platform::Task<platform::ServerResponse> api_request_friend(OvixCore& client, const Json& body, const ApiParams& params) {
  // The target may come under either key, so callers can pass on an "account_id" as the agent list
  // gives it.
  std::string to = first_text(body, {"to_id", "account_id"});
  if (to.empty()) co_return api_error(400, "缺少 to_id");
  Json result = co_await client.add_friend(to, api_text(body, "message"));
  Json answer = api_ok();
  answer["result"] = result;
  co_return api_json(answer);
}

platform::Task<platform::ServerResponse> api_list_friend_requests(OvixCore& client, const Json& body, const ApiParams& params) {
  co_return api_json(co_await client.list_friend_requests());
}

// The id between "/api/friends/requests/" and the action; the route takes any
// text there, so an empty one or one holding "/" is refused here.
std::optional<std::string> api_request_id(const ApiParams& params) {
  std::string id;
  for (const auto& [name, value] : params)
    if (name == "request_id") id = value;
  // Example: "/api/friends/requests/a/b/accept" matches the route with the id "a/b" and gets 400
  // here, not 404. An id sent with "%2F" ends the same way, since the path is decoded before
  // matching.
  if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
  return id;
}

platform::Task<platform::ServerResponse> api_accept_friend_request(OvixCore& client, const Json& body, const ApiParams& params) {
  auto id = api_request_id(params);
  if (!id) co_return api_error(400, "缺少 request_id");
  Json result = co_await client.accept_friend_request(*id);
  Json answer = api_ok();
  answer["result"] = result;
  co_return api_json(answer);
}

platform::Task<platform::ServerResponse> api_reject_friend_request(OvixCore& client, const Json& body, const ApiParams& params) {
  auto id = api_request_id(params);
  if (!id) co_return api_error(400, "缺少 request_id");
  Json result = co_await client.reject_friend_request(*id);
  Json answer = api_ok();
  answer["result"] = result;
  co_return api_json(answer);
}

platform::Task<platform::ServerResponse> api_send_message(OvixCore& client, const Json& body, const ApiParams& params) {
  std::string to = api_text(body, "to");
  std::string content = api_text(body, "content");
  if (to.empty() || content.empty()) co_return api_error(400, "缺少 to 或 content");
  // The send is awaited before the answer is built, so "ok" means the client's call ended without
  // throwing; a failure skips the next line and becomes a 500 in handle().
  co_await client.send_message(to, content);
  co_return api_json(api_ok());
}

platform::Task<platform::ServerResponse> api_send_group_message(OvixCore& client, const Json& body, const ApiParams& params) {
  std::string group = api_text(body, "group_id");
  std::string content = api_text(body, "content");
  if (group.empty() || content.empty()) co_return api_error(400, "缺少 group_id 或 content");
  co_await client.send_group_message(group, content);
  co_return api_json(api_ok());
}

platform::Task<platform::ServerResponse> api_list_groups(OvixCore& client, const Json& body, const ApiParams& params) {
  Json answer = Json::object();
  answer["groups"] = co_await client.list_groups();
  co_return api_json(answer);
}

platform::Task<platform::ServerResponse> api_join_ephemeral_room(OvixCore& client, const Json& body, const ApiParams& params) {
  std::string code = api_text(body, "invite_code");
  if (code.empty()) co_return api_error(400, "缺少 invite_code");
  std::string display = api_text(body, "display_name");
  if (display.empty()) display = "匿名用户";
  Json room = co_await client.join_ephemeral_room(code, display);
  Json answer = api_ok();
  // Only these fields of the client's result are passed on; anything else it holds stays out of
  // the answer.
  for (const char* k : {"ephemeral_id", "room_id", "room_name", "expires_at", "members"}) answer[k] = room[k];
  co_return api_json(answer);
}

// A route of the loopback API. A handler answers refusals itself; an exception
// from the client answers 500 with its text and is logged with `failure`
// ("Request failed: {}" when null).
struct ApiRoute {
  // Compared with the request's method as it stands, so it must be written in upper case.
  const char* method;
  const char* pattern;
  bool json_body;  // the body must be a JSON object (400 otherwise)
  // Used as a format string with the error text as its one argument, so it should hold exactly one
  // "{}".
  const char* failure;
  ApiHandler handler;
};

// The router's route ids are the indexes into this table.
constexpr ApiRoute kApiRoutes[] = {
    {"GET", "/api/status", false, nullptr, &api_get_status},
    {"GET", "/api/agents", false, nullptr, &api_list_agents},
    {"POST", "/api/agents", true, "Failed to create agent: {}", &api_create_agent},
    {"POST", "/api/agents/switch", true, nullptr, &api_switch_agent},
    {"GET", "/api/friends", false, "Failed to get friend list: {}", &api_list_friends},
    {"POST", "/api/friends/request", true, "Failed to add friend: {}", &api_request_friend},
    {"GET", "/api/friends/requests", false, "Failed to get friend requests: {}", &api_list_friend_requests},
    {"POST", "/api/friends/requests/{request_id:(?s:.*)}/accept", false, "Failed to accept friend request: {}",
     &api_accept_friend_request},
    {"POST", "/api/friends/requests/{request_id:(?s:.*)}/reject", false, "Failed to reject friend request: {}",
     &api_reject_friend_request},
    {"POST", "/api/chat/send", true, "Failed to send message: {}", &api_send_message},
    {"POST", "/api/groups/message", true, "Failed to send group message: {}", &api_send_group_message},
    {"GET", "/api/groups", false, "Failed to get group list: {}", &api_list_groups},
    {"POST", "/api/ephemeral/join", true, "Failed to join ephemeral room: {}", &api_join_ephemeral_room},
};

}  // namespace

// Accepts 1 to 65535 from the environment. "0" and "70000" fail the range check, and a number too
// large for int makes stoi throw; each of these ends at the default port, as does an unset or
// empty variable.
std::uint16_t api_port() {
  if (const char* env = std::getenv("OVIX_API_PORT"); env && *env) {
    try {
      int p = std::stoi(env);
      if (p > 0 && p < 65536) return static_cast<std::uint16_t>(p);
    } catch (...) {
      // Not a number: the default port applies.
    }
  }
  return DEFAULT_PORT;
}

std::filesystem::path default_api_token_path() { return expand_user("~/.ovix-sdk/api_token"); }

// Returns the token already in the file, so programs that have read it keep working across
// restarts. A missing file, or one holding only whitespace, leads to a new token being written.
std::string load_or_create_api_token(const std::filesystem::path& file) {
  if (auto existing = platform::fs::read_file(file)) {
    // The file is written with a trailing newline, which must not become part of the token that
    // requests are compared with.
    std::string t = platform::text::strip(*existing);
    if (!t.empty()) {
      std::error_code ec;
      // Narrows the file to its owner on each load, in case its mode was widened meanwhile. Errors
      // go to ec and are ignored, so a failed change does not keep the token from being used.
      std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace, ec);
      return t;
    }
  }
  platform::fs::create_private_dir(file.parent_path());
  std::string token = crypto::random_hex(32);
  platform::fs::write_private_file(file, token + "\n");
  return token;
}

APIServer::APIServer(OvixCore& client, std::string token) : client_(client), token_(std::move(token)) {
  // handle() indexes the table with the id the router returns, so routes must be added here only,
  // once each and in table order.
  for (const ApiRoute& r : kApiRoutes) router_.add(r.method, r.pattern);
}

APIServer::~APIServer() = default;

std::uint16_t APIServer::start(std::uint16_t port) {
  // The callback captures this, so the object must stay alive and in place for as long as server_
  // exists.
  server_ = std::make_unique<platform::HttpServer>(
      platform::loop(), [this](platform::ServerRequest& req) { return handle(req); });
  std::uint16_t bound = server_->listen("127.0.0.1", port);
  server_->start();
  ovix_logger("ovix.server")->info("API server started, listening on port {}", bound);
  return bound;
}

// Does nothing when the server was never started or has already been stopped. The server object is
// released only after its own stop has finished.
platform::Task<void> APIServer::stop() {
  if (!server_) co_return;
  co_await server_->stop();
  server_.reset();
  ovix_logger("ovix.server")->info("API server stopped");
}

platform::Task<platform::ServerResponse> APIServer::handle(platform::ServerRequest& req) {
  // X-API-Token takes precedence: Authorization is read only when it is missing or empty, so a
  // wrong value there is refused even beside a correct bearer token.
  std::string given = req.header_or("X-API-Token");
  if (given.empty()) {
    std::string auth = req.header_or("Authorization");
    if (auth.starts_with("Bearer ")) given = auth.substr(7);
  }
  // Checked before routing, so a caller without the token gets 401 for known and unknown paths
  // alike.
  if (!api_token_matches(given, token_)) co_return api_error(401, "未授权: 需要 API 令牌");

  // Only the method a route names answers: HEAD and other methods are unknown routes here.
  auto res = router_.resolve(req.method, api_route_path(req));
  if (res.kind != platform::Router::Resolution::Kind::Found || router_.method(res.id) != req.method)
    co_return api_error(404, "Not Found");
  const ApiHandler handler = kApiRoutes[res.id].handler;
  const char* failed_op = kApiRoutes[res.id].failure;

  // Routes that take no JSON pass this empty object on, and whatever body was sent is ignored.
  Json body = Json::object();
  if (kApiRoutes[res.id].json_body) {
    auto parsed = platform::json::parse(req.body);
    // Valid JSON that is no object, such as "[1]", is refused too, because the handlers look
    // fields up by key.
    if (!parsed || !parsed->is_object()) co_return api_error(400, "无效的 JSON");
    body = std::move(*parsed);
  }

  // Client failures answer 500 with their text; the operation is logged by name.
  std::string failure;
  try {
    // Awaiting inside the try also catches what the handler throws after it has suspended. It gets
    // body and params by reference, and both live in this coroutine's frame until it has finished.
    co_return co_await handler(client_, body, res.params);
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown error";
  }
  // The format is chosen at run time, hence fmt::runtime. The error text goes in as an argument,
  // so braces in it are not read as placeholders.
  ovix_logger("ovix.server")->error(fmt::runtime(failed_op ? failed_op : "Request failed: {}"), failure);
  co_return api_error(500, failure);
}

}  // namespace corvane::ovix::cli
