// The companion's subcommands built on the skills, run through its main
// function (and, where the environment matters, through the program itself)
// against fake servers on 127.0.0.1 and files in a temp home.
#include <cairo.h>
#include <omp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "browser/search_fixtures.hpp"
#include "core/version.hpp"
#include "browser/search_rig.hpp"
#include "companion/companion.hpp"
#include "core/service_file.hpp"
#include "platform/base64.hpp"
#include "desktop/http/vnc_routes.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "browser/stealth/browser_records.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"
#include "support/named_process.hpp"
#include "support/temp_home.hpp"
#include "tools/tool_tables.hpp"

namespace corvane::companion {
namespace {

namespace fs = std::filesystem;
using corvane::test::FakeResponse;
using corvane::test::RecordedRequest;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome run_in(const Context& ctx, std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = run(args, out, err, ctx);
  return {status, out.str(), err.str()};
}

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

// Every right but the named ones.
std::function<bool(const std::string&)> without(std::set<std::string> denied) {
  return [denied](const std::string& c) { return denied.count(c) == 0; };
}

class CompanionSearchTest : public ::testing::Test {
 protected:
  CompanionSearchTest() {
    const std::string base = rig.server.base_url();
    rig.settings.yahoo_finance_url = base + "/yf";
    rig.settings.eastmoney_quote_url = base + "/emq";
    rig.settings.eastmoney_suggest_url = base + "/ems";
    rig.settings.eastmoney_data_url = base + "/emd";
    rig.settings.eastmoney_site_url = base + "/site";
    ctx.search = rig.env();
  }
  Outcome go(std::vector<std::string> args) { return run_in(ctx, std::move(args)); }

