#pragma once
// The browser side of one program run: the site registry, the browser
// profiles, the search engines' health record, the launcher of the visible
// browsers and the pool of controlled browsers. The program that works with
// them (the service's application, a companion command) builds one and keeps
// it while it needs them; meanwhile get_site_registry(),
// get_browser_profile_manager(), EngineHealthTracker::get_instance(),
// system_browser_launcher() and get_browser_pool() reach its objects.

#include <memory>

#include "browser/login_browser.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "browser/search/engine_health.hpp"
#include "browser/sites/site_registry.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "platform/process_view.hpp"

namespace corvane::desktop {
class DisplayManager;
}

namespace corvane::browser {

struct BrowserOwnerOptions {
  // The host every pooled browser is made with; null: the real one, over
  // `display`, with this owner's profile manager and launcher.
  std::shared_ptr<StealthHost> pool_host;
  // How every pooled browser paces its start and what it starts without a display.
  StealthSettings pool_settings;
  // The display provider of the pooled browsers; null: the one installed in
  // the process when a browser asks.
  std::shared_ptr<desktop::DisplayManager> display;
};

class BrowserOwner {
 public:
  explicit BrowserOwner(BrowserOwnerOptions options = BrowserOwnerOptions());
  ~BrowserOwner();
  BrowserOwner(const BrowserOwner&) = delete;
  BrowserOwner& operator=(const BrowserOwner&) = delete;

  SiteRegistry& sites() const { return *sites_; }
  BrowserProfileManager& profiles() const { return *profiles_; }
  EngineHealthTracker& engine_health() const { return *engine_health_; }
  BrowserLauncher& launcher() const { return *launcher_; }
  BrowserPool& pool() const { return *pool_; }

 private:
  std::shared_ptr<SiteRegistry> sites_;
  std::shared_ptr<BrowserProfileManager> profiles_;
  std::shared_ptr<EngineHealthTracker> engine_health_;
  std::shared_ptr<BrowserLauncher> launcher_;
  std::shared_ptr<BrowserPool> pool_;  // its browsers use the objects above: it goes first
  platform::ProcessView<SiteRegistry>::Installation sites_installed_;
  platform::ProcessView<BrowserProfileManager>::Installation profiles_installed_;
  platform::ProcessView<EngineHealthTracker>::Installation engine_health_installed_;
  platform::ProcessView<BrowserLauncher>::Installation launcher_installed_;
  platform::ProcessView<BrowserPool>::Installation pool_installed_;
};

// The browser objects the browser, profile, site and search tools work with.
// A program that makes those tools by name (the service's application, a
// companion command) fills it once from its owner and hands it to its factory;
// a tool of these kinds is never made without it.
struct BrowserSkillContext {
  BrowserPool* pool = nullptr;
  BrowserProfileManager* profiles = nullptr;
  SiteRegistry* sites = nullptr;
  EngineHealthTracker* engine_health = nullptr;

  static BrowserSkillContext of(const BrowserOwner& owner) {
    return BrowserSkillContext{&owner.pool(), &owner.profiles(), &owner.sites(), &owner.engine_health()};
  }
  bool complete() const { return pool && profiles && sites && engine_health; }
};

}  // namespace corvane::browser
