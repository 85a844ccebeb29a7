#pragma once
// The remote desktop of a headless host: a virtual X display (Xvfb), a window
// manager on it, a VNC server (x11vnc) sharing it on loopback, and a
// WebSocket relay (websockify) the admin server's bridge talks to.
//
// The machine may run other programs' X servers and VNC servers (another
// instance, another user). The manager ends, adopts or cleans up only what
// it started itself: its children are recorded by process id and start time
// in a file of its state folder, where a later run of the program finds them
// and adopts the stack (or ends what is left of it). A display or port held
// by anyone else is left alone and the next free one is taken; the log and
// the status name what is used. A start succeeds only when its own programs
// answer: the X server holds its display's lock, and x11vnc and websockify
// listen on their ports (on loopback only).
//
// The children get a small environment (search path, home, user, locale,
// display), never the service's own: the API token and provider keys in it
// would be readable through /proc by every program of the user.
//
// Other programs on the machine can reach both loopback ports, so the VNC
// server asks for a password made at each start (kept in a 0600 file of the
// state folder, where an adopting manager finds it), and websockify accepts
// only the bridge's Origin: a page in a local browser cannot open it.
//
// Files of the desktop session (the window manager's settings, X resources,
// GTK settings of the programs started on the desktop) live in the state
// folder, not in the user's home.
//
// Threading: start, stop, restart, rotation, resizing and capture block (child
// programs, waits of seconds); callers on the event loop use the *_async forms,
// which run them on the worker pool. They serialise on the start/stop lock;
// is_running and status take only the short field lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <functional>
#include <utility>
#include <vector>

#include "agents/remote_desktop.hpp"
#include "desktop/host.hpp"
#include "platform/thread_group.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace spdlog {
class logger;
}

namespace corvane::platform {
struct ProcessResult;
}

namespace corvane::desktop {

inline constexpr const char* kDefaultDisplay = ":99";
inline constexpr const char* kDefaultResolution = "720x1280x24";
inline constexpr int kDefaultVncPort = 5900;
inline constexpr int kDefaultWsPort = 6080;
inline constexpr const char* kNovncPath = "/vnc/vnc.html?autoconnect=true&resize=remote";
// The Origin the admin server's bridge presents to websockify, the only one
// websockify accepts. Browsers send a scheme://host origin or "null", never
// this, so no web page can open the relay directly.
inline constexpr const char* kBridgeOrigin = "corvane-vnc-bridge";
// Length of the VNC password (the protocol uses the first 8 characters).
inline constexpr std::size_t kVncPasswordLength = 8;

struct VncOptions {
  // The display and ports wanted; when another program holds one, the next
  // free one is used instead.
  std::string display = kDefaultDisplay;
  std::string resolution = kDefaultResolution;
  int x11vnc_port = kDefaultVncPort;
  int novnc_port = kDefaultWsPort;
  // How many displays and ports from the wanted ones on are tried.
  int free_candidates = 64;
  // Hosts of the package archives (sources repair) and of the browser download.
  std::string ubuntu_archive_host = "archive.ubuntu.com";
  std::string ubuntu_ports_host = "ports.ubuntu.com";
  std::string firefox_download_host = "download.mozilla.org";
  // How long the rotation restart is waited for. The restart goes on past
  // it; the answer then says it timed out.
  std::chrono::milliseconds rotation_restart_wait{30000};
  // Guards only: how long a started program is waited for (it counts as
  // started as soon as it answers; it fails as soon as it exits).
  std::chrono::milliseconds ready_limit{60000};
  std::chrono::milliseconds poll_every{100};
};

struct StartResult {
  bool success = false;
  std::string message;
  Json status;
  Json to_json() const;
};

// Outcome of ensure_dependencies(): whether the desktop can run, and a short report.
struct DependencyResult {
  bool ok = false;
  std::string message;
  bool operator==(const DependencyResult&) const = default;
};

class VNCManager : public agents::VNCManager, public std::enable_shared_from_this<VNCManager> {
 public:
  VNCManager(DesktopHost& host, VncOptions options = VncOptions());
  ~VNCManager() override;
  VNCManager(const VNCManager&) = delete;
  VNCManager& operator=(const VNCManager&) = delete;

