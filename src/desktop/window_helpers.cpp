/*
 * Lists, finds and focuses desktop windows by running the platform's command-line tools and
 * reading the text they print. A public call chooses the tier for platform_; the tier starts its
 * children through run() and turns their output into WindowRecords, and match_windows narrows
 * these by the title fragments from expand_app_name. Focusing begins with a fresh listing, so a
 * window has to be listed before it can be focused. Calls share the remembered session answer and
 * the map of programs not found, which run() fills and take_missing_programs() empties under one
 * mutex.
 */
#include "desktop/window_helpers.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {

namespace text = platform::text;

namespace {

// Bounds a single child process, not a whole operation: an X11 listing starts several children per
// window, so its total wait can grow well past this.
constexpr std::chrono::seconds kWinChildLimit{10};
constexpr std::chrono::milliseconds kWinShortPause{200};

// Maps a name a caller may pass to the title fragments to look for. Fragment order matters to
// x11_focus, which tries them one at a time and prefers the earlier; match_windows treats them as
// equals.
const std::vector<std::pair<std::string, std::vector<std::string>>>& win_title_aliases() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> aliases{
      {"Jianying", {"Jianying Pro", "Jianying", "JianYingPro", "JianYing", "JianyingPro", "CapCut"}},
      {"Jianying Pro", {"Jianying Pro", "JianYingPro", "JianyingPro", "CapCut"}},
      {"WeChat", {"WeChat", "WeChat"}},
      {"Chrome", {"Google Chrome", "Chrome"}},
      {"Edge", {"Microsoft Edge", "Edge"}},
      {"Word", {"Word", "Microsoft Word"}},
      {"Excel", {"Excel", "Microsoft Excel"}},
      {"PowerPoint", {"PowerPoint", "Microsoft PowerPoint"}},
      {"Notepad", {"Notepad", "Notepad"}},
      {"Calculator", {"Calculator", "Calculator"}},
      {"VSCode", {"Visual Studio Code", "VSCode"}},
      {"Terminal", {"Terminal", "Windows Terminal", "Terminal"}},
      {"File Manager", {"File Explorer", "Explorer"}},
      {"Rizu", {"Rizu", "Rizu"}},
  };
  return aliases;
}

