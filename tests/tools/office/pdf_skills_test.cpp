/*
 * Runs the PDF create and read skills end to end, and tests the Markdown parser and font selection
 * beneath them directly. Created files are checked from outside with poppler's command-line tools,
 * whose printed output is searched for text, page counts, fonts, picture sizes and pixel colours.
 * The fixture validates parameters before it executes a skill, and turns a validation error into a
 * failed result. The reading tests make their input with the create skill, so a fault in creation
 * can show up there as well.
 */
#include "tools/office/pdf_skills.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "core/config.hpp"
#include "data/doc_reader.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "support/installed_config.hpp"
#include "support/temp_home.hpp"
#include "tools/office/pdf_fonts.hpp"
#include "tools/office/pdf_markdown.hpp"
#include "tools/skill_registry.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

// Output of a poppler command-line tool.
std::string pdftest_run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A pipe that can't be opened gives an empty string, and the exit status of the tool is not
  // looked at. A tool that fails therefore shows up as missing text in the caller's check.
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Keeps blanks in a path together as one shell argument. The path itself must hold no single
// quote, since that would end the quoting.
std::string pdftest_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Text of a PDF with runs of blanks as one blank.
std::string pdftest_text(const fs::path& pdf) {
  // The layout mode pads with blanks to imitate positions on the page, so runs must shrink before
  // a text such as "1. Plan budget" can be found. Line breaks are kept, and one test relies on
  // them.
  return std::regex_replace(pdftest_run("pdftotext -layout " + pdftest_quote(pdf) + " -"), std::regex(" +"), " ");
}

std::string pdftest_info(const fs::path& pdf) { return pdftest_run("pdfinfo " + pdftest_quote(pdf)); }

// Returns -1 when pdfinfo prints no page count, as for a missing or unreadable file, so that a
// comparison with a real count fails instead of throwing.
int pdftest_pages(const fs::path& pdf) {
  std::smatch m;
  const std::string info = pdftest_info(pdf);
  return std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))")) ? std::stoi(m[1]) : -1;
}

// Colour of one pixel of a page rendered at 10 dpi.
std::array<int, 3> pdftest_pixel(const fs::path& pdf, int page, int x, int y) {
  // The first and last page are the same, so exactly one picture arrives. With no output name
  // given, pdftoppm writes it to standard output.
  const std::string ppm = pdftest_run("pdftoppm -r 10 -f " + std::to_string(page) + " -l " + std::to_string(page) +
                                      " " + pdftest_quote(pdf));
  // "P6\n<w> <h>\n255\n" then RGB bytes.
  std::size_t pos = 0;
  // Four header fields are read: the magic, the width, the height and the maximum value. Only the
  // width, field 1, is needed to find a pixel.
  int fields = 0, w = 0;
  std::string tok;
  while (fields < 4 && pos < ppm.size()) {
    while (pos < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
    tok.clear();
    while (pos < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[pos]))) tok += ppm[pos++];
    if (fields == 1) w = std::stoi(tok);
    ++fields;
  }
  // Exactly one whitespace byte ends the header. Skipping more could swallow pixel bytes that
  // happen to have the value of a blank or a newline.
  ++pos;
  // Rows follow each other from the top with three bytes per pixel. With a width of 83, pixel (2,
  // 2) starts (2 * 83 + 2) * 3 = 504 bytes into the data.
  const std::size_t at = pos + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3;
  // Covers a position outside the picture as well as empty output from a failed tool. No real
  // colour has the value -1, so the comparison fails cleanly.
  if (at + 2 >= ppm.size()) return {-1, -1, -1};
  // Going through unsigned char keeps bytes above 127 from turning negative where char is signed.
  return {static_cast<unsigned char>(ppm[at]), static_cast<unsigned char>(ppm[at + 1]),
          static_cast<unsigned char>(ppm[at + 2])};
}

// Holds one create skill and one read skill for each test, with helpers that run them
// synchronously. The same skill objects serve all calls within a test, so a second call must not
// depend on what an earlier one left in them.
class PdfSkillsTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override { config_.emplace(); }
  // The configuration is destroyed here, ahead of the base class's destructor.
  void TearDown() override { config_.reset(); }
  // The data folder follows this test's home.
  std::optional<corvane::test::InstalledConfig> config_;

  // Only an absent output_path is replaced by out.pdf in the home. An empty or blank one is passed
  // on as it is, which is how tests ask for the skill's own default location. An explicit out.pdf
  // is overwritten by the next call, so a test that creates several times sees the latest document
  // there.
  SkillResult create(Json params, const std::string& agent = "") {
    if (!params.contains("output_path")) params["output_path"] = (home() / "out.pdf").string();
    auto [ok, error] = creator.validate_params(params);
    if (!ok) return SkillResult::failure(error);
    SkillCall call;
    call.agent_path = agent;
    return platform::run_until_complete(creator.execute(std::move(params), std::move(call)));
  }
  // Executes with a default SkillCall, so no agent and no permission callback are set. The
  // permission test builds its own call instead.
  SkillResult read(Json params) {
    auto [ok, error] = reader.validate_params(params);
    if (!ok) return SkillResult::failure(error);
    return platform::run_until_complete(reader.execute(std::move(params), SkillCall{}));
  }
  // A document of `n` pages whose page k says "Seite k".
  fs::path pages_pdf(int n) {
    Json blocks = Json::array();
    for (int k = 1; k <= n; ++k) {
      // Breaks go between pages only: ten pages need nine breaks, and a break before the first
      // text would be one too many.
      if (k > 1) blocks.push_back({{"type", "pagebreak"}});
      blocks.push_back({{"type", "body"}, {"text", "Seite " + std::to_string(k)}});
    }
    const fs::path out = home() / ("pages" + std::to_string(n) + ".pdf");
    auto r = create({{"content", blocks.dump()}, {"output_path", out.string()}});
    // A non-fatal check is needed because the fatal ASSERT macros only compile in functions that
    // return void.
    EXPECT_TRUE(r.success) << r.error;
    return out;
  }

  PDFCreateSkill creator;
  PDFReadSkill reader;
};

