// Page operations of the controlled browser (Chromium side; Firefox mode
// hands over to the operations in firefox_mode.cpp).

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <thread>

#include "browser/profiles/browser_profile.hpp"
#include "browser/search/html_document.hpp"
#include "browser/stealth/firefox_files.hpp"
#include "browser/stealth/page_scripts.hpp"
#include "browser/stealth/stealth_browser.hpp"
#include "platform/logger.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"
#include "tools/office/office_common.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;
using tools::SkillResult;
using std::chrono::milliseconds;

namespace {

std::shared_ptr<spdlog::logger> pageops_log() { return platform::get_logger("corvane.skills.browser_stealth"); }

SkillResult pageops_fail(std::string error) { return SkillResult::failure(std::move(error)); }

SkillResult pageops_ok(std::string message, Json data = Json()) {
  SkillResult r;
  r.message = std::move(message);
  r.data = std::move(data);
  return r;
}

std::string pageops_trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string pageops_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Used for result messages, so a long input is not echoed whole: a text of length 50 stays as it
// is, one of 51 is cut to 50 and gets "...".
std::string pageops_cut50(const std::string& s) {
  return platform::text::length(s) > 50 ? platform::text::truncate(s, 50) + "..." : s;
}

// Python's str(float): "10.0", "2.5".
std::string pageops_float_text(double v) {
  // The stream prints six significant digits at most and drops a trailing ".0": 10.0 comes out as
  // "10" and gets it back, 2.5 stays as it is, and 1000000 is already "1e+06" and is left alone.
  std::ostringstream o;
  o << v;
  std::string s = o.str();
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Cuts off fractions of a millisecond: 0.15 seconds becomes 150, 0.0005 becomes 0.
milliseconds pageops_ms(double seconds) { return milliseconds(static_cast<long long>(seconds * 1000.0)); }

}  // namespace

bool is_browser_url(const std::string& url) {
  auto l = pageops_lower(url.substr(0, 8));
  return l.rfind("http://", 0) == 0 || l.rfind("https://", 0) == 0 || l.rfind("about:", 0) == 0;
}

// Turns a script into an expression whose value the page can hand back. The cases are tried in
// order: a script with its own return, one whose last line declares a variable, a one-line
// expression, and finally a plain wrapper that yields nothing unless a return is added.
std::string wrap_evaluate_script(const std::string& script) {
  const std::string s = pageops_trim(script);
  // Looks for "return" at the start of the script or at the very start of a line. An indented one,
  // as inside a nested function, does not count, because it would not give the script's own
  // result.
  const bool has_return = s.rfind("return ", 0) == 0 || s.rfind("return\n", 0) == 0 ||
                          s.find("\nreturn ") != std::string::npos || s.find("\nreturn\n") != std::string::npos;
  // A return statement is legal only inside a function, hence the wrapper; it also keeps the
  // script's const and let names out of the page's global scope.
  if (has_return) return "(function(){\n" + s + "\n})()";
  // Ends up as the last line that is not blank, trimmed, so trailing empty lines do not hide a
  // final declaration.
  std::string last;
  {
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line))
      if (!pageops_trim(line).empty()) last = pageops_trim(line);
  }
  std::string var;
  // "const a = 1;\nconst b = a + 1;" ends in a declaration of b, so "return b;" is appended.
  // Destructuring such as "const {x, y} = p" has no single name to return and is passed over.
  for (const char* decl : {"const ", "let ", "var "}) {
    if (last.rfind(decl, 0) != 0) continue;
    std::string rest = last.substr(std::string(decl).size());
    auto eq = rest.find('=');
    std::string name = pageops_trim(rest.substr(0, eq));
    if (!name.empty() && name.find_first_of("[{,") == std::string::npos) var = name;
    break;
  }
  if (!var.empty()) return "(function() {\n" + s + "\nreturn " + var + ";\n})()";
  // A one-line expression without an assignment gives its own value ("1+1" -> 2).
  static const platform::Regex assignment(R"((^|[^=!<>])=([^=>]|$)|\+\+|--)");
  // The pattern finds a lone "=", "++" or "--" but not "==", "!=", "<=", ">=" or "=>". So "a ===
  // b" is sent as it stands and gives its value, while "x = 1" goes into the wrapper.
  if (s.find('\n') == std::string::npos && !assignment.contains(s) &&
      s.rfind("const ", 0) != 0 && s.rfind("let ", 0) != 0 && s.rfind("var ", 0) != 0)
    return s;
  return "(function() {\n" + s + "\n})()";
}

