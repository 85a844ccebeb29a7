/*
 * Draws titlebar button symbols as square grids of bools and writes them, together with plain
 * backgrounds, as XPM text files. The drawing functions start from a blank grid and place their
 * strokes relative to a shared margin; xpm_text then renders set cells in the foreground colour
 * and the others in the background. create_titlebar_button_pixmaps runs this path for a fixed set
 * of names, once per palette.
 */
#include "desktop/xpm.hpp"

#include <algorithm>

#include "desktop/host.hpp"
#include "platform/logger.hpp"

namespace corvane::desktop {
namespace {

PixelGrid xpm_blank(int s) { return PixelGrid(static_cast<std::size_t>(s), std::vector<bool>(static_cast<std::size_t>(s))); }
// A fifth of the side, but at least 4 cells: a side of 72 gives 14, which leaves cells 14 to 57
// for the symbol.
int xpm_margin(int s) { return std::max(s / 5, 4); }

// Does no range check, so callers must clip row and col to the grid first.
void xpm_set(PixelGrid& g, int row, int col) { g[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = true; }

}  // namespace

PixelGrid xpm_make_menu(int s, int n, int t) {
  PixelGrid g = xpm_blank(s);
  // The bars split the inner span into n + 1 equal gaps. For s = 72, n = 3, t = 4 the span is 44
  // and the gap 11, so the centres are 25, 36 and 47 and the first bar covers rows 23 to 26.
  int m = xpm_margin(s), u = s - 2 * m, gap = u / (n + 1);
  for (int k = 1; k <= n; ++k) {
    int c = m + gap * k;
    for (int y = c - t / 2; y < c - t / 2 + t; ++y) {
      if (y < m || y > s - m - 1) continue;
      for (int x = m; x <= s - m - 1; ++x) xpm_set(g, y, x);
    }
  }
  return g;
}

PixelGrid xpm_make_cross(int s, int t) {
  PixelGrid g = xpm_blank(s);
  int m = xpm_margin(s);
  for (int x = m; x <= s - m - 1; ++x) {
    for (int j = 0; j < t; ++j) {
      // y1 follows the falling diagonal and y2 its mirror image, each thickened vertically by t
      // cells. With s = 72 and t = 4, column 14 gives y1 from 12 to 15, of which the margin check
      // keeps 14 and 15.
      int y1 = x + j - t / 2, y2 = s - 1 - x + j - t / 2;
      if (y1 >= m && y1 <= s - m - 1) xpm_set(g, y1, x);
      if (y2 >= m && y2 <= s - m - 1) xpm_set(g, y2, x);
    }
  }
  return g;
}

PixelGrid xpm_make_hline(int s, int t, int o) {
  PixelGrid g = xpm_blank(s);
  // o lifts the bar off the bottom margin: 72 - 14 - 4 - 6 = 48, so rows 48 to 51 are set.
  int m = xpm_margin(s), y0 = s - m - t - o;
  for (int y = y0; y < std::min(y0 + t, s - m); ++y) {
    if (y < 0 || y >= s) continue;
    for (int x = m; x <= s - m - 1; ++x) xpm_set(g, y, x);
  }
  return g;
}

PixelGrid xpm_make_rect(int s, int t) {
  PixelGrid g = xpm_blank(s);
  int m = xpm_margin(s);
  for (int y = m; y <= s - m - 1; ++y)
    for (int x = m; x <= s - m - 1; ++x)
      if (y < m + t || y >= s - m - t || x < m + t || x >= s - m - t) xpm_set(g, y, x);
  return g;
}

PixelGrid xpm_make_restore(int s, int t) {
  PixelGrid g = xpm_blank(s);
  // h is half the inner span and d the shift of the second outline. For s = 72, t = 4 the first
  // square covers cells 14 to 39 and the second 23 to 57; where they overlap, both outlines stay
  // visible.
  int m = xpm_margin(s), h = (s - 2 * m) / 2, d = std::max(s / 8, 3);
  for (int y = m; y <= m + h + t - 1; ++y)
    for (int x = m; x <= m + h + t - 1; ++x)
      if (y < m + t || y >= m + h || x < m + t || x >= m + h) xpm_set(g, y, x);
  int r = m + d;
  for (int y = r; y <= s - m - 1; ++y)
    for (int x = r; x <= s - m - 1; ++x)
      if (y < r + t || y >= s - m - t || x < r + t || x >= s - m - t) xpm_set(g, y, x);
  return g;
}

std::string xpm_text(const PixelGrid& grid, const std::string& bg, const std::string& fg) {
  std::size_t s = grid.size();
  std::string out = "/* XPM */\nstatic char * button_xpm[] = {\n";
  // The side is written as both width and height, so the grid must be square.
  out += "\"" + std::to_string(s) + " " + std::to_string(s) + " 2 1\",\n";
  out += "\"  c " + bg + "\",\n";
  out += "\". c " + fg + "\",\n";
  for (std::size_t y = 0; y < s; ++y) {
    out += '"';
    for (bool cell : grid[y]) out += cell ? '.' : ' ';
    // The last row takes no comma, since it closes the C array initialiser.
    out += y + 1 < s ? "\",\n" : "\"\n";
  }
  out += "};\n";
  return out;
}

std::string solid_xpm_text(int w, int h, const std::string& color) {
  std::string out = "/* XPM */\nstatic char * titlebar_xpm[] = {\n";
  out += "\"" + std::to_string(w) + " " + std::to_string(h) + " 1 1\",\n";
  out += "\"  c " + color + "\",\n";
  std::string row(static_cast<std::size_t>(w), ' ');
  for (int y = 0; y < h; ++y) out += "\"" + row + (y + 1 < h ? "\",\n" : "\"\n");
  out += "};\n";
  return out;
}

void write_xpm(const std::filesystem::path& p, int size, const PixelGrid& grid, const std::string& bg,
               const std::string& fg) {
  (void)size;
  write_text_file(p, xpm_text(grid, bg, fg));
}

void write_solid_xpm(const std::filesystem::path& p, int w, int h, const std::string& color) {
  write_text_file(p, solid_xpm_text(w, h, color));
}

void create_titlebar_button_pixmaps(const std::filesystem::path& dir) {
  constexpr int kTitle = 72, kButton = 72, kSym = 72;
  struct Palette {
    const char* suffix;
    const char* bg;
    const char* fg;
  };
  const Palette palettes[] = {{"", "#E8E0D5", "#3D3229"}, {"A", "#D97757", "#FFFFFF"}};
  auto both = [&](const std::string& stem, auto&& write_one) {
    // The suffix goes between stem and extension, giving for example close.xpm and closeA.xpm.
    for (const auto& p : palettes) write_one(dir / (stem + p.suffix + ".xpm"), p);
  };
  // Four columns are enough for a single-colour strip; only its height has to match the title bar.
  both("titleBar", [&](const auto& path, const Palette& p) { write_solid_xpm(path, 4, kTitle, p.bg); });
  both("button", [&](const auto& path, const Palette& p) { write_solid_xpm(path, kButton, kButton, p.bg); });
  const std::pair<const char*, PixelGrid> symbols[] = {
      {"menuButton", xpm_make_menu(kSym, 3, 4)}, {"close", xpm_make_cross(kSym, 4)},
      {"minimize", xpm_make_hline(kSym, 4, 6)},  {"maximize", xpm_make_rect(kSym, 5)},
      {"restore", xpm_make_restore(kSym, 4)}};
  for (const auto& [stem, grid] : symbols)
    both(stem, [&](const auto& path, const Palette& p) { write_xpm(path, kSym, grid, p.bg, p.fg); });
  platform::get_logger("corvane.vnc")->info("Titlebar XPM created (with background + button backgrounds): {}",
                                            dir.string());
}

}  // namespace corvane::desktop
