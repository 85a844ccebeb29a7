// DOCX, XLSX and PPTX parts read with libzip + pugixml. Element names are
// matched by local name so files written with other namespace prefixes (or a
// default namespace) read the same.

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string_view>
#include <unordered_map>

#include "data/doc_reader.hpp"
#include "data/doc_reader_detail.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::data::doc_reader::detail {
namespace {

namespace text = platform::text;

// Parts bigger than this are refused: a few kilobytes of zip can inflate to
// gigabytes, and no document a knowledge folder holds needs that much XML.
constexpr zip_uint64_t kMaxPartBytes = 256ull * 1024 * 1024;

// Owns one libzip handle, opened read-only, from construction to destruction. Failures of its
// methods come out as DocReadError, while a part that is simply absent is an empty optional from
// read() and an error only from require(). Callers choose between the two by whether the document
// can do without the part.
class ZipFile {
 public:
  // `shown`: the file's name in failures (empty: `path`).
  explicit ZipFile(const std::string& path, const std::string& shown = std::string()) {
    int err = 0;
    zip_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
    // The constructor has no archive to ask for the reason yet, so the text comes from a temporary
    // zip_error_t built from the code. It is released before the throw, after its message has been
    // copied into `msg`.
    if (!zip_) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      std::string msg = zip_error_strerror(&ze);
      zip_error_fini(&ze);
      throw DocReadError("cannot open " + (shown.empty() ? path : shown) + ": " + msg);
    }
  }
  ~ZipFile() {
    // zip_discard closes the archive without writing anything back, which suits a reader that must
    // leave the file as it found it.
    if (zip_) zip_discard(zip_);
  }
  // Two copies would discard the same handle twice, so the class cannot be copied. Helpers take it
  // by const reference.
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  // Returns the inflated bytes of a part, or nullopt when no entry has that name. An entry that
  // exists but cannot be read throws, so callers can tell "not there" from "damaged".
  std::optional<std::string> read(const std::string& name) const {
    zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
    // The exact name is tried first, and letter case is ignored only when that fails. With both
    // "Word/a.xml" and "word/a.xml" in a package, the one spelled as asked wins.
    if (index < 0) index = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0)
      throw DocReadError("cannot stat part " + name);
    // This check refuses a part by its declared size before any inflating. The size may be
    // undeclared or differ from the data, so the loop below counts the real bytes as well.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPartBytes)
      throw DocReadError("part too large: " + name);
    zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
    if (!f) throw DocReadError("cannot read part " + name + ": " + zip_strerror(zip_));
    std::string data;
    char buf[65536];
    while (true) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        // The entry handle has no owner object, so each throw inside the loop must close it first.
        zip_fclose(f);
        throw DocReadError("damaged part " + name);
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // Tested after each block of at most 64 KiB, so `data` can pass the limit by no more than
      // one block before the read is given up.
      if (data.size() > kMaxPartBytes) {
        zip_fclose(f);
        throw DocReadError("part too large: " + name);
      }
    }
    zip_fclose(f);
    return data;
  }

  std::string require(const std::string& name) const {
    auto d = read(name);
    if (!d) throw DocReadError("missing part " + name);
    return std::move(*d);
  }

 private:
  zip_t* zip_ = nullptr;
};

// The part of the name after the colon: "w:tbl" gives "tbl" and "tbl" stays "tbl". The view points
// into the XML document's own storage, so it must not outlive that document.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view s = n.name();
  auto p = s.find(':');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

std::string_view local_name(const pugi::xml_attribute& a) {
  std::string_view s = a.name();
  auto p = s.find(':');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// First child element with this local name, or a null node. pugixml lets a null node be searched
// and read as empty, so callers may pass the result on and test it once.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

template <class F>
void for_children(const pugi::xml_node& n, std::string_view name, F&& f) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) f(c);
}

// Attribute by local name; `prefixed` asks for one in a namespace (r:id, not id).
pugi::xml_attribute attr(const pugi::xml_node& n, std::string_view name, bool prefixed = false) {
  // The prefix has to match as well as the name. A slide entry such as <p:sldId id="256"
  // r:id="rId2"> has two attributes with the local name "id", and only the prefixed one names a
  // relationship.
  for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string_view full = a.name();
    bool has_prefix = full.find(':') != std::string_view::npos;
    if (local_name(a) == name && has_prefix == prefixed) return a;
  }
  return {};
}

// load_buffer parses a private copy of the bytes, so `data` may go away while `doc` is still in
// use. `part` serves the error text only.
void load_xml(pugi::xml_document& doc, const std::string& data, const std::string& part) {
  // Whitespace-only text matters: <w:t xml:space="preserve"> </w:t> is a space.
  auto res = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!res) throw DocReadError("damaged XML in " + part + ": " + res.description());
}

// Keeps the trailing slash: "word/document.xml" gives "word/", and a name without a folder gives
// "".
std::string part_dir(const std::string& part) {
  auto p = part.rfind('/');
  return p == std::string::npos ? std::string() : part.substr(0, p + 1);
}

// Relationships of a part sit in a _rels folder beside it: "word/document.xml" gives
// "word/_rels/document.xml.rels". The empty name stands for the package itself and gives
// "_rels/.rels".
std::string rels_path(const std::string& part) {
  auto p = part.rfind('/');
  if (p == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, p + 1) + "_rels/" + part.substr(p + 1) + ".rels";
}

