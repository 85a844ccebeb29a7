/*
 * Writes small text, Word, spreadsheet, slide and PDF files into a temporary folder and checks
 * what the reader functions make of them: extracted text, outline, search matches and a short
 * summary. Each call takes a path and reads the file afresh from the test's point of view, so
 * calls need no order once the file is written. Fixtures for one format write their document in
 * SetUp and keep its path. Expected strings are spelled out in full, so a changed label or
 * separator shows up in several tests.
 */
#include "data/doc_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "office_fixtures.hpp"
#include "platform/json.hpp"
#include "support/temp_home.hpp"

namespace corvane::data::doc_reader {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace corvane::data::testing;

// The base for the format fixtures below, which add a SetUp and a path. Files live in a temporary
// folder that belongs to one test.
class DocReader : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return (dir / name).string(); }
  // Writes the file and returns its path, so a test can pass the result straight to a reader. The
  // CSV and paging tests depend on line ends reaching the disk as given.
  std::string text_file(const std::string& name, const std::string& data) {
    write_file(dir / name, data);
    return file(name);
  }
  corvane::test::TempDir dir{"corvane-docs"};
};

// Keeps the order of the matches, so the comparisons also check that results follow the document.
std::vector<std::string> locations(const std::vector<DocMatch>& v) {
  std::vector<std::string> out;
  for (auto& m : v) out.push_back(m.location);
  return out;
}

// A file is supported if it is a document or a text file. Case is ignored, and a name such as
// ".bashrc" has no extension at all. CSV counts as a document here although its content is read as
// text.
TEST(DocReaderExtensions, Classification) {
  struct Case {
    const char* path;
    bool doc, text, supported;
  };
  for (const Case& c : {Case{"a.docx", true, false, true}, Case{"dir/B.XLSX", true, false, true},
                        Case{"old.xls", true, false, true}, Case{"d.csv", true, false, true},
                        Case{"n.md", false, true, true}, Case{"x.Cfg", false, true, true},
                        Case{"notes.log", false, false, false}, Case{".bashrc", false, false, false},
                        Case{"noext", false, false, false}}) {
    EXPECT_EQ(is_doc_file(c.path), c.doc) << c.path;
    EXPECT_EQ(is_text_file(c.path), c.text) << c.path;
    EXPECT_EQ(is_supported_file(c.path), c.supported) << c.path;
  }
  // 6 and 30 make 36, so the two lists share no extension.
  EXPECT_EQ(DOC_EXTENSIONS.size(), 6u);
  EXPECT_EQ(TEXT_EXTENSIONS.size(), 30u);
  EXPECT_EQ(ALL_EXTENSIONS.size(), 36u);
  // Just the last suffix counts, in lower case and with its dot.
  EXPECT_EQ(file_extension("A.Tar.GZ"), ".gz");
}

// ------------------------------------------------------------------- text --

TEST_F(DocReader, CsvCountsRecordsButReadsAsText) {
  auto p = text_file("data.csv", "\xEF\xBB\xBFname,note\r\nann,\"line1\nline2\"\r\n\r\nbob,\"say \"\"hi\"\"\"\n");
  auto meta = get_doc_meta(p);
  EXPECT_EQ(meta.doc_type, "csv");
  EXPECT_EQ(meta.summary, "4") << "header, ann (two lines), the empty line, bob";
  auto t = extract_text(p);
  EXPECT_EQ(t.doc_type, "text");
  EXPECT_EQ(t.total_units, 5);
  EXPECT_EQ(extract_structure(p).doc_type, "text");
  EXPECT_EQ(search_in_doc(p, "BOB").at(0).location, "Page5");
}

