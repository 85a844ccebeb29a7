/*
 * Reads the engines' result pages into title, address and snippet. The four parsers share one
 * shape: parse the page, select blocks by class, skip those without a title link, pick a snippet
 * and stop at `num` hits. They differ in how unwanted hits show: by class and address for
 * DuckDuckGo, by the tracker link for Bing, by a labelled span for Google and Baidu. A block
 * without a usable snippet still counts as a hit, with that field empty.
 */
#include "browser/search/result_pages.hpp"

#include <set>

#include "browser/search/guarded_request.hpp"
#include "browser/search/html_document.hpp"
#include "platform/http_server_util.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;
using platform::Regex;

namespace {

// A label may carry a separator after it ("Ad ·", "Sponsored:").
const Regex& google_ad_label_re() {
  // The anchors make contains() act as a full match, with room for blanks and one separator: "Ad
  // ·" passes, "Ad · Shoes" does not. Being a local static, the pattern is compiled once, at the
  // first call.
  static const Regex re(R"(^\s*(?:advertisement|ad|sponsored|广告)\s*[·•:：|]?\s*$)", Regex::IgnoreCase);
  return re;
}

const Regex& baidu_ad_label_re() {
  static const Regex re(R"(^\s*(?:advertisement|promotion|commercial promotion|广告|推广|商业推广)\s*[·•:：|]?\s*$)",
                        Regex::IgnoreCase);
  return re;
}

bool holds_ad_label(const HtmlNode& block, bool (*is_label)(std::string_view)) {
  // One labelled span is enough to mark the whole block as paid; a span that yields no single
  // string is passed over.
  for (const auto& span : block.find_all([](const HtmlNode& n) { return n.is("span"); })) {
    auto s = span.single_string();
    if (s && is_label(*s)) return true;
  }
  return false;
}

// Host name of a configured base address ("https://www.google.com:8443" -> "www.google.com").
std::string pages_host_of(const std::string& base) {
  std::string s = base;
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  // The path goes before the port is sought, because in "host/a:b" the first colon belongs to the
  // path.
  s = s.substr(0, s.find_first_of("/?#"));
  // An IPv6 host has colons of its own, so it is cut at its bracket: "[::1]:8080" gives "[::1]".
  // Without a closing bracket, npos + 1 wraps to 0 and the result is empty.
  if (!s.empty() && s.front() == '[') return s.substr(0, s.find(']') + 1);
  return s.substr(0, s.find(':'));
}

}  // namespace

Json SearchResult::to_json() const {
  Json j = Json::object();
  j["title"] = title;
  j["url"] = url;
  j["snippet"] = snippet;
  return j;
}

bool is_google_ad_label(std::string_view label) { return google_ad_label_re().contains(label); }
bool is_baidu_ad_label(std::string_view label) { return baidu_ad_label_re().contains(label); }

std::string charset_of(const std::string& content_type) {
  auto parsed = platform::http::parse_header_value(content_type);
  // A charset parameter that is present but empty counts as none.
  if (auto cs = parsed.param("charset"); cs && !cs->empty()) return *cs;
  return "UTF-8";
}

std::vector<SearchResult> parse_duckduckgo_page(std::string_view html, int num, const std::string& encoding) {
  std::vector<SearchResult> out;
  auto doc = HtmlDocument::parse(html, encoding);
  if (!doc) return out;
  for (const auto& block : doc->xpath("//div[" + xpath_has_class("result") + "]")) {
    if (static_cast<int>(out.size()) >= num) break;
    // A block can carry both classes, so the query alone does not keep paid ones out.
    if (block.has_class("result--ad")) continue;
    HtmlNode link = block.find("a", "result__a");
    if (!link) continue;
    HtmlNode snippet = block.find("a", "result__snippet");
    // The tests below run on the address extract_ddg_url gives back, not on the raw href; a
    // missing href goes in as an empty string.
    std::string url = extract_ddg_url(link.attr("href").value_or(""));
    if (!text::starts_with(url, "http")) continue;
    bool ad = false;
    for (const char* marker : {"ad_domain", "ad_provider", "doubleclick", "googleads", "duckduckgo.com/y.js"})
      ad = ad || text::contains(url, marker);
    if (ad) continue;
    out.push_back({link.text(), url, snippet ? snippet.text() : ""});
  }
  return out;
}

std::vector<SearchResult> parse_bing_page(std::string_view html, int num, const std::string& bing_base,
                                          const std::string& encoding) {
  std::vector<SearchResult> out;
  auto doc = HtmlDocument::parse(html, encoding);
  if (!doc) return out;
  // `bing_base` must come without a trailing slash, as base_address() leaves it; with one the
  // prefix would read "//ck/a" and miss the tracker links.
  const std::string tracker = bing_base + "/ck/a";
  for (const auto& block : doc->xpath("//li[" + xpath_has_class("b_algo") + "]")) {
    if (static_cast<int>(out.size()) >= num) break;
    HtmlNode h2 = block.find("h2");
    if (!h2) continue;
    HtmlNode link = h2.find("a");
    if (!link) continue;
    std::string href = link.attr("href").value_or("");
    if (text::starts_with(href, tracker)) continue;
    std::string snippet;
    // Paragraphs of 20 characters or fewer are passed over for a longer one; if there is none, the
    // caption's text serves, cut to 300.
    HtmlNode para = block.find([](const HtmlNode& n) { return n.is("p") && text::length(n.text()) > 20; });
    if (para) {
      snippet = para.text();
    } else if (HtmlNode caption = block.find("div", "b_caption")) {
      snippet = text::truncate(caption.text(), 300);
    }
    std::string title = link.text();
    if (!title.empty() && text::starts_with(href, "http")) out.push_back({title, href, snippet});
  }
  return out;
}

