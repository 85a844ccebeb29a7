// The companion subcommands that run a registered skill: the command line
// becomes the skill's parameters, the skill runs with the calling agent's
// rights, and its answer is printed (files as send markers).

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>

#include "browser/finance/eastmoney_stock_skill.hpp"
#include "browser/finance/yahoo_finance_skill.hpp"
#include "browser/profiles/browser_profile.hpp"
#include "browser/profiles/profile_skills.hpp"
#include "browser/search/academic_search_skill.hpp"
#include "browser/search/web_read_skill.hpp"
#include "browser/search/web_search_skill.hpp"
#include "browser/sites/site_skills.hpp"
#include "browser/browser_owner.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "browser/stealth/stealth_skills.hpp"
#include "companion/companion.hpp"
#include "desktop/desktop_owner.hpp"
#include "desktop/gui_skills.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/office/agent_workspace.hpp"
#include "tools/office/docx_skills.hpp"
#include "tools/office/office_common.hpp"
#include "tools/office/pdf_skills.hpp"
#include "tools/office/ppt_skills.hpp"
#include "tools/office/xlsx_skills.hpp"

namespace corvane::companion {

namespace fs = std::filesystem;

namespace {

enum class OptKind { text, integer, set_false, set_true, header };

struct OptSpec {
  std::vector<std::string> names;  // "-n", "--num"
  std::string param;
  OptKind kind = OptKind::text;
};

struct CommandSyntax {
  std::string command;
  std::string skill;  // the skill's own name
  std::vector<std::string> positional;  // parameter names in order; the last takes the remaining words
  std::vector<OptSpec> options;
  std::string create_ext = {};  // documents: the default output file's extension
};

const std::vector<CommandSyntax>& command_syntaxes() {
  const OptSpec profile{{"-p", "--profile"}, "profile"};
  static const std::vector<CommandSyntax> syntaxes = {
      {"web-search", "web-search", {"query"}, {{{"-n", "--num"}, "num", OptKind::integer}, {{"-e", "--engine"}, "engine"}}},
      {"academic-search", "academic-search", {"query"},
       {{{"-n", "--num"}, "num", OptKind::integer}, {{"-s", "--source"}, "source"}}},
      {"web-read", "web-read", {"url"}, {{{"--raw"}, "extract_text", OptKind::set_false}}},
      {"url-read", "url-read", {"url"},
       {{{"-m", "--method"}, "method"}, {{"-H", "--header"}, "headers", OptKind::header}, {{"-d", "--data"}, "body"}}},
      {"eastmoney-stock", "eastmoney-stock", {"code"},
       {{{"-c", "--code"}, "code"},
        {{"-k", "--keyword"}, "keyword"},
        {{"-m", "--market"}, "market"},
        {{"-r", "--report-type"}, "report_type"}}},
      {"yahoo-finance", "yahoo-finance", {"symbol"},
       {{{"-r", "--range"}, "range"}, {{"-t", "--report-type"}, "report_type"}}},
      {"docx-create", "docx-create", {},
       {{{"-c", "--content"}, "content"},
        {{"-t", "--title"}, "title"},
        {{"-o", "--output"}, "output_path"},
        {{"-a", "--author"}, "author"},
        {{"--font"}, "font"}},
       "docx"},
      {"docx-read", "docx-read", {"path"}, {{{"--max-chars"}, "max_chars", OptKind::integer}}},
      {"xlsx-create", "xlsx-create", {},
       {{{"-s", "--sheets"}, "sheets"}, {{"-t", "--title"}, "title"}, {{"-o", "--output"}, "output_path"}},
       "xlsx"},
      {"xlsx-read", "xlsx-read", {"path"},
       {{{"--sheet"}, "sheet"},
        {{"--max-rows"}, "max_rows", OptKind::integer},
        {{"--max-chars"}, "max_chars", OptKind::integer}}},
      {"xlsx-edit", "xlsx-edit", {"path", "action"}, {{{"-d", "--data"}, "data"}, {{"--sheet"}, "sheet"}}},
      {"ppt-create", "ppt-create", {},
       {{{"-s", "--slides"}, "slides"}, {{"--theme"}, "theme"}, {{"-o", "--output"}, "output_path"}, {{"--font"}, "font"}},
       "pptx"},
      {"ppt-read", "ppt-read", {"path"}, {{{"--max-chars"}, "max_chars", OptKind::integer}}},
      {"pdf-create", "pdf-create", {},
       {{{"-c", "--content"}, "content"},
        {{"--palette"}, "palette"},
        {{"-t", "--title"}, "title"},
        {{"--subtitle"}, "subtitle"},
        {{"-a", "--author"}, "author"},
        {{"-o", "--output"}, "output_path"}},
       "pdf"},
      {"pdf-read", "pdf-read", {"path"},
       {{{"--start"}, "page_start", OptKind::integer},
        {{"--end"}, "page_end", OptKind::integer},
        {{"--max-chars"}, "max_chars", OptKind::integer}}},
      {"stealth-open", "stealth-browser-start", {"profile"}, {{{"--no-headless"}, "headless", OptKind::set_false}}},
      {"stealth-navigate", "stealth-browser-navigate", {"url"}, {profile}},
      {"stealth-click", "stealth-browser-click", {"selector"}, {profile}},
      {"stealth-fill", "stealth-browser-fill", {"selector", "value"}, {profile}},
      {"stealth-screenshot", "stealth-browser-screenshot", {}, {{{"-o", "--output"}, "save_path"}, profile}},
      {"stealth-content", "stealth-browser-content", {}, {profile}},
      {"stealth-cookies", "stealth-browser-cookies", {"action"}, {profile}},
      {"stealth-wait", "stealth-browser-wait", {"selector"}, {{{"-t", "--timeout"}, "timeout", OptKind::integer}, profile}},
      {"stealth-wait-manual", "stealth-browser-wait-manual", {"reason"},
       {{{"-t", "--timeout"}, "timeout", OptKind::integer}, profile}},
      {"stealth-close", "stealth-browser-close", {"profile"}, {}},
      {"stealth-eval", "stealth-browser-eval", {"script"}, {profile}},
      {"profile-list", "browser-profile-list", {}, {}},
      {"profile-create", "browser-profile-create", {"name"},
       {{{"--display"}, "display_name"}, {{"--login-url"}, "login_url"}}},
      {"profile-delete", "browser-profile-delete", {"name"}, {}},
      {"site-manage list", "site-manage-list", {"category"}, {{{"--category"}, "category"}}},
      {"site-manage show", "site-manage-show", {"name"}, {}},
      {"site-manage add", "site-manage-add", {"name"},
       {{{"--display"}, "display_name"},
        {{"--login-url"}, "login_url"},
        {{"--home-url"}, "home_url"},
        {{"--category"}, "category"}}},
      {"site-manage remove", "site-manage-remove", {"name"}, {}},
      {"site-manage init", "site-manage-init", {}, {}},
      {"screenshot", "screenshot", {"region"}, {{{"-m", "--monitor"}, "monitor", OptKind::integer}}},
      {"window-list", "window-list", {}, {{{"--filter", "-f"}, "filter"}}},
      {"window-focus", "window-focus", {"title"}, {{{"--maximize"}, "maximize", OptKind::set_true}}},
  };
  return syntaxes;
}

// `browsers`: the command's browser objects (see CommandBrowsers below), given
// to the browser, profile, site and search tools.
std::shared_ptr<tools::Skill> make_skill(const std::string& skill, const Context& ctx,
                                         const browser::BrowserSkillContext& browsers) {
  browser::BrowserPool* pool = browsers.pool;
  browser::BrowserProfileManager* profiles = browsers.profiles;
  browser::SiteRegistry* sites = browsers.sites;
  browser::SearchEnv search = ctx.search;
  if (!search.tracker) search.tracker = browsers.engine_health;
  if (skill == "web-search") return std::make_shared<browser::WebSearchSkill>(search);
  if (skill == "academic-search") return std::make_shared<browser::AcademicSearchSkill>(search);
  if (skill == "web-read") return std::make_shared<browser::WebReadSkill>(search);
  if (skill == "url-read") return std::make_shared<browser::URLReadSkill>(search);
  if (skill == "eastmoney-stock") return std::make_shared<browser::EastMoneyStockSkill>(search);
  if (skill == "yahoo-finance") return std::make_shared<browser::YahooFinanceSkill>(search);
  if (skill == "docx-create") return std::make_shared<tools::office::DOCXCreateSkill>();
  if (skill == "docx-read") return std::make_shared<tools::office::DOCXReadSkill>();
  if (skill == "xlsx-create") return std::make_shared<tools::office::XLSXCreateSkill>();
  if (skill == "xlsx-read") return std::make_shared<tools::office::XLSXReadSkill>();
  if (skill == "xlsx-edit") return std::make_shared<tools::office::XLSXEditSkill>();
  if (skill == "ppt-create") return std::make_shared<tools::office::PPTCreateSkill>();
  if (skill == "ppt-read") return std::make_shared<tools::office::PPTReadSkill>();
  if (skill == "pdf-create") return std::make_shared<tools::PDFCreateSkill>();
  if (skill == "pdf-read") return std::make_shared<tools::PDFReadSkill>();
  if (skill == "stealth-browser-start") return std::make_shared<browser::StealthBrowserStartSkill>(pool);
  if (skill == "stealth-browser-navigate") return std::make_shared<browser::StealthBrowserNavigateSkill>(pool);
  if (skill == "stealth-browser-click") return std::make_shared<browser::StealthBrowserClickSkill>(pool);
  if (skill == "stealth-browser-fill") return std::make_shared<browser::StealthBrowserFillSkill>(pool);
  if (skill == "stealth-browser-screenshot") return std::make_shared<browser::StealthBrowserScreenshotSkill>(pool);
  if (skill == "stealth-browser-content") return std::make_shared<browser::StealthBrowserGetContentSkill>(pool);
  if (skill == "stealth-browser-cookies") return std::make_shared<browser::StealthBrowserCookieSkill>(pool);
  if (skill == "stealth-browser-wait") return std::make_shared<browser::StealthBrowserWaitSkill>(pool);
  if (skill == "stealth-browser-wait-manual") return std::make_shared<browser::StealthBrowserWaitManualSkill>(pool);
  if (skill == "stealth-browser-close") return std::make_shared<browser::StealthBrowserCloseSkill>(pool);
  if (skill == "stealth-browser-eval") return std::make_shared<browser::StealthBrowserEvalSkill>(pool);
  if (skill == "browser-profile-list") return std::make_shared<browser::BrowserProfileListSkill>(profiles);
  if (skill == "browser-profile-create") return std::make_shared<browser::BrowserProfileCreateSkill>(profiles);
  if (skill == "browser-profile-delete")
    return std::make_shared<browser::BrowserProfileDeleteSkill>(
        profiles, [pool](std::string profile) { return pool->close_stealth_browser_async(std::move(profile)); });
  if (skill == "site-manage-list") return std::make_shared<browser::SiteManageListSkill>(sites);
  if (skill == "site-manage-show") return std::make_shared<browser::SiteManageShowSkill>(sites);
  if (skill == "site-manage-add") return std::make_shared<browser::SiteManageAddSkill>(sites);
  if (skill == "site-manage-remove") return std::make_shared<browser::SiteManageRemoveSkill>(sites);
  if (skill == "site-manage-init") return std::make_shared<browser::SiteManageInitSkill>(sites);
  if (skill == "screenshot") return std::make_shared<desktop::ScreenShotSkill>();
  if (skill == "window-list") return std::make_shared<desktop::WindowListSkill>();
  if (skill == "window-focus") return std::make_shared<desktop::WindowFocusSkill>();
  return nullptr;
}

std::string usage_of(const std::string& command) {
  const std::string base = command.substr(0, command.find(' '));
  if (const auto* c = tools::find_cli_command(base)) return c->cli;
  return "corvane-ai " + command;
}

// A file name made of a title: letters, digits, '-', '_' and non-ASCII kept.
std::string file_stem(const std::string& title) {
  std::string out;
  for (unsigned char c : title) {
    if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.size() > 80) out.resize(80);
  return out.empty() ? "document" : out;
}

// The name a document tool gives an untitled document of this kind ("doc"
// for "doc_<seconds>.docx"), which the companion keeps.
std::string untitled_stem(const std::string& ext) {
  if (ext == "xlsx") return "report";
  if (ext == "pptx") return "ppt";
  return "doc";
}

// Command-line words to parameters; an error text when they do not fit.
std::optional<std::string> to_params(const CommandSyntax& syntax, const std::vector<std::string>& words, Json& params) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const OptSpec* opt = nullptr;
    for (const auto& o : syntax.options)
      if (std::find(o.names.begin(), o.names.end(), w) != o.names.end()) opt = &o;
    if (!opt) {
      if (w.size() > 1 && w[0] == '-' && !(std::isdigit(static_cast<unsigned char>(w[1])))) return "unknown option " + w;
      positional.push_back(w);
      continue;
    }
    if (opt->kind == OptKind::set_false || opt->kind == OptKind::set_true) {
      params[opt->param] = opt->kind == OptKind::set_true;
      continue;
    }
    if (i + 1 >= words.size()) return w + " needs a value";
    const std::string& v = words[++i];
    if (opt->kind == OptKind::integer) {
      try {
        std::size_t used = 0;
        long long n = std::stoll(v, &used);
        if (used != v.size()) throw std::invalid_argument(v);
        params[opt->param] = n;
      } catch (const std::exception&) {
        return w + " takes a whole number, not '" + v + "'";
      }
    } else if (opt->kind == OptKind::header) {
      const auto colon = v.find(':');
      if (colon == std::string::npos || colon == 0) return w + " takes 'Name: value', not '" + v + "'";
      if (!params.contains(opt->param)) params[opt->param] = Json::object();
      params[opt->param][platform::text::strip(v.substr(0, colon))] = platform::text::strip(v.substr(colon + 1));
    } else {
      params[opt->param] = v;
    }
  }
  if (positional.size() > syntax.positional.size() && syntax.positional.empty())
    return "unexpected argument '" + positional[0] + "'";
  for (std::size_t i = 0; i < positional.size() && i < syntax.positional.size(); ++i) {
    const std::string& name = syntax.positional[i];
    if (params.contains(name)) continue;  // the option wins
    if (i + 1 == syntax.positional.size()) {
      std::string joined;
      for (std::size_t k = i; k < positional.size(); ++k) joined += (k > i ? " " : "") + positional[k];
      params[name] = joined;
    } else {
      params[name] = positional[i];
    }
  }
  return std::nullopt;
}

