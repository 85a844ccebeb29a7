// The remote-desktop routes: JSON endpoints, the client file route and the
// WebSocket bridge to a stand-in websockify on loopback.
#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/http/vnc_routes.hpp"
#include "web/handler_toolkit.hpp"
#include "desktop/vnc_manager.hpp"
#include "desktop_fakes.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/websocket_server.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using platform::FakeCommandRunner;
using platform::ProcessOptions;

// These tests call the handlers directly, with no server or router between, so each request is
// filled in by hand; only the bridge test at the end opens real sockets. Host, options, manager
// and deps are new for each test.
class VncRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.program_dir = host.program_dir();
    // The manager is built on the first request and reused after it, so its state carries over
    // from one call to the next within a test.
    deps.get_vnc_manager = [this] {
      if (!vnc) vnc = std::make_shared<desktop::VNCManager>(host, options);
      return vnc;
    };
  }
  void adopt_running_stack(int ws_port) {
    host.leave_own_stack(5900, ws_port, "Secret12");
    options.novnc_port = ws_port;
  }
  // The handler takes its request by reference and may suspend. Here req is this function's own
  // copy, and it lives until run_until_complete has the answer.
  platform::ServerResponse call(platform::Task<platform::ServerResponse> (*fn)(desktop::DesktopDeps&, platform::ServerRequest&),
                                platform::ServerRequest req) {
    return platform::run_until_complete(fn(deps, req));
  }
  // No router runs here, so the part after "/vnc/" is put into path_params as well as into the
  // path.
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

// The routes work on the manager they are given; given none (or a provider
// that has none), they refuse instead of reaching another one.
TEST_F(VncRoutesTest, RoutesGivenNoManagerRefuse) {
  desktop::DesktopDeps none;
  EXPECT_THROW(none.vnc(), std::logic_error);
  none.get_vnc_manager = [] { return std::shared_ptr<desktop::VNCManager>(); };
  EXPECT_THROW(none.vnc(), std::logic_error);
  // The call to vnc() has to come before the comparison: the fixture's pointer is empty until the
  // provider runs.
  desktop::VNCManager& given = deps.vnc();
  EXPECT_EQ(&given, vnc.get());
}

