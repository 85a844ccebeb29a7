/*
 * Drives the decoders that turn a streamed model reply into StreamPiece values, from line
 * splitting and server-sent events up to one reader per dialect. Bytes go in through feed in
 * pieces of any size, finish flushes what is left, and the results are appended to a vector the
 * caller owns. The split tests feed one body under many cuts and expect the same texts each time.
 * The last test asks complete() whether a body reached its dialect's end mark.
 */
#include <gtest/gtest.h>

#include <functional>

#include "llm/stream_decode.hpp"

namespace corvane::llm {
namespace {

using Kind = StreamPiece::Kind;

// Feeds `body` cut at the given offsets and returns every piece.
template <class Reader>
std::vector<StreamPiece> decode(const std::string& body, const std::vector<size_t>& cuts) {
  // One reader takes the whole body, because a line or character cut by one feed is completed by
  // the next.
  Reader reader;
  std::vector<StreamPiece> out;
  size_t start = 0;
  for (size_t cut : cuts) {
    // Cuts must rise and lie inside the body: with 5 bytes and cuts 2 and 3, the feeds are bytes
    // 0-1, 2 and 3-4. A cut below start would make the length wrap round and feed some bytes
    // twice.
    reader.feed(std::string_view(body).substr(start, cut - start), out);
    start = cut;
  }
  reader.feed(std::string_view(body).substr(start), out);
  // finish comes after the last feed, so that a body without a final line end still gives its last
  // piece.
  reader.finish(out);
  return out;
}

// Keeps the texts of one kind in stream order; for Kind::finish the text is the stop reason.
std::vector<std::string> decoded_texts(const std::vector<StreamPiece>& pieces, Kind kind = Kind::text) {
  std::vector<std::string> out;
  for (const auto& p : pieces)
    if (p.kind == kind) out.push_back(p.text);
  return out;
}

// Every single cut, and byte-by-byte: pieces must come out whole and in order.
template <class Reader>
void expect_same_under_every_split(const std::string& body, const std::vector<std::string>& expected) {
  EXPECT_EQ(decoded_texts(decode<Reader>(body, {})), expected);
  // ASSERT_EQ leaves this helper at the first bad cut, which keeps one failure from being printed
  // again for each later offset. Cuts fall inside multi-byte characters and between CR and LF too.
  for (size_t cut = 1; cut < body.size(); ++cut)
    ASSERT_EQ(decoded_texts(decode<Reader>(body, {cut})), expected) << "cut at " << cut;
  std::vector<size_t> every;
  for (size_t i = 1; i < body.size(); ++i) every.push_back(i);
  EXPECT_EQ(decoded_texts(decode<Reader>(body, every)), expected);
}

// The CR ending the first feed and the LF opening the second count as one line end, so no empty
// line comes between a and b. A lone CR ends a line too, the doubled LF gives the empty line, and
// d, which has no line end, is flushed by finish.
TEST(LineSplitter, AllLineEndsAndUnterminatedTail) {
  LineSplitter s;
  std::vector<std::string> lines;
  s.feed("a\r", lines);
  s.feed("\nb\rc\n\nd", lines);
  s.finish(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
}

TEST(SseDecoder, FieldsCommentsAndMultilineData) {
  SseDecoder d;
  std::vector<SseEvent> events;
  // Four blocks give three events: the comment block gives none, the space after "data:" is
  // optional, and the last event has no closing blank line and is flushed by finish.
  d.feed(": keep-alive\n\nevent: ping\ndata: {}\n\ndata: line1\ndata:line2\nid: 7\n\ndata: tail", events);
  d.finish(events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "ping");
  EXPECT_EQ(events[1].data, "line1\nline2");
  // The name ping belongs to its own event and does not carry over to the next.
  EXPECT_EQ(events[1].event, "");
  EXPECT_EQ(events[2].data, "tail");
}

TEST(OpenAIStream, TextPiecesSurviveAnySplit) {
  // The role chunk with empty content gives no text piece, nor does the ping comment, and the text
  // after [DONE] is ignored. Lines end in CR LF up to the last event, so the cuts also split line
  // ends.
  std::string body =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\r\n\r\n"
      ": ping\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\", wörld 🎉\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\r\n\r\n"
      "data: [DONE]\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n";
  expect_same_under_every_split<OpenAIStreamReader>(body, {"你好", ", wörld 🎉"});
}

TEST(OpenAIStream, ReasoningToolCallsFinishAndUsage) {
  std::string body =
      "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"reasoning\":\"more\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"read\",\"arguments\":\"\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"a\",\"function\":{\"name\":\"shell\",\"arguments\":\"{\\\"com\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"mand\\\": \\\"ls\\\"}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2,\"total_tokens\":5}}\n\n"
      "data: [DONE]\n\n";
  auto pieces = decode<OpenAIStreamReader>(body, {});
  EXPECT_EQ(decoded_texts(pieces, Kind::reasoning), (std::vector<std::string>{"think", "more"}));
  std::vector<StreamPiece> calls;
  for (auto& p : pieces)
    if (p.kind == Kind::tool_call) calls.push_back(p);
  ASSERT_EQ(calls.size(), 3u);
  // Pieces keep arrival order, not index order: call 1 arrives before call 0.
  EXPECT_EQ(calls[0].index, 1);
  EXPECT_EQ(calls[0].name, "read");
  // This chunk carries no index, and 0 is assumed.
  EXPECT_EQ(calls[1].index, 0);
  EXPECT_EQ(calls[1].id, "a");
  // Arguments come in fragments that are not JSON by themselves, so they must be joined in arrival
  // order before parsing.
  EXPECT_EQ(calls[1].arguments + calls[2].arguments, "{\"command\": \"ls\"}");
  EXPECT_EQ(decoded_texts(pieces, Kind::finish), std::vector<std::string>{"tool_calls"});
  // The usage chunk has an empty choices list and follows the finish, so a reader must not stop at
  // the finish reason.
  ASSERT_EQ(pieces.back().kind, Kind::usage);
  EXPECT_EQ(pieces.back().usage["total_tokens"], 5);
}

TEST(OpenAIStream, ErrorChunkBecomesErrorPiece) {
  auto pieces = decode<OpenAIStreamReader>("data: {\"error\":{\"message\":\"overloaded\"}}\n\n", {});
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].kind, Kind::error);
  EXPECT_EQ(pieces[0].text, "API error: overloaded");
}

TEST(AnthropicStream, TextPiecesSurviveAnySplit) {
  std::string body =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: ping\ndata: {\"type\": \"ping\"}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Grüß \"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"dich 世界\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":4}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  expect_same_under_every_split<AnthropicStreamReader>(body, {"Grüß ", "dich 世界"});
  auto pieces = decode<AnthropicStreamReader>(body, {});
  // The stop reason given is the finish; message_stop does not replace it.
  EXPECT_EQ(decoded_texts(pieces, Kind::finish), (std::vector<std::string>{"end_turn"}));
}

TEST(AnthropicStream, ThinkingAndToolUseBlocks) {
  std::string body =
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"plan\"}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"tu_1\",\"name\":\"shell\",\"input\":{}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"command\\\": \"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"\\\"ls\\\"}\"}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n";
  auto pieces = decode<AnthropicStreamReader>(body, {});
  EXPECT_EQ(decoded_texts(pieces, Kind::reasoning), std::vector<std::string>{"plan"});
  std::string args;
  for (auto& p : pieces) {
    if (p.kind != Kind::tool_call) continue;
    // The tool block has index 1 in the message, yet it is the first tool call and so gets index
    // 0: the thinking block before it is not counted.
    EXPECT_EQ(p.index, 0);
    if (!p.id.empty()) {
      EXPECT_EQ(p.name, "shell");
    }
    args += p.arguments;
  }
  EXPECT_EQ(args, "{\"command\": \"ls\"}");
  ASSERT_EQ(pieces.back().kind, Kind::error);
  EXPECT_EQ(pieces.back().text, "API error: Overloaded");
}

// Each line stands alone as one JSON object, and the last has no line end, so finish must decode
// it. The blank line, the line that is not JSON and the message with empty content give no text
// piece.
TEST(OllamaStream, LinesSurviveAnySplitAndNoiseIsSkipped) {
  std::string body =
      "{\"message\":{\"role\":\"assistant\",\"content\":\"Hé\"},\"done\":false}\n"
      "\n"
      "not json at all\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"\"},\"done\":false}\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"llo 🌍\"},\"done\":false}\r\n"
      "{\"message\":{\"role\":\"assistant\",\"content\":\"!\"},\"done\":true,\"prompt_eval_count\":4,\"eval_count\":3}";
  expect_same_under_every_split<OllamaStreamReader>(body, {"Hé", "llo 🌍", "!"});
  auto pieces = decode<OllamaStreamReader>(body, {});
  ASSERT_GE(pieces.size(), 2u);
  // The final line yields text, then usage, then finish. The total is not in the body but added
  // up: 4 + 3 = 7.
  EXPECT_EQ(pieces[pieces.size() - 2].usage.dump(), R"({"prompt_tokens":4,"completion_tokens":3,"total_tokens":7})");
  EXPECT_EQ(pieces.back().kind, Kind::finish);
}

TEST(OllamaStream, ThinkingToolCallsAndErrorLine) {
  std::string body =
      "{\"message\":{\"content\":\"\",\"thinking\":\"hmm\"}}\n"
      "{\"message\":{\"content\":\"\",\"tool_calls\":[{\"function\":{\"name\":\"shell\",\"arguments\":{\"command\":\"ls\"}}}]}}\n"
      "{\"error\":\"model crashed\"}\n";
  auto pieces = decode<OllamaStreamReader>(body, {});
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].kind, Kind::reasoning);
  EXPECT_EQ(pieces[1].kind, Kind::tool_call);
  EXPECT_EQ(pieces[1].name, "shell");
  // Arguments arrive as an object here and come out as a JSON string, like those of the other
  // dialects.
  EXPECT_EQ(pieces[1].arguments, "{\"command\": \"ls\"}");
  // The body gives the call no id, so the reader has to supply one.
  EXPECT_FALSE(pieces[1].id.empty());
  EXPECT_EQ(pieces[2].kind, Kind::error);
  EXPECT_EQ(pieces[2].text, "Ollama error: model crashed");
}

