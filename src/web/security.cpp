/*
 * Answers the questions that decide whether a web request is let in: does it carry the API token,
 * the session cookie or a run's credential, does it come from this machine, and are its Host and
 * Origin acceptable. The constructor derives the cookie value from the token once; session_cookie
 * hands that value out and cookie_valid compares against it. The checks change no state and do not
 * call for one another except in authenticated, which joins token and cookie, so the caller must
 * combine the rest. A host name passes host_allowed only after allow_host_name has stored it.
 */
#include "web/security.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "core/run_credentials.hpp"
#include "platform/http_server_util.hpp"
#include "platform/random_id.hpp"

namespace corvane::web {

namespace http = platform::http;

namespace {

std::string hex(const unsigned char* data, std::size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0xF];
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string make_api_token() {
  unsigned char buf[24];
  try {
    platform::random_bytes(buf, sizeof buf);
  } catch (const platform::RandomSourceError&) {
    throw std::runtime_error("no secure random source for the API token");
  }
  // 24 random bytes become 48 hex digits, which need no escaping in a header or a query.
  return hex(buf, sizeof buf);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Two empty strings count as unequal, so an empty token_ never matches a request that presents
  // nothing. sodium_memcmp also needs equal lengths, as it reads a.size() bytes from both.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Security::Security(std::string token) : token_(std::move(token)) {
  // The cookie holds a value derived from the token, never the token itself.
  // (HMAC-SHA256 keyed with the token, as libsodium computes it: OpenSSL is
  // not loaded for this alone.)
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  static const char kLabel[] = "corvane ui session";
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(token_.data()), token_.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1);
  crypto_auth_hmacsha256_final(&state, mac);
  // The state was keyed with the token, so it is wiped before the stack memory is used again.
  sodium_memzero(&state, sizeof state);
  session_value_ = hex(mac, sizeof mac);
}

// Returns the first non-empty candidate and no other: a wrong Authorization value is not followed
// by a try of X-API-Token or the query. "Bearer " with nothing after it counts as absent and falls
// through.
std::string Security::presented_token(const platform::ServerRequest& request) {
  if (auto auth = request.header("Authorization"); auth && !auth->empty()) {
    std::string_view v = *auth;
    if (v.starts_with("Bearer ")) v.remove_prefix(7);
    std::string t = trim(v);
    if (!t.empty()) return t;
  }
  if (auto x = request.header("X-API-Token"); x && !x->empty()) return *x;
  if (auto q = request.query_param("token"); q && !q->empty()) return *q;
  return {};
}

bool Security::token_valid(const platform::ServerRequest& request) const {
  return constant_time_equals(presented_token(request), token_);
}

bool Security::cookie_valid(const platform::ServerRequest& request) const {
  for (const auto& [name, value] : request.headers) {
    if (!http::iequals(name, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string item = trim(rest.substr(0, semi));
      auto eq = item.find('=');
      // A cookie of the right name but a wrong value does not end the search, so a stale duplicate
      // cannot hide a valid one later in the header.
      if (eq != std::string::npos && trim(item.substr(0, eq)) == kCookieName &&
          constant_time_equals(trim(std::string_view(item).substr(eq + 1)), session_value_))
        return true;
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return false;
}

bool Security::query_token_valid(const platform::ServerRequest& request) const {
  // Looks at the query alone, even when a header carries another token, which token_valid would
  // prefer.
  auto q = request.query_param("token");
  return q && constant_time_equals(*q, token_);
}

const std::vector<std::string>& Security::run_routes() {
  static const std::vector<std::string> k = {"/api/companion/analyze-image", "/api/voice-stt"};
  return k;
}

// Not part of authenticated: a route that accepts run credentials has to ask this as well. Without
// a credential store the answer is false.
bool Security::presents_run_credential(const platform::ServerRequest& request) const {
  if (!run_credentials_) return false;
  const std::string presented = presented_token(request);
  return !presented.empty() && run_credentials_->valid(presented);
}

bool Security::authenticated(const platform::ServerRequest& request) const {
  return token_valid(request) || cookie_valid(request);
}

std::string Security::session_cookie() const {
  return std::string(kCookieName) + "=" + session_value_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool Security::is_local(const platform::ServerRequest& request) const {
  if (local_callers_need_token_ || !request.remote_is_loopback()) return false;
  // A local reverse proxy or tunnel forwards other machines' requests.
  return !request.header("X-Forwarded-For") && !request.header("Forwarded") && !request.header("X-Real-IP");
}

void Security::allow_host_name(std::string name) {
  // " Example.COM. " is stored as "example.com"; a name that is empty after this is ignored, and a
  // repeated one is kept once.
  name = lower(trim(name));
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return;
  if (std::find(host_names_.begin(), host_names_.end(), name) == host_names_.end()) host_names_.push_back(name);
}

bool Security::host_allowed(const platform::ServerRequest& request) const {
  auto host = request.header("Host");
  if (!host || host->empty()) return true;
  auto hp = http::parse_host_header(*host);
  if (!hp) return false;
  const std::string& h = hp->host;
  if (http::is_ip_literal(h)) return true;
  // The dot in the suffix matters: "app.localhost" passes, "mylocalhost" does not.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  return std::find(host_names_.begin(), host_names_.end(), h) != host_names_.end();
}

bool Security::origin_allowed(const platform::ServerRequest& request) {
  const std::string& m = request.method;
  bool changing = m != "GET" && m != "HEAD" && m != "OPTIONS";
  // A WebSocket upgrade is a GET, but browsers do not hold it to the same-origin rule, so its
  // Origin is checked like that of a changing request.
  if (!changing && !request.is_websocket_upgrade()) return true;
  auto origin = request.header("Origin");
  if (!origin) return true;  // not a browser's cross-site request
  auto o = http::parse_origin(*origin);
  if (!o) return false;  // "null" and other opaque origins
  auto host = request.header("Host");
  if (!host) return false;
  auto h = http::parse_host_header(*host);
  if (!h) return false;
  if (o->host != h->host) return false;
  // Without a port the Host names the scheme's default (http or https behind a proxy).
  if (h->port == 0) return o->port == 80 || o->port == 443;
  return o->port == h->port;
}

}  // namespace corvane::web
