#pragma once
// What route handlers share: read a JSON body once, take typed fields from
// it, refuse bad input by throwing a ClientError, and answer {ok: true, ...}
// with ok(). The server's failure answer turns a ClientError into its JSON
// answer, so a handler holds only the lines that differ.
//
//   server.set_handler("handle_rename", [&](Request& r) -> Task<Response> {
//     Json body = json_body(r);
//     std::string name = required_text(body, "name");
//     co_return ok({{"name", store.rename(r.param("id"), name)}});
//   });

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"

namespace corvane::web {

// Input the handler refuses. The answer is `body` with `status`; the usual
// body is {"error": message}.
class ClientError : public std::runtime_error {
 public:
  ClientError(int status, std::string message);
  ClientError(int status, const char* message) : ClientError(status, std::string(message)) {}
  ClientError(int status, Json body);
  // {"ok": false, "error": message}: the form of routes that answer ok flags.
  static ClientError not_ok(int status, std::string message);

  int status() const { return status_; }
  const Json& body() const { return body_; }
  platform::ServerResponse response() const;

 private:
  int status_;
  Json body_;
};

// The refusal of client input that code below a handler could not use: a
// number conversion that failed ("invalid number", "number out of range"),
// or a validator's std::invalid_argument with its own text (cut at 200
// characters).
ClientError input_refusal(const std::invalid_argument& e);

// Runs `read`, whose std::invalid_argument (and failed number conversions)
// can only come from the client's input, turning them into the 400 of
// input_refusal. For handlers that hand the client's values to code that
// checks them by throwing; any other failure passes through.
template <class F>
decltype(auto) refusing_bad_input(F&& read) {
  try {
    return read();
  } catch (const std::invalid_argument& e) {
    throw input_refusal(e);
  } catch (const std::out_of_range& e) {
    if (std::string_view(e.what()).starts_with("sto")) throw ClientError(400, "number out of range");
    throw;
  }
}

// The request body as a JSON object; an empty body is an empty object.
// Throws ClientError 400 "invalid JSON" for anything else.
Json json_body(const platform::ServerRequest& request);
// For routes that work from their defaults: a body that is not a JSON object
// (missing, malformed, too deeply nested) counts as an empty object.
Json json_body_or_empty(const platform::ServerRequest& request);
// The same, but an empty body is refused too; `refusal` is the error text.
Json required_json_body(const platform::ServerRequest& request, std::string_view refusal = "invalid JSON");

// Bodies larger than this are parsed on the worker pool: a chat carrying a
// file of tens of megabytes, parsed on the event loop, would hold every other
// connection for as long.
inline constexpr std::size_t kParseOffLoopAbove = 64 * 1024;
// The body read by the depth-limited reader, on the worker pool when it is
// larger than kParseOffLoopAbove; nullopt when it is not JSON.
platform::Task<std::optional<Json>> parse_body_off_loop(const platform::ServerRequest& request);
// json_body and required_json_body, the same way.
platform::Task<Json> json_body_off_loop(const platform::ServerRequest& request);
platform::Task<Json> required_json_body_off_loop(const platform::ServerRequest& request,
                                                 std::string refusal = "invalid JSON");
// The same two, taking the text out of the request (its body is empty
// afterwards): a large one is freed in the pool job that parsed it, so a
// handler whose work runs long (a chat turn carrying a pasted log) does not
// hold it beside the parsed value.
platform::Task<std::optional<Json>> take_body_off_loop(platform::ServerRequest& request);
platform::Task<Json> take_required_json_body_off_loop(platform::ServerRequest& request,
                                                      std::string refusal = "invalid JSON");

// Typed fields of a body. A field of the wrong type counts as missing,
// except that numbers given as digit texts are read as numbers.
std::optional<std::string> text_field(const Json& body, std::string_view key);
std::string text_field(const Json& body, std::string_view key, std::string fallback);
std::optional<std::int64_t> int_field(const Json& body, std::string_view key);
std::int64_t int_field(const Json& body, std::string_view key, std::int64_t fallback);
std::optional<double> number_field(const Json& body, std::string_view key);
// true/false, 1/0, "true"/"false"/"1"/"0"/"yes"/"no"; others count as missing.
std::optional<bool> bool_field(const Json& body, std::string_view key);
bool bool_field(const Json& body, std::string_view key, bool fallback);

// Fields read strictly: a field that is present (and not null) with another
// JSON type is refused with ClientError 400 naming the field and the type it
// was given, never read as missing or as its default. A body is read this way
// whole before anything changes, so a body the route cannot read changes
// nothing. null counts as absent.
std::optional<std::string> given_text(const Json& body, std::string_view key);
// As bool_field reads it (true/false, 1/0 and their texts); any other value is refused.
std::optional<bool> given_bool(const Json& body, std::string_view key);
// A list whose items are all texts.
std::optional<std::vector<std::string>> given_text_list(const Json& body, std::string_view key);
std::optional<Json> given_object(const Json& body, std::string_view key);
// A field that names an agent, an owner, a group or a target: present, it is a
// text that is not blank (`what` says what it names, for the refusal); null,
// an empty text, a number, a list or an object are refused.
std::optional<std::string> given_reference(const Json& body, std::string_view key,
                                           std::string_view what = "an agent path such as \"3\"");
// The JSON type of a value as a refusal names it ("a number", "a list", ...).
std::string json_type_name(const Json& value);

// A non-empty text field (surrounding blanks ignored for the check); throws
// ClientError 400 "<key> is required" otherwise.
std::string required_text(const Json& body, std::string_view key);
// A path or query parameter that must be present and non-empty.
std::string required_param(const platform::ServerRequest& request, std::string_view name);

// An integer query parameter: `fallback` when it is absent or empty, blanks
// around it ignored. Anything but a whole number from `min` to `max` is
// refused with ClientError 400 "<name> must be a whole number", followed by
// the range where one is given ("... of at least 0", "... of at most 9",
// "... from 1 to 9").
std::int64_t query_int(const platform::ServerRequest& request, std::string_view name, std::int64_t fallback,
                       std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max());

// {"ok": true} followed by the members of `extra` (an object).
platform::ServerResponse ok(const Json& extra = Json::object());
// A JSON answer as it is.
platform::ServerResponse json(const Json& body, int status = 200);

}  // namespace corvane::web
