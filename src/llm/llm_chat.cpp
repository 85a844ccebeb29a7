// chat: request dispatch, the three provider calls, the retry wrapper and the
// JSON-only chat.
#include <boost/system/system_error.hpp>
#include <boost/asio/error.hpp>

#include <chrono>
#include <cmath>

#include "core/utils.hpp"
#include "llm/llm_client.hpp"
#include "llm/llm_log.hpp"
#include "llm/provider_request.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

namespace corvane::llm {

namespace pj = platform::json;
using platform::Task;

namespace {

// Searched as substrings in the lowercased error text, so entries must be lower case. They work
// together with the wording of the errors: "503" is found in "Error code: 503" from
// http_status_error, and "connection" and "timeout" in the prefixes from transport_error.
const char* const kRetryKeywords[] = {"connection", "timeout", "rate_limit", "rate limit", "429", "500",
                                      "502",        "503",     "504",        "overloaded", "capacity"};

bool is_retryable(const std::string& error) {
  std::string lower = platform::text::lower(error);
  for (const char* k : kRetryKeywords)
    if (lower.find(k) != std::string::npos) return true;
  return false;
}

// Both prefixes contain a retry keyword, so each failure worded here is retried whatever the
// transport's own text says; rewording them would change that. "Operation timed out" becomes
// "Request timeout: Operation timed out".
std::string transport_error(const std::string& curl_text) {
  std::string lower = platform::text::lower(curl_text);
  if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos)
    return "Request timeout: " + curl_text;
  return "Connection error: " + curl_text;
}

// Sends one JSON request and returns the decoded reply, or an error text.
struct JsonReply {
  Json body;
  // Not empty means that the call failed; `body` is then still null.
  std::string error;
};

Task<JsonReply> post_json(platform::HttpRequest req, std::optional<platform::outbound::Policy> guard) {
  JsonReply out;
  platform::HttpResponse resp;
  if (guard) {
    // A provider call is one POST: no redirect is followed.
    req.follow_redirects = false;
    platform::outbound::GuardedResult guarded = co_await platform::outbound::guarded_request(std::move(req), *guard);
    if (guarded.refused) {
      // The refusal text gets no prefix, so it is retried only if its own words contain a retry
      // keyword.
      out.error = guarded.response.error;
      co_return out;
    }
    resp = std::move(guarded.response);
  } else {
    resp = co_await platform::http_request(std::move(req));
  }
  // Status 0 means that no response came. An error next to a status below 400, such as a body
  // broken off after a 200, is a transport failure too. From 400 on the status is reported
  // instead, so that the retry test sees the code.
  if (resp.status == 0 || (!resp.error.empty() && resp.status < 400)) {
    out.error = transport_error(resp.error.empty() ? "no response" : resp.error);
    co_return out;
  }
  if (resp.status >= 400) {
    out.error = http_status_error(resp.status, resp.body);
    co_return out;
  }
  auto parsed = pj::parse(resp.body);
  if (!parsed) {
    // The body can hold any bytes, so it is made valid UTF-8 before a short piece of it goes into
    // the error text.
    out.error = "Invalid JSON in provider reply: " + platform::text::truncate(platform::text::sanitize_utf8(resp.body), 200);
    co_return out;
  }
  out.body = std::move(*parsed);
  co_return out;
}

// The bytes of what the messages carry: text contents, and the texts and
// pictures of their parts.
std::size_t texts_size(const std::vector<Message>& messages) {
  // get_ref gives the length without copying the string, which matters for pictures held as data
  // URLs.
  auto text_size = [](const Json& v) { return v.is_string() ? v.get_ref<const std::string&>().size() : 0; };
  std::size_t size = 0;
  for (const auto& m : messages) {
    size += text_size(m.content);
    if (!m.content.is_array()) continue;
    for (const auto& part : m.content) {
      size += text_size(platform::json::member(part, "text"));
      size += text_size(platform::json::member(platform::json::member(part, "image_url"), "url"));
    }
  }
  return size;
}

std::string role_sequence(const std::vector<Message>& messages) {
  Json roles = Json::array();
  // Only the last five roles are listed, which keeps the log line short in a long conversation:
  // with 8 messages the list starts at index 3.
  size_t start = messages.size() > 5 ? messages.size() - 5 : 0;
  for (size_t i = start; i < messages.size(); ++i) roles.push_back(messages[i].role);
  return pj::repr(roles);
}

// chat_json_strict wraps arrays and handles null and objects before it asks for a name, so only
// scalars get here from it.
const char* python_type_name(const Json& v) {
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_null()) return "NoneType";
  return "object";
}

}  // namespace

Task<LLMResponse> LLMClient::chat_openai(const ProviderClient& pc, std::string body, const Json& settings,
                                         const std::string& roles) {
  JsonReply reply = co_await post_json(make_provider_request(pc, std::move(body), false), outbound);
  if (!reply.error.empty()) {
    // The settings serve only this log line here; the request itself is the finished text in
    // `body`.
    logger()->error("API call error: {}, message role sequence: {}, model={}", reply.error, roles,
                    settings.value("model", model));
    co_return LLMResponse::failure(reply.error);
  }
  co_return parse_openai_reply(reply.body, model);
}

