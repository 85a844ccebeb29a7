/*
 * Pins how a chat message is turned into provider JSON and read back. Most cases build a Message,
 * call to_dict and compare the result, so a key that appears, disappears or changes its form fails
 * the test. A conversation goes through to_wire, both lent and given up. The remaining cases
 * flatten content to plain text, fill defaults from a bare object and parse tool arguments that
 * may be broken.
 */
#include <gtest/gtest.h>

#include "llm/message.hpp"

namespace corvane::llm {
namespace {

TEST(MessageWire, PlainMessageHasOnlyRoleAndContent) {
  Message m("user", "hello");
  // Metadata is set here so that the exact text below shows it stays off the wire.
  m.metadata["trace"] = "x";
  Json wire = m.to_dict();
  // Comparing the dumped text also fixes the key order: role comes before content.
  EXPECT_EQ(wire.dump(), R"({"role":"user","content":"hello"})");
}

TEST(MessageWire, NameAndToolCallIdFollowContent) {
  Json wire = Message::tool("c1", "shell", "ok").to_dict();
  EXPECT_EQ(wire.dump(), R"({"role":"tool","content":"ok","name":"shell","tool_call_id":"c1"})");
}

// Each part is rebuilt from known keys: the unknown key extra goes, a missing type becomes text,
// and an image part gains an empty text. Of the cache marks only the filled object survives; {}
// and null are dropped.
TEST(MessageWire, ContentPartsAreRebuilt) {
  Json content = Json::parse(R"([
    {"type": "text", "text": "hi", "cache_control": {}},
    {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}, "extra": 1},
    {"text": "no type", "cache_control": {"type": "ephemeral"}},
    {"type": "text", "text": "null mark", "cache_control": null}
  ])");
  Json wire = Message("user", content).to_dict();
  Json expected = Json::parse(R"([
    {"type": "text", "text": "hi"},
    {"type": "image_url", "text": "", "image_url": {"url": "data:image/png;base64,AAAA"}},
    {"type": "text", "text": "no type", "cache_control": {"type": "ephemeral"}},
    {"type": "text", "text": "null mark"}
  ])");
  EXPECT_EQ(wire["content"], expected);
}

TEST(MessageWire, OtherContentPassesUnchanged) {
  for (const Json& content : {Json::array(), Json::parse(R"(["a", {"type": "text"}])"), Json(nullptr)}) {
    EXPECT_EQ(Message("user", content).to_dict()["content"], content) << content.dump();
  }
}

TEST(MessageWire, ShortToolCallsBecomeProviderShape) {
  Message m("assistant", "");
  m.tool_calls.push_back(Json::parse(R"({"id": "c1", "name": "shell", "arguments": {"command": "ls"}})"));
  m.tool_calls.push_back(Json::parse(R"({"id": "c2", "name": "noargs"})"));
  m.tool_calls.push_back(Json::parse(R"({"name": "say", "arguments": {"text": "你好"}})"));
  Json provider = Json::parse(R"({"id": "c3", "type": "function", "function": {"name": "x", "arguments": "{}"}, "k": 1})");
  m.tool_calls.push_back(provider);
  ToolCallRecord rec{"c4", "read", Json{{"path", "a.txt"}}};
  m.tool_calls.push_back(Json(rec));

  Json calls = m.to_dict()["tool_calls"];
  ASSERT_EQ(calls.size(), 5u);
  // Arguments given as an object travel as a string of JSON with a space after the colon.
  EXPECT_EQ(calls[0].dump(),
            R"({"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"command\": \"ls\"}"}})");
  EXPECT_EQ(calls[1]["function"]["arguments"], "{}");
  // A call without an id still gets the key, holding an empty string.
  EXPECT_EQ(calls[2]["id"], "");
  EXPECT_EQ(calls[2]["function"]["arguments"], "{\"text\": \"你好\"}");
  // A call already in provider shape is not rebuilt, so even its extra key k stays.
  EXPECT_EQ(calls[3], provider);
  EXPECT_EQ(calls[4]["function"]["arguments"], "{\"path\": \"a.txt\"}");
}

TEST(MessageWire, TakenMessagesGiveTheWireTheirCopiesGive) {
  // A caller that gives its messages up has their texts moved, not copied:
  // the wire is the same.
  std::vector<Message> conversation = {Message::system("be brief"),
                                       Message("user", Json::parse(R"([{"type": "text", "text": "see", "cache_control": {}},
                                         {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}])")),
                                       Message("assistant", ""), Message::tool("c1", "shell", std::string(5000, 'o')),
                                       Message("user", std::string(100000, 'x'))};
  conversation[2].tool_calls.push_back(Json::parse(R"({"id": "c1", "name": "shell", "arguments": {"command": "ls"}})"));
  // The lent conversation must be converted first, since the next call gives its texts away.
  const Json copied = to_wire(conversation);
  EXPECT_EQ(to_wire(std::move(conversation)), copied);
  EXPECT_EQ(copied[4]["content"].get_ref<const std::string&>().size(), 100000u);
}

TEST(MessageText, TextContentOfEachKind) {
  EXPECT_EQ(Message("user", "plain").get_text_content(), "plain");
  EXPECT_EQ(Message("user", Json::parse(R"([{"type": "image_url", "image_url": {"url": "u"}}])")).get_text_content(), "");
  // Text parts are joined by a newline, and the image between them adds no empty line.
  EXPECT_EQ(Message("user", Json::parse(R"([{"type": "text", "text": "a"}, {"type": "image_url"},
                                             {"type": "text", "text": "b"}])")).get_text_content(),
            "a\nb");
  EXPECT_EQ(Message("user", nullptr).get_text_content(), "");
}

TEST(MessageFromDict, DefaultsAndRoundTrip) {
  Message empty = Message::from_dict(Json::object());
  EXPECT_EQ(empty.role, "user");
  EXPECT_EQ(empty.content, "");
  EXPECT_TRUE(empty.tool_calls.empty());

  Json wire = Json::parse(R"({"role": "assistant", "content": "x", "name": "n",
     "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}],
     "metadata": {"a": 1}})");
  Message m = Message::from_dict(wire);
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.name, "n");
  // Metadata in the input is not taken over, though name and tool_calls are.
  EXPECT_TRUE(m.metadata.empty());
  ASSERT_EQ(m.tool_calls.size(), 1u);
  EXPECT_EQ(m.to_dict()["tool_calls"], wire["tool_calls"]);
}

TEST(ToolArguments, ParseOrKeepRawText) {
  EXPECT_EQ(parse_tool_arguments(""), Json::object());
  EXPECT_EQ(parse_tool_arguments(R"({"command": "ls"})"), Json({{"command", "ls"}}));
  bool ok = true;
  // Arguments cut off mid-string are kept whole under raw_input, and the optional flag tells the
  // caller that parsing failed.
  EXPECT_EQ(parse_tool_arguments(R"({"command": "ls)", &ok), Json({{"raw_input", R"({"command": "ls)"}}));
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace corvane::llm
