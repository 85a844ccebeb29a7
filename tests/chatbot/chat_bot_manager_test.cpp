// The bot manager over scripted adapters and a fake clock: set-up by
// difference, the factory, crash restarts with back-off and their status,
// start and stop.
#include "chatbot/chat_bot_manager.hpp"

#include <gtest/gtest.h>

#include "chatbot/chatbot_test_util.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace corvane::chatbot {
namespace {

using namespace std::chrono_literals;
using platform::run_ready;
using test::LogCapture;

// Runs until stopped; crashes at start while `crash_next` is set; gives up
// without a token.
class ScriptedBot final : public BaseChatBot {
 public:
  // Keeps references to the counter and the journal, so both must outlive the adapter. Sharing
  // them lets one test follow several adapters, and restarts, in a single record.
  ScriptedBot(BotSettings s, int& crash_next, std::vector<std::string>& journal)
      : BaseChatBot(std::move(s)), crash_next_(crash_next), journal_(journal) {}
  std::string platform_name() const override { return "fake"; }
  // The journal line is written before either early exit, so counting "start:" lines counts
  // attempts, including those that crash or give up.
  platform::Task<void> start() override {
    journal_.push_back("start:" + token_);
    // Giving up is a normal return, not an exception, which is how the manager can tell it from a
    // crash that deserves a restart.
    if (token_.empty()) {
      give_up("no token");
      co_return;
    }
    if (crash_next_ > 0) {
      // Counted down before the throw, so `crash_next = 2` makes two starts fail and the third
      // succeed. The counter is shared: whichever adapter starts first uses it up.
      --crash_next_;
      // The token is put into the message on purpose of the log check in
      // CrashesRestartWithBackOff, which expects it not to appear in the log.
      throw std::runtime_error("connection lost to " + token_);
    }
    running_ = true;
    // Keeps the start task alive, as a real connection would, until stop() sets the event.
    co_await stopped_.wait();
  }
  platform::Task<void> stop() override {
    journal_.push_back("stop:" + token_);
    running_ = false;
    stopped_.set();
    co_return;
  }
  platform::Task<bool> send_message(ChatResponse r) override {
    journal_.push_back("send:" + token_ + ":" + r.text);
    // Reports each send as failed; the journal line above still shows that the manager reached
    // this adapter.
    co_return false;
  }

 private:
  int& crash_next_;
  std::vector<std::string>& journal_;
  platform::AsyncEvent stopped_;
};

// With an empty `id` the manager uses the platform name as the key, so such an entry is found
// under "fake".
core::ChatPlatformConfig entry(std::string id, std::string token, bool enabled = true) {
  core::ChatPlatformConfig e;
  e.id = std::move(id);
  e.platform = "fake";
  e.token = std::move(token);
  e.enabled = enabled;
  return e;
}

struct ManagerFixture : ::testing::Test {
  // Member order matters: the manager is declared after the clock, the counter and the journal, so
  // it is destroyed before the things it and its adapters refer to.
  platform::FakeClock clock;
  int crash_next = 0;
  std::vector<std::string> journal;
  std::unique_ptr<ChatBotManager> manager = std::make_unique<ChatBotManager>(&clock);
  MessageHandler handler = [](ChatMessage, ChatReplyTarget&) -> platform::Task<void> { co_return; };

