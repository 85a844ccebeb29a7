// Streamed replies: one pull-style reader over the platform's streamed HTTP
// response, decoding OpenAI-style SSE, Anthropic events or Ollama NDJSON.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <deque>
#include <variant>

#include "llm/llm_client.hpp"
#include "llm/llm_log.hpp"
#include "llm/provider_request.hpp"
#include "platform/async.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

namespace corvane::llm {

using platform::Task;

namespace {

// The bytes of the texts a request body's messages carry, in any dialect's
// shape (contents, parts, pictures), walked without recursion.
std::size_t body_messages_size(const Json& body) {
  std::size_t size = 0;
  std::vector<const Json*> pending{&platform::json::member(body, "messages")};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) size += v->get_ref<const std::string&>().size();
    else if (v->is_structured())
      for (const auto& item : *v) pending.push_back(&item);
  }
  return size;
}

}  // namespace

struct ModelStream::State {
  LLMClient* client = nullptr;
  Json settings;
  std::shared_ptr<const ToolList> tool_list;  // what a null "tools" setting stands for
  bool text_only = false;    // chat_stream: text pieces (and a final error) only
  bool strip_cache = false;  // chat_stream drops cache marks for OpenAI-compatible providers
  bool started = false;
  bool finished = false;
  Json body;
  std::string error;
  ProviderClient pc;
  std::unique_ptr<platform::HttpStream> http;
  std::variant<std::monostate, OpenAIStreamReader, AnthropicStreamReader, OllamaStreamReader> reader;
  std::deque<StreamPiece> pending;

  void fail(std::string text) {
    pending.push_back(StreamPiece::of_error(std::move(text)));
    finished = true;
  }
  void feed(std::string_view bytes) {
    std::vector<StreamPiece> out;
    std::visit(
        [&](auto& r) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) r.feed(bytes, out);
        },
        reader);
    for (auto& p : out) pending.push_back(std::move(p));
  }
  void finish_reader() {
    std::vector<StreamPiece> out;
    std::visit(
        [&](auto& r) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) r.finish(out);
        },
        reader);
    for (auto& p : out) pending.push_back(std::move(p));
  }
  bool reader_done() const {
    if (auto* o = std::get_if<OpenAIStreamReader>(&reader)) return o->done();
    if (auto* a = std::get_if<AnthropicStreamReader>(&reader)) return a->done();
    if (auto* l = std::get_if<OllamaStreamReader>(&reader)) return l->done();
    return false;
  }
  // The dialect's end mark came: the answer is whole.
  bool reader_complete() const {
    return std::visit(
        [](const auto& r) {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) return false;
          else return r.complete();
        },
        reader);
  }
  // The body is over, or broke off: what came is the answer when its end
  // mark came; anything else is a broken answer, however cleanly the body
  // ended (a server going away may close a body part-way without an error).
  void end_of_body(std::string failure) {
    http.reset();
    finish_reader();
    if (reader_complete()) {
      finished = true;
      return;
    }
    fail(failure.empty() ? std::string(kIncompleteStream) : std::move(failure));
  }
  static constexpr const char* kIncompleteStream =
      "Connection error: the model's stream ended before its end mark (the answer is incomplete)";
};

ModelStream::ModelStream(std::unique_ptr<State> state) : st_(std::move(state)) {}
ModelStream::ModelStream(ModelStream&&) noexcept = default;
ModelStream& ModelStream::operator=(ModelStream&&) noexcept = default;
ModelStream::~ModelStream() = default;

const std::string& ModelStream::error() const {
  static const std::string empty;
  return st_ ? st_->error : empty;
}


