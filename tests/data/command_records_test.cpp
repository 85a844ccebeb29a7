// The command records across a crash of the service: what a run of the
// service that is gone left running ends at the next start, what another
// running service started is left alone, and work taken up again sees what
// its interrupted attempt had started.
#include "data/command_records.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <csignal>
#include <unistd.h>

#include "platform/async.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

using namespace std::chrono_literals;

bool running(int pid) {
  auto who = platform::process_identity(pid);
  return who.has_value();
}

// A command as a crashed service leaves it: its leader gone, what it started
// in the background still in its group.
struct Left {
  platform::ProcessIdentity leader;
  int member = 0;
};

Left left_behind() {
  Left l;
  platform::ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"};
  o.before_run = [&l](const platform::ProcessIdentity& who) -> platform::Task<void> {
    l.leader = who;
    co_return;
  };
  auto r = platform::run_until_complete(platform::run_process(std::move(o)));
  l.member = std::atoi(r.out.c_str());
  return l;
}

class CommandRecordsTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_ / "agents.db"; }

  std::int64_t add(const std::string& key, const std::string& command, const platform::ProcessIdentity& leader) {
    CommandRun run;
    run.rerun_key = key;
    run.command = command;
    run.language = "shell";
    run.leader = leader;
    return records.add(run);
  }
  // The record as another run of the service (`service`) would have written it.
  void started_by(std::int64_t id, const platform::ProcessIdentity& service) {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement set(db, "UPDATE command_runs SET service_pid = ?, service_start = ?, service_boot = ? WHERE id = ?");
    set.bind(1, service.pid);
    set.bind(2, static_cast<std::int64_t>(service.start_ticks));
    set.bind(3, service.boot_id);
    set.bind(4, id);
    ASSERT_EQ(set.exec(), 1);
  }
  std::vector<std::string> states() {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement rows(db, "SELECT command || ':' || state FROM command_runs ORDER BY id");
    std::vector<std::string> out;
    while (rows.executeStep()) out.push_back(rows.getColumn(0).getString());
    return out;
  }

  test::TempDir dir_;
  CommandRecords records{dir_ / "agents.db"};
};

// A service that is gone: this boot's process id 1 never started when it claims.
platform::ProcessIdentity gone_service() {
  platform::ProcessIdentity s = *platform::process_identity(::getpid());
  s.start_ticks += 1;
  return s;
}

TEST_F(CommandRecordsTest, TheNextStartEndsWhatAGoneServiceLeftRunning) {
  const Left plain = left_behind();
  const Left keyed = left_behind();
  const Left foreign = left_behind();
  const Left own = left_behind();
  ASSERT_TRUE(running(plain.member) && running(keyed.member) && running(foreign.member) && running(own.member));
  // Another service that still runs (a one-shot command on the same data).
  platform::ChildOptions other;
  other.argv = {"/bin/sh", "-c", "exec sleep 60"};
  auto other_service = platform::ChildProcess::start(other);
  std::optional<platform::ProcessIdentity> other_id;
  for (auto end = std::chrono::steady_clock::now() + 60s; !other_id && std::chrono::steady_clock::now() < end;)
    other_id = platform::process_identity(other_service->pid());
  ASSERT_TRUE(other_id);

  started_by(add("", "plain", plain.leader), gone_service());
  started_by(add("group_task:t1/2", "keyed", keyed.leader), gone_service());
  started_by(add("", "foreign", foreign.leader), *other_id);
  add("", "own", own.leader);

  const auto left = records.end_leftovers();
  EXPECT_EQ(left.commands, 2u);
  EXPECT_EQ(left.processes, 2u);
  EXPECT_FALSE(running(plain.member));
  EXPECT_FALSE(running(keyed.member));
  EXPECT_TRUE(running(foreign.member)) << "another running service's command";
  EXPECT_TRUE(running(own.member)) << "this service's command";
  // The keyed one stays on record for its rerun, as ended; the plain one goes.
  EXPECT_EQ(states(), (std::vector<std::string>{"keyed:ended", "foreign:running", "own:running"}));
  const auto earlier = records.earlier("group_task:t1/2");
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].command, "keyed");

  // Once the task is done its records go (a member's key below the task's).
  records.forget_all("group_task:t1/");
  EXPECT_TRUE(records.earlier("group_task:t1/2").empty());
  for (const Left* l : {&foreign, &own}) platform::end_recorded_group(l->leader);
  other_service->signal(SIGKILL);
  other_service->wait_for(60s);
}

TEST_F(CommandRecordsTest, AFinishedCommandStaysOnRecordOnlyForItsRerun) {
  const platform::ProcessIdentity me = *platform::process_identity(::getpid());
  const auto plain = add("", "plain", me);
  const auto keyed = add("private_wakeup:2>3", "keyed", me);
  records.finish(plain);
  records.finish(keyed);
  EXPECT_EQ(states(), (std::vector<std::string>{"keyed:finished"}));
  // What this run of the service started is no earlier attempt.
  EXPECT_TRUE(records.earlier("private_wakeup:2>3").empty());
  started_by(keyed, gone_service());
  ASSERT_EQ(records.earlier("private_wakeup:2>3").size(), 1u);
  EXPECT_TRUE(records.earlier("private_wakeup:2>33").empty());
  records.forget("private_wakeup:2>3");
  EXPECT_EQ(states(), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::data