Task<LLMResponse> LLMClient::chat_anthropic(const ProviderClient& pc, const Json& settings) {
  // The settings are const, so operator[] requires "messages" to exist; chat fills them before it
  // makes the first call.
  Json body = build_anthropic_body(settings["messages"], model, max_tokens, settings.value("tools", Json()),
                                   settings.value("tool_choice", Json("auto")), false);
  JsonReply reply = co_await post_json(make_provider_request(pc, body, false), outbound);
  if (!reply.error.empty()) co_return LLMResponse::failure(reply.error);
  co_return parse_anthropic_reply(reply.body, model);
}

Task<LLMResponse> LLMClient::chat_ollama(const ProviderClient& pc, const Json& settings) {
  Json body = build_ollama_body(settings["messages"], model, temperature, max_tokens,
                                settings.value("tools", Json()), false);
  JsonReply reply = co_await post_json(make_provider_request(pc, body, false), outbound);
  if (!reply.error.empty()) co_return LLMResponse::failure(reply.error);
  co_return parse_ollama_reply(reply.body, model);
}

Task<LLMResponse> LLMClient::call_once(const ProviderClient& pc, std::string openai_body, const Json& settings,
                                       const std::string& roles) {
  // Exceptions become failed responses, so the retry loop in chat has a single kind of result to
  // judge.
  try {
    switch (pc.dialect) {
      case Dialect::anthropic:
        co_return co_await chat_anthropic(pc, settings);
      case Dialect::ollama:
        co_return co_await chat_ollama(pc, settings);
      // Covers the openai dialect; chat has already turned away the unknown one.
      default:
        co_return co_await chat_openai(pc, std::move(openai_body), settings, roles);
    }
  } catch (const boost::system::system_error& e) {
    // A cancelled operation must reach the caller: as a failed response it could be retried
    // although nobody waits for it any more. This handler has to come before the one for
    // std::exception, the base class of system_error.
    if (platform::is_operation_aborted(e)) throw;
    co_return LLMResponse::failure(e.what());
  } catch (const std::exception& e) {
    co_return LLMResponse::failure(e.what());
  }
}

Task<LLMResponse> LLMClient::chat(std::vector<Message> messages, ChatOptions options) {
  std::string create_error;
  if (!ensure_client(&create_error)) {
    logger()->error("LLM call failed: {}", create_error);
    co_return LLMResponse::failure(create_error);
  }
  if (dialect_of(provider) == Dialect::unknown) co_return LLMResponse::failure("Unknown provider");

  // The messages go into the settings (their texts moved, so a long
  // conversation is held once); the failure log names their roles.
  const std::string roles = role_sequence(messages);
  // The size and the roles must be taken before `prepare` runs, because it moves the messages
  // away.
  const bool large = texts_size(messages) >= kWriteOffLoopAbove;
  // A copy: a settings change during the back-off must not pull the endpoint away.
  const ProviderClient pc = *client_;
  // What an OpenAI-compatible provider is sent: written for the first
  // attempt and moved into its request, written again only for a retry; the
  // other dialects convert the settings themselves.
  std::string openai_body;
  // The caller's own "tools" setting replaces the list, as it replaces any other setting.
  const ToolList* shared_tools = options.tool_list && !options.tool_list->empty() && !options.settings.contains("tools")
                                     ? options.tool_list.get()
                                     : nullptr;
  Json settings;
  // May run only once, since it empties `messages`; retries work from `settings`. It captures
  // locals by reference, which holds because the coroutine waits for it to finish before going on.
  auto prepare = [&] {
    settings = build_request_settings(std::move(messages), options);
    if (pc.dialect == Dialect::openai) {
      // Moved out and back in, so the conversation is not copied just to remove the marks.
      settings["messages"] = strip_cache_control(std::move(settings["messages"]));
      openai_body = request_body_text(settings, shared_tools);
    } else if (shared_tools) {
      // The Anthropic and Ollama builders read the tools from the settings, so the shared list is
      // filled in where the settings hold a null "tools" entry.
      if (auto it = settings.find("tools"); it != settings.end() && it->is_null()) *it = shared_tools->schemas();
    }
  };
  // Work on large messages is handed to platform::offload, so it does not hold up the event loop;
  // small ones are prepared in place. Either way the settings are complete before the first
  // attempt.
  if (large) co_await platform::offload(prepare);
  else prepare();
  auto write_again = [&] { openai_body = request_body_text(settings, shared_tools); };
  // `max_retries` counts all attempts, the first included: 3 means at most three calls, and 0 or
  // less still means one.
  long long attempts = max_retries > 0 ? max_retries : 1;
  LLMResponse result;
  for (long long attempt = 0; attempt < attempts; ++attempt) {
    // The first attempt moved the text into its request, so it has to be written again. The other
    // dialects build their body from the settings on each call.
    if (attempt > 0 && pc.dialect == Dialect::openai) {
      if (large) co_await platform::offload(write_again);
      else write_again();
    }
    result = co_await call_once(pc, std::move(openai_body), settings, roles);
    if (result.success) break;
    // Checked before the wait, so neither the last attempt nor an error that is not worth
    // repeating causes a delay.
    if (attempt + 1 >= attempts || !is_retryable(result.error)) break;
    // The wait doubles each time: 1 s after the first failure, 2 s after the second, 4 s after the
    // third.
    double delay = std::pow(2.0, static_cast<double>(attempt));
    logger()->warn("LLM call retry {}/{}  (delay {:.1f}s): {}", attempt + 1, attempts, delay, result.error);
    co_await clock_->sleep_for(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(delay)));
  }
  if (!result.success) {
    logger()->error("LLM call failed: {}", result.error);
    co_return result;
  }
  // Reached only after a success, so failed attempts leave no usage record.
  if (!result.usage.empty()) record_usage(result.usage, result.model);
  co_return result;
}

