#pragma once
// An execution engine on a temp home and work folder, a fake clock for its
// time limits and a PATH that finds the fake "docker" first.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "core/version.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"
#include "tools/executor/execution_engine.hpp"

namespace corvane::tools::test {

inline std::filesystem::path fixtures_dir() {
  namespace fs = std::filesystem;
  const fs::path rel = fs::path(__FILE__).parent_path() / "fixtures";
  if (rel.is_absolute()) return rel;
  std::error_code ec;
  for (const fs::path& base : {fs::current_path(ec), core::program_dir(), core::program_dir().parent_path()}) {
    if (fs::exists(base / rel / "docker", ec)) return fs::canonical(base / rel, ec);
  }
  return rel;
}

// Runs the loop's ready handlers until `done` holds or `limit` of real time
// passed (children and pipes make progress meanwhile).
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    platform::run_ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  platform::run_ready();
  return true;
}

inline platform::Task<void> run_into(ExecutionEngine* engine, std::string language, std::string code,
                                     ExecOptions options, std::optional<ExecResult>* out) {
  *out = co_await engine->execute(std::move(language), std::move(code), std::move(options));
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { std::filesystem::create_directories(work); }

  ExecutorSettings settings() {
    ExecutorSettings s;
    s.clock = &clock;
    s.auto_fix = false;
    s.source_env = EnvMap{{"PATH", fixtures_dir().string() + ":/usr/local/bin:/usr/bin:/bin"},
                          {"HOME", home.path().string()},
                          {"LANG", "C.UTF-8"}};
    return s;
  }
  // Engines and results live as long as the test, so runs still going when
  // a test stops early never touch freed memory; TearDown ends them.
  std::shared_ptr<ExecutionEngine> make(ExecutorSettings s) {
    engines_.push_back(std::make_shared<ExecutionEngine>(std::move(s)));
    return engines_.back();
  }
  std::shared_ptr<ExecutionEngine> make() { return make(settings()); }

  void TearDown() override {
    for (auto& e : engines_) e->cancel_current();
    pump_until([] { return platform::live_task_count() == 0; }, std::chrono::milliseconds(60000));
  }

  // Starts a run in the background (in `work` unless the options name a
  // folder); the slot is filled when it ends.
  std::optional<ExecResult>& start(ExecutionEngine& e, std::string language, std::string code,
                                   ExecOptions options = {}) {
    if (options.work_dir.empty() && options.request.work_dir.empty()) options.work_dir = work.string();
    auto& out = results_.emplace_back();
    platform::spawn("exec", run_into(&e, std::move(language), std::move(code), std::move(options), &out));
    return out;
  }
  ExecResult run(ExecutionEngine& e, std::string language, std::string code, ExecOptions options = {}) {
    auto& out = start(e, std::move(language), std::move(code), std::move(options));
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }));
    return out.value_or(ExecResult{});
  }

  corvane::test::TempDir home;
  std::filesystem::path work = home.path() / "workspace";
  platform::FakeClock clock;

 private:
  std::deque<std::shared_ptr<ExecutionEngine>> engines_;
  std::deque<std::optional<ExecResult>> results_;
};

}  // namespace corvane::tools::test
