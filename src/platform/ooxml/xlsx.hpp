#pragma once
// Spreadsheet (XLSX) writing and in-place editing. The writer builds a new
// workbook (shared strings, styles, column widths, frozen panes, filters,
// formulas); the editor opens an existing workbook, changes cells of one
// worksheet and saves the package with every part it did not touch (charts,
// pictures, other sheets) kept byte for byte.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ooxml/package.hpp"

namespace corvane::platform::ooxml {

struct CellFont {
  std::string name;  // empty: the workbook's default font
  double size = 0;   // points; 0: default
  bool bold = false;
  std::string color;  // "RRGGBB"; empty: automatic
  bool operator==(const CellFont&) const = default;
};

struct CellStyle {
  CellFont font;
  std::string fill;        // solid fill colour "RRGGBB"; empty: none
  std::string horizontal;  // "center", ...; empty: general
  std::string vertical;
  bool wrap = false;
  std::string border;        // "thin", ...; empty: none (all four sides alike)
  std::string border_color;  // "RRGGBB"
  bool operator==(const CellStyle&) const = default;
  bool is_default() const { return *this == CellStyle{}; }
};

struct Formula {
  std::string text;  // without the leading "="
};

// Empty cell, text, number, boolean or formula.
using CellValue = std::variant<std::monostate, std::string, double, std::int64_t, bool, Formula>;

// "AB12" -> (column 28, row 12), 1-based; throws OoxmlError for anything that
// is no single cell reference inside the sheet grid. "$" markers are allowed.
std::pair<std::int64_t, std::int64_t> parse_cell_reference(const std::string& ref);
// 1 -> "A", 28 -> "AB".
std::string column_letter(std::int64_t column);

class XlsxSheet {
 public:
  struct Cell {
    CellValue value;
    CellStyle style;
  };

  const std::string& name() const { return name_; }
  void set(std::int64_t row, std::int64_t column, CellValue value, const CellStyle& style);
  // Style of a cell (default when it has none).
  CellStyle style_at(std::int64_t row, std::int64_t column) const;
  void set_style(std::int64_t row, std::int64_t column, const CellStyle& style);
  void set_value(std::int64_t row, std::int64_t column, CellValue value);
  void set_column_width(std::int64_t column, double width) { widths_[column] = width; }
  // Top-left cell of the scrolling area ("A2" freezes row 1); "A1" or empty: none.
  void freeze_panes(const std::string& cell);
  // Filter on a range such as "A1:C10".
  void set_auto_filter(const std::string& range);

 private:
  friend class XlsxWriter;
  explicit XlsxSheet(std::string name) : name_(std::move(name)) {}
  std::string name_;
  std::map<std::pair<std::int64_t, std::int64_t>, Cell> cells_;  // (row, column)
  std::map<std::int64_t, double> widths_;
  std::pair<std::int64_t, std::int64_t> freeze_{0, 0};  // (column, row) of the top-left cell
  std::string filter_;
};

class XlsxWriter {
 public:
  XlsxWriter();
  ~XlsxWriter();

  // A new sheet named by `name` (cut to 31 characters; a clash gets a number).
  // Throws OoxmlError for a name the format forbids.
  XlsxSheet& add_sheet(const std::string& name);
  std::size_t sheet_count() const { return sheets_.size(); }
  void set_title(std::string title) { title_ = std::move(title); }

  Package build() const;
  void save(const std::filesystem::path& path) const { build().save(path); }

 private:
  std::vector<std::unique_ptr<XlsxSheet>> sheets_;
  std::string title_;
};

class XlsxEditor {
 public:
  // Throws OoxmlError when the file is no workbook.
  explicit XlsxEditor(const std::filesystem::path& path);
  ~XlsxEditor();

  // Worksheet names in workbook order (chart sheets excluded).
  std::vector<std::string> sheet_names() const;
  // Selects a worksheet by index in sheet_names(); throws when out of range.
  void select_sheet(std::size_t index);
  // Last used row / column of the selected sheet; an empty sheet counts as 1.
  std::int64_t max_row() const;
  std::int64_t max_column() const;
  // Sets a cell of the selected sheet. With a style the cell gets that style;
  // without one an existing cell keeps its style and a new cell has none.
  void set_cell(std::int64_t row, std::int64_t column, const CellValue& value,
                const std::optional<CellStyle>& style = std::nullopt);
  // Writes the edited package over `path` atomically.
  void save(const std::filesystem::path& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::ooxml
