// Pictures through libvips: screen grabs to PNG, uploaded avatars.

#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "media/media_exports.hpp"
#include "org/avatar_image.hpp"

namespace {

bool media_vips_start(std::string& error) {
  // No owner: libvips' one-time initialisation and its outcome.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = VIPS_INIT("corvane") == 0; });
  if (!ok) error = "the image library failed to start";
  return ok;
}

std::string media_vips_error(const char* step) {
  std::string err = vips_error_buffer();
  vips_error_clear();
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  return std::string(step) + ": " + err;
}

struct MediaUnref {
  void operator()(VipsImage* img) const {
    if (img) g_object_unref(img);
  }
};
using MediaImage = std::unique_ptr<VipsImage, MediaUnref>;

}  // namespace

// `rgb`: width x height pixels of 8-bit RGB, written as a PNG file at `path`.
CORVANE_MEDIA_EXPORT bool corvane_media_write_rgb_png(const std::string& path, const std::string& rgb, long width,
                                                      long height, std::string& error) {
  if (!media_vips_start(error)) return false;
  MediaImage img(vips_image_new_from_memory(rgb.data(), rgb.size(), static_cast<int>(width), static_cast<int>(height), 3,
                                            VIPS_FORMAT_UCHAR));
  if (!img) {
    error = std::string("vips: ") + vips_error_buffer();
    vips_error_clear();
    return false;
  }
  if (vips_pngsave(img.get(), path.c_str(), nullptr) != 0) {
    error = media_vips_error("writing the PNG failed");
    return false;
  }
  return true;
}

// The avatar picture: `bytes` decoded, made 8-bit sRGB on white, cropped to
// `crop` (clipped; ignored when empty or outside), cut to the centred square
// and scaled to `size` pixels a side, as PNG in `png`. `check_pixels` sees the
// decoded size before any pixel is read and may throw to refuse it.
CORVANE_MEDIA_EXPORT bool corvane_media_avatar_png(std::string_view bytes, const corvane::org::AvatarCrop& crop,
                                                   int size,
                                                   const std::function<void(std::uint64_t w, std::uint64_t h)>& check_pixels,
                                                   std::string& png, std::string& error) {
  if (!media_vips_start(error)) return false;
  // Opening reads only the header, so the size check comes before any pixel
  // is decoded.
  MediaImage img(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_RANDOM, nullptr));
  if (!img) {
    error = media_vips_error("cannot read the image");
    return false;
  }
  check_pixels(static_cast<std::uint64_t>(img->Xsize), static_cast<std::uint64_t>(img->Ysize));

  VipsImage* out = nullptr;
  auto step = [&](int rc, const char* what) {
    if (rc != 0 || !out) {
      error = media_vips_error(what);
      return false;
    }
    img.reset(out);
    out = nullptr;
    return true;
  };
  // Any colour space (grey, CMYK, 16-bit) to 8-bit sRGB, alpha kept.
  if (!step(vips_colourspace(img.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr), "colour conversion")) return false;
  if (img->BandFmt != VIPS_FORMAT_UCHAR && !step(vips_cast_uchar(img.get(), &out, nullptr), "colour conversion"))
    return false;
  if (vips_image_hasalpha(img.get())) {
    VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
    int rc = vips_flatten(img.get(), &out, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (!step(rc, "flattening on white")) return false;
    if (!step(vips_cast_uchar(img.get(), &out, nullptr), "flattening on white")) return false;
  }
  if (img->Bands > 3 && !step(vips_extract_band(img.get(), &out, 0, "n", 3, nullptr), "colour conversion"))
    return false;

  if (crop.w > 0 && crop.h > 0) {
    // The box is clipped to the picture; a box wholly outside it is ignored.
    const long l = std::max(0L, crop.x), t = std::max(0L, crop.y);
    const long r = std::min<long>(img->Xsize, crop.x + crop.w), b = std::min<long>(img->Ysize, crop.y + crop.h);
    if (r > l && b > t && !step(vips_crop(img.get(), &out, l, t, r - l, b - t, nullptr), "crop")) return false;
  }

  const int side = std::min(img->Xsize, img->Ysize);
  const int left = (img->Xsize - side) / 2, top = (img->Ysize - side) / 2;
  if ((side != img->Xsize || side != img->Ysize) &&
      !step(vips_crop(img.get(), &out, left, top, side, side, nullptr), "crop"))
    return false;

  if (side != size) {
    const double scale = static_cast<double>(size) / side;
    if (!step(vips_resize(img.get(), &out, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr), "resize")) return false;
  }
  // Rounding in the resize may miss by a pixel.
  if (img->Xsize != size || img->Ysize != size) {
    if (!step(vips_embed(img.get(), &out, 0, 0, std::max(size, img->Xsize), std::max(size, img->Ysize), "extend",
                         VIPS_EXTEND_COPY, nullptr),
              "resize"))
      return false;
    if (!step(vips_crop(img.get(), &out, 0, 0, size, size, nullptr), "resize")) return false;
  }

  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(img.get(), &buf, &len, "compression", 9, "strip", TRUE, nullptr) != 0) {
    error = media_vips_error("PNG encoding");
    return false;
  }
  png.assign(static_cast<const char*>(buf), len);
  g_free(buf);
  return true;
}