// extract_text reads any extension as text. The other functions go by the extension and answer
// with "unknown" or nothing, without an error entry in the outline.
TEST_F(DocReader, UnknownExtensionReadsAsTextOnly) {
  auto p = text_file("notes.log", "line one\nline two\n");
  auto t = extract_text(p);
  EXPECT_EQ(t.content, "line one\nline two\n");
  EXPECT_EQ(t.doc_type, "text");
  auto o = extract_structure(p);
  EXPECT_EQ(o.doc_type, "unknown");
  EXPECT_TRUE(o.outline.empty());
  EXPECT_TRUE(o.stats.empty());
  EXPECT_TRUE(search_in_doc(p, "line").empty());
  EXPECT_EQ(get_doc_meta(p).doc_type, "unknown");
  EXPECT_FALSE(is_supported_file(p));
}

// Odd lines end in CRLF and even ones in LF, and all come back with a plain line feed.
TEST_F(DocReader, TextPagingKeepsLineEnds) {
  std::string data;
  for (int i = 1; i <= 10; ++i) data += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n");
  auto p = text_file("paged.txt", data);
  auto t = extract_text(p, 3, 2);
  EXPECT_EQ(t.content, "line 3\nline 4\n");
  EXPECT_EQ(t.total_units, 10);
  EXPECT_FALSE(t.truncated);
  EXPECT_EQ(extract_text(p, 9).content, "line 9\nline 10\n");
  // Offset 0 means the start, as 1 does. An offset past the end gives empty text and no error.
  EXPECT_EQ(extract_text(p, 0, 1).content, "line 1\n");
  EXPECT_EQ(extract_text(p, 50).content, "");
}

// With no cap given, 50000 characters are kept and the note comes on top of them. The total in the
// note counts lines, and this text without a line break is one.
TEST_F(DocReader, LongTextIsCappedWithNote) {
  auto p = text_file("big.md", std::string(120000, 'a'));
  auto t = extract_text(p);
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.content, std::string(50000, 'a') + "\n... [File truncated, total 1 ]");
  // Four characters are twelve bytes in UTF-8, so a cap counted in bytes would cut after the first
  // one and part of the second.
  auto small = extract_text(text_file("zh.md", "中文中文中文"), 0, 0, 4);
  EXPECT_EQ(small.content, "中文中文\n... [File truncated, total 1 ]") << "the cap counts characters";
}

// extract_text throws, while the others report failure in their result. The outline then has a
// single entry with the reason, which tells a failed read from an unsupported extension, where it
// is empty.
TEST_F(DocReader, MissingFileFailsOnlyForExtractText) {
  EXPECT_THROW(extract_text(file("nope.txt")), std::exception);
  EXPECT_EQ(get_doc_meta(file("nope.docx")).doc_type, "unknown");
  auto o = extract_structure(file("nope.md"));
  EXPECT_EQ(o.doc_type, "unknown");
  ASSERT_EQ(o.outline.size(), 1u);
  EXPECT_THAT(o.outline[0], StartsWith("[Structure extraction failed: "));
  EXPECT_TRUE(search_in_doc(file("nope.md"), "x").empty());
}

// Lines before the first heading are listed with two spaces in front; "text", which follows a
// heading, is not. An indented heading is recognised and loses its indent. The blank line is among
// the 7 counted.
TEST_F(DocReader, TextOutline) {
  auto p = text_file("guide.md", "intro a\nintro b\n\n# Guide Title\ntext\n## Part\n  ### Indented\n");
  auto o = extract_structure(p);
  EXPECT_EQ(o.outline, (std::vector<std::string>{"  intro a", "  intro b", "# Guide Title", "## Part", "### Indented"}));
  EXPECT_EQ(o.title, "Guide Title");
  EXPECT_EQ(to_json(o)["stats"], (Json{{"total_lines", 7}, {"headings", 3}}));
  EXPECT_EQ(extract_structure(p, 3, 3).outline.size(), 3u);

  std::string many;
  for (int i = 0; i < 9; ++i) many += "plain " + std::to_string(i) + "\n";
  // Without any heading the first five of the nine lines stand in for an outline.
  EXPECT_EQ(extract_structure(text_file("plain.txt", many)).outline.size(), 5u);
}