// Target of a relationship, resolved against the folder of its source part.
std::string resolve(const std::string& base_dir, std::string target) {
  // A leading slash means the target counts from the package root. Zip entry names have no such
  // slash, so it is cut off and the base folder is ignored.
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::vector<std::string> parts;
  auto push = [&](std::string_view s) {
    std::size_t start = 0;
    while (start <= s.size()) {
      auto e = s.find('/', start);
      if (e == std::string_view::npos) e = s.size();
      auto seg = s.substr(start, e - start);
      if (seg == "..") {
        // Going up from the root stays at the root. With base "ppt/slides/" and target
        // "../media/a.png" the list runs ppt, slides, then ppt, then ppt, media, a.png, giving
        // "ppt/media/a.png".
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.emplace_back(seg);
      }
      // When no slash is left, `e` is the length of the text, so `start` ends one past it and the
      // loop stops. An empty text makes one pass with an empty segment, which is dropped.
      start = e + 1;
    }
  };
  push(base_dir);
  push(target);
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // resolved part name
};

// Relationships of `part` with their targets already turned into zip entry names. A part without a
// relationships file gives an empty list; damaged XML in that file throws.
std::vector<Relationship> read_rels(const ZipFile& zip, const std::string& part) {
  std::vector<Relationship> out;
  auto data = zip.read(rels_path(part));
  if (!data) return out;
  pugi::xml_document doc;
  load_xml(doc, *data, rels_path(part));
  auto root = doc.document_element();
  std::string base = part_dir(part);
  for_children(root, "Relationship", [&](pugi::xml_node r) {
    // External targets, such as hyperlinks, point outside the package. Resolving them as entry
    // names would yield parts that do not exist.
    if (std::string_view(r.attribute("TargetMode").value()) == "External") return;
    out.push_back({r.attribute("Id").value(), r.attribute("Type").value(),
                   resolve(base, r.attribute("Target").value())});
  });
  return out;
}

std::optional<std::string> rel_target_by_type(const std::vector<Relationship>& rels,
                                              std::string_view type_suffix) {
  // Types are compared by their ending because the same relationship has a different URI prefix in
  // the strict and the transitional form of the format. The first match wins. The slash in
  // suffixes like "/styles" makes the whole last segment count.
  for (auto& r : rels) {
    std::string_view t = r.type;
    if (t.size() >= type_suffix.size() && t.substr(t.size() - type_suffix.size()) == type_suffix)
      return r.target;
  }
  return std::nullopt;
}

// The pointer refers into `rels`, so it holds only while that vector lives and is not changed.
// Null means the id is unknown, and callers decide whether that is an error.
const Relationship* rel_by_id(const std::vector<Relationship>& rels, std::string_view id) {
  for (auto& r : rels)
    if (r.id == id) return &r;
  return nullptr;
}

// Asks the package's own relationships for the main part, since its name is free to choose. The
// conventional name in `fallback` is used when they do not say.
std::string main_part(const ZipFile& zip, const std::string& fallback) {
  auto rels = read_rels(zip, "");  // "_rels/.rels"
  if (auto t = rel_target_by_type(rels, "/officeDocument")) return *t;
  return fallback;
}

// What an Office package holds, by its main part's root element.
std::string package_kind_text(std::string_view root) {
  if (root == "document") return "a Word document";
  if (root == "workbook") return "an Excel workbook";
  if (root == "presentation") return "a PowerPoint presentation";
  return "no Word, Excel or PowerPoint content";
}

// Loads the main part and refuses a package of another kind: a workbook read
// as a presentation would otherwise pass for an empty deck.
void load_main_part(pugi::xml_document& doc, const ZipFile& zip, const std::string& name, std::string_view want,
                    const std::string& shown) {
  // require() makes a missing main part an error here, before the kind check below compares the
  // root element with `want`.
  load_xml(doc, zip.require(name), name);
  const std::string_view root = local_name(doc.document_element());
  if (root != want)
    throw DocReadError(shown + " is not " + package_kind_text(want) + ": it holds " + package_kind_text(root));
}

// ------------------------------------------------------------------- Word --

// Built-in styles are stored under lower-case names that Word shows capitalised.
std::string ui_style_name(std::string name) {
  static const char* const aliases[] = {"caption", "footer", "header"};
  for (auto* a : aliases)
    if (name == a) {
      // Subtracting 32 turns an ASCII lower-case letter into its capital. That is valid here
      // because the name has just matched one of the lower-case aliases.
      name[0] = static_cast<char>(name[0] - 32);
      return name;
    }
  // Matches exactly "heading 1" to "heading 9": eight characters of prefix and one digit. A name
  // such as "heading 10" or "heading 1 char" is left alone.
  if (name.size() == 9 && name.rfind("heading ", 0) == 0 && name[8] >= '1' && name[8] <= '9')
    name[0] = 'H';
  return name;
}

