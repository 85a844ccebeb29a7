#pragma once
// The API token and the checks that keep the local API to its owner: the
// token on protected routes and on every API request from another machine,
// the UI session cookie, the Host check against DNS rebinding and the Origin
// check against cross-site requests. Tokens are compared in constant time and
// never logged.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server.hpp"

namespace corvane::core {
class RunCredentials;
}

namespace corvane::web {

// 24 random bytes as 48 lower-case hexadecimal digits.
std::string make_api_token();
// Constant-time equality (length differences leak nothing useful: the token
// length is public).
bool constant_time_equals(std::string_view a, std::string_view b);

class Security {
 public:
  static constexpr const char* kCookieName = "corvane_session";

  explicit Security(std::string token);

  const std::string& token() const { return token_; }

  // The token a request presents: Authorization without a leading "Bearer "
  // (trimmed), else X-API-Token, else the query parameter "token".
  static std::string presented_token(const platform::ServerRequest& request);
  bool token_valid(const platform::ServerRequest& request) const;
  bool cookie_valid(const platform::ServerRequest& request) const;
  // Token or session cookie.
  bool authenticated(const platform::ServerRequest& request) const;
  // "corvane_session=<value>; Path=/; HttpOnly; SameSite=Strict".
  std::string session_cookie() const;

  // Loopback peer and no proxy forwarding headers, unless every caller must
  // present the token (set_local_callers_need_token).
  bool is_local(const platform::ServerRequest& request) const;
  // For a service behind a forwarder that sends no forwarding headers (a bare
  // proxy_pass, a TCP forwarder): every caller then looks local.
  void set_local_callers_need_token(bool on) { local_callers_need_token_ = on; }

  // The credentials of the runs the service started (null: none is taken).
  // Such a credential opens only kRunRoutes, and no other route is opened to
  // a request that presents one.
  void set_run_credentials(std::shared_ptr<const core::RunCredentials> credentials) {
    run_credentials_ = std::move(credentials);
  }
  // The routes (POST) that do a run's model work for the companion program.
  static const std::vector<std::string>& run_routes();
  // Whether the request presents a live credential of a run (never the API token).
  bool presents_run_credential(const platform::ServerRequest& request) const;

  // The query parameter "token" holds the API token itself.
  bool query_token_valid(const platform::ServerRequest& request) const;

  // Extra names the Host header may carry (this machine's names, the public
  // URL's host, a listen host name).
  void allow_host_name(std::string name);
  // An absent Host, an IP literal, "localhost" (and names below it) or one of
  // the allowed names. DNS rebinding needs a name of the attacker's, which
  // none of these is.
  bool host_allowed(const platform::ServerRequest& request) const;
  // State-changing methods and WebSocket upgrades whose Origin is present must
  // name the same host and port as the Host header.
  static bool origin_allowed(const platform::ServerRequest& request);

 private:
  std::string token_;
  std::string session_value_;
  std::vector<std::string> host_names_;  // lower-case
  bool local_callers_need_token_ = false;
  std::shared_ptr<const core::RunCredentials> run_credentials_;
};

}  // namespace corvane::web
