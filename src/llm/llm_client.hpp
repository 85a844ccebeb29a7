#pragma once
// The model client: one object per configured model, speaking four provider
// dialects over the platform HTTP client (OpenAI-compatible chat completions,
// Zhipu GLM through its OpenAI-compatible interface, Anthropic Messages with
// prompt caching, a local Ollama server).
//
// Failures never leave as exceptions: `chat` returns a failed LLMResponse and
// streams end with an error piece. Only cancellation of the awaiting task
// passes through (boost::system::system_error, operation_aborted), so a user's
// stop ends a call at once.
//
// Threading: a client belongs to the event-loop thread; its usage totals are
// plain counters. `chat_sync` is the one entry for code off the loop.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/dialects.hpp"
#include "llm/message.hpp"
#include "llm/stream_decode.hpp"
#include "llm/tool_list.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class Clock;
class HttpStream;
}  // namespace corvane::platform

namespace corvane::llm {

// Constructor settings, with the defaults of a bare client.
struct LLMSettings {
  std::string provider = "openai";
  std::string api_key;
  std::string base_url;            // empty: the provider's default endpoint
  std::string model = "gpt-4";
  double temperature = 0.8;
  long long max_tokens = 10240;
  long long timeout = 120;         // seconds (OpenAI-compatible and Ollama requests)
  long long max_retries = 3;       // attempts per call, the first included
  bool reasoning = false;
  std::string reasoning_effort = "medium";
  long long context_window = 200000;  // read by the agents' budgeting, not by the client
  // Further named settings: "anthropic_api_key" (separate Anthropic key),
  // "api_type" (carried, not read), "anthropic_base_url" (endpoint override).
  Json extra = Json::object();
};

// Per-call request options of chat / chat_stream.
struct ChatOptions {
  Json tools;                       // null or an array of OpenAI-style function schemas
  Json tool_choice = "auto";
  Json response_format;             // null: not sent
  Json settings = Json::object();   // further request settings; they override the rest
  // Schemas shared between calls; offered instead of `tools` when set and not
  // empty. Their text is written once and spliced into each request.
  std::shared_ptr<const ToolList> tool_list;
};

// The endpoint state made on first use and dropped when settings change.
struct ProviderClient {
  Dialect dialect = Dialect::openai;
  std::string base_url;
  std::string api_key;
  long long timeout_seconds = 600;
};

class ModelStream;

class LLMClient {
 public:
  // No network contact. `clock` (not owned, must outlive the client) times the
  // retry back-off; null means the system clock.
  explicit LLMClient(LLMSettings settings = {}, platform::Clock* clock = nullptr);
  ~LLMClient();
  LLMClient(const LLMClient&) = delete;
  LLMClient& operator=(const LLMClient&) = delete;

  // Public settings. Whoever changes provider, api_key, base_url or the
  // Anthropic key between calls calls reset_client() afterwards.
  std::string provider;
  std::string api_key;
  std::string base_url;
  std::string model;
  double temperature;
  long long max_tokens;
  long long timeout;
  long long max_retries;
  bool reasoning;
  std::string reasoning_effort;
  long long context_window;
  Json extra;
  // Set for a client whose address someone else chose: every call goes
  // through the outbound guard under this policy, and streamed calls are
  // refused. Unset: the configured provider is called directly.
  std::optional<platform::outbound::Policy> outbound;

  // One model call with retries of transient failures.
  platform::Task<LLMResponse> chat(std::vector<Message> messages, ChatOptions options = ChatOptions());

  // `chat` run to completion from code that is not a coroutine. On the loop
  // thread it runs on a private loop in a new thread while the caller blocks.
  LLMResponse chat_sync(std::vector<Message> messages, ChatOptions options = ChatOptions());

  // JSON-only chat with repair prompts. Returns the object ({"items": [...]}
  // for an array), or {"error": "JSON parse failed: ...", "raw": last reply}.
  platform::Task<Json> chat_json_strict(std::vector<Message> messages,
                                        std::vector<std::string> required_fields = {},
                                        int max_retries = 2, ChatOptions options = ChatOptions());
  // One attempt, response_format json_object unless given.
  platform::Task<Json> chat_json(std::vector<Message> messages,
                                 std::vector<std::string> required_fields = {},
                                 ChatOptions options = ChatOptions());