// Walks the tree under `node` and appends text in document order. Elements not named here are
// entered, so runs inside hyperlinks or insertions are found without listing each wrapper.
// Skipping pPr also matters for tabs: its tab stop definitions are <tab> elements too and would
// otherwise read as tab characters.
void collect_run_text(const pugi::xml_node& node, std::string& out) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto ln = local_name(c);
    if (ln == "t") {
      out += c.text().get();
    } else if (ln == "tab" || ln == "ptab") {
      out += '\t';
    } else if (ln == "br" || ln == "cr") {
      out += '\n';
    } else if (ln == "noBreakHyphen") {
      out += '-';
    } else if (ln == "pPr" || ln == "rPr" || ln == "del" || ln == "delText" ||
               ln == "instrText" || ln == "drawing" || ln == "pict" || ln == "object" ||
               ln == "AlternateContent" || ln == "txbxContent") {
      // properties, deleted text, field codes and floating content are not paragraph text
    } else {
      collect_run_text(c, out);
    }
  }
}

std::string paragraph_text(const pugi::xml_node& p) {
  std::string out;
  collect_run_text(p, out);
  return out;
}

struct WordStyles {
  std::unordered_map<std::string, std::string> names;  // style id -> name
  std::string default_paragraph = "Normal";
};

// Maps paragraph style ids to the names shown to users and finds the default one. Without a styles
// part the map is empty and the default stays "Normal", so paragraph_style() still has an answer.
WordStyles read_word_styles(const ZipFile& zip, const std::string& part) {
  WordStyles st;
  auto data = zip.read(part);
  if (!data) return st;
  pugi::xml_document doc;
  load_xml(doc, *data, part);
  for_children(doc.document_element(), "style", [&](pugi::xml_node s) {
    std::string type = attr(s, "type", true).value();
    // A style without a type counts as a paragraph style. Character, table and numbering styles
    // are skipped, so a default among them cannot replace the default for paragraphs.
    if (!type.empty() && type != "paragraph") return;
    std::string id = attr(s, "styleId", true).value();
    auto name_node = child(s, "name");
    // A style without a name element goes by its id, so paragraphs using it still get a label.
    std::string name = name_node ? ui_style_name(attr(name_node, "val", true).value()) : id;
    std::string def = attr(s, "default", true).value();
    if (def == "1" || def == "true" || def == "on") st.default_paragraph = name;
    st.names[id] = name;
  });
  return st;
}

std::string paragraph_style(const pugi::xml_node& p, const WordStyles& styles) {
  auto ppr = child(p, "pPr");
  auto ps = ppr ? child(ppr, "pStyle") : pugi::xml_node();
  if (!ps) return styles.default_paragraph;
  std::string id = attr(ps, "val", true).value();
  auto it = styles.names.find(id);
  // An id that the styles part does not define reads like no style at all.
  return it != styles.names.end() ? it->second : styles.default_paragraph;
}

// Declared ahead because tables and cells recurse into each other: read_word_table() calls
// collect_cell_pieces(), which calls back for a table inside a cell. `depth` is 0 for an outermost
// table.
WordTable read_word_table(const pugi::xml_node& tbl, int depth = 0);

// A cell's text on one line: the non-blank pieces joined by " / ".
std::string join_cell_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    // A line break inside a paragraph separates like a paragraph does.
    std::string line;
    // Pieces "Total\nnet", " " and "5" give "Total / net / 5": the break splits the first piece,
    // the blank one vanishes without a stray separator, and the result stays on one line.
    for (const auto& part : text::split_lines(piece)) {
      const std::string t = text::strip(part);
      if (t.empty()) continue;
      line += (line.empty() ? "" : " / ") + t;
    }
    if (line.empty()) continue;
    out += (out.empty() ? "" : " / ") + line;
  }
  return out;
}

// A table inside a cell, on one line.
std::string inline_table_text(const WordTable& t) {
  // A 2 by 2 table of a, b and c, d becomes "[table: a, b; c, d]". The result is pushed as one
  // piece of the surrounding cell, between the paragraphs before and after it.
  std::vector<std::string> rows;
  for (const auto& row : t.rows) rows.push_back(text::join(row, ", "));
  return "[table: " + text::join(rows, "; ") + "]";
}

// The pieces of a cell (or of a content control inside one), in order:
// its paragraphs and the tables inside it. Tables nest only so deep.
void collect_cell_pieces(const pugi::xml_node& container, int depth, std::vector<std::string>& pieces) {
  for (auto c = container.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const auto ln = local_name(c);
    if (ln == "p") {
      // Blank paragraphs are pushed too; join_cell_pieces() drops them.
      pieces.push_back(paragraph_text(c));
    } else if (ln == "tbl" && depth < 8) {
      // The depth test bounds the recursion. An outermost table has depth 0 and the last one
      // accepted gets depth 8, so nine nested levels are read and deeper tables are left out.
      pieces.push_back(inline_table_text(read_word_table(c, depth + 1)));
    } else if (ln == "sdt") {
      // A content control is only a wrapper, so it keeps the same depth; what it contains counts
      // as standing directly in the cell.
      if (auto content = child(c, "sdtContent")) collect_cell_pieces(content, depth, pieces);
    }
  }
}

