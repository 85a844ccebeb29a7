/*
 * Exercises the routes beside the chat itself: the execution lock, the browser lock report, the
 * text size check and saving text into an agent's knowledge folder. The tests share one lock
 * record with the routes and read or set it directly. Time comes from a clock moved by hand, so
 * lock times, held durations and stamped file names have exact expected values. One test puts the
 * chat locks over the same record to see queued runs counted.
 */
#include "admin/chat_extras.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "admin_test_support.hpp"
#include "chat/chat_locks.hpp"
#include "platform/fs.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChatExtrasRoutes : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A pointer to the fixture's record, so tests see what the routes change and can plant a state
    // of their own.
    deps.execution_lock = &lock;
    deps.rebuild_agent_knowledge = [this](const std::string& path) { rebuilt.push_back(path); };
    admin::install_chat_extras_routes(*server, deps);
    // Saving for an agent without a folder, such as 99 below, is answered with 404, so the two
    // agents used here are given theirs.
    fs::create_directories(server->data_dir() / "agents" / "1");
    fs::create_directories(server->data_dir() / "agents" / "3");
  }
  HttpReply lock_call(const std::string& action, const std::string& agent) {
    return admin_call(port(), "POST", "/api/execution-lock", Json{{"action", action}, {"agent_path", agent}});
  }
  chat::ExecutionLockRecord lock;
  admin::ChatExtrasDeps deps;
  std::vector<std::string> rebuilt;
};

TEST_F(ChatExtrasRoutes, ExecutionLock) {
  Json free = admin_call(port(), "GET", "/api/execution-lock").json();
  EXPECT_EQ(free, (Json{{"locked", false}, {"locked_by", nullptr}, {"locked_at", nullptr},
                        {"message", "No lock, all agents can run freely"}, {"waiters", 0}}));
  EXPECT_EQ(lock_call("acquire", "").status, 400);
  EXPECT_EQ(lock_call("grab", "3").status, 400);

  auto got = lock_call("acquire", "3");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["message"], "Lock granted to 3");
  const std::string first_at = got.json()["locked_at"];
  // The clock starts at midnight UTC, and the time is written in a zone eight hours ahead.
  EXPECT_EQ(first_at, "2025-01-01T08:00:00+08:00");
  clock.advance(2500ms);
  Json held = admin_call(port(), "GET", "/api/execution-lock").json();
  EXPECT_EQ(held["message"], "Lock held by 3 (held for 2.5s)");
  // Taking it again renews the time; another agent is refused.
  EXPECT_NE(lock_call("acquire", "3").json()["locked_at"], first_at);
  auto other = lock_call("acquire", "5");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.json()["locked_by"], "3");
  // Just the holder may release the lock, and the record must still be locked after the refusal.
  EXPECT_EQ(lock_call("release", "5").status, 403);
  EXPECT_TRUE(lock.locked);

  EXPECT_EQ(lock_call("release", "3").json()["message"], "Lock released");
  EXPECT_FALSE(lock.locked);
  // Releasing a lock that is already free gives the same answer.
  EXPECT_EQ(lock_call("release", "3").json()["message"], "Lock released");

  // A record written by an agent run with only the text time.
  lock.locked = true;
  lock.locked_by = "7";
  lock.locked_at = "2024-12-31T23:59:50";  // configured zone: 07:59:50 UTC
  // Without the numeric time, the held duration has to be worked out from the text.
  lock.locked_at_ts.reset();
  // The clock is 2.5 seconds past midnight UTC. The text time, read in the zone eight hours ahead,
  // is 15:59:50 UTC on the day before, so 8 hours and 12.5 seconds have passed: 28800 + 12.5.
  EXPECT_EQ(admin_call(port(), "GET", "/api/execution-lock").json()["message"], "Lock held by 7 (held for 28812.5s)");
}

// Leaves got empty while the run waits, then sets it to true for the lock or false for a timeout.
// The agent name is taken by value because the coroutine may outlive the caller's temporary
// string.
platform::Task<void> run_with_agent_lock(chat::ChatLocks& locks, std::string agent, platform::Duration limit,
                                         std::optional<bool>& got) {
  got = co_await locks.acquire_agent_lock(agent, limit);
}

