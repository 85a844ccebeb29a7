/*
 * Builds a presentation as XML text and returns it as a Package. The add_ methods render a shape
 * straight away into the string list of its slide, so build() has just to wrap those strings,
 * number the parts and write the relationships between them. Pictures are split: the slide keeps a
 * relationship id and a name, while the bytes go to a list shared by the whole presentation. A
 * slide must exist, through add_slide(), before its index can be used. Relationship ids are
 * written in one place and resolved in another, so both sides have to change together.
 */
#include "platform/ooxml/pptx_writer.hpp"

#include <cmath>

#include "platform/ooxml/image.hpp"

namespace corvane::platform::ooxml {
namespace {

// Shape strings use the a:, r: and p: prefixes without declaring them, so the root element of a
// part that holds them must carry these declarations.
constexpr const char* kPptNs =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

// Head of the shape tree in the master, the layout and the slides. It takes shape id 1, which is
// why Slide::next_id starts at 2.
constexpr const char* kPptGroupProps =
    "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>"
    "<a:off x=\"0\" y=\"0\"/><a:ext cx=\"0\" cy=\"0\"/><a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"0\" cy=\"0\"/>"
    "</a:xfrm></p:grpSpPr>";

// The format asks for at least three entries in the fill, line, effect and background lists, so
// plain ones are repeated. "phClr" stands for the colour of whatever shape refers to the style.
std::string ppt_theme_xml() {
  std::string fonts;
  // The empty east-Asian and complex-script typefaces leave the choice of font for those scripts
  // to the program that shows the file.
  auto font = [](const char* latin) {
    return std::string("<a:latin typeface=\"") + latin + "\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>";
  };
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"Office Theme\">"
      "<a:themeElements><a:clrScheme name=\"Office\"><a:dk1><a:sysClr val=\"windowText\" lastClr=\"000000\"/></a:dk1>"
      "<a:lt1><a:sysClr val=\"window\" lastClr=\"FFFFFF\"/></a:lt1><a:dk2><a:srgbClr val=\"1F497D\"/></a:dk2>"
      "<a:lt2><a:srgbClr val=\"EEECE1\"/></a:lt2><a:accent1><a:srgbClr val=\"4F81BD\"/></a:accent1>"
      "<a:accent2><a:srgbClr val=\"C0504D\"/></a:accent2><a:accent3><a:srgbClr val=\"9BBB59\"/></a:accent3>"
      "<a:accent4><a:srgbClr val=\"8064A2\"/></a:accent4><a:accent5><a:srgbClr val=\"4BACC6\"/></a:accent5>"
      "<a:accent6><a:srgbClr val=\"F79646\"/></a:accent6><a:hlink><a:srgbClr val=\"0000FF\"/></a:hlink>"
      "<a:folHlink><a:srgbClr val=\"800080\"/></a:folHlink></a:clrScheme><a:fontScheme name=\"Office\">"
      "<a:majorFont>" + font("Calibri") + "</a:majorFont><a:minorFont>" + font("Calibri") +
      "</a:minorFont></a:fontScheme><a:fmtScheme name=\"Office\"><a:fillStyleLst>"
      "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:fillStyleLst><a:lnStyleLst>"
      "<a:ln w=\"9525\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln>"
      "<a:ln w=\"25400\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln>"
      "<a:ln w=\"38100\"><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:ln></a:lnStyleLst>"
      "<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle>"
      "<a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst><a:bgFillStyleLst>"
      "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill><a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>"
      "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill></a:bgFillStyleLst></a:fmtScheme></a:themeElements>"
      "<a:objectDefaults/><a:extraClrSchemeLst/></a:theme>";
  return x;
}

// The colour map ties the names used in text and backgrounds to theme slots, for instance tx1 to
// dk1. The layout is reached through rId1, which build() defines in the master's relationships
// part. Its id, 2147483649, must differ from the master's 2147483648 in presentation.xml, because
// the two kinds share one id range.
std::string ppt_master_xml() {
  // One 18 pt level serves titles, body and other text alike. The "+mn-" typefaces point to the
  // theme's minor font, so text without a font of its own ends up there.
  std::string lvl = "<a:lvl1pPr><a:defRPr sz=\"1800\"><a:solidFill><a:schemeClr val=\"tx1\"/></a:solidFill>"
                    "<a:latin typeface=\"+mn-lt\"/><a:ea typeface=\"+mn-ea\"/><a:cs typeface=\"+mn-cs\"/>"
                    "</a:defRPr></a:lvl1pPr>";
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sldMaster ") + kPptNs +
         "><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg><p:spTree>" +
         kPptGroupProps +
         "</p:spTree></p:cSld><p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" "
         "accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" "
         "hlink=\"hlink\" folHlink=\"folHlink\"/><p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/>"
         "</p:sldLayoutIdLst><p:txStyles><p:titleStyle>" + lvl + "</p:titleStyle><p:bodyStyle>" + lvl +
         "</p:bodyStyle><p:otherStyle>" + lvl + "</p:otherStyle></p:txStyles></p:sldMaster>";
}

std::string ppt_layout_xml() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sldLayout ") + kPptNs +
         " type=\"blank\" preserve=\"1\"><p:cSld name=\"Blank\"><p:spTree>" + kPptGroupProps +
         "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>";
}

// Shapes and pictures wrap their position in a:xfrm, but a table's graphic frame needs p:xfrm.
// Just the outer element changes; the offset and extent inside stay in the "a" namespace.
std::string ppt_xfrm(const EmuBox& b, const char* ns = "a") {
  std::string n = ns;
  return "<" + n + ":xfrm><a:off x=\"" + std::to_string(b.x) + "\" y=\"" + std::to_string(b.y) + "\"/><a:ext cx=\"" +
         std::to_string(b.cx) + "\" cy=\"" + std::to_string(b.cy) + "\"/></" + n + ":xfrm>";
}

// Expects "RRGGBB" without a leading "#". Escaping keeps the markup well formed but does not check
// the digits.
std::string ppt_fill(const std::string& color) {
  return "<a:solidFill><a:srgbClr val=\"" + xml_text(color) + "\"/></a:solidFill>";
}

std::string ppt_run_props(const TextRunStyle& s) {
  // Sizes are stored in hundredths of a point: 18 becomes 1800 and 10.5 becomes 1050. Rounding
  // keeps a floating-point product just under a whole number from losing a unit.
  std::string x = "<a:rPr lang=\"en-US\" sz=\"" + std::to_string(std::lround(s.size_pt * 100)) + "\"";
  if (s.bold) x += " b=\"1\"";
  x += " dirty=\"0\">";
  // The format fixes the order of child elements: the fill comes before the typefaces. An empty
  // colour or font writes nothing, so the inherited one applies.
  if (!s.color.empty()) x += ppt_fill(s.color);
  if (!s.font.empty()) {
    std::string f = xml_text(s.font);
    x += "<a:latin typeface=\"" + f + "\"/><a:ea typeface=\"" + f + "\"/>";
  }
  x += "</a:rPr>";
  return x;
}

// One paragraph; line breaks inside the text become <a:br/>.
std::string ppt_paragraph(const std::string& text, const TextRunStyle& style, const std::string& align) {
  std::string x = "<a:p>";
  // Left is the default and is left out. The value is written as it stands, so it must be one of
  // the format's own tokens, such as "ctr" or "r".
  if (!align.empty() && align != "l") x += "<a:pPr algn=\"" + align + "\"/>";
  std::string rpr = ppt_run_props(style);
  std::size_t start = 0;
  bool any = false;
  // The "<=" gives the text after a final newline its own pass. "a\n" yields a run, then a break
  // with nothing after it; an empty text makes one pass that writes neither run nor break.
  while (start <= text.size()) {
    auto e = text.find('\n', start);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(start, e - start);
    // Text with "\r\n" line ends is split at the "\n", so the "\r" left at the end of the line is
    // dropped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The break goes before each line except the first, so "a\n\nb" gives two breaks between its
    // runs. It carries the run properties so that a blank line keeps the height of the text.
    if (any) x += "<a:br>" + rpr + "</a:br>";
    if (!line.empty()) x += "<a:r>" + rpr + "<a:t>" + xml_text(line) + "</a:t></a:r>";
    any = true;
    start = e + 1;
  }
  // Turns the run properties into the paragraph's end mark, which lets an empty paragraph keep its
  // font size. The lengths 6 and 8 are those of "<a:rPr" and "</a:rPr>". This relies on
  // ppt_run_props() writing a separate closing tag; with a self-closing element rfind() would find
  // nothing and replace() would throw.
  std::string end = rpr;
  end.replace(0, 6, "<a:endParaRPr");
  auto close = end.rfind("</a:rPr>");
  end.replace(close, 8, "</a:endParaRPr>");
  x += end + "</a:p>";
  return x;
}

}  // namespace

