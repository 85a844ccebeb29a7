/*
 * Runs the Word create and read skills on files in the fixture's folders and checks their answers
 * as well as the written package. Several tests send JSON blocks through the create skill and read
 * the result back, so the expected text covers both directions; others look into the XML parts or
 * give the reader a hand-built document. Relative paths land in the folder of agent 3. The
 * optional third argument of run names the rights withheld from that agent.
 */
#include "tools/office/docx_skills.hpp"

#include <fstream>

#include "data/office_fixtures.hpp"
#include "office_fixture.hpp"
#include "platform/fs.hpp"

namespace corvane::tools::office {
namespace {

namespace fs = std::filesystem;

using DocxSkillsTest = OfficeTest;

// Holds one block of each known type except image, which needs a file on disk. The age is a JSON
// number on purpose: it must come back as the text 30.
const char* kDocxSample = R"([
  {"type":"h1","text":"Report"},
  {"type":"h2","text":"Part"},
  {"type":"h3","text":"Detail"},
  {"type":"body","text":"Body text & <markup>"},
  {"type":"bullet","items":["one","two"]},
  {"type":"numbered","items":["first"]},
  {"type":"pagebreak"},
  {"type":"spacer"},
  {"type":"table","headers":["Name","Age"],"rows":[["Ann",30]]}
])";

// The smallest document: one body paragraph.
const char* kOneBlock = R"([{"type":"body","text":"x"}])";

TEST_F(DocxSkillsTest, CreatedDocumentReadsBackWithItsStructure) {
  DOCXCreateSkill create;
  auto made = run(create, {{"content", kDocxSample}, {"output_path", "r.docx"}, {"title", "T"}, {"author", "A"}});
  ASSERT_TRUE(made.success) << made.error;
  fs::path out = agent_dir(3) / "r.docx";
  EXPECT_EQ(made.message, "Word document generated: " + out.string());
  EXPECT_EQ(made.files, std::vector<std::string>{out.string()});
  EXPECT_EQ(made.data["blocks"], 9);

  // Package structure: every part is typed and the main part is linked.
  std::string types = part(out, "[Content_Types].xml");
  for (const char* p : {"/word/document.xml", "/word/styles.xml", "/word/numbering.xml", "/docProps/core.xml"})
    EXPECT_NE(types.find(p), std::string::npos) << p;
  EXPECT_NE(part(out, "_rels/.rels").find("Target=\"word/document.xml\""), std::string::npos);
  std::string styles = part(out, "word/styles.xml");
  // The match covers the whole run of elements, so a change in their order fails the test as well
  // as a change in a value. The w:sz element counts half-points, which makes 44 a size of 22
  // points.
  EXPECT_NE(styles.find("<w:rFonts w:ascii=\"SimHei\" w:hAnsi=\"SimHei\"/><w:b/><w:bCs/><w:color w:val=\"1A365D\"/>"
                        "<w:sz w:val=\"44\"/>"),
            std::string::npos);
  EXPECT_NE(styles.find("<w:name w:val=\"Light Grid Accent 1\"/>"), std::string::npos);
  std::string core = part(out, "docProps/core.xml");
  EXPECT_NE(core.find("<dc:title>T</dc:title>"), std::string::npos);
  std::string body = part(out, "word/document.xml");
  EXPECT_NE(body.find("<w:ind w:firstLine=\"420\"/>"), std::string::npos);
  // The raw part must hold the escaped form, because a bare ampersand or angle bracket would make
  // the XML malformed. The read below has to give the original characters back.
  EXPECT_NE(body.find("Body text &amp; &lt;markup&gt;"), std::string::npos);
  EXPECT_NE(body.find("<w:jc w:val=\"center\"/>"), std::string::npos);

  DOCXReadSkill read;
  auto got = run(read, {{"path", out.string()}});
  ASSERT_TRUE(got.success) << got.error;
  // The line under the header row is as long as that row: "Name | Age" has ten characters, so ten
  // dashes follow. The page break and the spacer leave no trace in the text.
  EXPECT_EQ(got.output,
            "[#] Report\n[##] Part\n[###] Detail\nBody text & <markup>\n  * one\n  * two\n  - first\n"
            "\n[Table 1]\nName | Age\n----------\nAnn | 30");
  EXPECT_EQ(got.message, "Word document read: r.docx");
  EXPECT_EQ(got.data["tables"], 1);
  // That this equals the block count is chance. Three headings, the body text and three list items
  // make seven, and the page break and the spacer add the two without text.
  EXPECT_EQ(got.data["paragraphs"], 9);  // the table is no paragraph
}