  corvane::test::TempHome home;
  browser::test::SearchRig rig;
  Context ctx;
};

TEST_F(CompanionSearchTest, SearchAndReadingCommands) {
  rig.server.route("GET", "/ddg/html/", FakeResponse::text(browser::test::kDuckDuckGoPage, 200, "text/html"));
  rig.server.route("GET", "/arxiv/api/query",
                   FakeResponse::text(browser::test::kArxivFeed, 200, "application/atom+xml"));
  rig.server.route("GET", "/page", FakeResponse::text("<html><head><title>Fake page</title></head><body><p>Body of the "
                                                      "fake page.</p></body></html>",
                                                      200, "text/html"));
  rig.server.route("POST", "/api", FakeResponse::json(Json{{"ok", true}}));

  Outcome r = go({"web-search", "corvane", "news", "-n", "3", "-e", "duckduckgo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "https://example.com/guide?page=2&lang=en")) << r.out;
  ASSERT_FALSE(rig.server.requests_to("/ddg/html/").empty());
  EXPECT_EQ(rig.server.requests_to("/ddg/html/").back().query_param("q"), "corvane news");

  r = go({"academic-search", "graph", "networks", "-s", "arxiv", "-n", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rig.server.requests_to("/arxiv/api/query").size(), 1u);

  r = go({"web-read", rig.server.url("/page")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Body of the fake page.")) << r.out;

  r = go({"url-read", rig.server.url("/api"), "-m", "POST", "-H", "X-Probe: one", "-d", "payload"});
  ASSERT_EQ(r.status, 0) << r.err;
  const RecordedRequest posted = rig.server.requests_to("/api").at(0);
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.header("X-Probe"), "one");
  EXPECT_EQ(posted.body, "payload");
  EXPECT_TRUE(has(r.out, "\"ok\"")) << r.out;
}

TEST_F(CompanionSearchTest, FinanceCommands) {
  rig.server.route("GET", "/yf/v8/finance/chart/*", [](const RecordedRequest& r) {
    EXPECT_EQ(r.query_param("range"), "5d");
    return FakeResponse::json(Json::parse(
        R"({"chart":{"result":[{"meta":{"symbol":"AAPL","shortName":"Apple","currency":"USD","regularMarketPrice":190.5,
            "chartPreviousClose":189},"timestamp":[],"indicators":{"quote":[{}]}}],"error":null}})"));
  });
  rig.server.route("GET", "/emq/api/qt/stock/get",
                   FakeResponse::json(Json::parse(R"({"data":{"f57":"600519","f58":"Moutai","f43":168800}})")));

  Outcome r = go({"yahoo-finance", "AAPL", "-r", "5d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Apple")) << r.out;
  EXPECT_FALSE(rig.server.requests_to("/yf/v8/finance/chart/AAPL").empty());

  r = go({"eastmoney-stock", "-c", "600519"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Moutai")) << r.out;
  EXPECT_EQ(rig.server.requests_to("/emq/api/qt/stock/get").at(0).query_param("secid"), "1.600519");
}

TEST_F(CompanionSearchTest, ArgumentsThatDoNotFitAreRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"web-search", "cats", "-n", "many"}, "-n takes a whole number, not 'many'"},
      {{"web-search", "cats", "-n"}, "-n needs a value"},
      {{"web-search", "cats", "--colour", "red"}, "unknown option --colour"},
      {{"web-search"}, "query"},
      {{"url-read", "http://127.0.0.1:9/", "-H", "no-colon"}, "takes 'Name: value'"},
      {{"yahoo-finance"}, "symbol"},
  };
  for (const auto& c : cases) {
    Outcome r = go(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_TRUE(has(r.err, "Usage: corvane-ai " + c.args[0])) << r.err;
  }
  EXPECT_EQ(rig.server.request_count(), 0u);
}

// An agent's command answers with that agent's rights: what it may not do is
// refused before anything is read, written or requested.
TEST_F(CompanionSearchTest, RightsOfTheCallingAgent) {
  corvane::test::TempDir dir;
  const std::string image = (dir / "x.png").string();
  std::ofstream(image) << "not really";
  struct Case {
    std::string denied;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"network", {"web-search", "cats"}},
      {"network", {"url-read", rig.server.url("/api")}},
      {"network", {"yahoo-finance", "AAPL"}},
      {"network", {"stealth-navigate", "https://example.com"}},
      {"network", {"profile-list"}},
      {"network", {"site-manage", "list"}},
      {"file_read", {"ocr", image}},
      {"file_read", {"analyze-image", image}},
      {"file_read", {"transcribe", image}},
      {"file_read", {"docx-read", image}},
      {"file_write", {"docx-create", "-c", "[]", "-o", (dir / "a.docx").string()}},
      {"file_write", {"pdf-create", "-c", "# T", "-o", (dir / "a.pdf").string()}},
      {"file_write", {"xlsx-edit", (dir / "a.xlsx").string(), "append_row", "-d", "[[1]]"}},
      {"execution", {"web", "--port", "8768"}},
      {"execution", {"setup"}},
  };
  bool service_started = false;
  ctx.run_service = [&](const std::vector<std::string>&) {
    service_started = true;
    return 0;
  };
  for (const auto& c : cases) {
    ctx.check_permission = without({c.denied});
    Outcome r = go(c.args);
    EXPECT_EQ(r.status, 4) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.err, "[Permission] Current Agent has no " + c.denied + " permission: corvane-ai " + c.args[0] +
                         " refused\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(rig.server.request_count(), 0u);
  EXPECT_FALSE(service_started);
  EXPECT_FALSE(fs::exists(dir / "a.docx"));
  EXPECT_FALSE(fs::exists(dir / "a.pdf"));

  // The list the command tool hands over: exactly the rights named.
  auto check = rights_check(std::string(" file_read, network,,"));
  EXPECT_TRUE(check("file_read"));
  EXPECT_TRUE(check("network"));
  EXPECT_FALSE(check("file_write"));
  EXPECT_FALSE(rights_check(std::string())("file_read"));
}

// Every subcommand of the command table is built: none answers "not available"
// (every right refused, so nothing starts a browser or touches the network).
TEST(CompanionTable, EveryListedSubcommandIsBuilt) {
  corvane::test::TempHome home;
  Context ctx;
  ctx.check_permission = [](const std::string&) { return false; };
  for (const auto& c : tools::cli_commands()) {
    Outcome r = run_in(ctx, {c.name});
    EXPECT_NE(r.status, 3) << c.name;
    EXPECT_FALSE(has(r.err, "not available in this build")) << c.name;
    EXPECT_FALSE(has(r.err, "unknown command")) << c.name;
  }
}

// Texts of the program that send the user to the companion name subcommands
// it has; the remote-desktop page names the script that fetches its client.
TEST(CompanionTable, MessagesNameWhatExists) {
  const std::string page = desktop::get_builtin_novnc_page();
  EXPECT_EQ(page.find("corvane-ai reinstall"), std::string::npos);
  EXPECT_NE(page.find("bash scripts/fetch-novnc.sh"), std::string::npos);
  Context ctx;
  ctx.check_permission = [](const std::string&) { return false; };
  ctx.run_service = [](const std::vector<std::string>&) { return 0; };
  // The wizard's cancel line and the busy-port hint.
  for (const auto& args : std::vector<std::vector<std::string>>{{"setup"}, {"web", "--port", "8768"}, {"sysinfo"}}) {
    Outcome r = run_in(ctx, args);
    EXPECT_FALSE(has(r.err, "unknown command")) << args[0];
    EXPECT_FALSE(has(r.err, "not available in this build")) << args[0];
  }
}

class CompanionDocumentsTest : public ::testing::Test {
 protected:
  Outcome go(std::vector<std::string> args) { return run_in(ctx, std::move(args)); }
  std::string at(const std::string& name) const { return (dir / name).string(); }
  static std::string marker_for(const std::string& path) {
    return send_file_marker(path, fs::path(path).filename().string());
  }

