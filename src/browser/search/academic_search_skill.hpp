#pragma once
// The `academic-search` tool: papers from Google Scholar (result page),
// arXiv (Atom feed) and Semantic Scholar (Graph API), spread over the sources
// by the configured load-balancing strategy, with cooldowns and fallback to
// the next source. Sources are never merged.

#include <string>
#include <vector>

#include "browser/search/academic_sources.hpp"
#include "browser/search/search_env.hpp"
#include "tools/skill.hpp"

namespace corvane::browser {

class AcademicSearchSkill : public tools::Skill {
 public:
  // "scholar", "arxiv", "semantic_scholar", in this order.
  static const std::vector<std::string>& DEFAULT_SOURCES();
  static bool is_source(const std::string& name);

  explicit AcademicSearchSkill(SearchEnv env = SearchEnv());

  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

  struct SourceList {
    std::vector<std::string> sources;
    bool auto_mode = false;
  };
  core::SearchConfig get_search_config() const { return env_.read_settings(); }
  SourceList build_source_list(const std::string& source, const core::SearchConfig& settings) const;

  struct SourceOutcome {
    std::vector<AcademicResult> results;
    int error_status = 0;
  };
  platform::Task<SourceOutcome> call_source(std::string name, std::string query, int num,
                                            core::SearchConfig settings);

  static std::string format_academic_results(const std::string& query, const std::vector<AcademicResult>& results,
                                             const std::string& source);

 private:
  SearchEnv env_;
};

}  // namespace corvane::browser