// Accepts a whole decimal number with optional blanks around it and nothing else: " -8 " gives -8,
// while "12px" stops at the "p" and gives nothing. The empty check is needed because strtol would
// leave end at the terminator and return 0, which would look like a valid number.
std::optional<long> win_parse_long(const std::string& s) {
  std::string t = text::strip(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return v;
}

// Keeps empty pieces so that field positions stay fixed: "a||b" split at "|" gives "a", "" and
// "b", and an empty input gives one empty piece. sep must not be empty, since find would then
// match without advancing and the loop would not end.
std::vector<std::string> win_split(const std::string& s, const std::string& sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (auto p = s.find(sep); p != std::string::npos; p = s.find(sep, start)) {
    parts.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Prints one line per visible, titled window in the field order parse_powershell_window_lines
// reads. GetWindowRect reports edges, so width and height are worked out by subtraction. The
// callback returns true to go on to the next window, and Out-Null swallows the result of
// EnumWindows, which would otherwise land in the output. The title buffer has one character extra
// for the closing null.
const char* const kWinPsListScript = R"PS(
Add-Type @"
using System;
using System.Text;
using System.Runtime.InteropServices;
public class CorvaneWinList {
  public delegate bool EnumWindowsProc(IntPtr hWnd, IntPtr lParam);
  [DllImport("user32.dll")] public static extern bool EnumWindows(EnumWindowsProc cb, IntPtr lParam);
  [DllImport("user32.dll")] public static extern bool IsWindowVisible(IntPtr hWnd);
  [DllImport("user32.dll")] public static extern int GetWindowTextLength(IntPtr hWnd);
  [DllImport("user32.dll", CharSet=CharSet.Unicode)] public static extern int GetWindowText(IntPtr hWnd, StringBuilder s, int n);
  [DllImport("user32.dll")] public static extern bool GetWindowRect(IntPtr hWnd, out RECT r);
  [DllImport("user32.dll")] public static extern IntPtr GetForegroundWindow();
  [StructLayout(LayoutKind.Sequential)] public struct RECT { public int Left, Top, Right, Bottom; }
}
"@
$fg = [CorvaneWinList]::GetForegroundWindow()
$lines = New-Object System.Collections.Generic.List[string]
[CorvaneWinList]::EnumWindows({ param($h, $l)
  if ([CorvaneWinList]::IsWindowVisible($h)) {
    $n = [CorvaneWinList]::GetWindowTextLength($h)
    if ($n -gt 0) {
      $sb = New-Object System.Text.StringBuilder ($n + 1)
      [void][CorvaneWinList]::GetWindowText($h, $sb, $sb.Capacity)
      $t = $sb.ToString()
      if ($t) {
        $r = New-Object CorvaneWinList+RECT
        [void][CorvaneWinList]::GetWindowRect($h, [ref]$r)
        $lines.Add("$t|$($r.Left)|$($r.Top)|$($r.Right - $r.Left)|$($r.Bottom - $r.Top)|$($h -eq $fg)")
      }
    }
  }
  return $true }, [IntPtr]::Zero) | Out-Null
$lines -join "`n"
)PS";

// Builds a script that walks the windows, acts on the first whose title equals the given one and
// ends the walk by returning false. The title goes in as a literal from powershell_quote, so
// quotes and dollar signs in it stay plain text. The flag's word is appended right after a dollar
// sign, giving $true or $false, and decides whether the second ShowWindow call runs.
std::string win_ps_focus_script(const std::string& title, bool maximize) {
  return R"PS(
Add-Type @"
using System;
using System.Text;
using System.Runtime.InteropServices;
public class CorvaneWinFocus {
  public delegate bool EnumWindowsProc(IntPtr hWnd, IntPtr lParam);
  [DllImport("user32.dll")] public static extern bool EnumWindows(EnumWindowsProc cb, IntPtr lParam);
  [DllImport("user32.dll")] public static extern bool SetForegroundWindow(IntPtr hWnd);
  [DllImport("user32.dll")] public static extern bool ShowWindow(IntPtr hWnd, int cmd);
  [DllImport("user32.dll", CharSet=CharSet.Unicode)] public static extern int GetWindowText(IntPtr hWnd, StringBuilder s, int n);
}
"@
$target = )PS" + powershell_quote(title) + R"PS(
$max = $)PS" + (maximize ? "true" : "false") + R"PS(
[CorvaneWinFocus]::EnumWindows({ param($h, $l)
  $sb = New-Object System.Text.StringBuilder 256
  [void][CorvaneWinFocus]::GetWindowText($h, $sb, 256)
  if ($sb.ToString() -eq $target) {
    [void][CorvaneWinFocus]::ShowWindow($h, 9)
    [void][CorvaneWinFocus]::SetForegroundWindow($h)
    if ($max) { [void][CorvaneWinFocus]::ShowWindow($h, 3) }
    return $false
  }
  return $true }, [IntPtr]::Zero) | Out-Null
)PS";
}

// osascript prints the resulting list with ", " between entries, which is where
// parse_applescript_window_list splits it. The try sits inside the process loop, so a process
// whose windows cannot be read is passed over and the others are still listed.
const char* const kWinAppleListScript = R"AS(
set out to {}
tell application "System Events"
  repeat with p in (every process whose background only is false)
    try
      repeat with w in (every window of p)
        set end of out to (name of p) & "|" & (name of w) & "|" & (unix id of p)
      end repeat
    end try
  end repeat
end tell
return out
)AS";

// Expects the process name and then the window title as arguments. Raising the window sits in its
// own try, so a title that is gone by now still leaves the application in front instead of failing
// the script.
const char* const kWinAppleFocusScript = R"AS(
on run argv
  set procName to item 1 of argv
  set winTitle to item 2 of argv
  tell application procName to activate
  tell application "System Events"
    tell process procName
      set frontmost to true
      try
        set index of (first window whose name is winTitle) to 1
      end try
    end tell
  end tell
end run
)AS";

}  // namespace

Json WindowRecord::to_json() const {
  Json j = Json::object();
  j["title"] = title;
  j["left"] = left;
  j["top"] = top;
  j["width"] = width;
  j["height"] = height;
  j["visible"] = visible;
  j["active"] = active;
  j["source"] = source;
  // The key is left out, not written empty, when the tier does not supply a process name, so
  // readers of the JSON must treat it as optional.
  if (!process_name.empty()) j["process_name"] = process_name;
  return j;
}

