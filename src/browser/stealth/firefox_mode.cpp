// Firefox on the remote desktop: started as a plain child on the X display,
// worked with X input events (xdotool), whole-screen screenshots, the session
// store for titles and addresses, and a copy of the cookie database.

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <thread>
#include <ctime>
#include <map>

#include "browser/login_browser.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/firefox_files.hpp"
#include "browser/stealth/stealth_browser.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "tools/office/office_common.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;
using tools::SkillResult;

namespace {

std::shared_ptr<spdlog::logger> firefox_log() { return platform::get_logger("corvane.skills.browser_stealth"); }

// The display's variables for a program on it: those of the display the
// browser was given, else nothing (this process's own DISPLAY then serves).
std::map<std::string, std::string> firefox_env(const std::map<std::string, std::string>& display, bool launch) {
  std::map<std::string, std::string> env = display;
  auto unset = [](const char* k) {
    const char* v = std::getenv(k);
    return !v || !*v;
  };
  if (unset("G_SLICE")) env["G_SLICE"] = "always-malloc";
  if (unset("GSETTINGS_BACKEND")) env["GSETTINGS_BACKEND"] = "memory";
  if (launch) {
    std::string runtime = unset("XDG_RUNTIME_DIR") ? "/run/user/" + std::to_string(::getuid())
                                                   : std::string(std::getenv("XDG_RUNTIME_DIR"));
    std::error_code ec;
    fs::create_directories(runtime, ec);
    fs::permissions(runtime, fs::perms::owner_all, ec);
    env["XDG_RUNTIME_DIR"] = runtime;
  }
  return env;
}

platform::Task<platform::ProcessResult> firefox_capture(platform::CommandRunner& runner,
                                                       std::vector<std::string> argv,
                                                       std::map<std::string, std::string> display) {
  platform::ProcessOptions o;
  o.argv = std::move(argv);
  o.env = std::move(display);
  o.inherit_env = true;
  o.timeout = std::chrono::seconds(10);
  auto r = co_await runner.run(o);
  if (!r.ok())
    firefox_log()->warn("Screenshot try {} failed (exit {}): {}", o.argv[0], r.exit_code, r.err.substr(0, 200));
  co_return r;
}

std::string firefox_stamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

SkillResult firefox_ok(std::string message, Json data = Json()) {
  SkillResult r;
  r.message = std::move(message);
  r.data = std::move(data);
  return r;
}

std::string firefox_trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::string xdotool_key_combo(const std::string& text) {
  static const std::map<std::string, std::string> table = {
      {"enter", "Return"},   {"tab", "Tab"},        {"escape", "Escape"},   {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"}, {"del", "Delete"},  {"arrowup", "Up"},
      {"up", "Up"},          {"arrowdown", "Down"}, {"down", "Down"},       {"arrowleft", "Left"},
      {"left", "Left"},      {"arrowright", "Right"}, {"right", "Right"},   {"home", "Home"},
      {"end", "End"},        {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"space", "space"},
      {" ", "space"},        {"ctrl", "ctrl"},      {"shift", "shift"},     {"alt", "alt"},
      {"meta", "super"},     {"cmd", "super"},      {"command", "super"}};
  std::string t = firefox_trim(text), out;
  std::size_t start = 0;
  for (;;) {
    auto plus = t.find('+', start);
    std::string raw = t.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    std::string part = raw == " " ? raw : firefox_trim(raw);
    std::string l = part;
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string mapped = part;
    if (auto it = table.find(l); it != table.end())
      mapped = it->second;
    else if (l.size() >= 2 && l[0] == 'f' && l.find_first_not_of("0123456789", 1) == std::string::npos) {
      int n = std::stoi(l.substr(1));
      if (n >= 1 && n <= 12) mapped = "F" + std::to_string(n);
    }
    out += (out.empty() ? "" : "+") + mapped;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

void write_firefox_proxy_prefs(const std::string& folder, int proxy_port) {
  static const char* begin_mark = "// corvane: guard proxy begin";
  static const char* end_mark = "// corvane: guard proxy end";
  const fs::path file = fs::path(folder) / "user.js";
  std::string kept;
  if (auto old = platform::fs::read_file(file)) {
    bool inside = false;
    std::size_t start = 0;
    while (start < old->size()) {
      auto end = old->find('\n', start);
      std::string line = old->substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? old->size() : end + 1;
      if (line == begin_mark) inside = true;
      else if (line == end_mark) inside = false;
      else if (!inside) kept += line + "\n";
    }
  }
  const std::string port = std::to_string(proxy_port);
  std::string block = std::string(begin_mark) + "\n";
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"network.proxy.type", "1"},
           {"network.proxy.http", "\"127.0.0.1\""},
           {"network.proxy.http_port", port},
           {"network.proxy.ssl", "\"127.0.0.1\""},
           {"network.proxy.ssl_port", port},
           {"network.proxy.share_proxy_settings", "true"},
           {"network.proxy.socks", "\"\""},
           {"network.proxy.no_proxies_on", "\"\""},
           {"network.proxy.allow_hijacking_localhost", "true"},
           {"network.proxy.failover_direct", "false"},
           {"network.trr.mode", "5"},
           {"media.peerconnection.ice.proxy_only", "true"},
           {"network.dns.disablePrefetch", "true"},
           {"network.prefetch-next", "false"}})
    block += "user_pref(\"" + name + "\", " + value + ");\n";
  block += std::string(end_mark) + "\n";
  platform::fs::atomic_write(file, kept + block);
}

std::string StealthBrowser::firefox_profile_folder() const {
  if (!firefox_profile_dir_.empty()) return firefox_profile_dir_;
  if (custom_user_data_dir_) return *custom_user_data_dir_;
  try {
    return profiles().get_profile(profile_name).profile_dir.string();
  } catch (const std::exception&) {
    return {};
  }
}

platform::Task<SkillResult> StealthBrowser::start_firefox_in_vnc() {
  auto log = firefox_log();
  firefox_mode_ = true;
  std::optional<fs::path> exe;
  for (const char* name : {"firefox", "corvane-browser"}) {
    auto p = platform::find_executable(name);
    if (!p) continue;
    if (is_snap_wrapper(*p)) {
      log->info("Skip {} ({}): a snap package, which cannot run under proot", name, p->string());
      continue;
    }
    exe = p;
    break;
  }
  if (!exe)
    for (const char* fixed : {"/usr/bin/firefox", "/usr/local/bin/firefox", "/snap/bin/firefox"})
      if (::access(fixed, X_OK) == 0 && !is_snap_wrapper(fixed)) {
        exe = fs::path(fixed);
        break;
      }
  if (!exe)
    co_return SkillResult::failure(
        "No browser found: neither Chrome or Chromium nor Firefox is installed. Install Chromium (apt install "
        "chromium), or set the CHROME_PATH environment variable to a Chrome or Chromium program.");
  std::string error;
  try {
    std::string folder;
    if (custom_user_data_dir_) {
      folder = *custom_user_data_dir_;
    } else {
      auto profile = profiles().get_profile(profile_name);
      profile.ensure_dirs();
      folder = profile.profile_dir.string();
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) log->warn("Cannot create the Firefox profile folder {}: {}", folder, ec.message());
    firefox_profile_dir_ = folder;

    // A Firefox this service started on this profile still runs: taken over,
    // with its proxy served again. Any other Firefox (the desktop's own, the
    // user's) is none of ours, whatever its name.
    auto record = co_await platform::offload([&] { return records().find(folder); });
    if (record && record->kind == "firefox") {
      bool elsewhere = false;
      auto guard = co_await platform::offload([&] { return guard_for(*record, elsewhere); });
      if (guard || elsewhere) {
        log->info("Firefox of this profile already runs (PID {})", record->process.pid);
        use_guard(guard);
        browser_stamp_ = record->process;
        record_folder_ = folder;
        started_ = true;
        co_return firefox_ok("Firefox is already running on the remote desktop (profile: " + profile_name + ")",
                             Json{{"profile", profile_name}, {"mode", "firefox_vnc"}, {"reused", true}});
      }
      co_await platform::offload([&] { end_recorded(*record); });
    }
    // Every request of this Firefox goes to the guard proxy, loopback included.
    use_guard(std::make_shared<GuardProxy>(policy_source()));
    write_firefox_proxy_prefs(folder, guard_->port());
    std::vector<std::string> argv = {exe->string(), "--profile", folder, "--width", "960", "--height", "540",
                                     "--no-remote"};
    log->info("Starting Firefox: {} --profile {} --width 960 --height 540 --no-remote", exe->string(), folder);
    const pid_t pid = launcher().start(argv, firefox_env(display_env_, true));
    firefox_pid_ = pid;
    if (auto stamp = process_stamp(pid)) {
      records().save(BrowserRecord{"firefox", folder, *stamp, 0, guard_->port(), own_process_stamp()});
      browser_stamp_ = stamp;
      record_folder_ = folder;
    }
    co_await clock().sleep_for(std::chrono::seconds(3));
    if (launcher().has_exited(pid)) {
      firefox_pid_ = 0;
      const std::string code = std::to_string(launcher().exit_code(pid).value_or(-1));
      log->error("Firefox exited right after starting (exit code: {})", code);
      co_return SkillResult::failure("Firefox exited right after starting (exit code: " + code + ")");
    }
    started_ = true;
    co_return firefox_ok("Firefox started on the remote desktop (profile: " + profile_name + ")",
                         Json{{"profile", profile_name}, {"mode", "firefox_vnc"}, {"pid", pid}});
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return SkillResult::failure("Firefox Start failed: " + error);
}

void StealthBrowser::stop_own_firefox() {
  const int pid = firefox_pid_;
  firefox_pid_ = 0;
  if (pid > 0 && !launcher().has_exited(pid)) {
    launcher().terminate(pid);
    for (int i = 0; i < 50 && !launcher().has_exited(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!launcher().has_exited(pid)) platform::kill_process_group(pid, SIGKILL);
    firefox_log()->info("Firefox launched for profile {} ended (PID {})", profile_name, pid);
  } else if (pid <= 0 && browser_stamp_ && still_running(*browser_stamp_) && !record_folder_.empty()) {
    // Started by this service before (another instance or run), taken over since.
    end_recorded(BrowserRecord{"firefox", record_folder_, *browser_stamp_, 0, 0, {}});
  }
  drop_browser_state();
}

platform::Task<SkillResult> StealthBrowser::firefox_navigate(std::string url, double wait) {
  std::optional<fs::path> exe = platform::find_executable("firefox");
  if (!exe) exe = platform::find_executable("corvane-browser");
  if (!exe) co_return SkillResult::failure("Firefox Not found");
  std::string error;
  try {
    // A second Firefox on the profile hands the address to the running one
    // and ends. One that still runs could not hand it over (the running
    // Firefox does not answer it and it shows "already running, but is not
    // responding"): the page was never asked for, and it is ended.
    // The address is checked to be http(s)/about: by navigate, so it cannot read as an option.
    const pid_t pid =
        launcher().start({exe->string(), "--profile", firefox_profile_folder(), url}, firefox_env(display_env_, false));
    auto& clk = clock();
    const auto poll = std::chrono::milliseconds(100);
    const auto given_up = clk.steady_now() + settings_.handoff_wait;
    while (!launcher().has_exited(pid) && clk.steady_now() < given_up) co_await clk.sleep_for(poll);
    if (!launcher().has_exited(pid)) {
      launcher().terminate(pid);
      const auto killed = clk.steady_now() + std::chrono::seconds(5);
      while (!launcher().has_exited(pid) && clk.steady_now() < killed) co_await clk.sleep_for(poll);
      if (!launcher().has_exited(pid)) platform::kill_process_group(pid, SIGKILL);
      firefox_log()->warn("The running Firefox of profile {} did not take the address {}; the hand-off (PID {}) was ended",
                          profile_name, url, pid);
      co_return SkillResult::failure(
          "Firefox on the remote desktop did not open " + url +
          ": the running Firefox could not be handed the address, so the page was not opened. Open the address in "
          "that Firefox by hand (on the remote desktop, /vnc/vnc.html), or install Chromium, which the browser then "
          "uses instead.");
    }
    const int code = launcher().exit_code(pid).value_or(0);
    if (code != 0)
      co_return SkillResult::failure("Firefox Open URL Failed (exit code: " + std::to_string(code) + "): " + url);
    firefox_log()->info("URL handed to the running Firefox: {}", url);
    co_await pause(wait);
    co_return firefox_ok("Firefox Opened: " + url, Json{{"url", url}});
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return SkillResult::failure("Firefox Navigation failed: " + error);
}

std::optional<std::string> StealthBrowser::firefox_window() {
  platform::ProcessOptions o;
  o.argv = {"xdotool", "search", "--onlyvisible", "--class", "firefox"};
  o.env = display_env_;
  o.inherit_env = true;
  o.timeout = std::chrono::seconds(5);
  auto r = commands().run_sync(o);
  std::string id = firefox_trim(r.out.substr(0, r.out.find('\n')));
  if (!r.ok() || id.empty()) return std::nullopt;
  platform::ProcessOptions act = o;
  act.argv = {"xdotool", "windowactivate", "--sync", id};
  commands().run_sync(act);
  return id;
}

platform::Task<SkillResult> StealthBrowser::firefox_click(std::string selector, double wait) {
  std::string error;
  try {
    auto id = co_await platform::offload([this] { return firefox_window(); });
    if (!id)
      co_return SkillResult::failure(
          "Firefox on the remote desktop: no Firefox window found, so nothing was clicked. Check on the remote "
          "desktop that Firefox is open.");
    platform::ProcessOptions o;
    o.argv = {"xdotool", "click", "--window", *id, "1"};
    o.env = display_env_;
    o.inherit_env = true;
    o.timeout = std::chrono::seconds(5);
    co_await commands().run(o);
    co_await pause(wait);
    co_return firefox_ok("Firefox on the remote desktop: clicked in the Firefox window (selector=" + selector +
                         "). Clicks there are imprecise; the user may have to act by hand.");
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return SkillResult::failure("Click in Firefox on the remote desktop failed: " + error + ". The user can act by hand on the remote desktop.");
}

platform::Task<SkillResult> StealthBrowser::firefox_fill(std::string, std::string value, bool clear, double wait) {
  std::string error;
  try {
    auto id = co_await platform::offload([this] { return firefox_window(); });
    if (!id) co_return SkillResult::failure("Firefox on the remote desktop: no Firefox window found. Check on the remote desktop that Firefox is open.");
    platform::ProcessOptions o;
    o.env = display_env_;
    o.inherit_env = true;
    if (clear) {
      o.argv = {"xdotool", "key", "--window", *id, "ctrl+a"};
      o.timeout = std::chrono::seconds(3);
      co_await commands().run(o);
      co_await pause(0.2);
    }
    // "--" ends xdotool's options, so a value beginning with "-" is typed as text.
    o.argv = {"xdotool", "type", "--window", *id, "--delay", "50", "--", value};
    o.timeout = std::chrono::seconds(15);
    co_await commands().run(o);
    co_await pause(wait);
    co_return firefox_ok(
        "Firefox on the remote desktop: the text was typed into Firefox. It lands in the field that has the focus "
        "(click the field first).");
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return SkillResult::failure("Firefox+VNC Input failed: " + error);
}

platform::Task<SkillResult> StealthBrowser::firefox_press_key(std::string key, std::string, double wait) {
  std::string error;
  try {
    auto id = co_await platform::offload([this] { return firefox_window(); });
    if (!id) co_return SkillResult::failure("Firefox on the remote desktop: no Firefox window found. Check on the remote desktop that Firefox is open.");
    platform::ProcessOptions o;
    o.argv = {"xdotool", "key", "--window", *id, "--", xdotool_key_combo(key)};
    o.env = display_env_;
    o.inherit_env = true;
    o.timeout = std::chrono::seconds(5);
    co_await commands().run(o);
    co_await pause(wait);
    co_return firefox_ok("Firefox+VNC: Key pressed: " + key);
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return SkillResult::failure("Firefox+VNC Key press failed: " + error);
}

platform::Task<SkillResult> StealthBrowser::firefox_screenshot(
    std::shared_ptr<const tools::office::OutputPlace> place) {
  auto log = firefox_log();
  std::string error;
  try {
    fs::path path = place ? place->path : fs::path();
    if (!place) {
      auto dir = screenshots_dir();
      fs::create_directories(dir);
      dir = fs::weakly_canonical(dir);  // the writer wants the path with links resolved
      const std::string buf = firefox_stamp(clock().now());
      path = dir / (std::string("firefox_") + buf + ".png");
      for (int n = 1; fs::exists(path); ++n) path = dir / (std::string("firefox_") + buf + "_" + std::to_string(n) + ".png");
    }
    // The display the browser was given; none known: this process's own.
    const std::map<std::string, std::string> display = display_env_;
    std::vector<std::string> on_display;
    if (auto it = display.find("DISPLAY"); it != display.end()) on_display = {"-display", it->second};
    auto with = [](std::vector<std::string> head, const std::vector<std::string>& middle,
                   std::vector<std::string> tail) {
      head.insert(head.end(), middle.begin(), middle.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    auto& runner = commands();
    std::error_code ec;
    std::vector<std::string> tried;
    // The capture programs write into a private folder of the service; the
    // picture then goes to the judged path without following a link there.
    platform::fs::PrivateTempFile shot("", "shot.png", "corvane-shot-");
    const fs::path capture = shot.path();
    fs::remove(capture, ec);
    const std::string xwd = (shot.folder() / "shot.xwd").string();
    auto deliver = [&capture, &path, &place]() -> bool {
      auto png = platform::fs::read_file(capture);
      if (!png || png->empty()) return false;
      if (place) {
        place->save_bytes(*png);
      } else {
        platform::fs::write_file_in_place(path, *png);
      }
      return true;
    };
    const bool has_import = platform::find_executable("import").has_value();
    const bool has_scrot = platform::find_executable("scrot").has_value();
    const bool has_xwd = platform::find_executable("xwd").has_value();
    const bool has_convert = platform::find_executable("convert").has_value();
    const bool has_xdotool = platform::find_executable("xdotool").has_value();
    const bool has_ffmpeg = platform::find_executable("ffmpeg").has_value();
    Json saved_data = Json{{"path", path.string()}};
    if (has_import) {
      tried.push_back("import");
      std::vector<std::string> argv = with({"import", "-window", "root"}, on_display, {capture.string()});
      auto r = co_await firefox_capture(runner, argv, display);
      if (r.ok() && deliver()) co_return firefox_ok("Firefox+VNC screenshot saved", saved_data);
    }
    if (has_scrot) {
      tried.push_back("scrot");
      std::vector<std::string> argv{"scrot", capture.string()};
      auto r = co_await firefox_capture(runner, argv, display);
      if (r.ok() && deliver()) co_return firefox_ok("Firefox+VNC screenshot saved (scrot)", saved_data);
    }
    std::vector<std::string> xwd_argv = with({"xwd", "-root"}, on_display, {"-out", xwd});
    if (has_xwd && has_convert) {
      tried.push_back("xwd+convert");
      auto r = co_await firefox_capture(runner, xwd_argv, display);
      if (r.ok()) {
        std::vector<std::string> argv{"convert", xwd, capture.string()};
        co_await firefox_capture(runner, argv, display);
      }
      fs::remove(xwd, ec);
      if (deliver()) co_return firefox_ok("Firefox+VNC screenshot saved", saved_data);
    }
    if (has_xdotool && has_ffmpeg) {
      tried.push_back("xdotool+ffmpeg");
      auto r = co_await firefox_capture(runner, xwd_argv, display);
      bool ok = false;
      if (r.ok() && fs::exists(xwd, ec)) {
        std::vector<std::string> argv{"ffmpeg", "-y", "-i", xwd, capture.string()};
        auto f = co_await firefox_capture(runner, argv, display);
        ok = f.ok();
      }
      fs::remove(xwd, ec);
      if (ok && deliver()) co_return firefox_ok("Firefox+VNC screenshot saved", saved_data);
    }
    std::string list;
    for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
    if (list.empty()) list = "no";
    co_return SkillResult::failure("Screenshot of Firefox on the remote desktop failed (tried: " + list +
                                   ") - it needs ImageMagick's import, scrot, or xwd with convert");
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return SkillResult::failure("Firefox+VNC screenshot failed: " + error);
}

platform::Task<SessionStoreInfo> StealthBrowser::firefox_read_sessionstore(double max_wait) {
  const char* home = std::getenv("HOME");
  auto folders = sessionstore_folders(firefox_profile_folder(), home ? fs::path(home) : fs::path("/"));
  auto files = sessionstore_candidates(folders);
  auto& clk = clock();
  const auto deadline = clk.steady_now() + std::chrono::milliseconds(static_cast<long long>(max_wait * 1000));
  std::error_code ec;
  for (;;) {
    bool any = std::any_of(files.begin(), files.end(), [&](const fs::path& p) { return fs::exists(p, ec); });
    if (any) break;
    if (clk.steady_now() >= deadline) {
      std::string names;
      for (const auto& f : folders) {
        std::string s = f.string();
        if (home && s.rfind(home, 0) == 0) s = "~" + s.substr(std::string(home).size());
        names += (names.empty() ? "" : ", ") + s;
      }
      firefox_log()->warn("No Firefox session store found in {} folder(s): {}", folders.size(), names);
      co_return SessionStoreInfo{};
    }
    co_await clk.sleep_for(std::chrono::milliseconds(500));
  }
  auto info = read_sessionstore_files(files);
  co_return info ? *info : SessionStoreInfo{};
}

platform::Task<SkillResult> StealthBrowser::firefox_get_content() {
  auto log = firefox_log();
  SkillResult shot = co_await firefox_screenshot(nullptr);
  std::string shot_path;
  if (shot.success && shot.data.is_object()) shot_path = shot.data.value("path", "");
  if (shot.success)
    log->info("Firefox page screenshot: {}", shot_path);
  else
    log->warn("Firefox page screenshot failed: {}", shot.error);
  SessionStoreInfo info = co_await firefox_read_sessionstore(5.0);
  std::vector<std::string> lines;
  if (!info.title.empty()) lines.push_back("title: " + info.title);
  if (!info.url.empty()) lines.push_back("URL: " + info.url);
  if (!info.tabs.empty()) {
    lines.push_back("Tagpage:");
    for (std::size_t i = 0; i < info.tabs.size() && i < 10; ++i) {
      std::string t = info.tabs[i].value("title", ""), u = info.tabs[i].value("url", "");
      lines.push_back("  [" + std::to_string(i + 1) + "] " + (t.empty() ? "?" : t) + " - " + (u.empty() ? "?" : u));
    }
  }
  if (!shot_path.empty()) lines.push_back("Screenshot: " + shot_path);
  std::string output;
  for (const auto& l : lines) output += (output.empty() ? "" : "\n") + l;
  if (output.empty()) {
    output = "Cannot read the page of Firefox on the remote desktop";
    if (!shot.success) output += " (Screenshot failed: " + shot.error + ")";
    if (info.url.empty()) output += " (no URL in its session store)";
    log->error("{}", output);
  }
  SkillResult r;
  r.message = "Firefox on the remote desktop, page: " + (!info.title.empty() ? info.title : !info.url.empty() ? info.url : "Unknown");
  r.data = Json{{"url", info.url},
                {"title", info.title},
                {"tabs", info.tabs},
                {"screenshot_path", shot_path},
                {"mode", "firefox_vnc"},
                {"note",
                 "The text of a page in Firefox on the remote desktop cannot be read directly; a screenshot and the "
                 "page's details are given instead. Read the screenshot, or use web-search/web-read for the text."}};
  if (!shot_path.empty()) r.files = {shot_path};
  r.output = output;
  co_return r;
}

platform::Task<SkillResult> StealthBrowser::firefox_get_cookies() {
  const fs::path db = fs::path(firefox_profile_folder()) / "cookies.sqlite";
  std::error_code ec;
  if (!fs::exists(db, ec)) co_return firefox_ok("Firefox Profile no cookies in.sqlite", Json{{"cookies", Json::array()}});
  std::string error;
  try {
    Json cookies = co_await platform::offload([&] { return read_firefox_cookies(db); });
    const auto n = cookies.size();
    co_return firefox_ok("Readto " + std::to_string(n) + " cookie(s)", Json{{"cookies", cookies}});
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return SkillResult::failure("Firefox Read Cookie Failed: " + error);
}

platform::Task<SkillResult> StealthBrowser::firefox_clear_cookies() {
  try {
    const fs::path db = fs::path(firefox_profile_folder()) / "cookies.sqlite";
    if (fs::exists(db)) {
      fs::remove(db);
      firefox_log()->info("Deleted {}", db.string());
    }
    co_return firefox_ok("Firefox cookies cleared");
  } catch (const std::exception& e) {
    co_return SkillResult::failure(std::string("Firefox Clear Cookie Failed: ") + e.what());
  }
}

}  // namespace corvane::browser
