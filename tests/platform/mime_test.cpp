/*
 * Checks the mapping from file name to extension and MIME type, and the separate mapping from type
 * back to a usual extension. Both are driven by tables of cases, including names and types that
 * have no match.
 */
#include "platform/mime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::platform::mime {
namespace {

// Extensions come back in lower case with their dot, and .tar.gz counts as one. Only the last path
// component matters, so folder.png/notes has none, and neither does .bashrc, whose only dot is its
// first character.
TEST(Mime, TypeByExtension) {
  const struct {
    std::string name, extension, type;
  } cases[] = {
      {"report.pdf", ".pdf", "application/pdf"},
      {"A.PDF", ".pdf", "application/pdf"},
      {"/srv/files.d/photo.JPEG", ".jpeg", "image/jpeg"},
      {"x.tar.gz", ".tar.gz", "application/gzip"},
      {"X.TAR.GZ", ".tar.gz", "application/gzip"},
      {"dump.gz", ".gz", "application/gzip"},
      {"app.js", ".js", "text/javascript"},
      {"voice.wav", ".wav", "audio/wav"},
      {"clip.webm", ".webm", "video/webm"},
      {"slides.pptx", ".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"doc.rtf", ".rtf", "application/octet-stream"},
      {"README", "", "application/octet-stream"},
      {".bashrc", "", "application/octet-stream"},
      {"name.", ".", "application/octet-stream"},
      {"folder.png/notes", "", "application/octet-stream"},
      {"", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extension_of(c.name), c.extension) << c.name;
    EXPECT_EQ(type_for(c.name), c.type) << c.name;
    // known_type gives no value exactly where type_for falls back to the unknown type.
    EXPECT_EQ(known_type(c.name).has_value(), c.type != kUnknownType) << c.name;
  }
  EXPECT_EQ(type_for("audio.xyz", "audio/wav"), "audio/wav");
}

// The way back is not a full inverse: .jpeg maps to image/jpeg, which returns .jpg. Types must
// match exactly, so upper case or an added parameter gives an empty string.
TEST(Mime, UsualExtensionOfAType) {
  const struct {
    std::string type, extension;
  } cases[] = {
      {"image/jpeg", ".jpg"},        {"text/html", ".html"},      {"application/json", ".json"},
      {"text/javascript", ".js"},    {"application/gzip", ".gz"}, {"audio/ogg", ".ogg"},
      {"application/pdf", ".pdf"},   {"IMAGE/PNG", ""},           {"image/png; charset=x", ""},
      {"application/x-unknown", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_for(c.type), c.extension) << c.type;
}

}  // namespace
}  // namespace corvane::platform::mime
