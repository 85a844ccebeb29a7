/*
 * Turns the raw bytes of a streamed reply into StreamPiece items for three wire dialects. Bytes go
 * through LineSplitter; the OpenAI and Anthropic readers then pass the lines through SseDecoder to
 * get events, while the Ollama reader parses each line as JSON itself. State lives in the objects
 * between calls, so one reader serves one reply: call feed for each chunk in order, then finish
 * once to flush what is still held back. Every step appends to the caller's vector and leaves
 * earlier items alone. Input that does not parse as JSON is skipped without an error piece.
 */
#include "llm/stream_decode.hpp"

#include "llm/dialects.hpp"
#include "llm/llm_log.hpp"

namespace corvane::llm {

namespace pj = platform::json;

namespace {

// Reads a count leniently: 12 and 12.7 both give 12, since a float is cut toward zero, and a value
// that is not a number gives 0.
long long int_of(const Json& obj, const char* key) {
  const Json& v = platform::json::member(obj, key);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  return 0;
}

// Looks for the most readable form first: a plain string, then the "message" field, and last the
// whole value as JSON, so that an unfamiliar error shape still shows its details.
std::string error_text(const Json& err) {
  if (err.is_string()) return err.get<std::string>();
  std::string msg = platform::json::string_or(err, "message");
  if (!msg.empty()) return msg;
  return pj::dumps(err, -1, false);
}

}  // namespace

// --- lines and server-sent events -------------------------------------------

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  for (char c : bytes) {
    // The flag outlives the call, so a "\r\n" cut between chunks ends one line, not two: "a\r"
    // then "\nb\n" gives "a" and "b", with no blank line that would end an event early.
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') continue;  // second half of "\r\n"
    }
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(buffer_));
      // A moved-from string has no guaranteed content, so it is cleared before the next line is
      // built.
      buffer_.clear();
      pending_cr_ = c == '\r';
      continue;
    }
    // Working by bytes is sound for UTF-8, where the bytes of a multi-byte character never equal
    // "\n" or "\r".
    buffer_ += c;
  }
}

void LineSplitter::finish(std::vector<std::string>& lines) {
  if (!buffer_.empty()) lines.push_back(std::move(buffer_));
  buffer_.clear();
  pending_cr_ = false;
}

void SseDecoder::feed(std::string_view bytes, std::vector<SseEvent>& events) {
  std::vector<std::string> lines;
  lines_.feed(bytes, lines);
  for (const auto& l : lines) line(l, events);
}

void SseDecoder::finish(std::vector<SseEvent>& events) {
  std::vector<std::string> lines;
  lines_.finish(lines);
  for (const auto& l : lines) line(l, events);
  line("", events);  // a body that ends without the blank line still delivers its last event
}

void SseDecoder::line(const std::string& l, std::vector<SseEvent>& events) {
  if (l.empty()) {
    // The flag is tested, not the text: an empty "data:" line still makes an event, while a block
    // with only an event name makes none. Both fields are reset either way, so a name never
    // carries over to the next event.
    if (has_data_) events.push_back({event_, data_});
    event_.clear();
    data_.clear();
    has_data_ = false;
    return;
  }
  if (l.front() == ':') return;  // comment / keep-alive
  auto colon = l.find(':');
  // Without a colon the whole line is the field name and the value stays empty.
  std::string field = l.substr(0, colon);
  std::string value;
  if (colon != std::string::npos) {
    value = l.substr(colon + 1);
    // Only one space belongs to the separator: "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
  }
  // Fields other than data and event are ignored.
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "event") {
    event_ = value;
  }
}

// --- OpenAI-compatible ---------------------------------------------------------

void OpenAIStreamReader::chunk_pieces(const Json& chunk, std::vector<StreamPiece>& out) {
  if (!chunk.is_object()) return;
  // An error chunk yields the error piece alone; a null "error" is treated as absent.
  if (const Json& err = platform::json::member(chunk, "error"); !err.is_null()) {
    out.push_back(StreamPiece::of_error("API error: " + error_text(err)));
    return;
  }
  const Json& usage = platform::json::member(chunk, "usage");
  const Json& choices = platform::json::member(chunk, "choices");
  // The token counts can come in a chunk of their own with an empty choices array, so usage is
  // taken before giving up on the chunk.
  if (!choices.is_array() || choices.empty()) {
    if (usage.is_object()) out.push_back(StreamPiece::of_usage(usage));
    return;
  }
  const Json& choice = choices.front();
  const Json& delta = platform::json::member(choice, "delta");
  std::string text = platform::json::string_or(delta, "content");
  if (!text.empty()) out.push_back(StreamPiece::of_text(std::move(text)));
  std::string reasoning = platform::json::string_or(delta, "reasoning_content");
  // Servers differ in the field name; the second is read only when the first is empty, so text
  // sent under both is not doubled.
  if (reasoning.empty()) reasoning = platform::json::string_or(delta, "reasoning");
  if (!reasoning.empty()) out.push_back(StreamPiece::of_reasoning(std::move(reasoning)));
  const Json& calls = platform::json::member(delta, "tool_calls");
  if (calls.is_array()) {
    for (const auto& tc : calls) {
      StreamPiece p;
      p.kind = StreamPiece::Kind::tool_call;
      // The provider's index ties the fragments of one call together, as later fragments may lack
      // id and name. A missing index reads as 0.
      p.index = static_cast<int>(int_of(tc, "index"));
      p.id = platform::json::string_or(tc, "id");
      const Json& fn = platform::json::member(tc, "function");
      p.name = platform::json::string_or(fn, "name");
      const Json& args = platform::json::member(fn, "arguments");
      if (args.is_string()) {
        // String arguments are fragments and may not be valid JSON alone, so they pass through
        // unparsed.
        p.arguments = args.get<std::string>();
      } else if (!args.is_null()) {
        p.arguments = pj::dumps(args, -1, false);
      }
      out.push_back(std::move(p));
    }
  }
  std::string finish = platform::json::string_or(choice, "finish_reason");
  if (!finish.empty()) out.push_back(StreamPiece::of_finish(std::move(finish)));
  if (usage.is_object()) out.push_back(StreamPiece::of_usage(usage));
}

