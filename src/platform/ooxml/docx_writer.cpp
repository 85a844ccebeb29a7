/*
 * Turns calls for paragraphs, tables and pictures into WordprocessingML and packs it with its
 * supporting parts into an Office package. The add_ methods append finished XML to one body
 * string, so the order of calls is the order in the document. Styles stay data until build(), so a
 * font change also reaches paragraphs added before it. A picture leaves a reference in the body
 * and its bytes in a media list, and build() joins the two through a relationship id. build()
 * leaves the writer unchanged, so it can be called again after further additions.
 */
#include "platform/ooxml/docx_writer.hpp"

#include <cmath>
#include <cstdio>

#include "platform/ooxml/image.hpp"

namespace corvane::platform::ooxml {
namespace {

constexpr const char* kWordMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// In twentieths of a point: the page width 11906 minus two margins of 1440 gives 9026. The figures
// must match the w:sectPr that build() writes, or tables no longer fill the text width.
constexpr std::int64_t kDocxTextWidthTwips = 9026;  // A4 less 1-inch margins

// One paragraph style of the embedded template. The run properties that the
// writer may change (font, size, colour) are kept apart from the fixed XML.
struct DocxStyle {
  // Written as w:styleId and used by w:pStyle, w:basedOn and w:next to refer to the style; callers
  // look styles up by name instead.
  std::string id;
  std::string name;  // as stored; Word shows built-in lower-case names capitalised
  std::string ui_name;
  std::string based_on;
  // Style id of the paragraph Word starts after Enter; when empty, the w:next element is left out.
  std::string next;
  std::string ppr;        // fixed paragraph properties
  std::string rpr_fixed;  // fixed run properties (bold, ...)
  std::string font;       // latin font override, empty: inherited
  // Font size in half points, the unit of w:sz, so 32 means 16 pt.
  int half_points = 0;    // 0: inherited
  std::string color;
  bool is_default = false;
};

// Builds the starting set of paragraph styles for each writer. Normal is the one default style,
// and the others name it in based_on, so a font set on Normal reaches them unless they have their
// own.
std::vector<DocxStyle> docx_template_styles() {
  // The outline level counts from 0, so level 1 gives id Heading1 and outlineLvl 0, which places
  // it at the top of Word's navigation pane. The before value is in twips: 480 is 24 pt of space
  // above.
  auto heading = [](int level, int half_points, const char* color, const char* before) {
    DocxStyle s;
    s.id = "Heading" + std::to_string(level);
    s.name = "heading " + std::to_string(level);
    s.ui_name = "Heading " + std::to_string(level);
    s.based_on = "Normal";
    s.next = "Normal";
    s.ppr = std::string("<w:keepNext/><w:keepLines/><w:spacing w:before=\"") + before +
            "\" w:after=\"120\"/><w:outlineLvl w:val=\"" + std::to_string(level - 1) + "\"/>";
    s.rpr_fixed = "<w:b/><w:bCs/>";
    s.half_points = half_points;
    s.color = color;
    return s;
  };
  std::vector<DocxStyle> out;
  DocxStyle normal;
  normal.id = "Normal";
  normal.name = "Normal";
  normal.ui_name = "Normal";
  normal.is_default = true;
  out.push_back(normal);
  out.push_back(heading(1, 32, "365F91", "480"));
  out.push_back(heading(2, 26, "4F81BD", "200"));
  out.push_back(heading(3, 24, "4F81BD", "200"));
  DocxStyle bullet;
  bullet.id = "ListBullet";
  bullet.name = bullet.ui_name = "List Bullet";
  bullet.based_on = "Normal";
  // The numId ties the style to a w:num entry of kDocxNumbering: 1 is the bullet list, 2 below is
  // the decimal list. Paragraphs get their marker from the style alone, so add_paragraph writes no
  // numbering itself.
  bullet.ppr = "<w:numPr><w:numId w:val=\"1\"/></w:numPr><w:contextualSpacing/>";
  out.push_back(bullet);
  DocxStyle number;
  number.id = "ListNumber";
  number.name = number.ui_name = "List Number";
  number.based_on = "Normal";
  number.ppr = "<w:numPr><w:numId w:val=\"2\"/></w:numPr><w:contextualSpacing/>";
  out.push_back(number);
  return out;
}

// Table styles, appended as they are after the paragraph styles. The grid style is based on
// TableNormal and so inherits its cell margins of 108 twips left and right. Border sizes count
// eighths of a point: 8 is 1 pt, and the 18 under the first row is 2.25 pt. The firstRow and
// band1Horz blocks take effect only where the table's w:tblLook turns them on, as add_table does.
const char* kDocxTableStyles =
    "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/>"
    "<w:uiPriority w:val=\"99\"/><w:semiHidden/><w:unhideWhenUsed/><w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/>"
    "<w:tblCellMar><w:top w:w=\"0\" w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/>"
    "<w:bottom w:w=\"0\" w:type=\"dxa\"/><w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>"
    "<w:style w:type=\"table\" w:styleId=\"LightGrid-Accent1\"><w:name w:val=\"Light Grid Accent 1\"/>"
    "<w:basedOn w:val=\"TableNormal\"/><w:uiPriority w:val=\"62\"/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" "
    "w:lineRule=\"auto\"/></w:pPr><w:tblPr><w:tblStyleRowBandSize w:val=\"1\"/><w:tblStyleColBandSize w:val=\"1\"/>"
    "<w:tblBorders><w:top w:val=\"single\" w:sz=\"8\" w:space=\"0\" w:color=\"4F81BD\"/>"
    "<w:left w:val=\"single\" w:sz=\"8\" w:space=\"0\" w:color=\"4F81BD\"/>"
    "<w:bottom w:val=\"single\" w:sz=\"8\" w:space=\"0\" w:color=\"4F81BD\"/>"
    "<w:right w:val=\"single\" w:sz=\"8\" w:space=\"0\" w:color=\"4F81BD\"/>"
    "<w:insideH w:val=\"single\" w:sz=\"8\" w:space=\"0\" w:color=\"4F81BD\"/>"
    "<w:insideV w:val=\"single\" w:sz=\"8\" w:space=\"0\" w:color=\"4F81BD\"/></w:tblBorders></w:tblPr>"
    "<w:tblStylePr w:type=\"firstRow\"><w:pPr><w:spacing w:before=\"0\" w:after=\"0\" w:line=\"240\" "
    "w:lineRule=\"auto\"/></w:pPr><w:rPr><w:b/><w:bCs/></w:rPr><w:tblPr/><w:tcPr><w:tcBorders>"
    "<w:top w:val=\"single\" w:sz=\"8\" w:space=\"0\" w:color=\"4F81BD\"/>"
    "<w:bottom w:val=\"single\" w:sz=\"18\" w:space=\"0\" w:color=\"4F81BD\"/></w:tcBorders></w:tcPr></w:tblStylePr>"
    "<w:tblStylePr w:type=\"band1Horz\"><w:tblPr/><w:tcPr><w:shd w:val=\"clear\" w:color=\"auto\" "
    "w:fill=\"D3DFEE\"/></w:tcPr></w:tblStylePr></w:style>";

// The styles refer to a w:num, which in turn refers to a w:abstractNum holding the format: numId 1
// leads to abstract 0 (bullets), numId 2 to abstract 1 (decimal). The schema wants every
// w:abstractNum before the first w:num. Paragraphs in List Number share numId 2 and therefore one
// running count.
const char* kDocxNumbering =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:abstractNum w:abstractNumId=\"0\"><w:multiLevelType w:val=\"singleLevel\"/><w:lvl w:ilvl=\"0\">"
    "<w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"\xE2\x80\xA2\"/><w:lvlJc w:val=\"left\"/>"
    "<w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr></w:lvl></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"1\"><w:multiLevelType w:val=\"singleLevel\"/><w:lvl w:ilvl=\"0\">"
    "<w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/><w:lvlJc w:val=\"left\"/>"
    "<w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr></w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>";

// Compatibility mode 15 makes current Word versions lay the document out in their own mode instead
// of opening it in compatibility mode. The default tab stop of 720 twips is half an inch, which is
// how far apart the tabs written by docx_run fall.
const char* kDocxSettings =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:settings xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:defaultTabStop w:val=\"720\"/><w:characterSpacingControl w:val=\"doNotCompress\"/>"
    "<w:compat><w:compatSetting w:name=\"compatibilityMode\" w:uri=\"http://schemas.microsoft.com/office/word\" "
    "w:val=\"15\"/></w:compat></w:settings>";

// One w:r element for the text, with rpr inserted as ready-made XML. For example, "a\tb\nc"
// becomes text a, w:tab, text b, w:br, text c.
std::string docx_run(const std::string& text, const std::string& rpr = {}) {
  // Line breaks and tabs become their own run children, as Word stores them.
  std::string out = "<w:r>";
  if (!rpr.empty()) out += "<w:rPr>" + rpr + "</w:rPr>";
  std::string chunk;
  // Writes the text gathered so far and empties the buffer, so it must run before each break or
  // tab to keep the order. Without xml:space="preserve", Word would drop spaces at the ends of a
  // chunk.
  auto flush = [&] {
    if (!chunk.empty()) out += "<w:t xml:space=\"preserve\">" + xml_text(chunk) + "</w:t>";
    chunk.clear();
  };
  // Going byte by byte is fine for UTF-8, since the bytes of a multi-byte character never equal an
  // ASCII control character. Chunks are therefore cut only between whole characters.
  for (char c : text) {
    if (c == '\n') {
      flush();
      out += "<w:br/>";
    } else if (c == '\t') {
      flush();
      // The carriage return is dropped below, so "\r\n" gives one line break, not two.
      out += "<w:tab/>";
    } else if (c != '\r') {
      chunk += c;
    }
  }
  flush();
  out += "</w:r>";
  return out;
}

}  // namespace

// Everything the writer gathers before build(): styles still open to change, document properties,
// the body XML and the pictures it refers to.
struct DocxWriter::Impl {
  std::vector<DocxStyle> styles = docx_template_styles();
  std::string title;
  std::string author;
  // Finished children of w:body, without the enclosing element or the section properties; build()
  // adds those. Text must be escaped before it is appended here.
  std::string body;
  struct Media {
    std::string name;  // part name under word/media
    // The same id stands in the picture's a:blip in the body and in the document's relationships;
    // if the two differ, Word cannot find the picture.
    std::string rel_id;
    std::string bytes;
    std::string extension;
    std::string content_type;
  };
  std::vector<Media> media;
  // Last number given to a picture; it grows by one per picture and makes the drawing id, file
  // name and relationship id unique.
  int drawing_ids = 0;

