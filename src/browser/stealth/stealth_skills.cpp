#include "browser/stealth/stealth_skills.hpp"

#include <filesystem>

#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "browser/stealth/stealth_browser.hpp"
#include "core/number_text.hpp"
#include "platform/fs.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;
using tools::SkillParameter;
using tools::SkillResult;

namespace {

std::string skill_text(const Json& params, const char* key, const std::string& fallback = {}) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool skill_bool(const Json& params, const char* key, bool fallback) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "true" || s == "1" || s == "yes" || s == "on";
  }
  return fallback;
}

double skill_number(const Json& params, const char* key, double fallback) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return core::parse_float_text(it->get<std::string>()).value_or(fallback);
  return fallback;
}

std::string skill_profile(const Json& params, const std::string& fallback = "default") {
  std::string p = skill_text(params, "profile", fallback);
  return p.empty() ? fallback : p;
}

SkillParameter profile_parameter(const char* description = "Profile Name") {
  return SkillParameter("profile", "string", description, false, Json("default"));
}

// A screenshot path the model gives must stay inside the service's own data
// folder (the profiles' screenshots, the agents' folders); a bare name goes
// to the screenshots folder.
std::optional<fs::path> skill_screenshot_path(const std::string& requested, const fs::path& screenshots) {
  if (requested.empty()) return fs::path();
  fs::path p(requested);
  if (p.is_relative()) p = screenshots / p;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(p, ec);
  const fs::path base = fs::weakly_canonical(browser_base_dir(), ec);
  if (ec) return std::nullopt;
  auto rel = real.lexically_relative(base);
  if (rel.empty() || rel.native().rfind("..", 0) == 0) return std::nullopt;
  return real;
}

}  // namespace

bool system_profile_allowed() {
  auto content = platform::fs::read_file(platform::fs::home_dir() / ".corvane" / "config.json");
  if (!content) return false;
  Json parsed = platform::json::parse(*content).value_or(Json());
  if (!parsed.is_object()) return false;
  auto b = parsed.find("browser");
  if (b == parsed.end() || !b->is_object()) return false;
  auto a = b->find("allow_system_profile");
  return a != b->end() && a->is_boolean() && a->get<bool>();
}

StealthSkillBase::StealthSkillBase(BrowserPool* pool) : pool_(pool) { category = "browser_stealth"; }

BrowserPool& StealthSkillBase::pool() { return pool_ ? *pool_ : get_browser_pool(); }