// The result follows the order of windows, not of terms: a window matching the last term can come
// before one matching the first. An empty term is found in every title and selects all windows,
// while an empty term list selects none.
std::vector<WindowRecord> match_windows(const std::vector<WindowRecord>& windows, const std::vector<std::string>& terms) {
  std::vector<WindowRecord> out;
  std::vector<std::string> folded;
  for (const auto& t : terms) folded.push_back(text::casefold(t));
  for (const auto& w : windows) {
    std::string title = text::casefold(w.title);
    for (const auto& t : folded)
      if (title.find(t) != std::string::npos) {
        out.push_back(w);
        // One matching term is enough; going on would add the window again for each further term
        // that matches.
        break;
      }
  }
  return out;
}

// "Notes|10|20|800|600|True" becomes an active window titled Notes at 10, 20 with a size of 800 by
// 600. Lines with fewer than six fields or an empty title are skipped, so stray output does not
// turn into records.
std::vector<WindowRecord> parse_powershell_window_lines(const std::string& output) {
  std::vector<WindowRecord> out;
  for (auto line : win_split(output, "\n")) {
    // Splitting at the line feed leaves the carriage return of a CR LF ending on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto f = win_split(line, "|");
    if (f.size() < 6) continue;
    auto l = win_parse_long(f[1]), t = win_parse_long(f[2]), w = win_parse_long(f[3]), h = win_parse_long(f[4]);
    // All four numbers must parse; otherwise the line is dropped whole rather than giving a record
    // with made-up geometry.
    if (!l || !t || !w || !h) continue;
    WindowRecord r;
    r.title = f[0];
    if (r.title.empty()) continue;
    r.left = *l, r.top = *t, r.width = *w, r.height = *h;
    r.visible = true;
    r.active = text::ascii_lower(text::strip(f[5])) == "true";
    r.source = "powershell";
    out.push_back(std::move(r));
  }
  return out;
}

// "Finder|Docs|312, Safari|News|401" gives two records, titled Docs and News, with Finder and
// Safari as their processes. The third field is not read, and two fields are enough for an entry
// to count.
std::vector<WindowRecord> parse_applescript_window_list(const std::string& output) {
  std::vector<WindowRecord> out;
  std::string body = text::strip(output);
  if (body.empty()) return out;
  for (const auto& item : win_split(body, ", ")) {
    auto f = win_split(item, "|");
    if (f.size() < 2) continue;
    WindowRecord r;
    r.title = text::strip(f[1]);
    r.process_name = text::strip(f[0]);
    if (r.title.empty()) continue;
    r.visible = true;
    // The script reports neither focus nor position, so the record is marked inactive and its
    // geometry keeps the default zeros.
    r.active = false;
    r.source = "applescript";
    out.push_back(std::move(r));
  }
  return out;
}

// Inside single quotes PowerShell expands nothing, and a quote is written by doubling it: it's
// becomes 'it''s'.
std::string powershell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Returns decimal text because both the client list and the active window pass through here, and
// x11_list compares the two as strings: "0x1e00003" becomes "31457283" in either. A line without
// "#" carries no ids and gives an empty list.
std::vector<std::string> parse_xprop_window_ids(const std::string& line) {
  std::vector<std::string> ids;
  auto hash = line.find('#');
  if (hash == std::string::npos) return ids;
  for (auto part : win_split(line.substr(hash + 1), ",")) {
    part = text::strip(part);
    if (part.empty()) continue;
    char* end = nullptr;
    // Base 0 lets strtoul take the hexadecimal form from its 0x prefix.
    unsigned long v = std::strtoul(part.c_str(), &end, 0);
    // Id 0 stands for no window, as when nothing is active, so it must not reach the callers as a
    // handle.
    if (*end != '\0' || v == 0) continue;
    ids.push_back(std::to_string(v));
  }
  return ids;
}

// platform_ reads options_, not the parameter, which has been moved from by then. This relies on
// options_ being declared before platform_ in the class.
WindowHelpers::WindowHelpers(WindowHelperOptions options)
    : options_(std::move(options)), platform_(options_.platform_id.empty() ? host_platform() : options_.platform_id) {}