  // Accepts the interface name or the stored one, so "Heading 1" and "heading 1" both match, but
  // the id "Heading1" does not. Returns nullptr for an unknown name. The pointer leads into the
  // styles vector, so changes through it show up in styles_xml().
  DocxStyle* style_by_name(const std::string& name) {
    for (auto& s : styles)
      if (s.ui_name == name || s.name == name) return &s;
    return nullptr;
  }

  std::string styles_xml() const {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:styles xmlns:w=\"";
    x += kWordMain;
    x += "\"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"SimSun\" "
         "w:hAnsi=\"Calibri\" w:cs=\"Times New Roman\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"
         "<w:lang w:val=\"en-US\" w:eastAsia=\"zh-CN\" w:bidi=\"ar-SA\"/></w:rPr></w:rPrDefault>"
         "<w:pPrDefault><w:pPr><w:spacing w:after=\"200\" w:line=\"276\" w:lineRule=\"auto\"/></w:pPr>"
         "</w:pPrDefault></w:docDefaults>";
    for (auto& s : styles) {
      x += "<w:style w:type=\"paragraph\"";
      if (s.is_default) x += " w:default=\"1\"";
      x += " w:styleId=\"" + s.id + "\"><w:name w:val=\"" + s.name + "\"/>";
      if (!s.based_on.empty()) x += "<w:basedOn w:val=\"" + s.based_on + "\"/>";
      if (!s.next.empty()) x += "<w:next w:val=\"" + s.next + "\"/>";
      x += "<w:qFormat/>";
      if (!s.ppr.empty()) x += "<w:pPr>" + s.ppr + "</w:pPr>";
      // The schema fixes the order of run properties: fonts, bold, colour, then size. Keep it when
      // adding a property, because Word can reject a part whose elements are out of order.
      std::string rpr;
      if (!s.font.empty()) rpr += "<w:rFonts w:ascii=\"" + xml_text(s.font) + "\" w:hAnsi=\"" + xml_text(s.font) + "\"/>";
      rpr += s.rpr_fixed;
      if (!s.color.empty()) rpr += "<w:color w:val=\"" + s.color + "\"/>";
      // Zero writes no size, so the style inherits it. w:szCs repeats the value for complex
      // scripts, which do not follow w:sz.
      if (s.half_points > 0) {
        auto hp = std::to_string(s.half_points);
        rpr += "<w:sz w:val=\"" + hp + "\"/><w:szCs w:val=\"" + hp + "\"/>";
      }
      if (!rpr.empty()) x += "<w:rPr>" + rpr + "</w:rPr>";
      x += "</w:style>";
    }
    x += "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\">"
         "<w:name w:val=\"Default Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/>"
         "<w:unhideWhenUsed/></w:style>";
    x += kDocxTableStyles;
    x += "</w:styles>";
    return x;
  }
};

DocxWriter::DocxWriter() : impl_(std::make_unique<Impl>()) {}
// The destructor and the moves are defaulted here, not in the header, because unique_ptr needs the
// complete Impl to delete it. A writer that was moved from holds no Impl and must be assigned a
// new one before its methods are called.
DocxWriter::~DocxWriter() = default;
DocxWriter::DocxWriter(DocxWriter&&) noexcept = default;
DocxWriter& DocxWriter::operator=(DocxWriter&&) noexcept = default;

void DocxWriter::set_title(std::string title) { impl_->title = std::move(title); }
void DocxWriter::set_author(std::string author) { impl_->author = std::move(author); }

bool DocxWriter::has_style(const std::string& name) const {
  // Table styles are fixed XML and not in the styles vector, so the one offered to callers is
  // matched by name.
  if (name == "Light Grid Accent 1") return true;
  return impl_->style_by_name(name) != nullptr;
}

void DocxWriter::set_style_font(const std::string& name, const std::string& font, double size_pt,
                                const std::string& color) {
  DocxStyle* s = impl_->style_by_name(name);
  if (!s) throw OoxmlError("no style '" + name + "' in the document template");
  // The font is replaced even by an empty string, which returns the style to its inherited font;
  // size and colour change only when given.
  s->font = font;
  // Rounds to the nearest half point, as w:sz holds whole numbers: 10.5 pt becomes 21.
  if (size_pt > 0) s->half_points = static_cast<int>(std::lround(size_pt * 2));
  if (!color.empty()) s->color = color;
}

void DocxWriter::add_paragraph(const std::string& text, const std::string& style, const ParagraphFormat& format) {
  std::string ppr;
  if (!style.empty()) {
    // The style is looked up before the body is touched, so an unknown name throws without leaving
    // half a paragraph behind.
    DocxStyle* s = impl_->style_by_name(style);
    if (!s) throw OoxmlError("no style '" + style + "' in the document template");
    // A paragraph without w:pStyle takes the default style, so Normal needs no reference.
    if (!s->is_default) ppr += "<w:pStyle w:val=\"" + s->id + "\"/>";
  }
  // With lineRule auto, w:line counts 240ths of a single line: a spacing of 1.5 gives 360. The
  // properties are added in schema order: style, spacing, indent.
  if (format.line_spacing > 0)
    ppr += "<w:spacing w:line=\"" + std::to_string(std::lround(format.line_spacing * 240)) + "\" w:lineRule=\"auto\"/>";
  if (format.first_line_indent_twips > 0)
    ppr += "<w:ind w:firstLine=\"" + std::to_string(format.first_line_indent_twips) + "\"/>";
  std::string& b = impl_->body;
  b += "<w:p>";
  if (!ppr.empty()) b += "<w:pPr>" + ppr + "</w:pPr>";
  // Empty text still yields a paragraph, which shows as a blank line.
  if (!text.empty()) b += docx_run(text);
  b += "</w:p>";
}

void DocxWriter::add_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                           const std::string& style) {
  // A table without columns is not written; the return also keeps the width division below from
  // dividing by zero.
  if (headers.empty()) return;
  // Maps the display name to a style id of kDocxTableStyles; any other name gives the plain
  // TableNormal, without an error.
  std::string style_id = style == "Light Grid Accent 1" ? "LightGrid-Accent1" : "TableNormal";
  auto cols = static_cast<std::int64_t>(headers.size());
  // All columns are equally wide, and the division drops the remainder: four columns get 2256
  // twips each, 2 twips less than the text width in total.
  std::int64_t col_w = kDocxTextWidthTwips / cols;
  std::string& b = impl_->body;
  // The hexadecimal w:val repeats the attributes beside it as bits: 0400 (no vertical bands) +
  // 0080 (first column) + 0020 (first row) = 04A0. Change both forms together.
  b += "<w:tbl><w:tblPr><w:tblStyle w:val=\"" + style_id +
       "\"/><w:tblW w:w=\"0\" w:type=\"auto\"/><w:jc w:val=\"center\"/>"
       "<w:tblLook w:val=\"04A0\" w:firstRow=\"1\" w:lastRow=\"0\" w:firstColumn=\"1\" w:lastColumn=\"0\" "
       "w:noHBand=\"0\" w:noVBand=\"1\"/></w:tblPr><w:tblGrid>";
  for (std::int64_t i = 0; i < cols; ++i) b += "<w:gridCol w:w=\"" + std::to_string(col_w) + "\"/>";
  b += "</w:tblGrid>";
  // Appends one row with exactly as many cells as there are headers: a short row is filled with
  // empty cells and surplus cells are left out. w:tblHeader repeats the header row at the top of
  // each page the table runs onto.
  auto row_xml = [&](const std::vector<std::string>& cells, bool header) {
    b += "<w:tr>";
    if (header) b += "<w:trPr><w:tblHeader/></w:trPr>";
    for (std::int64_t i = 0; i < cols; ++i) {
      // The paragraph is written even for an empty cell, because a w:tc without a w:p makes the
      // document invalid.
      b += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(col_w) + "\" w:type=\"dxa\"/></w:tcPr><w:p>";
      auto idx = static_cast<std::size_t>(i);
      if (idx < cells.size() && !cells[idx].empty()) b += docx_run(cells[idx], header ? "<w:b/><w:bCs/>" : "");
      b += "</w:p></w:tc>";
    }
    b += "</w:tr>";
  };
  row_xml(headers, true);
  for (auto& r : rows) row_xml(r, false);
  b += "</w:tbl>";
}

