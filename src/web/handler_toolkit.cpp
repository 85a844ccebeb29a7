/*
 * Turns request bodies and parameters into typed values and wraps results as JSON answers, with
 * ClientError carrying the refusals. A handler first reads the body, either in place or through
 * the coroutine readers, which hand bodies above kParseOffLoopAbove to platform::offload. The
 * parsed object then goes to the field readers: the lenient ones report an unusable value as
 * missing, while the given_ ones throw a 400 that names the field. The coroutine readers hold the
 * request by reference, so it must outlive them.
 */
#include "web/handler_toolkit.hpp"

#include <cstdlib>

#include "platform/json_response.hpp"
#include "platform/text.hpp"

namespace corvane::web {

namespace {

Json error_body(std::string message) {
  Json body = Json::object();
  body["error"] = std::move(message);
  return body;
}

std::optional<std::int64_t> parse_integer_text(const std::string& s) {
  const std::string t = platform::text::strip(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  // The whole text must be consumed: "-7" is read as -7, while "12a" and "1.5" stop early and are
  // refused.
  if (errno != 0 || end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

// The base class is initialised before the members, so it copies the message before the body takes
// it by move.
ClientError::ClientError(int status, std::string message)
    : std::runtime_error(message), status_(status), body_(error_body(std::move(message))) {}

// The error text is read for what() before `body` is moved into body_; a body without a usable
// "error" gives "client error".
ClientError::ClientError(int status, Json body)
    : std::runtime_error(platform::json::string_or(body, "error", "client error")), status_(status), body_(std::move(body)) {}

ClientError input_refusal(const std::invalid_argument& e) {
  const std::string what = e.what();
  // A failed std::stoi or one of its relatives puts the function's name in what(), which would
  // mean nothing to the client.
  if (what.starts_with("sto")) return ClientError(400, "invalid number");
  return ClientError(400, platform::text::truncate(what, 200));
}

ClientError ClientError::not_ok(int status, std::string message) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = std::move(message);
  return ClientError(status, std::move(body));
}

platform::ServerResponse ClientError::response() const { return platform::json_response(body_, status_); }

Json json_body(const platform::ServerRequest& request) {
  // A body of blanks only counts as empty here, while required_json_body refuses it.
  if (platform::text::strip(request.body).empty()) return Json::object();
  return required_json_body(request);
}

Json json_body_or_empty(const platform::ServerRequest& request) {
  auto body = platform::json::parse(request.body);
  if (body && body->is_object()) return std::move(*body);
  return Json::object();
}

Json required_json_body(const platform::ServerRequest& request, std::string_view refusal) {
  // The depth-limited reader: nesting beyond its limit is refused like any
  // other malformed body.
  auto body = platform::json::parse(request.body);
  // Malformed text and valid JSON that is not an object, such as [1], get the same refusal.
  if (!body || !body->is_object()) throw ClientError(400, std::string(refusal));
  return std::move(*body);
}

platform::Task<std::optional<Json>> parse_body_off_loop(const platform::ServerRequest& request) {
  if (request.body.size() <= kParseOffLoopAbove) co_return platform::json::parse(request.body);
  const std::string& text = request.body;
  // Captures the text by reference, without a copy. This coroutine stays suspended until the job
  // is done, but the caller must keep the request alive and its body unchanged until then.
  auto parse = [&text] { return platform::json::parse(text); };
  co_return co_await platform::offload(parse);
}

platform::Task<Json> json_body_off_loop(const platform::ServerRequest& request) {
  if (request.body.size() <= kParseOffLoopAbove) co_return json_body(request);
  // Blank, however long: an empty object, as json_body has it.
  if (request.body.find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return Json::object();
  // Blank bodies are settled above because this reader would refuse them with a 400.
  co_return co_await required_json_body_off_loop(request);
}

// `refusal` is taken by value so that the coroutine frame owns it; a view could dangle by the time
// the parse has finished.
platform::Task<Json> required_json_body_off_loop(const platform::ServerRequest& request, std::string refusal) {
  auto body = co_await parse_body_off_loop(request);
  if (!body || !body->is_object()) throw ClientError(400, std::move(refusal));
  co_return std::move(*body);
}

platform::Task<std::optional<Json>> take_body_off_loop(platform::ServerRequest& request) {
  if (request.body.size() <= kParseOffLoopAbove) co_return platform::json::parse(request.body);
  // The text moves into the coroutine frame, so the job works on it and not on the request. The
  // clear() below is needed because a moved-from string has an unspecified value.
  std::string text = std::move(request.body);
  request.body.clear();
  auto parse = [&text] {
    auto value = platform::json::parse(text);
    // Swapping with a temporary gives the memory back, which clear() need not do, and does so
    // inside the job before the handler resumes.
    std::string().swap(text);
    return value;
  };
  co_return co_await platform::offload(parse);
}

platform::Task<Json> take_required_json_body_off_loop(platform::ServerRequest& request, std::string refusal) {
  auto body = co_await take_body_off_loop(request);
  if (!body || !body->is_object()) throw ClientError(400, std::move(refusal));
  co_return std::move(*body);
}

std::optional<std::string> text_field(const Json& body, std::string_view key) {
  const Json& v = platform::json::member(body, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string text_field(const Json& body, std::string_view key, std::string fallback) {
  return text_field(body, key).value_or(std::move(fallback));
}

std::optional<std::int64_t> int_field(const Json& body, std::string_view key) {
  const Json& v = platform::json::member(body, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Only a float without a fraction counts: 3.0 is read as 3, while 3.5 is treated as missing.
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) return parse_integer_text(v.get<std::string>());
  return std::nullopt;
}

std::int64_t int_field(const Json& body, std::string_view key, std::int64_t fallback) {
  // The fallback also covers a value of the wrong type, not only an absent key. Use the optional
  // form to tell a usable value from the default.
  return int_field(body, key).value_or(fallback);
}

std::optional<double> number_field(const Json& body, std::string_view key) {
  const Json& v = platform::json::member(body, key);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t = platform::text::strip(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // As with integers, the number must fill the text: " 1.5 " gives 1.5, while "1.5kg" counts as
    // missing.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<bool> bool_field(const Json& body, std::string_view key) {
  const Json& v = platform::json::member(body, key);
  if (v.is_boolean()) return v.get<bool>();
  // Only whole-number types are looked at, so 1 is true while 2 and the float 1.0 count as
  // missing.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    const auto n = v.get<std::int64_t>();
    if (n == 0 || n == 1) return n == 1;
    return std::nullopt;
  }
  if (v.is_string()) {
    // Stripped and lowered first, so " Yes " is read as true.
    const std::string t = platform::text::lower(platform::text::strip(v.get<std::string>()));
    if (t == "true" || t == "1" || t == "yes") return true;
    if (t == "false" || t == "0" || t == "no") return false;
  }
  return std::nullopt;
}

bool bool_field(const Json& body, std::string_view key, bool fallback) { return bool_field(body, key).value_or(fallback); }

std::string json_type_name(const Json& value) {
  if (value.is_null()) return "null";
  // A boolean is named by its value, so a refusal reads "name must be a text, not true".
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return "a number";
  if (value.is_string()) return value.get_ref<const std::string&>().empty() ? "an empty text" : "a text";
  if (value.is_array()) return "a list";
  return "an object";
}

namespace {

// The value of `key` when present and not null.
const Json* given_value(const Json& body, std::string_view key) {
  const Json& v = platform::json::member(body, key);
  return v.is_null() ? nullptr : &v;
}

// Being [[noreturn]], it lets callers go on to use the value right after the type check, with no
// else branch.
[[noreturn]] void refuse_field(std::string_view key, std::string_view wanted, const Json& given) {
  throw ClientError(400, std::string(key) + " must be " + std::string(wanted) + ", not " + json_type_name(given));
}

}  // namespace

std::optional<std::string> given_text(const Json& body, std::string_view key) {
  const Json* v = given_value(body, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) refuse_field(key, "a text", *v);
  return v->get<std::string>();
}

std::optional<bool> given_bool(const Json& body, std::string_view key) {
  const Json* v = given_value(body, key);
  if (!v) return std::nullopt;
  // Leaves the accepted spellings to bool_field, so both readers agree; what that one calls
  // missing is refused here, as the value is known to be present.
  auto flag = bool_field(body, key);
  if (!flag) refuse_field(key, "true or false", *v);
  return flag;
}

std::optional<std::vector<std::string>> given_text_list(const Json& body, std::string_view key) {
  const Json* v = given_value(body, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) refuse_field(key, "a list of texts", *v);
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // The message names the item's type, since the field itself is a list: "tags must be a list of
    // texts, but it holds a number". A null item is refused too, while an empty list comes back as
    // an empty vector, distinct from the nullopt of an absent field.
    if (!item.is_string())
      throw ClientError(400, std::string(key) + " must be a list of texts, but it holds " + json_type_name(item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<Json> given_object(const Json& body, std::string_view key) {
  const Json* v = given_value(body, key);
  if (!v) return std::nullopt;
  if (!v->is_object()) refuse_field(key, "an object", *v);
  return *v;
}

std::optional<std::string> given_reference(const Json& body, std::string_view key, std::string_view what) {
  // Tests the key itself instead of using given_value, which would treat null as absent; here a
  // null that is present must reach the refusal.
  if (!body.is_object() || !body.contains(std::string(key))) return std::nullopt;
  const Json& v = platform::json::member(body, key);
  if (!v.is_string() || platform::text::strip(v.get_ref<const std::string&>()).empty())
    refuse_field(key, what, v);
  return v.get<std::string>();
}

std::string required_text(const Json& body, std::string_view key) {
  auto v = text_field(body, key);
  if (!v || platform::text::strip(*v).empty()) throw ClientError(400, std::string(key) + " is required");
  // Stripping served only the check: the text is returned with its surrounding blanks.
  return *v;
}

std::string required_param(const platform::ServerRequest& request, std::string_view name) {
  // The path parameter comes first; the query is consulted only when that one is empty.
  std::string v = request.param(name);
  if (v.empty()) v = request.query_param(name).value_or("");
  if (v.empty()) throw ClientError(400, std::string(name) + " is required");
  return v;
}

std::int64_t query_int(const platform::ServerRequest& request, std::string_view name, std::int64_t fallback,
                       std::int64_t min, std::int64_t max) {
  const std::string text = platform::text::strip(request.query_param(name).value_or(""));
  if (text.empty()) return fallback;
  const auto value = parse_integer_text(text);
  // A text that is no number and a number out of range both fall through to the same message.
  if (value && *value >= min && *value <= max) return *value;
  constexpr auto kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto kHighest = std::numeric_limits<std::int64_t>::max();
  std::string message = std::string(name) + " must be a whole number";
  // The extreme values stand for "no bound", so only limits the caller set are named: 1 and 9 add
  // " from 1 to 9", and 0 alone adds " of at least 0".
  if (min != kLowest && max != kHighest)
    message += " from " + std::to_string(min) + " to " + std::to_string(max);
  else if (min != kLowest)
    message += " of at least " + std::to_string(min);
  else if (max != kHighest)
    message += " of at most " + std::to_string(max);
  throw ClientError(400, std::move(message));
}

platform::ServerResponse ok(const Json& extra) {
  Json body = Json::object();
  body["ok"] = true;
  // Copied after "ok" is set, so an "ok" member in `extra` would replace the true. An `extra` that
  // is not an object is ignored.
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) body[k] = v;
  return platform::json_response(body);
}

platform::ServerResponse json(const Json& body, int status) { return platform::json_response(body, status); }

}  // namespace corvane::web
