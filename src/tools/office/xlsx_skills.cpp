/*
 * Creates, reads and edits workbooks from JSON parameters. Creating and editing both pass their
 * values through xlsx_cell_value, so a text such as "=A1+1" becomes a formula in either. Creating
 * builds a new book in memory and editing changes a loaded one; both save as the last step, so an
 * error before that skips the save. Reading first decides whether the file is plain text, parsed
 * here as CSV, or a package, and then prints rows as tab-separated lines. Failures inside the
 * helpers travel as exceptions, which each run turns into a failed result.
 */
#include "tools/office/xlsx_skills.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "data/doc_reader_detail.hpp"
#include "platform/ooxml/xlsx.hpp"
#include "platform/async.hpp"
#include "platform/text.hpp"
#include "tools/office/office_common.hpp"

namespace corvane::tools::office {

namespace fs = std::filesystem;
namespace ooxml = platform::ooxml;
namespace text = platform::text;

namespace {

constexpr const char* kXlsxSheetsExample =
    R"({"Sheet1":{"headers":["Name","Age"],"rows":[["Zhang San",25]]}})";

// A JSON value as a cell value: "=..." texts are formulas.
ooxml::CellValue xlsx_cell_value(const Json& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // The leading "=" is dropped, so "=SUM(A1:A3)" is stored as the formula "SUM(A1:A3)". A lone
    // "=" has nothing to calculate and stays text.
    if (s.starts_with("=") && s.size() > 1) return ooxml::Formula{s.substr(1)};
    return s;
  }
  if (v.is_boolean()) return v.get<bool>();
  // Tested ahead of the signed case so that values above INT64_MAX are not forced into a signed
  // integer. 9223372036854775807 stays an integer; one more becomes a double, which may lose its
  // last digits.
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return static_cast<double>(u);
  }
  if (v.is_number_integer()) return static_cast<std::int64_t>(v.get<long long>());
  if (v.is_number_float()) return v.get<double>();
  // Lists and objects end up here. The exception fails the whole create or edit call, so no cell
  // is silently left out.
  throw ooxml::OoxmlError("Cannot convert " + platform::json::dumps_compact(v) + " to Excel");
}

ooxml::CellStyle xlsx_header_style() {
  ooxml::CellStyle s;
  s.font = {"SimHei", 11, true, "FFFFFF"};
  s.fill = "1A365D";
  s.horizontal = "center";
  s.vertical = "center";
  s.wrap = true;
  s.border = "thin";
  s.border_color = "D0D5DD";
  return s;
}

ooxml::CellStyle xlsx_data_style(std::int64_t sheet_row) {
  ooxml::CellStyle s;
  s.font = {"SimHei", 10, false, ""};
  // `sheet_row` is the row number in the worksheet. Data starts in row 2, so the first data row is
  // shaded, row 3 is not, and so on.
  if (sheet_row % 2 == 0) s.fill = "F7FAFC";
  s.vertical = "center";
  s.wrap = true;
  s.border = "thin";
  s.border_color = "D0D5DD";
  return s;
}

// A list, or the JSON text of one; other values give nothing.
std::optional<Json> xlsx_list_arg(const Json& params, const char* key, std::string* bad) {
  // `bad` is set only for a non-empty text that does not parse. Absent, blank and non-list values
  // all give nothing without an error, so a caller has to look at `bad` to tell the two kinds of
  // empty answer apart.
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_array()) return *it;
  if (it->is_string()) {
    std::string s = text::strip(it->get<std::string>());
    if (s.empty()) return std::nullopt;
    std::string reason;
    auto v = parse_json_text(s, &reason);
    if (!v) {
      *bad = std::string(key) + " is not valid JSON: " + reason;
      return std::nullopt;
    }
    if (v->is_array()) return v;
  }
  return std::nullopt;
}

