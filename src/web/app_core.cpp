/*
 * Forwards AppCore's default version and environment probes to the core library; an environment
 * check that throws counts as false.
 */
#include "web/app_core.hpp"

#include "core/env_detect.hpp"
#include "core/version.hpp"

namespace corvane::web {

std::string AppCore::version() { return core::get_version(); }

bool AppCore::is_termux() {
  try {
    return core::is_termux();
  } catch (...) {
    return false;
  }
}

bool AppCore::is_desktop() {
  try {
    return core::is_desktop();
  } catch (...) {
    return false;
  }
}

}  // namespace corvane::web
