/*
 * Plays scripted model replies over HTTP in three wire formats: OpenAI-style, Anthropic-style and
 * Ollama-style. A test queues ModelReply values; for each POST whose path ends in a known suffix,
 * answer() takes the next one, or the fallback, and render() turns it into a FakeResponse.
 * render() uses render_body() for a whole JSON answer and render_events() for a stream, then
 * applies the trimming, splitting and cutting the reply asks for. The queue is shared between the
 * test's threads and the server thread, so its mutex guards every access to it.
 */
#include "support/fake_model_server.hpp"

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace corvane::test {

namespace {

using J = nlohmann::ordered_json;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Explicit pieces win over the plain text, which otherwise counts as a single piece. With neither
// set the list is empty, so the renderers emit no text event at all rather than an empty one.
std::vector<std::string> text_pieces(const ModelReply& r) {
  if (!r.text_pieces.empty()) return r.text_pieces;
  if (r.text.empty()) return {};
  return {r.text};
}

std::vector<std::string> reasoning_pieces(const ModelReply& r) {
  if (!r.reasoning_pieces.empty()) return r.reasoning_pieces;
  if (r.reasoning.empty()) return {};
  return {r.reasoning};
}

// Joins the same pieces the stream sends one by one, so a streamed and an unstreamed answer to the
// same reply carry equal text.
std::string full_text(const ModelReply& r) {
  std::string out;
  for (const auto& p : text_pieces(r)) out += p;
  return out;
}

std::string full_reasoning(const ModelReply& r) {
  std::string out;
  for (const auto& p : reasoning_pieces(r)) out += p;
  return out;
}

// Argument text cut in two, as providers send arguments in several deltas.
std::vector<std::string> halves(const std::string& s) {
  // Strings under two bytes stay whole. An empty string therefore gives one empty piece, not none,
  // and a call without arguments still gets one argument delta. Five bytes are cut into two and
  // three.
  if (s.size() < 2) return {s};
  std::size_t mid = s.size() / 2;
  return {s.substr(0, mid), s.substr(mid)};
}

// Ollama sends arguments as an object; text that does not parse goes out as text.
J ollama_arguments(const std::string& text) {
  if (text.empty()) return J::object();
  // The false argument turns exceptions off: bad JSON comes back as a discarded value, which is
  // tested next.
  auto parsed = J::parse(text, nullptr, false);
  if (parsed.is_discarded()) return J(text);
  return parsed;
}

// A finish reason set on the reply wins. Otherwise it follows from the content: "tool_calls" as
// soon as there is one call, "stop" if there is none.
std::string openai_finish(const ModelReply& r) {
  if (!r.finish_reason.empty()) return r.finish_reason;
  return r.tool_calls.empty() ? "stop" : "tool_calls";
}

std::string anthropic_finish(const ModelReply& r) {
  if (!r.finish_reason.empty()) return r.finish_reason;
  return r.tool_calls.empty() ? "end_turn" : "tool_use";
}

// dump() without an indent writes one line and escapes line breaks inside strings, so one "data:"
// line always holds the payload. The blank line ends the event.
std::string sse(const J& payload) { return "data: " + payload.dump() + "\n\n"; }

std::string sse_event(const std::string& name, const J& payload) {
  return "event: " + name + "\ndata: " + payload.dump() + "\n\n";
}

J openai_usage(const ModelReply& r) {
  return J{{"prompt_tokens", r.prompt_tokens},
           {"completion_tokens", r.completion_tokens},
           {"total_tokens", r.prompt_tokens + r.completion_tokens}};
}

// Puts the reply's error message into the error shape of the dialect. Only the Anthropic shape
// derives its type from the status: 429 gives "rate_limit_error", while 500 falls through to
// "api_error". The OpenAI shape repeats the status as its code.
J error_body(ModelDialect d, const ModelReply& r) {
  switch (d) {
    case ModelDialect::anthropic: {
      std::string type = r.status == 429   ? "rate_limit_error"
                         : r.status == 401 ? "authentication_error"
                         : r.status == 529 ? "overloaded_error"
                                           : "api_error";
      return J{{"type", "error"}, {"error", J{{"type", type}, {"message", r.error_message}}}};
    }
    case ModelDialect::ollama:
      return J{{"error", r.error_message}};
    default:
      return J{{"error", J{{"message", r.error_message}, {"type", "fake_error"}, {"code", r.status}}}};
  }
}

}  // namespace

// --- replies ----------------------------------------------------------------------

ModelReply ModelReply::say(std::string text) {
  ModelReply r;
  r.text = std::move(text);
  return r;
}

// The parameters come as name, arguments, id, but the stored tool call is filled as id, name,
// arguments; keep the two orders apart when adding a field.
ModelReply ModelReply::call(std::string name, std::string arguments, std::string id) {
  ModelReply r;
  r.tool_calls.push_back({std::move(id), std::move(name), std::move(arguments)});
  return r;
}

ModelReply ModelReply::think(std::string reasoning, std::string text) {
  ModelReply r;
  r.reasoning = std::move(reasoning);
  r.text = std::move(text);
  return r;
}

// render() treats only a status of 400 or more as an error. With a lower one the message is
// ignored and a normal reply goes out with status 200.
ModelReply ModelReply::fail(int status, std::string message) {
  ModelReply r;
  r.status = status;
  r.error_message = std::move(message);
  return r;
}

ModelReply ModelReply::hanging() {
  ModelReply r;
  r.hang = true;
  return r;
}

// The pieces replace the text given to say() in both the streamed and the whole answer. An empty
// list brings that text back into use.
ModelReply& ModelReply::with_pieces(std::vector<std::string> pieces) {
  text_pieces = std::move(pieces);
  return *this;
}

ModelReply& ModelReply::with_reasoning_pieces(std::vector<std::string> pieces) {
  reasoning_pieces = std::move(pieces);
  return *this;
}

ModelReply& ModelReply::with_tool_call(std::string name, std::string arguments, std::string id) {
  tool_calls.push_back({std::move(id), std::move(name), std::move(arguments)});
  return *this;
}

ModelReply& ModelReply::with_usage(long long prompt, long long completion) {
  prompt_tokens = prompt;
  completion_tokens = completion;
  return *this;
}

// Zero turns splitting off, which leaves one chunk per event.
ModelReply& ModelReply::split_every(std::size_t bytes) {
  split_bytes = bytes;
  return *this;
}

// Counts rendered events, not bytes or chunks, and drops the connection after them. end_after()
// counts the same way but lets the body end properly.
ModelReply& ModelReply::cut_after(std::size_t events) {
  cut_after_events = events;
  return *this;
}

ModelReply& ModelReply::end_after(std::size_t events) {
  end_after_events = events;
  return *this;
}

ModelReply& ModelReply::close_delimited_body() {
  close_delimited = true;
  return *this;
}

ModelReply& ModelReply::with_chunk_delay(std::chrono::milliseconds d) {
  chunk_delay = d;
  return *this;
}

// --- rendering ----------------------------------------------------------------------

std::string FakeModelServer::text_of(const Json& content) {
  // A plain string is returned as it is. From an array, the text parts are joined without a
  // separator and other parts are skipped; any other value gives an empty string.
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

// Matches the end of the path, so any prefix in front is accepted. The path must come without its
// query, which is why answer() passes req.path and not the target.
std::optional<ModelDialect> FakeModelServer::dialect_of_path(std::string_view path) {
  if (ends_with(path, "/chat/completions")) return ModelDialect::openai;
  if (ends_with(path, "/v1/messages")) return ModelDialect::anthropic;
  if (ends_with(path, "/api/chat")) return ModelDialect::ollama;
  return std::nullopt;
}

// Builds the complete answer for a request that did not ask for a stream. A model name set on the
// reply wins over the one from the request.
std::string FakeModelServer::render_body(ModelDialect dialect, const ModelReply& r, const std::string& req_model) {
  const std::string model = r.model.empty() ? req_model : r.model;
  const std::string text = full_text(r);
  const std::string reasoning = full_reasoning(r);
  switch (dialect) {
    case ModelDialect::anthropic: {
      J content = J::array();
      if (!reasoning.empty()) content.push_back(J{{"type", "thinking"}, {"thinking", reasoning}, {"signature", "sig"}});
      if (!text.empty()) content.push_back(J{{"type", "text"}, {"text", text}});
      for (const auto& tc : r.tool_calls) {
        // Input has to be a JSON object here, so empty arguments are parsed as "{}" and text that
        // does not parse is replaced by an empty object.
        J input = J::parse(tc.arguments.empty() ? "{}" : tc.arguments, nullptr, false);
        if (input.is_discarded()) input = J::object();
        content.push_back(J{{"type", "tool_use"}, {"id", tc.id}, {"name", tc.name}, {"input", input}});
      }
      J usage{{"input_tokens", r.prompt_tokens}, {"output_tokens", r.completion_tokens}};
      // One non-zero count brings in both fields: with 0 created and 50 read, the answer reports 0
      // and 50. With both at zero neither field appears.
      if (r.cache_creation_tokens || r.cache_read_tokens) {
        usage["cache_creation_input_tokens"] = r.cache_creation_tokens;
        usage["cache_read_input_tokens"] = r.cache_read_tokens;
      }
      return J{{"id", "msg_fake"},        {"type", "message"},          {"role", "assistant"},
               {"model", model},          {"content", content},         {"stop_reason", anthropic_finish(r)},
               {"stop_sequence", nullptr}, {"usage", usage}}
          .dump();
    }
    case ModelDialect::ollama: {
      J message{{"role", "assistant"}, {"content", text}};
      if (!reasoning.empty()) message["thinking"] = reasoning;
      if (!r.tool_calls.empty()) {
        J calls = J::array();
        for (const auto& tc : r.tool_calls)
          calls.push_back(J{{"function", J{{"name", tc.name}, {"arguments", ollama_arguments(tc.arguments)}}}});
        message["tool_calls"] = calls;
      }
      // Unlike the other two dialects, the reason stays "stop" even when the reply holds tool
      // calls, unless the reply sets its own.
      return J{{"model", model},
               {"created_at", "2025-01-01T00:00:00Z"},
               {"message", message},
               {"done", true},
               {"done_reason", r.finish_reason.empty() ? "stop" : r.finish_reason},
               {"prompt_eval_count", r.prompt_tokens},
               {"eval_count", r.completion_tokens}}
          .dump();
    }
    default: {
      // Content is null only when there are tool calls and no text. A reply with neither sends an
      // empty string.
      J message{{"role", "assistant"}, {"content", text.empty() && !r.tool_calls.empty() ? J(nullptr) : J(text)}};
      if (!reasoning.empty()) message["reasoning_content"] = reasoning;
      if (!r.tool_calls.empty()) {
        J calls = J::array();
        // Arguments stay the raw string in this dialect, so text that is not valid JSON reaches
        // the client unchanged.
        for (const auto& tc : r.tool_calls)
          calls.push_back(J{{"id", tc.id},
                            {"type", "function"},
                            {"function", J{{"name", tc.name}, {"arguments", tc.arguments}}}});
        message["tool_calls"] = calls;
      }
      return J{{"id", "chatcmpl-fake"},
               {"object", "chat.completion"},
               {"created", 0},
               {"model", model},
               {"choices", J::array({J{{"index", 0}, {"message", message}, {"finish_reason", openai_finish(r)}}})},
               {"usage", openai_usage(r)}}
          .dump();
    }
  }
}

// Returns one complete frame per element, and the event limits in render() count these elements.
// For say("ok") the Anthropic list has seven: message_start, ping, block start, one delta, block
// stop, message_delta and message_stop. The Ollama list has two: the text line and the closing
// line.
std::vector<std::string> FakeModelServer::render_events(ModelDialect dialect, const ModelReply& r,
                                                        const std::string& req_model) {
  const std::string model = r.model.empty() ? req_model : r.model;
  std::vector<std::string> events;
  switch (dialect) {
    case ModelDialect::anthropic: {
      // The output count is a placeholder of 1 at this point; the reply's own completion count
      // follows in message_delta.
      J usage{{"input_tokens", r.prompt_tokens}, {"output_tokens", 1}};
      if (r.cache_creation_tokens || r.cache_read_tokens) {
        usage["cache_creation_input_tokens"] = r.cache_creation_tokens;
        usage["cache_read_input_tokens"] = r.cache_read_tokens;
      }
      events.push_back(sse_event(
          "message_start", J{{"type", "message_start"},
                             {"message", J{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                                           {"model", model}, {"content", J::array()}, {"stop_reason", nullptr},
                                           {"usage", usage}}}}));
      int index = 0;
      // Wraps the deltas in a start and a stop event under one index, then moves the index on. The
      // counter is shared by all blocks, so with reasoning, text and one call they get 0, 1 and 2;
      // without reasoning, text gets 0.
      auto block = [&](const J& start, const std::vector<J>& deltas) {
        events.push_back(sse_event("content_block_start",
                                   J{{"type", "content_block_start"}, {"index", index}, {"content_block", start}}));
        for (const auto& d : deltas)
          events.push_back(
              sse_event("content_block_delta", J{{"type", "content_block_delta"}, {"index", index}, {"delta", d}}));
        events.push_back(sse_event("content_block_stop", J{{"type", "content_block_stop"}, {"index", index}}));
        ++index;
      };
      if (auto pieces = reasoning_pieces(r); !pieces.empty()) {
        std::vector<J> deltas;
        for (const auto& p : pieces) deltas.push_back(J{{"type", "thinking_delta"}, {"thinking", p}});
        block(J{{"type", "thinking"}, {"thinking", ""}}, deltas);
      }
      if (auto pieces = text_pieces(r); !pieces.empty()) {
        // The ping belongs to no block and has no index, but it does count as an event for the cut
        // and end limits.
        events.push_back(sse_event("ping", J{{"type", "ping"}}));
        std::vector<J> deltas;
        for (const auto& p : pieces) deltas.push_back(J{{"type", "text_delta"}, {"text", p}});
        block(J{{"type", "text"}, {"text", ""}}, deltas);
      }
      for (const auto& tc : r.tool_calls) {
        std::vector<J> deltas;
        // The input in the start event is empty; the client has to join the partial strings before
        // parsing. For {"a":1}, seven bytes, they are {"a and ":1}.
        for (const auto& part : halves(tc.arguments))
          deltas.push_back(J{{"type", "input_json_delta"}, {"partial_json", part}});
        block(J{{"type", "tool_use"}, {"id", tc.id}, {"name", tc.name}, {"input", J::object()}}, deltas);
      }
      J delta_usage{{"output_tokens", r.completion_tokens}};
      events.push_back(sse_event("message_delta", J{{"type", "message_delta"},
                                                    {"delta", J{{"stop_reason", anthropic_finish(r)},
                                                                {"stop_sequence", nullptr}}},
                                                    {"usage", delta_usage}}));
      events.push_back(sse_event("message_stop", J{{"type", "message_stop"}}));
      break;
    }
    case ModelDialect::ollama: {
      // Each line is a JSON object of its own ended by a newline, without SSE framing. Only the
      // closing line carries the reason and the token counts.
      auto line = [&](J message, bool done) {
        J obj{{"model", model}, {"created_at", "2025-01-01T00:00:00Z"}, {"message", std::move(message)}, {"done", done}};
        if (done) {
          obj["done_reason"] = r.finish_reason.empty() ? "stop" : r.finish_reason;
          obj["prompt_eval_count"] = r.prompt_tokens;
          obj["eval_count"] = r.completion_tokens;
        }
        events.push_back(obj.dump() + "\n");
      };
      for (const auto& p : reasoning_pieces(r))
        line(J{{"role", "assistant"}, {"content", ""}, {"thinking", p}}, false);
      for (const auto& p : text_pieces(r)) line(J{{"role", "assistant"}, {"content", p}}, false);
      // All calls travel in one line with whole arguments, so nothing is cut in halves here.
      if (!r.tool_calls.empty()) {
        J calls = J::array();
        for (const auto& tc : r.tool_calls)
          calls.push_back(J{{"function", J{{"name", tc.name}, {"arguments", ollama_arguments(tc.arguments)}}}});
        line(J{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}, false);
      }
      // Sent even for an empty reply, so an untrimmed stream always has its closing line.
      line(J{{"role", "assistant"}, {"content", ""}}, true);
      break;
    }
    default: {
      // The finish reason is null in every chunk but the one that closes the choice.
      auto chunk = [&](J delta, J finish) {
        events.push_back(sse(J{{"id", "chatcmpl-fake"},
                               {"object", "chat.completion.chunk"},
                               {"created", 0},
                               {"model", model},
                               {"choices", J::array({J{{"index", 0}, {"delta", std::move(delta)},
                                                       {"finish_reason", std::move(finish)}}})}}));
      };
      chunk(J{{"role", "assistant"}, {"content", ""}}, nullptr);
      for (const auto& p : reasoning_pieces(r)) chunk(J{{"reasoning_content", p}}, nullptr);
      for (const auto& p : text_pieces(r)) chunk(J{{"content", p}}, nullptr);
      int index = 0;
      for (const auto& tc : r.tool_calls) {
        // Only this first delta names the call and gives its id. The argument pieces that follow
        // carry just the index, so the client must use it to tell parallel calls apart.
        chunk(J{{"tool_calls", J::array({J{{"index", index},
                                           {"id", tc.id},
                                           {"type", "function"},
                                           {"function", J{{"name", tc.name}, {"arguments", ""}}}}})}},
              nullptr);
        for (const auto& part : halves(tc.arguments))
          chunk(J{{"tool_calls", J::array({J{{"index", index}, {"function", J{{"arguments", part}}}}})}}, nullptr);
        ++index;
      }
      chunk(J::object(), openai_finish(r));
      // Usage comes in a chunk of its own with an empty choices list, after the finish reason and
      // before the end marker. It is left out when both counts are zero.
      if (r.prompt_tokens || r.completion_tokens)
        events.push_back(sse(J{{"id", "chatcmpl-fake"},
                               {"object", "chat.completion.chunk"},
                               {"created", 0},
                               {"model", model},
                               {"choices", J::array()},
                               {"usage", openai_usage(r)}}));
      // Written by hand because the marker is not JSON; sse() would put quotes around it.
      events.push_back("data: [DONE]\n\n");
      break;
    }
  }
  return events;
}

// The order of the checks matters. A hanging reply never answers, whatever its status, and an
// error goes out as a plain JSON body with its status even when the client asked for a stream.
FakeResponse FakeModelServer::render(ModelDialect dialect, const ModelReply& r, const std::string& model,
                                     bool stream) {
  if (r.hang) return FakeResponse::hanging();
  if (r.status >= 400) return FakeResponse::json(error_body(dialect, r), r.status);
  if (!stream) return FakeResponse::text(render_body(dialect, r, model), 200, "application/json");

  std::vector<std::string> events = render_events(dialect, r, model);
  // Trims the list, while the body still ends in the regular way. A limit at or above the event
  // count changes nothing.
  if (r.end_after_events && *r.end_after_events < events.size()) events.resize(*r.end_after_events);
  std::optional<std::size_t> cut;
  // Runs after the end limit, so the smaller of the two decides how many events go out. A limit
  // above the event count still drops the connection, after the last event: with three events and
  // a limit of five, the cut is at three.
  if (r.cut_after_events) {
    if (*r.cut_after_events < events.size()) events.resize(*r.cut_after_events);
    cut = events.size();
  }
  std::vector<std::string> chunks;
  // Joins the events and cuts the bytes anew, regardless of event or character borders, so the
  // client has to reassemble frames. Ten bytes split every four give chunks of 4, 4 and 2.
  if (r.split_bytes > 0) {
    std::string all;
    for (const auto& e : events) all += e;
    for (std::size_t i = 0; i < all.size(); i += r.split_bytes) chunks.push_back(all.substr(i, r.split_bytes));
    // The response counts chunks, not events, so the cut must be restated. Two events of 50 bytes
    // split every 30 make four chunks, and the cut moves from 2 to 4.
    if (cut) cut = chunks.size();
  } else {
    chunks = std::move(events);
  }
  FakeResponse resp = FakeResponse::stream(
      std::move(chunks), dialect == ModelDialect::ollama ? "application/x-ndjson" : "text/event-stream");
  if (cut) resp.with_cut_after(*cut);
  if (r.close_delimited) resp.close_delimited_body();
  if (r.chunk_delay.count() > 0) resp.with_chunk_delay(r.chunk_delay);
  return resp;
}

// --- server --------------------------------------------------------------------------

struct FakeModelServer::Queue {
  // Guards all the fields below, which test code sets while the server thread reads them.
  mutable std::mutex mutex;
  std::deque<ModelReply> replies;
  ModelReply fallback = ModelReply::say("ok");
  // Decides whether a request may use up a queued reply. Left empty, every request may.
  std::function<bool(const RecordedRequest&)> takes;
};

// The handler is set before the server starts, so even the first request finds it. No routes are
// added, so every request ends up in answer().
FakeModelServer::FakeModelServer() : queue_(std::make_shared<Queue>()) {
  server_.set_default([this](const RecordedRequest& req) { return answer(req); });
  server_.start();
}

// The handler uses this object from the server thread, so that thread has to be joined before any
// member is destroyed.
FakeModelServer::~FakeModelServer() { server_.stop(); }

// Runs on the server thread, once per request. Anything but a POST to a known path gets a 404 and
// leaves the queue untouched.
FakeResponse FakeModelServer::answer(const RecordedRequest& req) {
  auto dialect = dialect_of_path(req.path);
  if (req.method != "POST" || !dialect) return FakeResponse::text("not found", 404);
  J body = J::parse(req.body, nullptr, false);
  // Also returns before the queue is reached, so a malformed request uses up no reply. The error
  // has the shape of the dialect that was addressed.
  if (body.is_discarded() || !body.is_object())
    return FakeResponse::json(error_body(*dialect, ModelReply::fail(400, "request body is not a JSON object")), 400);
  ModelReply reply;
  {
    // The filter is called with the lock held, so it must not call enqueue(), queued() or the
    // setters here: the mutex is not recursive. Rendering happens after the lock is released.
    std::lock_guard lock(queue_->mutex);
    if (queue_->replies.empty() || (queue_->takes && !queue_->takes(req))) {
      // The fallback is copied and stays for later requests, while a queued reply is moved out and
      // used once.
      reply = queue_->fallback;
    } else {
      reply = std::move(queue_->replies.front());
      queue_->replies.pop_front();
    }
  }
  // A missing model becomes an empty string, and a missing stream flag means a whole body in every
  // dialect.
  std::string model = body.value("model", std::string());
  bool stream = body.value("stream", false);
  return render(*dialect, reply, model, stream);
}

// Replies are used in the order they were added, one per accepted request. May be called while the
// server runs.
void FakeModelServer::enqueue(ModelReply reply) {
  std::lock_guard lock(queue_->mutex);
  queue_->replies.push_back(std::move(reply));
}

// An empty function removes the filter again. Requests the filter turns down get the fallback and
// leave the queue as it is.
void FakeModelServer::set_queue_filter(std::function<bool(const RecordedRequest&)> takes) {
  std::lock_guard lock(queue_->mutex);
  queue_->takes = std::move(takes);
}

// Stays in force until it is replaced; before the first call the fallback says "ok".
void FakeModelServer::set_default_reply(ModelReply reply) {
  std::lock_guard lock(queue_->mutex);
  queue_->fallback = std::move(reply);
}

// Counts the replies not yet taken, so a test can check that its whole script was used.
std::size_t FakeModelServer::queued() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->replies.size();
}

std::string FakeModelServer::base_url() const { return server_.base_url(); }
// With "/chat/completions" appended this gives a path that dialect_of_path() accepts. For the
// other two dialects, the full suffix goes onto base_url().
std::string FakeModelServer::openai_base_url() const { return server_.base_url() + "/v1"; }
std::uint16_t FakeModelServer::port() const { return server_.port(); }
// The server records every request, so this list and the count include those answered with 404 or
// 400, which took no reply from the queue.
std::vector<RecordedRequest> FakeModelServer::requests() const { return server_.requests(); }
RecordedRequest FakeModelServer::last_request() const { return server_.last_request(); }
std::size_t FakeModelServer::request_count() const { return server_.request_count(); }
bool FakeModelServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return server_.wait_for_requests(n, timeout);
}
std::size_t FakeModelServer::client_closed_count() const { return server_.client_closed_count(); }

}  // namespace corvane::test