WordTable read_word_table(const pugi::xml_node& tbl, int depth) {
  WordTable t;
  if (auto grid = child(tbl, "tblGrid")) for_children(grid, "gridCol", [&](pugi::xml_node) { ++t.columns; });
  // Merged cells take their text from here. It holds the row as already filled in, so a merge over
  // five rows passes its text down one row at a time.
  std::vector<std::string> above;  // texts by grid column of the previous row
  for_children(tbl, "tr", [&](pugi::xml_node tr) {
    std::vector<std::string> row;
    for_children(tr, "tc", [&](pugi::xml_node tc) {
      std::vector<std::string> pieces;
      collect_cell_pieces(tc, depth, pieces);
      std::string text = join_cell_pieces(pieces);
      std::int64_t span = 1;
      bool continues = false;
      if (auto pr = child(tc, "tcPr")) {
        // A missing, zero or negative span counts as one column, so a cell takes up at least one
        // place in the row.
        if (auto gs = child(pr, "gridSpan")) span = std::max<std::int64_t>(1, attr(gs, "val", true).as_llong(1));
        // A vMerge without a value means "continue"; the value "restart" marks the cell where a
        // merge begins and keeps its own text.
        if (auto vm = child(pr, "vMerge")) {
          std::string v = attr(vm, "val", true).value();
          continues = v.empty() || v == "continue";
        }
      }
      // A vertically merged cell reads as the cell where the merge starts.
      if (continues && row.size() < above.size()) text = above[row.size()];
      // Repeating the text keeps the index in `row` equal to the grid column. After a cell "Q1"
      // spanning three columns, the next cell lands at index 3, and the lookup in `above` relies
      // on that position.
      for (std::int64_t k = 0; k < span; ++k) row.push_back(text);
    });
    // The copy has to come before the move on the next line, which leaves `row` without its
    // contents.
    above = row;
    t.rows.push_back(std::move(row));
  });
  // When the table has no grid definition, the widest row gives the column count.
  if (t.columns == 0)
    for (auto& r : t.rows) t.columns = std::max<std::int64_t>(t.columns, static_cast<std::int64_t>(r.size()));
  return t;
}

// The text of a header or footer part: its paragraphs by line, a table's rows
// as their cells joined by " | ", blank lines left out.
std::string header_footer_text(const pugi::xml_node& root) {
  std::vector<std::string> lines;
  auto add = [&lines](std::string line) {
    // Only a line with some visible character is kept. A table row of empty cells still has its "
    // | " separators, so it passes this test.
    if (line.find_first_not_of(" \t\r\n") != std::string::npos) lines.push_back(std::move(line));
  };
  for (auto c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const auto ln = local_name(c);
    if (ln == "p") {
      add(paragraph_text(c));
    } else if (ln == "tbl") {
      for (const auto& row : read_word_table(c).rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " | " : "") + row[i];
        add(std::move(line));
      }
    } else if (ln == "sdt") {
      // The content control's text may hold several lines and is added as one entry. The final
      // join uses the same line break, so the output does not differ.
      if (auto content = child(c, "sdtContent")) add(header_footer_text(content));
    }
  }
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// The header and footer parts the sections of `body` name, in the order they
// are first named, each read once.
void read_headers_footers(const ZipFile& zip, const pugi::xml_node& body, const std::vector<Relationship>& rels,
                          WordDocument& out) {
  // Targets already handled, shared by headers and footers. Sections often name the same part
  // again, and each target is read at most once.
  std::vector<std::string> seen;
  auto read_part = [&](const pugi::xml_node& reference, std::vector<std::string>& into) {
    const Relationship* rel = rel_by_id(rels, attr(reference, "id", true).value());
    if (!rel || std::find(seen.begin(), seen.end(), rel->target) != seen.end()) return;
    // Marked before reading, so a part that is absent or holds damaged XML is not tried again for
    // the next section.
    seen.push_back(rel->target);
    auto data = zip.read(rel->target);
    if (!data) return;
    // A damaged header or footer costs its own text, not the document's.
    pugi::xml_document part;
    try {
      load_xml(part, *data, rel->target);
    } catch (const DocReadError&) {
      return;
    }
    std::string text = header_footer_text(part.document_element());
    // Different parts can hold the same words, for example one header per section. Equal texts are
    // kept once per list, so a header and a footer with the same text both stay.
    if (!text.empty() && std::find(into.begin(), into.end(), text) == into.end()) into.push_back(std::move(text));
  };
  auto section = [&](const pugi::xml_node& sect) {
    for_children(sect, "headerReference", [&](pugi::xml_node r) { read_part(r, out.headers); });
    for_children(sect, "footerReference", [&](pugi::xml_node r) { read_part(r, out.footers); });
  };
  // A section ends at a paragraph that carries its properties; the last one at the body's end.
  for (auto c = body.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (local_name(c) == "p") {
      if (auto ppr = child(c, "pPr"))
        if (auto sect = child(ppr, "sectPr")) section(sect);
    } else if (local_name(c) == "sectPr") {
      section(c);
    }
  }
}

// ------------------------------------------------------------ Spreadsheet --

// "AB12" -> (column 28, row 12); either part may be missing (0).
std::pair<std::int64_t, std::int64_t> parse_cell_ref(std::string_view ref) {
  std::int64_t col = 0, row = 0;
  std::size_t i = 0;
  while (i < ref.size() && ref[i] == '$') ++i;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    // Column letters are a base-26 number with digits 1 to 26 and no zero: Z is 26, AA is 1*26+1 =
    // 27 and AB is 1*26+2 = 28.
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    ++i;
  }
  while (i < ref.size() && ref[i] == '$') ++i;
  while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
    row = row * 10 + (ref[i] - '0');
    ++i;
  }
  return {col, row};
}

