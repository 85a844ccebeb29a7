// The remote-desktop routes: JSON endpoints, the client file route and the
// WebSocket bridge to a stand-in websockify on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "desktop/http/vnc_routes.hpp"
#include "web/handler_toolkit.hpp"
#include "desktop/vnc_manager.hpp"
#include "desktop_fakes.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using platform::FakeCommandRunner;
using platform::ProcessOptions;

class VncRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.program_dir = host.program_dir();
    deps.get_vnc_manager = [this] {
      if (!vnc) vnc = std::make_shared<desktop::VNCManager>(host, options);
      return vnc;
    };
  }
  void adopt_running_stack(int ws_port) {
    host.leave_own_stack(5900, ws_port, "Secret12");
    options.novnc_port = ws_port;
  }
  platform::ServerResponse call(platform::Task<platform::ServerResponse> (*fn)(desktop::DesktopDeps&, platform::ServerRequest&),
                                platform::ServerRequest req) {
    return platform::run_until_complete(fn(deps, req));
  }
  platform::ServerResponse get_vnc(const std::string& rest, platform::HttpHeaders headers = {}) {
    platform::ServerRequest req;
    req.method = "GET";
    req.path = "/vnc/" + rest;
    req.path_params = {{"path", rest}};
    req.headers = std::move(headers);
    return call(&desktop::handle_novnc_proxy, req);
  }

  FakeDesktopHost host;
  desktop::VncOptions options;
  std::shared_ptr<desktop::VNCManager> vnc;
  desktop::DesktopDeps deps;
};

TEST_F(VncRoutesTest, TheFileRouteServesFilesThePageOrTheSocketAddress) {
  auto page = get_vnc("");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Corvane Remote Desktop</title>"), std::string::npos);
  EXPECT_EQ(get_vnc("vnc_lite.html").body, page.body);
  auto missing = get_vnc("lib/rfb.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");

  // lib/util/browser.js contains "ws": a file first, the address only when absent.
  auto addr = get_vnc("lib/util/browser.js", {{"Host", "box:8767"}});
  EXPECT_EQ(Json::parse(addr.body)["ws_url"], "ws://box:8767/api/vnc/ws");
  auto secure = get_vnc("websockify", {{"Host", "box.example"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(Json::parse(secure.body)["ws_url"], "wss://box.example/api/vnc/ws");

  fs::path lib = host.program_dir() / "data/novnc/lib";
  fs::create_directories(lib / "util");
  desktop::write_text_file(lib / "util/browser.js", "export {}");
  desktop::write_text_file(lib / "rfb.js", "rfb");
  desktop::write_text_file(host.program_dir() / "data/novnc/secret.txt", "no");
  auto file = get_vnc("lib/util/browser.js");
  EXPECT_EQ(file.file, lib / "util/browser.js");
  EXPECT_EQ(file.header("Content-Type"), "application/javascript");
  for (const char* escape : {"lib/../secret.txt", "lib/util/../../secret.txt", "lib//etc/passwd"}) {
    auto r = get_vnc(escape);
    EXPECT_FALSE(r.file.has_value()) << escape;
  }
  EXPECT_EQ(desktop::novnc_content_type("a.WOFF2"), "font/woff2");
  EXPECT_EQ(desktop::novnc_content_type("a.bin"), "application/octet-stream");
}

#ifdef CORVANE_SOURCE_DIR
// The page is vnc_page.html of the checkout, compiled in byte for byte (no
// closing zero, nothing cut off).
TEST_F(VncRoutesTest, ThePageIsTheCheckoutsFileByteForByte) {
  auto file = platform::fs::read_file(fs::path(CORVANE_SOURCE_DIR) / "src/desktop/http/vnc_page.html");
  ASSERT_TRUE(file.has_value());
  ASSERT_GT(file->size(), 10000u);
  EXPECT_EQ(desktop::get_builtin_novnc_page(), *file);
  EXPECT_EQ(get_vnc("vnc.html").body, *file);
}
#endif

TEST_F(VncRoutesTest, JsonEndpointsReportTheManagersRecords) {
  platform::ServerRequest req;
  auto status = Json::parse(call(&desktop::handle_vnc_status, req).body);
  EXPECT_FALSE(status["running"].get<bool>());

  req.body = R"({"width": 0, "height": 600})";
  auto resize = call(&desktop::handle_vnc_resize, req);
  EXPECT_EQ(resize.status, 200);
  EXPECT_EQ(Json::parse(resize.body)["error"], "width and height are required");
  req.body = R"({"width": 800.7, "height": "600"})";
  EXPECT_EQ(Json::parse(call(&desktop::handle_vnc_resize, req).body)["error"], "VNC not running");
  // A value that is not a number is the caller's mistake: 400, naming the field.
  for (const char* body : {R"({"width": "wide", "height": 600})", R"({"width": 800, "height": [1]})"}) {
    req.body = body;
    try {
      call(&desktop::handle_vnc_resize, req);
      ADD_FAILURE() << body << " was accepted";
    } catch (const web::ClientError& e) {
      EXPECT_EQ(e.status(), 400) << body;
    }
  }

  // A body that is not a JSON object (deep nesting included) counts as {}.
  for (const std::string& body : {std::string("not json"), std::string(50000, '[') + std::string(50000, ']')}) {
    req.body = body;
    auto rot = Json::parse(call(&desktop::handle_vnc_rotate, req).body);
    EXPECT_EQ(rot["error"], "VNC not running");
  }

  auto shot = call(&desktop::handle_vnc_screenshot, req);
  EXPECT_EQ(shot.status, 400);

  auto start = Json::parse(call(&desktop::handle_vnc_start, req).body);
  EXPECT_FALSE(start["success"].get<bool>());
  EXPECT_EQ(start["status"]["running"], false);
  EXPECT_EQ(Json::parse(call(&desktop::handle_vnc_stop, req).body)["message"], "VNC remote desktop stopped");

  platform::ServerRequest ws;
  ws.headers = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}};
  auto refused = call(&desktop::handle_vnc_websocket, ws);
  EXPECT_EQ(refused.status, 503);
  EXPECT_FALSE(refused.upgrade);
}

TEST_F(VncRoutesTest, ThePasswordRouteAnswersOnlyWhileTheStackRunsWithAKnownPassword) {
  platform::ServerRequest req;
  req.method = "POST";
  auto down = call(&desktop::handle_vnc_password, req);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body.find("password"), std::string::npos);

  adopt_running_stack(6080);
  auto up = call(&desktop::handle_vnc_password, req);
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(Json::parse(up.body), Json({{"password", "Secret12"}}));
  EXPECT_EQ(up.header("Cache-Control"), "no-store");
}

