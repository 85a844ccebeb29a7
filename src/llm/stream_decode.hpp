#pragma once
// Incremental decoders for streamed model replies. Bytes arrive in chunks cut
// anywhere (inside a line, inside a UTF-8 character); each decoder keeps the
// unfinished tail and only hands out complete lines, so a piece of text is
// never split. Pure code: fed by the stream readers, tested on their own.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/message.hpp"

namespace corvane::llm {

// One item of a streamed reply, in the order the provider produced them.
struct StreamPiece {
  enum class Kind {
    text,       // `text`: a piece of the reply text
    reasoning,  // `text`: a piece of reasoning / thinking
    tool_call,  // `index`, and any of `id`, `name`, `arguments` (a piece of the argument text)
    usage,      // `usage`: token counts as the provider reports them
    finish,     // `text`: the provider's stop reason
    error,      // `text`: failure text; always the last piece
  };
  Kind kind = Kind::text;
  std::string text;
  int index = 0;
  std::string id;
  std::string name;
  std::string arguments;
  Json usage;

  static StreamPiece make(Kind k, std::string t) {
    StreamPiece p;
    p.kind = k;
    p.text = std::move(t);
    return p;
  }
  static StreamPiece of_text(std::string t) { return make(Kind::text, std::move(t)); }
  static StreamPiece of_reasoning(std::string t) { return make(Kind::reasoning, std::move(t)); }
  static StreamPiece of_finish(std::string t) { return make(Kind::finish, std::move(t)); }
  static StreamPiece of_error(std::string t) { return make(Kind::error, std::move(t)); }
  static StreamPiece of_usage(Json u) {
    StreamPiece p;
    p.kind = Kind::usage;
    p.usage = std::move(u);
    return p;
  }
};

// Splits bytes into lines ending in "\n", "\r\n" or "\r"; the line ends are dropped.
class LineSplitter {
 public:
  void feed(std::string_view bytes, std::vector<std::string>& lines);
  // End of body: a last line without a line end is handed out.
  void finish(std::vector<std::string>& lines);

 private:
  std::string buffer_;
  bool pending_cr_ = false;  // last byte was "\r"; a following "\n" belongs to it
};

// Server-sent events: "event:" and "data:" fields, an event per blank line.
struct SseEvent {
  std::string event;  // empty when the event names no type
  std::string data;   // data lines joined by "\n"
};

class SseDecoder {
 public:
  void feed(std::string_view bytes, std::vector<SseEvent>& events);
  void finish(std::vector<SseEvent>& events);

 private:
  void line(const std::string& l, std::vector<SseEvent>& events);
  LineSplitter lines_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

// Each reader tells apart a stream that ended because the answer is whole
// from one whose body merely stopped: `complete()` holds once the dialect's
// end mark has come. A server that goes away can end a body cleanly
// part-way, and that is no answer.

// OpenAI-compatible chat-completion chunks ("data: {...}" until "data: [DONE]").
// Its end mark: a choice with a `finish_reason`, or "data: [DONE]".
class OpenAIStreamReader {
 public:
  void feed(std::string_view bytes, std::vector<StreamPiece>& out);
  void finish(std::vector<StreamPiece>& out);
  // "[DONE]" came: nothing more will.
  bool done() const { return done_; }
  bool complete() const { return done_ || finished_; }
  // Pieces of one decoded chunk (exposed for readers that get chunks another way).
  static void chunk_pieces(const Json& chunk, std::vector<StreamPiece>& out);

 private:
  void event(const SseEvent& ev, std::vector<StreamPiece>& out);
  SseDecoder sse_;
  bool done_ = false;
  bool finished_ = false;  // a choice gave its finish reason
};

// Anthropic Messages events. Tool-use blocks become tool_call pieces numbered
// 0, 1, ... in block order; `input_json_delta` pieces are their argument text.
// Its end mark: `message_stop`, or a `message_delta` with a `stop_reason`
// (which is the finish piece; `message_stop` alone finishes as "stop").
class AnthropicStreamReader {
 public:
  void feed(std::string_view bytes, std::vector<StreamPiece>& out);
  void finish(std::vector<StreamPiece>& out);
  bool done() const { return done_; }
  bool complete() const { return done_ || stop_reason_; }
  void event(const std::string& type, const Json& data, std::vector<StreamPiece>& out);

 private:
  void sse_event(const SseEvent& ev, std::vector<StreamPiece>& out);
  SseDecoder sse_;
  std::map<long long, int> tool_index_;  // content block index -> tool ordinal
  int next_tool_ = 0;
  bool done_ = false;
  bool stop_reason_ = false;
};

// Ollama newline-delimited JSON. Lines that are blank or not JSON are skipped.
// Its end mark: a line with `done: true`, whose `done_reason` (else "stop")
// is the finish piece.
class OllamaStreamReader {
 public:
  void feed(std::string_view bytes, std::vector<StreamPiece>& out);
  void finish(std::vector<StreamPiece>& out);
  void line(const std::string& l, std::vector<StreamPiece>& out);
  bool done() const { return done_; }
  bool complete() const { return done_; }

 private:
  LineSplitter lines_;
  int next_tool_ = 0;
  bool done_ = false;
};

}  // namespace corvane::llm
