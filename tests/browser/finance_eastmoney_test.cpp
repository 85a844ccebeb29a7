/*
 * Checks the East Money stock skill against a fake server, from turning a stock code into a secid
 * up to quotes, balance sheets and error texts. The fixture points the four service addresses at
 * separate path prefixes of one server, so a recorded path tells which service was asked. A
 * keyword is first looked up to find a code, the code becomes a secid for the quote, and statement
 * reports go to the data service with the code in a filter. Two tests call the static helpers
 * directly and need no server.
 */
#include <gtest/gtest.h>

#include <string>

#include "browser/finance/eastmoney_stock_skill.hpp"
#include "platform/async.hpp"
#include "search_rig.hpp"

namespace corvane::browser {
namespace {

using corvane::test::FakeResponse;
using corvane::test::RecordedRequest;

class EastMoneyTest : public ::testing::Test {
 protected:
  // This body runs after the skill member has been built, so the tests rely on the skill reading
  // these addresses when it runs, not when it is constructed.
  EastMoneyTest() {
    std::string base = rig.server.base_url();
    rig.settings.eastmoney_quote_url = base + "/emq";
    rig.settings.eastmoney_suggest_url = base + "/ems";
    rig.settings.eastmoney_data_url = base + "/emd";
    rig.settings.eastmoney_site_url = base + "/site";
  }
  tools::SkillResult run(Json params) {
    return platform::run_until_complete(skill.execute(std::move(params), tools::SkillCall()));
  }
  // Has to come before the skill, whose initializer takes its environment from here.
  test::SearchRig rig;
  EastMoneyStockSkill skill{rig.env()};
};

// A secid is a market number, a dot and the code without its suffix. In auto mode the suffix
// decides; without one, 600519 gets 1, 000001 gets 0 and the five-digit 00700 gets 116. US codes
// are split between 105 and 106.
TEST(EastMoneySecidTest, MarketsAndSuffixes) {
  struct Case {
    const char* code;
    const char* market;
    const char* secid;
  } cases[] = {
      {"600519", "auto", "1.600519"}, {"000001", "auto", "0.000001"}, {"830799", "auto", "0.830799"},
      {"00700.HK", "auto", "116.00700"}, {"00700.hk", "auto", "116.00700"}, {"00700", "auto", "116.00700"},
      {"AAPL.US", "auto", "105.AAPL"}, {"IBM.US", "auto", "106.IBM"}, {"ibm.us", "auto", "106.IBM"},
      {"IBM", "us", "106.IBM"},        {"TSLA", "us", "105.TSLA"},    {"AAPL", "auto", "0.AAPL"},
      {"600000", "sz", "0.600000"},    {"000001", "sh", "1.000001"},  {"00700.HK", "hk", "116.00700"},
      {" 600519 ", "auto", "1.600519"}, {"", "auto", ""},             {"123", "xx", "0.123"},
  };
  // An explicit market wins over the digits: 600000 with sz gives 0.600000. Letters alone do not
  // imply the US, so AAPL in auto mode gets 0, as does a code with an unknown market. Spaces are
  // trimmed, and an empty code stays empty instead of becoming a bare market number.
  for (const auto& c : cases)
    EXPECT_EQ(EastMoneyStockSkill::build_secid(c.code, c.market), c.secid) << c.code << " " << c.market;
}

TEST(EastMoneyFormatTest, LargeNumbersReadByPowersOfAThousand) {
  // The largest unit that fits the absolute value is used, so 1.23e8 reads as 123.00 million, not
  // 0.12 billion, and a negative keeps its sign. Numeric strings are converted first, null becomes
  // a dash, and other text is returned unchanged.
  const std::pair<Json, std::string> cases[] = {
      {Json(1.23e9), "1.23 billion"},  {Json(1.23e8), "123.00 million"}, {Json(12500), "12.50 thousand"},
      {Json(999), "999.00"},           {Json(2.1e12), "2.10 trillion"},  {Json(-4.5e6), "-4.50 million"},
      {Json("20000"), "20.00 thousand"}, {Json("-"), "-"},               {Json(), "-"},
      {Json("n/a"), "n/a"},
  };
  for (const auto& [value, shown] : cases) EXPECT_EQ(EastMoneyStockSkill::fmt_large_number(value), shown) << value;
}

TEST_F(EastMoneyTest, QuoteConvertsFieldsAndSendsToken) {
  rig.server.route("GET", "/emq/api/qt/stock/get",
                   FakeResponse::json(Json::parse(R"({"data":{"f57":"600519","f58":"Moutai","f43":168800,
                     "f167":253,"f47":12345,"f48":1.23e9,"f60":"167000","f170":"-","f116":2.1e12,"f162":"x"}})")));
  auto r = run(Json{{"code", "600519"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.message, "Query successful: Moutai");
  // Prices arrive in hundredths: 168800 / 100 = 1688.0.
  EXPECT_EQ(r.data["current_price"], Json(1688.0));
  EXPECT_EQ(r.data["pe_ratio"], Json(25.3));
  // This price was sent as a string and is scaled all the same.
  EXPECT_EQ(r.data["yesterday_close"], Json(1670.0));
  // A dash from the service and a field it left out, like the high price below, both end up as an
  // empty string.
  EXPECT_EQ(r.data["change_percent"], Json(""));
  EXPECT_EQ(r.data["high_price"], Json(""));
  EXPECT_EQ(r.data["pb_ratio"], Json("x"));
  EXPECT_EQ(r.data["market"], "auto");
  // Volume is not shortened to thousands the way turnover is to billions, and an integer still
  // prints with a decimal.
  EXPECT_NE(r.output.find("Volume: 12345.0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Turnover: 1.23 billion"), std::string::npos);
  EXPECT_NE(r.output.find("Total market cap: 2.10 trillion"), std::string::npos);
  EXPECT_NE(r.output.find("Current price: 1688.0"), std::string::npos);
  auto reqs = rig.server.requests();
  // With a code given, no keyword lookup is made.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query_param("secid"), "1.600519");
  EXPECT_EQ(reqs[0].query_param("ut"), "0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f");
  // The token travels only in the query string, never in a log line.
  EXPECT_FALSE(rig.log.has("0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f"));
}

TEST_F(EastMoneyTest, KeywordLookupAndUsFallback) {
  rig.server.route("GET", "/ems/api/suggest/get", [](const RecordedRequest& r) {
    EXPECT_EQ(r.query_param("token"), "A1B2C3D4E5F60718293A4B5C6D7E8F90");
    EXPECT_EQ(r.query_param("type"), "14");
    return FakeResponse::json(
        Json::parse(R"({"QuotationCodeTable":{"Data":[{"Code":"ADBE.US","Name":"Adobe","MktNum":"105"}]}})"));
  });
  rig.server.route("GET", "/emq/api/qt/stock/get", [](const RecordedRequest& r) {
    // Quotes come only under another secid, so a skill that tries 106 first has to go on to a
    // second market number to succeed.
    if (r.query_param("secid") == "106.ADBE") return FakeResponse::json(Json::parse(R"({"data":null})"));
    return FakeResponse::json(Json::parse(R"({"data":{"f58":"Adobe","f43":50000}})"));
  });
  auto r = run(Json{{"keyword", "Adobe"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["code"], "ADBE.US");
  EXPECT_EQ(r.data["current_price"], Json(500.0));
  EXPECT_TRUE(rig.log.has("Found stock via keyword 'Adobe': ADBE.US"));
}

TEST_F(EastMoneyTest, FailureTexts) {
  // Each service answers with nothing usable in its own way: an empty list, a body that is not
  // JSON, and a null result.
  rig.server.route("GET", "/ems/api/suggest/get", FakeResponse::json(Json::parse(R"({"QuotationCodeTable":{"Data":[]}})")));
  rig.server.route("GET", "/emq/api/qt/stock/get", FakeResponse::text("not json"));
  rig.server.route("GET", "/emd/api/data/v1/get", FakeResponse::json(Json::parse(R"({"result":null})")));
  auto none = run(Json::object());
  EXPECT_FALSE(none.success);
  EXPECT_NE(none.error.find("Please provide the code or keyword parameter."), std::string::npos);
  auto kw = run(Json{{"keyword", "zzz"}});
  EXPECT_NE(kw.error.find("No stock related to 'zzz' was found."), std::string::npos);
  // The unreadable body is reported as missing data, not as a parse error.
  auto quote = run(Json{{"code", "000001"}});
  EXPECT_NE(quote.error.find("No quote data found for stock code 000001."), std::string::npos);
  auto hk = run(Json{{"code", "00700.HK"}, {"report_type", "balance"}});
  EXPECT_NE(hk.error.find("Hong Kong and US stocks"), std::string::npos);
  // The quote mark in this code would end the quoted value inside the report filter early.
  auto bad = run(Json{{"code", "60\"0519"}, {"report_type", "income"}});
  EXPECT_NE(bad.error.find("No financial statement data found"), std::string::npos);
  auto other = run(Json{{"code", "600519"}, {"report_type", " Weird "}});
  // The type is trimmed and lowercased before it is compared, hence "weird".
  EXPECT_EQ(other.error, "Unsupported query type: weird. Supported: quote/balance/income/cashflow/indicator");
  std::size_t report_requests = 0;
  for (const auto& req : rig.server.requests())
    if (req.path == "/emd/api/data/v1/get") ++report_requests;
  // Two runs above name a known statement type, balance and income, but only one request is
  // counted for both.
  EXPECT_EQ(report_requests, 1u);  // the code with a quote mark sent nothing
}

TEST_F(EastMoneyTest, BalanceReport) {
  rig.server.route("GET", "/emd/api/data/v1/get", [](const RecordedRequest& r) {
    EXPECT_EQ(r.query_param("reportName"), "RPT_LICO_FN_CPD");
    // The filter takes the plain code, without the market number a secid carries.
    EXPECT_EQ(r.query_param("filter"), "(SECURITY_CODE=\"600519\")");
    return FakeResponse::json(Json::parse(R"({"result":{"data":[
      {"SECURITY_NAME_ABBR":"Moutai","REPORT_DATE":"2024-09-30 00:00:00","REPORT_DATE_NAME":"Q3",
       "TOTAL_ASSETS":2.5e12,"INVENTORY":12500,"TOTAL_EQUITY":null,"MONETARYFUNDS":999},
      {"REPORT_DATE":"2024-06-30 00:00:00","TOTAL_ASSETS":"n/a"}]}})"));
  });
  auto r = run(Json{{"code", "600519"}, {"report_type", "balance"}});
  ASSERT_TRUE(r.success) << r.error;
  // The name comes from the first record; the second has none.
  EXPECT_EQ(r.message, "Query successful: Moutai Balance sheet");
  ASSERT_EQ(r.data["periods"].size(), 2u);
  EXPECT_EQ(r.data["periods"][0]["Reportperiod"], "2024-09-30");
  // The record holds only seven fields, so those the service did not send still get an entry in
  // the data.
  EXPECT_EQ(r.data["periods"][0].size(), 12u);
  EXPECT_NE(r.output.find("--- 2024-09-30 ---\n  Total assets: 2.50 trillion\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  Inventory: 12.50 thousand"), std::string::npos);
  // Below a thousand the value is shown as sent, not as the 999.00 that fmt_large_number would
  // give.
  EXPECT_NE(r.output.find("  Monetary funds: 999\n"), std::string::npos);
  // The total sent as null gets no line at all, not even a dash.
  EXPECT_EQ(r.output.find("Total owners' equity"), std::string::npos);
  EXPECT_EQ(r.output.find("ReportperiodName"), std::string::npos);
  EXPECT_EQ(rig.server.requests().back().header("Referer"), rig.server.base_url() + "/site/");
}

TEST_F(EastMoneyTest, WaitRunningOutIsAFailure) {
  rig.server.route("GET", "/emq/api/qt/stock/get", FakeResponse::hanging());
  auto env = rig.env();
  // The limit is set on a copy of the environment, so a second skill is built from it. The route
  // never answers, and 50 ms just keeps the test short.
  env.wait_limit = std::chrono::milliseconds(50);
  EastMoneyStockSkill quick(env);
  auto r = platform::run_until_complete(quick.execute(Json{{"code", "600519"}}, tools::SkillCall()));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "East Money query failed: request timed out");
  EXPECT_TRUE(rig.log.has("East Money query exception"));
}

}  // namespace
}  // namespace corvane::browser
