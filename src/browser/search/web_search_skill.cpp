/*
 * Searches the web through several engines, stopping at the first with hits or merging the hits of
 * a few. execute turns the parameters into an engine queue, lets the health tracker pick its head
 * in auto mode, and awaits the engines one after another, not in parallel. For each, call_engine
 * builds the request, fetch_page brings the body and the engine's parser reads it. The outcome of
 * each engine tried is reported to the tracker, which is also asked before an engine is used.
 */
#include "browser/search/web_search_skill.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <exception>
#include <set>

#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;
using tools::SkillResult;

namespace {

// Bounds one engine's page, not the whole search: a queue of four silent engines can take four
// such waits.
constexpr std::chrono::seconds kPageWait{30};

std::string websearch_join(const std::vector<std::string>& names) { return text::join(names, ", "); }

std::string websearch_repr(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  return platform::json::repr(list);
}

bool websearch_contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

int websearch_clamp_num(const Json& params) {
  // An absent num, or one that is no number (the string "5" too), gives 10; 0 gives 1 and 50 gives
  // 20. Clamping comes before the cast, so the narrowing to int cannot overflow.
  long long n = 10;
  auto it = params.find("num");
  if (it != params.end() && it->is_number()) n = it->get<long long>();
  return static_cast<int>(std::clamp<long long>(n, 1, 20));
}

}  // namespace

const std::vector<std::string>& WebSearchSkill::DEFAULT_ENGINES() {
  // This list also defines which names is_engine accepts. A name added here needs its own branches
  // in call_engine, where the final else would otherwise send it to Baidu.
  static const std::vector<std::string> engines{"duckduckgo", "bing", "google", "baidu"};
  return engines;
}

bool WebSearchSkill::is_engine(const std::string& name) { return websearch_contains(DEFAULT_ENGINES(), name); }

WebSearchSkill::WebSearchSkill(SearchEnv env) : env_(std::move(env)) {
  name = "web-search";
  category = "search";
  description =
      "[Search the internet] Takes keywords and returns a list of search results (title, real URL, summary). "
      "Supports several search engines: DuckDuckGo, Bing, Google, Baidu. Multi-engine load balancing: engines "
      "are chosen in turn automatically, so no single engine rate-limits or blocks the searches; on 429/403 an "
      "engine cools down automatically and another one takes over. The engine parameter names a search engine "
      "(when the named engine fails, the others are tried automatically). Suited to: searching news, looking up "
      "material, finding the latest information. After a search, use web-read to read a page's full content.";
  parameters = {
      tools::SkillParameter("query", "string", "Search keywords", true),
      tools::SkillParameter("num", "integer", "Number of results (default 10, at most 20)", false, Json(10)),
      tools::SkillParameter("engine", "string",
                            "Search engine (default auto, load balancing): auto=chosen automatically by load "
                            "balancing, duckduckgo, bing, google, baidu",
                            false, Json("auto"),
                            std::vector<std::string>{"auto", "duckduckgo", "bing", "google", "baidu"}),
  };
}

// Builds the queue in the order of trial. Just a request for "auto" sets auto_mode, which execute
// requires for balancing and merging; an unknown or disabled name falls back on the default order
// without either.
WebSearchSkill::EngineList WebSearchSkill::build_engine_list(const std::string& engine,
                                                            const core::SearchConfig& s) const {
  const auto& disabled = s.disabled_engines;
  auto defaults_without_disabled = [&] {
    std::vector<std::string> out;
    for (const auto& e : DEFAULT_ENGINES())
      if (!websearch_contains(disabled, e)) out.push_back(e);
    return out;
  };
  EngineList list;
  if (engine == "auto") {
    list.auto_mode = true;
    const auto& order = s.engine_order.empty() ? DEFAULT_ENGINES() : s.engine_order;
    // A configured order may hold unknown, disabled or repeated names, and these are dropped: with
    // bing disabled, google, bing, google, foo comes down to google. Engines missing from the
    // order are not added.
    for (const auto& e : order)
      if (is_engine(e) && !websearch_contains(disabled, e) && !websearch_contains(list.engines, e))
        list.engines.push_back(e);
  } else if (!is_engine(engine)) {
    env_.log()->warn("Unknown search engine: {}, falling back to auto mode", engine);
    list.engines = defaults_without_disabled();
  } else if (websearch_contains(disabled, engine)) {
    env_.log()->warn("Search engine {} is disabled, falling back to the other engines", engine);
    list.engines = defaults_without_disabled();
  } else {
    list.engines.push_back(engine);
    // The named engine stays first and the rest follow as reserves: "google" with baidu disabled
    // gives google, duckduckgo, bing. With the setting off, the named engine is the whole queue.
    if (s.fallback_on_failure)
      for (const auto& e : defaults_without_disabled())
        if (e != engine) list.engines.push_back(e);
  }
  // Nothing is left when every engine is disabled or the order holds unknown names alone; the full
  // list then steps in, disabled engines included.
  if (list.engines.empty()) list.engines = DEFAULT_ENGINES();
  return list;
}

