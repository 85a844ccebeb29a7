// What the server answers to malformed, oversized, slow or numerous clients,
// over real sockets: 414, 400 for Host and chunk framing, refusals before the
// body, the header deadline, the connection cap, HTTP/1.0 event streams and
// the headers of served files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/http_server_upgrade.hpp"
#include "platform/logger.hpp"
#include "platform/sse.hpp"
#include "platform/text.hpp"
#include "web/handler_toolkit.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Writes `bytes` on a fresh loopback connection, then reads until the server
// closes it or `limit` passes. The loop runs meanwhile (the server shares it).
std::string limits_exchange(std::uint16_t port, const std::string& bytes, platform::Duration limit = 5s) {
  // The lambda captures nothing and takes its arguments by value. Coroutine parameters are copied
  // into the frame, while captures would stay in the lambda object, which is gone after this
  // statement although the task runs only later.
  auto task = [](std::uint16_t p, std::string out) -> platform::Task<std::string> {
    tcp::socket sock(platform::loop());
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p), asio::use_awaitable);
    co_await asio::async_write(sock, asio::buffer(out), asio::use_awaitable);
    std::string in;
    char buf[4096];
    for (;;) {
      // as_tuple hands the error back as a value instead of throwing it. A close or a reset then
      // just ends the loop, and the bytes received before it are kept.
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      in.append(buf, n);
      if (ec) break;
    }
    co_return in;
  }(port, bytes);
  auto out = platform::run_until_complete(platform::with_timeout(std::move(task), limit));
  // On a timeout the bytes read so far are lost and only the marker comes back. An answer on a
  // connection the server keeps open therefore also reads as "<no close>", so a request must lead
  // to a close to be seen here.
  return out.value_or("<no close>");
}

// Gives 0 for anything that does not begin with a status line, including an empty answer and "<no
// close>". "HTTP/1.1 414" is 12 characters with the code at 9 to 11, hence the length check before
// the number is cut out.
int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The "error" of a JSON answer, or "<not JSON>".
std::string json_error_of(const std::string& answer) {
  const auto head_end = answer.find("\r\n\r\n");
  // A missing Content-Type gives npos, which is greater than head_end, so one comparison rejects
  // both an absent header and a match that lies in the body.
  if (head_end == std::string::npos || answer.find("Content-Type: application/json") > head_end) return "<not JSON>";
  auto body = platform::json::parse(answer.substr(head_end + 4));
  return body && body->is_object() ? body->value("error", "<not JSON>") : "<not JSON>";
}

class HttpLimitsTest : public ServerTest {};

TEST_F(HttpLimitsTest, ProtocolMistakesGetTheirStatus) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  // The requests are raw text, so broken framing reaches the server as written. Both long URLs
  // must give 414, and only a large field behind a short URL gives 431. In the last case the size
  // line announces two bytes, but the third byte is another brace where the line end belongs. Host
  // is mandatory from HTTP/1.1 on, which is why the HTTP/1.0 request passes without it.
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"100 KB URL", "GET /api/status?x=" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"long URL under the header cap", "GET /api/status?x=" + std::string(10 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"huge header field", "GET /api/status HTTP/1.1\r\n" + host + "X-Big: " + std::string(40 * 1024, 'b') + "\r\n\r\n", 431},
      {"no Host", "GET /api/status HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /api/status HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"HTTP/1.0 without Host", "GET /api/status HTTP/1.0\r\n\r\n", 200},
      {"bad chunk size", "PUT /api/task-plan HTTP/1.1\r\n" + host +
                             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
      {"chunk longer than announced", "PUT /api/task-plan HTTP/1.1\r\n" + host +
                                          "Transfer-Encoding: chunked\r\n\r\n2\r\n{}}}\r\n0\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    // The exchange returns the text only once the server has closed, so each case also checks that
    // the connection ends; one left open would show as status 0.
    auto answer = limits_exchange(port(), c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.what << "\n" << answer.substr(0, 200);
  }
}

TEST_F(HttpLimitsTest, RefusesOnTheHeaderBeforeReadingTheBody) {
  // 49 MB announced, not one body byte sent: the answer must come anyway.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string big = "Content-Length: 49000000\r\n";
  // The cases cover each decision that needs only the header: the path, then the method on a known
  // path, then the token on a protected route.
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"unknown path", "POST /nothing/here HTTP/1.1\r\n" + host + big + "\r\n", 404},
      {"unknown API path", "POST /api/nothing HTTP/1.1\r\n" + host + big + "\r\n", 404},
      {"wrong method", "POST /api/status HTTP/1.1\r\n" + host + big + "\r\n", 405},
      {"protected route without token", "POST /api/shutdown HTTP/1.1\r\n" + host + big + "\r\n", 401},
  };
  for (const auto& c : cases) {
    // A server that waited for the announced body would still be silent after three seconds, and
    // the marker would then read as status 0.
    auto answer = limits_exchange(port(), c.request, 3s);
    EXPECT_EQ(status_of(answer), c.status) << c.what << "\n" << answer.substr(0, 200);
  }
  // A 401 alone would not show that the handler stayed out of it, so the shutdown count is checked
  // as well.
  EXPECT_EQ(core->shutdowns, 0);
}

