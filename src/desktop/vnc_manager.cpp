#include "desktop/vnc_manager.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "core/env_detect.hpp"
#include "core/utils.hpp"
#include "core/version.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/random_id.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

namespace {

std::mutex g_vnc_mu;
// The host is declared first so it outlives the manager: the manager's
// destructor (at the exit of a program that started a desktop) still asks it
// for its paths.
std::unique_ptr<SystemDesktopHost> g_vnc_host;
std::shared_ptr<VNCManager> g_vnc;

std::vector<std::string> vnc_split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string vnc_quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

std::string vnc_join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

Json StartResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["message"] = message;
  j["status"] = status;
  return j;
}

VNCManager::VNCManager(DesktopHost& host, VncOptions options)
    : host_(host),
      options_(std::move(options)),
      log_(platform::get_logger("corvane.vnc")),
      display_(options_.display),
      x11vnc_port_(options_.x11vnc_port),
      novnc_port_(options_.novnc_port),
      resolution_(options_.resolution) {}

VNCManager::~VNCManager() { exit_cleanup(); }

int VNCManager::display_number() const {
  try {
    return std::stoi(display_.substr(display_.find(':') + 1));
  } catch (...) {
    return 99;
  }
}
fs::path VNCManager::x_socket() const { return host_.path("/tmp/.X11-unix/X" + std::to_string(display_number())); }
fs::path VNCManager::x_lock() const { return host_.path("/tmp/.X" + std::to_string(display_number()) + "-lock"); }
fs::path VNCManager::xauthority_file() const {
  return host_.state_dir() / ("Xauthority-" + std::to_string(display_number()));
}
fs::path VNCManager::vnc_password_file() const {
  return host_.state_dir() / ("vnc-password-" + std::to_string(display_number()));
}

std::optional<std::string> VNCManager::vnc_password() const {
  auto text = platform::fs::read_file(vnc_password_file());
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  if (line.empty()) return std::nullopt;
  return line;
}

std::string VNCManager::resolution() const {
  std::lock_guard lk(field_mu_);
  return resolution_;
}
std::string VNCManager::rotation() const {
  std::lock_guard lk(field_mu_);
  return rotation_;
}
std::optional<fs::path> VNCManager::novnc_web_dir() const {
  std::lock_guard lk(field_mu_);
  return novnc_dir_;
}
std::optional<std::string> VNCManager::wm_name() const {
  std::lock_guard lk(field_mu_);
  return wm_name_;
}

void VNCManager::set_desktop_var(const std::string& key, const std::string& value) {
  std::lock_guard lk(field_mu_);
  desktop_vars_[key] = value;
}

Env VNCManager::display_env() const {
  Env e;
  e["DISPLAY"] = display_;
  std::error_code ec;
  if (fs::exists(xauthority_file(), ec)) e["XAUTHORITY"] = xauthority_file().string();
  std::lock_guard lk(field_mu_);
  for (const auto& [k, v] : desktop_vars_) e[k] = v;
  return e;
}

Env VNCManager::child_env() const {
  Env e = host_.environ();
  for (auto& [k, v] : display_env()) e[k] = v;
  return e;
}

std::vector<std::string> VNCManager::pgrep(const std::string& pattern, std::chrono::milliseconds limit, bool* ran) {
  auto r = host_.run({"pgrep", "-f", pattern}, limit);
  if (ran) *ran = r.started && !r.timed_out;
  if (!r.ok()) return {};
  return vnc_split_lines(r.out);
}

// ---- running test and adoption ---------------------------------------------------

bool VNCManager::adoption_probe() {
  std::error_code ec;
  if (!fs::exists(x_socket(), ec)) return false;
  // A stack whose VNC password is unknown here is not taken over: the client
  // page could not connect to it, and it may be an unprotected one of an
  // older version. start() replaces its VNC server and relay instead.
  if (!vnc_password()) return false;
  if (pgrep("Xvfb " + display_, 5s).empty()) return false;
  if (!host_.port_open(x11vnc_port_, 500ms) || !host_.port_open(novnc_port_, 500ms)) return false;
  std::optional<int> pid;
  auto again = pgrep("Xvfb " + display_, 5s);
  if (!again.empty()) {
    try {
      pid = std::stoi(again.front());
    } catch (...) {
      // pgrep printed no number: treat the server as not found.
    }
  }
  std::lock_guard lk(field_mu_);
  attached_ = true;
  attached_pid_ = pid;
  return true;
}

