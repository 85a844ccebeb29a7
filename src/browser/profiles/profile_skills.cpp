/*
 * Lets an agent list, create and delete browser profiles through three tools that work on one
 * profile manager. Each call passes a permission check before it touches the manager; listing and
 * deleting also ask the matching site route for a refusal, while creating applies its own rules to
 * agents. Refusals and caught errors come back as failure results. Deleting depends on a fixed
 * order: the name is checked, then the route, then the profile's browsers are closed, and last the
 * profile is removed.
 */
#include "browser/profiles/profile_skills.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

#include "browser/profiles/browser_profile.hpp"
#include "browser/sites/site_registry.hpp"
#include "data/permissions.hpp"
#include "platform/async.hpp"

namespace corvane::browser {

using tools::SkillParameter;
using tools::SkillResult;

namespace {

constexpr const char* kProfileWriteRefusal =
    "[Permission] Current Agent has no file write permission, cannot change browser profiles";

// Reads one argument as text whatever its JSON type. A missing key or null gives an empty string,
// and a value that is not a string is written as its JSON text, so the number 42 names the profile
// "42".
std::string profile_param(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}
}  // namespace

// Throws on a null manager, so profiles() can dereference the pointer without a check. The manager
// is not owned and has to outlive the tool.
ProfileSkillBase::ProfileSkillBase(BrowserProfileManager* manager) : manager_(manager) {
  if (!manager_) throw std::invalid_argument("a profile tool needs the browser profile manager");
  category = "browser_stealth";
}

BrowserProfileManager& ProfileSkillBase::profiles() { return *manager_; }

BrowserProfileListSkill::BrowserProfileListSkill(BrowserProfileManager* manager) : ProfileSkillBase(manager) {
  name = "browser-profile-list";
  description = "List all browser profiles — shows the website profiles created so far and their status";
}

platform::Task<SkillResult> BrowserProfileListSkill::execute(Json, tools::SkillCall call) {
  if (!call.permits("file_read"))
    co_return SkillResult::failure("[Permission] Current Agent has no file read permission, cannot list browser profiles");
  if (auto refusal = co_await tools::route_refusal(call, "GET", "/api/sites/profiles"))
    co_return SkillResult::failure(*refusal);
  auto& mgr = profiles();
  Json listed = mgr.list_profiles();
  auto presets = mgr.get_preset_names();
  // The presets still without a profile are the preset names minus the listed ones: presets a and
  // b with only a listed leave b.
  std::set<std::string> have;
  for (const auto& p : listed) have.insert(p.value("name", std::string()));
  Json uninitialized = Json::array();
  for (const auto& n : presets)
    if (!have.count(n)) uninitialized.push_back(n);
  SkillResult r;
  // The count has to be read before the next statement, which moves the list into the result data.
  r.message = "Total " + std::to_string(listed.size()) + " profile(s)";
  r.data = Json{{"profiles", std::move(listed)},
                {"available_presets", presets},
                {"uninitialized_presets", std::move(uninitialized)},
                {"total_size_mb", round_two_places(mgr.get_total_size_mb())}};
  r.output = platform::json::dumps(r.data, 2, false);
  co_return r;
}

BrowserProfileCreateSkill::BrowserProfileCreateSkill(BrowserProfileManager* manager) : ProfileSkillBase(manager) {
  name = "browser-profile-create";
  description =
      "Create a browser profile — creates a separate browser profile for a website; every profile has its own "
      "cookies and login state.";
  parameters = {
      SkillParameter("name", "string", "Profile name"),
      SkillParameter("display_name", "string", "Display name", false, Json("")),
      SkillParameter("login_url", "string", "Login page URL", false, Json("")),
  };
}

platform::Task<SkillResult> BrowserProfileCreateSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("file_write")) co_return SkillResult::failure(kProfileWriteRefusal);
  const std::string profile_name = profile_param(params, "name");
  const std::string login_url = profile_param(params, "login_url");
  if (!is_web_url(login_url)) co_return SkillResult::failure("The login URL must begin with http:// or https://");
  // An agent's profile is recorded as its own: it drives that profile's
  // browser and deletes it as the routes let an owner. The default profile
  // and a site's hold people's logins (a person's later login lands in that
  // folder), so no agent makes one; and a profile that is there already is
  // never taken over, the agent's own included.
  const bool by_agent = static_cast<bool>(call.check_permission);
  // Stays empty for a call that carries no permission check; an agent's call without a path is
  // recorded under the main agent's path.
  const std::string maker =
      by_agent ? data::agent_reference(call.agent_path.empty() ? data::kMainAgentPath : call.agent_path) : std::string();
  // Carries the outcome from the worker back to the coroutine: an empty refusal means that
  // `profile` holds the new record.
  struct Made {
    std::string refusal;
    Json profile;
  };
  BrowserProfileManager* manager = &profiles();
  const std::string display_name = profile_param(params, "display_name");
  // Reads the sites folder and the profile folders: on the worker pool.
  auto make = [manager, profile_name, display_name, login_url, maker, by_agent]() -> Made {
    // Exceptions become refusal text inside the job, so a bad name or a failed creation reaches
    // the caller as a failure result.
    try {
      // Calls without a permission check skip the agent rules below and go through create_profile,
      // with an empty maker.
      if (!by_agent) return {{}, manager->create_profile(profile_name, display_name, login_url, {}, maker).to_dict()};
      manager->get_profile(profile_name);  // refuses a bad name first
      // Tested before anything is created. The comparison by normalized name inside only selects
      // the wording of the refusal.
      if (manager->is_peoples_profile(profile_name))
        return {"Profile '" + profile_name + "' is " +
                    (normalize_site_name(profile_name) == kDefaultProfileName ? std::string("the default profile")
                                                                              : "named like a website of the site list") +
                    ": people's logins live in such a profile, so no agent makes it. Choose another name.",
                {}};
      // An empty return is read as "the name is taken" and refused, which is how an agent's call
      // differs from the create_profile path above.
      auto made = manager->create_new_profile(profile_name, display_name, login_url, maker);
      if (!made)
        return {"Profile '" + profile_name +
                    "' already exists: browser-profile-create makes a new profile and never takes over an existing "
                    "one. Choose another name.",
                {}};
      return {{}, made->to_dict()};
    } catch (const std::exception& e) {
      return {e.what(), {}};
    }
  };
  const Made made = co_await platform::offload(make);
  if (!made.refusal.empty()) co_return SkillResult::failure(made.refusal);
  SkillResult r;
  r.data = made.profile;
  r.message = "Profile created: " + profile_name;
  co_return r;
}

