#pragma once
// The HTTP request of one provider call: endpoint path, authentication and
// version headers of the dialect, JSON body, time limits.

#include "llm/llm_client.hpp"
#include "platform/http_client.hpp"

namespace corvane::llm {

// Non-streamed requests get the provider's whole-call limit; streamed ones
// none (the stream reader limits each read instead).
platform::HttpRequest make_provider_request(const ProviderClient& pc, const Json& body, bool stream);
// The same with the body's JSON text already written.
platform::HttpRequest make_provider_request(const ProviderClient& pc, std::string body_text, bool stream);

}  // namespace corvane::llm
