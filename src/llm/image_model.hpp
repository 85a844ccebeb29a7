// The model that looks at images for the companion's image analysis: the
// configured model when it reads images, else the first enabled library model
// that does. The service runs it with its own keys; the companion asks the
// service, and reads the configuration itself only when no service runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "llm/llm_client.hpp"

namespace corvane::llm {

struct ImageModel {
  LLMSettings settings;
  std::string label;  // "provider/model"
};

// Whether a model with these input modes takes pictures (they hold "image").
bool reads_images(const std::vector<std::string>& modes);

std::optional<ImageModel> image_model(const core::AppConfig& cfg);

// Why there is none, naming the configured model.
std::string no_image_model_text(const core::AppConfig& cfg);

}  // namespace corvane::llm
