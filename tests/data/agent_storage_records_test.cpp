/*
 * Drives the alarm, workflow, workflow run and secret rows of AgentStorage against a real SQLite
 * file in the test's home directory. Tests write through the store and read back through it, while
 * a second, raw connection to the same file checks the exact stored text or plants values the
 * store's own calls would not write. The store stays open meanwhile, so a raw writer is closed at
 * the end of its block before the store is used again. Expected totals count every row in a table,
 * so they hold only when each test starts from an empty database.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

class RegistryRecordsTest : public corvane::test::TempHomeTest {
 protected:
  void SetUp() override {
    auto cipher = std::make_shared<SecretCipher>(home() / ".secret_key", false);
    store_ = std::make_unique<AgentStorage>(home() / "agents.db", cipher);
  }
  std::string raw_text(const std::string& sql) {
    SQLite::Database db((home() / "agents.db").string());
    SQLite::Statement st(db, sql);
    if (!st.executeStep()) return "<none>";
    return st.getColumn(0).isNull() ? "<null>" : st.getColumn(0).getString();
  }
  std::unique_ptr<AgentStorage> store_;
};

TEST_F(RegistryRecordsTest, AlarmSaveAppliesDefaultsAndListConversions) {
  // The agent argument wins over the agent_path inside the record. The empty weekdays list becomes
  // NULL and reads back as null, while [1, 15] is kept as JSON text.
  store_->alarm_save("1", Json{{"alarm_id", "b"}, {"agent_path", "ignored"}, {"weekdays", Json::array()},
                               {"month_days", Json::array({1, 15})}, {"workflow_id", nullptr}});
  auto alarm = store_->alarm_get("1", "b");
  ASSERT_TRUE(alarm);
  EXPECT_EQ((*alarm)["agent_path"], "1");
  EXPECT_EQ((*alarm)["mode"], "once");
  EXPECT_EQ((*alarm)["time"], "09:00");
  EXPECT_TRUE((*alarm)["weekdays"].is_null());
  EXPECT_EQ((*alarm)["month_days"], Json::array({1, 15}));
  EXPECT_EQ((*alarm)["enabled"], true);
  EXPECT_EQ((*alarm)["triggered_once"], false);
  EXPECT_EQ((*alarm)["workflow_id"], "");  // null for a NOT NULL column stores its default
  EXPECT_TRUE((*alarm)["next_trigger"].is_null());
  // The stored text has a space after the comma, so a compact dump giving "[1,15]" would fail
  // here.
  EXPECT_EQ(raw_text("SELECT month_days FROM alarms"), "[1, 15]");
  EXPECT_EQ((*alarm)["set_by"], "");  // nobody named: a row as older files hold them
  // The 18 columns of the older table in the next test plus set_by make 19 keys; a new alarm
  // column changes this count.
  EXPECT_EQ(alarm->size(), 19u);
}

// A file written before alarms kept who set them gains the column, empty in
// its rows, which keep everything else.
TEST_F(RegistryRecordsTest, OlderAlarmTablesGainTheSetterColumn) {
  {
    // This has to run before the store's first call. The CREATE TABLE has no IF NOT EXISTS, so it
    // would throw if constructing the store in SetUp had already made the table.
    SQLite::Database db((home() / "agents.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE alarms (alarm_id TEXT PRIMARY KEY, agent_path TEXT NOT NULL, mode TEXT NOT NULL DEFAULT 'once', "
            "time TEXT NOT NULL DEFAULT '09:00', label TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '', "
            "weekdays TEXT, month_days TEXT, interval_seconds INTEGER, max_triggers INTEGER NOT NULL DEFAULT 0, "
            "enabled INTEGER NOT NULL DEFAULT 1, triggered_once INTEGER NOT NULL DEFAULT 0, "
            "trigger_count INTEGER NOT NULL DEFAULT 0, last_triggered TEXT, next_trigger TEXT, "
            "created_at TEXT NOT NULL DEFAULT '', workflow_id TEXT NOT NULL DEFAULT '', "
            "target_agentid TEXT NOT NULL DEFAULT '')");
    db.exec("INSERT INTO alarms (alarm_id, agent_path, message, target_agentid) VALUES ('old', '5', 'check', '5')");
  }
  auto old = store_->alarm_get("5", "old");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)["set_by"], "");
  EXPECT_EQ((*old)["message"], "check");
  store_->alarm_save("5", Json{{"alarm_id", "new"}, {"set_by", "3"}});
  EXPECT_EQ((*store_->alarm_get("5", "new"))["set_by"], "3");
  // The added column takes updates on a row that was there before it, not just on new rows.
  EXPECT_TRUE(store_->alarm_update("5", "old", Json{{"set_by", "user"}}));
}

TEST_F(RegistryRecordsTest, AlarmsAreOrderedByIdAndReplacedWhole) {
  // Ids go in as c, a, b and their created_at values would give c, b, a, so the expected a, b, c
  // can come only from sorting by id.
  store_->alarm_save("1", Json{{"alarm_id", "c"}, {"created_at", "1"}});
  store_->alarm_save("1", Json{{"alarm_id", "a"}, {"created_at", "3"}, {"label", "x"}});
  store_->alarm_save("1", Json{{"alarm_id", "b"}, {"created_at", "2"}});
  store_->alarm_save("2", Json{{"alarm_id", "z"}});
  std::vector<std::string> ids;
  for (const auto& a : store_->alarm_load("1")) ids.push_back(a["alarm_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

  // Saving an existing id does not merge: the label "x" is absent from the new record and falls
  // back to its default.
  store_->alarm_save("1", Json{{"alarm_id", "a"}});
  EXPECT_EQ((*store_->alarm_get("1", "a"))["label"], "");
  // The id alone does not reach an alarm; the agent must match too, for reads and for deletes.
  EXPECT_FALSE(store_->alarm_get("2", "a"));
  EXPECT_FALSE(store_->alarm_delete("2", "a"));
  EXPECT_TRUE(store_->alarm_delete("1", "a"));
}

TEST_F(RegistryRecordsTest, AlarmUpdate) {
  store_->alarm_save("1", Json{{"alarm_id", "a"}, {"weekdays", Json::array({0, 1})}});
  EXPECT_FALSE(store_->alarm_update("1", "missing", Json{{"enabled", false}}));
  // An empty patch also returns false although the alarm exists, so false does not by itself mean
  // a missing row.
  EXPECT_FALSE(store_->alarm_update("1", "a", Json::object()));
  EXPECT_TRUE(store_->alarm_update("1", "a", Json{{"enabled", false}, {"weekdays", Json::array({4})},
                                                  {"next_trigger", "2025-01-01T09:00:00"}}));
  auto a = *store_->alarm_get("1", "a");
  EXPECT_EQ(a["enabled"], false);
  EXPECT_EQ(a["weekdays"], Json::array({4}));
  EXPECT_EQ(raw_text("SELECT enabled FROM alarms"), "0");

  // Keys name columns in the statement: anything else is refused before writing.
  for (const char* bad : {"bogus", "enabled = 1 --", "alarm_id; DROP TABLE alarms"}) {
    // The valid label beside each bad key shows that a refused patch is dropped whole, not applied
    // up to the bad key.
    EXPECT_THROW(store_->alarm_update("1", "a", Json{{"label", "changed"}, {bad, 1}}), std::invalid_argument)
        << bad;
  }
  EXPECT_EQ((*store_->alarm_get("1", "a"))["label"], "");
}

TEST_F(RegistryRecordsTest, UnparsableAlarmListIsReturnedAsText) {
  store_->alarm_save("1", Json{{"alarm_id", "a"}});
  {
    SQLite::Database db((home() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE alarms SET weekdays = 'mon,tue'");
  }
  // A caller may therefore get a string where a list is usual. Workflow columns behave
  // differently: text that does not parse there becomes an empty value.
  EXPECT_EQ((*store_->alarm_get("1", "a"))["weekdays"], "mon,tue");
}

TEST_F(RegistryRecordsTest, WorkflowRowsRoundTrip) {
  store_->workflow_save("1", Json{{"id", "w1"}, {"name", "日报"}, {"steps", Json::array({Json{{"type", "llm"}}})},
                                  {"enabled", 0}});
  auto wf = *store_->workflow_load("1", "w1");
  // The owner is read under the key agentid, but workflow_update moves a workflow through the key
  // agent_path.
  EXPECT_EQ(wf["agentid"], "1");
  EXPECT_EQ(wf["enabled"], false);
  EXPECT_EQ(wf["steps"][0]["type"], "llm");
  EXPECT_EQ(wf["variables"], Json::object());
  EXPECT_TRUE(wf["last_run_at"].is_null());
  EXPECT_EQ(raw_text("SELECT name FROM workflows"), "日报");

  {
    SQLite::Database db((home() / "agents.db").string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE workflows SET steps = 'not json', variables = ''");
  }
  wf = *store_->workflow_load("1", "w1");
  // Each column falls back to its own empty shape, a list for steps and an object for variables.
  EXPECT_EQ(wf["steps"], Json::array());
  EXPECT_EQ(wf["variables"], Json::object());
}

TEST_F(RegistryRecordsTest, WorkflowListOrdersByAgentThenName) {
  store_->workflow_save("2", Json{{"id", "a"}, {"name", "b"}});
  store_->workflow_save("1", Json{{"id", "b"}, {"name", "z"}});
  store_->workflow_save("1", Json{{"id", "c"}, {"name", "a"}});
  std::vector<std::string> all;
  for (const auto& w : store_->workflow_list()) all.push_back(w["id"]);
  // Sorting by name alone would give c, a, b. Agent 1's two workflows come first, by name, and
  // then agent 2's.
  EXPECT_EQ(all, (std::vector<std::string>{"c", "b", "a"}));
  std::vector<std::string> one;
  for (const auto& w : store_->workflow_list("1")) one.push_back(w["name"]);
  EXPECT_EQ(one, (std::vector<std::string>{"a", "z"}));
}

TEST_F(RegistryRecordsTest, WorkflowUpdateKeepsToItsWhitelist) {
  store_->workflow_save("1", Json{{"id", "w"}, {"name", "n"}, {"created_at", "c0"}});
  // Keys off the whitelist are skipped silently and the rest still applied, unlike alarm_update,
  // which throws on an unknown key.
  store_->workflow_update("1", "w", Json{{"id", "other"}, {"created_at", "c1"}, {"steps", Json::array({1})},
                                         {"enabled", false}, {"run_count", 4}});
  auto wf = *store_->workflow_load("1", "w");
  EXPECT_EQ(wf["created_at"], "c0");
  EXPECT_EQ(wf["steps"], Json::array({1}));
  EXPECT_EQ(wf["run_count"], 4);
  // The owner is on the whitelist, so this hands the workflow to agent 2 and it can no longer be
  // loaded under agent 1.
  store_->workflow_update("1", "w", Json{{"agent_path", "2"}});
  EXPECT_FALSE(store_->workflow_load("1", "w"));
  EXPECT_TRUE(store_->workflow_load("2", "w"));
}

TEST_F(RegistryRecordsTest, WorkflowDeleteChecksOwnerAndRemovesRunsOfAnyAgent) {
  store_->workflow_save("1", Json{{"id", "w"}, {"name", "n"}});
  store_->workflow_run_save("1", Json{{"run_id", "r1"}, {"workflow_id", "w"}});
  store_->workflow_run_save("9", Json{{"run_id", "r2"}, {"workflow_id", "w"}});
  // A refused delete must leave the runs alone too, hence the count of two afterwards.
  EXPECT_FALSE(store_->workflow_delete("2", "w"));
  EXPECT_EQ(store_->workflow_run_list_all().size(), 2u);
  EXPECT_TRUE(store_->workflow_delete("1", "w"));
  EXPECT_TRUE(store_->workflow_run_list_all().empty());
}

TEST_F(RegistryRecordsTest, RunListsAreNewestFirstAndLimited) {
  // Zero-padded times make text order equal time order: run 119 starts at 00:01:59 and is the
  // newest. Odd numbers belong to agent 1, which gives it 60 runs, and the default limit cuts
  // those to 50.
  for (int i = 0; i < 120; ++i) {
    char started[32];
    std::snprintf(started, sizeof started, "2025-01-01T00:%02d:%02d", i / 60, i % 60);
    store_->workflow_run_save(i % 2 ? "1" : "2",
                              Json{{"run_id", "r" + std::to_string(i)}, {"workflow_id", i % 4 < 2 ? "w" : "v"},
                                   {"started_at", started}});
  }
  auto mine = store_->workflow_run_list("1");
  ASSERT_EQ(mine.size(), 50u);
  EXPECT_EQ(mine.front()["run_id"], "r119");
  EXPECT_GT(mine[0]["started_at"].get<std::string>(), mine[1]["started_at"].get<std::string>());
  for (const auto& r : store_->workflow_run_list("1", "w", 500)) EXPECT_EQ(r["workflow_id"], "w");
  // Agent 1's runs of "w" are those with i % 4 == 1, 30 of the 120. The limit of 500 is well above
  // that, so the filter alone sets the count.
  EXPECT_EQ(store_->workflow_run_list("1", "w", 500).size(), 30u);
  EXPECT_EQ(store_->workflow_run_list_all().size(), 100u);
  EXPECT_EQ(store_->workflow_run_list_all(5).front()["run_id"], "r119");
  // Returns the number of rows removed, across both agents.
  EXPECT_EQ(store_->workflow_run_delete_all(), 120);
  EXPECT_EQ(store_->workflow_run_delete_all(), 0);
}

TEST_F(RegistryRecordsTest, RunSaveUpdateAndDelete) {
  store_->workflow_run_save("1", Json{{"run_id", "r"}, {"workflow_id", "w"}});
  // A run is found by its run id alone, with no agent to match, and the loaded record does not
  // name its agent under agentid.
  auto run = *store_->workflow_run_load("r");
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(run["steps_log"], Json::array());
  EXPECT_TRUE(run["duration_ms"].is_null());
  EXPECT_FALSE(run.contains("agentid"));

  store_->workflow_run_update("r", Json{{"status", "completed"}, {"steps_log", Json::array({Json{{"ok", true}}})},
                                        {"duration_ms", 1200}, {"finished_at", "t"}});
  run = *store_->workflow_run_load("r");
  EXPECT_EQ(run["status"], "completed");
  EXPECT_EQ(run["steps_log"][0]["ok"], true);
  EXPECT_EQ(run["duration_ms"], 1200);
  // Run updates follow the alarm rule: a key that is no column throws before the status can
  // change.
  EXPECT_THROW(store_->workflow_run_update("r", Json{{"status = 'x' WHERE 1=1 --", 1}}), std::invalid_argument);
  EXPECT_EQ((*store_->workflow_run_load("r"))["status"], "completed");

  EXPECT_TRUE(store_->workflow_run_delete("r"));
  EXPECT_FALSE(store_->workflow_run_delete("r"));
  EXPECT_FALSE(store_->workflow_run_load("r"));
}

TEST_F(RegistryRecordsTest, SecretRows) {
  store_->secret_save("1", "B", "tok-b", "second");
  store_->secret_save("1", "A", "tok-a");
  auto first = *store_->secret_get("1", "B");
  EXPECT_EQ(first["description"], "second");
  EXPECT_EQ(first["created_at"], first["updated_at"]);

  {
    SQLite::Database raw((home() / "agents.db").string(), SQLite::OPEN_READWRITE);
    // Back-dating both stamps lets the checks below tell a kept time from a fresh one, since two
    // saves in quick succession could bear the same time.
    raw.exec("UPDATE secrets SET created_at = '2020-01-02T03:04:05', updated_at = '2020-01-02T03:04:05' "
             "WHERE name = 'B'");
  }
  store_->secret_save("1", "B", "tok-b2");
  auto replaced = *store_->secret_get("1", "B");
  EXPECT_EQ(replaced["value"], "tok-b2");
  // The description is replaced along with the value: leaving it out clears "second" instead of
  // keeping it.
  EXPECT_EQ(replaced["description"], "");
  // Replacing the value keeps the time the secret was first made.
  EXPECT_EQ(replaced["created_at"], "2020-01-02T03:04:05");
  EXPECT_NE(replaced["updated_at"], "2020-01-02T03:04:05");

  auto list = store_->secret_load("1");
  ASSERT_EQ(list.size(), 2u);
  // "A" was saved after "B" yet comes first, so the list is not in order of saving.
  EXPECT_EQ(list[0]["name"], "A");
  EXPECT_EQ(store_->secret_get_all_decrypted("1"), (Json{{"A", "tok-a"}, {"B", "tok-b2"}}));
  EXPECT_FALSE(store_->secret_delete("1", "C"));
  EXPECT_TRUE(store_->secret_delete("1", "A"));
}

}  // namespace
}  // namespace corvane::data
