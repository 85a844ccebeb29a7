/*
 * Answers a paper search from one academic source at a time. A call is checked for network
 * permission, its arguments are normalised, and build_source_list turns the requested source and
 * the settings into an ordered queue. In auto mode with more than one source, the health tracker
 * picks which goes first. The queue is then walked: sources in cooldown are skipped, call_source
 * fetches and parses, and the first non-empty answer is returned as text and as data. The outcome
 * of each attempt is recorded in the tracker and so influences later calls.
 */
#include "browser/search/academic_search_skill.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <exception>

#include "browser/search/result_pages.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;
using tools::SkillResult;

namespace {

bool academic_contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::string academic_repr(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  return platform::json::repr(list);
}

// Gives a result count from 1 to 20: 50 becomes 20, 0 becomes 1, and a missing value gives 10. A
// string such as "5" is not a number here and gives 10 too. The clamp runs on the 64-bit value,
// before the narrowing to int.
int academic_clamp_num(const Json& params) {
  long long n = 10;
  auto it = params.find("num");
  if (it != params.end() && it->is_number()) n = it->get<long long>();
  return static_cast<int>(std::clamp<long long>(n, 1, 20));
}

}  // namespace

// The list is built once and shared by reference. It is also the full set of names is_source
// accepts, so a new source needs both an entry here and a branch in call_source, whose last branch
// would otherwise send it to Semantic Scholar.
const std::vector<std::string>& AcademicSearchSkill::DEFAULT_SOURCES() {
  static const std::vector<std::string> sources{"scholar", "arxiv", "semantic_scholar"};
  return sources;
}

bool AcademicSearchSkill::is_source(const std::string& name) { return academic_contains(DEFAULT_SOURCES(), name); }

AcademicSearchSkill::AcademicSearchSkill(SearchEnv env) : env_(std::move(env)) {
  name = "academic-search";
  category = "search";
  description =
      "[Academic literature search] Searches academic papers and research literature. Supports several academic "
      "sources: Google Scholar, arXiv, Semantic Scholar. Multi-source load balancing: sources are chosen in turn "
      "automatically so no single source rate-limits the searches; when a named source fails, the others are "
      "tried automatically. Suited to: finding papers, citation information, academic research, technical "
      "preprints. Results include the paper title, authors, summary, publication year, citation count and PDF "
      "link.";
  parameters = {
      tools::SkillParameter("query", "string", "Search keywords (English keywords find more results)", true),
      tools::SkillParameter("num", "integer", "Number of results (default 10, at most 20)", false, Json(10)),
      tools::SkillParameter("source", "string",
                            "Academic search source (default auto, load balancing): auto=chosen automatically by "
                            "load balancing, scholar=Google Scholar, arxiv=arXiv preprints, "
                            "semantic_scholar=Semantic Scholar",
                            false, Json("auto"),
                            std::vector<std::string>{"auto", "scholar", "arxiv", "semantic_scholar"}),
  };
}

// Builds the queue that execute walks. Only the literal "auto" sets auto_mode, so the fallbacks
// for an unknown or disabled name keep the default order and are not load balanced.
AcademicSearchSkill::SourceList AcademicSearchSkill::build_source_list(const std::string& source,
                                                                      const core::SearchConfig& s) const {
  const auto& disabled = s.disabled_academic_sources;
  auto defaults_without_disabled = [&] {
    std::vector<std::string> out;
    for (const auto& e : DEFAULT_SOURCES())
      if (!academic_contains(disabled, e)) out.push_back(e);
    return out;
  };
  SourceList list;
  if (source == "auto") {
    list.auto_mode = true;
    // A configured order replaces the default one rather than extending it. Unknown, disabled and
    // repeated names are dropped: arxiv, arxiv, foo becomes just arxiv when arxiv is enabled.
    const auto& order = s.academic_source_order.empty() ? DEFAULT_SOURCES() : s.academic_source_order;
    for (const auto& e : order)
      if (is_source(e) && !academic_contains(disabled, e) && !academic_contains(list.sources, e))
        list.sources.push_back(e);
  } else if (!is_source(source)) {
    env_.log()->warn("Unknown academic search source: {}, falling back to auto mode", source);
    list.sources = defaults_without_disabled();
  } else if (academic_contains(disabled, source)) {
    env_.log()->warn("Academic search source {} is disabled, falling back to the other sources", source);
    list.sources = defaults_without_disabled();
  } else {
    list.sources.push_back(source);
    // With fallback on and nothing disabled, arxiv gives arxiv, scholar, semantic_scholar; with it
    // off, the named source is the only one tried.
    if (s.fallback_on_failure)
      for (const auto& e : defaults_without_disabled())
        if (e != source) list.sources.push_back(e);
  }
  // Keeps the queue from being empty: when the filters leave nothing, the full default list is
  // used, disabled sources included.
  if (list.sources.empty()) list.sources = DEFAULT_SOURCES();
  return list;
}