// The last line has 210 + 6 + 284 = 500 characters with the match in the middle, to show how the
// context is cut.
TEST_F(DocReader, TextSearch) {
  std::string long_line = std::string(210, 'x') + "budget" + std::string(284, 'y');
  auto p = text_file("s.txt", "no\nThe Budget is set\nBUDGET budget Budget\n" + long_line + "\n");
  auto m = search_in_doc(p, "Budget");
  ASSERT_EQ(m.size(), 3u);
  // One match per line: the third line holds the word three times and appears once. Case is
  // ignored.
  EXPECT_EQ(locations(m), (std::vector<std::string>{"Page2", "Page3", "Page4"}));
  EXPECT_EQ(m[0].line_number, 2);
  EXPECT_EQ(m[0].context, "The Budget is set");
  // 80 characters are kept on either side of the match, with dots where the line was cut. The
  // short line above comes back whole.
  EXPECT_EQ(m[2].context, "..." + std::string(80, 'x') + "budget" + std::string(80, 'y') + "...");
  // The third argument limits the number of matches.
  EXPECT_EQ(search_in_doc(p, "budget", 2).size(), 2u);
  EXPECT_TRUE(search_in_doc(p, "absent").empty());
}

// ------------------------------------------------------------------- word --

class WordDoc : public DocReader {
 protected:
  // Eight paragraphs, one of them just spaces, and two tables, the second without rows. The blank
  // paragraph and the empty table are counted but print nothing, which the tests below rely on.
  void SetUp() override {
    path = file("report.docx");
    make_docx(path,
              {{"Heading1", "Title"},
               {"", "Intro\ttext"},
               {"", "   "},
               {"ListBullet", "Point one"},
               {"ListNumber", "Step one"},
               {"Heading2", "Sub"},
               {"Heading3", "Deep"},
               {"Heading4", "Deeper"}},
              {{{"Name", "Qty"}, {"apple", "3"}}, {}});
  }
  std::string path;
};

// Heading levels become "#" marks, and bullet and numbered items get different signs. The dashes
// under a table's first row are as long as that row: "Name | Qty" has 10 characters.
TEST_F(WordDoc, TextWithStylesAndTables) {
  auto t = extract_text(path);
  EXPECT_EQ(t.doc_type, "word");
  EXPECT_EQ(t.total_units, 8);
  EXPECT_EQ(t.content,
            "# Title\nIntro\ttext\n  * Point one\n  - Step one\n## Sub\n### Deep\n#### Deeper\n"
            "\n[table(s) 1]\nName | Qty\n----------\napple | 3");
}

// Offset and limit count paragraphs; tables after the last paragraph come
// with the page that reaches it.
TEST_F(WordDoc, OffsetAndLimitCountParagraphs) {
  // Paragraphs 3 and 4 are asked for, but 3 is blank, so one line comes back.
  auto t = extract_text(path, 3, 2);
  EXPECT_EQ(t.content, "  * Point one");
  EXPECT_EQ(extract_text(path, 7, 5).content, "### Deep\n#### Deeper\n\n[table(s) 1]\nName | Qty\n----------\napple | 3");
  // The cap of 10 falls inside the second paragraph: "# Title", a line break and "In". The note
  // gives the totals of the document, with the empty table included.
  auto capped = extract_text(path, 0, 0, 10);
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.content, "# Title\nIn\n\n... [Document truncated, total 8 paragraphs, 2 tables]");
}

