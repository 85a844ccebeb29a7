/*
 * Converts between cell addresses such as "B12" and one-based numbers, and turns style and number
 * values into spreadsheet XML text. The fragment builders keep no state: the caller holds the
 * font, fill and border lists, works out the positions and hands them to xf_xml, which ties them
 * together. Element names come out without a namespace prefix, so a caller working in a prefixed
 * document has to add it. Input that breaks a limit ends in an OoxmlError.
 */
#include <cmath>
#include <cstdio>

#include "platform/json.hpp"
#include "platform/ooxml/xlsx.hpp"
#include "platform/ooxml/xlsx_detail.hpp"
#include "platform/text.hpp"

namespace corvane::platform::ooxml {

// The result is {column, row}, the reverse of the written row-and-column order used elsewhere:
// "$B$12" gives {2, 12}. Lower-case letters are accepted.
std::pair<std::int64_t, std::int64_t> parse_cell_reference(const std::string& ref) {
  std::size_t i = 0;
  std::int64_t col = 0, row = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  std::size_t letters = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    // Stopping at a fourth letter leaves i short of the end, so the final check rejects the text,
    // and col cannot overflow on long input. The digit loop uses the same trick.
    if (++letters > 3) break;
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    ++i;
  }
  if (i < ref.size() && ref[i] == '$') ++i;
  std::size_t digits = 0;
  while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
    if (++digits > 7) break;
    row = row * 10 + (ref[i] - '0');
    ++i;
  }
  if (i != ref.size() || letters == 0 || digits == 0 || col < 1 || col > 16384 || row < 1 || row > 1048576)
    throw OoxmlError("invalid cell reference '" + ref + "'");
  return {col, row};
}

std::string column_letter(std::int64_t column) {
  std::string out;
  while (column > 0) {
    // There is no zero digit, so 1 is subtracted before each division: 28 gives remainder 1 (B),
    // then 1 gives remainder 0 (A), hence "AB". Zero or less yields an empty string.
    auto rem = (column - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    column = (column - 1) / 26;
  }
  return out;
}

namespace xlsx_detail {

std::string font_xml(const CellFont& f) {
  std::string x = "<font>";
  if (f.bold) x += "<b/>";
  x += "<sz val=\"" + number_xml(f.size > 0 ? f.size : 11) + "\"/>";
  if (!f.color.empty()) x += "<color rgb=\"FF" + xml_text(f.color) + "\"/>";
  x += "<name val=\"" + xml_text(f.name.empty() ? std::string("Calibri") : f.name) + "\"/><family val=\"2\"/></font>";
  return x;
}

std::string fill_xml(const std::string& color) {
  if (color.empty()) return "<fill><patternFill patternType=\"none\"/></fill>";
  return "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF" + xml_text(color) +
         "\"/><bgColor indexed=\"64\"/></patternFill></fill>";
}

std::string border_xml(const std::string& style, const std::string& color) {
  if (style.empty()) return "<border><left/><right/><top/><bottom/><diagonal/></border>";
  std::string side = " style=\"" + xml_text(style) + "\">";
  if (!color.empty()) side += "<color rgb=\"FF" + xml_text(color) + "\"/>";
  return "<border><left" + side + "</left><right" + side + "</right><top" + side + "</top><bottom" + side +
         "</bottom><diagonal/></border>";
}

std::string xf_xml(const CellStyle& s, std::size_t font_id, std::size_t fill_id, std::size_t border_id) {
  std::string x = "<xf numFmtId=\"0\" fontId=\"" + std::to_string(font_id) + "\" fillId=\"" + std::to_string(fill_id) +
                  "\" borderId=\"" + std::to_string(border_id) + "\" xfId=\"0\"";
  // Index 0 is the default entry of each list, so the apply flags are written just for other
  // entries.
  if (font_id) x += " applyFont=\"1\"";
  if (fill_id) x += " applyFill=\"1\"";
  if (border_id) x += " applyBorder=\"1\"";
  bool align = !s.horizontal.empty() || !s.vertical.empty() || s.wrap;
  if (!align) return x + "/>";
  x += " applyAlignment=\"1\"><alignment";
  if (!s.horizontal.empty()) x += " horizontal=\"" + xml_text(s.horizontal) + "\"";
  if (!s.vertical.empty()) x += " vertical=\"" + xml_text(s.vertical) + "\"";
  if (s.wrap) x += " wrapText=\"1\"";
  x += "/></xf>";
  return x;
}

std::string number_xml(double value) {
  if (!std::isfinite(value)) throw OoxmlError("a cell cannot hold an infinite or undefined number");
  // Whole numbers below 1e15 are printed as plain digits, so 3.0 becomes "3". Larger or fractional
  // ones go through float_repr.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f", value);
    return b;
  }
  std::string s = platform::json::float_repr(value);
  return s;
}

void check_sheet_name(const std::string& name) {
  if (name.empty()) throw OoxmlError("a worksheet name cannot be empty");
  if (name.find_first_of(":\\/?*[]") != std::string::npos)
    throw OoxmlError("invalid character in worksheet name '" + name + "' (not allowed: : \\ / ? * [ ])");
  if (name.front() == '\'' || name.back() == '\'')
    throw OoxmlError("a worksheet name cannot begin or end with an apostrophe");
  if (text::length(name) > 31) throw OoxmlError("worksheet name longer than 31 characters");
}

}  // namespace xlsx_detail
}  // namespace corvane::platform::ooxml
