#pragma once
// Shared fixture of the alarm tests: the configured zone (the `timezone` of the
// temp home's config.json) and the host zone both UTC unless a test sets them
// apart (so local wall-clock times equal the fake clock's), a fake clock, a
// fresh registry database and a scheduler on the loop.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/utils.hpp"
#include "data/agent_storage.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "workflow/alarm_scheduler.hpp"
#include "support/test_cipher.hpp"

namespace corvane::workflow::testing {

// An agent record with only its path (and name) set.
inline data::AgentConfig agent_record(std::string path, std::string name = {}) {
  data::AgentConfig a;
  a.path = std::move(path);
  a.name = std::move(name);
  return a;
}

inline platform::Clock::SysTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  namespace chr = std::chrono;
  return platform::Clock::SysTime(chr::sys_days(chr::year(y) / chr::month(mo) / chr::day(d))) + chr::hours(h) +
         chr::minutes(mi) + chr::seconds(s);
}

class AlarmFixture : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    set_zones("UTC", "UTC");
    storage = std::make_shared<data::AgentStorage>(home() / "agents.db", corvane::test::test_cipher(home()));
    storage->init_tables();
  }
  void TearDown() override {
    scheduler.reset();
    platform::run_ready_with_pool();
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    std::filesystem::remove(home() / ".corvane" / "config.json");
    core::clear_tz_cache();
  }

  // The host's zone (TZ) and the configured `timezone`.
  void set_zones(const std::string& host, const std::string& configured) {
    setenv("TZ", host.c_str(), 1);
    tzset();
    std::filesystem::create_directories(home() / ".corvane");
    std::ofstream(home() / ".corvane" / "config.json") << "{\"timezone\": \"" << configured << "\"}";
    core::clear_tz_cache();
  }

  // A started scheduler on the fake clock with the registry and a recording callback.
  AlarmScheduler& make_scheduler() {
    scheduler = std::make_unique<AlarmScheduler>(clock);
    scheduler->set_storage(storage);
    scheduler->set_callback([this](std::string agent_path, Json alarm) -> platform::Task<void> {
      fired.push_back(agent_path + "|" + alarm.value("alarm_id", std::string()));
      rings.push_back(std::move(alarm));
      co_return;
    });
    scheduler->start();
    return *scheduler;
  }

  void tick(platform::Duration d) {
    platform::run_ready_with_pool();
    clock.advance(d);
    platform::run_ready_with_pool();
  }

  Json row(const std::string& agent, const std::string& id) {
    auto r = storage->alarm_get(agent, id);
    return r ? *r : Json();
  }

  platform::FakeClock clock{utc(2025, 3, 10, 10)};  // a Monday, 10:00
  std::shared_ptr<data::AgentStorage> storage;
  std::unique_ptr<AlarmScheduler> scheduler;
  std::vector<std::string> fired;
  std::vector<Json> rings;  // each ring's record, as the callback got it

 private:
  std::optional<std::string> saved_tz_;
};

}  // namespace corvane::workflow::testing
