#pragma once
// A presentation built from plain shapes on blank slides: filled rectangles,
// text boxes, pictures and tables, each placed in EMU. The embedded master,
// layout and theme carry no placeholders, so what a slide shows is exactly
// what was added to it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ooxml/package.hpp"

namespace corvane::platform::ooxml {

struct EmuBox {
  std::int64_t x = 0, y = 0, cx = 0, cy = 0;
};

struct TextRunStyle {
  double size_pt = 18;
  bool bold = false;
  std::string color;  // "RRGGBB"
  std::string font;   // latin and east-Asian typeface; empty: theme font
};

struct TextBoxSpec {
  EmuBox box;
  std::string text;   // one paragraph; "\n" becomes a line break
  TextRunStyle style;
  std::string align = "l";  // "l", "ctr", "r"
};

struct TableCellSpec {
  std::string text;
  TextRunStyle style;
  std::string fill;  // "RRGGBB"; empty: the table style's look
};

class PptxWriter {
 public:
  PptxWriter(std::int64_t slide_cx, std::int64_t slide_cy);
  ~PptxWriter();

  // Index of a new blank slide.
  std::size_t add_slide();
  // A solid background colour for the slide.
  void set_background(std::size_t slide, const std::string& color);
  // Filled rectangle without outline. `at_back` puts it under everything
  // already on the slide.
  void add_rect(std::size_t slide, const EmuBox& box, const std::string& fill, bool at_back = false);
  void add_text_box(std::size_t slide, const TextBoxSpec& spec);
  // Picture fitted into `box` with its proportions kept (centred across,
  // at the top). Throws OoxmlError for data that is no supported picture.
  void add_picture(std::size_t slide, const std::string& image_bytes, const EmuBox& box);
  // Table of equal columns and rows over `box`; the first row is the header.
  void add_table(std::size_t slide, const EmuBox& box, const std::vector<std::vector<TableCellSpec>>& rows);

  std::size_t slide_count() const;
  Package build() const;
  void save(const std::filesystem::path& path) const { build().save(path); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::platform::ooxml