platform::Task<WebSearchSkill::Page> WebSearchSkill::fetch_page(GuardedRequest request) {
  Page page;
  auto log = env_.log();
  auto done = co_await platform::with_timeout(safe_request(std::move(request), log), env_.wait(kPageWait));
  if (!done) co_return page;  // the wait ran out: no hits
  // Status and reachability are noted before the early return, because a failed answer still has
  // to reach the tracker and the final message.
  page.error_status = done->error_status;
  // An HTTP error status counts as an answer: a 429 shows that the engine was reached.
  page.answered = done->ok() || done->failure == GuardedResponse::Failure::http_status;
  if (!done->ok()) co_return page;
  // Just the body is moved out, so the header can still be read from the response on the next
  // line.
  page.body = std::move(done->response->body);
  page.charset = charset_of(done->response->header("Content-Type").value_or(""));
  co_return page;
}

platform::Task<WebSearchSkill::EngineOutcome> WebSearchSkill::call_engine(std::string name, std::string query,
                                                                         int num, core::SearchConfig s) {
  EngineOutcome out;
  // Without this test an unknown name would fall through to the Baidu branch.
  if (!is_engine(name)) co_return out;
  GuardedRequest req;
  const char* label = "";
  if (name == "duckduckgo") {
    label = "DuckDuckGo HTML Search failed";
    req.url = base_address(s.duckduckgo_url) + "/html/";
    // No count is sent to this engine; the parser alone holds the hits to `num`.
    req.params = {{"q", query}};
    req.headers = HEADERS();
  } else if (name == "bing") {
    label = "Bing search failed";
    req.url = base_address(s.bing_url) + "/search";
    req.params = {{"q", query}, {"count", std::to_string(num)}};
    req.headers = HEADERS();
  } else if (name == "google") {
    label = "Google search failed";
    req.url = base_address(s.google_url) + "/search";
    req.params = {{"q", query}, {"num", std::to_string(num)}, {"hl", "zh-CN"}};
    req.headers = GOOGLE_HEADERS();
  } else {
    label = "Baidu search failed";
    req.url = base_address(s.baidu_url) + "/s";
    req.params = {{"wd", query}, {"rn", std::to_string(num)}, {"ie", "utf-8"}};
    req.headers = BAIDU_HEADERS(base_address(s.baidu_url));
  }
  req.timeout = 15;
  Page page = co_await fetch_page(std::move(req));
  out.error_status = page.error_status;
  out.answered = page.answered;
  // Time-outs, refusals and error statuses end here with an empty body; the outcome has no results
  // but keeps the status and the answered flag.
  if (page.body.empty()) co_return out;
  try {
    if (name == "duckduckgo")
      out.results = parse_duckduckgo_page(page.body, num, page.charset);
    else if (name == "bing")
      out.results = parse_bing_page(page.body, num, base_address(s.bing_url), page.charset);
    else if (name == "google")
      out.results = parse_google_page(page.body, num, base_address(s.google_url), page.charset);
    else
      out.results = parse_baidu_page(page.body, num, page.charset);
  } catch (const std::exception& e) {
    // A parser failure is turned into an answer without hits: execute records a failure and goes
    // on to the next engine, while `answered` stays as the fetch set it.
    env_.log()->warn("{}: {}", label, e.what());
    out.results.clear();
  }
  co_return out;
}

std::vector<SearchResult> WebSearchSkill::deduplicate_results(const std::vector<SearchResult>& results) {
  std::vector<SearchResult> out;
  std::set<std::string> seen;
  for (const auto& r : results) {
    // The first hit with an address stays, so an engine tried earlier wins. Addresses are compared
    // as written, and a trailing slash makes a different one. Hits without an address cannot be
    // compared and are all kept.
    if (!r.url.empty() && !seen.insert(r.url).second) continue;
    out.push_back(r);
  }
  return out;
}

std::string WebSearchSkill::format_results(const std::string& query, const std::vector<SearchResult>& results,
                                           const std::string& engine_label) {
  std::vector<std::string> lines;
  std::string head = "Search keywords: " + query;
  if (!engine_label.empty()) head += " (Search engine: " + engine_label + ")";
  lines.push_back(head);
  lines.push_back("Found " + std::to_string(results.size()) + " results:");
  lines.push_back("");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    lines.push_back(std::to_string(i + 1) + ". " + (r.title.empty() ? std::string("No title") : r.title));
    if (!r.url.empty()) lines.push_back("   URL: " + r.url);
    if (!r.snippet.empty()) lines.push_back("   Summary: " + r.snippet);
    // Joined, the empty entry gives a blank line between hits and a line break at the end of the
    // text.
    lines.push_back("");
  }
  return text::join(lines, "\n");
}