// Booleans and whole floats follow Python's spelling: true gives "True", 2.0 gives "2.0". Null,
// and the strings "undefined" and "null", become empty, which evaluate() reports as a script that
// returned nothing.
std::string script_result_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) {
    auto s = v.get<std::string>();
    return s == "undefined" || s == "null" ? std::string() : s;
  }
  if (v.is_object() || v.is_array()) return platform::json::dumps(v, -1, false);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)) && std::abs(d) < 1e15)
      return std::to_string(static_cast<long long>(d)) + ".0";
    return v.dump();
  }
  return v.dump();
}

// "Ctrl+Shift+a" sets two flags and the key "a". Modifier and key names are matched without regard
// to case, and the order of the parts does not matter. The first part that is not a modifier
// becomes the key and later ones are dropped; modifiers alone get Enter.
KeyChord parse_key_chord(const std::string& text) {
  static const std::map<std::string, std::string> names = {
      {"enter", "Enter"},     {"tab", "Tab"},         {"escape", "Escape"},       {"esc", "Escape"},
      {"backspace", "Backspace"}, {"delete", "Delete"}, {"del", "Delete"},        {"arrowup", "ArrowUp"},
      {"up", "ArrowUp"},      {"arrowdown", "ArrowDown"}, {"down", "ArrowDown"},  {"arrowleft", "ArrowLeft"},
      {"left", "ArrowLeft"},  {"arrowright", "ArrowRight"}, {"right", "ArrowRight"}, {"home", "Home"},
      {"end", "End"},         {"pageup", "PageUp"},   {"pagedown", "PageDown"},   {"space", " "},
      {" ", " "}};
  KeyChord chord;
  std::string t = pageops_trim(text);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto plus = t.find('+', start);
    parts.push_back(t.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  for (auto raw : parts) {
    std::string p = raw == " " ? raw : pageops_trim(raw);
    std::string l = pageops_lower(p);
    if (l == "ctrl") chord.ctrl = true;
    else if (l == "shift") chord.shift = true;
    else if (l == "alt") chord.alt = true;
    else if (l == "meta" || l == "cmd" || l == "command") chord.meta = true;
    else if (chord.key.empty()) {
      // Known names are mapped to the page's key names first. After that "f1" to "f12" become "F1"
      // to "F12"; other text, "f13" included, is kept as typed, so a single letter keeps its case.
      if (auto it = names.find(l); it != names.end()) chord.key = it->second;
      else if (l.size() >= 2 && l[0] == 'f' && l.find_first_not_of("0123456789", 1) == std::string::npos &&
               std::stoi(l.substr(1)) >= 1 && std::stoi(l.substr(1)) <= 12)
        chord.key = "F" + l.substr(1);
      else
        chord.key = p;
    }
  }
  if (chord.key.empty()) chord.key = "Enter";
  return chord;
}

// Tries the selector as given, then as CSS, then through a page script that computes a path to the
// element. It blocks while it waits, so the coroutines below call it inside offload(). An error in
// the first two tries reaches the caller; one in the script try is logged and counts as not found.
std::optional<PageElement> StealthBrowser::find_element(const std::string& selector, double timeout) {
  auto log = pageops_log();
  if (!page_) return std::nullopt;
  // One deadline for every form of the lookup: the locator gets the time,
  // the fallbacks that follow get what is left (at least one quick try each).
  const auto deadline = std::chrono::steady_clock::now() + pageops_ms(std::max(timeout, 0.0));
  // The clamp stops a passed deadline from giving a negative wait. With a timeout of 10 seconds
  // used up by the first lookup, the CSS try gets 0 ms and the script query still gets its minimum
  // of 2000 ms, so a miss can take longer than the timeout.
  auto left = [&](milliseconds cap) {
    auto rest = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::clamp(rest, milliseconds(0), cap);
  };
  if (auto el = page_->find(selector, pageops_ms(std::max(timeout, 0.0)))) return el;
  const std::string t = pageops_trim(selector);
  bool prefixed = false;
  // A selector that already names its kind is not tried again with "css:" in front, which would
  // change its meaning.
  for (const char* p : {"css:", "xpath:", "text:", "tag:", "@@", "text=", "@"})
    if (t.rfind(p, 0) == 0) prefixed = true;
  if (!prefixed) {
    log->debug("[find] retrying {} as a CSS selector", selector);
    if (auto el = page_->find("css:" + selector, left(milliseconds(5000)))) return el;
  }
  try {
    // The script returns a path string when it has a match; another kind of value falls through to
    // "not found". The path is then looked up like a normal selector, because callers need a page
    // element and not a string.
    Json path = page_->run_js(page_scripts::unique_css_path(selector), std::max(left(milliseconds(10000)), milliseconds(2000)));
    if (path.is_string()) return page_->find(path.get<std::string>(), left(milliseconds(5000)));
  } catch (const std::exception& e) {
    log->debug("[find] page query of {} failed: {}", selector, e.what());
  }
  return std::nullopt;
}

// Checks the address twice with one copy of the policy: before loading, and again where the page
// landed. Firefox mode gets the address after the first check and returns from its own branch. The
// message names the address as asked for, the data the one the page ended on.
platform::Task<SkillResult> StealthBrowser::navigate(std::string url, double wait) {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (!is_browser_url(url)) co_return pageops_fail("Navigation failed: only http(s) and about: addresses can be opened");
  // The address is the model's or a workflow's choice: its host is checked
  // here first, so a refusal is said plainly, and the browser is handed the
  // address as the guard read it. Every request the browser then makes (this
  // one, its redirects, what the page loads) passes the guard proxy, which
  // connects to the address it checked; where the page lands is checked below.
  const platform::outbound::Policy policy = host_->outbound_policy();
  std::string target = url;
  // about: pages have no host to judge, so they skip the guard.
  if (pageops_lower(url.substr(0, 6)) != "about:") {
    auto parsed = platform::outbound::parse_target(url);
    if (!parsed) co_return pageops_fail("Navigation failed: invalid address " + url);
    platform::outbound::Verdict verdict = co_await platform::outbound::check_url(parsed->url, policy);
    // Stricter than the check after loading: here a verdict that is neither allowed nor refused
    // also stops the navigation, while there just a refusal makes the page leave.
    if (!verdict.allowed()) co_return pageops_fail("Navigation refused: " + verdict.message);
    target = parsed->url;
  }
  if (firefox_mode_) co_return co_await firefox_navigate(target, wait);
  std::string error;
  try {
    co_await platform::offload([&] { page_->get(target); });
    co_await pause(wait);
    // A redirect may have led the page to an internal address: it is left at once.
    const std::string landed = co_await platform::offload([&] { return page_->url(); });
    if (auto at = platform::outbound::parse_target(landed)) {
      platform::outbound::Verdict verdict = co_await platform::outbound::check_url(at->url, policy);
      if (verdict.refused()) {
        co_await platform::offload([&] { page_->get("about:blank"); });
        co_return pageops_fail("Navigation refused after a redirect: " + verdict.message);
      }
    }
    Json data;
    // Title and address are required, so an error there fails the navigation. The cookie check has
    // its own try, because it merely feeds the log.
    co_await platform::offload([&] {
      data = Json{{"title", page_->title()}, {"url", page_->url()}};
      try {
        Json cookies = page_->cookies();
        pageops_log()->info("[navigate] {} cookie(s)", cookies.size());
        if (cookies.empty() && !user_data_dir_.empty())
          pageops_log()->warn(
              "[navigate] No cookies: the login state of the profile ({}) was not loaded. Chrome may be using a "
              "temporary profile.",
              user_data_dir_);
      } catch (const std::exception& e) {
        pageops_log()->warn("[navigate] cookie check failed: {}", e.what());
      }
    });
    co_return pageops_ok("Navigated to: " + url, std::move(data));
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Navigation failed: " + error);
}

// Clicks through the page first and falls back to a page script for one kind of failure. A
// selector that finds nothing ends the operation before either.
platform::Task<SkillResult> StealthBrowser::click(std::string selector, double wait) {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return co_await firefox_click(selector, wait);
  std::string error;
  try {
    auto el = co_await platform::offload([&] { return find_element(selector, 10.0); });
    if (!el) co_return pageops_fail("Element not found: " + selector);
    // The error is carried out of the handler as text, because co_await is not allowed inside a
    // catch block and the fallback has to await.
    std::string click_error;
    co_await platform::offload([&] {
      try {
        page_->click(*el);
      } catch (const std::exception& e) {
        click_error = e.what();
      }
    });
    if (click_error.empty()) {
      co_await pause(wait);
      co_return pageops_ok("Clicked: " + selector);
    }
    // The fallback hangs on the word "Position" in the error text. If the page's click error is
    // reworded without it, such failures are returned directly and the script click is no longer
    // tried.
    if (click_error.find("Position") == std::string::npos) co_return pageops_fail("Click failed: " + click_error);
    pageops_log()->info("Click by mouse failed ({}); clicking by page script", click_error);
    std::string result, script_error;
    co_await platform::offload([&] {
      try {
        // Given the selector, not the element found above, so the script does its own lookup and
        // may answer NOT_FOUND even though that lookup succeeded.
        Json v = page_->run_js(page_scripts::click_fallback(selector));
        result = v.is_string() ? v.get<std::string>() : v.dump();
      } catch (const std::exception& e) {
        script_error = e.what();
      }
    });
    if (!script_error.empty())
      co_return pageops_fail("Click failed: " + click_error + "; script click failed: " + script_error);
    // The script's answer is a small protocol: "NOT_FOUND" is a failure, a text starting with
    // "CLICKED" is shown to the caller, and other answers still count as a click.
    if (result == "NOT_FOUND") co_return pageops_fail("JS click: Element not found: " + selector);
    co_await pause(wait);
    if (result.rfind("CLICKED", 0) == 0) co_return pageops_ok("Clicked(JS): " + selector + " (" + result + ")");
    co_return pageops_ok("Clicked(JS): " + selector);
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Click failed: " + error);
}

// Works on the element that was found, unlike type_text(), which inserts at the focus. With clear
// false the field is not emptied first. An error while clearing skips the input, as both share one
// offloaded step.
platform::Task<SkillResult> StealthBrowser::fill(std::string selector, std::string value, bool clear, double wait) {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return co_await firefox_fill(selector, value, clear, wait);
  std::string error;
  try {
    auto el = co_await platform::offload([&] { return find_element(selector, 10.0); });
    if (!el) co_return pageops_fail("Element not found: " + selector);
    co_await platform::offload([&] {
      if (clear) page_->clear(*el);
      page_->input(*el, value);
    });
    co_await pause(wait);
    co_return pageops_ok("Filled " + selector + ": " + pageops_cut50(value));
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Fill failed: " + error);
}

// Puts the text wherever the focus is, through page scripts. With a selector, that element is
// clicked first to give it the focus; with an empty one the current focus is used. Firefox mode
// goes through the fill operation instead, where delay_ms has no effect.
platform::Task<SkillResult> StealthBrowser::type_text(std::string selector, std::string text, bool clear,
                                                      int delay_ms, double wait) {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return co_await firefox_fill(selector, text, clear, wait);
  std::string error;
  try {
    if (!selector.empty()) {
      auto el = co_await platform::offload([&] { return find_element(selector, 10.0); });
      if (!el) co_return pageops_fail("Element not found: " + selector);
      // The click is there for the focus. If the mouse click fails, a script focuses and clicks
      // the element, and an error from that one fails the whole operation.
      co_await platform::offload([&] {
        try {
          page_->click(*el);
        } catch (const std::exception&) {
          page_->run_js(page_scripts::focus_and_click(selector));
        }
      });
      co_await pause(0.2);
    }
    // Clears what has the focus, so this has to come after the click above; before it, some other
    // field would be emptied.
    if (clear) {
      co_await platform::offload([&] { page_->run_js(page_scripts::clear_focused()); });
      co_await pause(0.15);
    }
    if (delay_ms > 0) {
      // Split by code point and not by byte, so a character of several UTF-8 bytes such as "é" is
      // inserted whole.
      auto chars = platform::text::to_u32(text);
      for (std::size_t i = 0; i < chars.size(); ++i) {
        std::string one = platform::text::from_u32(std::u32string(1, chars[i]));
        co_await platform::offload([&] { page_->run_js(page_scripts::insert_text(one)); });
        // The delay falls between characters and not after the last: "abc" with 50 ms sleeps
        // twice, 100 ms in total.
        if (i + 1 < chars.size()) co_await clock().sleep_for(milliseconds(delay_ms));
      }
    } else {
      co_await platform::offload([&] { page_->run_js(page_scripts::insert_text(text)); });
    }
    co_await pause(wait);
    co_return pageops_ok("Input completed: " + pageops_cut50(text));
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Keyboard input failed: " + error);
}

// Here the selector is a help and not a condition: when it finds nothing, the key still goes to
// whatever has the focus, whereas type_text() fails in that case.
platform::Task<SkillResult> StealthBrowser::press_key(std::string key, std::string selector, double wait) {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return co_await firefox_press_key(key, selector, wait);
  std::string error;
  try {
    if (!selector.empty()) {
      auto el = co_await platform::offload([&] { return find_element(selector, 10.0); });
      if (el) {
        co_await platform::offload([&] {
          try {
            page_->click(*el);
          } catch (const std::exception&) {
            page_->run_js(page_scripts::focus_and_click(selector));
          }
        });
        co_await pause(0.1);
      }
    }
    // Parsed after the click; an error thrown while parsing is caught below and reported as a
    // failed key press.
    KeyChord chord = parse_key_chord(key);
    co_await platform::offload([&] {
      page_->run_js(page_scripts::press_key(chord.key, chord.ctrl, chord.shift, chord.alt, chord.meta,
                                            chord.any_modifier()));
    });
    co_await pause(wait);
    co_return pageops_ok("Key pressed: " + key);
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Key press failed: " + error);
}

// Without a place the file gets a name of its own in the screenshots folder; with one, the image
// is handed to that place to write. The path is returned in r.files as well as in the message.
platform::Task<SkillResult> StealthBrowser::screenshot(std::shared_ptr<const tools::office::OutputPlace> place) {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return co_await firefox_screenshot(place);
  std::string error;
  try {
    fs::path path;
    if (!place) {
      auto dir = screenshots_dir();
      fs::create_directories(dir);
      dir = fs::weakly_canonical(dir);  // the writer wants the path with links resolved
      // Whole seconds, so shots can share a name. For a profile "work", a second one at 1700000000
      // becomes "work_1700000000_1.png".
      const long long secs = std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
      path = dir / (profile_name + "_" + std::to_string(secs) + ".png");
      // Unique names: a second shot in the same second gets a suffix.
      for (int n = 1; fs::exists(path); ++n)
        path = dir / (profile_name + "_" + std::to_string(secs) + "_" + std::to_string(n) + ".png");
    } else {
      path = place->path;
    }
    co_await platform::offload([&] {
      // A path the caller chose is written in the folder that was judged,
      // never by its name again: a link put there since leads nowhere.
      if (place) {
        place->save_bytes(page_->screenshot_png());
      } else {
        page_->screenshot(path);
      }
    });
    SkillResult r = pageops_ok("Screenshot saved: " + path.string());
    r.files = {path.string()};
    co_return r;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Screenshot failed: " + error);
}

// Joins the two helpers above: the script is wrapped, run, and its value turned into text. "1+1"
// is sent as it is and comes back as "2".
platform::Task<SkillResult> StealthBrowser::evaluate(std::string script) {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_)
    co_return pageops_fail(
        "Running JavaScript is not supported with Firefox on the remote desktop. Open pages with "
        "stealth-browser-navigate, read them with stealth-browser-content (a screenshot and the page's details) and "
        "act on them with stealth-browser-click, stealth-browser-fill and stealth-browser-press-key.");
  std::string error;
  try {
    Json value = co_await platform::offload([&] { return page_->run_js(wrap_evaluate_script(script)); });
    std::string text = script_result_text(value);
    // An empty string as the script's genuine result looks the same as no result here, and gets
    // the hint too.
    if (text.empty()) text = "(The script ran but returned nothing. End the script with: return <value>;)";
    SkillResult r = pageops_ok("Script ran", Json{{"result", text}});
    r.output = text;
    co_return r;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("JS Execution failed: " + error);
}

// Reports title, address and readable text. Reading title and address must succeed; the text has
// two sources and may end up empty without failing the call.
platform::Task<SkillResult> StealthBrowser::get_content() {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return co_await firefox_get_content();
  std::string error;
  try {
    std::string title, url, text;
    co_await platform::offload([&] {
      title = page_->title();
      url = page_->url();
      try {
        auto el = page_->find("tag:html", milliseconds(2000));
        // Thrown just to reach the handler below, so a missing element and a failed read take the
        // same way: the page's HTML is fetched and parsed instead.
        if (!el) throw CdpError("no html element");
        text = page_->text(*el);
      } catch (const std::exception&) {
        try {
          auto doc = HtmlDocument::parse(page_->html());
          text = doc ? doc->text_lines() : std::string();
        } catch (const std::exception&) {
          text.clear();
        }
      }
    });
    // Measured before the cut, so the caller can tell how much is missing: a text of 12000 is
    // returned as its first 10000 with text_length 12000 and truncated set.
    const std::size_t len = platform::text::length(text);
    std::string cut = platform::text::truncate(text, 10000);
    SkillResult r = pageops_ok("Pagecontent: " + title, Json{{"title", title},
                                                             {"url", url},
                                                             {"text", cut},
                                                             {"text_length", len},
                                                             {"truncated", len > 10000}});
    r.output = cut;
    co_return r;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Failed to get page content: " + error);
}

// Returns the markup, cut at 50000. There is no truncated flag here; an html_length above 50000 is
// the sign of a cut. Firefox mode answers with its page content instead.
platform::Task<SkillResult> StealthBrowser::get_html() {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return co_await firefox_get_content();
  std::string error;
  try {
    std::string html, url;
    co_await platform::offload([&] {
      html = page_->html();
      url = page_->url();
    });
    const std::size_t len = platform::text::length(html);
    std::string cut = platform::text::truncate(html, 50000);
    SkillResult r = pageops_ok("Page HTML read (" + std::to_string(len) + " characters)",
                               Json{{"url", url}, {"html_length", len}, {"html", cut}});
    r.output = cut;
    co_return r;
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Failed to get HTML: " + error);
}

platform::Task<SkillResult> StealthBrowser::wait_for(std::string selector, double timeout) {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) {
    // Firefox mode does not look for the selector: it waits for the given time, at most 5 seconds,
    // and reports the current page. Success there does not mean that the element appeared.
    const double secs = std::min(timeout, 5.0);
    co_await pause(secs);
    SessionStoreInfo info = co_await firefox_read_sessionstore(5.0);
    co_return pageops_ok("Firefox on the remote desktop: waited " + std::to_string(static_cast<int>(secs)) +
                             " seconds; current page: " + (info.title.empty() ? info.url : info.title),
                         Json{{"url", info.url}, {"title", info.title}});
  }
  std::string error;
  try {
    // A missing element is a normal outcome, reported as a timeout; errors thrown by the lookup
    // are reported separately below.
    auto el = co_await platform::offload([&] { return find_element(selector, timeout); });
    if (el) co_return pageops_ok("Element appeared: " + selector);
    co_return pageops_fail("Wait timeout: " + selector + " (" + pageops_float_text(timeout) + "s)");
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Wait for element failed: " + error);
}

platform::Task<SkillResult> StealthBrowser::get_cookies() {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return co_await firefox_get_cookies();
  std::string error;
  try {
    Json raw = co_await platform::offload([&] { return page_->cookies(); });
    Json list = Json::array();
    for (const auto& c : raw) {
      if (!c.is_object()) {
        // Entries that are not objects are passed on as text and not dropped, so count matches the
        // number of entries the page gave.
        list.push_back(c.is_string() ? c.get<std::string>() : c.dump());
        continue;
      }
      // Missing fields get defaults, so the four keys are present for every cookie object; a
      // missing path becomes "/".
      list.push_back({{"name", c.value("name", "")},
                      {"value", c.value("value", "")},
                      {"domain", c.value("domain", "")},
                      {"path", c.value("path", "/")}});
    }
    const auto n = list.size();
    co_return pageops_ok("Fetched " + std::to_string(n) + " cookie(s)", Json{{"cookies", list}, {"count", n}});
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Failed to get Cookie: " + error);
}

// Copies the browser's current cookies into the stored profile, where load_cookies() can fetch
// them in a later session. Firefox mode needs neither step and answers at once.
platform::Task<SkillResult> StealthBrowser::save_cookies() {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return pageops_ok("Firefox on the remote desktop saves its cookies into the profile folder by itself");
  std::string error;
  try {
    Json raw = co_await platform::offload([&] { return page_->cookies(); });
    profiles().get_profile(profile_name).save_cookies(raw);
    co_return pageops_ok("Saved " + std::to_string(raw.size()) + " cookie(s) to profile: " + profile_name);
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Failed to save Cookie: " + error);
}

platform::Task<SkillResult> StealthBrowser::load_cookies() {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return pageops_ok("Firefox on the remote desktop loads its cookies from the profile folder by itself");
  std::string error;
  try {
    Json saved = profiles().get_profile(profile_name).load_cookies();
    // Nothing stored is a success with its own message, so a new profile does not look like an
    // error; the page is not touched in that case.
    if (!saved.is_array() || saved.empty()) co_return pageops_ok("Profile no saved cookies in");
    co_await platform::offload([&] { page_->set_cookies(saved); });
    co_return pageops_ok("Loaded " + std::to_string(saved.size()) + " cookie(s)");
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Load Cookie Failed: " + error);
}

platform::Task<SkillResult> StealthBrowser::clear_cookies() {
  if (!co_await ensure_page_async()) co_return pageops_fail("Browser not started");
  if (firefox_mode_) co_return co_await firefox_clear_cookies();
  std::string error;
  try {
    co_await platform::offload([&] {
      try {
        page_->clear_cookies();
      } catch (const std::exception&) {
        page_->clear_cache();
      }
    });
    // The stored copy goes as well, or the next load_cookies() would bring the old cookies back.
    // It is reached after the browser's side has succeeded, so a failure there leaves the stored
    // cookies in place.
    profiles().get_profile(profile_name).clear_cookies();
    co_return pageops_ok("Cookies cleared");
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return pageops_fail("Clear Cookie Failed: " + error);
}

// Polls until something shows that the user is done. In Chromium that is a changed page address;
// in Firefox mode it is that ensure_page_async() no longer reports a page. A timeout of zero or
// less fails at once without a check.
platform::Task<SkillResult> StealthBrowser::wait_for_manual(std::string reason, double timeout) {
  auto log = pageops_log();
  log->info("[{}] Wait for manual user operation: {}", profile_name, reason);
  auto& clk = clock();
  // Taken from the steady clock, so a change of the system time does not shorten or lengthen the
  // wait.
  const auto begin = clk.steady_now();
  auto elapsed = [&] { return std::chrono::duration<double>(clk.steady_now() - begin).count(); };
  const auto timed_out = [&] {
    return pageops_fail("Timed out waiting for the user (" + std::to_string(static_cast<long long>(timeout)) +
                        " seconds): " + reason);
  };
  // Checks every 3 s, the last one at the timeout itself: the wait never
  // runs past its time.
  auto next_pause = [&] {
    // With a timeout of 10 seconds the pauses are about 3, 3, 3 and 1. The clamp at 0 covers time
    // that runs out between the loop's test and this line.
    const double rest = timeout - elapsed();
    return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(std::clamp(rest, 0.0, 3.0)));
  };
  if (firefox_mode_) {
    while (elapsed() < timeout) {
      co_await clk.sleep_for(next_pause());
      if (!co_await ensure_page_async()) {
        const long long secs = static_cast<long long>(elapsed());
        co_return pageops_ok("The user finished (" + reason + ") after " +
                                 std::to_string(secs) + " seconds",
                             Json{{"elapsed", secs}});
      }
    }
    co_return timed_out();
  }
  std::string seen;
  if (page_) {
    try {
      seen = co_await platform::offload([&] { return page_->url(); });
    } catch (const std::exception&) {
      // An aborted operation must leave the coroutine; swallowed here, the wait would go on after
      // it was cancelled.
      if (platform::is_operation_aborted(std::current_exception())) throw;
      // No address to start from: the first address read below counts as a change.
    }
  }
  while (elapsed() < timeout) {
    co_await clk.sleep_for(next_pause());
    if (!page_) continue;
    std::string now;
    bool read_ok = true;
    try {
      now = co_await platform::offload([&] { return page_->url(); });
    } catch (const std::exception&) {
      read_ok = false;
    }
    if (!read_ok) break;
    // An empty address is not taken as a sign that the user acted, so a page that reports none
    // does not end the wait.
    if (!now.empty() && now != seen) {
      const long long secs = static_cast<long long>(elapsed());
      co_return pageops_ok("The user finished (" + reason + ") after " + std::to_string(secs) +
                               " seconds",
                           Json{{"elapsed", secs}, {"new_url", now}});
    }
    seen = now;
  }
  co_return timed_out();
}

}  // namespace corvane::browser
