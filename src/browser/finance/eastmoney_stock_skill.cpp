/*
 * Answers one stock query against the East Money JSON services, giving either a live quote or the
 * latest periods of a financial report. The entry point, execute, first turns a keyword into a
 * code and market when no code was given, then follows the report type to the quote or the report
 * path. Each path fetches JSON through em_get_json, reshapes it into a flat object with readable
 * keys, and hands that object to a static formatter, so the text output and the returned data come
 * from the same values. A timeout travels as an exception up to execute, while a failed request or
 * an unusable body travels as an empty optional and ends in a not-found message.
 */
#include "browser/finance/eastmoney_stock_skill.hpp"

#include <spdlog/logger.h>

#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "browser/finance/finance_values.hpp"
#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;
using tools::SkillResult;

namespace {

// These bound the whole awaited call and are separate from the timeout set on each request. The
// report query gets the longer one.
constexpr std::chrono::seconds kEmShortWait{20};
constexpr std::chrono::seconds kEmReportWait{30};

// A field that get_stock_quote reads has to be requested here, because em_divided and em_number
// turn an absent one into an empty text instead of failing.
const char* const kEmQuoteFields =
    "f43,f44,f45,f46,f47,f48,f50,f51,f52,f55,f57,f58,f60,f116,f117,f162,f167,f168,f169,f170,f171,f292,"
    "f301,f302,f303,f304,f305,f306";

// One row per supported report. Adding a report means adding a row, plus labels in em_field_label
// for fields that should not show under their raw names.
struct EmReportKind {
  // Compared exactly, so it must be lower case: execute lowers the requested type before the
  // lookup.
  const char* type;
  // Sent to the service as reportName.
  const char* code;
  const char* name;
  // These are picked from each returned row. A field missing from a row is stored as an empty
  // text, which the formatter then skips.
  std::vector<const char*> fields;
};

// The table is built once on first use and is const, so the pointers that em_report_kind hands out
// into it stay valid until the program exits.
const std::vector<EmReportKind>& em_report_kinds() {
  static const std::vector<EmReportKind> kinds{
      {"balance", "RPT_LICO_FN_CPD", "Balance sheet",
       {"REPORT_DATE", "REPORT_DATE_NAME", "TOTAL_ASSETS", "TOTAL_CURRENT_ASSETS", "MONETARYFUNDS", "ACCOUNTS_RECE",
        "INVENTORY", "TOTAL_LIABILITIES", "TOTAL_CURRENT_LIABILITIES", "TOTAL_NONCURRENT_LIABILITIES",
        "TOTAL_EQUITY", "TOTAL_PARENT_EQUITY"}},
      {"income", "RPT_DMSK_FN_INCOME", "Income statement",
       {"REPORT_DATE", "REPORT_DATE_NAME", "TOTAL_OPERATE_INCOME", "OPERATE_INCOME", "OPERATE_COST",
        "OPERATE_PROFIT", "TOTAL_PROFIT", "NETPROFIT", "PARENT_NETPROFIT", "SALE_EXPENSE", "MANAGE_EXPENSE",
        "RESEARCH_EXPENSE", "FINANCE_EXPENSE"}},
      {"cashflow", "RPT_DMSK_FN_CASHFLOW", "Cash flow statement",
       {"REPORT_DATE", "REPORT_DATE_NAME", "NETCASH_OPERATE", "SALES_SERVICES", "PAY_SERVICES", "NETCASH_INVEST",
        "INVEST_PAY", "NETCASH_FINANCE", "ACCEPT_INVEST", "CCE_ADD"}},
      {"indicator", "RPT_F10_FINANCE_MAINFINADATA", "Main financial indicators",
       {"REPORT_DATE", "REPORT_DATE_NAME", "BASIC_EPS", "WEIGHTAVG_ROE", "MGJZC", "XSMLL", "XSJLL", "ZCFZL",
        "QDZCFZL", "YYZSRZZL", "JQJZCSYL"}},
  };
  return kinds;
}

// Doubles as the test for a supported report type. "quote" has no row here, which is why execute
// handles it before asking.
const EmReportKind* em_report_kind(const std::string& type) {
  for (const auto& k : em_report_kinds())
    if (type == k.type) return &k;
  return nullptr;
}

// Labels of the report fields: the keys of each period map.
std::string em_field_label(const std::string& field) {
  // Within one report the labels must differ, since they become object keys and a repeated one
  // would overwrite the earlier value. format_financial_report looks up "Reportperiod" and
  // "ReportperiodName" literally, so those two must change in both places together.
  static const std::vector<std::pair<const char*, const char*>> labels{
      {"REPORT_DATE", "Reportperiod"},
      {"REPORT_DATE_NAME", "ReportperiodName"},
      {"TOTAL_ASSETS", "Total assets"},
      {"TOTAL_CURRENT_ASSETS", "Total current assets"},
      {"MONETARYFUNDS", "Monetary funds"},
      {"ACCOUNTS_RECE", "Accounts receivable"},
      {"INVENTORY", "Inventory"},
      {"TOTAL_LIABILITIES", "Total liabilities"},
      {"TOTAL_CURRENT_LIABILITIES", "Total current liabilities"},
      {"TOTAL_NONCURRENT_LIABILITIES", "Total non-current liabilities"},
      {"TOTAL_EQUITY", "Total owners' equity"},
      {"TOTAL_PARENT_EQUITY", "Equity attributable to parent company shareholders"},
      {"TOTAL_OPERATE_INCOME", "Total operating revenue"},
      {"OPERATE_INCOME", "Operating revenue"},
      {"OPERATE_COST", "Operating cost"},
      {"OPERATE_PROFIT", "Operating profit"},
      {"TOTAL_PROFIT", "Total profit"},
      {"NETPROFIT", "Net profit"},
      {"PARENT_NETPROFIT", "Net profit attributable to parent"},
      {"SALE_EXPENSE", "Selling expenses"},
      {"MANAGE_EXPENSE", "Management expenses"},
      {"RESEARCH_EXPENSE", "Research and development expenses"},
      {"FINANCE_EXPENSE", "Finance expenses"},
      {"NETCASH_OPERATE", "Net cash from operating activities"},
      {"SALES_SERVICES", "Cash received from sales of goods and services"},
      {"PAY_SERVICES", "Cash paid for goods and services"},
      {"NETCASH_INVEST", "Net cash from investing activities"},
      {"INVEST_PAY", "Cash paid for investments"},
      {"NETCASH_FINANCE", "Net cash from financing activities"},
      {"ACCEPT_INVEST", "Cash received from investors"},
      {"CCE_ADD", "Net increase in cash and cash equivalents"},
      {"BASIC_EPS", "Basic earnings per share"},
      {"WEIGHTAVG_ROE", "Weighted return on equity(%)"},
      {"MGJZC", "Net assets per share"},
      {"XSMLL", "Gross profit margin(%)"},
      {"XSJLL", "Net profit margin(%)"},
      {"ZCFZL", "Debt to asset ratio(%)"},
      {"QDZCFZL", "Current liability to asset ratio(%)"},
      {"YYZSRZZL", "Total operating revenue YoY growth(%)"},
      {"JQJZCSYL", "Return on equity(%)"},
  };
  for (const auto& [k, v] : labels)
    if (field == k) return v;
  // A field without a label keeps its raw name as its key.
  return field;
}

// The comparison is exact and expects an upper-case symbol without its suffix, as build_secid
// passes it. A wrong answer here is not final, because get_stock_quote retries on the other
// exchange.
bool em_is_nasdaq(const std::string& symbol) {
  static const std::vector<std::string> nasdaq{"AMD",  "AAPL", "AMZN", "COST", "GOOG", "INTC", "META",
                                               "MSFT", "NFLX", "NVDA", "PYPL", "SBUX", "TSLA", "GOOGL"};
  for (const auto& s : nasdaq)
    if (s == symbol) return true;
  return false;
}

// Null counts as missing, since plain_value would otherwise turn it into the text "None". A code
// sent as a JSON number is accepted too: 600519 becomes "600519".
std::string em_param(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return plain_value(*it);
}

// "÷ d": missing or "-" → "", numeric → rounded quotient, anything else → its text.
Json em_divided(const Json& data, const char* key, double d) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null() || (it->is_string() && it->get<std::string>() == "-")) return "";
  if (auto n = finance_number(*it)) return round2(*n / d);
  return plain_value(*it);
}