bool VNCManager::is_running() const { return const_cast<VNCManager*>(this)->check_running(); }

bool VNCManager::check_running() {
  bool running;
  {
    std::lock_guard lk(field_mu_);
    running = running_;
  }
  if (!running) {
    if (!adoption_probe()) return false;
    std::lock_guard lk(field_mu_);
    running_ = true;
    log_->info("Detected existing VNC service running");
  }
  std::lock_guard lk(field_mu_);
  if (attached_) {
    if (attached_pid_ && !host_.pid_exists(*attached_pid_)) {
      running_ = false;
      log_->warn("Attached Xvfb process has exited");
      return false;
    }
  } else if (xvfb_) {
    if (auto code = xvfb_->poll()) {
      running_ = false;
      log_->warn("Xvfb process has exited (exit code: {})", *code);
      return false;
    }
  }
  for (auto [child, name] : {std::pair{x11vnc_.get(), "x11vnc"}, std::pair{websockify_.get(), "websockify"}}) {
    if (!child) continue;
    if (auto code = child->poll()) {
      running_ = false;
      log_->warn("{} process has exited (exit code: {})", name, *code);
      return false;
    }
  }
  return true;
}

Json VNCManager::status() const {
  bool running = is_running();
  std::lock_guard lk(field_mu_);
  Json s = Json::object();
  s["running"] = running;
  s["display"] = display_;
  s["resolution"] = resolution_;
  s["rotation"] = rotation_;
  s["is_termux"] = core::is_termux();
  s["is_desktop"] = core::is_desktop();
  auto alive_pid = [](const std::shared_ptr<Child>& c) -> std::optional<int> {
    if (c && !c->poll()) return c->pid();
    return std::nullopt;
  };
  Json xvfb = Json::object();
  std::optional<int> xpid;
  if (attached_) {
    if (attached_pid_ && host_.pid_exists(*attached_pid_)) xpid = attached_pid_;
  } else {
    xpid = alive_pid(xvfb_);
  }
  xvfb["alive"] = xpid.has_value() || running;
  xvfb["pid"] = xpid ? Json(*xpid) : Json(nullptr);
  xvfb["attached"] = attached_;
  s["xvfb"] = xvfb;
  auto part = [&](const std::shared_ptr<Child>& c, int port) {
    auto pid = alive_pid(c);
    Json j = Json::object();
    j["alive"] = pid.has_value() || running;
    j["port"] = port;
    j["pid"] = pid ? Json(*pid) : Json(nullptr);
    return j;
  };
  s["x11vnc"] = part(x11vnc_, x11vnc_port_);
  s["websockify"] = part(websockify_, novnc_port_);
  auto browser = host_.which("corvane-browser");
  if (!browser) browser = host_.which("firefox");
  Json b = Json::object();
  b["available"] = browser.has_value();
  b["path"] = browser ? Json(browser->string()) : Json(nullptr);
  s["browser"] = b;
  s["window_manager"] = wm_name_ ? Json(*wm_name_) : Json(nullptr);
  s["novnc_url"] = running ? Json(kNovncPath) : Json(nullptr);
  return s;
}

std::optional<std::string> VNCManager::get_novnc_url(const std::string& base_url) const {
  if (!is_running()) return std::nullopt;
  return base_url + kNovncPath;
}

// ---- start ---------------------------------------------------------------------------

StartResult VNCManager::start() {
  std::lock_guard lk(op_mu_);
  return start_locked();
}

StartResult VNCManager::fail_start(const std::string& message) {
  stop_locked();
  return StartResult{false, message, status()};
}