// Settled when the program is built, not at run time; a target that is neither Windows nor Apple
// counts as linux.
std::string WindowHelpers::host_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// The lookup is exact and case-sensitive: "Chrome" gives "Google Chrome" and "Chrome", while
// "chrome" falls through and is returned as the only term. It can still match titles, since
// match_windows ignores case.
std::vector<std::string> WindowHelpers::expand_app_name(const std::string& keyword) {
  for (const auto& [k, terms] : win_title_aliases())
    if (k == keyword) return terms;
  return {keyword};
}

std::shared_ptr<spdlog::logger> WindowHelpers::log() const {
  return options_.logger ? options_.logger : platform::get_logger("corvane.window_helpers");
}

void WindowHelpers::pause(std::chrono::milliseconds d) {
  if (options_.pause)
    options_.pause(d);
  else
    std::this_thread::sleep_for(d);
}

// Per thread: a tool's job runs on one worker thread from start to end.
std::vector<std::string> WindowHelpers::take_missing_programs() {
  std::lock_guard lock(missing_mu_);
  auto it = missing_.find(std::this_thread::get_id());
  if (it == missing_.end()) return {};
  std::vector<std::string> out = std::move(it->second);
  // Erasing the entry rather than emptying its list keeps the map from holding a slot for each
  // thread that once met a missing program.
  missing_.erase(it);
  return out;
}

WindowHelpers::Outcome WindowHelpers::run(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  // Copied before argv is moved into the process options, because the name is needed again after
  // the run.
  const std::string program = argv.empty() ? std::string() : argv.front();
  platform::ProcessOptions p;
  p.argv = std::move(argv);
  p.inherit_env = true;
  // This assignment replaces the whole map, so it has to come before the loop that lays
  // options_.env on top; in the other order the fixed variables would be lost.
  if (options_.display_env) p.env = options_.display_env();
  for (const auto& [k, v] : options_.env) p.env[k] = v;
  p.timeout = limit;
  platform::CommandRunner& runner = options_.runner ? *options_.runner : platform::system_command_runner();
  platform::ProcessResult r = runner.run_sync(std::move(p));
  // Not found on the search path (ENOENT): the program is not installed.
  if (!r.started && r.error.find("[Errno 2]") != std::string::npos && !program.empty()) {
    std::lock_guard lock(missing_mu_);
    auto& missing = missing_[std::this_thread::get_id()];
    // A listing may call the same missing tool repeatedly; the search keeps its name in the list
    // once.
    if (std::find(missing.begin(), missing.end(), program) == missing.end()) missing.push_back(program);
  }
  Outcome o;
  o.ok = r.ok();
  o.out = std::move(r.out);
  // The runner's own error text takes precedence over what the child wrote to its error stream, so
  // callers have one place to look for the reason.
  o.err = r.error.empty() ? std::move(r.err) : r.error;
  return o;
}

// --- X11 (EWMH) -------------------------------------------------------------------

