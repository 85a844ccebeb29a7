#pragma once
// A message still in its handler when the bot stops, or when the bot is
// dropped without stop(): the handler and the bot's own tasks are cancelled
// and waited for, never resumed afterwards; a stopped bot that can start
// again receives messages again. Every adapter answers the same check; each
// brings only how it is reached.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chatbot/adapter_harness.hpp"
#include "chatbot/chatbot_test_util.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace corvane::chatbot::test {

struct InFlightRig {
  // The bot's settings; the message handler is replaced by one that never ends on its own.
  std::function<BotSettings()> settings;
  // The bot's named tasks: one each while a message is held, none once it is stopped or dropped.
  std::vector<std::string> tasks;
  // The one of them that runs whenever the bot listens, held message or not (empty: none).
  std::string listener;
  // The bot takes messages (checked after every start).
  std::function<bool()> listening = [] { return true; };
  // Sends the n-th held message; unset when the bot brings one by itself as it starts.
  std::function<void(int)> deliver;
  bool restarts = true;
  // What else must hold once the bot is gone (connections closed, say).
  std::function<bool()> closed;
  // The clock the bot's waits sleep on, moved on at the end so nothing left could wake.
  platform::FakeClock* clock = nullptr;
};

inline long live_tasks(const std::string& name) {
  auto names = platform::live_task_names();
  return std::count(names.begin(), names.end(), name);
}

template <class Bot>
void expect_handler_in_flight_is_cancelled(AdapterHarness<Bot>& h, const InFlightRig& rig) {
  auto gate = std::make_shared<platform::AsyncEvent>();
  auto entered = std::make_shared<int>(0);
  auto resumed = std::make_shared<int>(0);
  auto each_task = [&](long n) {
    for (const auto& t : rig.tasks) EXPECT_EQ(live_tasks(t), n) << t;
  };
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stopped" : "dropped");
    BotSettings s = rig.settings();
    s.message_handler = [gate, entered, resumed](ChatMessage, ChatReplyTarget&) -> platform::Task<void> {
      ++*entered;
      co_await gate->wait();  // never set: only a cancel ends it
      ++*resumed;
    };
    h.make(std::move(s));
    const int before = *entered;
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(run_until(rig.listening));
    if (rig.deliver) rig.deliver(before);
    ASSERT_TRUE(run_until([&] { return *entered == before + 1; }));
    each_task(1);
    if (stop_first) {
      h.stop();
      each_task(0);
      if (rig.restarts) {
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(run_until([&] { return rig.listening() && (rig.listener.empty() || live_tasks(rig.listener) == 1); }));
        h.stop();
      }
    } else {
      // The start task reads the bot when it ends, so it goes first.
      h.runner.cancel();
      ASSERT_TRUE(run_until([&] { return h.runner.done(); }));
      h.runner = platform::TaskHandle();
    }
    h.bot.reset();
    each_task(0);
    if (rig.closed) {
      ASSERT_TRUE(run_until(rig.closed));
    }
  }
  if (rig.clock) rig.clock->advance(std::chrono::seconds(120));
  platform::run_ready_with_pool();
  EXPECT_EQ(*resumed, 0);
}

}  // namespace corvane::chatbot::test
