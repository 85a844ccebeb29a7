/*
 * Fetches a company's yearly income, balance or cash flow figures in one request and reshapes the
 * JSON answer into a table. The kind picks a constant list of pairs, and that one list serves
 * three ends: it names the series to ask for, filters the results that come back, and sets the
 * order and labels of the rows. yearly_statement does the network part and hands the parsed body
 * to table_from_answer, which needs no network and can be called alone. Having no data gives an
 * empty optional, while a failed request or an answer of the wrong shape throws.
 */
#include "browser/finance/yahoo_statements.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "platform/http_server_util.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace {

using YahooSeries = std::vector<std::pair<const char*, const char*>>;

// Start of the asked period: far enough back for every yearly report the
// service keeps.
constexpr const char* kYahooSeriesStart = "493590046";

// In each pair the first text is the service's key and the second the row label. The label is also
// the map key while values are collected, so two pairs of one list must not share a label: their
// values would land in one row, which would then be written twice. The order here is the row order
// of the table.
const YahooSeries& yahoo_income_series() {
  static const YahooSeries s{
      {"TotalRevenue", "Total Revenue"},
      {"CostOfRevenue", "Cost Of Revenue"},
      {"GrossProfit", "Gross Profit"},
      {"OperatingExpense", "Operating Expense"},
      {"ResearchAndDevelopment", "Research And Development"},
      {"SellingGeneralAndAdministration", "Selling General And Administration"},
      {"OperatingIncome", "Operating Income"},
      {"NetInterestIncome", "Net Interest Income"},
      {"InterestExpense", "Interest Expense"},
      {"PretaxIncome", "Income Before Tax"},
      {"TaxProvision", "Income Tax Expense"},
      {"NetIncomeFromContinuingOperationNetMinorityInterest",
       "Net Income From Continuing Operation Net Minority Interest"},
      {"NetIncome", "Net Income"},
      {"BasicEPS", "Basic EPS"},
      {"DilutedEPS", "Diluted EPS"},
      {"EBIT", "EBIT"},
      {"EBITDA", "EBITDA"},
      {"NormalizedEBITDA", "Normalized EBITDA"},
      {"ReconciledCostOfRevenue", "Reconciled Cost Of Revenue"},
      {"ReconciledDepreciation", "Reconciled Depreciation"},
      {"TaxRateForCalcs", "Tax Rate For Calcs"},
      {"TaxEffectOfUnusualItems", "Tax Effect Of Unusual Items"},
  };
  // The list is a function static, built on the first call, so the reference stays good for the
  // rest of the program.
  return s;
}

// Key and label often differ, as with "StockholdersEquity" and "Total Stockholder Equity". A
// changed key alters what is requested, a changed label alters the row name that readers of the
// table look up.
const YahooSeries& yahoo_balance_series() {
  static const YahooSeries s{
      {"TotalAssets", "Total Assets"},
      {"CurrentAssets", "Total Current Assets"},
      {"CashAndCashEquivalents", "Cash And Cash Equivalents"},
      {"OtherShortTermInvestments", "Short Term Investments"},
      {"Receivables", "Net Receivables"},
      {"Inventory", "Inventory"},
      {"NetPPE", "Property Plant Equipment"},
      {"Goodwill", "Goodwill"},
      {"TotalNonCurrentAssets", "Total Non Current Assets"},
      {"TotalLiabilitiesNetMinorityInterest", "Total Liabilities Net Minority Interest"},
      {"CurrentLiabilities", "Total Current Liabilities"},
      {"LongTermDebt", "Long Term Debt"},
      {"TotalNonCurrentLiabilitiesNetMinorityInterest", "Total Non Current Liabilities Net Minority Interest"},
      {"StockholdersEquity", "Total Stockholder Equity"},
      {"CommonStock", "Common Stock"},
      {"RetainedEarnings", "Retained Earnings"},
      {"CommonStockEquity", "Common Stock Equity"},
      {"NetDebt", "Net Debt"},
  };
  return s;
}

