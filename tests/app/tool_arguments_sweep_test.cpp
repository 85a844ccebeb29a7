// Every skill the application registers, called through the dispatcher with
// nested arguments as a model could send them: values nested as deep as the
// reader of model replies lets through, and texts holding JSON nested far
// deeper (tools that read JSON out of their text arguments). Each call must
// come back as a failed or successful result; none may take the process down.
//
// Nothing leaves this machine: the search and reading tools get a fake
// server on 127.0.0.1 for every engine, the sweep runs with an empty PATH and
// no DISPLAY (no program can start), and the controlled-browser tools are not
// registered (they start a browser whatever their arguments; its DevTools
// messages are read through the same depth-limited reader).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent_services.hpp"
#include "app/corvane_app.hpp"
#include "app_fakes.hpp"
#include "browser/browser_owner.hpp"
#include "browser/search/search_env.hpp"
#include "browser/search/web_read_skill.hpp"
#include "browser/search/web_search_skill.hpp"
#include "core/config.hpp"
#include "core/outbound_policy.hpp"
#include "platform/async.hpp"
#include "platform/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_dispatcher.hpp"
#include "app_rig.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the object's life (unset when `value` is empty).
class SweepEnvVar {
 public:
  SweepEnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~SweepEnvVar() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

Json sweep_nested_value(int depth) {
  Json v = "leaf";
  for (int i = 0; i < depth; ++i) v = (i % 2) ? Json{{"k", std::move(v)}} : Json::array({std::move(v)});
  return v;
}

// The browser, profile and site tools are made with the application's browser
// objects; an application without them registers none of those tools, even
// while some other owner has browser objects installed in the process.
TEST(ApplicationBrowserTools, MadeOnlyWithTheApplicationsBrowserObjects) {
  corvane::test::TempHome home;
  browser::BrowserOwner mine;
  browser::BrowserOwner installed;  // newer: the one the process view would give
  const std::vector<std::string> names{"stealth-browser-start", "browser-wait-status", "browser-profile-list",
                                       "site-manage-list"};
  for (bool with_objects : {false, true}) {
    SCOPED_TRACE(with_objects);
    testing_fakes::RecordingFactory factory;
    auto app = testing_fakes::make_test_app(testing_fakes::private_config(home.path()), factory,
                                            home.path() / "program");
    if (with_objects) testing_fakes::use_browsers(*app, mine);
    auto service = make_skill_registry_service(*app);
    for (const auto& s : browser_skills()) service->register_builtin(s);
    auto registry = app->objects.skill_registry;
    ASSERT_TRUE(registry);
    for (const auto& name : names) EXPECT_EQ(registry->get_registered(name) != nullptr, with_objects) << name;
  }
}

TEST(ToolArgumentSweep, NestedArgumentsReachEverySkillWithoutHarm) {
  corvane::test::TempHome home;
  corvane::test::FakeHttpServer engines;  // answers 404 to every engine request
  engines.start();

  // The site, profile and browser-status tools work on the application's browser objects.
  browser::BrowserOwner browsers;
  testing_fakes::RecordingFactory factory;
  auto app_owner = testing_fakes::make_test_app(testing_fakes::private_config(home.path()), factory, home.path() / "program");
  CorvaneApp& app = *app_owner;
  testing_fakes::use_browsers(app, browsers);

  auto service = make_skill_registry_service(app);
  for (const auto& s : builtin_skills_before_browser()) service->register_builtin(s);
  for (const auto& s : browser_skills())
    if (!std::string_view(s.tool_name).starts_with("stealth-")) service->register_builtin(s);
  for (const auto& s : builtin_skills_after_browser()) service->register_builtin(s);
  service->auto_discover();
  auto registry = app.objects.skill_registry;
  ASSERT_TRUE(registry);

  // The search and reading tools reach only the fake server.
  browser::SearchEnv env;
  env.settings = [base = engines.base_url()] {
    core::SearchConfig s;
    for (auto* url : {&s.duckduckgo_url, &s.bing_url, &s.google_url, &s.baidu_url, &s.scholar_url, &s.arxiv_url,
                      &s.semantic_scholar_url})
      *url = base;
    return s;
  };
  env.outbound_policy = [](const core::SearchConfig& s) {
    platform::outbound::Policy p = core::outbound_policy(s);
    p.allow_loopback = true;
    return p;
  };
  env.wait_limit = std::chrono::milliseconds(2000);
  registry->register_skill(std::make_shared<browser::WebSearchSkill>(env));
  registry->register_skill(std::make_shared<browser::WebReadSkill>(env));
  registry->register_skill(std::make_shared<browser::URLReadSkill>(env));

  tools::ToolDispatcherOptions o;
  o.skill_registry = registry;
  tools::ToolDispatcher dispatcher(std::move(o));

  corvane::test::TempDir empty_path("sweep-path");
  SweepEnvVar path("PATH", empty_path.path().string());
  SweepEnvVar display("DISPLAY", std::nullopt);
  SweepEnvVar wayland("WAYLAND_DISPLAY", std::nullopt);

  // As deep as a model reply may carry, and JSON text far beyond the limit.
  const Json deep_value = sweep_nested_value(static_cast<int>(platform::json::kMaxDepth) - 8);
  const Json deep_text = "{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
  std::string objects;
  for (int i = 0; i < 60000; ++i) objects += "{\"a\":";
  const Json deep_object_text = objects + "1" + std::string(60000, '}');

  std::size_t calls = 0;
  std::vector<std::string> swept;
  for (const auto& skill : registry->all()) {
    if (skill->name.starts_with("stealth-")) continue;
    swept.push_back(skill->name);
    std::vector<std::string> names;
    for (const auto& p : skill->parameters) names.push_back(p.name);
    if (names.empty()) names.push_back("input");
    for (const Json* nested : {&deep_value, &deep_text, &deep_object_text}) {
      // Every argument nested at once, then each alone beside plain texts.
      std::vector<Json> shapes;
      Json all = Json::object();
      for (const auto& n : names) all[n] = *nested;
      shapes.push_back(std::move(all));
      for (const auto& n : names) {
        Json one = Json::object();
        for (const auto& other : names) one[other] = other == n ? *nested : Json("x");
        shapes.push_back(std::move(one));
      }
      for (auto& params : shapes) {
        tools::ToolCall call;
        call.tool_name = skill->name;
        call.params = std::move(params);
        call.task_id = "sweep";
        call.agent_path = "1";
        call.request.work_dir = (home.path() / "work").string();
        Json out = platform::run_until_complete(dispatcher.dispatch(std::move(call)));
        EXPECT_TRUE(out.is_object() && out.contains("success")) << skill->name << ": " << out.dump().substr(0, 300);
        ++calls;
      }
    }
  }
  // The table's tools (without the browser) and the discovered e-mail tool were all swept.
  EXPECT_GE(swept.size(), 30u);
  for (const char* name : {"xlsx-create", "docx-create", "ppt-create", "pdf-create", "workflow", "alarm", "task-plan",
                           "web-search", "url-read", "email"})
    EXPECT_NE(std::find(swept.begin(), swept.end(), name), swept.end()) << name;
  EXPECT_GT(calls, 100u);
}

}  // namespace
}  // namespace corvane::app
