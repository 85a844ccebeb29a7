/*
 * Helpers for chat adapters: comparing and hashing texts, cutting replies, reading settings,
 * remembering event ids, and talking HTTP in both directions. The setting readers never throw on a
 * wrong type but return the fallback. Outgoing requests pass through one function that caps the
 * answer's size. When a platform refuses for rate, rate_limit_wait turns the answer into a wait
 * and RateLimitRetries decides whether that wait may still be spent.
 */
#include "chatbot/adapter_support.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "core/outbound_policy.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::chatbot {

bool secure_equals(std::string_view a, std::string_view b) {
  // Length is not secret; the bytes are.
  if (a.size() != b.size()) return false;
  // Two empty texts are equal. Returning here keeps the null pointers of default string_views away
  // from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  // Each byte gives two digits, high half first: 0xAF becomes "af", so the 20 bytes make 40
  // characters.
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string cut_text(std::string_view text, std::size_t n) { return platform::text::truncate(text, n); }

std::vector<std::string> split_code_points(std::string_view text, std::size_t n) {
  std::vector<std::string> out;
  const std::size_t total = platform::text::length(text);
  // With n at 0 the loop below would never advance, so the text comes back whole.
  if (total == 0 || n == 0) {
    out.emplace_back(text);
    return out;
  }
  // 4500 code points with n at 2000 give pieces of 2000, 2000 and 500.
  for (std::size_t start = 0; start < total; start += n) out.push_back(platform::text::slice(text, start, n));
  return out;
}

std::string loggable_url(std::string_view url) {
  // Query and fragment go first, so an "@" inside them cannot be taken for the end of a user part.
  std::string out(url.substr(0, url.find_first_of("?#")));
  auto scheme = out.find("://");
  auto start = scheme == std::string::npos ? 0 : scheme + 3;
  auto at = out.find('@', start);
  auto slash = out.find('/', start);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) out.erase(start, at + 1 - start);
  return out;
}

std::string setting_text(const Json& config, std::string_view key, std::string fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(std::string(key));
  if (it == config.end()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  // Ids are often written as bare numbers in a config, so integers are accepted as text.
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return fallback;
}

std::int64_t setting_int(const Json& config, std::string_view key, std::int64_t fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(std::string(key));
  if (it == config.end()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A fraction is cut towards zero, so 2.9 reads as 2.
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    const std::string s = platform::text::strip(it->get<std::string>());
    // Only plain digits are read from text, and fewer than 18 of them, so stoll cannot overflow;
    // "-5" gives the fallback.
    if (!s.empty() && s.size() < 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::stoll(s);
  }
  return fallback;
}

std::string setting_origin(const Json& config, std::string_view key, std::string fallback) {
  std::string v = platform::text::strip(setting_text(config, key));
  if (v.empty()) v = std::move(fallback);
  // Callers append paths that begin with "/", so a trailing slash would double it.
  return platform::text::rstrip(v, "/");
}

bool RecentIds::is_duplicate(const std::string& id) const { return !id.empty() && seen_.contains(id); }

void RecentIds::mark(const std::string& id) {
  if (id.empty()) return;
  const auto now = clock_->steady_now();
  // emplace leaves an id that is already held at its first time, so marking it again does not
  // lengthen its window.
  seen_.emplace(id, now);
  std::erase_if(seen_, [&](const auto& kv) { return now - kv.second > window_; });
}

CallbackListener::CallbackListener() = default;

CallbackListener::~CallbackListener() {
  // stop() is the orderly way; a listener still open here is closed with the server.
}

std::uint16_t CallbackListener::start(const std::string& host, std::uint16_t port, Handler handler) {
  platform::HttpServerOptions options;
  options.body_limit = 4 * 1024 * 1024;  // platform events are small
  auto server = std::make_unique<platform::HttpServer>(platform::loop(), std::move(handler), options);
  std::uint16_t bound = server->listen(host, port);
  server->start();
  // Kept only after listen and start have succeeded; if either throws, listening() does not report
  // the failed server.
  server_ = std::move(server);
  return bound;
}

platform::Task<void> CallbackListener::stop() {
  if (!server_) co_return;
  // Taken out before the wait, so listening() is false at once and a second stop() returns
  // immediately.
  auto server = std::move(server_);
  co_await server->stop();
}

platform::Task<platform::HttpResponse> platform_request(platform::HttpRequest request) {
  const std::size_t limit = core::outbound_policy().max_download_bytes;
  // The request's own smaller cap is kept; none (0) or a larger one is lowered to the limit. A
  // limit of 0 leaves the request as it is.
  if (limit > 0 && (request.max_body_bytes == 0 || request.max_body_bytes > limit)) request.max_body_bytes = limit;
  platform::HttpResponse response = co_await platform::http_request(std::move(request));
  if (response.truncated) {
    response.error = "the answer is larger than the download limit of " + std::to_string(limit >> 20) +
                     " MiB (\"max_download_mb\" in the \"search\" section of config.json); it was not read further";
    response.status = 0;
    // Emptied so that no caller parses half an answer.
    response.body.clear();
  }
  co_return response;
}

namespace {

// Whole or fractional seconds, as a wait; nullopt for anything else or a negative value.
std::optional<std::chrono::milliseconds> seconds_wait(const Json& v) {
  double seconds = -1;
  if (v.is_number()) {
    seconds = v.get<double>();
  } else if (v.is_string()) {
    const std::string s = platform::text::strip(v.get<std::string>());
    // Only digits and points pass, which turns away signs, exponents and the date form of
    // Retry-After.
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    try {
      seconds = std::stod(s);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Written as a negation so that NaN is refused too; the -1 left by other JSON types also ends
  // here, as does more than a day.
  if (!(seconds >= 0) || seconds > 86400) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

}  // namespace

std::optional<std::chrono::milliseconds> rate_limit_wait(int status, const Json& body) {
  if (status != 429 || !body.is_object()) return std::nullopt;
  // A top-level retry_after decides alone: if it is unreadable, "parameters" is not consulted.
  if (auto it = body.find("retry_after"); it != body.end()) return seconds_wait(*it);
  if (auto p = body.find("parameters"); p != body.end() && p->is_object())
    if (auto it = p->find("retry_after"); it != p->end()) return seconds_wait(*it);
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> rate_limit_wait(const platform::HttpResponse& response) {
  if (response.status != 429) return std::nullopt;
  // The body is asked before the headers, which count only when it yields no usable wait.
  if (auto body = platform::json::parse(response.body))
    if (auto wait = rate_limit_wait(response.status, *body)) return wait;
  for (const char* header : {"Retry-After", "x-ogw-ratelimit-reset"})
    if (auto value = response.header(header))
      if (auto wait = seconds_wait(Json(*value))) return wait;
  return std::nullopt;
}

bool RateLimitRetries::again(int tries, std::chrono::milliseconds wait) {
  // After a wait of 40 s, another of 40 s would make 80 and is refused, with waited_ left at 40;
  // exactly 60 s in total is still allowed.
  if (tries >= kTries || waited_ + wait > kWaitBudget) return false;
  waited_ += wait;
  return true;
}

platform::ServerResponse json_answer(const Json& body, int status) {
  platform::ServerResponse r;
  r.status = status;
  r.body = platform::json::dumps(body, -1, false);
  r.set_header("Content-Type", "application/json; charset=utf-8");
  return r;
}

}  // namespace corvane::chatbot