// Whether a number format shows a date or time (the first section decides).
bool is_date_format(std::string fmt) {
  // Sections after the first semicolon are for other cases such as negative numbers or zero, so
  // they do not count.
  if (auto p = fmt.find(';'); p != std::string::npos) fmt.resize(p);
  std::string kept;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // Quoted text is literal and must not be mistaken for date letters: 0" days" leaves just "0".
    // An unclosed quote or bracket moves `i` to the end and stops the scan.
    if (c == '"') {
      auto e = fmt.find('"', i + 1);
      i = e == std::string::npos ? fmt.size() : e;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // escaped, padding or fill character
    } else if (c == '[') {
      auto e = fmt.find(']', i + 1);
      // Brackets also hold colours, conditions and locales. "[Red]0.00" must not become a date
      // because of the d in "Red", so of the bracketed content just the elapsed-time codes leave a
      // trace in `kept`.
      std::string inner = fmt.substr(i + 1, (e == std::string::npos ? fmt.size() : e) - i - 1);
      std::string low;
      for (char x : inner) low += static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
      if (low == "h" || low == "hh" || low == "m" || low == "mm" || low == "s" || low == "ss")
        kept += 'h';  // elapsed-time brackets count as time
      i = e == std::string::npos ? fmt.size() : e;
    } else {
      kept += c;
    }
  }
  return kept.find_first_of("dmhysDMHYS") != std::string::npos;
}

bool is_timedelta_format(const std::string& fmt) {
  std::string low;
  for (char x : fmt) low += static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
  auto first = low.substr(0, low.find(';'));
  return first.find("[h") != std::string::npos || first.find("[m") != std::string::npos ||
         first.find("[s") != std::string::npos;
}

std::string two(std::int64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%02lld", static_cast<long long>(v));
  return b;
}

std::string clock_text(std::int64_t h, std::int64_t m, std::int64_t s, std::int64_t us) {
  std::string out = two(h) + ":" + two(m) + ":" + two(s);
  // Fractions print as six digits of microseconds and are left out when zero: 250000 gives
  // ".250000".
  if (us) {
    char b[16];
    std::snprintf(b, sizeof b, ".%06lld", static_cast<long long>(us));
    out += b;
  }
  return out;
}

// Serial day number to "YYYY-MM-DD HH:MM:SS", "HH:MM:SS" (time of day only) or
// an elapsed time "[N day(s), ]H:MM:SS".
std::string excel_date_text(double value, bool date1904, bool timedelta) {
  if (timedelta) {
    // Working in whole milliseconds avoids losing a second to binary fractions. 1.5 becomes
    // 129600000 ms, which is one day and 43200000 ms, printed "1 day, 12:00:00"; -0.25 prints
    // "-6:00:00".
    auto total_ms = static_cast<std::int64_t>(std::llround(value * 86400000.0));
    bool neg = total_ms < 0;
    std::int64_t ms = neg ? -total_ms : total_ms;
    std::int64_t days = ms / 86400000, rest = ms % 86400000;
    std::string out;
    if (neg) out += "-";
    if (days) out += std::to_string(days) + (days == 1 ? " day, " : " days, ");
    out += std::to_string(rest / 3600000) + ":" + two(rest / 60000 % 60) + ":" + two(rest / 1000 % 60);
    if (rest % 1000) {
      char b[16];
      std::snprintf(b, sizeof b, ".%06lld", static_cast<long long>(rest % 1000 * 1000));
      out += b;
    }
    return out;
  }
  // floor, not truncation, keeps the fraction between 0 and 1 for negative serials too: -0.25 is
  // day -1 plus 0.75.
  double day = std::floor(value);
  double fraction = value - day;
  auto diff_ms = static_cast<std::int64_t>(std::llround(fraction * 86400000.0));
  // A serial below 1 has no date part, so 0.75 prints as "18:00:00". If the fraction rounds up to
  // a full day, the value goes on to the date branch, because "24:00:00" is not a time of day.
  if (value >= 0 && value < 1 && diff_ms < 86400000) {
    return clock_text(diff_ms / 3600000, diff_ms / 60000 % 60, diff_ms / 1000 % 60, diff_ms % 1000 * 1000);
  }
  // Epoch 1899-12-30 (1900 system, whose serials below 60 count a day that never was)
  // or 1904-01-01. Days from civil: Howard Hinnant's algorithm.
  auto days_from_civil = [](std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before. The leap
    // day then falls at the end of a year and needs no special case.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  };
  // Both epochs are days relative to 1970-01-01. Serial 45292.5 in the 1900 system is -25569 +
  // 45292 = 19723 days and half a day, printed "2024-01-01 12:00:00".
  std::int64_t epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
  auto d = static_cast<std::int64_t>(day);
  // Makes up for the 29 February 1900 that the 1900 system counts. Serial 1 becomes day 2 after
  // 1899-12-30, which is 1900-01-01, and serial 59 becomes 1900-02-28. From 61 on the epoch is
  // right as it stands, and 61 is 1900-03-01.
  if (!date1904 && value > 0 && value < 60) d += 1;
  std::int64_t total_ms = (epoch + d) * 86400000 + diff_ms;
  // Division rounds toward zero in C++, so negative totals are shifted to round down. At -1 ms
  // this gives day -1, and `ms` becomes 86399999; without it, times before 1970 would come out
  // negative.
  std::int64_t z = total_ms >= 0 ? total_ms / 86400000 : (total_ms - 86399999) / 86400000;
  std::int64_t ms = total_ms - z * 86400000;
  // civil from days
  z += 719468;
  // Rounds down for negative day counts in the same way; 146097 is the number of days in 400
  // years.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned dd = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into the calendar one: 0 is March, 9 is December, 10 is
  // January and 11 is February. The line after it moves January and February into the next year.
  const unsigned mm = mp < 10 ? mp + 3 : mp - 9;
  y += mm <= 2;
  char b[32];
  std::snprintf(b, sizeof b, "%04lld-%02u-%02u ", static_cast<long long>(y), mm, dd);
  return b + clock_text(ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000 * 1000);
}

// Number text as the value it stands for would print: integers as integers,
// everything with a point or exponent as a shortest round-trip float.
std::string number_text(const std::string& v) {
  if (v.find_first_of(".eE") == std::string::npos) {
    long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be consumed. Something like "12abc" is not an integer and is returned
    // unchanged instead of being cut to 12.
    if (ec == std::errc() && p == v.data() + v.size()) return std::to_string(n);
    return v;  // too large for 64 bits: keep the stored digits
  }
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc()) return v;
  return platform::json::float_repr(d);
}