// The outline lists the empty table too, as 0 × 0, so its numbering agrees with the count of
// tables.
TEST_F(WordDoc, MetaOutlineAndSearch) {
  auto meta = get_doc_meta(path);
  EXPECT_EQ(meta.doc_type, "word");
  EXPECT_EQ(meta.summary, "4headings, 2tables");
  auto o = extract_structure(path);
  EXPECT_EQ(o.title, "Title");
  EXPECT_EQ(o.outline, (std::vector<std::string>{"# Title", "## Sub", "### Deep", "#### Deeper",
                                                 "[table(s) 1] 2 × 2cols — Name | Qty", "[table(s) 2] 0 × 0cols — "}));
  EXPECT_EQ(to_json(o)["stats"], (Json{{"paragraphs", 8}, {"tables", 2}, {"headings", 4}}));
  auto m = search_in_doc(path, "APPLE");
  ASSERT_EQ(m.size(), 1u);
  // A match in a table is located by table, row and column, all from 1, and line_number holds the
  // row. Paragraph numbers include the blank one, so "Point one" is number 4.
  EXPECT_EQ(m[0].location, "table(s)1Page2row, col1cols");
  EXPECT_EQ(m[0].line_number, 2);
  EXPECT_EQ(locations(search_in_doc(path, "one")), (std::vector<std::string>{"Page4paragraph(s)", "Page5paragraph(s)"}));
}

// Tables stand where they are in the document: between paragraphs, one
// inside a cell, and a cell of several paragraphs on its row's line.
class WordOrder : public DocReader {
 protected:
  // Written as raw XML to place each table exactly. The last cell holds "red", an empty paragraph,
  // "sweet" and a table of its own.
  void SetUp() override {
    path = file("order.docx");
    const std::string nested = docx_tables_xml({{{"x", "y"}, {"1", "2"}}});
    write_docx(path, docx_paragraph_xml("Heading1", "Report") + docx_paragraph_xml("", "Before the table") +
                         "<w:tbl><w:tblGrid><w:gridCol/><w:gridCol/></w:tblGrid>"
                         "<w:tr><w:tc>" + docx_paragraph_xml("", "Name") + "</w:tc><w:tc>" +
                         docx_paragraph_xml("", "Notes") + "</w:tc></w:tr>"
                         "<w:tr><w:tc>" + docx_paragraph_xml("", "apple") + "</w:tc><w:tc>" +
                         docx_paragraph_xml("", "red") + docx_paragraph_xml("", "") +
                         docx_paragraph_xml("", "sweet") + nested + "</w:tc></w:tr></w:tbl>" +
                         docx_paragraph_xml("", "Between") + docx_tables_xml({{{"Total", "3"}}}) +
                         docx_paragraph_xml("", "After the apples"));
  }
  std::string path;
};

TEST_F(WordOrder, TextOutlineAndSearchKeepTheDocumentsOrder) {
  // The cell is put on one line: paragraphs are joined with " / ", the empty one is dropped, and
  // the inner table is written with commas between cells and semicolons between rows.
  const std::string table1 = "\n[table(s) 1]\nName | Notes\n------------\napple | red / sweet / [table: x, y; 1, 2]";
  const std::string table2 = "\n[table(s) 2]\nTotal | 3";
  auto t = extract_text(path);
  // Paragraphs inside cells are not counted, so just the four of the body remain. Offsets and
  // search locations use the same numbering.
  EXPECT_EQ(t.total_units, 4);
  EXPECT_EQ(t.content, "# Report\nBefore the table\n" + table1 + "\nBetween\n" + table2 + "\nAfter the apples");
  // Pages by paragraphs show each table once, with the paragraph after it.
  const struct {
    std::int64_t offset, limit;
    std::string content;
  } pages[] = {
      {1, 2, "# Report\nBefore the table"},
      {3, 1, table1 + "\nBetween"},
      {4, 0, table2 + "\nAfter the apples"},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.offset);
    EXPECT_EQ(extract_text(path, page.offset, page.limit).content, page.content);
  }

  EXPECT_EQ(extract_structure(path).outline,
            (std::vector<std::string>{"# Report", "[table(s) 1] 2 × 2cols — Name | Notes",
                                      "[table(s) 2] 1 × 2cols — Total | 3"}));
  // The inner table is part of its cell and does not count as a third one.
  EXPECT_EQ(get_doc_meta(path).summary, "1headings, 2tables");
  // The match in the table comes before the one in paragraph 4, since that is their order in the
  // document.
  EXPECT_EQ(locations(search_in_doc(path, "APPLE")),
            (std::vector<std::string>{"table(s)1Page2row, col1cols", "Page4paragraph(s)"}));
  // The inner table is searched in its one-line form and located by the outer cell that holds it.
  EXPECT_EQ(locations(search_in_doc(path, "x, y")), (std::vector<std::string>{"table(s)1Page2row, col2cols"}));
}

