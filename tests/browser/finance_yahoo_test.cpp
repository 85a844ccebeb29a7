#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "browser/finance/yahoo_finance_skill.hpp"
#include "platform/async.hpp"
#include "search_rig.hpp"

namespace corvane::browser {
namespace {

using corvane::test::FakeResponse;
using corvane::test::RecordedRequest;

class YahooFakeStatements : public StatementsProvider {
 public:
  std::string name() const override { return "fixture statements"; }
  std::optional<StatementTable> yearly_statement(const std::string& symbol, const std::string& kind) override {
    last_symbol = symbol;
    last_kind = kind;
    if (fail) throw std::runtime_error("source down");
    return table;
  }
  std::optional<StatementTable> table;
  bool fail = false;
  std::string last_symbol, last_kind;
};

class YahooTest : public ::testing::Test {
 protected:
  YahooTest() { rig.settings.yahoo_finance_url = rig.server.base_url() + "/yf"; }
  tools::SkillResult run(Json params) {
    return platform::run_until_complete(skill.execute(std::move(params), tools::SkillCall()));
  }
  test::SearchRig rig;
  std::shared_ptr<YahooFakeStatements> statements = std::make_shared<YahooFakeStatements>();
  YahooFinanceSkill skill{rig.env(), statements};
};

Json yahoo_chart(const std::string& meta, const std::string& quote, const std::string& stamps = "[]") {
  return Json::parse(R"({"chart":{"result":[{"meta":)" + meta + R"(,"timestamp":)" + stamps +
                     R"(,"indicators":{"quote":[)" + quote + R"(]}}],"error":null}})");
}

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
  EXPECT_EQ(r.data["recent_high"], Json(0));
  EXPECT_EQ(r.data["recent_low"], Json(95.56));
  EXPECT_EQ(r.data["volume"], Json(0));
  EXPECT_EQ(r.data["currency_symbol"], "CHF");
  EXPECT_NE(r.output.find("=== Berkshire (BRK.B) ===\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Current price: CHF101.234"), std::string::npos);
  EXPECT_NE(r.output.find("Volume: 0"), std::string::npos);
  EXPECT_NE(r.output.find("52-week high: -\n52-week low: CHF80"), std::string::npos);
}

TEST_F(YahooTest, HistoryKeepsLastThirtyAndStopsAtLastClose) {
  std::string stamps = "[", closes = "[";
  for (int i = 0; i < 40; ++i) {
    stamps += (i ? "," : "") + std::to_string(1700000000 + i * 86400);
    if (i < 35) closes += std::string(i ? "," : "") + std::to_string(100 + i);
  }
  stamps += "]";
  closes += "]";
  rig.server.route("GET", "/yf/v8/finance/chart/*", [&](const RecordedRequest& r) {
    if (r.query_param("range") == "max")
      return FakeResponse::json(yahoo_chart(R"({"currency":"JPY"})", R"({"close":)" + closes + "}", stamps));
    return FakeResponse::json(yahoo_chart(R"({"currency":"JPY","regularMarketPrice":5})", "{}"));
  });
  auto r = run(Json{{"symbol", "7203.T"}, {"range", "max"}});
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(r.data["history"].size(), 30u);
  EXPECT_EQ(r.data["history"].back()["close"], Json(134.0));
  EXPECT_EQ(r.data["history"][0]["open"], Json(0.0));
  EXPECT_NE(r.output.find("--- Historical quotes (last 30 days) ---"), std::string::npos);
  EXPECT_NE(r.output.find("Current price: ¥5"), std::string::npos);
  EXPECT_NE(r.output.find("¥   134.00"), std::string::npos) << r.output;
}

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

TEST_F(YahooTest, StatementsFromProvider) {
  StatementTable t;
  t.items = {"Total Revenue", "Net Income", "Odd Item"};
  for (int y = 2024; y >= 2019; --y) t.columns.push_back({std::to_string(y), y, 12, 31});
  double nan = std::nan("");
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
  EXPECT_NE(r.output.find("  Total revenue: 383.29billion\n  Net profit: 12.50\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  Total revenue: 2.50Baiten thousand"), std::string::npos);
  EXPECT_NE(r.output.find("  Odd Item: 42.00"), std::string::npos);

  statements->fail = true;
  auto failed = run(Json{{"symbol", "AAPL"}, {"report_type", "balance"}});
  EXPECT_NE(failed.error.find("Yahoo Finance statements mainly cover US stocks."), std::string::npos);
  EXPECT_TRUE(rig.log.has("Fetching the statements of AAPL failed: source down"));

  YahooFinanceSkill bare(rig.env());
  auto none = platform::run_until_complete(bare.execute(Json{{"symbol", "AAPL"}, {"report_type", "cashflow"}}, {}));
  EXPECT_FALSE(none.success);
  EXPECT_TRUE(rig.log.has("No statements source is installed"));
}

}  // namespace
}  // namespace corvane::browser
