/*
 * Makes small PNG pictures with libvips and decodes results into raw pixels for checks. Both
 * directions start libvips through one shared initialiser, so a test need not do it first. A
 * separate builder writes a bare PNG header by hand, which lets a test announce a huge picture
 * without holding its pixels.
 */
#pragma once
// Test pictures for the avatar tests, made and read with libvips.

#include <vips/vips.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "org/avatar_image.hpp"
#include "org/knowledge_folder.hpp"

namespace corvane::test {

// The static runs the start once per process; if that failed, later calls throw again.
inline void avatar_test_vips_init() {
  static bool done = [] { return VIPS_INIT("corvane-test") == 0; }();
  if (!done) throw std::runtime_error("vips init failed");
}

// A w x h PNG: with `transparent`, a red disc in the middle on transparent
// ground; otherwise a blue left half and a green right half, opaque.
inline std::string avatar_test_png(int w, int h, bool transparent) {
  avatar_test_vips_init();
  const int bands = transparent ? 4 : 3;
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * bands, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * bands];
      if (transparent) {
        const int dx = x - w / 2, dy = y - h / 2;
        // Measured from the centre, so in a 300 x 200 picture the middle row is red from x = 81 to
        // 219.
        if (dx * dx + dy * dy < 70 * 70) p[0] = 255, p[3] = 255;
      } else if (x < w / 2) {
        p[2] = 255;
      } else {
        p[1] = 255;
      }
    }
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(img, &buf, &len, nullptr) != 0) throw std::runtime_error("png save failed");
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Only the signature and header chunk of a big PNG (no pixel data).
inline std::string avatar_test_png_header(unsigned w, unsigned h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  // PNG numbers go most significant byte first: 8000 becomes 00 00 1f 40.
  auto be32 = [&](unsigned v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
  };
  be32(13);
  // The checksum covers the chunk type and data but not the length before them, so its start is
  // kept here.
  const std::size_t chunk = s.size();
  s += "IHDR";
  be32(w);
  be32(h);
  s += std::string("\x08\x02\x00\x00\x00", 5);
  unsigned crc = 0xffffffffu;
  for (std::size_t i = chunk; i < s.size(); ++i) {
    crc ^= static_cast<unsigned char>(s[i]);
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  be32(crc ^ 0xffffffffu);
  return s;
}

struct AvatarTestPixels {
  int width = 0, height = 0, bands = 0;
  std::vector<unsigned char> data;
  std::array<int, 3> pixel(int x, int y) const {
    // Needs coordinates inside the picture and at least three bands.
    const unsigned char* p = &data[(static_cast<std::size_t>(y) * width + x) * bands];
    return {p[0], p[1], p[2]};
  }
};

inline AvatarTestPixels decode_avatar_test_png(const std::string& png) {
  avatar_test_vips_init();
  // libvips would load other formats too, so the signature is checked first.
  if (org::avatar_format(png) != "png") throw std::runtime_error("not a PNG");
  VipsImage* img = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  if (!img) throw std::runtime_error("cannot decode");
  AvatarTestPixels out;
  out.width = img->Xsize;
  out.height = img->Ysize;
  out.bands = img->Bands;
  size_t len = 0;
  void* mem = vips_image_write_to_memory(img, &len);
  out.data.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + len);
  g_free(mem);
  g_object_unref(img);
  return out;
}

}  // namespace corvane::test
