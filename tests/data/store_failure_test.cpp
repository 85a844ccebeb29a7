// Every store of the data layer over a database that fails underneath it: the
// caller sees StoreError, or the answer the store documents as its tolerant
// one, and never the SQLite driver's own exception.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/agent_chat_store.hpp"
#include "data/agent_storage.hpp"
#include "data/group_messages_db.hpp"
#include "data/secret_cipher.hpp"
#include "data/secret_store.hpp"
#include "data/store_error.hpp"
#include "data/task_persistence.hpp"
#include "platform/clock.hpp"
#include "support/temp_home.hpp"

namespace corvane::data {
namespace {

namespace fs = std::filesystem;

// What escaped from `op`: "nothing", "StoreError", or the other exception named.
std::string store_failure_escape(const std::function<void()>& op) {
  // The handler for SQLite::Exception stands first because that class derives from
  // std::runtime_error: after the std::exception handler it would never be reached, and a leaked
  // driver exception would be reported under the wrong name. The answer is text and not a bool so
  // that a failed EXPECT_EQ prints the escaped message along with its kind.
  try {
    op();
    return "nothing";
  } catch (const SQLite::Exception& e) {
    return std::string("SQLite::Exception: ") + e.what();
  } catch (const StoreError&) {
    return "StoreError";
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
}

// Ways to break a database file. `before_open` breakers act on the path before
// the store first touches it; the others act on a database the store has open.
struct StoreBreaker {
  const char* name;
  // The flag also selects cases: the init_tables check and the test that opens a broken messages
  // file use only the breakers that have it set.
  bool before_open;
  std::function<void(const fs::path&)> apply;
};

void store_failure_garbage(const fs::path& file) {
  // An ofstream makes no folders and fails without a word when the parent is missing, which would
  // leave the path unbroken and the test checking nothing.
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The file must have content, since SQLite takes an empty file for a new, valid database. 4096
  // bytes of 'x' have no SQLite header, so the first real read of the file is refused.
  out << std::string(4096, 'x');
}

// Works over a second connection of its own, so the store under test keeps its handle and finds
// the tables gone only at its next statement.
void store_failure_drop_tables(const fs::path& file) {
  // OPEN_READWRITE comes without OPEN_CREATE: on a path with no database this throws instead of
  // making an empty one, so the breaker cannot succeed without having broken anything.
  SQLite::Database raw(file.string(), SQLite::OPEN_READWRITE);
  std::vector<std::string> tables;
  // SQLite's internal tables, such as sqlite_sequence, refuse DROP TABLE and are filtered out. The
  // names are collected before the first drop because a table cannot be dropped while a SELECT is
  // still being stepped on the same connection.
  SQLite::Statement st(raw, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (st.executeStep()) tables.push_back(st.getColumn(0).getString());
  // The double quotes make each name an identifier even where it is an SQL keyword.
  for (const auto& t : tables) raw.exec("DROP TABLE \"" + t + "\"");
}

// Tests pick entries by position: [0] must stay the garbage file and [2] the dropped tables. A new
// breaker belongs at the end, and it is then run by each loop over this list that its before_open
// value fits.
const std::vector<StoreBreaker>& store_breakers() {
  static const std::vector<StoreBreaker> breakers = {
      {"file is not a database", true, store_failure_garbage},
      {"a folder stands at the file's path", true, [](const fs::path& f) { fs::create_directories(f); }},
      {"tables dropped under an open store", false, store_failure_drop_tables},
  };
  return breakers;
}

// ---- agent registry and the secret store over it -------------------------------------

class RegistryFailureTest : public corvane::test::TempHomeTest {
 protected:
  fs::path db_file() const { return home() / "data" / "agents.db"; }

  // Opens over whatever stands at db_file() at that moment. The tests get their stores outside
  // store_failure_escape, so the constructor must not throw over a broken file: the error has to
  // come from the member called afterwards.
  std::shared_ptr<AgentStorage> fresh_store() {
    auto cipher = std::make_shared<SecretCipher>(home() / ".secret_key", false);
    return std::make_shared<AgentStorage>(db_file(), cipher);
  }

  // A registry with one agent and one row of each kind, then broken.
  std::shared_ptr<AgentStorage> broken_store(const StoreBreaker& breaker) {
    std::error_code ec;
    // Takes away the previous round's database, or the folder the second breaker put in its place.
    // The error_code overload keeps a failed removal from throwing here.
    fs::remove_all(home() / "data", ec);
    fs::create_directories(home() / "data");
    // These breakers need a path no store has touched yet, so the store comes back without the
    // agent that the other branch creates.
    if (breaker.before_open) {
      breaker.apply(db_file());
      return fresh_store();
    }
    auto store = fresh_store();
    AgentConfig a;
    a.path = "1";
    // Writing a row proves that the tables exist before the breaker runs. On a store that had not
    // made them yet, the breaker would find nothing to drop.
    store->create(a);
    breaker.apply(db_file());
    return store;
  }
};

// Runs each listed member against each breaker, 41 members by 3 breakers, and looks only at what
// escapes; return values are dropped. The list is kept by hand, so a member added to AgentStorage
// is covered only once it has a line here.
TEST_F(RegistryFailureTest, EveryMemberReportsStoreErrorOrItsDocumentedAnswer) {
  // The three documents are captured by reference in the table below and so must outlive it.
  const Json alarm = {{"alarm_id", "a1"}, {"mode", "once"}, {"time", "09:00"}};
  const Json workflow = {{"id", "w1"}, {"name", "wf"}};
  const Json run = {{"run_id", "r1"}, {"workflow_id", "w1"}};
  struct Op {
    const char* name;
    std::function<void(AgentStorage&)> run;
  };
  const std::vector<Op> ops = {
      {"get", [](AgentStorage& s) { s.get("1"); }},
      {"get_by_id", [](AgentStorage& s) { s.get_by_id("1"); }},
      {"list_all", [](AgentStorage& s) { s.list_all(); }},
      {"list_children", [](AgentStorage& s) { s.list_children("1"); }},
      {"exists", [](AgentStorage& s) { s.exists("1"); }},
      {"exists_id", [](AgentStorage& s) { s.exists_id("1"); }},
      {"create", [](AgentStorage& s) { AgentConfig a; a.path = "2"; s.create(a); }},
      {"update", [](AgentStorage& s) { s.update("1", Json{{"name", "n"}}); }},
      {"rename", [](AgentStorage& s) { s.rename("1", "3"); }},
      {"delete_agent", [](AgentStorage& s) { s.delete_agent("1"); }},
      {"count", [](AgentStorage& s) { s.count(); }},
      {"search", [](AgentStorage& s) { s.search("x"); }},
      {"get_all_ids", [](AgentStorage& s) { s.get_all_ids(); }},
      {"get_agent_departments", [](AgentStorage& s) { s.get_agent_departments("1"); }},
      {"get_department_agents", [](AgentStorage& s) { s.get_department_agents("d"); }},
      {"set_agent_departments", [](AgentStorage& s) { s.set_agent_departments("1", {"d"}); }},
      {"set_department_agents", [](AgentStorage& s) { s.set_department_agents("d", {"1"}); }},
      {"alarm_save", [&](AgentStorage& s) { s.alarm_save("1", alarm); }},
      {"alarm_load", [](AgentStorage& s) { s.alarm_load("1"); }},
      {"alarm_get", [](AgentStorage& s) { s.alarm_get("1", "a1"); }},
      {"alarm_delete", [](AgentStorage& s) { s.alarm_delete("1", "a1"); }},
      {"alarm_update", [](AgentStorage& s) { s.alarm_update("1", "a1", Json{{"label", "l"}}); }},
      {"workflow_save", [&](AgentStorage& s) { s.workflow_save("1", workflow); }},
      {"workflow_load", [](AgentStorage& s) { s.workflow_load("1", "w1"); }},
      {"workflow_list", [](AgentStorage& s) { s.workflow_list(); }},
      {"workflow_delete", [](AgentStorage& s) { s.workflow_delete("1", "w1"); }},
      {"workflow_update", [](AgentStorage& s) { s.workflow_update("1", "w1", Json{{"name", "n"}}); }},
      {"workflow_record_run", [](AgentStorage& s) { s.workflow_record_run("1", "w1", "success", "t", "t"); }},
      {"workflow_run_save", [&](AgentStorage& s) { s.workflow_run_save("1", run); }},
      {"workflow_run_load", [](AgentStorage& s) { s.workflow_run_load("r1"); }},
      {"workflow_run_list", [](AgentStorage& s) { s.workflow_run_list("1"); }},
      {"workflow_run_list_all", [](AgentStorage& s) { s.workflow_run_list_all(); }},
      {"workflow_run_delete", [](AgentStorage& s) { s.workflow_run_delete("r1"); }},
      {"workflow_run_delete_all", [](AgentStorage& s) { s.workflow_run_delete_all(); }},
      {"workflow_run_mark_interrupted", [](AgentStorage& s) { s.workflow_run_mark_interrupted("t"); }},
      {"workflow_run_update", [](AgentStorage& s) { s.workflow_run_update("r1", Json{{"status", "failed"}}); }},
      {"secret_save", [](AgentStorage& s) { s.secret_save("1", "k", "v"); }},
      {"secret_load", [](AgentStorage& s) { s.secret_load("1"); }},
      {"secret_get", [](AgentStorage& s) { s.secret_get("1", "k"); }},
      {"secret_delete", [](AgentStorage& s) { s.secret_delete("1", "k"); }},
      {"secret_get_all_decrypted", [](AgentStorage& s) { s.secret_get_all_decrypted("1"); }},
  };
  for (const auto& breaker : store_breakers()) {
    for (const auto& op : ops) {
      // Each member gets a newly broken store, so what one call leaves behind cannot decide the
      // answer of the next.
      auto store = broken_store(breaker);
      EXPECT_EQ(store_failure_escape([&] { op.run(*store); }), "StoreError") << breaker.name << " / " << op.name;
      // Lets go of the file before the next broken_store removes the folder. On a platform that
      // will not delete open files, such as Windows, the removal would otherwise fail unnoticed
      // and the old database would carry over.
      store->close();
    }
    // Table creation fails only where the file itself is unusable (over
    // dropped tables it simply recreates them).
    if (breaker.before_open) {
      auto store = broken_store(breaker);
      EXPECT_EQ(store_failure_escape([&] { store->init_tables(); }), "StoreError") << breaker.name;
      store->close();
    }
    // The two tolerant members answer false instead.
    auto store = broken_store(breaker);
    // Both start as true, so the checks for false below pass only if the members really returned
    // false; a call that threw would leave them unchanged.
    bool added = true;
    bool removed = true;
    EXPECT_EQ(store_failure_escape([&] { added = store->add_agent_to_department("1", "d"); }), "nothing")
        << breaker.name;
    EXPECT_EQ(store_failure_escape([&] { removed = store->remove_agent_from_department("1", "d"); }), "nothing")
        << breaker.name;
    EXPECT_FALSE(added) << breaker.name;
    EXPECT_FALSE(removed) << breaker.name;
  }
}

TEST_F(RegistryFailureTest, StoreErrorNamesTheRegistryTheMemberAndTheCause) {
  // Entry [0] is the garbage file, for which SQLite's own text is "file is not a database"; the
  // last check looks for part of it.
  auto store = broken_store(store_breakers()[0]);
  try {
    store->list_all();
    // FAIL records the failure and returns from the test, so a list_all that wrongly succeeds does
    // not run into the handler below.
    FAIL() << "no error";
  } catch (const StoreError& e) {
    std::string what = e.what();
    // The message is built as store, member, cause. The prefix is matched with its colons and
    // trailing space, so a change to that layout fails here even if the words stay.
    EXPECT_NE(what.find("agent registry: list_all: "), std::string::npos) << what;
    EXPECT_NE(what.find("not a database"), std::string::npos) << what;
  }
}

TEST_F(RegistryFailureTest, RefusedKeysStayInvalidArgumentOverABrokenDatabase) {
  // A caller's mistake is not a database failure: it keeps its own type.
  auto store = broken_store(store_breakers()[2]);
  // Entry [2] has dropped the tables, so a statement sent to the database would fail as
  // StoreError. Getting std::invalid_argument shows that the column name is refused first. With
  // the known column "label", the same member gives StoreError in the table above.
  EXPECT_THROW(store->alarm_update("1", "a1", Json{{"no_such_column", 1}}), std::invalid_argument);
}

// SecretStore works over the registry, so the registry's StoreError has to pass through it without
// being swallowed or turned into another type.
TEST_F(RegistryFailureTest, SecretStoreReportsTheRegistrysStoreError) {
  struct Op {
    const char* name;
    std::function<void(SecretStore&)> run;
  };
  const std::vector<Op> ops = {
      {"list_secrets", [](SecretStore& s) { s.list_secrets("1"); }},
      {"list_secrets masked", [](SecretStore& s) { s.list_secrets("1", true); }},
      {"get_secret", [](SecretStore& s) { s.get_secret("1", "k"); }},
      {"set_secret", [](SecretStore& s) { s.set_secret("1", "k", "v"); }},
      {"delete_secret", [](SecretStore& s) { s.delete_secret("1", "k"); }},
      {"get_all_secrets", [](SecretStore& s) { s.get_all_secrets("1"); }},
  };
  for (const auto& breaker : store_breakers()) {
    for (const auto& op : ops) {
      // The registry is handed straight to the secret store and no other pointer to it is kept,
      // which is why it is closed through storage() below.
      SecretStore secrets(broken_store(breaker));
      EXPECT_EQ(store_failure_escape([&] { op.run(secrets); }), "StoreError") << breaker.name << " / " << op.name;
      secrets.storage().close();
    }
  }
}

// ---- message database and the agent-to-agent tables ---------------------------------------

class MessagesFailureTest : public ::testing::Test {
 protected:
  fs::path db_file() const { return messages_db_path(dir_.path()); }

  corvane::test::TempDir dir_;
  // MessagesDb is given a plain pointer to this clock. As a fixture member it outlives the
  // databases, which are local to the test bodies.
  platform::FakeClock clock_;
};

TEST_F(MessagesFailureTest, OpeningABrokenFileReportsStoreError) {
  std::vector<StoreBreaker> cases;
  // Dropping tables is left out, as it needs a database that a store has already made, and here
  // the file is broken before there is one.
  for (const auto& b : store_breakers())
    if (b.before_open) cases.push_back(b);
  // The folder cannot be created because a file holds its name.
  cases.push_back({"a file stands where the folder should be", true, [](const fs::path& f) {
                     std::ofstream(f.parent_path()) << "x";
                   }});
  for (const auto& breaker : cases) {
    std::error_code ec;
    // Each case starts without the folder. The last one depends on it, since a file can be written
    // under the folder's name only while no folder is there.
    fs::remove_all(dir_.path() / "groups", ec);
    breaker.apply(db_file());
    // Constructing does not open anything; the failure belongs to open(). The object lives on the
    // stack, so the chat store below borrows it through a shared_ptr whose deleter does nothing; a
    // normal deleter would delete it a second time.
    MessagesDb db(db_file(), &clock_);
    EXPECT_EQ(store_failure_escape([&] { db.open(); }), "StoreError") << breaker.name;
    // A failed open must not leave the object claiming to be open, because the empty answers
    // checked next depend on that state.
    EXPECT_FALSE(db.is_open()) << breaker.name;
    // Not open: the documented empty answers, no error.
    AgentChatStore store(std::shared_ptr<MessagesDb>(&db, [](MessagesDb*) {}));
    EXPECT_TRUE(db.get_group_messages("g").empty()) << breaker.name;
    // The empty id means that nothing was stored. This holds for a database that is not open; over
    // an open one with its tables gone, the same call gives StoreError, as the next test checks.
    EXPECT_EQ(store.add_reminder("a", 1.0), "") << breaker.name;
  }
}

// Unlike the registry test, all members share one database broken once. That works only while no
// member recreates its table on the way, since those after it would then succeed and fail the
// check.
TEST_F(MessagesFailureTest, EveryMemberOverDroppedTablesReportsStoreError) {
  struct Op {
    const char* name;
    std::function<void(MessagesDb&, AgentChatStore&)> run;
  };
  // Each entry takes both objects and uses one, so a single loop can drive the two classes that
  // share the database.
  const std::vector<Op> ops = {
      {"add_group_message", [](MessagesDb& d, AgentChatStore&) { GroupMessage m; m.group_id = "g"; d.add_group_message(m); }},
      {"get_group_messages", [](MessagesDb& d, AgentChatStore&) { d.get_group_messages("g"); }},
      {"clear_group_messages", [](MessagesDb& d, AgentChatStore&) { d.clear_group_messages("g"); }},
      {"delete_group_rows", [](MessagesDb& d, AgentChatStore&) { d.delete_group_rows("g"); }},
      {"count_group_messages", [](MessagesDb& d, AgentChatStore&) { d.count_group_messages("g"); }},
      {"get_or_create_group_session", [](MessagesDb& d, AgentChatStore&) { d.get_or_create_group_session("g"); }},
      {"get_group_id_by_session", [](MessagesDb& d, AgentChatStore&) { d.get_group_id_by_session("9"); }},
      {"get_session_by_group", [](MessagesDb& d, AgentChatStore&) { d.get_session_by_group("g"); }},
      {"get_agent_chats", [](MessagesDb&, AgentChatStore& s) { s.get_agent_chats("a", "b"); }},
      {"get_agent_chat_pairs", [](MessagesDb&, AgentChatStore& s) { s.get_agent_chat_pairs(); }},
      {"clear_agent_chats", [](MessagesDb&, AgentChatStore& s) { s.clear_agent_chats(); }},
      {"add_reminder", [](MessagesDb&, AgentChatStore& s) { s.add_reminder("a", 1.0); }},
      {"get_pending_reminders", [](MessagesDb&, AgentChatStore& s) { s.get_pending_reminders(); }},
      {"get_due_reminders", [](MessagesDb&, AgentChatStore& s) { s.get_due_reminders(); }},
      {"update_reminder_status", [](MessagesDb&, AgentChatStore& s) { s.update_reminder_status("r", "failed"); }},
      {"count_pending_reminders", [](MessagesDb&, AgentChatStore& s) { s.count_pending_reminders("a"); }},
      {"cancel_reminder", [](MessagesDb&, AgentChatStore& s) { s.cancel_reminder("r"); }},
      {"create_conversation", [](MessagesDb&, AgentChatStore& s) { s.create_conversation("a", "b"); }},
      {"get_conversation", [](MessagesDb&, AgentChatStore& s) { s.get_conversation("c"); }},
      {"update_conversation", [](MessagesDb&, AgentChatStore& s) { s.update_conversation("c", ConversationUpdate()); }},
      {"get_active_conversations", [](MessagesDb&, AgentChatStore& s) { s.get_active_conversations(); }},
      {"get_conversation_by_agents", [](MessagesDb&, AgentChatStore& s) { s.get_conversation_by_agents("a", "b"); }},
      {"save_resume_point", [](MessagesDb&, AgentChatStore& s) { s.save_resume_point("a", "s", "[]"); }},
      {"get_resume_point", [](MessagesDb&, AgentChatStore& s) { s.get_resume_point("a"); }},
      {"update_resume_point_status", [](MessagesDb&, AgentChatStore& s) { s.update_resume_point_status("a", "done"); }},
      {"cleanup_expired_resume_points", [](MessagesDb&, AgentChatStore& s) { s.cleanup_expired_resume_points(); }},
  };
  auto db = std::make_shared<MessagesDb>(db_file(), &clock_);
  AgentChatStore store(db);
  db->open();
  // Has to follow open(), which creates the file and its tables; before it there would be no
  // database for the breaker to open.
  store_failure_drop_tables(db_file());
  for (const auto& op : ops) {
    EXPECT_EQ(store_failure_escape([&] { op.run(*db, store); }), "StoreError") << op.name;
  }
  // The tolerant member answers "" (not stored) instead.
  std::string id = "unset";
  // The start value "unset" tells a returned empty id from a call that never assigned one.
  EXPECT_EQ(store_failure_escape([&] { id = store.add_agent_chat("a", "A", "b", "B", "hi"); }), "nothing");
  EXPECT_EQ(id, "");
  // A store whose database works again serves normally: nothing was left half-open.
  db->close();
  // With the file gone, open() has to build the tables again. The same store object is then used
  // without being rebuilt, so it must work from the shared database as it is at each call.
  fs::remove(db_file());
  db->open();
  EXPECT_NE(store.add_agent_chat("a", "A", "b", "B", "hi"), "");
}

// ---- task records (files, tolerant) ----------------------------------------------------------

TEST(TaskPersistenceFailure, AnUnwritableFolderGivesLoggedEmptyAnswers) {
  corvane::test::TempDir dir;
  platform::FakeClock clock;
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // first call. A plain file under the folder's name blocks its creation even for a user whom
  // permission bits would not stop.
  std::ofstream(dir.path() / "tasks") << "a file where the tasks folder belongs";
  TaskPersistence tp(dir.path(), &clock);
  struct Op {
    const char* name;
    std::function<bool()> answers_empty;
  };
  // Each entry returns true when the member gave its tolerant answer. save_task differs: it still
  // returns the full record although nothing reached the disk, and get_task, run after it, shows
  // that the record was not kept anywhere else.
  const std::vector<Op> ops = {
      {"initialize", [&] { return !tp.initialize(); }},
      {"save_task", [&] { return tp.save_task("t1", "d", "s").value("task_id", "") == "t1"; }},
      {"update_task_status", [&] { return !tp.update_task_status("t1", "running"); }},
      {"get_task", [&] { return !tp.get_task("t1"); }},
      {"get_all_tasks", [&] { return tp.get_all_tasks().empty(); }},
      {"get_pending_tasks", [&] { return tp.get_pending_tasks().empty(); }},
      {"delete_task", [&] { return !tp.delete_task("t1"); }},
      {"cleanup_old_tasks", [&] { return tp.cleanup_old_tasks(1) == 0; }},
      {"recover_interrupted_tasks", [&] { return tp.recover_interrupted_tasks().empty(); }},
  };
  for (const auto& op : ops) {
    // Starts as false, so a member that throws fails the second check as well.
    bool empty = false;
    EXPECT_EQ(store_failure_escape([&] { empty = op.answers_empty(); }), "nothing") << op.name;
    EXPECT_TRUE(empty) << op.name;
  }
  // Once the folder can be made, the store works without a restart.
  fs::remove(dir.path() / "tasks");
  // No initialize() comes first: saving has to make the folder by itself, and reading the record
  // back proves that it was written.
  tp.save_task("t2", "d", "s");
  EXPECT_TRUE(tp.get_task("t2").has_value());
}

}  // namespace
}  // namespace corvane::data
