// Start-up of the web server: listeners per host mode, the background tasks,
// and stop.
#include <netdb.h>
#include <spdlog/logger.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "core/config.hpp"
#include "core/version.hpp"
#include "data/task_persistence.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/http_server.hpp"
#include "platform/logger.hpp"
#include "platform/outbound_guard.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "web/api_server.hpp"
#include "web/app_core.hpp"
#include "web/security.hpp"

namespace corvane::web {

using platform::Task;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> lan_address_log() { return platform::get_logger("corvane.api"); }

// The text match covers errors whose code is not EADDRINUSE although the message names that cause;
// start() turns either kind into port_busy().
bool address_in_use(const std::system_error& e) {
  if (e.code().value() == EADDRINUSE) return true;
  std::string msg = platform::text::ascii_lower(e.what());
  return msg.find("address already in use") != std::string::npos;
}

std::string endpoint_text(const std::string& address, std::uint16_t port) {
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Every address a host text resolves to (for listening), each once.
std::vector<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // getaddrinfo returns its own codes, not errno values, so the error carries a plain EINVAL and
  // the real reason goes into the text.
  if (rc != 0) throw std::system_error(EINVAL, std::generic_category(), "cannot resolve " + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[NI_MAXHOST] = {};
    // An entry without a numeric form is skipped, so the list can be empty even after a successful
    // lookup; start() checks for that.
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string a(buf);
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

bool APIServer::is_private_ipv4(std::string_view a) {
  if (a.starts_with("10.") || a.starts_with("192.168.")) return true;
  if (!a.starts_with("172.")) return false;
  std::string_view rest = a.substr(4);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  int second = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    second = second * 10 + (c - '0');
  }
  return second >= 16 && second <= 31;
}

std::vector<std::string> APIServer::get_lan_ipv4_addresses() {
  std::vector<std::string> out;
  auto keep = [&out](const std::string& a) {
    if (is_private_ipv4(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // 1. The host's own name.
  try {
    char name[256] = {};
    // The length passed is one less than the zero-filled buffer, so a truncated name still ends in
    // a null byte.
    if (::gethostname(name, sizeof name - 1) == 0) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (::getaddrinfo(name, nullptr, &hints, &res) == 0) {
        for (addrinfo* p = res; p; p = p->ai_next) {
          char buf[NI_MAXHOST] = {};
          if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) keep(buf);
        }
        ::freeaddrinfo(res);
      }
    }
  } catch (const std::exception& e) {
    // Each source is a best effort: the next one is tried, and the caller
    // warns when none yields an address.
    lan_address_log()->debug("LAN addresses by host name not read: {}", e.what());
  }
  if (!out.empty()) return out;
  // 2. The interface list from `ip` (this build runs on POSIX systems only).
  try {
    platform::ProcessOptions o;
    o.argv = {"ip", "-4", "addr", "show"};
    o.inherit_env = true;
    // The call is synchronous, so this bounds how long a hanging command can hold up the caller.
    o.timeout = 5s;
    auto r = platform::run_process_sync(std::move(o));
    if (r.ok()) {
      for (const auto& raw : platform::text::split_lines(r.out)) {
        std::string line = platform::text::strip(raw);
        if (!line.starts_with("inet ")) continue;
        auto fields = platform::text::split_whitespace(line);
        if (fields.size() < 2) continue;
        keep(fields[1].substr(0, fields[1].find('/')));
      }
    }
  } catch (const std::exception& e) {
    lan_address_log()->debug("LAN addresses from the interface list not read: {}", e.what());
  }
  return out;
}

// Each early return leaves the core's disabled set as it was: no file text, no JSON object, no
// such key, or a value that is not an array. An empty array is still passed on, and entries that
// are not strings are skipped. Failures are only logged, so start-up goes on.
void APIServer::load_disabled_skills() {
  try {
    auto text = platform::fs::read_file(core.config_mgr().config_file());
    if (!text) return;
    auto doc = platform::json::parse(*text);
    if (!doc || !doc->is_object()) return;
    auto it = doc->find("disabled_skills");
    if (it == doc->end() || !it->is_array()) return;
    std::vector<std::string> names;
    for (const auto& v : *it)
      if (v.is_string()) names.push_back(v.get<std::string>());
    core.set_disabled_skills(names);
  } catch (const std::exception& e) {
    log_->debug("Disabled skill list not loaded: {}", e.what());
  }
}

// Never returns normally: it logs the advice, then throws PortInUseError, which the listener
// helpers in start() rely on to end start-up.
void APIServer::port_busy(std::int64_t port) {
  const std::string p = std::to_string(port);
  log_->error("Port {} is already in use!", p);
  log_->error("  Another program (or a Corvane service of another data folder) is listening on it: close it first");
  // Suggests the next port, except at 65535, the highest valid one, where it suggests 65534.
  log_->error("  Or use a different port: {} --web {}", core::program_command(), port < 65535 ? port + 1 : port - 1);
  log_->error("  Check the process using the port: lsof -i :{}  or  netstat -tlnp | grep {}", p, p);
  throw platform::PortInUseError(port);
}

Task<void> APIServer::start(std::int64_t port, std::string host) {
  // 1. Disabled skills.
  load_disabled_skills();
  // 2-3. The start-up dependency repair is not run: nothing installs packages
  // without an administrator asking. The speech routes load their engines
  // in the background once the server listens.

  std::error_code ec;
  // The error code is not examined, so a folder that cannot be created does not stop the server
  // from starting.
  std::filesystem::create_directories(uploads_dir_, ec);

  // 4-5. The HTTP service (it writes no access log).
  platform::HttpServerOptions http_opts;
  http_opts.body_limit = kClientMaxSize;
  http_opts.shutdown_grace = options_.shutdown_grace;
  http_ = std::make_unique<platform::HttpServer>(
      platform::loop(), [this](Request& req) { return handle(req); }, http_opts);
  http_->set_header_filter([this](Request& req) { return check_request_header(req); });

  // 6-7. Listeners; with port 0 the first one picks the port for all.
  std::uint16_t want = static_cast<std::uint16_t>(port);
  listen_addresses_.clear();
  lan_listening_ = false;
  // With port 0, if the first listener is given 49321, want becomes 49321 and the later ones ask
  // for that same port. An address is recorded only after listen() succeeds, as a failure throws
  // first.
  auto open = [&](const std::string& address) {
    std::uint16_t bound = http_->listen(address, want);
    if (want == 0) want = bound;
    listen_addresses_.push_back(endpoint_text(address, bound));
  };
  // In the modes that use this, one failed address ends start-up: a busy port as PortInUseError,
  // other errors unchanged.
  auto strict = [&](const std::string& address) {
    try {
      open(address);
    } catch (const std::system_error& e) {
      if (address_in_use(e)) port_busy(port);
      throw;
    }
  };
  if (host == "mixed") {
    // Another process holding the port shows as "address in use" on some
    // listener; that ends start-up as in the other modes.
    auto lenient = [&](const std::string& address, const std::string& what) {
      try {
        open(address);
        return true;
      } catch (const std::system_error& e) {
        // The exception from port_busy() leaves the lambda, so a false result means the listener
        // failed for some other reason.
        if (address_in_use(e)) port_busy(port);
        log_->warn("{}: {}", what, e.what());
      }
      return false;
    };
    lenient("::", "Cannot create IPv6 listener");
    lenient("127.0.0.1", "Cannot create localhost loopback listener");
    // A function supplied in the options replaces the built-in address search.
    auto lan = options_.lan_addresses ? options_.lan_addresses() : get_lan_ipv4_addresses();
    if (lan.empty()) log_->info("No LAN IPv4 address found; listening on IPv6 and loopback only");
    for (const auto& a : lan)
      if (lenient(a, "Cannot create LAN IPv4 listener (" + a + ")")) lan_listening_ = true;
  } else if (host == "0.0.0.0") {
    strict("0.0.0.0");
    strict("::");
  } else if (host == "127.0.0.1") {
    strict("127.0.0.1");
    strict("::1");
  } else {
    security_->allow_host_name(host);
    auto addresses = resolve_host(host);
    if (addresses.empty()) throw std::system_error(EINVAL, std::generic_category(), "no address for " + host);
    for (const auto& a : addresses) strict(a);
    // Logged as the host text the user gave.
    listen_addresses_ = {host + ":" + std::to_string(want)};
  }
  // Holds the port really bound, which differs from the argument when that was 0.
  port_ = want;
  // Nothing a model, a tool or a workflow addresses may reach this server.
  if (guarded_port_) platform::outbound::release_port(guarded_port_);
  platform::outbound::protect_port(port_);
  // Remembered so that stop() or a later start() can release exactly this port; 0 means none is
  // guarded.
  guarded_port_ = port_;
  http_->start();
  // Written once this server owns the port, so a second instance that fails
  // to start leaves the running one's token file alone.
  if (options_.write_token_file) {
    try {
      platform::fs::write_private_file_if_changed(core.config_mgr().config_dir() / "api_token", api_token() + "\n",
                                                  platform::fs::Lasts::run);
    } catch (const std::exception& e) {
      log_->warn("Cannot write the API token file: {}", e.what());
    }
  }
  // 8.
  std::string joined;
  for (const auto& a : listen_addresses_) joined += (joined.empty() ? "" : ", ") + a;
  log_->info("Web server started, listening on: {}", joined);

  // 9-12. held routes leave it to open_routes().
  if (!routes_open_) start_loops();
  co_return;
}

// Runs from start() when the routes are not held, otherwise from open_routes(). Both coroutines
// belong to loops_, which stop() ends.
void APIServer::start_loops() {
  // 9. Group tasks left running by the last run.
  loops_.spawn("task_recovery", background_task_recovery());
  // 10-11. The private-message and Ovix callbacks are registered by their
  // families when those are part of the build.
  // 12.
  loops_.spawn("reminder_scheduler", reminder_scheduler());
  log_->info("Reminder scheduler started");
}

// The event doubles as the flag: while the pointer is set, routes are held. It has to be set
// before start() for that call to leave the loops alone; a repeated call keeps the existing event.
void APIServer::hold_routes() {
  if (!routes_open_) routes_open_ = std::make_shared<platform::AsyncEvent>();
}

void APIServer::open_routes() {
  if (!routes_open_) return;
  // Moving the event out clears the held state before waiters are woken, and the local pointer
  // keeps the event alive during set().
  auto open = std::move(routes_open_);
  open->set();
  if (http_) start_loops();
}

// The HTTP service stops first, so requests no longer come in while the loops and background tasks
// are being ended. Without a prior start() the first two steps are skipped.
Task<void> APIServer::stop() {
  if (http_) co_await http_->stop();
  if (guarded_port_) platform::outbound::release_port(guarded_port_);
  guarded_port_ = 0;
  co_await loops_.stop();
  co_await background_.stop();
  // A server started again runs its loops and takes tasks again.
  loops_.reopen();
  background_.reopen();
}

// Retries the tasks still stored as running, one after another, and marks those that fail. One
// failed retry does not keep the rest from being tried.
Task<void> APIServer::background_task_recovery() {
  try {
    auto& tp = get_task_persistence();
    auto tasks = tp.get_all_tasks({"running"});
    if (!tasks.empty()) {
      log_->warn("Detected {} unfinished tasks from last run, restoring in background...", tasks.size());
      if (!options_.retry_interrupted_task) {
        log_->debug("Group conversations are not part of this build; unfinished tasks are left as they are");
      } else {
        for (const auto& task : tasks) {
          std::string failure;
          try {
            co_await options_.retry_interrupted_task(task);
          } catch (const boost::system::system_error& e) {
            // An aborted operation means this coroutine is being cancelled. Treating it as a
            // failure would mark the task failed and move on to the next; the outer handler passes
            // it on too.
            if (e.code() == boost::asio::error::operation_aborted) throw;
            failure = e.what();
          } catch (const std::exception& e) {
            failure = e.what();
          }
          if (failure.empty()) continue;
          std::string id = task.value("task_id", std::string());
          log_->error("Auto-restore task failed ({}): {}", id, failure);
          Json meta = Json::object();
          meta["interrupted"] = true;
          meta["interrupt_reason"] = "Auto recovery failed";
          // With the status changed from "running", the next start no longer picks this task up.
          tp.update_task_status(id, "failed", meta, task.value("description", std::string()));
        }
      }
    }
    // Also runs when there was nothing to restore, but not when an earlier step threw.
    tp.cleanup_old_tasks(7);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log_->warn("Task persistence restore check failed (non-critical): {}", e.what());
  } catch (const std::exception& e) {
    log_->warn("Task persistence restore check failed (non-critical): {}", e.what());
  }
}

// Waits 5 s, then makes a pass, with 10 s of sleep after each. Cleanup joins every sixth pass, so
// it first comes about 55 s after the start plus the time the hooks take. If the reminder hook
// throws, that pass's cleanup is skipped.
Task<void> APIServer::reminder_scheduler() {
  co_await clock_->sleep_for(5s);
  for (std::uint64_t pass = 1;; ++pass) {
    try {
      const ApiServerHooks& hooks = options_.hooks;
      if (hooks.on_reminder_pass) co_await hooks.on_reminder_pass();
      if (pass % 6 == 0 && hooks.on_periodic_cleanup) co_await hooks.on_periodic_cleanup();
    } catch (const boost::system::system_error& e) {
      // Rethrowing is what ends this endless loop on cancellation; other errors are logged and the
      // next pass follows.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      log_->debug("Reminder scheduler error: {}", e.what());
    } catch (const std::exception& e) {
      log_->debug("Reminder scheduler error: {}", e.what());
    }
    co_await clock_->sleep_for(10s);
  }
}

}  // namespace corvane::web
