// The editor works on the parsed XML of the workbook, the selected sheet and
// the styles; only those parts are written back, every other part of the
// package is saved as it was read.

#include <pugixml.hpp>

#include <algorithm>
#include <sstream>
#include <string_view>

#include "platform/ooxml/xlsx.hpp"
#include "platform/ooxml/xlsx_detail.hpp"

namespace corvane::platform::ooxml {
namespace {

// Local part of a name, so that "x:row" and "row" compare equal. The view points into the node's
// own name and must not outlive it.
std::string_view xe_local(const char* name) {
  std::string_view s = name;
  auto p = s.find(':');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// The colon is part of the result: "x:sheetData" gives "x:", and an unprefixed name gives "".
// Callers can therefore put it in front of a new element name without a test.
std::string xe_prefix(const pugi::xml_node& n) {
  std::string_view s = n.name();
  auto p = s.find(':');
  return p == std::string_view::npos ? std::string() : std::string(s.substr(0, p + 1));
}

// Direct children only, first match wins. The empty node returned otherwise tests false and reads
// as having no children or attributes.
pugi::xml_node xe_child(const pugi::xml_node& n, std::string_view name) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && xe_local(c.name()) == name) return c;
  return {};
}

// Attribute by local name in a namespace (r:id), whatever its prefix.
pugi::xml_attribute xe_ns_attr(const pugi::xml_node& n, std::string_view name) {
  // An attribute without a prefix is passed over, so a plain id is not mistaken for r:id.
  for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view full = a.name();
    auto p = full.find(':');
    if (p != std::string_view::npos && full.substr(p + 1) == name) return a;
  }
  return {};
}

void xe_load(pugi::xml_document& doc, const std::string& data, const std::string& part) {
  // The declaration is kept so that xe_save can write it back. Whitespace is kept where it is the
  // sole content of an element, as in a text of one blank, while indentation between elements is
  // dropped.
  auto res = doc.load_buffer(data.data(), data.size(),
                             pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single);
  if (!res) throw OoxmlError("damaged XML in " + part + ": " + res.description());
}

std::string xe_save(const pugi::xml_document& doc) {
  std::ostringstream out;
  // Raw format adds no indentation that could end up as cell text. pugixml's own default
  // declaration is turned off because the lines below add a fuller one when the document has none.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  std::string s = out.str();
  if (!doc.first_child() || doc.first_child().type() != pugi::node_declaration)
    s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + s;
  return s;
}

std::string xe_dir(const std::string& part) {
  auto p = part.rfind('/');
  return p == std::string::npos ? std::string() : part.substr(0, p + 1);
}

// Relationships of a part sit in a _rels folder beside it: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels".
std::string xe_rels_of(const std::string& part) {
  auto p = part.rfind('/');
  if (p == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, p + 1) + "_rels/" + part.substr(p + 1) + ".rels";
}

// Turns a relationship target into a package part name, which has no leading slash. With base
// "xl/", "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml" and "../docProps/a.xml" gives
// "docProps/a.xml". A ".." above the root is ignored.
std::string xe_resolve(const std::string& base_dir, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::vector<std::string> parts;
  std::string all = base_dir + target;
  std::size_t start = 0;
  // The last segment ends at all.size(), which sets start one past it and ends the loop.
  while (start <= all.size()) {
    auto e = all.find('/', start);
    if (e == std::string::npos) e = all.size();
    std::string seg = all.substr(start, e - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = e + 1;
  }
  std::string out;
  for (auto& s : parts) out += (out.empty() ? "" : "/") + s;
  return out;
}

// Parses an XML fragment (one element) and appends it to `parent`, giving
// every element the parent's namespace prefix.
pugi::xml_node xe_append_fragment(pugi::xml_node parent, const std::string& fragment) {
  pugi::xml_document frag;
  frag.load_string(fragment.c_str());
  std::string prefix = xe_prefix(parent);
  // The copy is deep and belongs to the parent's document, so it stays valid after frag is
  // destroyed.
  auto copy = parent.append_copy(frag.document_element());
  if (!prefix.empty()) {
    // The fragments are built without prefixes. In a document that binds the namespace to "x:", an
    // unprefixed <font> would fall outside it, so the whole copied subtree is renamed. Attributes
    // stay as they are.
    std::vector<pugi::xml_node> stack = {copy};
    while (!stack.empty()) {
      auto n = stack.back();
      stack.pop_back();
      n.set_name((prefix + n.name()).c_str());
      for (auto c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) stack.push_back(c);
    }
  }
  return copy;
}

}  // namespace

