#pragma once
// Kind and pixel size of a picture, read from its header bytes, so writers can
// embed it with the right content type and keep its proportions.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::platform::ooxml {

struct ImageInfo {
  std::string extension;     // "png", "jpeg", "gif", "bmp"
  std::string content_type;  // "image/png", ...
  std::int64_t width = 0;    // pixels
  std::int64_t height = 0;
};

// Throws OoxmlError for data that is no PNG, JPEG, GIF or BMP picture, or
// whose size cannot be read.
ImageInfo probe_image(std::string_view bytes);

}  // namespace corvane::platform::ooxml
