#include "browser/stealth/stealth_skills.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "browser/stealth/stealth_browser.hpp"
#include "core/number_text.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "tools/office/office_common.hpp"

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

// The route whose rule decides a browser action on `profile`. A profile's
// browser is its logged-in session: driving it (its pages, its cookies saved
// or cleared) or closing it is decided as the route that opens or closes that
// profile's browser decides it.
std::string profile_route(const std::string& profile, const char* action) {
  return "/api/sites/" + tools::route_segment(profile) + "/" + action;
}

}  // namespace

platform::Task<std::optional<std::string>> controlled_browser_refusal(const tools::SkillCall& call, std::string profile) {
  if (profile.empty()) profile = "default";
  // Every operation on the controlled browser may load pages (a start opens
  // the profile's pages, a click or a key can follow a link, a script can
  // fetch), so each needs the calling agent's network right.
  if (!call.permits("network"))
    co_return std::string("[Permission] Current Agent has no network permission, cannot use the browser");
  co_return co_await tools::route_refusal(call, "POST", profile_route(profile, "open-browser"),
                                          "use the controlled browser");
}

void note_refusals(SkillResult& result, const std::vector<RefusedRequest>& refused) {
  Json list = Json::array();
  std::string lines;
  for (const auto& r : refused) {
    list.push_back(Json{{"url", r.target}, {"reason", r.reason}});
    lines += "\n- " + r.target + ": " + r.reason;
  }
  const std::string note = "The outbound guard refused " + std::to_string(refused.size()) +
                           " request(s) of the browser; they failed in the page:" + lines;
  if (!result.data.is_object()) result.data = result.data.is_null() ? Json::object() : Json{{"result", result.data}};
  result.data["refused_requests"] = std::move(list);
  std::string& text = result.success ? result.message : result.error;
  text += (text.empty() ? "" : "\n") + note;
  if (!result.output.empty()) result.output += "\n\n[" + note + "]";
}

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

StealthSkillBase::StealthSkillBase(BrowserPool* pool) : pool_(pool) {
  if (!pool_) throw std::invalid_argument("a browser tool needs the browser pool");
  category = "browser_stealth";
}

std::shared_ptr<BrowserPool> StealthSkillBase::pool() {
  return std::shared_ptr<BrowserPool>(std::shared_ptr<void>(), pool_);
}

platform::Task<SkillResult> LockedStealthSkill::execute(Json params, tools::SkillCall call) {
  // The operation holds its own copies: named here, not a temporary of the
  // awaited call.
  std::function<platform::Task<SkillResult>(StealthBrowser&)> op =
      [this, args = params, forwarded = call](StealthBrowser& b) { return operate(b, args, forwarded); };
  SkillResult result = co_await with_browser(std::move(params), std::move(call), std::move(op));
  co_return result;
}

