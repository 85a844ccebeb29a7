/*
 * Remembers how each search engine has been doing and uses that to choose which to ask next.
 * Callers report outcomes with record_success and record_failure; failures can start a cooldown,
 * during which is_available answers false and a pick prefers other engines. One mutex guards the
 * records, their first-seen order and the round-robin positions, and the methods ending in _locked
 * expect the caller to hold it.
 */
#include "browser/search/engine_health.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/config.hpp"
#include "platform/logger.hpp"
#include "platform/process_view.hpp"

namespace corvane::browser {

namespace {

constexpr std::int64_t kDefaultCooldownBase = 300;
constexpr double kMaxRateLimitCooldown = 3600;

std::optional<std::int64_t> health_configured_base() {
  return core::get_config()->config().search.cooldown_seconds;
}

double health_round_to(double value, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(value * f) / f;
}

}  // namespace

EngineHealthTracker::EngineHealthTracker() : EngineHealthTracker(Options()) {}

// Options left out get defaults: the system clock, the configured cooldown base, the search logger
// and a random seed. A given clock is held by pointer and has to outlive the tracker; a given seed
// makes the random picks repeatable.
EngineHealthTracker::EngineHealthTracker(Options options)
    : clock_(options.clock ? options.clock : &platform::system_clock()),
      cooldown_base_(options.cooldown_base ? std::move(options.cooldown_base) : CooldownBase(health_configured_base)),
      log_(options.logger ? std::move(options.logger) : platform::get_logger("corvane.skills.search")),
      rng_(options.seed ? *options.seed : std::random_device{}()) {}

EngineHealthTracker& EngineHealthTracker::get_instance() {
  return *platform::ProcessView<EngineHealthTracker>::required("search engine health tracker");
}

double EngineHealthTracker::now() const {
  auto since = clock_->now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

std::int64_t EngineHealthTracker::cooldown_base() const {
  try {
    if (auto base = cooldown_base_()) return *base;
  } catch (...) {
    // An unreadable setting falls back to the built-in base below.
  }
  return kDefaultCooldownBase;
}

// Adds a record and its place in order_ together. get_health_report looks up each name of order_
// with at(), which throws if the two ever differ.
EngineStats& EngineHealthTracker::record_locked(const std::string& engine) {
  auto it = stats_.find(engine);
  if (it != stats_.end()) return it->second;
  order_.push_back(engine);
  return stats_[engine];
}

void EngineHealthTracker::record_success(const std::string& engine) {
  std::lock_guard lock(mutex_);
  double t = now();
  EngineStats& s = record_locked(engine);
  s.success_count += 1;
  s.last_success_time = t;
  s.last_use_time = t;
  s.consecutive_fails = 0;
  s.cooldown_until = 0;
  log_->debug("[HealthTracker] {} Success, Cumulative success={}", engine, s.success_count);
}

void EngineHealthTracker::record_failure(const std::string& engine, int status_code) {
  // Read before taking the lock: the configuration has locks of its own.
  std::int64_t base = (status_code == 429 || status_code == 403) ? cooldown_base() : 0;
  std::lock_guard lock(mutex_);
  double t = now();
  EngineStats& s = record_locked(engine);
  s.fail_count += 1;
  s.last_fail_time = t;
  s.last_use_time = t;
  s.consecutive_fails += 1;
  // Counts failures of every kind since the run was last cleared, so two timeouts followed by a
  // 429 give n = 3 and, with a base of 300, a cooldown of 300 * 4 = 1200 seconds.
  std::int64_t n = s.consecutive_fails;
  // These two statuses start a cooldown from the first failure on. With a base of 300 a run of
  // them gives 300, 600, 1200 and 2400 seconds; the fifth would be 4800 and is capped at 3600.
  if (status_code == 429 || status_code == 403) {
    // Doubling in floating point cannot overflow however long the run of failures.
    double cooldown = std::min(static_cast<double>(base) * std::pow(2.0, static_cast<double>(n - 1)),
                               kMaxRateLimitCooldown);
    s.cooldown_until = t + cooldown;
    log_->warn("[HealthTracker] {} received {}, enter cooldown {:.0f}s (Consecutive failures={})", engine,
               status_code, cooldown, n);
  } else if (n >= 3) {
    // 180 seconds at the third failure, 60 more for each further one, and 600 from the tenth on.
    std::int64_t cooldown = std::min<std::int64_t>(60 * n, 600);
    s.cooldown_until = t + static_cast<double>(cooldown);
    log_->warn("[HealthTracker] {} Consecutive failures {} times, cooldown {}s", engine, n, cooldown);
  }
  log_->debug("[HealthTracker] {} Failed(status={}), Cumulative failures={}, Consecutive failures={}", engine,
              status_code, s.fail_count, n);
}

bool EngineHealthTracker::available_locked(const std::string& engine, double t, bool log) {
  auto it = stats_.find(engine);
  if (it == stats_.end()) return true;
  if (t < it->second.cooldown_until) {
    if (log) log_->debug("[HealthTracker] {} In cooldown, Remaining {:.0f}s", engine, it->second.cooldown_until - t);
    return false;
  }
  return true;
}

bool EngineHealthTracker::is_available(const std::string& engine) {
  std::lock_guard lock(mutex_);
  return available_locked(engine, now(), true);
}

// Lists the engines out of cooldown in the given order. If there are none, it changes state: the
// engine whose cooldown ends first is released, its failure run cleared, and returned alone. With
// ends at t + 50 and t + 200 the first is released; on a tie the earlier in the list wins. An
// empty input releases nothing.
std::vector<std::string> EngineHealthTracker::available_list_locked(const std::vector<std::string>& engines,
                                                                    double t) {
  std::vector<std::string> out;
  for (const auto& e : engines)
    if (available_locked(e, t, true)) out.push_back(e);
  if (!out.empty() || engines.empty()) return out;
  log_->warn("[HealthTracker] All engines in cooldown, resetting the engine with the shortest cooldown");
  // Every name of the list has a record here (a name without one is available).
  const std::string* best = nullptr;
  double best_until = 0;
  for (const auto& e : engines) {
    double until = stats_.at(e).cooldown_until;
    if (!best || until < best_until) {
      best = &e;
      best_until = until;
    }
  }
  EngineStats& s = stats_.at(*best);
  s.cooldown_until = 0;
  s.consecutive_fails = 0;
  return {*best};
}

std::vector<std::string> EngineHealthTracker::get_available_engines(const std::vector<std::string>& engines) {
  std::lock_guard lock(mutex_);
  return available_list_locked(engines, now());
}

// Returns one of the given names and throws on an empty list. A single name is returned without a
// look at its cooldown.
std::string EngineHealthTracker::pick_engine(const std::vector<std::string>& engines, const std::string& strategy,
                                             const std::string& group) {
  if (engines.empty()) throw std::invalid_argument("The engine list cannot be empty");
  if (engines.size() == 1) return engines.front();
  std::lock_guard lock(mutex_);
  std::vector<std::string> candidates = available_list_locked(engines, now());
  const std::size_t count = candidates.size();

  if (strategy == STRATEGY_WEIGHTED) {
    std::vector<double> weights;
    for (const auto& c : candidates) {
      const EngineStats& s = record_locked(c);
      std::int64_t total = s.success_count + s.fail_count;
      // The weight is the success rate with a floor of 0.1, so a failing engine can still be
      // picked and recover: 8 of 10 gives 0.8, 0 of 5 gives 0.1, and no history gives 1.0.
      weights.push_back(total == 0 ? 1.0
                                   : std::max(static_cast<double>(s.success_count) / static_cast<double>(total), 0.1));
    }
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    return candidates[pick(rng_)];
  }
  if (strategy == STRATEGY_LEAST_RECENT) {
    // Use times change when an outcome is recorded, not when an engine is picked, so two picks
    // with no report between them give the same engine if the candidates stay the same. Ties keep
    // the earlier candidate.
    std::size_t best = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (record_locked(candidates[i]).last_use_time < record_locked(candidates[best]).last_use_time) best = i;
    return candidates[best];
  }
  if (strategy == STRATEGY_RANDOM) {
    std::uniform_int_distribution<std::size_t> pick(0, count - 1);
    return candidates[pick(rng_)];
  }
  // Round robin, also for unknown strategy names.
  std::uint64_t& position = positions_[group];
  // With three candidates the picks go 0, 1, 2, and the stored 3 then wraps to 0. Taking the
  // position modulo the current count keeps the index valid when cooldowns have shortened the
  // list.
  std::size_t p = static_cast<std::size_t>(position % count);
  position = p + 1;
  return candidates[p];
}

Json EngineHealthTracker::get_health_report() {
  std::lock_guard lock(mutex_);
  double t = now();
  Json report = Json::object();
  for (const auto& name : order_) {
    const EngineStats& s = stats_.at(name);
    std::int64_t total = s.success_count + s.fail_count;
    Json r = Json::object();
    r["success_count"] = s.success_count;
    r["fail_count"] = s.fail_count;
    r["success_rate"] = total > 0 ? health_round_to(static_cast<double>(s.success_count) / static_cast<double>(total), 2) : 0.0;
    r["consecutive_fails"] = s.consecutive_fails;
    r["is_available"] = available_locked(name, t, false);
    // A cooldown that is already over would give a negative rest, so it is cut to 0.
    r["cooldown_remaining"] = std::max(health_round_to(s.cooldown_until - t, 1), 0.0);
    report[name] = std::move(r);
  }
  return report;
}

// An empty name clears everything, round-robin positions included. A single name loses its record
// and its place in the order, while the positions stay.
void EngineHealthTracker::reset(const std::string& engine) {
  std::lock_guard lock(mutex_);
  if (engine.empty()) {
    stats_.clear();
    order_.clear();
    positions_.clear();
    return;
  }
  if (stats_.erase(engine) > 0) order_.erase(std::remove(order_.begin(), order_.end(), engine), order_.end());
}

// Returns a copy taken under the lock, so later updates do not show in it.
std::optional<EngineStats> EngineHealthTracker::stats(const std::string& engine) const {
  std::lock_guard lock(mutex_);
  auto it = stats_.find(engine);
  if (it == stats_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvane::browser