Task<void> ModelStream::start() {
  State& s = *st_;
  s.started = true;
  LLMClient& c = *s.client;
  std::string create_error;
  if (!c.ensure_client(&create_error)) {
    s.fail(create_error);
    co_return;
  }
  if (c.outbound) {
    s.fail("Streamed calls are not available for a model at an address checked by the outbound guard");
    co_return;
  }
  s.pc = *c.provider_client();
  Dialect dialect = dialect_of(c.provider);
  // The settings become the body (moved, not copied: with the tool schemas
  // and the system prompt they are the biggest thing a turn holds).
  static const Json kNoTools;
  const bool shared_tools = s.tool_list && !s.tool_list->empty() && s.settings.contains("tools") &&
                            s.settings["tools"].is_null();
  auto tools = [&s, shared_tools]() -> const Json& {
    if (shared_tools) return s.tool_list->schemas();
    auto it = s.settings.find("tools");
    return it == s.settings.end() ? kNoTools : *it;
  };
  const Json tool_choice = s.settings.value("tool_choice", Json("auto"));
  switch (dialect) {
    case Dialect::openai:
      s.body = std::move(s.settings);
      if (s.strip_cache) s.body["messages"] = strip_cache_control(std::move(s.body["messages"]));
      s.body["stream"] = true;
      s.reader.emplace<OpenAIStreamReader>();
      break;
    case Dialect::anthropic:
      s.body = build_anthropic_body(s.settings["messages"], c.model, c.max_tokens, tools(), tool_choice, true);
      s.reader.emplace<AnthropicStreamReader>();
      break;
    case Dialect::ollama:
      s.body = build_ollama_body(s.settings["messages"], c.model, c.temperature, c.max_tokens, tools(), true);
      s.reader.emplace<OllamaStreamReader>();
      break;
    default:
      if (s.text_only) {
        logger()->error("Streaming not supported for provider: {}", c.provider);
        s.finished = true;
      } else {
        s.fail("Unknown provider, streaming not supported");
      }
      co_return;
  }

  // The OpenAI-style body takes the shared list's text as it is; the others
  // hold their own conversion of it. A body as large as a pasted log is
  // written on the worker pool: its escaping would hold the loop for tens of
  // milliseconds.
  std::string body_text;
  auto write = [&s, &body_text, openai_tools = dialect == Dialect::openai && shared_tools] {
    body_text = openai_tools ? request_body_text(s.body, s.tool_list.get()) : platform::json::dumps(s.body);
  };
  if (body_messages_size(s.body) >= LLMClient::kWriteOffLoopAbove) co_await platform::offload(write);
  else write();
  platform::HttpRequest request = make_provider_request(s.pc, std::move(body_text), true);
  // Sent as text from here on: the trees are not needed while the reply streams.
  s.settings = Json();
  s.body = Json();
  s.http = co_await platform::http_open_stream(std::move(request));
  if (s.http->status() == 0) {
    std::string text = s.http->error().empty() ? "no response" : s.http->error();
    s.fail("Connection error: " + text);
    co_return;
  }
  if (s.http->status() >= 400) {
    std::string body;
    try {
      body = co_await s.http->read_all();
    } catch (const platform::HttpStreamError&) {
      // The status says enough.
    }
    s.fail(http_status_error(s.http->status(), body));
    s.http.reset();
  }
}

Task<void> ModelStream::fill() {
  State& s = *st_;
  std::optional<std::string> chunk;
  auto limit = std::chrono::seconds(s.pc.timeout_seconds > 0 ? s.pc.timeout_seconds : 600);
  std::string failure;
  try {
    auto got = co_await platform::with_timeout(s.http->read(), limit);
    if (!got) failure = "Request timeout: no data from the provider for " + std::to_string(limit.count()) + " s";
    else chunk = std::move(*got);
  } catch (const platform::HttpStreamError& e) {
    failure = std::string("Connection error: ") + e.what();
  }
  if (!chunk) {
    s.end_of_body(std::move(failure));
    co_return;
  }
  s.feed(*chunk);
  if (s.reader_done()) {
    // Nothing after the end marker matters; closing the transfer frees the connection.
    s.http.reset();
    s.finished = true;
  }
}

Task<std::optional<StreamPiece>> ModelStream::next() {
  if (!st_) co_return std::nullopt;
  State& s = *st_;
  for (;;) {
    while (!s.pending.empty()) {
      StreamPiece piece = std::move(s.pending.front());
      s.pending.pop_front();
      if (piece.kind == StreamPiece::Kind::error) {
        s.error = piece.text;
        s.pending.clear();
        s.finished = true;
        s.http.reset();
        if (s.text_only) logger()->error("Streaming LLM call failed: {}", piece.text);
        co_return piece;
      }
      if (s.text_only && (piece.kind != StreamPiece::Kind::text || piece.text.empty())) continue;
      co_return piece;
    }
    if (s.finished) co_return std::nullopt;
    if (!s.started) {
      co_await start();
      continue;
    }
    co_await fill();
  }
}

ModelStream LLMClient::make_stream(Json settings, bool text_only, bool strip_cache,
                                   std::shared_ptr<const ToolList> tools) {
  auto st = std::make_unique<ModelStream::State>();
  st->client = this;
  st->settings = std::move(settings);
  st->tool_list = std::move(tools);
  st->text_only = text_only;
  st->strip_cache = strip_cache;
  return ModelStream(std::move(st));
}

ModelStream LLMClient::chat_stream(std::vector<Message> messages, ChatOptions options) {
  ensure_client();  // may settle the model name; a failure is reported by the stream
  Json further = options.settings.is_object() ? options.settings : Json::object();
  Json settings = Json::object();
  settings["model"] = model;
  settings["messages"] = to_wire(messages);
  if (auto it = further.find("temperature"); it != further.end()) {
    settings["temperature"] = *it;
    further.erase(it);
  } else {
    settings["temperature"] = temperature;
  }
  settings["max_tokens"] = max_tokens;
  settings["stream"] = true;
  if (options.tools.is_array() && !options.tools.empty()) {
    settings["tools"] = std::move(options.tools);
    settings["tool_choice"] = options.tool_choice;
  }
  if (!options.response_format.is_null()) settings["response_format"] = options.response_format;
  for (auto it = further.begin(); it != further.end(); ++it) settings[it.key()] = it.value();
  return make_stream(std::move(settings), true, true);
}

ModelStream LLMClient::open_stream(Json settings, std::shared_ptr<const ToolList> tools) {
  if (!settings.is_object()) settings = Json::object();
  return make_stream(std::move(settings), false, false, std::move(tools));
}

}  // namespace corvane::llm
