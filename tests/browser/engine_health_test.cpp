/*
 * Checks how recorded successes and failures turn into cooldowns, and how cooldowns and call
 * history steer the choice of an engine. Tests feed results to the tracker, move a fake clock by
 * hand and read back the record, the pick or the health report, so no cooldown is waited out in
 * real time. A 403 or 429 starts a cooldown at once, while plain failures need three in a row. The
 * tracker keeps its streaks and rotation positions between calls, so each expectation depends on
 * the calls before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "browser/search/engine_health.hpp"
#include "search_rig.hpp"

namespace corvane::browser {
namespace {

using namespace std::chrono_literals;

class EngineHealthTest : public ::testing::Test {
 protected:
  platform::FakeClock clock;
  test::CapturedLog log;
  std::int64_t base = 300;
  bool config_readable = true;
  // Declared after the clock, log and settings because its options are built from them during
  // construction.
  EngineHealthTracker tracker{[this] {
    EngineHealthTracker::Options o;
    o.clock = &clock;
    o.logger = log.logger;
    // The base is fetched through this callback, so a test can change it, or make reading it
    // throw, after the tracker exists.
    o.cooldown_base = [this]() -> std::optional<std::int64_t> {
      if (!config_readable) throw std::runtime_error("no configuration");
      return base;
    };
    // A fixed seed keeps the random and weighted picks the same from run to run.
    o.seed = 1;
    return o;
  }()};

  // Seconds left by the fake clock, or -1 for an engine without a record. Unlike the report's
  // cooldown_remaining, this goes below zero once the end has passed.
  double cooldown_left(const std::string& name) {
    auto s = tracker.stats(name);
    double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    return s ? s->cooldown_until - now : -1;
  }
};

TEST_F(EngineHealthTest, RateLimitCooldownDoublesUpToAnHour) {
  // Expected cooldown after each consecutive 429, default base 300.
  const double expected[] = {300, 600, 1200, 2400, 3600, 3600};
  // The fifth value would be 300 x 2^4 = 4800 and is cut to 3600. The clock stands still, so each
  // cooldown is seen to replace the previous one rather than add to it.
  for (double want : expected) {
    tracker.record_failure("bing", 429);
    EXPECT_DOUBLE_EQ(cooldown_left("bing"), want);
  }
  EXPECT_TRUE(log.has("[HealthTracker] bing received 429, enter cooldown 600s (Consecutive failures=2)"));
  EXPECT_FALSE(tracker.is_available("bing"));
  // One success ends a running cooldown with no time passing, and clears the streak that drives
  // the doubling.
  tracker.record_success("bing");
  EXPECT_TRUE(tracker.is_available("bing"));
  EXPECT_EQ(tracker.stats("bing")->consecutive_fails, 0);
  EXPECT_EQ(tracker.stats("bing")->cooldown_until, 0);
}

TEST_F(EngineHealthTest, ConfiguredBaseAndUnreadableConfiguration) {
  base = 100;
  for (double want : {100.0, 200.0, 400.0}) {
    tracker.record_failure("google", 403);
    EXPECT_DOUBLE_EQ(cooldown_left("google"), want);
  }
  // The exception must not escape record_failure; the tracker falls back to 300 instead of the 100
  // set above.
  config_readable = false;
  tracker.record_failure("baidu", 429);
  EXPECT_DOUBLE_EQ(cooldown_left("baidu"), 300);
}

TEST_F(EngineHealthTest, PlainFailuresCoolDownFromTheThird) {
  tracker.record_failure("duckduckgo");
  tracker.record_failure("duckduckgo");
  EXPECT_TRUE(tracker.is_available("duckduckgo"));
  tracker.record_failure("duckduckgo");
  EXPECT_DOUBLE_EQ(cooldown_left("duckduckgo"), 180);
  EXPECT_TRUE(log.has("[HealthTracker] duckduckgo Consecutive failures 3 times, cooldown 180s"));
  for (int i = 4; i <= 12; ++i) tracker.record_failure("duckduckgo");
  // The twelfth plain failure gives 600, well below the 3600 that rate-limit failures reach.
  EXPECT_DOUBLE_EQ(cooldown_left("duckduckgo"), 600);

  // A 403 as the third failure in a row: the rate-limit rule, 300 x 2^2.
  tracker.record_failure("bing");
  tracker.record_failure("bing");
  tracker.record_failure("bing", 403);
  EXPECT_DOUBLE_EQ(cooldown_left("bing"), 1200);

  // The cooldown ends by itself.
  clock.advance(std::chrono::seconds(1201));
  EXPECT_TRUE(tracker.is_available("bing"));
}

TEST_F(EngineHealthTest, AllInCooldownFreesTheOneEndingFirst) {
  const std::vector<std::string> engines{"duckduckgo", "bing", "google", "baidu"};
  tracker.record_failure("duckduckgo", 429);  // 300
  tracker.record_failure("bing", 429);
  tracker.record_failure("bing", 429);        // 600
  clock.advance(10s);
  tracker.record_failure("google", 429);      // ends at 310
  tracker.record_failure("baidu", 403);       // ends at 310
  for (const char* strategy : {"round_robin", "weighted", "least_recent", "random"}) {
    // Its second 429 runs 600 seconds from 10, to 610. Without it, duckduckgo would end at 300 and
    // be freed before google in the first round.
    tracker.record_failure("duckduckgo", 429);  // back into a longer cooldown
    auto fails_before = tracker.stats("google")->fail_count;
    std::string picked = tracker.pick_engine(engines, strategy);
    EXPECT_EQ(picked, "google") << strategy;
    EXPECT_EQ(tracker.stats("google")->consecutive_fails, 0);
    EXPECT_EQ(tracker.stats("google")->cooldown_until, 0);
    EXPECT_EQ(tracker.stats("google")->fail_count, fails_before);  // counts stay
    // Being freed cleared google's streak, so this counts as a first 429 again: 10 + 300 = 310,
    // the same end as baidu's.
    tracker.record_failure("google", 429);  // ties with baidu again; list order decides
  }
  EXPECT_TRUE(log.has("All engines in cooldown"));
  EXPECT_THROW(tracker.pick_engine({}), std::invalid_argument);
  // One name is returned without looking at it.
  EXPECT_EQ(tracker.pick_engine({"bing"}), "bing");
}

TEST_F(EngineHealthTest, RoundRobinKeepsOnePositionPerGroup) {
  const std::vector<std::string> engines{"duckduckgo", "bing", "google", "baidu"};
  std::vector<std::string> picks;
  for (int i = 0; i < 5; ++i) picks.push_back(tracker.pick_engine(engines));
  EXPECT_EQ(picks, (std::vector<std::string>{"duckduckgo", "bing", "google", "baidu", "duckduckgo"}));
  const std::vector<std::string> sources{"scholar", "arxiv", "semantic_scholar"};
  EXPECT_EQ(tracker.pick_engine(sources, "round_robin", "academic"), "scholar");
  // An unknown strategy acts as round robin on the default group: its fifth pick was duckduckgo,
  // so bing is next, and the academic pick in between moved nothing.
  EXPECT_EQ(tracker.pick_engine(engines, "no-such-strategy"), "bing");
  EXPECT_EQ(tracker.pick_engine(sources, "round_robin", "academic"), "arxiv");

  tracker.record_success("bing");
  tracker.reset("bing");
  EXPECT_FALSE(tracker.stats("bing"));
  EXPECT_EQ(tracker.pick_engine(engines), "google");  // positions survive a named reset
  tracker.reset();
  // A full reset clears the positions too; otherwise baidu would follow google.
  EXPECT_EQ(tracker.pick_engine(engines), "duckduckgo");
}

TEST_F(EngineHealthTest, WeightedAndLeastRecent) {
  const std::vector<std::string> engines{"duckduckgo", "bing"};
  for (int i = 0; i < 2; ++i) tracker.record_failure("duckduckgo");  // no cooldown yet, weight 0.1
  std::map<std::string, int> counts;
  for (int i = 0; i < 1100; ++i) counts[tracker.pick_engine(engines, "weighted")]++;
  // Weights 0.1 against 1.0 (bing has no calls): about 100 against 1000.
  EXPECT_GT(counts["duckduckgo"], 40);
  // 1100 x 0.1 / 1.1 gives 100 expected picks; the bounds leave wide room for chance.
  EXPECT_LT(counts["duckduckgo"], 200);
  // The weighted look-up created bing's record without counting a call.
  ASSERT_TRUE(tracker.stats("bing"));
  EXPECT_EQ(tracker.stats("bing")->success_count + tracker.stats("bing")->fail_count, 0);

  // None of the three has a recorded call, so list order decides.
  EXPECT_EQ(tracker.pick_engine({"google", "baidu", "bing"}, "least_recent"), "google");
  tracker.record_success("google");
  clock.advance(1s);
  tracker.record_success("bing");
  EXPECT_EQ(tracker.pick_engine({"google", "baidu", "bing"}, "least_recent"), "baidu");
  tracker.record_success("baidu");
  // google was last used one second before bing and baidu, which makes it the oldest.
  EXPECT_EQ(tracker.pick_engine({"google", "baidu", "bing"}, "least_recent"), "google");
}

TEST_F(EngineHealthTest, HealthReport) {
  tracker.record_success("bing");
  tracker.record_failure("bing");
  tracker.record_failure("bing", 429);
  tracker.record_success("google");
  tracker.record_failure("baidu", 429);
  clock.advance(std::chrono::milliseconds(100250));
  Json report = tracker.get_health_report();
  ASSERT_EQ(report.size(), 3u);
  // Sorting by name would put baidu first.
  EXPECT_EQ(report.begin().key(), "bing");  // creation order
  // One success in three calls, rounded to two decimals.
  EXPECT_DOUBLE_EQ(report["bing"]["success_rate"].get<double>(), 0.33);
  EXPECT_EQ(report["bing"]["consecutive_fails"], 2);
  EXPECT_FALSE(report["bing"]["is_available"].get<bool>());
  // The 429 was the second failure in a row, so 600 - 100.25 = 499.75, rounded to one decimal.
  EXPECT_DOUBLE_EQ(report["bing"]["cooldown_remaining"].get<double>(), 499.8);
  EXPECT_DOUBLE_EQ(report["google"]["success_rate"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(report["google"]["cooldown_remaining"].get<double>(), 0.0);
  EXPECT_FALSE(report.contains("duckduckgo"));
  clock.advance(std::chrono::seconds(1000));
  // 1100.25 seconds have passed since a 300 second cooldown began; the report stops at zero
  // instead of going negative.
  EXPECT_DOUBLE_EQ(tracker.get_health_report()["baidu"]["cooldown_remaining"].get<double>(), 0.0);
  EXPECT_TRUE(tracker.get_health_report()["baidu"]["is_available"].get<bool>());
}

}  // namespace
}  // namespace corvane::browser