// The sheets object when `sheets` itself is empty.
std::optional<Json> xlsx_fallback_sheets(const Json& params, std::string* bad) {
  // raw_input is tried first: an object is taken as the sheets object itself, and a non-empty list
  // becomes the rows of "Sheet1" with no headers. A raw_input that does not parse is no error; the
  // separate headers and rows parameters are tried next.
  if (auto it = params.find("raw_input"); it != params.end() && it->is_string()) {
    if (auto v = platform::json::parse(text::strip(it->get<std::string>()))) {
      if (v->is_object()) return v;
      if (v->is_array() && !v->empty()) return Json{{"Sheet1", Json{{"headers", Json::array()}, {"rows", *v}}}};
    }
  }
  auto headers = xlsx_list_arg(params, "headers", bad);
  // Stops at the first broken parameter, so that its message is the one reported and the rows are
  // not used without their headers.
  if (!bad->empty()) return std::nullopt;
  auto rows = xlsx_list_arg(params, "rows", bad);
  if (!bad->empty()) return std::nullopt;
  if (!headers && !rows) return std::nullopt;
  Json sheet = Json::object();
  // Only the parts that were given are set; run treats a missing part as an empty list.
  if (headers) sheet["headers"] = *headers;
  if (rows) sheet["rows"] = *rows;
  return Json{{"Sheet1", sheet}};
}

// Picks the sheet named `wanted` (exact); an empty name picks the first. A
// name that the workbook lacks is an error that lists the sheets it has, so
// that no other sheet is read or changed in its place.
std::size_t xlsx_pick(const std::vector<std::string>& names, const std::string& wanted) {
  if (wanted.empty()) return 0;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == wanted) return i;
  std::string have;
  // Each name is quoted, with a comma before all but the first: 'Jan', 'Feb'.
  for (const auto& n : names) have += (have.empty() ? "'" : ", '") + n + "'";
  throw std::invalid_argument("worksheet '" + wanted + "' does not exist; the workbook has: " +
                              (have.empty() ? std::string("no worksheet") : have));
}

// The file's content when it is text rather than a zip package (a CSV file);
// nothing for a package, or for binary content no reader here understands.
// `source` is where the bytes are read; `path` names the file in messages.
std::optional<std::string> xlsx_csv_text(const fs::path& path, const fs::path& source) {
  // Zeroed so that a file shorter than two bytes does not match the signature test below. An empty
  // file is thus read as a CSV with no rows.
  char head[2] = {};
  {
    // The inner block closes this stream before the file is read in full below.
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    in.read(head, 2);
  }
  // Zip packages, and so XLSX files, begin with the letters "PK". Answering nothing sends the
  // caller on to the workbook reader.
  if (head[0] == 'P' && head[1] == 'K') return std::nullopt;
  std::string reason;
  auto bytes = read_small_file(source, 256ull * 1024 * 1024, &reason);
  if (!bytes) throw std::runtime_error(reason);
  // Ordinary CSV text holds no NUL byte, whereas binary formats such as the old XLS do. Without
  // this test their bytes would be printed as rows of garbage.
  if (bytes->find('\0') != std::string::npos)
    throw std::runtime_error(path.filename().string() + " is neither an Excel (XLSX) workbook nor a CSV text file");
  return bytes;
}

std::string xlsx_cut(std::string out, long long max_chars) {
  // Counts characters, not bytes, and treats a negative limit as none. The mark is added after the
  // cut, so it does not count against the limit.
  if (max_chars >= 0 && char_count(out) > static_cast<std::size_t>(max_chars)) out = cut_chars(out, max_chars) + "\n...";
  return out;
}

// RFC 4180 fields: comma separated, double quotes quote (and escape themselves).
std::vector<std::vector<std::string>> xlsx_parse_csv(const std::string& s) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // `quoted` is true between an opening and a closing quote. `any` records that the current row
  // has begun, even if its field is still empty: a blank line gives a row with no fields, but a
  // line holding just "" gives a row with one empty field.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside a quoted field stands for one quote character, and the extra step
        // skips its second half. The text a,"b ""x""", therefore gives three fields: a, then b
        // "x", then an empty one.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
      // Inside quotes, commas and line ends are plain content, so they must not reach the tests
      // below.
      continue;
    }
    // A quote opens a quoted part in the middle of a field too: ab"c" reads as abc.
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected. The same holds for the row and field after a line end.
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // CR LF counts as a single line end, and a CR alone ends a line as well. Without the extra
      // step each CR LF would add an empty row.
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      if (any || !field.empty()) row.push_back(std::move(field));
      rows.push_back(std::move(row));
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  // Keeps a last line that has no line end; after a final line end both tests are false and no
  // extra row appears. If a quote is never closed, the rest of the text is kept as one field.
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// ---------------------------------------------------------------- create --