struct XlsxStyles {
  // Custom codes are stored as written, dates or not, and read_sheet() tests them with
  // is_date_format(). An empty entry means that no code was found for the format id.
  std::vector<std::string> cell_formats;  // number format code per cellXfs index ("" = not a date)
};

XlsxStyles read_xlsx_styles(const ZipFile& zip, const std::optional<std::string>& part) {
  XlsxStyles st;
  if (!part) return st;
  auto data = zip.read(*part);
  if (!data) return st;
  pugi::xml_document doc;
  load_xml(doc, *data, *part);
  auto root = doc.document_element();
  std::map<long long, std::string> custom;
  if (auto fmts = child(root, "numFmts"))
    for_children(fmts, "numFmt", [&](pugi::xml_node f) {
      // Collected before the cell formats are read, since those refer to custom formats by id. An
      // entry without an id goes to -1.
      custom[f.attribute("numFmtId").as_llong(-1)] = f.attribute("formatCode").value();
    });
  static const std::map<long long, std::string> builtin = {
      {14, "mm-dd-yy"}, {15, "d-mmm-yy"}, {16, "d-mmm"}, {17, "mmm-yy"}, {18, "h:mm AM/PM"},
      {19, "h:mm:ss AM/PM"}, {20, "h:mm"}, {21, "h:mm:ss"}, {22, "m/d/yy h:mm"},
      {45, "mm:ss"}, {46, "[h]:mm:ss"}, {47, "mmss.0"}};
  if (auto xfs = child(root, "cellXfs"))
    for_children(xfs, "xf", [&](pugi::xml_node xf) {
      long long id = xf.attribute("numFmtId").as_llong(0);
      std::string code;
      // The workbook's own definition of an id comes before the built-in one, so a file that
      // redefines 14 gets its own format.
      if (auto it = custom.find(id); it != custom.end()) code = it->second;
      else if (auto b = builtin.find(id); b != builtin.end()) code = b->second;
      // One entry is pushed per xf, even with an empty code. Cells refer to formats by position,
      // so skipping one would shift the formats of the cells that use later entries.
      st.cell_formats.push_back(code);
    });
  return st;
}

std::string inline_text(const pugi::xml_node& node) {
  // Rich text runs carry their text in <t>; phonetic hints (<rPh>) are not cell text.
  std::string out;
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto ln = local_name(c);
    if (ln == "t") out += c.text().get();
    else if (ln == "r") out += inline_text(c);
  }
  return out;
}

