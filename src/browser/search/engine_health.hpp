#pragma once
// Health of the web search engines and academic sources: successes and
// failures per name, cooldowns after rate limiting or repeated failures, and
// the choice of the preferred engine of a search by a load-balancing strategy.
//
// One tracker per process (get_instance) is shared by every search, so one
// conversation's failures steer the next conversation's searches. Nothing is
// stored on disk. Times come from the injected clock, so tests drive
// cooldowns without waiting. All operations take the one mutex exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace spdlog {
class logger;
}

namespace corvane::browser {

struct EngineStats {
  std::int64_t success_count = 0;
  std::int64_t fail_count = 0;
  double last_success_time = 0;  // wall-clock seconds since the epoch
  double last_fail_time = 0;
  double last_use_time = 0;
  double cooldown_until = 0;  // unavailable while now < this; 0: no cooldown
  std::int64_t consecutive_fails = 0;
};

class EngineHealthTracker {
 public:
  static constexpr const char* STRATEGY_ROUND_ROBIN = "round_robin";
  static constexpr const char* STRATEGY_WEIGHTED = "weighted";
  static constexpr const char* STRATEGY_LEAST_RECENT = "least_recent";
  static constexpr const char* STRATEGY_RANDOM = "random";

  // Base of the 429/403 cooldown in seconds, read at every such failure;
  // nullopt (or a throw) means the configuration could not be read.
  using CooldownBase = std::function<std::optional<std::int64_t>()>;

  struct Options {
    platform::Clock* clock = nullptr;          // null: the system clock
    CooldownBase cooldown_base;                // empty: search.cooldown_seconds of the live configuration
    std::shared_ptr<spdlog::logger> logger;    // null: "corvane.skills.search"
    std::optional<std::uint32_t> seed;         // random strategies; none: random device
  };

  EngineHealthTracker();
  explicit EngineHealthTracker(Options options);

  // The tracker the program's owner installed (see browser_owner.hpp);
  // throws std::logic_error when none is.
  static EngineHealthTracker& get_instance();

  void record_success(const std::string& engine);
  void record_failure(const std::string& engine, int status_code = 0);
  bool is_available(const std::string& engine);
  // The available names in list order; when none is, the one whose cooldown
  // ends first is freed and returned alone. Empty only for an empty list.
  std::vector<std::string> get_available_engines(const std::vector<std::string>& engines);
  // Throws std::invalid_argument for an empty list.
  std::string pick_engine(const std::vector<std::string>& engines,
                          const std::string& strategy = STRATEGY_ROUND_ROBIN,
                          const std::string& group = "web");
  // Name -> {success_count, fail_count, success_rate, consecutive_fails,
  // is_available, cooldown_remaining}, in the order the records were created.
  Json get_health_report();
  // One name, or everything (round-robin positions included) when empty.
  void reset(const std::string& engine = "");

  // A copy of one record, nullopt when the name was never recorded.
  std::optional<EngineStats> stats(const std::string& engine) const;

 private:
  double now() const;
  EngineStats& record_locked(const std::string& engine);
  bool available_locked(const std::string& engine, double now, bool log);
  std::vector<std::string> available_list_locked(const std::vector<std::string>& engines, double now);
  std::int64_t cooldown_base() const;

  platform::Clock* clock_;
  CooldownBase cooldown_base_;
  std::shared_ptr<spdlog::logger> log_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, EngineStats> stats_;
  std::vector<std::string> order_;  // record creation order
  std::unordered_map<std::string, std::uint64_t> positions_;
  std::mt19937 rng_;
};

}  // namespace corvane::browser
