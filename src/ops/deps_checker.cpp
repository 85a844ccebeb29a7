/*
 * Checks which optional outside programs and fonts are present and, on request, installs the
 * missing ones with apt-get. A fixed table of rows drives everything: DepsChecker walks it, asks a
 * DepsEnvironment about programs, fonts, platform and privileges, and builds a JSON result of
 * counts plus one details entry per component name. With auto_fix on, missing packages are grouped
 * by feature and handed to install_packages, and the outcome is written back into the same
 * details. The free functions further down turn that result into sentences for logs, skills, tools
 * and the administrator's command. Only the environment touches the machine, so the checker's
 * logic can run against a substitute.
 */
#include "ops/deps_checker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <ostream>

#include "core/version.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::ops {
namespace {

namespace text = platform::text;

std::shared_ptr<spdlog::logger> deps_checker_log() { return platform::get_logger("corvane.deps"); }

// Fields are assigned by name because the parameter order differs from the struct: version
// arguments come before fonts here, after them in DepInfo. A font row therefore passes an empty
// version list to reach its last argument.
DepInfo row(std::string key, std::string package, std::string min_version, std::string category,
            std::string platform, std::string note, std::vector<std::string> programs,
            std::vector<std::string> version_args = {}, std::vector<std::string> fonts = {}) {
  DepInfo d;
  d.import_name = std::move(key);
  d.pip_name = std::move(package);
  d.min_version = std::move(min_version);
  d.category = std::move(category);
  d.platform = std::move(platform);
  d.note = std::move(note);
  d.programs = std::move(programs);
  d.version_args = std::move(version_args);
  d.font_names = std::move(fonts);
  return d;
}

class SystemDepsEnvironment final : public DepsEnvironment {
 public:
  std::optional<std::filesystem::path> find_program(const std::string& name) const override {
    return platform::find_executable(name);
  }

  // Looks for a file or folder whose name contains one of the parts, case-sensitively, and stops
  // at the first hit. For example, opentype/noto/NotoSansCJK-Regular.ttc under a root matches
  // "NotoSansCJK".
  bool has_font(const std::vector<std::string>& name_parts) const override {
    std::vector<std::filesystem::path> roots{"/usr/share/fonts", "/usr/local/share/fonts"};
    // An unset or empty HOME is left out; joining an empty path would give ".fonts" relative to
    // the working folder.
    if (const char* home = std::getenv("HOME"); home && *home) {
      roots.emplace_back(std::filesystem::path(home) / ".local/share/fonts");
      roots.emplace_back(std::filesystem::path(home) / ".fonts");
    }
    for (const auto& root : roots) {
      // The error_code overloads keep a missing or unreadable folder from throwing. An error while
      // walking ends the search of that root, and the next root is still tried.
      std::error_code ec;
      if (!std::filesystem::is_directory(root, ec)) continue;
      std::filesystem::recursive_directory_iterator it(
          root, std::filesystem::directory_options::skip_permission_denied, ec);
      for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Direct entries of a root have depth 0, so names are compared down to depth 4. Deeper
        // entries are neither compared nor descended into, which bounds the walk on large font
        // trees.
        if (it.depth() > 4) {
          it.disable_recursion_pending();
          continue;
        }
        std::string name = it->path().filename().string();
        for (const auto& part : name_parts) {
          if (name.find(part) != std::string::npos) return true;
        }
      }
    }
    return false;
  }

  // Fixed when the program is built, not asked at run time. The values must agree with the
  // comparisons in is_platform_match.
  std::string system_id() const override {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
  }

  // Keeps an unset variable (nullopt) apart from one set to an empty string.
  std::optional<std::string> getenv(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }

  // The effective user id counts, since that is what decides whether apt-get may change the system
  // without sudo.
  bool is_root() const override { return ::geteuid() == 0; }

  platform::CommandRunner& runner() const override { return platform::system_command_runner(); }
};

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Child output can hold arbitrary bytes. It is made valid UTF-8 before it enters an InstallResult
// message, which goes on into the JSON details and the log.
std::string trimmed_text(const std::string& bytes) { return text::strip(text::sanitize_utf8(bytes)); }

}  // namespace

