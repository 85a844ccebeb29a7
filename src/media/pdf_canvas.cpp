// The PDF writer's drawing: cairo for the page, pango for the text, libvips
// for pictures.

#include "tools/office/pdf_canvas.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/media_exports.hpp"

namespace corvane::tools {

namespace {

// Slack for the fit tests below: content that exactly fills the page must not move to the next one
// because sums of doubles came out a hair too large.
constexpr double kPdfEpsilon = 1e-6;

void pdfw_set_color(cairo_t* cr, const PdfColor& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Cairo's stream writer: `closure` is the std::string handed over when the surface was created, so
// that string must keep its address until the surface is finished.
cairo_status_t pdfw_append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// One laid-out line, ready to draw.
struct PdfLine {
  PangoLayoutLine* line = nullptr;  // owned by the layout
  double x = 0;                     // offset of the line inside the layout box
  // Distances from the baseline to the top and bottom of the line's logical box, both positive in
  // the usual case.
  double ascent = 0;
  double descent = 0;
};

// A paragraph's layout and its lines.
struct PdfLaidOut {
  // Owned reference, released by the destructor. The line pointers in `lines` are valid only while
  // this layout lives and is not changed.
  PangoLayout* layout = nullptr;
  std::vector<PdfLine> lines;
  PdfLaidOut() = default;
  PdfLaidOut(const PdfLaidOut&) = delete;
  PdfLaidOut& operator=(const PdfLaidOut&) = delete;
  // Lets results sit in a vector and be returned by value. The source gives up its layout so that
  // it is unreferenced once; the line pointers stay good because the layout object itself does not
  // move.
  PdfLaidOut(PdfLaidOut&& o) noexcept : layout(o.layout), lines(std::move(o.lines)) { o.layout = nullptr; }
  ~PdfLaidOut() {
    if (layout) g_object_unref(layout);
  }
};

void pdfw_vips_init() {
  // No owner: libvips' one-time initialisation and its outcome.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = VIPS_INIT("corvane") == 0;
    // No operation cache: a picture changed on disk must never come back from
    // an earlier load, and a long-running service should not hold decoded
    // pictures it drew once.
    if (ok) vips_cache_set_max(0);
  });
  // The outcome is remembered, so after a failed start every later call throws as well instead of
  // using an uninitialised library.
  if (!ok) throw std::runtime_error("image library could not start");
}

// Takes the pending libvips message and clears the buffer, which otherwise accumulates and would
// mix this failure into the next one's text.
std::string pdfw_vips_error() {
  std::string e = vips_error_buffer();
  vips_error_clear();
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  // libvips may stack several messages; only the first line is kept.
  if (auto nl = e.find('\n'); nl != std::string::npos) e = e.substr(0, nl);
  return e.empty() ? "unknown image error" : e;
}

// Owns a VipsImage reference.
struct PdfVipsRef {
  VipsImage* img = nullptr;
  ~PdfVipsRef() {
    if (img) g_object_unref(img);
  }
  // Takes over the caller's reference to `next`. Dropping the old image is fine even when `next`
  // was computed from it, since libvips images hold references to their inputs.
  void reset(VipsImage* next) {
    if (img) g_object_unref(img);
    img = next;
  }
};

}  // namespace

// Page state shared by all drawing calls. Content flows down from `top` to `bottom`, with `y` as
// the cursor. A page break is only noted in `pending_page`; the real page is started by
// mark_drawn() once something is to be placed, so a break at the end of a document adds no blank
// page.
struct CairoCanvasState {
  std::string buffer;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoFontMap* fontmap = nullptr;
  PangoContext* context = nullptr;
  std::string family;

  PdfPageSetup page;
  // The text area inside the margins. `bottom` is a y coordinate measured from the top edge of the
  // page, not a margin size.
  double left = 0, top = 0, bottom = 0, width = 0;
  double y = 0;             // where the next content starts
  double prev_after = 0;    // space after the last flowable, already in y
  bool page_empty = true;   // nothing placed on the current page yet
  bool pending_page = false;  // a new page starts with the next content
  // Counts the page cairo opens with the surface; mark_drawn() adds one per page it starts.
  int pages = 1;

