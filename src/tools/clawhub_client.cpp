/*
 * Searches for, installs and removes skill packages, going through a child process when the
 * constructor found the command-line tool and through HTTP requests otherwise. An install first
 * asks for the scan verdict, then hands over to one of two installers; both end by linking the
 * package folder and writing a record. Those records are the state that installs, removal and the
 * two listings share: the constructor loads them from disk once, and a change is written back at
 * once. The registry origin and the tool's path are also fixed at construction.
 */
#include "tools/clawhub_client.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/outbound_policy.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server_util.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/markdown_skill.hpp"
#include "tools/program_folder.hpp"

namespace corvane::tools {

namespace fs = std::filesystem;

namespace {

// The logger is looked up on first use and then kept, so nothing depends on the logging setup
// having run before static initialization.
std::shared_ptr<spdlog::logger> clawhub_log() {
  static auto log = platform::get_logger("corvane.clawhub");
  return log;
}

// Expects a host with its port already cut off. The IPv6 form keeps its brackets, because that is
// how clawhub_checked_registry cuts it out of the URL.
bool clawhub_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// The origin without a trailing slash; refuses anything but HTTPS (plain HTTP
// only to this machine), so package texts never travel unprotected.
std::string clawhub_checked_registry(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.starts_with("https://")) return url;
  if (url.starts_with("http://")) {
    std::string_view rest = std::string_view(url).substr(7);
    std::string_view host = rest.substr(0, rest.find('/'));
    if (host.starts_with("[")) {
      // An IPv6 address has colons of its own, so the cut is made at the bracket: "[::1]:8080"
      // gives "[::1]". Without a closing bracket find returns npos, npos + 1 wraps to 0, and the
      // empty host is not accepted.
      host = host.substr(0, host.find(']') + 1);
    } else {
      // Drops the port: "localhost:8080" becomes "localhost". Without a colon the whole host
      // stays.
      host = host.substr(0, host.find(':'));
    }
    if (clawhub_loopback_host(host)) return url;
  }
  // A refused origin does not stop the client: it is logged and replaced, so the constructor
  // always ends up with a usable URL prefix.
  clawhub_log()->warn("ClawHub registry {} is not an HTTPS origin; using {}", url, kClawHubDefaultRegistry);
  return kClawHubDefaultRegistry;
}

// The result is appended directly to a URL: {q: pdf, limit: 5} gives "?q=pdf&limit=5", and an
// empty list gives an empty string. Keys and values are both encoded, so a "&" or "=" inside a
// query cannot start a new parameter.
std::string clawhub_query(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [k, v] : items) {
    out += out.empty() ? "?" : "&";
    out += platform::http::percent_encode(k) + "=" + platform::http::percent_encode(v);
  }
  return out;
}