  corvane::test::TempHome home;
  corvane::test::TempDir dir;
  Context ctx;
};

TEST_F(CompanionDocumentsTest, OfficeAndPdfRoundTrips) {
  Outcome r = go({"docx-create", "-c", R"([{"type":"h1","text":"Quarterly report"},{"type":"body","text":"Sales rose."}])",
                  "-t", "Report", "-o", at("report.docx")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, marker_for(at("report.docx")))) << r.out;
  r = go({"docx-read", at("report.docx")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Quarterly report")) << r.out;
  EXPECT_TRUE(has(r.out, "Sales rose.")) << r.out;

  r = go({"xlsx-create", "-s", R"({"Figures":{"headers":["Name","Age"],"rows":[["Ada",36]]}})", "-o", at("t.xlsx")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, marker_for(at("t.xlsx")))) << r.out;
  r = go({"xlsx-edit", at("t.xlsx"), "append_row", "-d", R"([["Grace",45]])"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = go({"xlsx-read", at("t.xlsx"), "--sheet", "Figures"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Ada")) << r.out;
  EXPECT_TRUE(has(r.out, "Grace")) << r.out;

  r = go({"ppt-create", "-s", R"([{"type":"cover","title":"Deck title"},{"type":"summary","title":"Plan","points":["First step"]}])",
          "--theme", "professional", "-o", at("d.pptx")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, marker_for(at("d.pptx")))) << r.out;
  r = go({"ppt-read", at("d.pptx")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Deck title")) << r.out;
  EXPECT_TRUE(has(r.out, "First step")) << r.out;

  r = go({"pdf-create", "-c", "# Travel notes\n\nThe train leaves at nine.", "-t", "Notes", "-o", at("n.pdf")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, marker_for(at("n.pdf")))) << r.out;
  r = go({"pdf-read", at("n.pdf"), "--start", "1", "--end", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "The train leaves at nine.")) << r.out;

  r = go({"docx-read", at("missing.docx")});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
}

// A document whose blocks are all of kinds the writer does not know is refused
// (status 1, the known kinds named, no file); one where only some are skipped
// is written and the answer names the skipped kinds beside the count.
TEST_F(CompanionDocumentsTest, UnknownBlockKindsAreRefusedOrNamed) {
  const std::string unknown_only = R"([{"type":"heading","text":"Quarterly report"},{"type":"paragraph","text":"Sales rose."}])";
  struct Case {
    const char* command;
    const char* file;
    const char* known;
  };
  const Case cases[] = {
      {"docx-create", "u.docx", "Known types: h1, h2, h3, body, bullet, numbered, table, image, pagebreak, spacer\n"},
      {"pdf-create", "u.pdf",
       "Known types: h1, h2, h3, body, bullet, numbered, table, image, divider, pagebreak, spacer, callout\n"},
  };
  for (const auto& c : cases) {
    Outcome r = go({c.command, "-c", unknown_only, "-o", at(c.file)});
    EXPECT_EQ(r.status, 1) << c.command << ": " << r.out;
    EXPECT_EQ(r.out, "") << c.command;
    EXPECT_EQ(r.err, std::string("No content block has a known type (given: heading, paragraph), so the document "
                                 "would be empty. ") +
                         c.known)
        << c.command;
    EXPECT_FALSE(fs::exists(dir / c.file)) << c.command;
  }
  // Titled without a path: the name reserved in the documents folder is given back.
  Outcome titled = go({"docx-create", "-c", unknown_only, "-t", "Empty plan"});
  EXPECT_EQ(titled.status, 1);
  EXPECT_FALSE(fs::exists(home.path() / ".corvane" / "data" / "workspace" / "userfiles" / "Empty_plan.docx"));

  const std::string mixed =
      R"([{"type":"h1","text":"Quarterly report"},{"type":"paragraph","text":"lost"},{"type":"body","text":"Sales rose."}])";
  Outcome docx = go({"docx-create", "-c", mixed, "-o", at("m.docx")});
  ASSERT_EQ(docx.status, 0) << docx.err;
  EXPECT_TRUE(has(docx.out, "Word document generated: " + at("m.docx") +
                                " (2 of 3 blocks written; skipped 1 of unknown type: paragraph)\n"))
      << docx.out;
  Outcome back = go({"docx-read", at("m.docx")});
  EXPECT_TRUE(has(back.out, "Sales rose.")) << back.out;
  Outcome pdf = go({"pdf-create", "-c", mixed, "-o", at("m.pdf")});
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  EXPECT_TRUE(has(pdf.out, "PDF document generated: " + at("m.pdf") + " (2 of 3 blocks written; skipped 1 of unknown type: paragraph)\n"))
      << pdf.out;
  EXPECT_TRUE(has(go({"pdf-read", at("m.pdf")}).out, "Sales rose."));
}

// Through the command line too, the answer counts only what was written and
// names what was left out, and reading the file back shows every cell and line.
TEST_F(CompanionDocumentsTest, AnswersCountWhatWasWrittenAndNameTheRest) {
  const std::string missing = at("missing.png");
  struct Case {
    std::vector<std::string> create;
    std::string answer;                   // a line of the standard output
    std::vector<std::string> read;        // the command that reads the file back
    std::vector<std::string> read_back;   // texts it shows
  };
  const Case cases[] = {
      {{"docx-create", "-c",
        R"([{"type":"body","text":"Sales rose."},{"type":"image","path":")" + missing +
            R"("},{"type":"table","headers":["Region"],"rows":[["North","12","up"]]}])",
        "-o", at("a.docx")},
       "Word document generated: " + at("a.docx") + " (2 of 3 blocks written; not added: image '" + missing +
           "' (file does not exist); table 1 widened from 1 to 3 columns to keep every cell)\n",
       {"docx-read", at("a.docx")},
       {"Sales rose.", "North | 12 | up"}},
      {{"ppt-create", "-s", R"([7,{"type":"content","title":"Plan","body":"First step\nSecond step"}])", "-o",
        at("a.pptx")},
       "PPT generated: " + at("a.pptx") + " (1 slides; skipped 1 entry that is no slide object (at 1))\n",
       {"ppt-read", at("a.pptx")},
       {"1/1", "First step", "Second step"}},
  };
  for (const auto& c : cases) {
    Outcome made = go(c.create);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(has(made.out, c.answer)) << made.out;
    Outcome back = go(c.read);
    ASSERT_EQ(back.status, 0) << back.err;
    for (const auto& want : c.read_back) EXPECT_TRUE(has(back.out, want)) << want << " in " << back.out;
  }
  ASSERT_EQ(go({"xlsx-create", "-s", R"({"Figures":{"rows":[[1]]}})", "-o", at("f.xlsx")}).status, 0);
  Outcome wrong = go({"xlsx-read", at("f.xlsx"), "--sheet", "Figure"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(has(wrong.err, "worksheet 'Figure' does not exist; the workbook has: 'Figures'")) << wrong.err;
  EXPECT_EQ(wrong.out, "");
}

// Each reader refuses a document of another kind instead of reporting it empty
// (or sending its zip bytes on as text); a CSV file reads as rows.
TEST_F(CompanionDocumentsTest, ReadersRefuseDocumentsOfAnotherKind) {
  ASSERT_EQ(go({"docx-create", "-c", R"([{"type":"body","text":"x"}])", "-o", at("w.docx")}).status, 0);
  ASSERT_EQ(go({"xlsx-create", "-s", R"({"S":{"headers":["a"],"rows":[[1]]}})", "-o", at("t.xlsx")}).status, 0);
  ASSERT_EQ(go({"ppt-create", "-s", R"([{"type":"cover","title":"Deck"}])", "-o", at("d.pptx")}).status, 0);
  struct Case {
    const char* reader;
    const char* file;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"ppt-read", "t.xlsx", "is not a PowerPoint presentation: it holds an Excel workbook"},
      {"ppt-read", "w.docx", "is not a PowerPoint presentation: it holds a Word document"},
      {"xlsx-read", "d.pptx", "is not an Excel workbook: it holds a PowerPoint presentation"},
      {"xlsx-read", "w.docx", "is not an Excel workbook: it holds a Word document"},
      {"docx-read", "d.pptx", "is not a Word document: it holds a PowerPoint presentation"},
      {"docx-read", "t.xlsx", "is not a Word document: it holds an Excel workbook"},
  };
  for (const auto& c : cases) {
    Outcome r = go({c.reader, at(c.file)});
    EXPECT_EQ(r.status, 1) << c.reader << " " << c.file << ": " << r.out;
    EXPECT_TRUE(has(r.err, c.refusal)) << c.reader << " " << c.file << ": " << r.err;
    EXPECT_FALSE(has(r.out, "PK")) << r.out;
  }
  std::ofstream(dir / "plain.csv") << "name,age\nAda,36\n";
  Outcome csv = go({"xlsx-read", at("plain.csv")});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "name\tage\nAda\t36\n");
}

// A document without an output path lands in the calling agent's documents
// folder (the user's without an agent), named after its title, never in the
// current folder; a name that is taken gets a number.
TEST_F(CompanionDocumentsTest, DefaultOutputIsTheDocumentsFolder) {
  const fs::path data = home.path() / ".corvane" / "data";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  Outcome plain = go({"docx-create", "-c", R"([{"type":"body","text":"x"}])", "-t", "Plan for May"});
  Outcome again = go({"docx-create", "-c", R"([{"type":"body","text":"y"}])", "-t", "Plan for May"});
  ctx.agent_path = "1/3";
  Outcome agent = go({"pdf-create", "-c", "# Minutes", "-t", "Minutes"});
  Outcome untitled = go({"ppt-create", "-s", R"([{"type":"cover","title":"Deck"}])"});
  Outcome failed = go({"docx-create", "-c", "", "-t", "Broken"});
  fs::current_path(before);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_EQ(agent.status, 0) << agent.err;
  ASSERT_EQ(untitled.status, 0) << untitled.err;
  EXPECT_TRUE(fs::is_empty(dir.path()));
  const fs::path user_docs = data / "workspace" / "userfiles", agent_docs = data / "agents" / "3" / "workspace" / "userfiles";
  EXPECT_TRUE(has(plain.out, marker_for((user_docs / "Plan_for_May.docx").string()))) << plain.out;
  EXPECT_TRUE(has(again.out, marker_for((user_docs / "Plan_for_May_1.docx").string()))) << again.out;
  EXPECT_TRUE(has(agent.out, marker_for((agent_docs / "Minutes.pdf").string()))) << agent.out;
  EXPECT_TRUE(has(untitled.out, "__SEND_FILE__" + (agent_docs / "ppt_").string())) << untitled.out;
  // A document that could not be made leaves no empty file behind.
  EXPECT_EQ(failed.status, 1);
  EXPECT_FALSE(fs::exists(agent_docs / "Broken.docx"));
}

// Draws `words` in black on white into a PNG.
void write_text_png(const fs::path& path, const std::string& words) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 640, 120);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 56);
  cairo_move_to(cr, 20, 80);
  cairo_show_text(cr, words.c_str());
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
}

// A 16 kHz mono PCM WAV of silence.
void write_silent_wav(const fs::path& path, int samples) {
  auto le32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto le16 = [](std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  };
  std::string w = "RIFF";
  le32(w, 36 + samples * 2);
  w += "WAVEfmt ";
  le32(w, 16);
  le16(w, 1);
  le16(w, 1);
  le32(w, 16000);
  le32(w, 32000);
  le16(w, 2);
  le16(w, 16);
  w += "data";
  le32(w, samples * 2);
  w += std::string(samples * 2, '\0');
  std::ofstream(path, std::ios::binary) << w;
}

class CompanionMediaTest : public ::testing::Test {
 protected:
  CompanionMediaTest() {
    config->llm.base_url = model.openai_base_url();
    config->llm.api_key = "test-key";
    config->llm.model = "text-only";
    ctx.config = [this] { return config; };
    ctx.config_dir = home.path() / ".corvane";
  }
  Outcome go(std::vector<std::string> args) { return run_in(ctx, std::move(args)); }

  corvane::test::TempHome home;
  corvane::test::TempDir dir;
  corvane::test::FakeModelServer model;
  std::shared_ptr<core::AppConfig> config = std::make_shared<core::AppConfig>();
  Context ctx;
};

TEST_F(CompanionMediaTest, OcrRecognisesOnlyWhereOpenMPIsHeldToOneThread) {
  write_text_png(dir / "sign.png", "HELLO 42");
  Outcome r = go({"ocr", (dir / "sign.png").string(), "en"});
  if (omp_get_thread_limit() == 1) {
    // This test process was started with the limit in its environment.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "HELLO 42")) << r.out;
  } else {
    // Tesseract would spin a thread per core here: it does not start.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "OMP_THREAD_LIMIT=1")) << r.err;
    EXPECT_EQ(r.out, "");
  }

  // A file that is not an image, no file at all, no arguments.
  std::ofstream(dir / "text.png") << "plain text";
  EXPECT_EQ(go({"ocr", (dir / "text.png").string()}).status, 1);
  EXPECT_EQ(go({"ocr", (dir / "none.png").string()}).err, "File does not exist: " + (dir / "none.png").string() + "\n");
  EXPECT_EQ(go({"ocr"}).status, 2);
}

TEST_F(CompanionMediaTest, ImageAnalysisUsesAModelThatAcceptsImages) {
  write_text_png(dir / "pic.png", "cat");
  // Neither the configured model nor the library accepts images: a clear answer, no request.
  Outcome r = go({"analyze-image", (dir / "pic.png").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "needs a model that accepts images")) << r.err;
  EXPECT_EQ(model.request_count(), 0u);

  // A library model with image input takes it.
  core::ModelEntry vision;
  vision.id = "v";
  vision.model = "vision-model";
  vision.provider = "openai";
  vision.base_url = model.openai_base_url();
  vision.api_key = "vk";
  vision.input_modes = {"text", "image"};
  config->models_library.push_back(vision);
  model.enqueue(corvane::test::ModelReply::say("A black cat on a white wall."));
  r = go({"analyze-image", (dir / "pic.png").string(), "What", "animal?"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A black cat on a white wall.\n");
  const Json sent = model.last_request().json();
  EXPECT_EQ(sent["model"], "vision-model");
  const Json& parts = sent["messages"].back()["content"];
  ASSERT_TRUE(parts.is_array()) << sent.dump();
  EXPECT_EQ(parts[0]["text"], "What animal?");
  EXPECT_TRUE(parts[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));

  // The model's failure is the command's.
  model.enqueue(corvane::test::ModelReply::fail(500, "model broke"));
  r = go({"analyze-image", (dir / "pic.png").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "Image analysis failed")) << r.err;
}

// In an agent's sandbox neither the service nor its configuration can be
// reached: what the command reads there names no model, and the answer says
// that the service's model is out of reach instead of "no model is configured".
TEST_F(CompanionMediaTest, InASandboxImageAnalysisSaysTheModelIsOutOfReach) {
  write_text_png(dir / "pic.png", "cat");
  config->llm.api_key.clear();
  config->llm.model.clear();
  ctx.in_sandbox = true;
  Outcome r = go({"analyze-image", (dir / "pic.png").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "not available inside the sandbox")) << r.err;
  EXPECT_TRUE(has(r.err, "cannot reach the service")) << r.err;
  EXPECT_FALSE(has(r.err, "no model is configured")) << r.err;
  EXPECT_EQ(model.request_count(), 0u);

  // Outside a sandbox the same configuration is the service's own: no model.
  ctx.in_sandbox = false;
  r = go({"analyze-image", (dir / "pic.png").string()});
  EXPECT_TRUE(has(r.err, "no model is configured")) << r.err;
}

TEST_F(CompanionMediaTest, TranscriptionThroughTheSpeechToTextEngines) {
  write_silent_wav(dir / "memo.wav", 16000);
  model.http().route("POST", "/v1/audio/transcriptions", FakeResponse::json(Json{{"text", "meeting at noon"}}));
  Outcome r = go({"transcribe", (dir / "memo.wav").string(), "en"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "meeting at noon\n");
  const RecordedRequest sent = model.http().requests_to("/v1/audio/transcriptions").at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer test-key");

  // No engine can run: the engines' own explanation, exit status 1.
  config->llm.api_key.clear();
  r = go({"transcribe", (dir / "memo.wav").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(go({"transcribe"}).status, 2);
}

// With a service running, its model and keys do the work: the companion's
// own environment and configuration file hold neither.
TEST_F(CompanionMediaTest, ModelCallsGoToTheRunningService) {
  write_text_png(dir / "pic.png", "cat");
  write_silent_wav(dir / "memo.wav", 16000);
  config->llm.api_key.clear();
  corvane::test::FakeHttpServer service;
  service.route("POST", "/api/companion/analyze-image",
                FakeResponse::json(Json{{"text", "A cat."}, {"model", "env-model"}}));
  service.route("POST", "/api/voice-stt", FakeResponse::json(Json{{"text", "noon"}, {"engine", "llm_api"}}));
  service.start();
  core::write_service_file(ctx.config_dir, "127.0.0.1", service.port());

  Outcome r = go({"analyze-image", (dir / "pic.png").string(), "Which", "animal?"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A cat.\n");
  Json asked = service.requests_to("/api/companion/analyze-image").at(0).json();
  EXPECT_EQ(asked["prompt"], "Which animal?");
  EXPECT_EQ(asked["mime"], "image/png");
  EXPECT_EQ(platform::base64::decode(asked["image"].get<std::string>()), platform::fs::read_file(dir / "pic.png"));

  r = go({"transcribe", (dir / "memo.wav").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "noon\n");
  EXPECT_EQ(service.requests_to("/api/voice-stt").at(0).json()["format"], "wav");
  EXPECT_EQ(model.request_count(), 0u);

  // The service's refusal is the command's, naming the service's model.
  service.route("POST", "/api/companion/analyze-image",
                FakeResponse::json(Json{{"error", "Image analysis needs a model that accepts images: the "
                                                  "configured model 'openai/env-model' does not"}},
                                   503));
  r = go({"analyze-image", (dir / "pic.png").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "'openai/env-model'")) << r.err;

  // A service file naming anything but this machine's loopback is not followed.
  platform::fs::write_private_file(core::service_file(ctx.config_dir), R"({"api": "http://10.0.0.7:8767"})");
  EXPECT_EQ(core::service_api(ctx.config_dir), std::nullopt);
  // No service answers (the file outlived it): the configuration file's model.
  core::write_service_file(ctx.config_dir, "127.0.0.1", service.port());
  service.stop();
  r = go({"analyze-image", (dir / "pic.png").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "needs a model that accepts images")) << r.err;
}

TEST(CompanionService, SetupAndWebHandOverToTheServiceProgram) {
  std::vector<std::vector<std::string>> started;
  Context ctx;
  ctx.run_service = [&](const std::vector<std::string>& args) {
    started.push_back(args);
    return 0;
  };
  EXPECT_EQ(run_in(ctx, {"setup"}).status, 0);
  EXPECT_EQ(run_in(ctx, {"web", "--port", "8768"}).status, 0);
  EXPECT_EQ(run_in(ctx, {"web", "--port=9000"}).status, 0);
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"--setup"}, {"--web", "8768"}, {"--web", "9000"}}));
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"web", "--port", "0"}, {"web", "--port", "70000"}, {"web", "--port", "80x"}, {"web", "now"}, {"setup", "x"}}) {
    EXPECT_EQ(run_in(ctx, bad).status, 2) << bad.back();
  }
  EXPECT_EQ(started.size(), 3u);
}

// Browser and desktop commands: argument handling here; a real browser is not started.
TEST(CompanionBrowserDesktop, ArgumentsAndRegistries) {
  corvane::test::TempHome home;
  Context ctx;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"stealth-navigate"}, 2},
      {{"stealth-fill", "#q"}, 2},
      {{"stealth-wait", "#q", "-t", "soon"}, 2},
      {{"stealth-click", "#go", "--frame", "x"}, 2},
      {{"site-manage"}, 2},
      {{"site-manage", "frobnicate"}, 2},
      {{"profile-create"}, 2},
      {{"window-focus"}, 2},
      {{"screenshot", "-m", "first"}, 2},
  };
  for (const auto& c : cases) {
    Outcome r = run_in(ctx, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_TRUE(has(r.err, "Usage: corvane-ai " + c.args[0])) << r.err;
  }
  Outcome r = run_in(ctx, {"site-manage", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  r = run_in(ctx, {"profile-create", "shop", "--display", "Shop account"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_in(ctx, {"profile-list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "shop")) << r.out;
  r = run_in(ctx, {"profile-delete", "shop"});
  EXPECT_EQ(r.status, 0) << r.err;
}

#ifdef CORVANE_COMPANION_BINARY
Outcome program(const fs::path& cwd, const std::string& env, const std::string& args) {
  const std::string cmd = "cd '" + cwd.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY " + env + " '" +
                          CORVANE_COMPANION_BINARY + "' " + args + " </dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, "", "popen failed"};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, ""};
}

// The program starts OCR with OpenMP's thread limit at 1, whatever the
// environment it was given: the recognising process refuses to run otherwise.
TEST(CompanionProgram, OcrRunsWithOneOpenMPThread) {
  corvane::test::TempHome home;
  corvane::test::TempDir dir;
  write_text_png(dir / "sign.png", "HELLO 42");
  const std::string h = "HOME='" + home.path().string() + "' ";
  const std::string image = "'" + (dir / "sign.png").string() + "'";
  for (const std::string env : {"-u OMP_THREAD_LIMIT -u OMP_NUM_THREADS", "OMP_THREAD_LIMIT=8 OMP_NUM_THREADS=8",
                                "OMP_THREAD_LIMIT=1", "-u OMP_THREAD_LIMIT OMP_DYNAMIC=false"}) {
    Outcome r = program(home.path(), env + " " + h, "ocr " + image + " en");
    EXPECT_EQ(r.status, 0) << env << ": " << r.out;
    EXPECT_TRUE(has(r.out, "HELLO 42")) << env << ": " << r.out;
    EXPECT_FALSE(has(r.out, "OMP_THREAD_LIMIT")) << env << ": " << r.out;
  }
  // Chinese and English together by default.
  Outcome r = program(home.path(), h, "ocr " + image);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "HELLO")) << r.out;
  // Language data that is not there.
  r = program(home.path(), h + "TESSDATA_PREFIX='" + dir.path().string() + "'", "ocr " + image + " en");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "language data 'eng' is not installed")) << r.out;
}

TEST(CompanionProgram, RightsComeFromTheCommandToolsVariable) {
  corvane::test::TempHome home;
  const std::string h = "HOME='" + home.path().string() + "' ";
  Outcome r = program(home.path(), h + "CORVANE_AGENT=1/3 CORVANE_AGENT_RIGHTS=execution,file_read,file_write",
                      "web-search cats");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "[Permission] Current Agent has no network permission: corvane-ai web-search refused\n");
  r = program(home.path(), h + "CORVANE_AGENT_RIGHTS=", "docx-read x.docx");
  EXPECT_EQ(r.status, 4) << r.out;

  // With the right, the document is written into the agent's folder and
  // handed to the chat with the marker.
  r = program(home.path(), h + "CORVANE_AGENT=3 CORVANE_AGENT_RIGHTS=file_read,file_write",
              "pdf-create -c '# Minutes' -t Minutes");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string pdf =
      (home.path() / ".corvane" / "data" / "agents" / "3" / "workspace" / "userfiles" / "Minutes.pdf").string();
  EXPECT_TRUE(has(r.out, "__SEND_FILE__" + pdf + "|Minutes.pdf__END__")) << r.out;
  r = program(home.path(), h + "CORVANE_AGENT_RIGHTS=file_read", "pdf-read '" + pdf + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Minutes")) << r.out;

  // No display: the desktop commands answer instead of failing hard.
  r = program(home.path(), h, "window-list");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "No open windows")) << r.out;
}
// Ends the browsers the runs recorded under `home` that still run (a failed
// test must not leave one behind).
void end_recorded_browsers(const fs::path& home) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / ".corvane" / "browser_profiles" / ".running", ec)) {
    Json j = platform::json::parse(platform::fs::read_file(e.path()).value_or("")).value_or(Json());
    if (!j.is_object() || !j.contains("process")) continue;
    browser::ProcessStamp s{j["process"].value("pid", 0), j["process"].value("start", 0ull)};
    if (browser::still_running(s)) ::kill(s.pid, SIGKILL);
  }
}

