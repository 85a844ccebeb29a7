#include "core/model_hint.hpp"

#include "core/config.hpp"

namespace corvane::core {

const std::vector<std::string>& model_setup_ways() {
  static const std::vector<std::string> ways{
      "run `corvane --setup` (the set-up wizard) and restart",
      "start with the environment variables CORVANE_LLM_API_KEY (or OPENAI_API_KEY), CORVANE_LLM_MODEL and "
      "CORVANE_LLM_BASE_URL set",
      "send PUT /api/llm with {\"provider\", \"api_key\", \"base_url\", \"model\"} to this server (no restart)",
  };
  return ways;
}

bool model_configured(const AppConfig& cfg) {
  if (!cfg.llm.api_key.empty()) return true;
  for (const auto& m : cfg.models_library)
    if (m.enabled) return true;
  return false;
}

std::string no_model_message() {
  std::string out = "No model is configured. Set one in any of these ways: ";
  const auto& ways = model_setup_ways();
  for (std::size_t i = 0; i < ways.size(); ++i) out += (i ? "; or " : "") + ways[i];
  return out + ".";
}

}  // namespace corvane::core
