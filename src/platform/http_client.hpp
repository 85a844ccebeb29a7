#pragma once
// HTTP client over libcurl.
//
// Asynchronous requests run on the calling coroutine's io_context through one
// curl multi handle per io_context, driven by the context's own reactor: no
// thread per request (curl's threaded resolver aside), so thousands of
// transfers can be in flight on one loop. `http_request_sync` is the blocking
// form for worker threads.
//
// Transport failures (refused connection, DNS, TLS, time-out) never throw:
// they come back as `HttpResponse::error`. Cancellation of an awaiting
// coroutine (its cancellation slot) removes the transfer from curl at once and
// resumes the coroutine with boost::asio::error::operation_aborted (thrown as
// boost::system::system_error, as every awaited Asio operation does).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_fwd.hpp"
#include "platform/task.hpp"

namespace corvane::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body. An empty `filename` makes a plain
// form field; otherwise the part is a file upload.
struct MultipartPart {
  std::string name;
  std::string filename;
  std::string content_type;  // empty: curl's default for the part kind
  std::string data;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When not empty the request is multipart/form-data and `body` is ignored.
  std::vector<MultipartPart> multipart;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // 0 = curl's 300 s
  // Whole transfer, streamed body included; 0 = no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  bool follow_redirects = true;
  int max_redirects = 10;
  bool verify_tls = true;
  // Empty: the environment's proxy settings (http_proxy, https_proxy, no_proxy).
  // Loopback addresses never go through a proxy.
  std::string proxy;
  // Most body bytes read; 0 = no limit. A longer body is cut there: the
  // transfer stops, the response keeps the first `max_body` bytes and says
  // `truncated` (not an error). For downloads a model or a remote peer causes.
  std::size_t max_body = 0;
  // A numeric address to connect to instead of looking the URL's host up (the
  // outbound guard's pin, platform/outbound_guard.hpp); the host still names
  // the server for TLS and the Host header. Such a request uses no proxy and
  // follows no redirect.
  std::string connect_address;

  // Replaces every header of that name (case-insensitive) by one.
  HttpRequest& set_header(std::string_view name, std::string_view value);
  HttpRequest& add_header(std::string_view name, std::string_view value);
  // Body = Python-style json.dumps text, Content-Type application/json.
  HttpRequest& set_json(const Json& body);
  // Authorization: Bearer <token>.
  HttpRequest& set_bearer(std::string_view token);
};

struct HttpResponse {
  int status = 0;  // 0 when no response arrived
  HttpHeaders headers;  // of the final response (after redirects), in order
  std::string body;
  // Transport error text; empty when the whole response arrived. A response
  // cut mid-body keeps its status and the partial body and sets this.
  std::string error;
  std::string effective_url;  // after redirects
  // The body was longer than the request's max_body and is cut there.
  bool truncated = false;

  // 2xx and complete.
  bool ok() const { return error.empty() && status >= 200 && status < 300; }
  // First header of that name, case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
};

// Case-insensitive lookup shared by requests, responses and streams.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

// Never blocks the loop; see the file comment for failures and cancellation.
Task<HttpResponse> http_request(HttpRequest request);

// Blocking form for worker threads (never call it on the loop thread).
// Each thread keeps one curl handle, so connections are reused per thread.
HttpResponse http_request_sync(HttpRequest request);

// Thrown by HttpStream::read when the transfer fails after the response began
// (connection lost, time-out mid-body, TLS error). Its what() is curl's text.
class HttpStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
class AsyncTransfer;
}

// A response whose body is read piece by piece as it arrives.
//
// The body is buffered between reads; when the reader falls more than
// `kPauseThreshold` bytes behind, the transfer is paused (nothing more is
// read from the socket) until the reader catches up, so a slow consumer never
// makes memory grow without bound.
//
// Destroying the stream, or cancelling a pending read, aborts the transfer at
// once (the connection is closed). A stream must not outlive its io_context,
// and only one read may be pending at a time.
class HttpStream {
 public:
  static constexpr std::size_t kPauseThreshold = 1 << 20;

  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // 0 when the request failed before a response arrived (see error()).
  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return error_.empty() && status_ >= 200 && status_ < 300; }
  // Transport error text known so far (set before open returned, or by a
  // read that threw).
  const std::string& error() const { return error_; }

  // Every body byte received since the previous read (at least one byte;
  // the network's chunk boundaries are not kept), or nullopt at the end of a
  // complete body. Throws HttpStreamError when the transfer failed, once all
  // bytes received before the failure were returned; throws system_error
  // (operation_aborted) when cancelled or after cancel().
  Task<std::optional<std::string>> read();
  // The rest of the body (same failures as read()).
  Task<std::string> read_all();

  // Aborts the transfer now; later reads throw operation_aborted.
  void cancel();

 private:
  friend Task<std::unique_ptr<HttpStream>> http_open_stream(HttpRequest request);
  HttpStream(std::shared_ptr<detail::AsyncTransfer> transfer, int status, HttpHeaders headers,
             std::string error);

  std::shared_ptr<detail::AsyncTransfer> transfer_;
  int status_ = 0;
  HttpHeaders headers_;
  std::string error_;
  bool at_end_ = false;
  bool cancelled_ = false;
};

// Resolves once the status line and headers of the final response are in
// (after redirects). A transport failure before that does not throw: the
// stream comes back with status() 0 and error() set, and read() throws it.
Task<std::unique_ptr<HttpStream>> http_open_stream(HttpRequest request);

}  // namespace corvane::platform