struct PptxWriter::Impl {
  std::int64_t cx = 0, cy = 0;
  // A picture file of the whole presentation. The name is both the file name under ppt/media and
  // the link target in the slide's relationships; the extension selects the content type entry.
  struct Media {
    std::string name, extension, content_type, bytes;
  };
  struct Slide {
    std::string background;
    std::vector<std::string> shapes;  // in z-order, back first
    std::vector<std::pair<std::string, std::string>> images;  // (rel id, media name)
    // Shape ids are unique within a slide and follow the order of the calls, not the z-order,
    // since a rectangle put at the back still takes the next number.
    int next_id = 2;
  };
  std::vector<Slide> slides;
  std::vector<Media> media;

  // Turns a bad index into an OoxmlError. The reference points into the vector, so it must not be
  // held across add_slide(), which may move the slides.
  Slide& slide(std::size_t i) {
    if (i >= slides.size()) throw OoxmlError("no slide at that position");
    return slides[i];
  }
};

// The slide size is in EMU, 914400 to the inch, and is written unchanged into presentation.xml.
PptxWriter::PptxWriter(std::int64_t slide_cx, std::int64_t slide_cy) : impl_(std::make_unique<Impl>()) {
  impl_->cx = slide_cx;
  impl_->cy = slide_cy;
}
// Defined here because the unique_ptr needs the complete Impl to delete it, and the header just
// declares that type.
PptxWriter::~PptxWriter() = default;