std::vector<WindowRecord> WindowHelpers::x11_list() {
  std::vector<WindowRecord> out;
  // Both properties are asked for in one call, so the list and the active window come from the
  // same child and cost one start.
  auto root = run({"xprop", "-root", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW"}, kWinChildLimit);
  if (!root.ok) {
    log()->debug("window facility: xprop failed: {}", text::strip(root.err));
    return out;
  }
  std::vector<std::string> ids;
  std::string active;
  for (const auto& line : win_split(root.out, "\n")) {
    // The opening parenthesis is part of the test: xprop writes the type there when the property
    // exists, so a "not found" line does not match and ids stays empty.
    if (text::starts_with(line, "_NET_CLIENT_LIST(")) ids = parse_xprop_window_ids(line);
    if (text::starts_with(line, "_NET_ACTIVE_WINDOW(")) {
      auto a = parse_xprop_window_ids(line);
      if (!a.empty()) active = a[0];
    }
  }
  for (const auto& id : ids) {
    auto name = run({"xdotool", "getwindowname", id}, kWinChildLimit);
    // A window may close between the listing and this query; it is then left out and the rest of
    // the list goes on.
    if (!name.ok) continue;
    std::string title = name.out;
    while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
    if (title.empty()) continue;
    WindowRecord r;
    r.title = title;
    r.id = id;
    r.active = id == active;
    r.source = "window_facility";
    auto geo = run({"xdotool", "getwindowgeometry", "--shell", id}, kWinChildLimit);
    // A failed geometry query does not drop the window; its position and size stay at 0.
    if (geo.ok)
      for (const auto& line : win_split(geo.out, "\n")) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        auto v = win_parse_long(line.substr(eq + 1));
        // The output is a set of KEY=number lines, such as "X=120"; keys other than the four below
        // are read past.
        if (!v) continue;
        std::string key = line.substr(0, eq);
        if (key == "X") r.left = *v;
        if (key == "Y") r.top = *v;
        if (key == "WIDTH") r.width = *v;
        if (key == "HEIGHT") r.height = *v;
      }
    auto state = run({"xprop", "-id", id, "_NET_WM_STATE"}, kWinChildLimit);
    // Only a state that was read and contains the hidden flag makes a window invisible; when the
    // query fails, it counts as visible.
    r.visible = !(state.ok && state.out.find("_NET_WM_STATE_HIDDEN") != std::string::npos);
    out.push_back(std::move(r));
  }
  return out;
}

// Focuses the best match and returns its geometry as read afterwards. Nothing is returned when no
// window matches, when activation fails, or when the final geometry cannot be read, even though
// the window may be in front by then.
std::optional<WindowRecord> WindowHelpers::x11_focus(const std::vector<std::string>& terms, bool maximize) {
  auto windows = x11_list();
  if (windows.empty()) return std::nullopt;
  std::optional<WindowRecord> target;
  for (const auto& term : terms) {
    // One term per call makes term order decide: for "Chrome", a "Google Chrome" window wins over
    // an earlier-listed one that merely contains "Chrome". Within a term the first listed window
    // is taken.
    auto found = match_windows(windows, {term});
    if (!found.empty()) {
      target = found.front();
      break;
    }
  }
  if (!target) return std::nullopt;
  // Activation through the window manager also restores a minimised window;
  // a window that has gone meanwhile makes xdotool fail, which is reported.
  auto act = run({"xdotool", "windowactivate", "--sync", target->id}, kWinChildLimit);
  if (!act.ok) {
    log()->debug("window facility: activating '{}' failed: {}", target->title, text::strip(act.err));
    return std::nullopt;
  }
  pause(kWinShortPause);
  if (maximize) {
    // Fills the screen by moving to the corner and resizing, in place of asking the window manager
    // for a maximised state. The outcomes are not examined here; the geometry read below shows
    // what size the window really got.
    run({"xdotool", "windowmove", target->id, "0", "0"}, kWinChildLimit);
    run({"xdotool", "windowsize", target->id, "100%", "100%"}, kWinChildLimit);
    pause(kWinShortPause);
  }
  auto geo = run({"xdotool", "getwindowgeometry", "--shell", target->id}, kWinChildLimit);
  if (!geo.ok) return std::nullopt;
  WindowRecord r;
  r.title = target->title;
  r.id = target->id;
  r.source = "window_facility";
  // Not queried: the activation above has succeeded, and the record reports that.
  r.active = true;
  for (const auto& line : win_split(geo.out, "\n")) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto v = win_parse_long(line.substr(eq + 1));
    if (!v) continue;
    std::string key = line.substr(0, eq);
    if (key == "X") r.left = *v;
    if (key == "Y") r.top = *v;
    if (key == "WIDTH") r.width = *v;
    if (key == "HEIGHT") r.height = *v;
  }
  return r;
}

// --- PowerShell (Windows) ------------------------------------------------------------

std::vector<WindowRecord> WindowHelpers::powershell_list() {
  auto r = run({"powershell", "-NoProfile", "-Command", kWinPsListScript}, kWinChildLimit);
  // Output of blanks alone counts as a failure of the tier even when the child exits well.
  if (!r.ok || text::strip(r.out).empty()) {
    log()->debug("powershell tier found nothing: {}", text::strip(r.err));
    return {};
  }
  return parse_powershell_window_lines(r.out);
}