  // ---- lifecycle
  bool is_running() const override;
  StartResult start();
  // {success, message}. Ends the own stack, or the one an earlier run of
  // this service started (adopted or not, as after a crash).
  Json stop();
  StartResult restart();
  platform::Task<StartResult> start_async();
  platform::Task<Json> stop_async();
  platform::Task<StartResult> restart_async();
  // The service's end: a start or restart in flight gives up at its next
  // step (ending what it had started), the running stack is stopped (one an
  // earlier run started too, adopted or not), and every later start is
  // refused. Waits for all of it.
  void shutdown();
  platform::Task<void> shutdown_async();
  bool shutting_down() const { return closing_.load(); }
  Json status() const;
  std::optional<std::string> get_novnc_url(const std::string& base_url = "") const;
  // Variables every program shown on the desktop gets (DISPLAY, XAUTHORITY,
  // the desktop's locale and GLib settings).
  Env display_env() const;
  std::optional<std::filesystem::path> novnc_web_dir() const;
  // The display, VNC port and WebSocket port in use (or wanted, while stopped).
  std::string display() const;
  std::string resolution() const;
  std::string rotation() const;
  int x11vnc_port() const;
  int novnc_port() const;
  DesktopHost& host() const { return host_; }
  // The X authority file that admits clients to the display.
  std::filesystem::path xauthority_file() const;
  // The 0600 file holding the VNC password of the running x11vnc (one line).
  std::filesystem::path vnc_password_file() const;
  // The password of the running stack, own or adopted; nothing when the file
  // is missing or empty. Reads a file: callers on the event loop offload it.
  std::optional<std::string> vnc_password() const;

  // ---- rotation, resizing, capture
  Json rotate_display(const std::string& direction = "toggle");
  Json resize_display(int width, int height);
  // Path of a PNG capture, or nothing.
  std::optional<std::filesystem::path> take_screenshot(std::optional<std::filesystem::path> output_path = std::nullopt);

  // ---- host preparation (explicit administrator action: corvane --prepare-desktop)
  // Installs what the desktop needs (core programs, websockify, desktop
  // packages, a browser, the Chinese locale) and reports each step:
  // {success, message, missing, steps: [{step, result}]}. start() never
  // installs anything.
  Json prepare_host();
  DependencyResult ensure_dependencies();
  void install_core_deps(const std::vector<std::string>& missing);
  void install_websockify_quick();
  void install_packages_one_by_one(const std::vector<std::string>& sudo, const std::vector<std::string>& packages);
  void fix_dpkg_interrupted(const std::vector<std::string>& sudo);
  void fix_apt_sources(const std::vector<std::string>& sudo);

  // ---- browser and locale on the desktop
  void install_browser_background();
  static bool is_snap_wrapper(const std::filesystem::path& binary_path);
  std::optional<std::filesystem::path> install_firefox_proot(const std::vector<std::string>& sudo,
                                                             const std::string& arch = "arm64");
  void create_browser_wrapper(const std::filesystem::path& browser_binary);
  // Sets the locale variables of the desktop's programs; with `generate`
  // (host preparation only) generates the locale first when it is missing.
  void setup_chinese_locale(bool generate = false);
  static std::string browser_wrapper_script(const std::string& browser_binary);

  // ---- window manager and theme
  // Starts one on this display unless one already manages it; a window
  // manager of another display does not count.
  void start_window_manager();
  // Where the desktop session's files live: icewm's folder (ICEWM_PRIVCFG),
  // the X resources, and the XDG folders of the programs on the desktop.
  std::filesystem::path icewm_dir() const;
  std::filesystem::path xresources_file() const;
  std::filesystem::path session_xdg_dir(const std::string& kind) const;  // "config", "cache", "data"
  // The environment of the window manager and everything started from it.
  Env session_env() const;
  // The environment every child starts from: the search path, home, user and
  // locale of this process, nothing else.
  Env base_env() const;
  // Runs a short tool of the desktop (xrandr, xrdb, capture programs) with
  // the small environment and the display's variables (plus `extra`).
  platform::ProcessResult run_tool(std::vector<std::string> argv, std::chrono::milliseconds limit, Env extra = {});
  // The file naming this service's running stack (state folder).
  std::filesystem::path stack_record_file() const;
  void configure_icewm_theme();
  std::optional<std::string> wm_name() const;
  std::optional<std::filesystem::path> find_toolbar_icon(const std::vector<std::string>& names,
                                                         std::optional<std::vector<std::string>> sizes = std::nullopt) const;
  static std::string icewm_theme_text();
  static std::string icewm_preferences_text(const std::optional<std::string>& theme);
  static std::string icewm_winoptions_text();
  static std::string xresources_text();
  static std::string gtk_settings_text(int version);
  static std::string icewm_startup_script();
  std::string icewm_menu_text() const;
  std::string icewm_toolbar_text() const;