StartResult VNCManager::start_locked() {
  bool running;
  {
    std::lock_guard lk(field_mu_);
    running = running_;
  }
  if (running || adoption_probe()) {
    {
      std::lock_guard lk(field_mu_);
      running_ = true;
    }
    return StartResult{true, "VNC service is already running", status()};
  }

  std::vector<std::string> missing;
  for (const char* name : {"Xvfb", "x11vnc"})
    if (!host_.which(name)) missing.push_back(name);
  if (!missing.empty()) {
    if (options_.install_packages) {
      log_->warn("Core dependencies missing: {}, attempting quick install...", vnc_quoted_list(missing));
      install_core_deps(missing);
      std::vector<std::string> still;
      for (const auto& name : missing)
        if (!host_.which(name)) still.push_back(name);
      missing = still;
    }
    if (!missing.empty()) {
      log_->error("Core dependency install failed: {}, cannot start VNC", vnc_quoted_list(missing));
      if (!options_.install_packages)
        log_->info("Install the remote-desktop programs (xvfb, x11vnc, websockify, icewm) or let an "
                   "administrator run the desktop preparation");
      return StartResult{false, "Core dependencies missing: " + vnc_quoted_list(missing), status()};
    }
  }
  if (options_.install_packages) {
    if (!host_.which("websockify")) install_websockify_quick();
    log_->info("Installing desktop components (icewm/fonts/locale)...");
    try {
      ensure_dependencies();
    } catch (const std::exception& e) {
      log_->warn("Non-core dependency install exception: {}", e.what());
    }
    log_->info("Installing browser...");
    install_browser_background();
  }
  setup_chinese_locale();
  raise_stack_limit();
  ensure_dev_shm();

  if (!start_xvfb()) return fail_start("Xvfb startup failed");
  host_.sleep(1s);
  prepare_child_environment();

  fs::path xres = host_.home() / ".Xresources";
  std::error_code ec;
  if (fs::exists(xres, ec)) {
    Env env = display_env();
    host_.run({"xrdb", "-merge", xres.string()}, 5s, env);
  }
  start_window_manager();

  if (!start_x11vnc()) return fail_start("x11vnc startup failed");
  host_.sleep(1s);
  if (!start_websockify()) return fail_start("websockify startup failed");

  auto dir = find_novnc_dir();
  {
    std::lock_guard lk(field_mu_);
    novnc_dir_ = dir;
    running_ = true;
  }
  if (dir)
    log_->info("noVNC web files: {}", dir->string());
  else
    log_->warn("noVNC web files not found, will use built-in lightweight VNC client");
  log_->info("VNC remote desktop fully ready (display={}, vnc_port={}, ws_port={})", display_, x11vnc_port_,
             novnc_port_);
  return StartResult{true, "Remote desktop ready (DISPLAY=" + display_ + ")", status()};
}

void VNCManager::raise_stack_limit() {
  constexpr rlim_t kWanted = 33554432;
  rlimit rl{};
  if (::getrlimit(RLIMIT_STACK, &rl) != 0) return;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= kWanted) return;
  rlim_t target = kWanted;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < target) target = rl.rlim_max;
  rlim_t old = rl.rlim_cur;
  rl.rlim_cur = target;
  if (::setrlimit(RLIMIT_STACK, &rl) == 0)
    log_->info("Stack size adjusted: {}KB → {}KB", old / 1024, target / 1024);
  else
    log_->debug("Stack size adjustment failed");
}

void VNCManager::ensure_dev_shm() {
  fs::path shm = host_.path("/dev/shm");
  try {
    std::error_code ec;
    if (!fs::exists(shm, ec)) {
      log_->info("/dev/shm does not exist, attempting to create...");
      fs::create_directories(shm);
      if (::chmod(shm.c_str(), 01777) == 0)
        log_->info("/dev/shm created successfully, permissions set to 1777");
      else
        log_->warn("/dev/shm chmod failed (proot environment may lack permissions): {}",
                   std::error_code(errno, std::generic_category()).message());
      return;
    }
    auto perms = fs::status(shm).permissions();
    if ((perms & fs::perms::all) != fs::perms::all) {
      if (::chmod(shm.c_str(), 01777) == 0)
        log_->info("/dev/shm permissions corrected to 1777");
      else
        log_->warn("/dev/shm chmod failed: {}", std::error_code(errno, std::generic_category()).message());
    }
  } catch (const std::exception& e) {
    log_->warn("/dev/shm check exception: {}", e.what());
  }
}

