#pragma once
// Agent avatars: an uploaded picture becomes a square, opaque RGB PNG.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::org {

// Pictures beyond this many pixels are refused before they are decoded.
inline constexpr std::uint64_t kAvatarMaxPixels = 40'000'000;
inline constexpr int kAvatarDefaultSize = 128;
inline constexpr int kAvatarMaxSize = 512;

struct AvatarCrop {
  long x = 0, y = 0, w = 0, h = 0;
};

// A picture the avatar step refuses (unknown format, too large, undecodable).
class AvatarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "png", "jpeg", "webp" or "gif" by the leading bytes; "" for anything else.
std::string avatar_format(std::string_view bytes);

// Decodes `bytes` (PNG, JPEG, WebP or GIF), lays transparent areas on white,
// cuts the crop box when its width and height are above 0 (clipped to the
// picture), then the centred square, scales it to size x size with the
// Lanczos filter and answers the PNG. `size` is clamped to 1..512.
std::string make_avatar_png(std::string_view bytes, const AvatarCrop& crop, int size);

}  // namespace corvane::org