Sheet read_sheet(const ZipFile& zip, const std::string& part, const std::string& name,
                 const std::vector<std::string>& shared, const XlsxStyles& styles, bool date1904,
                 bool formulas_as_text) {
  // Reads one worksheet in three steps: the stored dimension, then the cells in file order while
  // noting the furthest ones used, and finally sorting and trimming so that `rows` agrees with
  // max_row and max_column.
  Sheet sheet;
  sheet.name = name;
  pugi::xml_document doc;
  load_xml(doc, zip.require(part), part);
  auto root = doc.document_element();

  std::int64_t dim_row = -1, dim_col = -1;
  if (auto dim = child(root, "dimension")) {
    std::string_view ref = dim.attribute("ref").value();
    auto colon = ref.find(':');
    // Only the lower right corner matters: "A1:D20" gives column 4 and row 20, and a lone "A1"
    // gives 1 and 1. The -1 defaults remain when there is no usable reference, and the furthest
    // cells seen decide instead.
    auto last = parse_cell_ref(colon == std::string_view::npos ? ref : ref.substr(colon + 1));
    if (last.second > 0) {
      dim_col = last.first;
      dim_row = last.second;
    }
  }

  std::int64_t row_no = 0, seen_row = 0, seen_col = 0;
  if (auto data = child(root, "sheetData")) {
    for_children(data, "row", [&](pugi::xml_node r) {
      // Row numbers are optional in the file. A row without one follows the row before it, which
      // is why `row_no` lives outside the callback; `col` does the same for cells within a row.
      row_no = r.attribute("r") ? r.attribute("r").as_llong(row_no + 1) : row_no + 1;
      SheetRow row;
      row.number = row_no;
      std::int64_t col = 0;
      for_children(r, "c", [&](pugi::xml_node c) {
        auto ref = c.attribute("r");
        col = ref ? parse_cell_ref(ref.value()).first : col + 1;
        if (col <= 0) return;
        std::string type = c.attribute("t").value();
        auto v = child(c, "v");
        auto f = child(c, "f");
        std::optional<std::string> value;
        // An empty <f> occurs in cells that share a formula defined elsewhere. There is no text to
        // show for them, so they fall through to their cached value.
        if (formulas_as_text && f && *f.text().get()) {
          value = std::string("=") + f.text().get();
        } else if (type == "inlineStr") {
          if (auto is = child(c, "is")) value = inline_text(is);
        } else if (v) {
          std::string raw = v.text().get();
          if (type == "s") {
            auto idx = static_cast<std::size_t>(std::strtoull(raw.c_str(), nullptr, 10));
            // An index past the shared strings gives an empty text, so the cell still exists and
            // counts toward the used range.
            if (idx < shared.size()) value = shared[idx];
            else value = std::string();
          } else if (type == "b") {
            value = raw == "1" || raw == "true" ? "True" : "False";
          } else if (type == "str" || type == "e") {
            // "str" is the cached text result of a formula and "e" is an error such as "#DIV/0!";
            // both are stored literally.
            value = raw;
          } else if (type == "d") {
            std::string t = raw;
            if (auto p = t.find('T'); p != std::string::npos) t[p] = ' ';
            // A date without a time has ten characters, as in "2024-01-31", and gets midnight, so
            // it looks like the dates excel_date_text() makes from serials.
            if (t.size() == 10) t += " 00:00:00";
            value = t;
          } else if (!raw.empty()) {
            auto s = static_cast<std::size_t>(c.attribute("s").as_ullong(0));
            // A style index with no matching format, or a workbook without styles, gives null and
            // the cell reads as a plain number.
            const std::string* fmt = s < styles.cell_formats.size() ? &styles.cell_formats[s] : nullptr;
            if (fmt && !fmt->empty() && is_date_format(*fmt)) {
              char* end = nullptr;
              double d = std::strtod(raw.c_str(), &end);
              value = excel_date_text(d, date1904, is_timedelta_format(*fmt));
            } else {
              value = number_text(raw);
            }
          }
        }
        // A cell that has a style but no value is not stored and does not widen the used range.
        if (!value) return;
        seen_col = std::max(seen_col, col);
        row.cells.emplace_back(col, std::move(*value));
      });
      if (!row.cells.empty()) {
        // Cells may stand in any order in the file, while SheetRow promises ascending columns.
        std::sort(row.cells.begin(), row.cells.end(),
                  [](auto& a, auto& b) { return a.first < b.first; });
        seen_row = std::max(seen_row, row_no);
        sheet.rows.push_back(std::move(row));
      }
    });
  }
  std::sort(sheet.rows.begin(), sheet.rows.end(),
            [](const SheetRow& a, const SheetRow& b) { return a.number < b.number; });
  // The stored dimension is what the workbook reports as its used range.
  sheet.max_row = dim_row >= 0 ? dim_row : seen_row;
  // The stored range wins over the cells seen. With a dimension of A1:B2 and a value in C3 the
  // sheet is 2 by 2, and the trimming below removes C3.
  sheet.max_column = dim_col >= 0 ? dim_col : seen_col;
  // Rows without a known column count still get one column, so padded_row() does not return an
  // empty vector for them.
  if (sheet.max_row > 0 && sheet.max_column == 0) sheet.max_column = 1;
  std::erase_if(sheet.rows, [&](const SheetRow& r) { return r.number > sheet.max_row; });
  for (auto& r : sheet.rows)
    std::erase_if(r.cells, [&](auto& c) { return c.first > sheet.max_column; });
  return sheet;
}

// ------------------------------------------------------------ Presentation --

