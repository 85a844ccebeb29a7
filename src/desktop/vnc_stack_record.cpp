// The record of the stack this service started and the adoption of it. Each
// program of the stack is recorded by process id, start time and command
// line in a file of the state folder; a later run adopts the stack only when
// every recorded server is still that very program (same id, start time and
// command, started on files of this state folder) and answers on its port,
// and otherwise ends only what is still its own. A process id that another
// program holds by now, or a record that is missing or unreadable, makes it
// adopt and end nothing.
#include "desktop/vnc_manager.hpp"

#include <algorithm>
#include <csignal>
#include <system_error>

#include "desktop/host.hpp"
#include "desktop/x_display.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;
using std::chrono_literals::operator""s;

// What the state folder remembers of the running stack: its display and
// ports and the identity of each program this service started for it.
struct VNCManager::RecordedProcess {
  ProcessIdentity id;
  std::vector<std::string> argv;  // as started
};

struct VNCManager::StackRecord {
  std::string display;
  int vnc_port = 0;
  int ws_port = 0;
  std::map<std::string, RecordedProcess> processes;  // "Xvfb", "x11vnc", "websockify", "wm"
  std::string window_manager;                        // the name the status shows; empty: none recorded
};

fs::path VNCManager::stack_record_file() const {
  // Named after the wanted display: a later run with the same settings finds
  // the stack wherever it ended up.
  return host_.state_dir() / ("stack-" + std::to_string(x_display_number(options_.display).value_or(99)) + ".json");
}

// ---- the record of the own stack ------------------------------------------------------

void VNCManager::write_stack_record() {
  Json procs = Json::object();
  std::string display, wm_name;
  int vnc_port, ws_port;
  {
    std::lock_guard lk(field_mu_);
    display = display_;
    vnc_port = x11vnc_port_;
    ws_port = novnc_port_;
    if (wm_ && wm_name_) wm_name = *wm_name_;
    for (auto [child, name] : {std::pair{xvfb_.get(), "Xvfb"}, std::pair{x11vnc_.get(), "x11vnc"},
                               std::pair{websockify_.get(), "websockify"}, std::pair{wm_.get(), "wm"}}) {
      if (!child || child->poll()) continue;
      if (auto id = identify_process(host_, child->pid()))
        procs[name] = Json{{"pid", id->pid}, {"started", id->started}, {"argv", own_argv_[name]}};
    }
  }
  Json record = Json{{"display", display}, {"vnc_port", vnc_port}, {"ws_port", ws_port}, {"processes", procs}};
  if (!wm_name.empty()) record["window_manager"] = wm_name;
  try {
    platform::fs::write_private_file(stack_record_file(), record.dump() + "\n");
  } catch (const std::exception& e) {
    // Without the record a later run cannot adopt or clean up this stack; it
    // then takes other displays and ports, which still works.
    log_->warn("Cannot write the desktop record {}: {}", stack_record_file().string(), e.what());
  }
}

std::optional<VNCManager::StackRecord> VNCManager::read_stack_record() const {
  auto text = platform::fs::read_file(stack_record_file());
  if (!text) return std::nullopt;
  auto j = platform::json::parse(*text);
  if (!j || !j->is_object()) return std::nullopt;
  StackRecord r;
  r.display = platform::json::string_or(*j, "display");
  if (!x_display_number(r.display)) return std::nullopt;
  const Json& vp = platform::json::member(*j, "vnc_port");
  const Json& wp = platform::json::member(*j, "ws_port");
  if (!vp.is_number_integer() || !wp.is_number_integer()) return std::nullopt;
  r.vnc_port = vp.get<int>();
  r.ws_port = wp.get<int>();
  r.window_manager = platform::json::string_or(*j, "window_manager");
  const Json& procs = platform::json::member(*j, "processes");
  if (procs.is_object()) {
    for (auto it = procs.begin(); it != procs.end(); ++it) {
      const Json& pid = platform::json::member(it.value(), "pid");
      const Json& started = platform::json::member(it.value(), "started");
      const Json& argv = platform::json::member(it.value(), "argv");
      if (!pid.is_number_integer() || !started.is_number_unsigned() || !argv.is_array()) continue;
      RecordedProcess p{ProcessIdentity{pid.get<int>(), started.get<unsigned long long>()}, {}};
      for (const auto& a : argv)
        if (a.is_string()) p.argv.push_back(a.get<std::string>());
      r.processes[it.key()] = std::move(p);
    }
  }
  return r;
}