  // Destroying an unfinished surface can still write to `buffer`. That works because members are
  // destroyed only after this body has run.
  ~CairoCanvasState() {
    if (context) g_object_unref(context);
    if (fontmap) g_object_unref(fontmap);
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
  }

  void paint_background() {
    pdfw_set_color(cr, page.background);
    cairo_rectangle(cr, 0, 0, page.width, page.height);
    cairo_fill(cr);
  }

  // Moves the cursor to a fresh page without telling cairo yet. On an untouched page it does
  // nothing, and repeated breaks collapse into one because `pending_page` is a flag, not a count.
  void new_page() {
    if (page_empty && !pending_page) return;
    pending_page = true;
    page_empty = true;
    y = top;
    prev_after = 0;
  }

  // Called right before something is drawn.
  void mark_drawn() {
    // Must come before any drawing for the new page: cairo_show_page emits what was drawn so far,
    // so earlier strokes would land on the old page. The background is repainted because each page
    // starts blank, and this changes the source colour, so callers set theirs afterwards.
    if (pending_page) {
      cairo_show_page(cr);
      ++pages;
      paint_background();
      pending_page = false;
    }
    page_empty = false;
  }

  // Extra space to add before the next item. Adjacent spaces overlap instead of adding up: after a
  // space of 6, a wish for 10 adds 4 and a wish for 4 adds nothing. At the top of a page the space
  // is dropped.
  double gap(double before) const { return page_empty ? 0 : std::max(0.0, before - prev_after); }