// What the SKILL.md front matter says: (name, description), or nullopt when
// the file cannot be read as a skill.
std::optional<std::pair<std::string, std::string>> clawhub_front_matter(const fs::path& dir) {
  // One unreadable SKILL.md must not break a whole listing, so an exception counts the same as no
  // skill; the callers then show the slug as the name.
  try {
    auto skill = load_skill_from_md(dir);
    if (!skill) return std::nullopt;
    return std::make_pair(skill->name, skill->description);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A symbolic link anywhere in the package that leads outside it, or a package
// folder that is itself a link; empty when the package is self-contained.
std::string clawhub_escaping_link(const fs::path& pkg) {
  std::error_code ec;
  // Tested before the walk, because iterating a folder that is itself a link would list the link's
  // target.
  if (fs::is_symlink(pkg, ec)) return pkg.filename().string();
  // Without the follow option the walk reports links to directories but does not enter them, so it
  // stays inside the package and cannot run in circles.
  fs::recursive_directory_iterator it(pkg, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    fs::path target = fs::read_symlink(it->path(), ec);
    // A link whose target cannot be read is reported like one that leads outside.
    if (ec) return fs::relative(it->path(), pkg, ec).string();
    // A relative target counts from the folder holding the link, not from the working directory:
    // "references/a.md" pointing to "../b.md" means "references/../b.md" within the package.
    if (target.is_relative()) target = it->path().parent_path() / target;
    if (!platform::fs::is_within(pkg, target)) return fs::relative(it->path(), pkg, ec).string();
  }
  return {};
}

// The common shape of an expected failure; callers test "ok" and show "error".
Json clawhub_fail(std::string error) { return Json{{"ok", false}, {"error", std::move(error)}}; }

// What an answer cut at the download limit is reported as.
std::string clawhub_cut_text(const std::string& what, std::size_t limit) {
  // Whole mebibytes are shown as such: 10485760 is divisible by 1048576 and shifts down to "10
  // MiB", while 1000000 is written as "1000000 bytes".
  const std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return what + " is larger than the download limit of " + size +
         " (\"max_download_mb\" in the \"search\" section of config.json); reading stopped there";
}

}  // namespace

// Declared in the header by name only, which keeps the process types out of it.
struct ClawHubClient::CliRun {
  platform::ProcessResult result;
};

// The order matters at the end: the records are read from the skills folder, so its path must be
// settled before load_records runs.
ClawHubClient::ClawHubClient(ClawHubOptions options)
    : clock_(options.clock), max_download_bytes_(options.max_download_bytes) {
  std::string registry = options.registry;
  if (registry.empty()) {
    const char* env = std::getenv("CORVANE_CLAWHUB_REGISTRY");
    // A variable that is set but empty counts as not set.
    registry = env && *env ? env : kClawHubDefaultRegistry;
  }
  registry_ = clawhub_checked_registry(registry);
  skills_dir_ = options.skills_dir.empty() ? platform::fs::home_dir() / ".corvane" / "skills" : options.skills_dir;
  aiskills_dir_ = options.aiskills_dir.empty() ? program_folder() / "aiskills" : options.aiskills_dir;
  std::error_code ec;
  fs::create_directories(skills_dir_, ec);
  if (ec) clawhub_log()->warn("Cannot create {}: {}", skills_dir_.string(), ec.message());
  // The search happens once. A tool that is installed or removed later changes nothing for this
  // client, which keeps choosing between tool and HTTP by this result.
  cli_ = options.cli_search_path ? platform::find_executable("clawhub", *options.cli_search_path)
                                 : platform::find_executable("clawhub");
  load_records();
}

// The slug becomes a folder name under the skills folder and part of a link path, so the public
// calls that take one check it before building a path. The NUL test is needed because the system's
// file calls end a path there.
bool ClawHubClient::valid_slug(std::string_view slug) {
  return !slug.empty() && slug != "." && slug != ".." && slug.find('/') == std::string_view::npos &&
         slug.find('\\') == std::string_view::npos && slug.find('\0') == std::string_view::npos;
}

// Each line stands alone: a line that parses as JSON is taken as it is, another is split into
// words. "pdf-tools Reads PDF files" gives slug and name "pdf-tools", description "Reads PDF
// files" and score 0.
std::vector<Json> ClawHubClient::parse_cli_output(std::string_view output) {
  std::vector<Json> results;
  for (const auto& raw : platform::text::split_lines(output)) {
    std::string line = platform::text::strip(raw);
    if (line.empty()) continue;
    if (auto parsed = platform::json::parse(line)) {
      results.push_back(std::move(*parsed));
      continue;
    }
    auto words = platform::text::split_whitespace(line);
    // A lone word has no description and is not taken for a result.
    if (words.size() < 2) continue;
    std::vector<std::string> rest(words.begin() + 1, words.end());
    results.push_back(Json{{"slug", words[0]}, {"name", words[0]}, {"description", platform::text::join(rest, " ")}, {"score", 0}});
  }
  return results;
}

// Recognizes several answer shapes and needs just one sign to return true. {"moderation":
// {"verdict": "Malicious"}} has none at the top level, but the nested object is examined the same
// way and matches after lower-casing. An answer that is no object counts as not flagged.
bool ClawHubClient::moderation_flagged(const Json& m) {
  if (!m.is_object()) return false;
  // The type is tested before get<bool>(), which would throw on a value of another type.
  for (const char* key : {"flagged", "blocked", "malicious", "isMalwareBlocked", "isSuspicious"})
    if (m.contains(key) && m[key].is_boolean() && m[key].get<bool>()) return true;
  for (const char* key : {"verdict", "status", "result"}) {
    if (!m.contains(key) || !m[key].is_string()) continue;
    const std::string v = platform::text::ascii_lower(m[key].get<std::string>());
    if (v == "flagged" || v == "malicious" || v == "blocked" || v == "suspicious" || v == "rejected") return true;
  }
  if (m.contains("moderation") && m["moderation"].is_object()) return moderation_flagged(m["moderation"]);
  return false;
}

// The policy is asked again on each call, so a changed setting applies to the next request without
// a new client.
std::size_t ClawHubClient::download_limit() const {
  return max_download_bytes_ ? max_download_bytes_ : core::outbound_policy().max_download_bytes;
}

// Seconds since the epoch with a fraction, stored as "installed_at" and used by list_installed to
// sort. An injected clock makes the value predictable.
double ClawHubClient::now_seconds() const {
  auto t = clock_ ? clock_->now() : std::chrono::system_clock::now();
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Needs cli_ to be set, since it is dereferenced without a test; callers check it first. The
// outcome is handed back unjudged: a timeout, a failed start and a non-zero exit are for the
// caller to tell apart.
platform::Task<ClawHubClient::CliRun> ClawHubClient::run_cli(std::vector<std::string> args, int timeout_s) {
  platform::ProcessOptions opts;
  opts.argv.push_back(cli_->string());
  for (auto& a : args) opts.argv.push_back(std::move(a));
  opts.inherit_env = true;
  opts.env["CORVANE_API_TOKEN"] = "";  // the marketplace tool has no business with the server's token
  opts.timeout = std::chrono::seconds(timeout_s);
  CliRun run;
  run.result = co_await platform::run_process(std::move(opts));
  co_return run;
}

// ---- listings

platform::Task<std::vector<Json>> ClawHubClient::api_search(std::string query, int limit) {
  std::string failure;
  try {
    platform::HttpRequest req;
    req.url = registry_ + "/api/v1/search" + clawhub_query({{"q", query}, {"limit", std::to_string(limit)}});
    req.timeout = std::chrono::seconds(15);
    // The limit is kept in a local because the request is moved away on the next line, while the
    // message about a cut answer still needs the number.
    const std::size_t cap = req.max_body_bytes = download_limit();
    auto res = co_await platform::http_request(std::move(req));
    if (!res.error.empty()) throw std::runtime_error(res.error);
    // Checked before parsing: JSON cut in the middle would otherwise be reported as not being
    // JSON, which hides the real cause.
    if (res.truncated) throw std::runtime_error(clawhub_cut_text("The answer", cap));
    if (res.status != 200) throw std::runtime_error("the marketplace answered HTTP " + std::to_string(res.status));
    auto doc = platform::json::parse(res.body);
    if (!doc) throw std::runtime_error("the marketplace's answer is not JSON");
    std::vector<Json> out;
    // Two answer shapes are read: a bare array, or an object holding the array under "results".
    if (doc->is_array()) {
      for (auto& item : *doc) out.push_back(item);
    } else if (doc->is_object() && doc->contains("results") && (*doc)["results"].is_array()) {
      for (auto& item : (*doc)["results"]) out.push_back(item);
    }
    co_return out;
  } catch (const std::exception& e) {
    // A cancelled operation passes through unchanged, so callers can tell it from a marketplace
    // that failed.
    if (platform::is_operation_aborted(std::current_exception())) throw;
    failure = e.what();
  }
  clawhub_log()->warn("ClawHub API search failed: {}", failure);
  throw std::runtime_error(failure + " (" + registry_ + ")");
}

// Runs a subcommand that prints a list and turns a failed run into an exception, so that an empty
// result keeps its meaning of nothing found.
platform::Task<std::vector<Json>> ClawHubClient::cli_listing(std::vector<std::string> args) {
  // Copied before the arguments are moved away, for the log line; the first argument must be the
  // subcommand.
  const std::string what = args.at(0);
  auto run = co_await run_cli(std::move(args), 30);
  std::string failure;
  // The order is deliberate: an exit code says something only about a run that started and ended
  // by itself. Its message prefers the error stream and falls back to normal output when that
  // stream is empty.
  if (run.result.timed_out) failure = "the clawhub tool did not answer within 30 s";
  else if (!run.result.started) failure = "the clawhub tool could not be run: " + run.result.error;
  else if (run.result.exit_code != 0)
    failure = "the clawhub tool failed (exit " + std::to_string(run.result.exit_code) + "): " +
              platform::text::truncate(platform::text::strip(run.result.err.empty() ? run.result.out : run.result.err), 500);
  if (!failure.empty()) {
    clawhub_log()->warn("clawhub {} failed: {}", what, failure);
    throw std::runtime_error(failure);
  }
  co_return parse_cli_output(run.result.out);
}

// The registry is passed explicitly, so the tool asks the same origin as the HTTP path.
platform::Task<std::vector<Json>> ClawHubClient::search(std::string query, int limit) {
  if (!cli_) co_return co_await api_search(std::move(query), limit);
  std::vector<std::string> args = {"search", query, "--limit", std::to_string(limit), "--registry", registry_, "--no-input"};
  co_return co_await cli_listing(std::move(args));
}

platform::Task<std::vector<Json>> ClawHubClient::explore(std::string sort, int limit) {
  // Without the tool, browsing is a search with an empty query; the sort order is passed on only
  // to the tool.
  if (!cli_) co_return co_await api_search(std::string(), limit);
  std::vector<std::string> args = {"explore", "--sort", sort, "--limit", std::to_string(limit), "--registry", registry_, "--no-input"};
  co_return co_await cli_listing(std::move(args));
}

// Asks the tool first and the registry second. A run that fails, or succeeds with output that is
// not JSON, is no final answer: control falls through to the HTTP request.
platform::Task<std::optional<Json>> ClawHubClient::get_skill_info(std::string slug) {
  if (!valid_slug(slug)) co_return std::nullopt;
  if (cli_) {
    try {
      std::vector<std::string> args = {"inspect", slug, "--json", "--registry", registry_, "--no-input"};
      auto run = co_await run_cli(std::move(args), 15);
      if (run.result.ok())
        if (auto doc = platform::json::parse(platform::text::strip(run.result.out))) co_return *doc;
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      clawhub_log()->debug("clawhub inspect failed, asking the registry: {}", e.what());
    }
  }
  std::string failure;
  try {
    platform::HttpRequest req;
    req.url = registry_ + "/api/v1/skills/" + platform::http::percent_encode(slug);
    req.set_header("Accept", "application/json");
    req.timeout = std::chrono::seconds(10);
    // Taken before the move for the same reason as in api_search.
    const std::size_t cap = req.max_body_bytes = download_limit();
    auto res = co_await platform::http_request(std::move(req));
    if (!res.error.empty()) throw std::runtime_error(res.error);
    if (res.truncated) throw std::runtime_error(clawhub_cut_text("The answer", cap));
    // Only the market's own "not found" means there is no such package.
    if (res.status == 404) co_return std::nullopt;
    // Other statuses throw, so an outage is not mistaken for a package that does not exist.
    if (res.status != 200) throw std::runtime_error("the marketplace answered HTTP " + std::to_string(res.status));
    auto doc = platform::json::parse(res.body);
    if (!doc) throw std::runtime_error("the marketplace's answer is not JSON");
    co_return *doc;
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    failure = e.what();
  }
  clawhub_log()->warn("Failed to get skill details: {}", failure);
  throw std::runtime_error(failure + " (" + registry_ + ")");
}

// Goes over HTTP even when the tool is present. Apart from a cancelled operation, a failed request
// ends in nullopt, which means no verdict is known; install passes that on as a null "moderation".
platform::Task<std::optional<Json>> ClawHubClient::get_moderation(std::string slug) {
  if (!valid_slug(slug)) co_return std::nullopt;
  try {
    platform::HttpRequest req;
    req.url = registry_ + "/api/v1/skills/" + platform::http::percent_encode(slug) + "/moderation";
    req.set_header("Accept", "application/json");
    req.timeout = std::chrono::seconds(10);
    const std::size_t cap = req.max_body_bytes = download_limit();
    auto res = co_await platform::http_request(std::move(req));
    if (res.truncated) clawhub_log()->warn("Moderation record of {}: {}", slug, clawhub_cut_text("the answer", cap));
    // Only a complete answer with status 200 is parsed; a cut one has been logged just above.
    if (res.error.empty() && res.status == 200 && !res.truncated)
      if (auto doc = platform::json::parse(res.body)) co_return *doc;
  } catch (const std::exception& e) {
    if (platform::is_operation_aborted(std::current_exception())) throw;
    clawhub_log()->warn("Failed to get the moderation record of {}: {}", slug, e.what());
  }
  co_return std::nullopt;
}

// ---- install

platform::Task<Json> ClawHubClient::install(std::string slug, std::string version, bool force) {
  if (!valid_slug(slug)) co_return clawhub_fail("Invalid skill slug: " + slug);
  std::error_code ec;
  // The folder decides, not the record: a package deleted by hand can be installed again without
  // force, even if its record is still there.
  if (fs::exists(package_dir(slug), ec) && !force)
    co_return clawhub_fail("Skill " + slug + " already installed, use force=true to overwrite");

  // The verdict of the marketplace's security scan goes with the answer; a
  // flagged package is never written to disk.
  std::optional<Json> moderation = co_await get_moderation(slug);
  if (moderation && moderation_flagged(*moderation)) {
    clawhub_log()->warn("Refused to install {}: flagged by the security scan", slug);
    Json out = clawhub_fail("Skill " + slug + " was flagged by the marketplace security scan; installation refused");
    out["moderation"] = *moderation;
    co_return out;
  }
  Json result;
  if (cli_) {
    result = co_await install_with_cli(slug, version, force);
  } else {
    result = co_await install_over_http(slug, version);
  }
  // Added to failed results as well, so a caller sees the verdict whichever way the installer
  // ended.
  result["moderation"] = moderation ? *moderation : Json(nullptr);
  co_return result;
}

platform::Task<Json> ClawHubClient::install_with_cli(std::string slug, std::string version, bool force) {
  const fs::path pkg = package_dir(slug);
  try {
    // The tool gets the target folder in two parts. With the default location these are ".corvane"
    // in the home folder and "skills", which together name the skills folder again.
    std::vector<std::string> args = {"install", slug, "--workdir", skills_dir_.parent_path().string(), "--dir", "skills",
                                     "--registry", registry_, "--no-input"};
    if (force) args.push_back("--force");
    if (!version.empty()) {
      args.push_back("--version");
      args.push_back(version);
    }
    auto run = co_await run_cli(std::move(args), 60);
    if (run.result.timed_out) co_return clawhub_fail("Installation timeout (60s)");
    if (!run.result.started) co_return clawhub_fail("Installation exception: " + run.result.error);
    if (run.result.exit_code != 0)
      co_return clawhub_fail("Installation failed: " + platform::text::truncate(run.result.out + run.result.err, 500));

    std::error_code ec;
    const fs::path nested = skills_dir_ / "skills" / slug;
    // If the tool created a second "skills" level, the package is moved up to where the rest of
    // this class looks for it. This happens only when nothing is there yet and the nested folder
    // is real, not a link.
    if (!fs::exists(pkg, ec) && fs::is_directory(nested, ec) && !fs::is_symlink(nested, ec)) fs::rename(nested, pkg);
    // A zero exit code is not proof enough; the folder itself must exist before it is linked and
    // recorded.
    if (!fs::exists(pkg, ec)) co_return clawhub_fail("Installation directory does not exist: " + pkg.string());
    // The tool writes whatever the package holds: a link leading out of the
    // package would let a skill read or shadow files elsewhere.
    if (auto bad = clawhub_escaping_link(pkg); !bad.empty()) {
      fs::remove_all(pkg, ec);
      co_return clawhub_fail("Installation refused: " + bad + " links outside the package");
    }
    // Linked only after the link check has passed, because the link is what makes the package
    // visible to discovery.
    link_to_aiskills(slug);
    if (version.empty()) {
      // The version is only recorded: a market that cannot say it leaves it blank.
      std::optional<Json> info;
      try {
        info = co_await get_skill_info(slug);
      } catch (const std::exception& e) {
        if (platform::is_operation_aborted(std::current_exception())) throw;
        clawhub_log()->warn("Version of {} not known: {}", slug, e.what());
      }
      if (info && info->is_object() && info->contains("version") && (*info)["version"].is_string())
        version = (*info)["version"].get<std::string>();
    }
    // The record comes last, so the failed runs and refusals above leave the records as they were.
    // The source text tells this route from the HTTP one.
    record_install(slug, version, "clawhub");
    co_return Json{{"ok", true}, {"slug", slug}, {"version", version}, {"path", pkg.string()}};
  } catch (const std::exception& e) {
    co_return clawhub_fail(std::string("Installation exception: ") + e.what());
  }
}

// Fetches details, SKILL.md, skill.json and the listed reference files one after another into a
// staging folder, then swaps that folder in. Only the details and SKILL.md are required; the other
// files are left out when their request fails.
platform::Task<Json> ClawHubClient::install_over_http(std::string slug, std::string version) {
  const fs::path pkg = package_dir(slug);
  // A sibling of the final folder, so the later rename stays in one directory and needs no
  // copying. For "pdf-tools" it is ".installing-pdf-tools".
  const fs::path staging = pkg.parent_path() / (".installing-" + slug);
  const std::string base = registry_ + "/api/v1/skills/" + platform::http::percent_encode(slug);
  // Every answer is read up to the download limit; a package file cut there is
  // never written, and the package is not installed.
  const std::size_t cap = download_limit();
  // True while the staging folder may exist under its temporary name; it decides whether the end
  // of the method has something to clean up.
  bool wrote = false;
  std::string failure;
  try {
    platform::HttpRequest dreq;
    dreq.url = base;
    dreq.set_header("Accept", "application/json");
    dreq.timeout = std::chrono::seconds(15);
    dreq.max_body_bytes = cap;
    auto dres = co_await platform::http_request(std::move(dreq));
    if (!dres.error.empty()) throw std::runtime_error(dres.error);
    if (dres.status != 200) co_return clawhub_fail("Skill does not exist: " + slug);
    if (dres.truncated) throw std::runtime_error(clawhub_cut_text("The package details", cap));
    // Details that do not parse become an empty object: the package then gets no reference files,
    // and the version stays as the caller gave it.
    Json details = platform::json::parse(dres.body).value_or(Json::object());

    // The captures live in the lambda object, not in the coroutine it starts, so `fetch` must
    // outlive each task; awaiting every call within this block ensures that. A cut answer throws
    // and ends the install, while other failures come back in the response for the caller to
    // judge.
    auto fetch = [&base, cap](std::string path, int timeout_s) -> platform::Task<platform::HttpResponse> {
      platform::HttpRequest req;
      req.url = base + "/file" + clawhub_query({{"path", path}});
      req.timeout = std::chrono::seconds(timeout_s);
      req.max_body_bytes = cap;
      auto res = co_await platform::http_request(std::move(req));
      if (res.truncated) throw std::runtime_error(clawhub_cut_text(path, cap));
      co_return res;
    };
    auto skill_md = co_await fetch("SKILL.md", 15);
    if (skill_md.status != 200 || !skill_md.error.empty() || skill_md.body.empty())
      co_return clawhub_fail("Cannot fetch SKILL.md: " + slug);

    // The package is written beside the installed one and takes its place
    // only when complete: a forced reinstall that fails keeps what was there.
    std::error_code ec;
    // Clears what an interrupted earlier attempt may have left, so old files cannot mix into the
    // new package.
    fs::remove_all(staging, ec);
    if (ec) throw std::runtime_error("cannot remove " + staging.string() + ": " + ec.message());
    wrote = true;
    fs::create_directories(staging);
    platform::fs::atomic_write(staging / "SKILL.md", skill_md.body);

    auto skill_json = co_await fetch("skill.json", 10);
    if (skill_json.status == 200 && skill_json.error.empty())
      platform::fs::atomic_write(staging / "skill.json", skill_json.body);

    if (details.is_object() && details.contains("files") && details["files"].is_array()) {
      for (const auto& entry : details["files"]) {
        std::string rel;
        if (entry.is_string()) {
          rel = entry.get<std::string>();
        } else if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
          rel = entry["path"].get<std::string>();
        }
        // Takes Markdown files below "references/" only: "references/api.md" passes,
        // "scripts/run.py" does not. An entry without a usable path left `rel` empty and is
        // skipped here too.
        if (!rel.starts_with("references/") || !rel.ends_with(".md")) continue;
        // The prefix test alone is not enough: "references/../../x.md" passes it, but normalizing
        // turns it into "x.md" beside the staging folder, and the next test skips it.
        const fs::path target = (staging / rel).lexically_normal();
        if (rel.find('\\') != std::string::npos || !platform::fs::is_within(staging, target)) continue;
        auto file = co_await fetch(rel, 10);
        if (file.status != 200 || !file.error.empty()) continue;
        fs::create_directories(target.parent_path());
        platform::fs::atomic_write(target, file.body);
      }
    }
    // The installed package is touched only here, after the last download, since a rename cannot
    // replace a folder that still has files in it.
    fs::remove_all(pkg, ec);
    if (ec) throw std::runtime_error("cannot remove " + pkg.string() + ": " + ec.message());
    fs::rename(staging, pkg);
    // The staging name is gone after the rename, so an error in the steps below must not start the
    // cleanup.
    wrote = false;
    link_to_aiskills(slug);
    if (version.empty() && details.is_object() && details.contains("version") && details["version"].is_string())
      version = details["version"].get<std::string>();
    record_install(slug, version, "clawhub-api");
    co_return Json{{"ok", true}, {"slug", slug}, {"version", version}, {"path", pkg.string()}};
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A half-written package is not left behind.
  if (wrote) {
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
  co_return clawhub_fail("API installation failed: " + failure);
}

// Replaces a link left from an earlier install but does not touch a real folder of the same name.
// Failures are logged and not returned, so a package can be installed without being linked.
void ClawHubClient::link_to_aiskills(const std::string& slug) const {
  const fs::path link = aiskills_dir_ / slug;
  std::error_code ec;
  // Looks at the link itself, not its target, so a link whose package is gone is replaced as well;
  // exists() alone would report such a link as missing.
  if (fs::is_symlink(link, ec)) {
    fs::remove(link, ec);
  } else if (fs::exists(link, ec)) {
    clawhub_log()->warn("Built-in skills directory already exists: {}, skipping the link", slug);
    return;
  }
  fs::create_directories(aiskills_dir_, ec);
  fs::create_directory_symlink(package_dir(slug), link, ec);
  if (ec) clawhub_log()->warn("Cannot link {} into {}: {}", slug, aiskills_dir_.string(), ec.message());
}

// ---- records

void ClawHubClient::record_install(const std::string& slug, const std::string& version, const std::string& source) {
  records_[slug] = Json{{"slug", slug},
                        {"version", version},
                        {"source", source},
                        {"installed_at", now_seconds()},
                        {"path", package_dir(slug).string()}};
  save_records();
}

// A missing file, broken JSON or a document that is no object leaves the records empty and is not
// an error; a first start looks just like that.
void ClawHubClient::load_records() {
  records_.clear();
  auto text = platform::fs::read_file(skills_dir_ / kClawHubInstalledFile);
  if (!text) return;
  auto doc = platform::json::parse(*text);
  if (!doc || !doc->is_object()) return;
  for (auto& [slug, rec] : doc->items()) records_[slug] = rec;
}

// Writes the whole set each time. A failed write is only logged: the records in memory stay as
// they are, and the next successful save brings the file up to date.
void ClawHubClient::save_records() const {
  Json doc = Json::object();
  for (const auto& [slug, rec] : records_) doc[slug] = rec;
  try {
    platform::fs::atomic_write(skills_dir_ / kClawHubInstalledFile, platform::json::dumps(doc, 2, false));
  } catch (const std::exception& e) {
    clawhub_log()->error("Cannot write {}: {}", kClawHubInstalledFile, e.what());
  }
}

// ---- uninstall and update

platform::Task<Json> ClawHubClient::uninstall(std::string slug) {
  if (!valid_slug(slug)) co_return clawhub_fail("Invalid skill slug: " + slug);
  const fs::path pkg = package_dir(slug);
  std::error_code ec;
  // One trace is enough to go on: a folder, a link whose target is gone (exists() is false for
  // it), or just a record. That allows removing the entry of a package whose folder was deleted by
  // hand.
  if (!fs::exists(pkg, ec) && !fs::is_symlink(pkg, ec) && !records_.count(slug))
    co_return clawhub_fail("Skill " + slug + " not installed");
  if (cli_) {
    try {
      std::vector<std::string> args = {"uninstall", slug, "--workdir", skills_dir_.parent_path().string(), "--dir", "skills", "--no-input"};
      co_await run_cli(std::move(args), 30);
    } catch (const std::exception& e) {
      if (platform::is_operation_aborted(std::current_exception())) throw;
      // The files are removed below either way.
      clawhub_log()->debug("clawhub uninstall failed: {}", e.what());
    }
  }
  if (fs::exists(pkg, ec) || fs::is_symlink(pkg, ec)) {
    // For a package folder that is a link, remove_all deletes the link and leaves its target
    // alone.
    fs::remove_all(pkg, ec);
    // Returning here keeps the record and the link, so the package stays listed and the removal
    // can be tried again.
    if (ec) co_return clawhub_fail("Delete directory failed: " + ec.message());
  }
  const fs::path link = aiskills_dir_ / slug;
  // By now the link points to nothing, which is_symlink still recognizes. A real folder of that
  // name is not a link and stays.
  if (fs::is_symlink(link, ec)) fs::remove(link, ec);
  records_.erase(slug);
  save_records();
  co_return Json{{"ok", true}, {"slug", slug}};
}

// An empty slug is allowed, unlike in install and uninstall: it is then left off the command line,
// and the tool is run without naming a package.
platform::Task<Json> ClawHubClient::update(std::string slug) {
  if (!slug.empty() && !valid_slug(slug)) co_return clawhub_fail("Invalid skill slug: " + slug);
  if (!cli_) co_return clawhub_fail("clawhub CLI unavailable, cannot update");
  try {
    std::vector<std::string> args = {"update", "--workdir", skills_dir_.parent_path().string(), "--dir", "skills",
                                     "--registry", registry_, "--no-input"};
    if (!slug.empty()) args.push_back(slug);
    auto run = co_await run_cli(std::move(args), 60);
    if (run.result.timed_out) co_return clawhub_fail("Update failed: timeout (60s)");
    if (!run.result.started) co_return clawhub_fail("Update failed: " + run.result.error);
    // A failed update is reported as one, with what the tool said.
    if (run.result.exit_code != 0)
      co_return clawhub_fail("Update failed: " + platform::text::truncate(run.result.err.empty() ? run.result.out : run.result.err, 500));
    co_return Json{{"ok", true}, {"output", run.result.out}};
  } catch (const std::exception& e) {
    co_return clawhub_fail(std::string("Update failed: ") + e.what());
  }
}

// ---- listings of what is installed

std::vector<Json> ClawHubClient::list_installed() const {
  std::vector<Json> out;
  for (const auto& [slug, rec] : records_) {
    // Records come from a file without a type check, so one that is no object is replaced by an
    // empty one before fields are added.
    Json item = rec.is_object() ? rec : Json::object();
    fs::path dir = (item.contains("path") && item["path"].is_string() && !item["path"].get<std::string>().empty())
                       ? fs::path(item["path"].get<std::string>())
                       : package_dir(slug);
    std::error_code ec;
    const bool exists = fs::exists(dir, ec);
    std::string name = slug, description;
    if (!exists) {
      // A package whose folder is gone stays in the list with this text, so that it can still be
      // seen and uninstalled.
      description = "(Deleted)";
    } else if (fs::exists(dir / "SKILL.md", ec)) {
      if (auto fm = clawhub_front_matter(dir)) {
        if (!fm->first.empty()) name = fm->first;
        description = fm->second;
      }
    }
    item["exists"] = exists;
    item["skill_name"] = name;
    item["description"] = description;
    out.push_back(std::move(item));
  }
  // A record without a numeric time counts as 0 and sorts last: times 300, none and 500 come out
  // as 500, 300, none.
  auto when = [](const Json& j) {
    return j.contains("installed_at") && j["installed_at"].is_number() ? j["installed_at"].get<double>() : 0.0;
  };
  // Records with equal times keep the order of the map, which is by slug, so the list does not
  // change between calls.
  std::stable_sort(out.begin(), out.end(), [&](const Json& a, const Json& b) { return when(a) > when(b); });
  return out;
}

// Unlike list_installed, leaves out packages whose folder is gone and keeps slug order, because
// the result describes skills that can be loaded, not the install history.
std::vector<Json> ClawHubClient::get_all_external_skills() const {
  std::vector<Json> out;
  for (const auto& [slug, rec] : records_) {
    const fs::path dir = rec.contains("path") && rec["path"].is_string() ? fs::path(rec["path"].get<std::string>()) : package_dir(slug);
    std::error_code ec;
    if (!fs::exists(dir, ec)) continue;
    std::string name = slug, description;
    if (auto fm = clawhub_front_matter(dir)) {
      if (!fm->first.empty()) name = fm->first;
      description = fm->second;
    }
    out.push_back(Json{{"name", name},
                       {"slug", slug},
                       {"description", description},
                       {"category", "clawhub"},
                       {"skill_type", "clawhub"},
                       {"source", rec.value("source", std::string("clawhub"))},
                       {"version", rec.value("version", std::string())},
                       {"installed_at", rec.contains("installed_at") ? rec["installed_at"] : Json(0)},
                       {"path", dir.string()},
                       {"disabled", false}});
  }
  return out;
}

}  // namespace corvane::tools
