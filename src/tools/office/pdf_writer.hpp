#pragma once
// A small flowing-document PDF writer on cairo and pango: paragraphs with real
// text layout (wrapping, justification, font fallback for every script),
// rules, spacers, page breaks, tables and pictures, poured onto pages of one
// size with equal margins. Text is always laid out as plain text, never as
// markup. Throws std::runtime_error when the document cannot be made.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tools {

struct PdfColor {
  double r = 0, g = 0, b = 0;
  // "#rrggbb" or "rrggbb"; anything else is black.
  static PdfColor hex(const std::string& text);
};

enum class PdfAlign { Left, Center, Justify };

struct PdfParagraphStyle {
  double size = 10;
  double leading = 12;  // line pitch
  PdfColor color;
  PdfAlign align = PdfAlign::Left;
  double space_before = 0;
  double space_after = 0;
  double left_indent = 0;
  double right_indent = 0;
  double first_line_indent = 0;
  // Boxed paragraphs: a tinted box with a border drawn `border_padding` outside the text.
  std::optional<PdfColor> background;
  std::optional<PdfColor> border;
  double border_width = 0;
  double border_padding = 0;
};

struct PdfTableStyle {
  PdfParagraphStyle header;
  PdfParagraphStyle cell;
  PdfColor header_background;
  std::vector<PdfColor> row_backgrounds;  // alternating, from the first data row
  PdfColor grid;
  double grid_width = 0.5;
  double header_padding = 8;  // above and below the text
  double cell_padding = 6;
  double side_padding = 6;    // left and right of the text
};

struct PdfPageSetup {
  double width = 595.2755905511812;
  double height = 841.8897637795277;
  double margin = 30;
  PdfColor background{1, 1, 1};
};

class PdfWriter {
 public:
  // `font_family`: the family every text is set in.
  PdfWriter(PdfPageSetup page, std::string font_family);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  double text_width() const;
  double text_height() const;
  const PdfPageSetup& page() const { return page_; }

  void paragraph(const std::string& text, const PdfParagraphStyle& style);
  // A rule `width` wide, centred, `thickness` thick.
  void rule(double width, double thickness, const PdfColor& color, double space_before, double space_after);
  void spacer(double height);
  void page_break();
  // Equal columns of `column_width`; rows longer than the header are cut,
  // shorter ones padded with empty cells. The table is centred.
  void table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
             double column_width, const PdfTableStyle& style);
  // The picture keeps its proportions inside a box `box_width` wide and
  // `box_height` high (both cut to the text area), centred. Answers false and
  // sets `error` when the picture cannot be loaded; nothing is drawn then.
  bool image(const std::string& path, double box_width, double box_height, std::string& error);

  // Finishes the document into `path`; answers the page count.
  int finish(const std::string& path);

 private:
  struct Impl;
  PdfPageSetup page_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::tools