TEST_F(HttpLimitsTest, EventStreamToHttp10IsCloseDelimitedAndHttp11KeepsTheConnection) {
  // The handler queues both frames and closes the channel before it returns the response, so the
  // stream is complete and finite for either protocol version.
  server->set_handler("handle_chat_stream", [](web::Request&) -> platform::Task<web::Response> {
    auto channel = platform::SseChannel::create();
    channel->send(Json{{"type", "content"}, {"content", "hello"}});
    channel->send(Json{{"type", "done"}});
    channel->close();
    co_return channel->response();
  });
  const std::string body = "{}";
  const std::string head = "POST /api/chat/stream HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n";
  // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body. The
  // exchange helper waits for just that close.
  auto old = limits_exchange(port(), head + body);
  ASSERT_EQ(status_of(old), 200) << old;
  auto split = old.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  // Header names are case-insensitive; lowering the whole head lets the two searches below catch
  // any spelling.
  std::string headers = platform::text::lower(old.substr(0, split));
  EXPECT_EQ(headers.find("transfer-encoding"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("keep-alive"), std::string::npos) << headers;
  // The frames as they are: no chunk sizes between them.
  EXPECT_EQ(old.substr(split + 4), "data: {\"type\": \"content\", \"content\": \"hello\"}\n\ndata: {\"type\": \"done\"}\n\n");

  TestClient client(port());
  // For HTTP/1.1 the chunk framing itself marks the end of the stream, so the connection can be
  // kept for a further request.
  auto reply = client.send_for_stream(RawRequest{"POST", "/api/chat/stream", {{"Content-Type", "application/json"}}, body});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Connection").value_or(""), "keep-alive");
  EXPECT_EQ(reply.header("Transfer-Encoding").value_or(""), "chunked");
}

TEST_F(HttpLimitsTest, UploadedPagesAreNotServedAsActiveContent) {
  struct Case {
    const char* name;
    const char* mime;
    bool active;
  } cases[] = {{"x.html", "text/html", true},
               {"x.svg", "image/svg+xml", true},
               {"x.js", "text/javascript", true},
               {"x.png", "image/png", false},
               {"x.txt", "text/plain", false}};
  for (const auto& c : cases) {
    // The bytes are the same script for each type, so what differs in the answers can come only
    // from the name and the declared type.
    std::string id = server->save_upload(c.name, c.mime, "<script>fetch('/api/status')</script>");
    auto reply = http_get(port(), "/api/file/" + id);
    ASSERT_EQ(reply.status, 200) << c.name;
    // nosniff is expected for the harmless types too: x.png and x.txt are shown inline, and
    // without the header a browser might guess HTML from their content.
    EXPECT_EQ(reply.header("X-Content-Type-Options").value_or(""), "nosniff") << c.name;
    auto disposition = reply.header("Content-Disposition").value_or("");
    if (c.active) {
      // rfind with position 0 looks only at the start, so this is a prefix test and the file name
      // after it does not matter.
      EXPECT_EQ(disposition.rfind("attachment;", 0), 0u) << c.name << " " << disposition;
      // The sandbox directive grants no exceptions, so a browser that shows the page anyway runs
      // no script in it and treats it as a foreign origin.
      EXPECT_EQ(reply.header("Content-Security-Policy").value_or(""), "sandbox") << c.name;
    } else {
      EXPECT_EQ(disposition.rfind("inline;", 0), 0u) << c.name << " " << disposition;
    }
  }
}

// Only a refusal thrown as a ClientError answers 4xx with its text; a library
// exception escaping a handler (an unchecked number, a std::invalid_argument
// from deep inside) is the server's fault: 500, with neither its type nor its
// text in the answer.
TEST_F(HttpLimitsTest, OnlyClientErrorsAnswer400AndOtherFailuresAnswerAPlain500) {
  server->set_handler("handle_chat_stop", [](web::Request& r) -> platform::Task<web::Response> {
    // For "abc" std::stoll throws std::invalid_argument, the same type the next handler throws by
    // hand. The type must not turn the failure into a 400.
    long long n = std::stoll(r.query_param("limit").value_or(""));
    co_return web::ok({{"n", n}});
  });
  server->set_handler("handle_chat_inject", [](web::Request&) -> platform::Task<web::Response> {
    throw std::invalid_argument("bad table name 'secret_table'");
    // This line is not reached, but it makes the lambda a coroutine. Without it the body would be
    // a plain function that throws while being called, before there is a task to await.
    co_return web::ok();
  });
  server->set_handler("handle_chat", [](web::Request&) -> platform::Task<web::Response> {
    throw web::ClientError(400, "limit must be a whole number");
    co_return web::ok();
  });
  // The expected path leaves out the query: a call to /api/chat/stop?limit=abc is reported as
  // /api/chat/stop.
  struct Case {
    const char* path;
    int status;
    Json body;
  } cases[] = {
      {"/api/chat/stop?limit=abc", 500, Json{{"error", "Internal server error"}, {"path", "/api/chat/stop"}}},
      {"/api/chat/inject", 500, Json{{"error", "Internal server error"}, {"path", "/api/chat/inject"}}},
      {"/api/chat", 400, Json{{"error", "limit must be a whole number"}}},
  };
  for (const auto& c : cases) {
    auto r = http_call(port(), RawRequest{"POST", c.path, {{"Content-Type", "application/json"}}, "{}"});
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.json(), c.body) << c.path;
    for (const char* internal : {"stoll", "secret_table", "invalid_argument"})
      EXPECT_EQ(r.body.find(internal), std::string::npos) << c.path << " " << r.body;
  }
  // A malformed or too deeply nested body read through the toolkit is the
  // client's mistake.
  server->set_handler("handle_chat", [](web::Request& r) -> platform::Task<web::Response> {
    // The same handler name is set a second time on the running server, and the new one answers
    // the calls that follow.
    co_return web::ok({{"keys", web::json_body(r).size()}});
  });
  auto bad = http_call(port(), RawRequest{"POST", "/api/chat", {{"Content-Type", "application/json"}}, "{nope"});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.json(), (Json{{"error", "invalid JSON"}}));
  // The brackets balance, so the body is well-formed and only its 50,000 levels can be the reason
  // for the 400. A parser that recursed once per level could exhaust the stack here and take down
  // the process.
  std::string deep = "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
  auto c = http_call(port(), RawRequest{"POST", "/api/chat", {{"Content-Type", "application/json"}}, deep});
  EXPECT_EQ(c.status, 400) << c.body.substr(0, 200);
}

