#pragma once
// Global model settings, the one-off connection test, the shared client's
// token usage and the model library.

#include <functional>
#include <memory>
#include <string>

#include "platform/json.hpp"
#include "platform/outbound_guard.hpp"

namespace corvane::platform {
class Clock;
}
namespace corvane::llm {
class LLMClient;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::admin {

struct ModelsDeps {
  // The shared model client; null (or returning null) when there is none.
  std::function<std::shared_ptr<llm::LLMClient>()> shared_llm;
  // Carries the configuration's model settings onto the shared client.
  std::function<void()> hot_reload_llm;
  platform::Clock* clock = nullptr;  // times the test client; null: the system clock
  // The outbound guard's policy for tests an agent asks for; empty: the configuration's.
  std::function<platform::outbound::Policy()> outbound_policy;
};

void install_models_routes(web::APIServer& server, ModelsDeps& deps);

// The 8x8 opaque red PNG sent by the connection test's image probe.
std::string vision_probe_png();
// The provider a connection test uses when the request names none.
std::string guess_test_provider(const std::string& api_type, const std::string& base_url);

}  // namespace corvane::admin
