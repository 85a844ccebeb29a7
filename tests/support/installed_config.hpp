#pragma once
// A configuration manager that a test owns: built over the current HOME (or
// given ready-made), loaded, and installed as the process's for the scope's
// lifetime, so code that reads core::get_config() sees this test's files.
// Header-only: only tests that link the core module use it.
#include <memory>
#include <utility>

#include "core/config.hpp"
#include "core/utils.hpp"

namespace corvane::test {

class InstalledConfig {
 public:
  InstalledConfig() : InstalledConfig(core::load_config_manager()) {}
  explicit InstalledConfig(std::shared_ptr<core::ConfigManager> manager)
      : manager_(std::move(manager)), installation_(manager_) {}
  // A test that moved the file of the process's manager moved the path every
  // later reader uses; the next test starts from the default again.
  ~InstalledConfig() { core::set_config_path(core::default_config_path()); }
  InstalledConfig(const InstalledConfig&) = delete;
  InstalledConfig& operator=(const InstalledConfig&) = delete;

  core::ConfigManager& manager() const { return *manager_; }
  core::AppConfig& config() const { return manager_->config(); }

 private:
  std::shared_ptr<core::ConfigManager> manager_;
  core::ConfigView::Installation installation_;
};

}  // namespace corvane::test