// ---------------------------------------------------------------------------------------------
// Markdown

TEST(PdfMarkdown, ReadsTheBlockKindsInOrder) {
  // Adjacent plain lines join with one blank into a single body. The list begins right after them
  // without an empty line between, so a list marker is enough to end a paragraph.
  const Json blocks = markdown_to_blocks("# Report\n\nfirst line\nsecond line\n- a\n- b\n1. x\n> note\n---");
  const Json expected = Json::parse(R"([
    {"type":"h1","text":"Report"},
    {"type":"body","text":"first line second line"},
    {"type":"bullet","items":["a","b"]},
    {"type":"numbered","items":["x"]},
    {"type":"callout","text":"note","style":"info"},
    {"type":"divider"}])");
  EXPECT_EQ(blocks, expected);
  // Empty input gives an empty array rather than null, so callers can loop over the result.
  EXPECT_EQ(markdown_to_blocks(""), Json::array());
}

// Covers where one block ends and the next begins. A list ends at a blank line or when the marker
// changes between bullets and numbers, and numbered items lose their own numbers, so "2) two" and
// "3. three" become one list. Each quoted line is a callout of its own, and nested markers are
// stripped from it.
TEST(PdfMarkdown, EdgeCases) {
  // Expected blocks are kept as JSON text and parsed before the comparison, so spacing in the
  // table below has no effect.
  struct Case {
    const char* markdown;
    const char* blocks;
  };
  // A line of dashes below a line with pipes makes a table, even one without rows; otherwise it is
  // a divider. Closing hashes are dropped from "## Plan ##" but kept in "C#", where no blank sets
  // them off. Four hashes are beyond the known headings and stay body text. "* * *" reads as a
  // bullet holding "* *", and "***" straight after text joins that paragraph.
  const Case cases[] = {
      {"- a\n1. b", R"([{"type":"bullet","items":["a"]},{"type":"numbered","items":["b"]}])"},
      {"- a\n\n- b", R"([{"type":"bullet","items":["a"]},{"type":"bullet","items":["b"]}])"},
      {"| a | b |\n|---|---|\n| 1 | 2 |",
       R"([{"type":"table","headers":["a","b"],"rows":[["1","2"]]}])"},
      // An empty middle cell keeps its place; the framing pipes give no cells.
      {"| a | b | c |\n|---|---|---|\n| 1 |  | 3 |\nafter",
       R"([{"type":"table","headers":["a","b","c"],"rows":[["1","","3"]]},{"type":"body","text":"after"}])"},
      {"a | b | c\n--|--|--\n1 || 3", R"([{"type":"table","headers":["a","b","c"],"rows":[["1","","3"]]}])"},
      {"x | y\n---", R"([{"type":"table","headers":["x","y"],"rows":[]}])"},
      {"#### Deep", R"([{"type":"body","text":"#### Deep"}])"},
      {"text\n***", R"([{"type":"body","text":"text ***"}])"},
      {"## Plan ##", R"([{"type":"h2","text":"Plan"}])"},
      {"# C#", R"([{"type":"h1","text":"C#"}])"},
      {"> > deep quote\n> second", R"([{"type":"callout","text":"deep quote","style":"info"},)"
                                   R"({"type":"callout","text":"second","style":"info"}])"},
      {"2) two\n3. three", R"([{"type":"numbered","items":["two","three"]}])"},
      {"para\n2. item", R"([{"type":"body","text":"para"},{"type":"numbered","items":["item"]}])"},
      {"  **bold** and `code`  ", R"([{"type":"body","text":"**bold** and `code`"}])"},
      {"___\n* * *", R"([{"type":"divider"},{"type":"bullet","items":["* *"]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_blocks(c.markdown), Json::parse(c.blocks)) << c.markdown;
}

// Shows when a string counts as JSON. A leading list of blocks is used and the remark after it
// dropped, but "[1] Introduction" stays text although it starts with a valid JSON array, because
// that array holds no blocks. A leading number is likewise left in its sentence.
TEST(PdfMarkdown, ContentIsJsonALeadingBlockListOrMarkdown) {
  struct Case {
    Json content;
    const char* blocks;
  };
  // A leading object without a block type becomes body text in its JSON form, and a quoted string
  // loses its quotes. Content that is already an array passes through unchanged, including the
  // stray 3, which is left for the writer to skip.
  const Case cases[] = {
      {Json(R"( [{"type":"h1","text":"T"}] )"), R"([{"type":"h1","text":"T"}])"},
      {Json(R"([{"type":"h1","text":"T"}] and a remark)"), R"([{"type":"h1","text":"T"}])"},
      {Json(R"({"a":1} trailing)"), R"([{"type":"body","text":"{\"a\": 1}"}])"},
      {Json("[1] Introduction"), R"([{"type":"body","text":"[1] Introduction"}])"},
      {Json("2024 was a good year"), R"([{"type":"body","text":"2024 was a good year"}])"},
      {Json("\"just text\""), R"([{"type":"body","text":"just text"}])"},
      {Json("42"), R"([{"type":"body","text":"42"}])"},
      {Json::array({{{"type", "h2"}, {"text", "S"}}, 3}), R"([{"type":"h2","text":"S"},3])"},
      {Json("# Title\nText"), R"([{"type":"h1","text":"Title"},{"type":"body","text":"Text"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_content_blocks(c.content), Json::parse(c.blocks)) << c.content.dump();
}

// ---------------------------------------------------------------------------------------------
// Fonts

TEST(PdfFonts, PreferenceOrderAndNames) {
  // The order of preference belongs to the function, not to the argument: WQYZenHei wins although
  // it is listed last.
  EXPECT_EQ(pdf_choose_body_font({"DejaVuSans", "DroidSansFallback", "WQYZenHei"}), "WQYZenHei");
  EXPECT_EQ(pdf_choose_body_font({"NotoSerifSC", "SongtiSC"}), "NotoSerifSC");
  // Names that are not on the preference list give an empty string, even one that contains CJK.
  // The caller then has to fall back.
  EXPECT_EQ(pdf_choose_body_font({"DejaVuSans", "NotoSansCJKRegular"}), "");
  // Blanks, dashes and the extension are removed, so that file names can be compared with the
  // preferred names.
  EXPECT_EQ(pdf_font_name_from_file("Noto Sans-CJK SC.ttc"), "NotoSansCJKSC");
}

// Shows that subfolders are searched, that the extension matches in any case, and that a directory
// which doesn't exist is passed over without an error. The files hold a single letter, so the
// search has to go by name and can't depend on parsing a font.
TEST(PdfFonts, SearchKeepsFontFilesWithCjkNames) {
  corvane::test::TempDir dir;
  for (const char* name : {"sub/Noto Sans-SC.TTF", "wqy-microhei.ttc", "arial.ttf", "noto-readme.txt", "cjk.otf"}) {
    // An output stream does not create directories, so "sub" must exist before its file is
    // written.
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << "x";
  }
  auto found = pdf_search_font_dirs({dir.path(), dir / "missing"});
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.name);
  // Directory iteration has no fixed order. In the sorted list the capital N comes before the
  // small w.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"NotoSansSC", "wqymicrohei"}));
}

TEST(PdfFonts, RegistersExistingFilesAndSkipsBrokenOnes) {
  corvane::test::TempDir dir;
  std::ofstream(dir / "broken.ttf") << "not a font";
  const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  // The only real font the test uses comes from the system, so without it there is nothing to
  // register.
  if (!fs::exists(dejavu)) GTEST_SKIP() << "DejaVu Sans is not installed";
  // Registered under a preferred name, the file becomes the body font.
  auto font = pdf_find_body_font({{(dir / "broken.ttf").string(), "PingFangSC", 0},
                                  {(dir / "absent.ttf").string(), "SarasaMonoSC", 0},
                                  {dejavu, "WQYZenHei", 0}});
  // The broken and the absent file also carry names of their own, yet both are left out without
  // failing the call.
  EXPECT_EQ(font.registered, std::vector<std::string>{"WQYZenHei"});
  EXPECT_EQ(font.name, "WQYZenHei");
  // The family is read from the font file itself, so it stays "DejaVu Sans" whatever name the file
  // was registered under.
  EXPECT_EQ(font.family, "DejaVu Sans");
  // The same file under its own name can be loaded but is not preferred for body text, so the
  // built-in Helvetica is chosen.
  auto fallback = pdf_find_body_font({{dejavu, "DejaVuSans", 0}});
  EXPECT_EQ(fallback.name, "Helvetica");
  EXPECT_EQ(fallback.family, "Helvetica");
}

// ---------------------------------------------------------------------------------------------
// pdf-create

TEST_F(PdfSkillsTest, DeclaresItsParameters) {
  EXPECT_EQ(creator.name, "pdf-create");
  EXPECT_EQ(creator.category, "pdf");
  EXPECT_TRUE(creator.dangerous);
  EXPECT_EQ(reader.name, "pdf-read");
  EXPECT_FALSE(reader.dangerous);
  EXPECT_EQ(creator.get_schema()["function"]["parameters"]["required"], Json::array({"content", "output_path"}));
  // An empty output_path counts as given, so the error names content alone.
  Json missing{{"output_path", ""}};
  EXPECT_EQ(creator.validate_params(missing).error, "Missing required parameter: content");
  // An unknown palette is refused during validation, before any document is begun.
  Json bad{{"content", "x"}, {"output_path", ""}, {"palette", "neon"}};
  EXPECT_FALSE(creator.validate_params(bad).ok);
}

TEST_F(PdfSkillsTest, MakesAStyledA4DocumentWithCoverAndChineseText) {
  const std::string md =
      "# Quarterly Report\n\nSales grew in every region.\n\n- North region\n- South region\n\n"
      "1. Plan budget\n2. Hire staff\n\n## 中文标题\n\n销售额同比增长百分之二十。\n\n> Remember the deadline\n\n---\n\n"
      "| Region | Sales |\n|---|---|\n| North | 120 |\n| South | 95 |";
  auto r = create({{"content", md}, {"title", "Annual Review"}, {"subtitle", "Fiscal 2026"}, {"author", "Ada"}});
  ASSERT_TRUE(r.success) << r.error;
  const fs::path out = home() / "out.pdf";
  EXPECT_EQ(r.message, "PDF document generated: " + out.string());
  EXPECT_EQ(r.files, std::vector<std::string>{out.string()});
  EXPECT_EQ(r.data["path"], out.string());
  // The nine blocks are h1, body, bullet, numbered, h2, body, callout, divider and table. The
  // cover is not counted among them.
  EXPECT_EQ(r.data["blocks"], 9);
  // One cover page and one page that holds all nine blocks.
  EXPECT_EQ(r.data["pages"], 2);

  const std::string info = pdftest_info(out);
  EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  EXPECT_EQ(pdftest_pages(out), 2);
  // The title is on the cover only, not in the metadata.
  EXPECT_EQ(info.find("Annual Review"), std::string::npos);

  // The callback receives the page count and returns the range to read. Here that is 0 to n, which
  // covers both pages.
  auto pages = data::doc_reader::read_pdf_page_range(out.string(), [](std::int64_t n) {
    return std::pair<std::int64_t, std::int64_t>(0, n);
  });
  ASSERT_EQ(pages.pages.size(), 2u);
  // Page index 0 is the cover, so title, subtitle and author must all be found there and not just
  // somewhere in the file.
  for (const char* s : {"Annual Review", "Fiscal 2026", "Ada"}) EXPECT_NE(pages.pages[0].find(s), std::string::npos) << s;
  // The Chinese text is set in a font that has its glyphs.
  const std::string fonts = pdftest_run("pdffonts " + pdftest_quote(out));
  // Which CJK font gets used depends on what the machine has installed, so any of several families
  // is accepted. Without one of them this check fails rather than skips.
  EXPECT_TRUE(std::regex_search(fonts, std::regex("CJK|WenQuanYi|Droid|Sarasa|WenKai|Noto ?Serif ?SC", std::regex::icase)))
      << fonts;
  const std::string body = pdftest_text(out);
  for (const char* s : {"Quarterly Report", "Sales grew in every region.", "• North region", "• South region",
                        "1. Plan budget", "2. Hire staff", "中文标题", "销售额同比增长百分之二十。",
                        "Remember the deadline", "Region", "North", "120"})
    EXPECT_NE(body.find(s), std::string::npos) << s;
}

TEST_F(PdfSkillsTest, LetterPagesAndCoverRules) {
  // Turning the cover off wins over the title, so the title is printed nowhere and the document
  // has one page.
  auto r = create({{"content", "plain words"}, {"title", "T"}, {"cover", false}, {"page_size", "Letter"}});
  ASSERT_TRUE(r.success) << r.error;
  const fs::path out = home() / "out.pdf";
  EXPECT_NE(pdftest_info(out).find("612 x 792 pts (letter)"), std::string::npos) << pdftest_info(out);
  EXPECT_EQ(pdftest_pages(out), 1);
  // The body is all in lower case, so a capital T at the end of a line could only come from the
  // title.
  EXPECT_EQ(pdftest_text(out).find("T\n"), std::string::npos);

  // Asking for a cover without a title adds no page, while a title alone is enough to get one, as
  // the next call shows.
  ASSERT_TRUE(create({{"content", "plain words"}, {"cover", true}}).success);
  EXPECT_EQ(pdftest_pages(out), 1);
  ASSERT_TRUE(create({{"content", "plain words"}, {"title", "Cover"}}).success);
  EXPECT_EQ(pdftest_pages(out), 2);
}

// Characters that look like tags must come out literally, even when a tag is left unclosed. Each
// numbered block counts from 1 again, so "gamma" is 1 and not 3.
TEST_F(PdfSkillsTest, TextIsNeverReadAsMarkupAndNumbersRestartPerBlock) {
  const Json blocks = Json::parse(R"([
    {"type":"body","text":"<b>bold</b> & <i>unclosed"},
    {"type":"numbered","items":["alpha","beta"]},
    {"type":"numbered","items":["gamma"]},
    {"type":"callout","text":"Careful <span>","style":"warning"},
    {"type":"h3","text":12.5},
    "skipped", 7,
    {"type":"unknown","text":"nothing"},
    {"text":"untyped is body"},
    {"type":"body","text":"nul\u0000byte"}])");
  auto r = create({{"content", blocks.dump()}});
  ASSERT_TRUE(r.success) << r.error;
  // Of the ten entries, the string, the number and the block of type "unknown" are skipped, which
  // leaves 7. A block without a type is written as body text.
  EXPECT_EQ(r.data["blocks"], 7);
  EXPECT_EQ(r.message, "PDF document generated: " + (home() / "out.pdf").string() +
                           " (7 of 10 blocks written; skipped 3 of unknown type: non-object entry, unknown)");
  // Each kind is named once, in the order it was first met. The string and the 7 share one entry,
  // so three skipped blocks give two names.
  EXPECT_EQ(r.data["skipped_types"], Json::array({"non-object entry", "unknown"}));
  const std::string t = pdftest_text(home() / "out.pdf");
  // The number 12.5 is accepted as heading text, and the NUL inside the last block is dropped,
  // which joins its halves to "nulbyte".
  for (const char* s : {"<b>bold</b> & <i>unclosed", "1. alpha", "2. beta", "1. gamma", "Careful <span>", "12.5",
                        "untyped is body", "nulbyte"})
    EXPECT_NE(t.find(s), std::string::npos) << s << "\n" << t;
  EXPECT_EQ(t.find("nothing"), std::string::npos);
}

// Content in which no block is of a kind the writer knows is refused, with the
// known kinds, instead of being written as an empty document.
TEST_F(PdfSkillsTest, ContentOfUnknownBlocksOnlyIsRefused) {
  const fs::path out = home() / "out.pdf";
  struct Case {
    std::string content, given;
  };
  // Type names are compared exactly, so "Heading" is as unknown as "heading", and the answer
  // repeats the caller's spelling.
  const Case cases[] = {
      {R"([{"type":"heading","text":"Title"},{"type":"paragraph","text":"Body"}])", "(given: heading, paragraph)"},
      {R"(["words", {"type":"Heading"}])", "(given: non-object entry, Heading)"},
  };
  for (const auto& c : cases) {
    auto r = create({{"content", c.content}});
    ASSERT_FALSE(r.success) << c.content;
    EXPECT_EQ(r.error, "No content block has a known type " + c.given +
                           ", so the document would be empty. Known types: h1, h2, h3, body, bullet, numbered, "
                           "table, image, divider, pagebreak, spacer, callout");
    EXPECT_FALSE(fs::exists(out));
  }
  // An empty list has no types to complain about and gets a message of its own. The output path is
  // left empty so that the agent's default folder can be inspected.
  auto empty = create({{"content", "[]"}, {"output_path", ""}}, "6");
  ASSERT_FALSE(empty.success);
  EXPECT_TRUE(empty.error.starts_with("The content has no blocks")) << empty.error;
  // is_empty throws on a path that doesn't exist, so the folder must be there by now, but without
  // a file in it.
  EXPECT_TRUE(fs::is_empty(pdf_agent_userfiles_dir("6")));
}

// Uses a table and a paragraph long enough to need breaks. Finding the first and last row and the
// first and last word shows that neither end was cut off.
TEST_F(PdfSkillsTest, LongTablesAndParagraphsFlowOverPages) {
  Json rows = Json::array();
  // Each row carries a third cell that is null, while the table has two headers.
  for (int i = 1; i <= 120; ++i) rows.push_back({"row " + std::to_string(i), i, nullptr});
  std::string para;
  for (int i = 0; i < 400; ++i) para += "word" + std::to_string(i) + " ";
  Json blocks = Json::array({{{"type", "table"}, {"headers", {"Name", "Value"}}, {"rows", rows}},
                             {{"type", "body"}, {"text", para}},
                             {{"type", "table"}, {"rows", {{"no headers"}}}}});
  auto r = create({{"content", blocks.dump()}});
  ASSERT_TRUE(r.success) << r.error;
  const fs::path out = home() / "out.pdf";
  // There is no title and so no cover, which means all these pages come from the content itself.
  EXPECT_GE(pdftest_pages(out), 4);
  const std::string t = pdftest_text(out);
  // The blank after "row 1" keeps it from matching "row 10" or "row 120".
  for (const char* s : {"row 1 ", "row 120", "word0", "word399"}) EXPECT_NE(t.find(s), std::string::npos) << s;
  // A table without headers is left out, yet the call as a whole still succeeds.
  EXPECT_EQ(t.find("no headers"), std::string::npos);
}

TEST_F(PdfSkillsTest, ImagesKeepTheirProportionsInsideTheirBox) {
  // 800 x 600 and 800 x 200 pictures as binary PPM files.
  auto ppm = [&](const char* name, int w, int h) {
    std::ofstream f(home() / name, std::ios::binary);
    f << "P6\n" << w << " " << h << "\n255\n";
    // Binary PPM holds three bytes per pixel. Filling them all with one value gives an evenly grey
    // picture of the exact length the header promises.
    f << std::string(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, '\x40');
    return (home() / name).string();
  };
  const Json blocks = Json::array({{{"type", "image"}, {"path", ppm("a.ppm", 800, 600)}, {"width", 400}},
                                   {{"type", "image"}, {"path", ppm("b.ppm", 800, 200)}, {"width", 400}},
                                   {{"type", "image"}, {"path", (home() / "missing.png").string()}},
                                   {{"type", "image"}, {"path", ""}}});
  // Unlike missing.png, this file exists but can't be decoded, so the failure comes when the
  // picture is loaded.
  std::ofstream(home() / "broken.png") << "not an image";
  Json with_broken = blocks;
  with_broken.push_back({{"type", "image"}, {"path", (home() / "broken.png").string()}});
  auto r = create({{"content", with_broken.dump()}});
  ASSERT_TRUE(r.success) << r.error;
  const fs::path out = home() / "out.pdf";
  // pdfimages lists pixel size and resolution: 800 px at 144 ppi is 400 pt.
  const std::string list = pdftest_run("pdfimages -list " + pdftest_quote(out));
  // Matches picture rows of page 1 and captures the width, the height and the two resolutions. The
  // columns between them, such as colour, encoding and object number, are only stepped over.
  std::regex row(R"(\n\s*1\s+\d+\s+image\s+(\d+)\s+(\d+)\s+\S+\s+\d+\s+\d+\s+\S+\s+\S+\s+\d+\s+\d+\s+(\d+)\s+(\d+))");
  std::vector<std::array<int, 4>> images;
  for (std::sregex_iterator it(list.begin(), list.end(), row), end; it != end; ++it)
    images.push_back({std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
  ASSERT_EQ(images.size(), 2u) << list;
  // Equal resolution in both directions means no distortion: 600 px at 144 ppi is 300 pt, so 400
  // by 300 pt keeps the ratio 4:3. The second picture comes to 400 by 100 pt.
  EXPECT_EQ(images[0], (std::array<int, 4>{800, 600, 144, 144}));
  EXPECT_EQ(images[1], (std::array<int, 4>{800, 200, 144, 144}));
  // A picture that can't be loaded leaves a line of text in the document instead of failing the
  // whole call.
  EXPECT_NE(pdftest_text(out).find("[Image load failed:"), std::string::npos);
}

// Whatever is not put into the document is named in the answer and left out
// of the count; a table row wider than the headers widens the table; with no
// cover and nothing written the call is refused and no file is left.
TEST_F(PdfSkillsTest, WhatIsNotAddedIsNamedAndWideRowsAreKept) {
  const std::string missing = (home() / "missing.png").string();
  const Json image = {{"type", "image"}, {"path", missing}};
  struct Case {
    Json params;
    std::string answer;                 // the message's tail, or the whole error
    std::vector<std::string> read_back;  // texts the written file holds
    int blocks;                          // -1: refused
  };
  // The total counts every entry given, the first number only what was written, hence "1 of 2"
  // beside a missing picture. With a title, the cover alone is enough for a document, and zero
  // blocks is still a success. The last case has neither a cover nor a usable block.
  const Case cases[] = {
      {{{"content", Json::array({{{"type", "body"}, {"text", "kept words"}}, image}).dump()}},
       " (1 of 2 blocks written; not added: image '" + missing + "' (file does not exist))",
       {"kept words"},
       1},
      {{{"content", Json::array({{{"type", "table"}, {"headers", {"a", "b"}}, {"rows", {{"c1", "c2", "c3", "c4"}}}}})
                        .dump()}},
       " (1 of 1 blocks written; table 1 widened from 2 to 4 columns to keep every cell)",
       {"c1", "c2", "c3", "c4"},
       1},
      {{{"content", Json::array({image}).dump()}, {"title", "Cover only"}},
       " (0 of 1 blocks written; not added: image '" + missing + "' (file does not exist))",
       {"Cover only"},
       0},
      {{{"content", Json::array({image, {{"type", "bullet"}}}).dump()}},
       "Nothing could be written, so no document was made (not added: image '" + missing +
           "' (file does not exist), bullet list without items)",
       {},
       -1},
  };
  const fs::path out = home() / "out.pdf";
  for (const auto& c : cases) {
    // Removes the file of the previous case. Otherwise the refused case would find an old document
    // and its check for an absent file would fail.
    fs::remove(out);
    auto r = create(c.params);
    if (c.blocks < 0) {
      EXPECT_EQ(r.error, c.answer);
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.message, "PDF document generated: " + out.string() + c.answer);
    EXPECT_EQ(r.data["blocks"], c.blocks);
    const std::string t = pdftest_text(out);
    for (const auto& want : c.read_back) EXPECT_NE(t.find(want), std::string::npos) << want << " in " << t;
  }
}

TEST_F(PdfSkillsTest, DarkPalettePaintsItsPageBackground) {
  ASSERT_TRUE(create({{"content", "# Dark\n\nLight text"}, {"palette", "dark"}}).success);
  // At 10 dpi, pixel (2, 2) lies about 0.2 inch from the top and left edges, in the margin where
  // no text reaches. Its colour is therefore that of the page background.
  EXPECT_EQ(pdftest_pixel(home() / "out.pdf", 1, 2, 2), (std::array<int, 3>{0x1a, 0x20, 0x2c}));
  ASSERT_TRUE(create({{"content", "# Light"}, {"palette", "report"}}).success);
  EXPECT_EQ(pdftest_pixel(home() / "out.pdf", 1, 2, 2), (std::array<int, 3>{255, 255, 255}));
}

TEST_F(PdfSkillsTest, DefaultPathIsTheAgentFolderAndNeverOverwrites) {
  // A path of blanks is treated like an empty one. The last part of the agent path, "07", becomes
  // folder "7", so the leading zero is dropped.
  auto a = create({{"content", "one"}, {"output_path", "  "}}, "team/07");
  auto b = create({{"content", "two"}, {"output_path", ""}}, "team/07");
  ASSERT_TRUE(a.success && b.success) << a.error << b.error;
  const fs::path dir = core::get_config()->data_dir() / "agents" / "7" / "workspace" / "userfiles";
  EXPECT_EQ(fs::path(a.files[0]).parent_path(), dir);
  EXPECT_NE(a.files[0], b.files[0]);
  // Generated names may end in a second number, which leaves room for telling apart two documents
  // that would otherwise share a name.
  EXPECT_TRUE(std::regex_match(fs::path(a.files[0]).filename().string(), std::regex(R"(doc_\d+(_\d+)?\.pdf)")));
  EXPECT_NE(pdftest_text(a.files[0]).find("one"), std::string::npos);
  EXPECT_NE(pdftest_text(b.files[0]).find("two"), std::string::npos);

  // An agent path that doesn't end in a number has no folder of its own, so the file goes to the
  // common workspace.
  auto common = create({{"content", "x"}, {"output_path", ""}}, "sales/assistant");
  ASSERT_TRUE(common.success);
  EXPECT_EQ(fs::path(common.files[0]).parent_path(), core::get_config()->data_dir() / "workspace" / "userfiles");

  // Relative paths are taken from the agent's output folder.
  auto relative = create({{"content", "x"}, {"output_path", "reports/q3.pdf"}}, "4");
  ASSERT_TRUE(relative.success) << relative.error;
  EXPECT_EQ(relative.files[0],
            (core::get_config()->data_dir() / "agents/4/workspace/userfiles/reports/q3.pdf").string());

  // The tilde stands for the home, and folders missing on the way, here docs and new, are created.
  auto tilde = create({{"content", "x"}, {"output_path", "~/docs/new/r.pdf"}});
  ASSERT_TRUE(tilde.success) << tilde.error;
  EXPECT_TRUE(fs::exists(home() / "docs/new/r.pdf"));
}

TEST_F(PdfSkillsTest, WriteFailuresAreReported) {
  // A regular file stands where a folder is needed, so creating "sub" below it fails whatever
  // rights the user running the test has.
  std::ofstream(home() / "file") << "x";
  auto r = create({{"content", "x"}, {"output_path", (home() / "file" / "sub" / "o.pdf").string()}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.error.starts_with("PDF generation failed: ")) << r.error;
}

TEST_F(PdfSkillsTest, PermissionsOfTheAskingAgent) {
  // The permission callbacks below read this set by reference, so assigning to it changes what
  // later calls may do without building them anew.
  std::set<std::string> rights;
  auto call_with = [&](const std::string& out) {
    Json params{{"content", "x"}, {"output_path", out}};
    creator.validate_params(params);
    SkillCall call;
    call.agent_path = "3";
    call.check_permission = [&](const std::string& cap) { return rights.count(cap) > 0; };
    return platform::run_until_complete(creator.execute(std::move(params), std::move(call)));
  };
  const fs::path inside = core::get_config()->data_dir() / "agents/3/workspace/userfiles/in.pdf";
  const fs::path outside = home() / "elsewhere.pdf";
  // Without the write capability even the agent's own folder is closed.
  EXPECT_NE(call_with(inside.string()).error.find("no file write permission"), std::string::npos);
  rights = {"file_write"};
  EXPECT_TRUE(call_with(inside.string()).success);
  EXPECT_TRUE(call_with("").success);
  // The write capability covers the agent's own folders only. In this test the outside path opens
  // once file_read is granted as well.
  auto refused = call_with(outside.string());
  EXPECT_NE(refused.error.find("outside the agent's folders"), std::string::npos) << refused.error;
  EXPECT_FALSE(fs::exists(outside));
  // Pictures outside the agent's folders are reads outside them.
  Json with_image{{"content", Json::array({{{"type", "image"}, {"path", (home() / "p.png").string()}},
                                           {{"type", "body"}, {"text", "beside the picture"}}})
                                  .dump()},
                  {"output_path", ""}};
  // p.png is never created, so the permission error must come before any look at whether the file
  // exists. The body block beside it matters for the later call: with the right to read granted,
  // the picture is still missing, and without that text nothing could be written and the call
  // would be refused.
  creator.validate_params(with_image);
  SkillCall image_call;
  image_call.agent_path = "3";
  image_call.check_permission = [&](const std::string& cap) { return rights.count(cap) > 0; };
  EXPECT_TRUE(platform::run_until_complete(creator.execute(with_image, image_call)).error.starts_with("[Permission]"));
  rights = {"file_write", "file_read"};
  // This call also makes the file that the read check below names.
  EXPECT_TRUE(call_with(outside.string()).success);
  EXPECT_TRUE(platform::run_until_complete(creator.execute(with_image, image_call)).success);

  Json read_params{{"path", outside.string()}};
  reader.validate_params(read_params);
  SkillCall call;
  // Writing does not imply reading: a caller with file_write alone is turned away by the read
  // skill.
  call.check_permission = [](const std::string& cap) { return cap == "file_write"; };
  EXPECT_NE(platform::run_until_complete(reader.execute(read_params, call)).error.find("no file read permission"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// pdf-read

TEST_F(PdfSkillsTest, ReadsPageRanges) {
  const fs::path ten = pages_pdf(10);
  // The bounds are Json values so that strings can be passed as well as numbers.
  struct Case {
    Json start, end;
    int first_read, last_read;  // 0, 0: nothing read
    const char* range;
  };
  // Pages count from 1. A start below 1 becomes 1 and one past the end becomes the last page, so
  // 20 reads page 10. An end of zero or less, or past the last page, means the last page. Reversed
  // bounds are not swapped: 5 and 3 read nothing and are reported as 5-4. LLONG_MIN makes sure
  // that arithmetic on the start doesn't overflow.
  const Case cases[] = {
      {3, 5, 3, 5, "3-5/10"},   {0, 0, 1, 10, "1-10/10"}, {20, 0, 10, 10, "10-10/10"},
      {5, 3, 0, 0, "5-4/10"},   {1, 50, 1, 10, "1-10/10"}, {"2", "2", 2, 2, "2-2/10"},
      {LLONG_MIN, -4, 1, 10, "1-10/10"},
  };
  for (const auto& c : cases) {
    auto r = read({{"path", ten.string()}, {"page_start", c.start}, {"page_end", c.end}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.message, "Read PDF: pages10.pdf (pages " + std::string(c.range) + ")");
    EXPECT_EQ(r.data["total_pages"], 10);
    // Both ends are included: pages 3 to 5 make 5 - 3 + 1 = 3.
    const int count = c.first_read == 0 ? 0 : c.last_read - c.first_read + 1;
    EXPECT_EQ(r.data["pages_read"], count) << c.range;
    if (count == 0) {
      EXPECT_EQ(r.output, "");
      continue;
    }
    EXPECT_TRUE(r.output.starts_with("--- Page " + std::to_string(c.first_read) + " ---\nSeite " +
                                     std::to_string(c.first_read)))
        << r.output;
    EXPECT_NE(r.output.find("Seite " + std::to_string(c.last_read)), std::string::npos);
    // The page before the range must be absent. The line break after the number keeps "Seite 1"
    // from matching inside "Seite 10".
    if (c.first_read > 1) {
      EXPECT_EQ(r.output.find("Seite " + std::to_string(c.first_read - 1) + "\n"), std::string::npos);
    }
  }
}

TEST_F(PdfSkillsTest, ReadTruncatesAndReportsFailures) {
  const fs::path two = pages_pdf(2);
  auto whole = read({{"path", two.string()}});
  ASSERT_TRUE(whole.success);
  auto cut = read({{"path", two.string()}, {"max_chars", 10}});
  // The notice gives the length of the whole text in characters, not the length of what was kept.
  const std::size_t total = platform::text::length(whole.output);
  // Cutting by bytes agrees with max_chars here because the text is plain ASCII; the ten
  // characters kept are "--- Page 1".
  EXPECT_EQ(cut.output, whole.output.substr(0, 10) + "\n\n... (Truncated, total " + std::to_string(total) + " characters)");

  // The message repeats the path as it was typed, with the tilde not expanded.
  EXPECT_EQ(read({{"path", "~/nope.pdf"}}).error, "File does not exist: ~/nope.pdf");
  // The file starts like a PDF but has no usable structure, so the failure comes from parsing it.
  std::ofstream(home() / "bad.pdf") << "%PDF-1.4 garbage";
  EXPECT_TRUE(read({{"path", (home() / "bad.pdf").string()}}).error.starts_with("PDF read failed: "));
  // A file that is no PDF at all is named as the caller named it, never by
  // the descriptor it was read through.
  std::ofstream(home() / "notes.txt") << "plain words, no PDF";
  const std::string not_pdf = read({{"path", (home() / "notes.txt").string()}}).error;
  EXPECT_TRUE(not_pdf.starts_with("PDF read failed: ")) << not_pdf;
  EXPECT_EQ(not_pdf.find("/proc/self/fd"), std::string::npos) << not_pdf;
  EXPECT_NE(not_pdf.find((home() / "notes.txt").string()), std::string::npos) << not_pdf;

  // A document without pages.
  const std::string empty_pdf =
      "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\n"
      "endobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  std::ofstream(home() / "empty.pdf") << empty_pdf;
  auto none = read({{"path", (home() / "empty.pdf").string()}});
  // Both outcomes are accepted for a document without pages. If it opens, the range must read
  // 1-0/0 with empty output; if not, the usual error prefix is required.
  if (none.success) {
    EXPECT_EQ(none.message, "Read PDF: empty.pdf (pages 1-0/0)");
    EXPECT_EQ(none.output, "");
  } else {
    EXPECT_TRUE(none.error.starts_with("PDF read failed: ")) << none.error;
  }
}

// Goes through lookup by name instead of calling the skills directly, and passes no separate
// validation step of its own. The path returned by the first call is handed to the second, so both
// must agree on where the file is.
TEST_F(PdfSkillsTest, RunsThroughTheRegistry) {
  SkillRegistry registry;
  registry.register_skill(std::make_shared<PDFCreateSkill>());
  registry.register_skill(std::make_shared<PDFReadSkill>());
  SkillCall call;
  auto made = platform::run_until_complete(
      registry.execute("pdf-create", "5", Json{{"content", "# Hello"}, {"output_path", ""}}, call));
  ASSERT_TRUE(made.success) << made.error;
  auto back = platform::run_until_complete(registry.execute("pdf-read", "5", Json{{"path", made.files[0]}}, call));
  ASSERT_TRUE(back.success) << back.error;
  EXPECT_NE(back.output.find("Hello"), std::string::npos);
}

}  // namespace
}  // namespace corvane::tools
