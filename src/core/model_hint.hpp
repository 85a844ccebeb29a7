// What a user can do when no model is configured: the one text the start
// warning, the chat's refusal and the model chain's error share.
#pragma once

#include <string>
#include <vector>

namespace corvane::core {

struct AppConfig;

// True when the configuration names a model a chat can use without an
// agent-specific one: a global key (the environment's included) or an enabled
// entry of the model library.
bool model_configured(const AppConfig& cfg);

// The ways to set a model, one sentence each: the wizard, the environment, the API.
const std::vector<std::string>& model_setup_ways();

// "No model is configured. Set one in any of these ways: ..." on one line.
std::string no_model_message();

}  // namespace corvane::core
