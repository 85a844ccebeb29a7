/*
 * Exercises the chat cleanup against a fake clock, so records age only when a test advances it.
 * Each fixture test fills the shared state (run records, queues, locks, task lists, progress),
 * runs one of the two passes and checks what is left. The short pass drops finished records past
 * their lifetime, and the periodic pass clears what abandoned sessions left behind. A held lock or
 * an unfinished run protects its session, so most cases pair an entry that must go with one that
 * must stay. The last test checks the choice of knowledge cache keys without the fixture.
 */
#include "chat/cleanup.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "web/api_server.hpp"
#include "chat/chat_locks.hpp"
#include "chat/run_records.hpp"
#include "chat/task_plan.hpp"
#include "chat/agent_turn_fakes.hpp"

namespace corvane::chat {
namespace {

using namespace std::chrono_literals;

// Neighbours that count their sweeps; the message queues' sweep fails.
struct CountingSweeps : CleanupSweeps {
  int given_back = 0;
  int neighbour_calls = 0;
  void idle_message_queues() override {
    // Counted before the throw, so the failing sweep still adds to the total a test compares.
    ++neighbour_calls;
    throw std::runtime_error("broken neighbour");
  }
  void idle_browsers() override { ++neighbour_calls; }
  void evict_chatbot_sessions() override { ++neighbour_calls; }
  void give_back_memory() override { ++given_back; }
  std::map<std::string, std::vector<Json>> kept;
  // Records what the cleanup hands over per session, so a test can tell a queue passed on from one
  // that simply vanished.
  void keep_dropped_follow_ups(const std::string& sid, std::vector<Json> entries) override {
    kept[sid] = std::move(entries);
  }
};

// Members are built in declaration order, so `cleanup` comes last, after everything passed to it.
// `main_agent` starts null, and a test may assign it later: the cleanup sees the new value.
struct CleanupTest : ::testing::Test {
  platform::FakeClock clock;
  ExecutionLockRecord lock_record;
  RunRecordStore::Map map;
  RunState runs{clock, &map};
  ChatLocks locks{clock, lock_record, "UTC"};
  TaskListStore tasks;
  Json progress = Json::object();
  std::shared_ptr<MainAgentPort> main_agent;
  CountingSweeps sweeps;
  ChatCleanup cleanup{runs, locks, tasks, progress, main_agent, sweeps};
};

TEST_F(CleanupTest, StaleSweepDropsRecordsAfterThreeHundredSecondsWithUnheldLocks) {
  runs.records.open("old", "1", "m", "");
  runs.records.mark_done("old", "r");
  runs.records.open("held", "1", "m", "");
  runs.records.mark_done("held", "r");
  locks.get_session_lock("old");
  // Asking for a lock creates its entry. "old" stays unheld, while "held" is taken and never
  // released here, which is the only difference between the two sessions.
  ASSERT_TRUE(locks.get_session_lock("held")->try_lock());
  clock.advance(299s);
  cleanup.cleanup_stale_sessions();
  EXPECT_EQ(map.size(), 2u);
  // 299 s plus 2 s makes 301 s, just past the 300 s lifetime, while the first sweep ran just short
  // of it.
  clock.advance(2s);
  cleanup.cleanup_stale_sessions();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(locks.session_locks().contains("old"));
  // Still in use by a run working off follow-ups: kept, so nobody runs beside it.
  EXPECT_TRUE(locks.session_locks().contains("held"));
}

TEST_F(CleanupTest, MemoryIsGivenBackOnlyAfterASweepDroppedRecords) {
  // A reference, so every later check reads the current count.
  const int& given_back = sweeps.given_back;
  runs.records.open("a", "1", "m", "");
  runs.records.mark_done("a", "r");
  runs.records.open("b", "1", "m", "");
  runs.records.mark_done("b", "r");
  // No time has passed since the runs finished, so nothing is dropped and no memory is given back.
  cleanup.cleanup_stale_sessions();
  EXPECT_EQ(given_back, 0);
  runs.records.ttl_seconds = 10;  // the lifetime can be set
  clock.advance(11s);
  cleanup.cleanup_stale_sessions();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(given_back, 1);  // once per sweep, not per record
  cleanup.periodic_memory_cleanup();
  EXPECT_EQ(given_back, 1);
}

TEST_F(CleanupTest, AbandonedSessionsLoseTheirState) {
  // "queued" has a queue but no record, no progress and no held lock, so nothing marks it as in
  // use.
  runs.msg_queues["queued"].push_back(Json{{"message", "x"}});
  tasks.set("agent_done", Json::array({{{"text", "a"}, {"status", "done"}}}));
  // One pending item is enough to keep the whole list, even beside a finished one.
  tasks.set("agent_pending", Json::array({{{"text", "a"}, {"status", "done"}}, {{"text", "b"}, {"status", "pending"}}}));
  // Agents' own lists go the same way, and only theirs.
  tasks.set_agent("7", Json::array({{{"text", "a"}, {"status", "done"}}}));
  tasks.set_agent("8", Json::array({{{"text", "b"}, {"status", "pending"}}}));
  runs.msg_queues["progress_done"].push_back(Json{{"message", "x"}});
  progress["progress_done"] = Json{{"status", "done"}, {"done", true}};
  runs.msg_queues["progress_running"].push_back(Json{{"message", "x"}});
  progress["progress_running"] = Json{{"status", "running"}, {"done", false}};
  runs.msg_queues["live"].push_back(Json{{"message", "x"}});
  // Opened but never marked done: this record is what keeps the "live" queue.
  runs.records.open("live", "1", "m", "");
  locks.get_session_lock("queued");

  cleanup.periodic_memory_cleanup();
  EXPECT_FALSE(runs.msg_queues.contains("queued"));
  EXPECT_FALSE(locks.session_locks().contains("queued"));
  EXPECT_FALSE(tasks.contains("agent_done"));
  EXPECT_TRUE(tasks.contains("agent_pending"));
  EXPECT_FALSE(tasks.contains_agent("7"));
  EXPECT_TRUE(tasks.contains_agent("8"));
  EXPECT_FALSE(runs.msg_queues.contains("progress_done"));
  EXPECT_FALSE(progress.contains("progress_done"));
  EXPECT_TRUE(runs.msg_queues.contains("progress_running"));
  EXPECT_TRUE(runs.msg_queues.contains("live"));
}

TEST_F(CleanupTest, AQueueWhoseSessionLockIsHeldStaysAndADroppedOneIsHandedOn) {
  // A run working off its follow-ups past its record's lifetime still holds the lock.
  runs.msg_queues["working"].push_back(Json{{"message", "next"}});
  ASSERT_TRUE(locks.get_session_lock("working")->try_lock());
  runs.msg_queues["over"].push_back(Json{{"message", "later"}});
  cleanup.periodic_memory_cleanup();
  EXPECT_EQ(runs.msg_queues["working"].size(), 1u);
  // Looked up with `find`, because `operator[]` would insert an empty entry.
  EXPECT_TRUE(sweeps.kept.find("working") == sweeps.kept.end());
  EXPECT_FALSE(runs.msg_queues.contains("over"));
  ASSERT_EQ(sweeps.kept["over"].size(), 1u);
  EXPECT_EQ(sweeps.kept["over"][0]["message"], "later");
  locks.get_session_lock("working")->unlock();
}

TEST_F(CleanupTest, ManyAgentLocksLeaveOnlyTheHeldOne) {
  // 51 locks is one above the limit of 50, so pruning starts; the 50 free ones go and the held
  // "a7" stays.
  for (int i = 0; i < 51; ++i) locks.agent_locks()["a" + std::to_string(i)] = std::make_shared<platform::AsyncMutex>();
  ASSERT_TRUE(locks.agent_locks()["a7"]->try_lock());
  cleanup.periodic_memory_cleanup();
  ASSERT_EQ(locks.agent_locks().size(), 1u);
  EXPECT_TRUE(locks.agent_locks().contains("a7"));
  // At 50 or fewer nothing is pruned.
  for (int i = 0; i < 10; ++i) locks.agent_locks()["b" + std::to_string(i)] = std::make_shared<platform::AsyncMutex>();
  // The held lock plus ten free ones makes 11, so even the free ones survive.
  cleanup.periodic_memory_cleanup();
  EXPECT_EQ(locks.agent_locks().size(), 11u);
}

TEST_F(CleanupTest, ContextsFlagsTasksAndNeighbours) {
  // The main agent's running turns and stop marks, reached through its port.
  auto agent = std::make_shared<testing::FakeMainAgent>();
  main_agent = agent;
  // The agent's map holds plain pointers to these locals. Only "with_run" gets a run record below,
  // so the pass must unregister "orphan" alone.
  agents::AgentContext with_run, orphan;
  agent->active = {{"with_run", &with_run}, {"orphan", &orphan}};
  for (int i = 0; i < 101; ++i) agent->cancel("s" + std::to_string(i));
  runs.records.open("with_run", "1", "m", "");
  std::map<std::string, int> depth;
  for (int i = 0; i < 51; ++i) depth["p" + std::to_string(i)] = 1;
  cleanup.private_chat_depth = &depth;
  runs.session_cancelled["gone"] = true;
  runs.session_cancelled["with_run"] = true;
  // A flag that is not set stays even without a record; only the set flag of "gone" is dropped.
  runs.session_cancelled["idle"] = false;

  cleanup.periodic_memory_cleanup();
  EXPECT_EQ(agent->running_sessions(), std::vector<std::string>{"with_run"});
  EXPECT_EQ(agent->trimmed_to, 200u);
  EXPECT_EQ(agent->cancel_marks(), 0u);
  // All three counted sweeps ran, including the one that throws.
  EXPECT_EQ(sweeps.neighbour_calls, 3);  // a failing neighbour does not stop the pass
  EXPECT_TRUE(depth.empty());
  EXPECT_FALSE(runs.session_cancelled.contains("gone"));
  EXPECT_TRUE(runs.session_cancelled.contains("with_run"));
  EXPECT_TRUE(runs.session_cancelled.contains("idle"));
}

TEST(KnowledgeCacheTest, KeepsTheFiveUsedLast) {
  std::vector<std::string> keys;
  std::map<std::string, double> times;
  for (int i = 0; i < 12; ++i) {
    keys.push_back("k" + std::to_string(i));
    // 7 and 12 share no factor, so the times are 0 to 11, each once: k1 gets 7, k2 gets 2, k5 gets
    // 11. The five latest are therefore 7 to 11, held by k1, k3, k5, k8 and k10.
    times[keys.back()] = (i * 7) % 12;  // access order differs from entry order
  }
  auto drop = knowledge_keys_to_drop(keys, times);
  ASSERT_EQ(drop.size(), 7u);
  std::set<std::string> kept(keys.begin(), keys.end());
  for (const auto& k : drop) kept.erase(k);
  for (const auto& k : kept) EXPECT_GE(times[k], 7.0) << k;
  // Without access times the five entered last stay.
  auto plain = knowledge_keys_to_drop(keys, {});
  EXPECT_EQ(plain.size(), 7u);
  // Keys are dropped in entry order, k0 to k6, leaving k7 to k11.
  EXPECT_EQ(plain.back(), "k6");
  // Ten keys are more than the five that a pruning leaves, yet nothing is dropped: pruning starts
  // only above that size.
  EXPECT_TRUE(knowledge_keys_to_drop(std::vector<std::string>(keys.begin(), keys.begin() + 10), {}).empty());
}

}  // namespace
}  // namespace corvane::chat
