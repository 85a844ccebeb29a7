#pragma once
// What the agents need to know of the remote-desktop stack: whether it runs,
// so the system message can tell the model which browser tools work there.
// The desktop subsystem (or a stand-in) installs the provider at start-up;
// without one there is no manager and no hint.

#include <functional>
#include <memory>

namespace corvane::agents {

class VNCManager {
 public:
  virtual ~VNCManager() = default;
  virtual bool is_running() const = 0;
};

using VNCManagerProvider = std::function<std::shared_ptr<VNCManager>()>;

void set_vnc_manager_provider(VNCManagerProvider provider);
// The process-wide manager, made on first use; null when nothing is installed.
std::shared_ptr<VNCManager> get_vnc_manager();

}  // namespace corvane::agents
