/*
 * Feeds literal JSON and strings to the functions that translate between the program's own chat
 * format and the openai, anthropic and ollama dialects, with no client, server or network
 * involved. The tests run in the order a call would use the functions: choosing a dialect and
 * address, building a request body, then reading a reply into an LLMResponse. Expected values are
 * written out as whole JSON, so an added, lost or renamed field fails the comparison. Where a test
 * compares dumped text instead of Json values, the order of the keys is pinned as well. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "llm/dialects.hpp"

namespace corvane::llm {
namespace {

// Eight provider names share the openai dialect, while anthropic and ollama have their own. A new
// provider needs an entry in the lookup, since an unmatched name gives Dialect::unknown.
TEST(Dialects, ProviderNamesMapToDialects) {
  for (auto name : {"openai", "custom", "modelscope", "deepseek", "moonshot", "qwen", "dashscope", "zhipu"})
    EXPECT_EQ(dialect_of(name), Dialect::openai) << name;
  EXPECT_EQ(dialect_of("anthropic"), Dialect::anthropic);
  EXPECT_EQ(dialect_of("ollama"), Dialect::ollama);
  // The lookup is case-sensitive, so a name that differs from a known one just in its capitals is
  // unknown.
  EXPECT_EQ(dialect_of("OpenAI"), Dialect::unknown);
  // zhipu is written in the openai dialect but does not count as OpenAI compatible. The two
  // functions answer different questions and cannot replace each other.
  EXPECT_FALSE(is_openai_compatible("zhipu"));
}

// The slash may come from both sides, from the base alone or from neither; the three cases cover
// these in turn. The result has exactly one at the seam, and the slashes inside the base path stay
// as they are.
TEST(Dialects, JoinUrlKeepsOneSlash) {
  EXPECT_EQ(join_url("http://h/v1/", "/chat/completions"), "http://h/v1/chat/completions");
  EXPECT_EQ(join_url("http://h/api/paas/v4/", "chat/completions"), "http://h/api/paas/v4/chat/completions");
  EXPECT_EQ(join_url("http://h:1", "api/chat"), "http://h:1/api/chat");
}

// The mark is removed at two levels, on the message and on the parts of its content. A part that
// is a bare string and a content that is plain text have no fields to strip and must come through
// unchanged.
TEST(OpenAIReply, StripCacheControlFromMessagesAndParts) {
  Json msgs = Json::parse(R"([{"role": "user", "cache_control": {"type": "ephemeral"},
    "content": [{"type": "text", "text": "a", "cache_control": {"type": "ephemeral"}}, "raw"]},
    {"role": "system", "content": "s"}])");
  Json out = strip_cache_control(msgs);
  EXPECT_EQ(out.dump(), R"([{"role":"user","content":[{"type":"text","text":"a"},"raw"]},{"role":"system","content":"s"}])");
}

// OpenAI sends a call's arguments as a string holding JSON, so they are decoded a second time. The
// three calls show the outcomes: c1 decodes to an object, c2 is cut off, and c3 is empty. The null
// content is read as empty text, and the model named in the reply wins over the configured "cfg".
TEST(OpenAIReply, ReadsContentToolCallsAndUsage) {
  Json reply = Json::parse(R"({"id": "r", "model": "gpt-4o-2024", "choices": [{"index": 0,
    "message": {"role": "assistant", "content": null, "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "shell", "arguments": "{\"command\": \"ls\"}"}},
      {"id": "c2", "type": "function", "function": {"name": "bad", "arguments": "{\"a\": "}},
      {"id": "c3", "type": "function", "function": {"name": "none", "arguments": ""}}]},
    "finish_reason": "tool_calls"}],
    "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}})");
  LLMResponse r = parse_openai_reply(reply, "cfg");
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.model, "gpt-4o-2024");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.usage, Json::parse(R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15})"));
  ASSERT_EQ(r.tool_calls.size(), 3u);
  EXPECT_EQ(r.tool_calls[0].id, "c1");
  EXPECT_EQ(r.tool_calls[0].name, "shell");
  EXPECT_EQ(r.tool_calls[0].arguments, Json({{"command", "ls"}}));
  // Arguments that do not parse are kept whole under raw_input, so the call is neither dropped nor
  // turned into a failure of the reply.
  EXPECT_EQ(r.tool_calls[1].arguments, Json({{"raw_input", "{\"a\": "}}));
  // An empty argument string means a call without arguments and gives an empty object, not a
  // raw_input entry.
  EXPECT_EQ(r.tool_calls[2].arguments, Json::object());
  EXPECT_EQ(r.raw_response, reply);
}

// Reasoning may arrive under three field names, and an empty one is passed over: in the fourth
// case reasoning_content is "" and the text comes from reasoning. When the content is empty or
// just spaces, the reasoning stands in for it, so "  " with "think" gives "think" in both fields.
TEST(OpenAIReply, ReasoningFieldsAndBlankContentFallback) {
  struct Case {
    const char* message;
    const char* content;
    const char* reasoning;
  } cases[] = {
      {R"({"content": "  ", "reasoning_content": "think"})", "think", "think"},
      {R"({"content": "", "reasoning": "r2"})", "r2", "r2"},
      {R"({"content": "answer", "thinking": "t3"})", "answer", "t3"},
      {R"({"content": "x", "reasoning_content": "", "reasoning": "second"})", "x", "second"},
      {R"({"content": "only"})", "only", ""},
  };
  for (const auto& c : cases) {
    Json reply = Json::object();
    reply["choices"] = Json::array({Json{{"message", Json::parse(c.message)}}});
    LLMResponse r = parse_openai_reply(reply, "m");
    EXPECT_EQ(r.content, c.content) << c.message;
    EXPECT_EQ(r.reasoning, c.reasoning) << c.message;
    EXPECT_EQ(r.model, "m");
    // Without a usage object in the reply the usage stays empty here, whereas the Anthropic and
    // Ollama readers fill in zero counts.
    EXPECT_TRUE(r.usage.empty());
  }
}

// A reply without choices, even a bare null, is a success with empty content, the configured model
// and the finish reason "stop". An error object in the body makes it a failure, with the
// provider's message kept in the error text.
TEST(OpenAIReply, NoChoicesIsEmptySuccessButErrorObjectFails) {
  for (const char* body : {"{}", R"({"choices": []})", "null"}) {
    LLMResponse r = parse_openai_reply(Json::parse(body), "cfg");
    EXPECT_TRUE(r.success) << body;
    EXPECT_EQ(r.content, "");
    EXPECT_EQ(r.model, "cfg");
    EXPECT_EQ(r.finish_reason, "stop");
  }
  LLMResponse failed = parse_openai_reply(Json::parse(R"({"error": {"message": "quota exceeded"}})"), "cfg");
  EXPECT_FALSE(failed.success);
  EXPECT_NE(failed.error.find("quota exceeded"), std::string::npos);
}

// Content parts are converted one by one and keep their positions, which is why out[i] can be
// compared with content[i]. Content that is a plain string is returned as it is.
TEST(AnthropicBody, ConvertsImagesAndCacheMarks) {
  Json content = Json::parse(R"([
    {"type": "text", "text": "look", "cache_control": {"type": "x"}},
    {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,AB\nCD"}},
    {"type": "image_url", "image_url": {"url": "https://example.invalid/a.png"}},
    {"type": "text", "text": "plain"}])");
  Json out = convert_to_anthropic_content(content);
  // The type of an incoming mark is not carried over: "x" becomes "ephemeral".
  EXPECT_EQ(out[0]["cache_control"], Json({{"type", "ephemeral"}}));
  // The data URL is taken apart: image/jpeg becomes the media type, and what follows the comma
  // becomes the data, with its line break left in place.
  EXPECT_EQ(out[1], Json::parse(R"({"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "AB\nCD"}})"));
  // An image given by a web address holds no data to take out, so the part stays in its OpenAI
  // form.
  EXPECT_EQ(out[2], content[2]);
  EXPECT_EQ(out[3], content[3]);
  EXPECT_EQ(convert_to_anthropic_content("text"), "text");
}

// Anthropic takes the system prompt as a field beside the messages. Of two system messages the
// last one fills that field with its parts and cache mark intact, and "first" appears nowhere in
// the body. The calls come in two shapes, nested with the arguments as text and flat with an
// object, and both become tool_use blocks. The two tool results are gathered into one user
// message, while the user text after them stays a message of its own.
TEST(AnthropicBody, LiftsLastSystemAndConvertsToolRounds) {
  Json wire = Json::parse(R"([
    {"role": "system", "content": "first"},
    {"role": "system", "content": [{"type": "text", "text": "S", "cache_control": {"type": "ephemeral"}}, {"type": "text", "text": "T"}]},
    {"role": "user", "content": "run ls"},
    {"role": "assistant", "content": "sure", "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "shell", "arguments": "{\"command\": \"ls\"}"}},
      {"id": "c2", "name": "read", "arguments": {"path": "a"}}]},
    {"role": "tool", "content": "a.txt", "tool_call_id": "c1", "name": "shell"},
    {"role": "tool", "content": "data", "tool_call_id": "c2", "name": "read"},
    {"role": "user", "content": "thanks"}])");
  // The function wrapper is dropped on conversion and parameters is renamed input_schema.
  Json tools = Json::parse(R"([{"type": "function", "function": {"name": "shell", "description": "Run",
                               "parameters": {"type": "object", "properties": {"command": {"type": "string"}}}}}])");
  Json body = build_anthropic_body(wire, "claude-x", 1024, tools, "auto", false);
  Json expected = Json::parse(R"({
    "model": "claude-x",
    "messages": [
      {"role": "user", "content": "run ls"},
      {"role": "assistant", "content": [
        {"type": "text", "text": "sure"},
        {"type": "tool_use", "id": "c1", "name": "shell", "input": {"command": "ls"}},
        {"type": "tool_use", "id": "c2", "name": "read", "input": {"path": "a"}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "c1", "content": "a.txt"},
        {"type": "tool_result", "tool_use_id": "c2", "content": "data"}]},
      {"role": "user", "content": "thanks"}],
    "max_tokens": 1024,
    "system": [{"type": "text", "text": "S", "cache_control": {"type": "ephemeral"}}, {"type": "text", "text": "T"}],
    "tools": [{"name": "shell", "description": "Run", "input_schema": {"type": "object", "properties": {"command": {"type": "string"}}}}],
    "tool_choice": {"type": "auto"}})");
  EXPECT_EQ(body, expected);
}

// Null tools leave out both tools and tool_choice, although "auto" is passed. The stream field
// appears here because the last argument is true; the body expected in the test above has none.
TEST(AnthropicBody, PlainRequestHasNoToolsAndTextSystem) {
  Json wire = Json::parse(R"([{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}])");
  Json body = build_anthropic_body(wire, "m", 10, nullptr, "auto", true);
  EXPECT_EQ(body.dump(),
            R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":10,"system":"be brief","stream":true})");
  // A system message with empty text adds no system field at all.
  Json no_system = build_anthropic_body(Json::parse(R"([{"role": "system", "content": ""}])"), "m", 10, nullptr, "auto", false);
  EXPECT_FALSE(no_system.contains("system"));
}

// "required" is called "any" in Anthropic's terms, and a choice of one function is flattened to
// its name.
TEST(AnthropicBody, ToolChoiceForms) {
  EXPECT_EQ(anthropic_tool_choice("required"), Json({{"type", "any"}}));
  EXPECT_EQ(anthropic_tool_choice("none"), Json({{"type", "none"}}));
  EXPECT_EQ(anthropic_tool_choice(Json::parse(R"({"type": "function", "function": {"name": "f"}})")),
            Json({{"type", "tool"}, {"name", "f"}}));
  // A word that is not recognised gives null instead of being passed on to the provider.
  EXPECT_TRUE(anthropic_tool_choice("whatever").is_null());
}

// Text blocks are joined with nothing between them, so "Run" and "ning" give "Running". Thinking
// blocks go to the reasoning, and a tool_use input is already an object that needs no decoding.
TEST(AnthropicReply, ReadsBlocksUsageAndCache) {
  Json reply = Json::parse(R"({"model": "claude-3-sonnet-20240229", "stop_reason": "tool_use",
    "content": [{"type": "thinking", "thinking": "hmm"}, {"type": "text", "text": "Run"}, {"type": "text", "text": "ning"},
                {"type": "tool_use", "id": "tu1", "name": "shell", "input": {"command": "ls"}}],
    "usage": {"input_tokens": 7, "output_tokens": 3, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 5}})");
  LLMResponse r = parse_anthropic_reply(reply, "cfg");
  EXPECT_EQ(r.content, "Running");
  EXPECT_EQ(r.reasoning, "hmm");
  EXPECT_EQ(r.finish_reason, "tool_use");
  // The cache counts get shorter names. A zero is kept because the reply contained the field.
  EXPECT_EQ(r.usage.dump(), R"({"input_tokens":7,"output_tokens":3,"cache_creation":0,"cache_read":5})");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "tu1");
  EXPECT_EQ(r.tool_calls[0].arguments, Json({{"command", "ls"}}));

  // With no text block the thinking becomes the content too. A missing usage gives zero counts
  // without the cache entries, and a missing stop_reason stays empty.
  LLMResponse thinking_only = parse_anthropic_reply(
      Json::parse(R"({"content": [{"type": "thinking", "thinking": "deep"}]})"), "cfg");
  EXPECT_EQ(thinking_only.content, "deep");
  EXPECT_EQ(thinking_only.usage.dump(), R"({"input_tokens":0,"output_tokens":0})");
  EXPECT_EQ(thinking_only.model, "cfg");
  EXPECT_EQ(thinking_only.finish_reason, "");
}

// Ollama wants the content as one string with the images beside it, so the text parts are drawn
// together and the data URL is cut down to its base64 text. The empty text on the image part adds
// nothing to the string. In the calls, id and type go and the arguments become an object; the tool
// result keeps its fields and gains tool_name.
TEST(OllamaBody, OptionsImagesAndToolRounds) {
  Json wire = Json::parse(R"([
    {"role": "user", "content": [{"type": "text", "text": "what is this"},
                                 {"type": "image_url", "text": "", "image_url": {"url": "data:image/png;base64,QUJD"}}]},
    {"role": "assistant", "content": "", "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "shell", "arguments": "{\"command\": \"ls\"}"}}]},
    {"role": "tool", "content": "a.txt", "name": "shell", "tool_call_id": "c1"}])");
  Json tools = Json::parse(R"([{"type": "function", "function": {"name": "shell"}}])");
  // The limit of 512 tokens travels as num_predict within options, not as a field at the top
  // level.
  Json body = build_ollama_body(wire, "llama3", 0.5, 512, tools, false);
  Json expected = Json::parse(R"({
    "model": "llama3",
    "messages": [
      {"role": "user", "content": "what is this", "images": ["QUJD"]},
      {"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "shell", "arguments": {"command": "ls"}}}]},
      {"role": "tool", "content": "a.txt", "name": "shell", "tool_call_id": "c1", "tool_name": "shell"}],
    "stream": false,
    "options": {"temperature": 0.5, "num_predict": 512},
    "tools": [{"type": "function", "function": {"name": "shell"}}]})");
  EXPECT_EQ(body, expected);
  EXPECT_FALSE(build_ollama_body(Json::array(), "m", 0.8, 1, nullptr, true).contains("tools"));
}

// The configured model is reported even though the reply names "other", unlike in the two readers
// above. The finish reason comes from done: true gives "stop", and without it the reason is empty.
TEST(OllamaReply, ReadsContentUsageAndToolCalls) {
  Json reply = Json::parse(R"({"model": "other", "done": true, "prompt_eval_count": 12, "eval_count": 4,
    "message": {"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "shell", "arguments": {"command": "ls"}}}]}})");
  LLMResponse r = parse_ollama_reply(reply, "llama3");
  EXPECT_EQ(r.model, "llama3");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(r.usage.dump(), R"({"prompt_tokens":12,"completion_tokens":4})");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].name, "shell");
  EXPECT_EQ(r.tool_calls[0].arguments, Json({{"command", "ls"}}));
  // The reply has no id for the call, so the reader makes one up. The test checks its prefix
  // alone.
  EXPECT_EQ(r.tool_calls[0].id.rfind("call_", 0), 0u);

  LLMResponse partial = parse_ollama_reply(Json::parse(R"({"message": {"content": "hi"}})"), "llama3");
  EXPECT_EQ(partial.content, "hi");
  EXPECT_EQ(partial.finish_reason, "");
  EXPECT_EQ(partial.usage.dump(), R"({"prompt_tokens":0,"completion_tokens":0})");
}

// White space around the body is trimmed, and an empty body also drops the dash.
TEST(HttpStatusError, NamesTheStatus) {
  EXPECT_EQ(http_status_error(429, " {\"error\": \"slow down\"}\n"), "Error code: 429 - {\"error\": \"slow down\"}");
  EXPECT_EQ(http_status_error(500, ""), "Error code: 500");
}

}  // namespace
}  // namespace corvane::llm