// The row order matters: it gives the feature order of dependency_features and decides which row a
// lookup finds first. Keys may repeat across features, as ffmpeg does for stt and tts; such rows
// share one details entry, so their programs and version arguments should stay alike. Several
// programs in a row are alternatives, not a list of requirements. Pointers to rows are kept by
// callers, which works because the table is constant and static.
const std::vector<DepInfo>& dependencies() {
  static const std::vector<DepInfo> table{
      row("pdftotext", "poppler-utils", "", "pdf", "all", "PDF text extraction (command-line fallback)",
          {"pdftotext"}, {"-v"}),
      row("fonts-cjk", "fonts-noto-cjk", "", "pdf", "all", "CJK fonts for generated PDF and office documents", {},
          {}, {"NotoSansCJK", "NotoSerifCJK", "wqy-", "DroidSansFallback"}),
      row("ffmpeg", "ffmpeg", "4.0.0", "stt", "all", "audio conversion for speech input", {"ffmpeg"}, {"-version"}),
      row("ffmpeg", "ffmpeg", "4.0.0", "tts", "all", "audio conversion for speech output", {"ffmpeg"}, {"-version"}),
      row("xdotool", "xdotool", "", "gui", "linux",
          "mouse and keyboard control; window titles, sizes and focus for the window-list and window-focus tools",
          {"xdotool"}, {"--version"}),
      row("xprop", "x11-utils", "", "gui", "linux", "the display's window list for the window-list and window-focus tools",
          {"xprop"}),
      row("wmctrl", "wmctrl", "", "gui", "linux", "window management", {"wmctrl"}, {"--version"}),
      row("import", "imagemagick", "", "gui", "linux", "the screen's image for the screenshot tool", {"import"},
          {"-version"}),
      row("xrandr", "x11-xserver-utils", "", "gui", "linux", "the monitors' layout for the screenshot tool", {"xrandr"},
          {"--version"}),
      row("chromium", "chromium", "", "browser", "all", "controlled browser",
          {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}, {"--version"}),
      row("Xvfb", "xvfb", "", "desktop", "linux", "virtual X display", {"Xvfb"}),
      row("x11vnc", "x11vnc", "", "desktop", "linux", "VNC server of the virtual display", {"x11vnc"}, {"-version"}),
      row("websockify", "websockify", "", "desktop", "linux", "WebSocket bridge of the remote-desktop view",
          {"websockify"}, {"--help"}),
      row("wmctrl", "wmctrl", "", "desktop", "linux", "the window layout after a rotation of the remote desktop",
          {"wmctrl"}, {"--version"}),
  };
  return table;
}

DepsEnvironment& system_deps_environment() {
  // No owner: a stateless adapter over the machine.
  static SystemDepsEnvironment env;
  return env;
}