// Paragraphs and tables where they stand; a table inside a cell stays in its
// cell, and a cell's paragraphs stay on their row's line.
TEST_F(DocxSkillsTest, ReadKeepsTheDocumentsOrder) {
  fs::create_directories(agent_dir(3));
  // One cell with two paragraphs followed by a 2x2 table, the case in which a simple walk over all
  // paragraphs would lose the row structure.
  const std::string cell = data::testing::docx_paragraph_xml("", "Tea") + data::testing::docx_paragraph_xml("", "green") +
                           data::testing::docx_tables_xml({{{"cup", "pot"}, {"4.20", "9.80"}}});
  data::testing::write_docx(agent_dir(3) / "menu.docx",
                            data::testing::docx_paragraph_xml("", "Drinks:") +
                                "<w:tbl><w:tr><w:tc>" + data::testing::docx_paragraph_xml("", "Item") +
                                "</w:tc><w:tc>" + data::testing::docx_paragraph_xml("", "Price") + "</w:tc></w:tr>"
                                "<w:tr><w:tc>" + cell + "</w:tc><w:tc>" + data::testing::docx_paragraph_xml("", "-") +
                                "</w:tc></w:tr></w:tbl>" + data::testing::docx_paragraph_xml("", "Cakes follow."));
  DOCXReadSkill read;
  auto got = run(read, {{"path", "menu.docx"}});
  ASSERT_TRUE(got.success) << got.error;
  // Inside a cell the parts are joined with " / ", and the inner table is folded into brackets
  // with commas between cells and semicolons between rows. This keeps the outer row on a single
  // line.
  EXPECT_EQ(got.output,
            "Drinks:\n\n[Table 1]\nItem | Price\n------------\nTea / green / [table: cup, pot; 4.20, 9.80] | -\n"
            "Cakes follow.");
  // The inner table is not counted, and the paragraph count below takes in only the two that stand
  // outside the table.
  EXPECT_EQ(got.data["tables"], 1);
  EXPECT_EQ(got.data["paragraphs"], 2);
}

// Headers and footers are read too; a file that is no document is named as
// the model gave it.
TEST_F(DocxSkillsTest, ReadShowsHeadersAndFootersAndNamesTheFileItWasGiven) {
  fs::create_directories(agent_dir(3));
  data::testing::make_docx(agent_dir(3) / "letter.docx", {{"", "Dear Ann,"}}, {{{"Item", "Price"}, {"Tea", "4.20"}}},
                           "Sender: ACME Corp", "Confidential");
  DOCXReadSkill read;
  auto got = run(read, {{"path", "letter.docx"}});
  ASSERT_TRUE(got.success) << got.error;
  // The header comes first and the footer last, each under its own label, with the body between
  // them in document order.
  EXPECT_EQ(got.output,
            "[Header]\nSender: ACME Corp\nDear Ann,\n\n[Table 1]\nItem | Price\n------------\nTea | 4.20\n\n"
            "[Footer]\nConfidential");

  platform::fs::atomic_write(agent_dir(3) / "notes.docx", "plain words, no document");
  // A spreadsheet is a valid zip package, unlike the plain text above, so this case gets past a
  // check that only looks for an archive. The .docx extension must not be enough either.
  data::testing::make_xlsx(agent_dir(3) / "sheet.docx", {{"S", {{"1"}}}});
  for (const char* name : {"notes.docx", "sheet.docx"}) {
    SCOPED_TRACE(name);
    auto refused = run(read, {{"path", name}});
    ASSERT_FALSE(refused.success);
    EXPECT_NE(refused.error.find(name), std::string::npos) << refused.error;
    // The answer must speak of the file by the name it was given, and an internal path under
    // /proc/ would tell the model nothing.
    EXPECT_EQ(refused.error.find("/proc/"), std::string::npos) << refused.error;
  }
}

