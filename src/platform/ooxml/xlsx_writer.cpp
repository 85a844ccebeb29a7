/*
 * Builds a new workbook package from cells held in memory. Sheets collect values, styles, frozen
 * panes and a filter; nothing is turned into XML until build runs. build goes through the sheets
 * first, because that pass gathers the shared strings and distinct styles whose indexes the cells
 * carry, and writes the styles, workbook, relationships and string table from those lists
 * afterwards. The lists are local to the call, so building leaves the writer's own data unchanged.
 */
#include <algorithm>
#include <unordered_map>

#include "platform/ooxml/xlsx.hpp"
#include "platform/ooxml/xlsx_detail.hpp"
#include "platform/text.hpp"

namespace corvane::platform::ooxml {
namespace {

// Index of an equal item, appended if there is none. Items are never moved, so an index handed out
// earlier stays valid. The search is linear, so its cost grows with the number of distinct items.
template <class T>
std::size_t xlsx_intern(std::vector<T>& list, const T& item) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == item) return i;
  list.push_back(item);
  return list.size() - 1;
}

// Quotes inside the name are doubled, as formulas require: Bob's becomes 'Bob''s'.
std::string xlsx_quoted_sheet(const std::string& name) {
  return "'" + text::replace_all(name, "'", "''") + "'";
}

// "A1:C10" -> "$A$1:$C$10".
std::string xlsx_absolute_range(const std::string& range) {
  // A single cell is accepted as well: "B2" gives "$B$2". A malformed end makes
  // parse_cell_reference throw, which set_auto_filter uses as its check.
  auto colon = range.find(':');
  auto abs = [](const std::string& ref) {
    auto [c, r] = parse_cell_reference(ref);
    return "$" + column_letter(c) + "$" + std::to_string(r);
  };
  if (colon == std::string::npos) return abs(range);
  return abs(range.substr(0, colon)) + ":" + abs(range.substr(colon + 1));
}

}  // namespace

// Replaces both value and style of the cell. set_style and set_value change one and keep the
// other.
void XlsxSheet::set(std::int64_t row, std::int64_t column, CellValue value, const CellStyle& style) {
  if (row < 1 || row > 1048576 || column < 1 || column > 16384) throw OoxmlError("cell outside the sheet grid");
  cells_[{row, column}] = Cell{std::move(value), style};
}

// A cell that was never set reports the default style and is not created by asking.
CellStyle XlsxSheet::style_at(std::int64_t row, std::int64_t column) const {
  auto it = cells_.find({row, column});
  return it == cells_.end() ? CellStyle{} : it->second.style;
}

void XlsxSheet::set_style(std::int64_t row, std::int64_t column, const CellStyle& style) {
  auto it = cells_.find({row, column});
  // Styling an absent cell creates a blank one. Going through set applies the grid limits, which a
  // cell already stored has passed.
  if (it == cells_.end()) set(row, column, std::monostate{}, style);
  else it->second.style = style;
}

void XlsxSheet::set_value(std::int64_t row, std::int64_t column, CellValue value) {
  auto it = cells_.find({row, column});
  if (it == cells_.end()) set(row, column, std::move(value), CellStyle{});
  else it->second.value = std::move(value);
}

void XlsxSheet::freeze_panes(const std::string& cell) {
  if (cell.empty()) {
    freeze_ = {0, 0};
    return;
  }
  // Stored as {column, row}, the reverse of the cell keys. The named cell is the first one that
  // scrolls: "B3" gives {2, 3} and freezes column A and rows 1 and 2.
  freeze_ = parse_cell_reference(cell);
  // Nothing lies above or left of A1, so it means the same as no freeze.
  if (freeze_ == std::pair<std::int64_t, std::int64_t>{1, 1}) freeze_ = {0, 0};
}

void XlsxSheet::set_auto_filter(const std::string& range) {
  xlsx_absolute_range(range);  // validates
  filter_ = range;
}

XlsxWriter::XlsxWriter() = default;
XlsxWriter::~XlsxWriter() = default;

