// Rotation, resizing and capture of the running remote desktop.
#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "desktop/vnc_manager.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

namespace {

// The depth stays text because it is only appended again when a new resolution string is built. It
// is "24" when the string names no depth.
struct ParsedResolution {
  int w = 0, h = 0;
  std::string depth = "24";
};

// Reads "WxH" or "WxHxD": "1280x720x16" gives 1280, 720 and "16", while "1280x720" keeps depth
// "24". Parts after the third are ignored, and the depth itself is not checked.
std::optional<ParsedResolution> ops_parse_resolution(const std::string& res) {
  auto parts = platform::text::split(res, "x");
  if (parts.size() < 2) return std::nullopt;
  ParsedResolution p;
  try {
    std::size_t used = 0;
    p.w = std::stoi(parts[0], &used);
    // stoi stops at the first character it cannot use, so "72a" would pass as 72. Comparing the
    // count of characters used with the length rejects it.
    if (used != parts[0].size()) return std::nullopt;
    p.h = std::stoi(parts[1], &used);
    if (used != parts[1].size()) return std::nullopt;
  } catch (...) {
    // stoi throws when a part has no leading number or does not fit an int; both count as
    // unparsable.
    return std::nullopt;
  }
  if (parts.size() >= 3) p.depth = parts[2];
  return p;
}

}  // namespace

// Tries to resize the running screen in place. The outcome is kept in xrandr_ok_, and while that
// holds false, calls return at once and callers take their fallback. A missing xrandr is not
// remembered, so it is looked up again next time.
bool VNCManager::change_framebuffer(int w, int h) {
  {
    std::lock_guard lk(field_mu_);
    if (xrandr_ok_ && !*xrandr_ok_) return false;
  }
  if (!host_.which("xrandr")) return false;
  auto r = run_tool({"xrandr", "--fb", std::to_string(w) + "x" + std::to_string(h)}, 5s);
  // The lock is taken again only to record the result. Holding it during the run would block users
  // of these fields for up to 5 seconds.
  std::lock_guard lk(field_mu_);
  if (!r.started || r.timed_out) {
    xrandr_ok_ = false;
    log_->debug("xrandr --fb exception: {}", r.timed_out ? std::string("timed out") : r.error);
    return false;
  }
  if (r.exit_code == 0) {
    xrandr_ok_ = true;
    return true;
  }
  xrandr_ok_ = false;
  log_->debug("xrandr --fb failed: {}", platform::text::truncate(platform::text::sanitize_utf8(r.err), 100));
  return false;
}

// Best effort after a live resize: the tools' results are ignored, and a missing tool just skips
// its part.
void VNCManager::nudge_window_manager() {
  if (host_.which("wmctrl")) {
    // The maximized state is removed before it is added, because adding it to a window that
    // already has it would change nothing.
    run_tool({"wmctrl", "-r", ":ACTIVE:", "-b", "remove,maximized_vert,maximized_horz"}, 3s);
    run_tool({"wmctrl", "-r", ":ACTIVE:", "-b", "add,maximized_vert,maximized_horz"}, 3s);
  }
  if (host_.which("xdotool")) {
    run_tool({"xdotool", "key", "super"}, 2s);
    host_.sleep(200ms);
    run_tool({"xdotool", "key", "Escape"}, 2s);
  }
}