// The row "Net Income_c" is spelled differently from "Net Income" in the income list, so a lookup
// by name must use this exact text.
const YahooSeries& yahoo_cashflow_series() {
  static const YahooSeries s{
      {"OperatingCashFlow", "Operating Cash Flow"},
      {"NetIncomeFromContinuingOperations", "Net Income_c"},
      {"DepreciationAndAmortization", "Depreciation And Amortization"},
      {"ChangeInReceivables", "Change In Account Receivables"},
      {"ChangeInInventory", "Change In Inventory"},
      {"ChangeInPayable", "Change In Liabilities"},
      {"InvestingCashFlow", "Investing Cash Flow"},
      {"CapitalExpenditure", "Capital Expenditure"},
      {"FinancingCashFlow", "Financing Cash Flow"},
      {"CashDividendsPaid", "Dividends Paid"},
      {"RepurchaseOfCapitalStock", "Repurchase Of Stock"},
      {"IssuanceOfCapitalStock", "Issuance Of Stock"},
      {"EndCashPosition", "End Cash Position"},
      {"FreeCashFlow", "Free Cash Flow"},
  };
  return s;
}

// A reported value: {"raw": n, "fmt": "..."} or a bare number.
std::optional<double> yahoo_reported(const Json& entry) {
  // A null or scalar array element has no fields, so it counts as no value and the caller skips
  // it.
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("reportedValue");
  if (it == entry.end()) return std::nullopt;
  // Both 5 and {"raw": 5, "fmt": "5.00"} give 5.0; the formatted text is not parsed.
  if (it->is_number()) return it->get<double>();
  if (it->is_object())
    if (auto raw = it->find("raw"); raw != it->end() && raw->is_number()) return raw->get<double>();
  // Text or a null "raw" ends here as a missing value, not as zero, so a gap stays distinguishable
  // from a reported 0.
  return std::nullopt;
}

// "YYYY-MM-DD" -> column; nothing for any other text.
std::optional<StatementTable::Column> yahoo_period(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("asOfDate");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const std::string date = it->get<std::string>();
  StatementTable::Column col;
  // The text is kept as received because table_from_answer uses it as the key that joins values to
  // columns.
  col.text = date;
  char tail = 0;
  // The %c catches anything after the day. "2023-09-30" converts three fields and passes;
  // "2023-9-30x" also has ten characters but converts four and is refused.
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &col.year, &col.month, &col.day, &tail) != 3)
    return std::nullopt;
  // A year above zero also makes is_date() true for each column returned here.
  if (col.year <= 0 || col.month < 1 || col.month > 12 || col.day < 1 || col.day > 31) return std::nullopt;
  return col;
}

// The series name of one result ("annualTotalRevenue"): its meta.type[0].
std::string yahoo_series_type(const Json& result) {
  // Any unexpected shape gives an empty name, which the "annual" prefix test in table_from_answer
  // then drops.
  if (!result.is_object()) return {};
  auto meta = result.find("meta");
  if (meta == result.end() || !meta->is_object()) return {};
  auto type = meta->find("type");
  if (type == meta->end()) return {};
  if (type->is_string()) return type->get<std::string>();
  // Emptiness is tested before indexing, since element 0 of an empty constant array may not be
  // read.
  if (type->is_array() && !type->empty() && (*type)[0].is_string()) return (*type)[0].get<std::string>();
  return {};
}

}  // namespace

const std::vector<std::pair<const char*, const char*>>& YahooTimeseriesStatements::series_of(const std::string& kind) {
  // An unknown kind needs a list that outlives the call, because a reference is returned. Its
  // emptiness is how yearly_statement recognises the kind as unknown.
  static const YahooSeries none;
  if (kind == "income") return yahoo_income_series();
  if (kind == "balance") return yahoo_balance_series();
  if (kind == "cashflow") return yahoo_cashflow_series();
  return none;
}

