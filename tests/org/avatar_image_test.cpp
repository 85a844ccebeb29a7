/*
 * Feeds encoded pictures made in memory to the avatar maker and decodes the PNG it returns, so
 * that size, band count and sample colours can be checked. The cases go from transparency and size
 * limits through crop boxes and input formats to input that has to be refused with an AvatarError.
 */
#include "org/avatar_image.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <string>
#include <vector>

#include "avatar_test_support.hpp"

namespace corvane::test {
namespace {

TEST(AvatarImage, TransparentPictureBecomesWhiteCornersSquare) {
  const std::string png = avatar_test_png(300, 200, true);
  auto out = decode_avatar_test_png(org::make_avatar_png(png, {}, 128));
  EXPECT_EQ(out.width, 128);
  EXPECT_EQ(out.height, 128);
  EXPECT_EQ(out.bands, 3);
  // Three bands leave no room for alpha, so the transparent ground around the disc has to come out
  // as a real colour.
  EXPECT_EQ(out.pixel(0, 0), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(out.pixel(127, 127), (std::array<int, 3>{255, 255, 255}));
  auto centre = out.pixel(64, 64);
  EXPECT_GT(centre[0], 200);
  EXPECT_LT(centre[1], 60);

  // Sizes out of range are clamped, not refused: 1024 gives 512 and 0 gives 1.
  auto big = decode_avatar_test_png(org::make_avatar_png(png, {}, 1024));
  EXPECT_EQ(big.width, 512);
  EXPECT_EQ(big.height, 512);
  auto tiny = decode_avatar_test_png(org::make_avatar_png(png, {}, 0));
  EXPECT_EQ(tiny.width, 1);
}

TEST(AvatarImage, CropBoxIsClippedToThePicture) {
  const std::string png = avatar_test_png(300, 200, false);
  // The left 100x100 is blue in the test picture.
  auto left = decode_avatar_test_png(org::make_avatar_png(png, {0, 0, 100, 100}, 32));
  EXPECT_GT(left.pixel(16, 16)[2], 200);
  auto outside = decode_avatar_test_png(org::make_avatar_png(png, {1000, 1000, 50, 50}, 32));
  EXPECT_EQ(outside.width, 32);
  // Only 50 x 50 of this box overlaps the 300 x 200 picture, from (250, 150) to its corner.
  auto partly = decode_avatar_test_png(org::make_avatar_png(png, {250, 150, 500, 500}, 16));
  EXPECT_EQ(partly.width, 16);
}

TEST(AvatarImage, ReadsJpegWebpAndGif) {
  avatar_test_vips_init();
  const std::string png = avatar_test_png(90, 60, false);
  VipsImage* img = vips_image_new_from_buffer(png.data(), png.size(), "", nullptr);
  ASSERT_NE(img, nullptr);
  for (const char* suffix : {".jpg", ".webp", ".gif"}) {
    void* buf = nullptr;
    size_t len = 0;
    if (vips_image_write_to_buffer(img, suffix, &buf, &len, nullptr) != 0) {
      vips_error_clear();
      ADD_FAILURE() << "the image library cannot write " << suffix;
      continue;
    }
    // Copied before the buffer, which libvips allocated, is given back with g_free.
    std::string bytes(static_cast<const char*>(buf), len);
    g_free(buf);
    auto out = decode_avatar_test_png(org::make_avatar_png(bytes, {}, 40));
    EXPECT_EQ(out.width, 40) << suffix;
    EXPECT_EQ(out.bands, 3) << suffix;
  }
  g_object_unref(img);
}

TEST(AvatarImage, RefusesOtherFormatsAndHugePictures) {
  EXPECT_EQ(org::avatar_format("GIF89a..."), "gif");
  // The length is passed because the literal holds NUL bytes, where a C string would end.
  EXPECT_EQ(org::avatar_format(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "webp");
  EXPECT_EQ(org::avatar_format("<svg xmlns=...>"), "");
  EXPECT_THROW(org::make_avatar_png("<svg></svg>", {}, 128), org::AvatarError);
  // The signature is right here, so the refusal has to come from what follows it.
  EXPECT_THROW(org::make_avatar_png("\x89PNG\r\n\x1a\ngarbage", {}, 128), org::AvatarError);
  // 8000 x 6000 = 48 megapixels: refused from the header alone.
  try {
    org::make_avatar_png(avatar_test_png_header(8000, 6000), {}, 128);
    ADD_FAILURE() << "a 48 megapixel picture was accepted";
  } catch (const org::AvatarError& e) {
    EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace corvane::test