platform::Task<SkillResult> LockedStealthSkill::execute(Json params, tools::SkillCall call) {
  // Every operation on the controlled browser may load pages (a start opens
  // the profile's pages, a click or a key can follow a link, a script can
  // fetch), so each needs the calling agent's network right; closing the
  // browser and the lock status do not.
  if (!call.permits("network"))
    co_return SkillResult::failure("[Permission] Current Agent has no network permission, cannot use the browser");
  const std::string holder = call.agent_path;
  const std::string profile = skill_profile(params);
  std::pair<std::shared_ptr<StealthBrowser>, std::string> got =
      co_await pool().acquire_browser_or_fail(profile, holder, lock_wait_seconds, wants_headless(params));
  std::shared_ptr<StealthBrowser> browser = got.first;
  if (!browser) co_return SkillResult::failure(got.second);
  SkillResult result;
  std::string failure;
  try {
    result = co_await operate(*browser, std::move(params), std::move(call));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_await pool().release_browser(browser, holder);
  if (!failure.empty()) co_return SkillResult::failure(name + " failed: " + failure);
  co_return result;
}

// ---- start --------------------------------------------------------------------------

StealthBrowserStartSkill::StealthBrowserStartSkill(BrowserPool* pool, std::function<bool()> allow_system_profile)
    : LockedStealthSkill(pool), allow_system_profile_(std::move(allow_system_profile)) {
  name = "stealth-browser-start";
  description =
      "StartAnti-detection browser — Starts Chromium with anti-detection measures for web sites that need a login. "
      "Every site uses its own profile, whose login state is kept between runs. The site list (site-manage list) "
      "shows the available sites.";
  parameters = {
      SkillParameter("profile", "string", "Profile Name（Using site-manage list ViewcanuseWebsite）", false, Json("default")),
      SkillParameter("headless", "boolean", "Whether headless mode（LoginScenarioSuggestion false，Default false）", false,
                     Json(false)),
      SkillParameter("use_system_profile", "boolean",
                     "Using system Chrome profile (preserving all login status and cookies). If system Chrome is "
                     "running, need to close first。",
                     false, Json(false)),
  };
}

bool StealthBrowserStartSkill::wants_headless(const Json& params) const { return skill_bool(params, "headless", false); }

platform::Task<SkillResult> StealthBrowserStartSkill::operate(StealthBrowser& plain, Json params, tools::SkillCall call) {
  const std::string profile = skill_profile(params);
  const bool headless = skill_bool(params, "headless", false);
  StealthBrowser* target = &plain;
  std::shared_ptr<StealthBrowser> system;
  if (skill_bool(params, "use_system_profile", false)) {
    const bool allowed = allow_system_profile_ ? allow_system_profile_() : system_profile_allowed();
    if (!allowed)
      co_return SkillResult::failure(
          "Using the system Chrome profile is not allowed on this server. An administrator can allow it with "
          "\"browser\": {\"allow_system_profile\": true} in the configuration file.");
    system = pool().get_stealth_browser(profile, headless, true);
    if (!co_await system->acquire(call.agent_path, lock_wait_seconds))
      co_return SkillResult::failure(pool().occupied_error(profile, *system));
    target = system.get();
  }
  SkillResult r;
  if (target->started() && co_await target->ensure_page_async()) {
    r.message = "Anti-detection browser already running (Profile: " + profile + ")";
    r.data = Json{{"profile", profile}, {"headless", target->headless()}, {"reused", true}};
  } else {
    r = co_await target->start();
  }
  if (system) system->release(call.agent_path);
  co_return r;
}

// ---- thin tools ------------------------------------------------------------------------

StealthBrowserNavigateSkill::StealthBrowserNavigateSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-navigate";
  description = "Anti-detection browserNavigation — Navigate to specified URL";
  parameters = {SkillParameter("url", "string", "goal URL"), profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserNavigateSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  if (!b.started()) {
    SkillResult started = co_await b.start();
    if (!started.success) co_return started;
  }
  co_return co_await b.navigate(skill_text(params, "url"));
}

StealthBrowserClickSkill::StealthBrowserClickSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-click";
  description = "Anti-detection browserClick — Click page element（Supports CSS Selector、TextMatchetc.）";
  parameters = {SkillParameter("selector", "string", "ElementSelector (CSS/Text/XPath)"), profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserClickSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.click(skill_text(params, "selector"));
}

StealthBrowserFillSkill::StealthBrowserFillSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-fill";
  description = "Anti-detection browserFill in — Fill input box（Supports CSS SelectorLocate）";
  parameters = {SkillParameter("selector", "string", "InputframeSelector"),
                SkillParameter("value", "string", "needInput'sText"),
                SkillParameter("clear", "boolean", "iswhetherfirstClear", false, Json(true)), profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserFillSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.fill(skill_text(params, "selector"), skill_text(params, "value"),
                            skill_bool(params, "clear", true));
}

StealthBrowserTypeSkill::StealthBrowserTypeSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-type";
  description =
      "Anti-detection browserKeyboard input — Types text into a page element as real keyboard input through the "
      "page's insert-text command, so that the editable regions of modern page frameworks (post boxes and the like) "
      "receive real input events; stealth-browser-fill only sets the value. With an empty selector it types into the "
      "element that has the focus.";
  parameters = {SkillParameter("text", "string", "needInput'sText"),
                SkillParameter("selector", "string", "InputframeSelector（CSS/Text）。ForemptythenInputtowhenfrontFocusElement",
                               false, Json("")),
                SkillParameter("clear", "boolean", "iswhetherfirstClearPresenthascontent", false, Json(true)),
                SkillParameter("delay_ms", "integer", "Character-by-character input interval in milliseconds（0=input all at once）",
                               false, Json(0)),
                profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserTypeSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.type_text(skill_text(params, "selector"), skill_text(params, "text"),
                                 skill_bool(params, "clear", true), static_cast<int>(skill_number(params, "delay_ms", 0)));
}

StealthBrowserPressKeySkill::StealthBrowserPressKeySkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-press-key";
  description =
      "Anti-detection browserKey press — SimulatePress keyboard key。Supports Enter、Tab、Escape、Backspace etc.Key "
      "press，and combination keys like Ctrl+A、Ctrl+C、Ctrl+V、Ctrl+Z。ForCommitTablesingle、switch focusetc.Operation。";
  parameters = {SkillParameter("key", "string", "Key pressName（if Enter, Tab, Ctrl+A, Shift+Tab）"),
                SkillParameter("selector", "string", "Focus this element first before key press（Optional）", false, Json("")),
                profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserPressKeySkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.press_key(skill_text(params, "key"), skill_text(params, "selector"));
}

StealthBrowserScreenshotSkill::StealthBrowserScreenshotSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-screenshot";
  description = "Anti-detection browserScreenshot — CapturewhenfrontPage screenshotandReturnFile path";
  parameters = {SkillParameter("save_path", "string", "SavePath（empty=auto）", false, Json("")), profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserScreenshotSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  auto path = skill_screenshot_path(skill_text(params, "save_path"), b.screenshots_dir());
  if (!path)
    co_return SkillResult::failure("Screenshot failed: the save path must lie inside " + browser_base_dir().string());
  co_return co_await b.screenshot(path->string());
}

StealthBrowserEvalSkill::StealthBrowserEvalSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-eval";
  description = "Anti-detection browserExecute JavaScript — inPageinExecuteCustom JS Code";
  parameters = {SkillParameter("script", "string", "JavaScript Code"), profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserEvalSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.evaluate(skill_text(params, "script"));
}

StealthBrowserGetContentSkill::StealthBrowserGetContentSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-content";
  description =
      "Anti-detection browserFetchPagecontent — FetchwhenfrontPage'sTextcontent（ForReadEmail/PostZietc.）";
  parameters = {profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserGetContentSkill::operate(StealthBrowser& b, Json, tools::SkillCall) {
  co_return co_await b.get_content();
}

StealthBrowserCookieSkill::StealthBrowserCookieSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-cookies";
  description =
      "Anti-detection browser Cookie management — Save/Load/Fetch/Clear Cookie。save=SavewhenfrontCookietoProfile, "
      "load=Load cookies from profile, get=FetchwhenfrontCookieList, clear=ClearCookie";
  parameters = {SkillParameter("action", "string", "Operation: save/load/get/clear", true, std::nullopt,
                               std::vector<std::string>{"save", "load", "get", "clear"}),
                profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserCookieSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  const std::string action = skill_text(params, "action");
  if (action == "save") co_return co_await b.save_cookies();
  if (action == "load") co_return co_await b.load_cookies();
  if (action == "clear") co_return co_await b.clear_cookies();
  if (action == "get") {
    SkillResult r = co_await b.get_cookies();
    // Cookie values are login secrets: the model sees names, domains and paths only.
    if (r.success && r.data.is_object() && r.data.contains("cookies"))
      for (auto& c : r.data["cookies"])
        if (c.is_object()) c.erase("value");
    co_return r;
  }
  co_return SkillResult::failure("Unknown action: " + action);
}

StealthBrowserWaitManualSkill::StealthBrowserWaitManualSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-wait-manual";
  description =
      "Wait for manual user operation — Encounter captcha/shortMessageValidation/2FA etc.Requiresmanual "
      "intervention'sScenarioHourcalluse。PauseautomationFlow，WaituseuserVia VNC or Web Control PanelmanualCompleteOperation。"
      "DetectAuto recovery after URL change。";
  parameters = {SkillParameter("reason", "string", "WaitReason（if: Validationcode/shortMessageValidation/2FA）", false,
                               Json("Validationcode")),
                SkillParameter("timeout", "integer", "Maximum wait seconds（Default 300）", false, Json(300)),
                profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserWaitManualSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.wait_for_manual(skill_text(params, "reason", "Validationcode"),
                                       skill_number(params, "timeout", 300));
}

StealthBrowserWaitSkill::StealthBrowserWaitSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-wait";
  description = "Anti-detection browserWait — WaitPageElementoccurred";
  parameters = {SkillParameter("selector", "string", "ElementSelector"),
                SkillParameter("timeout", "integer", "Timeout in seconds（Default 10）", false, Json(10)),
                profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserWaitSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.wait_for(skill_text(params, "selector"), skill_number(params, "timeout", 10));
}

// ---- close ------------------------------------------------------------------------------

StealthBrowserCloseSkill::StealthBrowserCloseSkill(BrowserPool* pool) : StealthSkillBase(pool) {
  name = "stealth-browser-close";
  description = "CloseAnti-detection browser — Close Specify Profile 'sBrowserInstance";
  parameters = {SkillParameter("profile", "string", "Profile Name（empty=Closethehas）", false, Json(""))};
}

platform::Task<SkillResult> StealthBrowserCloseSkill::execute(Json params, tools::SkillCall call) {
  const std::string profile = skill_text(params, "profile");
  auto& p = pool();
  // Another agent's running operation is waited for (up to the usual limit)
  // instead of being cut off; the holds taken here end with the close.
  auto targets = p.instances(profile);
  std::vector<std::shared_ptr<StealthBrowser>> held;
  std::string refused;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::shared_ptr<StealthBrowser> b = targets[i].second;
    if (co_await b->acquire(call.agent_path, lock_wait_seconds)) {
      held.push_back(b);
    } else {
      refused = p.occupied_error(b->profile_name, *b);
      break;
    }
  }
  if (!refused.empty()) {
    for (auto& b : held) b->release(call.agent_path);
    co_return SkillResult::failure(refused);
  }
  // A Firefox this service launched is ended with its instance; only one it
  // found running on the remote desktop (the user's) keeps running.
  bool remote = false;
  for (const auto& [key, b] : targets)
    if (b->vnc_used() && b->firefox_mode() && !b->launched_firefox()) remote = true;
  co_await p.close_stealth_browser_async(profile);
  for (auto& b : held) b->release(call.agent_path);
  SkillResult r;
  r.message = remote ? "VNC Mode: Browser session released，Firefox Keep running (VNC remote desktop needs it)"
                     : "BrowserClosed";
  co_return r;
}

// ---- lock status ------------------------------------------------------------------------

BrowserWaitStatusSkill::BrowserWaitStatusSkill(BrowserPool* pool) : StealthSkillBase(pool) {
  name = "browser-wait-status";
  description =
      "ViewBrowserLockStatus — whenBrowserOperation failedHint「BrowserbyOccupied」Hour，Use this tool to see which agent is "
      "using the browser、how long it has been occupied，and estimated wait time。Can also be used to actively wait for "
      "browser idle。";
  parameters = {SkillParameter("profile", "string", "Profile Name（empty=Viewthehas）", false, Json("")),
                SkillParameter("wait", "boolean", "iswhetherWaitBrowserIdle（mostmanyWait 120 seconds）", false, Json(false)),
                SkillParameter("wait_timeout", "integer", "Maximum wait seconds（Default 120）", false, Json(120))};
}

platform::Task<SkillResult> BrowserWaitStatusSkill::execute(Json params, tools::SkillCall call) {
  auto& p = pool();
  const std::string profile = skill_text(params, "profile");
  const bool wait = skill_bool(params, "wait", false);
  const long long wait_timeout = static_cast<long long>(skill_number(params, "wait_timeout", 120));
  Json records = p.get_all_browser_lock_status();
  SkillResult r;
  if (records.empty()) {
    r.message = r.output = "whenfrontnohasactive'sBrowserInstance";
    co_return r;
  }
  if (!profile.empty()) {
    Json kept = Json::array();
    for (const auto& rec : records) {
      const std::string key = rec.value("cache_key", "");
      if ((key.size() >= profile.size() && key.compare(key.size() - profile.size(), profile.size(), profile) == 0) ||
          rec.value("profile", "") == profile)
        kept.push_back(rec);
    }
    records = std::move(kept);
    if (records.empty()) {
      r.message = r.output = "nohasFound profile '" + profile + "' 'sBrowserInstance";
      co_return r;
    }
  }
  const double now = std::chrono::duration<double>(p.clock().now().time_since_epoch()).count();
  std::vector<std::string> lines;
  bool all_free = true;
  for (const auto& rec : records) {
    const std::string prof = rec.value("profile", "");
    if (!rec.value("started", false)) {
      lines.push_back("- " + prof + ": WeiStart");
    } else if (rec.value("busy", false)) {
      all_free = false;
      const double at = rec.value("acquired_at", 0.0);
      const long long held = at > 0 ? static_cast<long long>(now - at) : 0;
      std::string user = rec["current_user"].is_string() ? rec["current_user"].get<std::string>() : "";
      lines.push_back("- " + prof + ": byOccupied (User/holder: " + user + ", alreadyOccupied " + std::to_string(held) +
                      " seconds)");
    } else {
      lines.push_back("- " + prof + ": Idle");
    }
  }
  auto joined = [&lines] {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  };
  if (wait && !all_free) {
    lines.push_back("\n1stinWaitBrowserIdle (mostlong " + std::to_string(wait_timeout) + " seconds)...");
    std::shared_ptr<StealthBrowser> target;
    for (const auto& rec : records) {
      if (!rec.value("busy", false)) continue;
      const std::string key = rec.value("cache_key", "");
      auto pooled = p.instances();
      for (std::size_t i = 0; i < pooled.size(); ++i)
        if (pooled[i].first == key) target = pooled[i].second;
      if (target) break;
    }
    if (target) {
      if (co_await target->acquire(call.agent_path, static_cast<double>(wait_timeout))) {
        lines.push_back("BrowseralreadyIdle! (profile=" + target->profile_name + ")");
        target->release(call.agent_path);
        r.message = "BrowseralreadyIdle";
        r.output = joined();
        co_return r;
      }
      lines.push_back("Wait timeout (" + std::to_string(wait_timeout) + " seconds)，BrowserStill occupied");
      SkillResult f = SkillResult::failure("WaitBrowserIdleTimeout (" + std::to_string(wait_timeout) + " seconds)");
      f.output = joined();
      co_return f;
    }
  }
  r.message = all_free ? "thehasBrowserIdle" : "hasBrowserbyOccupied";
  r.output = joined();
  co_return r;
}

}  // namespace corvane::browser
