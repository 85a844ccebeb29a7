/*
 * Turns a fetched page's bytes into UTF-8, and its HTML into a title, content and links. Both
 * decoders pass bytes that are already valid UTF-8 through without asking for a charset; for other
 * input ICU converts, and where decode_detected throws, decode_declared falls back on replacing
 * the invalid parts. read_html_page works in a fixed order on one tree: title and links are read
 * from it whole, and the text is taken after the furniture has been removed.
 */
#include "browser/search/page_reading.hpp"

#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <unordered_set>

#include "browser/search/html_document.hpp"
#include "core/utils.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;

namespace {

std::string reading_strip_bom(std::string s) {
  if (text::starts_with(s, "\xEF\xBB\xBF")) s.erase(0, 3);
  return s;
}

std::string reading_convert(std::string_view bytes, const char* charset) {
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), charset);
  // ICU marks the string bogus when it cannot open a converter for the name; it does not throw, so
  // the check turns that into an exception.
  if (u.isBogus()) throw std::runtime_error(std::string("cannot decode as ") + charset);
  std::string out;
  u.toUTF8String(out);
  return reading_strip_bom(std::move(out));
}

std::string reading_detect(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> det(ucsdet_open(&status), ucsdet_close);
  if (U_FAILURE(status)) throw std::runtime_error(u_errorName(status));
  // Markup would drown the text's own byte patterns.
  ucsdet_enableInputFilter(det.get(), true);
  ucsdet_setText(det.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  const UCharsetMatch* match = ucsdet_detect(det.get(), &status);
  if (U_FAILURE(status) || !match) throw std::runtime_error("no character set detected");
  const char* name = ucsdet_getName(match, &status);
  if (U_FAILURE(status) || !name) throw std::runtime_error("no character set detected");
  // The match and its name belong to the detector, so the name is copied into the returned string
  // before `det` closes it.
  return name;
}

// Classes that mark page furniture (matched as parts of the joined class list).
constexpr const char* kFurnitureClassWords[] = {"sidebar", "footer", "nav",    "header", "advertisement", "cookie",
                                                "popup",   "modal",  "banner", "social", "share"};

}  // namespace

std::string decode_detected(std::string_view bytes) {
  if (text::valid_utf8(bytes)) return reading_strip_bom(std::string(bytes));
  std::string charset = reading_detect(bytes);
  return reading_convert(bytes, charset.c_str());
}

std::string decode_declared(std::string_view bytes, const std::string& declared) {
  if (text::valid_utf8(bytes)) return std::string(bytes);
  try {
    // Detection runs just for an empty `declared`; a conversion that fails under a declared name
    // goes to the catch, which repairs the raw bytes.
    if (!declared.empty()) return text::sanitize_utf8(reading_convert(bytes, declared.c_str()));
    return text::sanitize_utf8(decode_detected(bytes));
  } catch (...) {
    return text::sanitize_utf8(bytes);
  }
}

ReadPage read_html_page(const std::string& html, bool extract_text) {
  ReadPage page;
  auto doc = HtmlDocument::parse(html, "UTF-8");
  if (!doc) return page;
  auto titles = doc->xpath("//title");
  if (!titles.empty()) page.title = titles.front().text();

  // Links are gathered before anything is removed, so navigation links count.
  std::unordered_set<std::string> seen;
  for (const auto& a : doc->xpath("//a[@href]")) {
    std::string href = a.attr("href").value_or("");
    // Relative links and fragments fail the prefix test; for a repeated address the first anchor
    // supplies the text.
    if (!text::starts_with(href, "http") || !seen.insert(href).second) continue;
    page.links.push_back({href, a.text()});
  }

  if (!extract_text) {
    page.content = text::truncate(html, kRawHtmlLimit);
    return page;
  }
  doc->remove(doc->xpath("//script | //style | //nav | //footer | //header | //aside"));
  try {
    std::vector<HtmlNode> furniture;
    for (const auto& el : doc->xpath("//*[@class]")) {
      // Parts of names count: class "Main-NavBar" is lowered to "main-navbar", which holds "nav",
      // so the element goes.
      std::string joined = text::lower(text::join(el.classes(), " "));
      for (const char* word : kFurnitureClassWords)
        if (text::contains(joined, word)) {
          furniture.push_back(el);
          break;
        }
    }
    // Removal waits until the loop is over, so the tree does not change while its nodes are being
    // read.
    doc->remove(furniture);
  } catch (...) {
    // Clean-up is best effort; the page is read as it stands.
  }
  page.content = core::truncate_str(doc->text_lines(), kPageTextLimit);
  return page;
}

}  // namespace corvane::browser