// The index counts from 0 while part names count from 1: index 0 becomes slide1.xml.
std::size_t PptxWriter::add_slide() {
  impl_->slides.emplace_back();
  return impl_->slides.size() - 1;
}

std::size_t PptxWriter::slide_count() const { return impl_->slides.size(); }

// A later call replaces the earlier colour. With an empty one build() writes no background, and
// the master's shows.
void PptxWriter::set_background(std::size_t slide, const std::string& color) { impl_->slide(slide).background = color; }

// The visible number is one below the id, so the first shape on a slide has id 2 and is called
// "Rectangle 1".
void PptxWriter::add_rect(std::size_t slide, const EmuBox& box, const std::string& fill, bool at_back) {
  auto& s = impl_->slide(slide);
  int id = s.next_id++;
  std::string x = "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"Rectangle " +
                  std::to_string(id - 1) + "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>" + ppt_xfrm(box) +
                  "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom>" + ppt_fill(fill) +
                  "<a:ln><a:noFill/></a:ln></p:spPr></p:sp>";
  // Drawing follows list order. Of two rectangles added at the back, the later one lies beneath
  // the earlier.
  if (at_back) s.shapes.insert(s.shapes.begin(), std::move(x));
  else s.shapes.push_back(std::move(x));
}

// The text wraps at the width of the box, but spAutoFit lets an office program fit the height to
// the text, so the given height is a starting value.
void PptxWriter::add_text_box(std::size_t slide, const TextBoxSpec& spec) {
  auto& s = impl_->slide(slide);
  int id = s.next_id++;
  s.shapes.push_back("<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"TextBox " +
                     std::to_string(id - 1) + "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr>" +
                     ppt_xfrm(spec.box) +
                     "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom><a:noFill/></p:spPr><p:txBody>"
                     "<a:bodyPr wrap=\"square\" rtlCol=\"0\"><a:spAutoFit/></a:bodyPr><a:lstStyle/>" +
                     ppt_paragraph(spec.text, spec.style, spec.align) + "</p:txBody></p:sp>");
}