platform::Task<SkillResult> LockedStealthSkill::with_browser(
    Json params, tools::SkillCall call, std::function<platform::Task<SkillResult>(StealthBrowser&)> op) {
  // Closing the browser and the lock status have rules of their own.
  const std::string holder = call.agent_path;
  const std::string profile = skill_profile(params);
  if (auto refusal = co_await controlled_browser_refusal(call, profile)) co_return SkillResult::failure(*refusal);
  const std::shared_ptr<BrowserPool> browsers = pool();
  std::pair<std::shared_ptr<StealthBrowser>, std::string> got =
      co_await browsers->acquire_browser_or_fail(profile, holder, lock_wait_seconds, wants_headless(params));
  std::shared_ptr<StealthBrowser> browser = got.first;
  if (!browser) co_return SkillResult::failure(got.second);
  SkillResult result;
  std::string failure;
  try {
    result = co_await op(*browser);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // What the guard refused since the last tool says so here, also a request
  // a page made later by itself (a timer, a worker).
  const std::vector<RefusedRequest> refused = browser->take_refusals();
  co_await browsers->release_browser(browser, holder);
  if (!failure.empty()) result = SkillResult::failure(name + " failed: " + failure);
  if (!refused.empty()) note_refusals(result, refused);
  co_return result;
}

// ---- start --------------------------------------------------------------------------

StealthBrowserStartSkill::StealthBrowserStartSkill(BrowserPool* pool, std::function<bool()> allow_system_profile)
    : LockedStealthSkill(pool), allow_system_profile_(std::move(allow_system_profile)) {
  name = "stealth-browser-start";
  description =
      "Start the anti-detection browser: starts Chromium with anti-detection measures for web sites that need a login. "
      "Every site uses its own profile, whose login state is kept between runs. The site list (site-manage list) "
      "shows the available sites.";
  parameters = {
      SkillParameter("profile", "string", "Profile name (site-manage list shows the available sites)", false, Json("default")),
      SkillParameter("headless", "boolean", "Run without a window (default false; keep false when a login is needed)", false,
                     Json(false)),
      SkillParameter("use_system_profile", "boolean",
                     "Use the system Chrome profile (keeps all its logins and cookies). A running system Chrome "
                     "must be closed first.",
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
    // The user's own browser holds the user's logins: no agent made it, so
    // it is judged as the profiles every agent shares.
    if (auto refusal = co_await tools::route_refusal(call, "POST", profile_route(profile, "init-profile")))
      co_return SkillResult::failure(*refusal);
    const std::shared_ptr<BrowserPool> browsers = pool();
    system = browsers->get_stealth_browser(profile, headless, true);
    if (!co_await system->acquire(call.agent_path, lock_wait_seconds))
      co_return SkillResult::failure(browsers->occupied_error(profile, *system));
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
  description = "Anti-detection browser navigation: open the given URL";
  parameters = {SkillParameter("url", "string", "URL to open"), profile_parameter()};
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
  description = "Anti-detection browser click: click an element of the page (CSS selector, text match and the like)";
  parameters = {SkillParameter("selector", "string", "Element selector (CSS, text or XPath)"), profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserClickSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.click(skill_text(params, "selector"));
}

StealthBrowserFillSkill::StealthBrowserFillSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-fill";
  description = "Anti-detection browser fill: set the value of an input field (found by CSS selector)";
  parameters = {SkillParameter("selector", "string", "Selector of the input field"),
                SkillParameter("value", "string", "Text to enter"),
                SkillParameter("clear", "boolean", "Clear the field first", false, Json(true)), profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserFillSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.fill(skill_text(params, "selector"), skill_text(params, "value"),
                            skill_bool(params, "clear", true));
}

StealthBrowserTypeSkill::StealthBrowserTypeSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-type";
  description =
      "Anti-detection browser keyboard input: types text into a page element as real keyboard input through the "
      "page's insert-text command, so that the editable regions of modern page frameworks (post boxes and the like) "
      "receive real input events; stealth-browser-fill only sets the value. With an empty selector it types into the "
      "element that has the focus.";
  parameters = {SkillParameter("text", "string", "Text to type"),
                SkillParameter("selector", "string", "Selector of the input field (CSS or text); empty: the element that has the focus",
                               false, Json("")),
                SkillParameter("clear", "boolean", "Clear the present content first", false, Json(true)),
                SkillParameter("delay_ms", "integer", "Pause between characters in milliseconds (0: all at once)",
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
      "Anti-detection browser key press: presses a keyboard key such as Enter, Tab, Escape or Backspace, or a "
      "combination such as Ctrl+A, Ctrl+C, Ctrl+V or Ctrl+Z. Use it to submit forms, move the focus and the like.";
  parameters = {SkillParameter("key", "string", "Key name (for example Enter, Tab, Ctrl+A, Shift+Tab)"),
                SkillParameter("selector", "string", "Element to focus before the key press (optional)", false, Json("")),
                profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserPressKeySkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.press_key(skill_text(params, "key"), skill_text(params, "selector"));
}

StealthBrowserScreenshotSkill::StealthBrowserScreenshotSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-screenshot";
  description = "Anti-detection browser screenshot: captures the current page and returns the file path";
  parameters = {SkillParameter("save_path", "string", "Where to save it (empty: chosen automatically)", false, Json("")), profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserScreenshotSkill::execute(Json params, tools::SkillCall call) {
  if (!params.is_object()) params = Json::object();
  // Writing a file needs the right to; a path the model names lies inside the
  // agent's own folders and never names a file of the service. Its folder is
  // opened and judged once, before the browser is asked, and the picture is
  // written through that folder, whatever the path names by then. Without a
  // path the profile's screenshots folder, the service's own choice, is used.
  if (!call.permits("file_write"))
    co_return SkillResult::failure("Screenshot failed: [Permission] Current Agent has no file write permission");
  std::shared_ptr<const tools::office::OutputPlace> place;
  const std::string requested = skill_text(params, "save_path");
  if (!platform::text::strip(requested).empty()) {
    auto judge = [&call, &requested] { return tools::office::checked_agent_output(call, requested); };
    place = std::make_shared<const tools::office::OutputPlace>(co_await platform::offload(judge));
    if (place->refusal) co_return SkillResult::failure("Screenshot failed: " + *place->refusal);
  }
  std::function<platform::Task<SkillResult>(StealthBrowser&)> op = [place](StealthBrowser& b) {
    return b.screenshot(place);
  };
  SkillResult result = co_await with_browser(std::move(params), std::move(call), std::move(op));
  co_return result;
}

platform::Task<SkillResult> StealthBrowserScreenshotSkill::operate(StealthBrowser& b, Json, tools::SkillCall) {
  co_return co_await b.screenshot(nullptr);
}

StealthBrowserEvalSkill::StealthBrowserEvalSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-eval";
  description = "Anti-detection browser JavaScript: runs the given JavaScript code in the page";
  parameters = {SkillParameter("script", "string", "JavaScript code"), profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserEvalSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.evaluate(skill_text(params, "script"));
}

StealthBrowserGetContentSkill::StealthBrowserGetContentSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-content";
  description =
      "Anti-detection browser page content: returns the text of the current page (for reading e-mails, posts and "
      "the like)";
  parameters = {profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserGetContentSkill::operate(StealthBrowser& b, Json, tools::SkillCall) {
  co_return co_await b.get_content();
}

StealthBrowserCookieSkill::StealthBrowserCookieSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-cookies";
  description =
      "Anti-detection browser cookies: save (the current cookies into the profile), load (the profile's cookies "
      "into the browser), get (list the current cookies) or clear (remove them)";
  parameters = {SkillParameter("action", "string", "Action: save, load, get or clear", true, std::nullopt,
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
      "Wait for the user: use it when a page needs a person (captcha, SMS code, two-factor login and the like). "
      "Automation pauses while the user completes the step by hand over the remote desktop (VNC); it goes on by "
      "itself once the page's URL changes.";
  parameters = {SkillParameter("reason", "string", "Why the user is needed (for example: captcha, SMS code, 2FA)", false,
                               Json("verification code")),
                SkillParameter("timeout", "integer", "Longest wait in seconds (default 300)", false, Json(300)),
                profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserWaitManualSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.wait_for_manual(skill_text(params, "reason", "verification code"),
                                       skill_number(params, "timeout", 300));
}

StealthBrowserWaitSkill::StealthBrowserWaitSkill(BrowserPool* pool) : LockedStealthSkill(pool) {
  name = "stealth-browser-wait";
  description = "Anti-detection browser wait: waits until an element appears on the page";
  parameters = {SkillParameter("selector", "string", "Element selector"),
                SkillParameter("timeout", "integer", "Timeout in seconds (default 10)", false, Json(10)),
                profile_parameter()};
}

platform::Task<SkillResult> StealthBrowserWaitSkill::operate(StealthBrowser& b, Json params, tools::SkillCall) {
  co_return co_await b.wait_for(skill_text(params, "selector"), skill_number(params, "timeout", 10));
}

// ---- close ------------------------------------------------------------------------------

StealthBrowserCloseSkill::StealthBrowserCloseSkill(BrowserPool* pool) : StealthSkillBase(pool) {
  name = "stealth-browser-close";
  description = "Close the anti-detection browser of a profile";
  parameters = {SkillParameter("profile", "string", "Profile name (empty: close all)", false, Json(""))};
}

platform::Task<SkillResult> StealthBrowserCloseSkill::execute(Json params, tools::SkillCall call) {
  const std::string profile = skill_text(params, "profile");
  const std::shared_ptr<BrowserPool> p = pool();
  // Another agent's running operation is waited for (up to the usual limit)
  // instead of being cut off; the holds taken here end with the close.
  auto targets = p->instances(profile);
  // Each profile's browser is closed as its route closes it (all of them:
  // every running one).
  std::vector<std::string> profiles;
  if (!profile.empty()) profiles.push_back(profile);
  for (const auto& [key, b] : targets)
    if (std::find(profiles.begin(), profiles.end(), b->profile_name) == profiles.end())
      profiles.push_back(b->profile_name);
  // Browsers an earlier run of the service started and left running (it was
  // killed) are this service's too: closed by the same rule.
  auto find_adopted = [&p, &profile] { return p->adopted_browsers(profile); };
  const auto adopted = co_await platform::offload(find_adopted);
  for (const auto& [name, record] : adopted)
    if (std::find(profiles.begin(), profiles.end(), name) == profiles.end()) profiles.push_back(name);
  for (const auto& one : profiles)
    if (auto refusal =
            co_await tools::route_refusal(call, "POST", profile_route(one, "close-browser"), "close the controlled browser"))
      co_return SkillResult::failure(*refusal);
  std::vector<std::shared_ptr<StealthBrowser>> held;
  std::string refused;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::shared_ptr<StealthBrowser> b = targets[i].second;
    if (co_await b->acquire(call.agent_path, lock_wait_seconds)) {
      held.push_back(b);
    } else {
      refused = p->occupied_error(b->profile_name, *b);
      break;
    }
  }
  if (!refused.empty()) {
    for (auto& b : held) b->release(call.agent_path);
    co_return SkillResult::failure(refused);
  }
  // A Firefox this service started is ended with its instance; no other is
  // ever adopted, so this leaves nothing of the user's running.
  bool remote = false;
  bool running = false;
  for (const auto& [key, b] : targets) {
    if (b->vnc_used() && b->firefox_mode() && !b->launched_firefox()) remote = true;
    if (b->started()) running = true;
  }
  co_await p->close_stealth_browser_async(profile);
  if (!adopted.empty()) {
    auto end = [&p, &adopted] { p->end_adopted(adopted); };
    co_await platform::offload(end);
    running = true;
  }
  for (auto& b : held) b->release(call.agent_path);
  SkillResult r;
  if (remote)
    r.message = "Remote desktop mode: the browser session is released; Firefox keeps running for the remote desktop";
  else if (!running)
    r.message = profile.empty() ? "No browser was running: nothing to close"
                                : "No browser of the profile '" + profile + "' was running: nothing to close";
  else
    r.message = "Browser closed";
  co_return r;
}

// ---- lock status ------------------------------------------------------------------------

BrowserWaitStatusSkill::BrowserWaitStatusSkill(BrowserPool* pool) : StealthSkillBase(pool) {
  name = "browser-wait-status";
  description =
      "Browser lock status: when a browser operation fails because the browser is in use, this tool shows which "
      "agent is using it and for how long. It can also wait until the browser is free.";
  parameters = {SkillParameter("profile", "string", "Profile name (empty: all)", false, Json("")),
                SkillParameter("wait", "boolean", "Wait until the browser is free (see wait_timeout)", false, Json(false)),
                SkillParameter("wait_timeout", "integer", "Longest wait in seconds (default 120)", false, Json(120))};
}

platform::Task<SkillResult> BrowserWaitStatusSkill::execute(Json params, tools::SkillCall call) {
  if (auto refusal = co_await tools::route_refusal(call, "GET", "/api/browser-lock/status"))
    co_return SkillResult::failure(*refusal);
  const std::shared_ptr<BrowserPool> p = pool();
  const std::string profile = skill_text(params, "profile");
  const bool wait = skill_bool(params, "wait", false);
  const long long wait_timeout = static_cast<long long>(skill_number(params, "wait_timeout", 120));
  Json records = p->get_all_browser_lock_status();
  // Browsers an earlier run of the service started and left running (it was
  // killed) run too: the next browser tool on their profile takes them up.
  auto find_adopted = [&p] { return p->adopted_browsers(); };
  for (const auto& [name, record] : co_await platform::offload(find_adopted))
    records.push_back(Json{{"profile", name}, {"cache_key", name}, {"started", true}, {"adopted", true}});
  if (call.check_permission) {
    // An agent sees the browsers of the profiles it may reach (its own, and
    // the ones every agent shares when it may act on them): the names of
    // other agents' profiles and who holds them are theirs.
    Json seen = Json::array();
    std::map<std::string, bool> reachable;
    for (auto& rec : records) {
      const std::string prof = rec.value("profile", "");
      auto known = reachable.find(prof);
      if (known == reachable.end()) {
        const std::optional<std::string> refusal =
            co_await tools::route_refusal(call, "POST", profile_route(prof, "close-browser"));
        known = reachable.emplace(prof, !refusal).first;
      }
      if (known->second) seen.push_back(std::move(rec));
    }
    records = std::move(seen);
  }
  SkillResult r;
  if (records.empty()) {
    // An agent sees only the browsers it may use: none of those is not none at all.
    r.message = r.output = call.check_permission ? "No browser this agent may use is running (the browsers of other "
                                                   "agents' profiles are not shown)"
                                                 : "No browser is running";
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
      r.message = r.output = "No browser of the profile '" + profile + "' is running";
      co_return r;
    }
  }
  const double now = std::chrono::duration<double>(p->clock().now().time_since_epoch()).count();
  std::vector<std::string> lines;
  bool all_free = true;
  for (const auto& rec : records) {
    const std::string prof = rec.value("profile", "");
    if (!rec.value("started", false)) {
      lines.push_back("- " + prof + ": not started");
    } else if (rec.value("adopted", false)) {
      lines.push_back("- " + prof +
                      ": running, left by an earlier run of the service (free: the next browser tool on this profile "
                      "uses it, stealth-browser-close ends it)");
    } else if (rec.value("busy", false)) {
      all_free = false;
      const double at = rec.value("acquired_at", 0.0);
      const long long held = at > 0 ? static_cast<long long>(now - at) : 0;
      std::string user = rec["current_user"].is_string() ? rec["current_user"].get<std::string>() : "";
      lines.push_back("- " + prof + ": in use (by " + user + ", for " + std::to_string(held) +
                      " seconds)");
    } else {
      lines.push_back("- " + prof + ": free");
    }
  }
  auto joined = [&lines] {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  };
  if (wait && !all_free) {
    lines.push_back("\nWaiting for the browser to become free (at most " + std::to_string(wait_timeout) + " seconds)...");
    std::shared_ptr<StealthBrowser> target;
    for (const auto& rec : records) {
      if (!rec.value("busy", false)) continue;
      const std::string key = rec.value("cache_key", "");
      auto pooled = p->instances();
      for (std::size_t i = 0; i < pooled.size(); ++i)
        if (pooled[i].first == key) target = pooled[i].second;
      if (target) break;
    }
    if (target) {
      if (co_await target->acquire(call.agent_path, static_cast<double>(wait_timeout))) {
        lines.push_back("The browser is free now (profile=" + target->profile_name + ")");
        target->release(call.agent_path);
        r.message = "The browser is free";
        r.output = joined();
        co_return r;
      }
      lines.push_back("Wait timeout (" + std::to_string(wait_timeout) + " seconds), the browser is still in use");
      SkillResult f = SkillResult::failure("Timed out waiting for the browser to become free (" + std::to_string(wait_timeout) + " seconds)");
      f.output = joined();
      co_return f;
    }
  }
  r.message = all_free ? "All browsers are free" : "A browser is in use";
  r.output = joined();
  co_return r;
}

}  // namespace corvane::browser