  // Wraps `text` to `box_width` and measures each line in canvas units, without drawing. Callers
  // decide from the line count how much fits on a page, then pass the result to draw_lines().
  PdfLaidOut lay_out(const std::string& text, const PdfParagraphStyle& st, double box_width) {
    PdfLaidOut out;
    out.layout = pango_layout_new(context);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family.c_str());
    // Pango sizes are integers in 1/PANGO_SCALE units. The absolute size is in the surface's own
    // units, so no screen resolution enters into it.
    pango_font_description_set_absolute_size(desc, st.size * PANGO_SCALE);
    pango_layout_set_font_description(out.layout, desc);
    pango_font_description_free(desc);
    // The lower limit of 1 matters because Pango reads a width of -1 as "do not wrap", and large
    // indents can make the box width negative.
    pango_layout_set_width(out.layout, static_cast<int>(std::max(1.0, box_width) * PANGO_SCALE));
    // Breaks between words where possible and inside a word only when it is too wide for the line.
    pango_layout_set_wrap(out.layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(out.layout, st.align == PdfAlign::Center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    pango_layout_set_justify(out.layout, st.align == PdfAlign::Justify);
    // A negative indent gives a hanging one: the first line stays and the following lines move in.
    if (st.first_line_indent != 0)
      pango_layout_set_indent(out.layout, static_cast<int>(st.first_line_indent * PANGO_SCALE));
    // Plain text on purpose: text from outside is never read as markup. The
    // writer hands over valid UTF-8; NUL characters would cut the text.
    std::string clean = text;
    std::erase(clean, '\0');
    pango_layout_set_text(out.layout, clean.data(), static_cast<int>(clean.size()));
    // Pango would report one empty line here. Returning none lets paragraph() treat empty text as
    // spacing only.
    if (clean.empty()) return out;
    PangoLayoutIter* it = pango_layout_get_iter(out.layout);
    do {
      PangoRectangle logical;
      pango_layout_iter_get_line_extents(it, nullptr, &logical);
      const int baseline = pango_layout_iter_get_baseline(it);
      PdfLine l;
      // Borrowed from the layout, not referenced; the readonly variant tells Pango that the line
      // will not be modified.
      l.line = pango_layout_iter_get_line_readonly(it);
      // Carries the shift that centring or an indent gives the line.
      l.x = static_cast<double>(logical.x) / PANGO_SCALE;
      // With PANGO_SCALE at 1024, a box from 0 to 14336 with its baseline at 11264 gives an ascent
      // of 11 and a descent of 3.
      l.ascent = static_cast<double>(baseline - logical.y) / PANGO_SCALE;
      l.descent = static_cast<double>(logical.y + logical.height - baseline) / PANGO_SCALE;
      out.lines.push_back(l);
    } while (pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    return out;
  }

  // Draws lines [from, to) with the first line box at `line_top`.
  void draw_lines(const PdfLaidOut& p, std::size_t from, std::size_t to, double x, double line_top,
                  double leading, const PdfColor& color) {
    pdfw_set_color(cr, color);
    for (std::size_t i = from; i < to; ++i) {
      const PdfLine& l = p.lines[i];
      // Lines are spaced by the style's leading, not by Pango's own line height, so the page-fit
      // arithmetic in the callers matches what is drawn.
      const double box_top = line_top + static_cast<double>(i - from) * leading;
      // Centres the line's box in its leading: with leading 18, ascent 11 and descent 3, the
      // baseline is (18 - 14) / 2 + 11 = 13 below the top.
      const double baseline = box_top + (leading - (l.ascent + l.descent)) / 2 + l.ascent;
      cairo_move_to(cr, x + l.x, baseline);
      pango_cairo_show_layout_line(cr, l.line);
    }
  }
};

// Places paragraphs, rules, tables and pictures one below the other in call order, starting new
// pages as needed. finish() comes last: it destroys the drawing context that the other calls use.
class CairoPdfCanvas final : public PdfCanvas {
 public:
  CairoPdfCanvas(PdfPageSetup page, std::string font_family);
  double text_width() const override;
  double text_height() const override;
  void paragraph(const std::string& text, const PdfParagraphStyle& style) override;
  void rule(double width, double thickness, const PdfColor& color, double space_before, double space_after) override;
  void spacer(double height) override;
  void page_break() override;
  void table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
             double column_width, const PdfTableStyle& style) override;
  bool image(const std::string& path, double box_width, double box_height, std::string& error) override;
  int finish(std::string& pdf) override;

 private:
  std::unique_ptr<CairoCanvasState> impl_;
};

CairoPdfCanvas::CairoPdfCanvas(PdfPageSetup page, std::string font_family) : impl_(std::make_unique<CairoCanvasState>()) {
  CairoCanvasState& m = *impl_;
  m.page = page;
  m.family = std::move(font_family);
  m.left = page.margin;
  m.top = page.margin;
  m.bottom = page.height - page.margin;
  m.width = page.width - 2 * page.margin;
  m.y = m.top;
  // `buffer` lives in the heap-allocated state, so the address given to cairo stays the same even
  // if the canvas object moves.
  m.surface = cairo_pdf_surface_create_for_stream(pdfw_append, &m.buffer, page.width, page.height);
  // Cairo returns an error object rather than null. `impl_` is already constructed at this point,
  // so its destructor releases the surface when this throws.
  if (cairo_surface_status(m.surface) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("PDF surface: ") + cairo_status_to_string(cairo_surface_status(m.surface)));
  m.cr = cairo_create(m.surface);
  // A font map of our own sees fonts registered since the last document.
  m.fontmap = pango_cairo_font_map_new();
  m.context = pango_font_map_create_context(m.fontmap);
  cairo_font_options_t* opts = cairo_font_options_create();
  // Hinting and whole-pixel glyph positions suit screens; without them, measured widths scale
  // evenly in the PDF.
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(m.context, opts);
  cairo_font_options_destroy(opts);
  pango_context_set_round_glyph_positions(m.context, FALSE);
  // Han characters take their Simplified Chinese forms when the font falls
  // back per character (CJK fonts cover several languages).
  pango_context_set_language(m.context, pango_language_from_string("zh-cn"));
  // Gives the text context the target's transformation and surface settings, which must happen
  // before anything is laid out.
  pango_cairo_update_context(m.cr, m.context);
  // The first page is painted here because mark_drawn() paints only the pages it starts itself.
  m.paint_background();
}

double CairoPdfCanvas::text_width() const { return impl_->width; }
double CairoPdfCanvas::text_height() const { return impl_->bottom - impl_->top; }

// Lays the text out once, then draws it in runs of as many lines as the current page holds. A
// boxed paragraph that crosses pages gets a complete box with its own padding on each of them.
void CairoPdfCanvas::paragraph(const std::string& text, const PdfParagraphStyle& st) {
  CairoCanvasState& m = *impl_;
  const double box_width = m.width - st.left_indent - st.right_indent;
  const double x = m.left + st.left_indent;
  const bool boxed = st.background.has_value() || st.border.has_value();
  const double pad = boxed ? st.border_padding : 0;
  // Keeps the division by `leading` below away from zero and negative values.
  const double leading = std::max(st.leading, 0.1);
  PdfLaidOut p = m.lay_out(text, st, box_width);
  const std::size_t n = p.lines.size();

  double start = m.y + m.gap(st.space_before);
  if (n == 0) {
    // Empty text draws nothing and opens no page, but its spacing still moves the cursor.
    m.y = start;
  }
  std::size_t done = 0;
  while (done < n) {
    // With 100 units of room and a leading of 14, 7 lines fit. The padding is taken off twice
    // because each run's box has it above and below.
    const double room = m.bottom - start - 2 * pad;
    auto fit = static_cast<std::size_t>(std::max(0.0, std::floor((room + kPdfEpsilon) / leading)));
    // Not even one line fits: go to a fresh page and measure again. new_page() leaves `page_empty`
    // set, so the next pass cannot come back here and the loop ends.
    if (fit == 0) {
      if (!m.page_empty) {
        m.new_page();
        start = m.y;
        continue;
      }
      fit = 1;  // a line taller than the page still goes somewhere
    }
    const std::size_t take = std::min(fit, n - done);
    m.mark_drawn();
    const double box_h = static_cast<double>(take) * leading + 2 * pad;
    if (boxed) {
      // The padding reaches outwards from the text box, so boxed text keeps the same left edge as
      // unboxed text with the same indent.
      cairo_rectangle(m.cr, x - pad, start, box_width + 2 * pad, box_h);
      if (st.background) {
        pdfw_set_color(m.cr, *st.background);
        // Keeps the path so that the border can be stroked along the same rectangle.
        cairo_fill_preserve(m.cr);
      }
      if (st.border && st.border_width > 0) {
        pdfw_set_color(m.cr, *st.border);
        cairo_set_line_width(m.cr, st.border_width);
        cairo_stroke(m.cr);
      } else {
        // Drops the path kept by the fill; otherwise it would become part of the next shape drawn.
        cairo_new_path(m.cr);
      }
    }
    m.draw_lines(p, done, done + take, x, start + pad, leading, st.color);
    done += take;
    m.y = start + box_h;
    if (done < n) {
      // More lines remain. The next run starts at the top margin, without repeating
      // `space_before`.
      m.new_page();
      start = m.y;
    }
  }
  m.y += st.space_after;
  // Records the space already contained in `y`, so that the next gap() adds only what exceeds it.
  m.prev_after = st.space_after;
}

void CairoPdfCanvas::rule(double width, double thickness, const PdfColor& color, double space_before,
                     double space_after) {
  CairoCanvasState& m = *impl_;
  width = std::clamp(width, 0.0, m.width);
  thickness = std::max(0.0, thickness);
  double start = m.y + m.gap(space_before);
  // On an empty page a break would gain nothing, so the line is drawn there regardless.
  if (start + thickness > m.bottom + kPdfEpsilon && !m.page_empty) {
    m.new_page();
    start = m.y;
  }
  m.mark_drawn();
  pdfw_set_color(m.cr, color);
  cairo_rectangle(m.cr, m.left + (m.width - width) / 2, start, width, thickness);
  cairo_fill(m.cr);
  m.y = start + thickness + space_after;
  m.prev_after = space_after;
}

void CairoPdfCanvas::spacer(double height) {
  CairoCanvasState& m = *impl_;
  height = std::max(0.0, height);
  if (m.y + height > m.bottom + kPdfEpsilon) {
    // Space that runs past the page ends the page.
    m.page_empty = false;
    // new_page() ignores an untouched page, hence the flag set just before. The part of the height
    // that did not fit is not carried over.
    m.new_page();
    return;
  }
  // Unlike a paragraph's leading space, a spacer counts as content: it opens a pending page and
  // keeps its height at the top of it.
  if (m.pending_page) m.mark_drawn();
  m.page_empty = false;
  m.y += height;
  // Nothing to overlap with: the next item's space before is added in full to the spacer's height.
  m.prev_after = 0;
}

void CairoPdfCanvas::page_break() { impl_->new_page(); }

// The header row fixes the number of columns. It is placed once, at the start, and is not repeated
// when the rows run on to another page.
void CairoPdfCanvas::table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows,
                      double column_width, const PdfTableStyle& ts) {
  CairoCanvasState& m = *impl_;
  const std::size_t cols = headers.size();
  if (cols == 0) return;
  // Columns are narrowed when needed so that the whole table fits the text width: 5 columns of 120
  // on a width of 500 become 100 each.
  column_width = std::min(column_width, m.width / static_cast<double>(cols));
  const double table_w = column_width * static_cast<double>(cols);
  const double x0 = m.left + (m.width - table_w) / 2;
  const double text_w = std::max(1.0, column_width - 2 * ts.side_padding);

  // Places one row as a unit. All cells are laid out first because the tallest one sets the row's
  // height, which in turn decides on a page break before anything is drawn.
  auto place_row = [&](const std::vector<std::string>& cells, const PdfParagraphStyle& st, double pad,
                       const PdfColor& bg) {
    std::vector<PdfLaidOut> laid;
    laid.reserve(cols);
    // Starting at 1 gives a row of empty cells the height of one text line.
    std::size_t max_lines = 1;
    for (std::size_t c = 0; c < cols; ++c) {
      // A short row is filled up with empty cells; cells beyond the header's columns are left out.
      laid.push_back(m.lay_out(c < cells.size() ? cells[c] : std::string(), st, text_w));
      max_lines = std::max(max_lines, laid.back().lines.size());
    }
    // Two lines at a leading of 12 with a padding of 4 make a row 32 high.
    const double h = static_cast<double>(max_lines) * st.leading + 2 * pad;
    if (m.y + h > m.bottom + kPdfEpsilon) {
      if (m.page_empty) throw std::runtime_error("a table row is taller than the page");
      m.new_page();
    }
    m.mark_drawn();
    pdfw_set_color(m.cr, bg);
    cairo_rectangle(m.cr, x0, m.y, table_w, h);
    cairo_fill(m.cr);
    for (std::size_t c = 0; c < cols; ++c) {
      const double cx = x0 + static_cast<double>(c) * column_width;
      m.draw_lines(laid[c], 0, laid[c].lines.size(), cx + ts.side_padding, m.y + pad, st.leading, st.color);
    }
    // The grid is stroked after the fill, which would otherwise cover the inner half of its lines.
    // The next row's fill overlaps this row's bottom line, and its own top line then redraws it.
    pdfw_set_color(m.cr, ts.grid);
    cairo_set_line_width(m.cr, ts.grid_width);
    for (std::size_t c = 0; c < cols; ++c)
      cairo_rectangle(m.cr, x0 + static_cast<double>(c) * column_width, m.y, column_width, h);
    cairo_stroke(m.cr);
    m.y += h;
  };

  m.y += m.gap(0);
  place_row(headers, ts.header, ts.header_padding, ts.header_background);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The colours repeat by row index, not counting the header: with two of them, rows 0, 2 and 4
    // share the first. Without any, rows are white.
    const PdfColor bg = ts.row_backgrounds.empty() ? PdfColor{1, 1, 1}
                                                   : ts.row_backgrounds[r % ts.row_backgrounds.size()];
    place_row(rows[r], ts.cell, ts.cell_padding, bg);
  }
  m.prev_after = 0;
}

