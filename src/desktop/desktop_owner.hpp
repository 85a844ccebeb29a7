#pragma once
// The remote desktop and the display provider of one program run, over the
// real machine. The program that needs a screen (the service's application,
// a companion command that drives a browser, the desktop's preparation)
// builds one and keeps it for as long as it needs them; meanwhile
// get_vnc_manager() and DisplayManager::get_instance() reach its objects.
// Its end stops the desktop programs and the standalone display it started
// (blocking: let it go off the event loop).

#include <memory>

#include "desktop/display_manager.hpp"
#include "desktop/vnc_manager.hpp"
#include "platform/process_view.hpp"

namespace corvane::desktop {

class DesktopOwner {
 public:
  DesktopOwner();
  ~DesktopOwner();
  DesktopOwner(const DesktopOwner&) = delete;
  DesktopOwner& operator=(const DesktopOwner&) = delete;

  const std::shared_ptr<VNCManager>& vnc() const { return vnc_; }
  const std::shared_ptr<DisplayManager>& display() const { return display_; }

 private:
  explicit DesktopOwner(const std::shared_ptr<SystemDesktopHost>& host);

  std::shared_ptr<VNCManager> vnc_;
  std::shared_ptr<DisplayManager> display_;
  platform::ProcessView<VNCManager>::Installation vnc_installed_;
  platform::ProcessView<DisplayManager>::Installation display_installed_;
};

}  // namespace corvane::desktop