// With no headings the outline falls back to the first five paragraphs, and the summary gives the
// number of paragraphs instead of headings and tables.
TEST_F(DocReader, WordWithoutHeadingsOutlinesFirstParagraphs) {
  auto p = file("plain.docx");
  std::vector<DocxParagraph> paras;
  for (int i = 1; i <= 7; ++i) paras.push_back({"", "Paragraph " + std::to_string(i)});
  make_docx(p, paras);
  auto o = extract_structure(p);
  EXPECT_EQ(o.outline.size(), 5u);
  EXPECT_EQ(o.outline[0], "  Paragraph 1");
  EXPECT_EQ(get_doc_meta(p).summary, "7paragraphs");
}

// A supported extension with unreadable content: extract_text throws, and the others fall back to
// "unknown", an outline entry with the reason, or no matches. The .xls file likewise passes the
// check by extension and fails in reading.
TEST_F(DocReader, DamagedOfficeFiles) {
  auto p = text_file("broken.docx", "this is not a zip");
  EXPECT_THROW(extract_text(p), std::exception);
  EXPECT_EQ(get_doc_meta(p).doc_type, "unknown");
  EXPECT_EQ(get_doc_meta(p).summary, "");
  EXPECT_THAT(extract_structure(p).outline.at(0), StartsWith("[Structure extraction failed: "));
  EXPECT_TRUE(search_in_doc(p, "x").empty());
  EXPECT_THROW(extract_text(text_file("legacy.xls", "\xD0\xCF\x11\xE0 old binary workbook")), std::exception);
}

// ------------------------------------------------------------ spreadsheet --

class Workbook : public DocReader {
 protected:
  void SetUp() override {
    path = file("book.xlsx");
    XlsxSheet data{"Data", {}};
    for (int i = 1; i <= 50; ++i) data.rows.push_back({"r" + std::to_string(i), std::to_string(i)});
    // Each cell tests a conversion. "=SUM(B1:B2)|3" is a formula with its stored result, and the
    // "#bool" and "#date" prefixes make typed cells, which read back as "True" and a date.
    XlsxSheet summary{"Summary",
                      {{"=SUM(B1:B2)|3", "2.50", "#bool:1"}, {"#date:45306", "", "tail"}, {"x", "1e20", "-7"}}};
    make_xlsx(path, {data, summary});
  }
  std::string path;
};

TEST_F(Workbook, LimitShowsRowsFromTheOffset) {
  auto t = extract_text(path, 0, 10);
  std::string expected = "Worksheets: Data, Summary\n\n=== Worksheets: Data ===";
  for (int i = 1; i <= 10; ++i) expected += "\nr" + std::to_string(i) + "\t" + std::to_string(i);
  // Numbers come back in their shortest form, so "2.50" reads as 2.5, and an empty cell still
  // leaves its tab.
  expected += "\n... (Only showing first 10 )\n\n=== Worksheets: Summary ===\n3\t2.5\tTrue\n2024-01-15 00:00:00\t\ttail\nx\t1e+20\t-7";
  EXPECT_EQ(t.content, expected);
  // Eleven and not ten: one row past the limit is read, which shows that more follow and the note
  // is due. The 3 are the rows of Summary.
  EXPECT_EQ(t.total_units, 11 + 3);
  EXPECT_EQ(t.doc_type, "excel");

  auto window = extract_text(path, 5, 20);
  EXPECT_THAT(window.content, HasSubstr("=== Worksheets: Data ===\nr5\t5\n"));
  EXPECT_THAT(window.content, HasSubstr("\nr24\t24\n... (Only showing first 20 )"));
  EXPECT_THAT(window.content, ::testing::Not(HasSubstr("r25\t")));
  // Rows 5 to 24 are shown and row 25 is read to see that there is more, giving 25. The rows
  // skipped by the offset count too, here and for Summary.
  EXPECT_EQ(window.total_units, 25 + 3);
}

