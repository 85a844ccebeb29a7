/*
 * Builds Word, spreadsheet, presentation and PDF files from plain strings. The three Office
 * builders assemble XML text into a Parts list of zip entries and hand it to write_zip, while
 * make_pdf lays out its objects in one string and goes through write_file. Inside the Office
 * packages, parts refer to one another by relationship ids that rels() numbers by position, so a
 * builder must write its "rIdN" references in the same order as the list it passes. The PDF
 * builder depends on position too: object numbers and byte offsets are worked out from the order
 * in which objects are appended.
 */
#include "office_fixtures.hpp"

#include <zip.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "platform/text.hpp"

namespace corvane::data::testing {

namespace fs = std::filesystem;
using platform::text::xml_escape;

// Parent directories are made on the way, and a bare file name has none to make. Binary mode keeps
// the bytes exactly as given, which the byte offsets in make_pdf's cross-reference table rely on.
void write_file(const fs::path& path, const std::string& data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Writes the entries in list order and throws std::runtime_error on failure. Unlike write_file it
// makes no directories, so the parent of `path` must already exist.
void write_zip(const fs::path& path, const Parts& parts) {
  int err = 0;
  // ZIP_TRUNCATE drops the content of an archive already at this path, so no entries of an earlier
  // run survive.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : parts) {
    // libzip reads the buffer at close time, so it must stay alive: the caller's parts do.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // A successful zip_file_add hands the source over to the archive. On failure it still belongs
    // to this function, so it is freed here before zip_discard drops the archive without writing
    // it. Freeing a null source does nothing, which lets one branch serve both failures.
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip_file_add failed for " + name);
    }
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

namespace {

const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const char* kRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const char* kOfficeDocRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";

// Ids count up from rId1 in list order: {styles, header} gives styles rId1 and header rId2. Types
// and targets go in unescaped, so they must already be valid inside an XML attribute.
std::string rels(const std::vector<std::pair<std::string, std::string>>& items) {  // (type suffix, target)
  std::string x = std::string(kXmlHead) + "<Relationships xmlns=\"" + kRelNs + "\">";
  int id = 1;
  for (auto& [type, target] : items)
    x += "<Relationship Id=\"rId" + std::to_string(id++) +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" + type +
         "\" Target=\"" + target + "\"/>";
  return x + "</Relationships>";
}

// The package's entry point: a reader follows this one relationship to find the main part. `main`
// is a path from the package root, such as "word/document.xml".
std::string root_rels(const std::string& main) {
  return std::string(kXmlHead) + "<Relationships xmlns=\"" + kRelNs + "\"><Relationship Id=\"rId1\" Type=\"" +
         kOfficeDocRel + "\" Target=\"" + main + "\"/></Relationships>";
}

// Spreadsheet letters have no zero digit, so each round takes one off before dividing. Column 25
// gives "Z". Column 27 becomes 28: 27 % 26 = 1 gives 'B', 27 / 26 = 1 leaves one more round for
// 'A', and the result is "AB".
std::string col_name(std::size_t col) {  // 0-based
  std::string s;
  ++col;
  while (col) {
    s.insert(s.begin(), static_cast<char>('A' + (col - 1) % 26));
    col = (col - 1) / 26;
  }
  return s;
}

bool is_number(const std::string& s) {
  // Without this check an empty string would count as a number, since strtod would stop at the
  // start, which is also the end.
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  // The whole string has to be consumed: "1e3" passes, while "12a" stops at the 'a' and is treated
  // as text.
  return end == s.c_str() + s.size();
}

}  // namespace

// All tables follow all paragraphs. A test that needs them interleaved can join the two XML
// helpers' output itself and call write_docx.
void make_docx(const fs::path& path, const std::vector<DocxParagraph>& paragraphs, const std::vector<Table>& tables,
               const std::string& header, const std::string& footer) {
  std::string body;
  for (auto& p : paragraphs) body += docx_paragraph_xml(p.style_id, p.text);
  body += docx_tables_xml(tables);
  write_docx(path, body, header, footer);
}

std::string docx_tables_xml(const std::vector<Table>& tables) {
  std::string body;
  for (auto& t : tables) {
    // The first row alone sets the number of grid columns. Rows of another length still write all
    // their own cells, and a table without rows gets an empty grid.
    std::size_t cols = t.empty() ? 0 : t[0].size();
    body += "<w:tbl><w:tblGrid>";
    for (std::size_t c = 0; c < cols; ++c) body += "<w:gridCol w:w=\"2000\"/>";
    body += "</w:tblGrid>";
    for (auto& row : t) {
      body += "<w:tr>";
      // An empty cell still gets an empty paragraph, because WordprocessingML wants at least one
      // block in a table cell.
      for (auto& cell : row) body += "<w:tc>" + docx_paragraph_xml("", cell) + "</w:tc>";
      body += "</w:tr>";
    }
    body += "</w:tbl>";
  }
  return body;
}

// Text is escaped here, but `style` is written as it stands and must be a style id, not a display
// name. Empty text without a tab gives a paragraph with no run at all.
std::string docx_paragraph_xml(const std::string& style, const std::string& text) {
  std::string p = "<w:p>";
  if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  // Split the text over two runs with a tab inside, as editors do.
  auto tab = text.find('\t');
  if (tab == std::string::npos) {
    if (!text.empty()) p += "<w:r><w:t xml:space=\"preserve\">" + xml_escape(text) + "</w:t></w:r>";
  } else {
    // Only the first tab becomes a tab element: "a\tb" gives a run with "a" and the tab, then a
    // run with "b". Later tabs stay as characters in the second run.
    p += "<w:r><w:t>" + xml_escape(text.substr(0, tab)) + "</w:t><w:tab/></w:r><w:r><w:t>" +
         xml_escape(text.substr(tab + 1)) + "</w:t></w:r>";
  }
  return p + "</w:p>";
}

// `body` is inserted unescaped, so it has to be finished XML such as the paragraph and table
// helpers return.
void write_docx(const fs::path& path, const std::string& body, const std::string& header, const std::string& footer) {
  const std::string w = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  const std::string r = "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  auto para = [](const std::string& style, const std::string& text) { return docx_paragraph_xml(style, text); };
  // Styles come first and take rId1, so header and footer ids start at rId2.
  std::vector<std::pair<std::string, std::string>> relations{{"styles", "styles.xml"}};
  Parts extra;
  std::string section;
  for (const auto& [kind, root, content] : {std::tuple{"header", "hdr", header}, std::tuple{"footer", "ftr", footer}}) {
    if (content.empty()) continue;
    const std::string part = std::string(kind) + "1.xml";
    // The relation is added before its id is written, because the list's new size is that id: a
    // header gets rId2 and a footer rId3, or rId2 when there is no header.
    relations.emplace_back(kind, part);
    section += std::string("<w:") + kind + "Reference w:type=\"default\" r:id=\"rId" +
               std::to_string(relations.size()) + "\"/>";
    extra.emplace_back("word/" + part, std::string(kXmlHead) + "<w:" + root + " " + w + ">" + para("", content) +
                                           "</w:" + root + ">");
  }
  // The section properties close the body and carry the header and footer references. They are
  // written even when there are none.
  std::string document = std::string(kXmlHead) + "<w:document " + w + " " + r + "><w:body>" + body + "<w:sectPr>" +
                         section + "</w:sectPr></w:body></w:document>";
  std::string styles = std::string(kXmlHead) + "<w:styles " + w + ">" +
                       "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>";
  // Paragraphs refer to the id "Heading1", while the style's name is "heading 1", so a reader has
  // to go through this part to get from one to the other.
  for (int i = 1; i <= 4; ++i)
    styles += "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + std::to_string(i) + "\"><w:name w:val=\"heading " +
              std::to_string(i) + "\"/></w:style>";
  styles +=
      "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:name w:val=\"List Bullet\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"ListNumber\"><w:name w:val=\"List Number\"/></w:style>"
      "<w:style w:type=\"character\" w:styleId=\"Strong\"><w:name w:val=\"Strong\"/></w:style>"
      "</w:styles>";
  Parts parts{{"[Content_Types].xml", std::string(kXmlHead) + "<Types/>"},
              {"_rels/.rels", root_rels("word/document.xml")},
              {"word/document.xml", document},
              {"word/_rels/document.xml.rels", rels(relations)},
              {"word/styles.xml", styles}};
  parts.insert(parts.end(), extra.begin(), extra.end());
  write_zip(path, parts);
}

// Cells become sheet XML row by row, while their texts collect in one `shared` list for the whole
// workbook. That list can be written only after the last sheet, when it is complete.
void make_xlsx(const fs::path& path, const std::vector<XlsxSheet>& sheets) {
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  const std::string rns = "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
  std::vector<std::string> shared;
  Parts parts;
  std::string wb_sheets;
  std::vector<std::pair<std::string, std::string>> wb_rels;
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    const auto& sh = sheets[s];
    std::size_t max_cols = 0;
    std::string data;
    for (std::size_t r = 0; r < sh.rows.size(); ++r) {
      max_cols = std::max(max_cols, sh.rows[r].size());
      data += "<row r=\"" + std::to_string(r + 1) + "\">";
      for (std::size_t c = 0; c < sh.rows[r].size(); ++c) {
        const std::string& v = sh.rows[r][c];
        // A skipped cell leaves a gap, not a shift, since each written cell names its own
        // position: {"a", "", "b"} in the first row gives A1 and C1.
        if (v.empty()) continue;
        std::string ref = col_name(c) + std::to_string(r + 1);
        // The marked forms are tested before numbers and plain text, which would otherwise take
        // them. In "=A1+1|3" the bar is at index 5, so the formula is the 4 characters "A1+1" and
        // the cached value is "3".
        if (v.rfind("=", 0) == 0) {
          auto bar = v.find('|');
          data += "<c r=\"" + ref + "\"><f>" + xml_escape(v.substr(1, bar - 1)) + "</f><v>" + v.substr(bar + 1) +
                  "</v></c>";
        } else if (v.rfind("#date:", 0) == 0) {
          // Style 1 is the second entry of cellXfs below, the one with the date format. The prefix
          // is 6 characters long, so "#date:45000" stores 45000.
          data += "<c r=\"" + ref + "\" s=\"1\"><v>" + v.substr(6) + "</v></c>";
        } else if (v.rfind("#bool:", 0) == 0) {
          data += "<c r=\"" + ref + "\" t=\"b\"><v>" + v.substr(6) + "</v></c>";
        } else if (is_number(v)) {
          data += "<c r=\"" + ref + "\"><v>" + v + "</v></c>";
        } else {
          // The cell holds the index its text is about to get, so the size is read before the
          // push. Repeated texts are not merged: each occurrence has its own entry.
          data += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(shared.size()) + "</v></c>";
          shared.push_back(v);
        }
      }
      data += "</row>";
    }
    // The range spans the widest row and the last row: three rows with at most two cells give
    // "A1:B3". If all rows are empty, the column falls back to A.
    std::string dim = sh.rows.empty() ? "A1" : "A1:" + col_name(max_cols ? max_cols - 1 : 0) + std::to_string(sh.rows.size());
    parts.emplace_back("xl/worksheets/sheet" + std::to_string(s + 1) + ".xml",
                       std::string(kXmlHead) + "<worksheet " + ns + "><dimension ref=\"" + dim + "\"/><sheetData>" +
                           data + "</sheetData></worksheet>");
    wb_sheets += "<sheet name=\"" + xml_escape(sh.name) + "\" sheetId=\"" + std::to_string(s + 1) + "\" r:id=\"rId" +
                 std::to_string(s + 1) + "\"/>";
    wb_rels.emplace_back("worksheet", "worksheets/sheet" + std::to_string(s + 1) + ".xml");
  }
  // These two must come after the sheets, whose references above count on sheet N being rIdN.
  wb_rels.emplace_back("sharedStrings", "sharedStrings.xml");
  wb_rels.emplace_back("styles", "styles.xml");
  std::string sst = std::string(kXmlHead) + "<sst " + ns + ">";
  for (auto& s : shared) sst += "<si><t>" + xml_escape(s) + "</t></si>";
  sst += "</sst>";
  std::string styles = std::string(kXmlHead) + "<styleSheet " + ns +
                       "><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\" applyNumberFormat=\"1\"/></cellXfs>"
                       "</styleSheet>";
  parts.emplace_back("[Content_Types].xml", std::string(kXmlHead) + "<Types/>");
  parts.emplace_back("_rels/.rels", root_rels("xl/workbook.xml"));
  parts.emplace_back("xl/workbook.xml", std::string(kXmlHead) + "<workbook " + ns + " " + rns + "><sheets>" +
                                            wb_sheets + "</sheets></workbook>");
  parts.emplace_back("xl/_rels/workbook.xml.rels", rels(wb_rels));
  parts.emplace_back("xl/sharedStrings.xml", sst);
  parts.emplace_back("xl/styles.xml", styles);
  write_zip(path, parts);
}

// Slide N is both relationship rIdN and file slideN.xml, so the id list and `prels` have to grow
// together. The strings of a slide become shapes in the order given.
void make_pptx(const fs::path& path, const std::vector<std::vector<std::string>>& slides) {
  const std::string ns =
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
  Parts parts;
  std::string ids;
  std::vector<std::pair<std::string, std::string>> prels;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    std::string tree = "<p:nvGrpSpPr/><p:grpSpPr/>";
    for (auto& text : slides[i]) {
      if (text == "[picture]") {
        tree += "<p:pic><p:nvPicPr/><p:blipFill/><p:spPr/></p:pic>";
        continue;
      }
      tree += "<p:sp><p:nvSpPr/><p:spPr/><p:txBody><a:bodyPr/>";
      std::size_t start = 0;
      // Each line becomes a paragraph of the same shape. Without a newline left, the oversized
      // count makes substr take the rest. "a\n" gives "a" and then an empty paragraph, and an
      // empty text gives one empty paragraph.
      while (true) {
        auto nl = text.find('\n', start);
        tree += "<a:p><a:r><a:t>" + xml_escape(text.substr(start, nl - start)) + "</a:t></a:r></a:p>";
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      tree += "</p:txBody></p:sp>";
    }
    parts.emplace_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml",
                       std::string(kXmlHead) + "<p:sld " + ns + "><p:cSld><p:spTree>" + tree +
                           "</p:spTree></p:cSld></p:sld>");
    // Slide ids begin at 256, the lowest value PresentationML allows, and are separate from the
    // relationship id beside them.
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
    prels.emplace_back("slide", "slides/slide" + std::to_string(i + 1) + ".xml");
  }
  parts.emplace_back("[Content_Types].xml", std::string(kXmlHead) + "<Types/>");
  parts.emplace_back("_rels/.rels", root_rels("ppt/presentation.xml"));
  parts.emplace_back("ppt/presentation.xml", std::string(kXmlHead) + "<p:presentation " + ns + "><p:sldIdLst>" + ids +
                                                 "</p:sldIdLst></p:presentation>");
  parts.emplace_back("ppt/_rels/presentation.xml.rels", rels(prels));
  write_zip(path, parts);
}