// Whether a body carried its dialect's end mark, and the finish it gives: a
// body that merely stops is no whole answer, however cleanly it ends.
TEST(StreamEndMarks, EachDialectTellsAWholeAnswerFromOneThatStopped) {
  const std::string oa_text = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  const std::string oa_finish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  const std::string oa_length = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n";
  const std::string an_text =
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n";
  const std::string an_delta = "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"%s\"}}\n\n";
  auto an_stop_reason = [&](const std::string& reason) {
    // The template is copied first, because replace changes the string it works on and an_delta
    // serves several cases.
    std::string d = an_delta;
    return d.replace(d.find("%s"), 2, reason);
  };
  const std::string an_stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const std::string ol_text = "{\"message\":{\"content\":\"Hi\"},\"done\":false}\n";
  const std::string ol_done = "{\"message\":{\"content\":\"\"},\"done\":true}\n";
  const std::string ol_length = "{\"message\":{\"content\":\"\"},\"done\":true,\"done_reason\":\"length\"}\n";

  enum class Reader { openai, anthropic, ollama };
  // complete is the expected answer of complete(), finish the expected stop reasons. The two are
  // separate: for OpenAI, [DONE] without a finish is whole but has no reason, and a finish without
  // [DONE] is whole too. Where message_stop or done comes without a reason, the reader supplies
  // "stop".
  struct Case {
    const char* what;
    Reader reader;
    std::string body;
    bool complete;
    std::vector<std::string> finish;
  } cases[] = {
      {"openai: finish and [DONE]", Reader::openai, oa_text + oa_finish + "data: [DONE]\n\n", true, {"stop"}},
      {"openai: a finish without [DONE]", Reader::openai, oa_text + oa_finish, true, {"stop"}},
      {"openai: [DONE] without a finish", Reader::openai, oa_text + "data: [DONE]\n\n", true, {}},
      {"openai: stops after a word", Reader::openai, oa_text, false, {}},
      {"openai: stops before a word", Reader::openai, "", false, {}},
      {"openai: cut at the length limit", Reader::openai, oa_text + oa_length + "data: [DONE]\n\n", true, {"length"}},
      {"anthropic: message_stop", Reader::anthropic, an_text + an_stop_reason("end_turn") + an_stop, true, {"end_turn"}},
      {"anthropic: a stop reason alone", Reader::anthropic, an_text + an_stop_reason("end_turn"), true, {"end_turn"}},
      {"anthropic: message_stop alone", Reader::anthropic, an_text + an_stop, true, {"stop"}},
      {"anthropic: stops after a word", Reader::anthropic, an_text, false, {}},
      {"anthropic: cut at max_tokens", Reader::anthropic, an_text + an_stop_reason("max_tokens") + an_stop, true,
       {"max_tokens"}},
      {"ollama: done", Reader::ollama, ol_text + ol_done, true, {"stop"}},
      {"ollama: stops after a word", Reader::ollama, ol_text, false, {}},
      {"ollama: cut at the length limit", Reader::ollama, ol_text + ol_length, true, {"length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<StreamPiece> pieces;
    bool complete = false;
    // The reader is taken by value, so each case starts with fresh state; complete() is read after
    // finish has handled the tail.
    auto feed = [&](auto reader) {
      reader.feed(c.body, pieces);
      reader.finish(pieces);
      complete = reader.complete();
    };
    if (c.reader == Reader::openai) feed(OpenAIStreamReader());
    if (c.reader == Reader::anthropic) feed(AnthropicStreamReader());
    if (c.reader == Reader::ollama) feed(OllamaStreamReader());
    EXPECT_EQ(complete, c.complete);
    EXPECT_EQ(decoded_texts(pieces, Kind::finish), c.finish);
    // A body that stops early is told by complete() alone and not by an error piece.
    for (const auto& p : pieces) EXPECT_NE(p.kind, Kind::error) << p.text;
  }
}

}  // namespace
}  // namespace corvane::llm
