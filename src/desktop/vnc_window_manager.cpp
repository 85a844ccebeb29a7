// The window manager of the remote desktop and its icewm set-up.
#include <sys/stat.h>

#include <csignal>

#include "desktop/vnc_manager.hpp"
#include "desktop/xpm.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

namespace {

// Shared by icewm_theme_text and icewm_preferences_text, so the theme and the preferences carry
// the same label. The blanks at both ends are part of the value, and both writers put it in double
// quotes.
constexpr const char* kMenuButtonName = "    S  t  a  r  t    ";

// Ends each entry with a newline, the last one included: {"a", "b"} gives "a\nb\n", and an empty
// list gives an empty string.
std::string wm_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// Builds the theme as text only; configure_icewm_theme writes it to default.theme. Sections come
// out in the order of the code: description, sizes, fonts, then the colour groups.
std::string VNCManager::icewm_theme_text() {
  std::string t;
  // kv writes the value bare and q adds quotes where wanted: TitleBarHeight=1, but
  // ThemeAuthor="Corvane". q escapes nothing, so a value passed to it must not contain a double
  // quote.
  auto kv = [&t](const std::string& k, const std::string& v) { t += k + "=" + v + "\n"; };
  auto q = [](const std::string& v) { return "\"" + v + "\""; };
  kv("ThemeDescription", q("Corvane-Warm: a warm light theme for mobile use"));
  kv("ThemeAuthor", q("Corvane"));
  t += "\n# Look and sizes (large, for touch screens)\n";
  kv("Look", "pixmap");
  kv("TitleBarHeight", "1");
  kv("TitleBarJustify", "50");
  kv("TitleBarHorzOffset", "0");
  kv("TitleBarVertOffset", "0");
  for (const char* k : {"BorderSizeX", "BorderSizeY", "DlgBorderSizeX", "DlgBorderSizeY"}) kv(k, "0");
  kv("CornerSizeX", "24");
  kv("CornerSizeY", "24");
  kv("ScrollBarX", "48");
  kv("ScrollBarY", "48");
  kv("MenuIconSize", "48");
  kv("SmallIconSize", "44");
  kv("LargeIconSize", "80");
  kv("HugeIconSize", "104");
  // In icewm's letter code s is the system menu, x close, m maximize and i minimize. The supported
  // list holds the letters of both sides, so a letter added left or right has to be added there
  // too.
  kv("TitleButtonsLeft", q("s"));
  kv("TitleButtonsRight", q("xmi"));
  kv("TitleButtonsSupported", q("sxmi"));
  kv("RolloverButtonsSupported", "0");
  kv("ShowMenuButtonIcon", "0");
  kv("MenuButtonName", q(kMenuButtonName));
  t += "\n# Fonts\n";
  // Where a Normal and an Active font form a pair, both have the same size and differ only in
  // weight, for example 22 and 22 bold on the task bar. Keep them equal, or a label changes height
  // when its item becomes active.
  const std::pair<const char*, const char*> fonts[] = {
      {"TitleFontNameXft", "sans-serif:size=30:bold"},
      {"MenuFontNameXft", "sans-serif:size=28:bold"},
      {"StatusFontNameXft", "monospace:size=26:bold"},
      {"QuickSwitchFontNameXft", "monospace:size=28:bold"},
      {"NormalButtonFontNameXft", "sans-serif:size=28"},
      {"ActiveButtonFontNameXft", "sans-serif:size=28:bold"},
      {"NormalTaskBarFontNameXft", "sans-serif:size=22"},
      {"ActiveTaskBarFontNameXft", "sans-serif:size=22:bold"},
      {"MinimizedWindowFontNameXft", "sans-serif:size=26"},
      {"ListBoxFontNameXft", "sans-serif:size=28"},
      {"ToolTipFontNameXft", "sans-serif:size=26"},
      {"ClockFontNameXft", "sans-serif:size=14"},
      {"TempFontNameXft", "monospace:size=26"},
      {"ApmFontNameXft", "monospace:size=26"},
      {"InputFontNameXft", "monospace:size=28"},
      {"LabelFontNameXft", "sans-serif:size=28"},
      {"ToolButtonFontNameXft", "sans-serif:size=26:bold"},
      {"NormalWorkspaceFontNameXft", "sans-serif:size=28"},
      {"ActiveWorkspaceFontNameXft", "sans-serif:size=28:bold"},
  };
  for (const auto& [k, v] : fonts) kv(k, q(v));

  // Colours by group; each key once, with its palette value.
  const char* kAccent = "rgb:D9/77/57";
  // X11 notation with two hex digits each for red, green and blue: C0/5E/3C is 192, 94, 60, a
  // darker shade of the accent's 217, 119, 87. It sets active title and tool buttons apart from
  // accent-coloured parts.
  const char* kDark = "rgb:C0/5E/3C";
  const char* kWhite = "rgb:FF/FF/FF";
  const char* kCream = "rgb:FA/F7/F2";
  const char* kWarmWhite = "rgb:F0/EB/E3";
  const char* kBeige = "rgb:E8/E0/D5";
  const char* kDarkBeige = "rgb:E0/D8/CC";
  const char* kBorder = "rgb:D4/CC/C2";
  const char* kMuted = "rgb:B0/A8/9E";
  const char* kWarmGrey = "rgb:6B/5E/52";
  const char* kBrown = "rgb:3D/32/29";
  const char* kLightOrange = "rgb:E8/A8/6E";
  const char* kTan = "rgb:B8/86/5E";
  const char* kGreen = "rgb:6B/8E/6B";
  // Nested vectors rather than a map keep the groups and keys in the order written here, which is
  // the order of the finished file. The raw pointers are fine to store because they all point to
  // string literals.
  const std::vector<std::pair<const char*, std::vector<std::pair<const char*, const char*>>>> groups = {
      {"Window borders", {{"ColorActiveBorder", kAccent}, {"ColorNormalBorder", kBorder}}},
      {"Title bar",
       {{"ColorActiveTitleBar", kAccent},
        {"ColorNormalTitleBar", kBeige},
        {"ColorActiveTitleBarText", kWhite},
        {"ColorNormalTitleBarText", kBrown},
        {"ColorActiveTitleBarShadow", ""},
        {"ColorNormalTitleBarShadow", ""}}},
      {"Title-bar buttons",
       {{"ColorActiveTitleButton", kDark},
        {"ColorNormalTitleButton", kBrown},
        {"ColorActiveTitleButtonText", kWhite},
        {"ColorNormalTitleButtonText", kWhite}}},
      {"Buttons",
       {{"ColorActiveButton", kAccent},
        {"ColorNormalButton", kWarmWhite},
        {"ColorActiveButtonText", kWhite},
        {"ColorNormalButtonText", kBrown},
        {"ColorButtonPixmap", ""}}},
      {"Dialog", {{"ColorDialog", kCream}}},
      {"Menu",
       {{"ColorNormalMenu", kCream},
        {"ColorActiveMenuItem", kAccent},
        {"ColorActiveMenuItemText", kWhite},
        {"ColorNormalMenuItemText", kBrown},
        {"ColorDisabledMenuItemText", kMuted},
        {"ColorDisabledMenuItemShadow", ""}}},
      {"Task bar",
       {{"ColorDefaultTaskBar", kWarmWhite},
        {"ColorActiveTaskBarApp", kAccent},
        {"ColorActiveTaskBarAppText", kWhite},
        {"ColorNormalTaskBarApp", kBeige},
        {"ColorNormalTaskBarAppText", kBrown},
        {"ColorMinimizedTaskBarApp", kDarkBeige},
        {"ColorMinimizedTaskBarAppText", kWarmGrey},
        {"ColorInvisibleTaskBarApp", kWarmWhite},
        {"ColorInvisibleTaskBarAppText", kMuted}}},
      {"Tool button",
       {{"ColorToolButton", kAccent},
        {"ColorToolButtonText", kWhite},
        {"ColorActiveToolButton", kDark},
        {"ColorActiveToolButtonText", kWhite}}},
      {"Clock", {{"ColorClock", kWarmWhite}, {"ColorClockText", kBrown}}},
      {"Scroll bar",
       {{"ColorScrollBar", kWarmWhite},
        {"ColorScrollBarSlider", kBorder},
        {"ColorScrollBarButton", kBeige},
        {"ColorScrollBarButtonArrow", kBrown},
        {"ColorScrollBarInactiveArrow", kMuted}}},
      {"List box",
       {{"ColorListBox", kCream},
        {"ColorListBoxText", kBrown},
        {"ColorListBoxSelection", kAccent},
        {"ColorListBoxSelectionText", kWhite}}},
      {"Tool tip", {{"ColorToolTip", kBrown}, {"ColorToolTipText", kCream}}},
      {"Input",
       {{"ColorInput", kWhite},
        {"ColorInputText", kBrown},
        {"ColorInputSelection", kAccent},
        {"ColorInputSelectionText", kWhite}}},
      {"Label", {{"ColorLabel", kCream}, {"ColorLabelText", kBrown}}},
      {"Quick switch",
       {{"ColorQuickSwitch", kCream}, {"ColorQuickSwitchText", kBrown}, {"ColorQuickSwitchActive", kAccent}}},
      {"Move and size status", {{"ColorMoveSizeStatus", kAccent}, {"ColorMoveSizeStatusText", kWhite}}},
      {"Processor graph",
       {{"ColorCPUStatusUser", kAccent},
        {"ColorCPUStatusSystem", kDark},
        {"ColorCPUStatusInterrupts", kLightOrange},
        {"ColorCPUStatusIoWait", "rgb:8B/6B/4E"},
        {"ColorCPUStatusSoftIrq", kTan},
        {"ColorCPUStatusNice", kGreen},
        {"ColorCPUStatusIdle", kWarmWhite},
        {"ColorCPUStatusSteal", "rgb:A0/70/50"},
        {"ColorCPUStatusTemp", "rgb:9B/7B/5E"}}},
      {"Memory graph",
       {{"ColorMEMStatusUser", kAccent},
        {"ColorMEMStatusBuffers", kTan},
        {"ColorMEMStatusCached", kLightOrange},
        {"ColorMEMStatusFree", kWarmWhite}}},
      {"Network graph", {{"ColorNetSend", kLightOrange}, {"ColorNetReceive", kDark}, {"ColorNetIdle", kWarmWhite}}},
      {"Battery",
       {{"ColorApm", kWarmWhite},
        {"ColorApmText", kBrown},
        {"ColorApmBattary", kLightOrange},
        {"ColorApmLine", kGreen},
        {"ColorApmGraphBg", kWarmWhite}}},
  };
  // Each group becomes a blank line, a "# title" line and its quoted entries; the first one starts
  // with ColorActiveBorder="rgb:D9/77/57".
  for (const auto& [title, keys] : groups) {
    t += std::string("\n# ") + title + "\n";
    for (const auto& [k, v] : keys) kv(k, q(v));
  }
  t += "\n";
  kv("TaskBarClockLeds", "0");
  return t;
}

// The caller passes the bare folder name of the chosen theme, such as Corvane-Warm. Without one
// the line names default/default.theme, so a Theme entry is written in either case.
std::string VNCManager::icewm_preferences_text(const std::optional<std::string>& theme) {
  std::string t = "Theme=\"" + (theme ? *theme : std::string("default/default.theme")) + "\"\n";
  t += "\n# Minimal mode: no task bar, black desktop, touch-friendly focus\n";
  // The loop over this table adds no quotes, so text values bring their own, escaped in the
  // literal: the background colour comes out as DesktopBackgroundColor="#000000", while numbers
  // stay bare.
  const std::pair<const char*, const char*> prefs[] = {
      {"Look", "pixmap"},          {"ShowTaskBar", "0"},         {"TaskBarAutoHide", "0"},
      {"DesktopBackgroundColor", "\"#000000\""},                 {"DesktopBackgroundImage", "\"\""},
      {"DesktopCenterImage", "0"}, {"ClickToFocus", "1"},        {"FocusOnMap", "1"},
      {"RaiseOnFocus", "1"},       {"MoveMouseResistance", "1"}, {"ShowMenuButtonIcon", "0"},
  };
  for (const auto& [k, v] : prefs) t += std::string(k) + "=" + v + "\n";
  // Stands outside the tables because the quotes have to be joined to the shared constant at run
  // time.
  t += std::string("MenuButtonName=\"") + kMenuButtonName + "\"\n";
  // EdgeSwitch=0 keeps a pointer at the screen edge from changing the workspace, which would
  // happen easily on a touch screen. The two Opaque keys show the window's content while it is
  // moved or resized.
  const std::pair<const char*, const char*> rest[] = {{"EdgeSwitch", "0"}, {"OpaqueMove", "1"}, {"OpaqueResize", "1"},
                                                      {"Win95Keys", "1"},  {"ModSuperIsCtrlAlt", "0"}};
  for (const auto& [k, v] : rest) t += std::string(k) + "=" + v + "\n";
  return t;
}

// Each line is a window class pair, an option and a value, such as "firefox.Navigator.dTitleBar:
// 0". The pair has to match what the browser sets as its WM_CLASS, otherwise the options have no
// effect on its windows.
std::string VNCManager::icewm_winoptions_text() {
  std::string t = "# Browser windows without frame or title bar\n";
  auto opt = [&t](const std::string& cls, const char* name, const char* v) { t += cls + "." + name + ": " + v + "\n"; };
  const std::string ff = "firefox.Navigator";
  opt(ff, "nonICCCMconfigureRequests", "1");
  // Zero means "do not ignore": the browser stays in the window list, the task bar and the quick
  // switch even though its frame is gone.
  for (const char* k : {"ignoreWinList", "ignoreTaskBar", "ignoreQuickSwitch"}) opt(ff, k, "0");
  // The d options are icewm's window decorations, and 0 takes each one away. This list is separate
  // from the Chromium one below and also covers dSysMenu, so a change to one does not reach the
  // other.
  for (const char* k : {"dTitleBar", "dBorder", "dResize", "dClose", "dMinimize", "dMaximize", "dSysMenu"}) opt(ff, k, "0");
  opt(ff, "noFocusOnMapRaise", "0");
  for (const char* cls : {"chromium-browser.Chromium-browser", "google-chrome.Google-chrome"}) {
    t += "\n";
    for (const char* k : {"dTitleBar", "dBorder", "dResize", "dClose", "dMinimize", "dMaximize"}) opt(cls, k, "0");
  }
  return t;
}

// The dpi value also scales fonts given in points: at 96 dpi the theme's size=30 is 30 * 96 / 72 =
// 40 pixels. Raising it enlarges such text everywhere on the desktop, on top of the already large
// sizes.
std::string VNCManager::xresources_text() {
  return wm_lines({"! Font rendering of the remote desktop", "Xft.dpi: 96", "Xft.autohint: 1", "Xft.antialias: 1",
                   "Xft.hinting: 1", "Xft.hintstyle: hintfull", "Xft.rgba: rgb", "Xft.lcdfilter: lcddefault"});
}

// Only 4 selects the short form; any other number gets the GTK 3 text. The icon-size, toolbar and
// button-image keys are left out for GTK 4, which no longer has these settings.
std::string VNCManager::gtk_settings_text(int version) {
  if (version == 4)
    return wm_lines({"[Settings]", "# Large fonts for the remote desktop", "gtk-font-name=sans-serif 20",
                     "gtk-enable-animations=0", "gtk-application-prefer-dark-theme=0"});
  // The icon sizes are one setting split over two adjacent literals, which the language joins. A
  // comma between them would turn the second half into a line of its own and cut the list short.
  return wm_lines({"[Settings]", "# Large fonts and icons for the remote desktop", "gtk-font-name=sans-serif 20",
                   "gtk-icon-sizes=gtk-menu=48,48:gtk-button=48,48:gtk-small-toolbar=48,48:gtk-large-toolbar=64,64:"
                   "gtk-dialog=64,64:gtk-dnd=64,64",
                   "gtk-toolbar-style=GTK_TOOLBAR_ICONS", "gtk-toolbar-icon-size=GTK_ICON_SIZE_LARGE_TOOLBAR",
                   "gtk-button-images=1", "gtk-menu-images=1", "gtk-enable-animations=0",
                   "gtk-primary-button-warps-slider=1", "gtk-application-prefer-dark-theme=0"});
}

// An entry reads: prog, title, icon name, command. At most one browser is listed, with
// corvane-browser preferred to firefox; when neither is found the menu starts with the terminal.
std::string VNCManager::icewm_menu_text() const {
  std::string t = "# Corvane remote desktop menu\n";
  if (host_.which("corvane-browser"))
    t += "prog \"Browser\" web-browser corvane-browser\n";
  else if (host_.which("firefox"))
    t += "prog \"Firefox\" web-browser firefox\n";
  t += "prog \"Terminal\" terminal xterm\n";
  t += "separator\n";
  // The display is put into the command as fixed text when the menu is built, so the file has to
  // be written again if the desktop moves to another display.
  t += "prog \"Screenshot\" camera import -window root -display " + display() + "\n";
  return t;
}

// The name is the outermost loop, so an earlier name wins over a better size: with {"xterm",
// "utilities-terminal"}, a 48x48 xterm.png is taken before a 128x128 utilities-terminal.png.
// Within a name the size order decides, then the base folder. Nothing found gives nullopt.
std::optional<fs::path> VNCManager::find_toolbar_icon(const std::vector<std::string>& names,
                                                      std::optional<std::vector<std::string>> sizes) const {
  // The last, empty entry stands for the base folder itself, which finds icons that lie directly
  // in /usr/share/pixmaps. Sizes given by the caller replace this list completely.
  std::vector<std::string> size_dirs = sizes ? *sizes : std::vector<std::string>{"128x128/apps", "64x64/apps", "48x48/apps", ""};
  std::error_code ec;
  for (const auto& name : names)
    for (const auto& size : size_dirs)
      for (const char* base : {"/usr/share/icons/hicolor", "/usr/share/pixmaps"}) {
        fs::path dir = host_.path(base);
        fs::path p = (size.empty() ? dir : dir / size) / (name + ".png");
        // The overload with ec makes a missing or unreadable path count as "not a file", so the
        // search goes on instead of throwing.
        if (fs::is_regular_file(p, ec)) return p;
      }
  return std::nullopt;
}

// Unlike the terminal entry of the menu, each button here depends on its program being found, so
// the result can be just the heading line.
std::string VNCManager::icewm_toolbar_text() const {
  std::string t = "# Quick-launch buttons\n";
  // Gives the full path of an icon file or, when none of the names exists, the plain icon name
  // "folder", so the icon field of a prog line is not left out and the command keeps its place.
  auto icon = [this](std::vector<std::string> names) {
    auto p = find_toolbar_icon(names);
    return p ? p->string() : std::string("folder");
  };
  auto browser = host_.which("corvane-browser");
  if (!browser) browser = host_.which("firefox");
  // The browser is started by the path that which returned, the other two by bare name. With
  // firefox at /usr/bin/firefox and no icon found, the line is: prog "Browser" folder
  // /usr/bin/firefox.
  if (browser) t += "prog \"Browser\" " + icon({"firefox", "firefox-esr", "web-browser"}) + " " + browser->string() + "\n";
  if (host_.which("onboard")) t += "prog \"Keyboard\" " + icon({"onboard", "input-keyboard"}) + " onboard\n";
  if (host_.which("xterm")) t += "prog \"Terminal\" " + icon({"xterm", "utilities-terminal"}) + " xterm\n";
  return t;
}

// Returns the script as text; configure_icewm_theme stores it as "startup" and makes it
// executable. DISPLAY, the runtime folder, the time zone and the D-Bus address are filled in only
// when unset, so values from the session's environment win. The locale is also replaced when LANG
// is plain "C".
std::string VNCManager::icewm_startup_script() {
  // The raw literal passes quotes, $ and backslashes to the shell unchanged; the text must not
  // contain its closing delimiter. With DISPLAY unset, the first socket decides: /tmp/.X11-unix/X5
  // gives :5, and no socket gives :99. dbus-launch is skipped when /proc/version mentions proot or
  // /system/bin/toybox exists. The polkit agent runs in the background so that the script can
  // finish.
  return R"SCRIPT(#!/bin/bash
# Session start-up of the Corvane remote desktop (run by icewm-session).

if [ -z "$DISPLAY" ]; then
  sock=$(ls /tmp/.X11-unix/X* 2>/dev/null | head -n 1)
  if [ -n "$sock" ]; then
    DISPLAY=":$(basename "$sock" | sed 's/^X//')"
  else
    DISPLAY=":99"
  fi
  export DISPLAY
fi

export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}"
mkdir -p "$XDG_RUNTIME_DIR" 2>/dev/null

if [ -z "$LANG" ] || [ "$LANG" = "C" ]; then
  export LANG="zh_CN.UTF-8"
  export LANGUAGE="zh_CN:zh"
  export LC_ALL="zh_CN.UTF-8"
fi

if [ -z "$TZ" ]; then
  tz=$(getprop persist.sys.timezone 2>/dev/null)
  if [ -n "$tz" ]; then
    export TZ="$tz"
  elif [ -f /etc/timezone ]; then
    export TZ="$(cat /etc/timezone)"
  fi
fi

if [ -f "$HOME/.Xresources" ]; then
  xrdb -merge "$HOME/.Xresources" 2>/dev/null || true
fi

if [ -z "$DBUS_SESSION_BUS_ADDRESS" ]; then
  is_proot=0
  if grep -qi proot /proc/version 2>/dev/null; then is_proot=1; fi
  if [ -f /system/bin/toybox ]; then is_proot=1; fi
  if [ "$is_proot" = "0" ] && [ -x /usr/bin/dbus-launch ]; then
    eval "$(dbus-launch --sh-syntax 2>/dev/null)" || true
    export DBUS_SESSION_BUS_ADDRESS
  fi
fi

export GSETTINGS_BACKEND="memory"
export G_SLICE="always-malloc"

if [ -x /usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1 ]; then
  /usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1 &
fi
)SCRIPT";
}

