// PDF text through poppler-cpp, in the media module.

#include "data/doc_reader.hpp"
#include "data/doc_reader_detail.hpp"
#include "platform/media_module.hpp"

namespace corvane::data::doc_reader {

namespace {

using PdfTextFn = bool(const std::string& path,
                       const std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t total)>& range,
                       PdfPageTexts& out, std::string& error);

}  // namespace

// The range callback is handed to the module's reader, which fills out and error by reference. A
// missing module and a reader that returns false both surface as DocReadError, so callers handle
// one exception type.
PdfPageTexts read_pdf_page_range(
    const std::string& path,
    const std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t total)>& range) {
  PdfTextFn* read = nullptr;
  try {
    // Looked up by name at run time, so the compiler cannot check that PdfTextFn matches the
    // exported function; change both together.
    read = platform::media_function<PdfTextFn>("corvane_media_pdf_text");
  } catch (const platform::MediaModuleMissing& e) {
    throw DocReadError(std::string("PDF reading is unavailable: ") + e.what());
  }
  PdfPageTexts out;
  std::string error;
  if (!read(path, range, out, error)) throw DocReadError(error);
  return out;
}

}  // namespace corvane::data::doc_reader

namespace corvane::data::doc_reader::detail {

std::vector<std::string> read_pdf_pages(const std::string& path) {
  // Start 0 with the full total covers the whole document.
  return read_pdf_page_range(path, [](std::int64_t total) { return std::make_pair(std::int64_t{0}, total); }).pages;
}

std::int64_t pdf_page_count(const std::string& path) {
  // The empty range 0, 0 requests no page text, since just the total is used.
  return read_pdf_page_range(path, [](std::int64_t) { return std::make_pair(std::int64_t{0}, std::int64_t{0}); })
      .total_pages;
}

}  // namespace corvane::data::doc_reader::detail
