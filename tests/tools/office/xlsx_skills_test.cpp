/*
 * Drives the create, read and edit skills for workbooks against real files in the fixture's
 * agent_dir(3). Tests mostly create a book first, may edit it, then either read it back as
 * tab-separated text or look into its XML parts for what that text cannot show, such as styles,
 * filters and panes. Edits work on the same file one after another, so the expected rows in those
 * tests depend on the order of the calls. Refused calls are checked by their error text and by the
 * file being absent or unchanged.
 */
#include "tools/office/xlsx_skills.hpp"

#include <pugixml.hpp>

#include "office_fixture.hpp"
#include "platform/fs.hpp"
#include "platform/ooxml/xlsx.hpp"
#include "platform/text.hpp"

namespace corvane::tools::office {
namespace {

namespace fs = std::filesystem;
namespace ooxml = platform::ooxml;

using XlsxSkillsTest = OfficeTest;

// Font name and fill colour of a cell, looked up through the styles part.
struct XlsxCellLook {
  std::string font;
  // Holds the rgb attribute as written, alpha first, as in FF1A365D. It is empty when the fill has
  // no foreground colour.
  std::string fill;
  bool bold = false;
};

// Follows the chain a spreadsheet program uses: the cell's style number picks an entry in cellXfs,
// whose fontId and fillId pick the font and the fill. pugixml answers a missing node with an empty
// one, so no step needs a check. A cell the sheet lacks therefore yields the look of style 0, not
// an error.
XlsxCellLook look_of(const fs::path& file, const std::string& sheet_part, const std::string& ref) {
  pugi::xml_document sheet, styles;
  std::string sx = platform::ooxml::Package::open(file).get(sheet_part);
  std::string st = platform::ooxml::Package::open(file).get("xl/styles.xml");
  sheet.load_string(sx.c_str());
  styles.load_string(st.c_str());
  auto cell = sheet.select_node(("//c[@r='" + ref + "']").c_str()).node();
  int s = cell.attribute("s").as_int(0);
  // Style, font and fill numbers count from 0 while XPath positions count from 1, hence the + 1
  // here and in the next two lookups. Style 3 is found at xf[4].
  auto xf = styles.select_node(("//cellXfs/xf[" + std::to_string(s + 1) + "]").c_str()).node();
  auto font = styles.select_node(("//fonts/font[" + std::to_string(xf.attribute("fontId").as_int() + 1) + "]").c_str()).node();
  auto fill = styles.select_node(("//fills/fill[" + std::to_string(xf.attribute("fillId").as_int() + 1) + "]").c_str()).node();
  return {font.child("name").attribute("val").value(), fill.child("patternFill").child("fgColor").attribute("rgb").value(),
          static_cast<bool>(font.child("b"))};
}

TEST_F(XlsxSkillsTest, CreateWritesStyledSheetsAndCounts) {
  XLSXCreateSkill create;
  std::string long_name(40, 'L');
  Json sheets = {
      {"Sales", {{"headers", {"Name", "Qty", "Total"}},
                 {"rows", {{"Ann", 2, 3.5}, {"Bob", 1, 2}, {"Cy", true, nullptr}}},
                 {"formulas", {{"C2", "=A2+B2"}}},
                 {"freeze_panes", "A2"},
                 {"auto_filter", true}}},
      {long_name, {{"headers", {"x"}}, {"rows", {{std::string(60, 'v')}, {1}, {2}, {3}}}}},
  };
  auto made = run(create, {{"sheets", sheets.dump()}, {"output_path", "book.xlsx"}, {"title", "Q"}});
  ASSERT_TRUE(made.success) << made.error;
  fs::path out = agent_dir(3) / "book.xlsx";
  // The 31-character cut is named in the answer beside the name given.
  EXPECT_EQ(made.message, "Excel file generated: " + out.string() + " (2 worksheets, 7 rows of data; sheet '" +
                              long_name + "' saved as '" + std::string(31, 'L') +
                              "' (sheet names are limited to 31 characters))");
  // The answer lists the sheets under the names asked for, with the long one uncut. They also keep
  // the order given: "Sales" stays first although the other name sorts before it, which is why it
  // is sheet1.xml below.
  EXPECT_EQ(made.data["sheets"], Json::array({"Sales", long_name}));
  // Three rows in the first sheet and four in the second; header rows are not counted.
  EXPECT_EQ(made.data["total_rows"], 7);

  std::string types = part(out, "[Content_Types].xml");
  for (const char* p : {"/xl/workbook.xml", "/xl/worksheets/sheet1.xml", "/xl/styles.xml", "/xl/sharedStrings.xml"})
    EXPECT_NE(types.find(p), std::string::npos) << p;
  std::string wb = part(out, "xl/workbook.xml");
  EXPECT_NE(wb.find("name=\"" + std::string(31, 'L') + "\""), std::string::npos);
  std::string s1 = part(out, "xl/worksheets/sheet1.xml");
  // Freezing at A2 holds only the row above it, so the split is vertical by one row and no columns
  // are fixed.
  EXPECT_NE(s1.find("<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"), std::string::npos);
  // The filter spans the header and the three data rows across all three columns.
  EXPECT_NE(s1.find("<autoFilter ref=\"A1:C4\"/>"), std::string::npos);
  // The formula replaces the 3.5 given for that cell in rows. Inside the f element it stands
  // without the equals sign, and no cached value follows it.
  EXPECT_NE(s1.find("<c r=\"C2\" s=\"3\"><f>A2+B2</f></c>"), std::string::npos);
  EXPECT_NE(s1.find("<col min=\"1\" max=\"1\" width=\"10\" customWidth=\"1\"/>"), std::string::npos);
  std::string s2 = part(out, "xl/worksheets/sheet2.xml");
  // The 60-character text would need more, so the column width is capped at 50.
  EXPECT_NE(s2.find("width=\"50\""), std::string::npos);

  auto header = look_of(out, "xl/worksheets/sheet1.xml", "A1");
  EXPECT_EQ(header.font, "SimHei");
  EXPECT_EQ(header.fill, "FF1A365D");
  EXPECT_TRUE(header.bold);
  auto formula = look_of(out, "xl/worksheets/sheet1.xml", "C2");
  EXPECT_EQ(formula.font, "Consolas");
  EXPECT_EQ(formula.fill, "FFF7FAFC");  // the data row's band stays
  // Shading alternates from the first data row: sheet rows 2 and 4 are filled and row 3 is plain.
  EXPECT_EQ(look_of(out, "xl/worksheets/sheet1.xml", "A3").fill, "");
  EXPECT_EQ(look_of(out, "xl/worksheets/sheet1.xml", "A4").fill, "FFF7FAFC");

  // The formula reads back as its text (no program computed it yet).
  XLSXReadSkill read;
  auto got = run(read, {{"path", "book.xlsx"}});
  ASSERT_TRUE(got.success) << got.error;
  // The equals sign is back in front of the formula. The null in the last row still gives an empty
  // third field, hence the trailing tab.
  EXPECT_EQ(got.output, "Name\tQty\tTotal\nAnn\t2\t=A2+B2\nBob\t1\t2\nCy\tTrue\t");
  // Reading counts the header as a row, so three data rows are reported as 4 here.
  EXPECT_EQ(got.message, "Excel read: book.xlsx (Worksheet: Sales, 4 rows)");
  EXPECT_EQ(got.data["active_sheet"], "Sales");
}

TEST_F(XlsxSkillsTest, CreateEdgeCases) {
  XLSXCreateSkill create;
  // With no data rows the filter must still cover the header, A1:B1, rather than fail or be
  // dropped.
  auto filter_only = run(create, {{"sheets", R"({"S":{"headers":["a","b"],"auto_filter":true}})"}, {"output_path", "f.xlsx"}});
  ASSERT_TRUE(filter_only.success) << filter_only.error;
  EXPECT_NE(part(agent_dir(3) / "f.xlsx", "xl/worksheets/sheet1.xml").find("<autoFilter ref=\"A1:B1\"/>"), std::string::npos);

  struct Case {
    Json params;
    std::string error_prefix;
  };
  // The cases fail at different stages, which the prefixes tell apart: the parameter check, JSON
  // parsing, the shape of the parsed value, building the workbook, and in the last case the
  // headers parameter, whose broken JSON is reported ahead of the empty sheets.
  const Case cases[] = {
      {{{"sheets", ""}}, "Missing required parameter: sheets."},
      {{{"sheets", "{bad"}}, "sheets JSON Parse failed: "},
      // Text nested past the reader's limit is refused with its reason, never parsed.
      {{{"sheets", "{\"S\":" + std::string(50000, '[') + std::string(50000, ']') + "}"}},
       "sheets JSON Parse failed: nesting deeper than 512 levels"},
      {{{"sheets", "[1]"}}, "sheets must be a JSON object (key=worksheet name)"},
      {{{"sheets", R"({"a/b":{"headers":["x"]}})"}}, "XLSX Generation failed: invalid character"},
      {{{"sheets", R"({"S":{"rows":[[[1,2]]]}})"}}, "XLSX Generation failed: Cannot convert [1,2] to Excel"},
      {{{"sheets", R"({"S":{"formulas":{"ZZ":"=1"}}})"}}, "XLSX Generation failed: invalid cell reference"},
      {{{"sheets", R"({"S":5})"}}, "XLSX Generation failed: a workbook needs at least one worksheet"},
      {{{"sheets", ""}, {"headers", "[oops"}}, "Skill execution exception: xlsx-create - headers is not valid JSON"},
  };
  for (const auto& c : cases) {
    Json p = c.params;
    p["output_path"] = "bad.xlsx";
    auto r = run(create, p);
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.error.starts_with(c.error_prefix)) << r.error;
  }
  // All cases share one output name, so this single check shows that none of them left a file.
  EXPECT_FALSE(fs::exists(agent_dir(3) / "bad.xlsx"));