// Returns the new sheet for filling. Its final name may differ from the one passed in, through
// shortening or an added number.
XlsxSheet& XlsxWriter::add_sheet(const std::string& raw_name) {
  // Shortened before the check, so a long name is cut and not refused for its length. The other
  // name rules still apply to the result.
  std::string name = text::truncate(raw_name, 31);
  xlsx_detail::check_sheet_name(name);
  auto taken = [&](const std::string& n) {
    for (auto& s : sheets_)
      if (text::casefold(s->name()) == text::casefold(n)) return true;
    return false;
  };
  if (taken(name)) {
    // Names are unique regardless of case; a clash gets the first free number.
    for (int k = 1;; ++k) {
      std::string suffix = std::to_string(k);
      // Room for the number is taken from the name, keeping the total within 31: "Data" becomes
      // "Data1", and a 31-character name with k = 12 keeps its first 29.
      std::string candidate = text::truncate(name, 31 - suffix.size()) + suffix;
      if (!taken(candidate)) {
        name = candidate;
        break;
      }
    }
  }
  // Each sheet is held by pointer, so the returned reference stays valid when later sheets make
  // the vector grow.
  sheets_.push_back(std::unique_ptr<XlsxSheet>(new XlsxSheet(name)));
  return *sheets_.back();
}