// Called by start_window_manager before icewm is spawned, because icewm reads these files as it
// starts. A file that cannot be written costs a warning and the rest still follow. An exception
// that leaves this method is caught by the caller, and icewm is then not started.
void VNCManager::configure_icewm_theme() {
  // icewm reads this folder instead of ~/.icewm (ICEWM_PRIVCFG in its
  // environment), and the programs on the desktop read their GTK settings
  // from the session's own configuration folder (XDG_CONFIG_HOME): nothing
  // is written into the user's home.
  fs::path icewm = icewm_dir();
  std::error_code ec;
  fs::create_directories(icewm, ec);
  if (ec) {
    log_->warn("Cannot create {}: {}", icewm.string(), ec.message());
    return;
  }
  fs::path themes = icewm / "themes";
  fs::path theme_dir = themes / "Corvane-Warm";
  fs::create_directories(theme_dir, ec);
  if (!ec) {
    // Has its own handler so that a failed default.theme only gives a warning and the button
    // pixmaps are still drawn.
    try {
      write_text_file(theme_dir / "default.theme", icewm_theme_text());
    } catch (const std::exception& e) {
      log_->warn("Corvane-Warm theme creation failed: {}", e.what());
    }
    create_titlebar_button_pixmaps(theme_dir);  // a failure ends the configuration
  }
  // Collects folder names from both system locations and the session's own. Duplicates do no harm,
  // since the list is only searched and its first entry used as a last resort.
  std::vector<std::string> names;
  for (const fs::path& dir : {host_.path("/usr/share/icewm/themes"), host_.path("/usr/local/share/icewm/themes"), themes}) {
    // A location that does not exist has to be skipped here, because the directory_iterator below
    // takes no error code and would throw on it.
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::optional<std::string> theme;
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  // The own theme wins as soon as its folder exists. Otherwise the first installed name from the
  // list below is taken; names are compared exactly, hence both "blue" and "Blue". After that any
  // theme will do, and with no themes at all the value stays empty and icewm_preferences_text uses
  // its default.
  if (has("Corvane-Warm") || fs::is_directory(theme_dir, ec)) {
    theme = "Corvane-Warm";
  } else {
    for (const char* n : {"Ypsilon", "NanoBlue", "blue", "Blue", "crystal", "Crystal", "default", "Default"})
      if (has(n)) {
        theme = n;
        break;
      }
    if (!theme && !names.empty()) theme = names.front();
  }
  // Handles each file on its own: a failure is logged under the given label and reported as false.
  // The result lets the caller tie a follow-up step, such as the chmod of the startup script, to a
  // successful write.
  auto write = [&](const fs::path& p, const std::string& text, const char* what) {
    try {
      fs::create_directories(p.parent_path(), ec);
      write_text_file(p, text);
      return true;
    } catch (const std::exception& e) {
      log_->warn("{}: {}", what, e.what());
      return false;
    }
  };
  if (write(icewm / "preferences", icewm_preferences_text(theme), "icewm config write failed"))
    log_->info("icewm config written: theme={}, {}", theme.value_or("None"), (icewm / "preferences").string());
  write(icewm / "winoptions", icewm_winoptions_text(), "icewm winoptions write failed");
  // GTK looks for gtk-3.0/settings.ini and gtk-4.0/settings.ini below XDG_CONFIG_HOME, so these
  // subfolder names are fixed.
  fs::path config = session_xdg_dir("config");
  write(config / "gtk-3.0" / "settings.ini", gtk_settings_text(3), "GTK3 settings write failed");
  write(config / "gtk-4.0" / "settings.ini", gtk_settings_text(4), "GTK4 settings write failed");
  write(icewm / "menu", icewm_menu_text(), "icewm menu write failed");
  // icewm-session runs the startup file only if it is executable. Mode 0755 gives the owner full
  // access and everyone else read and execute.
  if (write(icewm / "startup", icewm_startup_script(), "icewm startup script write failed"))
    ::chmod((icewm / "startup").c_str(), 0755);
  write(icewm / "toolbar", icewm_toolbar_text(), "icewm toolbar write failed");
}

// Merges the font resources, leaves a window manager that is already running alone, and otherwise
// starts the first installed candidate. If that one does not stay up, the next is not tried: the
// desktop goes on without a window manager.
void VNCManager::start_window_manager() {
  // The desktop's font rendering: its own resources file, then the user's
  // ~/.Xresources (read, never written) so the user's settings win.
  try {
    // A failure here is only logged, so the user's own resources are still merged and the window
    // manager is still started.
    write_text_file(xresources_file(), xresources_text());
    run_tool({"xrdb", "-merge", xresources_file().string()}, 5s);
  } catch (const std::exception& e) {
    log_->warn("Xresources write failed: {}", e.what());
  }
  fs::path own = host_.home() / ".Xresources";
  std::error_code ec;
  if (fs::exists(own, ec)) run_tool({"xrdb", "-merge", own.string()}, 5s);

  // Only a window manager of this display counts: an EWMH window manager
  // names its check window on the root window of the display it manages.
  auto r = run_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, 5s);
  // The exit code is not enough, as xprop also succeeds when the property is missing. Only a set
  // property prints a value such as "window id # 0x200001".
  if (r.ok() && r.out.find("window id") != std::string::npos) {
    log_->info("Detected a window manager already running on {}, skipping auto-start", display());
    // Only the name is recorded: wm_ and own_argv_ stay untouched, because this process was not
    // started here.
    std::lock_guard lk(field_mu_);
    wm_name_ = "existing";
    return;
  }
  Env env = session_env();
  struct Candidate {
    const char* name;
    std::vector<std::string> command;
  };
  // The order of the tests is the order of preference. The name is what gets logged and stored,
  // and it can differ from the command: xfce4-session is started through startxfce4.
  std::optional<Candidate> pick;
  // Both programs get the name "icewm", which the test before configure_icewm_theme relies on.
  // icewm-session is preferred because it also runs the startup script.
  if (host_.which("icewm-session") || host_.which("icewm"))
    pick = Candidate{"icewm", {host_.which("icewm-session") ? "icewm-session" : "icewm"}};
  else if (host_.which("startxfce4"))
    pick = Candidate{"xfce4-session", {"startxfce4"}};
  else if (host_.which("fluxbox"))
    pick = Candidate{"fluxbox", {"fluxbox"}};
  else if (host_.which("openbox"))
    pick = Candidate{"openbox", {"openbox", "--sm-disable"}};
  else if (host_.which("jwm"))
    pick = Candidate{"jwm", {"jwm"}};
  else if (host_.which("twm"))
    pick = Candidate{"twm", {"twm"}};
  if (pick) {
    std::string name = pick->name;
    try {
      if (name == "icewm") configure_icewm_theme();
      // Done for every candidate, not just icewm, since the programs on the desktop use these
      // folders too. Errors go into ec and do not stop the start.
      for (const char* kind : {"config", "cache", "data"}) fs::create_directories(session_xdg_dir(kind), ec);
      log_->info("Starting window manager: {} ({})", name, platform::text::join(pick->command, " "));
      auto child = host_.spawn(ChildSpec{pick->command, env, false, false, nullptr});
      {
        // The lock covers just the assignments and is released before the wait below, so other
        // users of these fields are not held up for 800 ms.
        std::lock_guard lk(field_mu_);
        wm_ = child;
        wm_name_ = name;
        own_argv_["wm"] = pick->command;
      }
      // A window manager that cannot work usually exits at once, so its state is checked after a
      // short wait. An empty result from poll means that it is still running.
      host_.sleep(800ms);
      if (!child->poll()) {
        log_->info("Window manager {} started (PID={})", name, child->pid());
        run_tool({"xsetroot", "-solid", "#008080"}, 5s);
        return;
      }
      log_->warn("Window manager {} exited immediately after startup", name);
    } catch (const std::exception& e) {
      log_->warn("Starting window manager {} failed: {}", name, e.what());
    }
  }
  // Reached when there was no candidate, when it exited early or when starting it threw. The root
  // window gets the same teal as after a successful start: red 0, green 128, blue 128.
  run_tool({"xsetroot", "-solid", "#008080"}, 5s);
  log_->info("No window manager found, desktop runs without one");
}

}  // namespace corvane::desktop