// Reading ends once the cap is reached, so the total counts the rows read and stays below the 50
// that Data holds.
TEST_F(Workbook, CapStopsReadingRows) {
  auto t = extract_text(path, 0, 0, 60);
  EXPECT_TRUE(t.truncated);
  EXPECT_THAT(t.content, HasSubstr("\n\n... [File truncated, total "));
  EXPECT_LT(t.total_units, 50);
}

// 50 rows in Data and 3 in Summary make 53. The outline shows the formula itself, where the
// extracted text shows its result.
TEST_F(Workbook, MetaOutlineAndSearch) {
  auto meta = get_doc_meta(path);
  EXPECT_EQ(meta.doc_type, "excel");
  EXPECT_EQ(meta.summary, "2worksheets, 53 of data");
  auto o = extract_structure(path);
  EXPECT_EQ(o.title, "Data");
  EXPECT_EQ(o.outline, (std::vector<std::string>{"📊 Data", "  Columns: r1 | 1", "  Data: 50 × 2cols", "📊 Summary",
                                                 "  Columns: =SUM(B1:B2) | 2.5 | True", "  Data: 3 × 3cols"}));
  EXPECT_EQ(to_json(o)["stats"], (Json{{"sheets", 2}}));
  auto m = search_in_doc(path, "TAIL");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].location, "worksheet(s)'Summary'Page2row, col3cols");
  EXPECT_EQ(m[0].line_number, 2);
  // Search matches parts of a cell, so "r1" also finds r10 to r19; the limit of 100 leaves room
  // for all 11.
  EXPECT_EQ(search_in_doc(path, "r1", 100).size(), 11u) << "r1 and r10..r19";
}

// ----------------------------------------------------------- presentation --

class Slides : public DocReader {
 protected:
  void SetUp() override {
    path = file("deck.pptx");
    std::vector<std::vector<std::string>> slides;
    // Slide 5 has a picture and blank text only, to test a slide with nothing to read. The others
    // have a picture between their texts.
    for (int i = 1; i <= 12; ++i) {
      if (i == 5) {
        slides.push_back({"[picture]", "  "});
        continue;
      }
      slides.push_back({"Slide title " + std::to_string(i), "body " + std::to_string(i) + "\nsecond line", "[picture]",
                        "note a", "note b", "note c"});
    }
    make_pptx(path, slides);
  }
  std::string path;
};

// Slides 11 to 15 are asked for and two exist, so the text just ends. The total stays at 12 for
// the whole deck. Slide 5 gets no header in the text because nothing would follow it.
TEST_F(Slides, OffsetAndLimitSelectSlides) {
  auto t = extract_text(path, 11, 5);
  EXPECT_EQ(t.total_units, 12);
  EXPECT_EQ(t.doc_type, "ppt");
  EXPECT_EQ(t.content,
            "--- Slide 11 ---\nSlide title 11\nbody 11\nsecond line\nnote a\nnote b\nnote c\n"
            "--- Slide 12 ---\nSlide title 12\nbody 12\nsecond line\nnote a\nnote b\nnote c");
  EXPECT_THAT(extract_text(path, 4, 2).content, ::testing::Not(HasSubstr("Slide 5")));
}

