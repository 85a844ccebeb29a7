#include "platform/json_response.hpp"

namespace corvane::platform {

platform::ServerResponse json_response(const Json& body, int status) {
  platform::ServerResponse r;
  r.status = status;
  r.body = platform::json::dumps(body);
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

platform::ServerResponse json_error(std::string message, int status) {
  Json body = Json::object();
  body["error"] = std::move(message);
  return json_response(body, status);
}

}  // namespace corvane::platform