// Works in two passes: it first collects values in whatever order the results arrive, then writes
// rows in list order and columns by date.
std::optional<StatementTable> YahooTimeseriesStatements::table_from_answer(const Json& answer, const std::string& kind) {
  const YahooSeries& series = series_of(kind);
  if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
  auto ts = answer.find("timeseries");
  if (ts == answer.end() || !ts->is_object()) throw std::runtime_error("the answer has no timeseries");
  auto results = ts->find("result");
  // An empty result list alone is not a failure; a non-null "error" beside it decides between
  // throwing and returning nothing.
  if (results == ts->end() || !results->is_array() || results->empty()) {
    auto err = ts->find("error");
    if (err != ts->end() && !err->is_null()) {
      std::string what = err->is_object() && err->contains("description") && (*err)["description"].is_string()
                             ? (*err)["description"].get<std::string>()
                             : platform::json::dumps_compact(*err);
      throw std::runtime_error("service error: " + what);
    }
    return std::nullopt;
  }

  // line item -> period text -> value; periods by text, with their dates.
  std::map<std::string, std::map<std::string, double>> values;
  // Holds the union of the dates of all accepted series, so a year that only one line item reports
  // still gets a column.
  std::map<std::string, StatementTable::Column> periods;
  for (const auto& result : *results) {
    const std::string type = yahoo_series_type(result);
    if (!type.starts_with("annual")) continue;
    // Six is the length of "annual": "annualNetIncome" becomes "NetIncome", the form the list
    // holds.
    const std::string key = type.substr(6);
    auto row = std::find_if(series.begin(), series.end(), [&](const auto& s) { return key == s.first; });
    if (row == series.end()) continue;
    // The figures sit beside "meta" under the full series name, prefix included.
    auto entries = result.find(type);
    if (entries == result.end() || !entries->is_array()) continue;
    for (const auto& entry : *entries) {
      auto col = yahoo_period(entry);
      auto value = yahoo_reported(entry);
      // A period is noted only together with a value, so no column of the table is empty from top
      // to bottom.
      if (!col || !value) continue;
      // If a series repeats a period, the later value wins.
      values[row->second][col->text] = *value;
      periods.emplace(col->text, *col);
    }
  }
  if (values.empty()) return std::nullopt;

  StatementTable table;
  // Newest period first (the texts are ISO dates, so they sort by time).
  for (auto it = periods.rbegin(); it != periods.rend(); ++it) table.columns.push_back(it->second);
  // Walking the list instead of the map gives statement order; the map would sort the labels
  // alphabetically. Items without any value get no row.
  for (const auto& [key, item] : series) {
    auto found = values.find(item);
    if (found == values.end()) continue;
    table.items.push_back(item);
    std::vector<std::optional<double>> row;
    // One cell is pushed for each column to keep rows aligned. With columns 2023-12-31 and
    // 2022-12-31, an item reported only for 2022 gives {nullopt, value}.
    for (const auto& col : table.columns) {
      auto v = found->second.find(col.text);
      row.push_back(v == found->second.end() ? std::nullopt : std::optional<double>(v->second));
    }
    table.values.push_back(std::move(row));
  }
  return table;
}

platform::Task<std::optional<StatementTable>> YahooTimeseriesStatements::yearly_statement(std::string symbol,
                                                                                         std::string kind) {
  const YahooSeries& series = series_of(kind);
  // An unknown kind ends here, before settings are read or anything is sent.
  if (series.empty()) co_return std::nullopt;
  core::SearchConfig settings = env_.read_settings();
  std::string types;
  // Only the first name goes without a comma: "annualTotalRevenue,annualCostOfRevenue,...".
  for (const auto& [key, item] : series) types += (types.empty() ? "annual" : ",annual") + std::string(key);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  GuardedRequest req;
  // The symbol becomes one path segment, so its special characters are encoded: "^GSPC" is sent as
  // "%5EGSPC".
  req.url = base_address(settings.yahoo_finance_url) + "/ws/fundamentals-timeseries/v1/finance/timeseries/" +
            platform::http::percent_encode(symbol, "_.-~");
  req.params = {{"symbol", symbol}, {"type", types}, {"period1", kYahooSeriesStart}, {"period2", std::to_string(now)}};
  req.headers = {{"User-Agent", kBrowserUserAgent}};
  req.timeout = 15;
  // The symbol is the model's: the request goes through the outbound guard.
  req.guard = env_.guard_policy(settings);
  GuardedResponse done = co_await safe_request(std::move(req), env_.logger ? env_.logger : env_.log());
  if (!done.ok()) throw std::runtime_error(done.error.empty() ? "the request failed" : done.error);
  auto body = platform::json::parse(done.response->body);
  if (!body) throw std::runtime_error("the answer is not JSON");
  // The kind must be the one the request was built from, or the filter would drop the series that
  // were asked for.
  co_return table_from_answer(*body, kind);
}

}  // namespace corvane::browser
