// The browser pool, the usage lock and the lock-status and close tools, on a
// fake clock and with browsers that are never started (no browser runs here).
#include <gtest/gtest.h>
#include "browser/stealth/browser_records.hpp"
#include <thread>
#include <csignal>
#include <unistd.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <set>
#include <optional>
#include <vector>

#include "browser/profiles/browser_profile.hpp"
#include "browser/stealth/browser_pool.hpp"
#include "browser/stealth/stealth_skills.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "stealth_test_peer.hpp"
#include "support/fake_stealth_host.hpp"
#include "support/named_process.hpp"
#include "support/route_rule_stub.hpp"
#include "support/temp_home.hpp"

namespace corvane::browser {

namespace {

using namespace std::chrono_literals;

// Member order matters here: the pool is built from the host, and the host points at the clock and
// the profile manager, so those are declared first. They are then also destroyed after the pool,
// which may still reach them through the host while it goes away.
class StealthPoolTest : public corvane::test::TempHomeTest {
 protected:
  StealthPoolTest() : profiles(home() / ".corvane" / "browser_profiles"), pool(make_host()) {}

  // Runs while the pool member is being initialized. It hands out plain pointers to the fixture's
  // own clock and profile manager, so the host must not be used after the fixture is gone.
  std::shared_ptr<corvane::test::FakeStealthHost> make_host() {
    host->test_clock = &clock;
    host->profile_manager = &profiles;
    return host;
  }

  // Starts a task without waiting for its end and puts the result in `out` once there is one. An
  // empty optional therefore means the task is still waiting, which is how the tests look at a
  // blocked agent. The optional must outlive the task, which writes through a reference to it.
  template <class T>
  void start_task(std::optional<T>& out, platform::Task<T> task) {
    // The lambda captures nothing and takes both values as parameters, because a coroutine keeps
    // its parameters in its frame but not the captures of the lambda it came from. That lambda is
    // a temporary and is gone before the task ends.
    platform::spawn("pool-test", [](std::optional<T>& o, platform::Task<T> t) -> platform::Task<void> {
      o.emplace(co_await std::move(t));
    }(out, std::move(task)));
    // A tool may read files on the worker pool before it waits on the clock.
    platform::run_ready_with_pool();
  }

  // Moving the clock alone resumes no coroutine the test could observe, so the ready tasks are run
  // right after it. Checks that follow see the state at the new time.
  void advance(platform::Duration d) {
    clock.advance(d);
    platform::run_ready();
  }

  // Runs a tool call to its end, so it suits calls that need no step of the fake clock; a call
  // that has to wait for a lock goes through start_task, and the test moves the time meanwhile.
  // The check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  tools::SkillResult run(tools::Skill& skill, Json params, const std::string& agent) {
    EXPECT_TRUE(skill.validate_params(params).ok);
    tools::SkillCall call;
    call.agent_path = agent;
    return platform::run_until_complete(skill.execute(std::move(params), call));
  }

  platform::FakeClock clock;
  BrowserProfileManager profiles;
  std::shared_ptr<corvane::test::FakeStealthHost> host = std::make_shared<corvane::test::FakeStealthHost>();
  BrowserPool pool;
};

// The key is the profile name, with a prefix for the system profile. Asking again under a known
// key returns the existing instance and ignores the new headless wish.
TEST_F(StealthPoolTest, OneInstancePerKeyAndASeparateSystemProfileInstance) {
  auto a = pool.get_stealth_browser("mail");
  auto b = pool.get_stealth_browser("mail", /*headless=*/true);
  auto sys = pool.get_stealth_browser("mail", false, /*use_system_profile=*/true);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(b->headless());  // a reused instance keeps the mode it was made with
  EXPECT_NE(a, sys);
  auto status = pool.get_all_browser_lock_status();
  // Three requests leave two instances. They are expected in the order they were made: sorted by
  // text, "__system__:mail" would come first, as '_' sorts before 'm'.
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["cache_key"], "mail");
  EXPECT_EQ(status[1]["cache_key"], "__system__:mail");
  EXPECT_EQ(status[1]["profile"], "mail");
  EXPECT_EQ(status[0]["busy"], false);
  EXPECT_TRUE(status[0]["current_user"].is_null());
  // A free browser reports a null user and the time 0.0, so a reader of the status can tell it
  // from one that is held.
  EXPECT_EQ(status[0]["acquired_at"], 0.0);
}