std::vector<SearchResult> parse_google_page(std::string_view html, int num, const std::string& google_base,
                                            const std::string& encoding) {
  std::vector<SearchResult> out;
  auto doc = HtmlDocument::parse(html, encoding);
  if (!doc) return out;
  static const Regex snippet_class("st|IsZvec|VwiC3b", Regex::IgnoreCase);
  // Just the host, so that links back are recognised whatever their scheme or port. It can be
  // empty, and the loop tests for that, since an empty string would count as part of any href and
  // reject every hit.
  const std::string own_host = pages_host_of(google_base);
  for (const auto& block : doc->xpath("//div[" + xpath_has_class("g") + "]")) {
    if (static_cast<int>(out.size()) >= num) break;
    if (holds_ad_label(block, is_google_ad_label)) continue;
    HtmlNode h3 = block.find("h3");
    if (!h3) continue;
    HtmlNode link;
    // The link is sought upwards: the nearest anchor enclosing the heading is taken, even if it
    // lies outside the block.
    for (HtmlNode p = h3.parent(); p; p = p.parent())
      if (p.is("a")) {
        link = p;
        break;
      }
    if (!link) continue;
    std::string href = link.attr("href").value_or("");
    if (href.empty() || text::contains(href, "google.com") || (!own_host.empty() && text::contains(href, own_host)) ||
        text::starts_with(href, "/search") || !text::starts_with(href, "http"))
      continue;
    std::string title = h3.text();
    std::string snippet;
    // The pattern matches inside a class name and ignores case, so the length test is what keeps
    // short elements with such a name from becoming the snippet.
    HtmlNode by_class = block.find([&](const HtmlNode& n) {
      if (!n.is("span") && !n.is("div")) return false;
      bool named = false;
      for (const auto& c : n.classes()) named = named || snippet_class.contains(c);
      return named && text::length(n.text()) > 30;
    });
    if (by_class) {
      snippet = text::truncate(by_class.text(), 400);
    } else if (HtmlNode any = block.find([&](const HtmlNode& n) {
                 if (!n.is("span") && !n.is("div")) return false;
                 std::string t = n.text();
                 std::size_t len = text::length(t);
                 return len > 40 && len < 400 && t != title;
               })) {
      snippet = any.text();
    }
    if (!title.empty()) out.push_back({title, href, snippet});
  }
  return out;
}

std::vector<SearchResult> parse_baidu_page(std::string_view html, int num, const std::string& encoding) {
  std::vector<SearchResult> out;
  auto doc = HtmlDocument::parse(html, encoding);
  if (!doc) return out;
  // Result blocks nest; a hit whose link was taken from an enclosing block is
  // not listed a second time.
  std::set<void*> taken;
  // contains() looks at parts of the class attribute, so "result-op" is selected like "result".
  // Many helper divs come in this way and are dropped below for want of an h3 with a link.
  for (const auto& block : doc->xpath("//div[contains(@class, 'result') or contains(@class, 'c-container')]")) {
    if (static_cast<int>(out.size()) >= num) break;
    std::string cls = block.attr("class").value_or("");
    if (text::contains(cls, "c-ecrr") || text::contains(cls, "ec_wise_ad")) continue;
    if (holds_ad_label(block, is_baidu_ad_label)) continue;
    HtmlNode h3 = block.find("h3");
    if (!h3) continue;
    HtmlNode link = h3.find("a");
    if (!link) continue;
    std::string href = link.attr("href").value_or("");
    std::string title = link.text();
    std::string snippet;
    HtmlNode abstract = block.find([](const HtmlNode& n) {
      std::string c = n.attr("class").value_or("");
      return text::contains(c, "c-abstract") || text::contains(c, "content-right_");
    });
    if (abstract) {
      snippet = text::truncate(abstract.text(), 400);
    } else if (HtmlNode any = block.find([&](const HtmlNode& n) {
                 if (!n.is("span") && !n.is("div") && !n.is("p")) return false;
                 std::string t = n.text();
                 std::size_t len = text::length(t);
                 return len > 30 && len < 400 && t != title;
               })) {
      snippet = any.text();
    }
    if (title.empty() || href.empty()) continue;
    // The key is the anchor's node, not its address: two blocks that reach the same anchor give
    // one hit, while separate anchors with equal addresses both stay.
    if (!taken.insert(link.raw()).second) continue;
    out.push_back({title, href, snippet});
  }
  return out;
}

}  // namespace corvane::browser
