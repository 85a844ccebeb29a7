#pragma once
// The body font of made PDFs. Hosts differ in which CJK fonts they carry, so
// every document looks for known font files (and fonts in the user's font
// folders), registers the ones that exist with the process's font
// configuration, and takes the first in a fixed preference order.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::tools {

struct PdfFontCandidate {
  std::string path;
  std::string name;  // our name for it, the key of the preference order
  int face = 0;      // face index inside a collection (.ttc)
};

// The known font files of this platform, in registration order.
std::vector<PdfFontCandidate> pdf_known_font_files();

// Fonts below `dirs` (sub-folders included) whose file names suggest CJK
// coverage. Folders that do not exist are skipped.
std::vector<PdfFontCandidate> pdf_search_font_dirs(const std::vector<std::filesystem::path>& dirs);

// The extra folders searched on this platform ("~" expanded).
std::vector<std::filesystem::path> pdf_font_search_dirs();

// File name without extension, blanks and "-" ("Noto Sans-CJK.ttc" -> "NotoSansCJK").
std::string pdf_font_name_from_file(const std::string& file_name);

// First of `registered` in the preference order; "" when none is preferred.
std::string pdf_choose_body_font(const std::vector<std::string>& registered);

struct PdfBodyFont {
  std::string name;    // preferred name, or "Helvetica"
  std::string family;  // family the text layout asks for
  std::vector<std::string> registered;  // names registered by this call, in order
};

// Registers every candidate that exists (known files, then the search) and
// picks the body font. Never throws; failures are logged.
PdfBodyFont pdf_find_body_font();
// The same over an explicit candidate list (tests).
PdfBodyFont pdf_find_body_font(const std::vector<PdfFontCandidate>& candidates);

}  // namespace corvane::tools
