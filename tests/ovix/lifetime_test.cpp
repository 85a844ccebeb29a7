// Clients and the per-agent service closed or dropped while their background
// tasks (receive loops, asynchronous callbacks, reconnect monitors) are in
// flight against the fake relay: nothing resumes into a freed object.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ovix/core.hpp"
#include "ovix/ovix_service.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "support/fake_ovix_relay.hpp"
#include "support/temp_home.hpp"

namespace corvane::ovix {
namespace {

using platform::Task;

template <class T>
T lifetime_run(Task<T> t) {
  return platform::run_until_complete(std::move(t));
}

Task<bool> lifetime_wait_until(std::function<bool()> pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) co_return true;
    co_await platform::sleep_for(std::chrono::milliseconds(10));
  }
  co_return pred();
}

bool lifetime_wait(std::function<bool()> pred) { return lifetime_run(lifetime_wait_until(std::move(pred))); }

// Lets the loop run for a while (what was cancelled unwinds meanwhile).
void lifetime_settle() { lifetime_run(platform::sleep_for(std::chrono::milliseconds(50))); }

std::size_t lifetime_live(const std::string& name) {
  auto names = platform::live_task_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

Json lifetime_message(const std::string& id) {
  Json data = Json::object();
  data["id"] = id;
  data["content"] = "hello";
  Json frame = Json::object();
  frame["type"] = "message";
  frame["from"] = "someone";
  frame["data"] = data;
  return frame;
}

Task<void> lifetime_drop_on_loop(std::unique_ptr<OvixCore>& client) {
  client.reset();
  co_return;
}

class OvixLifetimeTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override { relay.start(); }
  void TearDown() override { relay.stop(); }

  // A connected client whose message callback holds its task until cancelled.
  std::unique_ptr<OvixCore> held_client(const std::string& name, std::string* account) {
    auto c = std::make_unique<OvixCore>((path() / name / "data.db").string(), relay.base_url());
    *account = lifetime_run(c->create_my_agent(name)).account_id;
    auto gate = gate_;
    auto started = started_;
    auto resumed = resumed_;
    c->on_message({nullptr, [gate, started, resumed](Json) -> Task<void> {
                     ++*started;
                     co_await gate->wait();  // never set: only a cancel ends it
                     ++*resumed;
                   }});
    lifetime_run(c->connect());
    std::string id = *account;
    EXPECT_TRUE(lifetime_wait([&] {
      auto online = relay.online_accounts();
      return std::find(online.begin(), online.end(), id) != online.end();
    }));
    return c;
  }

  corvane::test::FakeOvixRelay relay;
  std::shared_ptr<platform::AsyncEvent> gate_ = std::make_shared<platform::AsyncEvent>();
  std::shared_ptr<int> started_ = std::make_shared<int>(0);
  std::shared_ptr<int> resumed_ = std::make_shared<int>(0);
};

TEST_F(OvixLifetimeTest, ClosedClientEndsItsLoopAndCallbacks) {
  std::string account;
  auto c = held_client("closed", &account);
  relay.push_frame(account, lifetime_message("m1"));
  ASSERT_TRUE(lifetime_wait([&] { return *started_ == 1; }));
  EXPECT_EQ(c->task_count(), 2u);  // the receive loop and the held callback
  lifetime_run(c->close());
  EXPECT_EQ(c->task_count(), 0u);
  EXPECT_FALSE(c->is_connected());
  c.reset();
  lifetime_settle();
  EXPECT_EQ(*resumed_, 0);
}

TEST_F(OvixLifetimeTest, DroppedClientWaitsForItsTasksOffTheLoop) {
  std::string account;
  auto c = held_client("dropped", &account);
  relay.push_frame(account, lifetime_message("m1"));
  ASSERT_TRUE(lifetime_wait([&] { return *started_ == 1; }));
  ASSERT_EQ(lifetime_live("ovix-receive"), 1u);
  c.reset();  // no close(): the destructor cancels and waits
  EXPECT_EQ(lifetime_live("ovix-receive"), 0u);
  EXPECT_EQ(lifetime_live("ovix-on_message"), 0u);
  lifetime_settle();
  EXPECT_EQ(*resumed_, 0);
}

TEST_F(OvixLifetimeTest, ClientDroppedOnTheLoopLeavesWithoutTouchingIt) {
  std::string account;
  auto c = held_client("onloop", &account);
  ASSERT_EQ(lifetime_live("ovix-receive"), 1u);
  // On the loop the destructor cannot wait: the loop, woken by its shut
  // socket, must end without reading the freed client.
  lifetime_run(lifetime_drop_on_loop(c));
  ASSERT_TRUE(lifetime_wait([] { return lifetime_live("ovix-receive") == 0; }));
  relay.push_frame(account, lifetime_message("m2"));
  lifetime_settle();
  EXPECT_EQ(*started_, 0);
}

TEST_F(OvixLifetimeTest, ServiceStoppedOrDroppedWithMonitorsRunning) {
  platform::FakeClock clock;
  for (bool stop_first : {true, false}) {
    SCOPED_TRACE(stop_first ? "stopped" : "dropped");
    auto service = std::make_unique<OvixService>(path() / (stop_first ? "a" : "b"), relay.base_url(), &clock);
    ASSERT_TRUE(lifetime_run(service->connect_agent("1")));
    ASSERT_TRUE(lifetime_run(service->connect_agent("2")));
    platform::run_ready();
    EXPECT_EQ(lifetime_live("ovix-monitor-1"), 1u);
    EXPECT_EQ(lifetime_live("ovix-receive"), 2u);
    if (stop_first) {
      lifetime_run(service->stop());
      EXPECT_FALSE(service->is_agent_connected("1"));
      EXPECT_EQ(lifetime_live("ovix-monitor-1"), 0u);
      // A restarted web server connects the agent again, monitor included.
      ASSERT_TRUE(lifetime_run(service->connect_agent("1")));
      platform::run_ready();
      EXPECT_EQ(lifetime_live("ovix-monitor-1"), 1u);
    }
    service.reset();
    EXPECT_EQ(lifetime_live("ovix-monitor-1"), 0u);
    EXPECT_EQ(lifetime_live("ovix-monitor-2"), 0u);
    EXPECT_EQ(lifetime_live("ovix-receive"), 0u);
    clock.advance(std::chrono::seconds(10));
    lifetime_settle();
  }
}

}  // namespace
}  // namespace corvane::ovix
