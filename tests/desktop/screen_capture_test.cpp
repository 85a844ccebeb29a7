#include <gtest/gtest.h>

#include "desktop/screen_capture.hpp"

namespace corvane::desktop {
namespace {

// `xrandr --listmonitors`: the primary monitor ("+*") becomes monitor 1 even
// when listed later; area 0 spans all of them (negative offsets included).
TEST(ScreenCaptureTest, XrandrMonitorsPrimaryFirstAndTheirSpanAsAreaZero) {
  const std::string out =
      "Monitors: 2\n"
      " 0: +DP-1 1920/510x1080/290+0+0  DP-1\n"
      " 1: +*HDMI-1 1280/338x1024/270+-1280+100  HDMI-1\n"
      "garbage line\n";
  auto areas = parse_xrandr_monitors(out);
  ASSERT_EQ(areas.size(), 3u);
  auto as_tuple = [](const ScreenArea& a) { return std::tuple(a.left, a.top, a.width, a.height); };
  EXPECT_EQ(as_tuple(areas[0]), std::tuple(-1280L, 0L, 3200L, 1124L));
  EXPECT_EQ(as_tuple(areas[1]), std::tuple(-1280L, 100L, 1280L, 1024L));
  EXPECT_EQ(as_tuple(areas[2]), std::tuple(0L, 0L, 1920L, 1080L));
  EXPECT_TRUE(parse_xrandr_monitors("Monitors: 0\n").empty());
}

}  // namespace
}  // namespace corvane::desktop
