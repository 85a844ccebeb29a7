/*
 * Converts chat messages in the OpenAI wire shape into Anthropic and Ollama request bodies, and
 * reads the replies of all three dialects into one LLMResponse. The body builders walk the
 * messages in order and reshape content, tool calls and tool results; for OpenAI-compatible
 * providers only the cache marks are taken out. Tool calls are accepted both nested under
 * "function" and in a flat short shape. Each reply parser fills content, reasoning and finish
 * reason first and then calls take_reasoning_as_text, which depends on them. No state is kept
 * between calls, so the functions can be used in any order.
 */
#include "llm/dialects.hpp"

#include "platform/random_id.hpp"

#include <cstdio>

#include "llm/llm_log.hpp"
#include "platform/text.hpp"

namespace corvane::llm {

namespace pj = platform::json;

namespace {

// Providers may leave token counts out, so a missing key, a value that is no number or an `obj`
// that is no object counts as 0. A fraction is cut off: 12.9 gives 12.
long long int_or_zero(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return 0;
}

// Both places that pass a cache mark on to Anthropic write this object in place of the mark's own
// value, so every truthy mark goes out in the same form.
Json ephemeral() { return Json{{"type", "ephemeral"}}; }

// Arguments of a call in either shape, as an object-or-whatever JSON value.
Json call_arguments(const Json& call) {
  // The presence of "function" alone decides the shape: with it the arguments are nested as in
  // OpenAI's format, without it they sit at the top level of the call.
  if (call.contains("function")) {
    const Json& args = platform::json::member(platform::json::member(call, "function"), "arguments");
    // OpenAI carries arguments as JSON text, while the Anthropic and Ollama bodies need the
    // decoded value.
    if (args.is_string()) return parse_tool_arguments(args.get<std::string>());
    if (args.is_null()) return Json::object();
    return args;
  }
  const Json& args = platform::json::member(call, "arguments");
  // A string in the short shape is passed on undecoded; build_anthropic_body wraps such a value in
  // an object.
  return args.is_null() ? Json::object() : args;
}

// Uses the same shape test as call_arguments, so the name and the arguments of one call come from
// the same level. Change both together.
std::string call_name(const Json& call) {
  if (call.contains("function")) return platform::json::string_or(platform::json::member(call, "function"), "name");
  return platform::json::string_or(call, "name");
}

// Reads one tool call of an OpenAI-style reply into the short shape.
ToolCallRecord read_openai_call(const Json& tc, const char* warn_prefix) {
  ToolCallRecord rec;
  rec.id = platform::json::string_or(tc, "id");
  const Json& fn = platform::json::member(tc, "function");
  rec.name = platform::json::string_or(fn, "name");
  const Json& args = platform::json::member(fn, "arguments");
  // Arguments that arrive as a JSON value are kept as they are; only text has to be decoded.
  if (args.is_object() || args.is_array()) {
    rec.arguments = args;
  } else {
    // Null or other non-text arguments end up as an empty string here, and an empty string is
    // decoded as "{}", so a call without parameters causes no warning.
    std::string text = args.is_string() ? args.get<std::string>() : "";
    bool ok = true;
    rec.arguments = parse_tool_arguments(text.empty() ? "{}" : text, &ok);
    // A failed parse does not drop the call: the record keeps what parse_tool_arguments returned,
    // and the log shows a shortened copy of the text.
    if (!ok) logger()->warn("{}{}", warn_prefix, platform::text::truncate(text, 200));
  }
  return rec;
}

// Flattens content for fields that take plain text. Text parts and bare strings are joined by line
// breaks and other parts, such as images, are left out; null gives an empty string, and a number
// or an object gives its JSON text. A text part "a" followed by the string "b" gives "a", a line
// break and "b".
std::string text_of_parts(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return content.is_null() ? "" : pj::dumps(content, -1, false);
  std::string out;
  for (const auto& part : content) {
    if (part.is_object() && platform::json::string_or(part, "type") == "text") {
      if (!out.empty()) out += '\n';
      out += platform::json::string_or(part, "text");
    } else if (part.is_string()) {
      if (!out.empty()) out += '\n';
      out += part.get<std::string>();
    }
  }
  return out;
}

// Splits a data URL "data:<type>;base64,<data>" (the data may span lines).
bool split_data_url(const std::string& url, std::string& media_type, std::string& data) {
  if (url.rfind("data:", 0) != 0) return false;
  auto marker = url.find(";base64,");
  // "data:" has 5 characters, so a marker at 5 means an empty media type, which is refused. In
  // "data:image/png;base64,AAAA" the marker is at 14, the type is the 9 characters from 5, and the
  // data starts at 14 + 8 = 22.
  if (marker == std::string::npos || marker <= 5) return false;
  media_type = url.substr(5, marker - 5);
  // A second ';' means extra parameters before the marker, and such a URL is not split.
  // `media_type` is already written by then, so callers may use the two outputs only after a true
  // result.
  if (media_type.find(';') != std::string::npos) return false;
  data = url.substr(marker + 8);
  if (data.empty()) return false;
  // A trailing line break is not part of the data.
  if (data.back() == '\n') data.pop_back();
  return true;
}

}  // namespace

std::string anthropic_endpoint(std::string_view override_url, std::string_view base_url) {
  if (!override_url.empty()) return std::string(override_url);
  if (!base_url.empty() && base_url != kOpenAIDefaultBaseUrl) return std::string(base_url);
  return kAnthropicDefaultBaseUrl;
}

// The match is exact and case-sensitive.
bool is_openai_compatible(std::string_view provider) {
  for (auto p : kOpenAICompatibleProviders)
    if (p == provider) return true;
  return false;
}

// Ask this function, not is_openai_compatible, for the wire format: for "zhipu" the latter is
// false although the dialect is openai. LLMClient::chat turns the unknown dialect into a failure
// before anything is sent.
Dialect dialect_of(std::string_view provider) {
  if (is_openai_compatible(provider) || provider == "zhipu") return Dialect::openai;
  if (provider == "anthropic") return Dialect::anthropic;
  if (provider == "ollama") return Dialect::ollama;
  return Dialect::unknown;
}

// Slashes are trimmed on both sides of the seam, however many there are: "a/v1//" and "/chat" give
// "a/v1/chat". An empty base gives a path with one leading slash.
std::string join_url(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  out += '/';
  out += path;
  return out;
}

bool is_blank(std::string_view text) { return platform::text::strip(std::string(text)).empty(); }

// The reasoning is copied, not moved, so it can still be read from its own field afterwards.
// Content that is more than white space is never replaced.
void take_reasoning_as_text(LLMResponse& r) {
  if (is_blank(r.content) && !r.reasoning.empty() && !r.cut_at_token_limit()) r.content = r.reasoning;
}

std::string make_tool_call_id() {
  return "call_" + platform::random_hex(24);
}

// The status stands in front as plain digits because is_retryable searches the text for codes such
// as "503". The body is made valid UTF-8 before it is stripped and shortened; a blank one adds
// nothing, so the result is then just "Error code: 503".
std::string http_status_error(int status, std::string_view body) {
  std::string text = "Error code: " + std::to_string(status);
  std::string shown = platform::text::sanitize_utf8(std::string(body));
  shown = platform::text::strip(shown);
  if (!shown.empty()) text += " - " + platform::text::truncate(shown, 2000);
  return text;
}

// --- OpenAI-compatible -------------------------------------------------------

Json strip_cache_control(Json wire_messages) {
  // Anything but an array gives an empty array, so the caller can rely on the type of the result.
  if (!wire_messages.is_array()) return Json::array();
  for (auto& msg : wire_messages) {
    if (!msg.is_object()) continue;
    msg.erase("cache_control");
    auto content = msg.find("content");
    // Only array content has parts that can carry their own mark; string content needs no more
    // work.
    if (content == msg.end() || !content->is_array()) continue;
    for (auto& part : *content)
      if (part.is_object()) part.erase("cache_control");
  }
  return wire_messages;
}

LLMResponse parse_openai_reply(const Json& reply, const std::string& fallback_model) {
  const Json& choices = platform::json::member(reply, "choices");
  if (!choices.is_array() || choices.empty()) {
    // Some gateways answer 200 with only an error object; that is a failure, not an empty reply.
    const Json& err = platform::json::member(reply, "error");
    if (platform::json::truthy(err)) {
      // The error may be an object with a message, a bare string or something else. If no message
      // can be read, the JSON text of the whole error is shown, so the failure still says
      // something.
      std::string msg = err.is_object() ? platform::json::string_or(err, "message") : (err.is_string() ? err.get<std::string>() : "");
      if (msg.empty()) msg = pj::dumps(err, -1, false);
      return LLMResponse::failure("API error: " + msg);
    }
    logger()->warn("LLM returned empty response or no choices");
    // Neither choices nor an error gives an empty reply under the fallback name. Its usage stays
    // empty, so chat has nothing to record for it.
    LLMResponse r;
    r.model = fallback_model;
    r.finish_reason = "stop";
    return r;
  }

  LLMResponse r;
  const Json& usage = platform::json::member(reply, "usage");
  // Without a usage object the map stays empty and chat skips the usage record; with one, counts
  // it lacks are entered as 0.
  if (usage.is_object()) {
    r.usage["prompt_tokens"] = int_or_zero(usage, "prompt_tokens");
    r.usage["completion_tokens"] = int_or_zero(usage, "completion_tokens");
    r.usage["total_tokens"] = int_or_zero(usage, "total_tokens");
  }
  // Only the first choice is read; further ones remain visible in `raw_response` alone.
  const Json& choice = choices.front();
  const Json& message = platform::json::member(choice, "message");
  const Json& calls = platform::json::member(message, "tool_calls");
  if (calls.is_array()) {
    for (const auto& tc : calls)
      r.tool_calls.push_back(read_openai_call(tc, "tool_call arguments JSON parse failed: "));
  }
  // Compatible providers name the reasoning field differently. The first non-empty one in this
  // order wins, so text repeated under two keys is not taken twice.
  for (const char* key : {"reasoning_content", "reasoning", "thinking"}) {
    std::string value = platform::json::string_or(message, key);
    if (!value.empty()) {
      r.reasoning = value;
      break;
    }
  }
  r.content = platform::json::string_or(message, "content");
  r.model = platform::json::string_or(reply, "model", fallback_model);
  // A model name that is present but empty gives way to the fallback too, because chat records the
  // usage under this name.
  if (r.model.empty()) r.model = fallback_model;
  r.finish_reason = platform::json::string_or(choice, "finish_reason");
  take_reasoning_as_text(r);
  // The whole reply is copied into the response here; the Anthropic and Ollama parsers keep no
  // such copy.
  r.raw_response = reply;
  return r;
}

// --- Anthropic Messages ------------------------------------------------------

Json convert_to_anthropic_content(const Json& content) {
  // Anthropic takes a plain string as message content as well, so content that is no array goes
  // through unchanged.
  if (!content.is_array()) return content;
  Json out = Json::array();
  for (const auto& part : content) {
    if (part.is_object() && platform::json::string_or(part, "type") == "image_url") {
      std::string url = platform::json::string_or(platform::json::member(part, "image_url"), "url");
      std::string media_type, data;
      if (split_data_url(url, media_type, data)) {
        out.push_back(Json{{"type", "image"},
                           {"source", Json{{"type", "base64"}, {"media_type", media_type}, {"data", data}}}});
      } else {
        out.push_back(part);
      }
      continue;
    }
    if (part.is_object() && platform::json::truthy(platform::json::member(part, "cache_control"))) {
      // `content` is const and may be used again by the caller, so the mark is replaced on a copy
      // of the part.
      Json copy = part;
      copy["cache_control"] = ephemeral();
      out.push_back(std::move(copy));
      continue;
    }
    out.push_back(part);
  }
  return out;
}

Json anthropic_tools(const Json& openai_tools) {
  Json out = Json::array();
  if (!openai_tools.is_array()) return out;
  for (const auto& tool : openai_tools) {
    const Json& fn = platform::json::member(tool, "function");
    if (!fn.is_object()) {
      // Already in Anthropic form (name + input_schema).
      if (tool.is_object() && tool.contains("name")) out.push_back(tool);
      // An entry with neither a function object nor a name is dropped without an error.
      continue;
    }
    Json t = Json::object();
    t["name"] = platform::json::string_or(fn, "name");
    std::string desc = platform::json::string_or(fn, "description");
    // An empty description is left out instead of being sent as an empty string.
    if (!desc.empty()) t["description"] = desc;
    const Json& params = platform::json::member(fn, "parameters");
    // Anthropic requires an input schema for a tool, so a function without parameters gets an
    // object schema with no properties.
    t["input_schema"] = params.is_object() ? params : Json{{"type", "object"}, {"properties", Json::object()}};
    out.push_back(std::move(t));
  }
  return out;
}

Json anthropic_tool_choice(const Json& tool_choice) {
  if (tool_choice.is_string()) {
    const auto& c = tool_choice.get_ref<const std::string&>();
    if (c == "auto") return Json{{"type", "auto"}};
    // OpenAI's "required" and Anthropic's "any" both mean that the model must call some tool of
    // its choice.
    if (c == "required" || c == "any") return Json{{"type", "any"}};
    if (c == "none") return Json{{"type", "none"}};
    // Null tells build_anthropic_body to leave the field out, so the provider's default applies.
    return Json();
  }
  if (tool_choice.is_object()) {
    std::string name = platform::json::string_or(platform::json::member(tool_choice, "function"), "name");
    // A choice that forces one function, {"type": "function", "function": {"name": "f"}}, becomes
    // {"type": "tool", "name": "f"}.
    if (!name.empty()) return Json{{"type", "tool"}, {"name", name}};
    if (tool_choice.contains("type")) return tool_choice;  // already Anthropic form
  }
  return Json();
}

Json build_anthropic_body(const Json& wire_messages, const std::string& model, long long max_tokens,
                          const Json& tools, const Json& tool_choice, bool stream) {
  Json system;  // null: none
  Json messages = Json::array();
  if (wire_messages.is_array()) {
    for (const auto& msg : wire_messages) {
      std::string role = platform::json::string_or(msg, "role", "user");
      const Json& content = platform::json::member(msg, "content");
      if (role == "system") {
        // The Messages API takes the system prompt as a field of the body, not as a message, so it
        // is held back here and shaped after the loop.
        system = content;
        continue;
      }
      if (role == "tool") {
        Json block = Json::object();
        block["type"] = "tool_result";
        block["tool_use_id"] = platform::json::string_or(msg, "tool_call_id");
        // The result is sent as one string, so only the text parts of a tool message are kept.
        block["content"] = text_of_parts(content);
        // Tool results of one round go back in one user turn.
        if (!messages.empty() && messages.back()["role"] == "user" && messages.back()["content"].is_array() &&
            !messages.back()["content"].empty() &&
            platform::json::string_or(messages.back()["content"].back(), "type") == "tool_result") {
          // Reached only when the last message is a user turn ending in a tool_result, so an
          // ordinary text turn is not extended. For two results in a row, the first creates the
          // turn in the branch below and the second is added to it here.
          messages.back()["content"].push_back(std::move(block));
        } else {
          messages.push_back(Json{{"role", "user"}, {"content", Json::array({std::move(block)})}});
        }
        continue;
      }
      const Json& calls = platform::json::member(msg, "tool_calls");
      // An assistant message without calls takes the general path at the end of the loop, where
      // its content may stay a plain string.
      if (role == "assistant" && calls.is_array() && !calls.empty()) {
        Json blocks = Json::array();
        Json converted = convert_to_anthropic_content(content);
        if (converted.is_array()) {
          for (auto& b : converted) blocks.push_back(b);
        } else if (converted.is_string() && !is_blank(converted.get<std::string>())) {
          // Messages that only call tools often have blank content, and the API rejects empty text
          // blocks, so no block is written for it.
          blocks.push_back(Json{{"type", "text"}, {"text", converted}});
        }
        for (const auto& call : calls) {
          if (!call.is_object()) continue;
          Json input = call_arguments(call);
          // The input of a tool_use block must be an object. Any other value is kept as JSON text
          // inside one: the number 5 becomes {"raw_input": "5"}.
          if (!input.is_object()) input = Json{{"raw_input", pj::dumps(input, -1, false)}};
          blocks.push_back(Json{{"type", "tool_use"},
                                {"id", platform::json::string_or(call, "id")},
                                {"name", call_name(call)},
                                {"input", std::move(input)}});
        }
        messages.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
        continue;
      }
      messages.push_back(Json{{"role", role}, {"content", convert_to_anthropic_content(content)}});
    }
  }

  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  // The Messages API requires this field, so it is sent in each body.
  body["max_tokens"] = max_tokens;
  if (platform::json::truthy(system)) {
    if (system.is_array()) {
      // A list of system parts stays a list of text blocks, because a cache mark belongs to a
      // single block and would be lost in a joined string.
      Json blocks = Json::array();
      for (const auto& part : system) {
        Json block{{"type", "text"}, {"text", part.is_object() ? platform::json::string_or(part, "text") : text_of_parts(part)}};
        if (part.is_object() && platform::json::truthy(platform::json::member(part, "cache_control"))) block["cache_control"] = ephemeral();
        blocks.push_back(std::move(block));
      }
      body["system"] = std::move(blocks);
    } else {
      body["system"] = system.is_string() ? system : Json(text_of_parts(system));
    }
  }
  Json converted_tools = anthropic_tools(tools);
  // A tool choice makes sense only next to tools, so both are left out when no tool could be
  // converted.
  if (!converted_tools.empty()) {
    body["tools"] = std::move(converted_tools);
    Json choice = anthropic_tool_choice(tool_choice);
    if (!choice.is_null()) body["tool_choice"] = std::move(choice);
  }
  if (stream) body["stream"] = true;
  return body;
}

LLMResponse parse_anthropic_reply(const Json& reply, const std::string& fallback_model) {
  LLMResponse r;
  const Json& blocks = platform::json::member(reply, "content");
  if (blocks.is_array()) {
    for (const auto& block : blocks) {
      std::string type = platform::json::string_or(block, "type");
      if (type == "text") {
        // One answer can be split over several text blocks; they are pieces of the same text and
        // are joined without a separator. Block types not named here are skipped.
        r.content += platform::json::string_or(block, "text");
      } else if (type == "thinking") {
        r.reasoning += platform::json::string_or(block, "thinking");
      } else if (type == "tool_use") {
        ToolCallRecord rec;
        rec.id = platform::json::string_or(block, "id");
        rec.name = platform::json::string_or(block, "name");
        const Json& input = platform::json::member(block, "input");
        // Anthropic sends the input as decoded JSON, so nothing is parsed here; null becomes an
        // empty object.
        rec.arguments = input.is_null() ? Json::object() : input;
        r.tool_calls.push_back(std::move(rec));
      }
    }
  }
  const Json& usage = platform::json::member(reply, "usage");
  // These two keys are set even when the reply has no usage, as zeros, and they keep Anthropic's
  // names. Code that reads usage must therefore know both these and the prompt/completion names of
  // the other two parsers.
  r.usage["input_tokens"] = int_or_zero(usage, "input_tokens");
  r.usage["output_tokens"] = int_or_zero(usage, "output_tokens");
  long long created = int_or_zero(usage, "cache_creation_input_tokens");
  long long read = int_or_zero(usage, "cache_read_input_tokens");
  // The cache keys exist in the map only when at least one of the counts is not zero.
  if (created || read) {
    r.usage["cache_creation"] = created;
    r.usage["cache_read"] = read;
    logger()->info("[Anthropic Prompt Cache] created={} read={} tokens", created, read);
  }
  r.model = platform::json::string_or(reply, "model", fallback_model);
  if (r.model.empty()) r.model = fallback_model;
  r.finish_reason = platform::json::string_or(reply, "stop_reason");
  take_reasoning_as_text(r);
  return r;
}

// --- Ollama ------------------------------------------------------------------

Json ollama_messages(const Json& wire_messages) {
  Json out = Json::array();
  if (!wire_messages.is_array()) return out;
  for (const auto& msg : wire_messages) {
    if (!msg.is_object()) continue;
    // Starts from a full copy, so fields not handled below, such as the role, are passed on
    // unchanged.
    Json m = msg;
    const Json& content = platform::json::member(msg, "content");
    if (content.is_array()) {
      std::string text;
      Json images = Json::array();
      for (const auto& part : content) {
        if (!part.is_object()) continue;
        // A part without a type counts as text.
        std::string type = platform::json::string_or(part, "type", "text");
        if (type == "text") {
          if (!text.empty()) text += '\n';
          text += platform::json::string_or(part, "text");
        } else if (type == "image_url") {
          std::string media_type, data;
          // Ollama takes the bare base64 data without a media type, so the type is split off and
          // dropped. An image given by an ordinary URL has no data to send and is left out.
          if (split_data_url(platform::json::string_or(platform::json::member(part, "image_url"), "url"), media_type, data)) images.push_back(data);
        }
      }
      m["content"] = text;
      if (!images.empty()) m["images"] = std::move(images);
    } else if (content.is_null()) {
      // Null content, usual for an assistant message that only calls tools, becomes an empty
      // string.
      m["content"] = "";
    }
    const Json& calls = platform::json::member(msg, "tool_calls");
    if (calls.is_array() && !calls.empty()) {
      Json converted = Json::array();
      for (const auto& call : calls) {
        if (!call.is_object()) continue;
        // Each call is rebuilt with just its name and its decoded arguments; an id in the wire
        // message is not carried over.
        converted.push_back(
            Json{{"function", Json{{"name", call_name(call)}, {"arguments", call_arguments(call)}}}});
      }
      m["tool_calls"] = std::move(converted);
    }
    if (platform::json::string_or(msg, "role") == "tool") {
      std::string name = platform::json::string_or(msg, "name");
      if (!name.empty()) m["tool_name"] = name;
    }
    out.push_back(std::move(m));
  }
  return out;
}

Json build_ollama_body(const Json& wire_messages, const std::string& model, double temperature,
                       long long max_tokens, const Json& tools, bool stream) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = ollama_messages(wire_messages);
  // Sent even when false, because Ollama streams its replies by default.
  body["stream"] = stream;
  // Ollama reads sampling settings from "options", where the token limit is called num_predict.
  body["options"] = Json{{"temperature", temperature}, {"num_predict", max_tokens}};
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;
  return body;
}

