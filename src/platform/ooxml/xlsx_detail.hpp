#pragma once
// XML pieces shared by the spreadsheet writer and editor.

#include <string>

#include "platform/ooxml/xlsx.hpp"

namespace corvane::platform::ooxml::xlsx_detail {

std::string font_xml(const CellFont& font);
std::string fill_xml(const std::string& solid_color);
std::string border_xml(const std::string& style, const std::string& color);
// <xf .../> pointing at the given font, fill and border entries.
std::string xf_xml(const CellStyle& style, std::size_t font_id, std::size_t fill_id, std::size_t border_id);
// Number as a spreadsheet stores it (shortest round trip, no exponent surprises).
std::string number_xml(double value);
// Sheet names the format forbids.
void check_sheet_name(const std::string& name);

inline constexpr const char* kSheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

}  // namespace corvane::platform::ooxml::xlsx_detail