platform::Task<SkillResult> WebSearchSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("network"))
    co_return SkillResult::failure("[Permission] Current Agent has no network permission, cannot search the web");
  auto log = env_.log();
  std::string query = params.value("query", Json("")).is_string() ? params["query"].get<std::string>() : "";
  int num = websearch_clamp_num(params);
  std::string engine = "auto";
  if (auto it = params.find("engine"); it != params.end() && it->is_string())
    engine = text::ascii_lower(text::strip(it->get<std::string>()));
  // A name made of blanks is empty after stripping and means auto, rather than being reported as
  // unknown.
  if (engine.empty()) engine = "auto";

  core::SearchConfig settings = get_search_config();
  EngineList list = build_engine_list(engine, settings);
  EngineHealthTracker& health = env_.health();
  std::vector<std::string> engines = list.engines;

  if (list.auto_mode && engines.size() > 1) {
    // The pick moves to the front and the others keep their order behind it: with google chosen,
    // duckduckgo, bing, google, baidu becomes google, duckduckgo, bing, baidu. pick_engine has to
    // return a name from the list, since erase needs the position that find gives.
    std::string preferred = health.pick_engine(engines, settings.balance_strategy, "web");
    engines.erase(std::find(engines.begin(), engines.end(), preferred));
    engines.insert(engines.begin(), preferred);
    log->info("[Load balancing] Strategy={}, PreferredEngine={}, EngineQueue={}", settings.balance_strategy,
              preferred, websearch_repr(engines));
  }
  // A named engine is never merged with others, even when its fallbacks are used; the first engine
  // with hits ends that search.
  const bool merge = settings.aggregate_results && list.auto_mode;
  // The floor of 1 comes before the cast, where a negative setting would turn into a huge unsigned
  // limit.
  const std::size_t merge_limit =
      static_cast<std::size_t>(std::max<std::int64_t>(settings.max_engines_per_query, 1));

  std::vector<std::string> tried;
  std::vector<std::string> used;
  std::vector<SearchResult> merged;
  bool any_answered = false;
  for (const auto& name : engines) {
    // An engine in cooldown is left out of `tried`, so a queue of nothing else ends at the last
    // failure below, which lists no engines.
    if (!health.is_available(name)) {
      log->info("[Load balancing] {} in cooldown period, skip", name);
      continue;
    }
    tried.push_back(name);
    EngineOutcome outcome;
    std::string error;
    try {
      outcome = co_await call_engine(name, query, num, settings);
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Updated before either `continue`, so that an engine which answered without hits still counts
    // as reached when the final message is chosen.
    any_answered = any_answered || outcome.answered;
    if (!error.empty()) {
      health.record_failure(name, outcome.error_status);
      log->warn("{} search error: {}", name, error);
      continue;
    }
    if (outcome.results.empty()) {
      // A page without hits is a failure to the tracker too; the status passed along is what sets
      // it apart from an HTTP error.
      health.record_failure(name, outcome.error_status);
      log->warn("{} search returned no results, trying the next engine", name);
      continue;
    }
    health.record_success(name);
    log->info("{} search succeeded: {} results", name, outcome.results.size());
    if (!merge) {
      SkillResult r;
      r.output = format_results(query, outcome.results, name);
      Json data = Json::object();
      data["query"] = query;
      data["results"] = Json::array();
      for (const auto& hit : outcome.results) data["results"].push_back(hit.to_json());
      // A single name here, but an array in the aggregated result below, so readers of this field
      // must accept both.
      data["engine"] = name;
      r.data = std::move(data);
      r.message = "Found " + std::to_string(outcome.results.size()) + " results via " + name;
      co_return r;
    }
    merged.insert(merged.end(), outcome.results.begin(), outcome.results.end());
    used.push_back(name);
    // Engines that gave hits are counted, not those tried: with a limit of 2 and a first engine
    // that fails, the second and third can still supply the hits.
    if (used.size() >= merge_limit) break;
  }

  if (merge && !merged.empty()) {
    std::vector<SearchResult> results = deduplicate_results(merged);
    // The cut comes after duplicates are gone, as cutting first could leave fewer hits than asked
    // for. Hits stand in engine order, so with `num` 10 and 8 plus 7 distinct hits, all 8 of the
    // first engine stay and 2 of the second.
    if (results.size() > static_cast<std::size_t>(num)) results.resize(static_cast<std::size_t>(num));
    SkillResult r;
    r.output = format_results(query, results, "Aggregate(" + websearch_join(used) + ")");
    Json data = Json::object();
    data["query"] = query;
    data["results"] = Json::array();
    for (const auto& hit : results) data["results"].push_back(hit.to_json());
    Json engines_used = Json::array();
    for (const auto& e : used) engines_used.push_back(e);
    data["engine"] = std::move(engines_used);
    r.data = std::move(data);
    r.message = "Found " + std::to_string(results.size()) + " results via " + websearch_join(used) + " (aggregated)";
    co_return r;
  }
  // No engine could be reached: that is not a question of keywords.
  if (!tried.empty() && !any_answered)
    co_return SkillResult::failure(build_error_suggestion("network") + "\n\nEngines tried: " + websearch_join(tried));
  // At least one engine answered, if just with an error status, but none gave usable hits.
  if (!tried.empty())
    co_return SkillResult::failure(build_error_suggestion("no_results") + "\n\nEngines tried: " + websearch_join(tried));
  // Nothing was tried, which means that each engine in the queue was in cooldown.
  co_return SkillResult::failure(build_error_suggestion("network"));
}

}  // namespace corvane::browser
