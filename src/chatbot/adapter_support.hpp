#pragma once
// Small pieces several adapters share: constant-time comparison of secrets,
// SHA-1 signatures, de-duplication of redelivered platform events, cutting
// replies to a platform's length, reading settings from the entry's `extra`,
// and the HTTP listener that receives platform callbacks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/async.hpp"
#include "platform/task.hpp"

namespace corvane::platform {
class Clock;
}

namespace corvane::chatbot {

// Equal texts, compared in time that does not depend on where they differ.
bool secure_equals(std::string_view a, std::string_view b);
// Lower-case hexadecimal SHA-1 digest of the bytes.
std::string sha1_hex(std::string_view bytes);
// The first `n` code points.
std::string cut_text(std::string_view text, std::size_t n);
// Consecutive pieces of at most `n` code points each (one empty piece for an empty text).
std::vector<std::string> split_code_points(std::string_view text, std::size_t n);

// An address for log lines: without its query and user part, which may carry credentials.
std::string loggable_url(std::string_view url);

// Setting readers over an adapter's config: a missing or mistyped value gives the fallback.
std::string setting_text(const Json& config, std::string_view key, std::string fallback = std::string());
std::int64_t setting_int(const Json& config, std::string_view key, std::int64_t fallback);
// A text setting that holds an origin, with trailing "/" removed.
std::string setting_origin(const Json& config, std::string_view key, std::string fallback);

// Ids of platform events seen within a window (redeliveries are dropped).
class RecentIds {
 public:
  explicit RecentIds(platform::Clock& clock, std::chrono::seconds window = std::chrono::seconds(300))
      : clock_(&clock), window_(window) {}
  // An empty id is never a duplicate.
  bool is_duplicate(const std::string& id) const;
  // Records the id now and forgets every id older than the window.
  void mark(const std::string& id);
  std::size_t size() const { return seen_.size(); }

 private:
  platform::Clock* clock_;
  std::chrono::seconds window_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// An HTTP listener for platform callbacks on the configured address and port.
class CallbackListener {
 public:
  using Handler = std::function<platform::Task<platform::ServerResponse>(platform::ServerRequest&)>;
  CallbackListener();
  ~CallbackListener();
  // Binds and starts; the bound port (useful with 0). Throws std::system_error.
  std::uint16_t start(const std::string& host, std::uint16_t port, Handler handler);
  platform::Task<void> stop();
  bool listening() const { return static_cast<bool>(server_); }

 private:
  std::unique_ptr<platform::HttpServer> server_;
};

// One request to a chat platform's API. Its answer is read up to the download
// limit (the outbound guard's: "max_download_mb" of the "search" section); an
// answer that reaches the limit is not read further and comes back as a
// failure (status 0) whose error says so.
platform::Task<platform::HttpResponse> platform_request(platform::HttpRequest request);

// How long a platform's rate-limit answer asks the sender to wait before it
// sends again: a 429 whose JSON body names `retry_after` in seconds (at its
// top, as Discord sends it, or under "parameters", as Telegram does), or
// whose Retry-After header (or Feishu's x-ogw-ratelimit-reset) gives
// seconds. nullopt for any other answer, and for a 429 that names no wait.
std::optional<std::chrono::milliseconds> rate_limit_wait(const platform::HttpResponse& response);
// The same from the parts of an answer an adapter kept (its status and body).
std::optional<std::chrono::milliseconds> rate_limit_wait(int status, const Json& body);

// The waits of one reply that a platform's rate limit refuses: a refusal
// that names a wait is waited out and the same piece sent again, at most
// kTries tries of a piece and kWaitBudget of waiting over the whole reply.
// A wait that would pass the budget is not begun: the piece has failed.
class RateLimitRetries {
 public:
  static constexpr int kTries = 3;
  static constexpr std::chrono::seconds kWaitBudget{60};
  // Whether the piece refused on its `tries`-th try, asked to wait `wait`,
  // goes again after that wait (which is then counted).
  bool again(int tries, std::chrono::milliseconds wait);
  std::chrono::milliseconds waited() const { return waited_; }

 private:
  std::chrono::milliseconds waited_{0};
};

// A JSON answer with status 200.
platform::ServerResponse json_answer(const Json& body, int status = 200);

}  // namespace corvane::chatbot
