/*
 * Wraps libxml2's HTML tree in a document object that owns it and light node handles that only
 * point into it. A page is parsed once, then searched by XPath or by walks below a node, trimmed
 * of unwanted parts, and read out as text. Handles stay usable only while their document lives and
 * until remove frees the node or one enclosing it. A null handle stands for "not found", and the
 * query methods accept it, so lookups can be chained without a test at each step.
 */
#include "browser/search/html_document.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <mutex>
#include <unordered_set>

#include "platform/text.hpp"

namespace corvane::browser {

namespace text = platform::text;

namespace {

// Sets up libxml2's global state exactly once, even when several threads parse their first page
// together.
void html_init_parser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// libxml2 keeps text as UTF-8 in unsigned bytes, so only the pointer type changes. Nothing is
// copied, and the result lives as long as the node's string.
const char* html_cstr(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

bool html_is_code_element(const xmlNode* n) {
  if (!n || n->type != XML_ELEMENT_NODE || !n->name) return false;
  std::string name = text::ascii_lower(html_cstr(n->name));
  return name == "script" || name == "style";
}

bool html_is_text(const xmlNode* n) { return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE; }

// Text pieces below `n` in document order, script and style left out.
void html_collect_pieces(const xmlNode* first_child, std::vector<std::string>& out) {
  // Takes the first child instead of the parent so that text_lines can also start from the top of
  // a document. Comments and other node kinds match neither branch and are skipped. Recursion goes
  // as deep as the markup is nested.
  for (const xmlNode* c = first_child; c; c = c->next) {
    if (html_is_text(c)) {
      if (c->content) out.emplace_back(html_cstr(c->content));
    } else if (c->type == XML_ELEMENT_NODE && !html_is_code_element(c)) {
      html_collect_pieces(c->children, out);
    }
  }
}

// Adds each element before its own children, which yields document order. The starting node is not
// included.
void html_collect_elements(xmlNode* n, std::vector<HtmlNode>& out) {
  for (xmlNode* c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    out.emplace_back(c);
    html_collect_elements(c, out);
  }
}

}  // namespace

bool HtmlNode::is_element() const { return node_ && node_->type == XML_ELEMENT_NODE; }

std::string HtmlNode::name() const {
  if (!is_element() || !node_->name) return "";
  return text::ascii_lower(html_cstr(node_->name));
}

// An attribute that is present but empty gives an empty string; nullopt means it is absent.
std::optional<std::string> HtmlNode::attr(const char* attribute) const {
  if (!is_element()) return std::nullopt;
  // xmlGetProp returns a fresh allocation that the caller owns, hence the copy into a string and
  // the xmlFree.
  xmlChar* v = xmlGetProp(node_, reinterpret_cast<const xmlChar*>(attribute));
  if (!v) return std::nullopt;
  std::string s(html_cstr(v));
  xmlFree(v);
  return s;
}

std::vector<std::string> HtmlNode::classes() const {
  auto cls = attr("class");
  if (!cls) return {};
  return text::split_whitespace(*cls);
}

// Compares whole tokens, case included: "result" does not match an element whose class is
// "result-title".
bool HtmlNode::has_class(std::string_view cls) const {
  for (const auto& c : classes())
    if (c == cls) return true;
  return false;
}

HtmlNode HtmlNode::parent() const {
  // The root element's parent is the document node, not an element, so climbing ends there with a
  // null handle.
  if (!node_ || !node_->parent || node_->parent->type != XML_ELEMENT_NODE) return HtmlNode();
  return HtmlNode(node_->parent);
}

std::string HtmlNode::text() const {
  if (!node_) return "";
  if (html_is_text(node_)) return node_->content ? text::strip(html_cstr(node_->content)) : "";
  std::vector<std::string> pieces;
  html_collect_pieces(node_->children, pieces);
  std::string out;
  // Trimming each piece also removes the blanks between words at tag borders: "Hello ", "big" and
  // " world" give "Hellobigworld".
  for (const auto& p : pieces) out += text::strip(p);
  return out;
}

// Follows the chain of only children down to a text or comment, whose content is returned
// untrimmed. Any sibling on the way ends the search, even a text of blanks beside a nested
// element.
std::optional<std::string> HtmlNode::single_string() const {
  const xmlNode* n = node_;
  while (n) {
    if (html_is_text(n) || n->type == XML_COMMENT_NODE) return n->content ? std::string(html_cstr(n->content)) : "";
    const xmlNode* only = n->children;
    if (!only || only->next) return std::nullopt;
    n = only;
  }
  return std::nullopt;
}

std::vector<HtmlNode> HtmlNode::descendants() const {
  std::vector<HtmlNode> out;
  if (node_) html_collect_elements(node_, out);
  return out;
}

// Collects the whole subtree before testing, so an early match saves calls to match but not the
// walk.
HtmlNode HtmlNode::find(const std::function<bool(const HtmlNode&)>& match) const {
  for (const auto& d : descendants())
    if (match(d)) return d;
  return HtmlNode();
}

// Tag names are compared in lower case, so tag must be given that way; "DIV" would match nothing.
HtmlNode HtmlNode::find(std::string_view tag) const {
  return find([&](const HtmlNode& n) { return n.is(tag); });
}

HtmlNode HtmlNode::find(std::string_view tag, std::string_view cls) const {
  return find([&](const HtmlNode& n) { return n.is(tag) && n.has_class(cls); });
}

std::vector<HtmlNode> HtmlNode::find_all(const std::function<bool(const HtmlNode&)>& match) const {
  std::vector<HtmlNode> out;
  for (const auto& d : descendants())
    if (match(d)) out.push_back(d);
  return out;
}

std::unique_ptr<HtmlDocument> HtmlDocument::parse(std::string_view html, const std::string& encoding) {
  html_init_parser();
  if (html.empty()) return nullptr;
  int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
  // Compared without regard to case, so "UTF-8" and "utf-8" both make the parser ignore a charset
  // declared in the page.
  if (text::ascii_lower(encoding) == "utf-8") options |= HTML_PARSE_IGNORE_ENC;
  // An empty encoding is passed as null, which leaves detection to libxml2. The input is only read
  // during this call, since the tree holds its own copies.
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr,
                                  encoding.empty() ? nullptr : encoding.c_str(), options);
  if (!doc) return nullptr;
  // From here the HtmlDocument owns the tree and frees it in its destructor.
  return std::unique_ptr<HtmlDocument>(new HtmlDocument(doc));
}

HtmlDocument::~HtmlDocument() { xmlFreeDoc(doc_); }

HtmlNode HtmlDocument::root() const { return HtmlNode(xmlDocGetRootElement(doc_)); }

std::vector<HtmlNode> HtmlDocument::xpath(const std::string& expression) const {
  std::vector<HtmlNode> out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc_);
  if (!ctx) return out;
  xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), ctx);
  // The node set is null when the expression yields a string, number or boolean, so those give an
  // empty list too.
  if (res && res->nodesetval) {
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) out.emplace_back(res->nodesetval->nodeTab[i]);
  }
  // Frees the result's list, not the elements in it; they belong to the document, so the collected
  // handles stay valid.
  if (res) xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  return out;
}

