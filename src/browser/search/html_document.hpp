#pragma once
// A parsed HTML page (libxml2's forgiving HTML parser) with the few queries
// the result-page scrapers and the page reader need: XPath selection, walks
// below an element, attributes and classes, and text in the two shapes the
// tools use. Broken markup never fails: the parser repairs what it can.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _xmlNode;
struct _xmlDoc;

namespace corvane::browser {

class HtmlNode {
 public:
  HtmlNode() = default;
  explicit HtmlNode(_xmlNode* node) : node_(node) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const HtmlNode& other) const { return node_ == other.node_; }
  _xmlNode* raw() const { return node_; }

  bool is_element() const;
  // Lower-case tag name; empty for anything but an element.
  std::string name() const;
  bool is(std::string_view tag) const { return name() == tag; }
  std::optional<std::string> attr(const char* attribute) const;
  // The class attribute split at white space (empty when there is none).
  std::vector<std::string> classes() const;
  bool has_class(std::string_view cls) const;
  HtmlNode parent() const;

  // Every text inside, each piece trimmed, joined with nothing between them
  // (script and style content left out).
  std::string text() const;
  // The one text an element holds directly or through single nested
  // elements; nullopt when it holds more (or nothing).
  std::optional<std::string> single_string() const;

  // Elements below this one in document order.
  std::vector<HtmlNode> descendants() const;
  HtmlNode find(const std::function<bool(const HtmlNode&)>& match) const;
  HtmlNode find(std::string_view tag) const;
  HtmlNode find(std::string_view tag, std::string_view cls) const;
  std::vector<HtmlNode> find_all(const std::function<bool(const HtmlNode&)>& match) const;

 private:
  _xmlNode* node_ = nullptr;
};

class HtmlDocument {
 public:
  // Null when nothing could be parsed (an empty page). `encoding` names the
  // bytes' character set; with "UTF-8" charset declarations inside the page
  // are ignored (the text was decoded already).
  static std::unique_ptr<HtmlDocument> parse(std::string_view html, const std::string& encoding = "UTF-8");
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  HtmlNode root() const;
  // Nodes an XPath expression selects, in document order; empty on a bad expression.
  std::vector<HtmlNode> xpath(const std::string& expression) const;
  // Removes the nodes with their content. A node inside one removed earlier
  // in the list is passed over.
  void remove(const std::vector<HtmlNode>& nodes);
  // Every text of the page's body (of the whole page when it has none), each
  // piece trimmed, one per line, empty lines dropped.
  std::string text_lines() const;

 private:
  explicit HtmlDocument(_xmlDoc* doc) : doc_(doc) {}
  _xmlDoc* doc_;
};

// XPath test "this element has the class token `cls`".
std::string xpath_has_class(std::string_view cls);

}  // namespace corvane::browser