  void SetUp() override {
    manager->register_platform("fake", [this](const core::ChatPlatformConfig&, BotSettings s) {
      return std::make_shared<ScriptedBot>(std::move(s), crash_next, journal);
    });
  }
  void TearDown() override {
    // Runners are stopped while the fixture's members still exist, and the extra run_ready() lets
    // tasks that have just been woken finish.
    platform::run_until_complete(manager->stop_all());
    run_ready();
  }
  // setup_platforms() is a plain call that leaves the runners to the loop. run_ready() carries
  // them to their first wait, so a test can check states right after this returns.
  void setup(std::vector<core::ChatPlatformConfig> list) {
    manager->setup_platforms(list, handler);
    run_ready();
  }
  std::string state(const std::string& key) { return manager->get_stats()["platforms"][key]["state"]; }
};

TEST_F(ManagerFixture, SetupAppliesTheListByDifference) {
  LogCapture logs;
  auto unkeyed = entry("", "t0");
  // Covers the three ways an entry can be keyed or skipped: by id, by platform name when the id is
  // empty, and not at all when disabled.
  setup({entry("a", "t1"), entry("b", "t2"), unkeyed, entry("off", "t3", false)});
  EXPECT_EQ(manager->get_active_platforms(), (std::vector<std::string>{"a", "b", "fake"}));
  EXPECT_EQ(state("a"), "running");
  EXPECT_TRUE(manager->get_bot("a")->has_handler());
  EXPECT_FALSE(manager->get_bot("off"));

  // A changed token replaces the running adapter with one on the new token;
  // a disabled entry stops.
  auto a = manager->get_bot("a");
  auto fake = manager->get_bot("fake");
  setup({entry("a", "changed"), entry("b", "t2", false), unkeyed});
  EXPECT_NE(manager->get_bot("a"), a);
  EXPECT_EQ(manager->get_bot("a")->token(), "changed");
  EXPECT_EQ(state("a"), "running");
  EXPECT_NE(std::find(journal.begin(), journal.end(), "stop:t1"), journal.end());
  EXPECT_NE(std::find(journal.begin(), journal.end(), "start:changed"), journal.end());
  EXPECT_EQ(manager->get_bot("fake"), fake);  // unchanged entries keep their adapter
  EXPECT_EQ(manager->get_active_platforms(), (std::vector<std::string>{"a", "fake"}));
  EXPECT_NE(std::find(journal.begin(), journal.end(), "stop:t2"), journal.end());
  EXPECT_TRUE(logs.contains("Chat platform removed (disabled/deleted): b"));

  // A new allow-list alone is applied in place.
  a = manager->get_bot("a");
  auto listed = entry("a", "changed");
  listed.allowed_users = {"42"};
  setup({listed, unkeyed});
  EXPECT_EQ(manager->get_bot("a"), a);
  // Puts the earlier allow-list back, so that the next set-up differs only by the return of "b".
  setup({entry("a", "changed"), unkeyed});

  // Enabled again: a fresh adapter with the entry's current settings.
  setup({entry("a", "changed"), entry("b", "t2b"), unkeyed});
  EXPECT_EQ(manager->get_bot("b")->token(), "t2b");

  // start_all right after set-up starts nothing twice.
  auto starts = std::count_if(journal.begin(), journal.end(), [](auto& j) { return j.starts_with("start:"); });
  // Can be run to completion here because each listed adapter already has its runner; the count of
  // starts must stay as it was.
  platform::run_until_complete(manager->start_all());
  EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](auto& j) { return j.starts_with("start:"); }), starts);

  // An unknown key gives false rather than an error; a known one gives true and its adapter leaves
  // the registry.
  EXPECT_FALSE(platform::run_until_complete(manager->stop_platform("nope")));
  EXPECT_TRUE(platform::run_until_complete(manager->stop_platform("b")));
  EXPECT_FALSE(manager->has_adapter("b"));
}

TEST_F(ManagerFixture, TwoEntriesUnderOneKeyKeepTheFirstOnesSettings) {
  LogCapture logs;
  // Neither entry has an id, so both fall on the key "fake". Taking the second one's settings
  // would let "mallory" in, which is why the allow-list is checked along with the token.
  auto first = entry("", "t1");
  first.allowed_users = {"alice"};
  auto second = entry("", "t2");
  second.allowed_users = {"alice", "mallory"};
  for (int pass = 0; pass < 2; ++pass) {  // the first set-up and a reload of the same list
    // On the second pass an adapter already exists, so comparing it with the second entry would
    // look like a change of token and allow-list. The duplicate has to be skipped before that
    // comparison.
    setup({first, second});
    EXPECT_EQ(manager->get_active_platforms(), (std::vector<std::string>{"fake"}));
    auto bot = manager->get_bot("fake");
    ASSERT_TRUE(bot);
    EXPECT_EQ(bot->token(), "t1");
    EXPECT_EQ(bot->allowed_users(), (std::set<std::string>{"alice"}));
  }
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start:t2"), 0);
  EXPECT_TRUE(logs.contains("another entry already uses the key fake"));
}