// Both agents ask at the same fake instant, so the waiter's limit and the holder's time in use run
// in step: after 119 s the waiter is still pending, after 120 s it fails, and the message gives
// the holder 120 seconds.
TEST_F(StealthPoolTest, SecondAgentWaitsAndGetsTheOccupiedErrorAfterTheLimit) {
  auto first = platform::run_until_complete(pool.acquire_browser_or_fail("mail", "agents/alice"));
  ASSERT_TRUE(first.first);
  std::optional<std::pair<std::shared_ptr<StealthBrowser>, std::string>> second;
  start_task(second, pool.acquire_browser_or_fail("mail", "agents/bob"));
  advance(119s);
  EXPECT_FALSE(second.has_value());
  advance(1s);
  ASSERT_TRUE(second.has_value());
  // The pair holds either a browser or an error text. A failed wait gives a null browser, so
  // callers must test the first half before they use it.
  EXPECT_FALSE(second->first);
  EXPECT_EQ(second->second.rfind("The browser (profile=mail) is in use by agents/alice, for 120 seconds. ", 0), 0u)
      << second->second;
  EXPECT_NE(second->second.find("browser-wait-status"), std::string::npos);
}

// The lock goes to the agent that has waited longest. Bob asked before Carol, so the first release
// serves him alone and she needs his release in turn.
TEST_F(StealthPoolTest, ReleaseHandsTheLockToTheWaiterInOrder) {
  auto b = pool.get_stealth_browser("mail");
  ASSERT_TRUE(platform::run_until_complete(b->acquire("agents/alice", 120)));
  std::optional<bool> bob, carol;
  start_task(bob, b->acquire("agents/bob", 120));
  start_task(carol, b->acquire("agents/carol", 120));
  advance(5s);
  b->release("agents/alice");
  // The waiter's coroutine goes on only when the ready tasks run, so its result is looked at after
  // this step and not straight after the release.
  platform::run_ready();
  ASSERT_TRUE(bob.has_value());
  EXPECT_TRUE(*bob);
  EXPECT_FALSE(carol.has_value());
  EXPECT_EQ(b->get_lock_info()["current_user"], "agents/bob");
  b->release("agents/bob");
  platform::run_ready();
  ASSERT_TRUE(carol.has_value());
  EXPECT_TRUE(*carol);
  b->release("agents/carol");
  EXPECT_FALSE(b->is_busy());
  // Both waits had a limit of 120 s and ended after 5 s. This step goes past those limits, and a
  // late timer must neither take the lock again nor touch a wait that already has its answer.
  advance(200s);  // the finished waits' timers fire harmlessly
  EXPECT_FALSE(b->is_busy());
}

// Holds are counted per holder. Alice acquires twice, so the first release takes the count from
// two to one and Bob keeps waiting; the second brings it to zero and passes the lock on.
TEST_F(StealthPoolTest, SameHolderReentersAndOnlyTheLastReleaseFrees) {
  auto b = pool.get_stealth_browser("mail");
  ASSERT_TRUE(platform::run_until_complete(b->acquire("agents/alice", 120)));
  // A wait limit of 0 leaves no time to queue, so this succeeds only if the holder is recognized
  // before any waiting begins. Without that an agent would block on itself.
  ASSERT_TRUE(platform::run_until_complete(b->acquire("agents/alice", 0)));  // at once, no wait
  std::optional<bool> bob;
  start_task(bob, b->acquire("agents/bob", 120));
  b->release("agents/alice");
  platform::run_ready();
  EXPECT_FALSE(bob.has_value());  // one hold of alice is still running
  EXPECT_TRUE(b->is_busy());
  b->release("agents/alice");
  platform::run_ready();
  ASSERT_TRUE(bob.has_value());
  EXPECT_TRUE(*bob);
}