  // Fallbacks when sheets is empty: a raw object, a raw list, headers and rows.
  auto raw = run(create, {{"sheets", ""}, {"raw_input", R"({"R":{"rows":[[1]]}})"}, {"output_path", "raw.xlsx"}});
  EXPECT_EQ(raw.data["sheets"], Json::array({"R"}));
  auto list = run(create, {{"sheets", ""}, {"raw_input", "[[1,2]]"}, {"output_path", "list.xlsx"}});
  EXPECT_EQ(list.data["total_rows"], 1);
  // Headers come as JSON text and rows as a real array; both forms are accepted in one call.
  // Without a sheet name the data goes into "Sheet1".
  auto hr = run(create, {{"sheets", ""}, {"headers", R"(["h"])"}, {"rows", Json::array({Json::array({1})})},
                         {"output_path", "hr.xlsx"}});
  ASSERT_TRUE(hr.success) << hr.error;
  EXPECT_EQ(hr.data["sheets"], Json::array({"Sheet1"}));
  // Default names never collide.
  auto a = run(create, {{"sheets", R"({"S":{}})"}});
  auto b = run(create, {{"sheets", R"({"S":{}})"}});
  EXPECT_NE(a.data["path"], b.data["path"]);
  EXPECT_TRUE(fs::path(a.data["path"].get<std::string>()).filename().string().starts_with("report_"));
}

TEST_F(XlsxSkillsTest, ReadLimitsRowsAndCharacters) {
  XLSXCreateSkill create;
  Json rows500 = Json::array(), rows199 = Json::array();
  // 499 data rows and the header make 500, well past the limit of 200. The other sheet gets 199
  // and so meets the limit exactly, which must not bring up the notice.
  for (int i = 0; i < 499; ++i) rows500.push_back(Json::array({i}));
  for (int i = 0; i < 199; ++i) rows199.push_back(Json::array({i}));
  ASSERT_TRUE(run(create, {{"sheets", Json{{"Big", {{"headers", {"n"}}, {"rows", rows500}}},
                                           {"Exact", {{"headers", {"n"}}, {"rows", rows199}}}}
                                          .dump()},
                           {"output_path", "big.xlsx"}})
                  .success);
  XLSXReadSkill read;
  auto big = run(read, {{"path", "big.xlsx"}});
  auto lines = platform::text::split(big.output, "\n");
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines[199], "198");
  EXPECT_EQ(lines[200], "");
  EXPECT_EQ(lines[201], "... (Showing first 200 rows)");
  // Counts the rows shown, not the 500 in the sheet.
  EXPECT_EQ(big.data["rows"], 200);
  auto exact = run(read, {{"path", "big.xlsx"}, {"sheet", "Exact"}});
  EXPECT_EQ(platform::text::split(exact.output, "\n").size(), 200u);
  // A sheet the workbook lacks is an error naming the sheets it has, not the first sheet.
  auto unknown = run(read, {{"path", "big.xlsx"}, {"sheet", "Nope"}});
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(unknown.error, "XLSX Read failed: worksheet 'Nope' does not exist; the workbook has: 'Big', 'Exact'");
  auto cut = run(read, {{"path", "big.xlsx"}, {"max_chars", 5}});
  // Line breaks count towards the limit: "n", "0" and "1" with two breaks between them are 5
  // characters.
  EXPECT_EQ(cut.output, "n\n0\n1\n...");