void VNCManager::prepare_child_environment() {
  set_desktop_var("G_SLICE", "always-malloc");
  if (!host_.getenv("GSETTINGS_BACKEND")) set_desktop_var("GSETTINGS_BACKEND", "memory");
  if (!host_.getenv("TZ")) {
    auto r = host_.run({"getprop", "persist.sys.timezone"}, 3s);
    std::string tz = r.ok() ? std::string(platform::text::strip(r.out)) : "";
    if (!tz.empty()) {
      set_desktop_var("TZ", tz);
      log_->info("Timezone obtained from Android system: {}", tz);
    } else {
      std::string file = std::string(platform::text::strip(read_text_file(host_.path("/etc/timezone"))));
      if (!file.empty()) set_desktop_var("TZ", file);
    }
  }
}

// ---- VNC password ---------------------------------------------------------------------

std::string make_vnc_password() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kCount = sizeof kAlphabet - 1;           // 62
  constexpr unsigned kLimit = 256 - 256 % kCount;             // 248: no bias from the modulo
  std::string out;
  while (out.size() < kVncPasswordLength) {
    unsigned char buf[16];
    platform::random_bytes(buf, sizeof buf);
    for (unsigned char b : buf)
      if (b < kLimit && out.size() < kVncPasswordLength) out += kAlphabet[b % kCount];
  }
  return out;
}

bool VNCManager::write_vnc_password() {
  try {
    // Only the file's path goes on x11vnc's command line, where ps shows it.
    platform::fs::write_private_file(vnc_password_file(), make_vnc_password() + "\n");
    return true;
  } catch (const std::exception& e) {
    log_->error("Cannot write the VNC password file {}: {}", vnc_password_file().string(), e.what());
    return false;
  }
}

// ---- X authority ---------------------------------------------------------------------

bool write_xauthority(const fs::path& file, const std::string& display_number) {
  std::error_code ec;
  if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) return true;
  fs::create_directories(file.parent_path(), ec);
  std::random_device rd;
  std::string cookie(16, '\0');
  for (auto& c : cookie) c = static_cast<char>(rd() & 0xff);
  auto field = [](std::string& out, std::string_view data) {
    out += static_cast<char>((data.size() >> 8) & 0xff);
    out += static_cast<char>(data.size() & 0xff);
    out += data;
  };
  std::string rec;
  rec += '\xff';
  rec += '\xff';  // FamilyWild: any host
  field(rec, "");
  field(rec, display_number);
  field(rec, "MIT-MAGIC-COOKIE-1");
  field(rec, cookie);
  // Created 0600, so the cookie is never readable by others, not even while
  // it is written (the temp name needs no random source: the display's
  // start must not depend on one).
  fs::path tmp = file;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
  if (::close(fd) != 0 || !written) {
    ::unlink(tmp.c_str());
    return false;
  }
  fs::rename(tmp, file, ec);
  return !ec;
}

bool VNCManager::ensure_xauthority() {
  if (write_xauthority(xauthority_file(), std::to_string(display_number()))) return true;
  log_->error("Cannot write the X authority file {}", xauthority_file().string());
  return false;
}

// ---- Xvfb ---------------------------------------------------------------------------------

