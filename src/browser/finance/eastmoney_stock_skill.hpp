#pragma once
// `eastmoney-stock`: real-time quotes of Shanghai, Shenzhen, Hong Kong and US
// shares and the latest four periods of four financial reports of mainland
// companies, from the East Money JSON services (addresses and tokens are
// search settings).

#include <optional>
#include <string>

#include "browser/search/search_env.hpp"
#include "tools/skill.hpp"

namespace corvane::browser {

struct EastMoneyCode {
  std::string code;
  std::string market;  // "sh", "sz" or "auto"
  std::string name;
};

class EastMoneyStockSkill : public tools::Skill {
 public:
  explicit EastMoneyStockSkill(SearchEnv env = SearchEnv());
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

  platform::Task<std::optional<EastMoneyCode>> search_stock_code(std::string keyword);
  platform::Task<std::optional<Json>> get_stock_quote(std::string code, std::string market);
  platform::Task<std::optional<Json>> get_financial_report(std::string code, std::string market,
                                                           std::string report_type);

  static std::string build_secid(const std::string& code, const std::string& market);
  static std::string fmt_large_number(const Json& value);
  static std::string format_quote(const Json& quote);
  static std::string format_financial_report(const Json& report, const std::string& report_type);

 private:
  std::shared_ptr<spdlog::logger> log() const;
  SearchEnv env_;
};

}  // namespace corvane::browser
