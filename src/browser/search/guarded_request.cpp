#include "browser/search/guarded_request.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spdlog/logger.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "platform/async.hpp"
#include "platform/http_server_util.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;
namespace http = platform::http;
namespace {

using GuardFailure = GuardedResponse::Failure;

constexpr int kMaxRedirects = 10;

platform::HttpHeaders guard_headers_with(const char* accept_language) {
  return {{"User-Agent", kBrowserUserAgent},
          {"Accept-Language", accept_language},
          {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};
}

// Parts of an absolute address through curl's own URL parser, so what is
// checked is exactly what curl will connect to.
struct GuardUrlHandle {
  CURLU* h = curl_url();
  ~GuardUrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::optional<std::string> guard_host_of(const std::string& url) {
  GuardUrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_HOST);
}

// `location` resolved against `base` (it may be relative).
std::optional<std::string> guard_resolve(const std::string& base, const std::string& location) {
  GuardUrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

bool guard_is_local_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      const unsigned char* b = a.s6_addr;
      return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
    }
  }
  return false;
}

bool guard_is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

GuardFailure guard_classify_error(const std::string& error) {
  std::string e = text::ascii_lower(error);
  for (const char* word : {"ssl", "tls", "certificate"})
    if (text::contains(e, word)) return GuardFailure::tls;
  for (const char* word : {"failed to connect", "could not connect", "couldn't connect", "could not resolve",
                           "couldn't resolve", "connection refused", "connection reset", "recv failure",
                           "send failure", "empty reply"})
    if (text::contains(e, word)) return GuardFailure::connection;
  if (text::contains(e, "timed out") || text::contains(e, "timeout")) return GuardFailure::timeout;
  return GuardFailure::other;
}

}  // namespace

const platform::HttpHeaders& HEADERS() {
  static const platform::HttpHeaders h = guard_headers_with("zh-CN,zh;q=0.9,en;q=0.8");
  return h;
}

platform::HttpHeaders BAIDU_HEADERS(const std::string& base_url) {
  platform::HttpHeaders h = HEADERS();
  std::string root = base_url;
  while (!root.empty() && root.back() == '/') root.pop_back();
  h.emplace_back("Referer", root + "/");
  return h;
}

const platform::HttpHeaders& GOOGLE_HEADERS() {
  static const platform::HttpHeaders h = guard_headers_with("zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7");
  return h;
}

bool is_local_host(const std::string& host_in) {
  std::string host = text::ascii_lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (host == "localhost" || text::ends_with(host, ".localhost")) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  bool local = false;
  for (addrinfo* a = found; a && !local; a = a->ai_next) local = a->ai_addr && guard_is_local_address(a->ai_addr);
  freeaddrinfo(found);
  return local;
}

std::string redact_url(const std::string& url) {
  std::size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

std::string url_with_params(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return url;
  std::string base = url;
  std::string fragment;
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
  char sep = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  if (sep) base += sep;
  return base + query + fragment;
}

std::string extract_ddg_url(const std::string& raw_url) {
  if (raw_url.empty()) return "";
  if (!text::contains(raw_url, "uddg=")) return raw_url;
  std::size_t q = raw_url.find('?');
  if (q == std::string::npos) return raw_url;
  std::string query = raw_url.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
  for (const auto& [key, value] : http::parse_query(query))
    if (key == "uddg" && !value.empty()) return value;
  return raw_url;
}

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

platform::Task<GuardedResponse> safe_request(GuardedRequest request, std::shared_ptr<spdlog::logger> log) {
  GuardedResponse out;
  std::string method = text::ascii_upper(request.method.empty() ? std::string("GET") : request.method);
  std::string url = url_with_params(request.url, request.params);
  platform::HttpHeaders headers = request.headers.empty() ? HEADERS() : request.headers;
  auto seconds = std::chrono::milliseconds(static_cast<long long>(request.timeout * 1000));
  LocalHostCheck local_check = request.local_check ? request.local_check : LocalHostCheck(is_local_host);
  std::string body = method == "GET" ? std::string() : request.data;

  auto fail = [&](GuardFailure kind, std::string error) {
    out.failure = kind;
    out.error = std::move(error);
  };

  platform::HttpResponse resp;
  for (int hop = 0;; ++hop) {
    if (request.refuse_local) {
      // Checked for every hop: a public page may redirect to this machine.
      std::optional<std::string> host = guard_host_of(url);
      bool local = false;
      if (host) {
        std::string h = *host;
        local = co_await platform::offload([&] { return local_check(h); });
      }
      if (local) {
        fail(GuardFailure::refused_local, "address of this machine refused");
        log->warn("Refused a request to this machine ({})", redact_url(url));
        co_return out;
      }
    }
    platform::HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    req.body = body;
    req.connect_timeout = seconds;
    // The client has no per-read limit; the whole transfer gets twice the limit.
    req.timeout = seconds * 2;
    req.follow_redirects = !request.refuse_local;
    req.max_body = request.max_body;
    req.verify_tls = true;
    resp = co_await platform::http_request(std::move(req));
    if (!request.refuse_local || !resp.error.empty() || !guard_is_redirect(resp.status)) break;
    std::optional<std::string> location = resp.header("Location");
    if (!location) break;
    if (hop >= kMaxRedirects) {
      resp.error = "Exceeded " + std::to_string(kMaxRedirects) + " redirects";
      break;
    }
    std::optional<std::string> next = guard_resolve(url, *location);
    if (!next) {
      resp.error = "Invalid redirect address";
      break;
    }
    // As browsers do: 303 always, and 301/302 after a POST, continue with GET.
    if (resp.status == 303 ? method != "HEAD" : ((resp.status == 301 || resp.status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    // Credentials meant for one host are not handed to the next, as curl
    // does when it follows redirects itself.
    if (guard_host_of(*next) != guard_host_of(url))
      std::erase_if(headers, [](const auto& h) {
        return http::iequals(h.first, "Authorization") || http::iequals(h.first, "Cookie");
      });
    url = *next;
  }

  const std::string shown = redact_url(request.url);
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
  if (resp.status == 0) {
    log->error("Request failed ({}): no response", shown);
    fail(GuardFailure::other, "no response");
    co_return out;
  }
  out.response = std::move(resp);
  co_return out;
}

}  // namespace corvane::browser
