#pragma once
// A Word document built from a small embedded template: the styles "Normal",
// "Heading 1" to "Heading 3", "List Bullet", "List Number" (with their
// numbering) and the table style "Light Grid Accent 1". Paragraphs, tables,
// pictures and page breaks are appended in order; save() writes a package that
// Word, LibreOffice and python-docx open.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ooxml/package.hpp"

namespace corvane::platform::ooxml {

struct ParagraphFormat {
  std::int64_t first_line_indent_twips = 0;  // 0: none
  double line_spacing = 0;                    // multiple of single spacing; 0: the style's
};

class DocxWriter {
 public:
  DocxWriter();
  ~DocxWriter();
  DocxWriter(DocxWriter&&) noexcept;
  DocxWriter& operator=(DocxWriter&&) noexcept;

  void set_title(std::string title);
  void set_author(std::string author);

  // Whether the template defines a style of that name.
  bool has_style(const std::string& name) const;
  // Latin font (ASCII and high-ANSI slots), size and colour ("RRGGBB", empty:
  // unchanged) of a paragraph style; throws OoxmlError for an unknown style.
  void set_style_font(const std::string& name, const std::string& font, double size_pt,
                      const std::string& color = {});

  // A paragraph in the named style (empty: the default). "\n" becomes a line
  // break and "\t" a tab. Throws OoxmlError for an unknown style.
  void add_paragraph(const std::string& text, const std::string& style = {}, const ParagraphFormat& format = {});
  // Header row in bold, then the rows (already cut to the header count),
  // in a centred table of the named table style.
  void add_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                 const std::string& style);
  // A picture in a paragraph of its own, `width_emu` wide and as high as its
  // proportions give. Throws OoxmlError for data that is no supported picture.
  void add_picture(const std::string& image_bytes, std::int64_t width_emu);
  void add_page_break();

  Package build() const;
  void save(const std::filesystem::path& path) const { build().save(path); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline constexpr std::int64_t kEmuPerInch = 914400;

}  // namespace corvane::platform::ooxml