// Decodes and converts the whole picture before touching the page, so a false return leaves the
// cursor and the page as they were. A failed start of the image library throws instead.
bool CairoPdfCanvas::image(const std::string& path, double box_width, double box_height, std::string& error) {
  CairoCanvasState& m = *impl_;
  pdfw_vips_init();
  PdfVipsRef img;
  img.img = vips_image_new_from_file(path.c_str(), nullptr);
  if (!img.img) {
    error = pdfw_vips_error();
    return false;
  }
  const int w = vips_image_get_width(img.img);
  const int h = vips_image_get_height(img.img);
  if (w <= 0 || h <= 0) {
    error = "image has no pixels";
    return false;
  }
  box_width = std::clamp(box_width, 1.0, m.width);
  // Limiting the box to the text area means that a picture pushed to a fresh page fits there.
  box_height = std::clamp(box_height, 1.0, m.bottom - m.top);
  // One factor for both directions keeps the proportions: 1000 x 500 pixels in a 200 x 200 box
  // give 0.2 and are drawn 200 x 100. Small pictures are enlarged the same way.
  const double scale = std::min(box_width / w, box_height / h);
  const double dw = w * scale;
  const double dh = h * scale;

  // Keep at most 300 dpi of the drawn size; the rest only bloats the file.
  const double max_px = std::ceil(dw * 300.0 / 72.0);
  VipsImage* next = nullptr;
  // Drawn 144 points wide, a picture keeps at most 600 pixels across, so one of 1200 is halved.
  // Testing the width is enough because the scale is uniform.
  if (w > max_px) {
    if (vips_resize(img.img, &next, max_px / w, nullptr) != 0) {
      error = pdfw_vips_error();
      return false;
    }
    img.reset(next);
  }
  if (vips_colourspace(img.img, &next, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    error = pdfw_vips_error();
    return false;
  }
  img.reset(next);
  // An opaque alpha channel is added so that the copy loop below can count on four bytes per
  // pixel.
  if (vips_image_get_bands(img.img) == 3) {
    if (vips_bandjoin_const1(img.img, &next, 255.0, nullptr) != 0) {
      error = pdfw_vips_error();
      return false;
    }
    img.reset(next);
  } else if (vips_image_get_bands(img.img) > 4) {
    if (vips_extract_band(img.img, &next, 0, "n", 4, nullptr) != 0) {
      error = pdfw_vips_error();
      return false;
    }
    img.reset(next);
  }
  if (vips_cast_uchar(img.img, &next, nullptr) != 0) {
    error = pdfw_vips_error();
    return false;
  }
  img.reset(next);
  if (vips_image_get_bands(img.img) != 4) {
    error = "unsupported image channels";
    return false;
  }
  std::size_t size = 0;
  // libvips works lazily: most decoding happens here, so a damaged file may fail only now. The
  // buffer is ours and must be freed with g_free on every path.
  void* pixels = vips_image_write_to_memory(img.img, &size);
  if (!pixels) {
    error = pdfw_vips_error();
    return false;
  }
  // Read again because the resize may have changed the size; the original `w` and `h` no longer
  // describe the buffer.
  const int pw = vips_image_get_width(img.img);
  const int ph = vips_image_get_height(img.img);
  bool opaque = true;
  const auto* src = static_cast<const unsigned char*>(pixels);
  // Looks at each pixel's alpha byte. When all are 255, the RGB24 format is used, in which cairo
  // ignores the top byte and treats the picture as opaque.
  for (std::size_t i = 3; i < size; i += 4)
    if (src[i] != 255) {
      opaque = false;
      break;
    }
  cairo_surface_t* surf = cairo_image_surface_create(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, pw, ph);
  if (cairo_surface_status(surf) != CAIRO_STATUS_SUCCESS) {
    g_free(pixels);
    cairo_surface_destroy(surf);
    error = "image too large";
    return false;
  }
  // Cairo requires a flush before its pixels are written directly, and the mark_dirty call after
  // the loop so that it notices the change.
  cairo_surface_flush(surf);
  unsigned char* dst = cairo_image_surface_get_data(surf);
  const int stride = cairo_image_surface_get_stride(surf);
  for (int row = 0; row < ph; ++row) {
    auto* out = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(row) * stride);
    const unsigned char* in = src + static_cast<std::size_t>(row) * static_cast<std::size_t>(pw) * 4;
    for (int col = 0; col < pw; ++col, in += 4) {
      const std::uint32_t a = in[3];
      // ARGB32 wants colours already multiplied by alpha. Adding 127 rounds to nearest: 200 at
      // alpha 128 gives 25727 / 255 = 100.
      auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      // Cairo pixels are native-endian 32-bit words with alpha on top, so building them by shifts
      // works for either byte order.
      out[col] = (a << 24) | (pre(in[0]) << 16) | (pre(in[1]) << 8) | pre(in[2]);
    }
  }
  cairo_surface_mark_dirty(surf);
  g_free(pixels);

  double start = m.y + m.gap(0);
  // A picture is never split; it moves to the next page whole.
  if (start + dh > m.bottom + kPdfEpsilon && !m.page_empty) {
    m.new_page();
    start = m.y;
  }
  m.mark_drawn();
  cairo_save(m.cr);
  cairo_translate(m.cr, m.left + (m.width - dw) / 2, start);
  // Maps pixels to the drawn size, separately per axis because a resize rounds the pixel counts.
  cairo_scale(m.cr, dw / pw, dh / ph);
  cairo_set_source_surface(m.cr, surf, 0, 0);
  // Setting the source creates a new pattern with the default filter, so the filter has to be
  // chosen after it.
  cairo_pattern_set_filter(cairo_get_source(m.cr), CAIRO_FILTER_GOOD);
  cairo_paint(m.cr);
  cairo_restore(m.cr);
  cairo_surface_destroy(surf);
  m.y = start + dh;
  m.prev_after = 0;
  return true;
}

