#include "ovix/cli/api_server.hpp"

#include <sodium.h>
#include <spdlog/logger.h>

#include <cstdlib>

#include "ovix/core.hpp"
#include "ovix/crypto.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/http_server.hpp"
#include "platform/text.hpp"

namespace corvane::ovix::cli {
namespace {

platform::ServerResponse api_json(const Json& body, int status = 200) {
  return platform::ServerResponse::text(platform::json::dumps(body, -1, false), status,
                                        "application/json; charset=utf-8");
}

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

bool api_token_matches(const std::string& given, const std::string& expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

Json api_public_agent(const OvixAgentRecord& r) {
  Json a = Json::object();
  a["id"] = r.id;
  a["account_id"] = r.account_id;
  a["name"] = r.name;
  a["type"] = r.type;
  a["signing_pub"] = r.signing_pub;
  return a;
}

}  // namespace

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

std::string load_or_create_api_token(const std::filesystem::path& file) {
  if (auto existing = platform::fs::read_file(file)) {
    std::string t = platform::text::strip(*existing);
    if (!t.empty()) {
      std::error_code ec;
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

APIServer::APIServer(OvixCore& client, std::string token) : client_(client), token_(std::move(token)) {}

APIServer::~APIServer() = default;

std::uint16_t APIServer::start(std::uint16_t port) {
  server_ = std::make_unique<platform::HttpServer>(
      platform::loop(), [this](platform::ServerRequest& req) { return handle(req); });
  std::uint16_t bound = server_->listen("127.0.0.1", port);
  server_->start();
  ovix_logger("ovix.server")->info("API server started, listening on port {}", bound);
  return bound;
}

platform::Task<void> APIServer::stop() {
  if (!server_) co_return;
  co_await server_->stop();
  server_.reset();
  ovix_logger("ovix.server")->info("API server stopped");
}

platform::Task<platform::ServerResponse> APIServer::handle(platform::ServerRequest& req) {
  auto log = ovix_logger("ovix.server");
  std::string given = req.header_or("X-API-Token");
  if (given.empty()) {
    std::string auth = req.header_or("Authorization");
    if (auth.starts_with("Bearer ")) given = auth.substr(7);
  }
  if (!api_token_matches(given, token_)) co_return api_error(401, "未授权: 需要 API 令牌");

  const std::string& m = req.method;
  std::string path = req.decoded_path();
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  Json body = Json::object();
  if (m == "POST") {
    bool needs_body = !(path.starts_with("/api/friends/requests/"));
    if (needs_body) {
      auto parsed = platform::json::parse(req.body);
      if (!parsed || !parsed->is_object()) co_return api_error(400, "无效的 JSON");
      body = std::move(*parsed);
    }
  }
  auto text = [&](const char* key) { return first_text(body, {key}); };

  // Client failures answer 500 with their text; the operation is logged by name.
  std::string failure;
  const char* failed_op = nullptr;
  Json answer;
  try {
    if (m == "GET" && path == "/api/status") {
      co_return api_json(client_.get_status());
    } else if (m == "GET" && path == "/api/agents") {
      Json list = Json::array();
      for (const auto& r : client_.db().list_agents()) {
        Json a = api_public_agent(r);
        a["is_current"] = r.is_current == 1;
        a["created_at"] = r.created_at;
        list.push_back(a);
      }
      Json out = Json::object();
      out["agents"] = list;
      co_return api_json(out);
    } else if (m == "POST" && path == "/api/agents") {
      std::string name = text("name");
      if (name.empty()) co_return api_error(400, "缺少 name 参数");
      failed_op = "Failed to create agent: {}";
      std::string type = text("type");
      std::string key = text("public_key");
      OvixAgentRecord rec;
      if (type == "friend" && !key.empty()) {
        rec = co_await client_.create_friend_agent(key, name);
      } else {
        rec = co_await client_.create_my_agent(name);
      }
      answer = api_ok();
      answer["agent"] = api_public_agent(rec);
    } else if (m == "POST" && path == "/api/agents/switch") {
      std::string id = text("agent_id");
      if (id.empty()) co_return api_error(400, "缺少 agent_id");
      if (!client_.db().set_current(id)) co_return api_error(404, "智能体不存在");
      if (auto rec = client_.db().get_agent(id)) client_.set_agent(*rec);
      answer = api_ok();
      answer["agent_id"] = id;
    } else if (m == "GET" && path == "/api/friends") {
      failed_op = "Failed to get friend list: {}";
      answer = Json::object();
      answer["friends"] = co_await client_.list_friends();
    } else if (m == "POST" && path == "/api/friends/request") {
      std::string to = first_text(body, {"to_id", "account_id"});
      if (to.empty()) co_return api_error(400, "缺少 to_id");
      failed_op = "Failed to add friend: {}";
      Json result = co_await client_.add_friend(to, text("message"));
      answer = api_ok();
      answer["result"] = result;
    } else if (m == "GET" && path == "/api/friends/requests") {
      failed_op = "Failed to get friend requests: {}";
      answer = co_await client_.list_friend_requests();
    } else if (m == "POST" && path.starts_with("/api/friends/requests/") &&
               (path.ends_with("/accept") || path.ends_with("/reject"))) {
      bool accept = path.ends_with("/accept");
      std::string id = path.substr(22, path.size() - 22 - 7);
      if (id.empty() || id.find('/') != std::string::npos) co_return api_error(400, "缺少 request_id");
      Json result;
      if (accept) {
        failed_op = "Failed to accept friend request: {}";
        result = co_await client_.accept_friend_request(id);
      } else {
        failed_op = "Failed to reject friend request: {}";
        result = co_await client_.reject_friend_request(id);
      }
      answer = api_ok();
      answer["result"] = result;
    } else if (m == "POST" && path == "/api/chat/send") {
      std::string to = text("to");
      std::string content = text("content");
      if (to.empty() || content.empty()) co_return api_error(400, "缺少 to 或 content");
      failed_op = "Failed to send message: {}";
      co_await client_.send_message(to, content);
      answer = api_ok();
    } else if (m == "POST" && path == "/api/groups/message") {
      std::string group = text("group_id");
      std::string content = text("content");
      if (group.empty() || content.empty()) co_return api_error(400, "缺少 group_id 或 content");
      failed_op = "Failed to send group message: {}";
      co_await client_.send_group_message(group, content);
      answer = api_ok();
    } else if (m == "GET" && path == "/api/groups") {
      failed_op = "Failed to get group list: {}";
      answer = Json::object();
      answer["groups"] = co_await client_.list_groups();
    } else if (m == "POST" && path == "/api/ephemeral/join") {
      std::string code = text("invite_code");
      if (code.empty()) co_return api_error(400, "缺少 invite_code");
      std::string display = text("display_name");
      if (display.empty()) display = "匿名用户";
      failed_op = "Failed to join ephemeral room: {}";
      Json room = co_await client_.join_ephemeral_room(code, display);
      answer = api_ok();
      for (const char* k : {"ephemeral_id", "room_id", "room_name", "expires_at", "members"}) answer[k] = room[k];
    } else {
      co_return api_error(404, "Not Found");
    }
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "unknown error";
  }
  if (!failure.empty()) {
    log->error(fmt::runtime(failed_op ? failed_op : "Request failed: {}"), failure);
    co_return api_error(500, failure);
  }
  co_return api_json(answer);
}

}  // namespace corvane::ovix::cli
