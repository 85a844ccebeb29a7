/*
 * Drives the Yahoo Finance skill against a fake HTTP server and checks both the structured data
 * and the printed text it answers with. Quote and history tests feed it chart documents built by
 * yahoo_chart(). Statement tests take one of two paths: a fake provider that hands over a ready
 * table, or a skill built without a provider, which asks the time-series endpoint and gets answers
 * built by yahoo_series(). Routes have to be registered before the skill runs, and captured
 * variables or the shared log then show what was asked and what went wrong.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "browser/finance/yahoo_finance_skill.hpp"
#include "platform/async.hpp"
#include "search_rig.hpp"

namespace corvane::browser {
namespace {

using corvane::test::FakeResponse;
using corvane::test::RecordedRequest;

// Stands in for the statements source. It notes the symbol and kind it was asked for before it
// throws or answers, so a test can check the skill's normalized arguments whichever way the call
// ends.
class YahooFakeStatements : public StatementsProvider {
 public:
  std::string name() const override { return "fixture statements"; }
  // This is a coroutine, so the exception is delivered through the task when the skill awaits it,
  // not thrown out of the call itself. That exercises the same path as a source that fails halfway
  // through its work.
  platform::Task<std::optional<StatementTable>> yearly_statement(std::string symbol, std::string kind) override {
    last_symbol = symbol;
    last_kind = kind;
    if (fail) throw std::runtime_error("source down");
    co_return table;
  }
  // Left unset, this answers "no statement"; a test assigns a table to get periods back.
  std::optional<StatementTable> table;
  bool fail = false;
  std::string last_symbol, last_kind;
};

// Holds the rig, the fake provider and the skill in that order, because the skill's initializer
// uses the two members before it.
class YahooTest : public ::testing::Test {
 protected:
  // The skill member is already constructed when this body runs, so the tests depend on the base
  // URL being read through the environment at request time and not copied while the skill is
  // built.
  YahooTest() { rig.settings.yahoo_finance_url = rig.server.base_url() + "/yf"; }
  tools::SkillResult run(Json params) {
    return platform::run_until_complete(skill.execute(std::move(params), tools::SkillCall()));
  }
  test::SearchRig rig;
  std::shared_ptr<YahooFakeStatements> statements = std::make_shared<YahooFakeStatements>();
  YahooFinanceSkill skill{rig.env(), statements};
};

// Wraps raw JSON fragments in the chart envelope: one result, with one quote object inside its
// indicators. The arguments are pasted in as text, so each must be valid JSON by itself or the
// parse fails. Without stamps the result has an empty timestamp list.
Json yahoo_chart(const std::string& meta, const std::string& quote, const std::string& stamps = "[]") {
  return Json::parse(R"({"chart":{"result":[{"meta":)" + meta + R"(,"timestamp":)" + stamps +
                     R"(,"indicators":{"quote":[)" + quote + R"(]}}],"error":null}})");
}

// Covers the arithmetic and the gaps of a quote. The price 101.234 against a previous close of 100
// gives a change of 1.234, rounded to 1.23, and the same figure as a percentage. The symbol is
// trimmed and upper-cased before it goes into the path, and 5d is the range asked for when the
// caller names none.
TEST_F(YahooTest, QuoteConversions) {
  rig.server.route("GET", "/yf/v8/finance/chart/*", [](const RecordedRequest& r) {
    EXPECT_EQ(r.path, "/yf/v8/finance/chart/BRK.B");
    EXPECT_EQ(r.query_param("range"), "5d");
    EXPECT_EQ(r.header("User-Agent"), std::string(kBrowserUserAgent));
    return FakeResponse::json(yahoo_chart(
        R"({"symbol":"BRK.B","shortName":"Berkshire","currency":"CHF","regularMarketPrice":101.234,
            "chartPreviousClose":100,"fiftyTwoWeekHigh":0,"fiftyTwoWeekLow":80,"marketState":"WEIRD"})",
        R"({"high":[null,null],"low":[null,95.555,0],"volume":[10,null]})"));
  });
  auto r = run(Json{{"symbol", "  brk.b "}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Query successful: Berkshire");
  EXPECT_EQ(r.data["change_amount"], Json(1.23));
  EXPECT_EQ(r.data["change_percent"], Json(1.23));
  // With nothing but nulls in the highs, the recent high falls back to 0.
  EXPECT_EQ(r.data["recent_high"], Json(0));
  // The lows are null, 95.555 and 0. Taking the plain minimum would give 0, so zero has to be
  // skipped like null for 95.56 to come out.
  EXPECT_EQ(r.data["recent_low"], Json(95.56));
  // The last volume entry is null and counts as 0; the earlier 10 is not used in its place.
  EXPECT_EQ(r.data["volume"], Json(0));
  // CHF has no sign of its own here, so the currency code itself serves as the prefix.
  EXPECT_EQ(r.data["currency_symbol"], "CHF");
  EXPECT_NE(r.output.find("=== Berkshire (BRK.B) ===\n"), std::string::npos) << r.output;
  // The printed price keeps its three decimals, unlike the rounded change figures.
  EXPECT_NE(r.output.find("Current price: CHF101.234"), std::string::npos);
  EXPECT_NE(r.output.find("Volume: 0"), std::string::npos);
  // A 52-week value of 0 means no value and prints as a dash without the currency.
  EXPECT_NE(r.output.find("52-week high: -\n52-week low: CHF80"), std::string::npos);
}

// Sends 40 daily stamps but just 35 closes, 100 to 134. Rows end where the closes end, which
// leaves 35, and the last 30 of those are kept, so the history runs from 105 to 134.
TEST_F(YahooTest, HistoryKeepsLastThirtyAndStopsAtLastClose) {
  std::string stamps = "[", closes = "[";
  for (int i = 0; i < 40; ++i) {
    stamps += (i ? "," : "") + std::to_string(1700000000 + i * 86400);
    if (i < 35) closes += std::string(i ? "," : "") + std::to_string(100 + i);
  }
  stamps += "]";
  closes += "]";
  rig.server.route("GET", "/yf/v8/finance/chart/*", [&](const RecordedRequest& r) {
    // The skill asks twice, once for the wanted range and once for the current quote. The two
    // answers differ on purpose: only the second has a market price, so the ¥5 below can't have
    // come from the history answer.
    if (r.query_param("range") == "max")
      return FakeResponse::json(yahoo_chart(R"({"currency":"JPY"})", R"({"close":)" + closes + "}", stamps));
    return FakeResponse::json(yahoo_chart(R"({"currency":"JPY","regularMarketPrice":5})", "{}"));
  });
  auto r = run(Json{{"symbol", "7203.T"}, {"range", "max"}});
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(r.data["history"].size(), 30u);
  EXPECT_EQ(r.data["history"].back()["close"], Json(134.0));
  // The fake sends no opening prices, and a missing series reads as 0.0 instead of dropping the
  // row.
  EXPECT_EQ(r.data["history"][0]["open"], Json(0.0));
  EXPECT_NE(r.output.find("--- Historical quotes (last 30 days) ---"), std::string::npos);
  EXPECT_NE(r.output.find("Current price: ¥5"), std::string::npos);
  // The number is right-aligned in a nine-character column after the currency sign, hence three
  // blanks before 134.00.
  EXPECT_NE(r.output.find("¥   134.00"), std::string::npos) << r.output;
}

// The service's own description goes to the log, while the caller gets a message naming the
// upper-cased code. An empty symbol and an unknown report type are failures too, the latter with a
// list of the supported types.
TEST_F(YahooTest, NotFoundAndUnsupported) {
  rig.server.route("GET", "/yf/v8/finance/chart/*",
                   FakeResponse::json(Json::parse(R"({"chart":{"result":[],"error":{"description":"No data"}}})")));
  auto r = run(Json{{"symbol", "nope"}});
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error.find("No quote data found for stock code NOPE."), std::string::npos);
  EXPECT_TRUE(rig.log.has("Yahoo Finance API error: No data"));
  EXPECT_FALSE(run(Json{{"symbol", ""}}).success);
  EXPECT_EQ(run(Json{{"symbol", "AAPL"}, {"report_type", "indicator"}}).error,
            "Unsupported query type: indicator. Supported: quote/income/balance/cashflow");
}

// Six yearly columns go in, 2024 down to 2019. The first four are taken, and 2022 and 2021 are
// then dropped because they hold nothing but NaN or unset values, which leaves two periods. The
// later columns have numbers, so replacing the empty ones with them would show up as a wrong
// count.
TEST_F(YahooTest, StatementsFromProvider) {
  StatementTable t;
  t.items = {"Total Revenue", "Net Income", "Odd Item"};
  for (int y = 2024; y >= 2019; --y) t.columns.push_back({std::to_string(y), y, 12, 31});
  double nan = std::nan("");
  // One row per item and one entry per column, in the order of items and columns above. NaN and
  // nullopt both stand for a missing value.
  t.values = {{3.83285e11, 2.5e6, nan, nan, 1, 2},
              {12.5, 3, nan, nan, 1, 2},
              {nan, 42, nan, std::nullopt, 1, 2}};
  statements->table = t;
  auto r = run(Json{{"symbol", "aapl"}, {"report_type", "income"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(statements->last_symbol, "AAPL");
  EXPECT_EQ(r.message, "Query successful: AAPL Income statement (Income Statement)");
  ASSERT_EQ(r.data["periods"].size(), 2u);  // four columns taken, two of them empty
  EXPECT_EQ(r.data["periods"][0]["date"], "2024-12-31");
  EXPECT_NE(r.output.find("Data source: Yahoo Finance (fixture statements)"), std::string::npos);
  // Large amounts are scaled with two decimals: 3.83285e11 prints as 383.29 billion and 2.5e6 as
  // 2.50 million, while 12.5 is below the scaling and prints as 12.50.
  EXPECT_NE(r.output.find("  Total revenue: 383.29 billion\n  Net profit: 12.50\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  Total revenue: 2.50 million"), std::string::npos);
  // An item without a display label of its own is printed under the name the source gave it.
  EXPECT_NE(r.output.find("  Odd Item: 42.00"), std::string::npos);

  // The table is still set, so the failure below comes from the exception alone. The skill turns
  // it into a hint for the caller and logs the cause.
  statements->fail = true;
  auto failed = run(Json{{"symbol", "AAPL"}, {"report_type", "balance"}});
  EXPECT_NE(failed.error.find("Yahoo Finance statements mainly cover US stocks."), std::string::npos);
  EXPECT_TRUE(rig.log.has("Fetching the statements of AAPL failed: source down"));
}

// The yearly statements from the fundamentals time-series service, as it
// answers: one result per asked series, each with its yearly entries.
Json yahoo_series(const std::string& type, const std::vector<std::pair<std::string, Json>>& entries) {
  Json result = {{"meta", {{"symbol", Json::array({"AAPL"})}, {"type", Json::array({type})}}}};
  // A series with nothing reported has its meta block but neither a timestamp list nor a key named
  // after its type.
  if (entries.empty()) return result;
  Json list = Json::array();
  Json stamps = Json::array();
  for (const auto& [date, value] : entries) {
    stamps.push_back(1700000000);
    // A null entry stays in the list, and its stamp was already added, so both lists keep the same
    // length. The date of such an entry is lost.
    if (value.is_null()) {
      list.push_back(nullptr);
      continue;
    }
    list.push_back({{"dataId", 20100},
                    {"asOfDate", date},
                    {"periodType", "12M"},
                    {"currencyCode", "USD"},
                    {"reportedValue", {{"raw", value}, {"fmt", "x"}}}});
  }
  result["timestamp"] = stamps;
  result[type] = list;
  return result;
}

// The answer mixes series out of statement order, a null, an unparsable date, an empty series and
// one that was never requested. The four valid dates form the periods, and each keeps just the
// values reported for it.
TEST_F(YahooTest, StatementsFromTheTimeSeriesService) {
  YahooFinanceSkill live(rig.env());  // the built-in statements source
  // Overwritten by the handler on each request, so a check sees the latest request and has to
  // follow the call it is about.
  std::string types, symbol;
  rig.server.route("GET", "/yf/ws/fundamentals-timeseries/v1/finance/timeseries/*", [&](const RecordedRequest& r) {
    EXPECT_EQ(r.path, "/yf/ws/fundamentals-timeseries/v1/finance/timeseries/AAPL");
    EXPECT_EQ(r.header("User-Agent"), std::string(kBrowserUserAgent));
    types = r.query_param("type").value_or("");
    symbol = r.query_param("symbol").value_or("");
    Json results = Json::array({
        yahoo_series("annualNetIncome", {{"2022-09-30", 99.8e9}, {"2023-09-30", 97.0e9}, {"2024-09-30", 93.7e9}}),
        yahoo_series("annualTotalRevenue",
                     {{"2021-09-30", 365.8e9}, {"2022-09-30", 394.3e9}, {"2023-09-30", nullptr}, {"2024-09-30", 391.0e9}}),
        yahoo_series("annualDilutedEPS", {{"2024-09-30", 6.08}, {"bad date", 1}}),
        yahoo_series("annualGrossProfit", {}),  // asked, but none reported
        yahoo_series("annualSomethingNew", {{"2024-09-30", 1}}),  // not asked for
    });
    return FakeResponse::json(Json{{"timeseries", {{"result", results}, {"error", nullptr}}}});
  });
  auto r = platform::run_until_complete(live.execute(Json{{"symbol", "aapl"}, {"report_type", "income"}}, {}));
  ASSERT_TRUE(r.success) << r.error << rig.log.text();
  EXPECT_EQ(symbol, "AAPL");
  // The trailing comma makes this match a whole name in the comma-separated list and not the start
  // of a longer one.
  EXPECT_NE(types.find("annualTotalRevenue,"), std::string::npos) << types;
  EXPECT_NE(types.find("annualNetIncome"), std::string::npos) << types;
  // Newest first, four periods at most, line items in statement order.
  ASSERT_EQ(r.data["periods"].size(), 4u) << r.data.dump();
  EXPECT_EQ(r.data["periods"][0]["date"], "2024-09-30");
  EXPECT_EQ(r.data["periods"][3]["date"], "2021-09-30");
  std::vector<std::string> items;
  // Relies on the JSON object keeping insertion order; sorted keys would put Diluted EPS first.
  // The exact comparison also shows that the empty and the unrequested series left no field
  // behind.
  for (const auto& [k, v] : r.data["periods"][0]["fields"].items()) items.push_back(k);
  EXPECT_EQ(items, (std::vector<std::string>{"Total Revenue", "Net Income", "Diluted EPS"}));
  EXPECT_FALSE(r.data["periods"][1]["fields"].contains("Total Revenue"));  // reported as null
  EXPECT_EQ(r.data["periods"][3]["fields"], (Json{{"Total Revenue", 365.8e9}}));
  EXPECT_NE(r.output.find("Data source: Yahoo Finance (fundamentals time series)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("--- 2024-09-30 ---\n  Total revenue: 391.00 billion\n  Net profit: 93.70 billion\n"),
            std::string::npos)
      << r.output;

  // Each statement asks for its own line items.
  auto balance = platform::run_until_complete(live.execute(Json{{"symbol", "AAPL"}, {"report_type", "balance"}}, {}));
  EXPECT_NE(types.find("annualTotalAssets"), std::string::npos) << types;
  EXPECT_EQ(types.find("annualTotalRevenue"), std::string::npos) << types;
  EXPECT_FALSE(balance.success);  // the fake reports no balance-sheet item
  platform::run_until_complete(live.execute(Json{{"symbol", "AAPL"}, {"report_type", "cashflow"}}, {}));
  EXPECT_NE(types.find("annualFreeCashFlow"), std::string::npos) << types;
}

// Three unusable answers give the caller the same "not found" error, and just the log tells them
// apart.
TEST_F(YahooTest, TimeSeriesFailuresAnswerNotFound) {
  YahooFinanceSkill live(rig.env());
  const std::vector<std::pair<std::string, FakeResponse>> answers{
      {"service error: Not Found",
       FakeResponse::json(Json::parse(R"({"timeseries":{"result":[],"error":{"description":"Not Found"}}})"))},
      {"the answer has no timeseries", FakeResponse::json(Json{{"finance", nullptr}})},
      {"the answer is not JSON", FakeResponse::text("<html>busy</html>", 200, "text/html")},
  };
  for (const auto& [logged, answer] : answers) {
    // Registering the same pattern again replaces the previous answer. The log keeps growing over
    // the loop, but each case expects its own text, so an earlier line can't satisfy a later
    // check.
    rig.server.route("GET", "/yf/ws/fundamentals-timeseries/v1/finance/timeseries/*", answer);
    auto r = platform::run_until_complete(live.execute(Json{{"symbol", "ZZZ"}, {"report_type", "income"}}, {}));
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("No financial statement data found for ZZZ."), std::string::npos) << r.error;
    EXPECT_TRUE(rig.log.has("Fetching the statements of ZZZ failed: " + logged)) << rig.log.text();
  }
  // An empty answer is "nothing", not a failure.
  rig.server.route("GET", "/yf/ws/fundamentals-timeseries/v1/finance/timeseries/*",
                   FakeResponse::json(Json::parse(R"({"timeseries":{"result":[],"error":null}})")));
  // A symbol of its own keeps the check on the log below from matching the ZZZ failures above.
  EXPECT_FALSE(platform::run_until_complete(live.execute(Json{{"symbol", "EMPTY"}, {"report_type", "income"}}, {})).success);
  EXPECT_FALSE(rig.log.has("Fetching the statements of EMPTY failed"));

  // The request goes through the outbound guard: with loopback closed the
  // fake is never asked.
  rig.open_loopback = false;
  // The server has already counted the earlier requests, so the check compares against this number
  // and not against zero.
  std::size_t before = rig.server.request_count();
  YahooFinanceSkill guarded(rig.env());
  auto refused = platform::run_until_complete(guarded.execute(Json{{"symbol", "AAPL"}, {"report_type", "income"}}, {}));
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(rig.server.request_count(), before);
  EXPECT_TRUE(rig.log.has("Refused a request to an internal address")) << rig.log.text();
}

}  // namespace
}  // namespace corvane::browser
