// The browser objects of a program run: the accessors reach the newest living
// owner's, and none once every owner has gone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser_owner.hpp"
#include "browser/profiles/profile_skills.hpp"
#include "browser/sites/site_skills.hpp"
#include "browser/stealth/stealth_skills.hpp"
#include "support/temp_home.hpp"

namespace corvane::browser {
namespace {

class BrowserOwnerTest : public corvane::test::TempHomeTest {};

TEST_F(BrowserOwnerTest, TheAccessorsReachTheNewestLivingOwnersObjects) {
  const std::vector<std::pair<std::string, std::function<const void*()>>> accessors{
      {"site registry", [] { return static_cast<const void*>(get_site_registry().get()); }},
      {"browser profile manager", [] { return static_cast<const void*>(&get_browser_profile_manager()); }},
      {"search engine health tracker", [] { return static_cast<const void*>(&EngineHealthTracker::get_instance()); }},
      {"browser launcher", [] { return static_cast<const void*>(&system_browser_launcher()); }},
      {"browser pool", [] { return static_cast<const void*>(get_browser_pool().get()); }},
  };
  auto reached = [&] {
    std::vector<const void*> out;
    for (const auto& [name, reach] : accessors) out.push_back(reach());
    return out;
  };
  auto objects_of = [](const BrowserOwner& o) {
    return std::vector<const void*>{&o.sites(), &o.profiles(), &o.engine_health(), &o.launcher(), &o.pool()};
  };
  {
    BrowserOwner program;
    EXPECT_EQ(reached(), objects_of(program));
    {
      BrowserOwner inner;  // e.g. a test's own over the program's
      EXPECT_EQ(reached(), objects_of(inner));
    }
    EXPECT_EQ(reached(), objects_of(program));
  }
  for (const auto& [name, reach] : accessors) {
    try {
      reach();
      ADD_FAILURE() << name << " reached with no owner";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), "no " + name + " is installed in this process");
    }
  }
}

// What a caller holds stays usable when its owner stops meanwhile (a
// coroutine keeps the pointer across its awaits); the accessors then find none.
TEST_F(BrowserOwnerTest, AHeldRegistryAndPoolOutliveTheirOwner) {
  std::shared_ptr<SiteRegistry> sites;
  std::shared_ptr<BrowserPool> pool;
  std::vector<std::string> names;
  {
    BrowserOwner program;
    sites = get_site_registry();
    pool = get_browser_pool();
    names = sites->get_all_site_names();
  }
  EXPECT_THROW(get_site_registry(), std::logic_error);
  EXPECT_THROW(get_browser_pool(), std::logic_error);
  EXPECT_EQ(sites->get_all_site_names(), names);
  EXPECT_EQ(pool->get_all_browser_lock_status(), Json::array());
}

// A tool built without its objects is refused at once, even while
// an owner is installed in the process: a wiring mistake never reaches the
// process's objects in its place.
TEST_F(BrowserOwnerTest, ToolsWithoutTheirObjectsAreRefused) {
  BrowserOwner installed;
  const std::vector<std::pair<std::string, std::function<void()>>> builds{
      {"start", [] { StealthBrowserStartSkill s(nullptr); }},
      {"navigate", [] { StealthBrowserNavigateSkill s(nullptr); }},
      {"close", [] { StealthBrowserCloseSkill s(nullptr); }},
      {"wait status", [] { BrowserWaitStatusSkill s(nullptr); }},
      {"site list", [] { SiteManageListSkill s(nullptr); }},
      {"site add", [] { SiteManageAddSkill s(nullptr); }},
      {"profile list", [] { BrowserProfileListSkill s(nullptr); }},
      {"profile delete", [] { BrowserProfileDeleteSkill s(nullptr); }},
  };
  for (const auto& [name, build] : builds) EXPECT_THROW(build(), std::invalid_argument) << name;
}

TEST_F(BrowserOwnerTest, TheToolContextNamesTheOwnersObjects) {
  BrowserOwner mine;
  BrowserOwner newer;  // installed over it: the context still names the first
  const auto ctx = BrowserSkillContext::of(mine);
  EXPECT_TRUE(ctx.complete());
  EXPECT_EQ(ctx.pool, &mine.pool());
  EXPECT_EQ(ctx.profiles, &mine.profiles());
  EXPECT_EQ(ctx.sites, &mine.sites());
  EXPECT_EQ(ctx.engine_health, &mine.engine_health());
  EXPECT_FALSE(BrowserSkillContext{}.complete());
}

}  // namespace
}  // namespace corvane::browser
