#include "org/avatar_image.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::org {

namespace {

void avatar_vips_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("corvane") != 0) throw AvatarError("the image library failed to start");
  });
}

struct AvatarUnref {
  void operator()(VipsImage* img) const {
    if (img) g_object_unref(img);
  }
};
using AvatarImage = std::unique_ptr<VipsImage, AvatarUnref>;

[[noreturn]] void avatar_vips_fail(const char* step) {
  std::string err = vips_error_buffer();
  vips_error_clear();
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  throw AvatarError(std::string(step) + ": " + err);
}

AvatarImage avatar_checked(VipsImage* out, int rc, const char* step) {
  if (rc != 0 || !out) avatar_vips_fail(step);
  return AvatarImage(out);
}

unsigned avatar_be16(std::string_view b, std::size_t at) {
  return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}
unsigned avatar_le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
unsigned avatar_le24(std::string_view b, std::size_t at) {
  return avatar_le16(b, at) | (static_cast<unsigned char>(b[at + 2]) << 16);
}

// Width and height from the file header alone, or nothing when the header is
// cut short.
std::optional<std::pair<std::uint64_t, std::uint64_t>> avatar_header_size(std::string_view b, const std::string& fmt) {
  if (fmt == "png") {
    if (b.size() < 24) return std::nullopt;
    auto be32 = [&](std::size_t at) { return (std::uint64_t{avatar_be16(b, at)} << 16) | avatar_be16(b, at + 2); };
    return std::make_pair(be32(16), be32(20));
  }
  if (fmt == "gif") {
    if (b.size() < 10) return std::nullopt;
    return std::make_pair(std::uint64_t{avatar_le16(b, 6)}, std::uint64_t{avatar_le16(b, 8)});
  }
  if (fmt == "webp") {
    if (b.size() < 30) return std::nullopt;
    std::string_view kind = b.substr(12, 4);
    if (kind == "VP8 ")
      return std::make_pair(std::uint64_t{avatar_le16(b, 26) & 0x3fffu}, std::uint64_t{avatar_le16(b, 28) & 0x3fffu});
    if (kind == "VP8L") {
      const std::uint32_t bits = avatar_le16(b, 21) | (std::uint32_t{avatar_le16(b, 23)} << 16);
      return std::make_pair(std::uint64_t{(bits & 0x3fffu) + 1}, std::uint64_t{((bits >> 14) & 0x3fffu) + 1});
    }
    if (kind == "VP8X")
      return std::make_pair(std::uint64_t{avatar_le24(b, 24)} + 1, std::uint64_t{avatar_le24(b, 27)} + 1);
    return std::nullopt;
  }
  // JPEG: walk the markers to the first start-of-frame.
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[pos]) != 0xff) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(b[pos + 1]);
    if (marker == 0xff) {
      ++pos;
      continue;
    }
    const unsigned len = avatar_be16(b, pos + 2);
    const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof) {
      if (pos + 9 > b.size()) return std::nullopt;
      return std::make_pair(std::uint64_t{avatar_be16(b, pos + 7)}, std::uint64_t{avatar_be16(b, pos + 5)});
    }
    pos += 2 + len;
  }
  return std::nullopt;
}

void avatar_check_pixels(std::uint64_t w, std::uint64_t h) {
  if (w * h > kAvatarMaxPixels)
    throw AvatarError("image too large (" + std::to_string(w) + "x" + std::to_string(h) + ", at most " +
                      std::to_string(kAvatarMaxPixels / 1'000'000) + " megapixels)");
}

}  // namespace

std::string avatar_format(std::string_view b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xff\xd8\xff")) return "jpeg";
  if (starts("RIFF") && starts("WEBP", 8)) return "webp";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  return "";
}

std::string make_avatar_png(std::string_view bytes, const AvatarCrop& crop, int size) {
  const std::string fmt = avatar_format(bytes);
  if (fmt.empty()) throw AvatarError("unsupported image format (PNG, JPEG, WebP or GIF only)");
  if (auto dims = avatar_header_size(bytes, fmt)) avatar_check_pixels(dims->first, dims->second);
  avatar_vips_init();
  size = std::clamp(size, 1, kAvatarMaxSize);

  // Opening reads only the header, so the size check comes before any pixel
  // is decoded.
  AvatarImage img(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_RANDOM, nullptr));
  if (!img) avatar_vips_fail("cannot read the image");
  avatar_check_pixels(static_cast<std::uint64_t>(img->Xsize), static_cast<std::uint64_t>(img->Ysize));

  VipsImage* out = nullptr;
  // Any colour space (grey, CMYK, 16-bit) to 8-bit sRGB, alpha kept.
  img = avatar_checked(out, vips_colourspace(img.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), "colour conversion");
  if (img->BandFmt != VIPS_FORMAT_UCHAR) {
    img = avatar_checked(out, vips_cast_uchar(img.get(), &out, nullptr), "colour conversion");
  }
  if (vips_image_hasalpha(img.get())) {
    VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
    int rc = vips_flatten(img.get(), &out, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    img = avatar_checked(out, rc, "flattening on white");
    img = avatar_checked(out, vips_cast_uchar(img.get(), &out, nullptr), "flattening on white");
  }
  if (img->Bands > 3) {
    img = avatar_checked(out, vips_extract_band(img.get(), &out, 0, "n", 3, nullptr), "colour conversion");
  }

  if (crop.w > 0 && crop.h > 0) {
    // The box is clipped to the picture; a box wholly outside it is ignored.
    const long l = std::max(0L, crop.x), t = std::max(0L, crop.y);
    const long r = std::min<long>(img->Xsize, crop.x + crop.w), b = std::min<long>(img->Ysize, crop.y + crop.h);
    if (r > l && b > t)
      img = avatar_checked(out, vips_crop(img.get(), &out, l, t, r - l, b - t, nullptr), "crop");
  }

  const int side = std::min(img->Xsize, img->Ysize);
  const int left = (img->Xsize - side) / 2, top = (img->Ysize - side) / 2;
  if (side != img->Xsize || side != img->Ysize)
    img = avatar_checked(out, vips_crop(img.get(), &out, left, top, side, side, nullptr), "crop");

  if (side != size) {
    const double scale = static_cast<double>(size) / side;
    img = avatar_checked(out, vips_resize(img.get(), &out, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr), "resize");
  }
  // Rounding in the resize may miss by a pixel.
  if (img->Xsize != size || img->Ysize != size) {
    img = avatar_checked(out, vips_embed(img.get(), &out, 0, 0, std::max(size, img->Xsize), std::max(size, img->Ysize),
                                         "extend", VIPS_EXTEND_COPY, nullptr),
                         "resize");
    img = avatar_checked(out, vips_crop(img.get(), &out, 0, 0, size, size, nullptr), "resize");
  }

  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(img.get(), &buf, &len, "compression", 9, "strip", TRUE, nullptr) != 0)
    avatar_vips_fail("PNG encoding");
  std::string png(static_cast<const char*>(buf), len);
  g_free(buf);
  return png;
}

}  // namespace corvane::org
