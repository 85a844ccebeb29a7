/*
 * Answers one stock query from Yahoo Finance, either as a quote with optional daily history or as
 * a yearly financial statement. Quotes and history are both cut from the same chart endpoint
 * through chart, while statements come from a replaceable StatementsProvider. execute chooses the
 * path, collects a JSON object, formats it as text and returns both. Missing data travels as an
 * empty optional and becomes a not-found message; a timeout travels as an exception and becomes a
 * failed query.
 */
#include "browser/finance/yahoo_finance_skill.hpp"

#include <spdlog/logger.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "browser/finance/finance_values.hpp"
#include "browser/finance/yahoo_statements.hpp"
#include "platform/async.hpp"
#include "platform/http_server_util.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;
using tools::SkillResult;

namespace {

// The chart wait applies to each request, so a quote with history may use it twice, once for the
// quote and once for the bars.
constexpr std::chrono::seconds kYfChartWait{30};
constexpr std::chrono::seconds kYfStatementsWait{45};
// Only the newest bars are kept, which holds down the size of the output for long ranges such as
// "max".
constexpr std::size_t kYfHistoryBars = 30;
constexpr std::size_t kYfStatementPeriods = 4;

// Null is treated like a missing parameter, because plain_value would turn it into the text
// "None". Numbers are accepted and read as text.
std::string yf_param(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return plain_value(*it);
}

// A currency without a sign here is returned as its own code and put straight before the amount,
// so 100 in "KRW" reads "KRW100".
std::string yf_currency_sign(const std::string& currency) {
  if (currency == "USD") return "$";
  if (currency == "HKD") return "HK$";
  if (currency == "CNY" || currency == "JPY") return "¥";
  if (currency == "EUR") return "€";
  if (currency == "GBP") return "£";
  return currency;
}

// Doubles as the check for a supported statement type: null means unsupported. "quote" is not
// listed, so execute must handle it first.
const char* yf_report_name(const std::string& type) {
  if (type == "income") return "Income statement (Income Statement)";
  if (type == "balance") return "Balance sheet (Balance Sheet)";
  if (type == "cashflow") return "Cash flow statement (Cash Flow Statement)";
  return nullptr;
}

// Labels are applied only when the text is formatted. The returned data keeps the provider's item
// names, so a change here does not affect readers of the data.
std::string yf_item_label(const std::string& item) {
  static const std::vector<std::pair<const char*, const char*>> labels{
      {"Total Revenue", "Total revenue"},
      {"Cost Of Revenue", "Cost of revenue"},
      {"Gross Profit", "Gross profit"},
      {"Operating Income", "Operating income"},
      {"Operating Expense", "Operating expense"},
      {"Net Income", "Net profit"},
      {"Net Income From Continuing Operation Net Minority Interest", "Net income from continuing operations"},
      {"EBIT", "EBIT"},
      {"EBITDA", "EBITDA"},
      {"Interest Expense", "Interest expense"},
      {"Income Before Tax", "Income before tax"},
      {"Income Tax Expense", "Income tax expense"},
      {"Selling General And Administration", "Selling, general and administrative expenses"},
      {"Research And Development", "Research and development"},
      {"Diluted EPS", "Diluted EPS"},
      {"Basic EPS", "Basic EPS"},
      {"Net Interest Income", "Net interest income"},
      {"Reconciled Cost Of Revenue", "Reconciled cost of revenue"},
      {"Reconciled Depreciation", "Reconciled depreciation"},
      {"Tax Rate For Calcs", "Tax rate for calculations"},
      {"Tax Effect Of Unusual Items", "Tax effect of unusual items"},
      {"Normalized EBITDA", "Normalized EBITDA"},
      {"Total Assets", "Total assets"},
      {"Total Current Assets", "Total current assets"},
      {"Cash And Cash Equivalents", "Cash and cash equivalents"},
      {"Cash", "Cash and cash equivalents"},
      {"Short Term Investments", "Short-term investments"},
      {"Net Receivables", "Net receivables"},
      {"Inventory", "Inventory"},
      {"Total Liabilities Net Minority Interest", "Total liabilities"},
      {"Total Current Liabilities", "Total current liabilities"},
      {"Long Term Debt", "Long-term debt"},
      {"Total Stockholder Equity", "Total shareholders' equity"},
      {"Common Stock", "Common stock"},
      {"Retained Earnings", "Retained earnings"},
      {"Good Will", "Goodwill"},
      {"Goodwill", "Goodwill"},
      {"Property Plant Equipment", "Property, plant and equipment"},
      {"Total Non Current Assets", "Total non-current assets"},
      {"Total Non Current Liabilities Net Minority Interest", "Total non-current liabilities"},
      {"Net Debt", "Net debt"},
      {"Common Stock Equity", "Common stock equity"},
      {"Operating Cash Flow", "Operating cash flow"},
      {"Investing Cash Flow", "Investing cash flow"},
      {"Financing Cash Flow", "Financing cash flow"},
      {"End Cash Position", "End cash position"},
      {"Capital Expenditure", "Capital expenditure"},
      {"Dividends Paid", "Dividends paid"},
      {"Depreciation And Amortization", "Depreciation and amortization"},
      {"Change In Liabilities", "Change in liabilities"},
      {"Change In Account Receivables", "Change in accounts receivable"},
      {"Change In Inventory", "Change in inventory"},
      {"Repurchase Of Stock", "Repurchase of stock"},
      {"Issuance Of Stock", "Issuance of stock"},
      {"Free Cash Flow", "Free cash flow"},
      {"Net Income_c", "Net profit (indirect method)"},
  };
  for (const auto& [k, v] : labels)
    if (item == k) return v;
  // Items without a label are shown under the provider's own name, so new statement lines still
  // appear.
  return item;
}

// A number of the chart (null, missing or non-numeric: nothing).
std::optional<double> yf_num(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A found value is stored as a double and a missing one as the integer 0, so plain_value shows
// "190.0" for the first and "0" for the second.
Json yf_meta_number(const Json& meta, const char* key) {
  if (auto n = yf_num(meta, key)) return Json(*n);
  return Json(0);
}

// Missing and null both give the fallback, and other types are turned into text, so the result is
// a text whatever the service sent.
std::string yf_text(const Json& obj, const char* key, const std::string& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return plain_value(*it);
}

// Returns a reference into its argument, or to a shared empty array when the list is missing. The
// argument must outlive the result, so do not pass a temporary.
const Json& yf_list(const Json& quote, const char* key) {
  static const Json empty = Json::array();
  if (!quote.is_object()) return empty;
  auto it = quote.find(key);
  return it != quote.end() && it->is_array() ? *it : empty;
}

// A missing, null or short list entry counts as 0, so one gap does not cost the whole bar.
double yf_bar_value(const Json& list, std::size_t i) {
  if (i >= list.size() || !list[i].is_number()) return 0;
  double v = list[i].get<double>();
  return v == 0 ? 0 : round2(v);
}

// The date is taken in the local time zone of the process. A missing or zero timestamp gives an
// empty text instead of the start of the epoch.
std::string yf_local_date(const Json& ts) {
  if (!ts.is_number()) return {};
  auto t = static_cast<std::time_t>(ts.get<double>());
  if (t == 0) return {};
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Text that already fills the width is returned uncut, so a long value widens its column and loses
// no digits.
std::string yf_pad_left(const std::string& s, std::size_t width) {
  std::size_t n = text::length(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string yf_pad_right(const std::string& s, std::size_t width) {
  std::size_t n = text::length(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Large amounts are put into words, as in 394328000000 giving "394.33 billion". Small ones such as
// a per-share 6.13 keep two decimals, and integers below a thousand keep their plain digits.
std::string yf_statement_value(const Json& value) {
  if (!value.is_number()) return plain_value(value);
  double v = value.get<double>();
  if (auto words = large_amount(v)) return *words;
  if (value.is_number_float()) return fixed2(v);
  return value.dump();
}

// Puts the shared suggestion for an unknown stock before the specific reason.
std::string yf_not_found(const std::string& second) {
  return build_error_suggestion("stock_not_found") + "\n\n" + second;
}

}  // namespace

YahooFinanceSkill::YahooFinanceSkill(SearchEnv env, std::shared_ptr<StatementsProvider> statements)
    : env_(std::move(env)), statements_(std::move(statements)) {
  // Builds the default provider from env_ and not from the parameter, which has already been moved
  // from. A caller can pass another provider to replace the source of the statements.
  if (!statements_) statements_ = std::make_shared<YahooTimeseriesStatements>(env_);
  name = "yahoo-finance";
  category = "finance";
  description =
      "[Yahoo Finance stock query] Queries real-time quotes, historical data and financial statements of stocks "
      "worldwide. Supports US stocks, Hong Kong stocks, A-shares and other markets worldwide. Real-time quotes "
      "return: stock name, current price, change percentage, volume, market value, 52-week range and more. "
      "Financial statements return: income statement (income), balance sheet (balance), cash flow statement "
      "(cashflow) and more. US stock code examples: AAPL, GOOGL, MSFT; Hong Kong stock code: 0700.HK; A-share "
      "code: 600519.SS";
  // Only the symbol is required. The range matters for quotes alone, and leaving it empty means no
  // history is fetched.
  parameters = {
      tools::SkillParameter("symbol", "string", "Stock code (e.g. AAPL, 0700.HK, 600519.SS)", true),
      tools::SkillParameter("range", "string",
                            "Historical quote range (optional): 1d=1 day, 5d=5 days, 1mo=1 month, 3mo=3 months, "
                            "6mo=6 months, 1y=1 year, ytd=from January 1st to today, max=all",
                            false, Json(""),
                            std::vector<std::string>{"", "1d", "5d", "1mo", "3mo", "6mo", "1y", "ytd", "max"}),
      tools::SkillParameter("report_type", "string",
                            "Query type: quote=real-time quotes (default), income=income statement, "
                            "balance=balance sheet, cashflow=cash flow statement",
                            false, Json("quote"), std::vector<std::string>{"quote", "income", "balance", "cashflow"}),
  };
}

// Prefers the logger of the environment and otherwise uses the shared finance logger.
std::shared_ptr<spdlog::logger> YahooFinanceSkill::log() const {
  return env_.logger ? env_.logger : platform::get_logger("corvane.skills.finance");
}

// The first chart result, or nothing. A wait that runs out throws.
platform::Task<std::optional<Json>> YahooFinanceSkill::chart(const std::string& symbol, const std::string& range) {
  core::SearchConfig settings = env_.read_settings();
  // The symbol becomes part of the path and not a query parameter, so it has to be encoded here by
  // hand.
  std::string encoded = platform::http::percent_encode(symbol, "_.-~");
  // Blanks are written as plus signs: "BRK B" is first "BRK%20B" and then "BRK+B". Each pass
  // removes one "%20" and adds none, so the loop ends.
  for (auto p = encoded.find("%20"); p != std::string::npos; p = encoded.find("%20")) encoded.replace(p, 3, "+");
  GuardedRequest req;
  req.url = base_address(settings.yahoo_finance_url) + "/v8/finance/chart/" + encoded;
  req.params = {{"interval", "1d"}, {"range", range}, {"includePrePost", "false"}};
  req.headers = {{"User-Agent", kBrowserUserAgent}};
  req.timeout = 15;
  auto done = co_await platform::with_timeout(safe_request(std::move(req), log()), env_.wait(kYfChartWait));
  // A timeout is kept apart from a refused or failed request, which gives nothing on the next
  // line.
  if (!done) throw std::runtime_error("chart request timed out");
  if (!done->ok()) co_return std::nullopt;
  auto body = platform::json::parse(done->response->body);
  if (!body || !body->is_object()) co_return std::nullopt;
  auto c = body->find("chart");
  if (c == body->end() || !c->is_object()) co_return std::nullopt;
  auto result = c->find("result");
  // An empty result may come with an error object from the service. Its description goes to the
  // log only; the caller just sees that there is no data.
  if (result == c->end() || !result->is_array() || result->empty()) {
    auto err = c->find("error");
    if (err != c->end() && !err->is_null()) {
      std::string what = err->is_object() && err->contains("description") ? plain_value((*err)["description"])
                                                                            : err->dump();
      log()->warn("Yahoo Finance API error: {}", what);
    }
    co_return std::nullopt;
  }
  co_return (*result)[0];
}

// Asks for five days so that the answer holds the current metadata as well as a few daily bars,
// from which the recent high and low are taken. Without a metadata object there is no quote.
platform::Task<std::optional<Json>> YahooFinanceSkill::get_stock_quote(std::string symbol) {
  auto first = co_await chart(symbol, "5d");
  if (!first || !first->is_object() || !first->contains("meta") || !(*first)["meta"].is_object())
    co_return std::nullopt;
  const Json& meta = (*first)["meta"];
  // This is a copy of the first quote entry and stays an empty object when there is none. The
  // lists below refer into it, so it must not change after they are taken.
  Json quote_entry = Json::object();
  if (auto ind = first->find("indicators"); ind != first->end() && ind->is_object())
    if (auto q = ind->find("quote"); q != ind->end() && q->is_array() && !q->empty()) quote_entry = (*q)[0];

  std::string currency = yf_text(meta, "currency", "USD");
  double price = yf_num(meta, "regularMarketPrice").value_or(0);
  // chartPreviousClose is preferred, and previousClose is used only when the first is missing or
  // not a number.
  auto prev_opt = yf_num(meta, "chartPreviousClose");
  if (!prev_opt) prev_opt = yf_num(meta, "previousClose");
  double prev = prev_opt.value_or(0);
  double change = 0, percent = 0;
  // Without a positive previous close there is nothing to divide by, and both values stay 0. With
  // 100 before and 102.5 now, the change is 2.5 and the percentage is 2.5.
  if (prev > 0) {
    change = round2(price - prev);
    percent = round2(change / prev * 100);
  }
  // Nulls and zeros are skipped, since a day without data would otherwise pull the low down to 0.
  // Lows of 188.2, null and 186.9 give 186.9.
  std::optional<double> high, low;
  for (const auto& v : yf_list(quote_entry, "high"))
    if (v.is_number() && v.get<double>() != 0) high = std::max(high.value_or(v.get<double>()), v.get<double>());
  for (const auto& v : yf_list(quote_entry, "low"))
    if (v.is_number() && v.get<double>() != 0) low = std::min(low.value_or(v.get<double>()), v.get<double>());
  const Json& volumes = yf_list(quote_entry, "volume");
  // Takes the volume of the last bar. The empty test has to come first, because back() needs at
  // least one element.
  Json volume = (volumes.empty() || volumes.back().is_null()) ? Json(0) : volumes.back();

  Json q = Json::object();
  // The symbol as asked stands in when the service sends none, here and for the short name.
  q["symbol"] = yf_text(meta, "symbol", symbol);
  q["short_name"] = yf_text(meta, "shortName", symbol);
  q["currency"] = currency;
  q["currency_symbol"] = yf_currency_sign(currency);
  q["exchange_name"] = yf_text(meta, "exchangeName", "");
  q["market_state"] = yf_text(meta, "marketState", "");
  q["current_price"] = yf_meta_number(meta, "regularMarketPrice");
  q["previous_close"] = prev_opt ? Json(prev) : Json(0);
  // The integer 0 marks a change that could not be computed and reads "0"; a computed change of
  // zero is a double and reads "0.0".
  q["change_amount"] = prev > 0 ? Json(change) : Json(0);
  q["change_percent"] = prev > 0 ? Json(percent) : Json(0);
  q["recent_high"] = high ? Json(round2(*high)) : Json(0);
  q["recent_low"] = low ? Json(round2(*low)) : Json(0);
  q["volume"] = volume;
  q["fifty_two_week_high"] = yf_meta_number(meta, "fiftyTwoWeekHigh");
  q["fifty_two_week_low"] = yf_meta_number(meta, "fiftyTwoWeekLow");
  q["regular_market_time"] = yf_meta_number(meta, "regularMarketTime");
  q["source"] = "Yahoo Finance";
  co_return q;
}

// Turns the parallel arrays of the chart into one object per day. The range is passed on as given
// and not checked here.
platform::Task<std::optional<Json>> YahooFinanceSkill::get_stock_history(std::string symbol, std::string range) {
  auto first = co_await chart(symbol, range);
  if (!first || !first->is_object()) co_return std::nullopt;
  // The lists here refer into first and into quote_entry, so both must stay in place until the
  // bars are built.
  const Json& stamps = yf_list(*first, "timestamp");
  Json quote_entry = Json::object();
  if (auto ind = first->find("indicators"); ind != first->end() && ind->is_object())
    if (auto q = ind->find("quote"); q != ind->end() && q->is_array() && !q->empty()) quote_entry = (*q)[0];
  const Json& opens = yf_list(quote_entry, "open");
  const Json& closes = yf_list(quote_entry, "close");
  const Json& highs = yf_list(quote_entry, "high");
  const Json& lows = yf_list(quote_entry, "low");
  const Json& volumes = yf_list(quote_entry, "volume");
  Json bars = Json::array();
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    // A bar needs a timestamp and a slot in the closes, so the shorter of the two lists sets the
    // number of bars. The other lists may be shorter still and are filled with 0.
    if (i >= closes.size()) break;
    Json bar = Json::object();
    bar["date"] = yf_local_date(stamps[i]);
    bar["open"] = yf_bar_value(opens, i);
    bar["close"] = yf_bar_value(closes, i);
    bar["high"] = yf_bar_value(highs, i);
    bar["low"] = yf_bar_value(lows, i);
    // The volume is stored as the service sent it, without the rounding that prices get.
    bar["volume"] = i < volumes.size() && !volumes[i].is_null() ? volumes[i] : Json(0);
    bars.push_back(std::move(bar));
  }
  // Drops the oldest bars from the front: of 63 bars the first 33 go and the newest 30 remain. The
  // size test is needed because the iterator arithmetic would otherwise step before the beginning.
  if (bars.size() > kYfHistoryBars) bars.erase(bars.begin(), bars.end() - kYfHistoryBars);
  co_return bars;
}

// Reads the object built by get_stock_quote, to which execute may have added a "history" array.
std::string YahooFinanceSkill::format_yahoo_quote(const Json& q) {
  std::string sign = q.contains("currency_symbol") ? plain_value(q["currency_symbol"]) : "$";
  // Missing keys read "0", in line with the zeros that get_stock_quote stores for absent numbers.
  auto shown = [&](const char* key) { return q.contains(key) ? plain_value(q[key]) : std::string("0"); };
  std::string state = q.value("market_state", "");
  // A state not listed here, including an empty one, adds no label to the title.
  std::string label = state == "PRE"      ? " [pre-market]"
                      : state == "POST"   ? " [after hours]"
                      : state == "CLOSED" ? " [closed]"
                      : state == "REGULAR" ? " [trading]"
                                           : "";
  std::vector<std::string> lines{
      "=== " + shown("short_name") + " (" + shown("symbol") + ") ===" + label,
      "Data source: " + shown("source") + " | Exchange: " + q.value("exchange_name", ""),
      "",
      "Current price: " + sign + shown("current_price"),
      "Change amount: " + sign + shown("change_amount"),
      "Change percentage: " + shown("change_percent") + "%",
      "Previous close: " + sign + shown("previous_close"),
      "Recent high: " + sign + shown("recent_high"),
      "Recent low: " + sign + shown("recent_low"),
      "Volume: " + shown("volume"),
  };
  auto number_of = [&](const char* key) {
    auto it = q.find(key);
    return it != q.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  double hi = number_of("fifty_two_week_high"), lo = number_of("fifty_two_week_low");
  // Zero stands for an unknown value. When both limits are unknown the two lines are left out, and
  // when only one is, it shows as "-".
  if (hi != 0 || lo != 0) {
    lines.push_back("52-week high: " + (hi != 0 ? sign + shown("fifty_two_week_high") : std::string("-")));
    lines.push_back("52-week low: " + (lo != 0 ? sign + shown("fifty_two_week_low") : std::string("-")));
  }
  if (auto h = q.find("history"); h != q.end() && h->is_array() && !h->empty()) {
    lines.push_back("");
    lines.push_back("--- Historical quotes (last " + std::to_string(h->size()) + " days) ---");
    // The widths of the heading must match those used for the bars below: 12 for the date and the
    // volume, 10 for each price.
    lines.push_back(yf_pad_right("Date", 12) + " " + yf_pad_left("Open", 10) + " " + yf_pad_left("Close", 10) +
                    " " + yf_pad_left("High", 10) + " " + yf_pad_left("Low", 10) + " " + yf_pad_left("Volume", 12));
    for (const auto& bar : *h) {
      auto price = [&](const char* key) {
        double v = bar.contains(key) && bar[key].is_number() ? bar[key].get<double>() : 0.0;
        // The amount is padded to nine characters after the sign, so a one-character sign fills
        // the ten columns of the heading.
        return sign + yf_pad_left(fixed2(v), 9);
      };
      lines.push_back(yf_pad_right(bar.value("date", ""), 12) + " " + price("open") + " " + price("close") + " " +
                      price("high") + " " + price("low") + " " +
                      yf_pad_left(bar.contains("volume") ? plain_value(bar["volume"]) : "0", 12));
    }
  }
  return text::join(lines, "\n");
}

// Fetches a yearly statement and turns its table of items by periods into one object per period.
// An unsupported type gives nothing before the provider is asked.
platform::Task<std::optional<Json>> YahooFinanceSkill::get_financial_report(std::string symbol,
                                                                            std::string report_type) {
  const char* report_name = yf_report_name(report_type);
  if (!report_name) co_return std::nullopt;
  // The outer optional is empty when the wait ran out, and the inner one is empty when the
  // provider had no table. The two are handled differently below.
  std::optional<std::optional<StatementTable>> done;
  std::string error;
  try {
    done = co_await platform::with_timeout(statements_->yearly_statement(symbol, report_type),
                                           env_.wait(kYfStatementsWait));
  } catch (const std::exception& e) {
    // An abort is passed on, so that a cancelled call is not mistaken for a stock without
    // statements.
    if (platform::is_operation_aborted(e)) throw;
    error = e.what();
  }
  // Other provider errors are logged and reported as no data, so the user gets the not-found
  // message.
  if (!error.empty()) {
    log()->warn("Fetching the statements of {} failed: {}", symbol, error);
    co_return std::nullopt;
  }
  // Thrown outside the try block above, so the handler there cannot turn the timeout into missing
  // data.
  if (!done) throw std::runtime_error("statements fetch timed out");
  std::optional<StatementTable> table = std::move(*done);
  if (!table || table->items.empty() || table->columns.empty()) co_return std::nullopt;

  Json periods = Json::array();
  // The limit counts columns and not finished periods: if one of the first four columns has no
  // values, fewer than four periods are returned.
  for (std::size_t c = 0; c < table->columns.size() && c < kYfStatementPeriods; ++c) {
    const auto& col = table->columns[c];
    std::string date = col.text;
    // Column headings that are not dates keep their own text. Dates are padded with zeros, so the
    // year 2024, month 9 and day 30 give "2024-09-30".
    if (col.is_date()) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", col.year, col.month, col.day);
      date = buf;
    }
    Json fields = Json::object();
    for (std::size_t r = 0; r < table->items.size(); ++r) {
      // Rows may be shorter than the list of columns, or missing, so both indexes are checked
      // before the value is read.
      if (r >= table->values.size() || c >= table->values[r].size()) continue;
      const auto& v = table->values[r][c];
      // NaN marks a gap just like an empty value, and JSON has no way to write it.
      if (!v || std::isnan(*v)) continue;
      fields[table->items[r]] = *v;
    }
    // A period in which no item had a value would print as a bare date, so it is left out.
    if (fields.empty()) continue;
    periods.push_back(Json{{"date", date}, {"fields", std::move(fields)}});
  }
  if (periods.empty()) co_return std::nullopt;
  Json report = Json::object();
  report["symbol"] = symbol;
  report["report_type"] = report_type;
  report["report_name"] = report_name;
  report["periods"] = std::move(periods);
  co_return report;
}

// Not static, unlike a pure formatter, because the source line names the provider in use.
std::string YahooFinanceSkill::format_financial_report(const Json& report, const std::string& report_type) const {
  (void)report_type;
  std::string head = report.value("symbol", "") + " " + report.value("report_name", "");
  const Json periods = report.value("periods", Json::array());
  if (!periods.is_array() || periods.empty()) return head + ": no data";
  std::vector<std::string> lines{"=== " + head + " ===",
                                 "Data source: Yahoo Finance (" + (statements_ ? statements_->name() : "none") + ")",
                                 ""};
  for (const auto& period : periods) {
    lines.push_back("--- " + period.value("date", "") + " ---");
    if (auto f = period.find("fields"); f != period.end() && f->is_object())
      for (const auto& [item, value] : f->items()) lines.push_back("  " + yf_item_label(item) + ": " + yf_statement_value(value));
    lines.push_back("");
  }
  return text::join(lines, "\n");
}

// Permission and the symbol are checked before any request. Later exceptions, timeouts among them,
// are turned into a failure result.
platform::Task<SkillResult> YahooFinanceSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("network"))
    co_return SkillResult::failure("[Permission] Current Agent has no network permission, cannot query market data");
  // Symbols are sent in upper case, so "aapl" and "AAPL" ask for the same stock.
  std::string symbol = text::upper(text::strip(yf_param(params, "symbol")));
  if (symbol.empty()) co_return SkillResult::failure(yf_not_found("Please provide the stock code (symbol) parameter."));
  std::string range = text::strip(yf_param(params, "range"));
  std::string report_type = text::lower(text::strip(yf_param(params, "report_type")));
  if (report_type.empty()) report_type = "quote";

  std::string error;
  try {
    if (report_type == "quote") {
      auto quote = co_await get_stock_quote(symbol);
      if (!quote)
        co_return SkillResult::failure(yf_not_found("No quote data found for stock code " + symbol +
                                                    ". Please check that the code is correct."));
      // History is an extra: when it comes back empty the quote is still returned without it. A
      // timeout here, however, fails the whole query, because it throws.
      if (!range.empty()) {
        auto history = co_await get_stock_history(symbol, range);
        if (history && !history->empty()) (*quote)["history"] = std::move(*history);
      }
      SkillResult r;
      r.output = format_yahoo_quote(*quote);
      r.message = "Query successful: " + plain_value((*quote)["short_name"]);
      // The quote is moved only after the output and the message have been made from it.
      r.data = std::move(*quote);
      co_return r;
    }
    if (yf_report_name(report_type)) {
      auto report = co_await get_financial_report(symbol, report_type);
      if (!report)
        co_return SkillResult::failure(yf_not_found("No financial statement data found for " + symbol +
                                                    ". Yahoo Finance statements mainly cover US stocks."));
      SkillResult r;
      r.output = format_financial_report(*report, report_type);
      r.message = "Query successful: " + symbol + " " + plain_value((*report)["report_name"]);
      r.data = std::move(*report);
      co_return r;
    }
    // Reached for a type that is neither "quote" nor known to yf_report_name.
    co_return SkillResult::failure("Unsupported query type: " + report_type +
                                   ". Supported: quote/income/balance/cashflow");
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The handler only stores the message; logging it and building the failure result happen here,
  // after the try block.
  log()->error("Yahoo Finance query exception: {}", error);
  co_return SkillResult::failure("Yahoo Finance query failed: " + error);
}

}  // namespace corvane::browser
