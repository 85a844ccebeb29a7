/*
 * Implements three agent tools over the shared X display: taking a screenshot, listing windows and
 * focusing one. Each execute() first awaits shared_display_refusal(), then reads its parameters
 * and hands the blocking work to platform::offload, so the coroutine is suspended while X programs
 * run. Screenshots go through a ScreenCapture to a new PNG file, and window work goes through the
 * WindowHelpers kept in the tool's GuiSkillEnv. Exceptions from that work become failure results.
 */
#include "desktop/gui_skills.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>
#include <stdexcept>

#include "desktop/vnc_manager.hpp"
#include "ops/deps_checker.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {

namespace text = platform::text;
using tools::SkillResult;

namespace {

// The share of non-zero bytes below which a capture counts as black. A 1920x1080 RGB image has
// 6,220,800 bytes, so fewer than 31,104 non-zero ones mark it; a black screen with just a small
// cursor still qualifies.
constexpr double kGuiBlackRatio = 0.005;
// Limits the lines in the message only; the result's data lists all the windows.
constexpr std::size_t kGuiListedWindows = 15;
// The route whose rule decides every tool that reads or steers the shared display.
constexpr const char* kDisplayCaptureRoute = "/api/vnc/screenshot";

// Keeps four decimals: 0.123456 becomes 1234.56, rounds to 1235 and returns 0.1235.
double gui_round4(double v) { return std::round(v * 10000) / 10000; }

std::string gui_param_text(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  // Other JSON types are given as their JSON text instead of being refused, so a title sent as the
  // number 42 is searched for as "42".
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool gui_param_bool(const Json& params, const char* key, bool fallback) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    // Text is accepted because a caller may send "False" or " no " instead of a JSON boolean. A
    // word outside these lists, such as "off", yields the fallback, which for a parameter
    // defaulting to true means true.
    std::string s = text::ascii_lower(text::strip(it->get<std::string>()));
    if (s == "false" || s == "0" || s == "no") return false;
    if (s == "true" || s == "1" || s == "yes") return true;
  }
  if (it->is_number()) return it->get<double>() != 0;
  return fallback;
}

std::optional<long> gui_int(const std::string& s) {
  std::string t = text::strip(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  long v = std::strtol(t.c_str(), &end, 10);
  // The whole text must be a number: "12" passes, while "12px" stops at the p and is refused, as
  // is a value too large for long.
  if (*end != '\0' || errno != 0) return std::nullopt;
  return v;
}

std::string gui_quoted(const std::string& title) { return "\"" + title + "\""; }

// The tools' environment with its defaults: the display of tool_display_env,
// and window helpers over it.
GuiSkillEnv gui_defaults(GuiSkillEnv env, bool windows) {
  // This default must be filled in before the helpers are built below, because they take their
  // display from it. Helpers supplied by the caller are kept and not rewired.
  if (!env.display_env) env.display_env = [] { return tool_display_env(); };
  if (windows && !env.windows) {
    WindowHelperOptions options;
    options.display_env = env.display_env;
    env.windows = std::make_shared<WindowHelpers>(std::move(options));
  }
  return env;
}

}  // namespace

std::shared_ptr<spdlog::logger> GuiSkillEnv::log() const {
  return logger ? logger : platform::get_logger("corvane.skills.gui");
}

double nonzero_ratio(const std::string& bytes) {
  // Avoids dividing by zero; an empty buffer gets ratio 0 and so counts as black.
  if (bytes.empty()) return 0;
  std::size_t nonzero = 0;
  // Colour bytes are counted, not pixels: a pure red screen has one non-zero byte in three and
  // gives about 0.33, far above the black limit.
  for (char c : bytes)
    if (c != 0) ++nonzero;
  return static_cast<double>(nonzero) / static_cast<double>(bytes.size());
}

// --- screenshot ---------------------------------------------------------------------

ScreenShotSkill::ScreenShotSkill(GuiSkillEnv env) : env_(gui_defaults(std::move(env), false)) {
  // The defaults above are applied without window helpers, since a capture needs only the display
  // environment.
  name = "screenshot";
  category = "gui";
  description =
      "Capture a screenshot of the screen, save it as a PNG file and return its path. Captures the full screen "
      "or a given region. Screenshots can be used for VLM visual analysis to locate UI elements.";
  parameters = {
      tools::SkillParameter("region", "string",
                            "Screenshot region coordinates 'left,top,width,height' (leave empty to capture the full "
                            "screen). For example: '100,200,800,600' captures an 800x600 region starting at (100,200)",
                            false, Json("")),
      tools::SkillParameter("monitor", "integer",
                            "Monitor number (multi-monitor setups): 0=all, 1=primary monitor, 2=secondary monitor...",
                            false, Json(1)),
  };
}

