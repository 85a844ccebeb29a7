#pragma once
// `yahoo-finance`: quotes of any market with up to 30 daily bars from the
// Yahoo Finance chart service (its address is a search setting), and yearly
// statements through a statements provider (by default the fundamentals
// time-series service on the same host, browser/finance/yahoo_statements.hpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/search/search_env.hpp"
#include "tools/skill.hpp"

namespace corvane::browser {

// A company's yearly statement: rows are line items (English names), columns
// period ends; a missing value is nullopt or NaN.
struct StatementTable {
  struct Column {
    std::string text;                // as the source names the column
    int year = 0, month = 0, day = 0;  // set when the column is a date
    bool is_date() const { return year > 0; }
  };
  std::vector<std::string> items;
  std::vector<Column> columns;
  std::vector<std::vector<std::optional<double>>> values;  // [item][column]
};

// Where yearly statements come from.
class StatementsProvider {
 public:
  virtual ~StatementsProvider() = default;
  virtual std::string name() const = 0;
  // kind: "income", "balance" or "cashflow". Nothing when there is none;
  // throws on failure.
  virtual platform::Task<std::optional<StatementTable>> yearly_statement(std::string symbol, std::string kind) = 0;
};

class YahooFinanceSkill : public tools::Skill {
 public:
  // `statements` null: the fundamentals time-series service over `env`.
  explicit YahooFinanceSkill(SearchEnv env = SearchEnv(), std::shared_ptr<StatementsProvider> statements = nullptr);
  platform::Task<tools::SkillResult> execute(Json params, tools::SkillCall call) override;

  platform::Task<std::optional<Json>> get_stock_quote(std::string symbol);
  platform::Task<std::optional<Json>> get_stock_history(std::string symbol, std::string range);
  platform::Task<std::optional<Json>> get_financial_report(std::string symbol, std::string report_type);
  static std::string format_yahoo_quote(const Json& quote);
  std::string format_financial_report(const Json& report, const std::string& report_type) const;

 private:
  std::shared_ptr<spdlog::logger> log() const;
  platform::Task<std::optional<Json>> chart(const std::string& symbol, const std::string& range);
  SearchEnv env_;
  std::shared_ptr<StatementsProvider> statements_;
};

}  // namespace corvane::browser