XLSXCreateSkill::XLSXCreateSkill() {
  name = "xlsx-create";
  description = std::string(
                    "Generate an Excel (XLSX) spreadsheet file. Supports multiple worksheets, headers, data rows, "
                    "formulas, freeze panes, auto-filter and column width settings. [Important] The sheets parameter "
                    "(JSON string) is required, in this format: ") +
                R"({"Worksheet name":{"headers":["Column1","Column2"],"rows":[["A",1],["B",2]]}})" +
                ". Parameter output_path specifies the output file path; by default the file goes to the working "
                "directory.";
  category = "doc";
  dangerous = true;
  parameters = {
      SkillParameter("sheets", "string",
                     std::string("[Required] Worksheet data (JSON string). Format: ") +
                         R"('{"Sheet1":{"headers":["Name","Age"],"rows":[["Zhang San",25],["Li Si",30]]}}')" +
                         ". headers = column name array, rows = 2D array. Optional: col_widths, formulas, "
                         "freeze_panes, auto_filter"),
      SkillParameter("output_path", "string", "Output file path (e.g. /tmp/report.xlsx)", false, Json("")),
      SkillParameter("title", "string", "Document title", false, Json("")),
  };
}

// `params` and `call` are parameters held by the coroutine, so the references in the lambda stay
// valid while it waits for run. The other two skills rely on the same arrangement.
platform::Task<SkillResult> XLSXCreateSkill::execute(Json params, SkillCall call) {
  // Files, and the uploads records the file rule reads, block: on the worker pool.
  co_return co_await platform::offload([this, &params, &call] { return run(params, call); });
}