// Completes the document and hands over its bytes, returning the page count. A break still pending
// adds no page. The canvas cannot draw afterwards.
int CairoPdfCanvas::finish(std::string& pdf) {
  CairoCanvasState& m = *impl_;
  cairo_destroy(m.cr);
  // Keeps the state's destructor from destroying the context a second time.
  m.cr = nullptr;
  // Writes the remaining output through pdfw_append(), so `buffer` is complete only after this
  // call, and the status read next covers those writes too.
  cairo_surface_finish(m.surface);
  const cairo_status_t status = cairo_surface_status(m.surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(std::string("PDF output: ") + cairo_status_to_string(status));
  pdf = std::move(m.buffer);
  return m.pages;
}

}  // namespace corvane::tools

// Creates a canvas and passes its ownership to the caller through `out`, which is left unchanged
// on failure. Only errors from construction are turned into `error` here; later drawing calls
// throw on their own.
CORVANE_MEDIA_EXPORT bool corvane_media_pdf_canvas(const corvane::tools::PdfPageSetup& page,
                                                   const std::string& font_family, corvane::tools::PdfCanvas*& out,
                                                   std::string& error) {
  try {
    out = new corvane::tools::CairoPdfCanvas(page, font_family);
    return true;
  } catch (const std::runtime_error& e) {
    error = e.what();
    return false;
  }
}