// Compares numerically, part by part, so "10.0.0" is at least "9.5.0" although it sorts lower as
// text. For example, "4.4.2-0ubuntu1" becomes 4, 4, 2 and satisfies "4.0.0".
bool version_at_least(std::string_view have, std::string_view want) {
  auto numbers = [](std::string_view v) {
    std::vector<long long> out;
    std::string part;
    auto flush = [&] {
      std::string digits;
      for (char c : part) {
        // Only leading digits count: "2rc1" gives 2, and a part that starts with a letter gives 0.
        if (c < '0' || c > '9') break;
        digits.push_back(c);
      }
      // Fifteen digits always fit in a long long, so an absurdly long number cannot overflow the
      // conversion.
      out.push_back(digits.empty() ? 0 : std::atoll(digits.substr(0, 15).c_str()));
      part.clear();
    };
    for (char c : v) {
      if (c == '.' || c == '-') {
        flush();
      } else {
        part.push_back(c);
      }
    }
    // Closes the last part, which has no separator after it. It also makes empty input yield a
    // single 0 rather than an empty list.
    flush();
    if (out.size() > 3) out.resize(3);
    return out;
  };
  auto a = numbers(have), b = numbers(want);
  return !std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Needs at least one dot, so a bare "version 7" gives "". From "ffmpeg version 4.4.2-0ubuntu1" it
// takes "4.4.2". The pattern is compiled once and reused.
std::string extract_version(std::string_view output) {
  static const platform::Regex re(R"((\d+(?:\.\d+)+))");
  if (auto m = re.search(output)) return m->str(1);
  return "";
}

// Only a reference is kept, so the environment must outlive the checker. The default one is static
// and does.
DepsChecker::DepsChecker(const DepsEnvironment& env) : env_(env) {}

// Exactly "1" turns the switch on; "true" or "yes" leave it off. It is read anew at each call.
bool DepsChecker::is_skip_deps() const {
  auto v = env_.getenv("CORVANE_SKIP_DEPS");
  return v && *v == "1";
}

bool DepsChecker::is_platform_match(const DepInfo& dep) const {
  std::string sys = env_.system_id();
  // Linux is matched by prefix, so an identifier such as "linux2" also counts.
  bool windows = sys == "win32", mac = sys == "darwin", is_linux = sys.starts_with("linux");
  if (dep.platform == "all") return true;
  if (dep.platform == "windows") return windows;
  if (dep.platform == "macos") return mac;
  if (dep.platform == "linux") return is_linux;
  if (dep.platform == "windows_macos") return windows || mac;
  // An unrecognised platform word matches no system, so such a row is reported as skipped
  // everywhere.
  return false;
}

// Returns the first row with the key, so "ffmpeg" gives the stt row and "wmctrl" the gui one. Null
// means an unknown key.
const DepInfo* DepsChecker::find(const std::string& key) const {
  for (const auto& d : dependencies()) {
    if (d.import_name == key) return &d;
  }
  return nullptr;
}

// One program found is enough: chromium counts as present when only google-chrome is installed.
// Fonts are searched only after the programs, since walking font folders costs more than a PATH
// lookup.
bool DepsChecker::present(const DepInfo& dep) const {
  for (const auto& p : dep.programs) {
    if (env_.find_program(p)) return true;
  }
  if (!dep.font_names.empty() && env_.has_font(dep.font_names)) return true;
  return false;
}

bool DepsChecker::is_module_available(const std::string& key) const {
  const DepInfo* d = find(key);
  return d && present(*d);
}

// Runs the first program of the row that is found and reads a version from its output. An empty
// string means unknown: no version arguments, nothing found, a failed start or no dotted number.
// Later alternatives are not tried once one has been found.
std::string DepsChecker::read_version(const DepInfo& dep) const {
  if (dep.version_args.empty()) return "";
  for (const auto& p : dep.programs) {
    auto path = env_.find_program(p);
    if (!path) continue;
    platform::ProcessOptions opts;
    opts.argv = {path->string()};
    opts.argv.insert(opts.argv.end(), dep.version_args.begin(), dep.version_args.end());
    // The time and output limits keep a program that hangs or floods its output from holding up a
    // status report.
    opts.timeout = std::chrono::seconds(10);
    opts.output_cap = 64 * 1024;
    auto r = env_.runner().run_sync(opts);
    if (!r.started) return "";
    std::string v = extract_version(text::sanitize_utf8(r.out));
    // Some programs, pdftotext -v among them, print their version on standard error, so that
    // stream is the second choice. The exit code plays no part.
    if (v.empty()) v = extract_version(text::sanitize_utf8(r.err));
    return v;
  }
  return "";
}

// An empty minimum is met at once, even for an unknown key or an absent component. Otherwise an
// unreadable version counts as 0.0.0, so it fails a minimum such as "4.0.0".
bool DepsChecker::check_version(const std::string& key, const std::string& min_version) const {
  if (min_version.empty()) return true;
  const DepInfo* d = find(key);
  if (!d || !present(*d)) return false;
  std::string v = read_version(*d);
  return version_at_least(v.empty() ? "0.0.0" : v, min_version);
}

// Counts are per table row, while details are per key: an absent ffmpeg adds 2 to missing when
// both stt and tts are selected, but fills one details entry. The skip switch holds back only the
// installing; the check itself still runs and reports.
Json DepsChecker::check_and_install_deps(const std::optional<std::set<std::string>>& categories, bool auto_fix,
                                         bool silent) const {
  bool skip = is_skip_deps();
  Json details = Json::object();
  int checked = 0, available = 0, missing = 0, installed = 0, failed = 0, skipped_platform = 0;
  // Missing packages grouped by feature, features in the order first met.
  std::vector<std::pair<std::string, std::vector<std::string>>> by_feature;
  std::map<std::string, const DepInfo*> first_row;  // package -> row

  for (const auto& dep : dependencies()) {
    // The platform test comes before the category filter, so rows for other systems are counted
    // and listed as skipped even when their feature was not asked for.
    if (!is_platform_match(dep)) {
      ++skipped_platform;
      details[dep.import_name] = Json{{"status", "skipped"},
                                      {"reason", "Platform mismatch (required: " + dep.platform +
                                                     ", current: " + env_.system_id() + ")"}};
      continue;
    }
    // An absent set selects every feature, whereas a set that is present but empty selects none.
    if (categories && !categories->count(dep.category)) continue;
    ++checked;
    // Presence alone decides here; the row's min_version is not compared and no program is run.
    if (present(dep)) {
      ++available;
      details[dep.import_name] = Json{{"status", "available"}};
      if (!silent) deps_checker_log()->debug("Dependency ready: {}", dep.import_name);
      continue;
    }
    ++missing;
    details[dep.import_name] = Json{{"status", "missing"}, {"pip_name", dep.pip_name}, {"category", dep.category}};
    // The map serves as a record of packages already queued. Each package goes into one group,
    // that of its first missing row: with every feature selected, an absent ffmpeg is queued under
    // stt and not again under tts.
    if (!first_row.count(dep.pip_name)) {
      first_row[dep.pip_name] = &dep;
      auto it = std::find_if(by_feature.begin(), by_feature.end(), [&](const auto& p) { return p.first == dep.category; });
      if (it == by_feature.end()) {
        by_feature.emplace_back(dep.category, std::vector<std::string>{});
        it = by_feature.end() - 1;
      }
      it->second.push_back(dep.pip_name);
    }
    if (!silent)
      deps_checker_log()->info("Missing dependency: {} (pip: {}, category: {})", dep.import_name, dep.pip_name, dep.category);
  }

  // Builds the result from the counters and details as they stand at the moment of the call, so
  // the early returns and the final one share it.
  auto result = [&] {
    return Json{{"checked", checked},   {"available", available}, {"missing", missing},
                {"installed", installed}, {"failed", failed},     {"skipped_platform", skipped_platform},
                {"details", details},   {"browser", "not_checked"}};
  };

  // This return comes before the skip test, so a plain check never logs about a skipped install.
  if (!auto_fix || missing == 0) return result();
  if (skip) {
    if (!silent) deps_checker_log()->info("Skipping install of {} missing dependencies (--skip-deps)", missing);
    return result();
  }
  if (!silent) deps_checker_log()->info("Starting auto-install of {} missing dependencies...", missing);

  for (const auto& [feature, packages] : by_feature) {
    // One package manager run covers the whole feature, so a single package that cannot be
    // installed marks all the feature's queued packages as failed, each with the same message.
    auto [ok, message] = install_packages(packages, feature);
    for (const auto& pkg : packages) {
      // Every row of that package in the feature reports the outcome under its key.
      for (const auto& dep : dependencies()) {
        if (dep.pip_name != pkg || dep.category != feature) continue;
        // Only entries still marked missing may change, so an outcome already recorded is neither
        // overwritten nor counted again.
        if (!details.contains(dep.import_name) || details[dep.import_name]["status"] != "missing") continue;
        if (ok) {
          ++installed;
          details[dep.import_name]["status"] = "installed";
          if (!silent) deps_checker_log()->info("  ✓ Installed: {} ({})", dep.import_name, dep.category);
        } else {
          ++failed;
          details[dep.import_name]["status"] = "install_failed";
          details[dep.import_name]["error"] = message;
          if (!silent) deps_checker_log()->warn("  ✗ Install failed: {} - {}", dep.import_name, message);
        }
      }
    }
  }
  if (!silent && (installed > 0 || failed > 0))
    deps_checker_log()->info("Dependency check complete: {}/{} ready, {} newly installed, {} failed", available, checked, installed,
                failed);
  return result();
}

// True also when the category has no rows, or only rows for other platforms, because then nothing
// is counted as missing. With the skip switch on, the answer is true without any check.
bool DepsChecker::ensure_skill_deps(const std::string& skill_category) const {
  if (is_skip_deps()) {
    deps_checker_log()->debug("Skipped skill dependency check (--skip-deps): {}", skill_category);
    return true;
  }
  Json r = check_and_install_deps(std::set<std::string>{skill_category}, /*auto_fix=*/false, /*silent=*/true);
  return r["missing"].get<int>() == 0;
}

// Slower than a presence check: each present row with version arguments starts a program, which
// may take up to ten seconds. Rows for other platforms are left out entirely, and where two rows
// share a key the later one's category remains.
Json DepsChecker::get_deps_status() const {
  Json out = Json::object();
  for (const auto& dep : dependencies()) {
    if (!is_platform_match(dep)) continue;
    bool here = present(dep);
    out[dep.import_name] = Json{{"status", here ? "available" : "missing"},
                                {"version", here ? read_version(dep) : std::string()},
                                {"category", dep.category},
                                {"pip_name", dep.pip_name}};
  }
  return out;
}

// Tries the install, and if that fails refreshes the package lists and tries once more. That makes
// at most three commands of up to 180 seconds each, so a call can block for nine minutes. Failures
// come back as a message in the result.
InstallResult DepsChecker::install_packages(const std::vector<std::string>& packages,
                                                           const std::string& category) const {
  std::string list = join(packages, " ");
  // Reported as ok although nothing was installed. The caller above returns before this point when
  // the switch is on, so the test protects direct calls.
  if (is_skip_deps()) {
    deps_checker_log()->debug("Skipped dependency install (--skip-deps): {}", list);
    return {true, "Skipped: " + list};
  }
  auto apt = env_.find_program("apt-get");
  if (!apt || !env_.system_id().starts_with("linux"))
    return {false, "Install failed: " + list + " - no supported system package manager"};
  // Stays empty for root, and apt-get is then started directly.
  std::vector<std::string> prefix;
  if (!env_.is_root()) {
    auto sudo = env_.find_program("sudo");
    if (!sudo) return {false, "Install failed: " + list + " - administrator rights needed (run as root)"};
    prefix = {sudo->string(), "-n"};  // never prompts for a password
  }

  // The package manager sees only what it needs of our environment.
  std::map<std::string, std::string> child_env{{"DEBIAN_FRONTEND", "noninteractive"}};
  for (const char* name : {"PATH", "LANG", "LC_ALL", "HOME"}) {
    // Unset variables are left out rather than passed on as empty strings.
    if (auto v = env_.getenv(name)) child_env[name] = *v;
  }
  // For an ordinary user the command becomes, for example, sudo -n apt-get install -y -q
  // --no-install-recommends xvfb, with the full paths found earlier. Arguments are passed as a
  // list, so package names need no quoting.
  auto run = [&](std::vector<std::string> args) {
    platform::ProcessOptions opts;
    opts.argv = prefix;
    opts.argv.push_back(apt->string());
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = child_env;
    opts.timeout = kInstallTimeout;
    return env_.runner().run_sync(opts);
  };
  // The -y answers apt-get's confirmation, since nobody is there to do it; leaving out recommended
  // packages limits the install to what is required.
  std::vector<std::string> install_args{"install", "-y", "-q", "--no-install-recommends"};
  install_args.insert(install_args.end(), packages.begin(), packages.end());

  deps_checker_log()->info("Installing {} ({}) with the system package manager", list, category);
  std::string last_error;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2) {
      // Stale package lists are the usual reason a first install fails.
      auto update = run({"update", "-q"});
      // Without fresh lists a second install is not attempted, and the update's error replaces
      // that of the first install. The "180s" in these messages is plain text and has to be kept
      // in step with kInstallTimeout.
      if (!update.ok()) {
        last_error = update.timed_out ? "Install timed out (180s)"
                     : !update.started ? update.error
                                       : trimmed_text(update.err);
        break;
      }
    }
    auto r = run(install_args);
    // A timeout, like a failed start, still leads to the second attempt with its update; after
    // that attempt the loop ends and the last error is returned.
    if (r.timed_out) {
      last_error = "Install timed out (180s)";
      continue;
    }
    if (!r.started) {
      last_error = r.error;
      continue;
    }
    // A failed run is a failure even when it reports some packages as already
    // the newest version: with several packages, that line speaks of one of
    // them, while another may be the one that could not be installed.
    if (r.exit_code == 0) return {true, "Installed: " + list};
    last_error = trimmed_text(r.err);
  }
  return {false, "Install failed: " + list + " - " + last_error};
}