void PptxWriter::add_picture(std::size_t slide, const std::string& image_bytes, const EmuBox& box) {
  // Probing comes before the slide is touched, so unsupported data throws without leaving a
  // half-added picture.
  ImageInfo info = probe_image(image_bytes);
  auto& s = impl_->slide(slide);
  double ratio = static_cast<double>(info.height) / static_cast<double>(info.width);
  EmuBox fit = box;
  // Fits to the width first, then to the height if that is too tall. An 800 by 600 picture in a
  // box of 4000000 by 2000000 would be 3000000 high, so it becomes 2000000 high and 2666667 wide,
  // and moves right by 666666. A box height of 0 or less sets no limit.
  fit.cy = static_cast<std::int64_t>(std::llround(static_cast<double>(box.cx) * ratio));
  if (box.cy > 0 && fit.cy > box.cy) {
    fit.cy = box.cy;
    fit.cx = static_cast<std::int64_t>(std::llround(static_cast<double>(box.cy) / ratio));
    fit.x = box.x + (box.cx - fit.cx) / 2;
  }
  // Very long or very flat pictures can round to 0 on one side; at least 1 EMU is kept.
  if (fit.cx < 1) fit.cx = 1;
  if (fit.cy < 1) fit.cy = 1;
  // Media names are numbered across the presentation because the slides share one folder. The same
  // picture added twice is stored twice.
  Impl::Media m{"image" + std::to_string(impl_->media.size() + 1) + "." + info.extension, info.extension,
                info.content_type, image_bytes};
  // Relationship ids are numbered per slide and start at rId2, since build() gives rId1 to the
  // layout.
  std::string rel = "rId" + std::to_string(s.images.size() + 2);
  s.images.emplace_back(rel, m.name);
  int id = s.next_id++;
  s.shapes.push_back("<p:pic><p:nvPicPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"Picture " +
                     std::to_string(id - 1) +
                     "\"/><p:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>"
                     "<p:blipFill><a:blip r:embed=\"" + rel + "\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>"
                     "<p:spPr>" + ppt_xfrm(fit) + "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>");
  impl_->media.push_back(std::move(m));
}

