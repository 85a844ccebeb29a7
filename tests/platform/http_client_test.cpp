/*
 * Checks the HTTP client against a fake server on the loopback address, in three forms: an
 * awaitable request, a blocking request and a stream read piece by piece. A test sets up routes,
 * starts the server, drives the client on an event loop of its own or on a plain thread, and then
 * compares both the response and what the server recorded. Failures to get a response come back as
 * status 0 with an error text, while cancellation and broken streams surface as exceptions.
 * Several tests also wait for the server to see the connection close, which shows that an ended
 * transfer does not linger.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/json.hpp"
#include "support/fake_http_server.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::Json;
using corvane::platform::HttpRequest;
using corvane::platform::HttpResponse;
using corvane::platform::HttpStream;
using corvane::platform::HttpStreamError;
using corvane::platform::http_open_stream;
using corvane::platform::http_request;
using corvane::platform::http_request_sync;
using corvane::test::FakeHttpServer;
using corvane::test::FakeResponse;
using corvane::test::FakeStreamFeed;
using corvane::test::RecordedRequest;

namespace {

// Runs one coroutine on a fresh loop until everything it started is done.
template <class T>
T run(asio::awaitable<T> task) {
  // The loop returns once no work is left, so the future is ready when it is read, and get
  // rethrows what the coroutine threw.
  asio::io_context ioc;
  auto result = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.run();
  return result.get();
}

// Polls `pred` on the loop (the server lives on another thread).
asio::awaitable<bool> eventually(std::function<bool()> pred, std::chrono::milliseconds limit = 5s) {
  // Waiting on a timer instead of sleeping leaves the loop free to run transfers between two
  // looks. The predicate is tried before the deadline, so it is asked at least once.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  asio::io_context ioc;
  // Port 0 lets the system choose a free one. The acceptor is closed on return, so a connection to
  // that port is then refused.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

}  // namespace

TEST(HttpClient, GetAndPostJsonRoundTrip) {
  FakeHttpServer srv;
  srv.route("GET", "/v1/models", FakeResponse::json(Json{{"data", {"a", "b"}}}));
  srv.route("POST", "/v1/echo", [](const RecordedRequest& r) {
    Json in = r.json();
    return FakeResponse::json(Json{{"got", in["text"]}, {"auth", r.header("authorization").value_or("")}}, 201);
  });
  srv.start();

  // The closure is a temporary called at once, and its coroutine uses the captures through it. It
  // lives until the end of this statement, by which time run has finished the coroutine.
  auto [listed, echoed] = run([&]() -> asio::awaitable<std::pair<HttpResponse, HttpResponse>> {
    HttpResponse a = co_await http_request(get(srv.url("/v1/models")));
    HttpRequest post;
    post.method = "POST";
    post.url = srv.url("/v1/echo");
    post.set_json(Json{{"text", "héllo ✓"}}).set_bearer("tok-123");
    HttpResponse b = co_await http_request(std::move(post));
    co_return std::pair{std::move(a), std::move(b)};
  }());

  ASSERT_TRUE(listed.ok()) << listed.error;
  EXPECT_EQ(Json::parse(listed.body), (Json{{"data", {"a", "b"}}}));
  EXPECT_EQ(listed.header("content-type"), "application/json");

  ASSERT_TRUE(echoed.ok()) << echoed.error;
  // ok() was true above for this 201 as well, so success is not limited to status 200.
  EXPECT_EQ(echoed.status, 201);
  EXPECT_EQ(Json::parse(echoed.body), (Json{{"got", "héllo ✓"}, {"auth", "Bearer tok-123"}}));

  RecordedRequest sent = srv.requests_to("/v1/echo").at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.json()["text"], "héllo ✓");
  // With an Expect header the client might hold the body back until the server sends an interim
  // answer.
  EXPECT_FALSE(sent.header("Expect").has_value());
}

TEST(HttpClient, BodyIsCutAtTheRequestsLimitAndTheTransferStops) {
  FakeHttpServer srv;
  // Three megabytes and a stream that stays open: a client that did not stop
  // at the limit would wait for the rest until its time-out.
  std::vector<std::shared_ptr<FakeStreamFeed>> feeds;  // one per request, never finished
  std::mutex feeds_mutex;
  srv.route("GET", "/endless", [&](const RecordedRequest&) {
    // Each request gets a feed of its own, so the blocking and the awaitable client both receive
    // the whole sequence from the start.
    auto feed = std::make_shared<FakeStreamFeed>();
    // 48 pieces of 64 KiB make 3 MiB, and each piece repeats one letter, so a position in the body
    // can be told from its content.
    for (int i = 0; i < 48; ++i) feed->push(std::string(64 * 1024, static_cast<char>('a' + i % 26)));
    std::lock_guard lock(feeds_mutex);
    feeds.push_back(feed);
    return FakeResponse::from_feed(feed, "application/octet-stream");
  });
  srv.route("GET", "/exact", FakeResponse::text(std::string(1000, 'e')));
  srv.start();
  auto request = [&](const std::string& path, std::size_t limit) {
    HttpRequest r;
    r.url = srv.url(path);
    r.max_body_bytes = limit;
    r.timeout = 60s;
    return r;
  };
  // Sixteen whole pieces are exactly 1 MiB, so the five bytes beyond come from piece 16, the
  // letter "q". The limit thus falls inside a piece, not at its edge.
  const std::size_t limit = (1 << 20) + 5;
  HttpResponse sync = http_request_sync(request("/endless", limit));
  HttpResponse async = run(http_request(request("/endless", limit)));
  for (const HttpResponse* r : {&sync, &async}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->truncated);
    // Being cut at the limit is no failure: the response is still ok and carries no error.
    EXPECT_TRUE(r->ok()) << r->error;
    // Stops the test here, because taking the tail below would throw on a body that is much too
    // short.
    ASSERT_EQ(r->body.size(), limit);
    EXPECT_EQ(r->body.substr(0, 4), "aaaa");
    EXPECT_EQ(r->body.substr(limit - 5), "qqqqq");
  }
  // A body of exactly the limit, or without a limit, is whole.
  HttpResponse exact = http_request_sync(request("/exact", 1000));
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.body.size(), 1000u);
  // A limit of 0 means no limit, not an empty body.
  EXPECT_FALSE(http_request_sync(request("/exact", 0)).truncated);
  std::lock_guard lock(feeds_mutex);
  for (auto& f : feeds) f->finish();
}

TEST(HttpClient, HeaderLookupIgnoresCase) {
  FakeHttpServer srv;
  srv.route("GET", "/h", FakeResponse::text("x").with_header("X-Request-Id", "r-42"));
  srv.start();
  HttpRequest req = get(srv.url("/h"));
  req.set_header("x-trace", "one").set_header("X-TRACE", "two");  // replaces, whatever the case
  HttpResponse resp = http_request_sync(std::move(req));
  ASSERT_TRUE(resp.ok()) << resp.error;
  for (const char* name : {"X-Request-Id", "x-request-id", "X-REQUEST-ID"}) EXPECT_EQ(resp.header(name), "r-42") << name;
  // The name must match as a whole; a prefix of an existing header finds nothing.
  EXPECT_FALSE(resp.header("X-Request").has_value());

  auto sent = srv.last_request();
  int traces = 0;
  // Counts the spellings one by one, since a lookup by name would not show a duplicate sent next
  // to the replaced header.
  for (const auto& [k, v] : sent.headers) traces += (k == "x-trace" || k == "X-TRACE" || k == "X-Trace");
  EXPECT_EQ(traces, 1);
  EXPECT_EQ(sent.header("X-Trace"), "two");
}

TEST(HttpClient, RedirectsFollowedOnlyWhenAskedAndOnlyToHttp) {
  FakeHttpServer srv;
  srv.route("GET", "/old", FakeResponse::redirect("/new"));
  srv.route("GET", "/new", FakeResponse::text("moved here"));
  srv.route("GET", "/loop", FakeResponse::redirect("/loop"));
  srv.route("GET", "/to-file", FakeResponse::redirect("file:///etc/hostname"));
  srv.start();

  HttpResponse followed = http_request_sync(get(srv.url("/old")));
  ASSERT_TRUE(followed.ok()) << followed.error;
  EXPECT_EQ(followed.body, "moved here");
  EXPECT_EQ(followed.effective_url, srv.url("/new"));
  EXPECT_FALSE(followed.header("Location").has_value());  // headers of the final response only

  HttpRequest no_follow = get(srv.url("/old"));
  no_follow.follow_redirects = false;
  HttpResponse kept = http_request_sync(std::move(no_follow));
  // With following turned off the redirect itself is the result, with its status and Location and
  // without an error text.
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.header("Location"), "/new");
  EXPECT_TRUE(kept.error.empty());

  HttpRequest looping = get(srv.url("/loop"));
  // The route points to itself, so the limit on redirects is what ends the request, and running
  // into it is reported as an error.
  looping.max_redirects = 3;
  HttpResponse loop = run(http_request(std::move(looping)));
  EXPECT_FALSE(loop.ok());
  EXPECT_FALSE(loop.error.empty());

  // The first URL is plain HTTP, so the scheme has to be checked again for the redirect's target.
  // The empty body shows that nothing of the file was read.
  HttpResponse to_file = http_request_sync(get(srv.url("/to-file")));
  EXPECT_FALSE(to_file.ok());
  EXPECT_FALSE(to_file.error.empty());
  EXPECT_EQ(to_file.body, "");
}

TEST(HttpClient, MultipartBodyArrivesIntact) {
  FakeHttpServer srv;
  srv.route("POST", "/upload", FakeResponse::text("ok"));
  srv.start();

  const char raw[] = "RIFF\0\x01\xff\r\n--not-a-boundary\r\n";
  // The data holds a zero byte, so the length comes from the array, less the terminator. The line
  // break and dashes in it look like a part boundary and must not split the part.
  std::string binary(raw, sizeof(raw) - 1);
  // 7 is odd, so the low byte runs through all 256 values and repeats from there.
  for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>(i * 7));
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url("/upload");
  // The fields are name, file name, content type and data. The first part has no file name and
  // arrives as a plain field.
  req.multipart = {{"model", "", "", "whisper-1"}, {"file", "voice note.wav", "audio/wav", binary}};
  HttpResponse resp = run(http_request(std::move(req)));
  ASSERT_TRUE(resp.ok()) << resp.error;

  auto parts = srv.last_request().multipart();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].filename, "");
  EXPECT_EQ(parts[0].data, "whisper-1");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "voice note.wav");
  EXPECT_EQ(parts[1].content_type, "audio/wav");
  EXPECT_EQ(parts[1].data, binary);
}

TEST(HttpClient, TransportFailuresComeBackAsErrorText) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  HttpResponse sync = http_request_sync(get(refused));
  HttpResponse async = run(http_request(get(refused)));
  for (const HttpResponse* r : {&sync, &async}) {
    // Status 0 stands for no response at all, which sets a refused connection apart from an error
    // status sent by a server.
    EXPECT_EQ(r->status, 0);
    EXPECT_FALSE(r->ok());
    EXPECT_FALSE(r->error.empty());
  }
}

TEST(HttpClient, RequestsThatCannotBeSentAreRefusedUnsent) {
  FakeHttpServer srv;
  // Answers whatever path arrives, so a request that got out would be served and counted instead
  // of failing for another reason.
  srv.set_default([](const RecordedRequest&) { return FakeResponse::text("reached"); });
  srv.start();

  struct Case {
    const char* what;
    HttpRequest req;
  };
  std::vector<Case> cases;
  cases.push_back({"empty url", HttpRequest{}});
  cases.push_back({"header value with line break", get(srv.url("/a"))});
  // Added to the list directly, without set_header. Sent as it stands, the line break would end
  // the header and start a second one, X-Injected.
  cases.back().req.headers.emplace_back("X-Note", "a\r\nX-Injected: 1");
  cases.push_back({"header name with colon", get(srv.url("/a"))});
  cases.back().req.headers.emplace_back("X-Bad:", "v");
  cases.push_back({"method with blank", get(srv.url("/a"))});
  // The blank would push a second target into the request line, ahead of the real path.
  cases.back().req.method = "GET /other";
  cases.push_back({"file scheme", get("file:///etc/hostname")});

  for (auto& c : cases) {
    // The request is passed as a copy, so both clients get the same one.
    HttpResponse sync = http_request_sync(c.req);
    HttpResponse async = run(http_request(c.req));
    EXPECT_FALSE(sync.error.empty()) << c.what;
    EXPECT_FALSE(async.error.empty()) << c.what;
    EXPECT_EQ(sync.status, 0) << c.what;
  }
  // An error text alone could also follow a request that was sent; the server's count shows that
  // none was.
  EXPECT_EQ(srv.request_count(), 0u);
}

TEST(HttpClient, TotalTimeoutEndsHangingRequest) {
  FakeHttpServer srv;
  srv.route("GET", "/hang", FakeResponse::hanging());
  srv.start();
  HttpRequest req = get(srv.url("/hang"));
  req.timeout = 200ms;
  HttpResponse resp = run(http_request(std::move(req)));
  EXPECT_EQ(resp.status, 0);
  EXPECT_FALSE(resp.ok());
  EXPECT_NE(resp.error.find("timed out"), std::string::npos) << resp.error;
  // The time-out has to close the connection too, not just resume the caller while the transfer
  // goes on.
  EXPECT_TRUE(srv.wait_for_client_closed(1));
}

TEST(HttpClient, CancelledRequestResumesAbortedAndClosesConnection) {
  FakeHttpServer srv;
  srv.route("GET", "/hang", FakeResponse::hanging());
  srv.start();

  asio::io_context ioc;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool finished = false;
  // The slot ties the signal to this one coroutine. Its handler receives the exception and a
  // response, and the response is not used here.
  asio::co_spawn(ioc, http_request(get(srv.url("/hang"))),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, HttpResponse) {
                   failure = e;
                   finished = true;
                 }));
  // Here the closure itself is handed over and kept by co_spawn while its coroutine runs, so it
  // may outlast this statement. Cancelling from a coroutine also keeps the signal on the loop's
  // own thread, as it is not synchronised.
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    // Waits until the server has the request, so that the cancellation meets a transfer under way
    // and not one that has yet to start.
    EXPECT_TRUE(co_await eventually([&] { return srv.request_count() == 1; }));
    cancel.emit(asio::cancellation_type::terminal);
  }, asio::detached);
  ioc.run();

  ASSERT_TRUE(finished);
  // Must stop the test when null, because rethrowing a null exception pointer is undefined.
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(srv.wait_for_client_closed(1));
}

TEST(HttpClient, StreamDeliversEachChunkAsItArrives) {
  auto feed = std::make_shared<FakeStreamFeed>();
  FakeHttpServer srv;
  srv.route("POST", "/stream", FakeResponse::from_feed(feed));
  srv.start();

  std::vector<std::string> pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
    HttpRequest req;
    req.method = "POST";
    req.url = srv.url("/stream");
    req.timeout = 0ms;
    auto stream = co_await http_open_stream(std::move(req));
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->header("content-type"), "text/event-stream");
    std::vector<std::string> got;
    // The next chunk only exists after the previous one was read.
    for (const char* payload : {"first", "second", "third"}) {
      feed->push_sse(payload);
      // A client that collected the body before handing it over would hang here, since the next
      // piece is pushed after this read returns.
      auto piece = co_await stream->read();
      got.push_back(piece.value_or("<end>"));
    }
    feed->finish();
    // A finished stream gives an empty optional, not an exception and not an empty string.
    auto end = co_await stream->read();
    got.push_back(end ? *end : "<end>");
    co_return got;
  }());

  EXPECT_EQ(pieces, (std::vector<std::string>{"data: first\n\n", "data: second\n\n", "data: third\n\n", "<end>"}));
}

TEST(HttpClient, StreamWithDelaysIsReadBeforeItEnds) {
  FakeHttpServer srv;
  srv.route("GET", "/slow", FakeResponse::stream({"one ", "two ", "three"}).with_chunk_delay(80ms));
  srv.start();
  auto [reads, text] = run([&]() -> asio::awaitable<std::pair<int, std::string>> {
    auto stream = co_await http_open_stream(get(srv.url("/slow")));
    int n = 0;
    std::string all;
    while (auto piece = co_await stream->read()) {
      ++n;
      all += *piece;
    }
    co_return std::pair{n, all};
  }());
  EXPECT_EQ(text, "one two three");
  // Pieces may arrive joined, so three reads are not demanded. A body held back until its end
  // would come in a single read.
  EXPECT_GE(reads, 2);
}

TEST(HttpClient, StreamCutMidBodyThrowsAfterDeliveringWhatArrived) {
  FakeHttpServer srv;
  // Sends two of the three pieces and then drops the connection without a proper end.
  srv.route("GET", "/cut", FakeResponse::stream({"a", "b", "c"}).with_cut_after(2));
  srv.start();
  auto [received, error] = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto stream = co_await http_open_stream(get(srv.url("/cut")));
    std::string got;
    try {
      while (auto piece = co_await stream->read()) got += *piece;
    } catch (const HttpStreamError& e) {
      // What arrived before the cut is kept and returned with the error. Were the cut taken for a
      // normal end, the return below would give an empty error text and fail the check.
      co_return std::pair{got, std::string(e.what())};
    }
    co_return std::pair{got, std::string()};
  }());
  EXPECT_EQ(received, "ab");
  EXPECT_FALSE(error.empty());
}

TEST(HttpClient, StreamToUnreachableServerReportsErrorThenThrowsOnRead) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/s";
  auto [status, error, threw] = run([&]() -> asio::awaitable<std::tuple<int, std::string, bool>> {
    // Opening does not throw when the connection is refused: it returns a stream with status 0 and
    // an error text, and the exception comes with the first read.
    auto stream = co_await http_open_stream(get(refused));
    bool threw = false;
    try {
      co_await stream->read();
    } catch (const HttpStreamError&) {
      threw = true;
    }
    co_return std::tuple{stream->status(), stream->error(), threw};
  }());
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(threw);
}

TEST(HttpClient, DroppedOrCancelledStreamClosesConnectionAtOnce) {
  auto feed = std::make_shared<FakeStreamFeed>();
  FakeHttpServer srv;
  srv.route("GET", "/s", FakeResponse::from_feed(feed));
  srv.start();

  // Dropping the stream object.
  run([&]() -> asio::awaitable<void> {
    auto stream = co_await http_open_stream(get(srv.url("/s")));
    feed->push("x");
    // Reading one piece first makes sure the response is under way when the stream is dropped.
    EXPECT_EQ(co_await stream->read(), "x");
    stream.reset();
    // Checked inside the coroutine, so the loop is still running while the connection closes. The
    // count is 1 here and reaches 2 after the cancelled read below.
    EXPECT_TRUE(co_await eventually([&] { return srv.client_closed_count() == 1; }));
  }());

  // Cancelling a read that waits for data.
  asio::io_context ioc;
  // Declared after the loop and therefore destroyed before it. It lives outside the coroutine so
  // that it can be read again once the loop has ended.
  std::unique_ptr<HttpStream> stream;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    stream = co_await http_open_stream(get(srv.url("/s")));
    // The read runs as a coroutine of its own, so this one can go on to cancel it.
    asio::co_spawn(co_await asio::this_coro::executor, stream->read(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<std::string>) {
                     failure = e;
                   }));
    // Give the read time to start waiting.
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    // A signal emitted while no operation is listening is lost, which is why the pause comes
    // first.
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return srv.client_closed_count() == 2; }));
  }, asio::detached);
  ioc.run();
  // Rethrowing needs a non-null pointer, so the test stops here without one.
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), boost::system::system_error);
  // Later reads fail the same way instead of hanging.
  EXPECT_THROW(run(stream->read()), boost::system::system_error);
}

TEST(HttpClient, SlowReaderPausesTransferWithoutLosingBytes) {
  std::vector<std::string> chunks;
  std::string expected;
  for (int i = 0; i < 24; ++i) {
    // 24 pieces of 128 KiB make 3 MiB, each filled with its own letter from "a" to "x", so a lost,
    // doubled or swapped piece changes the text.
    chunks.emplace_back(128 * 1024, static_cast<char>('a' + i));
    expected += chunks.back();
  }
  FakeHttpServer srv;
  srv.route("GET", "/big", FakeResponse::stream(chunks));
  srv.start();
  std::string body = run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await http_open_stream(get(srv.url("/big")));
    // Let the body pile up past the pause threshold before reading.
    asio::steady_timer idle(co_await asio::this_coro::executor, 100ms);
    co_await idle.async_wait(asio::use_awaitable);
    co_return co_await stream->read_all();
  }());
  EXPECT_EQ(body.size(), expected.size());
  // Compared as a plain condition, so that a failure does not print megabytes of text.
  EXPECT_TRUE(body == expected);
}

// The body limit ends a body that would never end, in both clients, and keeps
// the bytes up to it; a body of exactly the limit is complete.
TEST(HttpClient, BodyLimitStopsReadingAtTheLimit) {
  FakeHttpServer srv;
  std::vector<std::shared_ptr<FakeStreamFeed>> feeds;
  for (const char* path : {"/async", "/sync"}) {
    auto feed = std::make_shared<FakeStreamFeed>();
    // Sixteen pieces of 32 KiB are 512 KiB, well over the limit used below, so the limit is
    // reached without the feed ending.
    for (int i = 0; i < 16; ++i) feed->push(std::string(32 * 1024, static_cast<char>('a' + i)));  // never finished
    srv.route("GET", path, FakeResponse::from_feed(feed));
    feeds.push_back(feed);
  }
  srv.route("GET", "/exact", FakeResponse::text(std::string(1000, 'e')));
  srv.start();
  auto limited = [&](const char* path, std::size_t limit) {
    HttpRequest r = get(srv.url(path));
    r.max_body_bytes = limit;
    r.timeout = 20s;
    return r;
  };
  const std::size_t limit = 100000;
  std::string expected;
  // Three pieces give 98304 bytes; the fourth brings 131072, which ends the loop. Cutting to
  // 100000 leaves 1696 bytes of "d" at the end.
  for (int i = 0; expected.size() < limit; ++i) expected += std::string(32 * 1024, static_cast<char>('a' + i));
  expected.resize(limit);

  HttpResponse async = run(http_request(limited("/async", limit)));
  HttpResponse sync;
  // Runs the blocking client on a thread without a loop; join makes its result visible to the
  // checks below.
  std::thread worker([&] { sync = http_request_sync(limited("/sync", limit)); });
  worker.join();
  for (const HttpResponse* r : {&async, &sync}) {
    EXPECT_TRUE(r->ok()) << r->error;
    EXPECT_TRUE(r->truncated);
    EXPECT_EQ(r->body.size(), limit);
    EXPECT_TRUE(r->body == expected);
  }
  // The feeds are still open, so it is the client that ended both connections.
  EXPECT_TRUE(srv.wait_for_client_closed(2));

  HttpResponse exact = run(http_request(limited("/exact", 1000)));
  EXPECT_TRUE(exact.ok()) << exact.error;
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.body, std::string(1000, 'e'));
  // One byte less than the body is enough for the response to be marked as cut, though it still
  // counts as ok.
  HttpResponse over = run(http_request(limited("/exact", 999)));
  EXPECT_TRUE(over.ok()) << over.error;
  EXPECT_TRUE(over.truncated);
  EXPECT_EQ(over.body.size(), 999u);
}

TEST(HttpClient, HundredConcurrentRequestsOnOneLoop) {
  FakeHttpServer srv;
  srv.route("GET", "/echo", [](const RecordedRequest& r) {
    // The delay keeps many requests open at the same time, and echoing the number shows whether an
    // answer reached the wrong request.
    return FakeResponse::text(r.query_param("i").value_or("?")).with_delay(20ms);
  });
  srv.start();

  asio::io_context ioc;
  std::vector<std::future<HttpResponse>> results;
  // Spawning only queues the coroutines; none of them runs until the loop does.
  for (int i = 0; i < 100; ++i)
    results.push_back(asio::co_spawn(ioc, http_request(get(srv.url("/echo?i=" + std::to_string(i)))), asio::use_future));
  ioc.run();  // this thread alone drives all of them
  for (int i = 0; i < 100; ++i) {
    // The loop has ended, so get does not wait here, but it rethrows if that request failed with
    // an exception.
    HttpResponse r = results[i].get();
    ASSERT_TRUE(r.ok()) << i << ": " << r.error;
    EXPECT_EQ(r.body, std::to_string(i));
  }
  EXPECT_EQ(srv.request_count(), 100u);
}

TEST(HttpClient, SyncRequestFromPlainThreadReusesConnection) {
  FakeHttpServer srv;
  srv.route("PUT", "/item", [](const RecordedRequest& r) { return FakeResponse::text("stored " + r.body); });
  srv.start();
  std::vector<HttpResponse> got;
  // Both requests come from the same thread, one after the other, and the second is expected to
  // use the connection the first left open.
  std::thread worker([&] {
    for (int i = 0; i < 2; ++i) {
      HttpRequest req;
      req.method = "PUT";
      req.url = srv.url("/item");
      // Set as a plain body, not through set_json, so no content type goes with it, as checked at
      // the end.
      req.body = "v" + std::to_string(i);
      got.push_back(http_request_sync(std::move(req)));
    }
  });
  worker.join();
  ASSERT_EQ(got.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(got[i].ok()) << got[i].error;
    EXPECT_EQ(got[i].body, "stored v" + std::to_string(i));
  }
  EXPECT_EQ(srv.connection_count(), 1u);
  EXPECT_FALSE(srv.last_request().header("Content-Type").has_value());
}

TEST(HttpClient, LoopShutdownWithTransfersInFlightIsClean) {
  FakeHttpServer srv;
  srv.route("GET", "/hang", FakeResponse::hanging());
  srv.start();
  {
    // The inner scope destroys the loop while both transfers wait, and with it the suspended
    // coroutines, before the server is asked about its connections.
    asio::io_context ioc;
    asio::co_spawn(ioc, http_request(get(srv.url("/hang"))), asio::detached);
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto stream = co_await http_open_stream(get(srv.url("/hang")));
      // The coroutine is destroyed while it waits above, so reaching this line means a stream was
      // returned for a response that had not begun.
      ADD_FAILURE() << "a hanging response never opens";
    }, asio::detached);
    // The loop runs in turns of at most 10 ms, so the server's count is looked at again even when
    // nothing happens on the loop.
    auto deadline = std::chrono::steady_clock::now() + 120s;  // a safety net only
    while (srv.request_count() < 2 && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(10ms);
    // Both requests must have reached the server before the loop goes, or the scene would not be
    // that of transfers in flight.
    ASSERT_EQ(srv.request_count(), 2u);
  }  // loop destroyed with both transfers pending
  // The server never answers these requests, so the connections close because the client's side
  // was torn down with the loop.
  EXPECT_TRUE(srv.wait_for_client_closed(2));
}
