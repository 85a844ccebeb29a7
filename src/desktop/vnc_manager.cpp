/*
 * Runs a remote desktop as a chain of child processes: Xvfb provides the display, x11vnc exports
 * it on a loopback port, and websockify relays browser WebSocket traffic to that port, with a
 * window manager started on the display in between. A start brings them up one by one, writes the
 * stack record after each stage, and goes back through the stop path when a server fails or a
 * shutdown begins. op_mu_ serialises whole start and stop operations, while field_mu_ guards the
 * fields for short moments so that status can be read during a long start. closing_ is checked
 * between stages and inside the waits, which lets a shutdown cut a start short. A stack left by an
 * earlier run can be adopted; it is then tracked by process identities instead of child handles.
 */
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
#include "desktop/x_display.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/process_view.hpp"
#include "platform/random_id.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

namespace {

// Gives a bracketed list for messages: Xvfb and x11vnc become ['Xvfb', 'x11vnc'], and an empty
// vector becomes [].
std::string vnc_quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// Puts sep between elements only, not at the ends. Elements are not quoted, so a joined command
// line is meant for the log and not for a shell.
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

// Starts no process. options_ keeps the configured values, while display_, the ports and
// resolution_ hold the current ones. The later initialisers read options_ because the parameter
// has been moved from, so options_ has to be declared before them in the class: members are
// initialised in declaration order.
VNCManager::VNCManager(DesktopHost& host, VncOptions options)
    : host_(host),
      options_(std::move(options)),
      log_(platform::get_logger("corvane.vnc")),
      display_(options_.display),
      x11vnc_port_(options_.x11vnc_port),
      novnc_port_(options_.novnc_port),
      resolution_(options_.resolution) {}

// The restart workers are joined first, since a restart still running would use this object and
// could start children after the clean-up had passed. Only children held by handle are ended here;
// an adopted stack keeps running.
VNCManager::~VNCManager() {
  restarts_.join();
  exit_cleanup();
}

// Returns a copy taken under field_mu_, because a start may move to another display meanwhile. The
// getters lock for themselves, so code in this class calls them before it takes field_mu_ or reads
// the field directly while holding it.
std::string VNCManager::display() const {
  std::lock_guard lk(field_mu_);
  return display_;
}
int VNCManager::x11vnc_port() const {
  std::lock_guard lk(field_mu_);
  return x11vnc_port_;
}
int VNCManager::novnc_port() const {
  std::lock_guard lk(field_mu_);
  return novnc_port_;
}

// Falls back to 99 when the display string has no usable number. The socket, lock, authority and
// password paths below all derive from this number, so they follow display_ when a start settles
// on another display.
int VNCManager::display_number() const { return x_display_number(display()).value_or(99); }
fs::path VNCManager::x_socket() const { return x_socket_file(host_, display_number()); }
fs::path VNCManager::x_lock() const { return x_lock_file(host_, display_number()); }
// start_xvfb builds the same name from the number it is trying, before display_ is set. The two
// must stay in step, or clients would be pointed at a file the server does not use.
fs::path VNCManager::xauthority_file() const {
  return host_.state_dir() / ("Xauthority-" + std::to_string(display_number()));
}
// Depends on the current display number, so the file has to be removed before display_ is reset to
// the configured value.
fs::path VNCManager::vnc_password_file() const {
  return host_.state_dir() / ("vnc-password-" + std::to_string(display_number()));
}
fs::path VNCManager::icewm_dir() const { return host_.state_dir() / "icewm"; }
fs::path VNCManager::xresources_file() const { return host_.state_dir() / "Xresources"; }
fs::path VNCManager::session_xdg_dir(const std::string& kind) const { return host_.state_dir() / "session" / kind; }

// Takes the first line without its newline; a file with no newline is used whole, since find then
// returns npos. A file that cannot be read and an empty first line both give nullopt.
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

// Replaces an earlier value of the same key. The variable takes effect through display_env, so it
// reaches programs started afterwards and not those already running.
void VNCManager::set_desktop_var(const std::string& key, const std::string& value) {
  std::lock_guard lk(field_mu_);
  desktop_vars_[key] = value;
}

// XAUTHORITY is given only when the file exists. The desktop variables are laid on last, so one of
// them wins over DISPLAY or XAUTHORITY if the keys are equal.
Env VNCManager::display_env() const {
  Env e;
  e["DISPLAY"] = display();
  std::error_code ec;
  if (fs::exists(xauthority_file(), ec)) e["XAUTHORITY"] = xauthority_file().string();
  // Taken only now, because display() and xauthority_file() above lock field_mu_ themselves.
  std::lock_guard lk(field_mu_);
  for (const auto& [k, v] : desktop_vars_) e[k] = v;
  return e;
}

// Picks named variables out of the service's environment instead of passing it on whole, so other
// settings of the service do not reach the children. A new variable the children need has to be
// added to this list.
Env VNCManager::base_env() const {
  Env all = host_.environ();
  Env e;
  for (const char* key : {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "LC_ALL", "LANGUAGE", "TZ",
                          "XDG_RUNTIME_DIR"})
    if (auto it = all.find(key); it != all.end()) e[key] = it->second;
  // Programs are looked up through PATH and many expect HOME, so these two get a value even when
  // the service was started without them.
  if (!e.count("PATH")) e["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  if (!e.count("HOME")) e["HOME"] = host_.home().string();
  return e;
}

// Layers the environment for desktop programs: base, then display, then the private directories,
// with later entries winning. The XDG and IceWM paths point into the state directory, which keeps
// the session's settings apart from those in the user's home.
Env VNCManager::session_env() const {
  Env e = base_env();
  for (auto& [k, v] : display_env()) e[k] = v;
  e["ICEWM_PRIVCFG"] = icewm_dir().string();
  e["XDG_CONFIG_HOME"] = session_xdg_dir("config").string();
  e["XDG_CACHE_HOME"] = session_xdg_dir("cache").string();
  e["XDG_DATA_HOME"] = session_xdg_dir("data").string();
  return e;
}

// Variables in extra win over the display variables, which win over the base environment. The call
// is bounded by limit.
platform::ProcessResult VNCManager::run_tool(std::vector<std::string> argv, std::chrono::milliseconds limit, Env extra) {
  Env env = base_env();
  for (auto& [k, v] : display_env()) env[k] = v;
  for (auto& [k, v] : extra) env[k] = v;
  return host_.run_in(std::move(argv), limit, std::move(env));
}

// ---- running test ----------------------------------------------------------------

// The record of the own stack and the adoption of an earlier run's stack are
// in vnc_stack_record.cpp.

bool VNCManager::is_running() const { return const_cast<VNCManager*>(this)->check_running(); }

// Refreshes running_ as well as reporting it, which is why the const is_running casts its
// constness away. A false flag leads to a look for an adoptable stack; a true flag is checked
// against the processes and cleared as soon as one of them has gone.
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
    log_->info("Detected existing VNC service running (display={}, vnc_port={}, ws_port={})", display_, x11vnc_port_,
               novnc_port_);
  }
  std::lock_guard lk(field_mu_);
  if (attached_) {
    // An adopted stack has no child handles, so each part is checked by its recorded identity. A
    // part with no identity is passed over instead of counting as dead.
    for (auto [id, name] : {std::pair{&attached_xvfb_, "Xvfb"}, std::pair{&attached_x11vnc_, "x11vnc"},
                            std::pair{&attached_websockify_, "websockify"}}) {
      if (*id && !still_running(host_, **id)) {
        running_ = false;
        log_->warn("Attached {} process has exited", name);
        return false;
      }
    }
    return true;
  }
  // The window manager is not in this list: the desktop still counts as running after it has
  // exited. A null handle is skipped, and poll gives an exit code only once the process has ended.
  for (auto [child, name] : {std::pair{xvfb_.get(), "Xvfb"}, std::pair{x11vnc_.get(), "x11vnc"},
                             std::pair{websockify_.get(), "websockify"}}) {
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
  // Must come before the lock, because the check takes field_mu_ itself and may change the fields
  // that are read below.
  bool running = is_running();
  std::lock_guard lk(field_mu_);
  Json s = Json::object();
  s["running"] = running;
  s["display"] = display_;
  s["resolution"] = resolution_;
  s["rotation"] = rotation_;
  s["is_termux"] = core::is_termux();
  s["is_desktop"] = core::is_desktop();
  // Ids of the stack's own programs only (started here, or by an earlier run
  // of this service and adopted); nothing counts as alive without one.
  auto pid_of = [&](const std::shared_ptr<Child>& c, const std::optional<ProcessIdentity>& adopted) -> std::optional<int> {
    if (attached_) {
      if (adopted && still_running(host_, *adopted)) return adopted->pid;
      return std::nullopt;
    }
    // A handle alone does not mean a live process; the pid is reported only while poll has no exit
    // code.
    if (c && !c->poll()) return c->pid();
    return std::nullopt;
  };
  Json xvfb = Json::object();
  auto xpid = pid_of(xvfb_, attached_xvfb_);
  xvfb["alive"] = xpid.has_value();
  xvfb["pid"] = xpid ? Json(*xpid) : Json(nullptr);
  xvfb["attached"] = attached_;
  s["xvfb"] = xvfb;
  auto part = [&](const std::shared_ptr<Child>& c, const std::optional<ProcessIdentity>& adopted, int port) {
    auto pid = pid_of(c, adopted);
    Json j = Json::object();
    j["alive"] = pid.has_value();
    j["port"] = port;
    j["pid"] = pid ? Json(*pid) : Json(nullptr);
    return j;
  };
  // The current ports are reported, which differ from the configured ones when a start had to move
  // to a free port.
  s["x11vnc"] = part(x11vnc_, attached_x11vnc_, x11vnc_port_);
  s["websockify"] = part(websockify_, attached_websockify_, novnc_port_);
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

class VNCManager::BusyCall {
 public:
  // Counts the calls inside start, stop and restart so that shutdown can wait for them to leave.
  // Calls nest: restart raises the count to 1, its stop takes it to 2 and back to 1, its start
  // does the same, and only the end of restart brings it to 0.
  explicit BusyCall(VNCManager& m) : m_(m) {
    std::lock_guard lk(m_.busy_mu_);
    ++m_.busy_;
  }
  ~BusyCall() {
    std::lock_guard lk(m_.busy_mu_);
    if (--m_.busy_ == 0) m_.busy_cv_.notify_all();
  }
  // A copy would lower the count a second time for one increment, and shutdown would stop waiting
  // too early.
  BusyCall(const BusyCall&) = delete;
  BusyCall& operator=(const BusyCall&) = delete;

 private:
  VNCManager& m_;
};

// A second caller waits on op_mu_ until the first start is done, and then gets the result for a
// desktop that is already running.
StartResult VNCManager::start() {
  BusyCall busy(*this);
  std::lock_guard lk(op_mu_);
  return start_locked();
}

// Call with op_mu_ held, as it ends whatever the start had brought up through stop_locked. The
// status is taken after that, so the caller sees the stopped state and not the half-built one.
StartResult VNCManager::fail_start(const std::string& message) {
  log_->error("Remote desktop did not start: {}", message);
  stop_locked();
  return StartResult{false, message, status()};
}

// The stage text goes to the log only; the caller still has to undo its own work when this returns
// true.
bool VNCManager::start_cancelled(const char* stage) {
  if (!closing_.load()) return false;
  log_->info("Remote desktop start given up {}: the service is shutting down", stage);
  return true;
}

// Needs op_mu_ held by the caller. Every failure after the first child has been tried goes through
// fail_start, so no early return leaves a part of the stack behind; the returns before that point
// have nothing to undo.
StartResult VNCManager::start_locked() {
  if (start_cancelled("before it began")) {
    return StartResult{false, "The service is shutting down", status()};
  }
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
  // websockify is not looked for here. If it is absent, the spawn in start_listener fails later
  // and the start is undone.
  for (const char* name : {"Xvfb", "x11vnc"})
    if (!host_.which(name)) missing.push_back(name);
  if (!missing.empty()) {
    // Installing changes the host: only the administrator's preparation does it.
    const std::string program = core::program_command();
    log_->error("Remote desktop programs missing: {}; nothing was installed. An administrator can install them "
                "with: {} --install-deps desktop (or {} --prepare-desktop for the whole desktop set-up)",
                vnc_quoted_list(missing), program, program);
    return StartResult{false, "Core dependencies missing: " + vnc_quoted_list(missing), status()};
  }
  // Comes before the first write_stack_record, as the new record takes the place of the one that
  // names the old processes.
  end_recorded_leftovers();
  {
    // A stack adopted earlier that went down is nothing of this start's.
    std::lock_guard lk(field_mu_);
    attached_ = false;
    attached_xvfb_.reset();
    attached_x11vnc_.reset();
    attached_websockify_.reset();
    display_ = options_.display;
    x11vnc_port_ = options_.x11vnc_port;
    novnc_port_ = options_.novnc_port;
  }
  setup_chinese_locale();
  // Children inherit resource limits, so the limit has to be raised before the first one is
  // spawned.
  raise_stack_limit();
  ensure_dev_shm();

  // A shutdown that begins meanwhile ends the start at the next stage,
  // and the clean-up ends what it had started.
  const char* const kCancelled = "The service is shutting down";
  // A shutdown makes start_xvfb return false too, so closing_ decides which reason the caller is
  // told.
  if (!start_xvfb()) return fail_start(closing_ ? kCancelled : "Xvfb startup failed");
  // Written after each stage and not once at the end, so that if the service dies halfway, the
  // next run can still find what had been started.
  write_stack_record();
  if (start_cancelled("after Xvfb")) return fail_start(kCancelled);
  // Has to precede the window manager, whose environment is fixed at the moment it is spawned.
  prepare_child_environment();
  // No result is taken here: the start goes on to the VNC server whatever comes of the window
  // manager.
  start_window_manager();
  write_stack_record();
  if (start_cancelled("after the window manager")) return fail_start(kCancelled);

  if (!start_x11vnc()) return fail_start(closing_ ? kCancelled : "x11vnc startup failed");
  write_stack_record();
  if (start_cancelled("after x11vnc")) return fail_start(kCancelled);
  // Finding no folder is not a failure; websockify then runs as a plain relay without serving
  // files.
  auto dir = find_novnc_dir();
  if (!start_websockify(dir)) return fail_start(closing_ ? kCancelled : "websockify startup failed");
  write_stack_record();
  if (start_cancelled("after websockify")) return fail_start(kCancelled);
  report_client_page(dir);
  const std::string display = this->display();
  {
    std::lock_guard lk(field_mu_);
    // Set only after all stages have passed, so a start that was given up never leaves the flag
    // on.
    running_ = true;
  }
  log_->info("VNC remote desktop fully ready (display={}, vnc_port={}, ws_port={})", display, x11vnc_port(),
             novnc_port());
  return StartResult{true, "Remote desktop ready (DISPLAY=" + display + ")", status()};
}

// Stores the client folder on every start but logs the choice only once per manager, so restarts
// do not repeat the message.
void VNCManager::report_client_page(const std::optional<fs::path>& dir) {
  {
    std::lock_guard lk(field_mu_);
    novnc_dir_ = dir;
    if (client_page_reported_) return;
    client_page_reported_ = true;
  }
  // What "/vnc/vnc.html" serves: a page of the client folder, else the
  // built-in page, which loads the library from the folder or the program's copy.
  std::error_code ec;
  if (dir && (fs::exists(*dir / "vnc.html", ec) || fs::exists(*dir / "vnc_lite.html", ec))) {
    log_->info("Remote-desktop page: the noVNC client page of {}", dir->string());
    return;
  }
  // The folder's own library comes first, and the copy in the program directory is used when there
  // is no folder or it lacks lib/rfb.js.
  fs::path lib = dir && fs::exists(*dir / "lib" / "rfb.js", ec) ? *dir / "lib" : host_.program_dir() / "data" / "novnc" / "lib";
  if (fs::exists(lib / "rfb.js", ec))
    log_->info("Remote-desktop page: the built-in client page at /vnc/vnc.html with the noVNC library of {}",
               lib.string());
  else
    log_->warn("Remote-desktop page: the built-in client page at /vnc/vnc.html, but the noVNC library it loads is "
               "missing from {} (make novnc fetches it)",
               lib.string());
}

// Raises the soft stack limit to 32 MiB and never lowers it. With a soft limit of 8 MiB and no
// hard limit the log shows 8192KB → 32768KB. A failure is only logged, so the start carries on
// with the old limit.
void VNCManager::raise_stack_limit() {
  constexpr rlim_t kWanted = 33554432;
  rlimit rl{};
  if (::getrlimit(RLIMIT_STACK, &rl) != 0) return;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= kWanted) return;
  rlim_t target = kWanted;
  // An unprivileged process may raise its soft limit only as far as the hard one, so a hard limit
  // of 16 MiB makes the target 16 MiB.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < target) target = rl.rlim_max;
  rlim_t old = rl.rlim_cur;
  rl.rlim_cur = target;
  if (::setrlimit(RLIMIT_STACK, &rl) == 0)
    log_->info("Stack size adjusted: {}KB → {}KB", old / 1024, target / 1024);
  else
    log_->debug("Stack size adjustment failed");
}

// Problems end in a log line and do not stop the start. The try block is needed because
// create_directories and status are called here in their throwing forms.
void VNCManager::ensure_dev_shm() {
  fs::path shm = host_.path("/dev/shm");
  try {
    std::error_code ec;
    if (!fs::exists(shm, ec)) {
      log_->info("/dev/shm does not exist, attempting to create...");
      fs::create_directories(shm);
      // The mode is set separately because directory creation is subject to the umask and does not
      // set the sticky bit, which keeps users from deleting each other's files.
      if (::chmod(shm.c_str(), 01777) == 0)
        log_->info("/dev/shm created successfully, permissions set to 1777");
      else
        log_->warn("/dev/shm chmod failed (proot environment may lack permissions): {}",
                   std::error_code(errno, std::generic_category()).message());
      return;
    }
    auto perms = fs::status(shm).permissions();
    // perms::all stands for the nine read, write and execute bits. A mode of 0755 is therefore
    // changed to 01777, while 0777 is left as it is.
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

// Fills variables that display_env hands to programs started later. G_SLICE makes GLib allocate
// through malloc, and the memory backend keeps GSettings changes out of any stored configuration.
// GSETTINGS_BACKEND and TZ are set only when the service's own environment lacks them.
void VNCManager::prepare_child_environment() {
  set_desktop_var("G_SLICE", "always-malloc");
  if (!host_.getenv("GSETTINGS_BACKEND")) set_desktop_var("GSETTINGS_BACKEND", "memory");
  if (!host_.getenv("TZ")) {
    // getprop belongs to Android. When it fails or prints nothing, /etc/timezone is tried, and if
    // that is empty too TZ stays unset.
    auto r = host_.run_in({"getprop", "persist.sys.timezone"}, 3s, base_env());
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
  // Draws characters by rejection sampling: bytes of 248 and above are thrown away and the rest
  // are reduced modulo 62. Byte 247 gives index 61, the character 9. Byte 248 would give index 0
  // again, so keeping it would make the first letters more likely than the others.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kCount = sizeof kAlphabet - 1;           // 62
  constexpr unsigned kLimit = 256 - 256 % kCount;             // 248: no bias from the modulo
  std::string out;
  // One round may yield too few characters because of the rejected bytes, so fresh random bytes
  // are drawn until the length is reached.
  while (out.size() < kVncPasswordLength) {
    unsigned char buf[16];
    platform::random_bytes(buf, sizeof buf);
    for (unsigned char b : buf)
      if (b < kLimit && out.size() < kVncPasswordLength) out += kAlphabet[b % kCount];
  }
  return out;
}

// Turns an exception from the write into false, on which start_x11vnc gives up before spawning the
// server. The newline added here is what vnc_password cuts off when it reads the file back.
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
  // An existing non-empty file is kept, so clients that already use its cookie stay valid over a
  // restart. An empty file holds no cookie and is replaced.
  if (fs::exists(file, ec) && fs::file_size(file, ec) > 0) return true;
  fs::create_directories(file.parent_path(), ec);
  std::random_device rd;
  std::string cookie(16, '\0');
  for (auto& c : cookie) c = static_cast<char>(rd() & 0xff);
  // Each field is a two-byte length, high byte first, followed by the data. The 18 characters of
  // the protocol name get the prefix 00 12 in hex, and the 16-byte cookie gets 00 10.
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
  // O_EXCL refuses a name that already exists, symbolic links included, so the data goes into a
  // new file with the mode given here. The unlink before it clears a leftover of an interrupted
  // run, which would otherwise block every later attempt.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, since a truncated entry could not be used. The close is
  // checked as well, because some file systems report write errors only then.
  const bool written = ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
  if (::close(fd) != 0 || !written) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename replaces the target in one step, so a reader sees either the old file or the
  // complete new one.
  fs::rename(tmp, file, ec);
  return !ec;
}

// ---- Xvfb ---------------------------------------------------------------------------------

bool VNCManager::start_xvfb() {
  const int wanted = x_display_number(options_.display).value_or(99);
  XServerLaunch launch;
  launch.preferred = wanted;
  launch.candidates = options_.free_candidates;
  launch.ready_limit = options_.ready_limit;
  launch.poll_every = options_.poll_every;
  // Lets a shutdown end the wait for the server instead of having to sit out ready_limit.
  launch.cancelled = [this] { return closing_.load(); };
  launch.env = base_env();
  const std::string res = resolution();
  const fs::path state = host_.state_dir();
  launch.prepare = [this, state](int n) {
    // A cookie instead of open access: only clients given the authority
    // file may talk to the display.
    fs::path cookie = state / ("Xauthority-" + std::to_string(n));
    if (write_xauthority(cookie, std::to_string(n))) return true;
    log_->error("Cannot write the X authority file {}", cookie.string());
    return false;
  };
  launch.argv = [this, res, state](int n) {
    // The server is told not to listen on TCP and to require the cookie from the authority file,
    // so clients come in through local sockets with that file. The resolution was copied above and
    // stays the same for each number tried.
    std::vector<std::string> cmd = {"Xvfb", ":" + std::to_string(n), "-screen", "0", res, "-auth",
                                    (state / ("Xauthority-" + std::to_string(n))).string(), "+extension", "GLX",
                                    "+extension", "RANDR", "+extension", "RENDER", "-nolisten", "tcp", "-dpi", "96"};
    log_->info("Starting Xvfb: {}", vnc_join(cmd, " "));
    return cmd;
  };
  XServerStart started;
  try {
    started = start_own_x_server(host_, launch);
  } catch (const std::system_error& e) {
    // ENOENT from the spawn means the program was not found, which deserves its own message.
    if (e.code().value() == ENOENT)
      log_->error("Xvfb not installed. Please run: sudo apt install xvfb");
    else
      log_->error("Xvfb startup exception: {}", e.what());
    return false;
  }
  if (!started.skipped.empty()) {
    std::vector<std::string> taken;
    for (int n : started.skipped) taken.push_back(":" + std::to_string(n));
    log_->info("Display(s) {} in use by other programs, left alone", vnc_join(taken, ", "));
  }
  if (!started.child) {
    log_->error("Xvfb startup failed: {}", started.error);
    return false;
  }
  const std::string display = ":" + std::to_string(started.number);
  {
    // From here display_env and the per-display paths refer to the display really used. If :99 is
    // held and the server comes up as number 100, display_ becomes :100 and the authority path
    // ends in Xauthority-100.
    std::lock_guard lk(field_mu_);
    xvfb_ = started.child;
    own_argv_["Xvfb"] = started.argv;
    display_ = display;
  }
  if (started.number != wanted)
    log_->warn("Display :{} is held by another program; the remote desktop uses {} instead", wanted, display);
  log_->info("Xvfb started (PID={}, display={})", started.child->pid(), display);
  return true;
}

// ---- servers on loopback ports ---------------------------------------------------------------

std::shared_ptr<Child> VNCManager::start_listener(const std::string& name, int wanted, int& port, int attempts,
                                                  const std::function<ChildSpec(int port)>& child_for) {
  auto pick_port = [&]() -> std::optional<int> {
    // Tries neighbouring ports upwards: wanted 5900 with 10 candidates covers 5900 to 5909. The
    // range is cut at 65535, the highest port number.
    for (int i = 0; i < options_.free_candidates; ++i) {
      int p = wanted + i;
      if (p > 65535) break;
      if (host_.port_free(p)) return p;
    }
    return std::nullopt;
  };
  // Each lost race also raises attempts, so it does not use up a regular try. With attempts at 1
  // there can be three extra spawns, four in all; after that an early exit ends the loop.
  int lost_races = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto chosen = pick_port();
    if (!chosen) {
      log_->error("{}: no free loopback port from {} to {}", name, wanted, wanted + options_.free_candidates - 1);
      return nullptr;
    }
    if (*chosen != wanted)
      log_->warn("Port {} is held by another program; {} uses port {} instead", wanted, name, *chosen);
    port = *chosen;
    // Built anew for each attempt, because the port is part of the command line and may have
    // changed.
    ChildSpec cs = child_for(port);
    log_->info("{}: {}", attempt == 0 ? "Starting " + name : name + " retry startup", vnc_join(cs.argv, " "));
    std::shared_ptr<Child> child;
    try {
      // A spawn that throws is not repeated: a program that is not installed would fail the same
      // way on the next port.
      child = host_.spawn(cs);
    } catch (const std::system_error& e) {
      if (e.code().value() == ENOENT)
        log_->error("{} not installed. Please run: {}", name,
                    name == "websockify" ? "pip install websockify" : "sudo apt install " + name);
      else
        log_->error("{} startup exception: {}", name, e.what());
      return nullptr;
    }
    // Started once this very process listens on the port; whatever else
    // answers there is someone else's.
    std::chrono::milliseconds waited{0};
    while (true) {
      // The exit is checked before the sockets, so a child that died is not waited for until the
      // limit.
      if (auto code = child->poll()) {
        log_->warn("{} exited at once (exit code {}): {}", name, *code,
                   platform::text::truncate(platform::text::sanitize_utf8(child->error_output()), 3000));
        // Another program took the port between the check and the bind: that
        // is no fault of this program, so it gets another free port.
        if (lost_races < 3 && !host_.port_free(port)) {
          ++lost_races;
          ++attempts;
          log_->warn("Port {} was taken by another program while {} started; trying the next free port", port, name);
        }
        break;
      }
      auto socks = host_.listening_sockets(child->pid());
      if (std::any_of(socks.begin(), socks.end(), [&](const ListeningSocket& s) { return s.port == port; })) {
        // All sockets of the process are checked, not just the one on the expected port. A single
        // one beyond loopback is enough to end the server, as the desktop would then be reachable
        // from other machines.
        for (const auto& s : socks) {
          if (is_loopback_address(s.address)) continue;
          log_->error("{} listens on {} port {} beyond loopback; ending it", name, s.address, s.port);
          std::vector<std::string> ignored;
          end_child(child, name, ignored);
          return nullptr;
        }
        log_->info("{} started (PID={}, port={})", name, child->pid(), port);
        return child;
      }
      // The temporary string lives until the end of the full expression, so the pointer stays
      // valid throughout the call.
      if (start_cancelled(("while " + name + " started").c_str())) {
        std::vector<std::string> ignored;
        end_child(child, name, ignored);
        return nullptr;
      }
      // waited adds up the sleeps alone, so the real time may be somewhat longer. With a limit of
      // 10 s and a step of 100 ms, the child gets 100 sleeps.
      if (waited >= options_.ready_limit) {
        log_->error("{} did not listen on port {} within {} s", name, port, options_.ready_limit.count() / 1000);
        std::vector<std::string> ignored;
        end_child(child, name, ignored);
        return nullptr;
      }
      host_.sleep(options_.poll_every);
      waited += options_.poll_every;
    }
  }
  // Reached when every attempt ended with the child exiting early. A timeout returns above without
  // another try.
  log_->error("{} did not come up on port {}", name, port);
  return nullptr;
}

bool VNCManager::start_x11vnc() {
  // Every program on the machine can reach the loopback port: a fresh
  // password for each start, read once by x11vnc from its private file. The
  // path is absolute: x11vnc gives prefixes such as "cmd:" a meaning.
  if (!write_vnc_password()) return false;
  std::error_code abs_ec;
  fs::path password_file = fs::absolute(vnc_password_file(), abs_ec);
  // If the absolute path cannot be worked out, the path is used as it is.
  if (abs_ec) password_file = vnc_password_file();
  Env env = base_env();
  for (auto& [k, v] : display_env()) env[k] = v;
  env["X11VNC_NO_UNIXPW"] = "1";
  const std::string display = this->display();
  int port = options_.x11vnc_port;
  // "-listen 127.0.0.1" covers IPv4 only, and "-noipv6" does not stop the
  // IPv6 listener that Debian's build opens on every address at port 5900
  // whatever "-rfbport" says; port -1 switches it off. The start checks what
  // the server really listens on.
  std::vector<std::string> argv;
  // The lambda runs once per attempt and overwrites argv, so own_argv_ gets the command line of
  // the attempt that succeeded, with its real port.
  auto child = start_listener("x11vnc", options_.x11vnc_port, port, 2, [&](int p) {
    argv = {"x11vnc", "-display",   display,   "-noshm",     "-forever",  "-shared",     "-passwdfile",
            password_file.string(), "-rfbport", std::to_string(p), "-listen", "127.0.0.1", "-noipv6",
            "-rfbportv6", "-1",     "-xkb",     "-noxdamage",      "-nowf",   "-deferupdate", "5",
            "-nobell"};
    return ChildSpec{argv, env, true, false, nullptr};
  });
  if (!child) return false;
  // The fields change only after the server is known to listen, so a failed start leaves no handle
  // behind.
  std::lock_guard lk(field_mu_);
  x11vnc_ = child;
  own_argv_["x11vnc"] = argv;
  x11vnc_port_ = port;
  return true;
}

// ---- websockify and the client files ------------------------------------------------------

std::optional<fs::path> VNCManager::find_novnc_dir() {
  std::vector<fs::path> candidates;
  for (const char* py : {"python3", "python"}) {
    if (!host_.which(py)) continue;
    auto r = host_.run_in({py, "-c", "import os, websockify; print(os.path.dirname(websockify.__file__))"}, 10s,
                          base_env());
    if (r.ok()) {
      fs::path nv = fs::path(std::string(platform::text::strip(r.out))) / "novnc";
      std::error_code ec;
      if (fs::exists(nv / "vnc.html", ec)) candidates.push_back(nv);
    }
    // Only the first interpreter found is asked; if it has no websockify module, the next name is
    // not tried.
    break;
  }
  std::error_code ec;
  if (fs::is_directory(host_.program_dir() / "data" / "novnc", ec)) candidates.push_back(host_.program_dir() / "data" / "novnc");
  for (const char* p : {"/usr/share/novnc", "/usr/local/share/novnc", "/opt/novnc"}) candidates.push_back(host_.path(p));
  for (const auto& c : candidates) {
    if (!fs::is_directory(c, ec)) continue;
    // Some packages keep the page one level down, so the two subfolders are looked at as well. The
    // returned path is the folder that contains the page, ready to be served as the web root.
    for (const fs::path& d : {c, c / "vnc_lite", c / "vnc"})
      if (fs::exists(d / "vnc.html", ec) || fs::exists(d / "vnc_lite.html", ec)) return d;
    if (fs::exists(c / "lib" / "rfb.js", ec)) return c;
  }
  return std::nullopt;
}

bool VNCManager::start_websockify(const std::optional<fs::path>& dir) {
  // The callback holds its own copy of the logger and not the manager, so it does not depend on
  // this object's lifetime.
  auto log = log_;
  auto on_line = [log](const std::string& raw) {
    std::string line = platform::text::sanitize_utf8(raw);
    if (line.empty()) return;
    // Only lines that mention a connection are passed on, in any letter case and at debug level;
    // the rest of the output is dropped.
    if (platform::text::lower(line).find("connecting") != std::string::npos)
      log->debug("websockify: {}", platform::text::truncate(line, 200));
  };
  // Read from the running state and not from the options, because x11vnc may have moved to another
  // port. This is why x11vnc has to be up first.
  const int vnc_port = x11vnc_port();
  int port = options_.novnc_port;
  // websockify has no Origin check of its own; the ExpectOrigin plugin refuses
  // every upgrade whose Origin is not the bridge's, so a web page open in a
  // local browser cannot reach the desktop through it. The VNC server listens
  // on IPv4 loopback only, so that is where the relay connects.
  std::vector<std::string> argv;
  auto child = start_listener("websockify", options_.novnc_port, port, 1, [&](int p) {
    std::vector<std::string> cmd = {"websockify", "127.0.0.1:" + std::to_string(p),
                                    "127.0.0.1:" + std::to_string(vnc_port), "--auth-plugin",
                                    "websockify.auth_plugins.ExpectOrigin", "--auth-source", kBridgeOrigin};
    if (dir) {
      cmd.push_back("--web");
      cmd.push_back(dir->string());
    }
    argv = cmd;
    return ChildSpec{cmd, base_env(), false, true, on_line};
  });
  if (!child) return false;
  std::lock_guard lk(field_mu_);
  websockify_ = child;
  own_argv_["websockify"] = argv;
  novnc_port_ = port;
  return true;
}

// ---- stop ----------------------------------------------------------------------------------

void VNCManager::end_child(std::shared_ptr<Child>& child, const std::string& name, std::vector<std::string>& warnings) {
  if (!child) return;
  auto c = child;
  // The caller's handle is cleared before anything can throw, so it is null afterwards on every
  // path. Callers that need the pid later must read it first.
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
  BusyCall busy(*this);
  std::lock_guard lk(op_mu_);
  return stop_locked();
}

// Call with op_mu_ held. Ends the stack in the reverse order of its start, so the display goes
// last, after the programs that use it. Calling it with nothing running is fine and also reports
// success; trouble on the way shows up only in the message.
Json VNCManager::stop_locked() {
  std::vector<std::string> warnings;
  std::shared_ptr<Child> ws, vnc, wm, xvfb;
  std::optional<std::string> wm_name;
  bool attached;
  std::optional<ProcessIdentity> attached_xvfb;
  std::string display;
  {
    std::lock_guard lk(field_mu_);
    // The handles are moved out under the lock and ended without it. Ending one can take seconds,
    // and status calls would otherwise block all that time.
    ws = std::move(websockify_);
    vnc = std::move(x11vnc_);
    wm = std::move(wm_);
    wm_name = std::move(wm_name_);
    wm_name_.reset();
    xvfb = std::move(xvfb_);
    attached = attached_;
    attached_xvfb = attached_xvfb_;
    display = display_;
  }
  // Both flags have to be worked out before end_child clears the handles.
  bool own_vnc = vnc != nullptr;
  bool own_stack = ws || vnc || wm || xvfb;
  end_child(ws, "websockify", warnings);
  end_child(vnc, "x11vnc", warnings);
  // The password dies with the own VNC server; an adopted one keeps its file.
  if (own_vnc) {
    std::error_code ec;
    fs::remove(vnc_password_file(), ec);
  }
  end_child(wm, "wm-" + wm_name.value_or(""), warnings);
  int xvfb_pid = xvfb ? xvfb->pid() : 0;
  end_child(xvfb, "Xvfb", warnings);
  // Uses the pid saved above to tell this server's files from another's. It runs before display_
  // is reset, as the paths depend on it.
  if (xvfb_pid) forget_own_display_files(xvfb_pid);
  if (own_stack) {
    std::error_code ec;
    fs::remove(stack_record_file(), ec);
  } else {
    // Started by an earlier run of this service (adopted, or not looked at
    // yet by this run, as after a crash): it is this service's stack like
    // one started here, and ends the same way. Only the processes its record
    // names and that are still the very programs started then are ended.
    if (attached)
      log_->info("Stopping the adopted remote desktop on {} (Xvfb PID={})", display,
                 attached_xvfb ? std::to_string(attached_xvfb->pid) : "unknown");
    end_recorded_leftovers();
  }
  {
    // Back to the configured display and ports, so the next start tries the wanted ones first even
    // if this stack had moved.
    std::lock_guard lk(field_mu_);
    running_ = false;
    attached_ = false;
    attached_xvfb_.reset();
    attached_x11vnc_.reset();
    attached_websockify_.reset();
    display_ = options_.display;
    x11vnc_port_ = options_.x11vnc_port;
    novnc_port_ = options_.novnc_port;
  }
  Json r = Json::object();
  r["success"] = true;
  r["message"] = warnings.empty() ? std::string("VNC remote desktop stopped")
                                  : "VNC stopped (some warnings: " + vnc_join(warnings, "; ") + ")";
  return r;
}

// Does not hold op_mu_ itself, because stop and start each take it. The BusyCall covers the gap
// between them, where no lock is held, so that shutdown does not finish while a start is still to
// come.
StartResult VNCManager::restart() {
  BusyCall busy(*this);
  stop();
  // The pause is skipped during a shutdown, as the start that follows will be refused anyway.
  if (!closing_) host_.sleep(1s);
  return start();
}

// Sets closing_ before asking for op_mu_; the other way round, it would have to wait for a start
// in flight to run to its end.
void VNCManager::shutdown() {
  closing_ = true;
  {
    // Waits for a start in flight, which gives up at its next step.
    std::lock_guard lk(op_mu_);
    bool running;
    {
      std::lock_guard fl(field_mu_);
      // Decides only whether a line is logged. stop_locked runs in either case, as an earlier
      // run's stack may be recorded without having been adopted.
      running = running_ || attached_ || xvfb_ || x11vnc_ || websockify_ || wm_;
    }
    if (running) log_->info("Stopping the remote desktop: the service is shutting down");
    stop_locked();
  }
  {
    // A restart between its stop and its start: that start is refused.
    std::unique_lock lk(busy_mu_);
    // op_mu_ has been released by now, and must be: a restart past its stop still needs that lock
    // to have its start refused, and busy_ would never reach 0 if it were held here.
    busy_cv_.wait(lk, [this] { return busy_ == 0; });
  }
  // A rotation's restart finds every start refused now.
  restarts_.join();
}

// Like the other async calls, it moves the blocking work to a worker thread. shared_from_this
// requires the manager to be owned by a shared_ptr and throws bad_weak_ptr otherwise.
platform::Task<void> VNCManager::shutdown_async() {
  auto keep = shared_from_this();  // alive while the worker runs
  // At once: a start in flight gives up even while the workers are busy.
  closing_ = true;
  VNCManager* self = this;
  co_await platform::offload([self] { self->shutdown(); });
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

// A shorter stop for the destructor: it skips op_mu_ and the reset of the fields, and waits at
// most 4 s per child. After a completed shutdown the handles are empty and it has nothing to do.
// An adopted stack is left alone together with its record.
void VNCManager::exit_cleanup() {
  std::vector<std::shared_ptr<Child>> children;
  {
    std::lock_guard lk(field_mu_);
    // The order matters twice: it ends the display last, and the indexes below rely on it, with 1
    // for x11vnc and 3 for Xvfb.
    for (auto* c : {&websockify_, &x11vnc_, &wm_, &xvfb_}) children.push_back(std::move(*c));
  }
  const bool own_vnc = children[1] != nullptr;
  const bool own_stack = std::any_of(children.begin(), children.end(), [](const auto& c) { return c != nullptr; });
  const int xvfb_pid = children[3] ? children[3]->pid() : 0;
  for (auto& c : children) {
    if (!c || c->poll()) continue;
    c->signal(SIGTERM);
    if (!c->wait_for(3s)) {
      c->signal(SIGKILL);
      c->wait_for(1s);
    }
  }
  std::error_code ec;
  if (own_vnc) fs::remove(vnc_password_file(), ec);
  if (own_stack) fs::remove(stack_record_file(), ec);
  if (xvfb_pid) forget_own_display_files(xvfb_pid);
}

// ---- process-wide instance ----------------------------------------------------------------

VncOptions vnc_options_from_environment(const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  VncOptions o;
  // The display is rebuilt from its parsed number, so display_ has the plain colon-and-number form
  // whatever else the variable contained.
  if (auto d = getenv("CORVANE_VNC_DISPLAY"); d && x_display_number(*d)) o.display = ":" + std::to_string(*x_display_number(*d));
  auto port = [&](const char* name, int& out) {
    auto v = getenv(name);
    if (!v) return;
    try {
      std::size_t used = 0;
      int p = std::stoi(*v, &used);
      // stoi stops at the first character that is not a digit, so used is compared with the
      // length: 5901x parses as 5901 with 4 of 5 characters used and is refused. 0 and 65536 are
      // out of range.
      if (used == v->size() && p > 0 && p < 65536) out = p;
    } catch (const std::exception&) {
      // Not a port number: the default stays.
    }
  };
  port("CORVANE_VNC_PORT", o.x11vnc_port);
  port("CORVANE_VNC_WS_PORT", o.novnc_port);
  if (auto v = getenv("CORVANE_VNC_RESTART_WAIT")) {
    try {
      std::size_t used = 0;
      const long seconds = std::stol(*v, &used);
      // Accepts whole seconds from 1 to 86400, which is one day. A value with a unit such as 90m
      // is refused, because the letter is not consumed.
      if (used == v->size() && seconds > 0 && seconds <= 86400) o.rotation_restart_wait = std::chrono::seconds(seconds);
    } catch (const std::exception&) {
      // Not a number of seconds: the default stays.
    }
  }
  return o;
}

std::shared_ptr<VNCManager> get_vnc_manager() {
  return platform::ProcessView<VNCManager>::required("remote desktop manager");
}

// Returns the variables a tool needs to reach the remote desktop, or an empty map when the user's
// own screen applies or no remote desktop is running.
Env tool_display_env() {
  // A desktop session's own screen is what its user sees and means.
  if (core::is_desktop()) return {};
  auto vnc = platform::ProcessView<VNCManager>::get();
  // is_running may adopt a stack of an earlier run here, so the display read next belongs to that
  // stack.
  if (!vnc || !vnc->is_running()) return {};
  Env all = vnc->display_env();
  Env out;
  // Only the two variables that select the display are passed on; session settings such as G_SLICE
  // or TZ stay out of the tools' environment.
  for (const char* key : {"DISPLAY", "XAUTHORITY"})
    if (auto it = all.find(key); it != all.end()) out[key] = it->second;
  return out;
}

}  // namespace corvane::desktop
