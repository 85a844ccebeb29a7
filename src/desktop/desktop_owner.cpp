#include "desktop/desktop_owner.hpp"

#include "core/utils.hpp"
#include "core/version.hpp"
#include "platform/process.hpp"

namespace corvane::desktop {

namespace {

// Both managers ask the host for its paths until their last moment (the
// desktop manager's end removes its records): each keeps the host alive.
std::shared_ptr<VNCManager> make_vnc(const std::shared_ptr<SystemDesktopHost>& host) {
  VncOptions options = vnc_options_from_environment([&host](const std::string& name) { return host->getenv(name); });
  return std::shared_ptr<VNCManager>(new VNCManager(*host, std::move(options)), [host](VNCManager* vnc) { delete vnc; });
}

std::shared_ptr<DisplayManager> make_display(const std::shared_ptr<SystemDesktopHost>& host,
                                             std::shared_ptr<VNCManager> vnc) {
  DisplayManagerOptions options;
  options.vnc = [vnc = std::move(vnc)] { return vnc; };
  return std::shared_ptr<DisplayManager>(new DisplayManager(*host, std::move(options)),
                                         [host](DisplayManager* display) { delete display; });
}

// The program folder is the one the web server serves the client files
// from (a build folder's source checkout, where data/novnc lives), not the
// folder of the executable.
std::shared_ptr<SystemDesktopHost> make_host() {
  return std::make_shared<SystemDesktopHost>(platform::system_command_runner(),
                                             core::default_data_dir().parent_path() / "desktop",
                                             core::program_folder_for(core::program_dir()));
}

}  // namespace

DesktopOwner::DesktopOwner() : DesktopOwner(make_host()) {}

DesktopOwner::DesktopOwner(const std::shared_ptr<SystemDesktopHost>& host)
    : vnc_(make_vnc(host)),
      display_(make_display(host, vnc_)),
      vnc_installed_(vnc_),
      display_installed_(display_) {}

// The display manager goes first: it holds the desktop manager.
DesktopOwner::~DesktopOwner() = default;

}  // namespace corvane::desktop
