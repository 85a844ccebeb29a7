/*
 * Checks the task records that TaskPersistence keeps as one JSON file per task in a "tasks"
 * folder. The tests save or change a record through the object and then mostly read the file
 * itself, so what is returned and what is stored are checked apart. Time comes from a fake clock
 * that moves only when a test advances it, which makes time stamps, sort order and the clean-up
 * limit exact. Some tests write files by hand to get contents that saving would not produce, such
 * as broken JSON or old dates.
 */
#include "data/task_persistence.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/utils.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TaskPersistenceTest : public corvane::test::TempHomeTest {
 protected:
  platform::FakeClock clock_;
  // Declared after clock_, whose address it takes: members are built in order of declaration and
  // destroyed in reverse, so the clock is there for the whole life of tp_.
  TaskPersistence tp_{home() / "data", &clock_};

  // Reads past tp_, straight from the disk. The file must exist and hold valid JSON, since both
  // results are dereferenced without a check.
  Json file_of(const std::string& id) { return *platform::json::parse(*platform::fs::read_file(tp_.task_file(id))); }
};

TEST_F(TaskPersistenceTest, InitializeCreatesTheFolder) {
  tp_.initialize();
  EXPECT_TRUE(fs::is_directory(home() / "data" / "tasks"));
}

TEST_F(TaskPersistenceTest, SaveWritesTheRecordInKeyOrder) {
  // The arguments run id, description, session, group, agent path, status, metadata; a last
  // message may follow.
  Json rec = tp_.save_task("task_1", "做一份报告", "group_g1", "g1", "1, 2", "running", Json{{"source", "group_chat"}});
  // The prefix "task_" is put before the whole id, even one that already starts with it, hence
  // task_task_1.json.
  EXPECT_TRUE(fs::exists(home() / "data" / "tasks" / "task_task_1.json"));
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"task_id", "description", "session_id", "group_id", "agent_path",
                                            "status", "created_at", "updated_at", "last_message", "metadata"}));
  EXPECT_EQ(file_of("task_1"), rec);
  EXPECT_EQ(rec["created_at"], core::timestamp_at(clock_.now()));
  // Non-ASCII text is written as itself.
  EXPECT_NE(platform::fs::read_file(tp_.task_file("task_1"))->find("做一份报告"), std::string::npos);
}