// Asks one source and parses its answer. The arguments are taken by value because the coroutine
// suspends on the request and needs its own copies afterwards. A timeout, a failed request, an
// empty body and a parse error all end in an empty result list; error_status carries what the
// request reported and stays 0 on a timeout.
platform::Task<AcademicSearchSkill::SourceOutcome> AcademicSearchSkill::call_source(std::string name,
                                                                                   std::string query, int num,
                                                                                   core::SearchConfig s) {
  SourceOutcome out;
  if (!is_source(name)) co_return out;
  auto log = env_.log();
  GuardedRequest req;
  std::chrono::seconds wait{45};
  const char* label = "";
  if (name == "scholar") {
    label = "Google Scholar search failed";
    req.url = base_address(s.scholar_url) + "/scholar";
    req.params = {{"q", query}, {"num", std::to_string(num)}, {"hl", "zh-CN"}};
    req.headers = GOOGLE_HEADERS();
    // Changes this request's own copy of the headers. The entry is overwritten only if it is
    // present under this exact name; none is added.
    for (auto& [key, value] : req.headers)
      if (key == "Accept-Language") value = "en-US,en;q=0.9";
    req.timeout = 15;
    wait = std::chrono::seconds(30);
  } else if (name == "arxiv") {
    label = "arXiv search failed";
    req.url = base_address(s.arxiv_url) + "/api/query";
    req.params = {{"search_query", "all:" + query},
                  {"start", "0"},
                  {"max_results", std::to_string(num)},
                  {"sortBy", "relevance"},
                  {"sortOrder", "descending"}};
    req.headers = {{"Accept", "application/xml"}};
    req.timeout = 20;
  } else {
    label = "Semantic Scholar search failed";
    req.url = base_address(s.semantic_scholar_url) + "/graph/v1/paper/search";
    req.params = {{"query", query},
                  {"limit", std::to_string(num)},
                  {"fields", "title,authors,year,abstract,url,venue,citationCount,openAccessPdf,externalIds"}};
    req.headers = {{"Accept", "application/json"}};
    req.timeout = 20;
  }
  auto done = co_await platform::with_timeout(safe_request(std::move(req), log), env_.wait(wait));
  if (!done) {
    log->warn("{}: timed out", label);
    co_return out;
  }
  out.error_status = done->error_status;
  if (!done->ok()) co_return out;
  const platform::HttpResponse& resp = *done->response;
  if (resp.body.empty()) co_return out;
  std::string error;
  try {
    if (name == "scholar")
      out.results = parse_scholar_page(resp.body, num, charset_of(resp.header("Content-Type").value_or("")));
    else if (name == "arxiv")
      out.results = parse_arxiv_feed(resp.body, num, &error);
    else
      out.results = parse_semantic_scholar(resp.body, num, &error);
  } catch (const std::exception& e) {
    error = e.what();
    out.results.clear();
  }
  if (!error.empty()) log->warn("{}: {}", label, error);
  co_return out;
}