BrowserProfileDeleteSkill::BrowserProfileDeleteSkill(BrowserProfileManager* manager, CloseBrowser close_browser)
    : ProfileSkillBase(manager), close_browser_(std::move(close_browser)) {
  name = "browser-profile-delete";
  description = "Delete a browser profile — deletes the given website's profile (including its cookies and user data)";
  parameters = {SkillParameter("name", "string", "Profile name")};
}

platform::Task<SkillResult> BrowserProfileDeleteSkill::execute(Json params, tools::SkillCall call) {
  // A profile holds the logins of its website: deleting it is a file write.
  if (!call.permits("file_write")) co_return SkillResult::failure(kProfileWriteRefusal);
  const std::string profile_name = profile_param(params, "name");
  std::string refused;
  try {
    profiles().get_profile(profile_name);  // refuses a bad name before anything is closed
  } catch (const std::exception& e) {
    refused = e.what();
  }
  if (!refused.empty()) co_return SkillResult::failure(refused);
  // Deleting a profile is the profile route's work: its maker's, else a
  // setting that reaches every agent.
  if (auto refusal = co_await tools::route_refusal(call, "DELETE",
                                                    "/api/sites/profiles/" + tools::route_segment(profile_name)))
    co_return SkillResult::failure(*refusal);
  // The callback is optional; without one the profile is deleted with no attempt to close its
  // browsers.
  if (close_browser_) {
    std::string close_error;
    try {
      co_await close_browser_(profile_name);
    } catch (const std::exception& e) {
      close_error = e.what();
    }
    // A browser that could not be closed ends the call here, with delete_profile not yet called.
    if (!close_error.empty()) co_return SkillResult::failure("Deletion failed: " + profile_name + " (" + close_error + ")");
  }
  bool ok = false;
  try {
    // Both false and an exception are failures, but an exception's own message is passed on while
    // false gets the general text.
    ok = profiles().delete_profile(profile_name);
  } catch (const std::exception& e) {
    co_return SkillResult::failure(e.what());
  }
  if (!ok) co_return SkillResult::failure("Deletion failed: " + profile_name);
  SkillResult r;
  r.message = "Profile deleted: " + profile_name;
  co_return r;
}

}  // namespace corvane::browser
