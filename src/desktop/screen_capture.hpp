#pragma once
// The screen as the screenshot tool sees it: the monitors (index 0 the whole
// virtual screen, 1 the primary, 2 and up the others) and a grab of an area
// as RGB bytes. The X11 form reads the monitors with xrandr and grabs with
// ImageMagick's import; PNG files are written with libvips.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane::platform {
class CommandRunner;
}

namespace corvane::desktop {

struct ScreenArea {
  long left = 0, top = 0, width = 0, height = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Whether the programs the capture needs are installed.
  virtual bool available() = 0;
  // Throw on failure.
  virtual std::vector<ScreenArea> monitors() = 0;
  virtual std::string grab_rgb(const ScreenArea& area) = 0;  // width * height * 3 bytes
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  // `env` is laid over this process's environment (DISPLAY, XAUTHORITY).
  explicit X11ScreenCapture(platform::CommandRunner* runner = nullptr, std::map<std::string, std::string> env = {});
  bool available() override;
  std::vector<ScreenArea> monitors() override;
  std::string grab_rgb(const ScreenArea& area) override;

 private:
  platform::CommandRunner& runner();
  platform::CommandRunner* runner_;
  std::map<std::string, std::string> env_;
};

// Monitors of `xrandr --listmonitors` output, with the bounding box of all of
// them first.
std::vector<ScreenArea> parse_xrandr_monitors(const std::string& output);
// Writes 8-bit RGB data as a PNG file; throws on failure.
void write_rgb_png(const std::string& path, const std::string& rgb, long width, long height);

}  // namespace corvane::desktop
