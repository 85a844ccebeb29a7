// Files the skills make must open in other programs' libraries, not only in
// our own reader: python-docx and openpyxl check the structure, styles,
// panes and filters independently.

#include <cstdio>
#include <fstream>

#include "office_fixture.hpp"
#include "tools/office/docx_skills.hpp"
#include "tools/office/xlsx_skills.hpp"

namespace corvane::tools::office {
namespace {

namespace fs = std::filesystem;

// Takes three paths in a fixed order: the document, the workbook and the edited workbook. The
// first assertion that fails raises and ends the run before 'ok' is printed, and the value after
// the comma then shows in the traceback.
const char* kInteropScript = R"PY(
import sys, docx, openpyxl
d = docx.Document(sys.argv[1])
styles = [p.style.name for p in d.paragraphs]
assert styles == ['Heading 1', 'Normal', 'List Bullet', 'List Number'], styles
h1 = d.styles['Heading 1'].font
assert (h1.name, h1.size.pt, str(h1.color.rgb)) == ('SimHei', 22.0, '1A365D'), (h1.name, h1.size, h1.color.rgb)
assert d.styles['Normal'].font.size.pt == 11.0
t = d.tables[0]
assert t.style.name == 'Light Grid Accent 1' and [c.text for c in t.rows[1].cells] == ['Ann', '30']
assert d.core_properties.title == 'Doc'
wb = openpyxl.load_workbook(sys.argv[2])
ws = wb['Data']
assert ws.freeze_panes == 'A2' and ws.auto_filter.ref == 'A1:C3', (ws.freeze_panes, ws.auto_filter.ref)
assert ws['A1'].font.name == 'SimHei' and ws['A1'].font.b and ws['A1'].fill.fgColor.rgb == 'FF1A365D'
assert ws['A2'].fill.fgColor.rgb == 'FFF7FAFC' and ws['C2'].value == '=A2*B2' and ws['C2'].font.name == 'Consolas'
assert ws.column_dimensions['A'].width == 10
assert wb.properties.title == 'Book'
e = openpyxl.load_workbook(sys.argv[3])['Data']
assert [c.value for c in e['D']] == ['Extra', '=B2+1', '=B3+1', None], [c.value for c in e['D']]
assert e['D1'].font.b and e['A4'].value == 'Cy'
print('ok')
)PY";

// Both imports run in one interpreter, so exit status 0 means that the two libraries are present
// together. If either is missing, the test is skipped rather than failed.
bool interop_available() {
  return std::system("/usr/bin/python3 -c 'import docx, openpyxl' >/dev/null 2>&1") == 0;
}

using OfficeInteropTest = OfficeTest;

TEST_F(OfficeInteropTest, PythonOfficeLibrariesReadWhatTheSkillsWrite) {
  if (!interop_available()) GTEST_SKIP() << "python3-docx / python3-openpyxl not installed";
  // The relative output paths resolve inside the folder of agent "3", the default of run(), which
  // is why agent_dir(3) finds the files below.
  DOCXCreateSkill docx;
  ASSERT_TRUE(run(docx, {{"content", R"([{"type":"h1","text":"Title"},{"type":"body","text":"Text"},
      {"type":"bullet","items":["b"]},{"type":"numbered","items":["n"]},
      {"type":"table","headers":["Name","Age"],"rows":[["Ann",30]]}])"},
                         {"output_path", "i.docx"}, {"title", "Doc"}})
                  .success);
  XLSXCreateSkill xlsx;
  ASSERT_TRUE(run(xlsx, {{"sheets", R"({"Data":{"headers":["a","b","c"],"rows":[[1,2],[3,4]],
      "formulas":{"C2":"=A2*B2"},"freeze_panes":"A2","auto_filter":true}})"},
                         {"output_path", "i.xlsx"}, {"title", "Book"}})
                  .success);
  // The edits go to a copy, so i.xlsx keeps the filter range A1:C3 that the script expects: one
  // header row and two data rows.
  fs::copy_file(agent_dir(3) / "i.xlsx", agent_dir(3) / "e.xlsx");
  XLSXEditSkill edit;
  // {ROW} stands for the row being filled, so rows 2 and 3 get =B2+1 and =B3+1. The column has to
  // be added before the row: "Cy" then lands in row 4 with D4 empty, the None at the end of the
  // checked list.
  ASSERT_TRUE(run(edit, {{"path", "e.xlsx"}, {"action", "add_column"}, {"data", R"({"header":"Extra","formula":"=B{ROW}+1"})"}}).success);
  ASSERT_TRUE(run(edit, {{"path", "e.xlsx"}, {"action", "append_row"}, {"data", R"(["Cy"])"}}).success);

  fs::path script = home() / "check.py";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the script.
  std::ofstream(script) << kInteropScript;
  std::string cmd = "/usr/bin/python3 " + script.string() + " " + (agent_dir(3) / "i.docx").string() + " " +
                    (agent_dir(3) / "i.xlsx").string() + " " + (agent_dir(3) / "e.xlsx").string() + " 2>&1";
  std::string output;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    pclose(p);
  }
  // Standard error is merged into the output, so a traceback or even a stray warning breaks this
  // exact match and is shown in the failure.
  EXPECT_EQ(output, "ok\n");
}

}  // namespace
}  // namespace corvane::tools::office