SkillResult XLSXCreateSkill::run(const Json& params_in, const SkillCall& call) const {
  Json params = params_in.is_object() ? params_in : Json::object();
  // 1-2. The sheets object.
  Json sheets;
  const Json given = params.contains("sheets") ? params["sheets"] : Json();
  // Only null and the empty text count as missing. A text of spaces goes to the parser instead,
  // and its outcome is reported as a parse result.
  bool empty = given.is_null() || (given.is_string() && given.get<std::string>().empty());
  if (empty) {
    std::string bad;
    auto found = xlsx_fallback_sheets(params, &bad);
    // A broken headers or rows text is reported ahead of the general "missing parameter" message,
    // which would hide the real cause.
    if (!bad.empty()) return SkillResult::failure("Skill execution exception: " + name + " - " + bad);
    if (!found)
      return SkillResult::failure(
          std::string("Missing required parameter: sheets. Please provide worksheet data in JSON format, for example: ") +
          kXlsxSheetsExample);
    sheets = std::move(*found);
  } else if (given.is_string()) {
    std::string reason;
    auto v = parse_json_text(given.get<std::string>(), &reason);
    if (!v) return SkillResult::failure("sheets JSON Parse failed: " + reason);
    sheets = std::move(*v);
  } else {
    sheets = given;
  }
  if (!sheets.is_object()) return SkillResult::failure("sheets must be a JSON object (key=worksheet name)");

  fs::path out;
  // Lives outside the try block because the catch branch calls drop_reserved on it.
  DocumentOutput target;
  std::int64_t total_rows = 0;
  Json names = Json::array();
  std::size_t written_sheets = 0;
  std::vector<std::string> notes;  // sheets skipped or saved under another name
  try {
    // 3. The output path.
    target = document_output(call, string_param(params, "output_path"), "report", ".xlsx");
    if (target.place.refusal) return SkillResult::failure(*target.place.refusal);
    out = target.place.path;
    // 4-5. One sheet per key.
    ooxml::XlsxWriter book;
    for (auto& [key, content] : sheets.items()) {
      // Every key is listed in the result, skipped ones included, whereas written_sheets counts
      // only the sheets that were added. The two can therefore differ.
      names.push_back(key);
      if (!content.is_object()) {
        notes.push_back("skipped '" + key + "': not a sheet object");
        continue;
      }
      ooxml::XlsxSheet& sheet = book.add_sheet(key);
      ++written_sheets;
      // The format allows 31 characters, unique regardless of case: say which
      // name the sheet really got.
      if (sheet.name() != key)
        notes.push_back("sheet '" + key + "' saved as '" + sheet.name() + "'" +
                        (char_count(key) > 31 ? " (sheet names are limited to 31 characters)"
                                              : " (sheet names must be unique regardless of case)"));
      // A headers or rows value of the wrong type is treated as an empty list, so the loops below
      // need no further type test on the containers.
      Json headers = content.contains("headers") && content["headers"].is_array() ? content["headers"] : Json::array();
      Json rows = content.contains("rows") && content["rows"].is_array() ? content["rows"] : Json::array();
      auto header_style = xlsx_header_style();
      for (std::size_t j = 0; j < headers.size(); ++j)
        sheet.set(1, static_cast<std::int64_t>(j + 1), xlsx_cell_value(headers[j]), header_style);
      for (std::size_t k = 0; k < rows.size(); ++k) {
        // Row 1 belongs to the headers, even when there are none, so rows[0] goes to worksheet row
        // 2.
        auto r = static_cast<std::int64_t>(k + 2);
        const Json& row = rows[k];
        // The number in the message counts data rows from 1, so "row 1" is worksheet row 2. One
        // bad row ends the whole call before anything is saved.
        if (!row.is_array()) throw ooxml::OoxmlError("row " + std::to_string(k + 1) + " is not a list of values");
        auto style = xlsx_data_style(r);
        for (std::size_t j = 0; j < row.size(); ++j)
          sheet.set(r, static_cast<std::int64_t>(j + 1), xlsx_cell_value(row[j]), style);
        ++total_rows;
      }
      // Runs after the rows so that a formula replaces the value of a cell already filled, and so
      // that style_at finds that cell's fill and alignment to build on. In the other order the
      // data would overwrite the formulas.
      if (auto f = content.find("formulas"); f != content.end() && f->is_object()) {
        for (auto& [ref, formula] : f->items()) {
          // The reference yields the column first, while style_at and set take the row first: "C2"
          // gives c = 3 and r = 2.
          auto [c, r] = ooxml::parse_cell_reference(ref);
          ooxml::CellStyle style = sheet.style_at(r, c);
          style.font = {"Consolas", 10, false, "006400"};
          style.border = "thin";
          style.border_color = "D0D5DD";
          // The "=" matters here as well: "=A2+B2" becomes a formula, while "A2+B2" would be
          // stored as text.
          sheet.set(r, c, xlsx_cell_value(formula), style);
        }
      }
      Json widths = content.contains("col_widths") && content["col_widths"].is_array() ? content["col_widths"] : Json::array();
      if (widths.empty()) {
        // Without explicit widths, each header column is sized from its longest text among the
        // header and the first 50 rows. The limit keeps large sheets quick; columns beyond the
        // headers are not measured.
        for (std::size_t c = 0; c < headers.size(); ++c) {
          std::size_t longest = char_count(value_text(headers[c]));
          for (std::size_t k = 0; k < rows.size() && k < 50; ++k)
            if (rows[k].is_array() && c < rows[k].size())
              longest = std::max(longest, char_count(value_text(rows[k][c])));
          // Four characters of room are added and the result is held between 10 and 50: a longest
          // text of 3 gives 10, one of 20 gives 24, and one of 80 gives 50.
          double w = std::clamp<double>(static_cast<double>(longest) + 4, 10, 50);
          sheet.set_column_width(static_cast<std::int64_t>(c + 1), w);
        }
      } else {
        // An entry that is not a number leaves its column alone but keeps its place: [12, null,
        // 30] sets columns 1 and 3.
        for (std::size_t c = 0; c < widths.size(); ++c)
          if (widths[c].is_number()) sheet.set_column_width(static_cast<std::int64_t>(c + 1), widths[c].get<double>());
      }
      if (auto fp = content.find("freeze_panes"); fp != content.end() && fp->is_string() && !fp->get<std::string>().empty())
        sheet.freeze_panes(fp->get<std::string>());
      bool filter = content.contains("auto_filter") && content["auto_filter"].is_boolean() && content["auto_filter"].get<bool>();
      // The range covers the header row and all data rows: three headers and ten rows give
      // "A1:C11". Without headers there is no last column to name, so no filter is set.
      if (filter && !headers.empty())
        sheet.set_auto_filter("A1:" + ooxml::column_letter(static_cast<std::int64_t>(headers.size())) +
                              std::to_string(rows.size() + 1));
    }
    // 6. Title and save.
    if (auto t = string_param(params, "title"); !t.empty()) book.set_title(t);
    // Every sheet is finished by now; a throw from any of the steps above skips the save
    // altogether.
    target.place.save([&book](const fs::path& where) { book.save(where); });
  } catch (const std::exception& e) {
    target.drop_reserved();
    return SkillResult::failure(std::string("XLSX Generation failed: ") + e.what());
  }
  SkillResult r;
  r.message = "Excel file generated: " + out.string() + " (" + std::to_string(written_sheets) + " worksheets, " +
              std::to_string(total_rows) + " rows of data" + (notes.empty() ? "" : "; " + text::join(notes, "; ")) +
              ")";
  r.files = {out.string()};
  r.data = Json{{"path", out.string()}, {"sheets", names}, {"total_rows", total_rows}};
  if (!notes.empty()) r.data["notes"] = notes;
  return r;
}

