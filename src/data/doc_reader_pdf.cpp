// PDF text through poppler-cpp.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "data/doc_reader.hpp"
#include "data/doc_reader_detail.hpp"

namespace corvane::data::doc_reader::detail {
namespace {

void quiet_poppler() {
  // poppler prints parse complaints to stderr; a damaged file already fails the call.
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::unique_ptr<poppler::document> open_pdf(const std::string& path) {
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) throw DocReadError("cannot open PDF " + path);
  if (doc->is_locked()) throw DocReadError("PDF is password protected: " + path);
  return doc;
}

}  // namespace

std::vector<std::string> read_pdf_pages(const std::string& path) {
  auto doc = open_pdf(path);
  std::vector<std::string> pages;
  const int n = doc->pages();
  pages.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      pages.emplace_back();
      continue;
    }
    auto bytes = page->text().to_utf8();
    pages.emplace_back(bytes.begin(), bytes.end());
  }
  return pages;
}

std::int64_t pdf_page_count(const std::string& path) { return open_pdf(path)->pages(); }

}  // namespace corvane::data::doc_reader::detail

namespace corvane::data::doc_reader {

PdfPageTexts read_pdf_page_range(
    const std::string& path,
    const std::function<std::pair<std::int64_t, std::int64_t>(std::int64_t total)>& range) {
  auto doc = detail::open_pdf(path);
  PdfPageTexts out;
  out.total_pages = doc->pages();
  auto [first, last] = range(out.total_pages);
  out.first = std::clamp<std::int64_t>(first, 0, out.total_pages);
  out.last = std::clamp<std::int64_t>(last, out.first, out.total_pages);
  for (std::int64_t i = out.first; i < out.last; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(i)));
    if (!page) {
      out.pages.emplace_back();
      continue;
    }
    auto bytes = page->text().to_utf8();
    out.pages.emplace_back(bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace corvane::data::doc_reader