// Working state of one open workbook. The package holds the stored parts, while the XML trees hold
// edits until save serialises them back into it. The workbook tree is loaded by the constructor,
// the sheet tree by select_sheet, and the styles tree by the first cell that needs a style entry.
struct XlsxEditor::Impl {
  Package pkg;
  std::string workbook_part;
  pugi::xml_document workbook;
  struct SheetRef {
    std::string name;
    std::string part;
  };
  // Worksheets in workbook order. A position in this list is the index that select_sheet takes,
  // and chart sheets are not counted.
  std::vector<SheetRef> sheets;
  std::size_t selected = 0;
  pugi::xml_document sheet;
  bool sheet_loaded = false;
  pugi::xml_document styles;
  // Stays empty until load_styles has found or chosen the part name.
  std::string styles_part;
  bool styles_loaded = false;
  // Tells save to write the styles part. It is set by a new styles part and by every appended
  // entry, and save does not clear it.
  bool styles_changed = false;
  // Covers formulas written to whichever sheet was selected, since recalculation is a setting of
  // the whole workbook.
  bool wrote_formula = false;

  // Looked up afresh on each call, because select_sheet replaces the tree and old node handles
  // would dangle.
  pugi::xml_node sheet_data() {
    auto root = sheet.document_element();
    auto data = xe_child(root, "sheetData");
    if (!data) throw OoxmlError("worksheet has no cell data");
    return data;
  }

  std::string prefix() { return xe_prefix(sheet.document_element()); }

  // Runs its work once, on the first request for a style, so a workbook edited without new styles
  // keeps its styles part untouched.
  void load_styles() {
    if (styles_loaded) return;
    styles_loaded = true;
    // Styles part from the workbook's relationships; a workbook without one gets a new part.
    std::string rels_name = xe_rels_of(workbook_part);
    pugi::xml_document rels;
    if (auto* data = pkg.find(rels_name)) {
      xe_load(rels, *data, rels_name);
      // The type is matched by its ending because the strict and transitional forms of the format
      // use different leading URIs for the same relationship.
      for (auto r = rels.document_element().first_child(); r; r = r.next_sibling())
        if (std::string_view(r.attribute("Type").value()).ends_with("/styles"))
          styles_part = xe_resolve(xe_dir(workbook_part), r.attribute("Target").value());
    }
    if (!styles_part.empty() && pkg.has(styles_part)) {
      xe_load(styles, pkg.get(styles_part), styles_part);
      return;
    }
    // Reached when no relationship names a styles part or the named part is absent from the
    // package.
    styles_part = xe_dir(workbook_part) + "styles.xml";
    // The minimum that append_entry and style_index rely on: each list exists, and its entry 0 is
    // the default. The format reserves the first two fills, none and gray125, so the first fill
    // added later gets index 2.
    std::string fresh = "<styleSheet xmlns=\"" + std::string(xlsx_detail::kSheetMain) +
                        "\"><fonts count=\"1\">" + xlsx_detail::font_xml({}) +
                        "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill>"
                        "<patternFill patternType=\"gray125\"/></fill></fills><borders count=\"1\">" +
                        xlsx_detail::border_xml("", "") +
                        "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
                        "borderId=\"0\"/></cellStyleXfs><cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" "
                        "fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs></styleSheet>";
    styles.load_string(fresh.c_str());
    // Register the new part so programs find it.
    if (!pkg.has(rels_name)) throw OoxmlError("workbook relationships missing");
    // A new part needs both a relationship from the workbook and a content type. The target is
    // relative to the workbook's folder, while the override below takes the full name with a
    // leading slash.
    auto rroot = rels.document_element();
    auto r = rroot.append_child("Relationship");
    r.append_attribute("Id") = "rIdCorvaneStyles";
    r.append_attribute("Type") = kRelStyles;
    r.append_attribute("Target") = "styles.xml";
    pkg.put(rels_name, xe_save(rels));
    pugi::xml_document ct;
    xe_load(ct, pkg.get("[Content_Types].xml"), "[Content_Types].xml");
    auto o = ct.document_element().append_child("Override");
    o.append_attribute("PartName") = ("/" + styles_part).c_str();
    o.append_attribute("ContentType") = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
    pkg.put("[Content_Types].xml", xe_save(ct));
    // The relationship and content type already name the part, so save has to write it even if no
    // entry is added.
    styles_changed = true;
  }