// ------------------------------------------------------------------ read --

XLSXReadSkill::XLSXReadSkill() {
  name = "xlsx-read";
  description = "Read an Excel (XLSX/XLS/CSV) file and extract its data. Supports choosing the worksheet and a row limit.";
  category = "doc";
  parameters = {
      SkillParameter("path", "string", "Excel file path"),
      SkillParameter("sheet", "string", "Worksheet name (empty = first)", false, Json("")),
      SkillParameter("max_rows", "integer", "Maximum rows to read", false, Json(200)),
      SkillParameter("max_chars", "integer", "Maximum characters", false, Json(50000)),
  };
}

platform::Task<SkillResult> XLSXReadSkill::execute(Json params, SkillCall call) {
  // Files, and the uploads records the file rule reads, block: on the worker pool.
  co_return co_await platform::offload([this, &params, &call] { return run(params, call); });
}

SkillResult XLSXReadSkill::run(const Json& params, const SkillCall& call) const {
  namespace dr = data::doc_reader::detail;
  std::string raw = string_param(params, "path");
  std::string wanted = string_param(params, "sheet");
  long long max_rows = int_param(params, "max_rows", 200);
  long long max_chars = int_param(params, "max_chars", 50000);
  fs::path path;
  dr::Workbook book;
  std::optional<std::string> csv;
  ModelFile opened;  // the workbook as judged: read only through it
  try {
    path = stored_file_or(raw, expand_path(raw, call));
    std::error_code ec;
    if (raw.empty() || !fs::exists(path, ec)) return SkillResult::failure("File does not exist: " + raw);
    // Later reads go through `opened`, which is why it is declared outside this block and has to
    // live until the workbook has been read.
    opened = checked_open(call, path, raw);
    if (opened.failure()) return SkillResult::failure(*opened.failure());
    csv = xlsx_csv_text(path, opened.file->fd_path());
  } catch (const std::exception& e) {
    return SkillResult::failure(std::string("XLSX Read failed: ") + e.what());
  }
  if (csv) {
    // A text file (CSV): read as comma-separated rows.
    std::string s = text::sanitize_utf8(*csv);
    // Some programs put a byte order mark in front of the text. Left in place, it would become
    // part of the first field.
    if (s.starts_with("\xEF\xBB\xBF")) s.erase(0, 3);
    auto rows = xlsx_parse_csv(s);
    if (max_rows >= 0 && rows.size() > static_cast<std::size_t>(max_rows)) rows.resize(static_cast<std::size_t>(max_rows));
    std::vector<std::string> lines;
    for (auto& r : rows) lines.push_back(text::join(r, "\t"));
    SkillResult r;
    r.message = "CSV read: " + path.filename().string() + " (" + std::to_string(rows.size()) + " rows)";
    r.output = xlsx_cut(text::join(lines, "\n"), max_chars);
    r.data = Json{{"rows", rows.size()}};
    return r;
  }
  try {
    // The file is read twice: with false for the stored results of its cells, and below with true
    // for the formula texts. The first reading is what gets shown; the second only fills its gaps.
    book = dr::read_xlsx(opened.file->fd_path().string(), false);
    // A formula without a stored result reads as its formula text, not as an
    // empty cell: files written by programs that never calculate keep no results.
    bool has_gap = false;
    dr::Workbook formulas = dr::read_xlsx(opened.file->fd_path().string(), true);
    for (std::size_t s = 0; s < book.sheets.size() && s < formulas.sheets.size(); ++s) {
      // Keyed by row, then column. The map's order lets the rows be rebuilt from top to bottom and
      // left to right further down.
      std::map<std::pair<std::int64_t, std::int64_t>, std::string> have;
      for (auto& row : book.sheets[s].rows)
        for (auto& [col, t] : row.cells) have[{row.number, col}] = t;
      for (auto& frow : formulas.sheets[s].rows)
        for (auto& [col, t] : frow.cells) {
          // A cell that has a stored result keeps it; only a formula at a position missing from
          // the first reading is added.
          if (!t.starts_with("=") || have.count({frow.number, col})) continue;
          has_gap = true;
          have[{frow.number, col}] = t;
        }
      if (!has_gap) continue;
      auto& sheet = book.sheets[s];
      // The rows can be dropped here because `have` holds copies of all their cells.
      sheet.rows.clear();
      for (auto& [pos, t] : have) {
        // A new row starts whenever the row number changes. With "5" stored at row 2, column 1 and
        // the formula "=A2*2" added at row 2, column 3, one row numbered 2 with two cells comes
        // out.
        if (sheet.rows.empty() || sheet.rows.back().number != pos.first) sheet.rows.push_back({pos.first, {}});
        sheet.rows.back().cells.emplace_back(pos.second, t);
      }
      // An added formula may lie below or to the right of the last stored value. Unless the bounds
      // grow with it, the loop that prints up to max_row would miss it.
      sheet.max_row = std::max(sheet.max_row, formulas.sheets[s].max_row);
      sheet.max_column = std::max(sheet.max_column, formulas.sheets[s].max_column);
    }
  } catch (const std::exception& e) {
    return SkillResult::failure(std::string("XLSX Read failed: ") + e.what());
  }

  // Has to come before the sheet is picked: xlsx_pick answers 0 for an empty name even when the
  // list is empty, and sheets[0] would then not exist.
  if (book.sheets.empty()) {
    // Chart sheets only: there are no rows to show.
    SkillResult r;
    r.message = "Excel read: " + path.filename().string() + " (the workbook holds no worksheet)";
    r.data = Json{{"path", path.string()}, {"sheets", Json::array()}, {"rows", 0}};
    return r;
  }

  std::vector<std::string> names;
  for (auto& s : book.sheets) names.push_back(s.name);
  std::size_t picked = 0;
  try {
    picked = xlsx_pick(names, wanted);
  } catch (const std::exception& e) {
    return SkillResult::failure(std::string("XLSX Read failed: ") + e.what());
  }
  const dr::Sheet& sheet = book.sheets[picked];
  std::vector<std::string> lines;
  std::size_t next = 0;
  long long taken = 0;
  // Walks over every row number, not just the rows present, so that line n of the output is
  // worksheet row n. `next` moves forward only, which relies on sheet.rows being in ascending
  // order.
  for (std::int64_t r = 1; r <= sheet.max_row; ++r) {
    // Tested before a row is added, so the note appears only if rows remain: with a limit of 200,
    // a sheet of 200 rows gets none and one of 201 does.
    if (taken >= max_rows) {
      lines.push_back("\n... (Showing first " + std::to_string(max_rows) + " rows)");
      break;
    }
    while (next < sheet.rows.size() && sheet.rows[next].number < r) ++next;
    const dr::SheetRow* row = next < sheet.rows.size() && sheet.rows[next].number == r ? &sheet.rows[next] : nullptr;
    lines.push_back(text::join(sheet.padded_row(row), "\t"));
    ++taken;
  }
  SkillResult r;
  r.message = "Excel read: " + path.filename().string() + " (Worksheet: " + sheet.name + ", " + std::to_string(taken) +
              " rows)";
  r.output = xlsx_cut(text::join(lines, "\n"), max_chars);
  r.data = Json{{"path", path.string()}, {"sheets", names}, {"active_sheet", sheet.name}, {"rows", taken}};
  return r;
}