// Returns the path of an empty file it has just created, reserving the name until capture() writes
// the image into it. A caller that fails afterwards has to remove that file.
std::filesystem::path ScreenShotSkill::generate_screenshot_path() const {
  std::filesystem::path dir = env_.screenshot_dir.empty() ? std::filesystem::temp_directory_path() : env_.screenshot_dir;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  std::random_device rd;
  // The time stamp changes only once a second, so captures within one second differ by the random
  // suffix alone, and a name that is taken leads to another draw.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    // The mask keeps 24 bits, which is at most six hex digits; with the terminator that needs 7 of
    // the 16 bytes. The value 0x2a is written as 00002a.
    std::snprintf(suffix, sizeof suffix, "%06x", static_cast<unsigned>(rd()) & 0xffffffu);
    auto path = dir / (std::string("corvane_gui_screen_") + stamp + "_" + suffix + ".png");
    // Created here, private and new, so no one else's file or link is written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only an existing name is worth another try. Other errors, such as a missing folder or no
    // write permission, would repeat, so they are thrown at once.
    if (errno != EEXIST) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  throw std::runtime_error("cannot find a free screenshot file name in " + dir.string());
}

// Blocks while it grabs and writes, so execute() runs it through offload. The pixels are grabbed
// before the file is created, which means a failed grab leaves nothing on disk.
SkillResult ScreenShotSkill::capture(const std::string& region, long monitor) {
  auto log = env_.log();
  std::shared_ptr<ScreenCapture> cap =
      env_.capture ? env_.capture : std::make_shared<X11ScreenCapture>(nullptr, env_.display_env());
  if (!cap->available()) {
    // Nothing installs while the service runs: the message names what an
    // administrator installs.
    ops::DepsChecker checker;
    // The advice is empty when the checker finds the feature's dependencies present although the
    // capture is unavailable; the general installation sentence is then used instead.
    std::string advice = checker.ensure_skill_deps("gui") ? "" : ops::missing_feature_advice(checker, "gui");
    return SkillResult::failure("The screen-capture facility (xrandr and ImageMagick's import) is not installed. " +
                                (advice.empty() ? std::string("An administrator installs it with `corvane --install-deps gui`.")
                                                : advice));
  }
  // Declared outside the try block so that the handler can see whether a file was already created
  // and delete it.
  std::filesystem::path path;
  try {
    ScreenArea area;
    // A region that is not blank takes precedence, and the monitor number then plays no part in
    // choosing the area.
    if (!text::strip(region).empty()) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      // Splits at each comma, with the text after the last one added below. "1,2,3" gives three
      // parts and fails the count; "1,2,3," gives four, the last of them empty, and fails as a
      // non-integer.
      for (auto p = region.find(','); p != std::string::npos; p = region.find(',', start)) {
        parts.push_back(region.substr(start, p - start));
        start = p + 1;
      }
      parts.push_back(region.substr(start));
      if (parts.size() != 4)
        return SkillResult::failure("Region format error, should be 'left,top,width,height', got: " + region);
      std::optional<long> v[4];
      for (int i = 0; i < 4; ++i)
        if (!(v[i] = gui_int(parts[i])))
          return SkillResult::failure("Region coordinates must be integers: " + region);
      // Only the size is checked here. Left and top may be negative or lie outside the screen, and
      // are passed on to the capture as given.
      if (*v[2] <= 0 || *v[3] <= 0)
        return SkillResult::failure("Region width and height must be positive: " + region);
      area = {*v[0], *v[1], *v[2], *v[3]};
    } else {
      auto monitors = cap->monitors();
      long count = static_cast<long>(monitors.size());
      // The number is used directly as an index into the list, so with three entries 0, 1 and 2
      // are accepted. The check must precede the cast below, which would turn a negative number
      // into a huge index.
      if (monitor < 0 || monitor >= count)
        return SkillResult::failure("Monitor number " + std::to_string(monitor) +
                                    " is invalid. Available range: 0-" + std::to_string(count - 1));
      area = monitors[static_cast<std::size_t>(monitor)];
    }
    std::string rgb = cap->grab_rgb(area);
    path = generate_screenshot_path();
    // Width and height must be those of the grabbed area, because they describe how the flat RGB
    // buffer divides into rows.
    write_rgb_png(path.string(), rgb, area.width, area.height);
    double ratio = nonzero_ratio(rgb);
    // Decided on the exact ratio, before rounding for the report. A ratio of 0.00496 is black
    // although nonzero_ratio then shows 0.005.
    bool black = ratio < kGuiBlackRatio;
    auto size = std::filesystem::file_size(path);
    Json data = Json::object();
    data["screenshot_path"] = path.string();
    data["file_size_bytes"] = size;
    data["width"] = area.width;
    data["height"] = area.height;
    if (!text::strip(region).empty()) data["region"] = region;
    data["monitor"] = monitor;
    data["is_black"] = black;
    data["nonzero_ratio"] = gui_round4(ratio);
    SkillResult r;
    std::string dims = std::to_string(area.width) + "x" + std::to_string(area.height);
    // A black capture is reported with a warning text, not through failure(): the picture is kept,
    // and its path is still returned in data and files.
    if (black) {
      char shown[32];
      std::snprintf(shown, sizeof shown, "%.4f", ratio);
      log->warn("[screenshot] Screenshot suspected all black (non-zero={}); the display may be blanked or locked",
                shown);
      r.message = "⚠ Screenshot suspected all black (" + dims +
                  "); the display may be blanked by its screen saver or power saving, or its desktop session "
                  "locked or ended. Wake it (xset s reset; xset dpms force on, on that display), or look at it "
                  "through the remote desktop (/vnc/vnc.html) and unlock it.";
    } else {
      r.message = "Screen screenshot saved: " + path.string() + " (" + std::to_string(size) + " bytes, " + dims + ")";
    }
    r.data = std::move(data);
    r.files.push_back(path.string());
    return r;
  } catch (const std::exception& e) {
    // A half-written capture is of no use to anyone.
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    log->error("Screen screenshot failed: {}", e.what());
    return SkillResult::failure(std::string("Screen screenshot failed: ") + e.what());
  }
}