// An agent without a path still takes the lock. The status then shows an empty text, which differs
// from the null of a free browser, while the error text for people says Unknown.
TEST_F(StealthPoolTest, UnnamedHolderShowsAsUnknownAndAsAnEmptyUser) {
  auto held = platform::run_until_complete(pool.acquire_browser_or_fail("mail", ""));
  ASSERT_TRUE(held.first);
  EXPECT_EQ(pool.get_all_browser_lock_status()[0]["current_user"], "");
  EXPECT_NE(pool.occupied_error("mail", *held.first).find("is in use by Unknown, for 0 seconds"), std::string::npos);
  // Released without a name, to match the unnamed acquire above; afterwards the user is null again
  // and no longer the empty text.
  held.first->release();
  auto rec = pool.get_all_browser_lock_status()[0];
  EXPECT_TRUE(rec["current_user"].is_null());
  EXPECT_EQ(rec["acquired_at"], 0.0);
}

// The return value is the number of instances removed. Called without an argument, the cleanup
// removes an instance idle for 1801 s and keeps one idle for 1799 s; an argument sets another
// limit in seconds. A held browser stays however old its last use is.
TEST_F(StealthPoolTest, IdleEvictionByLastUseSkipsBrowsersInUse) {
  EXPECT_EQ(pool.cleanup_idle_browsers(), 0);  // empty pool
  pool.get_stealth_browser("old");
  // These two seconds put "old" on one side of the default limit and the other two on the other
  // side after a single later step.
  advance(2s);
  pool.get_stealth_browser("fresh");
  auto busy = pool.get_stealth_browser("busy");
  ASSERT_TRUE(platform::run_until_complete(busy->acquire("agents/alice", 1)));
  advance(1799s);  // old: 1801 s, fresh and busy: 1799 s
  EXPECT_EQ(pool.cleanup_idle_browsers(), 1);
  EXPECT_FALSE(pool.contains("old"));
  EXPECT_TRUE(pool.contains("fresh"));
  // "fresh" and "busy" now both stand at 1859 s, far over the limit of 60 s passed next. Only the
  // lock makes the difference between them.
  advance(60s);
  EXPECT_EQ(pool.cleanup_idle_browsers(60), 1);  // fresh goes; busy is in use
  EXPECT_TRUE(pool.contains("busy"));
  busy->release("agents/alice");
  // No time has passed since the release and yet the browser goes at once, so giving the lock back
  // does not count as a use: the idle time still runs from before it.
  EXPECT_EQ(pool.cleanup_idle_browsers(60), 1);
}

// A close by name covers the plain key and the system-profile key of that name and leaves other
// profiles alone. An empty name closes whatever is left.
TEST_F(StealthPoolTest, CloseByNameTakesBothKeysAndCloseAllStopsTheStandaloneDisplay) {
  pool.get_stealth_browser("mail");
  pool.get_stealth_browser("mail", false, true);
  pool.get_stealth_browser("shop");
  pool.close_stealth_browser("mail");
  EXPECT_FALSE(pool.contains("mail"));
  EXPECT_FALSE(pool.contains("__system__:mail"));
  EXPECT_TRUE(pool.contains("shop"));
  pool.close_stealth_browser("");
  EXPECT_TRUE(pool.get_all_browser_lock_status().empty());
  // The stops match the two close calls and not the three instances that were closed.
  EXPECT_EQ(host->xvfb_stops, 2);
}

// Both tools get the lock, find that the browser was never started and fail. The lock must be
// given back on that path too, or the profile would stay blocked for other agents.
TEST_F(StealthPoolTest, LockedToolsAnswerBrowserNotStartedAndGiveTheLockBack) {
  StealthBrowserClickSkill click(&pool);
  StealthBrowserGetContentSkill content(&pool);
  auto r = run(click, {{"selector", "#go"}, {"profile", "mail"}}, "agents/alice");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Browser not started");
  EXPECT_EQ(run(content, {{"profile", "mail"}}, "agents/alice").error, "Browser not started");
  // This check is needed on its own: both calls came from the same agent, which may re-enter its
  // own hold, so a lock kept by the first tool would not have stopped the second.
  EXPECT_FALSE(pool.get_stealth_browser("mail")->is_busy());
}