  // Appends an entry to a counted list (<fonts count>, ...) and returns its index.
  std::size_t append_entry(const char* list_name, const std::string& fragment) {
    auto root = styles.document_element();
    auto list = xe_child(root, list_name);
    if (!list) throw OoxmlError(std::string("styles have no ") + list_name);
    // Elements are counted rather than trusting the count attribute. The number before appending
    // is also the new zero-based index: a list of 3 fonts returns 3 and its count becomes 4.
    std::size_t n = 0;
    for (auto c = list.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) ++n;
    xe_append_fragment(list, fragment);
    // A list without the attribute is left without it.
    if (auto count = list.attribute("count")) count.set_value(static_cast<unsigned long long>(n + 1));
    styles_changed = true;
    return n;
  }

  // Appends the pieces first, since the cellXfs entry has to name their indexes, and returns the
  // value for a cell's s attribute. Parts left at their default point at entry 0. Existing entries
  // are never changed or moved, so cells that already refer to them keep their look; an equal
  // style passed twice gets two entries.
  std::size_t style_index(const CellStyle& s) {
    load_styles();
    std::size_t font = s.font == CellFont{} ? 0 : append_entry("fonts", xlsx_detail::font_xml(s.font));
    std::size_t fill = s.fill.empty() ? 0 : append_entry("fills", xlsx_detail::fill_xml(s.fill));
    std::size_t border = s.border.empty() ? 0 : append_entry("borders", xlsx_detail::border_xml(s.border, s.border_color));
    return append_entry("cellXfs", xlsx_detail::xf_xml(s, font, fill, border));
  }
};

// Follows the package's links: root relationships name the workbook, the workbook lists sheets by
// relationship id, and its own relationships turn each id into a part name. Damaged XML or a
// workbook without worksheets ends in an OoxmlError. The first worksheet is selected at the end,
// once the list is filled.
XlsxEditor::XlsxEditor(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.pkg = Package::open(path);
  pugi::xml_document root_rels;
  xe_load(root_rels, m.pkg.get("_rels/.rels"), "_rels/.rels");
  for (auto r = root_rels.document_element().first_child(); r; r = r.next_sibling())
    if (std::string_view(r.attribute("Type").value()).ends_with("/officeDocument"))
      m.workbook_part = xe_resolve("", r.attribute("Target").value());
  // Usual location, tried when the root relationships do not name a workbook.
  if (m.workbook_part.empty()) m.workbook_part = "xl/workbook.xml";
  xe_load(m.workbook, m.pkg.get(m.workbook_part), m.workbook_part);
  pugi::xml_document rels;
  std::string rels_name = xe_rels_of(m.workbook_part);
  xe_load(rels, m.pkg.get(rels_name), rels_name);
  auto sheets = xe_child(m.workbook.document_element(), "sheets");
  for (auto s = sheets.first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || xe_local(s.name()) != "sheet") continue;
    // The sheet element carries no file name, just the id of a relationship, so the inner loop
    // looks up the entry with that id.
    std::string id = xe_ns_attr(s, "id").value();
    for (auto r = rels.document_element().first_child(); r; r = r.next_sibling()) {
      if (id != r.attribute("Id").value()) continue;
      // The id matched but leads to something other than a worksheet, such as a chart sheet, so
      // the entry is left out.
      if (!std::string_view(r.attribute("Type").value()).ends_with("/worksheet")) break;
      m.sheets.push_back({s.attribute("name").value(), xe_resolve(xe_dir(m.workbook_part), r.attribute("Target").value())});
      break;
    }
  }
  if (m.sheets.empty()) throw OoxmlError("the workbook has no worksheet");
  select_sheet(0);
}

