/*
 * Chooses the model that will read images and gathers its connection settings from the
 * configuration. The globally configured model comes first, then the model library in its stored
 * order, where the first enabled entry that reads images wins. If neither gives a model the result
 * is empty, and no_image_model_text words the reason for the user.
 */
#include "llm/image_model.hpp"

#include <algorithm>

#include "core/model_hint.hpp"

namespace corvane::llm {

bool reads_images(const std::vector<std::string>& modes) {
  return std::find(modes.begin(), modes.end(), "image") != modes.end();
}

std::optional<ImageModel> image_model(const core::AppConfig& cfg) {
  ImageModel out;
  LLMSettings& s = out.settings;
  if (reads_images(cfg.llm.input_modes)) {
    // When global_model gives nothing, the search simply goes on in the library.
    if (auto g = core::global_model(cfg)) {
      s.provider = g->provider;
      s.api_key = g->api_key;
      s.base_url = g->base_url;
      s.model = g->model;
      s.max_tokens = cfg.llm.max_tokens;
      s.temperature = cfg.llm.temperature;
      s.timeout = cfg.llm.timeout;
      out.label = g->provider + "/" + g->model;
      return out;
    }
  }
  for (const auto& m : cfg.models_library) {
    if (!m.enabled || !reads_images(m.input_modes)) continue;
    s.provider = m.provider.empty() ? cfg.llm.provider : m.provider;
    // Needs the provider set just above: an entry without its own key gets the one configured for
    // that provider.
    s.api_key = m.api_key.empty() ? core::provider_key(cfg.llm, s.provider) : m.api_key;
    s.base_url = m.base_url.empty() ? cfg.llm.base_url : m.base_url;
    s.model = m.model.empty() ? m.id : m.model;
    s.max_tokens = m.max_tokens;
    s.temperature = m.temperature;
    s.extra["api_type"] = m.api_type;
    out.label = s.provider + "/" + s.model;
    return out;
  }
  return std::nullopt;
}

std::string no_image_model_text(const core::AppConfig& cfg) {
  const std::string label = core::configured_model_label(cfg);
  const std::string configured =
      label == "none" ? std::string("no model is configured") : "the configured model '" + label + "' does not";
  return "Image analysis needs a model that accepts images: " + configured +
         ", and the model library has no enabled model whose input modes include \"image\". Add one in the model "
         "settings, or use corvane-ai ocr to read the text in the image.";
}

}  // namespace corvane::llm