// What an earlier run of this service left of its stack (its record names
// it) and cannot be adopted is ended; nothing else is.
void VNCManager::end_recorded_leftovers() {
  auto record = read_stack_record();
  std::error_code ec;
  if (!record) {
    fs::remove(stack_record_file(), ec);
    return;
  }
  std::vector<std::pair<std::string, ProcessIdentity>> alive;
  // The relay first and the display last, as a stack of this run is stopped.
  for (const char* role : {"websockify", "x11vnc", "wm", "Xvfb"}) {
    auto it = record->processes.find(role);
    if (it != record->processes.end() && it->second.id.pid != host_.own_pid() && is_own_recorded(role, it->second))
      alive.emplace_back(role, it->second.id);
  }
  // The relay and the window manager carry nothing of this state folder:
  // they are ended only beside an X or VNC server that does.
  const bool anchored = std::any_of(alive.begin(), alive.end(), [](const auto& a) {
    return a.first == "Xvfb" || a.first == "x11vnc";
  });
  if (!anchored) alive.clear();
  // Each was started in a process group of its own, which holds what it
  // started in turn (the window manager's session).
  for (const auto& [name, id] : alive) {
    log_->info("Ending {} started by an earlier run of this service (PID={}, display={})", name, id.pid,
               record->display);
    host_.kill_group(id.pid, SIGTERM);
  }
  for (const auto& [name, id] : alive) {
    std::chrono::milliseconds waited{0};
    while (still_running(host_, id) && waited < 5s) {
      host_.sleep(options_.poll_every);
      waited += options_.poll_every;
    }
    if (still_running(host_, id)) {
      host_.kill_group(id.pid, SIGKILL);
      log_->warn("{} force stopped (PID={})", name, id.pid);
    }
  }
  if (auto n = x_display_number(record->display)) {
    // The display's files go only when they still name that earlier server.
    // A lock naming an id that another program holds by now may be that
    // program's own: only a lock of a vanished process is stale.
    auto xvfb = record->processes.find("Xvfb");
    if (xvfb != record->processes.end() && x_lock_owner(host_, *n) == xvfb->second.id.pid &&
        !host_.pid_exists(xvfb->second.id.pid)) {
      fs::remove(x_lock_file(host_, *n), ec);
      fs::remove(x_socket_file(host_, *n), ec);
    }
    fs::remove(host_.state_dir() / ("vnc-password-" + std::to_string(*n)), ec);
  }
  fs::remove(stack_record_file(), ec);
}

bool VNCManager::is_own_recorded(const std::string& role, const RecordedProcess& p) const {
  if (p.argv.empty() || !still_running(host_, p.id)) return false;
  // The command as started, possibly behind an interpreter (websockify is
  // a Python program): the arguments end the command line, and the
  // program's name comes before them.
  const auto args = host_.process_args(p.id.pid);
  const std::size_t tail = p.argv.size() - 1;
  if (args.size() < tail + 1 || !std::equal(p.argv.begin() + 1, p.argv.end(), args.end() - static_cast<long>(tail)))
    return false;
  const std::string program = fs::path(p.argv[0]).filename().string();
  if (std::none_of(args.begin(), args.end() - static_cast<long>(tail),
                   [&](const std::string& a) { return fs::path(a).filename() == program; }))
    return false;
  if (role != "Xvfb" && role != "x11vnc") return true;
  // The X server's cookie and the VNC server's password are files of this
  // state folder: nobody else's server was started on them.
  std::error_code ec;
  std::vector<std::string> roots = {host_.state_dir().string()};
  roots.push_back(fs::absolute(host_.state_dir(), ec).string());
  return std::any_of(p.argv.begin() + 1, p.argv.end(), [&](const std::string& a) {
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return a.starts_with(r + "/"); });
  });
}

void VNCManager::forget_own_display_files(int xvfb_pid) {
  // An X server ended by a signal it could not handle leaves its files; they
  // go only while they still name it.
  if (x_lock_owner(host_, display_number()) != xvfb_pid) return;
  std::error_code ec;
  fs::remove(x_lock(), ec);
  fs::remove(x_socket(), ec);
}

// ---- adoption ----------------------------------------------------------------------

