#pragma once
// The one way the search, reading and finance tools reach the web: a guarded
// HTTP request that never throws, logs every failure in one place (without
// the query string, which can carry tokens) and hands the HTTP status of a
// failure back with the outcome of the call, so concurrent calls never see
// each other's status. Also the fixed header sets, the DuckDuckGo redirect
// decoder and the advice texts the tools return to the model.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/task.hpp"

namespace spdlog {
class logger;
}

namespace corvane::browser {

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr const char* kDefaultBaiduUrl = "https://www.baidu.com";

// The standard set, sent when a request names no headers.
const platform::HttpHeaders& HEADERS();
// Standard set with the Baidu site root as Referer (`base_url`: the configured
// Baidu address; its root path "/" becomes the Referer).
platform::HttpHeaders BAIDU_HEADERS(const std::string& base_url = kDefaultBaiduUrl);
const platform::HttpHeaders& GOOGLE_HEADERS();

struct GuardedRequest {
  std::string url;
  platform::HttpHeaders headers;  // empty: HEADERS()
  std::vector<std::pair<std::string, std::string>> params;  // added to the query string
  double timeout = 15;            // seconds, for connecting and for the data
  std::string method = "GET";     // any case
  std::string data;               // raw body (not sent with GET)
  // For addresses a model chose: the request goes through the outbound guard
  // under this policy (every hop checked, the connection pinned to the
  // checked address). Unset: configured addresses, sent as they are.
  std::optional<platform::outbound::Policy> guard;
  // Most body bytes read (the response says `truncated` when cut there).
  std::size_t max_body = std::size_t{20} << 20;
};

struct GuardedResponse {
  enum class Failure { none, refused_address, tls, connection, timeout, http_status, other };

  std::optional<platform::HttpResponse> response;  // set only on success
  Failure failure = Failure::none;
  int error_status = 0;  // HTTP status of the failure; 0 when none or no status
  std::string error;     // what went wrong, for logs and the caller

  bool ok() const { return response.has_value(); }
};

// Performs one request; see GuardedRequest. Statuses of 400 and above count as
// failures. Redirects are followed; TLS certificates are always verified.
platform::Task<GuardedResponse> safe_request(GuardedRequest request, std::shared_ptr<spdlog::logger> logger);

// The address with its query string and fragment left out, for log lines.
std::string redact_url(const std::string& url);
// `url` with `params` percent-encoded into its query string.
std::string url_with_params(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params);
// The target hidden in a DuckDuckGo redirect link (its `uddg` query value),
// else the link unchanged; empty for an empty link.
std::string extract_ddg_url(const std::string& raw_url);
// Advice text of a failure kind: "network", "no_results", "timeout", "deps",
// "stock_not_found", "academic_no_results"; any other kind gives
// "Operation failed: " + detail.
std::string build_error_suggestion(const std::string& error_type, const std::string& detail = "");

}  // namespace corvane::browser
