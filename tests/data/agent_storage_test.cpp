/*
 * Exercises the agent registry through its public calls and checks the outcome from two sides:
 * through the registry itself and, where the stored form matters, through separate SQLite
 * connections to the same file. The fixture gives each test a temporary home with its own database
 * path, key file and store, so no rows carry over. Tests that start from an older or foreign state
 * write it by plain SQL in a scope that ends before the store reads, which closes that connection
 * first. The last two tests use no database; they check how a record is built from JSON and turned
 * back into it.
 */
#include "data/agent_storage.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <set>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

#include "data/secret_cipher.hpp"
#include "platform/regex.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;

// googletest builds a new fixture object for each test, so id sequences and row counts start from
// nothing. Tests may rely on exact ids and exact listings for that reason.
class AgentStorageTest : public corvane::test::TempHomeTest {
 protected:
  // The data folder has to be made here, because the store fails on first use when its folder is
  // missing. The store gets the same cipher object the tests hold, so a test can decrypt what the
  // store wrote.
  void SetUp() override {
    fs::create_directories(home() / ".corvane" / "data");
    cipher_ = std::make_shared<SecretCipher>(home() / ".corvane" / ".secret_key", false);
    store_ = std::make_unique<AgentStorage>(db_path(), cipher_);
  }
  fs::path db_path() const { return home() / ".corvane" / "data" / "agents.db"; }

  // Setting the id to the path keeps the number sequence for ids out of most tests. The name stays
  // empty, so create fills it with the path, which is why later checks expect names such as "a/b".
  AgentConfig agent(const std::string& path, const std::string& parent = {}) {
    AgentConfig a;
    a.path = path;
    a.id = path;
    a.parent = parent;
    return store_->create(a);
  }

  std::string raw(const std::string& sql, const std::string& arg) {
    SQLite::Database db(db_path().string());
    SQLite::Statement st(db, sql);
    st.bind(1, arg);
    return st.executeStep() ? st.getColumn(0).getString() : "<none>";
  }

  // Keeps the order of the list, so comparing the result also checks how the registry sorts.
  std::vector<std::string> paths(const std::vector<AgentConfig>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.path);
    return out;
  }

  // Declared before the store, so it is destroyed after it.
  std::shared_ptr<SecretCipher> cipher_;
  std::unique_ptr<AgentStorage> store_;
};

// Turns the schema and its version rows into one string, so two states can be compared with a
// single ==. The sort by type and name makes the text independent of the order in which objects
// were created.
std::string schema_dump(const fs::path& db_path) {
  SQLite::Database db(db_path.string());
  SQLite::Statement st(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  std::string out;
  while (st.executeStep()) {
    // The sql column is NULL for the indexes SQLite makes on its own for PRIMARY KEY and UNIQUE,
    // so it is turned into an empty string.
    out += st.getColumn(0).getString() + " " + st.getColumn(1).getString() + " " +
           (st.getColumn(2).isNull() ? "" : st.getColumn(2).getString()) + "\n";
  }
  // A row ('layout', '4') becomes the line "version layout=4", the form the schema test searches
  // for.
  SQLite::Statement v(db, "SELECT key, value FROM schema_version");
  while (v.executeStep()) out += "version " + v.getColumn(0).getString() + "=" + v.getColumn(1).getString() + "\n";
  return out;
}

// The lists and counts here are exact: a table or index added to the schema has to be added to
// this test too.
TEST_F(AgentStorageTest, NewDatabaseHasTheWholeSchemaAndReopeningChangesNothing) {
  store_->init_tables();
  SQLite::Database db(db_path().string());
  std::vector<std::string> tables, indexes;
  {
    // The filter drops SQLite's internal objects, including automatic indexes. What remains is
    // split by type, and anything that is not a table lands among the indexes.
    SQLite::Statement st(db, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    while (st.executeStep()) {
      (st.getColumn(0).getString() == "table" ? tables : indexes).push_back(st.getColumn(1).getString());
    }
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"agent_departments", "agents", "alarms", "schema_version",
                                              "secrets", "workflow_runs", "workflows"}));
  // Counts named indexes only, since the automatic ones were filtered out above.
  EXPECT_EQ(indexes.size(), 14u);
  for (const char* name : {"idx_agents_id", "idx_alarms_workflow_id", "idx_secrets_agent_path",
                           "idx_workflow_runs_agent_path", "idx_alarms_next_trigger"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), name), indexes.end()) << name;
  }
  {
    // cid is the column's position, so the highest one is the last column. ALTER TABLE ADD COLUMN
    // appends, so a column added to an existing table ends up in this place as well.
    SQLite::Statement st(db, "SELECT name FROM pragma_table_info('agents') ORDER BY cid DESC LIMIT 1");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), "enabled_tools");
  }
  {
    // WAL mode is recorded in the database file itself, so this separate connection sees what the
    // store set.
    SQLite::Statement st(db, "SELECT journal_mode FROM pragma_journal_mode");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getString(), "wal");
  }

  std::string before = schema_dump(db_path());
  EXPECT_NE(before.find("version version=2"), std::string::npos);
  EXPECT_NE(before.find("version layout=4"), std::string::npos);
  store_->close();
  // A new instance has not run the set-up itself, so the first call meets a finished database and
  // the second repeats the call on an open one. Equal dumps show that neither altered an object or
  // a version row.
  AgentStorage again(db_path(), cipher_);
  again.init_tables();
  again.init_tables();
  EXPECT_EQ(schema_dump(db_path()), before);
}

