/*
 * Answers an image question from the companion with the model the service is configured for. The
 * handler checks the request first, then looks up the configuration and its image model, and
 * builds a client for that single call. Failures it detects leave as web::ClientError, so each
 * later step can rely on the values before it.
 */
#include "app/companion_routes.hpp"

#include "core/config.hpp"
#include "llm/image_model.hpp"
#include "platform/base64.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/handler_toolkit.hpp"

namespace corvane::app {

namespace {

std::shared_ptr<spdlog::logger> companion_routes_log() { return platform::get_logger("corvane.api"); }

constexpr const char* kDefaultImagePrompt =
    "Describe this image in detail: what it shows, any text in it, and anything notable.";

}  // namespace

void install_companion_routes(web::APIServer& server, std::function<std::shared_ptr<core::AppConfig>()> config,
                              platform::Clock* clock) {
  server.set_handler("handle_companion_analyze_image",
                     [config, clock](web::Request& r) -> platform::Task<web::Response> {
    Json body = web::json_body(r);
    std::string mime = web::text_field(body, "mime", "image/png");
    if (!mime.starts_with("image/")) throw web::ClientError(400, "mime must name an image type");
    // Decoded before the configuration is asked for, so a bad image gets 400 even where no model
    // is set up.
    auto bytes = platform::base64::decode(web::required_text(body, "image"));
    if (!bytes || bytes->empty()) throw web::ClientError(400, "image is not valid base64");
    std::string prompt = platform::text::strip(web::text_field(body, "prompt", ""));
    // A prompt of nothing but spaces is empty after the strip and gets the default too.
    if (prompt.empty()) prompt = kDefaultImagePrompt;

    // Asked for on every request, so a configuration replaced at run time is followed.
    auto cfg = config ? config() : nullptr;
    if (!cfg) throw web::ClientError(503, "Image analysis is not available: no configuration");
    auto chosen = llm::image_model(*cfg);
    if (!chosen) throw web::ClientError(503, llm::no_image_model_text(*cfg));
    const std::string label = chosen->label;

    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", prompt}});
    // The image travels inside the message as a data URL: the two bytes "Hi" sent as image/png
    // become "data:image/png;base64,SGk=".
    content.push_back({{"type", "image_url"},
                       {"image_url", {{"url", "data:" + mime + ";base64," + platform::base64::encode(*bytes)}}}});
    // Must be set before the next line moves the settings into the client.
    chosen->settings.max_retries = 1;
    llm::LLMClient client(std::move(chosen->settings), clock);
    std::vector<llm::Message> messages{llm::Message::user(std::move(content))};
    llm::LLMResponse reply = co_await client.chat(std::move(messages));
    if (!reply.success) {
      companion_routes_log()->warn("Image analysis for the companion failed ({}): {}", label, reply.error);
      throw web::ClientError(502, Json{{"error", "Image analysis failed: " + reply.error}, {"model", label}});
    }
    co_return web::json(Json{{"text", platform::text::strip(reply.content)}, {"model", label}});
  });
}

}  // namespace corvane::app