TEST(HttpServerLimits, SlowHeaderIsCutAtItsDeadlineAndTheCapKeepsRoomForLoopback) {
  // The numbers are small so that each limit is reached quickly: one second for a header and four
  // connections in all. The callers here are on loopback and may fill all four.
  platform::HttpServerOptions o;
  o.header_timeout = 1s;
  o.max_connections = 4;
  o.loopback_reserve = 2;
  platform::HttpServer server(platform::loop(), [](platform::ServerRequest&) -> platform::Task<platform::ServerResponse> {
    co_return platform::ServerResponse::text("ok");
  }, o);
  // Port 0 lets the kernel choose a free port, and listen() returns the one it chose.
  const auto port = server.listen("127.0.0.1", 0);
  server.start();
  // The limit in force is read back first, because the steps below count on exactly four places.
  EXPECT_EQ(server.connection_limit(), 4u);

  // Half a header, then silence: closed after the header deadline, not the
  // keep-alive time.
  auto start = std::chrono::steady_clock::now();
  // The last header line has no line end, so the header never completes. The ten seconds allowed
  // here are longer than the bound checked below, so a late close is measured and not cut off.
  auto answer = limits_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: 1", 10s);
  // Empty means closed without a word; a connection still open would have given "<no close>".
  EXPECT_EQ(answer, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Four idle connections fill the cap; the fifth is told 503 at once.
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(platform::loop()));
    // A blocking connect works although the loop stands still: the kernel finishes the handshake
    // on the listening socket, and the server takes the connection later.
    idle.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // The server accepts only while the loop runs, so it is given turns until it has counted all
  // four. The bound of 50 turns keeps a failure from hanging the test.
  for (int i = 0; i < 50 && server.connection_count() < 4; ++i) platform::run_ready();
  EXPECT_EQ(server.connection_count(), 4u);
  auto refused = limits_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 3s);
  EXPECT_EQ(status_of(refused), 503) << refused;
  EXPECT_NE(json_error_of(refused).find("too many connections"), std::string::npos) << refused;
  // Destroying the sockets closes them, but the server frees their places only when its loop sees
  // that. Without the turns below the next caller could still meet a full cap.
  idle.clear();
  for (int i = 0; i < 50 && server.connection_count() > 0; ++i) platform::run_ready();
  // "Connection: close" is needed: the exchange waits for the server to close, and a kept
  // connection would end in the timeout.
  auto fine = limits_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3s);
  EXPECT_EQ(status_of(fine), 200) << fine;
  // Stopping is itself a task and must be run to its end while the server object still exists.
  platform::run_until_complete(server.stop());
}

