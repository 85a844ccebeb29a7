/*
 * Draws a small robot head in a given colour, keeps finished drawings per colour text and turns
 * them into PNG bytes. A colour passes through parse_color, and a lighter shade of it is made as
 * text and parsed the same way. draw_tray_icon then paints shapes into an IconImage, a buffer of
 * four bytes per pixel in rows from the top, where later shapes replace earlier ones. IconCache
 * shares the results under a mutex, and encode_png builds the file itself, using zlib for
 * compression and checksums.
 */
#include "desktop/tray_icon.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace corvane::desktop {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // parse_color takes -1 as the sign to refuse the whole text.
  return -1;
}

// For callers that cannot go on without a colour; parse_color reports the same failure as an empty
// optional.
Rgba color_or_throw(std::string_view text) {
  auto c = parse_color(text);
  if (!c) throw std::invalid_argument("unknown colour: " + std::string(text));
  return *c;
}

// Highest byte first, as PNG stores its numbers, whatever the machine's own order.
void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xff);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  // The length counts the data alone, while the checksum below covers the type and the data. type
  // must have at least four characters, since four are read.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::optional<Rgba> parse_color(std::string_view text) {
  // The two names are matched exactly, so "White" is refused.
  if (text == "white") return Rgba{255, 255, 255, 255};
  if (text == "black") return Rgba{0, 0, 0, 255};
  if (text.empty() || text[0] != '#') return std::nullopt;
  std::string_view hex = text.substr(1);
  std::vector<int> d;
  for (char c : hex) {
    int v = hex_digit(c);
    if (v < 0) return std::nullopt;
    d.push_back(v);
  }
  // A single digit stands for itself doubled, and 17 does that: "3" gives 51, the same as "33",
  // and "f" gives 255.
  if (d.size() == 3) {
    return Rgba{static_cast<std::uint8_t>(d[0] * 17), static_cast<std::uint8_t>(d[1] * 17),
                static_cast<std::uint8_t>(d[2] * 17), 255};
  }
  if (d.size() == 6) {
    return Rgba{static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
                static_cast<std::uint8_t>(d[4] * 16 + d[5]), 255};
  }
  return std::nullopt;
}

std::string lighten_color(std::string_view color, double factor) {
  Rgba c = color_or_throw(color);
  auto up = [factor](std::uint8_t v) {
    // Moves each channel the given share of its way to 255: 100 with factor 0.15 gives 123.25, cut
    // to 123. The cap keeps a factor above 1 within two hex digits, since buf holds just "#", six
    // digits and the closing NUL.
    double x = v + (255 - v) * factor;
    return std::min(255, static_cast<int>(std::floor(x)));
  };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", up(c.r), up(c.g), up(c.b));
  return buf;
}

// All bytes start at zero, so a pixel no shape touches stays fully transparent.
IconImage::IconImage(int width, int height)
    : w_(width), h_(height), px_(static_cast<std::size_t>(width) * height * 4, 0) {}

Rgba IconImage::at(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return {};
  const std::uint8_t* p = &px_[(static_cast<std::size_t>(y) * w_ + x) * 4];
  return Rgba{p[0], p[1], p[2], p[3]};
}

void IconImage::set(int x, int y, Rgba c) {
  // Points outside are dropped silently, which lets the fill methods draw shapes that overhang the
  // edge. A point inside is replaced, alpha included, with no blending.
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  std::uint8_t* p = &px_[(static_cast<std::size_t>(y) * w_ + x) * 4];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

void IconImage::fill_rounded_rect(int x0, int y0, int x1, int y1, int radius, Rgba c) {
  // The corners x1 and y1 belong to the shape, so its far edges lie one further. Expects x1 >= x0
  // and y1 >= y0, as the clamp below needs a range that is not negative.
  const double left = x0, top = y0, right = x1 + 1.0, bottom = y1 + 1.0;
  // Half the shorter side is the largest radius at which opposite corners do not cross.
  const double r = std::clamp<double>(radius, 0.0, std::min(right - left, bottom - top) / 2.0);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // Distance from the centre to the inner rectangle whose grown copy is the shape.
      const double dx = std::max({left + r - px, 0.0, px - (right - r)});
      const double dy = std::max({top + r - py, 0.0, py - (bottom - r)});
      // Tests the pixel's centre. With corners 0,0 and 7,7 and radius 2, pixel 0,0 has dx and dy
      // of 1.5, and 4.5 is above 4, so it stays empty; pixel 1,0 gives 0.25 + 2.25 = 2.5 and is
      // set. Away from the corners at least one distance is 0.
      if (dx * dx + dy * dy <= r * r) set(x, y, c);
    }
  }
}

