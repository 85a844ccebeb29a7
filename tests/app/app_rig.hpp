// The set-up the application tests share: a configuration of its own under a
// temporary folder, blind to the environment of the machine running the
// tests, and an application object on it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/corvane_app.hpp"
#include "app/services.hpp"
#include "browser/browser_owner.hpp"
#include "core/config.hpp"

namespace corvane::app::testing_fakes {

// A configuration in <home>/.corvane, loaded (the first load writes the
// defaults). `env` stands in for the process environment; by default it is empty.
inline std::shared_ptr<core::ConfigManager> private_config(
    const std::filesystem::path& home,
    core::EnvLookup env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }) {
  core::ConfigManager::Options o;
  o.config_dir = home / ".corvane";
  o.env = std::move(env);
  auto config = std::make_shared<core::ConfigManager>(std::move(o));
  config->load();
  return config;
}

// An application on `config` that builds its components through `factory`
// and takes `program_folder` for the program's own files.
inline std::unique_ptr<CorvaneApp> make_test_app(std::shared_ptr<core::ConfigManager> config, ServiceFactory& factory,
                                                 const std::filesystem::path& program_folder) {
  CorvaneApp::Options o;
  o.config_mgr = std::move(config);
  o.factory = &factory;
  o.program_folder = program_folder;
  return std::make_unique<CorvaneApp>(std::move(o));
}

// The application's browser objects, from a test's own owner: what the browser,
// profile and site tools and the site routes are given.
class OwnedBrowsers final : public BrowserPoolService {
 public:
  explicit OwnedBrowsers(browser::BrowserOwner& owner) : owner_(owner) {}
  platform::Task<void> close_stealth_browser(std::string profile) override {
    co_await owner_.pool().close_stealth_browser_async(std::move(profile));
  }

 private:
  browser::BrowserOwner& owner_;
};

// Gives `app` a test's own browser objects, as the factory's browser service would.
inline void use_browsers(CorvaneApp& app, browser::BrowserOwner& owner) {
  app.browser_pool = std::make_shared<OwnedBrowsers>(owner);
  app.objects.browsers = std::shared_ptr<browser::BrowserOwner>(std::shared_ptr<void>(), &owner);
}

}  // namespace corvane::app::testing_fakes
