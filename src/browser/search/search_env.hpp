#pragma once
// What the search and reading tools share besides the request: the search
// settings (read afresh at every call), the health tracker, the logger and
// the check for addresses of this machine. Tests replace each part.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/search/engine_health.hpp"
#include "browser/search/guarded_request.hpp"
#include "core/config.hpp"

namespace spdlog {
class logger;
}

namespace corvane::browser {

struct SearchEnv {
  // The `search` section; empty: the live configuration, or the built-in
  // defaults when it cannot be read.
  std::function<core::SearchConfig()> settings;
  EngineHealthTracker* tracker = nullptr;   // null: EngineHealthTracker::get_instance()
  std::shared_ptr<spdlog::logger> logger;   // null: "corvane.skills.search"
  LocalHostCheck local_check;               // empty: is_local_host
  // Replaces every wait limit of the tools (tests of the time-out paths).
  std::optional<std::chrono::milliseconds> wait_limit;

  core::SearchConfig read_settings() const;
  EngineHealthTracker& health() const;
  std::shared_ptr<spdlog::logger> log() const;
  std::chrono::milliseconds wait(std::chrono::milliseconds normal) const { return wait_limit ? *wait_limit : normal; }
};

// A configured base address without trailing slashes.
std::string base_address(const std::string& configured);

}  // namespace corvane::browser
