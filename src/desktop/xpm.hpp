#pragma once
// The title-bar pictures of the desktop theme, drawn as XPM files: the
// background of the bar and buttons, and the button symbols on pixel grids.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::desktop {

using PixelGrid = std::vector<std::vector<bool>>;  // [row][column]

PixelGrid xpm_make_menu(int size, int num_lines, int thickness);
PixelGrid xpm_make_cross(int size, int thickness);
PixelGrid xpm_make_hline(int size, int thickness, int offset_y = 0);
PixelGrid xpm_make_rect(int size, int thickness);
PixelGrid xpm_make_restore(int size, int thickness);

// The text of a square two-colour picture, and of a one-colour one.
std::string xpm_text(const PixelGrid& grid, const std::string& bg_color, const std::string& fg_color);
std::string solid_xpm_text(int width, int height, const std::string& color);

void write_xpm(const std::filesystem::path& filepath, int size, const PixelGrid& grid, const std::string& bg_color,
               const std::string& fg_color);
void write_solid_xpm(const std::filesystem::path& filepath, int width, int height, const std::string& color);

// Writes the fourteen theme pictures into `theme_dir`; a write failure throws.
void create_titlebar_button_pixmaps(const std::filesystem::path& theme_dir);

}  // namespace corvane::desktop