// --- reports and the administrator's install ---------------------------------------

std::vector<std::string> dependency_features() {
  std::vector<std::string> out;
  for (const auto& d : dependencies())
    if (std::find(out.begin(), out.end(), d.category) == out.end()) out.push_back(d.category);
  return out;
}

namespace {

// The administrator's install, naming the program as it is typed here.
std::string install_command() { return core::program_command() + " --install-deps"; }

// "name (package pkg; feature)" for each missing entry of a result.
std::vector<std::string> missing_entries(const Json& result) {
  std::vector<std::string> out;
  // A result without details is treated as having nothing missing.
  const Json& details = result.contains("details") ? result["details"] : Json::object();
  for (auto it = details.begin(); it != details.end(); ++it) {
    const Json& e = it.value();
    if (platform::json::string_or(e, "status") != "missing") continue;
    out.push_back(it.key() + " (package " + platform::json::string_or(e, "pip_name") + "; " +
                  platform::json::string_or(e, "category") + ")");
  }
  return out;
}

}  // namespace

// Expects the result of a check and does not look at the machine itself.
std::string missing_components_report(const Json& result) {
  const auto missing = missing_entries(result);
  const int checked = result.value("checked", 0);
  if (missing.empty()) return "Optional components: all " + std::to_string(checked) + " present";
  return "Optional components missing (" + std::to_string(missing.size()) + " of " + std::to_string(checked) +
         "): " + join(missing, ", ") + ". The features that need them report it when used. Nothing is installed " +
         "while the service runs: an administrator installs them with `" + install_command() +
         "` (or only some features, e.g. `" + install_command() + " pdf,gui`).";
}