TEST_F(DocxSkillsTest, ContentFormsAndTheirFailures) {
  DOCXCreateSkill create;
  DOCXReadSkill read;
  struct Case {
    std::string content;
    std::string text;  // docx-read output, or the failure prefix
    bool ok;
  };
  // The accepted cases show how lenient the parser is. Text after the array is ignored, a lone
  // object without known keys becomes body text in compact JSON, and an object without a type
  // counts as body. Among the refused ones, the type "heading" occurs twice but is named once, and
  // an empty array has a message of its own.
  const Case cases[] = {
      {R"([{"type":"h1","text":"A"}] and a remark)", "[#] A", true},
      {R"({"k": 1})", R"({"k":1})", true},
      {R"([1, "x", {"type":"body","text":"kept"}, {"type":"weird"}, {"text":"no type"}])", "kept\nno type", true},
      // A table without headers adds nothing, and nothing else is given.
      {R"([{"type":"table","rows":[["a"]]}])",
       "Nothing could be written, so no document was made (not added: table 1 without headers)", false},
      {"", "content JSON Parse failed: ", false},
      {R"([{"type":"h1","text":5}])", "DOCX Generation failed: ", false},
      // Nothing the writer knows: refused instead of written empty.
      {R"([{"type":"heading","text":"A"},{"type":"paragraph","text":"B"},{"type":"heading"}])",
       "No content block has a known type (given: heading, paragraph), so the document would be empty. Known "
       "types: h1, h2, h3, body, bullet, numbered, table, image, pagebreak, spacer",
       false},
      {"[]", "The content has no blocks, so the document would be empty. Known types: h1, ", false},
      {R"([1, {"type":"divider"}])", "No content block has a known type (given: non-object entry, divider)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file name, so the check that a refused case left no file cannot be
    // upset by the output of an earlier case.
    std::string name = "c" + std::to_string(n++) + ".docx";
    auto made = run(create, {{"content", c.content}, {"output_path", name}});
    ASSERT_EQ(made.success, c.ok) << c.content << " " << made.error;
    if (!c.ok) {
      EXPECT_TRUE(made.error.starts_with(c.text)) << made.error;
      EXPECT_FALSE(fs::exists(agent_dir(3) / name));
      continue;
    }
    auto got = run(read, {{"path", name}});
    EXPECT_EQ(got.output, c.text) << c.content;
  }
  // Some blocks skipped: the document is written and the answer says what was left out.
  auto mixed = run(create, {{"content", R"([1, "x", {"type":"body","text":"kept"}, {"type":"heading","text":"lost"}])"},
                            {"output_path", "m.docx"}});
  ASSERT_TRUE(mixed.success) << mixed.error;
  EXPECT_EQ(mixed.data["blocks"], 1);
  // Three entries were skipped but only two names are listed, because the number 1 and the string
  // "x" are both a "non-object entry". The message still counts all three.
  EXPECT_EQ(mixed.data["skipped_types"], Json::array({"non-object entry", "heading"}));
  EXPECT_EQ(mixed.message, "Word document generated: " + (agent_dir(3) / "m.docx").string() +
                               " (1 of 4 blocks written; skipped 3 of unknown type: non-object entry, heading)");
  EXPECT_EQ(run(read, {{"path", "m.docx"}}).output, "kept");
}

TEST_F(DocxSkillsTest, TablesAreWidenedToTheirWidestRowAndPaddedToTheHeaders) {
  DOCXCreateSkill create;
  auto made = run(create, {{"content", R"([{"type":"table","headers":["a","b","c"],"rows":[[1,2,3,4,5],[true,null]]}])"},
                           {"output_path", "t.docx"}});
  ASSERT_TRUE(made.success) << made.error;
  // Widening is reported although nothing was lost, and the table still counts as written: three
  // headers against a longest row of five cells give five columns.
  EXPECT_TRUE(made.message.ends_with(" (1 of 1 blocks written; table 1 widened from 3 to 5 columns to keep every cell)"))
      << made.message;
  DOCXReadSkill read;
  // The header row gets two empty cells and the short row three. A null also becomes an empty
  // cell, while true is written as a word, so the second row shows one value and four blanks.
  EXPECT_EQ(run(read, {{"path", "t.docx"}}).output,
            "\n[Table 1]\na | b | c |  | \n---------------\n1 | 2 | 3 | 4 | 5\ntrue |  |  |  | ");
}

TEST_F(DocxSkillsTest, PicturesTakeTheirWidthAndKeepProportions) {
  fs::path img = agent_dir(3) / "p.png";
  fs::create_directories(img.parent_path());
  // The picture is twice as wide as it is high, so each expected height below is half the width:
  // 400 gives 200, and the default width 5029200 gives 2514600.
  platform::fs::atomic_write(img, png_header(200, 100));
  platform::fs::atomic_write(agent_dir(3) / "bad.png", "not a picture");
  DOCXCreateSkill create;
  auto made = run(create, {{"content", R"([{"type":"image","path":"p.png","width":400},
                                             {"type":"image","path":"p.png","width":0},
                                             {"type":"image","path":"missing.png"},
                                             {"type":"image","path":"p.png","width":"wide"},
                                             {"type":"image","path":"bad.png"}])"},
                           {"output_path", "i.docx"}});
  ASSERT_TRUE(made.success) << made.error;
  std::string body = part(agent_dir(3) / "i.docx", "word/document.xml");
  EXPECT_NE(body.find("<wp:extent cx=\"400\" cy=\"200\"/>"), std::string::npos);
  // This is the block with width 0, which falls back to the default width instead of producing an
  // invisible picture.
  EXPECT_NE(body.find("<wp:extent cx=\"5029200\" cy=\"2514600\"/>"), std::string::npos);
  // Only the first two of the five blocks become pictures. A width of the wrong type and a file
  // that is no picture each leave a bracketed note in the text instead, and the document is still
  // made.
  EXPECT_EQ(count_of(body, "<wp:inline"), 2u);
  EXPECT_NE(body.find("[ImageLoad failed: width must be a number]"), std::string::npos);
  EXPECT_NE(body.find("[ImageLoad failed: unsupported image format"), std::string::npos);
  std::string types = part(agent_dir(3) / "i.docx", "[Content_Types].xml");
  // An embedded picture needs a content type for its extension and a relationship from the
  // document part. Without either one the package would be incomplete even if the drawing itself
  // were right.
  EXPECT_NE(types.find("Extension=\"png\" ContentType=\"image/png\""), std::string::npos);
  EXPECT_NE(part(agent_dir(3) / "i.docx", "word/_rels/document.xml.rels").find("media/image1.png"), std::string::npos);
}

