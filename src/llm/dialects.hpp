#pragma once
// Request bodies and reply parsing for the four provider dialects. Pure
// functions over JSON: no I/O here, so every conversion is testable on its own.

#include <string>
#include <string_view>
#include <vector>

#include "llm/message.hpp"

namespace corvane::llm {

// Provider names that speak OpenAI-compatible chat completions.
inline constexpr std::string_view kOpenAICompatibleProviders[] = {
    "openai", "custom", "modelscope", "deepseek", "moonshot", "qwen", "dashscope"};

bool is_openai_compatible(std::string_view provider);

enum class Dialect { openai, anthropic, ollama, unknown };
// "zhipu" speaks the OpenAI-compatible dialect too.
Dialect dialect_of(std::string_view provider);

inline constexpr const char* kAnthropicVersion = "2023-06-01";
inline constexpr const char* kAnthropicBeta = "prompt-caching-2024-07-31";
inline constexpr const char* kOpenAIDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kZhipuDefaultBaseUrl = "https://open.bigmodel.cn/api/paas/v4/";
inline constexpr const char* kOllamaDefaultBaseUrl = "http://localhost:11434";

// base + "/" + path with exactly one slash between them.
std::string join_url(std::string_view base, std::string_view path);

// Anthropic's endpoint: the provider's own override, else the configured base
// URL (a proxy or a compatible service), else the public service. The OpenAI
// address every configuration starts with means "not set" here.
std::string anthropic_endpoint(std::string_view override_url, std::string_view base_url);

// --- OpenAI-compatible -------------------------------------------------------

// The wire messages without `cache_control` on messages or content parts
// (given by value: a caller that moves them in gets them back unchanged
// otherwise, not copied).
Json strip_cache_control(Json wire_messages);

// Reads a non-streamed chat-completions reply. `fallback_model` stands in when
// the reply names none.
LLMResponse parse_openai_reply(const Json& reply, const std::string& fallback_model);

// --- Anthropic Messages ------------------------------------------------------

// Content of one message in Anthropic form: base64 data-URL images become
// image blocks; parts carrying a cache mark get {"type": "ephemeral"}.
Json convert_to_anthropic_content(const Json& content);

// OpenAI-style function schemas -> Anthropic tools; tool_choice likewise
// (null when the choice has no Anthropic form).
Json anthropic_tools(const Json& openai_tools);
Json anthropic_tool_choice(const Json& tool_choice);

// The request body from wire messages: system lifted out (the last one wins),
// assistant tool calls as tool_use blocks, tool results as user tool_result
// blocks (consecutive ones merged into one message). Tools are sent when given.
Json build_anthropic_body(const Json& wire_messages, const std::string& model, long long max_tokens,
                          const Json& tools, const Json& tool_choice, bool stream);

LLMResponse parse_anthropic_reply(const Json& reply, const std::string& fallback_model);

// --- Ollama ------------------------------------------------------------------

// Wire messages in Ollama's form: array content -> text + `images`, assistant
// tool calls with object arguments, tool messages carry `tool_name`.
Json ollama_messages(const Json& wire_messages);

Json build_ollama_body(const Json& wire_messages, const std::string& model, double temperature,
                       long long max_tokens, const Json& tools, bool stream);

LLMResponse parse_ollama_reply(const Json& reply, const std::string& model);

// --- shared ------------------------------------------------------------------

// A fresh id for tool calls whose provider gives none ("call_" + 24 hex).
std::string make_tool_call_id();

// Text form of an HTTP failure, shaped so that the retry test can read the status.
std::string http_status_error(int status, std::string_view body);

// Python-style blank test: empty or only white space.
bool is_blank(std::string_view text);

// A reply of reasoning alone gives its reasoning as its text, as some models
// answer there; not one the length limit cut: that model left no answer, and
// a later model of the chain may still give one.
void take_reasoning_as_text(LLMResponse& r);

}  // namespace corvane::llm