// Every tool that drives the browser needs the calling agent's network
// right, asked before the pool is touched; closing and the lock status do not.
TEST_F(StealthPoolTest, BrowserToolsNeedTheCallersNetworkRight) {
  // The tools are held through their base class, so one loop puts the same question to them. The
  // start tool also takes a callback that answers whether the system profile is allowed; here it
  // says no.
  std::vector<std::unique_ptr<tools::Skill>> driving;
  driving.push_back(std::make_unique<StealthBrowserStartSkill>(&pool, [] { return false; }));
  driving.push_back(std::make_unique<StealthBrowserNavigateSkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserClickSkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserFillSkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserTypeSkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserPressKeySkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserScreenshotSkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserEvalSkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserGetContentSkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserCookieSkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserWaitManualSkill>(&pool));
  driving.push_back(std::make_unique<StealthBrowserWaitSkill>(&pool));
  // One set of parameters with the fields of all these tools, so validation passes for them and
  // the refusal in the loop can only come from the permission check.
  const Json params = {{"profile", "mail"}, {"url", "http://127.0.0.1:9/"}, {"selector", "#go"},
                       {"value", "v"},      {"text", "t"},                   {"key", "Enter"},
                       {"script", "1+1"},   {"action", "get"}};
  tools::SkillCall denied;
  denied.agent_path = "3";
  // Refuses the network right and grants the others, and the route rule below allows as well, so
  // the missing right is the one possible cause of the refusal.
  denied.check_permission = [](const std::string& cap) { return cap != "network"; };
  denied.route_rule = corvane::test::allowing_route_rule();
  for (auto& skill : driving) {
    SCOPED_TRACE(skill->name);
    // A fresh copy for this tool, so whatever validation may do to the parameters does not reach
    // the next one.
    Json p = params;
    ASSERT_TRUE(skill->validate_params(p).ok);
    auto r = platform::run_until_complete(skill->execute(p, denied));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "[Permission] Current Agent has no network permission, cannot use the browser");
    EXPECT_TRUE(pool.get_all_browser_lock_status().empty()) << "the pool was asked for a browser";
  }
  // Closing passes with the very call that was refused above. Someone without the network right
  // can therefore still shut a browser down.
  StealthBrowserCloseSkill close(&pool);
  EXPECT_TRUE(platform::run_until_complete(close.execute(Json{{"profile", "mail"}}, denied)).success);

  // With the right the call reaches the pool (whose browser was never started).
  tools::SkillCall granted = denied;
  // The reverse of the denied call: network is the only right granted. The click gets as far as
  // the unstarted browser, so it asks for no other right.
  granted.check_permission = [](const std::string& cap) { return cap == "network"; };
  StealthBrowserClickSkill click(&pool);
  EXPECT_EQ(platform::run_until_complete(click.execute(params, granted)).error, "Browser not started");
  EXPECT_TRUE(pool.contains("mail"));
}

// The tool waits for the lock by itself, up to 120 s, so it must be started in the background; run
// to its end directly, it would wait on a clock that nobody moves.
TEST_F(StealthPoolTest, BusyProfileMakesAToolFailWithTheHolderAfterItsWait) {
  auto held = platform::run_until_complete(pool.acquire_browser_or_fail("mail", "agents/alice"));
  StealthBrowserEvalSkill eval(&pool);
  std::optional<tools::SkillResult> out;
  Json params = {{"script", "1+1"}, {"profile", "mail"}};
  ASSERT_TRUE(eval.validate_params(params).ok);
  tools::SkillCall call;
  call.agent_path = "agents/bob";
  start_task(out, eval.execute(params, call));
  advance(120s);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success);
  EXPECT_NE(out->error.find("agents/alice"), std::string::npos);
  // The answer sends the model to the lock-status tool by its real name.
  EXPECT_NE(out->error.find("use the " + BrowserWaitStatusSkill(&pool).name + " tool"), std::string::npos) << out->error;
}

