/*
 * Drives a Chromium browser through DevTools commands. Opening attaches to a browser that already
 * answers on the wanted port, or starts one and polls until its endpoint responds. A tab is
 * obtained by attaching a session to a page target, and its commands carry that session id over
 * the connection shared with the browser object. Element lookup yields a remote object id, which
 * later element calls pass back to the page. Closing the browser object's connection therefore
 * ends its tabs' calls too.
 */
#include "browser/stealth/chromium_controller.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "browser/login_browser.hpp"
#include "browser/stealth/page_scripts.hpp"
#include "desktop/process_table.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

int chromium_port_of(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

std::vector<std::string> ChromiumLaunchOptions::command_arguments() const {
  std::vector<std::string> out = arguments;
  if (headless) out.push_back("--headless=new");
  // Port 0 lets the browser choose a free port; open() then reads the choice from the
  // DevToolsActivePort file.
  if (auto_port) out.push_back("--remote-debugging-port=0");
  return out;
}

// The prefix is 16 characters long, so "--user-data-dir=/tmp/p" gives "/tmp/p". The first match
// wins, and an argument with nothing after the sign gives an empty string, not nothing.
std::optional<std::string> ChromiumLaunchOptions::user_data_dir() const {
  for (const auto& a : arguments)
    if (a.rfind("--user-data-dir=", 0) == 0) return a.substr(16);
  return std::nullopt;
}

std::optional<BrowserProcess> find_debug_port_process(int port) {
  if (port <= 0) return std::nullopt;
  const std::string want = "--remote-debugging-port=" + std::to_string(port);
  for (auto& p : desktop::list_processes()) {
    // Whole arguments are compared, so looking for port 922 does not match a browser on 9222.
    if (std::find(p.args.begin(), p.args.end(), want) == p.args.end()) continue;
    if (desktop::has_argument(p.args, "--type=")) continue;  // a helper of the browser
    BrowserProcess found;
    found.pid = p.pid;
    // The joined text must be built before the arguments are moved out on the next step.
    for (const auto& a : p.args) found.cmdline += (found.cmdline.empty() ? "" : " ") + a;
    found.args = std::move(p.args);
    return found;
  }
  return std::nullopt;
}

std::optional<std::string> cmdline_user_data_dir(const std::vector<std::string>& args) {
  return desktop::argument_value(args, "--user-data-dir=");
}

// ---- tab ---------------------------------------------------------------------------

ChromiumTab::ChromiumTab(std::shared_ptr<CdpConnection> conn, std::string target_id, std::string session_id)
    : conn_(std::move(conn)), target_id_(std::move(target_id)), session_id_(std::move(session_id)) {}

// Adds this tab's session id, which is how commands for several tabs can share one connection.
Json ChromiumTab::cmd(const std::string& method, const Json& params, milliseconds timeout) {
  return conn_->call(method, params, session_id_, timeout);
}

// Asks for the result as plain JSON and waits for a promise to settle, so that wait counts against
// the timeout as well.
Json ChromiumTab::run_js(const std::string& expression, milliseconds timeout) {
  Json r = cmd("Runtime.evaluate",
               {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}},
               timeout);
  // A script that throws still gets a normal protocol answer, so call() does not raise it. The
  // exception's description is preferred, as the plain text is often just "Uncaught".
  if (auto ex = r.find("exceptionDetails"); ex != r.end()) {
    std::string text = ex->value("text", std::string("Script error"));
    if (ex->contains("exception") && (*ex)["exception"].is_object())
      text = (*ex)["exception"].value("description", text);
    throw CdpError(text);
  }
  const Json& res = r["result"];
  // An undefined result carries no value field and comes back as null.
  auto v = res.find("value");
  return v == res.end() ? Json() : *v;
}