void PptxWriter::add_table(std::size_t slide, const EmuBox& box, const std::vector<std::vector<TableCellSpec>>& rows) {
  // A table without rows or columns adds nothing, which also keeps the two divisions below from
  // dividing by zero.
  if (rows.empty() || rows.front().empty()) return;
  auto& s = impl_->slide(slide);
  int id = s.next_id++;
  std::size_t cols = rows.front().size();
  // Whole-number division drops the remainder: a width of 1000000 over three columns gives 333333
  // each, 1 EMU less than the frame.
  std::int64_t col_w = box.cx / static_cast<std::int64_t>(cols);
  std::int64_t row_h = box.cy / static_cast<std::int64_t>(rows.size());
  // The table style id is the same one that build() names as default in ppt/tableStyles.xml. That
  // part holds no definition, so the look comes from the program that opens the file.
  std::string x = "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"Table " +
                  std::to_string(id - 1) +
                  "\"/><p:cNvGraphicFramePr><a:graphicFrameLocks noGrp=\"1\"/></p:cNvGraphicFramePr><p:nvPr/>"
                  "</p:nvGraphicFramePr>" + ppt_xfrm(box, "p") +
                  "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\">"
                  "<a:tbl><a:tblPr firstRow=\"1\" bandRow=\"1\"><a:tableStyleId>"
                  "{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}</a:tableStyleId></a:tblPr><a:tblGrid>";
  for (std::size_t c = 0; c < cols; ++c) x += "<a:gridCol w=\"" + std::to_string(col_w) + "\"/>";
  x += "</a:tblGrid>";
  for (auto& row : rows) {
    x += "<a:tr h=\"" + std::to_string(row_h) + "\">";
    for (std::size_t c = 0; c < cols; ++c) {
      // The first row sets the column count, and a row must match the grid. With three columns, a
      // row of two cells gets a blank third and a row of five loses its last two.
      TableCellSpec cell = c < row.size() ? row[c] : TableCellSpec{};
      x += "<a:tc><a:txBody><a:bodyPr/><a:lstStyle/>" + ppt_paragraph(cell.text, cell.style, "l") + "</a:txBody><a:tcPr>";
      if (!cell.fill.empty()) x += ppt_fill(cell.fill);
      x += "</a:tcPr></a:tc>";
    }
    x += "</a:tr>";
  }
  x += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
  s.shapes.push_back(std::move(x));
}

