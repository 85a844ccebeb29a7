#pragma once
// Yearly statements of the `yahoo-finance` tool from Yahoo Finance's
// fundamentals time-series service, on the same configured host as the
// quotes (`search.yahoo_finance_url`). One request a statement asks for the
// yearly series of its line items; the answer becomes a table of line items
// (English names) by period end, newest first.

#include <optional>
#include <string>

#include "browser/finance/yahoo_finance_skill.hpp"
#include "browser/search/search_env.hpp"

namespace corvane::browser {

class YahooTimeseriesStatements final : public StatementsProvider {
 public:
  explicit YahooTimeseriesStatements(SearchEnv env = SearchEnv()) : env_(std::move(env)) {}
  std::string name() const override { return "fundamentals time series"; }
  platform::Task<std::optional<StatementTable>> yearly_statement(std::string symbol, std::string kind) override;

  // The series the service is asked for, "annual" + key, and the line item
  // each becomes, in the order of the statement; empty for an unknown kind.
  static const std::vector<std::pair<const char*, const char*>>& series_of(const std::string& kind);
  // The table of one answer of the service; nothing when it holds no value.
  // Throws when the answer is no time-series answer.
  static std::optional<StatementTable> table_from_answer(const Json& answer, const std::string& kind);

 private:
  SearchEnv env_;
};

}  // namespace corvane::browser
