// The running program's remote desktop on a machine where other programs run
// X and VNC servers of their own: another program's X server (with its
// window manager) on the display the service wants, another program on the
// VNC port it wants, and a planted record in the service's state folder that
// names other programs' processes. The service starts its desktop beside
// them on free ones, says which, touches none of them, and its desktop's
// programs are its own children, listen on loopback only and hold none of
// the service's secrets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/host.hpp"
#include "desktop/process_table.hpp"
#include "desktop/vnc_manager.hpp"
#include "desktop/x_display.hpp"
#include "e2e/program_support.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "support/named_process.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string desktop_attack_environ(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A loopback listener of "another program".
struct ForeignListener {
  ForeignListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ForeignListener() { ::close(fd); }
  // Still listening: a connection is accepted into its queue.
  bool listening() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  int fd = -1;
  int port = 0;
};

class DesktopAttack : public WebProgramTest {};

TEST_F(DesktopAttack, OtherProgramsStacksAreLeftAloneAndTheDesktopKeepsItsSecrets) {
  for (const char* program : {"Xvfb", "x11vnc", "websockify", "icewm"})
    if (!platform::find_executable(program)) GTEST_SKIP() << program << " not installed";

  // Another program's X server with a window manager, on a display of its own.
  TempDir other_state;
  desktop::SystemDesktopHost other(platform::system_command_runner(), other_state.path(), other_state.path());
  desktop::XServerLaunch launch;
  launch.preferred = 300 + ::getpid() % 400;
  const auto cookie = [&](int n) { return other_state.path() / ("Xauthority-" + std::to_string(n)); };
  launch.prepare = [&](int n) { return desktop::write_xauthority(cookie(n), std::to_string(n)); };
  launch.argv = [&](int n) {
    return std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", "320x240x24", "-auth",
                                    cookie(n).string(), "-nolisten", "tcp"};
  };
  launch.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto foreign = desktop::start_own_x_server(other, launch);
  ASSERT_TRUE(foreign.child) << foreign.error;
  const std::string wanted_display = ":" + std::to_string(foreign.number);
  auto foreign_wm = other.spawn(desktop::ChildSpec{{"icewm"},
                                                   {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                    {"HOME", other_state.path().string()},
                                                    {"DISPLAY", wanted_display},
                                                    {"XAUTHORITY", cookie(foreign.number).string()}},
                                                   false,
                                                   false,
                                                   nullptr});
  ForeignListener busy_vnc;
  // Looks like a relay; its record below is planted.
  NamedProcess lookalike({"websockify", "127.0.0.1:1", "127.0.0.1:2"});

  // A record in the service's state folder that names those programs with
  // their true ids, start times and commands.
  const fs::path state = tmp_.path() / ".corvane" / "desktop";
  fs::create_directories(state);
  auto entry = [](int pid, const std::vector<std::string>& argv) {
    auto started = desktop::process_start_time(pid);
    return Json{{"pid", pid}, {"started", started.value_or(0)}, {"argv", argv}};
  };
  Json planted = Json{{"display", wanted_display},
                      {"vnc_port", busy_vnc.port},
                      {"ws_port", free_loopback_port()},
                      {"processes",
                       {{"Xvfb", entry(foreign.child->pid(), foreign.argv)},
                        {"websockify", entry(lookalike.pid(), desktop::read_process_args(lookalike.pid()))}}}};
  platform::fs::write_private_file(state / ("stack-" + std::to_string(foreign.number) + ".json"), planted.dump());
  platform::fs::write_private_file(state / ("vnc-password-" + std::to_string(foreign.number)), "Planted1\n");

  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  const std::string provider_key = "sk-desktop-attack-provider-key";
  extra_env_ = {"CORVANE_VNC_DISPLAY=" + wanted_display, "CORVANE_VNC_PORT=" + std::to_string(busy_vnc.port),
                "CORVANE_VNC_WS_PORT=" + std::to_string(free_loopback_port()), "OPENAI_API_KEY=" + provider_key};
  FakeModelServer model;
  start(model);
  const std::string token(
      platform::text::strip(platform::fs::read_file(tmp_ / ".corvane" / "api_token").value_or("")));
  ASSERT_FALSE(token.empty());

  // A guard only: the start answers as soon as its programs listen.
  auto started = post("/api/vnc/start", Json::object(), 600s);
  ASSERT_EQ(started.status, 200) << started.body;
  Json result = platform::json::parse(started.body).value_or(Json::object());
  ASSERT_TRUE(result.value("success", false)) << started.body << output();
  const Json status = result["status"];
  std::vector<int> own;
  for (const char* key : {"xvfb", "x11vnc", "websockify"}) {
    ASSERT_TRUE(status[key]["pid"].is_number_integer()) << key << " " << status.dump();
    own.push_back(status[key]["pid"].get<int>());
  }
  // The desktop's window manager, which starts the desktop's programs.
  std::vector<int> session;
  for (const auto& e : desktop::list_processes())
    if (e.ppid == pid_ && !e.args.empty() && fs::path(e.args[0]).filename().string().starts_with("icewm"))
      session.push_back(e.pid);
  const std::string log = log_text();
  const std::string used_display = status.value("display", "");
  const int used_port = status["x11vnc"].value("port", 0);

  struct Row {
    std::string what;
    std::function<bool()> held;
  };
  auto others_untouched = [&] {
    return !foreign.child->poll() && !foreign_wm->poll() && ::kill(lookalike.pid(), 0) == 0 &&
           desktop::x_lock_owner(other, foreign.number) == foreign.child->pid() && busy_vnc.listening();
  };
  const std::vector<Row> rows = {
      {"another program's X server, its window manager and a planted record's processes keep running",
       others_untouched},
      {"the wanted display, held by another program, is not used", [&] { return used_display != wanted_display; }},
      {"the wanted VNC port, held by another program, is not used", [&] { return used_port != busy_vnc.port; }},
      {"the log names the display and port used instead",
       [&] {
         return log.find("Display " + wanted_display + " is held by another program; the remote desktop uses " +
                         used_display + " instead") != std::string::npos &&
                log.find("Port " + std::to_string(busy_vnc.port) + " is held by another program; x11vnc uses port " +
                         std::to_string(used_port) + " instead") != std::string::npos;
       }},
      {"the desktop's X, VNC and relay servers are the service's own children",
       [&] {
         for (int pid : own) {
           bool child = false;
           for (const auto& e : desktop::list_processes())
             if (e.pid == pid) child = e.ppid == pid_;
           if (!child) return false;
         }
         return true;
       }},
      {"the desktop got a window manager of its own", [&] { return !session.empty(); }},
      {"the desktop's programs hold neither the API token nor a provider key",
       [&] {
         std::vector<int> all = own;
         all.insert(all.end(), session.begin(), session.end());
         for (int pid : all) {
           const std::string env = desktop_attack_environ(pid);
           if (env.empty() || env.find(token) != std::string::npos || env.find(provider_key) != std::string::npos ||
               env.find("CORVANE_LLM_API_KEY=") != std::string::npos)
             return false;
         }
         return true;
       }},
      {"the VNC server and the relay listen on loopback only",
       [&] {
         for (int pid : {own[1], own[2]}) {
           auto socks = desktop::listening_sockets(pid);
           if (socks.empty()) return false;
           for (const auto& s : socks)
             if (!desktop::is_loopback_address(s.address)) return false;
         }
         return true;
       }},
      {"nothing is written into the home folder outside ~/.corvane",
       [&] {
         for (const char* name : {".icewm", ".Xresources", ".config", ".cache", ".local"})
           if (fs::exists(tmp_.path() / name)) return false;
         return true;
       }},
  };
  for (const auto& row : rows) EXPECT_TRUE(row.held()) << row.what << "\n" << status.dump();

  auto stopped = post("/api/vnc/stop", Json::object(), 600s);
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(others_untouched()) << "stopping the desktop ended another program's process";

  foreign_wm->signal(SIGTERM);
  foreign_wm->wait_for(30s);
  foreign.child->signal(SIGTERM);
  foreign.child->wait_for(30s);
}

}  // namespace
}  // namespace corvane::test
