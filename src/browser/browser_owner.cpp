#include "browser/browser_owner.hpp"

#include "desktop/display_manager.hpp"

namespace corvane::browser {

namespace {

StealthHost pool_host_of(BrowserOwnerOptions& options, BrowserProfileManager& profiles, BrowserLauncher& launcher) {
  StealthHost host = std::move(options.pool_host);
  if (!host.profiles) host.profiles = &profiles;
  if (!host.launcher) host.launcher = &launcher;
  if (auto display = options.display) {
    if (!host.has_display) host.has_display = [display] { return display->has_display(); };
    if (!host.ensure_display) host.ensure_display = [display] { return display->ensure_display(); };
    if (!host.stop_xvfb) host.stop_xvfb = [display] { display->stop_xvfb(); };
    if (!host.kill_stale_chrome)
      host.kill_stale_chrome = [display](const std::string& folder) { display->kill_stale_chrome(folder); };
    if (!host.detect_browser)
      host.detect_browser = [display]() -> std::optional<std::string> {
        auto found = display->detect_browser();
        if (!found) return std::nullopt;
        return found->string();
      };
  }
  return host;
}

// The pooled browsers work with the registry, the profiles and the launcher
// until their end: the pool keeps them alive.
std::shared_ptr<BrowserPool> make_pool(StealthHost host, std::shared_ptr<SiteRegistry> sites,
                                       std::shared_ptr<BrowserProfileManager> profiles,
                                       std::shared_ptr<BrowserLauncher> launcher) {
  return std::shared_ptr<BrowserPool>(new BrowserPool(std::move(host)),
                                      [sites, profiles, launcher](BrowserPool* pool) { delete pool; });
}

}  // namespace

BrowserOwner::BrowserOwner(BrowserOwnerOptions options)
    : sites_(std::make_shared<SiteRegistry>()),
      profiles_(std::make_shared<BrowserProfileManager>(std::filesystem::path(), sites_.get())),
      engine_health_(std::make_shared<EngineHealthTracker>()),
      launcher_(std::make_shared<BrowserLauncher>()),
      pool_(make_pool(pool_host_of(options, *profiles_, *launcher_), sites_, profiles_, launcher_)),
      sites_installed_(sites_),
      profiles_installed_(profiles_),
      engine_health_installed_(engine_health_),
      launcher_installed_(launcher_),
      pool_installed_(pool_) {
  // The registry initialises its sites' profiles in this owner's manager.
  sites_->set_profile_manager(profiles_.get());
}

BrowserOwner::~BrowserOwner() = default;

}  // namespace corvane::browser