// ---- desktop and browsers
// The commands that work with the sites, the profiles, the search engines'
// health or the controlled browsers build the browser objects (and the
// display provider the browsers start on) for their own run. Only they do:
// the others leave the user's browser folders alone.
bool uses_browser_objects(const std::string& skill) {
  for (const char* prefix : {"stealth-", "browser-", "site-manage-", "web-search", "academic-search"})
    if (skill.starts_with(prefix)) return true;
  return false;
}

struct CommandBrowsers {
  desktop::DesktopOwner desktop;
  browser::BrowserOwner browsers{options(desktop)};

  // A command has no desktop to show a browser on: without a display it runs
  // headless Chromium, whatever the start asked for.
  static browser::BrowserOwnerOptions options(const desktop::DesktopOwner& desktop) {
    browser::BrowserOwnerOptions o;
    o.pool_settings.headless_without_display = true;
    o.display = desktop.display();
    return o;
  }
};

// A browser that an earlier run started for the profile keeps running (its
// requests fail while no run serves its guard proxy): the browser commands
// take it over before they act, as the service's own pool would. Only a
// browser this service recorded as its own is taken over.
platform::Task<void> attach_running_browser(std::string profile, browser::BrowserOwner& browsers) {
  auto& pool = browsers.pool();
  auto instance = pool.get_stealth_browser(profile);
  if (instance->started()) co_return;
  const std::string folder = browsers.profiles().get_profile(profile).profile_dir.string();
  const int port = co_await platform::offload([&] { return instance->recorded_browser_port(folder); });
  if (port <= 0) co_return;
  co_await instance->start();
}

