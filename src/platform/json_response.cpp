/*
 * Builds JSON web answers in a chain: an error message is wrapped in an object, the object is
 * dumped to text, and the text becomes a response carrying the status and content type.
 */
#include "platform/json_response.hpp"

namespace corvane::platform {

platform::ServerResponse json_response(const Json& body, int status) {
  return json_text_response(platform::json::dumps(body), status);
}

platform::ServerResponse json_text_response(std::string text, int status) {
  platform::ServerResponse r;
  r.status = status;
  r.body = std::move(text);
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return r;
}

platform::ServerResponse json_error(std::string message, int status) {
  Json body = Json::object();
  body["error"] = std::move(message);
  return json_response(body, status);
}

}  // namespace corvane::platform
