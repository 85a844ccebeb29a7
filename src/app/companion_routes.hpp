// What the service does for its companion program: the image analysis the
// companion's analyze-image asks for, run with the service's own model and
// keys (its transcription goes to /api/voice-stt), so no key reaches a child.
#pragma once

#include <functional>
#include <memory>

namespace corvane::core {
struct AppConfig;
}
namespace corvane::platform {
class Clock;
}
namespace corvane::web {
class APIServer;
}

namespace corvane::app {

// POST /api/companion/analyze-image {"image": base64, "mime", "prompt"} ->
// {"text", "model"}; 400 for a bad image, 503 without a model that reads
// images, 502 when the model fails.
void install_companion_routes(web::APIServer& server, std::function<std::shared_ptr<core::AppConfig>()> config,
                              platform::Clock* clock);

}  // namespace corvane::app
