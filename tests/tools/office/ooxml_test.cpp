/*
 * Checks the layer beneath the office skills with small values built in memory: XML text escaping,
 * cell references, picture headers and the zip package. The tests are independent of each other,
 * and only the package test touches the disk, in its own temporary directory.
 */
#include <gtest/gtest.h>

#include "platform/ooxml/image.hpp"
#include "platform/ooxml/package.hpp"
#include "platform/ooxml/xlsx.hpp"
#include "support/temp_home.hpp"

namespace corvane::platform::ooxml {
namespace {

TEST(OoxmlText, EscapesMarkupAndDropsWhatXmlCannotHold) {
  EXPECT_EQ(xml_text("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&apos;");
  // The length 7 takes in the literal's closing NUL, so both \x01 and NUL must vanish while tab
  // and newline stay.
  EXPECT_EQ(xml_text(std::string("x\x01y\tz\n", 7)), "xy\tz\n");
  EXPECT_EQ(xml_text("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(xml_text("中文"), "中文");
}

TEST(OoxmlCells, ReferencesAndColumnLetters) {
  // Pairs are column, then row. XFD is 24*676 + 6*26 + 4 = 16384, the last column.
  const std::pair<const char*, std::pair<std::int64_t, std::int64_t>> good[] = {
      {"A1", {1, 1}}, {"$B$7", {2, 7}}, {"z26", {26, 26}}, {"AA100", {27, 100}}, {"XFD1048576", {16384, 1048576}}};
  for (auto& [ref, want] : good) EXPECT_EQ(parse_cell_reference(ref), want) << ref;
  // Rows start at 1, and XFE1 and A1048577 lie one past the last column and row.
  for (const char* bad : {"", "A", "1", "1A", "A0", "XFE1", "A1048577", "A1:B2", "AAAA1", "A 1"})
    EXPECT_THROW(parse_cell_reference(bad), OoxmlError) << bad;
  EXPECT_EQ(column_letter(1), "A");
  EXPECT_EQ(column_letter(26), "Z");
  EXPECT_EQ(column_letter(27), "AA");
  EXPECT_EQ(column_letter(16384), "XFD");
}

TEST(OoxmlImages, KindAndSizeFromTheHeader) {
  // GIF sizes are little-endian: 0a 00 is 10.
  std::string gif = std::string("GIF89a") + std::string("\x0a\x00\x05\x00", 4);
  EXPECT_EQ(probe_image(gif).width, 10);
  EXPECT_EQ(probe_image(gif).height, 5);
  // JPEG: SOI, an APP0 segment, then SOF0 with height 3 and width 4.
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x0B\x08\x00\x03\x00\x04\x01\x01\x11\x00", 21);
  auto j = probe_image(jpeg);
  EXPECT_EQ(j.extension, "jpeg");
  EXPECT_EQ(j.width, 4);
  EXPECT_EQ(j.height, 3);
  EXPECT_THROW(probe_image("plain text"), OoxmlError);
  // Start and end markers alone carry no frame header, hence no size.
  EXPECT_THROW(probe_image(std::string("\xFF\xD8\xFF\xD9", 4)), OoxmlError);
}

TEST(OoxmlPackage, RoundTripKeepsPartsAndOrder) {
  corvane::test::TempDir dir;
  Package pkg;
  pkg.put("[Content_Types].xml", "<Types/>");
  pkg.put("a/b.xml", std::string("bin\0ary", 7));
  // Putting an existing name replaces its data in place, so four puts leave three parts.
  pkg.put("a/b.xml", "replaced");
  pkg.put("c.bin", std::string(100000, 'z'));
  pkg.save(dir / "p.zip");
  auto back = Package::open(dir / "p.zip");
  ASSERT_EQ(back.parts().size(), 3u);
  EXPECT_EQ(back.parts()[0].first, "[Content_Types].xml");
  EXPECT_EQ(back.get("a/b.xml"), "replaced");
  EXPECT_EQ(back.get("c.bin"), std::string(100000, 'z'));
  back.remove("c.bin");
  EXPECT_FALSE(back.has("c.bin"));
  EXPECT_THROW(back.get("c.bin"), OoxmlError);
  EXPECT_THROW(Package::open(dir / "missing.zip"), OoxmlError);
}

}  // namespace
}  // namespace corvane::platform::ooxml