// Whatever is not put into the document is named in the answer and left out
// of the count; the rest is still written, and a document into which nothing
// would go is refused with no file left behind.
TEST_F(DocxSkillsTest, WhatIsNotAddedIsNamedAndNotCounted) {
  // A directory with a picture's name exists but is not a file, so it must be reported differently
  // from a missing path. The call also creates the agent's folder above it.
  fs::create_directories(agent_dir(3) / "folder.png");
  struct Case {
    std::string content;
    std::string answer;  // the message's tail, or the whole error
    std::string read_back;
    // Expected number of written blocks, or -1 when the whole document must be refused.
    int blocks;
  };
  const std::string missing = R"({"type":"image","path":"missing.png"})";
  // In the second case one of five blocks is written, and the four reasons appear in the order of
  // the blocks. Tables are named by their number, since they have no path to be known by.
  const Case cases[] = {
      {R"([{"type":"body","text":"kept"},)" + missing + "]",
       " (1 of 2 blocks written; not added: image 'missing.png' (file does not exist))", "kept", 1},
      {R"([{"type":"h1","text":"T"},{"type":"image","path":"folder.png"},{"type":"image"},{"type":"bullet"},)"
       R"({"type":"table","rows":[["x"]]}])",
       " (1 of 5 blocks written; not added: image 'folder.png' (not a file), image without a path, bullet list "
       "without items, table 1 without headers)",
       "[#] T", 1},
      {"[" + missing + "]",
       "Nothing could be written, so no document was made (not added: image 'missing.png' (file does not exist))", "",
       -1},
  };
  DOCXCreateSkill create;
  DOCXReadSkill read;
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "n" + std::to_string(n++) + ".docx";
    auto made = run(create, {{"content", c.content}, {"output_path", name}});
    if (c.blocks < 0) {
      EXPECT_FALSE(made.success) << c.content;
      EXPECT_EQ(made.error, c.answer);
      EXPECT_FALSE(fs::exists(agent_dir(3) / name));
      continue;
    }
    ASSERT_TRUE(made.success) << c.content << " " << made.error;
    EXPECT_EQ(made.message, "Word document generated: " + (agent_dir(3) / name).string() + c.answer);
    EXPECT_EQ(made.data["blocks"], c.blocks) << c.content;
    // The same losses must also be present in the structured data, not just in the message text.
    EXPECT_FALSE(made.data["not_added"].empty()) << c.content;
    EXPECT_EQ(run(read, {{"path", name}}).output, c.read_back) << c.content;
  }
}

