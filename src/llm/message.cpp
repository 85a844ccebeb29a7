/*
 * Turns conversation entries into the JSON objects a provider receives and back. Both to_wire
 * forms call to_dict per message, and the const to_dict copies the message and runs the rvalue
 * one, so a single routine decides the wire shape. Parsed JSON is used for tool arguments in
 * memory and text on the wire: parse_tool_arguments goes one way, to_dict the other. from_dict
 * takes tool calls as they come, and to_dict brings them into the provider shape when they are
 * sent.
 */
#include "llm/message.hpp"

namespace corvane::llm {

namespace pj = platform::json;

namespace {

}  // namespace

Json ToolCallRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["arguments"] = arguments;
  return j;
}

void to_json(Json& j, const ToolCallRecord& r) { j = r.to_json(); }

void from_json(const Json& j, ToolCallRecord& r) {
  r.id = platform::json::string_or(j, "id");
  r.name = platform::json::string_or(j, "name");
  auto it = j.find("arguments");
  // Only a missing key becomes {}; an explicit null stays null.
  r.arguments = it == j.end() ? Json::object() : *it;
}

Json parse_tool_arguments(const std::string& text, bool* ok) {
  if (ok) *ok = true;
  // No text counts as a call without arguments, so ok stays true here.
  if (text.empty()) return Json::object();
  if (auto parsed = pj::parse(text)) return std::move(*parsed);
  if (ok) *ok = false;
  Json raw = Json::object();
  raw["raw_input"] = text;
  return raw;
}

Message Message::tool(std::string tool_call_id, std::string name, std::string text) {
  Message m("tool", std::move(text));
  m.tool_call_id = std::move(tool_call_id);
  m.name = std::move(name);
  return m;
}

Json Message::to_dict() const& {
  Message copy = *this;
  return std::move(copy).to_dict();
}

Json Message::to_dict() && {
  Json wire_content;
  // The first element alone decides: an array that starts with an object is rebuilt part by part,
  // while text, an empty array or an array starting with a string goes out unchanged.
  if (content.is_array() && !content.empty() && content.front().is_object()) {
    wire_content = Json::array();
    for (auto& item : content) {
      if (!item.is_object()) {
        wire_content.push_back(std::move(item));
        continue;
      }
      // Only type, text, image_url and cache_control reach the rebuilt part; other keys of the
      // item are dropped.
      Json part = Json::object();
      auto type_it = item.find("type");
      std::string type = type_it != item.end() && type_it->is_string() ? type_it->get<std::string>() : "text";
      part["type"] = type;
      auto text_it = item.find("text");
      if (text_it != item.end() && text_it->is_string()) part["text"] = std::move(*text_it);
      else part["text"] = std::string();
      if (type == "image_url") {
        auto img = item.find("image_url");
        part["image_url"] = img == item.end() ? Json() : std::move(*img);
      }
      auto cc = item.find("cache_control");
      if (cc != item.end() && platform::json::truthy(*cc)) part["cache_control"] = *cc;
      wire_content.push_back(std::move(part));
    }
  } else {
    wire_content = std::move(content);
  }

  Json d = Json::object();
  d["role"] = role;
  d["content"] = std::move(wire_content);
  if (!name.empty()) d["name"] = name;
  if (!tool_call_id.empty()) d["tool_call_id"] = tool_call_id;
  if (!tool_calls.empty()) {
    Json calls = Json::array();
    for (auto& tc : tool_calls) {
      // An entry with a "function" key is already in the provider shape and is moved through
      // untouched.
      if (tc.is_object() && tc.contains("function")) {
        calls.push_back(std::move(tc));
        continue;
      }
      // Defaults for a short-shape entry without arguments: {} is then sent as the string "{}".
      Json args = Json::object();
      std::string id, fname;
      if (tc.is_object()) {
        id = platform::json::string_or(tc, "id");
        fname = platform::json::string_or(tc, "name");
        if (auto it = tc.find("arguments"); it != tc.end()) args = *it;
      }
      Json fn = Json::object();
      fn["name"] = fname;
      fn["arguments"] = pj::dumps(args, -1, false);
      Json call = Json::object();
      call["id"] = id;
      call["type"] = "function";
      call["function"] = std::move(fn);
      calls.push_back(std::move(call));
    }
    d["tool_calls"] = std::move(calls);
  }
  return d;
}

std::string Message::get_text_content() const {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    // A flag, not out.empty(), because an empty first part still needs its separator: "" and "b"
    // give "\nb".
    bool first = true;
    for (const auto& item : content) {
      if (!item.is_object() || platform::json::string_or(item, "type") != "text") continue;
      if (!first) out += '\n';
      out += platform::json::string_or(item, "text");
      first = false;
    }
    return out;
  }
  if (!platform::json::truthy(content)) return "";
  return pj::repr(content);
}

Message Message::from_dict(const Json& data) {
  Message m;
  if (!data.is_object()) {
    m.role = "user";
    return m;
  }
  auto role_it = data.find("role");
  m.role = role_it != data.end() && role_it->is_string() ? role_it->get<std::string>() : "user";
  auto content_it = data.find("content");
  // A missing content becomes empty text, but a null one is kept and goes out as null again.
  m.content = content_it == data.end() ? Json("") : *content_it;
  m.name = platform::json::string_or(data, "name");
  m.tool_call_id = platform::json::string_or(data, "tool_call_id");
  if (auto it = data.find("tool_calls"); it != data.end() && it->is_array()) {
    for (const auto& tc : *it) m.tool_calls.push_back(tc);
  }
  return m;
}

Json to_wire(const std::vector<Message>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(m.to_dict());
  return out;
}

Json to_wire(std::vector<Message>&& messages) {
  Json out = Json::array();
  for (auto& m : messages) out.push_back(std::move(m).to_dict());
  // The entries have been emptied by the moves, so the caller gets an empty vector, not hollow
  // messages.
  messages.clear();
  return out;
}

}  // namespace corvane::llm