std::string AcademicSearchSkill::format_academic_results(const std::string& query,
                                                         const std::vector<AcademicResult>& results,
                                                         const std::string& source) {
  std::vector<std::string> lines;
  std::string head = "Academic search keywords: " + query;
  if (!source.empty()) head += " (Search source: " + source + ")";
  lines.push_back(head);
  lines.push_back("Found " + std::to_string(results.size()) + " academic results:");
  lines.push_back("");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    lines.push_back(std::to_string(i + 1) + ". " + (r.title.empty() ? std::string("No title") : r.title));
    if (!r.authors.empty()) lines.push_back("   Authors: " + r.authors);
    if (!r.year.empty()) lines.push_back("   Year: " + r.year);
    if (!r.venue.empty()) lines.push_back("   Published in: " + r.venue);
    // A known count of 0 is still printed; only null and an empty string leave the line out. A
    // string is taken as it is, since dump would put quotes around it.
    if (!r.citations.is_null() && !(r.citations.is_string() && r.citations.get<std::string>().empty()))
      lines.push_back("   Citations: " +
                      (r.citations.is_string() ? r.citations.get<std::string>() : r.citations.dump()));
    if (!r.url.empty()) lines.push_back("   URL: " + r.url);
    if (!r.pdf_url.empty()) lines.push_back("   PDF: " + r.pdf_url);
    if (!r.snippet.empty()) lines.push_back("   Summary: " + r.snippet);
    lines.push_back("");
  }
  return text::join(lines, "\n");
}

platform::Task<SkillResult> AcademicSearchSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("network"))
    co_return SkillResult::failure(
        "[Permission] Current Agent has no network permission, cannot search academic sources");
  auto log = env_.log();
  std::string query;
  if (auto it = params.find("query"); it != params.end() && it->is_string()) query = it->get<std::string>();
  int num = academic_clamp_num(params);
  std::string source = "auto";
  // Trimmed and lowercased before matching, so " ArXiv " selects arxiv. A blank value becomes auto
  // below, not an unknown name, and is therefore load balanced.
  if (auto it = params.find("source"); it != params.end() && it->is_string())
    source = text::ascii_lower(text::strip(it->get<std::string>()));
  if (source.empty()) source = "auto";

  core::SearchConfig settings = get_search_config();
  SourceList list = build_source_list(source, settings);
  EngineHealthTracker& health = env_.health();
  std::vector<std::string> sources = list.sources;
  if (list.auto_mode && sources.size() > 1) {
    // The chosen source moves to the front and the others keep their order: scholar, arxiv,
    // semantic_scholar with arxiv picked becomes arxiv, scholar, semantic_scholar. If all of them
    // are cooling down, pick_engine ends the shortest cooldown, which leaves the loop below one to
    // try.
    std::string preferred = health.pick_engine(sources, settings.balance_strategy, "academic");
    sources.erase(std::find(sources.begin(), sources.end(), preferred));
    sources.insert(sources.begin(), preferred);
    log->info("[Load balancing] Academic search strategy={}, preferred source={}, source queue={}",
              settings.balance_strategy, preferred, academic_repr(sources));
  }

  std::vector<std::string> tried;
  for (const auto& name : sources) {
    // Health chose only the first place, so each source is checked again here. A skipped one is
    // not listed in `tried` and gets no failure recorded.
    if (!health.is_available(name)) {
      log->info("[Load balancing] Academic search source {} in cooldown period, skip", name);
      continue;
    }
    tried.push_back(name);
    // Declared outside the try so that the failure branches can read its status. After an
    // exception that is still 0, which the tracker treats as an ordinary failure rather than a
    // rate limit.
    SourceOutcome outcome;
    std::string error;
    try {
      outcome = co_await call_source(name, query, num, settings);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      health.record_failure(name, outcome.error_status);
      log->warn("{} academic search error: {}", name, error);
      continue;
    }
    // No results count as a failure even when the source answered normally, so three such searches
    // in a row put it in a 180 second cooldown.
    if (outcome.results.empty()) {
      health.record_failure(name, outcome.error_status);
      log->warn("{} academic search returned no results", name);
      continue;
    }
    health.record_success(name);
    log->info("{} academic search succeeded: {} results", name, outcome.results.size());
    SkillResult r;
    r.output = format_academic_results(query, outcome.results, name);
    Json data = Json::object();
    data["query"] = query;
    data["results"] = Json::array();
    for (const auto& hit : outcome.results) data["results"].push_back(hit.to_json());
    data["source"] = name;
    r.data = std::move(data);
    r.message = "Found " + std::to_string(outcome.results.size()) + " academic results via " + name;
    co_return r;
  }
  // Reached when each source in the queue failed, came back empty or was skipped.
  co_return SkillResult::failure(build_error_suggestion("academic_no_results") +
                                 "\n\nSources tried: " + text::join(tried, ", "));
}

}  // namespace corvane::browser