TEST_F(ManagerFixture, FactoryRefusesWhatItCannotBuild) {
  LogCapture logs;
  auto other = entry("x", "t");
  other.platform = "pager";
  auto later = entry("d", "t");
  later.platform = "feishu";
  // An extra setting may not reuse a name that the entry's own fields fill, here `app_id` for
  // feishu and `token` for the scripted platform. Such an entry is refused, not overridden.
  later.extra = Json{{"app_id", "again"}};
  auto clash = entry("c", "t");
  clash.extra = Json{{"token", "again"}};
  // Each refusal is logged and the set-up goes on to the next entry, so all three messages appear
  // from one call.
  setup({other, later, clash});
  EXPECT_TRUE(manager->get_active_platforms().empty());
  EXPECT_TRUE(logs.contains("Unsupported chat platform: pager"));
  EXPECT_TRUE(logs.contains("Chat platform feishu initialization failed: extra setting 'app_id'"));
  EXPECT_TRUE(logs.contains("Chat platform fake initialization failed: extra setting 'token'"));

  // Extra settings reach the adapter's config.
  auto extra = entry("e", "t");
  extra.extra = Json{{"api_base", "http://127.0.0.1:1"}};
  auto bot = manager->create_bot(extra, handler);
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->config()["api_base"], "http://127.0.0.1:1");
}

TEST_F(ManagerFixture, AnAdapterThatGivesUpIsNotReportedActive) {
  setup({entry("quiet", "")});
  EXPECT_EQ(state("quiet"), "idle");
  // The reason given to give_up() stays readable in the stats, although the platform counts as
  // neither active nor crashed.
  EXPECT_EQ(manager->get_stats()["platforms"]["quiet"]["error"], "no token");
  EXPECT_TRUE(manager->get_active_platforms().empty());
  EXPECT_EQ(manager->get_stats()["platform_count"], 0);
  // Its finished task counts: neither start_all nor a new set-up runs it again.
  platform::run_until_complete(manager->start_all());
  setup({entry("quiet", "")});
  // The empty token makes the journal line exactly "start:", so this matches that one adapter's
  // attempts.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start:"), 1);
}

TEST_F(ManagerFixture, CrashesRestartWithBackOff) {
  LogCapture logs;
  // Two failures give this timeline: start at 0 s, again after 5 s, and again 10 s later, when it
  // stays up. Each wait is tested from both sides, 4 s then 1 s and 9 s then 1 s.
  crash_next = 2;
  setup({entry("k", "secret-token-1234")});
  // First crash: stopped, reported, retried after 5 s.
  EXPECT_EQ(state("k"), "restarting");
  EXPECT_NE(manager->get_stats()["platforms"]["k"]["error"].get<std::string>().find("connection lost"),
            std::string::npos);
  EXPECT_TRUE(manager->get_active_platforms().empty());
  EXPECT_TRUE(manager->last_crash("k").has_value());
  EXPECT_FALSE(logs.contains("secret-token-1234"));
  // A set-up meanwhile neither rebuilds nor starts a second runner.
  setup({entry("k", "secret-token-1234")});
  // Moving the fake clock only makes a wait due; the restart itself happens in run_ready(), so the
  // two calls belong together.
  clock.advance(4s);
  run_ready();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start:secret-token-1234"), 1);
  clock.advance(1s);
  run_ready();
  // Second crash: the wait doubles.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start:secret-token-1234"), 2);
  clock.advance(9s);
  run_ready();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start:secret-token-1234"), 2);
  clock.advance(1s);
  run_ready();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start:secret-token-1234"), 3);
  EXPECT_EQ(state("k"), "running");
  // Restarts exclude the first start: three starts make two restarts.
  EXPECT_EQ(manager->get_stats()["platforms"]["k"]["restarts"], 2);

  // A disabled entry ends the restart cycle too.
  crash_next = 1;
  setup({entry("j", "t9")});
  EXPECT_EQ(state("j"), "restarting");
  // The list no longer names "j", so its pending retry must be dropped. 60 s is well past the 5 s
  // wait, and a surviving retry would show as a second "start:t9".
  setup({entry("k", "secret-token-1234")});
  clock.advance(60s);
  run_ready();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "start:t9"), 1);
}

