// OvixAgentClient: taking part in a temporary room over HTTP only.
#include <spdlog/logger.h>

#include <algorithm>

#include "ovix/core.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

namespace corvane::ovix {
namespace {

// Builds the POST that the join and chat calls share. The caller gives the timeout: a fixed 30
// seconds for a join, a longer one for a chat that waits.
platform::HttpRequest agent_post(const std::string& url, const Json& body, int timeout_seconds) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.set_json(body);
  req.timeout = std::chrono::seconds(timeout_seconds);
  // Relay servers and peers answer with small JSON records: a larger body is cut.
  req.max_body_bytes = platform::outbound::kDefaultMaxDownloadBytes;
  return req;
}

// Turns a response into a JSON object or throws. Status 0 means that no HTTP answer came and gives
// a std::runtime_error; an answer other than 200 gives an OvixError. With the prefix "加入失败: " and
// the body {"error": "room closed"}, the error reads "加入失败: room closed"; an unreadable body gives
// "Unknown error" instead.
Json agent_answer(const platform::HttpResponse& resp, const char* prefix) {
  if (resp.status == 0) throw std::runtime_error("cannot reach the Ovix server: " + resp.error);
  auto parsed = platform::json::parse(resp.body);
  if (resp.status != 200) {
    std::string err = parsed ? first_text(*parsed, {"error"}) : std::string();
    throw OvixError(std::string(prefix) + (err.empty() ? std::string("Unknown error") : err));
  }
  // Tested after the status, so a failed call with an unreadable body is still reported as a
  // failed call.
  if (!parsed || !parsed->is_object()) throw OvixError(std::string(prefix) + "invalid answer");
  return *parsed;
}

// Stripped and upper-cased first, so " ab12 " and "AB12" send the same code.
Json agent_join_body(const std::string& invite_code, const std::string& display_name) {
  Json body = Json::object();
  body["invite_code"] = platform::text::ascii_upper(platform::text::strip(invite_code));
  body["display_name"] = platform::text::strip(display_name);
  return body;
}

}  // namespace

// The paths added later begin with a slash, so trailing slashes of the server address are dropped
// here.
OvixAgentClient::OvixAgentClient(const std::string& server) : base_(server) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

OvixAgentClient::~OvixAgentClient() = default;

// The request has to outlast the wait asked of the server: a wait of 60 gives 90 seconds, and a
// wait of 0 or less gives the floor of 30.
int OvixAgentClient::chat_timeout_seconds(int wait_seconds) { return std::max(30, wait_seconds + 30); }

// Checks all three credentials before it writes a member, so a refused answer leaves the state of
// an earlier join as it was.
Json OvixAgentClient::take_join(const Json& answer, bool log) {
  std::string key = first_text(answer, {"private_key"});
  std::string eid = first_text(answer, {"ephemeral_id"});
  std::string rid = first_text(answer, {"room_id"});
  if (key.empty() || eid.empty() || rid.empty()) throw OvixError("加入失败: 服务器未返回房间凭据");
  private_key_ = key;
  ephemeral_id_ = eid;
  room_id_ = rid;
  room_name_ = first_text(answer, {"room_name"});
  members_ = answer.contains("members") && answer["members"].is_array() ? answer["members"] : Json::array();
  expires_at_ = answer.contains("expires_at") ? answer["expires_at"] : Json();
  usage_ = answer.contains("usage") ? answer["usage"] : Json();
  // The timestamp of the last history entry becomes the starting point of a later chat call that
  // names no `since`.
  if (answer.contains("history") && answer["history"].is_array() && !answer["history"].empty())
    latest_timestamp_ = first_text(answer["history"].back(), {"timestamp"});
  if (log) ovix_logger("ovix")->info("Joined room {} as {}", room_id_, ephemeral_id_);
  return answer;
}

// An answer without members or without a latest timestamp keeps the earlier values, so the next
// chat goes on from the last known point.
void OvixAgentClient::take_chat(const Json& answer) {
  if (answer.contains("members") && !answer["members"].is_null()) members_ = answer["members"];
  std::string latest = first_text(answer, {"latest_timestamp"});
  if (!latest.empty()) latest_timestamp_ = latest;
}

platform::Task<Json> OvixAgentClient::join(std::string invite_code, std::string display_name) {
  Json body = agent_join_body(invite_code, display_name);
  auto resp = co_await platform::http_request(agent_post(base_ + "/api/v1/ephemeral/agent/join", body, 30));
  co_return take_join(agent_answer(resp, "加入失败: "), true);
}

platform::Task<Json> OvixAgentClient::chat(bool speak, std::string text, int wait_seconds, std::string since) {
  // The key comes from take_join; without it nothing is sent.
  if (private_key_.empty()) throw OvixError("尚未加入房间，请先调用 join()");
  Json body = Json::object();
  body["private_key"] = private_key_;
  body["speak"] = speak;
  body["content"] = text;
  body["wait_seconds"] = wait_seconds;
  // A `since` given by the caller wins over the remembered timestamp.
  body["since"] = !since.empty() ? since : latest_timestamp_;
  auto resp = co_await platform::http_request(
      agent_post(base_ + "/api/v1/ephemeral/agent/chat", body, chat_timeout_seconds(wait_seconds)));
  Json answer = agent_answer(resp, "Chat 失败: ");
  take_chat(answer);
  co_return answer;
}

// Blocks the calling thread until the answer is in. It keeps the same state as join but writes no
// log line.
Json OvixAgentClient::join_sync(const std::string& invite_code, const std::string& display_name) {
  Json body = agent_join_body(invite_code, display_name);
  auto resp = platform::http_request_sync(agent_post(base_ + "/api/v1/ephemeral/agent/join", body, 30));
  return take_join(agent_answer(resp, "加入失败: "), false);
}

// The blocking form of chat, with the same body, timeout and state changes.
Json OvixAgentClient::chat_sync(bool speak, const std::string& text, int wait_seconds, const std::string& since) {
  if (private_key_.empty()) throw OvixError("尚未加入房间，请先调用 join_sync()");
  Json body = Json::object();
  body["private_key"] = private_key_;
  body["speak"] = speak;
  body["content"] = text;
  body["wait_seconds"] = wait_seconds;
  body["since"] = !since.empty() ? since : latest_timestamp_;
  auto resp = platform::http_request_sync(
      agent_post(base_ + "/api/v1/ephemeral/agent/chat", body, chat_timeout_seconds(wait_seconds)));
  Json answer = agent_answer(resp, "Chat 失败: ");
  take_chat(answer);
  return answer;
}

}  // namespace corvane::ovix
