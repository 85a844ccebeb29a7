// Host package preparation, the desktop browser and the desktop locale. The
// package steps change the host and therefore run only on an explicit
// administrator request (prepare_host, reached through corvane --prepare-desktop).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "desktop/vnc_manager.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

namespace {

// Takes the first list by value and extends that copy, so the caller's list is unchanged. Mostly
// used to put the elevation words before a command; an empty prefix simply leaves the command as
// it is.
std::vector<std::string> prep_concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Prefers stderr and falls back to stdout when stderr is empty. Only the last 300 characters are
// kept, as the deciding message tends to come at the end: for 1000 characters the slice starts at
// 700.
std::string prep_error_text(const platform::ProcessResult& r) {
  const std::string& src = r.err.empty() ? r.out : r.err;
  std::string s = platform::text::sanitize_utf8(src);
  std::size_t n = platform::text::length(s);
  return n > 300 ? platform::text::slice(s, n - 300) : s;
}

// Like prep_error_text, but for a single given text and with the caller's limit. Shorter text is
// returned whole.
std::string prep_tail(const std::string& text, std::size_t count) {
  std::string s = platform::text::sanitize_utf8(text);
  std::size_t n = platform::text::length(s);
  return n > count ? platform::text::slice(s, n - count) : s;
}

// An error during the check, such as a directory that may not be searched, counts as absent
// instead of throwing.
bool prep_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// ---- packages ------------------------------------------------------------------------------

void VNCManager::install_core_deps(const std::vector<std::string>& missing) {
  // Repairs dpkg, refreshes the package index and installs in one command, with at most one retry.
  // Nothing is returned: prepare_host looks the programs up again to learn the outcome.
  std::vector<std::string> pkgs;
  // Program names become apt package names, which are lower case: "Xvfb" gives "xvfb" and "x11vnc"
  // stays.
  for (const auto& name : missing) pkgs.push_back(name == "Xvfb" ? "xvfb" : platform::text::ascii_lower(name));
  if (pkgs.empty()) return;
  auto sudo = elevation_prefix(host_);
  std::string list = platform::text::join(pkgs, ", ");
  // This comes first because apt refuses to install while an earlier dpkg run is left unfinished.
  fix_dpkg_interrupted(sudo);
  log_->info("Updating apt sources...");
  auto up = host_.run(prep_concat(sudo, {"apt-get", "update"}), 90s);
  if (!up.ok()) {
    if (up.timed_out)
      log_->warn("apt-get update timed out (90s)");
    else
      log_->warn("apt-get update failed: {}", platform::text::truncate(platform::text::sanitize_utf8(up.err), 200));
    // A failed update is taken as a hint of bad sources. The install is attempted either way,
    // since the index already on the host may be enough.
    fix_apt_sources(sudo);
  }
  log_->info("Installing core dependencies: {}", list);
  auto install_cmd = prep_concat(sudo, prep_concat({"apt-get", "install", "-y", "--fix-broken", "--no-install-recommends"}, pkgs));
  auto report = [&](const platform::ProcessResult& r) {
    if (r.timed_out)
      log_->warn("Core dependency install timed out (120s)");
    else
      log_->warn("Core dependency install failed: {}", platform::text::truncate(prep_error_text(r), 200));
  };
  // The noninteractive frontend keeps package scripts from asking questions that nobody is there
  // to answer.
  auto r = host_.run(install_cmd, 120s, {{"DEBIAN_FRONTEND", "noninteractive"}});
  if (r.ok()) {
    log_->info("Core dependencies installed successfully: {}", list);
    return;
  }
  // A timeout is not retried; a second run could take another 120 seconds.
  if (r.timed_out) return report(r);
  std::string err = prep_error_text(r);
  // Only two failures have a known remedy and earn the retry: an interrupted dpkg and a package
  // that apt cannot find. Others are reported and end the method.
  if (err.find("dpkg was interrupted") != std::string::npos) {
    fix_dpkg_interrupted(sudo);
  } else if (err.find("Unable to locate package") != std::string::npos) {
    log_->warn("Package not found, fixing sources and retrying: {}", platform::text::truncate(err, 200));
    fix_apt_sources(sudo);
    // The update is run here as well because fix_apt_sources returns without one when it leaves
    // the sources unchanged.
    host_.run(prep_concat(sudo, {"apt-get", "update"}), 90s);
  } else {
    return report(r);
  }
  auto again = host_.run(install_cmd, 120s, {{"DEBIAN_FRONTEND", "noninteractive"}});
  if (again.ok())
    log_->info("Core dependencies installed successfully: {}", list);
  else
    report(again);
}

void VNCManager::install_websockify_quick() {
  log_->info("pip install websockify");
  // pip3 is preferred to pip. With neither, the method returns quietly, and only a later lookup of
  // websockify shows that it is absent.
  std::optional<fs::path> pip = host_.which("pip3");
  if (!pip) pip = host_.which("pip");
  if (!pip) return;
  auto r = host_.run({pip->filename().string(), "install", "websockify"}, 60s);
  if (!r.started)
    log_->warn("websockify install exception: {}", r.error);
  else if (r.timed_out)
    log_->warn("websockify install exception: timed out");
  else if (r.exit_code == 0)
    log_->info("websockify installed successfully");
  else
    log_->warn("websockify install failed: {}", prep_tail(r.err, 200));
}

// Collects the missing packages, installs them in one batch with fallbacks, and finally looks the
// programs up again. The returned flag rests on that last lookup and not on apt's exit codes.
DependencyResult VNCManager::ensure_dependencies() {
  std::string sys = host_.system_name();
  if (sys == "Darwin" || sys == "Windows") {
    log_->info("{} desktop environment does not need VNC", sys);
    return {true, sys + " desktop environment does not need VNC"};
  }
  std::vector<std::string> pkgs;
  if (!host_.which("icewm-session") && !host_.which("icewm")) pkgs.push_back("icewm");
  if (!host_.which("xrandr")) pkgs.push_back("x11-xserver-utils");
  if (!host_.which("wmctrl")) pkgs.push_back("wmctrl");
  // Any one of these three paths counts as having the fonts. If none exists, the CJK and the emoji
  // package are both requested.
  if (!prep_exists(host_.path("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc")) &&
      !prep_exists(host_.path("/usr/share/fonts/truetype/noto-cjk/NotoSansCJK-Regular.ttc")) &&
      !prep_exists(host_.path("/usr/share/fonts/opentype/noto"))) {
    pkgs.push_back("fonts-noto-cjk");
    pkgs.push_back("fonts-noto-color-emoji");
  }
  // This return also skips the x11vnc libraries and websockify below; prepare_host handles
  // websockify in a step of its own.
  if (pkgs.empty()) return {true, "All VNC dependencies ready"};
  auto sudo = elevation_prefix(host_);
  std::string list = platform::text::join(pkgs, ", ");
  log_->info("Background installing non-core dependencies: {}", list);
  fix_dpkg_interrupted(sudo);
  auto cmd = prep_concat(sudo, prep_concat({"apt-get", "install", "-y", "--fix-broken", "--no-install-recommends"}, pkgs));
  auto r = host_.run(cmd, 180s, {{"DEBIAN_FRONTEND", "noninteractive"}});
  // When the command could not even be started, single installs are not tried, as they would use
  // the same program.
  if (!r.started) {
    log_->warn("Background install exception: {}, skipping", r.error);
  } else if (r.timed_out) {
    log_->warn("Background install timed out (3min), skipping");
    // With a limit of its own for each package, one slow package no longer holds back the others.
    install_packages_one_by_one(sudo, pkgs);
  } else if (r.exit_code == 0) {
    log_->info("Background install succeeded: {}", list);
  } else {
    std::string err = prep_error_text(r);
    // An interrupted dpkg would fail single installs too, so it is repaired first and the whole
    // batch is run once more. If that fails, it is only logged.
    if (err.find("dpkg was interrupted") != std::string::npos || err.find("dpkg --configure") != std::string::npos) {
      fix_dpkg_interrupted(sudo);
      auto again = host_.run(cmd, 180s, {{"DEBIAN_FRONTEND", "noninteractive"}});
      if (again.timed_out)
        log_->warn("Background install timed out, skipping");
      else if (!again.ok())
        log_->warn("Background install still failed: {}", platform::text::truncate(platform::text::sanitize_utf8(again.err), 200));
    } else {
      log_->warn("Background install failed: {}", platform::text::truncate(err, 200));
      install_packages_one_by_one(sudo, pkgs);
    }
  }
  // These libraries are requested only while x11vnc is absent, and the result of the install is
  // not examined.
  if (!host_.which("x11vnc")) {
    host_.run(prep_concat(sudo, {"apt-get", "install", "-y", "--no-install-recommends", "python3-numpy", "libxtst6",
                                 "libxext6", "libxfixes3", "libxrandr2", "libxrender1", "libxinerama1", "libfontconfig1"}),
              90s, {{"DEBIAN_FRONTEND", "noninteractive"}});
  }
  if (!host_.which("websockify")) install_websockify_quick();
  // Only the window manager, xrandr and wmctrl decide the result. Missing fonts, x11vnc or
  // websockify do not turn it into a failure here.
  std::vector<std::string> still;
  if (!host_.which("icewm-session") && !host_.which("icewm")) still.push_back("icewm");
  if (!host_.which("xrandr")) still.push_back("x11-xserver-utils");
  if (!host_.which("wmctrl")) still.push_back("wmctrl");
  if (!still.empty()) return {false, "Desktop packages still missing: " + platform::text::join(still, ", ")};
  return {true, "Desktop packages installed: " + list};
}

// The fallback for a batch that failed or timed out. Each package gets its own run of at most 45
// seconds, and a failure is logged before the loop moves on, so one bad package does not cost the
// rest.
void VNCManager::install_packages_one_by_one(const std::vector<std::string>& sudo, const std::vector<std::string>& packages) {
  for (const auto& pkg : packages) {
    log_->info("Trying individual install: {}", pkg);
    auto r = host_.run(prep_concat(sudo, {"apt-get", "install", "-y", "--fix-broken", "--no-install-recommends", pkg}),
                       45s, {{"DEBIAN_FRONTEND", "noninteractive"}});
    if (!r.started)
      log_->warn("Individual install exception: {} — {}", pkg, r.error);
    else if (r.timed_out)
      log_->warn("Individual install timed out: {}", pkg);
    else if (r.exit_code == 0)
      log_->info("Individual install succeeded: {}", pkg);
    else
      log_->warn("Individual install failed: {} — {}", pkg, platform::text::truncate(platform::text::sanitize_utf8(r.err), 100));
  }
}

// Blocks service starts, asks dpkg whether anything is unfinished, repairs only if so, and lifts
// the block again. It reports only through the log, so callers carry on with their apt command
// whatever the outcome.
void VNCManager::fix_dpkg_interrupted(const std::vector<std::string>& sudo) {
  Env env = {{"DEBIAN_FRONTEND", "noninteractive"}, {"DPKG_OPTIONS", "--force-confold --force-confdef"}};
  fs::path policy = host_.path("/usr/sbin/policy-rc.d");
  bool made_policy = false;
  // A policy file that the host already has is left alone. made_policy records that this call
  // wrote the file, so that only its own file is removed at the end.
  if (!prep_exists(policy)) {
    try {
      // Exit code 101 is the policy script's way of saying that an action is forbidden, which
      // stops package scripts from starting services. The script must be executable to be
      // consulted, hence the mode set next.
      write_text_file(policy, "#!/bin/sh\nexit 101\n");
      ::chmod(policy.c_str(), 0755);
      made_policy = true;
    } catch (...) {
      log_->warn("Could not write {}; package services may start during the repair", policy.string());
    }
  }
  // Lock files are never removed: a package run may hold them, and dpkg
  // itself copes with stale ones.
  auto audit = host_.run(prep_concat(sudo, {"dpkg", "--audit"}), 5s, env);
  // The repair is skipped only if the audit ran successfully and printed nothing. An audit that
  // fails or times out counts as needing repair.
  bool repair = !(audit.ok() && platform::text::strip(audit.out).empty());
  if (repair) {
    std::error_code ec;
    fs::remove(host_.path("/var/lib/dpkg/status-bak"), ec);
    fs::remove(host_.path("/var/lib/dpkg/status-tmp"), ec);
    fs::path status = host_.path("/var/lib/dpkg/status"), old = host_.path("/var/lib/dpkg/status-old");
    // The backup is used only if the status file exists but is blank and status-old is there. A
    // status file with any content is never replaced, as it is dpkg's record of what is installed.
    if (prep_exists(status) && platform::text::strip(read_text_file(status)).empty() && prep_exists(old)) {
      fs::copy_file(old, status, fs::copy_options::overwrite_existing, ec);
      if (!ec)
        log_->info("Restored dpkg status file from status-old backup");
      else
        log_->debug("dpkg status restore failed: {}", ec.message());
    }
    log_->info("Detected dpkg interrupted state, attempting auto-repair...");
    // The two force options settle questions about changed configuration files without a prompt:
    // the default action where there is one, otherwise the installed file is kept.
    auto r = host_.run(prep_concat(sudo, {"dpkg", "--configure", "-a", "--no-triggers", "--force-confold",
                                          "--force-confdef"}),
                       15s, env);
    if (r.ok())
      log_->info("dpkg interrupted state fixed (--no-triggers)");
    else if (r.timed_out)
      log_->warn("dpkg --configure -a --no-triggers timed out (15s)");
    else if (r.started)
      log_->warn("dpkg --configure -a --no-triggers partially failed: {}",
                 platform::text::truncate(platform::text::sanitize_utf8(r.err), 200));
    // No second pass with --force-all: forcing every dpkg check can leave a
    // broken system behind; what is left is reported instead.
    if (r.started && !r.ok()) log_->warn("dpkg --configure -a failed: left for the administrator to repair");
  }
  // Left in place, the policy would also keep services from starting during later package
  // installs.
  if (made_policy) {
    std::error_code ec;
    fs::remove(policy, ec);
  }
}

void VNCManager::fix_apt_sources(const std::vector<std::string>& sudo) {
  // The rewrite writes Ubuntu archives; on any other distribution it would
  // break the package sources, so it is left out there.
  std::string os_release = read_text_file(host_.path("/etc/os-release"));
  // The prefix "ID=" does not match "ID_LIKE=", so a distribution merely derived from Ubuntu is
  // left alone. Both ID=ubuntu and ID="ubuntu" match, because the quotes are stripped.
  bool ubuntu = false;
  for (const auto& line : platform::text::split_lines(os_release)) {
    if (line.starts_with("ID=")) {
      ubuntu = platform::text::strip(platform::text::strip(line.substr(3)), "\"") == "ubuntu";
    }
  }
  if (!ubuntu) {
    log_->info("Package sources are only repaired on Ubuntu; leaving them unchanged");
    return;
  }
  std::string codename;
  // The codename comes from lsb_release if that works, else from os-release, and as a last resort
  // is "jammy".
  auto r = host_.run({"lsb_release", "-cs"}, 5s);
  if (r.ok()) codename = platform::text::strip(r.out);
  if (codename.empty()) {
    for (const auto& line : platform::text::split_lines(os_release)) {
      if (line.starts_with("VERSION_CODENAME=") || line.starts_with("UBUNTU_CODENAME=")) {
        // Example: VERSION_CODENAME=noble gives "noble". The first line with either key wins.
        codename = platform::text::strip(line.substr(line.find('=') + 1), "\"");
        break;
      }
    }
  }
  if (codename.empty()) codename = "jammy";
  log_->info("Detected Ubuntu codename: {}, fixing apt sources...", codename);
  fs::path sources = host_.path("/etc/apt/sources.list");
  std::string current = read_text_file(sources);
  // Sources that already mention both components and this release are kept, so an administrator's
  // own mirror choice survives.
  if (current.find("universe") != std::string::npos && current.find("main") != std::string::npos &&
      current.find(codename) != std::string::npos && !platform::text::strip(current).empty())
    return;
  std::string m = host_.machine();
  // Ubuntu serves ARM packages from its ports archive, separate from the main one, so the machine
  // type selects both host and path.
  std::string base = (m == "aarch64" || m == "armv7l") ? "http://" + options_.ubuntu_ports_host + "/ubuntu-ports"
                                                       : "http://" + options_.ubuntu_archive_host + "/ubuntu";
  std::string text;
  // For "jammy" this writes three lines, with the suites jammy, jammy-updates and jammy-security.
  for (const std::string& suite : {codename, codename + "-updates", codename + "-security"})
    text += "deb " + base + " " + suite + " main universe\n";
  log_->info("Writing sources.list: {}", text);
  std::error_code ec;
  // A blank file is not backed up, so it cannot overwrite a useful earlier backup. A failed backup
  // is logged but does not stop the rewrite.
  if (!platform::text::strip(current).empty()) {
    try {
      write_text_file(sources.string() + ".bak", current);
    } catch (...) {
      log_->warn("Could not back up {} before rewriting it", sources.string());
    }
  }
  bool written = false;
  try {
    fs::create_directories(sources.parent_path());
    write_text_file(sources, text);
    written = true;
  } catch (const std::exception&) {
    // The direct write failed, perhaps for lack of permission, so the text is piped to an elevated
    // shell. The paths travel as $1 and $2 and need no quoting inside the script; the extra "sh"
    // fills $0.
    std::string target = sources.string();
    std::string dir = sources.parent_path().string();
    auto sh = host_.run(prep_concat(sudo, {"sh", "-c", "mkdir -p \"$1\" && cat > \"$2\"", "sh", dir, target}), 10s, {},
                        text);
    written = sh.started;
  }
  if (!written) log_->error("sources.list write failed, apt will not find packages");
  log_->info("Re-running apt-get update...");
  // apt knows nothing of the new sources until its index is refreshed.
  auto up = host_.run(prep_concat(sudo, {"apt-get", "update"}), 90s);
  if (!up.ok()) log_->debug("apt-get update failed after sources repair");
}

// ---- browser -----------------------------------------------------------------------------------

bool VNCManager::is_snap_wrapper(const fs::path& binary_path) {
  std::ifstream in(binary_path, std::ios::binary);
  if (!in) return false;
  // 8192 bytes are enough for 2048 characters even at four bytes each.
  std::string buf(8192, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // A file shorter than the buffer would otherwise leave zero bytes at the end of the text.
  buf.resize(static_cast<std::size_t>(in.gcount()));
  std::string head = platform::text::truncate(platform::text::sanitize_utf8(buf), 2048);
  if (head.find("snap") != std::string::npos || head.find("SNAP") != std::string::npos) return true;
  // A script without the word "snap" still counts if its path names chromium: a real browser
  // binary would not begin with "#!".
  return head.starts_with("#!") && platform::text::ascii_lower(binary_path.string()).find("chromium") != std::string::npos;
}

// Runs in the caller's thread and returns when the install is done or has failed, despite its
// name. A real Firefox found on the host ends the method before a launcher is written, a case
// prepare_host reports separately.
void VNCManager::install_browser_background() {
  for (const char* name : {"corvane-browser", "firefox-esr", "firefox"}) {
    auto p = host_.which(name);
    // The launcher written by create_browser_wrapper passes through this check too, so its script
    // must not contain the word "snap", or it would be taken for a wrapper and the install
    // repeated.
    if (p && !is_snap_wrapper(*p)) {
      log_->info("Browser already available: {}, skipping install", p->string());
      return;
    }
  }
  if (host_.which("firefox")) log_->info("Existing Firefox is snap wrapper, need to download and install real Firefox");
  auto r = host_.run({"dpkg", "--print-architecture"}, 5s);
  // "arm64" is assumed when dpkg cannot be run, times out or prints nothing.
  std::string arch = r.started && !r.timed_out ? platform::text::strip(r.out) : "arm64";
  if (arch.empty()) arch = "arm64";
  log_->info("Downloading and installing Firefox (may take ~10 min)...");
  auto path = install_firefox_proot(elevation_prefix(host_), arch);
  if (path) {
    create_browser_wrapper(*path);
    log_->info("Firefox install completed");
  } else {
    log_->warn("Firefox install failed");
  }
}

// Reuses a working /opt/firefox or else downloads and unpacks one, then links it into
// /usr/local/bin. Returns the path of the real executable, which the caller puts into the
// launcher, or nullopt if the download or the extraction fails.
std::optional<fs::path> VNCManager::install_firefox_proot(const std::vector<std::string>& sudo, const std::string& arch) {
  fs::path opt = host_.path("/opt/firefox");
  fs::path exe = opt / "firefox";
  fs::path link = host_.path("/usr/local/bin/firefox");
  std::error_code ec;
  auto executable = [](const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; };
  if (fs::is_regular_file(exe, ec) && executable(exe)) {
    log_->info("Firefox already exists: {}", exe.string());
    if (!fs::exists(link, ec)) fs::create_symlink(exe, link, ec);
    return exe;
  }
  auto ff = host_.which("firefox");
  // Only a wrapper is removed; a real Firefox from the package manager stays installed.
  if (ff && is_snap_wrapper(*ff)) {
    log_->info("[1/4] Removing snap Firefox...");
    host_.run(prep_concat(sudo, {"apt-get", "remove", "-y", "firefox"}), 60s);
  } else {
    log_->info("[1/4] No need to remove old Firefox");
  }
  log_->info("[2/4] Installing Firefox dependency libraries...");
  // The unpacked archive bypasses apt, so nothing pulls in its libraries automatically. A failure
  // here does not stop the download.
  host_.run(prep_concat(sudo, {"apt-get", "install", "-y", "--no-install-recommends", "libgtk-3-0", "libdbus-glib-1-2",
                               "libxt6", "libasound2", "libatk1.0-0", "libatk-bridge2.0-0", "libcups2", "libxdamage1",
                               "libxrandr2", "libxcomposite1", "libpango-1.0-0", "libcairo2", "libx11-xcb1"}),
            120s, {{"DEBIAN_FRONTEND", "noninteractive"}});
  // Both spellings of 64-bit ARM select the ARM build; every other value, such as "amd64", gets
  // "linux64".
  std::string os = (arch == "arm64" || arch == "aarch64") ? "linux64-aarch64" : "linux64";
  std::string url = "https://" + options_.firefox_download_host + "/?product=firefox-latest&os=" + os + "&lang=zh-CN";
  fs::path archive = host_.temp_dir() / "firefox.tar.bz2";
  // The archive name is fixed, so a leftover from an earlier run could otherwise be mistaken for a
  // fresh download.
  fs::remove(archive, ec);
  log_->info("[3/4] Downloading Firefox: {}", platform::text::truncate(url, 70));
  bool got = false;
  // curl goes first; wget gets its turn if curl is absent, fails to run, times out or delivers a
  // file that is rejected.
  for (const char* tool : {"curl", "wget"}) {
    if (!host_.which(tool)) continue;
    std::vector<std::string> cmd =
        std::string(tool) == "curl"
            ? std::vector<std::string>{"curl", "-L", "--max-time", "300", "--retry", "2", "-o", archive.string(), url}
            : std::vector<std::string>{"wget", "-L", "--timeout=60", "--tries=2", "-O", archive.string(), url};
    auto r = host_.run(cmd, 600s);
    if (r.timed_out) {
      log_->warn("{} download timed out", tool);
      continue;
    }
    if (!r.started) {
      log_->debug("{} download failed: {}", tool, r.error);
      continue;
    }
    // The exit code is not consulted: the file itself is judged by its first bytes and its size.
    if (!fs::exists(archive, ec)) continue;
    auto size = fs::file_size(archive, ec);
    std::string head(6, '\0');
    {
      std::ifstream in(archive, std::ios::binary);
      in.read(head.data(), 6);
      head.resize(static_cast<std::size_t>(in.gcount()));
    }
    // The explicit length 6 keeps the trailing zero byte in the signature. Built from the literal
    // alone, the string would end before it and never equal a six-byte head.
    bool valid = head.starts_with("BZ") || head == std::string("\xFD\x37\x7A\x58\x5A\x00", 6);
    // The size must exceed 5,000,000 bytes, which weeds out truncated downloads with a valid
    // beginning.
    if (valid && size > 5000000) {
      got = true;
      break;
    }
    log_->info("Downloaded file rejected (size={}, valid={})", size, valid ? "True" : "False");
    // Removed so that the next tool's result is not confused with this file.
    fs::remove(archive, ec);
  }
  if (!got) {
    log_->warn("Firefox download failed");
    return std::nullopt;
  }
  log_->info("[4/4] Extracting Firefox to /opt/firefox/...");
  // The old directory is deleted only now that a plausible archive is at hand; a failed download
  // leaves it untouched.
  fs::remove_all(opt, ec);
  // With plain "xf", tar recognises the compression by itself, so the .bz2 name need not match the
  // content. No elevation prefix is used, so this process must be able to write to /opt itself.
  auto tar = host_.run({"tar", "xf", archive.string(), "-C", host_.path("/opt/").string()}, 120s);
  fs::remove(archive, ec);
  if (!tar.ok()) {
    log_->warn("Firefox extraction failed: {}", platform::text::truncate(platform::text::sanitize_utf8(tar.err), 200));
    return std::nullopt;
  }
  // The archive is expected to unpack into a "firefox" directory holding the executable; a
  // successful tar alone does not prove that.
  if (fs::is_regular_file(exe, ec) && executable(exe)) {
    // create_symlink fails if the name already exists, so the old link goes first. Errors with the
    // link are ignored, since the launcher uses the full path.
    fs::remove(link, ec);
    fs::create_directories(link.parent_path(), ec);
    fs::create_symlink(exe, link, ec);
    log_->info("Firefox installed successfully: {}", exe.string());
    return exe;
  }
  log_->warn("Firefox executable not found after extraction");
  return std::nullopt;
}

// Builds the launcher's text without writing it. DISPLAY, XDG_RUNTIME_DIR and the session bus are
// set only if the environment lacks them, so values from the running desktop win. The path is
// inserted as it is between double quotes, so it must hold no characters special to the shell
// there. The final exec replaces the shell, so the browser keeps the launcher's process id and
// receives its arguments.
std::string VNCManager::browser_wrapper_script(const std::string& browser_binary) {
  return "#!/bin/bash\n"
         "# Launches the desktop browser with what it needs on the virtual display.\n"
         "BROWSER=\"" + browser_binary + "\"\n"
         "ulimit -s 32768 2>/dev/null\n"
         "if [ -z \"$DISPLAY\" ]; then export DISPLAY=\":99\"; fi\n"
         "if [ -z \"$XDG_RUNTIME_DIR\" ]; then\n"
         "  export XDG_RUNTIME_DIR=\"/run/user/$(id -u)\"\n"
         "  mkdir -p \"$XDG_RUNTIME_DIR\" 2>/dev/null\n"
         "  chmod 700 \"$XDG_RUNTIME_DIR\" 2>/dev/null\n"
         "fi\n"
         "export MOZ_FAKE_NO_SANDBOX=1\n"
         "export MOZ_DISABLE_GPU_SANDBOX=1\n"
         "export G_SLICE=\"always-malloc\"\n"
         "export GSETTINGS_BACKEND=\"memory\"\n"
         "if [ -z \"$DBUS_SESSION_BUS_ADDRESS\" ]; then\n"
         "  if ! grep -qi proot /proc/version 2>/dev/null && [ -x /usr/bin/dbus-launch ]; then\n"
         "    eval \"$(dbus-launch --sh-syntax 2>/dev/null)\" || true\n"
         "    export DBUS_SESSION_BUS_ADDRESS\n"
         "  fi\n"
         "fi\n"
         "exec \"$BROWSER\" \"$@\"\n";
}

// Replaces an existing launcher. Errors are logged and not passed on, so the Firefox just
// installed remains usable without it.
void VNCManager::create_browser_wrapper(const fs::path& browser_binary) {
  fs::path launcher = host_.path("/usr/local/bin/corvane-browser");
  try {
    std::error_code ec;
    fs::create_directories(launcher.parent_path(), ec);
    write_text_file(launcher, browser_wrapper_script(browser_binary.string()));
    ::chmod(launcher.c_str(), 0755);
    log_->info("Browser launcher wrapper script created: {} -> {}", launcher.string(), browser_binary.string());
  } catch (const std::exception& e) {
    log_->warn("Creating browser wrapper script failed: {}", e.what());
  }
}

// ---- locale --------------------------------------------------------------------------------

void VNCManager::setup_chinese_locale(bool generate) {
  // Listing the locales changes nothing on the host, so it is done in both modes; the package
  // steps need generate to be true. The comparison is in lower case because the tool prints the
  // name as "zh_CN.utf8".
  auto r = host_.run_in({"locale", "-a"}, 10s, base_env());
  bool present = r.ok() && platform::text::ascii_lower(r.out).find("zh_cn.utf8") != std::string::npos;
  if (present) {
    log_->info("zh_CN.UTF-8 locale already exists");
  } else if (generate) {
    auto sudo = elevation_prefix(host_);
    host_.run(prep_concat(sudo, {"apt-get", "install", "-y", "--no-install-recommends", "locales"}), 60s,
              {{"DEBIAN_FRONTEND", "noninteractive"}});
    fs::path gen = host_.path("/etc/locale.gen");
    // locale-gen builds what locale.gen lists, so the entry is uncommented first. If the entry is
    // already active, sed finds no match and leaves the file unchanged.
    if (prep_exists(gen))
      host_.run(prep_concat(sudo, {"sed", "-i", "s/# zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/", gen.string()}), 5s);
    auto g = host_.run(prep_concat(sudo, {"locale-gen", "zh_CN.UTF-8"}), 30s);
    if (!g.started || g.timed_out)
      log_->warn("locale-gen exception: {}", g.timed_out ? std::string("timed out") : g.error);
    else if (g.exit_code == 0)
      log_->info("zh_CN.UTF-8 locale generated");
    else
      log_->warn("locale-gen failed: {}", platform::text::truncate(platform::text::sanitize_utf8(g.err), 200));
  }
  // For the desktop's programs only: the service itself keeps its own locale.
  set_desktop_var("LANG", "zh_CN.UTF-8");
  // The variables are set whether or not the locale was found or generated.
  set_desktop_var("LANGUAGE", "zh_CN:zh");
  set_desktop_var("LC_ALL", "zh_CN.UTF-8");
  log_->info("Chinese locale environment variables set: LANG=zh_CN.UTF-8");
  // The font cache of the desktop's programs (a user's cache would land in ~/.cache).
  Env fc_env = base_env();
  fc_env["XDG_CACHE_HOME"] = session_xdg_dir("cache").string();
  auto fc = host_.run_in({"fc-cache", "-f"}, 30s, fc_env);
  if (fc.ok())
    log_->info("Font cache refreshed");
  else
    log_->debug("fc-cache failed");
}

// Runs every preparation step in turn and collects a readable result for each. op_mu_ is held to
// the end, so operations that need it wait, possibly for many minutes of downloads. A step that
// falls short does not stop the later ones.
Json VNCManager::prepare_host() {
  std::lock_guard lk(op_mu_);
  Json steps = Json::array();
  auto step = [&](const std::string& name, const std::string& result) {
    log_->info("Desktop preparation, {}: {}", name, result);
    steps.push_back(Json{{"step", name}, {"result", result}});
  };
  auto missing_of = [&](std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names)
      if (!host_.which(n)) out.push_back(n);
    return out;
  };
  // Judges an installer by looking the programs up before and after, as the installers return
  // nothing. Example: with Xvfb and x11vnc missing before and only x11vnc after, the result reads
  // "still missing x11vnc".
  auto before_after = [&](const std::string& name, std::initializer_list<const char*> programs, auto install) {
    auto before = missing_of(programs);
    if (before.empty()) return step(name, "already present");
    install(before);
    auto after = missing_of(programs);
    if (after.empty())
      step(name, "installed " + platform::text::join(before, ", "));
    else
      step(name, "still missing " + platform::text::join(after, ", ") + " (see the log above)");
  };
  before_after("core programs", {"Xvfb", "x11vnc"}, [&](const std::vector<std::string>& m) { install_core_deps(m); });
  before_after("websockify", {"websockify"}, [&](const std::vector<std::string>&) { install_websockify_quick(); });
  // An exception becomes this step's result, so the browser and locale steps still run.
  try {
    auto dep = ensure_dependencies();
    step("desktop packages", dep.message);
  } catch (const std::exception& e) {
    step("desktop packages", std::string("failed: ") + e.what());
  }
  // Looked up before the install; afterwards a launcher that was already there could not be told
  // from a new one.
  auto browser_before = host_.which("corvane-browser");
  install_browser_background();
  if (browser_before)
    step("browser", "already present: " + browser_before->string());
  else if (auto b = host_.which("corvane-browser"))
    step("browser", "launcher installed: " + b->string());
  else if (auto f = host_.which("firefox"))
    step("browser", "no launcher; firefox found at " + f->string());
  else
    step("browser", "none installed (see the log above)");
  setup_chinese_locale(true);
  // setup_chinese_locale returns nothing, so the list of locales is read again to report what is
  // really available.
  auto locales = host_.run({"locale", "-a"}, 10s);
  step("locale", locales.ok() && platform::text::ascii_lower(locales.out).find("zh_cn.utf8") != std::string::npos
                     ? "zh_CN.UTF-8 available"
                     : "zh_CN.UTF-8 not available");
  // Success depends on these three programs alone. Trouble with the browser, fonts or locale shows
  // up only in the steps.
  Json still = Json::array();
  for (const char* name : {"Xvfb", "x11vnc", "websockify"})
    if (!host_.which(name)) still.push_back(name);
  Json out = Json::object();
  out["success"] = still.empty();
  out["message"] = still.empty() ? std::string("The remote desktop's programs are installed")
                                 : "The remote desktop cannot start: still missing " + still.dump();
  out["missing"] = still;
  out["steps"] = steps;
  return out;
}

}  // namespace corvane::desktop