// Works out the new size, then tries change_framebuffer. If that fails, it stores the size and
// restarts the stack on another thread, waiting a limited time for the answer.
Json VNCManager::rotate_display(const std::string& direction) {
  Json out = Json::object();
  auto fail = [&](const std::string& error, bool with_resolution) {
    out["success"] = false;
    out["error"] = error;
    out["rotation"] = rotation();
    if (with_resolution) out["resolution"] = resolution();
    return out;
  };
  // One rotation at a time: while another one restarts the stack, the
  // desktop is down for a moment, which is no reason to say it is not running.
  bool idle = false;
  if (!rotating_.compare_exchange_strong(idle, true)) return fail("A rotation is already in progress", true);
  // Given back when the last holder (this call, or the restart it started) is done.
  auto rotation_hold = std::shared_ptr<std::atomic<bool>>(&rotating_, [](std::atomic<bool>* flag) { *flag = false; });
  // From here on, each return drops rotation_hold, which clears rotating_ again.
  if (!is_running()) return fail("VNC not running", false);
  std::string current = resolution();
  auto p = ops_parse_resolution(current);
  if (!p) return fail("Cannot parse resolution: " + current, false);
  int W = p->w, H = p->h, nw, nh;
  std::string label;
  if (direction == "toggle") {
    // Example: 1280x720x24 becomes 720x1280x24 with the label "portrait". A square screen keeps
    // its size and is labelled "landscape", as W > H is false.
    nw = H;
    nh = W;
    label = W > H ? "portrait" : "landscape";
  } else if (direction == "landscape" || direction == "normal") {
    // The longer side becomes the width, so a screen that is already landscape keeps its size.
    nw = std::max(W, H);
    nh = std::min(W, H);
    label = direction;
  } else {
    // Any other direction, recognised or not, ends up here: the shorter side becomes the width and
    // the given word becomes the label.
    nw = std::min(W, H);
    nh = std::max(W, H);
    label = direction;
  }
  std::string next = std::to_string(nw) + "x" + std::to_string(nh) + "x" + p->depth;
  if (next == current) {
    out["success"] = true;
    out["rotation"] = label;
    out["resolution"] = current;
    return out;
  }
  if (change_framebuffer(nw, nh)) {
    {
      std::lock_guard lk(field_mu_);
      resolution_ = next;
      rotation_ = label;
    }
    nudge_window_manager();
    out["success"] = true;
    out["rotation"] = label;
    out["resolution"] = next;
    return out;
  }
  log_->info("xrandr --fb not supported, switching resolution to {} via VNC stack restart", next);
  {
    // The new size is stored before the restart thread begins, so it is already in place when
    // start() runs. It also stays in place if the restart fails.
    std::lock_guard lk(field_mu_);
    resolution_ = next;
    rotation_ = label;
  }
  // The restart runs on a thread of the manager's own and may outlive the wait.
  auto done = std::make_shared<std::promise<std::string>>();  // "" on success, else the error
  // The promise is shared because the thread may answer after this call has stopped waiting; it
  // must still exist then.
  auto fut = done->get_future();
  auto* self = this;
  // The promise and the hold are captured by value, since this call's locals may be gone while the
  // thread runs. The lambda is mutable so that it can reset its copy of the hold.
  restarts_.start([self, done, rotation_hold]() mutable {
    std::string error;
    try {
      self->stop();
      self->host_.sleep(1s);
      auto r = self->start();
      if (!r.success) {
        error = r.message.empty() ? "Restart failed" : r.message;
        self->log_->error("VNC restart after rotation failed: {}", error);
      }
    } catch (const std::exception& e) {
      // The exception becomes the answer's text, so the waiting caller hears of it instead of
      // running into the timeout.
      error = e.what();
      self->log_->warn("VNC restart rotation exception: {}", error);
    }
    rotation_hold.reset();  // before the answer: a rotation asked next is not refused
    done->set_value(error);
  });
  // Now only the thread's copy keeps rotating_ set. Even after a timed-out wait, a further
  // rotation is refused until the restart has ended.
  rotation_hold.reset();
  if (fut.wait_for(options_.rotation_restart_wait) == std::future_status::ready) {
    std::string error = fut.get();
    if (error.empty()) {
      out["success"] = true;
      out["rotation"] = label;
      out["resolution"] = next;
      return out;
    }
    return fail(error, true);
  }
  // Only the wait has ended here: the restart goes on and may still succeed.
  return fail("Restart timed out", true);
}

// Unlike rotate_display, this does not restart the stack. When the live change fails, it still
// reports success, with a note that the stored size applies later.
Json VNCManager::resize_display(int width, int height) {
  Json out = Json::object();
  if (!is_running()) {
    out["success"] = false;
    out["error"] = "VNC not running";
    out["resolution"] = resolution();
    return out;
  }
  // Example: a request for 100 x 5000 becomes 320 x 4096.
  width = std::clamp(width, 320, 4096);
  height = std::clamp(height, 240, 4096);
  std::string current = resolution();
  auto parts = platform::text::split(current, "x");
  // Only the third part is needed, so a current resolution with unreadable numbers does not
  // prevent setting a new one.
  std::string depth = parts.size() >= 3 ? parts[2] : "24";
  std::string next = std::to_string(width) + "x" + std::to_string(height) + "x" + depth;
  out["success"] = true;
  if (next == current) {
    out["resolution"] = current;
    return out;
  }
  bool live = change_framebuffer(width, height);
  {
    std::lock_guard lk(field_mu_);
    resolution_ = next;
  }
  out["resolution"] = next;
  if (live) {
    nudge_window_manager();
    log_->info("Resolution adjusted: {}", next);
  } else {
    log_->info("Resolution will take effect on next restart: {}", next);
    out["note"] = "Takes effect on next restart";
  }
  return out;
}

