// Status, shutdown and execution progress; the token's life; listeners and
// the start-up background work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <optional>

#include "platform/logger.hpp"
#include "data/task_persistence.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// Adds nothing to ServerTest but a suite name. A server is already running when each test body
// starts, and it reads the same core and clock that the tests change.
class StatusTest : public ServerTest {};

TEST_F(StatusTest, StatusObject) {
  auto& cfg = *core->config();
  cfg.llm.provider = "anthropic";
  cfg.llm.model = "m1";
  cfg.llm.input_modes.clear();
  cfg.llm.api_key = "sk-secret-global";
  // The entry and the global model both have their input modes emptied, yet the answer below lists
  // text for each: an empty list is reported as text only.
  core::ModelEntry e;
  e.id = "lib1";
  e.name = "Library";
  e.provider = "openai";
  e.model = "m2";
  e.api_key = "sk-secret-entry";
  e.input_modes.clear();
  cfg.models_library.push_back(e);
  // Set before the first request, because the store's numbers are kept for a second once they have
  // been read.
  core->memory = Json{{"memory_count", 3}};

  core->running_agents_list = Json::array({Json{{"sid", "sess_live"}, {"agent_path", "3"}, {"message", "hi"},
                                     {"started_at", 1700000000.5}}});
  auto r = http_get(port(), "/api/status");
  ASSERT_EQ(r.status, 200);
  // Searched in the raw body, not in chosen fields, so a key would be found wherever it turned up.
  // Both keys begin with the same prefix, so one search covers the global model and the library
  // entry.
  EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
  Json j = r.json();
  // Collected in a vector because the order counts too. The expected order is not alphabetical, so
  // the comparison also relies on Json keeping its keys as they were written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "version", "global_llm", "models", "skills", "memory", "queue",
                                            "running_agents", "api_token", "is_termux", "is_desktop"}));
  EXPECT_EQ(j["version"], "9.9.9");
  // The whole object is compared, so an additional field would fail the test as well as a wrong
  // value. The base URL is read from the record because the test leaves it as it was.
  EXPECT_EQ(j["global_llm"], (Json{{"provider", "anthropic"},
                                   {"model", "m1"},
                                   {"input_modes", {"text"}},
                                   {"base_url", cfg.llm.base_url}}));
  EXPECT_EQ(j["models"][0], (Json{{"id", "lib1"},
                                  {"name", "Library"},
                                  {"provider", "openai"},
                                  {"model", "m2"},
                                  {"enabled", true},
                                  {"input_modes", {"text"}},
                                  {"is_global_fallback", true}}));
  EXPECT_EQ(j["skills"], 0);  // no registry
  EXPECT_EQ(j["memory"], (Json{{"memory_count", 3}}));
  EXPECT_EQ(j["queue"], Json::object());  // no queue
  EXPECT_EQ(j["running_agents"], (Json::array({Json{{"sid", "sess_live"},
                                                     {"agent_path", "3"},
                                                     {"message", "hi"},
                                                     {"started_at", 1700000000.5}}})));
  EXPECT_EQ(j["api_token"], token());
  // Written as the rest of the API writes JSON.
  EXPECT_EQ(r.body, platform::json::dumps(j));

  // The model settings changed in place, and the running agents, show at once;
  // a caller from elsewhere without credentials gets no token.
  cfg.llm.model = "m3";
  cfg.models_library[0].enabled = false;
  core->running_agents_list = Json::array();
  // The clock has not moved since the first request, so these values cannot come from the figures
  // that are kept for a second.
  j = http_get(port(), "/api/status").json();
  EXPECT_EQ(j["global_llm"]["model"], "m3");
  EXPECT_EQ(j["models"][0]["enabled"], false);
  EXPECT_EQ(j["running_agents"], Json::array());
}