// Works like em_divided but without scaling or rounding. The number comes back as a double, so an
// integer 35210 is later shown by plain_value as "35210.0".
Json em_number(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null() || (it->is_string() && it->get<std::string>() == "-")) return "";
  if (auto n = finance_number(*it)) return *n;
  return plain_value(*it);
}

// Only a missing key gives "-". A key that is present but holds an empty text, as em_divided
// stores for absent data, shows as blank.
std::string em_shown(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return "-";
  return plain_value(*it);
}

// Only JSON numbers are put into words: 56178000000 reads "56.18 billion". Numbers below a
// thousand, and numbers sent as text, are shown unchanged.
std::string em_report_value(const Json& value) {
  if (value.is_number()) {
    if (auto words = large_amount(value.get<double>())) return *words;
  }
  return plain_value(value);
}

// One guarded GET awaited under `wait`; the body as JSON, or nothing when the
// request failed or the body is not JSON. A wait that runs out throws.
platform::Task<std::optional<Json>> em_get_json(GuardedRequest request, std::chrono::milliseconds wait,
                                                std::shared_ptr<spdlog::logger> log) {
  // The request is taken by value, so a caller may keep its own copy and send it again, as
  // get_stock_quote does.
  auto done = co_await platform::with_timeout(safe_request(std::move(request), log), wait);
  // Thrown instead of returned as nothing, so that execute reports a failed query and not an
  // unknown stock.
  if (!done) throw std::runtime_error("request timed out");
  if (!done->ok()) co_return std::nullopt;
  auto parsed = platform::json::parse(done->response->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

// Puts the shared suggestion for an unknown stock ahead of the specific reason, separated by a
// blank line.
std::string em_not_found(const std::string& second) {
  return build_error_suggestion("stock_not_found") + "\n\n" + second;
}

}  // namespace

EastMoneyStockSkill::EastMoneyStockSkill(SearchEnv env) : env_(std::move(env)) {
  name = "eastmoney-stock";
  category = "finance";
  description =
      "[East Money stock query] Queries real-time quotes and financial statements of A-shares, Hong Kong stocks "
      "and US stocks. Stocks can be searched by stock code or keyword. Real-time quotes return: stock name, "
      "current price, change percentage, volume, turnover rate, P/E ratio and more. Financial statements return: "
      "balance sheet, income statement, cash flow statement, main financial indicators and more. A-share code "
      "examples: 000001 (Ping An Bank), 600519 (Kweichow Moutai); Hong Kong stock codes add a suffix: 00700.HK; "
      "US stock codes: AAPL.US";
  // No parameter is marked as required, because either a code or a keyword will do. execute checks
  // that one of them is present and applies the "auto" and "quote" defaults itself when those
  // values are left out.
  parameters = {
      tools::SkillParameter("code", "string", "Stock code (e.g. 000001, 600519, 00700.HK, AAPL.US)", false),
      tools::SkillParameter("keyword", "string",
                            "Stock name keyword to search for (e.g. Moutai, Tencent, Apple)", false),
      tools::SkillParameter("market", "string",
                            "Market type: auto=automatic recognition, sh=Shanghai market, sz=Shenzhen market, "
                            "hk=Hong Kong stock, us=US stock",
                            false, Json("auto"), std::vector<std::string>{"auto", "sh", "sz", "hk", "us"}),
      tools::SkillParameter("report_type", "string",
                            "Query type: quote=real-time quotes (default), balance=balance sheet, "
                            "income=income statement, cashflow=cash flow statement, indicator=main financial "
                            "indicators",
                            false, Json("quote"),
                            std::vector<std::string>{"quote", "balance", "income", "cashflow", "indicator"}),
  };
}

// A logger supplied with the environment wins over the shared finance logger.
std::shared_ptr<spdlog::logger> EastMoneyStockSkill::log() const {
  return env_.logger ? env_.logger : platform::get_logger("corvane.skills.finance");
}

// Builds the "prefix.code" identifier that the quote service expects. Examples: "600519" gives
// "1.600519", "000001" gives "0.000001", "00700.HK" gives "116.00700" and "aapl.us" gives
// "105.AAPL". Blank input gives an empty text, which get_stock_quote treats as no result.
std::string EastMoneyStockSkill::build_secid(const std::string& raw_code, const std::string& market) {
  std::string code = text::strip(raw_code);
  // This also protects the code[0] reads further down, which need at least one character.
  if (code.empty()) return {};
  // Suffixes are matched in any letter case; US listings go to NASDAQ or NYSE
  // by the known NASDAQ names (the quote falls back to the other exchange).
  std::string upper = text::ascii_upper(code);
  // The suffix is looked for in the upper-case copy but cut from the code as typed. The cut of
  // three characters fits ".HK" and ".US"; a suffix of another length would need a different cut.
  auto without_suffix = [&](const char* suffix) {
    return text::ends_with(upper, suffix) ? code.substr(0, code.size() - 3) : code;
  };
  // Used by both the automatic and the explicit US branch, so "AAPL" with market "us" and
  // "AAPL.US" with market "auto" both end as "105.AAPL".
  auto us = [&] {
    std::string symbol = text::ascii_upper(without_suffix(".US"));
    return (em_is_nasdaq(symbol) ? "105." : "106.") + symbol;
  };
  // The order matters: suffixes are tested first, then the length, then the leading digit. Tested
  // by its leading digit alone, the Hong Kong code "00700" would end up as "0.00700".
  if (market == "auto") {
    if (text::ends_with(upper, ".HK")) return "116." + without_suffix(".HK");
    if (text::ends_with(upper, ".US")) return us();
    // Mainland codes have six digits; five digits are a Hong Kong code.
    if (code.size() == 5 && text::is_digit(code)) return "116." + code;
    // Codes starting with 6 or 9 get the same prefix as market "sh", and the rest get that of
    // "sz".
    if (code[0] == '6' || code[0] == '9') return "1." + code;
    return "0." + code;
  }
  if (market == "sh") return "1." + code;
  if (market == "sz") return "0." + code;
  if (market == "hk") return "116." + without_suffix(".HK");
  if (market == "us") return us();
  // Reached when the market is none of the known names. The comparison is exact, so "SH" also
  // lands here.
  return "0." + code;
}

// Null, an empty text and "-" give "-". Otherwise 1234567890 gives "1.23 billion", 950 gives
// "950.00", and a text that is not a number is returned as it stands.
std::string EastMoneyStockSkill::fmt_large_number(const Json& value) {
  if (value.is_null() || (value.is_string() && (value.get<std::string>().empty() || value.get<std::string>() == "-")))
    return "-";
  auto n = finance_number(value);
  if (!n) return plain_value(value);
  if (auto words = large_amount(*n)) return *words;
  return fixed2(*n);
}

std::string EastMoneyStockSkill::format_quote(const Json& q) {
  // A missing key is passed on as null, so it shows as "-" just like an explicit null.
  auto large = [&](const char* key) {
    auto it = q.find(key);
    return fmt_large_number(it == q.end() ? Json() : *it);
  };
  std::vector<std::string> lines{
      "=== " + em_shown(q, "name") + " (" + em_shown(q, "code") + ") ===",
      "Data source: " + em_shown(q, "source"),
      "",
      "Current price: " + em_shown(q, "current_price"),
      "Change percentage: " + em_shown(q, "change_percent") + "%",
      "Change amount: " + em_shown(q, "change_amount"),
      "Open: " + em_shown(q, "open_price"),
      "High: " + em_shown(q, "high_price"),
      "Low: " + em_shown(q, "low_price"),
      "Previous close: " + em_shown(q, "yesterday_close"),
      "Amplitude: " + em_shown(q, "amplitude") + "%",
      "Volume: " + em_shown(q, "volume") + " lots",
      "Turnover: " + large("amount"),
      "Turnover rate: " + em_shown(q, "turnover_rate") + "%",
      "P/E ratio (dynamic): " + em_shown(q, "pe_ratio"),
      "P/B ratio: " + em_shown(q, "pb_ratio"),
      "Total market cap: " + large("total_market_cap"),
      "Circulating market cap: " + large("circulating_market_cap"),
  };
  return text::join(lines, "\n");
}

// Takes the object built by get_financial_report, whose period keys are already readable labels,
// so the lines can be printed without another lookup.
std::string EastMoneyStockSkill::format_financial_report(const Json& report, const std::string& report_type) {
  (void)report_type;
  std::string head = em_shown(report, "stock_name") + " (" + em_shown(report, "stock_code") + ") " +
                     em_shown(report, "report_name");
  const Json periods = report.value("periods", Json::array());
  if (!periods.is_array() || periods.empty()) return head + ": no data";
  std::vector<std::string> lines{"=== " + head + " ===", "Data source: East Money", ""};
  for (const auto& period : periods) {
    // The contains test is required: reading a missing key of a const JSON object with the index
    // operator is undefined.
    std::string date = period.contains("Reportperiod") ? plain_value(period["Reportperiod"]) : "";
    lines.push_back("--- " + date + " ---");
    for (const auto& [label, value] : period.items()) {
      // The date already stands in the heading of the period, so neither key is repeated among the
      // values.
      if (label == "Reportperiod" || label == "ReportperiodName") continue;
      // Fields the service left out were stored as empty texts. Skipping them, together with
      // nulls, keeps blank and "None" lines out of the report.
      if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
      lines.push_back("  " + label + ": " + em_report_value(value));
    }
    lines.push_back("");
  }
  return text::join(lines, "\n");
}

// Resolves a name to the first suggestion the service returns, even when several match. The
// parameter is taken by value so that it outlives the suspension of the coroutine.
platform::Task<std::optional<EastMoneyCode>> EastMoneyStockSkill::search_stock_code(std::string keyword) {
  core::SearchConfig settings = env_.read_settings();
  GuardedRequest req;
  req.url = base_address(settings.eastmoney_suggest_url) + "/api/suggest/get";
  req.params = {{"input", keyword}, {"type", "14"}, {"token", settings.eastmoney_search_token}, {"count", "5"}};
  req.headers = HEADERS();
  req.timeout = 10;
  auto body = co_await em_get_json(std::move(req), env_.wait(kEmShortWait), log());
  // Each level of the answer is checked before it is opened, so an unexpected shape gives nothing
  // instead of an exception.
  if (!body || !body->is_object()) co_return std::nullopt;
  auto table = body->find("QuotationCodeTable");
  if (table == body->end() || !table->is_object()) co_return std::nullopt;
  auto data = table->find("Data");
  if (data == table->end() || !data->is_array() || data->empty()) co_return std::nullopt;
  const Json& first = (*data)[0];
  if (!first.is_object()) co_return std::nullopt;
  EastMoneyCode found;
  // plain_value accepts the code both as text and as a number. A missing one becomes empty, which
  // execute treats as not found.
  found.code = first.contains("Code") ? plain_value(first["Code"]) : "";
  found.name = first.contains("Name") ? plain_value(first["Name"]) : "";
  std::string mkt = first.contains("MktNum") ? plain_value(first["MktNum"]) : "";
  // The numbers "1" and "0" are the prefixes build_secid writes for "sh" and "sz". For any other
  // number the market becomes "auto", and build_secid then judges by the code: a found "00700"
  // still becomes "116.00700".
  found.market = mkt == "1" ? "sh" : mkt == "0" ? "sz" : "auto";
  co_return found;
}

// Fetches the quote and renames the numbered fields to readable keys. Values the service does not
// have become empty texts, so the keys of the result are the same for every stock.
platform::Task<std::optional<Json>> EastMoneyStockSkill::get_stock_quote(std::string code, std::string market) {
  std::string secid = build_secid(code, market);
  if (secid.empty()) co_return std::nullopt;
  core::SearchConfig settings = env_.read_settings();
  GuardedRequest req;
  req.url = base_address(settings.eastmoney_quote_url) + "/api/qt/stock/get";
  // secid must stay the first parameter, because the retry below replaces it by position.
  req.params = {{"secid", secid}, {"fields", kEmQuoteFields}, {"ut", settings.eastmoney_data_token}};
  req.headers = HEADERS();
  req.timeout = 10;
  // The request is copied here and not moved, since the retry sends it again.
  auto body = co_await em_get_json(req, env_.wait(kEmShortWait), log());
  // An answer whose data is null or an empty object counts as no quote, even though the request
  // itself succeeded.
  auto has_data = [](const std::optional<Json>& b) {
    if (!b || !b->is_object()) return false;
    auto it = b->find("data");
    return it != b->end() && it->is_object() && !it->empty();
  };
  // A US symbol outside the known NASDAQ names may still list there (and the
  // other way round): ask the other exchange before giving up.
  if (!has_data(body) && (text::starts_with(secid, "105.") || text::starts_with(secid, "106."))) {
    // Both prefixes are four characters long including the dot, so substr(4) leaves the bare
    // symbol: "106.PLTR" becomes "105.PLTR". There is only one such retry.
    std::string other = (text::starts_with(secid, "105.") ? "106." : "105.") + secid.substr(4);
    req.params[0].second = other;
    body = co_await em_get_json(req, env_.wait(kEmShortWait), log());
  }
  if (!has_data(body)) co_return std::nullopt;
  auto it = body->find("data");
  // This refers into body, so body must not be reassigned or moved from while the fields are being
  // read.
  const Json& d = *it;
  Json q = Json::object();
  // Falls back to the code the caller asked for when the service does not send one.
  q["code"] = d.contains("f57") && !d["f57"].is_null() ? Json(plain_value(d["f57"])) : Json(code);
  q["name"] = d.contains("f58") && !d["f58"].is_null() ? Json(plain_value(d["f58"])) : Json("");
  // Prices and percentages arrive as scaled integers, so a raw 1234 divided by 100 becomes 12.34.
  q["current_price"] = em_divided(d, "f43", 100);
  q["yesterday_close"] = em_divided(d, "f60", 100);
  q["open_price"] = em_divided(d, "f44", 100);
  q["high_price"] = em_divided(d, "f45", 100);
  q["low_price"] = em_divided(d, "f46", 100);
  q["volume"] = em_number(d, "f47");
  q["amount"] = em_number(d, "f48");
  q["amplitude"] = em_divided(d, "f171", 100);
  q["change_percent"] = em_divided(d, "f170", 100);
  q["change_amount"] = em_divided(d, "f169", 100);
  q["turnover_rate"] = em_divided(d, "f168", 100);
  q["pe_ratio"] = em_divided(d, "f167", 10);
  q["pb_ratio"] = em_divided(d, "f162", 100);
  q["total_market_cap"] = em_number(d, "f116");
  q["circulating_market_cap"] = em_number(d, "f117");
  // This is the market as requested, so it can still be "auto"; it is not derived from the prefix
  // that was used.
  q["market"] = market;
  q["source"] = "East Money";
  co_return q;
}

// Queries by code alone, so the market has no influence on the result. Rows become periods keyed
// by label, in the order the service returned them.
platform::Task<std::optional<Json>> EastMoneyStockSkill::get_financial_report(std::string code, std::string market,
                                                                              std::string report_type) {
  (void)market;
  const EmReportKind* kind = em_report_kind(report_type);
  if (!kind) co_return std::nullopt;
  // The code goes into the provider's filter expression: only plain codes.
  if (code.empty()) co_return std::nullopt;
  // Quotes, brackets and blanks would change the meaning of the quoted filter below, so a code
  // containing them is refused before any request is made.
  for (unsigned char c : code)
    if (!std::isalnum(c) && c != '.') co_return std::nullopt;
  core::SearchConfig settings = env_.read_settings();
  GuardedRequest req;
  req.url = base_address(settings.eastmoney_data_url) + "/api/data/v1/get";
  // Sorting by REPORT_DATE in descending order with a page of four rows is what limits the answer
  // to the latest four periods.
  req.params = {{"reportName", kind->code},
                {"columns", "ALL"},
                {"filter", "(SECURITY_CODE=\"" + code + "\")"},
                {"pageNumber", "1"},
                {"pageSize", "4"},
                {"sortTypes", "-1"},
                {"sortColumns", "REPORT_DATE"},
                {"source", "WEB"},
                {"client", "WEB"},
                {"ut", settings.eastmoney_data_token}};
  req.headers = HEADERS();
  req.headers.emplace_back("Referer", base_address(settings.eastmoney_site_url) + "/");
  req.timeout = 15;
  auto body = co_await em_get_json(std::move(req), env_.wait(kEmReportWait), log());
  if (!body || !body->is_object()) co_return std::nullopt;
  auto result = body->find("result");
  if (result == body->end() || !result->is_object()) co_return std::nullopt;
  auto rows = result->find("data");
  if (rows == result->end() || !rows->is_array() || rows->empty()) co_return std::nullopt;

  const Json& first = (*rows)[0];
  // Tells a usable name from a missing, null or empty one, so that the title can fall back from
  // the short name to the full name and finally to the code.
  auto non_empty = [&](const char* key) {
    return first.is_object() && first.contains(key) && !first[key].is_null() && plain_value(first[key]) != "";
  };
  std::string stock_name = non_empty("SECURITY_NAME_ABBR") ? plain_value(first["SECURITY_NAME_ABBR"])
                           : non_empty("SECURITY_NAME")    ? plain_value(first["SECURITY_NAME"])
                                                           : code;
  Json periods = Json::array();
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    Json period = Json::object();
    for (const char* field : kind->fields) {
      // A missing field is kept as an empty text, so every period carries the same keys.
      Json value = row.contains(field) ? row[field] : Json("");
      // Keeps the first ten characters, the date part: "2024-09-30 00:00:00" becomes "2024-09-30".
      // An empty or null date is left alone.
      if (std::string(field) == "REPORT_DATE" && !value.is_null() && plain_value(value) != "")
        value = text::slice(plain_value(value), 0, 10);
      period[em_field_label(field)] = std::move(value);
    }
    periods.push_back(std::move(period));
  }
  Json report = Json::object();
  report["stock_code"] = code;
  report["stock_name"] = stock_name;
  report["report_type"] = report_type;
  report["report_name"] = kind->name;
  report["periods"] = std::move(periods);
  co_return report;
}