// The listing carries no window handle, so the script finds its target again by title. It gets the
// full listed title, not the caller's keyword, because it compares for equality.
std::optional<WindowRecord> WindowHelpers::powershell_focus(const std::string& title, bool maximize) {
  auto found = match_windows(powershell_list(), expand_app_name(title));
  if (found.empty()) return std::nullopt;
  run({"powershell", "-NoProfile", "-Command", win_ps_focus_script(found.front().title, maximize)}, kWinChildLimit);
  pause(std::chrono::milliseconds(300));
  // This is the record from before the focus, so its geometry and active flag describe the window
  // as it was listed.
  return found.front();
}

// --- AppleScript (macOS) -------------------------------------------------------------

std::vector<WindowRecord> WindowHelpers::applescript_list() {
  auto r = run({"osascript", "-e", kWinAppleListScript}, kWinChildLimit);
  if (!r.ok) {
    log()->debug("applescript tier failed: {}", text::strip(r.err));
    return {};
  }
  return parse_applescript_window_list(r.out);
}

std::optional<WindowRecord> WindowHelpers::applescript_focus(const std::string& title) {
  auto found = match_windows(applescript_list(), expand_app_name(title));
  if (found.empty()) return std::nullopt;
  const auto& w = found.front();
  // Names travel as arguments, never inside the script text.
  run({"osascript", "-e", kWinAppleFocusScript, w.process_name, w.title}, kWinChildLimit);
  pause(std::chrono::milliseconds(300));
  return w;
}

// --- public ----------------------------------------------------------------------------

std::vector<WindowRecord> WindowHelpers::list_all_windows() {
  // Tiers are stored as callables so that a later one costs nothing once an earlier one has found
  // windows. A platform_ other than these three leaves the list empty, which ends in the warning
  // and an empty result.
  std::vector<std::function<std::vector<WindowRecord>()>> tiers;
  if (platform_ == "linux") tiers.push_back([this] { return x11_list(); });
  if (platform_ == "win32") tiers.push_back([this] { return powershell_list(); });
  if (platform_ == "darwin") tiers.push_back([this] { return applescript_list(); });
  for (auto& tier : tiers) {
    auto windows = tier();
    std::erase_if(windows, [](const WindowRecord& w) { return w.title.empty(); });
    if (!windows.empty()) return windows;
  }
  log()->warn("[window_helpers] All tiers failed to list windows");
  return {};
}

std::vector<WindowRecord> WindowHelpers::find_windows_fuzzy(const std::string& keyword) {
  auto terms = expand_app_name(keyword);
  std::vector<std::function<std::vector<WindowRecord>()>> tiers;
  if (platform_ == "linux") tiers.push_back([this] { return x11_list(); });
  if (platform_ == "win32") tiers.push_back([this] { return powershell_list(); });
  if (platform_ == "darwin") tiers.push_back([this] { return applescript_list(); });
  for (auto& tier : tiers) {
    // Here a tier counts as successful only if a window matches, not merely if it lists some.
    auto found = match_windows(tier(), terms);
    if (!found.empty()) return found;
  }
  log()->warn("[window_helpers] All tiers failed to find windows for: {}", keyword);
  return {};
}

std::optional<WindowRecord> WindowHelpers::focus_window_by_title(const std::string& title, bool maximize) {
  std::optional<WindowRecord> r;
  // x11_focus takes terms already expanded, while the other two expand the title themselves. The
  // maximize flag is not passed to the AppleScript path, so it has no effect on darwin.
  if (platform_ == "linux") r = x11_focus(expand_app_name(title), maximize);
  if (platform_ == "win32") r = powershell_focus(title, maximize);
  if (platform_ == "darwin") r = applescript_focus(title);
  return r;
}

bool WindowHelpers::is_session0() {
  if (platform_ != "win32") return false;
  if (!session0_) {
    // The child reports its own session, which answers for this process too because Windows starts
    // a child in its parent's session.
    auto r = run({"powershell", "-NoProfile", "-Command", "[System.Diagnostics.Process]::GetCurrentProcess().SessionId"},
                 std::chrono::seconds(5));
    // A failed query is stored as false as well, so it is not repeated for the life of this
    // object.
    session0_ = r.ok && text::strip(r.out) == "0";
  }
  return *session0_;
}

std::string WindowHelpers::run_in_interactive_session(const std::string& job, std::chrono::seconds timeout) {
  (void)job;
  (void)timeout;
  if (platform_ != "win32") return {};
  log()->warn("[interactive_session] Running jobs in the interactive session is not available in this build");
  return {};
}

}  // namespace corvane::desktop
