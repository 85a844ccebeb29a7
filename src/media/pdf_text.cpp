// PDF text through poppler-cpp.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "data/doc_reader.hpp"
#include "media/media_exports.hpp"

namespace {

void media_quiet_poppler() {
  // poppler prints parse complaints to stderr; a damaged file already fails the call.
  // No owner: poppler's process-wide error sink is set once.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

// See data::doc_reader::read_pdf_page_range.
CORVANE_MEDIA_EXPORT bool corvane_media_pdf_text(
    const std::string& path,
    const std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t total)>& range,
    corvane::data::doc_reader::PdfPageTexts& out, std::string& error) {
  media_quiet_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) {
    error = "cannot open PDF " + path;
    return false;
  }
  if (doc->is_locked()) {
    error = "PDF is password protected: " + path;
    return false;
  }
  out.total_pages = doc->pages();
  // The callback picks a zero-based, half-open range once it knows the page count, and the two
  // clamps make it fit the document. With 10 pages, (8, 20) becomes 8 to 10, and (5, 2) becomes
  // the empty range 5 to 5, because the end is clamped from out.first upwards. That keeps the size
  // passed to reserve() from going negative.
  auto [first, last] = range(out.total_pages);
  out.first = std::clamp<std::int64_t>(first, 0, out.total_pages);
  out.last = std::clamp<std::int64_t>(last, out.first, out.total_pages);
  out.pages.reserve(static_cast<std::size_t>(out.last - out.first));
  for (std::int64_t i = out.first; i < out.last; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
    // A page that cannot be created still gets an empty text, so out.pages[k] stays the text of
    // page out.first + k.
    if (!page) {
      out.pages.emplace_back();
      continue;
    }
    auto bytes = page->text().to_utf8();
    out.pages.emplace_back(bytes.begin(), bytes.end());
  }
  return true;
}