// A caller refused at the cap whose request is already waiting when the
// server accepts it still reads its 503: the request is read away before the
// socket closes, so no reset overtakes the answer.
TEST(HttpServerLimits, ARefusedCallerReadsItsAnswerThoughItsRequestWaitsUnread) {
  platform::HttpServerOptions o;
  o.max_connections = 2;
  o.loopback_reserve = 1;
  platform::HttpServer server(platform::loop(), [](platform::ServerRequest&) -> platform::Task<platform::ServerResponse> {
    co_return platform::ServerResponse::text("ok");
  }, o);
  const auto port = server.listen("127.0.0.1", 0);
  server.start();
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(platform::loop()));
    idle.back()->connect(at);
  }
  for (int i = 0; i < 50 && server.connection_count() < 2; ++i) platform::run_ready();
  // Asserted, not just expected: with a place still free the first caller would be served with
  // 200, and the rest of the test would say nothing about refusals.
  ASSERT_EQ(server.connection_count(), 2u);

  // Each caller's whole request (with a body) is sent before the server
  // takes the connection.
  const std::string request = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'a');
  std::vector<std::unique_ptr<tcp::socket>> callers;
  for (int i = 0; i < 12; ++i) {
    callers.push_back(std::make_unique<tcp::socket>(platform::loop()));
    callers.back()->connect(at);
    // The loop does not run during this loop of writes, so nothing reads on the other side. The
    // request of about 20 KB goes into the kernel's buffers and is still unread when the server
    // takes the caller.
    asio::write(*callers.back(), asio::buffer(request));
  }
  for (auto& sock : callers) {
    // The coroutine takes the socket by reference, which holds because callers keeps each socket
    // alive until the end of the test.
    auto read_all = [](tcp::socket& s) -> platform::Task<std::string> {
      std::string in;
      char buf[4096];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        in.append(buf, n);
        if (ec) break;
      }
      co_return in;
    };
    auto answer = platform::run_until_complete(platform::with_timeout(read_all(*sock), 60s)).value_or("<no close>");
    EXPECT_EQ(status_of(answer), 503) << answer;
    // Reading the error needs the whole JSON body, so an answer cut off by a reset after its
    // status line would fail here.
    EXPECT_NE(json_error_of(answer), "<not JSON>") << answer;
  }
  idle.clear();
  platform::run_until_complete(server.stop());
}