void OpenAIStreamReader::event(const SseEvent& ev, std::vector<StreamPiece>& out) {
  if (done_) return;
  std::string data = ev.data;
  while (!data.empty() && (data.back() == ' ' || data.back() == '\t')) data.pop_back();
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  auto chunk = pj::parse(data);
  if (!chunk) return;  // keep-alives and vendor noise
  chunk_pieces(*chunk, out);
  // A finish reason sets finished_ but not done_, because a usage chunk may still follow it and
  // must be decoded.
  if (const Json& choices = platform::json::member(*chunk, "choices"); choices.is_array())
    for (const auto& choice : choices)
      if (!platform::json::string_or(choice, "finish_reason").empty()) finished_ = true;
}

void OpenAIStreamReader::feed(std::string_view bytes, std::vector<StreamPiece>& out) {
  std::vector<SseEvent> events;
  sse_.feed(bytes, events);
  for (const auto& ev : events) event(ev, out);
}

void OpenAIStreamReader::finish(std::vector<StreamPiece>& out) {
  std::vector<SseEvent> events;
  sse_.finish(events);
  for (const auto& ev : events) event(ev, out);
}

// --- Anthropic -------------------------------------------------------------------

void AnthropicStreamReader::event(const std::string& type, const Json& data, std::vector<StreamPiece>& out) {
  if (type == "message_start") {
    const Json& usage = platform::json::member(platform::json::member(data, "message"), "usage");
    if (usage.is_object()) out.push_back(StreamPiece::of_usage(usage));
  } else if (type == "content_block_start") {
    const Json& block = platform::json::member(data, "content_block");
    std::string block_type = platform::json::string_or(block, "type");
    if (block_type == "tool_use") {
      // Tool ordinals skip other blocks: with text in block 0 and tools in blocks 1 and 2, the
      // tools get 0 and 1, and tool_index_ maps 1 to 0 and 2 to 1.
      int ordinal = next_tool_++;
      tool_index_[int_of(data, "index")] = ordinal;
      StreamPiece p;
      p.kind = StreamPiece::Kind::tool_call;
      p.index = ordinal;
      p.id = platform::json::string_or(block, "id");
      p.name = platform::json::string_or(block, "name");
      const Json& input = platform::json::member(block, "input");
      // An empty input is left out because the real arguments follow as deltas; "{}" put before
      // {"a":1} would make the joined text invalid JSON.
      if (input.is_object() && !input.empty()) p.arguments = pj::dumps(input, -1, false);
      out.push_back(std::move(p));
    } else if (block_type == "text") {
      std::string text = platform::json::string_or(block, "text");
      if (!text.empty()) out.push_back(StreamPiece::of_text(std::move(text)));
    } else if (block_type == "thinking") {
      std::string thinking = platform::json::string_or(block, "thinking");
      if (!thinking.empty()) out.push_back(StreamPiece::of_reasoning(std::move(thinking)));
    }
  } else if (type == "content_block_delta") {
    const Json& delta = platform::json::member(data, "delta");
    std::string text = platform::json::string_or(delta, "text");
    if (!text.empty()) out.push_back(StreamPiece::of_text(std::move(text)));
    std::string thinking = platform::json::string_or(delta, "thinking");
    if (!thinking.empty()) out.push_back(StreamPiece::of_reasoning(std::move(thinking)));
    if (platform::json::string_or(delta, "type") == "input_json_delta") {
      // The delta names only its content block, so the map gives the tool ordinal. Fragments for a
      // block that was not opened as a tool are dropped.
      auto it = tool_index_.find(int_of(data, "index"));
      std::string partial = platform::json::string_or(delta, "partial_json");
      if (it != tool_index_.end() && !partial.empty()) {
        StreamPiece p;
        p.kind = StreamPiece::Kind::tool_call;
        p.index = it->second;
        p.arguments = std::move(partial);
        out.push_back(std::move(p));
      }
    }
  } else if (type == "message_delta") {
    const Json& usage = platform::json::member(data, "usage");
    if (usage.is_object()) {
      long long created = int_of(usage, "cache_creation_input_tokens");
      long long read = int_of(usage, "cache_read_input_tokens");
      if (created || read) logger()->info("[Anthropic Cache/stream] created={} read={} tokens", created, read);
      // Usage can come twice in a reply, here and from message_start, as two separate pieces.
      out.push_back(StreamPiece::of_usage(usage));
    }
    std::string stop = platform::json::string_or(platform::json::member(data, "delta"), "stop_reason");
    if (!stop.empty()) {
      out.push_back(StreamPiece::of_finish(std::move(stop)));
      stop_reason_ = true;
    }
  } else if (type == "message_stop") {
    // The stop reason given before (such as "max_tokens") is the one that counts.
    if (!stop_reason_) out.push_back(StreamPiece::of_finish("stop"));
    done_ = true;
  } else if (type == "error") {
    out.push_back(StreamPiece::of_error("API error: " + error_text(platform::json::member(data, "error"))));
    done_ = true;
  }
}