// A registry an older version wrote (its version row, no record of the
// layout) gains what this version adds when opened, keeping its rows, and
// records the layout so later starts skip the set-up.
TEST_F(AgentStorageTest, AnOlderRegistryGainsTheNewColumnsAndRecordsItsLayout) {
  {
    // The store exists since SetUp but opens its file on first use, so this hand-made database is
    // in place before the store sees it. The table lacks enabled_tools, and the version table gets
    // no layout row.
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    std::string columns = "path TEXT PRIMARY KEY";
    // The defaults let the insert below name just path, id and name.
    for (const char* c : {"id", "name", "description", "avatar_color", "avatar_emoji", "avatar_image", "execution_mode",
                          "system_prompt", "model", "parent", "platform", "platform_token", "platform_app_id",
                          "platform_app_secret", "model_id", "work_dir", "created_at", "updated_at"})
      columns += std::string(", ") + c + " TEXT NOT NULL DEFAULT ''";
    columns += ", backup_model_ids TEXT NOT NULL DEFAULT '[]', enabled INTEGER NOT NULL DEFAULT 1, "
               "system INTEGER NOT NULL DEFAULT 0";
    for (const char* c : {"perm_execution", "perm_file_read", "perm_file_write", "perm_network", "perm_local_comm",
                          "perm_remote_comm"})
      columns += std::string(", ") + c + " INTEGER NOT NULL DEFAULT -1";
    db.exec("CREATE TABLE agents (" + columns + ")");
    db.exec("CREATE TABLE schema_version (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    db.exec("INSERT INTO schema_version VALUES ('version', '2')");
    db.exec("INSERT INTO agents (path, id, name) VALUES ('4', '4', 'Kept')");
  }
  // This is the store's first access to the file, so the upgrade happens here.
  store_->init_tables();
  EXPECT_EQ(store_->get("4")->name, "Kept");
  EXPECT_EQ(raw("SELECT value FROM schema_version WHERE key = ?", "layout"), "4");
  EXPECT_EQ(raw("SELECT name FROM pragma_table_info('agents') WHERE name = ?", "enabled_tools"), "enabled_tools");
  EXPECT_EQ(raw("SELECT name FROM sqlite_master WHERE name = ?", "idx_alarms_workflow_id"), "idx_alarms_workflow_id");
}

// A registry the previous layout left (its run records without who wrote
// and who started the workflow) gains those columns when opened, and a run
// it records keeps them.
TEST_F(AgentStorageTest, ARegistryOfThePreviousLayoutRecordsWhoWroteAndStartedARun) {
  // Builds a current database first and then takes it back one step, so the other tables and
  // indexes need not be spelled out by hand.
  store_->init_tables();
  store_->close();
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("ALTER TABLE workflow_runs DROP COLUMN written_by");
    db.exec("ALTER TABLE workflow_runs DROP COLUMN started_by");
    // The number has to go back together with the columns. With layout 4 still recorded the set-up
    // would be skipped and the two columns would stay missing.
    db.exec("UPDATE schema_version SET value = '3' WHERE key = 'layout'");
  }
  AgentStorage again(db_path(), cipher_);
  again.init_tables();
  again.workflow_run_save("3", Json{{"run_id", "r"}, {"written_by", "5"}, {"started_by", "6"}});
  const auto run = again.workflow_run_load("r");
  ASSERT_TRUE(run);
  // A missing key yields a null Json, which differs from the expected text, and the failure
  // message then prints the whole run.
  EXPECT_EQ(run->value("written_by", Json()), Json("5")) << run->dump();
  EXPECT_EQ(run->value("started_by", Json()), Json("6")) << run->dump();
}