platform::Task<std::optional<std::string>> shared_display_refusal(const tools::SkillCall& call, std::string action) {
  // The display is shared by every agent and the people who use it: a
  // capture is the remote desktop's screenshot route's work, and whatever
  // else reads or steers the display is decided as that capture is.
  co_return co_await tools::route_refusal(call, "GET", kDisplayCaptureRoute, std::move(action));
}

platform::Task<SkillResult> ScreenShotSkill::execute(Json params, tools::SkillCall call) {
  if (auto refusal = co_await shared_display_refusal(call, "take a screenshot of the shared display"))
    co_return SkillResult::failure(*refusal);
  std::string region = gui_param_text(params, "region");
  // Used when the parameter is absent or null. An integer or a string such as "2" replaces it, but
  // a fraction, a boolean or other text is refused instead of falling back to this default.
  long monitor = 1;
  if (auto it = params.find("monitor"); it != params.end() && !it->is_null()) {
    std::optional<long> m;
    if (it->is_number_integer()) m = it->get<long>();
    else if (it->is_string()) m = gui_int(it->get<std::string>());
    if (!m) co_return SkillResult::failure("Screen screenshot failed: the monitor number must be an integer");
    monitor = *m;
  }
  // The job copies region and monitor but reaches the tool through this, so the tool must stay
  // alive until the offloaded work has finished.
  auto job = [this, region, monitor] { return capture(region, monitor); };
  SkillResult result = co_await platform::offload(job);
  co_return result;
}

// --- window-list ---------------------------------------------------------------------

WindowListSkill::WindowListSkill(GuiSkillEnv env) : env_(gui_defaults(std::move(env), true)) {
  name = "window-list";
  category = "gui";
  description =
      "List all currently open windows, including title, position, size, etc. Can be used to find the target "
      "window title for use by window-focus.";
  parameters = {
      tools::SkillParameter("filter", "string",
                            "Window title filter keyword (leave empty to return all windows). Only windows whose "
                            "title contains the keyword are returned",
                            false, Json("")),
  };
}

