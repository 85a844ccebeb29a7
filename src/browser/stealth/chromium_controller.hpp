#pragma once
// The Chromium controller the controlled browser runs on: launch options,
// launching or attaching to a browser by its remote-debugging port, the
// latest tab, and the tab operations (navigation, page scripts, element
// lookup by locator, mouse and text input, screenshots, cookies). Every call
// blocks; the controlled browser makes them off the event loop.
//
// Locators are evaluated by a script injected into the page: "css:", "xpath:",
// "text:" (contains), "text=" (equals), "tag:" (optionally followed by "@"
// conditions), "@" and "@@" attribute conditions ("@name=value" equals,
// "@name:value" contains, "@name^value" begins, "@name$value" ends, "@name"
// present), and an unprefixed text: "#id", ".class", otherwise a text search.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/stealth/cdp_connection.hpp"
#include "platform/json.hpp"

namespace corvane::browser {

class BrowserLauncher;

struct ChromiumLaunchOptions {
  std::vector<std::string> arguments;
  std::string executable;
  bool headless = false;
  // "127.0.0.1:<port>"; empty with auto_port: the browser picks a port and
  // reports it in the user-data folder's DevToolsActivePort file.
  std::string address;
  bool auto_port = false;
  std::chrono::milliseconds start_timeout{20000};
  // Laid over this process's environment for the browser (the display it is
  // shown on).
  std::map<std::string, std::string> env;

  void set_argument(const std::string& arg) { arguments.push_back(arg); }
  void set_headless(bool on = true) { headless = on; }
  void set_browser_path(const std::string& path) { executable = path; }
  void set_address(const std::string& addr) { address = addr; }
  void set_auto_port() { auto_port = true; }
  // The arguments as the browser gets them (headless switch included).
  std::vector<std::string> command_arguments() const;
  std::optional<std::string> user_data_dir() const;
};

// A page element found by a locator (a remote object of the tab).
struct PageElement {
  std::string object_id;
};

class ChromiumTab {
 public:
  ChromiumTab(std::shared_ptr<CdpConnection> conn, std::string target_id, std::string session_id);

  const std::string& target_id() const { return target_id_; }
  std::string url(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  std::string title();
  std::string html();
  // Opens the URL and waits for the new document to finish loading.
  void get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // Runs an expression; its value (null for undefined). Throws CdpError with
  // the page's exception text when the script throws.
  Json run_js(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  // The first element the locator names, waiting up to `timeout`.
  std::optional<PageElement> find(const std::string& locator, std::chrono::milliseconds timeout);
  // Clicks the element's centre with the mouse; CdpError "Element has no Position or size" when it has none.
  void click(const PageElement& el);
  void clear(const PageElement& el);
  void input(const PageElement& el, const std::string& text);
  std::string text(const PageElement& el);
  // The visible part of the tab as a PNG file.
  // The page as a PNG picture (the viewport, or the whole page).
  std::string screenshot_png(bool full_page = false);
  // screenshot_png() written to a path the service chose.
  void screenshot(const std::filesystem::path& path, bool full_page = false);
  Json cookies();
  void set_cookies(const Json& cookies);
  void clear_cookies();
  void clear_cache();
  // Runs `function_body` with `this` bound to the element.
  Json call_on(const PageElement& el, const std::string& function_text, const Json& args = Json::array());

 private:
  Json cmd(const std::string& method, const Json& params = Json::object(),
           std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
  std::shared_ptr<CdpConnection> conn_;
  std::string target_id_;
  std::string session_id_;
};

class ChromiumBrowser {
 public:
  // Connects when a browser already answers at the options' address, else
  // launches the executable with the arguments and waits for its endpoint.
  static std::shared_ptr<ChromiumBrowser> open(const ChromiumLaunchOptions& options, BrowserLauncher& launcher);
  // Attaches to a browser answering on 127.0.0.1:<port>.
  static std::shared_ptr<ChromiumBrowser> attach(int port);

  ~ChromiumBrowser();
  // The most recently active page tab, or nothing.
  std::shared_ptr<ChromiumTab> latest_tab();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // From the browser process's command line.
  std::optional<std::string> user_data_dir() const;
  std::optional<int> process_id() const;
  // Whether open() started this browser (rather than finding it listening).
  bool launched() const { return launched_pid_ > 0; }
  // Closes the browser (and forgets it).
  void quit();
  bool connected() const { return conn_ && conn_->is_open(); }

 private:
  ChromiumBrowser(int port, std::shared_ptr<CdpConnection> conn) : port_(port), conn_(std::move(conn)) {}
  int port_;
  std::shared_ptr<CdpConnection> conn_;
  pid_t launched_pid_ = 0;
  BrowserLauncher* launcher_ = nullptr;
};

// The main browser process listening with "--remote-debugging-port=<port>",
// found in /proc: its pid, its arguments (NUL-separated in /proc, so a folder
// with blanks stays one argument) and the same joined by blanks for the log.
struct BrowserProcess {
  int pid = 0;
  std::vector<std::string> args;
  std::string cmdline;
};
std::optional<BrowserProcess> find_debug_port_process(int port);
// The value of the "--user-data-dir=" argument.
std::optional<std::string> cmdline_user_data_dir(const std::vector<std::string>& args);

}  // namespace corvane::browser