bool VNCManager::start_xvfb() {
  fs::path sock = x_socket();
  std::error_code ec;
  try {
    if (fs::exists(sock, ec)) {
      bool ran = false;
      auto pids = pgrep("Xvfb " + display_, 5s, &ran);
      if (!pids.empty()) {
        std::optional<int> pid;
        try {
          pid = std::stoi(pids.front());
        } catch (...) {
          // pgrep printed no number: treat the server as not found.
        }
        std::lock_guard lk(field_mu_);
        attached_ = true;
        attached_pid_ = pid;
        log_->info("Xvfb {} already running (PID={}), attaching to existing instance", display_, pids.front());
        return true;
      }
      log_->info("Xvfb {} socket exists but process not running, cleaning residual files", display_);
      fs::remove(x_lock(), ec);
      fs::remove(sock, ec);
    }
  } catch (const std::exception& e) {
    log_->warn("Check Xvfb status exception: {}", e.what());
  }
  // A cookie instead of open access: only clients given the authority file
  // may talk to the display.
  if (!ensure_xauthority()) return false;
  std::vector<std::string> cmd = {"Xvfb", display_, "-screen", "0", resolution(),
                                  "-auth", xauthority_file().string(), "+extension", "GLX", "+extension", "RANDR",
                                  "+extension", "RENDER", "-nolisten", "tcp", "-dpi", "96"};
  Env env = host_.environ();
  env.erase("DISPLAY");
  log_->info("Starting Xvfb: {}", vnc_join(cmd, " "));
  std::shared_ptr<Child> child;
  try {
    child = host_.spawn(ChildSpec{cmd, env, true, false, nullptr});
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT)
      log_->error("Xvfb not installed. Please run: sudo apt install xvfb");
    else
      log_->error("Xvfb startup exception: {}", e.what());
    return false;
  }
  host_.sleep(500ms);
  if (child->poll()) {
    log_->error("Xvfb startup failed: {}", platform::text::truncate(platform::text::sanitize_utf8(child->error_output()), 500));
    return false;
  }
  {
    std::lock_guard lk(field_mu_);
    xvfb_ = child;
  }
  bool ready = false;
  for (int i = 0; i < 10 && !ready; ++i) {
    if (fs::exists(sock, ec)) {
      ready = true;
      break;
    }
    host_.sleep(300ms);
  }
  if (!ready) log_->warn("Xvfb started but socket {} not created, continuing...", sock.string());
  log_->info("Xvfb started (PID={}, display={})", child->pid(), display_);
  return true;
}

// ---- x11vnc -------------------------------------------------------------------------------

bool VNCManager::start_x11vnc() {
  if (host_.port_open(x11vnc_port_, 500ms)) {
    // Only an x11vnc of this desktop (same display, same port, this user) is
    // ended; a port held by anything else is left alone.
    log_->warn("Port {} already in use, cleaning residual processes...", x11vnc_port_);
    auto pids = pgrep("x11vnc -display " + display_ + " .*-rfbport " + std::to_string(x11vnc_port_), 5s);
    for (const auto& p : pids) {
      try {
        int pid = std::stoi(p);
        if (pid == host_.own_pid()) continue;
        host_.kill_pid(pid, SIGKILL);
        log_->info("SIGKILL residual x11vnc PID={}", pid);
      } catch (...) {
        // Not a process id: nothing to kill.
      }
    }
    if (!pids.empty()) host_.sleep(1s);
    if (host_.port_open(x11vnc_port_, 500ms))
      log_->warn("Port {} still in use, possibly occupied by other service", x11vnc_port_);
  }
  // Every program on the machine can reach the loopback port: a fresh
  // password for each start, read once by x11vnc from its private file. The
  // path is absolute: x11vnc gives prefixes such as "cmd:" a meaning.
  if (!write_vnc_password()) return false;
  std::error_code abs_ec;
  fs::path password_file = fs::absolute(vnc_password_file(), abs_ec);
  if (abs_ec) password_file = vnc_password_file();
  // "-listen 127.0.0.1" covers IPv4 only; without "-noipv6" x11vnc also
  // listens on every IPv6 address.
  std::vector<std::string> cmd = {"x11vnc", "-display", display_, "-noshm", "-forever", "-shared", "-passwdfile",
                                  password_file.string(), "-rfbport", std::to_string(x11vnc_port_), "-listen",
                                  "127.0.0.1", "-noipv6", "-xkb", "-noxdamage", "-nowf", "-deferupdate", "5", "-nobell"};
  Env env = child_env();
  env["X11VNC_NO_UNIXPW"] = "1";
  log_->info("Starting x11vnc: {}", vnc_join(cmd, " "));
  std::shared_ptr<Child> child;
  try {
    child = host_.spawn(ChildSpec{cmd, env, true, false, nullptr});
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT)
      log_->error("x11vnc not installed. Please run: sudo apt install x11vnc");
    else
      log_->error("x11vnc startup exception: {}", e.what());
    return false;
  }
  host_.sleep(3s);
  if (child->poll()) {
    if (host_.port_open(x11vnc_port_, 500ms)) {
      log_->warn("x11vnc parent exited but port {} still listening (forked to background), treating as started",
                 x11vnc_port_);
      return true;
    }
    log_->info("x11vnc port not ready yet, waiting extra 5 seconds...");
    host_.sleep(5s);
    if (host_.port_open(x11vnc_port_, 500ms)) {
      log_->warn("x11vnc fork delayed startup succeeded (port={})", x11vnc_port_);
      return true;
    }
    log_->warn("x11vnc first startup failed, attempting cleanup and restart...");
    std::vector<std::string> ignored;
    end_child(child, "x11vnc", ignored);
    host_.sleep(1s);
    return x11vnc_retry(cmd, env);
  }
  {
    std::lock_guard lk(field_mu_);
    x11vnc_ = child;
  }
  for (int i = 0; i < 15; ++i) {
    if (host_.port_open(x11vnc_port_, 500ms)) {
      log_->info("x11vnc started (PID={}, port={})", child->pid(), x11vnc_port_);
      return true;
    }
    host_.sleep(300ms);
  }
  if (!child->poll()) {
    log_->warn("x11vnc process running but port not ready yet, continuing...");
    return true;
  }
  log_->error("x11vnc port listen timeout");
  return false;
}