// Runs a fresh check of one feature without installing. The result is empty when nothing is
// missing, so the caller can append it without testing first.
std::string missing_feature_advice(const DepsChecker& checker, const std::string& feature) {
  Json r = checker.check_and_install_deps(std::set<std::string>{feature}, /*auto_fix=*/false, /*silent=*/true);
  std::vector<std::string> packages;
  const Json& details = r["details"];
  for (auto it = details.begin(); it != details.end(); ++it) {
    const std::string pkg = platform::json::string_or(it.value(), "pip_name");
    // The status test also drops rows skipped for the platform, which carry no package name.
    if (platform::json::string_or(it.value(), "status") == "missing" &&
        std::find(packages.begin(), packages.end(), pkg) == packages.end())
      packages.push_back(pkg);
  }
  if (packages.empty()) return "";
  return "Missing on this machine: the package" + std::string(packages.size() > 1 ? "s " : " ") + join(packages, ", ") +
         ". Nothing is installed while the service runs: an administrator installs them with `" + install_command() +
         " " + feature + "`.";
}

// Takes the caller's word that the programs are absent; nothing is looked up on PATH. For xdotool
// and ffmpeg the command ends in "gui,stt", as the first row listing a program supplies both
// package and feature.
std::string missing_program_advice(const std::string& tool, const std::vector<std::string>& programs) {
  if (programs.empty()) return "";
  std::vector<std::string> named, features;
  for (const auto& program : programs) {
    const DepInfo* supplier = nullptr;
    for (const auto& d : dependencies())
      if (std::find(d.programs.begin(), d.programs.end(), program) != d.programs.end()) {
        supplier = &d;
        break;
      }
    // A program outside the table is named without a package. If no program has a supplier, the
    // sentence with the install command is left out.
    named.push_back(supplier ? program + " (package " + supplier->pip_name + ")" : program);
    if (supplier && std::find(features.begin(), features.end(), supplier->category) == features.end())
      features.push_back(supplier->category);
  }
  const bool several = programs.size() > 1;
  std::string out = tool + " needs the program" + (several ? "s " : " ") + join(named, ", ") + ", which " +
                    (several ? "are" : "is") + " not installed on this machine.";
  if (!features.empty())
    out += std::string(" Nothing is installed while the service runs: an administrator installs ") +
           (several ? "them" : "it") + " with `" + install_command() + " " + join(features, ",") + "`.";
  return out;
}

