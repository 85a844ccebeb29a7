/*
 * Works out whether the host has a real desktop, whether it is Termux and whether browsers need
 * container flags, from environment variables, path tests and pgrep. EnvProbe takes its variables,
 * path test, system name and runner from the EnvSources it is given, so a scripted set can stand
 * for another machine. Its answers sit in three optionals under one mutex, and the flags answer is
 * the negated desktop answer. The free functions at the end share one process-wide EnvProbe.
 */
#include "core/env_detect.hpp"

#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::core {
namespace {

namespace text = platform::text;

constexpr auto kProbeTimeout = std::chrono::seconds(3);

// Probes get a minimal environment: pgrep needs nothing but PATH.
std::map<std::string, std::string> probe_env() {
  const char* path = std::getenv("PATH");
  // An empty PATH counts as unset, since pgrep could not be found through it.
  return {{"PATH", path && *path ? path : "/usr/local/bin:/usr/bin:/bin"}};
}

}  // namespace

std::string system_name() {
  utsname u{};
  if (::uname(&u) == 0) return u.sysname;
  return "";
}

EnvSources system_env_sources() {
  EnvSources s;
  s.getenv = [](const std::string& name) -> std::optional<std::string> {
    // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
  s.exists = [](const std::filesystem::path& p) {
    // With an error_code a failed lookup comes back as false instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  s.system = system_name();
  return s;
}

EnvProbe::EnvProbe(EnvSources sources) : sources_(std::move(sources)) {}

std::string EnvProbe::var(const std::string& name) const {
  if (!sources_.getenv) return "";
  return sources_.getenv(name).value_or("");
}

bool EnvProbe::pgrep_finds(const std::string& pattern) {
  platform::ProcessOptions opts;
  opts.argv = {"pgrep", "-f", pattern};
  opts.env = probe_env();
  opts.timeout = kProbeTimeout;
  opts.output_cap = 64 * 1024;
  try {
    platform::CommandRunner& runner = sources_.runner ? *sources_.runner : platform::system_command_runner();
    const auto r = runner.run_sync(std::move(opts));
    // pgrep exits with 0 only on a match, so a failed start, a timeout and a plain miss all read
    // as false.
    return r.started && !r.timed_out && !r.cancelled && r.exit_code == 0 && !text::strip(r.out).empty();
  } catch (...) {
    return false;  // a probe that cannot run gives no answer
  }
}

bool EnvProbe::is_xvfb_display(std::string_view display) {
  std::string_view d = display;
  while (!d.empty() && d.front() == ':') d.remove_prefix(1);
  // ":99.0" has become "99" after this cut. A form with a host such as "localhost:10.0" fails the
  // digit test below, which also keeps regular-expression characters out of the pgrep pattern.
  d = d.substr(0, d.find('.'));
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // The whole number: ":17" is not the display of "Xvfb :174".
  return pgrep_finds("Xvfb :" + std::string(d) + "( |$)");
}

// Variables come first because they start no process; pgrep runs only when DISPLAY is set and no
// Wayland or desktop variable decides.
bool EnvProbe::linux_has_real_display() {
  if (!text::strip(var("WAYLAND_DISPLAY")).empty()) return true;
  if (text::strip(var("XDG_SESSION_TYPE")) == "wayland") return true;
  const std::string display = text::strip(var("DISPLAY"));
  if (display.empty()) return false;
  for (const char* name : {"DESKTOP_SESSION", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "GNOME_DESKTOP_SESSION_ID"})
    if (!text::strip(var(name)).empty()) return true;
  // A window manager on a virtual frame buffer is still no real desktop.
  if (pgrep_finds("(gnome-shell|mutter|kwin|marco|compiz|xfwm4|openbox|fluxbox|icewm|jwm|lxsession)"))
    return !is_xvfb_display(display);
  if (is_xvfb_display(display)) return false;
  if (pgrep_finds("xdg-desktop-portal")) return true;
  return true;
}

bool EnvProbe::is_desktop() {
  // Held during the probing, so concurrent first callers wait for one result instead of each
  // starting pgrep; three probes of 3 seconds can make that about 9 seconds.
  // linux_has_real_display must not lock mutex_, which is not recursive.
  std::lock_guard lock(mutex_);
  if (!desktop_) {
    if (sources_.system == "Windows" || sources_.system == "Darwin")
      desktop_ = true;
    else if (sources_.system == "Linux")
      desktop_ = linux_has_real_display();
    else
      desktop_ = false;
  }
  return *desktop_;
}

bool EnvProbe::is_termux() {
  {
    std::lock_guard lock(mutex_);
    if (termux_) return *termux_;
  }
  auto exists = [&](const char* p) { return sources_.exists && sources_.exists(p); };
  const bool termux = exists("/data/data/com.termux") || !text::strip(var("TERMUX_VERSION")).empty() ||
                      !text::strip(var("PROOT_SERVICE")).empty() || exists("/system/bin/app_process");
  // The lock was free during the probing, so another thread may have stored an answer meanwhile;
  // the first one stored is kept.
  std::lock_guard lock(mutex_);
  if (!termux_) termux_ = termux;
  return *termux_;
}

bool EnvProbe::needs_container_args() {
  {
    // This lock must be gone before is_desktop is called below, which takes the same mutex and
    // would deadlock.
    std::lock_guard lock(mutex_);
    if (container_args_) return *container_args_;
  }
  const bool needs = !is_desktop();
  std::lock_guard lock(mutex_);
  if (!container_args_) container_args_ = needs;
  return *container_args_;
}

void EnvProbe::clear_cache() {
  std::lock_guard lock(mutex_);
  desktop_.reset();
  container_args_.reset();
}

// Holds no lock of its own, because the three answers it asks for each take the mutex.
Json EnvProbe::summary() {
  Json j = Json::object();
  j["system"] = sources_.system;
  j["is_desktop"] = is_desktop();
  j["is_termux"] = is_termux();
  j["needs_container_args"] = needs_container_args();
  j["display"] = var("DISPLAY");
  j["wayland"] = var("WAYLAND_DISPLAY");
  j["xdg_session_type"] = var("XDG_SESSION_TYPE");
  j["desktop_session"] = var("DESKTOP_SESSION");
  j["xdg_current_desktop"] = var("XDG_CURRENT_DESKTOP");
  return j;
}

namespace {
// Built on first use and not deleted, so calls during static destruction still find it. The system
// name is fixed then, while variables and paths are read again whenever an answer is recomputed.
EnvProbe& process_probe() {
  // No owner: facts of the machine the process started on, read once.
  static EnvProbe* probe = new EnvProbe(system_env_sources());
  return *probe;
}
}  // namespace

bool is_desktop() { return process_probe().is_desktop(); }
bool is_termux() { return process_probe().is_termux(); }
bool needs_container_args() { return process_probe().needs_container_args(); }
void clear_env_cache() { process_probe().clear_cache(); }
Json get_env_summary() { return process_probe().summary(); }

}  // namespace corvane::core
