/*
 * Forwards each drawing call of PdfWriter to a PdfCanvas that a factory from the media module
 * makes, so no layout is done here. The constructor gets the canvas or throws, which is why the
 * other methods use it without a null check. Texts of paragraphs and tables are turned into valid
 * UTF-8 on the way. The drawing calls come in document order and finish comes last: it takes the
 * PDF bytes from the canvas and writes them to disk.
 */
#include "tools/office/pdf_writer.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/media_module.hpp"
#include "platform/text.hpp"
#include "tools/office/pdf_canvas.hpp"

namespace corvane::tools {

namespace {

int pdfw_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Broken UTF-8 would make the layout drop or cut the text.
std::string pdfw_clean(const std::string& text) { return platform::text::sanitize_utf8(text); }

}  // namespace

PdfColor PdfColor::hex(const std::string& text) {
  std::string_view s(text);
  if (s.starts_with("#")) s.remove_prefix(1);
  if (s.size() != 6) return {};
  int v[6];
  for (int i = 0; i < 6; ++i)
    if ((v[i] = pdfw_hex_digit(s[static_cast<std::size_t>(i)])) < 0) return {};
  // Each pair of digits is one channel scaled to 0..1: "#FF8000" gives 255/255 = 1, 128/255 =
  // about 0.502 and 0.
  return {(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
}

// The drawing lives in the media module, loaded by the first writer.
struct PdfWriter::Impl {
  std::unique_ptr<PdfCanvas> canvas;
};

PdfWriter::PdfWriter(PdfPageSetup page, std::string font_family) : page_(page), impl_(std::make_unique<Impl>()) {
  auto* make = platform::media_function<PdfCanvasFactory>(kPdfCanvasFactory);
  PdfCanvas* canvas = nullptr;
  std::string error;
  // A factory that answers true but leaves the canvas null counts as a failure too, so
  // impl_->canvas is set in every writer that gets constructed.
  if (!make(page, font_family, canvas, error) || !canvas) throw std::runtime_error(error);
  impl_->canvas.reset(canvas);
}

// Defined here because Impl is complete only in this file; the unique_ptr in the header could not
// destroy it there.
PdfWriter::~PdfWriter() = default;

double PdfWriter::text_width() const { return impl_->canvas->text_width(); }
double PdfWriter::text_height() const { return impl_->canvas->text_height(); }

void PdfWriter::paragraph(const std::string& text, const PdfParagraphStyle& st) {
  impl_->canvas->paragraph(pdfw_clean(text), st);
}

void PdfWriter::rule(double width, double thickness, const PdfColor& color, double space_before, double space_after) {
  impl_->canvas->rule(width, thickness, color, space_before, space_after);
}

void PdfWriter::spacer(double height) { impl_->canvas->spacer(height); }

void PdfWriter::page_break() { impl_->canvas->page_break(); }

void PdfWriter::table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                      double column_width, const PdfTableStyle& ts) {
  std::vector<std::string> clean_headers;
  clean_headers.reserve(headers.size());
  for (const auto& h : headers) clean_headers.push_back(pdfw_clean(h));
  std::vector<std::vector<std::string>> clean_rows;
  clean_rows.reserve(rows.size());
  for (const auto& row : rows) {
    auto& out = clean_rows.emplace_back();
    out.reserve(row.size());
    for (const auto& cell : row) out.push_back(pdfw_clean(cell));
  }
  impl_->canvas->table(clean_headers, clean_rows, column_width, ts);
}

bool PdfWriter::image(const std::string& path, double box_width, double box_height, std::string& error) {
  return impl_->canvas->image(path, box_width, box_height, error);
}

int PdfWriter::finish(const std::string& path) {
  std::string pdf;
  // The document is collected in memory first, so `path` is not touched when the canvas throws.
  const int pages = impl_->canvas->finish(pdf);
  platform::fs::atomic_write(path, pdf);
  return pages;
}

}  // namespace corvane::tools