// A registry is never opened without a cipher of its own: a missing one is
// a wiring fault, not a reason to take the process's key.
TEST_F(AgentStorageTest, ACipherIsRequired) {
  // The constructor itself throws, so the fault shows before any query is made. An empty path
  // makes no difference.
  EXPECT_THROW(AgentStorage(db_path(), nullptr), std::invalid_argument);
  EXPECT_THROW(AgentStorage({}, nullptr), std::invalid_argument);
  // Compares addresses: the store hands out the very object it was given, not a copy.
  EXPECT_EQ(&store_->cipher(), cipher_.get());
}

// Construction touches no file. The first query opens the database, and SQLite creates a missing
// file but not a missing folder, so that query throws.
TEST_F(AgentStorageTest, OpeningNothingUntilFirstUseAndMissingFolderRaises) {
  AgentStorage lazy(home() / "nowhere" / "agents.db", cipher_);
  EXPECT_FALSE(fs::exists(home() / "nowhere"));
  EXPECT_ANY_THROW(lazy.count());
}

// The id comes from a number sequence and not from the path: path "7" gets id "1". An empty name
// falls back to the path.
TEST_F(AgentStorageTest, CreateFillsIdNameAndTimeStamps) {
  AgentConfig a;
  a.path = "7";
  auto created = store_->create(a);
  EXPECT_EQ(created.id, "1");  // first number of a fresh sequence
  EXPECT_EQ(created.name, "7");
  // fullmatch covers the whole string, so a fraction of a second or a zone suffix would fail here.
  platform::Regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");
  EXPECT_TRUE(stamp.fullmatch(created.created_at).has_value()) << created.created_at;
  EXPECT_EQ(created.updated_at, created.created_at);
  auto read = store_->get("7");
  ASSERT_TRUE(read);
  // Comparing the dictionaries checks that what create returned is what a later read gives, field
  // by field.
  EXPECT_EQ(read->to_dict(), created.to_dict());
}

// Create inserts and does not replace: the second call throws and the first name is still there.
TEST_F(AgentStorageTest, CreateOfExistingPathRaisesAndKeepsTheRow) {
  AgentConfig a;
  a.path = "1";
  a.name = "first";
  store_->create(a);
  a.name = "second";
  EXPECT_THROW(store_->create(a), StoreError);
  EXPECT_EQ(store_->get("1")->name, "first");
}

