/*
 * Resolves what the search tools share: each getter prefers the part set in SearchEnv and
 * otherwise falls back on the shared default. No result is kept here between calls.
 */
#include "browser/search/search_env.hpp"

#include "core/outbound_policy.hpp"
#include "platform/logger.hpp"

namespace corvane::browser {

// The catch covers a throwing `settings` function as well as the live configuration.
core::SearchConfig SearchEnv::read_settings() const {
  try {
    if (settings) return settings();
    return core::get_config()->config().search;
  } catch (...) {
    // An unreadable configuration must not stop a search.
    return core::SearchConfig();
  }
}

platform::outbound::Policy SearchEnv::guard_policy(const core::SearchConfig& s) const {
  return outbound_policy ? outbound_policy(s) : core::outbound_policy(s);
}

EngineHealthTracker& SearchEnv::health() const { return tracker ? *tracker : EngineHealthTracker::get_instance(); }

std::shared_ptr<spdlog::logger> SearchEnv::log() const {
  return logger ? logger : platform::get_logger("corvane.skills.search");
}

std::string base_address(const std::string& configured) {
  // Callers append paths such as "/search", so a slash left here would be doubled.
  std::string s = configured;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace corvane::browser