TEST_F(VncRoutesTest, ScreenshotAnswersThePicture) {
  adopt_running_stack(6080);
  host.programs = {"import"};
  host.fake.on([](const ProcessOptions& o) { return o.argv[0] == "import"; },
               [](const ProcessOptions& o) {
                 desktop::write_text_file(o.argv.back(), "\x89PNG");
                 return FakeCommandRunner::result(0);
               });
  platform::ServerRequest req;
  auto r = call(&desktop::handle_vnc_screenshot, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\x89PNG");
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  auto path = host.calls_of("import").at(0).back();
  EXPECT_FALSE(fs::exists(path));
}

// ---- the bridge

struct UpstreamLog {
  std::string protocol_offered;
  std::string origin;
  std::vector<std::pair<bool, std::string>> frames;  // (text, payload)
  bool closed = false;
};

platform::Task<void> routes_fake_websockify(tcp::acceptor& acc, UpstreamLog& log) {
  auto sock = co_await acc.async_accept(asio::use_awaitable);
  websocket::stream<tcp::socket> ws(std::move(sock));
  beast::flat_buffer hb;
  beast::http::request<beast::http::string_body> req;
  co_await beast::http::async_read(ws.next_layer(), hb, req, asio::use_awaitable);
  log.protocol_offered = std::string(req[beast::http::field::sec_websocket_protocol]);
  log.origin = std::string(req[beast::http::field::origin]);
  co_await ws.async_accept(req, asio::use_awaitable);
  try {
    for (;;) {
      beast::flat_buffer b;
      co_await ws.async_read(b, asio::use_awaitable);
      std::string payload = beast::buffers_to_string(b.data());
      log.frames.emplace_back(ws.got_text(), payload);
      ws.text(ws.got_text());
      std::string reply = "echo:" + payload;
      co_await ws.async_write(asio::buffer(reply), asio::use_awaitable);
    }
  } catch (...) {
    log.closed = true;
  }
}

TEST_F(VncRoutesTest, TheBridgeRelaysFramesBothWaysAndClosesUpstream) {
  tcp::acceptor acc(platform::loop(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int ws_port = acc.local_endpoint().port();
  adopt_running_stack(ws_port);
  UpstreamLog log;
  platform::spawn("fake-websockify", routes_fake_websockify(acc, log));

  platform::HttpServer server(platform::loop(), [this](platform::ServerRequest& r) {
    return desktop::handle_vnc_websocket(deps, r);
  });
  auto port = server.listen("127.0.0.1", 0);
  server.start();

  auto client = [](std::uint16_t port) -> platform::Task<std::vector<std::string>> {
    std::vector<std::string> got;
    websocket::stream<tcp::socket> ws(platform::loop());
    co_await ws.next_layer().async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(beast::http::field::sec_websocket_protocol, "binary, base64");
    }));
    websocket::response_type res;
    co_await ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), "/api/vnc/ws", asio::use_awaitable);
    got.push_back(std::string(res[beast::http::field::sec_websocket_protocol]));
    ws.text(true);
    std::string hello = "hello";
    co_await ws.async_write(asio::buffer(hello), asio::use_awaitable);
    beast::flat_buffer b;
    co_await ws.async_read(b, asio::use_awaitable);
    got.push_back((ws.got_text() ? "text:" : "binary:") + beast::buffers_to_string(b.data()));
    ws.binary(true);
    std::string raw("\x00\x01\xff", 3);
    co_await ws.async_write(asio::buffer(raw), asio::use_awaitable);
    beast::flat_buffer b2;
    co_await ws.async_read(b2, asio::use_awaitable);
    got.push_back((ws.got_text() ? "text:" : "binary:") + std::to_string(b2.size()));
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_return got;
  };
  auto got = platform::run_until_complete(platform::with_timeout(client(port), std::chrono::seconds(10)));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], "binary");
  EXPECT_EQ((*got)[1], "text:echo:hello");
  EXPECT_EQ((*got)[2], "binary:8");
  EXPECT_EQ(log.protocol_offered, "");
  // The one Origin websockify lets through.
  EXPECT_EQ(log.origin, desktop::kBridgeOrigin);
  ASSERT_EQ(log.frames.size(), 2u);
  EXPECT_TRUE(log.frames[0].first);
  EXPECT_FALSE(log.frames[1].first);
  for (int i = 0; i < 200 && !log.closed; ++i)
    platform::run_until_complete(platform::sleep_for(std::chrono::milliseconds(10)));
  EXPECT_TRUE(log.closed);
  platform::run_until_complete(server.stop());
}

}  // namespace
}  // namespace corvane::test
