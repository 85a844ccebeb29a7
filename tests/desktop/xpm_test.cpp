// Title-bar pictures: symbol grids and the XPM text of the theme files.
#include <gtest/gtest.h>

#include "desktop/host.hpp"
#include "desktop/xpm.hpp"
#include "platform/text.hpp"
#include "support/temp_home.hpp"

namespace corvane::test {
namespace {

// Counts the set cells of a grid; a true cell adds 1.
int xpm_count(const desktop::PixelGrid& g) {
  int n = 0;
  for (const auto& row : g)
    for (bool c : row) n += c;
  return n;
}

// The symbols span cells 14 to 57, 44 each way. That explains some totals: a bar 4 thick has 44 *
// 4 = 176 cells, and a frame 5 thick has 44 * 44 - 34 * 34 = 780.
TEST(XpmTest, SymbolGridsHaveTheirCellCounts) {
  EXPECT_EQ(xpm_count(desktop::xpm_make_menu(72, 3, 4)), 528);
  EXPECT_EQ(xpm_count(desktop::xpm_make_cross(72, 4)), 336);
  EXPECT_EQ(xpm_count(desktop::xpm_make_hline(72, 4, 6)), 176);
  EXPECT_EQ(xpm_count(desktop::xpm_make_rect(72, 5)), 780);
  EXPECT_EQ(xpm_count(desktop::xpm_make_restore(72, 4)), 816);
  auto cross = desktop::xpm_make_cross(72, 4);
  std::vector<int> cols;
  for (int x = 0; x < 72; ++x)
    if (cross[14][x]) cols.push_back(x);
  EXPECT_EQ(cols, (std::vector<int>{14, 15, 16, 55, 56, 57}));
  auto bar = desktop::xpm_make_hline(72, 4, 6);
  EXPECT_TRUE(bar[48][14] && bar[51][57]);
  // The rows next to the bar are empty, which pins its thickness to rows 48 to 51.
  EXPECT_FALSE(bar[47][30] || bar[52][30]);
}

TEST(XpmTest, ThemeFilesAreWrittenInXpmForm) {
  TempDir dir;
  desktop::create_titlebar_button_pixmaps(dir.path());
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().extension() == ".xpm";
  EXPECT_EQ(files, 14);

  auto lines = platform::text::split_lines(desktop::read_text_file(dir / "close.xpm"));
  // Three lines of opening, two colours, 72 pixel rows and the closing brace: 78 lines, so the
  // rows are 5 to 76.
  ASSERT_EQ(lines.size(), 3u + 2u + 72u + 1u);
  EXPECT_EQ(lines[0], "/* XPM */");
  EXPECT_EQ(lines[1], "static char * button_xpm[] = {");
  // Width, height, number of colours and characters per pixel. A blank stands for the background
  // and a dot for the symbol.
  EXPECT_EQ(lines[2], "\"72 72 2 1\",");
  EXPECT_EQ(lines[3], "\"  c #E8E0D5\",");
  EXPECT_EQ(lines[4], "\". c #3D3229\",");
  for (int i = 5; i < 77; ++i) {
    // The last row has no comma after it, so it is 74 characters long and the others 75.
    std::string want_end = i == 76 ? "\"" : "\",";
    EXPECT_TRUE(lines[i].ends_with(want_end)) << i;
    EXPECT_EQ(lines[i].size(), 72u + 1 + want_end.size()) << i;
  }
  EXPECT_EQ(lines[77], "};");

  auto active = platform::text::split_lines(desktop::read_text_file(dir / "closeA.xpm"));
  EXPECT_EQ(active[3], "\"  c #D97757\",");
  EXPECT_EQ(active[4], "\". c #FFFFFF\",");
  // From the first pixel row on, the active button equals the inactive one; they differ in their
  // colour lines.
  EXPECT_TRUE(std::equal(lines.begin() + 5, lines.end(), active.begin() + 5));

  auto bar = platform::text::split_lines(desktop::read_text_file(dir / "titleBar.xpm"));
  EXPECT_EQ(bar[1], "static char * titlebar_xpm[] = {");
  EXPECT_EQ(bar[2], "\"4 72 1 1\",");
  EXPECT_EQ(bar[3], "\"  c #E8E0D5\",");
  EXPECT_EQ(bar[4], "\"    \",");
  // One colour line instead of two, hence 77 lines and pixel rows from index 4.
  EXPECT_EQ(bar.size(), 4u + 72u + 1u);
  EXPECT_NE(desktop::read_text_file(dir / "titleBarA.xpm").find("#D97757"), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