LLMResponse parse_ollama_reply(const Json& reply, const std::string& model) {
  LLMResponse r;
  const Json& message = platform::json::member(reply, "message");
  r.content = platform::json::string_or(message, "content");
  r.reasoning = platform::json::string_or(message, "thinking");
  const Json& calls = platform::json::member(message, "tool_calls");
  if (calls.is_array()) {
    for (const auto& call : calls) {
      ToolCallRecord rec;
      rec.id = platform::json::string_or(call, "id");
      // A tool result must name the call it answers, so a call that comes without an id gets a
      // fresh one.
      if (rec.id.empty()) rec.id = make_tool_call_id();
      const Json& fn = platform::json::member(call, "function");
      rec.name = platform::json::string_or(fn, "name");
      const Json& args = platform::json::member(fn, "arguments");
      if (args.is_string()) {
        bool ok = true;
        rec.arguments = parse_tool_arguments(args.get<std::string>(), &ok);
        if (!ok)
          logger()->warn("tool_call arguments JSON parse failed: {}",
                         platform::text::truncate(args.get<std::string>(), 200));
      } else {
        rec.arguments = args.is_null() ? Json::object() : args;
      }
      r.tool_calls.push_back(std::move(rec));
    }
  }
  // Ollama reports its counts at the top level of the reply; they are stored under the OpenAI key
  // names.
  r.usage["prompt_tokens"] = int_or_zero(reply, "prompt_eval_count");
  r.usage["completion_tokens"] = int_or_zero(reply, "eval_count");
  // Takes the name the caller asked for; a name in the reply is not looked at.
  r.model = model;
  const Json& done = platform::json::member(reply, "done");
  // Without a true "done" the finish reason stays empty; with it, a missing reason is taken as
  // "stop".
  if (done.is_boolean() && done.get<bool>()) {
    // "length" tells an answer cut at the token limit.
    r.finish_reason = platform::json::string_or(reply, "done_reason");
    if (r.finish_reason.empty()) r.finish_reason = "stop";
  }
  take_reasoning_as_text(r);
  return r;
}

}  // namespace corvane::llm