// Works on copies and leaves the writer unchanged, so it can be called again after more shapes are
// added. Parts are stored in the order of the put() calls.
Package PptxWriter::build() const {
  const Impl& m = *impl_;
  Package pkg;
  const std::string pml = "application/vnd.openxmlformats-officedocument.presentationml.";
  std::vector<std::pair<std::string, std::string>> defaults = {
      {"rels", "application/vnd.openxmlformats-package.relationships+xml"}, {"xml", "application/xml"}};
  // An extension may be listed just once in the content types, so two pictures of the same kind
  // share one entry.
  for (auto& md : m.media) {
    bool known = false;
    for (auto& d : defaults) known = known || d.first == md.extension;
    if (!known) defaults.emplace_back(md.extension, md.content_type);
  }
  // The "xml" default is too general for these parts, so they are typed by name. A new XML part
  // with a type of its own needs an entry here as well as its put().
  std::vector<std::pair<std::string, std::string>> overrides = {
      {"ppt/presentation.xml", pml + "presentation.main+xml"},
      {"ppt/slideMasters/slideMaster1.xml", pml + "slideMaster+xml"},
      {"ppt/slideLayouts/slideLayout1.xml", pml + "slideLayout+xml"},
      {"ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml"},
      {"ppt/presProps.xml", pml + "presProps+xml"},
      {"ppt/viewProps.xml", pml + "viewProps+xml"},
      {"ppt/tableStyles.xml", pml + "tableStyles+xml"},
      {"docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
      {"docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml"}};
  for (std::size_t i = 0; i < m.slides.size(); ++i)
    overrides.emplace_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml", pml + "slide+xml");
  pkg.put("[Content_Types].xml", content_types_xml(defaults, overrides));
  pkg.put("_rels/.rels", relationships_xml({{"rId1", kRelOfficeDocument, "ppt/presentation.xml"},
                                            {"rId2", kRelCoreProperties, "docProps/core.xml"},
                                            {"rId3", kRelExtendedProperties, "docProps/app.xml"}}));
  pkg.put("docProps/core.xml", core_properties_xml("", "", utc_timestamp()));
  pkg.put("docProps/app.xml", app_properties_xml());

  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string pres = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:presentation ") +
                     kPptNs + " saveSubsetFonts=\"1\"><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/>"
                     "</p:sldMasterIdLst>";
  // rId1 to rId5 are taken here and slides follow from rId6. Another fixed entry means raising the
  // offset in the loop below.
  std::vector<Relationship> pres_rels = {{"rId1", rel + "slideMaster", "slideMasters/slideMaster1.xml"},
                                         {"rId2", kRelTheme, "theme/theme1.xml"},
                                         {"rId3", rel + "presProps", "presProps.xml"},
                                         {"rId4", rel + "viewProps", "viewProps.xml"},
                                         {"rId5", rel + "tableStyles", "tableStyles.xml"}};
  // The list is left out when there are no slides, rather than written empty.
  if (!m.slides.empty()) {
    pres += "<p:sldIdLst>";
    for (std::size_t i = 0; i < m.slides.size(); ++i) {
      std::string rid = "rId" + std::to_string(i + 6);
      // Slide ids may not be lower than 256. The first slide gets id 256, rId6 and slide1.xml; the
      // second gets 257, rId7 and slide2.xml.
      pres += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + rid + "\"/>";
      pres_rels.push_back({rid, rel + "slide", "slides/slide" + std::to_string(i + 1) + ".xml"});
    }
    pres += "</p:sldIdLst>";
  }
  pres += "<p:sldSz cx=\"" + std::to_string(m.cx) + "\" cy=\"" + std::to_string(m.cy) +
          "\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>";
  pkg.put("ppt/presentation.xml", std::move(pres));
  pkg.put("ppt/_rels/presentation.xml.rels", relationships_xml(pres_rels));
  pkg.put("ppt/presProps.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:presentationPr ") +
                                   kPptNs + "/>");
  pkg.put("ppt/viewProps.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:viewPr ") +
                                   kPptNs + "><p:gridSpacing cx=\"76200\" cy=\"76200\"/></p:viewPr>");
  pkg.put("ppt/tableStyles.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a:tblStyleLst "
          "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" def=\"{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}\"/>");
  pkg.put("ppt/slideMasters/slideMaster1.xml", ppt_master_xml());
  // Targets are relative to the folder of the source part, hence the "../". Master and layout
  // point at each other, and both links are needed.
  pkg.put("ppt/slideMasters/_rels/slideMaster1.xml.rels",
          relationships_xml({{"rId1", rel + "slideLayout", "../slideLayouts/slideLayout1.xml"},
                             {"rId2", kRelTheme, "../theme/theme1.xml"}}));
  pkg.put("ppt/slideLayouts/slideLayout1.xml", ppt_layout_xml());
  pkg.put("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
          relationships_xml({{"rId1", rel + "slideMaster", "../slideMasters/slideMaster1.xml"}}));
  pkg.put("ppt/theme/theme1.xml", ppt_theme_xml());
  for (std::size_t i = 0; i < m.slides.size(); ++i) {
    auto& s = m.slides[i];
    std::string x = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<p:sld ") + kPptNs +
                    "><p:cSld>";
    // The background must stand before the shape tree inside p:cSld.
    if (!s.background.empty())
      x += "<p:bg><p:bgPr>" + ppt_fill(s.background) + "<a:effectLst/></p:bgPr></p:bg>";
    x += "<p:spTree>";
    x += kPptGroupProps;
    for (auto& sh : s.shapes) x += sh;
    x += "</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>";
    std::string n = std::to_string(i + 1);
    pkg.put("ppt/slides/slide" + n + ".xml", std::move(x));
    // rId1 is the layout; the pictures bring the ids from add_picture(), which their r:embed
    // attributes already name.
    std::vector<Relationship> srels = {{"rId1", rel + "slideLayout", "../slideLayouts/slideLayout1.xml"}};
    for (auto& [rid, name] : s.images) srels.push_back({rid, kRelImage, "../media/" + name});
    pkg.put("ppt/slides/_rels/slide" + n + ".xml.rels", relationships_xml(srels));
  }
  for (auto& md : m.media) pkg.put("ppt/media/" + md.name, md.bytes);
  return pkg;
}

}  // namespace corvane::platform::ooxml
