/*
 * Checks what text extract_text_from_file makes of an attachment, given its name, its MIME type,
 * its bytes and, in the PDF cases, a command runner. Real PDF, xlsx and docx files are built by
 * the office fixtures in a temporary directory and read back with read_all, so the function is
 * handed a name and content, not a path. A result is either the extracted text or a marker in
 * square brackets. Tests that pass a FakeCommandRunner decide for themselves what pdftotext
 * answers.
 */
#include "chat/attachment_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "data/doc_reader_detail.hpp"
#include "data/office_fixtures.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"
#include "tools/office/docx_skills.hpp"

namespace corvane::chat {
namespace {

using data::testing::XlsxSheet;

// Binary mode keeps zip and PDF bytes unchanged on platforms that translate line ends. A file that
// cannot be opened gives an empty string, since the iterator is then at its end from the start.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(AttachmentText, DecodesUtf8ThenGbkThenLatin1) {
  // With no MIME type the extension decides, and its upper case must not matter.
  EXPECT_EQ(extract_text_from_file("NOTES.TXT", "", "héllo"), "héllo");
  // D6 opens a two-byte UTF-8 sequence, but D0 is no continuation byte, so UTF-8 is ruled out and
  // the four bytes are read as two GBK characters.
  EXPECT_EQ(extract_text_from_file("gbk.txt", "text/plain", "\xD6\xD0\xCE\xC4"), "中文");
  // E9 followed by a space is neither valid UTF-8 nor a GBK pair, so the last resort applies:
  // Latin-1, where each byte is its own code point and decoding cannot fail.
  EXPECT_EQ(extract_text_from_file("bytes.log", "", "caf\xE9 \xFF"), "café ÿ");
}

TEST(AttachmentText, CutsLongTextAndReadsCsvRaw) {
  std::string long_text(50010, 'a');
  // 50010 characters come back as 50000. The text is ASCII, so this does not tell whether the
  // limit counts bytes or characters.
  EXPECT_EQ(extract_text_from_file("big.md", "", long_text).size(), 50000u);
  EXPECT_EQ(extract_text_from_file("data.csv", "text/csv", "a,b\n1,2\n"), "a,b\n1,2\n");
}

TEST(AttachmentText, PdfPrefersPdftotext) {
  platform::FakeCommandRunner runner;
  runner.on("pdftotext", platform::FakeCommandRunner::result(0, "  page text \n"));
  // The name says nothing of a PDF; the MIME type alone picks the reader. The white space around
  // the command's output is trimmed.
  EXPECT_EQ(extract_text_from_file("scan.bin", "application/pdf", "%PDF-1.4", &runner), "page text");
  ASSERT_EQ(runner.call_count(), 1u);
  auto call = runner.calls().front();
  // Both dashes matter: pdftotext then reads standard input and writes standard output, so the
  // PDF's bytes travel as stdin_data and no file path is involved.
  EXPECT_EQ(call.argv, (std::vector<std::string>{"pdftotext", "-", "-"}));
  EXPECT_EQ(call.stdin_data, "%PDF-1.4");
  EXPECT_EQ(call.timeout, std::chrono::milliseconds(30000));
}

TEST(AttachmentText, PdfFallsBackToBuiltInReaderThenMarker) {
  corvane::test::TempDir dir;
  data::testing::make_pdf(dir / "a.pdf", {"first page", "", "third page"});
  platform::FakeCommandRunner runner;  // no pdftotext: the built-in reader answers
  // The page without text leaves no blank line behind: three pages give two lines.
  EXPECT_EQ(extract_text_from_file("a.pdf", "", read_all(dir / "a.pdf"), &runner), "first page\nthird page");

  data::testing::make_pdf(dir / "scan.pdf", {""});
  platform::FakeCommandRunner blank;
  // The command succeeds but prints only white space, which counts as no text. The page itself is
  // blank too, so the marker is what remains.
  blank.otherwise(platform::FakeCommandRunner::result(0, "  \n"));
  EXPECT_EQ(extract_text_from_file("scan.pdf", "", read_all(dir / "scan.pdf"), &blank),
            "[Cannot extract the text of PDF file scan.pdf (the PDF may be scanned or encrypted)]");
}

TEST(AttachmentText, PdfThroughTheInstalledPdftotext) {
  // No runner is passed below, so the test needs the real command and is skipped where it is
  // missing.
  if (!platform::find_executable("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  corvane::test::TempDir dir;
  data::testing::make_pdf(dir / "r.pdf", {"Quarterly report"});
  EXPECT_EQ(extract_text_from_file("r.pdf", "application/pdf", read_all(dir / "r.pdf")), "Quarterly report");
}

TEST(AttachmentText, WorkbookSheetsCutTo500Rows) {
  corvane::test::TempDir dir;
  // The last row of the small sheet has one cell of three; it is expected padded to the sheet's
  // width, as "x" and two tabs.
  XlsxSheet big{"Big", {}}, small{"Small", {{"a", "", "c"}, {"1", "2", "3"}, {"x"}}};
  for (int i = 1; i <= 600; ++i) big.rows.push_back({"r" + std::to_string(i), std::to_string(i)});
  data::testing::make_xlsx(dir / "w.xlsx", {big, small});
  std::string out = extract_text_from_file("w.xlsx", "", read_all(dir / "w.xlsx"));
  std::string expected = "[Sheet: Big]\n";
  // Row 500 gets no line break here because the next sheet's heading brings its own.
  for (int i = 1; i <= 500; ++i) expected += "r" + std::to_string(i) + "\t" + std::to_string(i) + (i < 500 ? "\n" : "");
  expected += "\n[Sheet: Small]\na\t\tc\n1\t2\t3\nx\t\t";
  EXPECT_EQ(out, expected);
}

TEST(AttachmentText, EmptyAndLegacyWorkbooks) {
  corvane::test::TempDir dir;
  data::testing::make_xlsx(dir / "e.xlsx", {{"Empty", {}}});
  // A sheet without rows does not even leave its heading, so the workbook ends up with the same
  // marker as an unknown format, and that marker repeats the MIME type as it was sent.
  EXPECT_EQ(extract_text_from_file("e.xlsx", "application/x-thing", read_all(dir / "e.xlsx")),
            "[Unsupported file format: e.xlsx (application/x-thing)]");
  auto old = extract_text_from_file("old.xls", "application/vnd.ms-excel", "\xD0\xCF\x11\xE0 legacy");
  EXPECT_TRUE(old.starts_with("[Excel file read failed: ")) << old;
}

// A Word document reaches the model as docx-read shows it: its header, its
// paragraphs, its tables and its footer.
TEST(AttachmentText, WordDocumentsAsDocxReadShowsThem) {
  corvane::test::TempDir dir;
  data::testing::make_docx(dir / "d.docx", {{"", "Hello"}, {"", "  "}, {"Heading1", "World"}},
                           {{{"Quarter", "Revenue"}, {"Q3", "4711"}}}, "From: ACME Corp", "Page 1 of 1");
  const std::string shown = extract_text_from_file("d.docx", "", read_all(dir / "d.docx"));
  EXPECT_EQ(shown,
            "[Header]\nFrom: ACME Corp\nHello\n[#] World\n\n[Table 1]\nQuarter | Revenue\n-----------------\n"
            "Q3 | 4711\n\n[Footer]\nPage 1 of 1");
  // Ties the chat's text to the docx tool's own function on the same file, so that the two cannot
  // drift apart unnoticed.
  EXPECT_EQ(shown, tools::office::word_document_text(data::doc_reader::detail::read_docx((dir / "d.docx").string())));

  // One empty paragraph is a readable document without text, which has a marker of its own, apart
  // from that of a failed read.
  data::testing::make_docx(dir / "empty.docx", {{"", ""}});
  EXPECT_EQ(extract_text_from_file("empty.docx", "", read_all(dir / "empty.docx")), "[Word document is empty]");
  // A failure names the file as it was sent, not the copy that was read.
  const std::string bad = extract_text_from_file("bad.docx", "", "not a zip");
  EXPECT_TRUE(bad.starts_with("[Word file read failed: cannot open bad.docx: ")) << bad;
}

// A header that does not parse costs its own text, not the document's.
TEST(AttachmentText, AWordDocumentWithADamagedHeaderIsReadWithoutIt) {
  corvane::test::TempDir dir;
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  const std::string r = "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  const std::string rel_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // The package is put together by hand because one part has to be malformed: header1.xml ends
  // inside an open w:t. The headerReference leads to it through rId1 of document.xml.rels, so the
  // reader does meet the damage. The rId1 in _rels/.rels does not clash with it, as relationship
  // ids belong to their own part.
  data::testing::write_zip(
      dir / "d.docx",
      {{"[Content_Types].xml", head + "<Types/>"},
       {"_rels/.rels", head + "<Relationships xmlns=\"" + rel_ns + "\"><Relationship Id=\"rId1\" Type=\"" + rel_type +
                           "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
       {"word/document.xml", head + "<w:document " + w + " " + r +
                                 "><w:body><w:p><w:r><w:t>Body text</w:t></w:r></w:p><w:sectPr><w:headerReference "
                                 "w:type=\"default\" r:id=\"rId1\"/></w:sectPr></w:body></w:document>"},
       {"word/_rels/document.xml.rels", head + "<Relationships xmlns=\"" + rel_ns +
                                            "\"><Relationship Id=\"rId1\" Type=\"" + rel_type +
                                            "header\" Target=\"header1.xml\"/></Relationships>"},
       {"word/header1.xml", head + "<w:hdr " + w + "><w:p><w:r><w:t>unclosed"}});
  const std::string shown = extract_text_from_file("d.docx", "", read_all(dir / "d.docx"));
  EXPECT_EQ(shown, "Body text");
}

TEST(AttachmentText, MarkersForImagesAndUnknownFiles) {
  EXPECT_EQ(extract_text_from_file("photo.PNG", "", "\x89PNG"), "[Image file: photo.PNG]");
  // Without an extension to go by, the image/ type is enough.
  EXPECT_EQ(extract_text_from_file("blob", "image/heic", "x"), "[Image file: blob]");
  EXPECT_EQ(extract_text_from_file("archive.zip", "application/zip", "PK"),
            "[Unsupported file format: archive.zip (application/zip)]");
}

}  // namespace
}  // namespace corvane::chat
