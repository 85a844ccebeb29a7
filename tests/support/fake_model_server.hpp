#pragma once
// A scripted language-model provider on 127.0.0.1 for tests and benchmarks.
//
// One server answers all four provider dialects, chosen by the request path:
//   ".../chat/completions"  OpenAI-compatible (also Zhipu-style base URLs)
//   "/v1/messages"          Anthropic Messages
//   "/api/chat"             Ollama
// Plain or streamed (the request's "stream": true), from replies the test
// queues in order; when the queue is empty the default reply is served
// (`ModelReply::say("ok")` unless set). Every request is recorded.
//
//   FakeModelServer srv;
//   srv.enqueue(ModelReply::fail(429, "slow down"));
//   srv.enqueue(ModelReply::call("shell", R"({"command": "ls"})"));
//   LLMSettings s; s.base_url = srv.openai_base_url(); ...
//   srv.last_request().json()["tools"] ...
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace corvane::test {

enum class ModelDialect { openai, anthropic, ollama };

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // argument text as the model writes it (may be invalid JSON)
};

struct ModelReply {
  std::string text;
  std::string reasoning;
  std::vector<FakeToolCall> tool_calls;
  std::string finish_reason;  // empty: the dialect's usual one
  std::string model;          // empty: the model the request named
  long long prompt_tokens = 0;
  long long completion_tokens = 0;
  long long cache_creation_tokens = 0;  // Anthropic only
  long long cache_read_tokens = 0;      // Anthropic only

  // A failure: status >= 400 with the dialect's error body.
  int status = 200;
  std::string error_message;

  // Streaming shape. Pieces default to `text` / `reasoning` as one piece each.
  std::vector<std::string> text_pieces;
  std::vector<std::string> reasoning_pieces;
  std::size_t split_bytes = 0;                // > 0: write the body in chunks of this many bytes
  std::optional<std::size_t> cut_after_events;  // drop the connection after that many events
  // End the body properly after that many events (the last chunk, or the
  // close of a close-delimited body): a stream that stops cleanly part-way.
  std::optional<std::size_t> end_after_events;
  bool close_delimited = false;  // a body without length or chunks, ended by closing
  std::chrono::milliseconds chunk_delay{0};
  bool hang = false;  // never answer

  static ModelReply say(std::string text);
  static ModelReply call(std::string name, std::string arguments, std::string id = "call_1");
  static ModelReply think(std::string reasoning, std::string text = "");
  static ModelReply fail(int status, std::string message);
  static ModelReply hanging();

  ModelReply& with_pieces(std::vector<std::string> pieces);
  ModelReply& with_reasoning_pieces(std::vector<std::string> pieces);
  ModelReply& with_tool_call(std::string name, std::string arguments, std::string id);
  ModelReply& with_usage(long long prompt, long long completion);
  ModelReply& split_every(std::size_t bytes);
  ModelReply& cut_after(std::size_t events);
  ModelReply& end_after(std::size_t events);
  ModelReply& close_delimited_body();
  ModelReply& with_chunk_delay(std::chrono::milliseconds d);
};

class FakeModelServer {
 public:
  FakeModelServer();  // listening once constructed
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  void enqueue(ModelReply reply);
  void set_default_reply(ModelReply reply);
  // Queued replies go only to requests `takes` accepts; the others get the
  // default reply (a turn's script stays its own while background work, such
  // as a conversation summary, asks the same server).
  void set_queue_filter(std::function<bool(const RecordedRequest&)> takes);
  std::size_t queued() const;

  std::string base_url() const;         // "http://127.0.0.1:<port>" (Anthropic, Ollama)
  std::string openai_base_url() const;  // base_url() + "/v1"
  std::uint16_t port() const;

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last_request() const;  // throws when there is none
  std::size_t request_count() const;
  // The time-out is a safety net only, as the HTTP server's.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Connections the client closed while a reply was still running.
  std::size_t client_closed_count() const;
  FakeHttpServer& http() { return server_; }

  // Dialect of a request path; nullopt for paths no dialect uses.
  static std::optional<ModelDialect> dialect_of_path(std::string_view path);
  // The exact bytes a reply becomes: the JSON body, or the stream's events
  // (SSE frames / NDJSON lines), one string per event.
  static std::string render_body(ModelDialect dialect, const ModelReply& reply, const std::string& model);
  static std::vector<std::string> render_events(ModelDialect dialect, const ModelReply& reply,
                                                const std::string& model);
  static FakeResponse render(ModelDialect dialect, const ModelReply& reply, const std::string& model, bool stream);
  // The text of a request message's content: the string, or its text parts joined.
  static std::string text_of(const Json& content);

 private:
  FakeResponse answer(const RecordedRequest& request);

  struct Queue;
  std::shared_ptr<Queue> queue_;
  FakeHttpServer server_;
};

}  // namespace corvane::test
