#pragma once
// The two records of every model exchange: `Message` (one conversation entry
// that is sent) and `LLMResponse` (the outcome of one call). The wire form of
// a message is the OpenAI chat-completions message object.

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace corvane::llm {

// The short tool-call shape: parsed arguments, usually an object. Argument
// text that is not valid JSON is kept as {"raw_input": text}.
struct ToolCallRecord {
  std::string id;
  std::string name;
  Json arguments = Json::object();

  // {"id", "name", "arguments"}: fits straight into an assistant message.
  Json to_json() const;
};

// nlohmann hooks so that `Json(record)` and `json.get<ToolCallRecord>()` work.
void to_json(Json& j, const ToolCallRecord& r);
void from_json(const Json& j, ToolCallRecord& r);

// Parses a tool call's argument text: "" -> {}; invalid JSON -> {"raw_input": text}.
// `ok` (optional) tells whether the text parsed.
Json parse_tool_arguments(const std::string& text, bool* ok = nullptr);

struct Message {
  std::string role;                    // "system", "user", "assistant" or "tool"
  Json content = "";                   // text, or an array of content parts
  std::string name;                    // sender; on tool messages the tool's name
  std::string tool_call_id;            // on tool messages: the call it answers
  std::vector<Json> tool_calls;        // provider shape or ToolCallRecord shape
  Json metadata = Json::object();      // caller data; never sent, never restored

  Message() = default;
  explicit Message(std::string role_, Json content_ = "") : role(std::move(role_)), content(std::move(content_)) {}

  static Message system(std::string text) { return Message("system", std::move(text)); }
  static Message user(Json content) { return Message("user", std::move(content)); }
  static Message assistant(std::string text) { return Message("assistant", std::move(text)); }
  static Message tool(std::string tool_call_id, std::string name, std::string text);

  // The wire object: role, content, then name / tool_call_id when non-empty,
  // then tool_calls (all in the provider shape) when there are any. The
  // rvalue form moves the texts instead of copying them.
  Json to_dict() const&;
  Json to_dict() &&;
  // Text of a text content, or the text parts of an array joined by "\n".
  std::string get_text_content() const;
  // Builds from a wire object; metadata stays empty.
  static Message from_dict(const Json& data);
};

// The wire objects of a conversation, as a JSON array. Given the messages
// to keep, it moves their texts (a pasted log is held once, not twice).
Json to_wire(const std::vector<Message>& messages);
Json to_wire(std::vector<Message>&& messages);

struct LLMResponse {
  std::string content;
  std::vector<ToolCallRecord> tool_calls;
  Json usage = Json::object();         // provider token counts (integers)
  std::string model;
  std::string finish_reason;
  Json raw_response;                   // full provider reply (OpenAI-compatible path only)
  bool success = true;
  std::string error;
  std::string reasoning;

  // The model stopped at its output token limit: the text is cut short.
  bool cut_at_token_limit() const { return finish_reason == "length" || finish_reason == "max_tokens"; }

  static LLMResponse failure(std::string error_text) {
    LLMResponse r;
    r.success = false;
    r.error = std::move(error_text);
    return r;
  }
};

}  // namespace corvane::llm