XlsxEditor::~XlsxEditor() = default;

std::vector<std::string> XlsxEditor::sheet_names() const {
  std::vector<std::string> out;
  for (auto& s : impl_->sheets) out.push_back(s.name);
  return out;
}

// Replaces the sheet tree that max_row, max_column, set_cell and save work on. The index is
// checked before anything is changed.
void XlsxEditor::select_sheet(std::size_t index) {
  Impl& m = *impl_;
  if (index >= m.sheets.size()) throw OoxmlError("no worksheet at that position");
  m.selected = index;
  m.sheet.reset();
  xe_load(m.sheet, m.pkg.get(m.sheets[index].part), m.sheets[index].part);
  // Called for its check: a sheet without sheetData is refused here and not at the first edit.
  m.sheet_data();
  m.sheet_loaded = true;
}

// Highest row that holds at least one cell element, even a blank one that carries just a style.
// Rows with no cells do not count, and an empty sheet gives 1.
std::int64_t XlsxEditor::max_row() const {
  std::int64_t best = 0, row_no = 0;
  auto data = impl_->sheet_data();
  for (auto r = data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || xe_local(r.name()) != "row") continue;
    // The row number is optional in the format. A row without one follows its predecessor, so
    // after row 3 it is row 4.
    row_no = r.attribute("r") ? r.attribute("r").as_llong(row_no + 1) : row_no + 1;
    for (auto c = r.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element && xe_local(c.name()) == "c") {
        best = std::max(best, row_no);
        break;
      }
  }
  return std::max<std::int64_t>(best, 1);
}

// Scans every row, since the widest one can be anywhere. As with rows, an empty sheet gives 1.
std::int64_t XlsxEditor::max_column() const {
  std::int64_t best = 0;
  auto data = impl_->sheet_data();
  for (auto r = data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || xe_local(r.name()) != "row") continue;
    std::int64_t col = 0;
    for (auto c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || xe_local(c.name()) != "c") continue;
      auto ref = c.attribute("r");
      // A cell without a reference sits right after the one before it: following B2 it is column
      // 3. The count starts again in each row.
      col = ref ? parse_cell_reference(ref.value()).first : col + 1;
      best = std::max(best, col);
    }
  }
  return std::max<std::int64_t>(best, 1);
}

