// The tray icon's picture: a 64 x 64 RGBA robot head drawn in one colour by a
// small rasteriser of our own (filled rounded rectangles and ellipses), cached
// per colour, and written as PNG for viewing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// "#rgb", "#rrggbb" (any case), "white", "black"; nullopt otherwise.
std::optional<Rgba> parse_color(std::string_view text);
// Each channel c becomes the whole part of c + (255 - c) * factor, at most 255,
// written "#rrggbb" in lower case. Throws std::invalid_argument for a colour
// parse_color does not read.
std::string lighten_color(std::string_view color, double factor);

class IconImage {
 public:
  IconImage(int width, int height);  // fully transparent
  int width() const { return w_; }
  int height() const { return h_; }
  Rgba at(int x, int y) const;
  void set(int x, int y, Rgba c);  // ignores pixels outside the image
  const std::vector<std::uint8_t>& rgba() const { return px_; }

  // Boxes are left, top, right, bottom with both corners inclusive. A pixel is
  // filled when its centre lies inside the shape, the shape covering the
  // pixels' whole area: a box (x0..x1) spans [x0, x1 + 1) in continuous terms.
  void fill_rounded_rect(int x0, int y0, int x1, int y1, int radius, Rgba c);
  void fill_ellipse(int x0, int y0, int x1, int y1, Rgba c);

 private:
  int w_, h_;
  std::vector<std::uint8_t> px_;
};

inline constexpr const char* kDefaultIconColor = "#4A90D9";
inline constexpr int kIconSize = 64;

// The robot head: head, antenna, lighter face, two eyes, mouth, ears.
IconImage draw_tray_icon(std::string_view color = kDefaultIconColor);

// Images per colour, drawn once for the life of the cache. Thread-safe.
class IconCache {
 public:
  std::shared_ptr<const IconImage> get(const std::string& color = kDefaultIconColor);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const IconImage>> images_;
};

// An 8-bit RGBA PNG (no interlace, filter 0 on every row).
std::string encode_png(const IconImage& image);

}  // namespace corvane::app
