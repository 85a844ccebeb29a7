/*
 * Builds the browser objects of one program run, links them to each other and installs each one
 * process-wide. The registry and the profile manager point at each other, and the pool's default
 * host points at the profile manager and the launcher.
 */
#include "browser/browser_owner.hpp"

#include "desktop/display_manager.hpp"

namespace corvane::browser {

namespace {

// A host given in the options wins, and `display` is then unused. Otherwise the new host holds
// bare pointers to the profiles and launcher, which stay valid through the references in
// make_pool()'s deleter.
std::shared_ptr<StealthHost> pool_host_of(BrowserOwnerOptions& options, BrowserProfileManager& profiles,
                                          BrowserLauncher& launcher) {
  if (options.pool_host) return std::move(options.pool_host);
  DesktopStealthHost::Objects objects;
  objects.display = options.display;
  objects.profiles = &profiles;
  objects.launcher = &launcher;
  return std::make_shared<DesktopStealthHost>(std::move(objects));
}

// The pooled browsers work with the registry, the profiles and the launcher
// until their end: the pool keeps them alive.
std::shared_ptr<BrowserPool> make_pool(std::shared_ptr<StealthHost> host, StealthSettings settings,
                                       std::shared_ptr<SiteRegistry> sites,
                                       std::shared_ptr<BrowserProfileManager> profiles,
                                       std::shared_ptr<BrowserLauncher> launcher) {
  // The deleter's captured references outlast the `delete`, so the objects still exist while the
  // pool is destroyed, even if its last holder is not the owner.
  return std::shared_ptr<BrowserPool>(new BrowserPool(std::move(host), settings),
                                      [sites, profiles, launcher](BrowserPool* pool) { delete pool; });
}

}  // namespace

BrowserOwner::BrowserOwner(BrowserOwnerOptions options)
    : sites_(std::make_shared<SiteRegistry>()),
      profiles_(std::make_shared<BrowserProfileManager>(std::filesystem::path(), sites_.get())),
      engine_health_(std::make_shared<EngineHealthTracker>()),
      launcher_(std::make_shared<BrowserLauncher>()),
      pool_(make_pool(pool_host_of(options, *profiles_, *launcher_), options.pool_settings, sites_, profiles_,
                      launcher_)),
      sites_installed_(sites_),
      profiles_installed_(profiles_),
      engine_health_installed_(engine_health_),
      launcher_installed_(launcher_),
      pool_installed_(pool_) {
  // The registry initialises its sites' profiles in this owner's manager.
  sites_->set_profile_manager(profiles_.get());
}

// Members go in reverse order: the installations end first, then the pool reference, then the
// objects it uses.
BrowserOwner::~BrowserOwner() = default;

}  // namespace corvane::browser