// With nothing configured the record holds the defaults' model name, which
// no chat uses: the status names no model until one is set.
TEST_F(StatusTest, NoModelNameIsShownWhileNothingIsConfigured) {
  // A reference into the live settings: each change below is seen by the next request without a
  // restart.
  auto& cfg = *core->config();
  // A fresh record still carries a default model name but no key. Together with the empty library
  // this is the state in which the name is held back.
  cfg.llm = core::LLMConfig{};
  cfg.models_library.clear();
  EXPECT_EQ(http_get(port(), "/api/status").json()["global_llm"]["model"], "");
  cfg.llm.api_key = "sk-set";
  // Only the key has changed since the last request, so the key alone is enough to make the
  // default name appear.
  EXPECT_EQ(http_get(port(), "/api/status").json()["global_llm"]["model"], core::LLMConfig{}.model);
  // A model named without its key is shown: it is what chats would use.
  cfg.llm.api_key.clear();
  cfg.llm.model = "gpt-4o";
  EXPECT_EQ(http_get(port(), "/api/status").json()["global_llm"]["model"], "gpt-4o");
}

// The first request reads the store and starts the second. The next one comes at the same fake
// time and still gets 1, although the store already says 2.
TEST_F(StatusTest, StoreStatisticsAreReusedForOneSecond) {
  core->memory = Json{{"memory_count", 1}};
  EXPECT_EQ(http_get(port(), "/api/status").json()["memory"]["memory_count"], 1);
  core->memory = Json{{"memory_count", 2}};
  core->queue = Json{{"pending", 4}};
  EXPECT_EQ(http_get(port(), "/api/status").json()["memory"]["memory_count"], 1);
  // Exactly one second is enough: numbers of that age are read anew, not used once more.
  clock.advance(std::chrono::seconds(1));
  Json j = http_get(port(), "/api/status").json();
  EXPECT_EQ(j["memory"]["memory_count"], 2);
  EXPECT_EQ(j["queue"]["pending"], 4);
  EXPECT_EQ(core->memory_stats_on_loop.load(), 0);  // read on the worker pool
}

// Until the application's start has settled, the status answers and every
// other request waits, an agent's route rule included (it reads owners and
// agent rows the later start steps write); then each is answered as it is
// after the start.
TEST_F(StatusTest, OnlyTheStatusAnswersUntilTheStartHasSettled) {
  // The fixture's server is already answering, so it is stopped and replaced by one that is built
  // but not started. That leaves room to hold the routes first.
  platform::run_until_complete(server->stop());
  make_server({}, false);
  // Comes before the start, so there is no moment at which the port is open and the routes are not
  // yet held.
  server->hold_routes();
  platform::run_until_complete(server->start(0, "127.0.0.1"));
  EXPECT_EQ(http_get(port(), "/api/status").status, 200);

  // Stays empty until an answer arrives, which is how the loops below tell a waiting request from
  // an answered one.
  std::optional<platform::HttpResponse> listed;
  platform::HttpRequest list;
  list.url = "http://127.0.0.1:" + std::to_string(port()) + "/api/sessions";
  // The lambda captures nothing and takes what it needs as parameters: a coroutine keeps its
  // parameters in its own frame, while captures would live in the lambda object. The result goes
  // out by reference, so it must outlive the task.
  auto send = [](platform::HttpRequest r, std::optional<platform::HttpResponse>& out) -> platform::Task<void> {
    out = co_await platform::http_request(std::move(r));
  };
  // Runs in the background because waiting for it here would never end: the answer depends on the
  // routes being opened further down.
  platform::spawn("held request", send(list, listed));
  bool ruled = false;
  // Asks for the ruling directly, without HTTP. The flag is set whether the rule allows or throws,
  // so it says only that the wait is over, not what was decided.
  auto rule = [](web::APIServer& server, bool& ruled) -> platform::Task<void> {
    web::Request ask;
    auto principal = std::make_shared<platform::RequestPrincipal>();
    principal->id = "7";
    ask.principal = principal;
    ask.method = "GET";
    ask.path = ask.target = "/api/sessions";
    try {
      co_await server.check_agent_rule(ask);
    } catch (const std::exception&) {
      // A refusal is a ruling too.
    }
    ruled = true;
  };
  platform::spawn("held rule", rule(*server, ruled));
  // Gives a wrong early answer about 200 ms (40 rounds of 5 ms) to show itself. The loop also runs
  // the two background tasks, which advance only while the event loop does.
  for (int i = 0; i < 40 && !listed; ++i) platform::run_until_complete(platform::sleep_for(5ms));
  // The streamed text is evaluated only if the check fails, so the empty optional is not read when
  // all is well.
  EXPECT_FALSE(listed) << "answered before the start settled: " << listed->status;
  EXPECT_FALSE(ruled);

  server->open_routes();
  // Up to 2000 rounds of 5 ms, about ten seconds, but it ends as soon as both tasks are through.
  for (int i = 0; i < 2000 && !(listed && ruled); ++i) platform::run_until_complete(platform::sleep_for(5ms));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(ruled);
  // Compared with a new request instead of a fixed number: the held request must end as one sent
  // after the start does. Equality would also hold if both were 0, hence the next check.
  EXPECT_EQ(listed->status, http_get(port(), "/api/sessions").status);
  EXPECT_NE(listed->status, 0);
}

