#pragma once
// What the search and reading tools share besides the request: the search
// settings (read afresh at every call), the health tracker, the logger and
// the outbound guard's policy. Tests replace each part.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/search/engine_health.hpp"
#include "browser/search/guarded_request.hpp"
#include "core/config.hpp"
#include "platform/outbound_guard.hpp"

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
  // The outbound guard's policy for addresses a model gives the readers;
  // empty: from the settings (allow_private_addresses). Tests whose fake
  // servers listen on 127.0.0.1 open loopback here.
  std::function<platform::outbound::Policy(const core::SearchConfig&)> outbound_policy;
  // Replaces every wait limit of the tools (tests of the time-out paths).
  std::optional<std::chrono::milliseconds> wait_limit;

  core::SearchConfig read_settings() const;
  platform::outbound::Policy guard_policy(const core::SearchConfig& settings) const;
  EngineHealthTracker& health() const;
  std::shared_ptr<spdlog::logger> log() const;
  std::chrono::milliseconds wait(std::chrono::milliseconds normal) const { return wait_limit ? *wait_limit : normal; }
};

// A configured base address without trailing slashes.
std::string base_address(const std::string& configured);

}  // namespace corvane::browser