// Finds or creates the row, then the cell, clears the old content, applies the style and writes
// the value. Without a style the cell keeps the one it has; a given style replaces it as a whole
// and is not merged.
void XlsxEditor::set_cell(std::int64_t row, std::int64_t column, const CellValue& value,
                          const std::optional<CellStyle>& style) {
  Impl& m = *impl_;
  if (row < 1 || row > 1048576 || column < 1 || column > 16384) throw OoxmlError("cell outside the sheet grid");
  // New elements must carry the same prefix as the sheet's root to belong to its namespace.
  std::string p = m.prefix();
  auto data = m.sheet_data();
  // Find or insert the row, keeping rows in ascending order.
  pugi::xml_node row_node;
  std::int64_t row_no = 0;
  for (auto r = data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || xe_local(r.name()) != "row") continue;
    row_no = r.attribute("r") ? r.attribute("r").as_llong(row_no + 1) : row_no + 1;
    // Writing the counted number down means the row no longer depends on its neighbours for its
    // position.
    if (!r.attribute("r")) r.append_attribute("r") = static_cast<long long>(row_no);
    if (row_no == row) {
      row_node = r;
      break;
    }
    // The first higher row marks the place: with rows 1 and 5 present, row 3 goes in before 5.
    if (row_no > row) {
      row_node = data.insert_child_before((p + "row").c_str(), r);
      row_node.append_attribute("r") = static_cast<long long>(row);
      break;
    }
  }
  // No row has this number or a higher one, or there are no rows at all, so the end is the right
  // place.
  if (!row_node) {
    row_node = data.append_child((p + "row").c_str());
    row_node.append_attribute("r") = static_cast<long long>(row);
  }
  row_node.remove_attribute("spans");  // a layout hint that may no longer hold
  // Find or insert the cell, keeping cells in column order.
  std::string ref = column_letter(column) + std::to_string(row);
  pugi::xml_node cell;
  std::int64_t col = 0;
  for (auto c = row_node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || xe_local(c.name()) != "c") continue;
    col = c.attribute("r") ? parse_cell_reference(c.attribute("r").value()).first : col + 1;
    // Same as for rows: a cell placed by counting gets its reference written out.
    if (!c.attribute("r")) c.append_attribute("r") = (column_letter(col) + std::to_string(row)).c_str();
    if (col == column) {
      cell = c;
      break;
    }
    // With A2 and D2 present, B2 is inserted before D2. If no later column turns up, the cell is
    // appended after the loop.
    if (col > column) {
      cell = row_node.insert_child_before((p + "c").c_str(), c);
      cell.append_attribute("r") = ref.c_str();
      break;
    }
  }
  if (!cell) {
    cell = row_node.append_child((p + "c").c_str());
    cell.append_attribute("r") = ref.c_str();
  }
  // Replace the content, keep the style unless a new one is given.
  while (auto c = cell.first_child()) cell.remove_child(c);
  // The old type must go with the old content. If t="s" stayed, a new number 5 would be read as
  // the shared string at index 5. The other two attributes refer to metadata of the old content.
  cell.remove_attribute("t");
  cell.remove_attribute("cm");
  cell.remove_attribute("vm");
  if (style) {
    // A default style maps to entry 0 without loading or extending the styles.
    std::size_t idx = style->is_default() ? 0 : m.style_index(*style);
    auto s = cell.attribute("s");
    if (!s) s = cell.append_attribute("s");
    s.set_value(static_cast<unsigned long long>(idx));
  }
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // A blank value adds nothing, so the cell element stays with its reference and style.
        if constexpr (std::is_same_v<V, std::monostate>) {
        } else if constexpr (std::is_same_v<V, std::string>) {
          // The text is stored in the cell itself, so the shared string table needs no change.
          cell.append_attribute("t") = "inlineStr";
          auto is = cell.append_child((p + "is").c_str());
          auto t = is.append_child((p + "t").c_str());
          // Without this, programs may drop leading and trailing blanks.
          t.append_attribute("xml:space") = "preserve";
          t.text().set(xml_clean(v).c_str());
        } else if constexpr (std::is_same_v<V, double>) {
          cell.append_child((p + "v").c_str()).text().set(xlsx_detail::number_xml(v).c_str());
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          // Written digit by digit from the integer. Going through double would round values
          // beyond 2^53, such as 9007199254740993.
          cell.append_child((p + "v").c_str()).text().set(std::to_string(v).c_str());
        } else if constexpr (std::is_same_v<V, bool>) {
          cell.append_attribute("t") = "b";
          cell.append_child((p + "v").c_str()).text().set(v ? "1" : "0");
        } else {
          // The formula is stored without a result, so save must ask for a recalculation.
          m.wrote_formula = true;
          cell.append_child((p + "f").c_str()).text().set(xml_clean(v.text).c_str());
        }
      },
      value);
}