// A browser an earlier run of the service started and left running (it was
// killed) is told as running, not as "no browser".
TEST_F(StealthPoolTest, WaitStatusTellsOfABrowserAnEarlierRunLeft) {
  BrowserWaitStatusSkill status(&pool);
  // A real process is needed, as the status tool compares the saved record with what runs on the
  // machine. Should an ASSERT end the test before the kill below, the sleep still ends by itself
  // after 60 s.
  const pid_t left = ::fork();
  if (left == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(left, 0);
  std::optional<ProcessStamp> stamp;
  // The stamp may not be readable at once after the fork, so it is asked for up to 500 times with
  // 2 ms between, about one second in all.
  for (int i = 0; i < 500 && !(stamp = process_stamp(left)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(stamp);
  const std::filesystem::path folder = profiles.root() / "github";
  std::filesystem::create_directories(folder);
  // The record joins the kind, the folder key and the process stamp, saved in ".running" under the
  // profile root. The pool stays empty throughout, so the "github" line in the answer can only
  // come from this record.
  BrowserRecord record;
  record.kind = "chromium";
  record.folder = record_folder_key(folder.string());
  record.process = *stamp;
  BrowserRecords(profiles.root() / ".running").save(record);
  auto r = run(status, Json::object(), "agents/bob");
  ::kill(left, SIGKILL);
  ::waitpid(left, nullptr, 0);
  EXPECT_EQ(r.output.find("- github: running, left by an earlier run of the service"), 0u) << r.output;
  // The test does not delete the record; the process is killed and reaped, so no zombie is left
  // under its pid. A record whose process has ended must not count as a running browser.
  EXPECT_EQ(run(status, Json::object(), "agents/bob").output, "No browser is running");
}

// Goes through the answers in order: an empty pool, a name filter, a held browser, a wait that
// runs out, an agent without rights to the profiles, and a wait that succeeds.
TEST_F(StealthPoolTest, WaitStatusListsAndWaits) {
  BrowserWaitStatusSkill status(&pool);
  EXPECT_EQ(run(status, Json::object(), "agents/bob").output, "No browser is running");
  auto b = pool.get_stealth_browser("work_mail");
  pool.get_stealth_browser("shop");
  EXPECT_EQ(run(status, {{"profile", "zzz"}}, "agents/bob").output, "No browser of the profile 'zzz' is running");
  auto r = run(status, {{"profile", "mail"}}, "agents/bob");  // a key that merely ends with the text
  EXPECT_EQ(r.output, "- work_mail: not started");
  // A browser that was never started counts as free, so the message says so although the list is
  // not empty.
  EXPECT_EQ(r.message, "All browsers are free");

  // A started, held instance: listed as occupied; a wait that runs out fails.
  StealthBrowserTestPeer::set_started(*b, true);
  ASSERT_TRUE(platform::run_until_complete(b->acquire("agents/alice", 1)));
  // The seven seconds come back in the listing as the time Alice has held the browser.
  advance(7s);
  r = run(status, Json::object(), "agents/bob");
  EXPECT_EQ(r.message, "A browser is in use");
  EXPECT_EQ(r.output, "- work_mail: in use (by agents/alice, for 7 seconds)\n- shop: not started");
  std::optional<tools::SkillResult> waited;
  Json params = {{"wait", true}, {"wait_timeout", 30}};
  ASSERT_TRUE(status.validate_params(params).ok);
  tools::SkillCall call;
  call.agent_path = "agents/bob";
  start_task(waited, status.execute(params, call));
  advance(30s);
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(waited->success);
  EXPECT_EQ(waited->error, "Timed out waiting for the browser to become free (30 seconds)");
  // A failed wait still carries the listing as its output, so the caller learns who holds the
  // browser.
  EXPECT_NE(waited->output.find("agents/alice"), std::string::npos);

  // An agent sees only the browsers its rule lets it use: here none, so it
  // is told that, not that none runs.
  tools::SkillCall agent_call;
  agent_call.agent_path = "agents/bob";
  agent_call.check_permission = [](const std::string&) { return true; };
  // Allows the status question itself and refuses whatever else is asked, so the tool may answer
  // but every browser is left out of the list.
  agent_call.route_rule = [](tools::RouteAsk ask, const tools::SkillCall&) -> platform::Task<tools::RouteVerdict> {
    tools::RouteVerdict v;
    v.allowed = ask.path == "/api/browser-lock/status";
    if (!v.allowed) v.refusal = "[Permission] not this agent's profile";
    co_return v;
  };
  const auto hidden = platform::run_until_complete(status.execute(Json::object(), agent_call));
  EXPECT_NE(hidden.output.find("No browser this agent may use is running"), std::string::npos) << hidden.output;

  // The holder lets go while another agent waits: it gets the browser.
  waited.reset();
  // The optional was emptied first because it still held the timed-out result, which would have
  // passed the check below before this wait had ended.
  start_task(waited, status.execute(params, call));
  b->release("agents/alice");
  platform::run_ready();
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(waited->success);
  EXPECT_EQ(waited->message, "The browser is free");
  // The status tool only reports that the browser is free. It leaves no hold behind, so the agent
  // still has to acquire the lock.
  EXPECT_FALSE(b->is_busy());
  // Takes back the pretended start before the fixture is torn down, as no browser program stands
  // behind this instance.
  StealthBrowserTestPeer::set_started(*b, false);
}

// The close tool queues for the lock like any other user, so it does not pull a browser away from
// an agent in the middle of its work.
TEST_F(StealthPoolTest, CloseToolWaitsForAnotherHolderThenCloses) {
  StealthBrowserCloseSkill close(&pool);
  // Nothing running is not a browser closed.
  EXPECT_EQ(run(close, {{"profile", "nothing"}}, "agents/bob").message,
            "No browser of the profile 'nothing' was running: nothing to close");
  EXPECT_EQ(run(close, Json::object(), "agents/bob").message, "No browser was running: nothing to close");
  auto b = pool.get_stealth_browser("mail");
  StealthBrowserTestPeer::set_started(*b, true);
  ASSERT_TRUE(platform::run_until_complete(b->acquire("agents/alice", 1)));
  std::optional<tools::SkillResult> out;
  Json params = {{"profile", "mail"}};
  ASSERT_TRUE(close.validate_params(params).ok);
  tools::SkillCall call;
  call.agent_path = "agents/bob";
  start_task(out, close.execute(params, call));
  advance(10s);
  EXPECT_FALSE(out.has_value());
  // While the tool waits, the instance must stay in the pool. Taken out early, the next request
  // for "mail" would make a second browser for the same profile.
  EXPECT_TRUE(pool.contains("mail"));
  b->release("agents/alice");
  // The deadline only guards against a hang; a busy machine may need much of it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!out && std::chrono::steady_clock::now() < deadline) platform::run_until_complete(platform::sleep_for(10ms));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->message, "Browser closed");
  EXPECT_FALSE(pool.contains("mail"));
}

// The callback given to the start tool refuses the system profile. The error names the setting
// that decides this, so the reader knows what to change.
TEST_F(StealthPoolTest, SystemProfileNeedsTheAdministratorsPermission) {
  StealthBrowserStartSkill start(&pool, [] { return false; });
  auto r = run(start, {{"profile", "mail"}, {"use_system_profile", true}}, "agents/alice");
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error.find("allow_system_profile"), std::string::npos);
  EXPECT_FALSE(pool.get_stealth_browser("mail")->is_busy());
}

// Stand-in browser processes (sleeping perl under a browser's name): the
// scan reads /proc's NUL-separated arguments, so a folder with a blank is one
// argument, and a helper whose title is one line of text never counts.
TEST(StealthProcessScan, ABrowserOnAFolderWithABlankIsFoundByItsWholeArguments) {
  corvane::test::TempDir d("corvane-scan");
  const std::string folder = (d.path() / "my site").string();
  corvane::test::NamedProcess main_process({"chromium", "--user-data-dir=" + folder, "--remote-debugging-port=45999"});
  // The whole command line sits in the first argument here, as a process that rewrites its title
  // shows it. Searched as text it would match the folder "my" and port 45998.
  corvane::test::NamedProcess retitled(
      {"chromium --type=renderer --user-data-dir=" + (d.path() / "my").string() + " --remote-debugging-port=45998"});
  StealthBrowser b("scan");
  EXPECT_EQ(b.find_existing_chrome_debug_port(folder), 45999);
  // "my" is what "my site" would shrink to if arguments were split at blanks, and it is also the
  // folder named in the retitled line. Port 0, meaning none found, rules out both mistakes.
  EXPECT_EQ(b.find_existing_chrome_debug_port((d.path() / "my").string()), 0);
  auto found = find_debug_port_process(45999);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->pid, main_process.pid());
  // The folder comes back whole and without its flag, so it can be compared directly with a
  // profile path.
  EXPECT_EQ(cmdline_user_data_dir(found->args), folder);
  EXPECT_FALSE(find_debug_port_process(45998));
}

}  // namespace
}  // namespace corvane::browser