void AnthropicStreamReader::sse_event(const SseEvent& ev, std::vector<StreamPiece>& out) {
  if (done_) return;
  auto data = pj::parse(ev.data);
  if (!data) return;
  // The SSE event name wins; the "type" inside the JSON is used when the event has no name.
  std::string type = ev.event.empty() ? platform::json::string_or(*data, "type") : ev.event;
  event(type, *data, out);
}

void AnthropicStreamReader::feed(std::string_view bytes, std::vector<StreamPiece>& out) {
  std::vector<SseEvent> events;
  sse_.feed(bytes, events);
  for (const auto& ev : events) sse_event(ev, out);
}

void AnthropicStreamReader::finish(std::vector<StreamPiece>& out) {
  std::vector<SseEvent> events;
  sse_.finish(events);
  for (const auto& ev : events) sse_event(ev, out);
}

// --- Ollama -------------------------------------------------------------------------

void OllamaStreamReader::line(const std::string& l, std::vector<StreamPiece>& out) {
  if (done_) return;
  auto parsed = pj::parse(l);
  if (!parsed || !parsed->is_object()) return;
  const Json& obj = *parsed;
  if (const Json& err = platform::json::member(obj, "error"); !err.is_null()) {
    out.push_back(StreamPiece::of_error("Ollama error: " + error_text(err)));
    // Returns without setting done_, so complete() does not hold on account of this line.
    return;
  }
  const Json& message = platform::json::member(obj, "message");
  std::string text = platform::json::string_or(message, "content");
  if (!text.empty()) out.push_back(StreamPiece::of_text(std::move(text)));
  std::string thinking = platform::json::string_or(message, "thinking");
  if (!thinking.empty()) out.push_back(StreamPiece::of_reasoning(std::move(thinking)));
  const Json& calls = platform::json::member(message, "tool_calls");
  if (calls.is_array()) {
    for (const auto& call : calls) {
      StreamPiece p;
      p.kind = StreamPiece::Kind::tool_call;
      // Counted over the whole stream, not per line: two calls on one line and one on the next get
      // 0, 1 and 2.
      p.index = next_tool_++;
      p.id = platform::json::string_or(call, "id");
      // A call without an id gets a generated one, so that a tool message has something to refer
      // to.
      if (p.id.empty()) p.id = make_tool_call_id();
      const Json& fn = platform::json::member(call, "function");
      p.name = platform::json::string_or(fn, "name");
      const Json& args = platform::json::member(fn, "arguments");
      if (args.is_string()) {
        p.arguments = args.get<std::string>();
      } else if (!args.is_null()) {
        p.arguments = pj::dumps(args, -1, false);
      }
      out.push_back(std::move(p));
    }
  }
  const Json& done = platform::json::member(obj, "done");
  if (done.is_boolean() && done.get<bool>()) {
    long long prompt = int_of(obj, "prompt_eval_count");
    // A prompt count that is zero or absent means no usage piece. With 12 prompt and 30 completion
    // tokens the total is 42.
    if (prompt != 0) {
      long long completion = int_of(obj, "eval_count");
      out.push_back(StreamPiece::of_usage(Json{
          {"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}));
    }
    std::string reason = platform::json::string_or(obj, "done_reason");
    // Pushed after the text, calls and usage of the same line, so it is the last piece; done_ then
    // makes line() ignore further input.
    out.push_back(StreamPiece::of_finish(reason.empty() ? "stop" : std::move(reason)));
    done_ = true;
  }
}

void OllamaStreamReader::feed(std::string_view bytes, std::vector<StreamPiece>& out) {
  std::vector<std::string> lines;
  lines_.feed(bytes, lines);
  for (const auto& l : lines) line(l, out);
}

void OllamaStreamReader::finish(std::vector<StreamPiece>& out) {
  std::vector<std::string> lines;
  // The closing "done" object may arrive without a newline; it would be lost if the splitter's
  // remainder were not decoded here.
  lines_.finish(lines);
  for (const auto& l : lines) line(l, out);
}

}  // namespace corvane::llm