// A value given as text is kept character for character, spaces included. A JSON array passed to
// update is written as text with ", " between the items.
TEST_F(AgentStorageTest, EnabledToolsAndBackupModelsAreStoredAsText) {
  AgentConfig a;
  a.path = "1";
  a.enabled_tools = "[\"web_search\", \"file_read\"]";
  store_->create(a);
  EXPECT_EQ(store_->get("1")->enabled_tools, "[\"web_search\", \"file_read\"]");

  auto updated = store_->update("1", Json{{"backup_model_ids", Json::array({"a", "b"})}, {"enabled", false}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->backup_model_ids, "[\"a\", \"b\"]");
  EXPECT_FALSE(updated->enabled);
}

// All three keys are dropped, so the update finds the agent but changes nothing, and updated_at
// keeps its value from creation. An unknown path gives an empty result and does not create a row.
TEST_F(AgentStorageTest, UpdateIgnoresKeysOutsideTheWhitelist) {
  auto a = agent("1");
  auto result = store_->update("1", Json{{"system", true}, {"parent", "x"}, {"path", "9"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->updated_at, a.updated_at);
  EXPECT_FALSE(result->system);
  EXPECT_EQ(result->parent, "");
  EXPECT_FALSE(store_->update("missing", Json{{"name", "n"}}));
  EXPECT_FALSE(store_->get("missing"));
}

// Records are kept between reads while the registry is unchanged: every way
// of changing it is seen by the next read, a write through this registry, a
// second registry on the same file (another part of the program) and a
// plain connection (another program).
TEST_F(AgentStorageTest, AKeptRecordIsReadAgainAfterEveryChange) {
  agent("3");
  AgentStorage second(db_path(), cipher_);
  // Each call opens and closes a connection of its own, as another program would. The timeout
  // makes it wait up to 5000 ms for a lock instead of failing at once.
  auto plain_sql = [this](const std::string& sql) {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec(sql);
  };
  struct Change {
    const char* how;
    std::function<void()> make;
    std::string seen;  // what get("3") then says: name and network right; empty: no agent
  };
  // The order matters, as each step starts from what the one before it left. "Elsewhere 0" still
  // carries the name set one step earlier, and "3 -1" shows that the agent made again has the
  // default right and not the 0 of the deleted one.
  const std::vector<Change> changes = {
      {"update here", [&] { store_->update("3", Json{{"name", "Here"}}); }, "Here -1"},
      {"update by a second registry", [&] { second.update("3", Json{{"name", "Second"}}); }, "Second -1"},
      {"another program", [&] { plain_sql("UPDATE agents SET name = 'Elsewhere' WHERE path = '3'"); },
       "Elsewhere -1"},
      {"a right by another program", [&] { plain_sql("UPDATE agents SET perm_network = 0 WHERE path = '3'"); },
       "Elsewhere 0"},
      {"deleted by a second registry", [&] { second.delete_agent("3"); }, ""},
      {"made again here", [&] { agent("3"); }, "3 -1"},
      {"renamed away", [&] { store_->rename("3", "4"); }, ""},
  };
  auto seen = [](const std::optional<AgentConfig>& rec) {
    return rec ? rec->name + " " + std::to_string(rec->perm_network) : std::string();
  };
  // Both registries are read after each change. That read also leaves the second registry with a
  // record to go stale in the next round, while the first one is read again just before the
  // change.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.how);
    store_->get("3");  // the record as it was, kept
    c.make();
    EXPECT_EQ(seen(store_->get("3")), c.seen);
    EXPECT_EQ(seen(second.get("3")), c.seen);
  }
}

// Follows a credential through create, plain read, mirror form and update. Callers see plain text,
// while the column and the mirror hold tokens.
TEST_F(AgentStorageTest, CredentialsAreStoredAsTokensAndReadBackPlain) {
  AgentConfig a;
  a.path = "1";
  a.platform_token = "bot-token-123";
  a.platform_app_secret = "app-secret";
  store_->create(a);
  // Read past the store, because get would already have deciphered the value.
  std::string stored = raw("SELECT platform_token FROM agents WHERE path = ?", "1");
  EXPECT_TRUE(fernet::looks_like_token(stored));
  EXPECT_EQ(*cipher_->decrypt(stored), "bot-token-123");
  auto read = store_->get("1");
  EXPECT_EQ(read->platform_token, "bot-token-123");
  EXPECT_EQ(read->platform_app_secret, "app-secret");

  // The mirror form keeps credentials enciphered; from_json deciphers them again.
  Json mirror = read->to_db_row(cipher_.get());
  EXPECT_TRUE(fernet::looks_like_token(mirror["platform_token"].get<std::string>()));
  EXPECT_EQ(AgentConfig::from_json("1", mirror, cipher_.get()).platform_token, "bot-token-123");

  // Update has to encipher as create does; otherwise the new token would lie in the file as plain
  // text.
  store_->update("1", Json{{"platform_token", "new-token"}});
  EXPECT_TRUE(fernet::looks_like_token(raw("SELECT platform_token FROM agents WHERE path = ?", "1")));
  EXPECT_EQ(store_->get("1")->platform_token, "new-token");
}

// Two stored values the store did not write itself: one that is no token at all, and one that is a
// proper token made with another key.
TEST_F(AgentStorageTest, PlainStoredCredentialIsReturnedUnchangedAndForeignTokenAsEmpty) {
  agent("1");
  agent("2");
  SecretCipher other(home() / "other_key", false);
  {
    // Plain SQL is needed here, since the store would encipher the first value with its own key
    // and the second one once more.
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    SQLite::Statement st(db, "UPDATE agents SET platform_token = ? WHERE path = ?");
    st.bind(1, "legacy-plain");
    st.bind(2, "1");
    st.exec();
    SQLite::Statement st2(db, "UPDATE agents SET platform_token = ? WHERE path = ?");
    st2.bind(1, other.encrypt("foreign"));
    st2.bind(2, "2");
    st2.exec();
  }
  // Text that is no token passes through as it is. A token this key cannot open reads as empty, so
  // the agent can still be loaded.
  EXPECT_EQ(store_->get("1")->platform_token, "legacy-plain");
  EXPECT_EQ(store_->get("2")->platform_token, "");
}

// "ab" shares a first letter with "a" but is not below it, so it must stay. "k" names "a" as its
// parent while its path lies outside, so its path stays and its parent becomes "x".
TEST_F(AgentStorageTest, RenameMovesDescendantsAndWhatTheyOwn) {
  agent("a");
  agent("a/b", "a");
  agent("a/b/c", "a/b");
  agent("ab");
  agent("k", "a");  // a child by parent only
  // One row of each owned kind, spread over three levels of the subtree, so a table left out of
  // the rename shows up below.
  store_->add_agent_to_department("a/b", "dept1");
  store_->alarm_save("a", Json{{"alarm_id", "al1"}});
  store_->workflow_save("a/b", Json{{"id", "wf1"}, {"name", "w"}});
  store_->workflow_run_save("a/b", Json{{"run_id", "r1"}, {"workflow_id", "wf1"}});
  store_->secret_save("a/b/c", "TOKEN", "tok");

  EXPECT_TRUE(store_->rename("a", "x"));
  EXPECT_EQ(paths(store_->list_all()), (std::vector<std::string>{"ab", "k", "x", "x/b", "x/b/c"}));
  std::vector<std::string> named;
  for (const auto& [path, name] : store_->list_names()) named.push_back(path + "=" + name);
  // Names were filled from the paths at creation and rename leaves them alone, which is why "x" is
  // still called "a".
  EXPECT_EQ(named, (std::vector<std::string>{"ab=ab", "k=k", "x=a", "x/b=a/b", "x/b/c=a/b/c"}));
  EXPECT_EQ(store_->get("x/b")->parent, "x");
  EXPECT_EQ(store_->get("x/b/c")->parent, "x/b");
  EXPECT_EQ(store_->get("k")->parent, "x");
  EXPECT_EQ(store_->get("ab")->parent, "");

  EXPECT_EQ(store_->get_agent_departments("x/b"), std::vector<std::string>{"dept1"});
  EXPECT_TRUE(store_->alarm_get("x", "al1"));
  EXPECT_TRUE(store_->workflow_load("x/b", "wf1"));
  EXPECT_EQ(store_->workflow_run_load("r1")->at("agent_path"), "x/b");
  EXPECT_TRUE(store_->secret_get("x/b/c", "TOKEN"));
  // This set comes from owned rows, so "ab" and "k", which own nothing, are absent.
  EXPECT_EQ(store_->get_all_agent_paths(), (std::set<std::string>{"x", "x/b", "x/b/c"}));
}

// Agent 1's rows are kept under "1" whichever spelling writes or reads them;
// rows an older version kept under "default" or "main_agent" move there, and
// where a secret name is held under both keys the row under "1" keeps it.
TEST_F(AgentStorageTest, AgentOnesRowsLiveUnderOneAndOlderOnesMoveThere) {
  // The tables must exist before the plain inserts below can run.
  store_->init_tables();
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    // Each table gets a row under an older spelling. Secret K exists under both keys and
    // "K.from_default" is taken already, so the moved one must find a further name. The link to d1
    // is held twice as well and has to collapse into one.
    db.exec(R"SQL(
      INSERT INTO secrets (agent_path, name, value) VALUES
        ('default', 'K', 'older'), ('1', 'K', 'current'), ('1', 'K.from_default', 'taken'),
        ('main_agent', 'M', 'm');
      INSERT INTO agent_departments (agent_path, dept_path) VALUES ('default', 'd1'), ('1', 'd1'), ('main_agent', 'd2');
      INSERT INTO workflows (id, agent_path, name) VALUES ('wf1', 'default', 'w');
      INSERT INTO workflow_runs (run_id, workflow_id, agent_path) VALUES ('r1', 'wf1', 'default');
      INSERT INTO alarms (alarm_id, agent_path, target_agentid) VALUES ('al1', 'main_agent', 'default');
    )SQL");
  }
  const auto moved = store_->move_main_agent_rows();
  // "K" is held by "1", "K.from_default" too, so the older value ends as "K.from_default.2". The
  // pair reports old and new name, and "M", which met no clash, is not reported.
  EXPECT_EQ(moved.renamed_secrets,
            (std::vector<std::pair<std::string, std::string>>{{"K", "K.from_default.2"}}));
  std::vector<std::string> names;
  for (const auto& row : store_->secret_load("1")) names.push_back(row.value("name", "") + "=" + row.value("value", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"K=current", "K.from_default=taken", "K.from_default.2=older", "M=m"}));
  EXPECT_EQ(store_->get_agent_departments("1"), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(store_->workflow_load("1", "wf1"));
  EXPECT_EQ(store_->workflow_run_load("r1")->at("agent_path"), "1");
  ASSERT_TRUE(store_->alarm_get("1", "al1"));
  // An alarm names an agent twice, as owner and as target, and both are rewritten.
  EXPECT_EQ(store_->alarm_get("1", "al1")->at("target_agentid"), "1");
  EXPECT_EQ(store_->get_all_agent_paths(), (std::set<std::string>{"1"}));
  // Done once, nothing is left to move.
  const auto again = store_->move_main_agent_rows();
  EXPECT_EQ(again.moved, 0);
  EXPECT_TRUE(again.renamed_secrets.empty());

  // Every spelling writes and reads the same rows.
  store_->secret_save("main_agent", "N", "n");
  store_->workflow_save("default", Json{{"id", "wf2"}, {"name", "v"}});
  // The spaces around the name are ignored when the spelling is recognised, and the target is
  // mapped as the owner is.
  store_->alarm_save(" default ", Json{{"alarm_id", "al2"}, {"target_agentid", "main_agent"}});
  EXPECT_TRUE(store_->secret_get("1", "N"));
  EXPECT_TRUE(store_->secret_get("default", "K"));
  // Two workflows: wf1, which was moved, and wf2, which was saved under "default" just above.
  EXPECT_EQ(store_->workflow_list("main_agent").size(), 2u);
  EXPECT_EQ(store_->alarm_get("1", "al2")->at("target_agentid"), "1");
  EXPECT_EQ(store_->get_all_agent_paths(), (std::set<std::string>{"1"}));
}

// Refused are a target that is taken, a source that does not exist, a target inside the agent's
// own subtree and a rename onto itself. Each returns false and leaves the listing unchanged.
TEST_F(AgentStorageTest, RenameRefusals) {
  agent("a");
  agent("b");
  struct Case {
    std::string from, to;
  } cases[] = {{"a", "b"}, {"missing", "z"}, {"a", "a/inner"}, {"a", "a"}};
  for (const auto& c : cases) EXPECT_FALSE(store_->rename(c.from, c.to)) << c.from << " -> " << c.to;
  EXPECT_EQ(paths(store_->list_all()), (std::vector<std::string>{"a", "b"}));
}

// "12" starts with the same character as "1" without being below it, so it and its link must
// survive. Run r2 is filed under "other" but belongs to workflow w1, which goes with "1/2", so the
// run goes too.
TEST_F(AgentStorageTest, DeleteRemovesSubtreeLinksAndOwnedRows) {
  agent("1");
  agent("1/2", "1");
  agent("12");
  store_->add_agent_to_department("1", "d");
  store_->add_agent_to_department("1/2", "d");
  store_->add_agent_to_department("12", "d");
  store_->alarm_save("1", Json{{"alarm_id", "a1"}});
  store_->workflow_save("1/2", Json{{"id", "w1"}, {"name", "w"}});
  store_->workflow_run_save("1/2", Json{{"run_id", "r1"}, {"workflow_id", "w1"}});
  store_->workflow_run_save("other", Json{{"run_id", "r2"}, {"workflow_id", "w1"}});
  store_->secret_save("1", "K", "v");
  // "_global" is no agent here, just a name that secrets are filed under.
  store_->secret_save("_global", "K", "v");

  EXPECT_TRUE(store_->delete_agent("1"));
  EXPECT_EQ(paths(store_->list_all()), std::vector<std::string>{"12"});
  EXPECT_EQ(store_->get_department_agents("d"), std::vector<std::string>{"12"});
  EXPECT_TRUE(store_->alarm_load("1").empty());
  EXPECT_TRUE(store_->workflow_list().empty());
  EXPECT_TRUE(store_->workflow_run_list_all().empty());  // runs of its workflows go too
  EXPECT_TRUE(store_->secret_load("1").empty());
  EXPECT_EQ(store_->secret_load("_global").size(), 1u);

  // Deleting a name that is no agent leaves the rows filed under it alone.
  EXPECT_FALSE(store_->delete_agent("_global"));
  EXPECT_EQ(store_->secret_load("_global").size(), 1u);
}

// The return value says whether the named row existed, not whether anything was removed: "1" is
// missing, yet "1/2" is gone afterwards.
TEST_F(AgentStorageTest, DeleteOfMissingRowStillRemovesDescendantsButReturnsFalse) {
  agent("1/2");
  EXPECT_FALSE(store_->delete_agent("1"));
  EXPECT_EQ(store_->count(), 0);
}

// Agents are created out of order to show that listings sort by path. Disabling "3" with the
// number 0 takes it out of list_all(true) but not out of the plain listing.
TEST_F(AgentStorageTest, ListingsFilteringAndLookups) {
  agent("3");
  agent("1");
  agent("2", "1");
  store_->update("3", Json{{"enabled", 0}, {"name", "Writer"}, {"description", "50% off"}});
  EXPECT_EQ(paths(store_->list_all()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(paths(store_->list_all(true)), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(paths(store_->list_children("1")), std::vector<std::string>{"2"});
  EXPECT_TRUE(store_->exists("2"));
  EXPECT_FALSE(store_->exists("9"));
  EXPECT_TRUE(store_->exists_id("3"));
  EXPECT_EQ(store_->get_by_id("2")->path, "2");
  // Search ignores case in the name and also looks in the description, the one place where "50%"
  // occurs. An empty text matches all three agents, so the limit of 2 decides.
  EXPECT_EQ(paths(store_->search("wRiT")), std::vector<std::string>{"3"});
  EXPECT_EQ(paths(store_->search("50%")), std::vector<std::string>{"3"});
  EXPECT_EQ(store_->search("", 2).size(), 2u);
  auto ids = store_->get_all_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
}

// True means the call went through, not that something changed: adding a link twice and removing
// an absent one both return true. No agent rows are needed for links.
TEST_F(AgentStorageTest, DepartmentLinks) {
  EXPECT_TRUE(store_->add_agent_to_department("1", "d1"));
  EXPECT_TRUE(store_->add_agent_to_department("1", "d1"));
  EXPECT_EQ(store_->get_agent_departments("1"), std::vector<std::string>{"d1"});
  EXPECT_TRUE(store_->remove_agent_from_department("1", "nope"));

  // Setting replaces the earlier links, so d1 disappears, and the repeated d2 is stored once.
  store_->set_agent_departments("1", {"d2", "d3", "d2"});
  auto depts = store_->get_agent_departments("1");
  std::sort(depts.begin(), depts.end());
  EXPECT_EQ(depts, (std::vector<std::string>{"d2", "d3"}));

  // Setting from the department's side replaces its members too, so agent "1" loses d2 and keeps
  // d3.
  store_->set_department_agents("d2", {"5", "6"});
  auto members = store_->get_department_agents("d2");
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(store_->get_agent_departments("1"), std::vector<std::string>{"d3"});

  // With no folder to open the database in, these calls return false, whereas count() throws in
  // the same situation.
  AgentStorage broken(home() / "missing" / "agents.db", cipher_);
  EXPECT_FALSE(broken.add_agent_to_department("1", "d"));
  EXPECT_FALSE(broken.remove_agent_from_department("1", "d"));
}

// "lonely" has an agent row but owns nothing and is left out. "1" to "5" have no agent row, yet
// each owns a row in a different table and is listed.
TEST_F(AgentStorageTest, AgentPathsComeFromOwnedRowsOnly) {
  agent("lonely");
  store_->add_agent_to_department("1", "d");
  store_->workflow_save("2", Json{{"id", "w"}, {"name", "w"}});
  store_->workflow_run_save("3", Json{{"run_id", "r"}});
  store_->alarm_save("4", Json{{"alarm_id", "a"}});
  store_->secret_save("5", "N", "v");
  EXPECT_EQ(store_->get_all_agent_paths(), (std::set<std::string>{"1", "2", "3", "4", "5"}));
}

// The path is passed separately and also serves as the name when none is given; the number 9
// becomes the id "9". The network right and enabled_tools are present in the input but not taken
// over, so both keep their defaults.
TEST(AgentConfigTest, FromJsonDefaultsAndConversions) {
  auto rec = AgentConfig::from_json(
      "9", Json{{"id", 9}, {"backup_model_ids", Json::array({"m1", "模型"})}, {"perm_network", 0},
                {"enabled", 0}, {"enabled_tools", "[\"x\"]"}});
  EXPECT_EQ(rec.name, "9");
  EXPECT_EQ(rec.id, "9");
  EXPECT_EQ(rec.backup_model_ids, "[\"m1\", \"模型\"]");
  EXPECT_EQ(rec.perm_network, -1);
  EXPECT_FALSE(rec.enabled);
  EXPECT_FALSE(rec.system);
  EXPECT_EQ(rec.execution_mode, "sandbox");
  EXPECT_EQ(rec.enabled_tools, "");

  Json d = rec.to_dict();
  // An exact count: a field added to the dictionary has to be counted here. The key order is
  // checked as well, from "path" to "updated_at".
  ASSERT_EQ(d.size(), 30u);
  EXPECT_EQ(d.begin().key(), "path");
  EXPECT_EQ((--d.end()).key(), "updated_at");
  EXPECT_TRUE(d["enabled"].is_boolean());
}

// Unlike from_json, this form does take rights from the input. Fields not given keep their
// defaults, and an unknown key is ignored.
TEST(AgentConfigTest, FromFieldsTakesAnySubset) {
  auto rec = AgentConfig::from_fields(Json{{"path", "3"}, {"perm_execution", 1}, {"system", true},
                                           {"backup_model_ids", Json::array({"a"})}, {"bogus", 1}});
  EXPECT_EQ(rec.path, "3");
  EXPECT_EQ(rec.perm_execution, 1);
  EXPECT_EQ(rec.perm_network, -1);
  EXPECT_TRUE(rec.system);
  EXPECT_EQ(rec.backup_model_ids, "[\"a\"]");
}

}  // namespace
}  // namespace corvane::data
