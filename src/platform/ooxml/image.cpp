/*
 * Recognises a picture by its leading bytes and reads its pixel size from the header, without
 * decoding any image data. PNG, GIF and BMP keep the size at fixed offsets, while JPEG needs a
 * walk through its segments.
 */
#include "platform/ooxml/image.hpp"

#include <cstdlib>

#include "platform/ooxml/package.hpp"

namespace corvane::platform::ooxml {
namespace {

// The readers do no bounds check, so the caller must make sure the bytes exist. Casting to
// unsigned first keeps a byte such as 0xFF from being widened to a negative number.
std::uint32_t image_be16(std::string_view b, std::size_t at) {
  return (static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]);
}
std::uint32_t image_be32(std::string_view b, std::size_t at) {
  return (image_be16(b, at) << 16) | image_be16(b, at + 2);
}
std::uint32_t image_le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::int32_t image_le32(std::string_view b, std::size_t at) {
  return static_cast<std::int32_t>(image_le16(b, at) | (image_le16(b, at + 2) << 16));
}

// Starts after the two-byte start marker and hops from segment to segment until a frame header
// gives the size.
bool jpeg_size(std::string_view b, std::int64_t& w, std::int64_t& h) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<std::uint8_t>(b[i]) != 0xFF) return false;
    std::uint8_t marker = static_cast<std::uint8_t>(b[i + 1]);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    std::uint32_t len = image_be16(b, i + 2);
    // Frame headers are C0 to CF except C4, C8 and CC, which mark other segments.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (i + 9 > b.size()) return false;
      h = image_be16(b, i + 5);
      w = image_be16(b, i + 7);
      return true;
    }
    if (len < 2) return false;
    // The stored length counts its own two bytes but not the marker, hence the 2 added here.
    i += 2 + len;
  }
  return false;
}

}  // namespace

ImageInfo probe_image(std::string_view b) {
  ImageInfo info;
  if (b.size() >= 24 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) && b.substr(12, 4) == "IHDR") {
    info = {"png", "image/png", image_be32(b, 16), image_be32(b, 20)};
  } else if (b.size() >= 4 && static_cast<std::uint8_t>(b[0]) == 0xFF && static_cast<std::uint8_t>(b[1]) == 0xD8) {
    info.extension = "jpeg";
    info.content_type = "image/jpeg";
    if (!jpeg_size(b, info.width, info.height)) throw OoxmlError("cannot read the size of the JPEG picture");
  } else if (b.size() >= 10 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) {
    info = {"gif", "image/gif", image_le16(b, 6), image_le16(b, 8)};
  } else if (b.size() >= 26 && b.substr(0, 2) == "BM") {
    // A BMP stored top-down has a negative height, so only the magnitude counts.
    info = {"bmp", "image/bmp", std::abs(image_le32(b, 18)), std::abs(image_le32(b, 22))};
  } else {
    throw OoxmlError("unsupported image format (PNG, JPEG, GIF or BMP expected)");
  }
  if (info.width <= 0 || info.height <= 0) throw OoxmlError("picture has no size");
  return info;
}

}  // namespace corvane::platform::ooxml
