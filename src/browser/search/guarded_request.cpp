/*
 * Builds, sends and judges the web requests of the search tools. A call to safe_request settles
 * the method, address, headers and limits, sends the request either through the outbound guard or
 * straight to the client, and then sorts the outcome into a response or one failure kind with its
 * error text. The header, address and advice helpers around it keep no state between calls apart
 * from two header sets built once. Because each outcome travels in its own GuardedResponse,
 * concurrent calls share no result state.
 */
#include "browser/search/guarded_request.hpp"

#include <spdlog/logger.h>

#include <chrono>

#include "platform/async.hpp"
#include "platform/http_server_util.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;
namespace http = platform::http;
namespace {

using GuardFailure = GuardedResponse::Failure;

// Applies to guarded and plain requests alike, since both are sent from the same HttpRequest.
constexpr int kMaxRedirects = 10;

// The shared part of both fixed header sets; they differ only in the language preference passed
// in.
platform::HttpHeaders guard_headers_with(const char* accept_language) {
  return {{"User-Agent", kBrowserUserAgent},
          {"Accept-Language", accept_language},
          {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};
}

// Sorts the client's error text by looking for known words, so the result depends on their wording
// and on the order of the tests. The first group that matches wins: "SSL connection timeout" gives
// tls, and "Failed to connect: timed out" gives connection, not timeout.
GuardFailure guard_classify_error(const std::string& error) {
  std::string e = text::ascii_lower(error);
  for (const char* word : {"ssl", "tls", "certificate"})
    if (text::contains(e, word)) return GuardFailure::tls;
  for (const char* word : {"failed to connect", "could not connect", "couldn't connect", "could not resolve",
                           "couldn't resolve", "connection refused", "connection reset", "recv failure",
                           "send failure", "empty reply"})
    if (text::contains(e, word)) return GuardFailure::connection;
  if (text::contains(e, "timed out") || text::contains(e, "timeout")) return GuardFailure::timeout;
  // Text with none of the known words, an unfamiliar message for instance, ends up here.
  return GuardFailure::other;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold the reference.
// Initialisation of a function's static is thread-safe in C++.
const platform::HttpHeaders& HEADERS() {
  static const platform::HttpHeaders h = guard_headers_with("zh-CN,zh;q=0.9,en;q=0.8");
  return h;
}

platform::HttpHeaders BAIDU_HEADERS(const std::string& base_url) {
  platform::HttpHeaders h = HEADERS();
  // Trailing slashes are dropped first so that exactly one follows, whether the configured address
  // ends in none, one or several.
  std::string root = base_url;
  while (!root.empty() && root.back() == '/') root.pop_back();
  h.emplace_back("Referer", root + "/");
  return h;
}

const platform::HttpHeaders& GOOGLE_HEADERS() {
  static const platform::HttpHeaders h = guard_headers_with("zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7");
  return h;
}

// Cuts at whichever of '?' and '#' comes first: "/s?q=a#top" and "/s#top" both become "/s".
std::string redact_url(const std::string& url) {
  std::size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// Adds the parameters in list order and keeps what the address already has. With q = "a b",
// "/s?x=1#top" becomes "/s?x=1&q=a+b#top". Repeated keys are all kept, and an empty list returns
// the address untouched.
std::string url_with_params(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return url;
  std::string base = url;
  std::string fragment;
  // The fragment is set aside and put back at the end, because a query placed after '#' would
  // belong to the fragment and not be sent to the server.
  if (auto hash = base.find('#'); hash != std::string::npos) {
    fragment = base.substr(hash);
    base.resize(hash);
  }
  std::string query;
  for (const auto& [key, value] : params) {
    if (!query.empty()) query += '&';
    // Form encoding, as browsers send query strings: blanks become '+'.
    query += text::replace_all(http::percent_encode(key, "_.-~ "), " ", "+");
    query += '=';
    query += text::replace_all(http::percent_encode(value, "_.-~ "), " ", "+");
  }
  // Three cases: "/s" needs '?', "/s?x=1" needs '&', and "/s?" or "/s?x=1&" needs nothing, marked
  // by the zero character. The call to back() is reached only once a '?' was found, so base is not
  // empty there.
  char sep = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  if (sep) base += sep;
  return base + query + fragment;
}

std::string extract_ddg_url(const std::string& raw_url) {
  if (raw_url.empty()) return "";
  // A cheap first test that lets ordinary links through unparsed. It may also match inside another
  // key or the path, so the exact key is compared below.
  if (!text::contains(raw_url, "uddg=")) return raw_url;
  std::size_t q = raw_url.find('?');
  if (q == std::string::npos) return raw_url;
  std::string query = raw_url.substr(q + 1);
  // Without this cut, a fragment would become part of the last parameter's value.
  if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  for (const auto& [key, value] : http::parse_query(query))
    if (key == "uddg" && !value.empty()) return value;
  return raw_url;
}

// Kinds are compared exactly, case included. The detail appears only in the fallback text; the
// known kinds ignore it.
std::string build_error_suggestion(const std::string& error_type, const std::string& detail) {
  if (error_type == "network")
    return "Network connection failed. Possible reasons and suggestions:\n"
           "  1. Check whether the network connection works\n"
           "  2. The target website may be temporarily unavailable; please retry later\n"
           "  3. Foreign websites such as Google may need a VPN when reached from China\n"
           "  4. Try other search engines (e.g. Baidu, Bing)";
  if (error_type == "no_results")
    return "The search returned no results. Suggestions:\n"
           "  1. Simplify the keywords and use more general terms\n"
           "  2. Search with English keywords (academic and technical content has more English results)\n"
           "  3. Try other search engines (set the engine parameter: baidu/bing/google/duckduckgo)\n"
           "  4. For academic content, use the academic-search tool";
  if (error_type == "timeout")
    return "Request timed out. Suggestions:\n"
           "  1. Narrow the search and ask for fewer results\n"
           "  2. Retry later\n"
           "  3. Try another search engine";
  if (error_type == "deps")
    return "Search dependencies are missing. Please run manually:\n"
           "  sudo apt-get install libcurl4 libxml2 libicu72";
  if (error_type == "stock_not_found")
    return "No information found for this stock. Suggestions:\n"
           "  1. Check that the stock code is correct\n"
           "  2. A-shares use 6-digit codes (e.g. 000001, 600519)\n"
           "  3. US stocks use ticker symbols (e.g. AAPL, GOOGL)\n"
           "  4. Hong Kong stocks use 5-digit codes (e.g. 00700, 09988)";
  if (error_type == "academic_no_results")
    return "The academic search returned no results. Suggestions:\n"
           "  1. Try English keywords\n"
           "  2. Use more precise academic terms\n"
           "  3. Name an academic search source (source: scholar/arxiv/semantic_scholar)\n"
           "  4. Try the web-search tool for academic content";
  return "Operation failed: " + detail;
}

// Both parameters are taken by value because this is a coroutine: the copies live in its frame and
// stay valid across co_await, even if the caller's objects are gone by then.
platform::Task<GuardedResponse> safe_request(GuardedRequest request, std::shared_ptr<spdlog::logger> log) {
  GuardedResponse out;
  // Upper-casing makes the comparison with "GET" below work for any spelling; an empty method
  // counts as GET.
  std::string method = text::ascii_upper(request.method.empty() ? std::string("GET") : request.method);
  std::string url = url_with_params(request.url, request.params);
  // Headers given by the caller replace the standard set entirely; nothing is merged, so such a
  // caller must also supply its own User-Agent.
  platform::HttpHeaders headers = request.headers.empty() ? HEADERS() : request.headers;
  // Despite the name, this holds milliseconds, which keeps fractions of a second: a timeout of 2.5
  // becomes 2500.
  auto seconds = std::chrono::milliseconds(static_cast<long long>(request.timeout * 1000));
  std::string body = method == "GET" ? std::string() : request.data;

  // Fills in the failure and leaves out.response unset, which is what makes ok() false. Each
  // caller returns right afterwards.
  auto fail = [&](GuardFailure kind, std::string error) {
    out.failure = kind;
    out.error = std::move(error);
  };

  platform::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.body = body;
  req.connect_timeout = seconds;
  // The client has no per-read limit; the whole transfer gets twice the limit.
  req.timeout = seconds * 2;
  req.max_redirects = kMaxRedirects;
  req.max_body_bytes = request.max_body;
  req.verify_tls = true;
  platform::HttpResponse resp;
  // The presence of a policy alone decides the path. Both branches move req away, so it must not
  // be read after this point.
  if (request.guard) {
    platform::outbound::GuardedResult guarded = co_await platform::outbound::guarded_request(std::move(req), *request.guard);
    // A refusal is handled before the general error check below, which would otherwise classify
    // its text by words and lose the refused_address kind.
    if (guarded.refused) {
      fail(GuardFailure::refused_address, guarded.response.error);
      log->warn("Refused a request to an internal address ({}): {}", redact_url(url), guarded.response.error);
      co_return out;
    }
    resp = std::move(guarded.response);
  } else {
    resp = co_await platform::http_request(std::move(req));
  }

  // Taken from the address before the parameters were added, then cut as well, since the caller's
  // address may carry a query of its own.
  const std::string shown = redact_url(request.url);
  // The transport error is tested before the status, so a response that has both is reported as a
  // transport failure with error_status left at 0.
  if (!resp.error.empty()) {
    GuardFailure kind = guard_classify_error(resp.error);
    switch (kind) {
      case GuardFailure::tls: log->error("Request failed ({}): {}", shown, resp.error); break;
      case GuardFailure::connection: log->error("Connection failed ({}): {}", shown, resp.error); break;
      case GuardFailure::timeout: log->error("Request timed out ({})", shown); break;
      default: log->error("Request failed ({}): {}", shown, resp.error); break;
    }
    fail(kind, resp.error);
    co_return out;
  }
  // Statuses below 400 pass, including a 3xx the client hands back. The status is stored as a
  // number besides the text, so callers can tell a 429 from a 404 without parsing "HTTP 429".
  if (resp.status >= 400) {
    int s = resp.status;
    out.error_status = s;
    if (s == 429)
      log->error("Rate limited ({}): Too many requests, please retry later", shown);
    else if (s == 403)
      log->error("Access denied ({}): May be blocked by anti-crawler mechanism", shown);
    else if (s == 404)
      log->error("Page not found ({}): 404", shown);
    else if (s >= 500)
      log->error("Server error ({}): {}", shown, s);
    else
      log->error("HTTP Error ({}): {}", shown, s);
    fail(GuardFailure::http_status, "HTTP " + std::to_string(s));
    co_return out;
  }
  // Catches a result with neither an error nor a status, so that a set response always has a
  // nonzero status.
  if (resp.status == 0) {
    log->error("Request failed ({}): no response", shown);
    fail(GuardFailure::other, "no response");
    co_return out;
  }
  out.response = std::move(resp);
  co_return out;
}

}  // namespace corvane::browser