void make_pdf(const fs::path& path, const std::vector<std::string>& pages) {
  std::vector<std::string> objects;  // object n+1 at index n
  const int n = static_cast<int>(pages.size());
  // 1 catalog, 2 pages, 3 font, then (page, content) pairs.
  std::string kids;
  // Page i is object 4 + 2i and its content 5 + 2i, so two pages give "4 0 R 6 0 R " here, with
  // contents in 5 and 7. The pushes below must keep this order.
  for (int i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; ++i) {
    std::string stream;
    if (!pages[static_cast<std::size_t>(i)].empty()) {
      // The 14-point leading set here is the distance T* moves down after each line, so a blank
      // line in the text still takes up its height.
      stream = "BT /F1 12 Tf 14 TL 72 720 Td ";
      std::istringstream lines(pages[static_cast<std::size_t>(i)]);
      std::string line;
      while (std::getline(lines, line)) {
        std::string esc;
        for (char c : line) {
          // Parentheses delimit a PDF string and the backslash escapes, so text containing them
          // needs a backslash in front: "a(b)" is written as "a\(b\)".
          if (c == '(' || c == ')' || c == '\\') esc += '\\';
          esc += c;
        }
        stream += "(" + esc + ") Tj T* ";
      }
      stream += "ET";
    }
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    // Length counts the stream's own bytes, without the line breaks that set it off from the
    // keywords. An empty page still gets a content object, of length 0, which keeps the numbering
    // even.
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the first digit of "N 0
    // obj".
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The table also counts object 0, the head of the free list, hence one more than the objects
  // written.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char buf[32];
    // A cross-reference entry must be exactly 20 bytes, because readers find one by
    // multiplication. Ten digits, the generation, the flag, the blanks and the newline add up to
    // that.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  write_file(path, out);
}

}  // namespace corvane::data::testing
