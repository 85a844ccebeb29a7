// Whether a chat has a model to use, and what a user can do when it has none:
// the one text the start warning, the chat's refusal and the model chain's
// error share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace corvane::core {

// The `llm` section as a chat calls it: the provider, the model and the
// address that provider is reached at, and the key that belongs to it.
struct GlobalModel {
  std::string provider;
  std::string model;
  std::string base_url;
  std::string api_key;  // the provider's own key ("" for a local server that needs none)
};

// The key of `llm` that belongs to `provider`: the Anthropic key for
// Anthropic (the general key when it has none), the general key otherwise.
std::string provider_key(const LLMConfig& llm, const std::string& provider);

// The `llm` section's model when it can answer: an OpenAI-compatible provider
// with a key (provider "custom" also keyless, at an address of its own), Anthropic with either
// key, Zhipu with a key (or ZHIPUAI_API_KEY in `env`), a local Ollama. A
// provider's own address and model fields fill in what the general ones leave
// at their defaults (Ollama's address and model).
std::optional<GlobalModel> global_model(const AppConfig& cfg, const EnvLookup& env = nullptr);

// The model library entry that chats of agents without a model of their own
// use before the `llm` section: the first enabled one marked
// `is_global_fallback`; null when there is none.
const ModelEntry* global_fallback_entry(const AppConfig& cfg);

// True when an agent without a model of its own can chat: the `llm` section
// answers, or the model library has an enabled global fallback.
bool model_configured(const AppConfig& cfg, const EnvLookup& env = nullptr);

// "provider/model" of what a chat without an agent model uses, or "none"
// (nothing is configured).
std::string configured_model_label(const AppConfig& cfg, const EnvLookup& env = nullptr);

// The ways to set a model, one sentence each: the wizard, the environment, the API.
const std::vector<std::string>& model_setup_ways();

// "No model is configured. Set one in any of these ways: ..." on one line.
std::string no_model_message();

// When the `llm` section names a model that cannot answer only for want of a
// key (a key goes only to the address it was stored for, so a change of
// `base_url` drops it), the text that says so and how to give the key;
// nothing otherwise.
std::optional<std::string> missing_key_message(const AppConfig& cfg, const EnvLookup& env = nullptr);

// What a chat without a model answers: the missing key, or no_model_message().
std::string no_model_message(const AppConfig& cfg, const EnvLookup& env = nullptr);

// Whether a chat of an agent without a model of its own has nothing set at
// all: no usable model and no `llm` setting changed from the defaults.
bool nothing_configured(const AppConfig& cfg, const EnvLookup& env = nullptr);

}  // namespace corvane::core