// Brings the package up to date and writes it to path. Each changed tree has to be put back into
// the package before the final pkg.save. The calculation chain is dropped on every save, whether
// or not a formula was touched.
void XlsxEditor::save(const std::filesystem::path& path) {
  Impl& m = *impl_;
  // Keep the stored used range in step with the cells.
  if (auto dim = xe_child(m.sheet.document_element(), "dimension")) {
    // The range starts at A1 whatever the first used cell is: cells reaching column 3 and row 10
    // give "A1:C10". This comes before the sheet is serialised below, so that the new value is
    // included.
    std::string ref_all = "A1:" + column_letter(max_column()) + std::to_string(max_row());
    auto a = dim.attribute("ref");
    if (!a) a = dim.append_attribute("ref");
    a.set_value(ref_all.c_str());
  }
  m.pkg.put(m.sheets[m.selected].part, xe_save(m.sheet));
  if (m.styles_changed) m.pkg.put(m.styles_part, xe_save(m.styles));
  // The calculation chain lists formula cells; a stale one makes programs
  // report a damaged file, and they rebuild it when it is missing.
  std::string rels_name = xe_rels_of(m.workbook_part);
  pugi::xml_document rels;
  xe_load(rels, m.pkg.get(rels_name), rels_name);
  bool rels_changed = false;
  for (auto r = rels.document_element().first_child(); r;) {
    // The next sibling is fetched first, because a removed node can no longer be asked for it.
    auto next = r.next_sibling();
    if (std::string_view(r.attribute("Type").value()).ends_with("/calcChain")) {
      // The part and its relationship go together, since a link to an absent part would itself
      // make the package inconsistent.
      m.pkg.remove(xe_resolve(xe_dir(m.workbook_part), r.attribute("Target").value()));
      rels.document_element().remove_child(r);
      rels_changed = true;
    }
    r = next;
  }
  if (rels_changed) {
    m.pkg.put(rels_name, xe_save(rels));
    // The content type entry of the removed part has to go too.
    pugi::xml_document ct;
    xe_load(ct, m.pkg.get("[Content_Types].xml"), "[Content_Types].xml");
    for (auto o = ct.document_element().first_child(); o;) {
      auto next = o.next_sibling();
      if (std::string_view(o.attribute("ContentType").value()).ends_with("calcChain+xml"))
        ct.document_element().remove_child(o);
      o = next;
    }
    m.pkg.put("[Content_Types].xml", xe_save(ct));
  }
  // The workbook part is rewritten just for this setting. Otherwise it is saved as read.
  if (m.wrote_formula) {
    auto root = m.workbook.document_element();
    auto calc = xe_child(root, "calcPr");
    if (!calc) {
      // calcPr follows definedNames and precedes the optional tail elements.
      pugi::xml_node after;
      // Keeps the last element that belongs before calcPr. With workbookPr, sheets, definedNames
      // and extLst present, that is definedNames, and the new element lands between it and extLst.
      // Element order matters because the schema defines a sequence.
      for (auto c = root.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        auto ln = xe_local(c.name());
        if (ln == "workbookPr" || ln == "fileVersion" || ln == "fileSharing" || ln == "workbookProtection" ||
            ln == "bookViews" || ln == "sheets" || ln == "functionGroups" || ln == "externalReferences" ||
            ln == "definedNames" || ln == "AlternateContent" || ln == "absPath" || ln == "revisionPtr")
          after = c;
      }
      std::string name = xe_prefix(root) + "calcPr";
      calc = after ? root.insert_child_after(name.c_str(), after) : root.prepend_child(name.c_str());
    }
    auto full = calc.attribute("fullCalcOnLoad");
    if (!full) full = calc.append_attribute("fullCalcOnLoad");
    // Also overrides an existing value that had switched this off.
    full.set_value("1");
    m.pkg.put(m.workbook_part, xe_save(m.workbook));
  }
  m.pkg.save(path);
}

}  // namespace corvane::platform::ooxml
