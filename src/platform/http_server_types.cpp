// The plain parts of the server's request and response types (no Beast here).
#include <algorithm>

#include "platform/http_server.hpp"
#include "platform/http_server_util.hpp"

namespace corvane::platform {

// Scans in stored order and returns a copy of the first match, so when a header was sent twice the
// later value is not seen here. A header present with an empty value gives an empty string, not
// nullopt.
std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) return v;
  return std::nullopt;
}

// The fallback applies only when the header is absent; a header sent with an empty value yields
// that empty value.
std::string ServerRequest::header_or(std::string_view name, std::string_view fallback) const {
  auto v = header(name);
  return v ? *v : std::string(fallback);
}

std::optional<std::string> ServerRequest::query_param(std::string_view name) const {
  // The query is parsed afresh on each call, and names are compared after decoding and with case
  // kept. For "a=1&a=2" the name "a" gives "1".
  for (auto& [k, v] : http::parse_query(query))
    if (k == name) return v;
  return std::nullopt;
}

// An absent variable and one that matched empty text look the same to the caller. Names are
// case-sensitive, unlike header names.
std::string ServerRequest::param(std::string_view name) const {
  for (const auto& [k, v] : path_params)
    if (k == name) return v;
  return {};
}

// An escaped slash becomes a plain one: "/a%2Fb" turns into "/a/b", so segments can no longer be
// told apart afterwards. Split the raw path when that matters.
std::string ServerRequest::decoded_path() const { return http::percent_decode(path); }

bool ServerRequest::remote_is_loopback() const { return http::is_loopback_address(remote_address); }

bool ServerRequest::is_websocket_upgrade() const {
  // The whole value is compared without regard to case, so "WebSocket" matches; a request without
  // the header is no upgrade.
  auto upgrade = header("Upgrade");
  return upgrade && http::iequals(*upgrade, "websocket");
}

ServerResponse& ServerResponse::set_header(std::string_view name, std::string value) {
  // All earlier entries go first, whatever their case, and the new one lands at the end, so the
  // header's position may change.
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return http::iequals(h.first, name); }),
                headers.end());
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

// Keeps existing entries of the same name, as repeated headers such as Set-Cookie need; header()
// still reports the first.
ServerResponse& ServerResponse::add_header(std::string_view name, std::string value) {
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

std::optional<std::string> ServerResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (http::iequals(k, name)) return v;
  return std::nullopt;
}

ServerResponse ServerResponse::text(std::string body, int status, std::string content_type) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

HttpError::HttpError(ServerResponse r) : response(std::move(r)) {
  // Built from the member, since the parameter has already been moved from. A 404 reads "HTTP 404
  // Not Found".
  what_ = "HTTP " + std::to_string(response.status) + " " + std::string(status_reason(response.status));
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

HttpError http_error(int status) {
  // For 404 the body is "404: Not Found", sent as plain text.
  return HttpError(ServerResponse::text(std::to_string(status) + ": " + std::string(status_reason(status)), status));
}

HttpError http_redirect(std::string location, int status) {
  // The redirect has a short text body too, such as "302: Found", and the target travels in the
  // Location header exactly as given.
  ServerResponse r = ServerResponse::text(std::to_string(status) + ": " + std::string(status_reason(status)), status);
  r.set_header("Location", std::move(location));
  return HttpError(std::move(r));
}

}  // namespace corvane::platform
