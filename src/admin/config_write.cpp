#include "admin/config_write.hpp"

namespace corvane::admin {

void change_and_save(core::ConfigManager& mgr, const std::function<void(core::AppConfig&)>& change) {
  core::AppConfig& live = mgr.config();
  core::AppConfig before = live;
  try {
    change(live);
    mgr.save();
  } catch (...) {
    live = std::move(before);
    throw;
  }
}

}  // namespace corvane::admin