platform::Task<SkillResult> WindowListSkill::execute(Json params, tools::SkillCall call) {
  // The windows' titles are what the shared display shows (a mailbox, a
  // person's chat): read as a capture of it is, by the screenshot route's rule.
  if (auto refusal = co_await shared_display_refusal(call, "read the windows of the shared display"))
    co_return SkillResult::failure(*refusal);
  std::string filter = gui_param_text(params, "filter");
  WindowHelpers& helpers = env_.helpers();
  std::string error;
  try {
    auto job = [&helpers, filter] {
      // The result of this first call is dropped: it empties what earlier searches noted, so that
      // the second call returns the programs missed by this search.
      helpers.take_missing_programs();
      auto found = filter.empty() ? helpers.list_all_windows() : helpers.find_windows_fuzzy(filter);
      return std::make_pair(std::move(found), helpers.take_missing_programs());
    };
    auto [windows, missing] = co_await platform::offload(job);
    // Untitled windows cannot be named to window-focus. They are removed before the emptiness
    // test, so the message, the count and the data agree with each other.
    std::erase_if(windows, [](const WindowRecord& w) { return w.title.empty(); });
    // No window because the programs that read them are not installed.
    if (windows.empty() && !missing.empty())
      co_return SkillResult::failure("List windows failed: " + ops::missing_program_advice(name, missing));
    std::string msg;
    if (windows.empty()) {
      msg =
          "No open windows found. Either no graphical display is available to this program (on Linux the list "
          "comes from the X display named by DISPLAY, read with xprop), or no application has a window open.\n"
          "Suggestion: start a desktop session or the target application first, then use window-focus to focus it.";
    } else if (windows.size() == 1) {
      const auto& w = windows[0];
      msg = "Found 1 window: " + gui_quoted(w.title) + " (" + std::to_string(w.width) + "x" +
            std::to_string(w.height) + ", Position=(" + std::to_string(w.left) + "," + std::to_string(w.top) + ")" +
            (w.active ? ", active" : ", inactive") + (w.visible ? ", visible" : ", hidden") + ") [via " +
            (w.source.empty() ? "?" : w.source) + "]\n→ Use window-focus(title=" + gui_quoted(w.title) +
            ") to focus this window";
    } else {
      std::vector<std::string> lines{"Found " + std::to_string(windows.size()) + " windows:"};
      // With 20 windows, 15 are listed and the line after them says that 5 more exist.
      for (std::size_t i = 0; i < windows.size() && i < kGuiListedWindows; ++i) {
        const auto& w = windows[i];
        lines.push_back("  " + std::to_string(i + 1) + ". " + gui_quoted(w.title) + " (" + std::to_string(w.width) +
                        "x" + std::to_string(w.height) + ", " +
                        (w.active ? "active" : w.visible ? "visible" : "hidden") + ")");
      }
      if (windows.size() > kGuiListedWindows)
        lines.push_back("  ... and " + std::to_string(windows.size() - kGuiListedWindows) + " more windows");
      // All windows are searched, not just the listed ones, so the active window is named even
      // when it falls beyond the fifteenth line.
      const WindowRecord* active = nullptr;
      for (const auto& w : windows)
        if (w.active && !active) active = &w;
      lines.push_back(active ? "→ Current active window: " + gui_quoted(active->title)
                             : "→ Use window-focus(title=\"window title\") to focus target window");
      // The first window's source stands for the whole list here and in detection_source; each
      // window's own record is in data.
      lines.push_back("[Detection method: " + windows[0].source + "]");
      msg = text::join(lines, "\n");
    }
    Json list = Json::array();
    for (const auto& w : windows) list.push_back(w.to_json());
    Json data = Json::object();
    data["windows"] = std::move(list);
    data["count"] = windows.size();
    if (!filter.empty()) data["filter"] = filter;
    data["platform"] = helpers.platform_id();
    if (!windows.empty()) data["detection_source"] = windows[0].source;
    SkillResult r;
    r.message = std::move(msg);
    r.data = std::move(data);
    co_return r;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return SkillResult::failure("List windows failed: " + error);
}

// --- window-focus --------------------------------------------------------------------

WindowFocusSkill::WindowFocusSkill(GuiSkillEnv env) : env_(gui_defaults(std::move(env), true)) {
  name = "window-focus";
  category = "gui";
  dangerous = true;
  description =
      "Bring the specified window to the top and give it focus. Locates the window by its title (fuzzy match). "
      "After focusing, mouse clicks, keyboard input etc. can be performed in the window.";
  parameters = {
      tools::SkillParameter("title", "string", "Target window title (fuzzy match: matches when the text is contained)",
                            true),
      tools::SkillParameter("activate", "boolean", "Whether to activate the window (default true)", false, Json(true)),
      tools::SkillParameter("maximize", "boolean", "Whether to maximize the window (default false)", false,
                            Json(false)),
  };
}

platform::Task<SkillResult> WindowFocusSkill::execute(Json params, tools::SkillCall call) {
  // Finding and raising a window of the shared display reads and steers what
  // every agent and person sees there: decided as a capture of it is.
  if (auto refusal = co_await shared_display_refusal(call, "focus a window of the shared display"))
    co_return SkillResult::failure(*refusal);
  std::string title = gui_param_text(params, "title");
  // Stripping serves this test only. The search below receives the title as it was sent, with its
  // surrounding spaces.
  if (text::strip(title).empty()) co_return SkillResult::failure("Missing required parameter: title");
  bool activate = gui_param_bool(params, "activate", true);
  bool maximize = gui_param_bool(params, "maximize", false);
  WindowHelpers& helpers = env_.helpers();
  std::string error;
  try {
    // Builds the same fields for both paths, so a caller reads one layout whether the window was
    // only found or also focused.
    auto data_of = [](const WindowRecord& w, bool activated, bool maximized) {
      Json d = Json::object();
      d["title"] = w.title;
      d["left"] = w.left;
      d["top"] = w.top;
      d["width"] = w.width;
      d["height"] = w.height;
      d["activated"] = activated;
      d["maximized"] = maximized;
      d["source"] = w.source;
      return d;
    };
    SkillResult r;
    // No window because the programs that find and focus them are not installed.
    auto not_installed = [this](const std::vector<std::string>& missing) {
      return SkillResult::failure("Window focus failed: " + ops::missing_program_advice(name, missing));
    };
    // With activate false the window is only looked up: nothing is raised, and maximize is
    // ignored, which is why both flags are reported as false.
    if (!activate) {
      auto job = [&helpers, title] {
        helpers.take_missing_programs();
        auto found = helpers.find_windows_fuzzy(title);
        return std::make_pair(std::move(found), helpers.take_missing_programs());
      };
      auto [found, missing] = co_await platform::offload(job);
      if (found.empty() && !missing.empty()) co_return not_installed(missing);
      if (found.empty()) co_return SkillResult::failure("Not found: no window containing '" + title + "'");
      // When several titles contain the text, the first match is reported and the others are not
      // mentioned.
      const auto& w = found.front();
      r.message = "Found window: " + w.title + " (" + std::to_string(w.width) + "x" + std::to_string(w.height) +
                  ") [via " + w.source + "]";
      r.data = data_of(w, false, false);
      co_return r;
    }
    // The title is copied into the job, while the helpers are used by reference; they belong to
    // env_, so the tool must outlive the wait here too.
    auto job = [&helpers, title, maximize] {
      helpers.take_missing_programs();
      auto window = helpers.focus_window_by_title(title, maximize);
      return std::make_pair(std::move(window), helpers.take_missing_programs());
    };
    auto [focused, missing] = co_await platform::offload(job);
    // Missing programs matter only when no window came back. If another way of focusing worked,
    // the result is a success and they are not reported.
    if (!focused && !missing.empty()) co_return not_installed(missing);
    if (!focused)
      co_return SkillResult::failure("Not found or cannot focus a window containing '" + title +
                                     "' (all detection tiers were tried)");
    r.message = "Focused window: " + focused->title + " (" + std::to_string(focused->width) + "x" +
                std::to_string(focused->height) + ") [via " + focused->source + "]";
    // The maximized field repeats what was requested; it is not read back from the window.
    r.data = data_of(*focused, true, maximize);
    co_return r;
  } catch (const std::exception& e) {
    // The text is copied out because the exception object ends with the handler, and the failure
    // result is built after it.
    error = e.what();
  }
  co_return SkillResult::failure("Window focus failed: " + error);
}

}  // namespace corvane::desktop