TEST_F(Slides, MetaOutlineAndSearch) {
  EXPECT_EQ(get_doc_meta(path).summary, "12slides");
  // Each slide lists its title and three more texts, so "note c" is left out, and the picture
  // takes no place among them.
  auto o = extract_structure(path, 3, 9);
  EXPECT_EQ(o.title, "Slide title 1");
  EXPECT_EQ(o.outline, (std::vector<std::string>{"📽️ Slide 1: Slide title 1", "  - body 1\nsecond line", "  - note a",
                                                 "  - note b", "📽️ Slide 2: Slide title 2", "  - body 2\nsecond line",
                                                 "  - note a", "  - note b", "📽️ Slide 3: Slide title 3",
                                                 "  - body 3\nsecond line", "  - note a", "  - note b"}));
  auto all = extract_structure(path);
  // Slide 5 does appear in the outline, unlike in the text, so slide numbers there have no gap.
  EXPECT_NE(std::find(all.outline.begin(), all.outline.end(), "📽️ Slide 5: (No title)"), all.outline.end());
  EXPECT_EQ(to_json(all)["stats"], (Json{{"slides", 12}}));
  // "body 1" is also the start of body 10, 11 and 12, and each slide gives one match.
  EXPECT_EQ(locations(search_in_doc(path, "BODY 1")),
            (std::vector<std::string>{"Slide1", "Slide10", "Slide11", "Slide12"}));
}

// -------------------------------------------------------------------- pdf --

TEST_F(DocReader, PdfPagesOutlineAndSearch) {
  auto p = file("report.pdf");
  // The middle page is empty. The text leaves it out, while the page count and the outline include
  // it, and the page after it keeps number 3.
  make_pdf(p, {"Annual Report\nBudget overview", "", "Budget details"});
  EXPECT_EQ(get_doc_meta(p).summary, "3pages");

  auto t = extract_text(p);
  EXPECT_EQ(t.total_units, 3);
  EXPECT_EQ(t.doc_type, "pdf");
  EXPECT_THAT(t.content, StartsWith("--- Page 1 pages ---\nAnnual Report"));
  EXPECT_THAT(t.content, HasSubstr("\n\n--- Page 3 pages ---\nBudget details"));
  EXPECT_THAT(t.content, ::testing::Not(HasSubstr("Page 2 pages")));
  EXPECT_THAT(extract_text(p, 3, 1).content, StartsWith("--- Page 3 pages ---"));

  auto o = extract_structure(p);
  EXPECT_EQ(o.title, "Annual Report");
  EXPECT_EQ(o.outline, (std::vector<std::string>{"📄 Page 1 pages: Annual Report", "📄 Page 2 pages: (Blank page)",
                                                 "📄 Page 3 pages: Budget details"}));
  EXPECT_EQ(to_json(o)["stats"], (Json{{"total_pages", 3}}));

  auto m = search_in_doc(p, "BUDGET");
  EXPECT_EQ(locations(m), (std::vector<std::string>{"Page1pages", "Page3pages"}));
  // For a PDF, line_number holds the page and not a line on it.
  EXPECT_EQ(m[1].line_number, 3);
  EXPECT_TRUE(pdf_reader_available());
}

// Compares whole strings, so the order of the keys matters as well as their values. Reordering the
// fields of a record or its conversion would fail here.
TEST(DocReaderJson, RecordsKeepFieldOrder) {
  DocText t{"c", 3, "text", true};
  EXPECT_EQ(platform::json::dumps(to_json(t)),
            "{\"content\": \"c\", \"total_units\": 3, \"doc_type\": \"text\", \"truncated\": true}");
  EXPECT_EQ(platform::json::dumps(to_json(DocMatch{"Page1", 1, "ctx"})),
            "{\"location\": \"Page1\", \"line_number\": 1, \"context\": \"ctx\"}");
  EXPECT_EQ(platform::json::dumps(to_json(DocMeta{"csv", "3"})), "{\"doc_type\": \"csv\", \"summary\": \"3\"}");
}

}  // namespace
}  // namespace corvane::data::doc_reader