// The waiters are the agent runs queued behind a held agent lock, counted by
// the locks that keep the record, and they leave the count however their wait ends.
TEST_F(ChatExtrasRoutes, WaitersCountsRunsQueuedForTheLock) {
  // Works on the same record the routes report from, so both show one lock.
  chat::ChatLocks locks(clock, lock, "UTC");
  deps.execution_lock_waiters = [&locks] { return locks.agent_lock_waiters(); };
  auto waiters = [this] { return admin_call(port(), "GET", "/api/execution-lock").json()["waiters"]; };

  std::optional<bool> first, second, third;
  platform::spawn("run-1", run_with_agent_lock(locks, "3", 10s, first));
  // Lets the spawned run go on until it waits or ends, without moving the clock.
  platform::run_ready();
  ASSERT_EQ(first, true);
  EXPECT_EQ(waiters(), 0);  // the holder is no waiter

  // Runs of the same agent queue behind each other too. Their limits of 10 and 2 seconds differ,
  // so the clock step below ends just one of the waits.
  platform::spawn("run-2", run_with_agent_lock(locks, "3", 10s, second));
  platform::spawn("run-3", run_with_agent_lock(locks, "3", 2s, third));
  platform::run_ready();
  Json held = admin_call(port(), "GET", "/api/execution-lock").json();
  EXPECT_EQ(held["locked_by"], "3");
  EXPECT_EQ(held["waiters"], 2);

  clock.advance(2s);  // the third gives up
  platform::run_ready();
  EXPECT_EQ(third, false);
  EXPECT_EQ(waiters(), 1);

  locks.release_agent_lock("3");  // the second takes it over
  platform::run_ready();
  EXPECT_EQ(second, true);
  EXPECT_EQ(waiters(), 0);
  // The second run is the holder now and needs a release of its own.
  locks.release_agent_lock("3");
  platform::run_ready();
  EXPECT_EQ(admin_call(port(), "GET", "/api/execution-lock").json()["locked"], false);
}

TEST_F(ChatExtrasRoutes, BrowserLocks) {
  // Without a callback the report is an empty list, not an error.
  EXPECT_EQ(admin_call(port(), "GET", "/api/browser-lock/status").json(), (Json{{"browsers", Json::array()}, {"total", 0}}));
  deps.get_all_browser_lock_status = [] {
    return Json::array({Json{{"busy", true}, {"profile", "default"}, {"current_user", "3"}, {"acquired_at", 1.0},
                             {"started", true}, {"cache_key", "k"}}});
  };
  Json one = admin_call(port(), "GET", "/api/browser-lock/status").json();
  EXPECT_EQ(one["total"], 1);
  EXPECT_EQ(one["browsers"][0]["current_user"], "3");
  // A callback that throws is answered like a missing one, with an empty report.
  deps.get_all_browser_lock_status = []() -> Json { throw std::runtime_error("pool gone"); };
  EXPECT_EQ(admin_call(port(), "GET", "/api/browser-lock/status").json()["total"], 0);
}

TEST_F(ChatExtrasRoutes, TextSize) {
  std::string mixed;
  // Ten characters of three bytes each in UTF-8 and ten of one byte make 40 bytes but 20
  // characters, and the count must be 20.
  for (int i = 0; i < 10; ++i) mixed += "中";
  mixed += "abcdefghij";
  Json small = admin::check_text_size(mixed);
  EXPECT_EQ(small["char_count"], 20);
  EXPECT_EQ(small["estimated_tokens"], 9);
  EXPECT_EQ(small["recommendations"], Json::array());
  // The limit itself still passes: 8000 characters are not large, 8001 are.
  EXPECT_FALSE(admin::check_text_size(std::string(8000, 'a'))["is_large"].get<bool>());
  Json large = admin_call(port(), "POST", "/api/chat/check-text-size", Json{{"text", std::string(8001, 'a')}}).json();
  EXPECT_TRUE(large["is_large"].get<bool>());
  EXPECT_EQ(large["max_context_chars"], 24000);
  ASSERT_EQ(large["recommendations"].size(), 2u);
  EXPECT_EQ(large["recommendations"][0]["id"], "knowledge_base");
  EXPECT_EQ(large["recommendations"][1]["id"], "split_process");
  EXPECT_EQ(admin_call(port(), "POST", "/api/chat/check-text-size", Json::array()).status, 400);
}

