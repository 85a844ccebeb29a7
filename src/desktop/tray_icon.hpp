// The desktop tray icon: its picture (a 64 x 64 RGBA robot head drawn in one
// colour by a small rasteriser of our own, filled rounded rectangles and
// ellipses, cached per colour and written as PNG for viewing), its menu
// entries, and the interface of a live icon, which the media module's D-Bus
// code implements.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// "#rgb", "#rrggbb" (any case), "white", "black"; nullopt otherwise.
std::optional<Rgba> parse_color(std::string_view text);
// Each channel c becomes the whole part of c + (255 - c) * factor, at most 255,
// written "#rrggbb" in lower case. Throws std::invalid_argument for a colour
// parse_color does not read.
std::string lighten_color(std::string_view color, double factor);

class IconImage {
 public:
  IconImage(int width, int height);  // fully transparent
  int width() const { return w_; }
  int height() const { return h_; }
  Rgba at(int x, int y) const;
  void set(int x, int y, Rgba c);  // ignores pixels outside the image
  const std::vector<std::uint8_t>& rgba() const { return px_; }

  // Boxes are left, top, right, bottom with both corners inclusive. A pixel is
  // filled when its centre lies inside the shape, the shape covering the
  // pixels' whole area: a box (x0..x1) spans [x0, x1 + 1) in continuous terms.
  void fill_rounded_rect(int x0, int y0, int x1, int y1, int radius, Rgba c);
  void fill_ellipse(int x0, int y0, int x1, int y1, Rgba c);

 private:
  int w_, h_;
  std::vector<std::uint8_t> px_;
};

inline constexpr const char* kDefaultIconColor = "#4A90D9";
inline constexpr int kIconSize = 64;

// The robot head: head, antenna, lighter face, two eyes, mouth, ears.
IconImage draw_tray_icon(std::string_view color = kDefaultIconColor);

// Images per colour, drawn once for the life of the cache. Thread-safe.
class IconCache {
 public:
  std::shared_ptr<const IconImage> get(const std::string& color = kDefaultIconColor);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const IconImage>> images_;
};

// An 8-bit RGBA PNG (no interlace, filter 0 on every row).
std::string encode_png(const IconImage& image);

// One menu entry. Texts, check marks and visibility are functions because
// they are evaluated each time the menu is shown or rebuilt.
struct TrayMenuItem {
  bool separator = false;
  std::function<std::string()> text;
  std::function<void()> action;      // null: disabled entry
  std::function<bool()> checked;     // null: no check mark
  std::function<bool()> visible;     // null: always shown
  bool is_default = false;           // activating the icon runs it

  std::string label() const { return text ? text() : std::string(); }
  bool shown() const { return !visible || visible(); }
  bool enabled() const { return static_cast<bool>(action); }
};

// A live tray icon of the desktop.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // The icon's event loop; blocks until stop(). Run on the tray thread.
  virtual void run() = 0;
  // Ends run(); safe from any thread and more than once.
  virtual void stop() = 0;
  virtual void notify(const std::string& title, const std::string& message) = 0;
  // Takes a new menu and redisplays it.
  virtual void update_menu(std::vector<TrayMenuItem> menu) = 0;
};

// The media module's "corvane_media_tray_icon": a tray icon on the session bus
// at `address`, or false and why in `failure`. `warn` receives what goes
// wrong later (a failed menu action).
using TrayIconFactory = bool(const std::string& address, const std::string& name, const IconImage& image,
                             const std::string& title, std::vector<TrayMenuItem>& menu,
                             const std::function<void(const std::string&)>& warn, TrayIcon*& out,
                             std::string& failure);

}  // namespace corvane::desktop