  EXPECT_EQ(run(read, {{"path", "none.xlsx"}}).error, "File does not exist: none.xlsx");
  // Text is read as comma-separated rows; other binary content is refused.
  platform::fs::atomic_write(agent_dir(3) / "t.csv", "a,\"b,c\"\n1,2\n");
  auto csv = run(read, {{"path", "t.csv"}});
  ASSERT_TRUE(csv.success) << csv.error;
  // The comma inside quotes belongs to the field, so only the separating comma becomes a tab. The
  // final line break adds no third row.
  EXPECT_EQ(csv.output, "a\tb,c\n1\t2");
  EXPECT_EQ(csv.message, "CSV read: t.csv (2 rows)");
  // The length is passed because the bytes include zeros; without it the string would stop at the
  // first one.
  platform::fs::atomic_write(agent_dir(3) / "old.xls", std::string("\xD0\xCF\x11\xE0\0\0", 6));
  auto binary = run(read, {{"path", "old.xls"}});
  EXPECT_TRUE(binary.error.starts_with("XLSX Read failed: ")) << binary.error;
}

TEST_F(XlsxSkillsTest, EditAppendsAddsAndUpdatesInPlace) {
  XLSXCreateSkill create;
  Json rows = Json::array();
  for (int i = 1; i <= 9; ++i) rows.push_back(Json::array({i, i * 10}));
  ASSERT_TRUE(run(create, {{"sheets", Json{{"S", {{"headers", {"a", "b"}}, {"rows", rows}}}}.dump()},
                           {"output_path", "e.xlsx"}})
                  .success);
  fs::path file = agent_dir(3) / "e.xlsx";
  // A part the editor does not know (a chart) must survive untouched.
  auto pkg = ooxml::Package::open(file);
  pkg.put("xl/charts/chart1.xml", "<chart>keep me</chart>");
  pkg.save(file);

  XLSXEditSkill edit;
  auto formula = run(edit, {{"path", "e.xlsx"}, {"action", "add_column"},
                            {"data", R"({"header":"Sum","formula":"=A{ROW}*B{ROW}"})"}});
  ASSERT_TRUE(formula.success) << formula.error;
  EXPECT_EQ(formula.message, "Edit successful: Added column 'Sum' to worksheet 'S'");
  std::string sheet = part(file, "xl/worksheets/sheet1.xml");
  // {ROW} is replaced by each data row's sheet number. Nine data rows under a header fill rows 2
  // to 10, so A10 is the last reference and A11 must not occur.
  EXPECT_NE(sheet.find("<f>A10*B10</f>"), std::string::npos);
  EXPECT_EQ(sheet.find("<f>A11*B11</f>"), std::string::npos);
  EXPECT_EQ(count_of(sheet, "<f>"), 9u);
  EXPECT_EQ(look_of(file, "xl/worksheets/sheet1.xml", "C5").font, "Consolas");
  auto head = look_of(file, "xl/worksheets/sheet1.xml", "C1");
  EXPECT_TRUE(head.bold);
  EXPECT_EQ(head.fill, "FF1A365D");
  // The new formulas have no stored results, so the workbook asks the spreadsheet program to
  // calculate everything when it opens the file.
  EXPECT_NE(part(file, "xl/workbook.xml").find("fullCalcOnLoad=\"1\""), std::string::npos);

  // A flat list is one row and a list of lists is several, as the next call shows. The earlier
  // column edit has already run, so these rows fall below row 10.
  auto flat = run(edit, {{"path", "e.xlsx"}, {"action", "append_row"}, {"data", R"(["x", 1, "=A1"])"}});
  EXPECT_EQ(flat.message, "Edit successful: Appended 1 rows to worksheet 'S'");
  auto two = run(edit, {{"path", "e.xlsx"}, {"action", "append_row"}, {"data", R"([["y"],["z"]])"}});
  EXPECT_EQ(two.message, "Edit successful: Appended 2 rows to worksheet 'S'");
  auto cell = run(edit, {{"path", "e.xlsx"}, {"action", "update_cell"}, {"data", R"({"cell":"B2","value":7})"}});
  EXPECT_EQ(cell.message, "Edit successful: Updated cell B2 = 7");
  // Both fields have defaults: the cell falls back to A1 and the value to empty text, which wipes
  // the header "a".
  auto blank = run(edit, {{"path", "e.xlsx"}, {"action", "update_cell"}, {"data", "{}"}});
  EXPECT_EQ(blank.message, "Edit successful: Updated cell A1 = ");
  EXPECT_EQ(blank.data, (Json{{"path", file.string()}, {"action", "update_cell"}, {"sheet", "S"}}));

  XLSXReadSkill read;
  auto lines = platform::text::split(run(read, {{"path", "e.xlsx"}}).output, "\n");
  // The header, nine original rows and three appended ones.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "\tb\tSum");  // A1 was set to the empty text
  EXPECT_EQ(lines[1], "1\t7\t=A2*B2");
  // The appended formula is stored as given; its reference is not shifted to the row it lands in.
  EXPECT_EQ(lines[10], "x\t1\t=A1");
  // A row with one value is read at the width of the sheet, so two empty fields follow.
  EXPECT_EQ(lines[12], "z\t\t");
  EXPECT_EQ(part(file, "xl/charts/chart1.xml"), "<chart>keep me</chart>");

  // Failed edits leave the file byte for byte as it was.
  std::string before = *platform::fs::read_file(file);
  // In order: an object where a row is due, no rows at all, a list where a column object is due, a
  // malformed reference, and rows mixed with a bare value. The last must be refused as a whole,
  // without appending [1] first.
  const std::pair<const char*, const char*> bad[] = {
      {"append_row", R"({"a":1})"}, {"append_row", "[]"}, {"add_column", "[1]"},
      {"update_cell", R"({"cell":"1A"})"}, {"append_row", R"([[1],2])"}};
  for (auto& [action, data] : bad) {
    auto r = run(edit, {{"path", "e.xlsx"}, {"action", action}, {"data", data}});
    EXPECT_TRUE(r.error.starts_with("XLSX edit failed: ")) << action << " " << r.error;
  }
  // Broken JSON is reported under its own prefix of 23 characters, not under "XLSX edit failed: ".
  EXPECT_EQ(run(edit, {{"path", "e.xlsx"}, {"action", "append_row"}, {"data", "{x"}}).error.substr(0, 23),
            "data JSON Parse failed:");
  EXPECT_EQ(*platform::fs::read_file(file), before);
  // The data is valid and the same action worked above, so the refusal hangs on the list passed as
  // the third argument, which names only file_read.
  EXPECT_FALSE(run(edit, {{"path", "e.xlsx"}, {"action", "append_row"}, {"data", "[1]"}}, {"file_read"}).success);
}