void DocxWriter::add_picture(const std::string& image_bytes, std::int64_t width_emu) {
  // Both checks run before any state changes, so a rejected picture uses up no number and leaves
  // the body as it was.
  ImageInfo info = probe_image(image_bytes);
  if (width_emu <= 0) throw OoxmlError("picture width must be above 0");
  // Scales the height by the pixel proportions: 914400 EMU (one inch) wide with 800 x 600 pixels
  // gives 685800. probe_image refuses a width of 0, so the division is defined.
  auto height_emu = static_cast<std::int64_t>(
      std::llround(static_cast<double>(width_emu) * static_cast<double>(info.height) / static_cast<double>(info.width)));
  // A very flat picture could round to a height of 0, so at least 1 EMU is kept.
  if (height_emu < 1) height_emu = 1;
  int n = ++impl_->drawing_ids;
  Impl::Media m;
  m.name = "image" + std::to_string(n) + "." + info.extension;
  // The Img prefix keeps these ids apart from rId1 to rId3, which build() gives to the styles,
  // numbering and settings.
  m.rel_id = "rIdImg" + std::to_string(n);
  m.bytes = image_bytes;
  m.extension = info.extension;
  m.content_type = info.content_type;
  auto cx = std::to_string(width_emu), cy = std::to_string(height_emu), id = std::to_string(n);
  // The size appears twice, in wp:extent for the layout and in a:ext for the shape, and both must
  // agree. r:embed holds only the relationship id; the bytes travel as a part of their own.
  impl_->body +=
      "<w:p><w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"" + cx +
      "\" cy=\"" + cy + "\"/><wp:effectExtent l=\"0\" t=\"0\" r=\"0\" b=\"0\"/><wp:docPr id=\"" + id +
      "\" name=\"Picture " + id +
      "\"/><wp:cNvGraphicFramePr><a:graphicFrameLocks "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" noChangeAspect=\"1\"/>"
      "</wp:cNvGraphicFramePr><a:graphic xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
      "<a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
      "<pic:pic xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:nvPicPr>"
      "<pic:cNvPr id=\"" + id + "\" name=\"" + m.name + "\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill>"
      "<a:blip r:embed=\"" + m.rel_id + "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr>"
      "<a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" + cx + "\" cy=\"" + cy +
      "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData>"
      "</a:graphic></wp:inline></w:drawing></w:r></w:p>";
  impl_->media.push_back(std::move(m));
}