Package XlsxWriter::build() const {
  if (sheets_.empty()) throw OoxmlError("a workbook needs at least one worksheet");
  std::vector<std::string> shared;
  // Finds a string's position in shared without a search, across all sheets. Both must grow
  // together.
  std::unordered_map<std::string, std::size_t> shared_index;
  // Counts uses, not distinct texts: "a", "a", "b" gives 3 here and 2 entries in shared.
  std::size_t shared_refs = 0;
  // Each list starts with its default entry, so index 0 means no special formatting.
  std::vector<CellStyle> styles = {CellStyle{}};
  std::vector<CellFont> fonts = {CellFont{}};
  // The second entry is a placeholder for the fill the format reserves at index 1, not a colour.
  // It keeps the positions right, and real colours start at index 2.
  std::vector<std::string> fills = {"", "gray125"};
  std::vector<std::pair<std::string, std::string>> borders = {{"", ""}};

  Package pkg;
  std::vector<std::string> sheet_xml;
  std::string defined_names;
  bool has_formula = false;
  for (std::size_t si = 0; si < sheets_.size(); ++si) {
    const XlsxSheet& sh = *sheets_[si];
    // Rows start at 1, so a maximum of 0 means the sheet has no cells and the dimension falls back
    // to "A1".
    std::int64_t max_row = 0, max_col = 0;
    for (auto& [pos, cell] : sh.cells_) {
      max_row = std::max(max_row, pos.first);
      max_col = std::max(max_col, pos.second);
    }
    std::string x =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
        std::string(xlsx_detail::kSheetMain) +
        "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
    x += "<dimension ref=\"" +
         (max_row ? "A1:" + column_letter(max_col) + std::to_string(max_row) : std::string("A1")) + "\"/>";
    x += "<sheetViews><sheetView workbookViewId=\"0\"";
    // Matches activeTab="0" in the workbook part.
    if (si == 0) x += " tabSelected=\"1\"";
    auto [fc, fr] = sh.freeze_;
    if (fc > 1 || fr > 1) {
      std::string top_left = column_letter(fc) + std::to_string(fr);
      // The active pane is the one that scrolls: B3 freezes both ways and gives bottomRight, A3
      // freezes rows alone and gives bottomLeft, B1 gives topRight.
      std::string pane = fc > 1 && fr > 1 ? "bottomRight" : (fr > 1 ? "bottomLeft" : "topRight");
      x += "><pane";
      // The split counts frozen columns or rows, one less than the first that scrolls: B3 gives
      // xSplit 1 and ySplit 2.
      if (fc > 1) x += " xSplit=\"" + std::to_string(fc - 1) + "\"";
      if (fr > 1) x += " ySplit=\"" + std::to_string(fr - 1) + "\"";
      x += " topLeftCell=\"" + top_left + "\" activePane=\"" + pane + "\" state=\"frozen\"/><selection pane=\"" +
           pane + "\" activeCell=\"" + top_left + "\" sqref=\"" + top_left + "\"/></sheetView>";
    } else {
      x += "/>";
    }
    x += "</sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
    if (!sh.widths_.empty()) {
      x += "<cols>";
      for (auto& [col, w] : sh.widths_)
        x += "<col min=\"" + std::to_string(col) + "\" max=\"" + std::to_string(col) + "\" width=\"" +
             xlsx_detail::number_xml(w) + "\" customWidth=\"1\"/>";
      x += "</cols>";
    }
    x += "<sheetData>";
    // Zero means no row element is open yet. The grouping needs the cells to come row by row; a
    // row that came up twice would be written twice.
    std::int64_t open_row = 0;
    for (auto& [pos, cell] : sh.cells_) {
      auto [r, c] = pos;
      if (r != open_row) {
        if (open_row) x += "</row>";
        x += "<row r=\"" + std::to_string(r) + "\">";
        open_row = r;
      }
      // The styles list is shared by all sheets, so equal styles on different sheets get the same
      // index.
      std::size_t style_id = cell.style.is_default() ? 0 : xlsx_intern(styles, cell.style);
      std::string ref = column_letter(c) + std::to_string(r);
      std::string attrs = " r=\"" + ref + "\"";
      if (style_id) attrs += " s=\"" + std::to_string(style_id) + "\"";
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // A blank cell is still written, since it may carry a style.
            if constexpr (std::is_same_v<V, std::monostate>) {
              x += "<c" + attrs + "/>";
            } else if constexpr (std::is_same_v<V, std::string>) {
              // The size before insertion is the index a new string will get. For a known string
              // the stored index is kept and nothing is added to shared.
              auto [it, fresh] = shared_index.try_emplace(v, shared.size());
              if (fresh) shared.push_back(v);
              ++shared_refs;
              x += "<c" + attrs + " t=\"s\"><v>" + std::to_string(it->second) + "</v></c>";
            } else if constexpr (std::is_same_v<V, double>) {
              x += "<c" + attrs + "><v>" + xlsx_detail::number_xml(v) + "</v></c>";
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              x += "<c" + attrs + "><v>" + std::to_string(v) + "</v></c>";
            } else if constexpr (std::is_same_v<V, bool>) {
              x += "<c" + attrs + " t=\"b\"><v>" + std::string(v ? "1" : "0") + "</v></c>";
            } else {
              // One formula on one sheet is enough to request recalculation for the whole
              // workbook.
              has_formula = true;
              x += "<c" + attrs + "><f>" + xml_text(v.text) + "</f></c>";
            }
          },
          cell.value);
    }
    if (open_row) x += "</row>";
    x += "</sheetData>";
    if (!sh.filter_.empty()) {
      x += "<autoFilter ref=\"" + xml_text(sh.filter_) + "\"/>";
      // Besides the autoFilter element, spreadsheet programs keep the filter range in this hidden
      // name. localSheetId is the zero-based sheet position, unlike sheetId, which starts at 1
      // below.
      defined_names += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"" + std::to_string(si) +
                       "\" hidden=\"1\">" + xml_text(xlsx_quoted_sheet(sh.name()) + "!" + xlsx_absolute_range(sh.filter_)) +
                       "</definedName>";
    }
    x += "<pageMargins left=\"0.75\" right=\"0.75\" top=\"1\" bottom=\"1\" header=\"0.5\" footer=\"0.5\"/></worksheet>";
    sheet_xml.push_back(std::move(x));
  }

  // Styles: every distinct cell style is one cellXfs entry.
  std::string xfs;
  // Entries are written in list order, because the s attributes already in the sheet XML are
  // positions in this list.
  for (auto& s : styles) {
    std::size_t font_id = s.font == CellFont{} ? 0 : xlsx_intern(fonts, s.font);
    std::size_t fill_id = s.fill.empty() ? 0 : xlsx_intern(fills, s.fill);
    // Style and colour together identify a border, so thin red and thin blue are two entries. A
    // colour without a style is ignored.
    std::size_t border_id = s.border.empty() ? 0 : xlsx_intern(borders, std::make_pair(s.border, s.border_color));
    xfs += xlsx_detail::xf_xml(s, font_id, fill_id, border_id);
  }
  // The font, fill and border counts are known once the loop above has gone through all styles, so
  // this text is put together after it.
  std::string st = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<styleSheet xmlns=\"" +
                   std::string(xlsx_detail::kSheetMain) + "\">";
  st += "<fonts count=\"" + std::to_string(fonts.size()) + "\">";
  for (auto& f : fonts) st += xlsx_detail::font_xml(f);
  st += "</fonts><fills count=\"" + std::to_string(fills.size()) + "\">";
  // The placeholder at index 1 would otherwise be written as a solid fill with "gray125" as its
  // colour.
  for (std::size_t i = 0; i < fills.size(); ++i)
    st += i == 1 ? "<fill><patternFill patternType=\"gray125\"/></fill>" : xlsx_detail::fill_xml(fills[i]);
  st += "</fills><borders count=\"" + std::to_string(borders.size()) + "\">";
  for (auto& b : borders) st += xlsx_detail::border_xml(b.first, b.second);
  st += "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>";
  st += "<cellXfs count=\"" + std::to_string(styles.size()) + "\">" + xfs + "</cellXfs>";
  st += "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";

  std::string wb = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"" +
                   std::string(xlsx_detail::kSheetMain) +
                   "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                   "<workbookPr/><bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>";
  // The number i + 1 links three places: the rId here, the same id in the workbook relationships
  // and the sheet file name. They have to be changed together.
  for (std::size_t i = 0; i < sheets_.size(); ++i)
    wb += "<sheet name=\"" + xml_text(sheets_[i]->name()) + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" +
          std::to_string(i + 1) + "\"/>";
  wb += "</sheets>";
  // Left out when there is no filter, as the element may not be empty. Its place between sheets
  // and calcPr is fixed by the schema.
  if (!defined_names.empty()) wb += "<definedNames>" + defined_names + "</definedNames>";
  // Formulas are stored without results; programs compute them when opening.
  wb += has_formula ? "<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>" : "<calcPr calcId=\"191029\"/>";
  wb += "</workbook>";

  const std::string sml = "application/vnd.openxmlformats-officedocument.spreadsheetml.";
  std::vector<std::pair<std::string, std::string>> overrides = {{"xl/workbook.xml", sml + "sheet.main+xml"}};
  for (std::size_t i = 0; i < sheets_.size(); ++i)
    overrides.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sml + "worksheet+xml");
  overrides.emplace_back("xl/styles.xml", sml + "styles+xml");
  // Without any text there is no string table. The content type here, the relationship and the
  // part itself depend on the same test, so that none refers to something absent.
  if (!shared.empty()) overrides.emplace_back("xl/sharedStrings.xml", sml + "sharedStrings+xml");
  overrides.emplace_back("docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  overrides.emplace_back("docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  pkg.put("[Content_Types].xml",
          content_types_xml({{"rels", "application/vnd.openxmlformats-package.relationships+xml"},
                             {"xml", "application/xml"}},
                            overrides));
  pkg.put("_rels/.rels", relationships_xml({{"rId1", kRelOfficeDocument, "xl/workbook.xml"},
                                            {"rId2", kRelCoreProperties, "docProps/core.xml"},
                                            {"rId3", kRelExtendedProperties, "docProps/app.xml"}}));
  pkg.put("docProps/core.xml", core_properties_xml(title_, "", utc_timestamp()));
  pkg.put("docProps/app.xml", app_properties_xml());
  pkg.put("xl/workbook.xml", std::move(wb));
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Targets are relative to the xl folder, while the content types above use full part names.
  std::vector<Relationship> rels;
  for (std::size_t i = 0; i < sheets_.size(); ++i)
    rels.push_back({"rId" + std::to_string(i + 1), rel + "worksheet", "worksheets/sheet" + std::to_string(i + 1) + ".xml"});
  // Sheets take rId1 up to their count, and the ids continue from there: with 3 sheets, styles get
  // rId4 and shared strings rId5.
  std::size_t next = sheets_.size() + 1;
  rels.push_back({"rId" + std::to_string(next++), kRelStyles, "styles.xml"});
  if (!shared.empty()) rels.push_back({"rId" + std::to_string(next++), rel + "sharedStrings", "sharedStrings.xml"});
  pkg.put("xl/_rels/workbook.xml.rels", relationships_xml(rels));
  for (std::size_t i = 0; i < sheet_xml.size(); ++i)
    pkg.put("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", std::move(sheet_xml[i]));
  pkg.put("xl/styles.xml", std::move(st));
  if (!shared.empty()) {
    std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"" +
                      std::string(xlsx_detail::kSheetMain) + "\" count=\"" + std::to_string(shared_refs) +
                      "\" uniqueCount=\"" + std::to_string(shared.size()) + "\">";
    // The position of each entry is the index stored in the cells, so the order must stay as
    // collected. The space attribute keeps leading and trailing blanks.
    for (auto& s : shared) sst += "<si><t xml:space=\"preserve\">" + xml_text(s) + "</t></si>";
    sst += "</sst>";
    pkg.put("xl/sharedStrings.xml", std::move(sst));
  }
  return pkg;
}

}  // namespace corvane::platform::ooxml
