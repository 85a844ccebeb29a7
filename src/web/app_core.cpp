#include "web/app_core.hpp"

#include "app/env_detect.hpp"
#include "app/version.hpp"

namespace corvane::web {

std::string AppCore::version() { return app::get_version(); }

bool AppCore::is_termux() {
  try {
    return app::is_termux();
  } catch (...) {
    return false;
  }
}

bool AppCore::is_desktop() {
  try {
    return app::is_desktop();
  } catch (...) {
    return false;
  }
}

}  // namespace corvane::web