// The break sits in a paragraph of its own, so text added next starts in a new paragraph on the
// new page.
void DocxWriter::add_page_break() { impl_->body += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>"; }

// Assembles the parts: content types, package relationships, properties, the document with its
// styles, numbering and settings, then its relationships and media. Each call stamps the current
// time as created and modified.
Package DocxWriter::build() const {
  Package pkg;
  std::vector<std::pair<std::string, std::string>> defaults = {
      {"rels", "application/vnd.openxmlformats-package.relationships+xml"}, {"xml", "application/xml"}};
  // Each extension may be declared only once, so two PNG pictures add a single "png" entry.
  for (auto& m : impl_->media) {
    bool known = false;
    for (auto& d : defaults) known = known || d.first == m.extension;
    if (!known) defaults.emplace_back(m.extension, m.content_type);
  }
  const std::string wml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  // The "xml" default says only application/xml, so each part with a more specific type needs an
  // override here, or Word does not recognise it.
  pkg.put("[Content_Types].xml",
          content_types_xml(defaults, {{"word/document.xml", wml + "document.main+xml"},
                                       {"word/styles.xml", wml + "styles+xml"},
                                       {"word/numbering.xml", wml + "numbering+xml"},
                                       {"word/settings.xml", wml + "settings+xml"},
                                       {"docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
                                       {"docProps/app.xml",
                                        "application/vnd.openxmlformats-officedocument.extended-properties+xml"}}));
  pkg.put("_rels/.rels", relationships_xml({{"rId1", kRelOfficeDocument, "word/document.xml"},
                                            {"rId2", kRelCoreProperties, "docProps/core.xml"},
                                            {"rId3", kRelExtendedProperties, "docProps/app.xml"}}));
  pkg.put("docProps/core.xml", core_properties_xml(impl_->title, impl_->author, utc_timestamp()));
  pkg.put("docProps/app.xml", app_properties_xml());
  // The prefixes w, r, wp, a and pic are declared on the root because the fragments in the body
  // use them; a fragment with a new prefix needs its declaration here or on its own element.
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"" + std::string(kWordMain) +
      "\" xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>";
  doc += impl_->body;
  // The section properties must be the last child of w:body. They set an A4 page, 11906 x 16838
  // twips, with margins of 1440 (one inch).
  doc += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" "
         "w:left=\"1440\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/><w:cols w:space=\"708\"/>"
         "</w:sectPr></w:body></w:document>";
  pkg.put("word/document.xml", std::move(doc));
  pkg.put("word/styles.xml", impl_->styles_xml());
  pkg.put("word/numbering.xml", kDocxNumbering);
  pkg.put("word/settings.xml", kDocxSettings);
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Targets are relative to the folder of the document part: styles.xml means word/styles.xml. The
  // package relationships above start from the root instead.
  std::vector<Relationship> rels = {{"rId1", kRelStyles, "styles.xml"},
                                    {"rId2", rel + "numbering", "numbering.xml"},
                                    {"rId3", rel + "settings", "settings.xml"}};
  for (auto& m : impl_->media) rels.push_back({m.rel_id, kRelImage, "media/" + m.name});
  pkg.put("word/_rels/document.xml.rels", relationships_xml(rels));
  // Must give the same name as the target in the loop above, such as word/media/image1.png for
  // media/image1.png.
  for (auto& m : impl_->media) pkg.put("word/media/" + m.name, m.bytes);
  return pkg;
}

}  // namespace corvane::platform::ooxml
