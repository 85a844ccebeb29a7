#pragma once
// The drawing side of PdfWriter (cairo and pango), built into the imaging and
// PDF module (platform/media_module.hpp) and reached only through this
// interface. Texts arrive as valid UTF-8.

#include <string>
#include <vector>

#include "tools/office/pdf_writer.hpp"

namespace corvane::tools {

class PdfCanvas {
 public:
  virtual ~PdfCanvas() = default;
  virtual double text_width() const = 0;
  virtual double text_height() const = 0;
  virtual void paragraph(const std::string& text, const PdfParagraphStyle& style) = 0;
  virtual void rule(double width, double thickness, const PdfColor& color, double space_before,
                    double space_after) = 0;
  virtual void spacer(double height) = 0;
  virtual void page_break() = 0;
  virtual void table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                     double column_width, const PdfTableStyle& style) = 0;
  virtual bool image(const std::string& path, double box_width, double box_height, std::string& error) = 0;
  // Ends the document: its bytes go to `pdf`; answers the page count.
  virtual int finish(std::string& pdf) = 0;
};

// The module's factory: a canvas in `out`, or false and `error`.
using PdfCanvasFactory = bool(const PdfPageSetup& page, const std::string& font_family, PdfCanvas*& out,
                              std::string& error);
inline constexpr const char* kPdfCanvasFactory = "corvane_media_pdf_canvas";

}  // namespace corvane::tools