// Tries import, then xwd with the netpbm converters, then ffmpeg, and returns the path after the
// first that delivers a file. Nothing is thrown for a failing tool; the result is nullopt when
// none succeeds.
std::optional<fs::path> VNCManager::take_screenshot(std::optional<fs::path> output_path) {
  if (!is_running()) {
    log_->error("VNC not running, cannot take screenshot");
    return std::nullopt;
  }
  fs::path path;
  if (output_path) {
    path = *output_path;
  } else {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string tag;
    // Twelve random hex digits keep the default names of separate screenshots apart.
    for (int i = 0; i < 12; ++i) tag += hex[rd() % 16];
    path = host_.temp_dir() / ("vnc_screenshot_" + tag + ".png");
  }
  const std::string display = this->display();
  std::error_code ec;
  auto exists = [&](const fs::path& p) { return fs::exists(p, ec); };
  auto fails_to_run = [](const platform::ProcessResult& r) { return !r.started || r.timed_out; };
  auto run_error = [](const platform::ProcessResult& r) { return r.timed_out ? std::string("timed out") : r.error; };
  bool skip_rest = false;
  if (host_.which("import")) {
    auto r = run_tool({"import", "-window", "root", "-display", display, path.string()}, 15s);
    if (fails_to_run(r)) {
      log_->warn("Screenshot exception: {}", run_error(r));
      // Despite its name, the flag skips only the xwd route; ffmpeg is still tried. An import that
      // ran but exited with an error leaves it unset.
      skip_rest = true;
    } else if (r.exit_code == 0 && exists(path)) {
      log_->info("Screenshot succeeded (ImageMagick import): {}", path.string());
      return path;
    }
  }
  if (!skip_rest && host_.which("xwd") && host_.which("pnmtopng")) {
    fs::path xwd = path.string() + ".xwd", pnm = path.string() + ".pnm";
    auto r = run_tool({"xwd", "-root", "-display", display, "-out", xwd.string()}, 15s);
    if (fails_to_run(r)) {
      log_->warn("Screenshot exception: {}", run_error(r));
    } else {
      // Redirections through a shell with fixed, quoted file names of our own.
      auto quote = [](const fs::path& p) { return "'" + platform::text::replace_all(p.string(), "'", "'\\''") + "'"; };
      auto r2 = run_tool({"sh", "-c", "xwdtopnm " + quote(xwd) + " > " + quote(pnm)}, 15s);
      // When the first conversion could not run, its result is carried over and the second is not
      // attempted.
      auto r3 = fails_to_run(r2) ? r2 : run_tool({"sh", "-c", "pnmtopng " + quote(pnm) + " > " + quote(path)}, 15s);
      // The intermediate files are removed before the results are judged, so they go on success
      // and failure alike.
      fs::remove(xwd, ec);
      fs::remove(pnm, ec);
      // Exit codes are not consulted here. The shell creates the target file even when the
      // converter fails, so only a size above zero counts as success.
      if (fails_to_run(r2) || fails_to_run(r3)) {
        log_->warn("Screenshot exception: {}", run_error(fails_to_run(r2) ? r2 : r3));
      } else if (exists(path) && fs::file_size(path, ec) > 0) {
        log_->info("Screenshot succeeded (xwd): {}", path.string());
        return path;
      }
    }
  }
  if (host_.which("ffmpeg")) {
    auto p = ops_parse_resolution(resolution());
    std::string size = p ? std::to_string(p->w) + "x" + std::to_string(p->h) : "720x1280";
    // One frame is grabbed, and -y overwrites an existing file instead of asking.
    auto r = run_tool({"ffmpeg", "-f", "x11grab", "-video_size", size, "-i", display, "-vframes", "1", "-y",
                       path.string()},
                      15s);
    if (fails_to_run(r)) {
      log_->warn("ffmpeg screenshot exception: {}", run_error(r));
    } else if (r.exit_code == 0 && exists(path)) {
      log_->info("Screenshot succeeded (ffmpeg): {}", path.string());
      return path;
    }
  }
  log_->error("Screenshot failed: no available screenshot tool (need ImageMagick, netpbm or ffmpeg)");
  return std::nullopt;
}

}  // namespace corvane::desktop