// The return value suits a process exit code: 0 when nothing failed, 1 when at least one install
// failed, 2 for an unknown feature name.
int install_missing_components(const DepsChecker& checker, const std::optional<std::set<std::string>>& features,
                               std::ostream& out) {
  const auto known = dependency_features();
  if (features) {
    // All names are validated before any work starts, so one mistyped feature means nothing is
    // installed for the others either.
    for (const auto& f : *features) {
      if (std::find(known.begin(), known.end(), f) == known.end()) {
        out << "Unknown feature: " << f << " (the features are: " << join(known, ", ") << ")\n";
        return 2;
      }
    }
  }
  // The check still runs, so the administrator sees what is missing even though the switch forbids
  // installing; this counts as success.
  if (checker.is_skip_deps()) {
    Json r = checker.check_and_install_deps(features, /*auto_fix=*/false, /*silent=*/true);
    out << "CORVANE_SKIP_DEPS is 1: nothing is installed.\n" << missing_components_report(r) << "\n";
    return 0;
  }
  Json r = checker.check_and_install_deps(features, /*auto_fix=*/true, /*silent=*/false);
  const Json& details = r["details"];
  for (auto it = details.begin(); it != details.end(); ++it) {
    const Json& e = it.value();
    // Components that were already present or skipped for the platform get no line of their own;
    // the present ones appear only in the closing totals.
    const std::string status = platform::json::string_or(e, "status");
    if (status == "installed")
      out << "  installed: " << it.key() << " (" << platform::json::string_or(e, "pip_name") << ")\n";
    else if (status == "install_failed")
      out << "  failed: " << it.key() << " (" << platform::json::string_or(e, "pip_name")
          << "): " << platform::json::string_or(e, "error") << "\n";
  }
  const int failed = r.value("failed", 0), installed = r.value("installed", 0);
  out << "Optional components: " << r.value("available", 0) << " of " << r.value("checked", 0)
      << " were present, " << installed << " installed, " << failed << " failed.\n";
  return failed > 0 ? 1 : 0;
}

// --- process-wide shortcuts ------------------------------------------------------

Json check_and_install_deps(const std::optional<std::set<std::string>>& categories, bool auto_fix, bool silent) {
  return DepsChecker().check_and_install_deps(categories, auto_fix, silent);
}

bool ensure_skill_deps(const std::string& skill_category) { return DepsChecker().ensure_skill_deps(skill_category); }

Json get_deps_status() { return DepsChecker().get_deps_status(); }

}  // namespace corvane::ops
