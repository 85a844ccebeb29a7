#pragma once
// JSON answers of the web handlers.

#include "platform/http_server.hpp"
#include "platform/json.hpp"

namespace corvane::platform {

// Status `status`, "application/json; charset=utf-8", the body as Python's
// json.dumps writes it (", " and ": " separators, non-ASCII escaped).
platform::ServerResponse json_response(const Json& body, int status = 200);

// The same answer for a body whose JSON text is already written.
platform::ServerResponse json_text_response(std::string text, int status = 200);

// {"error": message} with that status.
platform::ServerResponse json_error(std::string message, int status);

}  // namespace corvane::platform