bool VNCManager::x11vnc_retry(const std::vector<std::string>& cmd, const Env& env) {
  try {
    auto pids = pgrep("x11vnc -display " + display_ + " .*-rfbport " + std::to_string(x11vnc_port_), 5s);
    for (const auto& p : pids) {
      try {
        int pid = std::stoi(p);
        if (pid != host_.own_pid()) host_.kill_pid(pid, SIGKILL);
      } catch (...) {
        // Not a process id: nothing to kill.
      }
    }
    if (!pids.empty()) host_.sleep(1s);
    log_->info("x11vnc retry startup: {}", vnc_join(cmd, " "));
    auto child = host_.spawn(ChildSpec{cmd, env, true, false, nullptr});
    {
      std::lock_guard lk(field_mu_);
      x11vnc_ = child;
    }
    host_.sleep(5s);
    if (host_.port_open(x11vnc_port_, 500ms)) {
      log_->info("x11vnc retry startup succeeded (port={})", x11vnc_port_);
      return true;
    }
    if (child->poll()) {
      log_->error("x11vnc retry startup failed: {}",
                  platform::text::truncate(platform::text::sanitize_utf8(child->error_output()), 3000));
      return false;
    }
    for (int i = 0; i < 15; ++i) {
      if (host_.port_open(x11vnc_port_, 500ms)) {
        log_->info("x11vnc startup succeeded after retry (port={})", x11vnc_port_);
        return true;
      }
      host_.sleep(300ms);
    }
    log_->error("x11vnc port still timed out after retry, giving up");
    return false;
  } catch (const std::exception& e) {
    log_->error("x11vnc retry exception: {}", e.what());
    return false;
  }
}

// ---- websockify and the client files ------------------------------------------------------

std::optional<fs::path> VNCManager::find_novnc_dir() {
  std::vector<fs::path> candidates;
  for (const char* py : {"python3", "python"}) {
    if (!host_.which(py)) continue;
    auto r = host_.run({py, "-c", "import os, websockify; print(os.path.dirname(websockify.__file__))"}, 10s);
    if (r.ok()) {
      fs::path nv = fs::path(std::string(platform::text::strip(r.out))) / "novnc";
      std::error_code ec;
      if (fs::exists(nv / "vnc.html", ec)) candidates.push_back(nv);
    }
    break;
  }
  std::error_code ec;
  if (fs::is_directory(host_.program_dir() / "data" / "novnc", ec)) candidates.push_back(host_.program_dir() / "data" / "novnc");
  for (const char* p : {"/usr/share/novnc", "/usr/local/share/novnc", "/opt/novnc"}) candidates.push_back(host_.path(p));
  for (const auto& c : candidates) {
    if (!fs::is_directory(c, ec)) continue;
    for (const fs::path& d : {c, c / "vnc_lite", c / "vnc"})
      if (fs::exists(d / "vnc.html", ec) || fs::exists(d / "vnc_lite.html", ec)) return d;
    if (fs::exists(c / "lib" / "rfb.js", ec)) return c;
  }
  return std::nullopt;
}

