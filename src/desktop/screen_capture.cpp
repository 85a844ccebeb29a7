/*
 * Finds the monitors and grabs screen pixels by running xrandr and import, and passes pixel data
 * to the imaging module for writing as PNG. An area from monitors can go straight to grab_rgb, and
 * the bytes it returns fit write_rgb_png with the same width and height. Both programs run through
 * one CommandRunner with the same environment and time limit. Failures are thrown as
 * std::runtime_error with a readable reason.
 */
#include "desktop/screen_capture.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/media_module.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {

namespace {

// Applies to each program run separately, so a display that does not answer cannot hold the caller
// for good.
constexpr std::chrono::seconds kCaptureLimit{15};

}  // namespace

std::vector<ScreenArea> parse_xrandr_monitors(const std::string& output) {
  // " 0: +*screen 1280/338x1024/270+0+0  screen"
  static const platform::Regex line_rx(R"(^\s*[0-9]+:\s+\S+\s+([0-9]+)/[0-9]+x([0-9]+)/[0-9]+\+(-?[0-9]+)\+(-?[0-9]+))");
  std::vector<ScreenArea> found;
  bool primary_seen = false;
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto m = line_rx.search(line)) {
      // Groups 1 and 2 are the size and 3 and 4 the position, hence the swapped order. The sample
      // line above gives left 0, top 0, width 1280, height 1024; the millimetres after the slashes
      // are dropped.
      ScreenArea a{std::stol(m->str(3)), std::stol(m->str(4)), std::stol(m->str(1)), std::stol(m->str(2))};
      // The primary monitor ("+*") comes first, as monitor 1.
      bool primary = line.find("+*") != std::string::npos;
      // Only the first line marked primary moves to the front; the others keep the order xrandr
      // printed.
      if (primary && !primary_seen) {
        found.insert(found.begin(), a);
        primary_seen = true;
      } else {
        found.push_back(a);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The box below starts from found[0], so an empty list has to leave here.
  if (found.empty()) return found;
  long l = found[0].left, t = found[0].top, r = l + found[0].width, b = t + found[0].height;
  for (const auto& a : found) {
    l = std::min(l, a.left);
    t = std::min(t, a.top);
    r = std::max(r, a.left + a.width);
    b = std::max(b, a.top + a.height);
  }
  // Inserted last, which moves the primary monitor to index 1. Monitors of 1920x1080 at 0,0 and
  // 1280x1024 at 1920,0 give a box of 3200x1080 at 0,0.
  found.insert(found.begin(), ScreenArea{l, t, r - l, b - t});
  return found;
}

void write_rgb_png(const std::string& path, const std::string& rgb, long width, long height) {
  // The buffer must hold exactly three bytes per pixel, so a 2x1 image needs 6. The cast makes the
  // product be computed in size_t.
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3)
    throw std::runtime_error("image data does not match its size");
  // The PNG encoder lives in the imaging module.
  using WriteRgbPngFn = bool(const std::string& path, const std::string& rgb, long width, long height,
                             std::string& error);
  std::string error;
  // The function is looked up by name, so WriteRgbPngFn has to match its real signature. It
  // reports failure by returning false with the reason in error.
  if (!platform::media_function<WriteRgbPngFn>("corvane_media_write_rgb_png")(path, rgb, width, height, error))
    throw std::runtime_error(error);
}

X11ScreenCapture::X11ScreenCapture(platform::CommandRunner* runner, std::map<std::string, std::string> env)
    : runner_(runner), env_(std::move(env)) {}

platform::CommandRunner& X11ScreenCapture::runner() {
  // A given runner is borrowed, not owned, and must outlive this object; null selects the system's
  // runner.
  return runner_ ? *runner_ : platform::system_command_runner();
}

bool X11ScreenCapture::available() {
  if (runner_) return true;  // a scripted runner answers for the programs
  return platform::find_executable("import") && platform::find_executable("xrandr");
}

std::vector<ScreenArea> X11ScreenCapture::monitors() {
  platform::ProcessOptions p;
  p.argv = {"xrandr", "--listmonitors"};
  p.inherit_env = true;
  p.env = env_;
  p.timeout = kCaptureLimit;
  auto r = runner().run_sync(p);
  // The runner's own error text is preferred; when it is empty, what the program wrote to stderr
  // is used.
  if (!r.ok())
    throw std::runtime_error("cannot read the monitors: " +
                             platform::text::strip(r.error.empty() ? r.err : r.error));
  auto found = parse_xrandr_monitors(r.out);
  if (found.empty()) throw std::runtime_error("the display reports no monitors");
  return found;
}

std::string X11ScreenCapture::grab_rgb(const ScreenArea& a) {
  if (a.width <= 0 || a.height <= 0) throw std::runtime_error("the area is empty");
  platform::ProcessOptions p;
  // "+repage" drops the offset that cropping leaves behind, and depth 8 with "rgb:-" writes bare
  // bytes to stdout, one per channel and without a header.
  p.argv = {"import", "-silent", "-window", "root", "-crop",
            std::to_string(a.width) + "x" + std::to_string(a.height) + "+" + std::to_string(a.left) + "+" +
                std::to_string(a.top),
            "+repage", "-depth", "8", "rgb:-"};
  p.inherit_env = true;
  p.env = env_;
  p.timeout = kCaptureLimit;
  std::size_t expected = static_cast<std::size_t>(a.width) * a.height * 3;
  // One byte more than expected, so that output that is too long cannot be cut to the right size
  // and pass the check below. A 100x50 area expects 15000 bytes and gets a cap of 15001.
  p.output_cap = expected + 1;
  auto r = runner().run_sync(p);
  if (!r.ok())
    throw std::runtime_error("the screen grab failed: " + platform::text::strip(r.error.empty() ? r.err : r.error));
  // An area that reaches past the screen is cropped to the part inside it and so comes back short.
  if (r.out.size() != expected)
    throw std::runtime_error("the area " + std::to_string(a.width) + "x" + std::to_string(a.height) + "+" +
                             std::to_string(a.left) + "+" + std::to_string(a.top) + " lies outside the screen");
  // The move is needed because a member of a local variable is not moved by a plain return.
  return std::move(r.out);
}

}  // namespace corvane::desktop