// Without a display the browser commands run headless Chromium, whatever
// the start asks for: a Firefox that merely runs (the remote desktop's own)
// is nobody's browser. Every later run takes the same browser over, and
// every request of its pages passes the outbound guard, also one a page
// makes by itself between two runs (no run serves its proxy then).
TEST(CompanionProgram, WithoutADisplayTheBrowserIsHeadlessChromiumGuardedAcrossRuns) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium";
  corvane::test::TempHome home;
  struct Cleanup {
    fs::path home;
    ~Cleanup() { end_recorded_browsers(home); }
  } cleanup{home.path()};
  corvane::test::NamedProcess desktops_firefox({"firefox", "--new-instance"});
  corvane::test::FakeHttpServer inside;  // an internal address: loopback
  inside.set_default([](const RecordedRequest&) { return FakeResponse::text("TOKEN-inside", 200, "text/html"); });
  inside.start();
  const std::string in = inside.base_url();
  const std::string h = "HOME='" + home.path().string() + "' XDG_SESSION_TYPE= ";

  Outcome r = program(home.path(), h, "stealth-open --no-headless");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Anti-detection browser started (Profile: default)")) << r.out;
  r = program(home.path(), h, "stealth-eval 'return navigator.userAgent'");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "HeadlessChrome")) << r.out;
  r = program(home.path(), h, "stealth-open");
  EXPECT_TRUE(has(r.out, "Anti-detection browser reused (Profile: default")) << r.out;

  // In a run: refused, and the command's answer says so.
  r = program(home.path(), h,
              "stealth-eval \"var x = new XMLHttpRequest(); x.open('GET', '" + in +
                  "/api/status', false); try { x.send(); } catch (e) {} return 'answer ' + x.status + x.responseText\"");
  EXPECT_TRUE(has(r.out, "The outbound guard refused 1 request(s)")) << r.out;
  EXPECT_TRUE(has(r.out, "- " + in + "/api/status: Refused")) << r.out;
  EXPECT_FALSE(has(r.out, "TOKEN-inside")) << r.out;

  // Between runs: the page leaves for the internal address on a timer.
  r = program(home.path(), h, "stealth-eval \"setTimeout(function () { location.href = '" + in + "/later'; }, 1500); return 1\"");
  ASSERT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < 200; ++i) {
    r = program(home.path(), h, "stealth-eval 'return location.href'");
    if (!has(r.out, "about:blank")) break;
  }
  EXPECT_FALSE(has(r.out, "about:blank")) << "the page never left";
  r = program(home.path(), h, "stealth-content");
  EXPECT_FALSE(has(r.out, "TOKEN-inside")) << r.out;
  EXPECT_EQ(inside.connection_count(), 0u);

  r = program(home.path(), h, "stealth-close");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Browser closed")) << r.out;
  EXPECT_TRUE(browser::process_stamp(desktops_firefox.pid()));  // nobody's to end
}
// "setup" hands over to the service program's model wizard: with no terminal
// to answer it, the wizard cancels and names the command that brings it back.
TEST(CompanionProgram, SetupRunsTheServiceProgramsWizard) {
  corvane::test::TempHome home;
  Outcome r = program(home.path(), "HOME='" + home.path().string() + "'", "setup");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "LLM API Setup Wizard")) << r.out;
  // The service program names itself as it can be typed from anywhere.
  const char* path = std::getenv("PATH");
  const std::string typed = core::program_command_for(fs::path(CORVANE_COMPANION_BINARY).parent_path(), path ? path : "");
  EXPECT_TRUE(has(r.out, "Setup cancelled. You can run it again with: " + typed + " --setup")) << r.out;
}
#endif

}  // namespace
}  // namespace corvane::companion