// A relay of this desktop (same ports) still holding the port, left by a run
// whose stack was not adopted, is ended; a port held by anything else is left
// alone.
void VNCManager::end_stale_websockify() {
  if (!host_.port_open(novnc_port_, 500ms)) return;
  log_->warn("Port {} already in use, cleaning residual processes...", novnc_port_);
  auto pids = pgrep("websockify 127.0.0.1:" + std::to_string(novnc_port_) + " localhost:" + std::to_string(x11vnc_port_),
                    5s);
  for (const auto& p : pids) {
    try {
      int pid = std::stoi(p);
      if (pid == host_.own_pid()) continue;
      host_.kill_pid(pid, SIGKILL);
      log_->info("SIGKILL residual websockify PID={}", pid);
    } catch (...) {
      // Not a process id: nothing to kill.
    }
  }
  if (!pids.empty()) host_.sleep(1s);
}

bool VNCManager::start_websockify() {
  auto dir = find_novnc_dir();
  end_stale_websockify();
  // websockify has no Origin check of its own; the ExpectOrigin plugin refuses
  // every upgrade whose Origin is not the bridge's, so a web page open in a
  // local browser cannot reach the desktop through it.
  std::vector<std::string> cmd = {"websockify", "127.0.0.1:" + std::to_string(novnc_port_),
                                  "localhost:" + std::to_string(x11vnc_port_), "--auth-plugin",
                                  "websockify.auth_plugins.ExpectOrigin", "--auth-source", kBridgeOrigin};
  if (dir) {
    cmd.push_back("--web");
    cmd.push_back(dir->string());
    std::lock_guard lk(field_mu_);
    novnc_dir_ = dir;
  }
  log_->info("Starting websockify: {}", vnc_join(cmd, " "));
  auto log = log_;
  auto on_line = [log](const std::string& raw) {
    std::string line = platform::text::sanitize_utf8(raw);
    if (line.empty()) return;
    if (platform::text::lower(line).find("connecting") != std::string::npos)
      log->debug("websockify: {}", platform::text::truncate(line, 200));
  };
  std::shared_ptr<Child> child;
  try {
    child = host_.spawn(ChildSpec{cmd, host_.environ(), false, true, on_line});
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT)
      log_->error("websockify not installed. Please run: pip install websockify");
    else
      log_->error("websockify startup exception: {}", e.what());
    return false;
  }
  host_.sleep(1s);
  if (child->poll()) {
    log_->error("websockify startup failed");
    return false;
  }
  {
    std::lock_guard lk(field_mu_);
    websockify_ = child;
  }
  for (int i = 0; i < 10; ++i) {
    if (host_.port_open(novnc_port_, 500ms)) {
      log_->info("websockify started (PID={}, ws_port={})", child->pid(), novnc_port_);
      return true;
    }
    host_.sleep(300ms);
  }
  if (!child->poll()) {
    log_->warn("websockify process running but port not ready yet, continuing...");
    return true;
  }
  log_->error("websockify port listen timeout");
  return false;
}

// ---- stop ----------------------------------------------------------------------------------

void VNCManager::end_child(std::shared_ptr<Child>& child, const std::string& name, std::vector<std::string>& warnings) {
  if (!child) return;
  auto c = child;
  child.reset();
  try {
    if (c->poll()) return;
    c->signal(SIGTERM);
    if (c->wait_for(5s)) {
      log_->info("{} stopped (PID={})", name, c->pid());
      return;
    }
    c->signal(SIGKILL);
    c->wait_for(3s);
    log_->warn("{} force stopped (PID={})", name, c->pid());
  } catch (const std::exception& e) {
    warnings.push_back(name + " stop exception: " + e.what());
    c->signal(SIGKILL);
  }
}