TEST_F(TaskPersistenceTest, SecondSaveKeepsCreationMergesMetadataAndClearsLastMessage) {
  tp_.save_task("t", "d", "s", "", "", "running", Json{{"a", 1}, {"b", 1}}, "first answer");
  std::string created = file_of("t")["created_at"];
  // Without this step both saves would carry the same time, and the updated_at check below could
  // not tell a refreshed stamp from a kept one.
  clock_.advance(5s);
  Json rec = tp_.save_task("t", "d2", "s", "", "", "completed", Json{{"b", 2}, {"c", 3}});
  EXPECT_EQ(rec["created_at"], created);
  EXPECT_NE(rec["updated_at"], created);
  // Merged key by key with the newer value winning: a=1, b=1 and then b=2, c=3 give a=1, b=2, c=3.
  EXPECT_EQ(rec["metadata"], (Json{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(rec["last_message"], "");
}

TEST_F(TaskPersistenceTest, StatusChecksDifferBetweenSaveAndUpdate) {
  // Saving does not accept "stopped" and files the task as "pending", while the update on the next
  // line takes the same word as it is.
  EXPECT_EQ(tp_.save_task("t", "d", "s", "", "", "stopped")["status"], "pending");
  EXPECT_TRUE(tp_.update_task_status("t", "stopped", Json{{"k", "v"}}, "last"));
  Json rec = file_of("t");
  EXPECT_EQ(rec["status"], "stopped");
  EXPECT_EQ(rec["metadata"]["k"], "v");
  EXPECT_EQ(rec["last_message"], "last");
  EXPECT_TRUE(tp_.update_task_status("t", "failed"));
  // An update without a last message keeps the stored one, whereas a second save without one
  // empties it.
  EXPECT_EQ(file_of("t")["last_message"], "last");

  EXPECT_FALSE(tp_.update_task_status("missing", "running"));
  // An update for an unknown id answers false and must not create a record on the way.
  EXPECT_FALSE(fs::exists(tp_.task_file("missing")));
}

// Each member's outcome is laid over the others' without touching the
// status or the rest of the metadata; a null takes a member's entry out.
TEST_F(TaskPersistenceTest, MemberOutcomesMergeAndLeaveTheStatus) {
  tp_.save_task("t", "d", "s", "g", "1, 3", "running", Json{{"targets", {"3"}}});
  EXPECT_TRUE(tp_.set_member_outcomes("t", Json{{"3", "answered"}}));
  EXPECT_TRUE(tp_.set_member_outcomes("t", Json{{"4", "failed"}}));
  Json rec = file_of("t");
  EXPECT_EQ(rec["status"], "running");
  EXPECT_EQ(rec["metadata"], (Json{{"targets", {"3"}}, {"member_outcomes", {{"3", "answered"}, {"4", "failed"}}}}));
  EXPECT_TRUE(tp_.set_member_outcomes("t", Json{{"4", nullptr}}));
  EXPECT_EQ(file_of("t")["metadata"]["member_outcomes"], (Json{{"3", "answered"}}));
  EXPECT_FALSE(tp_.set_member_outcomes("missing", Json{{"3", "answered"}}));
  EXPECT_FALSE(fs::exists(tp_.task_file("missing")));
}

TEST_F(TaskPersistenceTest, UnsafeIdsStayInsideTheFolder) {
  tp_.save_task("../evil/x", "d", "s");
  // The leading "../" comes out as two underscores and the later slash as one, giving "__evil_x";
  // behind the prefix "task_" that makes task___evil_x.json.
  EXPECT_EQ(tp_.task_file("../evil/x"), home() / "data" / "tasks" / "task___evil_x.json");
  EXPECT_TRUE(fs::exists(home() / "data" / "tasks" / "task___evil_x.json"));
  EXPECT_FALSE(fs::exists(home() / "data" / "evil"));
  // Only the file name is changed. The record keeps the id as given, and callers go on using that
  // form.
  EXPECT_EQ((*tp_.get_task("../evil/x"))["task_id"], "../evil/x");
}

TEST_F(TaskPersistenceTest, ListingFiltersSortsAndSkipsForeignOrBrokenFiles) {
  tp_.save_task("a", "d", "s", "", "", "running");
  // The steps give each record its own updated_at, so the newest-first order checked below (c,
  // then a) does not hang on a tie.
  clock_.advance(1s);
  tp_.save_task("b", "d", "s", "", "", "completed");
  clock_.advance(1s);
  tp_.save_task("c", "d", "s", "", "", "running");
  // Each of the four files has its own reason to be skipped: no valid JSON, JSON that is not an
  // object, no "task_" prefix, and an ending other than .json. The date 9999 in notes.json would
  // put it first if it were taken. The braces close each stream, so the text is on disk before the
  // listing.
  auto dir = home() / "data" / "tasks";
  { std::ofstream(dir / "task_broken.json") << "{oops"; }
  { std::ofstream(dir / "task_list.json") << "[1]"; }
  { std::ofstream(dir / "notes.json") << R"({"status": "running", "updated_at": "9999"})"; }
  { std::ofstream(dir / "task_x.json.tmp") << R"({"status": "running"})"; }

  auto running = tp_.get_all_tasks({"running"});
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0]["task_id"], "c");
  EXPECT_EQ(running[1]["task_id"], "a");
  EXPECT_EQ(tp_.get_all_tasks().size(), 3u);
  EXPECT_EQ(tp_.get_pending_tasks().size(), 2u);
  EXPECT_FALSE(tp_.get_task("broken"));
}

TEST_F(TaskPersistenceTest, DeleteTask) {
  tp_.save_task("t", "d", "s");
  EXPECT_TRUE(tp_.delete_task("t"));
  EXPECT_FALSE(tp_.delete_task("t"));
}

TEST_F(TaskPersistenceTest, CleanupRemovesOnlyOldFinishedRecords) {
  // The records are written by hand because saving stamps the current time, which would make them
  // all recent.
  struct Case {
    std::string id, status, updated_at;
    bool removed;
  } cases[] = {
      {"old_done", "completed", "2024-12-24T00:00:00+08:00", true},
      {"old_failed", "failed", "2024-12-24T00:00:00Z", true},
      {"naive_utc", "completed", "2024-12-24T00:00:00", true},
      {"recent", "completed", "2024-12-26T00:00:00Z", false},
      {"old_running", "running", "2020-01-01T00:00:00Z", false},
      {"old_stopped", "stopped", "2020-01-01T00:00:00Z", false},
      {"no_date", "completed", "yesterday", false},
      {"empty_date", "failed", "", false},
  };
  auto dir = home() / "data" / "tasks";
  tp_.initialize();
  for (const auto& c : cases) {
    Json rec{{"task_id", c.id}, {"status", c.status}, {"updated_at", c.updated_at}};
    std::ofstream(dir / ("task_" + c.id + ".json")) << rec.dump();
  }
  // The fake clock stands at 2025-01-01T00:00:00Z: the cut-off is 2024-12-25.
  EXPECT_EQ(tp_.cleanup_old_tasks(7), 3);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / ("task_" + c.id + ".json")), !c.removed) << c.id;
}

TEST_F(TaskPersistenceTest, RecoverMarksRunningRecordsFailed) {
  tp_.save_task("r1", "long description", "s", "", "", "running", nullptr, "partial");
  tp_.save_task("done", "d", "s", "", "", "completed");
  auto recovered = tp_.recover_interrupted_tasks();
  ASSERT_EQ(recovered.size(), 1u);
  // The caller gets the record as it was before the change, still "running", while the file
  // already says "failed".
  EXPECT_EQ(recovered[0]["status"], "running");
  Json rec = file_of("r1");
  EXPECT_EQ(rec["status"], "failed");
  // The task was saved with null metadata, and the two marks must still end up in a proper object.
  EXPECT_EQ(rec["metadata"], (Json{{"interrupted", true}, {"interrupt_reason", "Process interrupted"}}));
  EXPECT_EQ(rec["last_message"], "partial");
  EXPECT_EQ(file_of("done")["status"], "completed");
}

}  // namespace
}  // namespace corvane::data
