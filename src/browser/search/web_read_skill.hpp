#pragma once
// The page and URL readers a model uses after a search: `web-read` returns a
// page's title, readable text and links; `url-read` makes one raw request
// (an API call) and returns status, headers and body. Addresses of this
// machine are refused unless the administrator allowed them, so a model
// cannot reach the local API from the server's own side.

#include "browser/search/search_env.hpp"
#include "tools/skill.hpp"

namespace corvane::browser {

class WebReadSkill : public tools::Skill {
 public:
  explicit WebReadSkill(SearchEnv env = SearchEnv());
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

 private:
  SearchEnv env_;
};

class URLReadSkill : public tools::Skill {
 public:
  explicit URLReadSkill(SearchEnv env = SearchEnv());
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

 private:
  SearchEnv env_;
};

// The failure text of a read whose request failed: the HTTP status when the
// server answered with one, the refusal of a local address, else the
// network advice.
std::string read_failure_text(const GuardedResponse& response);
// What a reading tool adds to its result when the body reached the download limit.
std::string read_cut_note(const core::SearchConfig& settings);

}  // namespace corvane::browser
