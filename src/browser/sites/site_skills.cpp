/*
 * Lets agents list, show, add and remove registered websites and create their browser profiles,
 * through a registry owned elsewhere. The constructors fill in what a tool is offered with;
 * execute does the work. Each execute passes two gates before it touches the registry: the call's
 * file permission, then the rule of the matching HTTP route, which is awaited. Refusals, unknown
 * names and std::invalid_argument from adding a site come back as failure results the agent can
 * read.
 */
#include "browser/sites/site_skills.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "browser/sites/site_registry.hpp"

namespace corvane::browser {

using tools::SkillParameter;
using tools::SkillResult;

namespace {

// The website list and the profiles it makes are the user's files.
constexpr const char* kSiteReadRefusal =
    "[Permission] Current Agent has no file read permission, cannot read the website list";
constexpr const char* kSiteWriteRefusal =
    "[Permission] Current Agent has no file write permission, cannot change the website list";

// A missing or null parameter reads as an empty string, so callers test for emptiness alone. Other
// types are not refused but written as JSON text: the number 42 becomes "42".
std::string site_param(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string site_json_text(const Json& value) { return platform::json::dumps(value, 2, false); }
}  // namespace

// Null is refused before a derived constructor body runs, so registry_ needs no check later. The
// category is set here once for the derived tools.
SiteSkillBase::SiteSkillBase(SiteRegistry* registry) : registry_(registry) {
  if (!registry_) throw std::invalid_argument("a site tool needs the site registry");
  category = "browser_stealth";
}

std::shared_ptr<SiteRegistry> SiteSkillBase::sites() {
  // An empty owner paired with a raw pointer: the result neither deletes the registry nor keeps it
  // alive. The registry must therefore outlive the tool and an execute that is suspended at a
  // co_await.
  return std::shared_ptr<SiteRegistry>(std::shared_ptr<void>(), registry_);
}

SiteManageListSkill::SiteManageListSkill(SiteRegistry* registry) : SiteSkillBase(registry) {
  name = "site-manage-list";
  description = "List all registered websites — shows each website's name, category, login URL and profile status";
  parameters = {SkillParameter("category", "string", "Filter by category (empty = all)", false, Json(""))};
}

platform::Task<SkillResult> SiteManageListSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("file_read")) co_return SkillResult::failure(kSiteReadRefusal);
  if (auto refusal = co_await tools::route_refusal(call, "GET", "/api/sites")) co_return SkillResult::failure(*refusal);
  const std::string cat = site_param(params, "category");
  Json rows = sites()->list_sites(cat);
  // The summary is asked for without the category, so the filter shapes the rows alone. Its own
  // site list is dropped because the rows already carry the sites.
  Json summary = sites()->to_summary();
  summary.erase("sites");
  SkillResult r;
  r.message = "Total " + std::to_string(rows.size()) + " website(s)";
  if (!cat.empty()) r.message += " (Category: " + cat + ")";
  // The text, like the count above, is taken before rows is moved into data.
  r.output = site_json_text(rows);
  r.data = Json{{"sites", std::move(rows)}, {"summary", std::move(summary)}};
  co_return r;
}

SiteManageShowSkill::SiteManageShowSkill(SiteRegistry* registry) : SiteSkillBase(registry) {
  name = "site-manage-show";
  description = "Show a website's detailed configuration — its login URL, usable pages and operation hints";
  parameters = {SkillParameter("name", "string", "Website name")};
}

platform::Task<SkillResult> SiteManageShowSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("file_read")) co_return SkillResult::failure(kSiteReadRefusal);
  // A name is taken as the routes take it ("My Site" is my_site).
  const std::string site_name = normalize_site_name(site_param(params, "name"));
  // The name is checked before it becomes part of a route path. The failure quotes the name as it
  // was given, not its normalized form.
  if (!is_valid_site_name(site_name))
    co_return SkillResult::failure("Website does not exist: " + site_param(params, "name"));
  // The rule is asked about this site's own path. It comes before the lookup, so a refused caller
  // is not told whether the site exists.
  if (auto refusal = co_await tools::route_refusal(call, "GET", "/api/sites/" + tools::route_segment(site_name)))
    co_return SkillResult::failure(*refusal);
  auto site = sites()->get_site(site_name);
  if (!site) co_return SkillResult::failure("Website does not exist: " + site_name);
  SkillResult r;
  // The default covers a missing key, and the next line catches a stored empty name. Either way
  // the message falls back to the normalized site name.
  std::string display = site->value("display_name", std::string());
  r.message = "Website: " + (display.empty() ? site_name : display);
  r.output = site_json_text(*site);
  r.data = std::move(*site);
  co_return r;
}

