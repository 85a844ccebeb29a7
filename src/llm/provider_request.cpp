/*
 * Builds the POST for one model call: the dialect picks the path and headers, then body and time
 * limit are set the same way for all. The JSON overload only serializes and hands over to the text
 * one, so a caller that already holds the text avoids a second dump.
 */
#include "llm/provider_request.hpp"

namespace corvane::llm {

platform::HttpRequest make_provider_request(const ProviderClient& pc, const Json& body, bool stream) {
  return make_provider_request(pc, platform::json::dumps(body), stream);
}

platform::HttpRequest make_provider_request(const ProviderClient& pc, std::string body_text, bool stream) {
  platform::HttpRequest req;
  req.method = "POST";
  switch (pc.dialect) {
    case Dialect::anthropic:
      req.url = join_url(pc.base_url, "v1/messages");
      req.set_header("x-api-key", pc.api_key);
      req.set_header("anthropic-version", kAnthropicVersion);
      req.set_header("anthropic-beta", kAnthropicBeta);
      break;
    case Dialect::ollama:
      req.url = join_url(pc.base_url, "api/chat");
      break;
    default:
      req.url = join_url(pc.base_url, "chat/completions");
      // Without a key no Authorization header is sent, which suits servers that ask for none.
      if (!pc.api_key.empty()) req.set_bearer(pc.api_key);
      break;
  }
  req.body = std::move(body_text);
  req.set_header("Content-Type", "application/json");
  if (stream) {
    req.set_header("Accept", pc.dialect == Dialect::ollama ? "application/x-ndjson" : "text/event-stream");
    // Streams are limited per read instead: a long reply must not hit a total limit.
    req.timeout = std::chrono::milliseconds(0);
  } else {
    req.timeout = std::chrono::seconds(pc.timeout_seconds);
  }
  return req;
}

}  // namespace corvane::llm
