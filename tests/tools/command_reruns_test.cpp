// The engine's runs on record: each run's process group is recorded before
// its program starts and the record goes when it ends; work taken up again
// after a crash (its rerun key) does not run again a command its interrupted
// attempt started, and is told which ones those were.
#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include <fstream>

#include "data/command_records.hpp"
#include "engine_fixture.hpp"
#include "platform/fs.hpp"
#include "tools/executor/command_reruns.hpp"

namespace corvane::tools {
namespace {

using test::EngineTest;
using test::pump_until;
namespace fs = std::filesystem;

class CommandRerunsTest : public EngineTest {
 protected:
  std::shared_ptr<ExecutionEngine> recording() {
    auto e = make();
    e->set_command_records(records);
    return e;
  }
  ExecOptions for_work(const std::string& key) {
    ExecOptions o;
    o.request.rerun_key = key;
    return o;
  }
  // What the records hold: "<command>|<state>|<pid>".
  std::vector<std::string> rows() {
    SQLite::Database db((home.path() / "agents.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT command || '|' || state || '|' || pid FROM command_runs ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  }
  // The service that wrote the records is gone: a later start reads them as
  // its interrupted attempts'.
  void restart() {
    SQLite::Database db((home.path() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE command_runs SET service_start = service_start + 1");
  }
  std::string effects() { return platform::fs::read_file(work / "effect").value_or(""); }

  std::shared_ptr<data::CommandRecords> records = std::make_shared<data::CommandRecords>(home.path() / "agents.db");
};

TEST_F(CommandRerunsTest, ARunIsOnRecordWhileItRuns) {
  auto e = recording();
  auto& out = start(*e, "shell", "echo $$ > leader; sleep 60");
  ASSERT_TRUE(pump_until([&] { return fs::exists(work / "leader") && !rows().empty(); }));
  std::string leader;
  ASSERT_TRUE(pump_until([&] {
    leader = platform::fs::read_file(work / "leader").value_or("");
    return leader.find('\n') != std::string::npos;
  }));
  leader.pop_back();
  EXPECT_EQ(rows(), std::vector<std::string>{"echo $$ > leader; sleep 60|running|" + leader});
  e->cancel_current();
  ASSERT_TRUE(pump_until([&] { return out.has_value(); }));
  ASSERT_TRUE(pump_until([&] { return rows().empty(); })) << "a run without a rerun key leaves no record";
}

TEST_F(CommandRerunsTest, WorkTakenUpAgainDoesNotRunWhatItsInterruptedAttemptStarted) {
  auto e = recording();
  EXPECT_TRUE(run(*e, "shell", "echo one >> effect", for_work("group_task:t1/2")).success);
  EXPECT_TRUE(run(*e, "shell", "echo cut >> effect", for_work("group_task:t1/2")).success);
  // Within one run of the service, the work's own commands are no earlier attempt.
  EXPECT_TRUE(records->earlier("group_task:t1/2").empty());
  {
    // The second was still running when the service stopped.
    SQLite::Database db((home.path() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE command_runs SET state = 'running' WHERE command = 'echo cut >> effect'");
  }
  restart();

  const auto earlier = records->earlier("group_task:t1/2");
  const std::string notice = rerun_notice(earlier);
  EXPECT_NE(notice.find("`echo one >> effect` (it ended)"), std::string::npos) << notice;
  EXPECT_NE(notice.find("`echo cut >> effect` (cut off by the interruption)"), std::string::npos) << notice;
  EXPECT_EQ(rerun_notice(records->earlier("group_task:t1/3")), "");

  struct Case {
    const char* what;
    std::string key;
    std::string command;
    bool runs;
  } cases[] = {
      {"a command that ended, again", "group_task:t1/2", "echo one >> effect", false},
      {"a command that ended, with other blanks around it", "group_task:t1/2", "  echo one >> effect\n", false},
      {"a longer command line holding one that ended", "group_task:t1/2", "cd . && echo one >> effect && echo after >> effect",
       true},
      {"the cut-off command, again", "group_task:t1/2", "echo cut >> effect", false},
      {"the cut-off command inside a longer line", "group_task:t1/2", "cd . && echo cut >> effect && echo after >> effect",
       false},
      {"the cut-off command inside a longer line, other blanks", "group_task:t1/2", "true;\techo  cut  >>   effect\ntrue",
       false},
      {"a longer command that only begins with it", "group_task:t1/2", "echo cut >> effect2", true},
      {"a command the interrupted attempt did not start", "group_task:t1/2", "echo two >> effect", true},
      {"the same command for another member", "group_task:t1/3", "echo cut >> effect", true},
      {"the same command asked anew", "", "echo cut >> effect", true},
  };
  for (const auto& c : cases) {
    ExecResult r = run(*e, "shell", c.command, for_work(c.key));
    EXPECT_EQ(r.success, c.runs) << c.what << ": " << r.error;
    if (!c.runs) {
      EXPECT_NE(r.error.find("Not run again"), std::string::npos) << c.what << ": " << r.error;
      EXPECT_TRUE(r.metadata.value("started_before", false)) << c.what;
    }
  }
  EXPECT_EQ(effects(), "one\ncut\none\nafter\ntwo\ncut\ncut\n");
  EXPECT_EQ(platform::fs::read_file(work / "effect2").value_or(""), "cut\n");
}

}  // namespace
}  // namespace corvane::tools