TEST_F(VncRoutesTest, TheFileRouteServesFilesThePageOrTheSocketAddress) {
  auto page = get_vnc("");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Corvane Remote Desktop</title>"), std::string::npos);
  EXPECT_EQ(get_vnc("vnc_lite.html").body, page.body);
  // Nothing is on disk yet. This name has no "ws" in it, so it ends as 404, unlike the browser.js
  // request below.
  auto missing = get_vnc("lib/rfb.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not found");

  // lib/util/browser.js contains "ws": a file first, the address only when absent.
  auto addr = get_vnc("lib/util/browser.js", {{"Host", "box:8767"}});
  EXPECT_EQ(Json::parse(addr.body)["ws_url"], "ws://box:8767/api/vnc/ws");
  // The scheme follows X-Forwarded-Proto, giving wss for https, and the host is taken from the
  // Host header as it came, with its port if it has one.
  auto secure = get_vnc("websockify", {{"Host", "box.example"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(Json::parse(secure.body)["ws_url"], "wss://box.example/api/vnc/ws");

  // From here the files exist, so the path that gave the socket address above now gives the file.
  // secret.txt lies beside lib, not in it.
  fs::path lib = host.program_dir() / "data/novnc/lib";
  fs::create_directories(lib / "util");
  desktop::write_text_file(lib / "util/browser.js", "export {}");
  desktop::write_text_file(lib / "rfb.js", "rfb");
  desktop::write_text_file(host.program_dir() / "data/novnc/secret.txt", "no");
  auto file = get_vnc("lib/util/browser.js");
  EXPECT_EQ(file.file, lib / "util/browser.js");
  EXPECT_EQ(file.header("Content-Type"), "application/javascript");
  // The first two paths both resolve to the secret.txt just written, so a refusal can't be
  // explained by a missing file. In the third, what follows "lib/" is the absolute path
  // /etc/passwd, which would replace the folder if joined to it with the path operator.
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
  // Without a lower bound, an empty file and an empty built-in page would compare equal and pass.
  ASSERT_GT(file->size(), 10000u);
  EXPECT_EQ(desktop::get_builtin_novnc_page(), *file);
  EXPECT_EQ(get_vnc("vnc.html").body, *file);
}
#endif

TEST_F(VncRoutesTest, JsonEndpointsReportTheManagersRecords) {
  platform::ServerRequest req;
  auto status = Json::parse(call(&desktop::handle_vnc_status, req).body);
  EXPECT_FALSE(status["running"].get<bool>());

  // A zero width counts as not given. The refusal is still status 200, with the error in the JSON.
  req.body = R"({"width": 0, "height": 600})";
  auto resize = call(&desktop::handle_vnc_resize, req);
  EXPECT_EQ(resize.status, 200);
  EXPECT_EQ(Json::parse(resize.body)["error"], "width and height are required");
  // A fraction and a number written as text are both accepted: the request gets past the size
  // checks and fails only because nothing runs.
  req.body = R"({"width": 800.7, "height": "600"})";
  EXPECT_EQ(Json::parse(call(&desktop::handle_vnc_resize, req).body)["error"], "VNC not running");
  // A value that is not a number is the caller's mistake: 400, naming the field.
  for (const char* body : {R"({"width": "wide", "height": 600})", R"({"width": 800, "height": [1]})"}) {
    req.body = body;
    // With no server around the handler, its error arrives here as the exception itself.
    try {
      call(&desktop::handle_vnc_resize, req);
      ADD_FAILURE() << body << " was accepted";
    } catch (const web::ClientError& e) {
      EXPECT_EQ(e.status(), 400) << body;
    }
  }

  // A body that is not a JSON object (deep nesting included) counts as {}.
  for (const std::string& body : {std::string("not json"), std::string(50000, '[') + std::string(50000, ']')}) {
    // The second body is 50000 nested arrays, properly closed. Reaching "VNC not running" shows
    // that the handler got past parsing it.
    req.body = body;
    auto rot = Json::parse(call(&desktop::handle_vnc_rotate, req).body);
    EXPECT_EQ(rot["error"], "VNC not running");
  }

  // req still carries the nested body of the last round, so the calls below get it too.
  auto shot = call(&desktop::handle_vnc_screenshot, req);
  EXPECT_EQ(shot.status, 400);

  auto start = Json::parse(call(&desktop::handle_vnc_start, req).body);
  EXPECT_FALSE(start["success"].get<bool>());
  EXPECT_EQ(start["status"]["running"], false);
  EXPECT_EQ(Json::parse(call(&desktop::handle_vnc_stop, req).body)["message"], "VNC remote desktop stopped");

  platform::ServerRequest ws;
  // The upgrade headers are present, so the 503 comes from the stack being down. With no upgrade
  // callback set, the connection stays plain HTTP.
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

  // The call above already made the manager, so the stack must be found by a later request, not
  // just at construction.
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
                 // The last argument is the output path, so the fake leaves its picture where the
                 // handler will look for it.
                 desktop::write_text_file(o.argv.back(), "\x89PNG");
                 return FakeCommandRunner::result(0);
               });
  platform::ServerRequest req;
  auto r = call(&desktop::handle_vnc_screenshot, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\x89PNG");
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  // The recorded command line tells which temporary file was used; it must be gone once the answer
  // holds the bytes.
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

// Header names match in any case and the first match wins. A missing header gives an empty string,
// the same as an empty value.
std::string routes_header(const platform::HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (platform::text::ascii_lower(n) == platform::text::ascii_lower(std::string(name))) return v;
  return {};
}

// Echoes each message in the kind it came in, so the client can see that text stays text and
// binary stays binary. The log is held by reference and must outlive the connection.
platform::Task<void> routes_fake_websockify(platform::UpgradedConnection conn, UpstreamLog& log) {
  try {
    auto ws = co_await platform::accept_websocket(std::move(conn));
    log.protocol_offered = routes_header(ws->handshake_headers(), "Sec-WebSocket-Protocol");
    log.origin = routes_header(ws->handshake_headers(), "Origin");
    while (auto in = co_await ws->read_message()) {
      log.frames.emplace_back(!in->binary, in->data);
      if (in->binary) {
        co_await ws->write_binary("echo:" + in->data);
      } else {
        co_await ws->write("echo:" + in->data);
      }
    }
  } catch (...) {
  }
  // Reached after a normal close and after an error alike, since the catch above swallows
  // everything.
  log.closed = true;
}

TEST_F(VncRoutesTest, TheBridgeRelaysFramesBothWaysAndClosesUpstream) {
  UpstreamLog log;
  platform::HttpServer websockify(platform::loop(), [&log](platform::ServerRequest&) -> platform::Task<platform::ServerResponse> {
    platform::ServerResponse r;
    r.upgrade = [&log](platform::UpgradedConnection conn) { return routes_fake_websockify(std::move(conn), log); };
    co_return r;
  });
  // Port 0 lets the system pick a free port, so listening has to come before the stack is set up
  // with that number.
  int ws_port = websockify.listen("127.0.0.1", 0);
  websockify.start();
  adopt_running_stack(ws_port);

  platform::HttpServer server(platform::loop(), [this](platform::ServerRequest& r) {
    return desktop::handle_vnc_websocket(deps, r);
  });
  auto port = server.listen("127.0.0.1", 0);
  server.start();

  auto client = [](std::uint16_t port) -> platform::Task<std::vector<std::string>> {
    std::vector<std::string> got;
    platform::WebSocketOptions options;
    options.headers = {{"Sec-WebSocket-Protocol", "binary, base64"}};
    auto ws = co_await platform::open_websocket("ws://127.0.0.1:" + std::to_string(port) + "/api/vnc/ws", options);
    got.push_back(routes_header(ws->handshake_headers(), "Sec-WebSocket-Protocol"));
    co_await ws->write("hello");
    auto reply = co_await ws->read_message();
    got.push_back(!reply ? "closed" : (reply->binary ? "binary:" : "text:") + reply->data);
    // The length is given because the data starts with a zero byte; as a plain C string it would
    // be empty.
    co_await ws->write_binary(std::string("\x00\x01\xff", 3));
    auto reply2 = co_await ws->read_message();
    got.push_back(!reply2 ? "closed" : (reply2->binary ? "binary:" : "text:") + std::to_string(reply2->data.size()));
    co_await ws->close();
    co_return got;
  };
  // A relay that hangs ends here as an empty result after ten seconds instead of blocking the test
  // run.
  auto got = platform::run_until_complete(platform::with_timeout(client(port), std::chrono::seconds(10)));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], "binary");
  EXPECT_EQ((*got)[1], "text:echo:hello");
  // "echo:" is 5 bytes and the payload 3, so 8 shows that the zero byte got through both ways.
  EXPECT_EQ((*got)[2], "binary:8");
  // The client's offer is answered by the bridge itself, with "binary", and isn't passed on to the
  // relay.
  EXPECT_EQ(log.protocol_offered, "");
  // The one Origin websockify lets through.
  EXPECT_EQ(log.origin, desktop::kBridgeOrigin);
  ASSERT_EQ(log.frames.size(), 2u);
  EXPECT_TRUE(log.frames[0].first);
  EXPECT_FALSE(log.frames[1].first);
  // The upstream side may close a little after the client does, so the loop is run in 10 ms steps,
  // for about 2 seconds at most.
  for (int i = 0; i < 200 && !log.closed; ++i)
    platform::run_until_complete(platform::sleep_for(std::chrono::milliseconds(10)));
  EXPECT_TRUE(log.closed);
  platform::run_until_complete(server.stop());
  platform::run_until_complete(websockify.stop());
}

}  // namespace
}  // namespace corvane::test