// A sheet saved under a name other than its key says so; a value that is no
// sheet object is named and not counted; a forbidden character is refused.
TEST_F(XlsxSkillsTest, SheetNamesThatChangeAreNamed) {
  XLSXCreateSkill create;
  struct Case {
    Json sheets;
    std::string answer;  // the message's tail, or the whole error
    // Sheet names expected in the workbook, in order. An empty list marks a case that must be
    // refused, and answer is then compared with the error.
    std::vector<std::string> saved;
  };
  const std::string long_name = "Quarterly figures for the northern region";
  const Case cases[] = {
      {{{long_name, {{"headers", {"a"}}}}},
       " (1 worksheets, 0 rows of data; sheet '" + long_name +
           "' saved as 'Quarterly figures for the north' (sheet names are limited to 31 characters))",
       {"Quarterly figures for the north"}},
      {Json::parse(R"({"Data":{"rows":[[1]]},"data":{"rows":[[2]]},"Notes":"plain text"})"),
       " (2 worksheets, 2 rows of data; sheet 'data' saved as 'data1' (sheet names must be unique regardless of "
       "case); skipped 'Notes': not a sheet object)",
       {"Data", "data1"}},
      {{{"a/b", {{"rows", {{1}}}}}},
       "XLSX Generation failed: invalid character in worksheet name 'a/b' (not allowed: : \\ / ? * [ ])",
       {}},
  };
  XLSXReadSkill read;
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, so the check that a refused case wrote nothing cannot be upset
    // by an earlier success.
    const std::string name = "s" + std::to_string(n++) + ".xlsx";
    auto made = run(create, {{"sheets", c.sheets.dump()}, {"output_path", name}});
    if (c.saved.empty()) {
      EXPECT_EQ(made.error, c.answer);
      EXPECT_FALSE(fs::exists(agent_dir(3) / name));
      continue;
    }
    ASSERT_TRUE(made.success) << made.error;
    EXPECT_EQ(made.message, "Excel file generated: " + (agent_dir(3) / name).string() + c.answer);
    // The last sheet is the renamed one in both successful cases, so this also shows that it can
    // be opened by its saved name.
    auto got = run(read, {{"path", name}, {"sheet", c.saved.back()}});
    ASSERT_TRUE(got.success) << got.error;
    EXPECT_EQ(got.data["sheets"], Json(c.saved));
  }
}

