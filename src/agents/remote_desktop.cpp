/*
 * Keeps one process-wide manager, built by the provider on first request and shared by later
 * callers until a new provider resets it.
 */
#include "agents/remote_desktop.hpp"

#include <mutex>

namespace corvane::agents {

namespace {
std::mutex g_mutex;
VNCManagerProvider g_provider;
std::shared_ptr<VNCManager> g_manager;
}  // namespace

void set_vnc_manager_provider(VNCManagerProvider provider) {
  std::lock_guard lock(g_mutex);
  g_provider = std::move(provider);
  g_manager.reset();
}

std::shared_ptr<VNCManager> get_vnc_manager() {
  std::lock_guard lock(g_mutex);
  // The provider runs with the mutex held, so it must not call back into these functions. A null
  // result is asked for again next time.
  if (!g_manager && g_provider) g_manager = g_provider();
  return g_manager;
}

}  // namespace corvane::agents