TEST_F(DocxSkillsTest, OutputPathsAndDefaultNames) {
  DOCXCreateSkill create;
  auto home_path = run(create, {{"content", kOneBlock}, {"output_path", "~/out/r.docx"}});
  ASSERT_TRUE(home_path.success) << home_path.error;
  // The tilde stands for the fixture's home folder, so this file lies outside the folder of agent
  // 3.
  EXPECT_TRUE(fs::is_regular_file(home() / "out" / "r.docx"));

  // Two documents in the same second get distinct names.
  auto a = run(create, {{"content", kOneBlock}, {"output_path", ""}});
  // A path of blanks counts as no path, so both calls have to make up a name.
  auto b = run(create, {{"content", kOneBlock}, {"output_path", "  "}});
  ASSERT_TRUE(a.success && b.success);
  // The generated names cannot be known beforehand, so they are taken from the answers.
  fs::path pa = a.data["path"].get<std::string>(), pb = b.data["path"].get<std::string>();
  EXPECT_EQ(pa.parent_path(), agent_dir(3));
  EXPECT_TRUE(pa.filename().string().starts_with("doc_"));
  EXPECT_EQ(pa.extension(), ".docx");
  EXPECT_NE(pa, pb);
  EXPECT_GT(fs::file_size(pa), 0u);
  // Checking both sizes catches a name that was reserved by creating an empty file and then never
  // filled.
  EXPECT_GT(fs::file_size(pb), 0u);
}

TEST_F(DocxSkillsTest, ReadTruncatesAndReportsBadFiles) {
  DOCXCreateSkill create;
  std::string text(250, 'x');
  // The block has no type and is therefore written as body text, which adds no marker that would
  // shift the character count.
  ASSERT_TRUE(run(create, {{"content", Json::array({Json{{"text", text}}}).dump()}, {"output_path", "long.docx"}}).success);
  DOCXReadSkill read;
  auto got = run(read, {{"path", "long.docx"}, {"max_chars", 100}});
  // The limit applies to the document's text alone. The notice comes on top of the 100 characters
  // and gives the full length of 250.
  EXPECT_EQ(got.output, std::string(100, 'x') + "\n\n... (Truncated, total 250 characters)");

  EXPECT_EQ(run(read, {{"path", "nope.docx"}}).error, "File does not exist: nope.docx");
  platform::fs::atomic_write(agent_dir(3) / "old.doc", "binary word 97");
  // This file exists, so it passes the check for a missing file and fails later, when its content
  // is opened as a document.
  EXPECT_TRUE(run(read, {{"path", "old.doc"}}).error.starts_with("DOCX Read failed: "));
}

TEST_F(DocxSkillsTest, RightsOfTheAskingAgentApply) {
  DOCXCreateSkill create;
  DOCXReadSkill read;
  // The set names what is taken away, so here the agent may read but not write. Even its own
  // folder is then closed to the create skill.
  auto no_write = run(create, {{"content", kOneBlock}, {"output_path", "a.docx"}}, {"file_write"});
  EXPECT_EQ(no_write.error, "[Permission] Current Agent has no file write permission");
  EXPECT_FALSE(fs::exists(agent_dir(3) / "a.docx"));
  // Outside the agent's folders both rights are needed.
  fs::path outside = home() / "elsewhere" / "b.docx";
  // Writing is allowed here, and the missing read right alone is enough for a refusal, because the
  // target lies outside the agent's folders.
  auto only_write = run(create, {{"content", kOneBlock}, {"output_path", outside.string()}}, {"file_read"});
  EXPECT_TRUE(only_write.error.starts_with("[Permission] A path outside the agent's folders")) << only_write.error;
  // With both rights the same path works. This call also makes the file that the reads below
  // depend on, so it has to come before them.
  EXPECT_TRUE(run(create, {{"content", kOneBlock}, {"output_path", outside.string()}}).success);
  auto no_read = run(read, {{"path", outside.string()}}, {"file_read"});
  EXPECT_EQ(no_read.error, "[Permission] Current Agent has no file read permission");
  // The reverse also holds: without the write right, an outside file cannot even be read.
  EXPECT_FALSE(run(read, {{"path", outside.string()}}, {"file_write"}).success);
  EXPECT_TRUE(run(read, {{"path", outside.string()}}).success);
  // A "../" walk out of the agent's folder is outside too.
  auto escape = run(create, {{"content", kOneBlock}, {"output_path", "../../../../x.docx"}}, {"file_read"});
  // Only the read right is withheld, so the refusal shows that the path is judged by where it
  // leads and not by its start in the agent's folder.
  EXPECT_FALSE(escape.success);
}

}  // namespace
}  // namespace corvane::tools::office
