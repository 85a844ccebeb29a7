// Construction, provider-client creation, request settings, usage accounting
// and the process-wide client. The network calls live in llm_chat.cpp and
// llm_stream.cpp.
#include "llm/llm_client.hpp"

#include <cmath>
#include <cstdlib>

#include "core/config.hpp"
#include "core/model_hint.hpp"
#include "llm/llm_log.hpp"
#include "platform/clock.hpp"

namespace corvane::llm {

namespace {

// The key is a fragment searched for inside a model name, not a full name, so dated variants of a
// model share one row.
struct Price {
  const char* key;
  double input;
  double output;
};

// US dollars per million tokens.
constexpr Price kPrices[] = {
    {"gpt-4", 30.0, 60.0},          {"gpt-4-turbo", 10.0, 30.0},    {"gpt-4o", 2.5, 10.0},
    {"gpt-4o-mini", 0.15, 0.6},     {"gpt-3.5-turbo", 0.5, 1.5},    {"claude-3-opus", 15.0, 75.0},
    {"claude-3-sonnet", 3.0, 15.0}, {"claude-3-haiku", 0.25, 1.25}, {"claude-3.5-sonnet", 3.0, 15.0},
    {"glm-4", 14.0, 14.0},          {"glm-4-flash", 0.1, 0.1},      {"glm-4-plus", 10.0, 10.0},
};

// A count that is missing, null or text reads as 0, so odd usage data never throws here. A
// fractional count is cut toward zero: 12.9 gives 12.
long long usage_value(const Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return 0;
}

// Building a std::string from the null that getenv returns for an unset variable is undefined,
// hence the test. Unset and set-but-empty look the same to the caller.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// An extra that is not an object is replaced by an empty one, because ensure_client looks its keys
// up by name and treats an absent key as empty text.
LLMClient::LLMClient(LLMSettings s, platform::Clock* clock)
    : provider(std::move(s.provider)),
      api_key(std::move(s.api_key)),
      base_url(std::move(s.base_url)),
      model(std::move(s.model)),
      temperature(s.temperature),
      max_tokens(s.max_tokens),
      timeout(s.timeout),
      max_retries(s.max_retries),
      reasoning(s.reasoning),
      reasoning_effort(std::move(s.reasoning_effort)),
      context_window(s.context_window),
      extra(s.extra.is_object() ? std::move(s.extra) : Json::object()),
      clock_(clock ? clock : &platform::system_clock()) {}

LLMClient::~LLMClient() = default;

// Builds the endpoint state once and keeps it in client_, so later calls return at once and
// setting changes go unseen until reset_client(). A failure leaves client_ empty, and the next
// call tries again from the current settings. Some branches also write their defaults back into
// the public model and base_url, which request building reads afterwards.
bool LLMClient::ensure_client(std::string* error) {
  if (client_) return true;
  auto extra_text = [this](const char* key) {
    auto it = extra.find(key);
    return it != extra.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ProviderClient pc;
  if (provider == "zhipu") {
    pc.dialect = Dialect::openai;
    // The environment is consulted only when no key was configured.
    pc.api_key = !api_key.empty() ? api_key : env_or_empty("ZHIPUAI_API_KEY");
    if (pc.api_key.empty()) {
      if (error) *error = "Zhipu API Key not set, please provide api_key or set ZHIPUAI_API_KEY environment variable";
      return false;
    }
    if (base_url.empty()) base_url = kZhipuDefaultBaseUrl;
    // LLMSettings starts with "gpt-4", so that name is taken as no choice made for this provider.
    // The replacement happens even if a caller set it on purpose.
    if (model.empty() || model == "gpt-4") model = "glm-4-flash";
    pc.base_url = base_url;
    logger()->info("Zhipu client initialized: model={}, url={}", model, base_url);
  } else if (provider == "anthropic") {
    pc.dialect = Dialect::anthropic;
    std::string key = extra_text("anthropic_api_key");
    // The key in extra wins over the general api_key, so one client can carry both.
    pc.api_key = !key.empty() ? key : api_key;
    if (pc.api_key.empty()) {
      if (error) *error = "Anthropic API Key not set";
      return false;
    }
    if (model.empty()) model = "claude-3-sonnet-20240229";
    pc.base_url = anthropic_endpoint(extra_text("anthropic_base_url"), base_url);
    logger()->info("Anthropic client initialized: model={}, prompt-caching=on", model);
  } else if (provider == "ollama") {
    pc.dialect = Dialect::ollama;
    if (base_url.empty()) base_url = kOllamaDefaultBaseUrl;
    pc.base_url = base_url;
    // Zero or a negative timeout means 600 seconds here.
    pc.timeout_seconds = timeout > 0 ? timeout : 600;
    logger()->info("Ollama client initialized: model={}, url={}", model, base_url);
  } else {
    // An unknown name is not an error: it gets the warning and then the same setup as a known
    // compatible provider.
    if (!is_openai_compatible(provider))
      logger()->warn("Unknown LLM provider '{}', trying OpenAI-compatible interface", provider);
    pc.dialect = Dialect::openai;
    pc.api_key = api_key;
    // The default goes only into the client state; the public base_url stays empty. A missing key
    // is accepted in this branch, unlike the two hosted ones above.
    pc.base_url = base_url.empty() ? kOpenAIDefaultBaseUrl : base_url;
    if (timeout > 0) pc.timeout_seconds = timeout;
    logger()->info("OpenAI-compatible client initialized: model={}", model);
  }
  client_ = std::move(pc);
  return true;
}

Json LLMClient::build_request_settings(const std::vector<Message>& messages, const ChatOptions& options) const {
  return request_settings(to_wire(messages), options);
}

Json LLMClient::build_request_settings(std::vector<Message>&& messages, const ChatOptions& options) const {
  return request_settings(to_wire(std::move(messages)), options);
}

// Later steps overwrite earlier ones, so the order sets the precedence: the client's own values,
// then the tools and format of the call, then the reasoning adjustments, then the caller's further
// settings.
Json LLMClient::request_settings(Json wire_messages, const ChatOptions& options) const {
  Json settings = Json::object();
  // Room for every member first: a member added to a full object copies the
  // members before it, the messages' texts among them.
  settings.get_ref<Json::object_t&>().reserve(10 + (options.settings.is_object() ? options.settings.size() : 0));
  settings["model"] = model;
  settings["messages"] = std::move(wire_messages);
  settings["temperature"] = temperature;
  settings["max_tokens"] = max_tokens;
  // A shared list that is set but empty falls through to the call's own tools. With neither, both
  // tool members are left out of the request.
  if (options.tool_list && !options.tool_list->empty()) {
    settings["tools"] = nullptr;  // the shared list's place; filled when the body is written
    settings["tool_choice"] = options.tool_choice;
  } else if (options.tools.is_array() && !options.tools.empty()) {
    settings["tools"] = options.tools;
    settings["tool_choice"] = options.tool_choice;
  }
  if (!options.response_format.is_null()) settings["response_format"] = options.response_format;
  if (reasoning) {
    if (is_openai_compatible(provider) || provider == "zhipu") {
      settings["reasoning_effort"] = reasoning_effort;
      // Raises a small limit only: 4096 becomes 8192, while 10240 stays.
      if (max_tokens < 8192) settings["max_tokens"] = 8192;
    }
    logger()->debug("Reasoning mode enabled (effort={})", reasoning_effort);
  }
  // Runs last so that a caller's value replaces whatever was set above, the raised max_tokens
  // included.
  if (options.settings.is_object())
    for (auto it = options.settings.begin(); it != options.settings.end(); ++it) settings[it.key()] = it.value();
  return settings;
}

double LLMClient::estimate_cost(long long prompt_tokens, long long completion_tokens, const std::string& model_name) {
  const Price* best = nullptr;
  for (const auto& p : kPrices) {
    std::string_view key(p.key);
    if (model_name.find(key) == std::string::npos) continue;
    if (!best || key.size() > std::string_view(best->key).size()) best = &p;
  }
  double in = best ? best->input : 2.0;
  double out = best ? best->output : 8.0;
  return static_cast<double>(prompt_tokens) / 1'000'000.0 * in +
         static_cast<double>(completion_tokens) / 1'000'000.0 * out;
}

// Usage that is not an object changes nothing, not even the call count; an empty object counts as
// a call with zero tokens.
void LLMClient::record_usage(const Json& usage, const std::string& model_name) {
  if (!usage.is_object()) return;
  long long prompt = usage_value(usage, "prompt_tokens");
  // Falls back to the other naming of the same count when the first is absent or zero.
  if (!prompt) prompt = usage_value(usage, "input_tokens");
  long long completion = usage_value(usage, "completion_tokens");
  if (!completion) completion = usage_value(usage, "output_tokens");
  total_prompt_tokens_ += prompt;
  total_completion_tokens_ += completion;
  total_tokens_used_ += prompt + completion;
  call_count_ += 1;
  total_cost_ += estimate_cost(prompt, completion, model_name.empty() ? model : model_name);
}

Json LLMClient::get_usage_stats() const {
  Json stats = Json::object();
  stats["total_prompt_tokens"] = total_prompt_tokens_;
  stats["total_completion_tokens"] = total_completion_tokens_;
  stats["total_tokens_used"] = total_tokens_used_;
  // Rounded to a millionth of a dollar for the report only; the running total keeps its full
  // precision, so small calls still add up.
  stats["total_cost_usd"] = std::round(total_cost_ * 1e6) / 1e6;
  stats["call_count"] = call_count_;
  stats["model"] = model;
  stats["provider"] = provider;
  return stats;
}

void LLMClient::reset_usage() {
  total_prompt_tokens_ = 0;
  total_completion_tokens_ = 0;
  total_tokens_used_ = 0;
  total_cost_ = 0.0;
  call_count_ = 0;
  logger()->info("Usage statistics reset");
}

LLMSettings settings_from_config() {
  // Holding the pointer keeps the manager alive while cfg refers into its configuration.
  const std::shared_ptr<core::ConfigManager> manager = core::get_config();
  const core::LLMConfig& cfg = manager->config().llm;
  LLMSettings s;
  s.provider = cfg.provider;
  s.api_key = cfg.api_key;
  s.base_url = cfg.base_url;
  s.model = cfg.model;
  s.temperature = cfg.temperature;
  s.max_tokens = cfg.max_tokens;
  s.timeout = cfg.timeout;
  s.max_retries = cfg.max_retries;
  s.context_window = cfg.context_window;
  // Stored even when empty; ensure_client then falls back to api_key.
  s.extra["anthropic_api_key"] = cfg.anthropic_api_key;
  // For Ollama the global model, when there is one, replaces the address and model copied above;
  // otherwise those stay.
  if (cfg.provider == "ollama")
    if (auto g = core::global_model(manager->config())) {
      s.base_url = g->base_url;
      s.model = g->model;
    }
  return s;
}

}  // namespace corvane::llm