TEST_F(ManagerFixture, StopAllEndsEveryRunnerAndEmptiesTheRegistry) {
  // The single crash falls to "a", which is first in the list, leaving one runner waiting and one
  // running for stop_all() to end.
  crash_next = 1;
  setup({entry("a", "t1"), entry("b", "t2")});  // a waits to restart, b runs
  platform::run_until_complete(manager->send_to_all("hello"));
  EXPECT_NE(std::find(journal.begin(), journal.end(), "send:t2:hello"), journal.end());
  platform::run_until_complete(manager->stop_all());
  EXPECT_TRUE(manager->get_active_platforms().empty());
  EXPECT_FALSE(manager->has_adapter("a"));
  // Zero live tasks shows that the waiting restart of "a" was ended too, not just the running
  // adapter.
  EXPECT_EQ(platform::live_task_count(), 0u);

  // Started again (background mode): the last set-up comes back, once the
  // crash cool-down of "a" has passed.
  clock.advance(5s);
  // Spawned rather than run to completion, as the check needs only the adapters to be up, not
  // start_all() to have returned. The crash counter is used up by now, so "a" stays up this time.
  platform::spawn("start_all", manager->start_all());
  run_ready();
  EXPECT_EQ(manager->get_active_platforms(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ManagerFixture, SessionMapIsDroppedWhenOverItsCap) {
  // Exactly 500 entries are still within the cap. The 501st empties the whole map instead of
  // pushing out one entry, so callers must cope with any session being gone.
  for (int i = 0; i < 500; ++i) manager->session_map()[std::to_string(i)] = "x";
  manager->evict_session_map();
  EXPECT_EQ(manager->session_map().size(), 500u);
  manager->session_map()["one more"] = "x";
  manager->evict_session_map();
  EXPECT_TRUE(manager->session_map().empty());
}

TEST(ChatBotContract, SessionIdsAndRecords) {
  struct Case {
    bool group;
    // A group session is keyed by the chat, not the user. In the direct case both ids are "42", so
    // that row does not tell which of them is used.
    std::string chat, user, session;
  } cases[] = {{true, "-100123", "42", "fake_group_-100123"}, {false, "42", "42", "fake_dm_42"}};
  int crashes = 0;
  std::vector<std::string> journal;
  // Built without a manager and not started; the counter and journal come first because the
  // adapter refers to them.
  ScriptedBot bot(BotSettings{}, crashes, journal);
  for (const auto& c : cases) {
    ChatMessage m;
    m.is_group = c.group;
    m.chat_id = c.chat;
    m.user_id = c.user;
    EXPECT_EQ(bot.generate_session_id(m), c.session);
  }
  ChatMessage m;
  std::vector<std::string> keys;
  // Kept in a variable so that begin() and end() belong to the same object; two calls of to_dict()
  // would give iterators of different ones.
  const Json dict = m.to_dict();
  for (auto it = dict.begin(); it != dict.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this also checks that the record keeps its fields
  // in the order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "platform", "chat_id", "user_id", "username", "text", "is_group",
                                            "timestamp", "reply_to", "raw_data"}));
  // A default-constructed message already has an id of its own, distinct from that of another
  // message.
  EXPECT_NE(ChatMessage().id, m.id);
}

}  // namespace
}  // namespace corvane::chatbot