Json VNCManager::stop() {
  std::lock_guard lk(op_mu_);
  return stop_locked();
}

Json VNCManager::stop_locked() {
  std::vector<std::string> warnings;
  std::shared_ptr<Child> ws, vnc, wm, xvfb;
  std::optional<std::string> wm_name;
  bool attached;
  std::optional<int> attached_pid;
  {
    std::lock_guard lk(field_mu_);
    ws = std::move(websockify_);
    vnc = std::move(x11vnc_);
    wm = std::move(wm_);
    wm_name = std::move(wm_name_);
    wm_name_.reset();
    xvfb = std::move(xvfb_);
    attached = attached_;
    attached_pid = attached_pid_;
  }
  bool own_vnc = vnc != nullptr;
  end_child(ws, "websockify", warnings);
  end_child(vnc, "x11vnc", warnings);
  // The password dies with the own VNC server; an adopted one keeps its file.
  if (own_vnc) {
    std::error_code ec;
    fs::remove(vnc_password_file(), ec);
  }
  end_child(wm, "wm-" + wm_name.value_or(""), warnings);
  bool own_xvfb = xvfb != nullptr;
  end_child(xvfb, "Xvfb", warnings);
  if (!own_xvfb && attached) {
    log_->info("Xvfb {} is attached to existing instance, not stopping (PID={})", display_,
               attached_pid ? std::to_string(*attached_pid) : "None");
  } else {
    std::error_code ec;
    fs::remove(x_lock(), ec);
    fs::remove(x_socket(), ec);
  }
  {
    std::lock_guard lk(field_mu_);
    running_ = false;
    attached_ = false;
    attached_pid_.reset();
  }
  Json r = Json::object();
  r["success"] = true;
  r["message"] = warnings.empty() ? std::string("VNC remote desktop stopped")
                                  : "VNC stopped (some warnings: " + vnc_join(warnings, "; ") + ")";
  return r;
}

StartResult VNCManager::restart() {
  stop();
  host_.sleep(1s);
  return start();
}

platform::Task<StartResult> VNCManager::start_async() {
  auto keep = shared_from_this();  // alive while the worker runs
  VNCManager* self = this;
  co_return co_await platform::offload([self] { return self->start(); });
}
platform::Task<Json> VNCManager::stop_async() {
  auto keep = shared_from_this();  // alive while the worker runs
  VNCManager* self = this;
  co_return co_await platform::offload([self] { return self->stop(); });
}
platform::Task<StartResult> VNCManager::restart_async() {
  auto keep = shared_from_this();  // alive while the worker runs
  VNCManager* self = this;
  co_return co_await platform::offload([self] { return self->restart(); });
}

void VNCManager::exit_cleanup() {
  std::lock_guard lk(field_mu_);
  bool own_vnc = x11vnc_ != nullptr;
  for (auto* c : {&websockify_, &x11vnc_, &wm_, &xvfb_}) {
    if (!*c || (*c)->poll()) continue;
    (*c)->signal(SIGTERM);
    if (!(*c)->wait_for(3s)) {
      (*c)->signal(SIGKILL);
      (*c)->wait_for(1s);
    }
  }
  if (own_vnc) {
    std::error_code ec;
    fs::remove(vnc_password_file(), ec);
  }
}

// ---- process-wide instance ----------------------------------------------------------------

std::shared_ptr<VNCManager> get_vnc_manager() {
  std::lock_guard lk(g_vnc_mu);
  if (!g_vnc) {
    g_vnc_host = std::make_unique<SystemDesktopHost>(platform::system_command_runner(),
                                                     core::default_data_dir().parent_path() / "desktop", core::program_dir());
    g_vnc = std::make_shared<VNCManager>(*g_vnc_host);
  }
  return g_vnc;
}

void install_vnc_manager(std::shared_ptr<VNCManager> manager) {
  std::lock_guard lk(g_vnc_mu);
  g_vnc = std::move(manager);
}

}  // namespace corvane::desktop
