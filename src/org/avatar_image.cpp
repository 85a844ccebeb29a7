/*
 * Identifies an uploaded picture by its leading bytes, refuses it early when its header declares
 * too many pixels, then hands it to the imaging module, which answers the PNG. The header is read
 * without decoding, so an oversized picture costs little. When the header gives no size, the same
 * pixel check still goes to the module as a callback. Failures found here, a missing module and
 * errors the module reports reach the caller as AvatarError.
 */
#include "org/avatar_image.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/media_module.hpp"

namespace corvane::org {

namespace {

// Callers check the bounds first. The casts keep bytes from 0x80 up from turning negative where
// char is signed; 0x01 0x90 gives 400.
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
    // Eight signature bytes, a four-byte chunk length and a four-byte chunk type put the width at
    // 16 and the height at 20.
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
    // Only the low 14 bits are the size; the top two hold a scaling hint.
    if (kind == "VP8 ")
      return std::make_pair(std::uint64_t{avatar_le16(b, 26) & 0x3fffu}, std::uint64_t{avatar_le16(b, 28) & 0x3fffu});
    if (kind == "VP8L") {
      // Width and height are packed as two 14-bit fields, each stored minus one, so a field of 399
      // means 400.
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
    // Extra 0xff bytes may pad a marker, so step one byte and look again.
    if (marker == 0xff) {
      ++pos;
      continue;
    }
    const unsigned len = avatar_be16(b, pos + 2);
    // C4, C8 and CC lie in the range but are not frame headers.
    const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof) {
      if (pos + 9 > b.size()) return std::nullopt;
      // Height is stored before width, hence the swapped offsets.
      return std::make_pair(std::uint64_t{avatar_be16(b, pos + 7)}, std::uint64_t{avatar_be16(b, pos + 5)});
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20.
    pos += 2 + len;
  }
  return std::nullopt;
}

void avatar_check_pixels(std::uint64_t w, std::uint64_t h) {
  // Header fields have at most 32 bits, so their product fits in 64. 8000x5000 just passes.
  if (w * h > kAvatarMaxPixels)
    throw AvatarError("image too large (" + std::to_string(w) + "x" + std::to_string(h) + ", at most " +
                      std::to_string(kAvatarMaxPixels / 1'000'000) + " megapixels)");
}

}  // namespace

std::string avatar_format(std::string_view b) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) {
    // The size test comes first because substr throws when its start is past the end.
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
  size = std::clamp(size, 1, kAvatarMaxSize);

  // Decoding, colour conversion, crop and scale run in the imaging module.
  using AvatarPngFn = bool(std::string_view bytes, const AvatarCrop& crop, int size,
                           const std::function<void(std::uint64_t w, std::uint64_t h)>& check_pixels, std::string& png,
                           std::string& error);
  AvatarPngFn* convert = nullptr;
  try {
    convert = platform::media_function<AvatarPngFn>("corvane_media_avatar_png");
  } catch (const platform::MediaModuleMissing& e) {
    throw AvatarError(std::string("pictures cannot be processed: ") + e.what());
  }
  std::string png, error;
  if (!convert(bytes, crop, size, avatar_check_pixels, png, error)) throw AvatarError(error);
  return png;
}

}  // namespace corvane::org