// Upgraded connections keep their places until their code lets them go, and
// one address cannot hold more than its share: its oldest idle connection
// makes room for a new one, so a caller on that address is still answered.
TEST(HttpServerLimits, UpgradedConnectionsCountAndOneAddressHoldsOnlyItsShare) {
  // The total of 40 is far above what the test opens, so the refusals and closures below come from
  // the two limits per address: six connections, of which two may be upgraded.
  platform::HttpServerOptions o;
  o.max_connections = 40;
  o.loopback_reserve = 4;
  o.per_address_limit = 6;
  o.per_address_upgrade_limit = 2;
  // The vector is shared by the test, the handler and the upgrade callback. Clearing it destroys
  // the connection objects, and that is what gives their places back.
  auto held = std::make_shared<std::vector<platform::UpgradedConnection>>();
  platform::HttpServer server(platform::loop(), [held](platform::ServerRequest& r) -> platform::Task<platform::ServerResponse> {
    platform::ServerResponse res = platform::ServerResponse::text("ok");
    if (r.path == "/ws")
      res.upgrade = [held](platform::UpgradedConnection conn) -> platform::Task<void> {
        boost::system::error_code ec;
        asio::write(conn.impl()->socket, asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n")), ec);
        // Closing the socket lets the caller's exchange finish, while the object stays in the
        // vector. The count thus follows the object's life and not the socket's state.
        conn.impl()->socket.close(ec);
        held->push_back(std::move(conn));  // still held: still counted
        co_return;
      };
    co_return res;
  }, o);
  const auto port = server.listen("127.0.0.1", 0);
  server.start();
  // Runs the loop until the count is the wanted one or 200 turns have passed, and returns the
  // count it found, so a failed check prints the real number.
  auto settle = [&](std::size_t want) {
    for (int i = 0; i < 200 && server.connection_count() != want; ++i) platform::run_ready();
    return server.connection_count();
  };

  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  EXPECT_EQ(status_of(limits_exchange(port, upgrade, 3s)), 101);
  EXPECT_EQ(status_of(limits_exchange(port, upgrade, 3s)), 101);
  const std::string past = limits_exchange(port, upgrade, 3s);  // past the address's upgrades
  EXPECT_EQ(status_of(past), 503) << past;
  EXPECT_NE(json_error_of(past).find("too many connections"), std::string::npos) << past;
  // The refused third caller holds no place once it has been answered; only the two upgraded
  // connections remain.
  EXPECT_EQ(settle(2), 2u);

  // Ten silent connections from the same address: it keeps its share of six.
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(platform::loop()));
    idle.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Two upgraded connections and i + 1 idle ones make 3 + i, up to the share of six: the first
    // pass waits for 3, the fourth for 6, and the later ones still for 6.
    settle(std::min<std::size_t>(3 + i, 6));
  }
  EXPECT_EQ(settle(6), 6u);
  // The address is at its share when this caller arrives, yet it gets 200 and not 503, because an
  // idle connection can be closed for it, unlike an upgraded one.
  auto status = limits_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3s);
  EXPECT_EQ(status_of(status), 200) << status;

  held->clear();
  // Before the last request the six were two upgraded and four idle. That request pushed out one
  // idle connection and then closed itself, and clearing the vector gave back two, which leaves
  // three.
  EXPECT_EQ(settle(3), 3u);  // the upgraded places are given back (one idle one made room above)
  idle.clear();
  EXPECT_EQ(settle(0), 0u);
  platform::run_until_complete(server.stop());
}

// Every loopback address is this machine: a caller that spreads its
// connections over 127.0.0.2, .3 and .4 still holds one address's share, and
// 127.0.0.1 is answered.
TEST(HttpServerLimits, EveryLoopbackSourceSharesOneAddressesPlaces) {
  platform::HttpServerOptions o;
  o.max_connections = 40;
  o.loopback_reserve = 4;
  // Three sources with six connections each make 18, well below the total of 40, so only the share
  // per address can hold the count at six.
  o.per_address_limit = 6;
  platform::HttpServer server(platform::loop(), [](platform::ServerRequest&) -> platform::Task<platform::ServerResponse> {
    co_return platform::ServerResponse::text("ok");
  }, o);
  const auto port = server.listen("127.0.0.1", 0);
  server.start();
  auto settle = [&](std::size_t want) {
    for (int i = 0; i < 200 && server.connection_count() != want; ++i) platform::run_ready();
    return server.connection_count();
  };
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 6; ++i) {
      auto& s = idle.emplace_back(std::make_unique<tcp::socket>(platform::loop()));
      s->open(tcp::v4());
      s->bind(tcp::endpoint(asio::ip::make_address(source), 0));
      s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      // The size of idle grows to 18, but the awaited count stops at 6 although each source on its
      // own stays within six.
      settle(std::min<std::size_t>(idle.size(), 6));
    }
  EXPECT_EQ(settle(6), 6u);
  auto status = limits_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3s);
  EXPECT_EQ(status_of(status), 200) << status;
  idle.clear();
  EXPECT_EQ(settle(0), 0u);
  platform::run_until_complete(server.stop());
}