std::string drawing_paragraph_text(const pugi::xml_node& p) {
  std::string out;
  for (auto c = p.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto ln = local_name(c);
    // Fields such as a slide number or date keep their last shown text in <t> just as runs do, so
    // both are read the same way.
    if (ln == "r" || ln == "fld") {
      if (auto t = child(c, "t")) out += t.text().get();
    } else if (ln == "br") {
      out += '\n';
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Sheet::padded_row(const SheetRow* row) const {
  // Starts with max_column empty texts and fills in the known cells. With four columns and cells
  // in 1 and 3 the result is a, "", c, "". A null row gives blanks throughout, which lets callers
  // ask for row numbers that have no SheetRow.
  std::vector<std::string> out(static_cast<std::size_t>(max_column));
  if (row)
    for (auto& [col, text] : row->cells)
      if (col >= 1 && col <= max_column) out[static_cast<std::size_t>(col - 1)] = text;
  return out;
}

// The body's paragraphs and tables in the order they stand (those inside a
// content control included).
void read_word_body(const pugi::xml_node& container, const WordStyles& styles, WordDocument& out) {
  for (auto c = container.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto ln = local_name(c);
    if (ln == "p") {
      // The block must be recorded before the paragraph is added, since the size at this moment is
      // the index the paragraph is about to get. Tables below follow the same order.
      out.body.push_back({false, out.paragraphs.size()});
      out.paragraphs.push_back({paragraph_text(c), paragraph_style(c, styles)});
    } else if (ln == "tbl") {
      out.body.push_back({true, out.tables.size()});
      out.tables.push_back(read_word_table(c));
    } else if (ln == "sdt") {
      // Recursing with the same `out` gives wrapped paragraphs and tables their place in the one
      // document order.
      if (auto content = child(c, "sdtContent")) read_word_body(content, styles, out);
    }
  }
}

// Each step needs the one before: the main part's name leads to its relationships, which lead to
// the styles, headers and footers. Styles must be loaded before the body, because a paragraph's
// style name is looked up while it is read.
WordDocument read_docx(const std::string& path, const std::string& shown_name) {
  const std::string& shown = shown_name.empty() ? path : shown_name;
  ZipFile zip(path, shown);
  std::string main_name = main_part(zip, "word/document.xml");
  auto rels = read_rels(zip, main_name);
  // The conventional name is tried when no relationship names the styles. If that part is absent
  // too, read_word_styles() returns its defaults.
  auto styles = read_word_styles(zip, rel_target_by_type(rels, "/styles").value_or("word/styles.xml"));
  pugi::xml_document doc;
  load_main_part(doc, zip, main_name, "document", shown);
  auto body = child(doc.document_element(), "body");
  if (!body) throw DocReadError("no document body in " + shown);
  WordDocument out;
  read_word_body(body, styles, out);
  read_headers_footers(zip, body, rels, out);
  return out;
}

Workbook read_xlsx(const std::string& path, bool formulas_as_text) {
  ZipFile zip(path);
  std::string main_name = main_part(zip, "xl/workbook.xml");
  auto rels = read_rels(zip, main_name);
  pugi::xml_document wb;
  load_main_part(wb, zip, main_name, "workbook", path);

  // Text cells store a position in this list, so it has to be complete before the first sheet is
  // read. Each <si> adds one entry, even an empty one, to keep the positions right.
  std::vector<std::string> shared;
  if (auto sst_part = rel_target_by_type(rels, "/sharedStrings")) {
    if (auto data = zip.read(*sst_part)) {
      pugi::xml_document sst;
      load_xml(sst, *data, *sst_part);
      for_children(sst.document_element(), "si", [&](pugi::xml_node si) { shared.push_back(inline_text(si)); });
    }
  }
  auto styles = read_xlsx_styles(zip, rel_target_by_type(rels, "/styles"));

  auto root = wb.document_element();
  // Tells excel_date_text() which epoch the serials count from. The two systems lie 1462 days
  // apart, so a wrong flag would move the workbook's dates by about four years.
  bool date1904 = false;
  if (auto pr = child(root, "workbookPr")) {
    std::string v = pr.attribute("date1904").value();
    date1904 = v == "1" || v == "true";
  }
  Workbook out;
  if (auto sheets = child(root, "sheets")) {
    for_children(sheets, "sheet", [&](pugi::xml_node s) {
      auto* rel = rel_by_id(rels, attr(s, "id", true).value());
      // A sheet whose id leads nowhere fails the whole workbook instead of silently leaving the
      // sheet out.
      if (!rel) throw DocReadError("worksheet part missing for " + std::string(s.attribute("name").value()));
      std::string_view type = rel->type;
      if (!type.ends_with("/worksheet")) return;  // chart sheets hold no cells
      out.sheets.push_back(read_sheet(zip, rel->target, s.attribute("name").value(), shared, styles,
                                      date1904, formulas_as_text));
    });
  }
  return out;
}

Presentation read_pptx(const std::string& path) {
  ZipFile zip(path);
  std::string main_name = main_part(zip, "ppt/presentation.xml");
  auto rels = read_rels(zip, main_name);
  pugi::xml_document pres;
  load_main_part(pres, zip, main_name, "presentation", path);
  Presentation out;
  auto list = child(pres.document_element(), "sldIdLst");
  // A presentation without a slide list is valid and has no slides. A package of another kind has
  // already been refused by load_main_part().
  if (!list) return out;
  for_children(list, "sldId", [&](pugi::xml_node sid) {
    // Slide order comes from this list and not from part names, so "slide7.xml" may well be the
    // first slide.
    auto* rel = rel_by_id(rels, attr(sid, "id", true).value());
    if (!rel) throw DocReadError("slide part missing in " + path);
    pugi::xml_document sd;
    load_xml(sd, zip.require(rel->target), rel->target);
    Slide slide;
    auto csld = child(sd.document_element(), "cSld");
    auto tree = csld ? child(csld, "spTree") : pugi::xml_node();
    // If either wrapper is missing, `tree` is a null node, its first child is null as well, and
    // the slide is added without texts.
    for (auto shape = tree.first_child(); shape; shape = shape.next_sibling()) {
      if (shape.type() != pugi::node_element || local_name(shape) != "sp") continue;
      auto body = child(shape, "txBody");
      if (!body) continue;
      std::string text;
      bool first = true;
      for_children(body, "p", [&](pugi::xml_node p) {
        if (!first) text += '\n';
        // A flag is used instead of testing for empty text, so that blank leading paragraphs keep
        // their line: paragraphs "" and "B" give "\nB".
        first = false;
        text += drawing_paragraph_text(p);
      });
      slide.shape_texts.push_back(std::move(text));
    }
    out.slides.push_back(std::move(slide));
  });
  return out;
}

}  // namespace corvane::data::doc_reader::detail