 private:
  struct StackRecord;
  struct RecordedProcess;
  // Whether the recorded process is still the very program this service
  // started: same id, start time and arguments, and (for the X and VNC
  // servers) started on files of this state folder.
  bool is_own_recorded(const std::string& role, const RecordedProcess& p) const;
  bool adoption_probe();
  // The size of an adopted stack's display ("WxHxD"): what the display
  // reports, else what its X server was started with, else nothing.
  std::optional<std::string> adopted_resolution(const StackRecord& record, int number);
  bool check_running();
  StartResult start_locked();
  Json stop_locked();
  StartResult fail_start(const std::string& message);
  void ensure_dev_shm();
  void raise_stack_limit();
  void prepare_child_environment();
  bool start_xvfb();
  bool write_vnc_password();
  bool start_x11vnc();
  bool start_websockify(const std::optional<std::filesystem::path>& dir);
  // Starts a server that must listen on a loopback port of its own; the
  // port is the wanted one or the next free one. A program that ends at once
  // is started again, up to `attempts` starts in all.
  std::shared_ptr<Child> start_listener(const std::string& name, int wanted, int& port, int attempts,
                                        const std::function<ChildSpec(int port)>& child_for);
  std::optional<std::filesystem::path> find_novnc_dir();
  void report_client_page(const std::optional<std::filesystem::path>& dir);
  void end_child(std::shared_ptr<Child>& child, const std::string& name, std::vector<std::string>& warnings);
  // Ends the processes the record names that are still this service's own
  // (an earlier run's stack, adopted or left over), then forgets the record.
  void end_recorded_leftovers();
  // True once shutdown() began; logs that the start gives up.
  bool start_cancelled(const char* stage);
  void write_stack_record();
  std::optional<StackRecord> read_stack_record() const;
  void forget_own_display_files(int xvfb_pid);
  void exit_cleanup();
  bool change_framebuffer(int w, int h);
  void nudge_window_manager();
  int display_number() const;
  std::filesystem::path x_socket() const;
  std::filesystem::path x_lock() const;
  void set_desktop_var(const std::string& key, const std::string& value);

  DesktopHost& host_;
  VncOptions options_;
  std::shared_ptr<spdlog::logger> log_;

  std::mutex op_mu_;             // start/stop lock
  std::atomic<bool> closing_{false};  // set by shutdown(): starts give up
  // A rotation under way, its restart of the stack included (which may
  // outlive the call that asked for it).
  std::atomic<bool> rotating_{false};
  // Calls of start, stop and restart under way; shutdown() waits for them
  // (a restart's start may follow after its stop released the lock).
  std::mutex busy_mu_;
  std::condition_variable busy_cv_;
  int busy_ = 0;
  class BusyCall;
  mutable std::mutex field_mu_;  // short lock of the fields below
  std::string display_;
  int x11vnc_port_;
  int novnc_port_;
  std::string resolution_;
  std::string rotation_ = "normal";
  std::optional<bool> xrandr_ok_;
  std::shared_ptr<Child> xvfb_, x11vnc_, websockify_, wm_;
  std::optional<std::string> wm_name_;
  bool running_ = false;
  bool attached_ = false;
  // The adopted stack's programs (started by an earlier run of this service).
  std::optional<ProcessIdentity> attached_xvfb_, attached_x11vnc_, attached_websockify_;
  std::map<std::string, std::vector<std::string>> own_argv_;  // role -> command of the own children
  std::optional<std::filesystem::path> novnc_dir_;
  bool client_page_reported_ = false;
  Env desktop_vars_;  // locale, GLib and time-zone settings of the desktop's programs
  // Restarts that outlived their caller's wait; joined before the manager goes.
  platform::ThreadGroup restarts_{"vnc_manager"};
};

// The manager the program's owner installed (see desktop_owner.hpp); throws
// std::logic_error when none is.
std::shared_ptr<VNCManager> get_vnc_manager();
// The display the desktop's tools (screenshot, window list and focus, key
// input) work on, as DISPLAY and XAUTHORITY to lay over this process's
// environment: the installed remote desktop's while it runs on a host with no
// desktop session of its own (wherever it was started from, and whichever
// display it took); otherwise nothing, and the tools use this process's
// DISPLAY. Blocking: it looks at the desktop's processes.
Env tool_display_env();
// The wanted display and ports: the defaults, or CORVANE_VNC_DISPLAY,
// CORVANE_VNC_PORT and CORVANE_VNC_WS_PORT when set to valid values; how long
// a rotation waits for the restart of the stack: 30 s, or
// CORVANE_VNC_RESTART_WAIT seconds (1 to 86400).
VncOptions vnc_options_from_environment(const std::function<std::optional<std::string>(const std::string&)>& getenv);
// A fresh VNC password: kVncPasswordLength letters and digits from the system
// random source (throws platform::RandomSourceError when it fails).
std::string make_vnc_password();
// Writes an X authority file with one wildcard MIT-MAGIC-COOKIE-1 entry for
// the display number (mode 0600); keeps an existing one. False on failure.
bool write_xauthority(const std::filesystem::path& file, const std::string& display_number);

}  // namespace corvane::desktop
