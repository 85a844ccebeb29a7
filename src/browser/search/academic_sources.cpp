/*
 * Turns the raw answers of three paper sources into one common record type. Each parser walks its
 * own format, HTML, Atom XML or JSON, builds one AcademicResult per usable entry and stops once
 * `num` records are collected, so skipped entries do not use up the limit. Text fields a source
 * does not give stay empty. The parsers keep no state between calls apart from compiled patterns;
 * the XML and JSON ones can also hand back an error text.
 */
#include "browser/search/academic_sources.hpp"

#include <pugixml.hpp>

#include "browser/search/html_document.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;
using platform::Regex;

namespace {

constexpr std::size_t kAcademicSnippetLimit = 400;
constexpr std::size_t kAcademicAuthorLimit = 5;

// Keeps the first five names and marks the cut: seven names give five followed by "...", exactly
// five give no dots.
std::string academic_join_authors(const std::vector<std::string>& names) {
  std::vector<std::string> first(names.begin(), names.begin() + std::min(names.size(), kAcademicAuthorLimit));
  std::string joined = text::join(first, ", ");
  if (names.size() > kAcademicAuthorLimit) joined += "...";
  return joined;
}

// Element name without its namespace prefix ("arxiv:primary_category" -> "primary_category").
std::string_view academic_local_name(const pugi::xml_node& n) {
  // The view points into the document's own text, so it is valid only while the pugi document
  // lives and the node keeps its name.
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Finds the first child element with this name whatever its prefix. A miss gives a null node,
// which pugixml reads as having no children, so academic_text on it yields an empty string and
// callers need no check.
pugi::xml_node academic_child(const pugi::xml_node& parent, std::string_view local) {
  for (auto c : parent.children())
    if (c.type() == pugi::node_element && academic_local_name(c) == local) return c;
  return pugi::xml_node();
}

// Joins only the text and CDATA directly under the node; text inside nested elements is left out.
std::string academic_text(const pugi::xml_node& n) {
  std::string out;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// Stripping comes first so that newlines at the ends vanish instead of turning into spaces.
std::string academic_one_line(const std::string& s) { return text::replace_all(text::strip(s), "\n", " "); }

std::string academic_json_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

Json AcademicResult::to_json() const {
  Json j = Json::object();
  j["title"] = title;
  j["authors"] = authors;
  j["year"] = year;
  j["venue"] = venue;
  j["citations"] = citations.is_null() ? Json("") : citations;
  j["url"] = url;
  j["pdf_url"] = pdf_url;
  j["snippet"] = snippet;
  return j;
}

std::vector<AcademicResult> parse_scholar_page(std::string_view html, int num, const std::string& encoding) {
  static const Regex tag_re(R"(\[(?:PDF|HTML|CITATION|BOOK|CITE)\]\s*)");
  static const Regex year_re(R"(\b(?:19|20)\d{2}\b)");
  // The link text may be in either language: the request sends hl=zh-CN together with an English
  // Accept-Language value.
  static const Regex cited_re("被引用|Cited by", Regex::IgnoreCase);
  static const Regex digits_re(R"(\d+)");
  std::vector<AcademicResult> out;
  auto doc = HtmlDocument::parse(html, encoding);
  if (!doc) return out;
  // The class attribute has to equal this whole string; a block with an extra or reordered class
  // is not matched.
  for (const auto& block : doc->xpath("//div[@class='gs_r gs_or gs_scl']")) {
    if (static_cast<int>(out.size()) >= num) break;
    HtmlNode h3 = block.find("h3", "gs_rt");
    if (!h3) continue;
    AcademicResult r;
    r.title = text::strip(tag_re.replace(h3.text(), ""));
    if (HtmlNode a = h3.find("a")) r.url = a.attr("href").value_or("");
    if (HtmlNode line = block.find("div", "gs_a")) {
      std::string author_line = line.text();
      // A line such as "A, B - Journal, 2019 - host" gives authors "A, B", venue "Journal, 2019"
      // and year "2019"; the third piece is not kept. The year is looked for in the whole line, so
      // it is found even when there is only one piece.
      auto pieces = text::split(author_line, " - ");
      if (!pieces.empty()) r.authors = text::strip(pieces[0]);
      if (pieces.size() > 1) r.venue = text::strip(pieces[1]);
      if (auto m = year_re.search(author_line)) r.year = m->str();
    }
    if (HtmlNode abstract = block.find("div", "gs_rs")) r.snippet = text::truncate(abstract.text(), kAcademicSnippetLimit);
    // Finds the citation link by its text, not by a class. The predicate accepts a link only if it
    // has a single string, which is what lets the code below dereference single_string() without a
    // check.
    HtmlNode cited = block.find([](const HtmlNode& n) {
      if (!n.is("a")) return false;
      auto s = n.single_string();
      return s && cited_re.contains(*s);
    });
    if (cited) {
      if (auto m = digits_re.search(*cited.single_string())) {
        try {
          r.citations = std::stoll(m->str());
        } catch (...) {
          // Count out of range: leave the citations unknown.
        }
      }
    }
    if (HtmlNode pdf = block.find("div", "gs_or_ggsm"))
      if (HtmlNode a = pdf.find("a")) r.pdf_url = a.attr("href").value_or("");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<AcademicResult> parse_arxiv_feed(std::string_view xml, int num, std::string* error) {
  static const Regex year_re(R"(\d{4})");
  std::vector<AcademicResult> out;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    if (error) *error = parsed.description();
    return out;
  }
  pugi::xml_node feed = doc.document_element();
  for (auto entry : feed.children()) {
    if (static_cast<int>(out.size()) >= num) break;
    if (entry.type() != pugi::node_element || academic_local_name(entry) != "entry") continue;
    AcademicResult r;
    r.title = academic_one_line(academic_text(academic_child(entry, "title")));
    std::vector<std::string> names;
    std::vector<std::string> categories;
    // Remembers whether a text/html link was seen; without one the entry's id becomes the URL.
    bool has_html = false;
    for (auto c : entry.children()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view local = academic_local_name(c);
      if (local == "author") {
        names.push_back(text::strip(academic_text(academic_child(c, "name"))));
      } else if (local == "link") {
        std::string type = c.attribute("type").value();
        if (type == "text/html") {
          r.url = c.attribute("href").value();
          has_html = true;
        } else if (type == "application/pdf") {
          r.pdf_url = c.attribute("href").value();
        }
      } else if (local == "primary_category") {
        categories.push_back(c.attribute("term").value());
      }
    }
    r.authors = academic_join_authors(names);
    r.snippet = text::truncate(academic_one_line(academic_text(academic_child(entry, "summary"))), kAcademicSnippetLimit);
    // The first run of four digits in the date is the year: 2021-05-03 gives 2021.
    if (auto m = year_re.search(academic_text(academic_child(entry, "published")))) r.year = m->str();
    if (!has_html) r.url = text::strip(academic_text(academic_child(entry, "id")));
    r.venue = text::join(categories, ", ");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<AcademicResult> parse_semantic_scholar(std::string_view json_text, int num, std::string* error) {
  std::vector<AcademicResult> out;
  auto parsed = platform::json::parse(json_text);
  if (!parsed || !parsed->is_object()) {
    if (error) *error = !parsed ? "the answer is not JSON" : "the answer is not an object";
    return out;
  }
  const Json& doc = *parsed;
  auto data = doc.find("data");
  // A valid object without a data array gives no records and sets no error text, so the caller
  // sees it only as an empty answer.
  if (data == doc.end() || !data->is_array()) return out;
  for (const auto& paper : *data) {
    if (static_cast<int>(out.size()) >= num) break;
    if (!paper.is_object()) continue;
    std::string title = academic_json_text(paper, "title");
    if (title.empty()) continue;
    AcademicResult r;
    r.title = title;
    std::vector<std::string> names;
    if (auto a = paper.find("authors"); a != paper.end() && a->is_array())
      for (const auto& author : *a)
        if (author.is_object()) names.push_back(academic_json_text(author, "name"));
    r.authors = academic_join_authors(names);
    // A year of 0 is treated as unknown; 2021 becomes the text "2021".
    if (auto y = paper.find("year"); y != paper.end() && y->is_number() && y->get<double>() != 0)
      r.year = y->dump();
    r.venue = academic_json_text(paper, "venue");
    // Kept as the raw JSON value, so null stays null and a count of 0 stays distinct from unknown.
    if (auto c = paper.find("citationCount"); c != paper.end()) r.citations = *c;
    r.snippet = text::truncate(academic_json_text(paper, "abstract"), kAcademicSnippetLimit);
    r.url = academic_json_text(paper, "url");
    auto pdf = paper.find("openAccessPdf");
    // The arXiv id is tried only when openAccessPdf is missing or not an object, for instance
    // null.
    if (pdf != paper.end() && pdf->is_object()) {
      r.pdf_url = academic_json_text(*pdf, "url");
    } else if (auto ids = paper.find("externalIds"); ids != paper.end() && ids->is_object()) {
      std::string arxiv_id = academic_json_text(*ids, "ArXiv");
      if (!arxiv_id.empty()) r.pdf_url = "https://arxiv.org/pdf/" + arxiv_id + ".pdf";
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace corvane::browser
