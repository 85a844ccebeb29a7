#pragma once
// The `web-search` tool: scrapes the HTML result pages of DuckDuckGo, Bing,
// Google and Baidu (no API keys), spreads searches over them by the configured
// load-balancing strategy, skips engines in cooldown, falls back to the next
// engine when one returns nothing and can merge several engines' results.

#include <string>
#include <vector>

#include "browser/search/result_pages.hpp"
#include "browser/search/search_env.hpp"
#include "tools/skill.hpp"

namespace corvane::browser {

class WebSearchSkill : public tools::Skill {
 public:
  // "duckduckgo", "bing", "google", "baidu", in this order.
  static const std::vector<std::string>& DEFAULT_ENGINES();
  // Names that have a scraper.
  static bool is_engine(const std::string& name);

  explicit WebSearchSkill(SearchEnv env = SearchEnv());

  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

  struct EngineList {
    std::vector<std::string> engines;
    bool auto_mode = false;  // only then is a preferred engine chosen and merging possible
  };
  core::SearchConfig get_search_config() const { return env_.read_settings(); }
  EngineList build_engine_list(const std::string& engine, const core::SearchConfig& settings) const;

  // One engine's hits, with the HTTP status of its request's failure (0: none).
  struct EngineOutcome {
    std::vector<SearchResult> results;
    int error_status = 0;
    bool answered = false;  // the engine's server answered, whatever it said
  };
  // Runs the scraper of `name`; no hits for a name that is not an engine.
  platform::Task<EngineOutcome> call_engine(std::string name, std::string query, int num,
                                            core::SearchConfig settings);

  static std::vector<SearchResult> deduplicate_results(const std::vector<SearchResult>& results);
  // `engine_label` empty: no engine shown.
  static std::string format_results(const std::string& query, const std::vector<SearchResult>& results,
                                    const std::string& engine_label);

 private:
  // Fetches one result page; the body is empty when there is none.
  struct Page {
    std::string body;
    std::string charset;
    int error_status = 0;
    bool answered = false;
  };
  platform::Task<Page> fetch_page(GuardedRequest request);

  SearchEnv env_;
};

}  // namespace corvane::browser