namespace {

// Width and height of "WxH" or "WxHxD" (positive whole numbers).
std::optional<std::pair<int, int>> stack_size_of(std::string_view text) {
  int w = 0, h = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  auto number = [&](int& out) {
    const char* start = p;
    long v = 0;
    while (p < end && *p >= '0' && *p <= '9' && v < 100000) v = v * 10 + (*p++ - '0');
    out = static_cast<int>(v);
    return p > start && v > 0 && v < 100000;
  };
  if (!number(w) || p == end || *p++ != 'x' || !number(h)) return std::nullopt;
  if (p != end && *p != 'x') return std::nullopt;
  return std::pair{w, h};
}

// The text after `label` on its line of the tool's output, without blanks.
std::string stack_field(const std::string& out, std::string_view label) {
  const auto at = out.find(label);
  if (at == std::string::npos) return {};
  const auto from = at + label.size();
  const auto nl = out.find('\n', from);
  return platform::text::strip(out.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
}

}  // namespace

std::optional<std::string> VNCManager::adopted_resolution(const StackRecord& record, int number) {
  // What the X server was started with: "-screen 0 WxHxD".
  std::optional<std::pair<int, int>> started;
  std::string depth = "24";
  if (auto it = record.processes.find("Xvfb"); it != record.processes.end()) {
    const auto& argv = it->second.argv;
    for (std::size_t i = 0; i + 2 < argv.size(); ++i) {
      if (argv[i] != "-screen") continue;
      started = stack_size_of(argv[i + 2]);
      const auto parts = platform::text::split(argv[i + 2], "x");
      if (started && parts.size() == 3 && !parts[2].empty() &&
          std::all_of(parts[2].begin(), parts[2].end(), [](char c) { return c >= '0' && c <= '9'; }))
        depth = parts[2];
      break;
    }
  }
  // What the display shows now: a size changed without a restart (xrandr)
  // is not on the command line.
  std::optional<std::pair<int, int>> shown;
  if (host_.which("xdpyinfo")) {
    Env env = base_env();
    env["DISPLAY"] = ":" + std::to_string(number);
    const fs::path cookie = host_.state_dir() / ("Xauthority-" + std::to_string(number));
    std::error_code ec;
    if (fs::exists(cookie, ec)) env["XAUTHORITY"] = cookie.string();
    auto r = host_.run_in({"xdpyinfo"}, 10s, std::move(env));
    if (r.ok()) {
      std::string dims = stack_field(r.out, "dimensions:");
      shown = stack_size_of(dims.substr(0, dims.find(' ')));
      std::string planes = stack_field(r.out, "depth of root window:");
      planes = planes.substr(0, planes.find(' '));
      if (shown && !planes.empty() && std::all_of(planes.begin(), planes.end(), [](char c) { return c >= '0' && c <= '9'; }))
        depth = planes;
    } else {
      log_->debug("xdpyinfo on :{} gave no answer: {}", number,
                  platform::text::truncate(platform::text::sanitize_utf8(r.started ? r.err : r.error), 200));
    }
  }
  const auto size = shown ? shown : started;
  if (!size) {
    log_->warn("The size of the adopted desktop on :{} is unknown; assuming {}", number, resolution());
    return std::nullopt;
  }
  return std::to_string(size->first) + "x" + std::to_string(size->second) + "x" + depth;
}

bool VNCManager::adoption_probe() {
  {
    // The stack being started here is never "adopted" halfway.
    std::lock_guard lk(field_mu_);
    if (xvfb_ || x11vnc_ || websockify_ || wm_) return false;
  }
  std::error_code ec;
  if (!fs::exists(stack_record_file(), ec)) return false;
  auto record = read_stack_record();
  if (!record) return false;
  auto id = [&](const char* name) -> std::optional<ProcessIdentity> {
    auto it = record->processes.find(name);
    if (it == record->processes.end() || !is_own_recorded(name, it->second)) return std::nullopt;
    return it->second.id;
  };
  auto xvfb = id("Xvfb"), vnc = id("x11vnc"), ws = id("websockify"), wm = id("wm");
  if (!xvfb || !vnc || !ws) return false;
  // The client page could not connect to a server whose password is unknown.
  const int n = *x_display_number(record->display);
  if (!platform::fs::read_file(host_.state_dir() / ("vnc-password-" + std::to_string(n)))) return false;
  auto listens = [&](const ProcessIdentity& p, int port) {
    auto socks = host_.listening_sockets(p.pid);
    return std::any_of(socks.begin(), socks.end(), [&](const ListeningSocket& s) { return s.port == port; });
  };
  if (!listens(*vnc, record->vnc_port) || !listens(*ws, record->ws_port)) return false;
  // The size is the display's own, not this run's wish: a rotation or resize
  // is judged against what the display shows.
  const std::optional<std::string> size = adopted_resolution(*record, n);
  std::lock_guard lk(field_mu_);
  if (size) {
    resolution_ = *size;
    auto [w, h] = stack_size_of(*size).value_or(std::pair{0, 0});
    rotation_ = *size == options_.resolution ? "normal" : w > h ? "landscape" : "portrait";
  }
  display_ = ":" + std::to_string(n);
  x11vnc_port_ = record->vnc_port;
  novnc_port_ = record->ws_port;
  // The window manager started with the stack, while it still runs.
  if (wm && !record->window_manager.empty()) wm_name_ = record->window_manager;
  attached_ = true;
  attached_xvfb_ = xvfb;
  attached_x11vnc_ = vnc;
  attached_websockify_ = ws;
  return true;
}

}  // namespace corvane::desktop