void HtmlDocument::remove(const std::vector<HtmlNode>& nodes) {
  // Mark first and free afterwards, so no node of the list is used after an
  // enclosing one was freed.
  std::unordered_set<xmlNode*> marked;
  std::vector<xmlNode*> doomed;
  for (const auto& n : nodes) {
    xmlNode* x = n.raw();
    if (!x) continue;
    bool inside = false;
    // The walk starts at the node itself, so a duplicate in the list is caught as well. For
    // parent, child only the parent is kept; for child, parent both are, and the child is freed
    // first.
    for (xmlNode* p = x; p && !inside; p = p->parent) inside = marked.count(p) > 0;
    if (inside) continue;
    marked.insert(x);
    doomed.push_back(x);
  }
  for (xmlNode* x : doomed) {
    // xmlFreeNode does not detach the node, so without unlinking first its parent and siblings
    // would keep pointers to freed memory.
    xmlUnlinkNode(x);
    xmlFreeNode(x);
  }
}

std::string HtmlDocument::text_lines() const {
  // The body holds the readable text; the head only has the title and metadata.
  std::vector<HtmlNode> body = xpath("//body");
  std::vector<std::string> pieces;
  // Without a body the walk starts at the document's top-level nodes.
  html_collect_pieces(body.empty() ? doc_->children : body.front().raw()->children, pieces);
  std::string joined;
  for (const auto& p : pieces) {
    std::string s = text::strip(p);
    if (s.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += s;
  }
  std::string out;
  // One text piece can span several source lines, so the joined text is split and trimmed again: a
  // piece "a\n  b" comes out as two lines, "a" and "b".
  for (const auto& line : text::split_lines(joined)) {
    std::string s = text::strip(line);
    if (s.empty()) continue;
    if (!out.empty()) out += '\n';
    out += s;
  }
  return out;
}

// Padding both sides with blanks makes the match cover a whole token: "result" is found in "main
// result" but not in "results". The name is inserted into a quoted XPath literal as it is, so it
// must not contain a single quote.
std::string xpath_has_class(std::string_view cls) {
  return "contains(concat(' ', normalize-space(@class), ' '), ' " + std::string(cls) + " ')";
}

}  // namespace corvane::browser