SiteManageAddSkill::SiteManageAddSkill(SiteRegistry* registry) : SiteSkillBase(registry) {
  name = "site-manage-add";
  description =
      "Add a custom website — creates the configuration for a new website, which can then be signed in to with "
      "stealth-open. Provide name (an English identifier), login_url (the login page) and display_name (the "
      "display name).";
  parameters = {
      SkillParameter("name", "string", "Website name (English, e.g. my_site)"),
      SkillParameter("display_name", "string", "Display name", false, Json("")),
      SkillParameter("login_url", "string", "Login page URL", false, Json("")),
      SkillParameter("home_url", "string", "Home page URL", false, Json("")),
      SkillParameter("category", "string", "Category", false, Json("custom")),
  };
}

platform::Task<SkillResult> SiteManageAddSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("file_write")) co_return SkillResult::failure(kSiteWriteRefusal);
  // The site list reaches every agent: adding to it is the add route's work.
  if (auto refusal = co_await tools::route_refusal(call, "POST", "/api/sites")) co_return SkillResult::failure(*refusal);
  const std::string given = site_param(params, "name");
  // An existing website (a built-in one, or one added before) keeps its
  // addresses: adding never replaces it.
  const std::string normalized = normalize_site_name(given);
  // With my_site registered, "My Site" stops here. An empty or invalid name skips this check and
  // goes on to add_site, which gets the name as typed.
  if (!normalized.empty() && is_valid_site_name(normalized) && sites()->get_site(normalized))
    co_return SkillResult::failure("Website '" + normalized +
                                   "' already exists: site-manage-add does not replace a website; its settings are "
                                   "changed with an update (PUT /api/sites/" + normalized + ")");
  std::string display = site_param(params, "display_name");
  if (display.empty()) display = given;
  std::string cat = site_param(params, "category");
  // Covers a category passed as empty as well as one left out.
  if (cat.empty()) cat = "custom";
  Json config{{"name", given},
              {"display_name", display},
              {"login_url", site_param(params, "login_url")},
              {"home_url", site_param(params, "home_url")},
              {"category", cat}};
  SkillResult r;
  try {
    // Only std::invalid_argument is turned into a failure text; other exceptions are not handled
    // here.
    r.data = sites()->add_site(std::move(config));
  } catch (const std::invalid_argument& e) {
    co_return SkillResult::failure(e.what());
  }
  r.message = "Website added: " + given;
  co_return r;
}

SiteManageRemoveSkill::SiteManageRemoveSkill(SiteRegistry* registry) : SiteSkillBase(registry) {
  name = "site-manage-remove";
  description = "Delete a custom website (built-in websites cannot be deleted)";
  parameters = {SkillParameter("name", "string", "Website name")};
}

platform::Task<SkillResult> SiteManageRemoveSkill::execute(Json params, tools::SkillCall call) {
  if (!call.permits("file_write")) co_return SkillResult::failure(kSiteWriteRefusal);
  // A name is taken as the routes take it ("My Site" is my_site).
  const std::string site_name = normalize_site_name(site_param(params, "name"));
  if (!is_valid_site_name(site_name))
    co_return SkillResult::failure("Website does not exist: " + site_param(params, "name"));
  if (auto refusal = co_await tools::route_refusal(call, "DELETE", "/api/sites/" + tools::route_segment(site_name)))
    co_return SkillResult::failure(*refusal);
  // Looking the site up first lets the answer tell an unknown site, a built-in one and a failed
  // removal apart.
  auto site = sites()->get_site(site_name);
  if (!site) co_return SkillResult::failure("Website does not exist: " + site_name);
  // A site without the is_builtin flag counts as custom and goes on to removal.
  if (site->value("is_builtin", false))
    co_return SkillResult::failure("Cannot delete website '" + site_name + "' (built-in websites cannot be deleted)");
  if (!sites()->remove_site(site_name)) co_return SkillResult::failure("Failed to delete the website '" + site_name + "'");
  SkillResult r;
  r.message = "Website deleted: " + site_name;
  co_return r;
}

SiteManageInitSkill::SiteManageInitSkill(SiteRegistry* registry) : SiteSkillBase(registry) {
  name = "site-manage-init";
  description = "Initialize the browser profiles of all websites in one go (creates the folders only, does not log in)";
}

platform::Task<SkillResult> SiteManageInitSkill::execute(Json, tools::SkillCall call) {
  if (!call.permits("file_write")) co_return SkillResult::failure(kSiteWriteRefusal);
  // The sites' profiles reach every agent: the init route's rule decides, and
  // it is the same for every site.
  if (auto refusal = co_await tools::route_refusal(call, "POST", "/api/sites/all/init-profile"))
    co_return SkillResult::failure(*refusal);
  // Runs without a site filter; the count and the list both come from the names it returns.
  auto names = sites()->init_profiles();
  SkillResult r;
  r.message = "Initialized " + std::to_string(names.size()) + " website profile(s)";
  r.data = Json{{"initialized", names}, {"count", names.size()}};
  co_return r;
}

}  // namespace corvane::browser
