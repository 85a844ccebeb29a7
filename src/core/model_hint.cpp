/*
 * Decides which model a chat without one of its own would use, and words the advice for when there
 * is none. global_model judges the `llm` section by provider and global_fallback_entry searches
 * the model library; model_configured accepts either. The message functions build on that result
 * and tell a section that lacks only its key from one left at its defaults. Nothing here contacts
 * a provider, so "configured" means that the settings suffice, not that the model answers.
 */
#include "core/model_hint.hpp"

#include "core/version.hpp"

namespace corvane::core {

namespace {

bool openai_default_address(const std::string& url) {
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  // kDefaultOpenAIBaseUrl must be written without a trailing slash, or the trimmed address could
  // not equal it.
  return u.empty() || u == kDefaultOpenAIBaseUrl;
}

}  // namespace

const std::vector<std::string>& model_setup_ways() {
  // Built once on the first call, so callers may keep the reference.
  static const std::vector<std::string> ways{
      "run `" + program_command() + " --setup` (the set-up wizard) and restart",
      "start with the environment variables CORVANE_LLM_API_KEY (or OPENAI_API_KEY), CORVANE_LLM_MODEL and "
      "CORVANE_LLM_BASE_URL set",
      "send PUT /api/llm with {\"provider\", \"api_key\", \"base_url\", \"model\"} to this server (no restart; "
      "for an OpenAI-compatible server that takes no key, the provider \"custom\" with its base_url)",
  };
  return ways;
}

std::string provider_key(const LLMConfig& llm, const std::string& provider) {
  if (provider == "anthropic" && !llm.anthropic_api_key.empty()) return llm.anthropic_api_key;
  return llm.api_key;
}

std::optional<GlobalModel> global_model(const AppConfig& cfg, const EnvLookup& env) {
  const LLMConfig& llm = cfg.llm;
  GlobalModel g;
  g.provider = llm.provider;
  g.model = llm.model;
  g.base_url = llm.base_url;
  g.api_key = provider_key(llm, llm.provider);
  if (llm.provider == "ollama") {
    // A local server needs no key; its own fields count where the general
    // ones were left at the OpenAI defaults (the environment sets only them).
    if (openai_default_address(g.base_url)) g.base_url = llm.ollama_base_url.empty() ? kDefaultOllamaBaseUrl : llm.ollama_base_url;
    // A general model equal to the default counts as not set, so ollama_model replaces it; any
    // other name wins over ollama_model.
    if ((g.model.empty() || g.model == LLMConfig{}.model) && !llm.ollama_model.empty()) g.model = llm.ollama_model;
    return g;
  }
  if (llm.provider == "anthropic") {
    if (g.api_key.empty()) return std::nullopt;
    return g;
  }
  if (llm.provider == "zhipu") {
    if (!g.api_key.empty()) return g;
    // An empty `env` means the process environment. A key found there is not copied, so g.api_key
    // stays "" in the result.
    const EnvLookup lookup = env ? env : process_env();
    auto from_env = lookup("ZHIPUAI_API_KEY");
    if (from_env && !from_env->empty()) return g;  // the client reads it itself
    return std::nullopt;
  }
  // OpenAI-compatible: a key; only a custom server of its own may take none.
  if (!g.api_key.empty() || (llm.provider == "custom" && !openai_default_address(g.base_url))) return g;
  return std::nullopt;
}

// The pointer leads into cfg.models_library: it must not outlive `cfg` or a change of that vector.
// With several marked entries the first enabled one wins.
const ModelEntry* global_fallback_entry(const AppConfig& cfg) {
  for (const auto& m : cfg.models_library)
    if (m.enabled && m.is_global_fallback) return &m;
  return nullptr;
}

bool model_configured(const AppConfig& cfg, const EnvLookup& env) {
  if (global_model(cfg, env)) return true;
  return global_fallback_entry(cfg) != nullptr;
}

// The library entry comes before the `llm` section, the order in which a chat picks them. An entry
// with no provider and no model, id "m1", under an `llm` provider "openai" is labelled
// "openai/m1".
std::string configured_model_label(const AppConfig& cfg, const EnvLookup& env) {
  if (const ModelEntry* m = global_fallback_entry(cfg))
    return (m->provider.empty() ? cfg.llm.provider : m->provider) + "/" + (m->model.empty() ? m->id : m->model);
  if (auto g = global_model(cfg, env)) return g->provider + "/" + g->model;
  return "none";
}

std::string no_model_message() {
  std::string out = "No model is configured. Set one in any of these ways: ";
  const auto& ways = model_setup_ways();
  for (std::size_t i = 0; i < ways.size(); ++i) out += (i ? "; or " : "") + ways[i];
  return out + ".";
}

namespace {

// The `llm` section names a model of its own: some setting differs from a
// fresh configuration's.
bool llm_names_a_model(const LLMConfig& llm) {
  const LLMConfig fresh;
  // Addresses are compared through openai_default_address, so an empty one or an added trailing
  // slash is no change. Keys and the Ollama fields do not count either.
  return llm.provider != fresh.provider || llm.model != fresh.model || !openai_default_address(llm.base_url);
}

}  // namespace

std::optional<std::string> missing_key_message(const AppConfig& cfg, const EnvLookup& env) {
  // Past this line the provider is not "ollama", for which global_model gives a result even
  // without a key. A "custom" provider gets here only with an empty or default address.
  if (model_configured(cfg, env) || !llm_names_a_model(cfg.llm)) return std::nullopt;
  const LLMConfig& llm = cfg.llm;
  const bool anthropic = llm.provider == "anthropic";
  const std::string address = llm.base_url.empty() ? std::string("its default address") : llm.base_url;
  return "The model " + llm.provider + "/" + llm.model + " at " + address +
         " has no API key. A stored key is sent only to the address it was stored for, so a change of base_url "
         "without a key removes it. Send PUT /api/llm with the key (\"" +
         (anthropic ? "anthropic_api_key" : "api_key") + "\") and the base_url in the same request, start with " +
         (anthropic ? "CORVANE_ANTHROPIC_API_KEY" : "CORVANE_LLM_API_KEY") + " set, or run `" + program_command() +
         " --setup` and restart." +
         (anthropic || llm.provider == "custom"
              ? ""
              : " For an OpenAI-compatible server that takes no key, send the provider \"custom\" with its base_url.");
}

std::string no_model_message(const AppConfig& cfg, const EnvLookup& env) {
  if (auto missing = missing_key_message(cfg, env)) return *missing;
  return no_model_message();
}

// When no model is usable, either this is true or missing_key_message has a text, never both,
// since both rest on llm_names_a_model.
bool nothing_configured(const AppConfig& cfg, const EnvLookup& env) {
  return !model_configured(cfg, env) && !llm_names_a_model(cfg.llm);
}

}  // namespace corvane::core