TEST_F(StatusTest, TokenIsNewPerServerExportedAndKeptInAPrivateFile) {
  const std::string first = token();
  ASSERT_EQ(first.size(), 48u);
  // No character outside the set means that all 48 are lower-case hexadecimal digits.
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_STREQ(std::getenv("CORVANE_API_TOKEN"), first.c_str());
  auto file = core->config_mgr().config_dir() / "api_token";
  // The file holds the token and a closing newline, so whoever reads it has to strip that.
  EXPECT_EQ(platform::fs::read_file(file), first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second server on the same data folder draws a new token and overwrites the file, so the old
  // token is found in neither the status nor the file.
  make_server();
  EXPECT_NE(token(), first);
  EXPECT_EQ(http_get(port(), "/api/status").json()["api_token"], token());
  EXPECT_EQ(platform::fs::read_file(file), token() + "\n");
}

TEST_F(StatusTest, ShutdownTwiceIsHarmless) {
  RawRequest req{"POST", "/api/shutdown", {{"X-API-Token", token()}}};
  EXPECT_EQ(http_call(port(), req).json(), (Json{{"ok", true}}));
  EXPECT_EQ(http_call(port(), req).json(), (Json{{"ok", true}}));
  // Both answers are in before the work they started need be finished. These rounds let that work
  // run to its end, so the counts below are settled.
  for (int i = 0; i < 5; ++i) platform::run_ready();
  EXPECT_FALSE(core->running_);
  // Neither request is swallowed: each reaches the core's shutdown, which therefore has to bear
  // being called again.
  EXPECT_EQ(core->shutdowns, 2);
  // Finished tasks must leave the server's set, or this count would stay above zero.
  EXPECT_EQ(server->background_task_count(), 0u);
  // The entry point's own shutdown after its loop ends.
  platform::run_until_complete(core->shutdown());
  EXPECT_EQ(core->shutdowns, 3);
}

TEST_F(StatusTest, ExecutionProgress) {
  // Without the streamed chat's records the route answers an empty list.
  EXPECT_EQ(http_get(port(), "/api/execution/progress").json(), (Json{{"active", Json::array()}, {"has_running", false}}));
  platform::run_until_complete(server->stop());
  // The records the streamed chat keeps, read through the hook the server was built with.
  Json progress = Json::object();
  web::ApiServerOptions options;
  // Holds the map by reference, so the records added below are seen by the next request without
  // building the server again.
  options.hooks.execution_progress = [&progress] { return progress; };
  make_server(std::move(options));
  EXPECT_EQ(http_get(port(), "/api/execution/progress").json(), (Json{{"active", Json::array()}, {"has_running", false}}));
  // Taken from the fake clock as seconds with a fraction, so the server's subtraction gives
  // exactly the offset chosen here: now - (now - 12.5) = 12.5.
  double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  progress["s1"] = Json{{"status", "running"}, {"start_time", now - 12.5}, {"done", false}};
  progress["s2"] = Json{{"status", "done"}, {"start_time", now - 99}, {"done", true}};
  Json j = http_get(port(), "/api/execution/progress").json();
  EXPECT_EQ(j["has_running"], true);
  ASSERT_EQ(j["active"].size(), 2u);
  EXPECT_EQ(j["active"][0]["id"], "s1");
  EXPECT_DOUBLE_EQ(j["active"][0]["elapsed"].get<double>(), 12.5);
  // The whole object is compared to show that a finished record gets no elapsed time. Only the
  // running one has it worked out.
  EXPECT_EQ(j["active"][1], (Json{{"id", "s2"}, {"status", "done"}, {"start_time", now - 99}, {"done", true}}));
}

class ListenerTest : public ServerTest {
 protected:
  // Switched off in the constructor, which gtest runs before SetUp. The tests of this class first
  // put files, rows or hooks in place and then call make_server themselves.
  ListenerTest() { auto_server = false; }
};

TEST_F(ListenerTest, LoopbackModeListensOnBothLoopbacksInOrder) {
  make_server();
  // Read after the server is up, since the port is not known before. Both loopback addresses must
  // share this one number, the IPv4 one first.
  const std::string p = std::to_string(port());
  EXPECT_EQ(server->listen_addresses(), (std::vector<std::string>{"127.0.0.1:" + p, "[::1]:" + p}));
  EXPECT_EQ(http_get(port(), "/api/status").status, 200);
}

TEST_F(ListenerTest, TakenPortLogsTheFourLinesAndFails) {
  // Port 0 lets the system pick a free port, and the acceptor listens on it until the test ends,
  // so the clash does not depend on what else the machine runs.
  boost::asio::ip::tcp::acceptor holder(platform::loop(),
                                        {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto taken = holder.local_endpoint().port();

  // Optional, so that capturing can be ended by hand once the lines are copied and before the
  // checks run.
  std::optional<LogLines> log;
  log.emplace("corvane.api");
  auto token_file = core->config_mgr().config_dir() / "api_token";
  // Stands for the token of the instance that already runs. It must survive the failed start, or
  // that instance's clients would read a token it does not accept.
  platform::fs::write_private_file(token_file, "running instance\n");
  make_server({}, false);
  bool threw = false;
  // Caught by hand because the exception's port is checked too. The flag is needed since a start
  // that succeeded would otherwise pass unnoticed.
  try {
    platform::run_until_complete(server->start(taken, "127.0.0.1"));
  } catch (const platform::PortInUseError& e) {
    threw = true;
    EXPECT_EQ(e.port(), taken);
  }
  const std::vector<std::string> lines = log->lines();
  log.reset();
  EXPECT_TRUE(threw);
  // The instance that owns the port keeps its token file.
  EXPECT_EQ(platform::fs::read_file(token_file), "running instance\n");
  const std::string p = std::to_string(taken);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Port " + p + " is already in use!");
  // A service of this data folder never gets here (a second one refuses at
  // start): the port's holder is another program.
  EXPECT_EQ(lines[1], "  Another program (or a Corvane service of another data folder) is listening on it: close it first");
  // The service program's own option, as the user can type the program.
  EXPECT_TRUE(lines[2].starts_with("  Or use a different port: ")) << lines[2];
  // The suggestion is the next number up: with port 40000 taken it ends in --web 40001.
  EXPECT_TRUE(lines[2].ends_with(" --web " + std::to_string(taken + 1))) << lines[2];
  EXPECT_EQ(lines[3], "  Check the process using the port: lsof -i :" + p + "  or  netstat -tlnp | grep " + p);
}

// The 172 range runs from 172.16 to 172.31, so 172.15 and 172.32 test its two edges. Loopback and
// link-local addresses do not count as private here, and text that is no address gives false.
TEST(LanAddresses, PrivateRanges) {
  struct Case {
    const char* a;
    bool is_private;
  } cases[] = {{"10.0.0.1", true},     {"192.168.1.5", true}, {"172.16.0.2", true}, {"172.31.255.1", true},
               {"172.15.0.2", false},  {"172.32.0.1", false}, {"127.0.0.1", false}, {"169.254.1.1", false},
               {"8.8.8.8", false},     {"172.x.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(web::APIServer::is_private_ipv4(c.a), c.is_private) << c.a;
  // Depends on the machine: without a LAN address the list is empty and the loop checks nothing.
  for (const auto& a : web::APIServer::get_lan_ipv4_addresses()) EXPECT_TRUE(web::APIServer::is_private_ipv4(a)) << a;
}

TEST_F(ListenerTest, DisabledSkillsAreLoadedAtStart) {
  // Written before the server is made because the list is read at start. The 3 in the middle is no
  // name and is dropped, while the entries around it are kept in order.
  platform::fs::atomic_write(core->config_mgr().config_file(), R"({"disabled_skills": ["pdf-read", 3, "web-search"]})");
  make_server();
  EXPECT_EQ(core->disabled, (std::vector<std::string>{"pdf-read", "web-search"}));
}

TEST_F(ListenerTest, UnfinishedGroupTasksAreRerunOnceAndFailuresMarked) {
  data::TaskPersistence tp(core->config_mgr().data_dir());
  // The rows must exist before the server starts, as that is when they are looked for. Only the
  // two still marked running qualify, not the completed one.
  tp.save_task("t_ok", "works", "s1", "g1", "1", "running");
  tp.save_task("t_bad", "breaks", "s2", "g1", "1", "running");
  tp.save_task("t_done", "old", "s3", "g1", "1", "completed");
  std::vector<std::string> rerun;
  web::ApiServerOptions o;
  o.retry_interrupted_task = [&](Json task) -> platform::Task<void> {
    rerun.push_back(task["task_id"]);
    // Thrown after the id is noted, so the failed rerun still counts as tried.
    if (task["task_id"] == "t_bad") throw std::runtime_error("group vanished");
    co_return;
  };
  make_server(std::move(o));
  // The reruns are background work and need not be over when make_server returns, so the loop is
  // given some rounds.
  for (int i = 0; i < 10; ++i) platform::run_ready();
  // Sorted because the order of the reruns is not fixed. Comparing the full list then shows that
  // each ran once and the completed task not at all.
  std::sort(rerun.begin(), rerun.end());
  EXPECT_EQ(rerun, (std::vector<std::string>{"t_bad", "t_ok"}));
  auto bad = tp.get_task("t_bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["status"], "failed");
  EXPECT_EQ((*bad)["metadata"]["interrupted"], true);
  EXPECT_EQ((*bad)["metadata"]["interrupt_reason"], "Auto recovery failed");
  // The failure is recorded in the metadata, and the task's own last message is kept.
  EXPECT_EQ((*bad)["last_message"], "breaks");
  EXPECT_EQ((*tp.get_task("t_ok"))["status"], "running");  // its rerun sets the outcome itself
}

TEST_F(ListenerTest, ReminderLoopRunsEveryTenSecondsAndCleansUpEverySixthPass) {
  int passes = 0;
  int cleanups = 0;
  bool failing = false;
  web::ApiServerOptions options;
  options.hooks.on_reminder_pass = [&]() -> platform::Task<void> {
    ++passes;
    if (failing) throw std::runtime_error("db locked");
    co_return;
  };
  options.hooks.on_periodic_cleanup = [&]() -> platform::Task<void> {
    ++cleanups;
    co_return;
  };
  make_server(std::move(options));
  // Lets the loop reach its first wait before the clock moves. Otherwise that wait would be
  // counted from a later time.
  platform::run_ready();
  clock.advance(4s);
  platform::run_ready();
  EXPECT_EQ(passes, 0);
  // The first pass comes five seconds after the start, not ten: none at 4 s, one at 5 s.
  clock.advance(1s);
  platform::run_ready();
  EXPECT_EQ(passes, 1);
  // Five more passes, at 15, 25, 35, 45 and 55 s. The last is the sixth, which brings the first
  // cleanup.
  for (int i = 0; i < 5; ++i) {
    clock.advance(10s);
    platform::run_ready();
  }
  EXPECT_EQ(passes, 6);
  EXPECT_EQ(cleanups, 1);
  // A failing pass does not end the loop.
  failing = true;
  // Two failing passes are needed: the seventh throws, and only an eighth shows that the loop went
  // on after it.
  clock.advance(10s);
  platform::run_ready();
  clock.advance(10s);
  platform::run_ready();
  EXPECT_EQ(passes, 8);
}

}  // namespace
}  // namespace corvane::test
