#pragma once
// What the agents need to know of the remote-desktop stack: whether it runs,
// so the system message can tell the model which browser tools work there.
// The application hands the main agent a provider of the desktop's manager;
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

}  // namespace corvane::agents