// An empty cell keeps its place: the cells after it stay in their columns.
TEST_F(XlsxSkillsTest, EmptyCellsKeepTheColumnsOfTheCellsAfterThem) {
  XLSXCreateSkill create;
  ASSERT_TRUE(run(create, {{"sheets", R"({"S":{"headers":["a","b","c","d"],"rows":[["x",null,"z",null],[null,null,3,4]]}})"},
                           {"output_path", "gap.xlsx"}})
                  .success);
  XLSXEditSkill edit;
  ASSERT_TRUE(run(edit, {{"path", "gap.xlsx"}, {"action", "append_row"}, {"data", R"([["p",null,null,"s"]])"}}).success);
  XLSXReadSkill read;
  // Each line has three tabs for four columns, whether the gap is at the start, in the middle or
  // at the end. The last line shows that appended rows follow the same rule as created ones.
  EXPECT_EQ(run(read, {{"path", "gap.xlsx"}}).output, "a\tb\tc\td\nx\t\tz\t\n\t\t3\t4\np\t\t\ts");
}

// Naming a sheet the workbook lacks never edits another sheet in its place.
TEST_F(XlsxSkillsTest, EditOfAMissingSheetChangesNothing) {
  XLSXCreateSkill create;
  ASSERT_TRUE(run(create, {{"sheets", R"({"First":{"rows":[[1]]},"Second":{"rows":[[2]]}})"}, {"output_path", "two.xlsx"}})
                  .success);
  const auto before = platform::fs::read_file(agent_dir(3) / "two.xlsx");
  // Two failed reads would compare equal at the end, so the first one has to be known to have
  // worked.
  ASSERT_TRUE(before);
  XLSXEditSkill edit;
  auto r = run(edit, {{"path", "two.xlsx"}, {"action", "update_cell"}, {"sheet", "Third"}, {"data", R"({"cell":"A2","value":"x"})"}});
  EXPECT_EQ(r.error, "XLSX edit failed: worksheet 'Third' does not exist; the workbook has: 'First', 'Second'");
  EXPECT_EQ(platform::fs::read_file(agent_dir(3) / "two.xlsx"), before);
}

TEST_F(XlsxSkillsTest, EditOfAnEmptySheetStartsBelowItsFirstRow) {
  XLSXCreateSkill create;
  ASSERT_TRUE(run(create, {{"sheets", R"({"E":{}})"}, {"output_path", "empty.xlsx"}}).success);
  XLSXEditSkill edit;
  // Row 1 is kept as the header row even though it is empty, so the appended value goes to A2.
  ASSERT_TRUE(run(edit, {{"path", "empty.xlsx"}, {"action", "append_row"}, {"data", "[1]"}}).success);
  // Depends on the append before it: column A is now in use, so the new column is B. Its header
  // falls back to "New Column", and the value 5 starts in row 2 beside the 1.
  ASSERT_TRUE(run(edit, {{"path", "empty.xlsx"}, {"action", "add_column"}, {"data", R"({"values":[5]})"}}).success);
  XLSXReadSkill read;
  EXPECT_EQ(run(read, {{"path", "empty.xlsx"}}).output, "\tNew Column\n1\t5");
}

}  // namespace
}  // namespace corvane::tools::office