// A taken name gets the clock's second added and, if that is taken as well, a counter. The clock
// stands still here, so three saves give notes.md, the stamped name, and the stamped name with _1.
TEST_F(ChatExtrasRoutes, SaveToKnowledgeNeverOverwrites) {
  const fs::path kb1 = server->data_dir() / "agents" / "1" / "knowledge";
  auto first = admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "one"}, {"filename", "notes.md"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["filename"], "notes.md");
  EXPECT_EQ(first.json()["char_count"], 3);
  auto second = admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "two"}, {"filename", "notes.md"}});
  EXPECT_EQ(second.json()["filename"], "notes_1735689600.md");
  auto third = admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "three"}, {"filename", "notes.md"}});
  EXPECT_EQ(third.json()["filename"], "notes_1735689600_1.md");
  EXPECT_EQ(platform::fs::read_file(kb1 / "notes.md"), "one");
  EXPECT_EQ(platform::fs::read_file(kb1 / "notes_1735689600.md"), "two");
  // No agent was named, so the texts went to agent 1, and each save asked for a rebuild of its
  // index.
  EXPECT_EQ(rebuilt, (std::vector<std::string>{"1", "1", "1"}));

  admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "r"}, {"filename", "README"}, {"agent_path", "3"}});
  // The same name again for agent 3: it comes back stamped, and with .txt because the request had
  // no extension.
  auto readme = admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "r"}, {"filename", "README"}, {"agent_path", "3"}});
  EXPECT_EQ(readme.json()["filename"], "README_1735689600.txt");

  // Folder parts of the requested name are dropped: the answer names the file
  // that was written, and its path.
  struct Named {
    const char* requested;
    const char* written;
    const char* text;
  };
  // The first two ask for the same file, so the second is stamped. A backslash separates folders
  // like a slash, and blanks around a name are cut off.
  for (const Named& c : {Named{"sub/deep.md", "deep.md", "s"}, Named{"sub/deep.md", "deep_1735689600.md", "s2"},
                         Named{"a\\b\\win.md", "win.md", "w"}, Named{"  spaced.md  ", "spaced.md", "p"}}) {
    SCOPED_TRACE(c.requested);
    auto saved = admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", c.text}, {"filename", c.requested}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json()["filename"], c.written);
    EXPECT_EQ(fs::path(saved.json()["path"].get<std::string>()), kb1 / c.written);
    EXPECT_EQ(platform::fs::read_file(kb1 / saved.json()["filename"].get<std::string>()), c.text);
  }
  // An empty agent path means agent 1, as the clash met by the next save shows.
  auto generated = admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "g"}, {"agent_path", ""}});
  EXPECT_EQ(generated.json()["filename"], "large_text_1735689600.txt");
  // A second one in the same second: the stamp once, then a counter.
  auto again = admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "g2"}});
  EXPECT_EQ(again.json()["filename"], "large_text_1735689600_1.txt");
  EXPECT_EQ(platform::fs::read_file(kb1 / "large_text_1735689600_1.txt"), "g2");

  // Climbing, absolute and nameless requests are refused, whereas a plain folder part is dropped
  // and the rest saved.
  for (const char* bad : {"../x.md", "/x.md", "sub/"})
    EXPECT_EQ(admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "x"}, {"filename", bad}}).status, 400) << bad;
  EXPECT_EQ(admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", ""}}).status, 400);
  // An agent path that climbs is answered like an unknown agent.
  EXPECT_EQ(admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "x"}, {"agent_path", "../1"}}).status, 404);
  EXPECT_EQ(admin_call(port(), "POST", "/api/chat/save-to-knowledge", Json{{"text", "x"}, {"agent_path", "99"}}).status, 404);
}

}  // namespace
}  // namespace corvane::test