Task<Json> LLMClient::chat_json_strict(std::vector<Message> messages, std::vector<std::string> required_fields,
                                       int max_attempts, ChatOptions options) {
  bool has_json_system = false;
  for (const auto& m : messages) {
    // The word "json" in a system message, in upper or lower case, counts as the caller's own
    // format instruction; otherwise one is put in front of the conversation.
    if (m.role == "system" && platform::text::lower(m.get_text_content()).find("json") != std::string::npos) {
      has_json_system = true;
      break;
    }
  }
  if (!has_json_system) {
    messages.insert(messages.begin(),
                    Message::system("You must reply only in valid JSON format.Do not include any extra text, "
                                    "explanations, or markdown markers.Output a JSON object or JSON array directly."));
  }
  // Anything but an object is replaced, because setting a key on an array or a string would throw.
  if (!options.settings.is_object()) options.settings = Json::object();
  // A temperature given by the caller is kept; 0 is only the default, for replies that vary as
  // little as possible.
  if (!options.settings.contains("temperature")) options.settings["temperature"] = 0;

  // A call that asks for no attempt still makes one.
  int attempts = max_attempts > 0 ? max_attempts : 1;
  std::string last_error;
  std::string last_raw;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // Messages and options are copied because the next attempt needs them again. chat has its own
    // retries inside each attempt, so the two limits multiply: 2 attempts with a `max_retries` of
    // 3 can make 6 requests.
    LLMResponse r = co_await chat(messages, options);
    if (!r.success) {
      last_error = r.error;
      logger()->warn("chat_json_strict attempt {}/{}  call failed: {}", attempt, attempts, r.error);
    } else {
      // A failed call does not touch this, so it still holds the latest reply that did arrive.
      last_raw = r.content;
      std::optional<Json> parsed;
      if (!r.content.empty()) parsed = core::safe_json_parse(r.content);
      // A bare array is wrapped as {"items": [...]}, so a success is always an object. The
      // required fields are then checked against the wrapper, where only "items" exists.
      if (parsed && parsed->is_array()) parsed = Json{{"items", std::move(*parsed)}};
      if (!parsed || parsed->is_null()) {
        last_error = "All parsing strategies failed";
        // The correction stays in the conversation for all later attempts; the reply it refers to
        // is not added.
        messages.push_back(Message::user(
            "Your reply cannot be parsed as JSON. Please output only valid JSON, without any other text."));
      } else if (!parsed->is_object()) {
        last_error = std::string("Parse result is not dict/list, but ") + python_type_name(*parsed);
      } else {
        std::vector<std::string> missing;
        for (const auto& f : required_fields)
          if (!parsed->contains(f)) missing.push_back(f);
        // The only successful way out: an object that holds all required fields. Only their
        // presence is checked, so a field set to null passes.
        if (missing.empty()) co_return std::move(*parsed);
        std::string names = platform::text::join(missing, ", ");
        last_error = "Missing required fields: " + names;
        messages.push_back(Message::user("Your reply is missing required fields: " + names +
                                         ". Please reply again in valid JSON format, including all required fields."));
      }
      logger()->warn("chat_json_strict attempt {}/{} : {}", attempt, attempts, last_error);
    }
    // No pause after the last attempt, as nothing follows it.
    if (attempt < attempts) co_await clock_->sleep_for(std::chrono::seconds(1));
  }
  // Failure is returned as an object, not thrown, so callers must look for "error". "raw" is empty
  // if no call succeeded.
  Json failed = Json::object();
  failed["error"] = "JSON parse failed: " + last_error;
  failed["raw"] = last_raw;
  co_return failed;
}

Task<Json> LLMClient::chat_json(std::vector<Message> messages, std::vector<std::string> required_fields,
                                ChatOptions options) {
  // No braced JSON literal and no `co_return co_await`: g++ 12 mishandles both in coroutines.
  if (options.response_format.is_null()) {
    // Asks for the provider's JSON mode unless the caller has chosen a response format.
    Json format = Json::object();
    format["type"] = "json_object";
    options.response_format = std::move(format);
  }
  // With one attempt, a reply that cannot be used comes back as the error object at once, without
  // a correction round; chat still retries connection errors by itself.
  Json result = co_await chat_json_strict(std::move(messages), std::move(required_fields), 1, std::move(options));
  co_return result;
}

}  // namespace corvane::llm
