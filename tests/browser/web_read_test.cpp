/*
 * Checks two tools that fetch web addresses, one giving a page's title, text and links, the other
 * the answer to a request as it came. A test sets a route on the rig's fake server, runs a tool to
 * its end and looks at its result and, where it matters, at the request the server recorded.
 * Changes to the rig's settings made after the tools were built still reach them. The wait limit
 * belongs to the environment copied into a tool, so tests that need another limit build their own
 * tool. The decoding functions are also tested alone, without a server.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "browser/search/page_reading.hpp"
#include "browser/search/web_read_skill.hpp"
#include "core/utils.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "search_rig.hpp"

namespace corvane::browser {
namespace {

using corvane::test::FakeResponse;
using corvane::test::RecordedRequest;

// "<html><head><title>中文网页标题</title>...": a page written in GBK.
const unsigned char kGbkPage[] = {
    0x3C, 0x68, 0x74, 0x6D, 0x6C, 0x3E, 0x3C, 0x68, 0x65, 0x61, 0x64, 0x3E, 0x3C, 0x74, 0x69, 0x74,
    0x6C, 0x65, 0x3E, 0xD6, 0xD0, 0xCE, 0xC4, 0xCD, 0xF8, 0xD2, 0xB3, 0xB1, 0xEA, 0xCC, 0xE2, 0x3C,
    0x2F, 0x74, 0x69, 0x74, 0x6C, 0x65, 0x3E, 0x3C, 0x2F, 0x68, 0x65, 0x61, 0x64, 0x3E, 0x3C, 0x62,
    0x6F, 0x64, 0x79, 0x3E, 0x3C, 0x70, 0x3E, 0xD5, 0xE2, 0xCA, 0xC7, 0xD2, 0xBB, 0xB8, 0xF6, 0xD3,
    0xC3, 0xB9, 0xFA, 0xB1, 0xEA, 0xB1, 0xE0, 0xC2, 0xEB, 0xD0, 0xB4, 0xB3, 0xC9, 0xB5, 0xC4, 0xD6,
    0xD0, 0xCE, 0xC4, 0xCD, 0xF8, 0xD2, 0xB3, 0xA3, 0xAC, 0xD3, 0xC3, 0xC0, 0xB4, 0xBC, 0xEC, 0xB2,
    0xE9, 0xD7, 0xD6, 0xB7, 0xFB, 0xBC, 0xAF, 0xB5, 0xC4, 0xCA, 0xB6, 0xB1, 0xF0, 0xCA, 0xC7, 0xB7,
    0xF1, 0xD5, 0xFD, 0xC8, 0xB7, 0xA1, 0xA3, 0x3C, 0x2F, 0x70, 0x3E, 0x3C, 0x70, 0x3E, 0xCD, 0xF8,
    0xD2, 0xB3, 0xB5, 0xC4, 0xD5, 0xFD, 0xCE, 0xC4, 0xC4, 0xDA, 0xC8, 0xDD, 0xD3, 0xA6, 0xB8, 0xC3,
    0xB1, 0xBB, 0xD5, 0xFD, 0xC8, 0xB7, 0xB5, 0xD8, 0xB6, 0xC1, 0xC8, 0xA1, 0xB3, 0xF6, 0xC0, 0xB4,
    0xA3, 0xAC, 0xB6, 0xF8, 0xB2, 0xBB, 0xCA, 0xC7, 0xB1, 0xE4, 0xB3, 0xC9, 0xC2, 0xD2, 0xC2, 0xEB,
    0xA1, 0xA3, 0xCE, 0xD2, 0xC3, 0xC7, 0xD0, 0xE8, 0xD2, 0xAA, 0xD7, 0xE3, 0xB9, 0xBB, 0xB6, 0xE0,
    0xB5, 0xC4, 0xD6, 0xD0, 0xCE, 0xC4, 0xD7, 0xD6, 0xB7, 0xFB, 0xA3, 0xAC, 0xD5, 0xE2, 0xD1, 0xF9,
    0xBC, 0xEC, 0xB2, 0xE2, 0xC6, 0xF7, 0xB2, 0xC5, 0xC4, 0xDC, 0xD7, 0xF6, 0xB3, 0xF6, 0xBF, 0xC9,
    0xBF, 0xBF, 0xB5, 0xC4, 0xC5, 0xD0, 0xB6, 0xCF, 0xA1, 0xA3, 0x3C, 0x2F, 0x70, 0x3E, 0x3C, 0x2F,
    0x62, 0x6F, 0x64, 0x79, 0x3E, 0x3C, 0x2F, 0x68, 0x74, 0x6D, 0x6C, 0x3E,
};

// The body goes in unescaped, so its markup reaches the parser. The result begins with "<html>",
// which the test of raw HTML relies on.
std::string page_with_body(const std::string& body, const std::string& title = "Page") {
  return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// The rig is declared before the two tools because they are built from its environment, and for
// the same reason it is destroyed after them.
class WebReadTest : public ::testing::Test {
 protected:
  // Answers GET only. The type is sent as the server's claim about the content and need not fit
  // the bytes, which the GBK test makes use of.
  void serve(const std::string& path, const std::string& body, int status = 200,
             const std::string& type = "text/html") {
    rig.server.route("GET", path, FakeResponse::text(body, status, type));
  }
  // Calls execute directly and skips the parameter validation, so the tool itself has to cope with
  // parameters that are missing or odd.
  tools::SkillResult read(Json params) {
    return platform::run_until_complete(web_read.execute(std::move(params), tools::SkillCall()));
  }
  tools::SkillResult fetch(Json params) {
    return platform::run_until_complete(url_read.execute(std::move(params), tools::SkillCall()));
  }

  test::SearchRig rig;
  WebReadSkill web_read{rig.env()};
  URLReadSkill url_read{rig.env()};
};

TEST_F(WebReadTest, GbkPageIsDecodedFromItsBytes) {
  // The server claims UTF-8; the bytes decide.
  serve("/gbk", std::string(reinterpret_cast<const char*>(kGbkPage), sizeof(kGbkPage)), 200,
        "text/html; charset=utf-8");
  auto r = read({{"url", rig.server.url("/gbk")}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["title"], "中文网页标题");
  EXPECT_NE(r.data["content"].get<std::string>().find("这是一个用国标编码写成的中文网页"), std::string::npos);
  // Searching from position 0 and expecting 0 is a test for a prefix: the title, then the address,
  // then a blank line before the text.
  EXPECT_EQ(r.output.rfind("title: 中文网页标题\nURL: " + rig.server.url("/gbk") + "\n\n", 0), 0u);
}

// Links are gathered from the whole page, page furniture included, while the text leaves the
// furniture out. A menu thus adds nothing to the reading text but can still be followed.
TEST_F(WebReadTest, FurnitureIsRemovedButItsLinksAreListed) {
  std::string body =
      "<header><a href='https://head.example/'>Head</a></header>"
      "<nav><a href='https://nav.example/'>Nav</a></nav>"
      "<div class='content'><h1>Story</h1><p>  First paragraph.  </p><p>Second <b>bold</b> part.</p>"
      "<script>var hidden = 1;</script><style>p{}</style>"
      "<div class='share-buttons'>Share this</div><div class='Cookie-Banner'>Accept cookies</div>"
      "<a href='/relative'>Relative</a><a href='https://nav.example/'>Again</a></div>"
      "<aside>Side</aside><footer>Foot</footer>";
  serve("/story", page_with_body(body, "Story title"));
  auto r = read({{"url", rig.server.url("/story")}});
  ASSERT_TRUE(r.success) << r.error;
  // Each piece of text between tags becomes a trimmed line, so "Second <b>bold</b> part." gives
  // three. "Cookie-Banner" is dropped as well, written with capitals.
  EXPECT_EQ(r.data["content"], "Story\nFirst paragraph.\nSecond\nbold\npart.\nRelative\nAgain");
  // The relative address is not listed. The address of "Again" is already there from the menu, so
  // it is not repeated and the first text, "Nav", stays.
  EXPECT_EQ(r.data["links"], Json::parse(R"([{"url": "https://head.example/", "text": "Head"},
                                              {"url": "https://nav.example/", "text": "Nav"}])"));
  EXPECT_EQ(r.message, "Read: Story title (" + std::to_string(platform::text::length(r.data["content"].get<std::string>())) + " characters)");

  // Only text inside a navbar: empty text, still a success with title and links.
  serve("/nav-only", page_with_body("<div class='main navbar-inner'><p>Menu</p><a href='https://x.example/'>X</a></div>", "T"));
  // The class is "main navbar-inner", so a navbar is recognized by part of a class value. An empty
  // text is no failure, as the title and the links are still of use.
  r = read({{"url", rig.server.url("/nav-only")}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.data["content"], "");
  EXPECT_EQ(r.data["title"], "T");
  EXPECT_EQ(r.data["links"].size(), 1u);
}

TEST_F(WebReadTest, LimitsOnTextLinksAndRawHtml) {
  // The page passes all three limits at once: 60000 characters of text for the 20000 of extracted
  // text, 80 links for the list of 50, and more than 50000 characters of HTML for the raw form.
  std::string body = "<p>" + std::string(60000, 'x') + "</p>";
  for (int i = 0; i < 80; ++i) body += "<a href='https://l" + std::to_string(i) + ".example/'>L" + std::to_string(i) + "</a>";
  serve("/big", page_with_body(body));
  auto r = read({{"url", rig.server.url("/big")}});
  ASSERT_TRUE(r.success);
  std::string content = r.data["content"];
  // The link texts follow the x's as further lines.
  EXPECT_EQ(content.substr(0, 20000), std::string(20000, 'x'));
  EXPECT_NE(content.find("\n... [truncated, total "), std::string::npos);
  // The note gives the length before the cut, 30000 here, and is added after the 20000 characters
  // kept, so a truncated text is a little longer than the limit itself.
  EXPECT_EQ(core::truncate_str(std::string(30000, 'x'), 20000).substr(20000), "\n... [truncated, total 30000 chars]");
  ASSERT_EQ(r.data["links"].size(), 50u);
  // The last entry is number 49, counted from 0, so the first fifty links in page order are kept.
  EXPECT_EQ(r.data["links"][49]["url"], "https://l49.example/");
  // The message counts the text as returned, after the cut and with the note, and not the length
  // of the page.
  EXPECT_NE(r.message.find(std::to_string(platform::text::length(content)) + " characters"), std::string::npos);

  // Without text extraction the page comes back as HTML with a larger limit of its own, exactly
  // 50000 characters and no note added.
  r = read({{"url", rig.server.url("/big")}, {"extract_text", false}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(platform::text::length(r.data["content"].get<std::string>()), 50000u);
  EXPECT_EQ(r.data["content"].get<std::string>().rfind("<html>", 0), 0u);
}

TEST_F(WebReadTest, DownloadsStopAtTheLimitAndSaySo) {
  // A page and an API answer that never end: more than the limit is sent and
  // the stream stays open, so only a reader that stops at the limit returns.
  rig.settings.max_download_mb = 1;
  // The feeds are kept here so that the test can end them later. The handler adds to the list
  // while it serves a request, hence the mutex around both uses.
  std::vector<std::shared_ptr<corvane::test::FakeStreamFeed>> feeds;  // one per request, never finished
  std::mutex feeds_mutex;
  rig.server.route("GET", "/endless", [&](const RecordedRequest&) {
    auto feed = std::make_shared<corvane::test::FakeStreamFeed>();
    feed->push("<html><head><title>Endless</title></head><body><p>");
    // 48 pieces of 64 KiB are 3 MiB, three times the limit of 1 MiB set above.
    for (int i = 0; i < 48; ++i) feed->push(std::string(64 * 1024, 'x'));
    std::lock_guard lock(feeds_mutex);
    feeds.push_back(feed);
    return FakeResponse::from_feed(feed, "text/html");
  });
  auto page = read({{"url", rig.server.url("/endless")}});
  ASSERT_TRUE(page.success) << page.error;
  // The title stands at the start of the page, inside the part that was read, so a cut page still
  // has it.
  EXPECT_EQ(page.data["title"], "Endless");
  EXPECT_EQ(page.data["truncated"], true);
  EXPECT_NE(page.output.find("[Only the first 1 MiB were read"), std::string::npos);

  auto answer = fetch({{"url", rig.server.url("/endless")}});
  ASSERT_TRUE(answer.success) << answer.error;
  EXPECT_EQ(answer.data["truncated"], true);
  EXPECT_NE(answer.output.find("[Only the first 1 MiB were read"), std::string::npos);
  {
    std::lock_guard lock(feeds_mutex);
    // Ends the streams the handler left open, so that no response is still unfinished when the
    // server is taken down.
    for (auto& f : feeds) f->finish();
  }

  // A page within the limit says nothing of it.
  serve("/small", page_with_body("<p>short</p>"));
  auto small = read({{"url", rig.server.url("/small")}});
  ASSERT_TRUE(small.success);
  // The key is absent and not false when the whole page was read, so callers have to ask whether
  // it exists.
  EXPECT_FALSE(small.data.contains("truncated"));
  EXPECT_EQ(small.output.find("download limit"), std::string::npos);
}

// The error texts are compared in full because they tell the model what to do next: mend the
// address, accept the status, or try again later.
TEST_F(WebReadTest, Failures) {
  auto r = read({{"url", "ftp://files.example/x"}});
  EXPECT_EQ(r.error, "Invalid URL: 'ftp://files.example/x'. The URL must start with http:// or https://.");
  // A status is reported as such, not as network trouble.
  serve("/gone", "missing", 404);
  r = read({{"url", rig.server.url("/gone")}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "The server answered with HTTP status 404, so the page could not be read.");
  // The second tool treats an error status the same way, with the same words, and does not hand
  // back the body "missing" as a result.
  r = fetch({{"url", rig.server.url("/gone")}});
  EXPECT_EQ(r.error, "The server answered with HTTP status 404, so the page could not be read.");
  // Nothing listening: the network advice.
  r = read({{"url", "http://127.0.0.1:1/"}});
  EXPECT_EQ(r.error, build_error_suggestion("network"));
  serve("/empty", "");
  // The server answers with status 200 and no content. With nothing to read, this is reported like
  // a network failure and not as an empty page.
  r = read({{"url", rig.server.url("/empty")}});
  EXPECT_EQ(r.error, build_error_suggestion("network"));
  // The wait runs out.
  rig.server.route("GET", "/slow", FakeResponse::text("<p>late</p>", 200, "text/html").with_delay(std::chrono::seconds(1)));
  SearchEnv quick = rig.env();
  // 150 ms against an answer held back for a whole second, so the limit is sure to run out first.
  // It is set on a copy and leaves the fixture's own tools as they were.
  quick.wait_limit = std::chrono::milliseconds(150);
  WebReadSkill impatient(quick);
  r = platform::run_until_complete(impatient.execute({{"url", rig.server.url("/slow?k=v")}}, tools::SkillCall()));
  // The address is added with its query, so the reader can see exactly which request took too
  // long.
  EXPECT_EQ(r.error, build_error_suggestion("timeout") + "\n\nURL: " + rig.server.url("/slow?k=v"));
}

// The guard judges the address a name or number stands for and not its spelling, and it does so
// again at a redirect.
TEST_F(WebReadTest, InternalAddressesAreRefusedWhateverTheSettingSays) {
  serve("/api/status", "{\"token\": \"t\"}", 200, "application/json");
  rig.open_loopback = false;  // the guard as the settings make it
  const std::string port = std::to_string(rig.server.port());
  // This machine in several spellings, the metadata service and private networks:
  // judged by the guard and refused before any connection is made.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/api/status", "http://localhost:" + port + "/api/status",
                                "http://2130706433:" + port + "/api/status", "http://[::ffff:127.0.0.1]:" + port + "/",
                                std::string("http://169.254.169.254/latest/meta-data/"), std::string("http://0xa9fea9fe/"),
                                std::string("http://[::ffff:169.254.169.254]/"), std::string("http://10.1.2.3/"),
                                std::string("http://192.168.0.1/")}) {
    auto r = read({{"url", url}});
    EXPECT_FALSE(r.success) << url;
    EXPECT_TRUE(r.error.starts_with("Refused: ")) << url << ": " << r.error;
    r = fetch({{"url", url}});
    EXPECT_TRUE(r.error.starts_with("Refused: ")) << url << ": " << r.error;
  }
  // The refusal names the kind of address. For a private network it also names the setting that
  // would allow it, as that is a choice the user may make.
  auto meta = fetch({{"url", "http://0xa9fea9fe/"}});
  EXPECT_NE(meta.error.find("link-local"), std::string::npos) << meta.error;
  auto lan = fetch({{"url", "http://10.1.2.3/"}});
  EXPECT_NE(lan.error.find("private network"), std::string::npos) << lan.error;
  EXPECT_NE(lan.error.find("\"allow_private_addresses\""), std::string::npos) << lan.error;
  // Opening private networks does not open this machine.
  rig.settings.allow_private_addresses = true;
  auto self = fetch({{"url", rig.server.url("/api/status")}});
  EXPECT_NE(self.error.find("loopback"), std::string::npos) << self.error;
  // No request arrived in spite of several addresses that lead to this very server, so the
  // refusals came before a connection and not after an answer.
  EXPECT_EQ(rig.server.request_count(), 0u);
  // A public page that redirects to this machine is refused at that hop.
  rig.open_loopback = true;
  // The first hop is allowed now and the private networks are open too, yet the target of the
  // redirect is still refused: neither setting covers link-local addresses.
  rig.server.route("GET", "/bounce", FakeResponse::redirect("http://169.254.169.254/latest/meta-data/"));
  auto bounced = fetch({{"url", rig.server.url("/bounce")}});
  EXPECT_TRUE(bounced.error.starts_with("Refused: ")) << bounced.error;
  // The counterpart to the refusals above: the same address works once loopback is open, so it was
  // the guard that stopped it and not the server.
  EXPECT_TRUE(fetch({{"url", rig.server.url("/api/status")}}).success);
}

TEST_F(WebReadTest, UrlReadSendsExactlyWhatItWasGiven) {
  // Answers any method and sends back the method and body it received. The name and value that are
  // not ASCII show whether the output keeps such text readable.
  rig.server.route("*", "/api", [](const RecordedRequest& req) {
    return FakeResponse::json(Json{{"method", req.method}, {"body", req.body}, {"名", "值"}});
  });
  auto r = fetch({{"url", rig.server.url("/api")},
                  {"method", "POST"},
                  {"headers", {{"Content-Type", "application/json"}, {"X-Key", "k1"}}},
                  {"body", R"({"q": 1})"}});
  ASSERT_TRUE(r.success) << r.error;
  auto req = rig.server.last_request();
  EXPECT_EQ(req.body, R"({"q": 1})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("X-Key"), "k1");
  // Headers given by the caller replace the default ones completely. The language header appears
  // only in the next request, which brings no headers of its own.
  EXPECT_FALSE(req.header("Accept-Language"));
  EXPECT_EQ(r.data["status_code"], 200);
  EXPECT_EQ(r.data["content"]["method"], "POST");
  // The JSON answer is written out again with a blank after commas and colons. Its keys keep their
  // order, and text that is not ASCII stays as it is instead of becoming escapes.
  EXPECT_EQ(r.output, "HTTP 200\nURL: " + rig.server.url("/api") +
                          "\n\n{\"method\": \"POST\", \"body\": \"{\\\"q\\\": 1}\", \"名\": \"值\"}");
  EXPECT_EQ(r.message, "HTTP 200");
  EXPECT_TRUE(r.data["headers"].is_object());

  r = fetch({{"url", rig.server.url("/api")}, {"method", "GET"}, {"body", "not sent"}});
  ASSERT_TRUE(r.success);
  // A body given with GET is dropped without an error, while PUT below sends it.
  EXPECT_EQ(rig.server.last_request().body, "");
  EXPECT_EQ(rig.server.last_request().header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");

  r = fetch({{"url", rig.server.url("/api")}, {"method", "PUT"}, {"body", "put body"}});
  EXPECT_EQ(rig.server.last_request().method, "PUT");
  EXPECT_EQ(rig.server.last_request().body, "put body");
  EXPECT_EQ(fetch({{"url", ""}}).error, "Missing URL parameter. Please provide the URL to request.");

  // Headers written as JSON text are the headers sent.
  r = fetch({{"url", rig.server.url("/api")}, {"headers", R"( {"X-Key": "k2", "Accept": "text/plain"} )"}});
  // The text had blanks around the object, so they do no harm when it is parsed.
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(rig.server.last_request().header("X-Key"), "k2");
  EXPECT_EQ(rig.server.last_request().header("Accept"), "text/plain");
  EXPECT_FALSE(rig.server.last_request().header("Accept-Language"));
  // Headers that are no object are refused, and nothing is sent in their place.
  const std::size_t before = rig.server.request_count();
  // Four ways to be wrong: text that is no JSON, text that is JSON but an array, a real array, and
  // a number. Sending without the headers would hide the mistake, so the call fails before any
  // request goes out.
  for (const Json& bad : {Json("X-Key: k3"), Json(R"(["X-Key", "k3"])"), Json::array({"X-Key"}), Json(5)}) {
    auto refused = fetch({{"url", rig.server.url("/api")}, {"headers", bad}});
    EXPECT_FALSE(refused.success) << bad.dump();
    EXPECT_EQ(refused.error, R"(headers must be a JSON object of names and values, e.g. {"Accept": "application/json"})");
  }
  EXPECT_EQ(rig.server.request_count(), before);
}

TEST_F(WebReadTest, UrlReadBodies) {
  Json big = Json::array();
  for (int i = 0; i < 10000; ++i) big.push_back(i);
  rig.server.route("GET", "/array", FakeResponse::json(big));
  auto r = fetch({{"url", rig.server.url("/array")}});
  ASSERT_TRUE(r.success);
  // The structured content keeps all 10000 elements; only the text shown to the model is cut.
  EXPECT_EQ(r.data["content"].size(), 10000u);
  std::string shown = r.output.substr(r.output.find("\n\n") + 2);
  EXPECT_EQ(shown.rfind("[0, 1, 2, ", 0), 0u);
  // The total can be worked out: the digits are 10 + 180 + 2700 + 36000 = 38890, the 9999
  // separators of two characters add 19998, and the two brackets bring it to 58890.
  EXPECT_EQ(shown.substr(20000), "\n... [truncated, total 58890 chars]");

  serve("/text", std::string(25000, 'y'), 200, "text/plain");
  r = fetch({{"url", rig.server.url("/text")}});
  // Plain text is cut in the data itself, from 25000 to 20000 characters, and here no note about
  // the cut is added.
  EXPECT_EQ(r.data["content"].get<std::string>().size(), 20000u);
  EXPECT_EQ(r.output.find("truncated"), std::string::npos);
}

// A body that never ends: the readers must stop at the download limit by
// themselves (the server never finishes, so nothing else would end the read).
TEST_F(WebReadTest, EndlessBodiesStopAtTheDownloadLimit) {
  rig.settings.max_download_mb = 1;
  const std::string head = "<html><head><title>Endless</title></head><body><p>";
  // Unlike the feeds in the earlier test, this one is made once for the path and not once per
  // request, so the path is meant to be read a single time.
  auto endless = [&](const std::string& path, bool html) {
    auto feed = std::make_shared<corvane::test::FakeStreamFeed>();
    if (html) feed->push(head);
    for (int i = 0; i < 48; ++i) feed->push(std::string(64 * 1024, 'z'));  // 3 MiB, never finished
    rig.server.route("GET", path, FakeResponse::from_feed(feed, html ? "text/html" : "text/plain"));
  };
  endless("/endless-page", true);
  endless("/endless-data", false);
  SearchEnv env = rig.env();
  // A guard against hanging: a reader that ignored the download limit would run into this wait and
  // fail, and the test would still end.
  env.wait_limit = std::chrono::seconds(20);
  const std::string note =
      "[Only the first 1 MiB were read: the response is larger than the download limit (\"max_download_mb\" in the "
      "\"search\" section of config.json).]";

  WebReadSkill reader(env);
  auto page = platform::run_until_complete(reader.execute({{"url", rig.server.url("/endless-page")}}, tools::SkillCall()));
  ASSERT_TRUE(page.success) << page.error;
  EXPECT_EQ(page.data["title"], "Endless");
  EXPECT_EQ(page.data["truncated"], true);
  // The note must be the very last thing in the output, after a blank line, so that it is not
  // taken for text of the page.
  EXPECT_TRUE(page.output.ends_with("\n\n" + note)) << page.output.substr(page.output.size() - 300);
  EXPECT_TRUE(page.message.ends_with("cut at the download limit)")) << page.message;
  // A tool that stops reading must also drop the connection, or a server that never finishes would
  // hold it open. The number counts closed clients so far, so the second tool's check below waits
  // for 2.
  EXPECT_TRUE(rig.server.wait_for_client_closed(1));

  URLReadSkill fetcher(env);
  auto data = platform::run_until_complete(fetcher.execute({{"url", rig.server.url("/endless-data")}}, tools::SkillCall()));
  ASSERT_TRUE(data.success) << data.error;
  EXPECT_EQ(data.data["truncated"], true);
  // The download limit lets 1 MiB through, but the limit on response text then cuts the content
  // again, to its exact size.
  EXPECT_EQ(data.data["content"].get<std::string>().size(), kResponseTextLimit);
  EXPECT_TRUE(data.output.ends_with("\n\n" + note));
  EXPECT_EQ(data.message, "HTTP 200 (cut at the download limit)");
  EXPECT_TRUE(rig.server.wait_for_client_closed(2));

  // A body within the limit says nothing of it.
  serve("/small", page_with_body("<p>short</p>"));
  auto small = read({{"url", rig.server.url("/small")}});
  ASSERT_TRUE(small.success);
  EXPECT_FALSE(small.data.contains("truncated"));
  EXPECT_EQ(small.output.find("download limit"), std::string::npos);
}

TEST(PageReadingTest, CharsetDecoding) {
  EXPECT_EQ(decode_detected("plain ascii"), "plain ascii");
  // The three bytes in front are the UTF-8 byte order mark. It must not stay in the text, where it
  // would sit unseen before the first word.
  EXPECT_EQ(decode_detected("\xEF\xBB\xBFwith bom"), "with bom");
  // The length is passed along because the array has no terminating zero.
  std::string gbk(reinterpret_cast<const char*>(kGbkPage), sizeof(kGbkPage));
  EXPECT_NE(decode_detected(gbk).find("中文网页标题"), std::string::npos);
  // Here the declared charset is followed: 0xE9 is é in ISO-8859-1 but no complete character in
  // UTF-8.
  EXPECT_EQ(decode_declared("caf\xE9", "ISO-8859-1"), "café");
  // The bytes 0xFF and 0xFE occur in no valid UTF-8, so the decoder has to replace or convert
  // them. Whatever it makes of them, the result must be valid text.
  EXPECT_TRUE(platform::text::valid_utf8(decode_declared("\xFF\xFE\xFA", "")));
}

}  // namespace
}  // namespace corvane::browser