void print_result(const tools::SkillResult& r, std::ostream& out) {
  if (!r.output.empty()) {
    out << r.output;
    if (r.output.back() != '\n') out << "\n";
  } else {
    if (!r.message.empty()) out << r.message << "\n";
    if (!r.data.is_null()) out << platform::json::dumps(r.data, 2, false) << "\n";
  }
}

}  // namespace

std::optional<int> skill_command(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err, const Context& ctx) {
  std::string key = command;
  std::vector<std::string> words = args;
  if (command == "site-manage") {
    if (words.empty()) {
      err << "Usage: " << usage_of(command) << "\n";
      return 2;
    }
    key += " " + words.front();
    words.erase(words.begin());
  }
  const auto& syntaxes = command_syntaxes();
  auto it = std::find_if(syntaxes.begin(), syntaxes.end(), [&](const CommandSyntax& s) { return s.command == key; });
  if (it == syntaxes.end()) {
    if (command == "site-manage") {
      err << "corvane-ai site-manage: unknown action '" << args.front() << "'\nUsage: " << usage_of(command) << "\n";
      return 2;
    }
    return std::nullopt;
  }
  std::optional<CommandBrowsers> browsers;
  try {
    if (uses_browser_objects(it->skill)) browsers.emplace();
  } catch (const std::exception& e) {
    err << "corvane-ai " << command << ": " << e.what() << "\n";
    return 1;
  }
  auto skill = make_skill(it->skill, ctx,
                          browsers ? browser::BrowserSkillContext::of(browsers->browsers) : browser::BrowserSkillContext{});
  if (!skill) {
    err << "corvane-ai: '" << command << "' is not available in this build\n";
    return 3;
  }
  Json params = Json::object();
  if (auto problem = to_params(*it, words, params)) {
    err << "corvane-ai " << command << ": " << *problem << "\nUsage: " << usage_of(command) << "\n";
    return 2;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // A document without an output path goes where the document tools put
  // theirs: the calling agent's documents folder (the user's when no agent
  // runs the command), or the run's folder when that is the only one it
  // writes (the exchange folder of a turn another agent started); named
  // after its title when it has one; never the current folder otherwise,
  // which may be a program checkout.
  fs::path reserved;
  if (!it->create_ext.empty() && !params.contains("output_path")) {
    const std::string title = params.contains("title") && params["title"].is_string() ? params["title"].get<std::string>() : "";
    if (title.empty() && ctx.output_folder.empty()) {
      params["output_path"] = "";
    } else {
      try {
        const fs::path folder =
            ctx.output_folder.empty() ? tools::office::get_agent_userfiles_dir(ctx.agent_path) : ctx.output_folder;
        const std::string stem =
            title.empty() ? untitled_stem(it->create_ext) + "_" + std::to_string(tools::office::epoch_seconds())
                          : file_stem(title);
        reserved = tools::office::reserve_output_file(folder, stem, "." + it->create_ext);
      } catch (const std::exception& e) {
        err << "corvane-ai " << command << ": " << e.what() << "\n";
        return 1;
      }
      params["output_path"] = reserved.string();
    }
  }
  // A name reserved for a document that was never written is given back.
  auto release = [&reserved] {
    std::error_code rec;
    if (!reserved.empty() && fs::is_regular_file(reserved, rec) && fs::file_size(reserved, rec) == 0)
      fs::remove(reserved, rec);
  };
  if (auto check = skill->validate_params(params); !check.ok) {
    release();
    err << "corvane-ai " << command << ": " << check.error << "\nUsage: " << usage_of(command) << "\n";
    return 2;
  }
  tools::SkillCall call;
  call.agent_path = ctx.agent_path;
  call.check_permission = ctx.check_permission;
  if (!ec) call.request.work_dir = cwd.string();
  tools::SkillResult result;
  try {
    if (browsers && command.starts_with("stealth-") && command != "stealth-open" && call.permits("network")) {
      const std::string profile =
          params.contains("profile") && params["profile"].is_string() && !params["profile"].get<std::string>().empty()
              ? params["profile"].get<std::string>()
              : "default";
      platform::run_until_complete(attach_running_browser(profile, browsers->browsers));
    }
    result = platform::run_until_complete(skill->execute(std::move(params), std::move(call)));
  } catch (const std::exception& e) {
    if (browsers) browsers->browsers.pool().leave_all();
    release();
    err << "corvane-ai " << command << ": " << e.what() << "\n";
    return 1;
  }
  // The browser outlives this run; its connection and guard proxy end here,
  // before the program does.
  if (browsers) browsers->browsers.pool().leave_all();
  if (!result.success) {
    release();
    err << (result.error.empty() ? result.message : result.error) << "\n";
    return 1;
  }
  print_result(result, out);
  for (const auto& f : result.files) {
    std::error_code fec;
    const fs::path p = fs::absolute(f, fec);
    out << send_file_marker(p.string(), p.filename().string()) << "\n";
  }
  return 0;
}

}  // namespace corvane::companion
