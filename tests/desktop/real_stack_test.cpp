// The real remote-desktop stack on this machine, when its programs are
// installed: Xvfb, the window manager, x11vnc and websockify start on a
// display and ports of their own, the VNC server speaks RFB, a capture is a
// PNG, a second manager adopts the stack without ending it, and stop ends every
// child. The VNC server asks for its password and websockify refuses browsers'
// origins. Then headless Chromium opens the built-in client page with the
// noVNC library the build fetched, fetches the password and connects through
// the WebSocket bridge.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/env_detect.hpp"
#include "desktop/gui_skills.hpp"
#include "desktop/http/vnc_routes.hpp"
#include "desktop/process_table.hpp"
#include "desktop/vnc_manager.hpp"
#include "desktop/x_display.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/async.hpp"
#include "platform/http_server.hpp"
#include "platform/process_view.hpp"
#include "support/temp_home.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

int stack_free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A guard only: a server that answers is read at once, however busy the machine.
constexpr int kStackReadGuardSeconds = 120;

// The first bytes the server sends on a fresh connection.
std::string stack_read_banner(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  timeval tv{kStackReadGuardSeconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[32];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

int stack_connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{kStackReadGuardSeconds, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::string stack_recv_exact(int s, std::size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t got = ::recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// What a VNC client without the password meets: the security types the
// server offers and, when it offers VNC authentication (2), the security
// result for a wrong answer to the challenge (0 is success).
struct StackRfbOutcome {
  std::vector<int> types;
  long result = -1;
};

StackRfbOutcome stack_rfb_without_password(int port) {
  StackRfbOutcome out;
  int s = stack_connect(port);
  if (s < 0) return out;
  std::string version = stack_recv_exact(s, 12);
  if (version.starts_with("RFB ")) {
    ::send(s, "RFB 003.008\n", 12, MSG_NOSIGNAL);
    std::string count = stack_recv_exact(s, 1);
    std::string types = count.empty() ? "" : stack_recv_exact(s, static_cast<unsigned char>(count[0]));
    for (char t : types) out.types.push_back(static_cast<unsigned char>(t));
    if (std::find(out.types.begin(), out.types.end(), 2) != out.types.end()) {
      char choice = 2;
      ::send(s, &choice, 1, MSG_NOSIGNAL);
      if (stack_recv_exact(s, 16).size() == 16) {
        std::string wrong(16, '\0');
        ::send(s, wrong.data(), wrong.size(), MSG_NOSIGNAL);
        std::string r = stack_recv_exact(s, 4);
        if (r.size() == 4) {
          out.result = 0;
          for (char c : r) out.result = out.result * 256 + static_cast<unsigned char>(c);
        }
      }
    }
  }
  ::close(s);
  return out;
}

// The status line websockify answers a WebSocket upgrade with, for an Origin
// header (none when empty).
std::string stack_upgrade_status(int port, const std::string& origin) {
  int s = stack_connect(port);
  if (s < 0) return "";
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  req += "\r\n";
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string head;
  char c;
  while (head.size() < 200 && ::recv(s, &c, 1, 0) == 1 && c != '\r') head += c;
  ::close(s);
  return head.substr(0, head.find(' ', head.find(' ') + 1));  // "HTTP/1.1 403"
}

// Whether any process on the machine shows `text` on its command line.
bool stack_text_on_a_command_line(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (args.find(text) != std::string::npos) return true;
  }
  return false;
}

// Waits until `flag` is set, `guard` at most.
platform::Task<void> stack_wait_until(const bool& flag, std::chrono::milliseconds guard) {
  for (std::chrono::milliseconds waited{0}; !flag && waited < guard; waited += std::chrono::milliseconds(100))
    co_await platform::sleep_for(std::chrono::milliseconds(100));
}

bool stack_programs_missing(std::string& which) {
  for (const char* program : {"Xvfb", "x11vnc", "websockify", "xdpyinfo"})
    if (!platform::find_executable(program)) {
      which = program;
      return true;
    }
  return false;
}

// The wanted display and ports; the manager takes the next free ones when
// another run (or anyone else) holds them, so runs never share a display.
desktop::VncOptions stack_options() {
  desktop::VncOptions o;
  o.display = ":" + std::to_string(300 + ::getpid() % 400);
  o.resolution = "640x480x24";
  o.x11vnc_port = stack_free_port();
  o.novnc_port = stack_free_port();
  return o;
}

TEST(RealStackTest, StartsAdoptsCapturesAndStopsOnlyItsOwnChildren) {
  std::string missing;
  if (stack_programs_missing(missing)) GTEST_SKIP() << missing << " not installed";
  TempHome home;
  TempDir state;
  desktop::SystemDesktopHost host(platform::system_command_runner(), state.path(), state.path());
  auto o = stack_options();
  auto vnc = std::make_shared<desktop::VNCManager>(host, o);
  auto started = vnc->start();
  ASSERT_TRUE(started.success) << started.message;
  EXPECT_TRUE(vnc->is_running());
  const int vnc_port = vnc->x11vnc_port();
  EXPECT_EQ(stack_read_banner(vnc_port).substr(0, 4), "RFB ");

  auto shot = vnc->take_screenshot(state.path() / "shot.png");
  ASSERT_TRUE(shot);
  std::ifstream png(*shot, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");

  // A second manager (the next run of the program after a crash) adopts the
  // stack; the adopted stack is its own, and its stop ends every program.
  auto second = std::make_shared<desktop::VNCManager>(host, o);
  auto adopted = second->start();
  ASSERT_TRUE(adopted.success) << adopted.message;
  EXPECT_EQ(adopted.message, "VNC service is already running");
  EXPECT_EQ(second->display(), vnc->display());
  EXPECT_EQ(adopted.status["x11vnc"]["pid"], started.status["x11vnc"]["pid"]);
  std::vector<desktop::ProcessIdentity> programs;
  for (const char* key : {"xvfb", "x11vnc", "websockify"}) {
    auto id = desktop::identify_process(host, started.status[key]["pid"].get<int>());
    ASSERT_TRUE(id) << key;
    programs.push_back(*id);
  }
  Json stopped = second->stop();
  EXPECT_TRUE(stopped.value("success", false)) << stopped.dump();
  EXPECT_TRUE(stack_read_banner(vnc_port).empty());
  // The first manager's children: ended (and reaped by their parent's next look).
  EXPECT_FALSE(vnc->is_running());
  for (const auto& id : programs) EXPECT_FALSE(desktop::still_running(host, id)) << id.pid;
  EXPECT_FALSE(second->is_running());
  vnc->stop();
}

TEST(RealStackTest, TheVncServerWantsItsPasswordAndTheRelayRefusesBrowsers) {
  std::string missing;
  if (stack_programs_missing(missing)) GTEST_SKIP() << missing << " not installed";
  TempHome home;
  TempDir state;
  desktop::SystemDesktopHost host(platform::system_command_runner(), state.path(), state.path());
  auto o = stack_options();
  auto vnc = std::make_shared<desktop::VNCManager>(host, o);
  auto started = vnc->start();
  ASSERT_TRUE(started.success) << started.message;

  auto password = vnc->vnc_password();
  ASSERT_TRUE(password);
  EXPECT_EQ(fs::status(vnc->vnc_password_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(stack_text_on_a_command_line(*password));

  // VNC authentication is the only type offered, and a wrong answer fails.
  auto rfb = stack_rfb_without_password(vnc->x11vnc_port());
  EXPECT_EQ(rfb.types, std::vector<int>{2});
  EXPECT_EQ(rfb.result, 1);

  // A page in any browser sends its own origin (or "null"): refused. Only the
  // bridge's Origin opens the relay.
  for (const char* origin : {"http://attacker.example", "null", "http://127.0.0.1:8767", ""})
    EXPECT_EQ(stack_upgrade_status(vnc->novnc_port(), origin), "HTTP/1.1 403") << origin;
  EXPECT_EQ(stack_upgrade_status(vnc->novnc_port(), desktop::kBridgeOrigin), "HTTP/1.1 101");

  // Another run of the program adopts the stack through its record and the
  // password file.
  auto second = std::make_shared<desktop::VNCManager>(host, o);
  EXPECT_TRUE(second->is_running());
  EXPECT_EQ(second->vnc_password(), password);
  second.reset();  // gone without a stop: the stack runs on
  EXPECT_EQ(vnc->vnc_password(), password);

  vnc->stop();
  EXPECT_FALSE(fs::exists(vnc->vnc_password_file()));
}

// Another program's X server with a window manager on the wanted display and
// another program on the wanted VNC port: the desktop takes free ones, gets a
// window manager of its own, leaves the others running, listens on loopback
// only, gives its programs none of the service's secrets and writes nothing
// into the home folder.
TEST(RealStackTest, OtherProgramsStacksAreLeftAloneAndTheDesktopKeepsToItsOwn) {
  std::string missing;
  if (stack_programs_missing(missing)) GTEST_SKIP() << missing << " not installed";
  if (!platform::find_executable("icewm")) GTEST_SKIP() << "icewm not installed";
  TempHome home;
  TempDir state, other_state;
  desktop::SystemDesktopHost host(platform::system_command_runner(), state.path(), state.path());
  desktop::SystemDesktopHost other(platform::system_command_runner(), other_state.path(), other_state.path());

  // The other program: an X server on a free display with icewm on it, and a
  // listener on a loopback port.
  desktop::XServerLaunch launch;
  launch.preferred = 300 + ::getpid() % 400;
  launch.prepare = [&](int n) {
    return desktop::write_xauthority(other_state.path() / ("Xauthority-" + std::to_string(n)), std::to_string(n));
  };
  launch.argv = [&](int n) {
    return std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", "320x240x24", "-auth",
                                    (other_state.path() / ("Xauthority-" + std::to_string(n))).string(), "-nolisten",
                                    "tcp"};
  };
  launch.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto foreign = desktop::start_own_x_server(other, launch);
  ASSERT_TRUE(foreign.child) << foreign.error;
  const std::string foreign_display = ":" + std::to_string(foreign.number);
  auto foreign_wm = other.spawn(desktop::ChildSpec{
      {"icewm"},
      {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", other_state.path().string()}, {"DISPLAY", foreign_display},
       {"XAUTHORITY", (other_state.path() / ("Xauthority-" + std::to_string(foreign.number))).string()}},
      false, false, nullptr});
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const int busy_port = ntohs(a.sin_port);

  ::setenv("CORVANE_API_TOKEN", "service-token-for-the-test", 1);
  ::setenv("OPENAI_API_KEY", "sk-provider-key-for-the-test", 1);
  auto o = stack_options();
  o.display = foreign_display;
  o.x11vnc_port = busy_port;
  auto vnc = std::make_shared<desktop::VNCManager>(host, o);
  auto started = vnc->start();
  ::unsetenv("CORVANE_API_TOKEN");
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(started.success) << started.message;

  EXPECT_NE(vnc->display(), foreign_display);
  EXPECT_NE(vnc->x11vnc_port(), busy_port);
  EXPECT_EQ(started.status["display"], vnc->display());
  EXPECT_EQ(started.status["x11vnc"]["port"], vnc->x11vnc_port());
  EXPECT_EQ(started.status["window_manager"], "icewm");
  EXPECT_EQ(stack_read_banner(vnc->x11vnc_port()).substr(0, 4), "RFB ");
  // The others keep running, untouched.
  EXPECT_FALSE(foreign.child->poll());
  EXPECT_FALSE(foreign_wm->poll());
  EXPECT_EQ(desktop::x_lock_owner(host, foreign.number), foreign.child->pid());

  std::vector<int> own;
  for (const char* key : {"xvfb", "x11vnc", "websockify"}) {
    ASSERT_TRUE(started.status[key]["pid"].is_number_integer()) << key << " " << started.status.dump();
    own.push_back(started.status[key]["pid"].get<int>());
  }
  // Loopback only, on IPv4 and IPv6 alike.
  for (int pid : {own[1], own[2]}) {
    auto socks = desktop::listening_sockets(pid);
    EXPECT_FALSE(socks.empty()) << pid;
    for (const auto& sock : socks) EXPECT_TRUE(desktop::is_loopback_address(sock.address)) << sock.address << ":" << sock.port;
  }
  // No secret of the service in what its programs can be read for, the
  // window manager (which starts the desktop's programs) included.
  std::vector<int> readable = own;
  for (const auto& e : desktop::list_processes())
    if (e.ppid == ::getpid() && !e.args.empty() && fs::path(e.args[0]).filename().string().starts_with("icewm"))
      readable.push_back(e.pid);
  EXPECT_GT(readable.size(), own.size());
  for (int pid : readable) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(env.empty()) << pid;
    EXPECT_EQ(env.find("service-token-for-the-test"), std::string::npos) << pid;
    EXPECT_EQ(env.find("sk-provider-key-for-the-test"), std::string::npos) << pid;
  }
  // Nothing of the desktop's set-up in the home folder (the browser the
  // session starts keeps its profile and downloads there, as it does anywhere).
  for (const char* name : {".icewm", ".Xresources", ".config", ".cache", ".local"})
    EXPECT_FALSE(fs::exists(home.path() / name)) << name;

  vnc->stop();
  EXPECT_FALSE(foreign.child->poll());
  EXPECT_FALSE(foreign_wm->poll());
  EXPECT_EQ(desktop::x_lock_owner(host, foreign.number), foreign.child->pid());
  ::close(listener);
  foreign_wm->signal(SIGTERM);
  foreign_wm->wait_for(std::chrono::seconds(10));
  foreign.child->signal(SIGTERM);
  foreign.child->wait_for(std::chrono::seconds(10));
}

// The desktop started through its manager (as POST /api/vnc/start does, no
// browser involved) on a host without a desktop session of its own: the
// screenshot and window tools of the program work on it.
TEST(RealStackTest, TheDesktopToolsSeeADesktopStartedThroughItsManager) {
  std::string missing;
  if (stack_programs_missing(missing)) GTEST_SKIP() << missing << " not installed";
  for (const char* program : {"xrandr", "import", "xprop", "xdotool", "xmessage", "icewm"})
    if (!platform::find_executable(program)) GTEST_SKIP() << program << " not installed";
  if (core::is_desktop()) GTEST_SKIP() << "a desktop session: the tools rightly use its own screen";
  TempHome home;
  TempDir state;
  desktop::SystemDesktopHost host(platform::system_command_runner(), state.path(), state.path());
  auto o = stack_options();
  auto vnc = std::make_shared<desktop::VNCManager>(host, o);
  auto started = vnc->start();
  ASSERT_TRUE(started.success) << started.message;
  platform::ProcessView<desktop::VNCManager>::Installation installed(vnc);

  desktop::GuiSkillEnv genv;
  genv.screenshot_dir = state.path();
  desktop::ScreenShotSkill screenshot(genv);
  auto shot = platform::run_until_complete(screenshot.execute(Json{{"monitor", 1}}, tools::SkillCall()));
  ASSERT_TRUE(shot.success) << shot.error;
  EXPECT_EQ(shot.data["width"], 640);
  EXPECT_EQ(shot.data["height"], 480);

  // A window on the desktop, found by its title.
  desktop::Env env = vnc->display_env();
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  auto window = host.spawn(desktop::ChildSpec{{"xmessage", "-title", "Corvane desk window", "hello"}, env, false, false, nullptr});
  desktop::WindowListSkill list;
  tools::SkillResult listed;
  for (int i = 0; i < 600; ++i) {  // a guard only: the window shows as soon as the window manager maps it
    listed = platform::run_until_complete(list.execute(Json{{"filter", "Corvane desk"}}, tools::SkillCall()));
    if (listed.success && listed.data.value("count", 0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(listed.success) << listed.error;
  EXPECT_EQ(listed.data.value("count", 0), 1) << listed.message;
  window->signal(SIGTERM);
  window->wait_for(std::chrono::seconds(10));
  vnc->stop();
}

#ifdef CORVANE_SOURCE_DIR
// Headless Chromium opens the built-in page through the remote-desktop
// routes, loads the fetched client library and connects through the bridge.
TEST(RealStackTest, ChromiumConnectsThroughTheBridge) {
  std::string missing;
  if (stack_programs_missing(missing)) GTEST_SKIP() << missing << " not installed";
  if (!fs::exists(fs::path(CORVANE_SOURCE_DIR) / "data/novnc/lib/rfb.js"))
    GTEST_SKIP() << "noVNC library not fetched (make novnc)";
  if (!platform::find_executable("chromium")) GTEST_SKIP() << "chromium not installed";
  TempHome home;
  TempDir state;
  desktop::SystemDesktopHost host(platform::system_command_runner(), state.path(), state.path());
  auto vnc = std::make_shared<desktop::VNCManager>(host, stack_options());
  auto started = vnc->start();
  ASSERT_TRUE(started.success) << started.message;
  if (vnc->novnc_web_dir()) {
    vnc->stop();
    GTEST_SKIP() << "a noVNC client folder on this machine takes precedence over the built-in page";
  }

  desktop::DesktopDeps deps;
  deps.program_dir = CORVANE_SOURCE_DIR;
  deps.get_vnc_manager = [vnc] { return vnc; };
  // The client page runs in a frame of a small test page; that page watches
  // the client's status line and calls /connected when it reads "Connected".
  // The server's token check stands in front of the password route as the
  // admin server's middleware does.
  // Its load event (when Chromium takes the screenshot) waits for /hold,
  // answered once the client connected (five minutes are a guard only, for a
  // client that never connects).
  const std::string harness = R"(<!doctype html><html><body>
<div id="seen"></div>
<iframe src="/vnc/vnc.html?autoconnect=true" width="780" height="560"></iframe>
<script>
var seen = document.getElementById('seen');
var timer = setInterval(function(){
  try {
    var s = frames[0].document.getElementById('status-text').textContent;
    seen.textContent = s;
    if (s === 'Connected') { clearInterval(timer); fetch('/connected'); }
  } catch (e) {}
}, 100);
</script>
<img src="/hold" width="1" height="1">
</body></html>)";
  bool connected = false;
  platform::HttpServer server(platform::loop(), [&](platform::ServerRequest& r) -> platform::Task<platform::ServerResponse> {
    if (r.path == "/harness.html") co_return platform::ServerResponse::text(harness, 200, "text/html; charset=utf-8");
    if (r.path == "/connected") {
      connected = true;
      co_return platform::ServerResponse::text("ok");
    }
    if (r.path == "/hold") {
      co_await stack_wait_until(connected, std::chrono::minutes(5));
      // Give the frame a moment to draw the desktop before the page counts as loaded.
      co_await platform::sleep_for(std::chrono::milliseconds(1500));
      co_return platform::ServerResponse::text("", 404);
    }
    if (r.path == "/api/vnc/ws") co_return co_await desktop::handle_vnc_websocket(deps, r);
    if (r.path == "/api/status")
      co_return platform::ServerResponse::text(R"({"api_token":"harness-token"})", 200, "application/json");
    if (r.path == "/api/vnc/password") {
      if (r.method != "POST" || r.header_or("X-API-Token") != "harness-token")
        co_return platform::ServerResponse::text("", 401);
      co_return co_await desktop::handle_vnc_password(deps, r);
    }
    if (r.path == "/api/vnc/status") co_return co_await desktop::handle_vnc_status(deps, r);
    r.path_params = {{"path", r.path.rfind("/vnc/", 0) == 0 ? r.path.substr(5) : r.path}};
    co_return co_await desktop::handle_novnc_proxy(deps, r);
  });
  auto port = server.listen("127.0.0.1", 0);
  server.start();

  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/harness.html";
  fs::path picture = state.path() / "page.png";
  auto browse = [&](std::vector<std::string> action) {
    platform::ProcessOptions p;
    p.argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--user-data-dir=" + (home.path() / "chromium").string(), "--window-size=800,600",
              "--timeout=330000"};
    p.argv.insert(p.argv.end(), action.begin(), action.end());
    p.argv.push_back(url);
    p.timeout = std::chrono::seconds(400);
    return platform::run_until_complete(platform::run_process(p));
  };
  auto shot = browse({"--screenshot=" + picture.string()});
  platform::run_until_complete(server.stop());
  vnc->stop();

  ASSERT_TRUE(shot.ok()) << shot.err;
  EXPECT_TRUE(connected) << "the client never reported Connected";
  EXPECT_TRUE(fs::exists(picture));
  if (const char* keep = std::getenv("CORVANE_KEEP_SCREENSHOT")) fs::copy_file(picture, keep, fs::copy_options::overwrite_existing);
}
#endif

}  // namespace
}  // namespace corvane::test