std::string ChromiumTab::url(milliseconds timeout) {
  Json v = run_js("location.href", timeout);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string ChromiumTab::title() {
  Json v = run_js("document.title");
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string ChromiumTab::html() {
  Json v = run_js("document.documentElement ? document.documentElement.outerHTML : ''");
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Tells the new document from the old by performance.timeOrigin, which differs for each document
// load. If it was 1000 before, [1000, "complete"] is still the old page, [2000, "loading"] is the
// new one on its way and [2000, "complete"] ends the wait. Running out of time in the loop returns
// normally without an exception, and the loop's limit starts only after the navigate command has
// answered.
void ChromiumTab::get(const std::string& url, milliseconds timeout) {
  Json before;
  try {
    before = run_js("performance.timeOrigin", milliseconds(5000));
  } catch (const CdpError&) {
    // A page that does not answer has no origin to compare: any loaded
    // document below counts as the new one.
  }
  Json nav = cmd("Page.navigate", {{"url", url}}, timeout);
  // A failed load, such as a refused connection, is reported in errorText of an otherwise normal
  // answer.
  if (auto err = nav.find("errorText"); err != nav.end() && err->is_string() && !err->get<std::string>().empty())
    throw CdpError(err->get<std::string>() + " (" + url + ")");
  if (!nav.contains("loaderId")) return;  // same document: nothing loads
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      Json st = run_js("[performance.timeOrigin, document.readyState]", milliseconds(5000));
      if (st.is_array() && st.size() == 2 && st[0] != before && st[1] == "complete") return;
    } catch (const CdpError&) {
      // the old document went away while we asked
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Builds a page expression that calls the locator engine with the locator as a script literal, and
// repeats it until an element turns up. A locator that makes the script throw is treated like one
// that finds nothing yet. The returned handle is only good while its document lives.
std::optional<PageElement> ChromiumTab::find(const std::string& locator, milliseconds timeout) {
  const std::string expr = page_scripts::locator_engine() + "(" + page_scripts::js_literal(locator) + ")";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is tested after a try, so a timeout of zero still looks once.
  for (;;) {
    try {
      // Returned by reference, not by value, because the element's object id is what later calls
      // need.
      Json r = cmd("Runtime.evaluate", {{"expression", expr}, {"returnByValue", false}}, milliseconds(10000));
      const Json& res = r["result"];
      // DevTools reports null with type "object" and subtype "null", so the type alone does not
      // prove that an element was found.
      if (!r.contains("exceptionDetails") && res.value("type", "") == "object" && res.contains("objectId") &&
          res.value("subtype", "") != "null")
        return PageElement{res["objectId"].get<std::string>()};
    } catch (const CdpError&) {
      // A command may fail while the page changes, which is worth another try; a lost connection
      // will not come back.
      if (!conn_->is_open()) throw;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(150));
  }
}

// Calls a function in the page with the element as `this`. Each argument is wrapped as the
// protocol wants it: ["a", 2] becomes [{"value": "a"}, {"value": 2}]. Script exceptions are turned
// into CdpError as in run_js().
Json ChromiumTab::call_on(const PageElement& el, const std::string& function_text, const Json& args) {
  Json arguments = Json::array();
  for (const auto& a : args) arguments.push_back({{"value", a}});
  Json r = cmd("Runtime.callFunctionOn", {{"functionDeclaration", function_text},
                                          {"objectId", el.object_id},
                                          {"arguments", arguments},
                                          {"returnByValue", true},
                                          {"awaitPromise", true},
                                          {"userGesture", true}});
  if (auto ex = r.find("exceptionDetails"); ex != r.end()) {
    std::string text = ex->value("text", std::string("Script error"));
    if (ex->contains("exception") && (*ex)["exception"].is_object())
      text = (*ex)["exception"].value("description", text);
    throw CdpError(text);
  }
  const Json& res = r["result"];
  auto v = res.find("value");
  return v == res.end() ? Json() : *v;
}

// Scrolls first and measures afterwards, because mouse events use viewport coordinates and
// scrolling changes them. A box at left 100, top 40, 80 wide and 20 high is clicked at (140, 50).
void ChromiumTab::click(const PageElement& el) {
  Json box = call_on(el,
                     "function(){ this.scrollIntoView({block: 'center', inline: 'center'});"
                     " var r = this.getBoundingClientRect();"
                     " return [r.left + r.width / 2, r.top + r.height / 2, r.width, r.height]; }");
  if (!box.is_array() || box.size() != 4 || !(box[2].get<double>() > 0) || !(box[3].get<double>() > 0))
    throw CdpError("Element has no Position or size");
  const double x = box[0].get<double>(), y = box[1].get<double>();
  // The pointer moves there before the press, so the page sees hover events first, as with a real
  // mouse.
  cmd("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  cmd("Input.dispatchMouseEvent",
      {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
  // buttons is the set of buttons still held: 1 during the press, 0 once released.
  cmd("Input.dispatchMouseEvent",
      {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
}

// Setting value from a script fires no event, so the input event is sent by hand for pages that
// listen to it. Editable content is emptied with editing commands instead; other elements only get
// the focus.
void ChromiumTab::clear(const PageElement& el) {
  call_on(el,
          "function(){ this.focus();"
          " if (this.tagName === 'INPUT' || this.tagName === 'TEXTAREA' || this.tagName === 'SELECT') {"
          "   this.value = ''; this.dispatchEvent(new Event('input', {bubbles: true}));"
          " } else if (this.isContentEditable) {"
          "   document.execCommand('selectAll', false, null); document.execCommand('delete', false, null);"
          " } return true; }");
}

// Inserted text goes to whatever has the focus, so focusing comes first. The text is added to what
// the field holds; call clear() before to replace it. The change event is sent by hand because a
// browser normally fires it only when the field loses focus.
void ChromiumTab::input(const PageElement& el, const std::string& text) {
  call_on(el, "function(){ this.focus(); return true; }");
  cmd("Input.insertText", {{"text", text}});
  call_on(el, "function(){ this.dispatchEvent(new Event('change', {bubbles: true})); return true; }");
}

std::string ChromiumTab::text(const PageElement& el) {
  // Elements that are not HTML, such as SVG ones, have no innerText; textContent stands in for
  // them.
  Json v = call_on(el, "function(){ return this.innerText !== undefined ? this.innerText : this.textContent; }");
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string ChromiumTab::screenshot_png(bool full_page) {
  Json params = {{"format", "png"}};
  if (full_page) {
    Json m = cmd("Page.getLayoutMetrics");
    // cssContentSize is in CSS pixels, the unit the clip uses. Browsers that do not report it fall
    // back to contentSize, and a missing width or height to 1920 or 1080.
    Json size = m.contains("cssContentSize") ? m["cssContentSize"] : m.value("contentSize", Json::object());
    params["captureBeyondViewport"] = true;
    params["clip"] = {{"x", 0},
                      {"y", 0},
                      {"width", size.value("width", 1920.0)},
                      {"height", size.value("height", 1080.0)},
                      {"scale", 1}};
  }
  Json r = cmd("Page.captureScreenshot", params);
  // Missing or undecodable data both end as an empty string, which is reported as an error below.
  std::string png = platform::base64::decode(r.value("data", std::string())).value_or("");
  if (png.empty()) throw CdpError("The browser returned no image");
  return png;
}

void ChromiumTab::screenshot(const fs::path& path, bool full_page) {
  // Captured before the file system is touched, so a failed capture leaves no new folder behind.
  const std::string png = screenshot_png(full_page);
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  try {
    platform::fs::write_file_in_place(path, png);
  } catch (const std::system_error& e) {
    throw CdpError("Cannot write " + path.string() + ": " + e.what());
  }
}

// Without a list of URLs, the command returns the cookies that apply to the tab's current page,
// not the whole store.
Json ChromiumTab::cookies() {
  Json r = cmd("Network.getCookies");
  return r.value("cookies", Json::array());
}

// Copies only the fields listed here, so the output of cookies(), which has extra ones such as
// size and session, can be passed back in. Entries that are not objects are skipped.
void ChromiumTab::set_cookies(const Json& cookies) {
  static const char* keys[] = {"name",   "value",    "url",      "domain",   "path",         "secure",
                               "httpOnly", "sameSite", "expires", "priority", "sourceScheme", "sourcePort"};
  Json list = Json::array();
  for (const auto& c : cookies) {
    if (!c.is_object()) continue;
    Json one = Json::object();
    for (const char* k : keys)
      if (c.contains(k)) one[k] = c[k];
    // DevTools reports a session cookie with expires -1. Leaving the field out keeps it a session
    // cookie when it is set again.
    if (c.value("session", false) || (one.contains("expires") && one["expires"].is_number() &&
                                       one["expires"].get<double>() < 0))
      one.erase("expires");
    list.push_back(std::move(one));
  }
  cmd("Network.setCookies", {{"cookies", list}});
}

// Clears the browser's cookies, not just those of the current page.
void ChromiumTab::clear_cookies() { cmd("Network.clearBrowserCookies"); }

// Removes cookies as well as the cache, so logins held in cookies are lost too.
void ChromiumTab::clear_cache() {
  cmd("Network.clearBrowserCache");
  cmd("Storage.clearCookies");
}

// ---- browser -----------------------------------------------------------------------

std::shared_ptr<ChromiumBrowser> ChromiumBrowser::attach(int port) {
  // This page names the browser-wide WebSocket, through which any tab can be attached, rather than
  // the socket of one tab.
  auto version = devtools_http_json(port, "/json/version");
  if (!version || !version->is_object() || !version->contains("webSocketDebuggerUrl"))
    throw CdpError("No browser answers on 127.0.0.1:" + std::to_string(port));
  auto conn = std::make_shared<CdpConnection>((*version)["webSocketDebuggerUrl"].get<std::string>());
  // The constructor is private, so make_shared cannot reach it. The process id stays 0 here, which
  // marks a browser that was found and not started.
  return std::shared_ptr<ChromiumBrowser>(new ChromiumBrowser(port, std::move(conn)));
}

std::shared_ptr<ChromiumBrowser> ChromiumBrowser::open(const ChromiumLaunchOptions& options,
                                                       BrowserLauncher& launcher) {
  int port = options.auto_port ? 0 : chromium_port_of(options.address);
  // When a browser already answers, the executable, arguments and environment in the options are
  // not used.
  if (port > 0 && devtools_http_json(port, "/json/version", milliseconds(1000))) return attach(port);
  if (options.executable.empty()) throw CdpError("No browser executable set");
  fs::path active_port_file;
  if (options.auto_port) {
    auto dir = options.user_data_dir();
    if (!dir) throw CdpError("A browser-chosen port needs a user-data folder");
    active_port_file = fs::path(*dir) / "DevToolsActivePort";
    std::error_code ec;
    // A file left by an earlier run would give an old port, so it is removed before the start. The
    // error code absorbs a failed removal.
    fs::remove(active_port_file, ec);
  }
  std::vector<std::string> argv{options.executable};
  for (auto& a : options.command_arguments()) argv.push_back(a);
  // Opens on an empty page: the new-tab page can hold the first scripts back
  // for seconds while it loads.
  argv.push_back("about:blank");
  const pid_t pid = launcher.start(argv, options.env);
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  for (;;) {
    if (options.auto_port) {
      // The file may not exist yet or may hold no number yet; the port then stays 0 and the next
      // round reads again.
      std::ifstream in(active_port_file);
      int p = 0;
      if (in >> p && p > 0) port = p;
    }
    // Knowing the port is not enough: the loop ends only when the endpoint itself answers.
    if (port > 0 && devtools_http_json(port, "/json/version", milliseconds(500))) break;
    if (launcher.has_exited(pid)) throw CdpError("The browser exited during start-up (" + options.executable + ")");
    if (std::chrono::steady_clock::now() >= deadline) {
      launcher.terminate(pid);
      throw CdpError("The browser did not open its DevTools endpoint in time");
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  auto browser = attach(port);
  browser->launched_pid_ = pid;
  // Kept as a plain pointer and used by quit(), so the launcher must outlive that call.
  browser->launcher_ = &launcher;
  return browser;
}

// Closes the connection only. A browser started by open() keeps running unless quit() was called.
// Tabs still held elsewhere get CdpError from then on.
ChromiumBrowser::~ChromiumBrowser() {
  if (conn_) conn_->close();
}

// Takes the first page in the HTTP list, or, if that gives none, the last page among the
// connection's targets. Each call attaches a new session, and the result is null when there is no
// page or no session.
std::shared_ptr<ChromiumTab> ChromiumBrowser::latest_tab() {
  std::string target;
  if (auto list = devtools_http_json(port_, "/json/list"); list && list->is_array()) {
    for (const auto& t : *list)
      if (t.is_object() && t.value("type", "") == "page") {
        target = t.value("id", "");
        break;
      }
  }
  if (target.empty()) {
    Json targets = conn_->call("Target.getTargets").value("targetInfos", Json::array());
    for (auto it = targets.rbegin(); it != targets.rend(); ++it)
      if (it->value("type", "") == "page") {
        target = it->value("targetId", "");
        break;
      }
  }
  if (target.empty()) return nullptr;
  // With flatten set, the session's messages travel on this same connection, marked by the
  // sessionId that call() adds.
  Json r = conn_->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  std::string session = r.value("sessionId", "");
  if (session.empty()) return nullptr;
  try {
    // A fresh tab may be held until a debugger lets it run.
    conn_->call("Runtime.runIfWaitingForDebugger", Json::object(), session, milliseconds(2000));
  } catch (const CdpError&) {
    // A tab that is not held refuses or ignores the call; it runs already.
  }
  return std::make_shared<ChromiumTab>(conn_, target, session);
}

std::optional<std::string> ChromiumBrowser::user_data_dir() const {
  // Read from the process table, so it also works for a browser that was attached to and not
  // started here.
  auto p = find_debug_port_process(port_);
  if (!p) return std::nullopt;
  return cmdline_user_data_dir(p->args);
}

std::optional<int> ChromiumBrowser::process_id() const {
  if (launched_pid_ > 0) return static_cast<int>(launched_pid_);
  auto p = find_debug_port_process(port_);
  if (!p) return std::nullopt;
  return p->pid;
}

// Asks the browser to close, then waits up to 5 seconds for a process that open() started and
// terminates it if it is still there. A browser that was only attached to gets the same request,
// but its process is neither watched nor terminated.
void ChromiumBrowser::quit() {
  if (conn_) {
    try {
      conn_->call("Browser.close", Json::object(), {}, milliseconds(3000));
    } catch (const CdpError&) {
      // A browser that does not answer is terminated below.
    }
    conn_->close();
  }
  if (launched_pid_ > 0 && launcher_) {
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    while (!launcher_->has_exited(launched_pid_)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        launcher_->terminate(launched_pid_);
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    // Forgetting the id keeps a second quit() from acting on a number the system may have given to
    // another process.
    launched_pid_ = 0;
  }
}

}  // namespace corvane::browser
