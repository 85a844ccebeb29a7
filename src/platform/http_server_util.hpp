#pragma once
// Small text helpers of the HTTP server: percent coding, query strings, header
// parameters and Content-Disposition for file answers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform::http {

// Decodes %XX escapes (malformed escapes are kept as written); with
// `plus_as_space` a '+' becomes a blank, as in form and query values.
// Invalid UTF-8 in the result is replaced (U+FFFD).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Percent-encodes every byte of UTF-8 `text` except ASCII letters, digits and
// the characters of `safe`.
std::string percent_encode(std::string_view text, std::string_view safe = "_.-~");

// key=value pairs of a query string or form body, decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Case-insensitive ASCII comparison.
bool iequals(std::string_view a, std::string_view b);

// Splits "type/subtype; a=1; b=\"x\"" into the lower-cased main value and its
// parameters (keys lower-cased, quoted values unquoted).
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> param(std::string_view key) const;
};
HeaderValue parse_header_value(std::string_view header);

// `word; filename="<enc>"; filename*=UTF-8''<enc>` where <enc> is the name
// percent-encoded as UTF-8 keeping letters, digits and "_.-~/".
std::string content_disposition(std::string_view word, std::string_view filename);

// Host and port of a Host header or an origin ("http://h:p"): the host
// lower-cased, IPv6 literals without brackets; port 0 when none is given.
struct HostPort {
  std::string host;
  unsigned port = 0;
};
std::optional<HostPort> parse_host_header(std::string_view host);
std::optional<HostPort> parse_origin(std::string_view origin);  // scheme's default port filled in

// True for loopback IPv4 (127/8), ::1 and IPv4-mapped loopback.
bool is_loopback_address(std::string_view address);
// True when the text is an IPv4 or IPv6 address literal.
bool is_ip_literal(std::string_view host);

}  // namespace corvane::platform::http