// Checks permission and input first, so neither kind of refusal costs a request. From the try
// block on, exceptions become a failure result instead of reaching the caller.
platform::Task<SkillResult> EastMoneyStockSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("network"))
    co_return SkillResult::failure("[Permission] Current Agent has no network permission, cannot query market data");
  std::string code = text::strip(em_param(params, "code"));
  std::string keyword = text::strip(em_param(params, "keyword"));
  std::string market = em_param(params, "market");
  // Needed because build_secid recognises only "auto" by name; an empty market would skip the
  // recognition of suffixes and digits.
  if (market.empty()) market = "auto";
  std::string report_type = text::lower(text::strip(em_param(params, "report_type")));
  if (report_type.empty()) report_type = "quote";
  if (code.empty() && keyword.empty()) co_return SkillResult::failure(em_not_found("Please provide the code or keyword parameter."));

  std::string error;
  try {
    // A code takes precedence: when both are given, the keyword is ignored.
    if (code.empty()) {
      auto found = co_await search_stock_code(keyword);
      if (!found || found->code.empty())
        co_return SkillResult::failure(em_not_found("No stock related to '" + keyword + "' was found."));
      code = found->code;
      // The market found with the code replaces the requested one, because the two belong
      // together.
      market = found->market;
      log()->info("Found stock via keyword '{}': {}", keyword, code);
    }
    if (report_type == "quote") {
      auto quote = co_await get_stock_quote(code, market);
      if (!quote) co_return SkillResult::failure(em_not_found("No quote data found for stock code " + code + "."));
      SkillResult r;
      r.output = format_quote(*quote);
      r.message = "Query successful: " + plain_value((*quote)["name"]);
      // The data is moved out last, since the output and the message above still read from the
      // quote.
      r.data = std::move(*quote);
      co_return r;
    }
    // Types outside the table fall through to the message that lists the supported ones.
    if (em_report_kind(report_type)) {
      auto report = co_await get_financial_report(code, market, report_type);
      if (!report)
        co_return SkillResult::failure(em_not_found(
            "No financial statement data found for stock code " + code +
            ". Note: financial statements of Hong Kong and US stocks are not supported yet."));
      SkillResult r;
      r.output = format_financial_report(*report, report_type);
      r.message = "Query successful: " + plain_value((*report)["stock_name"]) + " " +
                  plain_value((*report)["report_name"]);
      r.data = std::move(*report);
      co_return r;
    }
    co_return SkillResult::failure("Unsupported query type: " + report_type +
                                   ". Supported: quote/balance/income/cashflow/indicator");
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Only exceptions come this far; the results above have already returned.
  log()->error("East Money query exception: {}", error);
  co_return SkillResult::failure("East Money query failed: " + error);
}

}  // namespace corvane::browser