// A burst of callers larger than a fixed backlog of 128 waits in the
// kernel's queue while the server accepts nobody yet (a starved loop), and
// each is answered once it is taken: none is dropped.
TEST(HttpServerLimits, ABurstOfCallersWaitsInTheQueueAndEachIsAnswered) {
  platform::HttpServerOptions o;
  o.max_connections = 1000;
  // The callers all come from one address, so its share must be raised along with the total;
  // otherwise many of the 300 would be turned away for a reason this test is not about.
  o.per_address_limit = 1000;
  platform::HttpServer server(platform::loop(), [](platform::ServerRequest&) -> platform::Task<platform::ServerResponse> {
    co_return platform::ServerResponse::text("ok");
  }, o);
  // listen() opens the kernel's queue, and start() further down begins accepting. The gap between
  // the two is the situation under test.
  const auto port = server.listen("127.0.0.1", 0);
  constexpr int kCallers = 300;
  std::vector<int> fds;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kCallers; ++i) {
    // Plain non-blocking sockets are used because a blocking connect to a full queue would stop
    // this thread, which is also the one that runs the server's loop.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is collected below.
    ASSERT_TRUE(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS);
  }
  // Every handshake completes though nothing is accepted yet.
  std::vector<bool> connected(fds.size(), false);
  int done = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; done < kCallers && std::chrono::steady_clock::now() < until;) {
    // The list is rebuilt on each pass from the sockets still connecting. One that is connected
    // stays writable and would make poll return at once, turning the wait into a busy loop.
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!connected[i]) waiting.push_back(pollfd{fds[i], POLLOUT, 0});
    ::poll(waiting.data(), waiting.size(), 100);
    for (const auto& p : waiting) {
      int error = 0;
      socklen_t size = sizeof error;
      // POLLOUT says only that the attempt is over, not that it worked. SO_ERROR holds the result,
      // and just a zero there counts as a finished handshake.
      if (!(p.revents & POLLOUT) || ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) continue;
      // poll reports descriptors, so the caller's index is looked up again in fds; the position in
      // waiting shifts as sockets drop out.
      connected[static_cast<std::size_t>(std::find(fds.begin(), fds.end(), p.fd) - fds.begin())] = true;
      ++done;
    }
  }
  EXPECT_EQ(done, kCallers);

  // Once the server takes them, each caller's request is answered.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (connected[i]) {
      // The short request fits the empty send buffer, so one call must take all of it.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the test process.
      EXPECT_EQ(::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
  }
  server.start();
  std::vector<std::string> answers(fds.size());
  std::vector<bool> ended(fds.size(), false);
  // Callers that did not connect are skipped below and never end, so the count starts at done and
  // not at 300; otherwise the loop would run until its deadline.
  int open = done;
  for (auto until = std::chrono::steady_clock::now() + 60s; open > 0 && std::chrono::steady_clock::now() < until;) {
    // Server and callers share this thread. Each pass gives the loop one turn and then collects
    // what has arrived, without blocking on any socket.
    platform::run_ready();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!connected[i] || ended[i]) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n > 0) answers[i].append(buf, static_cast<std::size_t>(n));
      // Zero means the server closed after its answer, and EAGAIN that nothing is there yet. Any
      // other error also ends the caller, so a reset cannot keep the loop waiting.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended[i] = true;
        --open;
      }
    }
  }
  int answered = 0;
  // A caller that got no answer or did not connect has an empty string, which reads as status 0
  // and is missing from the sum.
  for (const auto& a : answers) answered += status_of(a) == 200;
  EXPECT_EQ(answered, kCallers);
  for (int fd : fds) ::close(fd);
  platform::run_until_complete(server.stop());
}

TEST(LogSafe, OutsideValuesCannotForgeLinesOrDriveTheTerminal) {
  // The line break becomes a backslash and an n, so the forged entry stays within the line it was
  // logged on.
  EXPECT_EQ(platform::log_safe("/api/x\n[2026-01-01] CRITICAL forged"), "/api/x\\n[2026-01-01] CRITICAL forged");
  // The length is given because the literal holds a NUL, at which the plain constructor would stop
  // after "a". The 13 bytes include the escape and delete characters, which come out as \x1b and
  // \x7f.
  EXPECT_EQ(platform::log_safe(std::string("a\0b\r\x1b[31mred\x7f", 13)), "a\\x00b\\r\\x1b[31mred\\x7f");
  // A backslash is doubled, so a real backslash followed by n can be told from an escaped line
  // break.
  EXPECT_EQ(platform::log_safe("C:\\dir"), "C:\\\\dir");
  EXPECT_EQ(platform::log_safe("plain text é"), "plain text é");
  // The limit applies before the dots are added: 10 characters are kept and "..." follows, 13 in
  // all.
  EXPECT_EQ(platform::log_safe(std::string(5000, 'x'), 10), "xxxxxxxxxx...");
}

}  // namespace
}  // namespace corvane::test