// ------------------------------------------------------------------ edit --

XLSXEditSkill::XLSXEditSkill() {
  name = "xlsx-edit";
  description = "Edit an existing Excel file. Supports: append_row, add_column, update_cell.";
  category = "doc";
  dangerous = true;
  parameters = {
      SkillParameter("path", "string", "Excel file path"),
      SkillParameter("action", "string", "Action type", true, std::nullopt,
                     std::vector<std::string>{"append_row", "add_column", "update_cell"}),
      SkillParameter("sheet", "string", "Worksheet name (empty = first)", false, Json("")),
      SkillParameter("data", "string",
                     std::string("Operation data JSON. ") + R"(append_row: [["value1","value2"]]; )" +
                         R"(add_column: {"header":"Column name","values":[1,2,3]}; )" +
                         R"(update_cell: {"cell":"A1","value":"New value"})"),
  };
}

platform::Task<SkillResult> XLSXEditSkill::execute(Json params, SkillCall call) {
  // Files, and the uploads records the file rule reads, block: on the worker pool.
  co_return co_await platform::offload([this, &params, &call] { return run(params, call); });
}

SkillResult XLSXEditSkill::run(const Json& params, const SkillCall& call) const {
  std::string raw = string_param(params, "path");
  std::string action = string_param(params, "action");
  std::string wanted = string_param(params, "sheet");
  fs::path path;
  try {
    // Has its own try block because it runs ahead of the main one below, and an exception here
    // should give a failed result too.
    path = expand_path(raw, call);
  } catch (const std::exception& e) {
    return SkillResult::failure(std::string("XLSX edit failed: ") + e.what());
  }
  std::error_code ec;
  if (raw.empty() || !fs::exists(path, ec)) return SkillResult::failure("File does not exist: " + raw);
  Json data;
  const Json given = params.is_object() && params.contains("data") ? params["data"] : Json();
  if (given.is_string()) {
    std::string reason;
    auto v = parse_json_text(given.get<std::string>(), &reason);
    if (!v) return SkillResult::failure("data JSON Parse failed: " + reason);
    data = std::move(*v);
  } else {
    data = given;
  }
  // Asks for reading and writing at once, so an edit that could not be saved is turned down before
  // the workbook is opened.
  if (auto refusal = access_refusal(call, path, FileAccess::read_write)) return SkillResult::failure(*refusal);

  std::string message, sheet_name;
  try {
    // Read from the file that was judged, written back through the folder
    // that was judged: never by name again.
    const ModelFile opened = checked_open(call, path, raw);
    if (opened.failure()) return SkillResult::failure(*opened.failure());
    const OutputPlace place = checked_output(call, path, raw);
    if (place.refusal) return SkillResult::failure(*place.refusal);
    ooxml::XlsxEditor book(opened.file->fd_path());
    auto names = book.sheet_names();
    std::size_t index = xlsx_pick(names, wanted);
    book.select_sheet(index);
    sheet_name = names[index];
    if (action == "append_row") {
      // The test for an empty list also protects the call to front() on the next line.
      if (!data.is_array() || data.empty()) throw std::invalid_argument("append_row needs a list of rows or one row");
      // The first element decides: ["a", 1] is a single row and gets wrapped, [["a"], ["b"]] is
      // taken as two rows. A mixture such as [["a"], "b"] passes here and throws in the loop,
      // before the save.
      Json rows = data.front().is_array() ? data : Json::array({data});
      // Starts at the last row in use and is raised before each write: with 10 rows present the
      // first new one is row 11.
      std::int64_t r = book.max_row();
      for (auto& row : rows) {
        if (!row.is_array()) throw std::invalid_argument("every row must be a list of values");
        ++r;
        // A null leaves its cell unset but still takes up a column: ["x", null, 3] fills columns A
        // and C.
        for (std::size_t j = 0; j < row.size(); ++j)
          if (!row[j].is_null()) book.set_cell(r, static_cast<std::int64_t>(j + 1), xlsx_cell_value(row[j]));
      }
      message = "Appended " + std::to_string(rows.size()) + " rows to worksheet '" + sheet_name + "'";
    } else if (action == "add_column") {
      if (!data.is_object()) throw std::invalid_argument("add_column needs an object with header, values or formula");
      std::string header = data.contains("header") ? value_text(data["header"]) : "New Column";
      std::string formula = data.contains("formula") ? value_text(data["formula"]) : "";
      Json values = data.contains("values") && data["values"].is_array() ? data["values"] : Json::array();
      // Both bounds are read before the header is written, since the new cell itself lies outside
      // the old ones.
      std::int64_t col = book.max_column() + 1;
      std::int64_t last = book.max_row();
      ooxml::CellStyle head;
      head.font.bold = true;
      head.font.color = "FFFFFF";
      head.fill = "1A365D";
      book.set_cell(1, col, header, head);
      // A formula takes precedence: if both are given, `values` is ignored.
      if (!formula.empty()) {
        ooxml::CellStyle font;
        font.font.name = "Consolas";
        font.font.color = "006400";
        // One formula for each row from 2 to the last one in use, with {ROW} replaced by the row
        // number: "=B{ROW}*2" becomes "=B2*2" in row 2 and "=B3*2" in row 3. The text needs its
        // leading "=" to be stored as a formula.
        for (std::int64_t r = 2; r <= last; ++r)
          book.set_cell(r, col, xlsx_cell_value(Json(text::replace_all(formula, "{ROW}", std::to_string(r)))), font);
      } else {
        // values[0] goes to row 2, below the header. The list is not tied to `last`: a shorter one
        // leaves the remaining cells unset, a longer one runs on below the existing rows.
        for (std::size_t i = 0; i < values.size(); ++i)
          book.set_cell(static_cast<std::int64_t>(i + 2), col, xlsx_cell_value(values[i]));
      }
      message = "Added column '" + header + "' to worksheet '" + sheet_name + "'";
    } else if (action == "update_cell") {
      if (!data.is_object()) throw std::invalid_argument("update_cell needs an object with cell and value");
      // Without a cell the target is A1, and without a value the cell gets an empty text, whereas
      // an explicit null is passed on as an empty cell value.
      std::string cell = data.contains("cell") ? value_text(data["cell"]) : "A1";
      Json value = data.contains("value") ? data["value"] : Json("");
      auto [c, r] = ooxml::parse_cell_reference(cell);
      book.set_cell(r, c, xlsx_cell_value(value));
      message = "Updated cell " + cell + " = " + value_text(value);
    } else {
      // Thrown ahead of the save below, so an unknown action does not rewrite the file.
      throw std::invalid_argument("unknown action '" + action + "'");
    }
    // Saved where the link leads, so a linked workbook stays linked.
    place.save([&book](const fs::path& where) { book.save(where); });
  } catch (const std::exception& e) {
    return SkillResult::failure(std::string("XLSX edit failed: ") + e.what());
  }
  SkillResult r;
  r.message = "Edit successful: " + message;
  r.files = {path.string()};
  r.data = Json{{"path", path.string()}, {"action", action}, {"sheet", sheet_name}};
  return r;
}

}  // namespace corvane::tools::office
