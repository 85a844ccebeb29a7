#include "desktop/x_display.hpp"

#include <csignal>
#include <system_error>

#include "platform/text.hpp"

namespace corvane::desktop {
namespace fs = std::filesystem;

fs::path x_lock_file(const DesktopHost& host, int number) {
  return host.path("/tmp/.X" + std::to_string(number) + "-lock");
}

fs::path x_socket_file(const DesktopHost& host, int number) {
  return host.path("/tmp/.X11-unix/X" + std::to_string(number));
}

bool x_display_taken(const DesktopHost& host, int number) {
  std::error_code ec;
  // A symbolic link counts too: exists() would follow it.
  return fs::symlink_status(x_lock_file(host, number), ec).type() != fs::file_type::not_found ||
         fs::symlink_status(x_socket_file(host, number), ec).type() != fs::file_type::not_found;
}

std::optional<int> x_lock_owner(const DesktopHost& host, int number) {
  // The X server writes its id as ten right-aligned digits and a line feed.
  std::string text = platform::text::strip(read_text_file(x_lock_file(host, number)));
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(text);
}

std::optional<int> x_display_number(std::string_view display) {
  std::string_view d = display;
  if (!d.empty() && d.front() == ':') d.remove_prefix(1);
  d = d.substr(0, d.find('.'));
  if (d.empty() || d.size() > 6 || d.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::stoi(std::string(d));
}

XServerStart start_own_x_server(DesktopHost& host, const XServerLaunch& launch) {
  XServerStart out;
  // A server that ends at once may have met a display held where the files
  // do not show it (another mount namespace); a few displays are tried.
  int failures = 0;
  for (int i = 0; i < launch.candidates && failures < launch.max_failures; ++i) {
    const int n = launch.preferred + i;
    if (x_display_taken(host, n)) {
      out.skipped.push_back(n);
      continue;
    }
    if (launch.prepare && !launch.prepare(n)) {
      out.error = "cannot prepare display :" + std::to_string(n);
      return out;
    }
    std::vector<std::string> argv = launch.argv(n);
    auto child = host.spawn(ChildSpec{argv, launch.env, true, false, nullptr});
    // Ready once the lock file names this child and the socket is there.
    std::chrono::milliseconds waited{0};
    bool lost_race = false;
    while (true) {
      if (auto code = child->poll()) {
        auto owner = x_lock_owner(host, n);
        // Another server took the display between the look and the start.
        lost_race = owner && *owner != child->pid();
        if (!lost_race) {
          ++failures;
          out.error = "exited with code " + std::to_string(*code) + " on :" + std::to_string(n) + ": " +
                      platform::text::truncate(platform::text::sanitize_utf8(child->error_output()), 500);
        }
        break;
      }
      std::error_code ec;
      if (x_lock_owner(host, n) == child->pid() && fs::exists(x_socket_file(host, n), ec)) {
        out.child = child;
        out.argv = std::move(argv);
        out.number = n;
        return out;
      }
      if (launch.cancelled && launch.cancelled()) {
        child->signal(SIGKILL);
        child->wait_for(std::chrono::seconds(5));
        out.error = "cancelled";
        out.number = n;
        return out;
      }
      if (waited >= launch.ready_limit) {
        child->signal(SIGKILL);
        child->wait_for(std::chrono::seconds(5));
        out.error = "did not open display :" + std::to_string(n) + " within " +
                    std::to_string(launch.ready_limit.count() / 1000) + " s";
        out.number = n;
        return out;
      }
      host.sleep(launch.poll_every);
      waited += launch.poll_every;
    }
    if (lost_race) out.skipped.push_back(n);
  }
  if (out.error.empty())
    out.error = "no free display from :" + std::to_string(launch.preferred) + " to :" +
                std::to_string(launch.preferred + launch.candidates - 1);
  return out;
}

}  // namespace corvane::desktop
