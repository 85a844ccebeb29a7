#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests.
//
// It listens on an ephemeral port and runs on its own thread with its own
// io_context, so blocking client code and coroutines on the test's loop can
// both talk to it. Handlers run on the server thread; they get the recorded
// request and return a FakeResponse: a plain body, a chunked stream (with
// delays, a cut connection, or chunks fed live by the test), or no answer at
// all. Every request is recorded; connections are kept alive between requests.
//
//   FakeHttpServer srv;
//   srv.route("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
//     return FakeResponse::sse({R"({"choices":[]})", "[DONE]"});
//   });
//   srv.start();
//   http_request({.method = "POST", .url = srv.url("/v1/chat/completions")});
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_fwd.hpp"

namespace corvane::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  FakeHeaders headers;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // after '?', raw
  FakeHeaders headers;
  std::string body;

  // First header of that name, case-insensitive.
  std::optional<std::string> header(std::string_view name) const;
  // Percent-decoded query parameter ('+' as blank).
  std::optional<std::string> query_param(std::string_view name) const;
  // The body parsed as JSON; throws when it is not JSON.
  Json json() const;
  // The parts of a multipart/form-data body (empty when it is not one).
  std::vector<RecordedPart> multipart() const;
};

// Chunks handed to a streaming response while it runs. Thread-safe: the test
// pushes, the server thread sends each chunk as soon as it arrives.
class FakeStreamFeed {
 public:
  void push(std::string chunk);
  // Pushes "data: <payload>\n\n".
  void push_sse(std::string_view payload);
  // Ends the body properly (terminating chunk).
  void finish();
  // Drops the connection after the chunks pushed so far.
  void cut();

  // Server side.
  enum class Next { chunk, finish, cut, wait };
  Next next(std::string& chunk, std::function<void()> waker);
  void clear_waker();

 private:
  std::mutex mutex_;
  std::deque<std::string> chunks_;
  bool finished_ = false;
  bool cut_ = false;
  std::function<void()> waker_;
};

struct FakeResponse {
  int status = 200;
  FakeHeaders headers;
  std::string body;

  // Chunked transfer encoding: each chunk is written and flushed on its own.
  bool chunked = false;
  // The chunks go out as a body without a length or chunk framing, which
  // the server ends by closing the connection (an HTTP/1.0-style stream).
  bool close_delimited = false;
  std::vector<std::string> chunks;
  std::shared_ptr<FakeStreamFeed> feed;  // chunks supplied live instead
  std::chrono::milliseconds chunk_delay{0};  // before every chunk but the first
  std::optional<std::size_t> cut_after;  // drop the connection after k chunks

  std::chrono::milliseconds delay{0};  // before the response starts
  bool hang = false;                   // never answer (until the client leaves)
  bool close_connection = false;       // "Connection: close", then close

  static FakeResponse text(std::string body, int status = 200,
                           std::string content_type = "text/plain; charset=utf-8");
  static FakeResponse json(const Json& body, int status = 200);
  static FakeResponse stream(std::vector<std::string> chunks,
                             std::string content_type = "application/octet-stream");
  // One chunk per event: "data: <payload>\n\n".
  static FakeResponse sse(const std::vector<std::string>& payloads);
  static FakeResponse from_feed(std::shared_ptr<FakeStreamFeed> feed,
                                std::string content_type = "text/event-stream");
  static FakeResponse hanging();
  static FakeResponse redirect(std::string location, int status = 302);
  static std::string sse_frame(std::string_view payload);

  FakeResponse& with_header(std::string name, std::string value);
  FakeResponse& with_delay(std::chrono::milliseconds d);
  FakeResponse& with_chunk_delay(std::chrono::milliseconds d);
  FakeResponse& with_cut_after(std::size_t chunks_sent);
  FakeResponse& close_delimited_body();
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // `method` "*" matches every method; a `path` ending in "*" matches by
  // prefix. Exact routes win over prefix routes; later routes replace earlier
  // ones with the same method and path. Safe to call while running.
  FakeHttpServer& route(std::string method, std::string path, Handler handler);
  FakeHttpServer& route(std::string method, std::string path, FakeResponse fixed);
  // Answers with the responses in turn; the last one repeats.
  FakeHttpServer& route_sequence(std::string method, std::string path, std::vector<FakeResponse> responses);
  // For requests no route matches (default: 404 "not found").
  FakeHttpServer& set_default(Handler handler);

  // Binds 127.0.0.1 (or another loopback address such as 127.0.0.2) on an
  // ephemeral port and starts the server thread.
  void start(const std::string& address = "127.0.0.1");
  // Closes every connection and joins the thread (also done by the destructor).
  void stop();

  std::uint16_t port() const;
  std::string base_url() const;                 // "http://<address>:<port>"
  std::string url(std::string_view path) const;  // base_url() + path

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  RecordedRequest last_request() const;  // throws when there is none
  void clear_requests();

  std::size_t connection_count() const;    // accepted connections
  // Responses (streams, hangs, delays) that ended because the client left.
  std::size_t client_closed_count() const;

  // Block the test thread until the condition holds; false on time-out. The
  // time-out is a safety net only (they return as soon as the condition
  // holds): a busy machine makes the program under test slower, not wrong.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool wait_for_client_closed(std::size_t n = 1,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::test
