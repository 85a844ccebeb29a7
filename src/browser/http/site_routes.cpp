/*
 * Serves the HTTP handlers for the site registry, the browser profiles and the login browser in
 * which a person signs in to a site. install_browser_routes builds one SiteRoutes object that the
 * handlers in its table share. The registry and profile handlers mostly check input and turn
 * exceptions into HTTP answers, while opening and closing a login browser also keeps process
 * state. A started browser is held by process id in memory and by identity in a JSON record, so
 * that a later run of the service can still find and end it. Lookups try memory first and then the
 * record, and other started processes wait in a list until they have exited.
 */
#include "browser/http/site_routes.hpp"

#include "browser/stealth/browser_pool.hpp"

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "browser/profiles/browser_profile.hpp"
#include "browser/sites/site_registry.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/handler_toolkit.hpp"
#include "platform/json_response.hpp"

namespace corvane::browser {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

// A path without a host, so the client resolves it against the address at which it reached this
// server.
constexpr const char* kNoVncUrl = "/vnc/vnc.html?autoconnect=true&resize=remote";
// How long a closed login browser gets to end before the close says it did not.
constexpr std::chrono::seconds kBrowserEndWait{10};
// Rows of one answer of the site listing: by default, and at most.
constexpr std::int64_t kSiteListDefaultLimit = 200;
constexpr std::int64_t kSiteListMaxLimit = 1000;

// pgrep takes an extended regular expression: a folder name must match only itself.
std::string routes_regex_escape(const std::string& s) {
  // For example "/data/my.site" becomes "/data/my\.site". Unescaped, the dot would also match
  // "/data/my-site", and the processes found are sent SIGTERM.
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Returns the error instead of throwing it, so that the throw stays visible at each call site.
web::ClientError routes_site_missing(const std::string& name) {
  return web::ClientError(404, "Website '" + name + "' does not exist");
}

// A site as the route names it, spelled as it was when added ("My Site" is
// kept as "my_site").
std::string site_key(web::Request& request) { return normalize_site_name(request.param("name")); }

// The state the login-browser handlers share; lives as long as the handlers.
class SiteRoutes {
 public:
  // The logger is set before the record is loaded, because loading may rewrite the record file and
  // a failed write is logged.
  SiteRoutes(web::APIServer& server, BrowserDeps deps) : server_(server), deps_(std::move(deps)) {
    log_ = platform::get_logger("corvane.browser.routes");
    load_recorded();
  }

  // Forgets the site browsers that have ended; how many.
  std::size_t prune_site_browsers();
  platform::Task<web::Response> handle_list_sites(web::Request& request);
  platform::Task<web::Response> handle_site_categories(web::Request& request);
  platform::Task<web::Response> handle_get_site(web::Request& request);
  platform::Task<web::Response> handle_add_site(web::Request& request);
  platform::Task<web::Response> handle_update_site(web::Request& request);
  platform::Task<web::Response> handle_remove_site(web::Request& request);
  platform::Task<web::Response> handle_init_site_profile(web::Request& request);
  platform::Task<web::Response> handle_list_profiles(web::Request& request);
  platform::Task<web::Response> handle_delete_profile(web::Request& request);
  platform::Task<web::Response> handle_open_site_browser(web::Request& request);
  platform::Task<web::Response> handle_close_site_browser(web::Request& request);

 private:
  // The deps' registry (owned by whoever built the routes), kept while the caller holds it.
  std::shared_ptr<SiteRegistry> sites() { return std::shared_ptr<SiteRegistry>(std::shared_ptr<void>(), deps_.sites); }
  // Dereferenced without a test: install_browser_routes refuses to build the routes without a
  // profile manager.
  BrowserProfileManager& profiles() { return *deps_.profiles; }
  // A process must be started, watched and ended through the same launcher, since its exit state,
  // exit code and output are asked for by process id.
  BrowserLauncher& launcher() { return deps_.launcher ? *deps_.launcher : system_browser_launcher(); }
  platform::CommandRunner& commands() {
    return deps_.commands ? *deps_.commands : platform::system_command_runner();
  }
  bool is_desktop() { return deps_.is_desktop ? deps_.is_desktop() : server_.core.is_desktop(); }
  // A configured search path replaces the default lookup, which is used only when that list is
  // empty.
  std::optional<fs::path> find_program(const char* name) {
    return deps_.search.path_list.empty() ? platform::find_executable(name)
                                          : platform::find_executable(name, deps_.search.path_list);
  }

  bool is_site_chrome_running(const std::string& name);
  // The site's login browser, started here: kept in memory for the launcher
  // and on disk for the next run of the service.
  void remember_site_browser(const std::string& name, pid_t pid);
  void forget_recorded(const std::string& name);
  fs::path record_file() const;
  void load_recorded();
  void save_recorded();
  // Ends the login browser an earlier run of the service started and
  // recorded; an error text when it still runs after the wait.
  platform::Task<std::string> end_recorded(const std::string& name, platform::ProcessIdentity who);
  pid_t start_browser(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  void reap_children();
  platform::Task<std::vector<pid_t>> find_processes(std::string pattern);
  platform::Task<void> close_pooled(const std::string& profile_name);
  platform::Task<web::Response> open_desktop(const std::string& name, const fs::path& folder, const std::string& login_url,
                                        const std::string& display);
  platform::Task<web::Response> open_remote(const std::string& name, const fs::path& folder, const std::string& login_url,
                                       const std::string& display, std::string start_refusal);
  platform::Task<std::string> desktop_start_refusal(const web::Request& request);

  // A reference, so the server must outlive this object.
  web::APIServer& server_;
  BrowserDeps deps_;
  std::shared_ptr<spdlog::logger> log_;
  // Site name to the process started in this run, one for each site. Only ids that came from the
  // launcher belong here, because the launcher is asked whether they have exited.
  std::map<std::string, pid_t> site_chrome_procs_;
  // Who each site's login browser is, also one an earlier run started (then
  // it is in this map only): what the record file holds.
  std::map<std::string, platform::ProcessIdentity> recorded_;
  std::vector<pid_t> unreaped_;  // started here, not recorded: reaped once they end
};

fs::path SiteRoutes::record_file() const {
  if (!deps_.login_browser_record.empty()) return deps_.login_browser_record;
  // The default lies beside the profile root and not inside it: a root of /data/profiles gives
  // /data/login_browsers.json.
  return deps_.profiles->root().parent_path() / "login_browsers.json";
}

// A missing, unreadable or malformed file leaves the map empty, and the service starts as if no
// browser had been recorded.
void SiteRoutes::load_recorded() {
  auto text = platform::fs::read_file(record_file());
  auto doc = text ? platform::json::parse(*text) : std::nullopt;
  if (!doc || !doc->is_object()) return;
  bool dropped = false;
  for (const auto& [site, entry] : doc->items()) {
    if (!entry.is_object()) continue;
    platform::ProcessIdentity who;
    who.pid = entry.value("pid", 0);
    who.pgid = entry.value("pgid", 0);
    who.sid = entry.value("sid", 0);
    // A process id can be reused after an exit or a reboot. The start time and boot id are stored
    // with it so that a stranger with the same number is not taken for the browser.
    who.start_ticks = entry.value("start_ticks", std::uint64_t{0});
    who.boot_id = entry.value("boot_id", std::string());
    // One that ended since (or a machine restarted since) is forgotten.
    if (platform::process_running(who))
      recorded_[site] = who;
    else
      dropped = true;
  }
  // The file is rewritten only when an entry was dropped, after the loop has gathered all the
  // survivors.
  if (dropped) save_recorded();
}

// Writes the whole map each time, so the file mirrors recorded_ after a successful call. An empty
// map removes the file.
void SiteRoutes::save_recorded() {
  Json doc = Json::object();
  for (const auto& [site, who] : recorded_)
    doc[site] = Json{{"pid", who.pid},
                     {"pgid", who.pgid},
                     {"sid", who.sid},
                     {"start_ticks", who.start_ticks},
                     {"boot_id", who.boot_id}};
  try {
    if (recorded_.empty()) {
      // The error code form keeps an absent file from being an error.
      std::error_code ec;
      fs::remove(record_file(), ec);
    } else {
      platform::fs::write_private_file(record_file(), platform::json::dumps(doc, 2, false));
    }
  } catch (const std::exception& e) {
    // A failed write is only logged: the browser itself is running, and failing the request would
    // not change that.
    log_->warn("Cannot record the login browsers (a close after a restart will not find them): {}", e.what());
  }
}

// Overwrites the id already stored for the site. A caller replacing a process that may still run
// must first move the old id to unreaped_, as open_remote does; open_desktop comes here only when
// none is running.
void SiteRoutes::remember_site_browser(const std::string& name, pid_t pid) {
  site_chrome_procs_[name] = pid;
  if (auto who = platform::process_identity(pid)) {
    recorded_[name] = *who;
  } else {
    // The process was gone before it could be identified. An older record under this name must not
    // stay, as it would describe a different process.
    recorded_.erase(name);
  }
  save_recorded();
}

void SiteRoutes::forget_recorded(const std::string& name) {
  // Without an entry nothing changes, so the file is left alone.
  if (recorded_.erase(name)) save_recorded();
}

// The identity is taken by value because the coroutine suspends, and another handler may erase the
// map entry meanwhile. The name is a reference and must live in the awaiting caller.
platform::Task<std::string> SiteRoutes::end_recorded(const std::string& name, platform::ProcessIdentity who) {
  // It leads a session of its own (it was started so): its whole group ends,
  // judged again by id and start time just before the signal.
  if (platform::process_running(who)) {
    // A negative id signals a whole group. Process 4200 in group 4200 gets kill(-4200), but in
    // group 900 it gets kill(4200) alone. The test above 1 matters because kill(-1) would reach
    // every process this user may signal, and the getpgrp test keeps the service from signalling
    // its own group.
    const bool leads = who.pgid == who.pid && who.pgid > 1 && who.pgid != ::getpgrp();
    ::kill(leads ? -who.pgid : who.pid, SIGTERM);
    log_->info("Closing the login browser of {} that an earlier run started (process {})", name, who.pid);
  }
  // The steady clock is not moved by changes of the system time. Waking every 100 milliseconds
  // gives about 100 checks in the ten seconds, and other requests can run in between.
  const auto until = std::chrono::steady_clock::now() + kBrowserEndWait;
  while (platform::process_running(who) && std::chrono::steady_clock::now() < until)
    co_await platform::sleep_for(std::chrono::milliseconds(100));
  // The loop ends either on exit or on the deadline, so the state is asked once more. The error
  // text leaves the record in place for another attempt.
  if (platform::process_running(who)) {
    log_->warn("The login browser of {} (process {}) did not end after SIGTERM", name, who.pid);
    co_return "The login browser of " + name + " (process " + std::to_string(who.pid) + ") did not end within " +
        std::to_string(kBrowserEndWait.count()) + " seconds: close it on the remote desktop";
  }
  // What it left of its group (helpers of the browser) goes with it.
  auto sweep = [who] { return platform::end_recorded_group(who); };
  // The sweep runs on the worker pool and holds its own copy of the identity.
  co_await platform::offload(sweep);
  co_return std::string();
}

// Rebuilds the list from the processes that have not exited. It runs at the start of opening,
// closing and pruning, so the list does not grow with each helper process started.
void SiteRoutes::reap_children() {
  std::vector<pid_t> still;
  for (pid_t pid : unreaped_)
    if (!launcher().has_exited(pid)) still.push_back(pid);
  unreaped_ = std::move(still);
}

// Not a pure query: an ended browser is removed from the maps on the way, which can rewrite the
// record file. For a process started in this run the launcher's word counts, and the record is
// consulted only when memory has no entry.
bool SiteRoutes::is_site_chrome_running(const std::string& name) {
  auto it = site_chrome_procs_.find(name);
  if (it == site_chrome_procs_.end()) {
    // One an earlier run of the service started and recorded.
    auto rec = recorded_.find(name);
    if (rec == recorded_.end()) return false;
    if (platform::process_running(rec->second)) return true;
    forget_recorded(name);
    return false;
  }
  if (!launcher().has_exited(it->second)) return true;
  site_chrome_procs_.erase(it);
  forget_recorded(name);
  return false;
}

// Goes through the browsers of this run first and those of an earlier run second, then saves at
// most once.
std::size_t SiteRoutes::prune_site_browsers() {
  reap_children();
  std::size_t n = 0;
  bool changed = false;
  for (auto it = site_chrome_procs_.begin(); it != site_chrome_procs_.end();) {
    if (launcher().has_exited(it->second)) {
      // The erase must stand on the left of the "or". With "changed" first, evaluation would stop
      // once it was true and later records would stay behind. It also has to come before the map
      // entry that owns the name is erased.
      changed = recorded_.erase(it->first) > 0 || changed;
      it = site_chrome_procs_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  for (auto it = recorded_.begin(); it != recorded_.end();) {
    // Sites still in the memory map were judged by the launcher in the first loop, so only those
    // known from the record alone are checked here. A browser removed above lost its record too
    // and is not counted twice.
    if (!site_chrome_procs_.count(it->first) && !platform::process_running(it->second)) {
      it = recorded_.erase(it);
      changed = true;
      ++n;
    } else {
      ++it;
    }
  }
  if (changed) save_recorded();
  return n;
}

pid_t SiteRoutes::start_browser(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  return launcher().start(argv, env);
}

platform::Task<std::vector<pid_t>> SiteRoutes::find_processes(std::string pattern) {
  platform::ProcessOptions opts;
  // The -u option limits the search to this user's processes, and -f matches the whole command
  // line, which is where the profile folder appears.
  opts.argv = {"pgrep", "-u", std::to_string(::getuid()), "-f", pattern};
  opts.timeout = std::chrono::seconds(5);
  auto result = co_await commands().run(std::move(opts));
  std::vector<pid_t> pids;
  // A search that failed or timed out looks like one without matches, so callers go on as if
  // nothing were running.
  if (!result.started || result.timed_out) co_return pids;
  // The service's own command line could match the pattern, and callers send SIGTERM to what is
  // returned.
  const pid_t self = ::getpid();
  for (const auto& line : text::split_lines(result.out)) {
    std::string t = text::strip(line);
    // The digit test comes first because std::stol throws on text that does not start with a
    // number.
    if (t.empty() || !text::is_digit(t)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(t));
    if (pid > 0 && pid != self) pids.push_back(pid);
  }
  co_return pids;
}

platform::Task<void> SiteRoutes::close_pooled(const std::string& profile_name) {
  // Does nothing when no hook is set. Exceptions pass through, and each caller decides whether a
  // failed close stops its work.
  if (deps_.close_stealth_browser) co_await deps_.close_stealth_browser(profile_name);
}

// ---- site handlers

platform::Task<web::Response> SiteRoutes::handle_list_sites(web::Request& request) {
  const std::string category = request.query_param("category").value_or("");
  // The lower bounds of 1 and 0 matter for the casts: a negative number would become a huge
  // unsigned one.
  const auto limit = static_cast<std::size_t>(web::query_int(request, "limit", kSiteListDefaultLimit, 1, kSiteListMaxLimit));
  const auto offset = static_cast<std::size_t>(web::query_int(request, "offset", 0, 0));
  // Reading the sites and their profile folders grows with their number: on the worker pool.
  const std::shared_ptr<SiteRegistry> registry = sites();
  // Capturing locals by reference works because this coroutine stays suspended, with its frame
  // alive, until the work is done. The counts take no category, so the summary covers the whole
  // registry even when the page is filtered.
  auto [page, counts] = co_await platform::offload([&] {
    SitePage p = registry->list_sites_page(category, offset, limit);
    return std::make_pair(std::move(p), registry->count_sites());
  });
  Json body{{"sites", std::move(page.rows)},
            {"total", page.total},
            {"summary",
             {{"total", counts.total}, {"builtin_count", counts.builtin_count}, {"custom_count", counts.custom_count}}}};
  co_return web::json(body);
}

platform::Task<web::Response> SiteRoutes::handle_site_categories(web::Request&) {
  co_return web::json(sites()->get_categories());
}

platform::Task<web::Response> SiteRoutes::handle_get_site(web::Request& request) {
  const std::string name = site_key(request);
  auto site = sites()->get_site(name);
  if (!site) throw routes_site_missing(name);
  // Only an invalid profile name is turned into null; other failures leave the handler as
  // exceptions.
  try {
    (*site)["profile"] = profiles().get_profile(name).to_dict();
  } catch (const std::invalid_argument&) {
    (*site)["profile"] = nullptr;  // a key that is no valid profile name has no profile
  }
  co_return web::json(*site);
}

platform::Task<web::Response> SiteRoutes::handle_add_site(web::Request& request) {
  Json body = web::required_json_body(request, "Invalid JSON request body");
  // The name is normalised before it is checked. "My Site" therefore passes as "my_site", while
  // the raw text would fail on its space.
  const std::string name = normalize_site_name(web::text_field(body, "name", ""));
  if (name.empty()) throw web::ClientError(400, "Website name cannot be empty");
  if (site_name_too_long(name)) throw web::ClientError(400, kSiteNameTooLong);
  if (!is_valid_site_name(name))
    throw web::ClientError(400, "Website name can only include letters, numbers, underscores and hyphens");
  // The checked spelling replaces the one sent, so the registry gets the same key that the other
  // routes derive.
  body["name"] = name;
  try {
    Json site = sites()->add_site(std::move(body));
    co_return web::ok({{"site", std::move(site)}});
  } catch (const std::invalid_argument& e) {
    // The narrower type has to be caught first. The registry's invalid_argument becomes a 400 with
    // its text, and anything else is logged and answered with 500.
    throw web::ClientError(400, e.what());
  } catch (const std::exception& e) {
    log_->error("Failed to add site: {}", e.what());
    co_return platform::json_error(std::string("Failed to add the website: ") + e.what(), 500);
  }
}

platform::Task<web::Response> SiteRoutes::handle_update_site(web::Request& request) {
  const std::string name = site_key(request);
  const Json body = web::required_json_body(request, "Invalid JSON request body");
  // Only the listed keys are copied, so {"enabled": false, "is_builtin": false} reaches the
  // registry as {"enabled": false}. A body with none of them is refused before the registry is
  // touched.
  Json fields = Json::object();
  for (const char* key :
       {"tips", "urls", "enabled", "category", "home_url", "login_url", "detect_url", "display_name"})
    if (body.contains(key)) fields[key] = body[key];
  if (fields.empty()) throw web::ClientError(400, "No updatable fields");
  std::optional<Json> site;
  try {
    site = sites()->update_site(name, std::move(fields));
  } catch (const std::invalid_argument& e) {
    throw web::ClientError(400, e.what());
  } catch (const std::exception& e) {
    log_->error("Failed to update site ({}): {}", name, e.what());
    co_return platform::json_error(std::string("Failed to update the website: ") + e.what(), 500);
  }
  // An empty result means the registry knows no such site. The 404 is thrown after the try block
  // so that the handlers above do not see it.
  if (!site) throw routes_site_missing(name);
  co_return web::ok({{"site", std::move(*site)}});
}

platform::Task<web::Response> SiteRoutes::handle_remove_site(web::Request& request) {
  const std::string name = site_key(request);
  auto site = sites()->get_site(name);
  if (!site) throw routes_site_missing(name);
  // A site without the field counts as not built in and may be deleted.
  if (site->value("is_builtin", false))
    throw web::ClientError(400, "Cannot delete website '" + name + "' (built-in websites cannot be deleted)");
  // The registry entry goes first and decides the outcome. The later steps are cleanup: if one
  // fails it is logged, and the answer is still a success because the site is gone.
  if (!sites()->remove_site(name))
    co_return platform::json_error("Failed to delete the website '" + name + "'", 500);
  // The site's profile goes with it; pooled browsers on it are closed first.
  try {
    co_await close_pooled(name);
  } catch (const std::exception& e) {
    log_->warn("Closing the browsers of a deleted site failed ({}): {}", name, e.what());
  }
  // A separate try block, so the profile is deleted even when closing the pooled browsers failed.
  try {
    profiles().delete_profile(name);
  } catch (const std::exception& e) {
    log_->warn("Deleting the profile of a deleted site failed ({}): {}", name, e.what());
  }
  co_return web::ok();
}

platform::Task<web::Response> SiteRoutes::handle_init_site_profile(web::Request& request) {
  const std::string name = site_key(request);
  if (!sites()->get_site(name)) throw routes_site_missing(name);
  try {
    // Called for its name check alone; the returned profile is not used.
    profiles().get_profile(name);  // a key that is no valid profile name is refused here
    auto names = sites()->init_profiles({name});
    co_return web::ok({{"initialized", names}});
  } catch (const std::exception& e) {
    log_->error("Profile initialization failed ({}): {}", name, e.what());
    co_return platform::json_error(std::string("Initialization failed: ") + e.what(), 500);
  }
}

platform::Task<web::Response> SiteRoutes::handle_list_profiles(web::Request&) {
  Json body{{"profiles", profiles().list_profiles()}, {"total_size_mb", round_two_places(profiles().get_total_size_mb())}};
  co_return web::json(body);
}

platform::Task<web::Response> SiteRoutes::handle_delete_profile(web::Request& request) {
  // The registry is not consulted, so a profile that belongs to no registered site can be deleted
  // here.
  const std::string name = request.param("name");
  try {
    profiles().get_profile(name);
  } catch (const std::invalid_argument& e) {
    throw web::ClientError(400, e.what());
  }
  // Browsers on the profile are closed before its folder is removed. Unlike the removal of a site,
  // a failed close ends the request with the folder untouched.
  std::string close_error;
  try {
    co_await close_pooled(name);
  } catch (const std::exception& e) {
    close_error = e.what();
  }
  if (!close_error.empty()) co_return platform::json_error("Failed to close the browser: " + close_error, 500);
  if (!profiles().delete_profile(name))
    throw web::ClientError(404, "Profile '" + name + "' does not exist or could not be deleted");
  co_return web::ok();
}

// ---- the login browser

platform::Task<web::Response> SiteRoutes::handle_open_site_browser(web::Request& request) {
  const std::string name = request.param("name");
  reap_children();
  auto site = sites()->get_site(name);
  if (!site) throw routes_site_missing(name);
  fs::path folder;
  try {
    BrowserProfile profile = profiles().get_profile(name);
    // Folders are created only for a profile that was not set up before.
    if (!profile.is_initialized()) profile.ensure_dirs();
    // The path is copied out because the profile object ends with the try block.
    folder = profile.profile_dir;
  } catch (const std::invalid_argument& e) {
    throw web::ClientError(400, e.what());
  }
  const std::string login_url = web::text_field(*site, "login_url", "");
  // The address reaches a browser's command line: only a web address may.
  if (!is_web_url(login_url)) throw web::ClientError(400, "The login URL must begin with http:// or https://");
  std::string display = web::text_field(*site, "display_name", "");
  // The messages need some name for the person, so the site key stands in for an empty display
  // name.
  if (display.empty()) display = name;
  web::Response answer;
  if (is_desktop()) {
    answer = co_await open_desktop(name, folder, login_url, display);
  } else {
    // The refusal is worked out only on the headless path and passed on as text. open_remote uses
    // it only if the desktop is not yet running.
    std::string start_refusal = co_await desktop_start_refusal(request);
    answer = co_await open_remote(name, folder, login_url, display, std::move(start_refusal));
  }
  co_return answer;
}

// Why the caller may not start the remote desktop; empty when it may. The
// desktop is shared by every agent and the people who use it: an agent
// starts it only as POST /api/vnc/start lets it, whatever route asks.
platform::Task<std::string> SiteRoutes::desktop_start_refusal(const web::Request& request) {
  if (!request.principal) co_return std::string();  // a person's request
  web::Request ask;
  ask.principal = request.principal;
  ask.method = "POST";
  ask.path = "/api/vnc/start";
  ask.target = ask.path;
  ask.remote_address = request.remote_address;
  ask.local_address = request.local_address;
  ask.local_port = request.local_port;
  if (auto host = request.header("Host")) ask.headers.emplace_back("Host", std::string(*host));
  // The check reports a refusal by throwing. If it returns normally the text stays empty, which
  // the caller reads as permission.
  std::string refusal;
  try {
    co_await server_.check_agent_rule(ask);
  } catch (const web::ClientError& e) {
    const Json& body = e.body();
    refusal = body.is_object() ? platform::json::text_of(body, "error", e.what()) : std::string(e.what());
    // An empty error text would read as permission, so the exception's own text takes its place.
    if (refusal.empty()) refusal = e.what();
  } catch (const std::exception& e) {
    refusal = e.what();  // a rule that cannot be asked grants nothing
  }
  co_return refusal;
}

platform::Task<web::Response> SiteRoutes::open_desktop(const std::string& name, const fs::path& folder,
                                                  const std::string& login_url, const std::string& display) {
  // Starts as a successful answer with no remote desktop involved; the branches below add the
  // message and, when nothing could be opened, clear "ok".
  Json answer{{"ok", true},         {"site", name},         {"login_url", login_url}, {"is_desktop", true},
              {"vnc_started", false}, {"vnc_running", false}, {"novnc_url", nullptr}};
  try {
    auto browser = detect_chrome_path(deps_.search);
    if (browser) {
      const bool firefox = is_firefox_like(*browser);
      // Asked before the start, since it decides both the switches and where the new process id is
      // kept.
      const bool running = is_site_chrome_running(name);
      std::vector<std::string> argv{browser->string()};
      if (firefox) {
        argv.insert(argv.end(), {"--profile", folder.string()});
        // With a browser already on this profile, the new process asks it for another window.
        if (running) argv.push_back("--new-window");
        if (!login_url.empty()) argv.push_back(login_url);
      } else {
        argv.push_back("--user-data-dir=" + folder.string());
        // These switches suppress the welcome and default-browser prompts, which matter only for a
        // fresh start.
        if (!running) argv.insert(argv.end(), {"--no-first-run", "--no-default-browser-check"});
        // Everything after "--" is an address to Chromium, never a switch.
        if (!login_url.empty()) argv.insert(argv.end(), {"--", login_url});
      }
      pid_t pid = start_browser(argv, {});
      // When a browser already runs on the profile, the second process normally passes it the
      // address and exits. Recording that short-lived id would replace the id of the real browser,
      // and a later close would miss it, so it is only kept for reaping.
      if (running)
        unreaped_.push_back(pid);
      else
        remember_site_browser(name, pid);
      answer["chrome_path"] = browser->string();
      answer["message"] = "Browser opened: please complete the " + display + " login in " +
                          std::string(firefox ? "Firefox" : "Chrome");
      co_return web::json(answer);
    }
    // Without a known browser the address goes to the system's URL opener. That process is not the
    // browser and does not use the profile folder, so it is not remembered as the site's login
    // browser.
    bool opened = false;
    if (!login_url.empty()) {
      // The Termux opener is tried first, and xdg-open only when it is absent.
      if (auto termux = find_program("termux-open-url")) {
        unreaped_.push_back(start_browser({termux->string(), login_url}, {}));
        opened = true;
      } else if (auto opener = find_program("xdg-open")) {
        unreaped_.push_back(start_browser({opener->string(), login_url}, {}));
        opened = true;
      }
    }
    answer["chrome_path"] = nullptr;
    if (!opened) {
      // Nothing was started: say so rather than claim a browser opened.
      log_->warn("No browser and no URL opener found; cannot open the login for {}", name);
      answer["ok"] = false;
      answer["message"] = "No browser found on this host: install Chrome, Chromium or Firefox to complete the " +
                          display + " login";
      co_return web::json(answer);
    }
    answer["message"] = "Browser opened: please complete the " + display + " login in the system browser";
    co_return web::json(answer);
  } catch (const std::exception& e) {
    log_->error("Desktop browser open failed ({}): {}", name, e.what());
    co_return platform::json_error(std::string("Failed to open the browser: ") + e.what(), 500);
  }
}

// Goes in a fixed order: make sure the desktop runs, start the browser on its display, watch it
// briefly, and only then remember it. A browser that fails at startup therefore never enters the
// record.
platform::Task<web::Response> SiteRoutes::open_remote(const std::string& name, const fs::path& folder,
                                                 const std::string& login_url, const std::string& display,
                                                 std::string start_refusal) {
  if (!deps_.remote_desktop)
    co_return platform::json_error(
        "The login browser on a headless host needs the remote desktop, which this server does not provide yet", 501);
  RemoteDesktop& vnc = *deps_.remote_desktop;
  bool started = false;
  // The refusal concerns starting the desktop, not using it: when it already runs, the caller may
  // open a browser on it.
  if (!vnc.is_running() && !start_refusal.empty()) {
    // Nothing is started: the login browser needs the desktop.
    Json answer{{"ok", false},
                {"site", name},
                {"is_desktop", false},
                {"vnc_started", false},
                {"vnc_running", false},
                {"novnc_url", nullptr},
                {"error", "The remote desktop is not running and this caller may not start it (" + start_refusal +
                              "): the login browser was not opened"}};
    co_return web::json(answer, 409);
  }
  if (!vnc.is_running()) {
    log_->info("Site login requires VNC remote desktop, auto-starting...");
    RemoteDesktopStart result = co_await vnc.start();
    if (!result.success)
      co_return platform::json_error(
          "Failed to start the remote desktop (the login browser needs it): " + result.message, 500);
    // Remembered so that the answer can tell the person that this request started the desktop.
    started = true;
  }
  std::string failure;
  bool launched = false;
  pid_t pid = 0;
  try {
    std::optional<fs::path> browser;
    // The order is the order of preference. Each failed lookup assigns an empty value, so after a
    // loop without a match the optional is empty.
    for (const char* cmd : {"corvane-browser", "firefox", "chromium", "google-chrome-stable"})
      if ((browser = find_program(cmd))) break;
    if (browser) {
      fs::create_directories(folder);
      // The display's whole environment: without its XAUTHORITY the browser
      // cannot open the display.
      std::map<std::string, std::string> env = vnc.display_env();
      // Set only if the display's environment lacks it, so a value already there is not
      // overwritten.
      if (!env.count("DISPLAY")) env["DISPLAY"] = vnc.display();
      std::vector<std::string> argv{browser->string()};
      if (is_firefox_like(*browser)) {
        // A Firefox still running on this profile holds its lock: end it first.
        auto pids = co_await find_processes("firefox.*" + routes_regex_escape(folder.string()));
        for (pid_t p : pids) ::kill(p, SIGTERM);
        // SIGTERM only asks, so the old browser gets half a second to write its profile. The pause
        // is skipped when nothing was found.
        if (!pids.empty()) co_await platform::sleep_for(std::chrono::milliseconds(500));
        std::error_code ec;
        // A lock left behind can make Firefox report the profile as in use. Absent files are
        // normal, so the errors are ignored.
        fs::remove(folder / ".parentlock", ec);
        fs::remove(folder / "lock", ec);
        env["MOZ_FAKE_NO_SANDBOX"] = "1";
        // Looks for any Firefox of this user, whatever its profile. If there is one, --no-remote
        // keeps the new process from handing its address to that instance and exiting.
        auto others = co_await find_processes("(firefox)");
        argv.insert(argv.end(), {"--profile", folder.string()});
        if (!others.empty()) argv.push_back("--no-remote");
        if (!login_url.empty()) argv.push_back(login_url);
      } else {
        // --disable-dev-shm-usage moves shared memory to temporary files, because /dev/shm is
        // often very small in containers.
        argv.insert(argv.end(),
                    {"--user-data-dir=" + folder.string(), "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"});
        if (!login_url.empty()) argv.insert(argv.end(), {"--", login_url});
      }
      // Its output goes to the log: the reason when it does not come up.
      auto log = log_;
      // The callback holds its own copies of the logger and the name, since output lines can
      // arrive after this request has been answered.
      pid = launcher().start_logged(argv, env, [log, name](const std::string& line) {
        log->info("[login browser {}] {}", name, line);
      });
      // Set only after the start returned; a throw leaves it false and the id zero.
      launched = true;
    } else {
      log_->warn("No available browser found, cannot open {} in VNC", login_url);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log_->error("Failed to open browser ({}): {}", name, failure);
    co_return platform::json_error("Failed to open the browser: " + failure, 500);
  }
  if (launched) {
    // A browser that cannot open the display ends at once: watch it for a
    // moment and answer with its failure instead of "opened".
    const auto until = std::chrono::steady_clock::now() + deps_.startup_check;
    bool ended = false;
    // The exit state is asked before the clock, so even a startup_check of zero gives one check.
    while (!(ended = launcher().has_exited(pid)) && std::chrono::steady_clock::now() < until)
      co_await platform::sleep_for(std::chrono::milliseconds(100));
    // An exit code exists only for an ended process. An ended one without a code counts as failed
    // and is shown as -1, while code 0 is not an error, as when the address was handed to a
    // running instance.
    const std::optional<int> code = ended ? launcher().exit_code(pid) : std::nullopt;
    if (ended && code.value_or(1) != 0) {
      // Its last words may still be on their way from the output reader.
      std::string out;
      // Waits at most 40 times 50 milliseconds, two seconds in all, and stops as soon as there is
      // output.
      for (int i = 0; i < 40 && (out = text::strip(launcher().output(pid))).empty(); ++i)
        co_await platform::sleep_for(std::chrono::milliseconds(50));
      // Keeps the end of the output, where the final error tends to stand: 1000 bytes become "..."
      // and the last 600.
      if (out.size() > 600) out = "..." + out.substr(out.size() - 600);
      const std::string why = "The browser did not come up on the remote desktop (exit code " +
                              std::to_string(code.value_or(-1)) + ")" + (out.empty() ? "" : ": " + out);
      log_->error("Login browser for {} failed: {}", name, why);
      co_return platform::json_error(why, 500);
    }
    // A process that ended with code 0 is not remembered, since there is nothing left to close.
    if (!ended) {
      // The close-browser route ends it; one this site had before stays to be reaped.
      if (auto it = site_chrome_procs_.find(name); it != site_chrome_procs_.end()) unreaped_.push_back(it->second);
      remember_site_browser(name, pid);
    }
  }
  std::string message = "Browser opened: please complete the " + display + " login through the remote desktop";
  if (started) message += " (the remote desktop was started automatically)";
  Json answer{{"ok", true},          {"site", name},        {"login_url", login_url}, {"is_desktop", false},
              {"vnc_started", started}, {"vnc_running", true}, {"novnc_url", kNoVncUrl}, {"message", message}};
  co_return web::json(answer);
}

platform::Task<web::Response> SiteRoutes::handle_close_site_browser(web::Request& request) {
  const std::string name = request.param("name");
  reap_children();
  // The browser this server started for the site is ended, not just forgotten,
  // and the answer says so only once it has ended.
  if (auto it = site_chrome_procs_.find(name); it != site_chrome_procs_.end()) {
    // The id is copied before the erase invalidates the iterator. The entry goes before the wait,
    // so a request that runs meanwhile does not find it in this map.
    const pid_t pid = it->second;
    site_chrome_procs_.erase(it);
    if (!launcher().has_exited(pid)) {
      launcher().terminate(pid);
      const auto until = std::chrono::steady_clock::now() + kBrowserEndWait;
      bool ended = false;
      while (!(ended = launcher().has_exited(pid)) && std::chrono::steady_clock::now() < until)
        co_await platform::sleep_for(std::chrono::milliseconds(100));
      // The process joins the reaping list, but its record is kept. A second close then finds it
      // through recorded_ and takes the end_recorded path, which signals it again.
      if (!ended) {
        unreaped_.push_back(pid);
        log_->warn("The login browser of {} (process {}) did not end after SIGTERM", name, pid);
        co_return web::json(Json{{"ok", false},
                                 {"site", name},
                                 {"error", "The login browser of " + name + " (process " + std::to_string(pid) +
                                               ") did not end within " + std::to_string(kBrowserEndWait.count()) +
                                               " seconds: close it on the remote desktop"}},
                            500);
      }
    }
    // Reached only when the process has ended, whether it had exited before or during the wait.
    forget_recorded(name);
  } else if (auto rec = recorded_.find(name); rec != recorded_.end()) {
    // Started by an earlier run of the service (stopped or killed since).
    const std::string failure = co_await end_recorded(name, rec->second);
    if (!failure.empty()) co_return web::json(Json{{"ok", false}, {"site", name}, {"error", failure}}, 500);
    // Erased by name and not through the iterator, which may have become invalid while the
    // coroutine was suspended.
    forget_recorded(name);
  }
  // A site with no tracked browser also gets here, so closing one that is not open is a success.
  const Json done{{"ok", true}, {"site", name}, {"message", "Browser closed (" + name + ")"}};
  if (is_desktop()) {
    std::string failure;
    try {
      const fs::path folder = profiles().get_profile(name).profile_dir;
      // Finds Chromium processes on this profile that are not tracked by id. The pattern leaves
      // out the leading dashes because pgrep would read them as an option of its own.
      auto pids = co_await find_processes("user-data-dir=" + routes_regex_escape(folder.string()));
      for (pid_t pid : pids)
        if (::kill(pid, SIGTERM) == 0) log_->info("Closed desktop Chrome process: PID {} (profile={})", pid, name);
      co_return web::json(done);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    log_->warn("Desktop browser close failed ({}): {}", name, failure);
  }
  // Reached on the remote desktop, and on a desktop only if the search above threw. A failed close
  // of the pooled browsers is reported as an error.
  std::string close_error;
  try {
    co_await close_pooled(name);
  } catch (const std::exception& e) {
    close_error = e.what();
  }
  if (!close_error.empty()) co_return platform::json_error("Failed to close the browser: " + close_error, 500);
  co_return web::json(done);
}

}  // namespace

void install_browser_routes(web::APIServer& server, BrowserDeps& deps) {
  // Checked before the routes are built, because their constructor already uses the profile
  // manager to locate the record file.
  if (!deps.sites || !deps.profiles)
    throw std::invalid_argument("the site routes need the site registry and the profile manager");
  // The routes get their own copy of the deps, so fields the caller assigns later do not reach
  // them.
  auto routes = std::make_shared<SiteRoutes>(server, deps);
  using Method = platform::Task<web::Response> (SiteRoutes::*)(web::Request&);
  // Pairs each handler name with its method. All the methods share one signature, so a new handler
  // needs only a declaration and a row here.
  const std::vector<std::pair<const char*, Method>> table = {
      {"handle_list_sites", &SiteRoutes::handle_list_sites},
      {"handle_site_categories", &SiteRoutes::handle_site_categories},
      {"handle_get_site", &SiteRoutes::handle_get_site},
      {"handle_add_site", &SiteRoutes::handle_add_site},
      {"handle_update_site", &SiteRoutes::handle_update_site},
      {"handle_remove_site", &SiteRoutes::handle_remove_site},
      {"handle_init_site_profile", &SiteRoutes::handle_init_site_profile},
      {"handle_list_profiles", &SiteRoutes::handle_list_profiles},
      {"handle_delete_profile", &SiteRoutes::handle_delete_profile},
      {"handle_open_site_browser", &SiteRoutes::handle_open_site_browser},
      {"handle_close_site_browser", &SiteRoutes::handle_close_site_browser},
  };
  // Each handler holds a share of the object, which keeps the process maps alive as long as one
  // handler is registered.
  for (const auto& [name, method] : table)
    server.set_handler(name, [routes, method](web::Request& request) { return ((*routes).*method)(request); });
  // A weak reference, so this hook does not extend the life of the routes. Once the handlers are
  // gone it finds nothing and reports 0.
  deps.prune_site_browsers = [weak = std::weak_ptr<SiteRoutes>(routes)]() -> std::size_t {
    auto r = weak.lock();
    return r ? r->prune_site_browsers() : 0;
  };
  // Copied out so that the handler does not depend on the caller's deps staying alive.
  auto lock_status = deps.browser_lock_status;
  server.set_handler("handle_get_browser_lock_status",
                     [lock_status](web::Request&) -> platform::Task<web::Response> {
                       Json browsers = Json::array();
                       try {
                         // Without a hook, or when it throws, the answer is an empty list with a
                         // total of 0.
                         if (lock_status) browsers = lock_status();
                       } catch (const std::exception&) {
                         browsers = Json::array();
                       }
                       // Taken before the array is moved into the answer, since its size
                       // afterwards would no longer be the count.
                       const auto total = browsers.size();
                       co_return web::json(Json{{"browsers", std::move(browsers)}, {"total", total}});
                     });
}

}  // namespace corvane::browser