namespace corvane::browser {
namespace {

// The screenshot tool writes where the calling agent may write: a path it
// names is judged by the file rule before the pool is asked for a browser.
TEST_F(StealthPoolTest, ScreenshotPathsOutsideTheAgentsFoldersAreRefusedBeforeTheBrowserIsAsked) {
  const std::filesystem::path corvane = home() / ".corvane";
  std::filesystem::create_directories(corvane / "data");
  // A file with known content that one of the refused paths points at; the last line of the test
  // compares it again.
  std::ofstream(corvane / "api_token") << "TOKEN";
  // The mode defaults to "local", so a row names it only where the sandbox is the point.
  struct Case {
    std::string save_path;
    std::set<std::string> rights;
    std::string mode = "local";
  };
  // The calling agent is "3". The rows cover a missing write right, the service's own files,
  // another agent's folder and a path outside. The two rows for ~/elsewhere.png fail for different
  // reasons: the first lacks file_read, the second has all three rights but runs in the sandbox.
  const std::vector<Case> refused = {
      {"~/.corvane/data/agents/3/workspace/x.png", {"network"}},  // no file_write
      {"~/.corvane/api_token", {"network", "file_write", "file_read"}},
      {"~/.corvane/data/agents.db-wal", {"network", "file_write", "file_read"}},
      {"~/.corvane/data/agents/4/workspace/x.png", {"network", "file_write", "file_read"}},
      {"~/.corvane/browser_profiles/mail/cookies.json", {"network", "file_write", "file_read"}},
      {"~/elsewhere.png", {"network", "file_write"}},
      {"~/elsewhere.png", {"network", "file_write", "file_read"}, "sandbox"},  // not in its sandbox
  };
  StealthBrowserScreenshotSkill shot(&pool);
  for (const auto& c : refused) {
    SCOPED_TRACE(c.save_path);
    Json params = {{"save_path", c.save_path}, {"profile", "mail"}};
    ASSERT_TRUE(shot.validate_params(params).ok);
    tools::SkillCall call;
    call.agent_path = "3";
    call.data_dir = corvane / "data";
    // The rights are copied into the callback, so it does not depend on the table row it was made
    // from.
    call.check_permission = [rights = c.rights](const std::string& cap) { return rights.count(cap) > 0; };
    call.request.execution_mode = c.mode;
    auto r = platform::run_until_complete(shot.execute(params, call));
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("[Permission]"), std::string::npos) << r.error;
    EXPECT_TRUE(pool.get_all_browser_lock_status().empty()) << "the pool was asked for a browser";
  }
  // A path inside the agent's own folders, or outside the service's for an
  // agent whose commands run on this machine, reaches the browser (here: one
  // that was never started).
  for (const std::string path : {"~/.corvane/data/agents/3/workspace/page.png", "~/elsewhere.png"}) {
    SCOPED_TRACE(path);
    tools::SkillCall call;
    call.agent_path = "3";
    call.data_dir = corvane / "data";
    call.check_permission = [](const std::string&) { return true; };
    call.route_rule = corvane::test::allowing_route_rule();
    call.request.execution_mode = "local";
    Json params = {{"save_path", path}, {"profile", "mail"}};
    ASSERT_TRUE(shot.validate_params(params).ok);
    auto r = platform::run_until_complete(shot.execute(params, call));
    // This error comes from the browser and not from the file rule, which shows that the path was
    // accepted.
    EXPECT_EQ(r.error, "Browser not started");
  }
  EXPECT_EQ(platform::fs::read_file(corvane / "api_token"), "TOKEN");
}

}  // namespace
}  // namespace corvane::browser