void IconImage::fill_ellipse(int x0, int y0, int x1, int y1, Rgba c) {
  const double cx = (x0 + x1 + 1.0) / 2.0, cy = (y0 + y1 + 1.0) / 2.0;
  const double rx = (x1 + 1.0 - x0) / 2.0, ry = (y1 + 1.0 - y0) / 2.0;
  if (rx <= 0 || ry <= 0) return;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // Scales the pixel's centre so that the ellipse becomes a circle of radius 1. For x from 0
      // to 6 the centre and the radius are both 3.5.
      const double nx = (x + 0.5 - cx) / rx, ny = (y + 0.5 - cy) / ry;
      if (nx * nx + ny * ny <= 1.0) set(x, y, c);
    }
  }
}

IconImage draw_tray_icon(std::string_view color) {
  const Rgba main = color_or_throw(color);
  const Rgba face = color_or_throw(lighten_color(color, 0.15));
  const Rgba white = *parse_color("white");
  const Rgba pupil = *parse_color("#333");

  IconImage img(kIconSize, kIconSize);
  // The order matters because each shape covers what lies below it: the face must follow the head,
  // and the eyes and mouth must follow the face.
  img.fill_rounded_rect(2, 2, 62, 62, 14, main);   // head
  img.fill_rounded_rect(28, 0, 36, 8, 2, main);    // antenna stem
  img.fill_ellipse(25, 0, 39, 6, main);            // antenna tip
  img.fill_rounded_rect(6, 12, 58, 56, 10, face);  // face
  // The eye centres 22 and 42 lie 10 either side of 32, the middle of the head. The glint reaches
  // from x - 1 to x + 2 and so sits right of the centre in both eyes.
  for (int x : {22, 42}) {
    img.fill_ellipse(x - 6, 22, x + 6, 34, white);  // eye white
    img.fill_ellipse(x - 3, 25, x + 3, 31, pupil);  // pupil
    img.fill_ellipse(x - 1, 24, x + 2, 27, white);  // glint
  }
  img.fill_rounded_rect(24, 38, 40, 42, 2, white);  // mouth
  // Drawn after the face, so the ears cover its outer columns, 6 to 8 on the left and 54 to 58 on
  // the right.
  for (int x : {0, 54}) img.fill_rounded_rect(x, 24, x + 8, 36, 3, main);  // ears
  return img;
}

std::shared_ptr<const IconImage> IconCache::get(const std::string& color) {
  // Held while drawing too, so two threads asking for the same new colour do not both draw it.
  std::lock_guard lock(mutex_);
  auto it = images_.find(color);
  if (it != images_.end()) return it->second;
  // An unknown colour throws here, before anything is stored. The key is the text as given, so
  // "white" and "#fff" are kept as two images.
  auto img = std::make_shared<const IconImage>(draw_tray_icon(color));
  images_.emplace(color, img);
  return img;
}

std::size_t IconCache::size() const {
  std::lock_guard lock(mutex_);
  return images_.size();
}

std::string encode_png(const IconImage& image) {
  std::string raw;
  const std::size_t row = static_cast<std::size_t>(image.width()) * 4;
  // Each row takes one extra byte for the filter type that PNG wants in front of it.
  raw.reserve((row + 1) * image.height());
  for (int y = 0; y < image.height(); ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(image.rgba().data()) + y * row, row);
  }
  // compressBound gives the largest size the result can have; compress2 then overwrites size with
  // the real one, and packed is cut to it.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("PNG compression failed");
  packed.resize(size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  // Width, height, two single bytes and three zeros make the 13 bytes an IHDR chunk must have.
  put_u32(ihdr, static_cast<std::uint32_t>(image.width()));
  put_u32(ihdr, static_cast<std::uint32_t>(image.height()));
  ihdr += '\x08';  // bit depth
  ihdr += '\x06';  // colour type: RGBA
  ihdr += std::string(3, '\0');  // compression, filter, interlace
  // PNG requires IHDR first and IEND last; the whole image fits into a single IDAT between them.
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace corvane::desktop