  // Streamed reply as text pieces only (see ModelStream). No retry, no usage.
  ModelStream chat_stream(std::vector<Message> messages, ChatOptions options = ChatOptions());

  // Low-level stream for the agents' streamed turn: `settings` is the
  // OpenAI-style request (model, messages as wire objects, temperature,
  // max_tokens, tools, ...), sent as it is to OpenAI-compatible providers and
  // converted for Anthropic and Ollama. Yields every piece kind. A null
  // "tools" setting stands for `tools`: the shared list, whose text is written
  // once for every request that offers it.
  ModelStream open_stream(Json settings, std::shared_ptr<const ToolList> tools = nullptr);

  Json get_usage_stats() const;
  void reset_usage();

  // --- shared with the streamed agent turn --------------------------------
  // Makes the provider client if there is none; false with `error` set when
  // it cannot be made (missing key).
  bool ensure_client(std::string* error = nullptr);
  void reset_client() { client_.reset(); }
  const ProviderClient* provider_client() const { return client_ ? &*client_ : nullptr; }
  // Request settings of a chat call (model, messages, temperature, max_tokens,
  // tools, response_format, reasoning, then the further settings). A shared
  // tool list is held by a null "tools" placeholder (see request_body_text).
  Json build_request_settings(const std::vector<Message>& messages, const ChatOptions& options) const;
  // The same, taking the messages' texts instead of copying them.
  Json build_request_settings(std::vector<Message>&& messages, const ChatOptions& options) const;
  // A request whose texts reach this many bytes is written on the worker
  // pool: escaping a pasted log takes the loop tens of milliseconds.
  static constexpr std::size_t kWriteOffLoopAbove = std::size_t{1} << 20;
  void record_usage(const Json& usage, const std::string& model = "");
  static double estimate_cost(long long prompt_tokens, long long completion_tokens, const std::string& model);
  platform::Clock& clock() const { return *clock_; }

 private:
  Json request_settings(Json wire_messages, const ChatOptions& options) const;
  // `openai_body` is moved into the request; `roles` names the last messages' roles for the log.
  platform::Task<LLMResponse> call_once(const ProviderClient& pc, std::string openai_body, const Json& settings,
                                        const std::string& roles);
  platform::Task<LLMResponse> chat_openai(const ProviderClient& pc, std::string body, const Json& settings,
                                          const std::string& roles);
  platform::Task<LLMResponse> chat_anthropic(const ProviderClient& pc, const Json& settings);
  platform::Task<LLMResponse> chat_ollama(const ProviderClient& pc, const Json& settings);
  ModelStream make_stream(Json settings, bool text_only, bool strip_cache,
                          std::shared_ptr<const ToolList> tools = nullptr);

  platform::Clock* clock_;
  std::optional<ProviderClient> client_;
  long long total_prompt_tokens_ = 0;
  long long total_completion_tokens_ = 0;
  long long total_tokens_used_ = 0;
  double total_cost_ = 0.0;
  long long call_count_ = 0;

};

// A streamed reply, pulled piece by piece by one task:
//
//   auto stream = client.chat_stream(messages);
//   while (auto piece = co_await stream.next()) {
//     if (piece->kind == StreamPiece::Kind::error) { ...; break; }
//     use(piece->text);
//   }
//
// The request goes out on the first next(). Pieces come in the order the
// provider produced them; a failure (transport, HTTP status, provider error
// event, connection cut mid-body, a body that ends before the dialect's end
// mark) arrives as one final error piece, after
// which next() returns nullopt. Cancelling the awaiting task aborts the
// transfer and throws operation_aborted. Destroying the stream aborts it too.
// The stream reads the client's settings; the client must outlive it.
class ModelStream {
 public:
  ModelStream(ModelStream&&) noexcept;
  ModelStream& operator=(ModelStream&&) noexcept;
  ~ModelStream();

  platform::Task<std::optional<StreamPiece>> next();
  // Failure text once an error piece has been handed out; empty otherwise.
  const std::string& error() const;

 private:
  friend class LLMClient;
  struct State;
  explicit ModelStream(std::unique_ptr<State> state);
  platform::Task<void> start();
  platform::Task<void> fill();
  std::unique_ptr<State> st_;
};

// Client settings from the live `llm` configuration section (reasoning is
// not taken from it): the application's shared client is built from them.
LLMSettings settings_from_config();

}  // namespace corvane::llm
