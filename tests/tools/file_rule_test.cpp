// The one file rule, place by place, for the callers it tells apart: the
// agent itself, the main agent, another agent, a turn another agent started,
// a knowledge administrator, an agent whose commands run in a sandbox, and the
// service on its own authority. The uploads store is judged by its records.
// A write lands in the folder that was judged, whatever the name becomes.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>

#include "data/agent_storage.hpp"
#include "data/secret_cipher.hpp"
#include "data/upload_records.hpp"
#include "platform/fs.hpp"
#include "support/installed_config.hpp"
#include "support/temp_home.hpp"
#include "tools/executor/sandbox_layout.hpp"
#include "tools/file_rule.hpp"
#include "tools/office/office_common.hpp"
#include "tools/starter_reach.hpp"
#include "tools/turn_origin.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kBoth = {"file_read", "file_write"};
const std::set<std::string> kEvery = {"execution", "file_read", "file_write", "network", "local_comm", "remote_comm"};

class FileRuleTest : public corvane::test::TempHomeTest {
 protected:
  fs::path corvane() const { return home() / ".corvane"; }
  fs::path data() const { return corvane() / "data"; }
  fs::path agents(const std::string& n) const { return data() / "agents" / n; }
  fs::path put(const fs::path& p, const std::string& content = "x") const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  static SkillCall call(const std::string& agent, std::set<std::string> rights, const std::string& mode = "local",
                        const std::string& started_by = {}) {
    SkillCall c;
    c.agent_path = agent;
    c.check_permission = [rights](const std::string& cap) { return rights.count(cap) > 0; };
    c.request.execution_mode = mode;
    if (!started_by.empty()) c.request.started_by = {started_by};
    return c;
  }

  corvane::test::InstalledConfig config_;
};

TEST_F(FileRuleTest, EachPlaceGoesToWhomTheRuleSays) {
  const fs::path own = put(agents("3") / "workspace" / "a.txt");
  const fs::path own_soul = put(agents("3") / "soul.md");
  const fs::path others = put(agents("4") / "workspace" / "b.txt");
  const fs::path org = put(data() / "organization" / "knowledge" / "guide.md");
  const fs::path profile = put(data() / "organization" / "organization.md");
  const fs::path dept = put(data() / "departments" / "Tech" / "knowledge" / "k.md");
  const fs::path dept_info = put(data() / "departments" / "Tech" / "info.md");
  const fs::path shared = put(data() / "workspace" / "shared" / "t1" / "s.txt");
  const fs::path log = put(corvane() / "logs" / "corvane.log");
  const fs::path outside = put(home() / "docs" / "o.txt");
  const fs::path work = put(home() / "work" / "w.txt");

  struct Row {
    std::string what;
    SkillCall caller;
    fs::path path;
    FileAccess access;
    bool allowed;
  };
  SkillCall in_work = call("3", {"file_read"}, "sandbox");
  in_work.request.work_dir = (home() / "work").string();
  SkillCall service;  // no rights check: the service on its own authority
  service.agent_path = "3";
  const std::vector<Row> rows = {
      {"own workspace, read", call("3", {"file_read"}), own, FileAccess::read, true},
      {"own workspace, write", call("03", {"file_write"}, "sandbox"), own, FileAccess::write, true},
      {"own workspace without the right", call("3", {"file_read"}), own, FileAccess::write, false},
      {"own persona, read", call("3", {"file_read"}), own_soul, FileAccess::read, true},
      {"own persona, write", call("3", kEvery), own_soul, FileAccess::write, false},
      {"another's workspace, read", call("3", kEvery), others, FileAccess::read, false},
      {"another's workspace, read by the main agent", call("1", {"file_read"}), others, FileAccess::read, true},
      {"another's workspace, read by main_agent", call("main_agent", {"file_read"}), others, FileAccess::read, true},
      {"another's workspace, read by the main agent in a turn agent 3 started", call("1", kEvery, "local", "3"), others,
       FileAccess::read, false},
      {"another's workspace, read by the main agent in a turn its owner started", call("1", kEvery, "local", "4"),
       others, FileAccess::read, true},
      {"another's workspace, written by the main agent", call("1", kEvery), others, FileAccess::write, false},
      {"organisation knowledge, read", call("3", {"file_read"}, "sandbox"), org, FileAccess::read, true},
      {"organisation knowledge, written", call("3", kEvery), org, FileAccess::write, false},
      {"organisation knowledge, written by the main agent", call("1", kBoth), org, FileAccess::write, true},
      {"organisation profile", call("1", kEvery), profile, FileAccess::read, false},
      {"department knowledge, read", call("3", {"file_read"}, "sandbox"), dept, FileAccess::read, true},
      {"department knowledge, written with every right", call("3", kEvery), dept, FileAccess::write, true},
      {"department knowledge, written from a sandbox", call("3", kEvery, "sandbox"), dept, FileAccess::write, false},
      {"department knowledge, written without every right", call("3", kBoth), dept, FileAccess::write, false},
      {"department record", call("1", kEvery), dept_info, FileAccess::read, false},
      {"shared workspace", call("3", kEvery), shared, FileAccess::read, false},
      {"service log", call("1", kEvery), log, FileAccess::read, false},
      {"outside, both rights", call("3", kBoth), outside, FileAccess::write, true},
      {"outside, one right", call("3", {"file_read"}), outside, FileAccess::read, false},
      {"outside, from a sandbox", call("3", kBoth, "sandbox"), outside, FileAccess::read, false},
      {"system file a sandbox shows", call("3", kBoth, "sandbox"), "/etc/passwd", FileAccess::read, true},
      {"system file, written from a sandbox", call("3", kBoth, "sandbox"), "/etc/passwd", FileAccess::write, false},
      {"the request's working folder", in_work, work, FileAccess::read, true},
      {"the service reads its folders", service, log, FileAccess::read, true},
      {"the service writes another's folder", service, others, FileAccess::write, false},
      {"the service writes outside", service, outside, FileAccess::write, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto refusal = office::access_refusal(r.caller, r.path, r.access);
    EXPECT_EQ(!refusal.has_value(), r.allowed) << refusal.value_or("allowed");
    if (refusal) {
      EXPECT_TRUE(refusal->starts_with("[Permission]")) << *refusal;
    }
  }
  // Files a sandbox covers, when the host has them.
  std::error_code ec;
  const auto shadow = fs::status("/etc/shadow", ec);
  if (!ec && (shadow.permissions() & fs::perms::others_read) == fs::perms::none) {
    EXPECT_TRUE(office::access_refusal(call("3", kBoth, "sandbox"), "/etc/shadow", FileAccess::read));
  }
}

TEST_F(FileRuleTest, KnowledgeAdministratorsChangeTheOrganisationKnowledge) {
  const fs::path org = put(data() / "organization" / "knowledge" / "guide.md");
  config_.config().organization.knowledge_admins = {" 03 "};
  EXPECT_FALSE(office::access_refusal(call("3", kBoth), org, FileAccess::write));
  EXPECT_TRUE(office::access_refusal(call("1", kBoth), org, FileAccess::write));
  EXPECT_TRUE(office::access_refusal(call("4", kBoth), org, FileAccess::write));
  EXPECT_TRUE(office::access_refusal(call("3", kBoth, "local", "4"), org, FileAccess::write));
  // The list holds paths (names are resolved when it is saved): a name in it
  // admits nobody, not even the agent that holds the name now, since any
  // agent can take a name.
  {
    data::AgentStorage registry(data() / "agents.db", data::default_secret_cipher());
    data::AgentConfig writer;
    writer.path = writer.id = "3";
    writer.name = "Writer";
    registry.create(writer);
  }
  config_.config().organization.knowledge_admins = {"Writer"};
  EXPECT_TRUE(office::access_refusal(call("3", kBoth), org, FileAccess::write));
  EXPECT_TRUE(office::access_refusal(call("1", kBoth), org, FileAccess::write));
}

TEST_F(FileRuleTest, TheUploadsStoreHandsAFileOnlyToWhomItsRecordNames) {
  const fs::path src = put(agents("3") / "workspace" / "brief.txt", "BRIEF");
  const UploadsStore store;
  data::UploadRecord owner;
  owner.stored_by = "3";
  owner.readers = {"4"};
  const Json kept = store.store_file(src.string(), "", owner);
  ASSERT_TRUE(kept.value("success", false)) << kept.dump();
  const fs::path copy = kept["stored_path"].get<std::string>();
  const fs::path legacy = put(store.month_dir() / "0badcafe-123_old.txt");
  const fs::path stray = put(store.root() / "stray.txt");

  const std::string id = kept["file_id"].get<std::string>();
  struct Row {
    SkillCall caller;
    fs::path path;
    bool allowed;
    std::string says = {};  // what a refusal says
  };
  const std::vector<Row> rows = {
      {call("3", {"file_read"}), copy, true},
      {call("4", {"file_read"}, "sandbox"), copy, true},
      {call("1", {"file_read"}), copy, true},
      {call("5", kEvery), copy, false, "[Permission] Stored file " + id + " was not shared with agent 5"},
      {call("4", kEvery, "local", "5"), copy, false,
       "[Permission] Agent 5, who started this turn, may not read stored file " + id},
      {call("1", {"file_read"}), legacy, true},
      {call("3", kEvery), legacy, false, "[Permission] Stored file 0badcafe-123 was not shared with agent 3"},
      {call("1", kEvery), stray, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.caller.agent_path + " " + starters_text(r.caller.request.started_by) + " " +
                 r.path.filename().string());
    // By the path and by the id: a refusal never shows where the store keeps the file.
    for (const std::string& named : {r.path.string(), id}) {
      if (named == id && r.path != copy) continue;
      const office::ModelFile f = office::checked_model_file(named, r.caller);
      EXPECT_EQ(f.file != nullptr, r.allowed) << f.failure().value_or("allowed");
      if (r.says.empty()) continue;
      EXPECT_EQ(f.failure().value_or("").rfind(r.says, 0), 0u) << f.failure().value_or("allowed");
      EXPECT_EQ(f.failure().value_or("").find(store.root().string()), std::string::npos) << f.failure().value_or("");
    }
  }
  EXPECT_TRUE(office::access_refusal(call("3", kEvery), copy, FileAccess::write));
  const auto record = store.records().find(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->stored_by, "3");
  EXPECT_EQ(record->readers, std::vector<std::string>{"4"});
  // Without the records in sight a file of this process's own view is not
  // one a sandbox was shown: it is still refused to whom no record names.
  fs::remove(data::UploadRecords::beside(store.root()));
  EXPECT_FALSE(shown_alone_read_only(copy));
  EXPECT_FALSE(office::checked_model_file(copy.string(), call("5", kEvery)).file);
  EXPECT_TRUE(office::checked_model_file(copy.string(), call("1", kEvery)).file);
}

// The folder is opened and judged once; a link put in its place afterwards
// does not move the write.
TEST_F(FileRuleTest, AWriteLandsInTheFolderThatWasJudged) {
  const fs::path out = agents("3") / "workspace" / "out";
  fs::create_directories(out);
  const fs::path victim = agents("4") / "workspace";
  fs::create_directories(victim);
  const office::OutputPlace place = office::checked_output(call("3", kBoth), out / "report.docx", "out/report.docx");
  ASSERT_FALSE(place.refusal) << *place.refusal;
  fs::rename(out, agents("3") / "workspace" / "judged");
  fs::create_directory_symlink(victim, out);
  place.save([](const fs::path& where) { platform::fs::atomic_write(where, "REPORT"); });
  EXPECT_FALSE(fs::exists(victim / "report.docx"));
  EXPECT_EQ(platform::fs::read_file(agents("3") / "workspace" / "judged" / "report.docx"), "REPORT");
  // Nothing else is left beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(agents("3") / "workspace" / "judged")) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  // Through the link the same write is judged by where it leads, and refused.
  const office::OutputPlace linked = office::checked_output(call("3", kBoth), out / "again.docx", "out/again.docx");
  ASSERT_TRUE(linked.refusal);
  EXPECT_NE(linked.refusal->find("may not change the files of agent 4"), std::string::npos) << *linked.refusal;
}

// A turn other agents started reaches of the agent's folders only the
// exchange folder of those agents, and outside the service's folders what
// its commands' light sandbox shows; agent 1 and the agent itself narrow
// nothing. What it sends out comes only from that folder, judged on the file
// opened.
TEST_F(FileRuleTest, ATurnOtherAgentsStartedReachesOnlyTheirExchangeFolder) {
  EXPECT_EQ(exchange_folder_name({"5", "3", "1", "4"}, "4"), "3+5");
  EXPECT_EQ(exchange_folder_name({"1", "4"}, "4"), "");
  EXPECT_EQ(exchange_folder_name({"10", "9"}, "4"), "9+10");

  const fs::path own = put(agents("3") / "workspace" / "earlier.txt", "earlier-secret");
  const auto opened = make_exchange_folder(data(), "3", {"5"});
  ASSERT_TRUE(opened);
  const fs::path made = opened->real();
  EXPECT_EQ(made, platform::fs::resolved_path(agents("3") / "workspace" / "exchange" / "5"));
  const fs::path mine = put(made / "report.txt", "for five");
  const fs::path theirs = put(agents("3") / "workspace" / "exchange" / "6" / "r.txt");
  const fs::path outside = put(home() / "docs" / "o.txt");
  // A link the agent left in the exchange folder is judged by where it leads.
  fs::create_symlink(own, made / "link.txt");

  struct Row {
    std::string what;
    SkillCall caller;
    fs::path path;
    FileAccess access;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"own workspace", call("3", kEvery, "local", "5"), own, FileAccess::read, false},
      {"own workspace, written", call("3", kEvery, "local", "5"), own, FileAccess::write, false},
      {"the exchange folder", call("3", kEvery, "local", "5"), mine, FileAccess::read_write, true},
      {"a new file there", call("3", kEvery, "local", "5"), made / "new.docx", FileAccess::write, true},
      {"another agent's exchange folder", call("3", kEvery, "local", "5"), theirs, FileAccess::read, false},
      {"a link out of the exchange folder", call("3", kEvery, "local", "5"), made / "link.txt", FileAccess::read,
       false},
      {"outside, both rights", call("3", kEvery, "local", "5"), outside, FileAccess::read, false},
      {"a system file the sandbox shows", call("3", kEvery, "local", "5"), "/etc/passwd", FileAccess::read, true},
      {"own workspace in a turn agent 1 started", call("3", kEvery, "local", "1"), own, FileAccess::read_write, true},
      {"own workspace in the agent's own turn", call("3", kEvery, "local", "3"), own, FileAccess::read_write, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto refusal = office::access_refusal(r.caller, r.path, r.access);
    EXPECT_EQ(!refusal.has_value(), r.allowed) << refusal.value_or("allowed");
  }

  // Sent out: a file opened inside the exchange folder; not the earlier one,
  // whatever way it is named.
  const SkillCall narrowed = call("3", kEvery, "local", "5");
  const office::ModelFile report = office::checked_model_file("report.txt", [&] {
    SkillCall c = narrowed;
    c.request.work_dir = made.string();
    return c;
  }());
  ASSERT_TRUE(report.file) << report.failure().value_or("");
  EXPECT_FALSE(exchange_send_refusal(narrowed, report.file->real(), "report.txt"));
  EXPECT_TRUE(exchange_send_refusal(narrowed, platform::fs::resolved_path(own), own.string()));
  EXPECT_TRUE(exchange_send_refusal(narrowed, "/etc/passwd", "/etc/passwd"));
  EXPECT_FALSE(exchange_send_refusal(call("3", kEvery), platform::fs::resolved_path(own), own.string()));

  // A link planted where the exchange folders go leads nowhere: the folder
  // is not made through it.
  fs::create_directories(agents("4") / "workspace");
  fs::create_directories(home() / "elsewhere");
  fs::create_directory_symlink(home() / "elsewhere", agents("4") / "workspace" / "exchange");
  EXPECT_THROW(make_exchange_folder(data(), "4", {"5"}), std::exception);
  EXPECT_FALSE(fs::exists(home() / "elsewhere" / "5"));
}

// What a turn another agent started writes goes through its exchange folder
// as checked: once the folder's name leads to the data folder, an untitled
// document still lands in the folder that was opened, and a path through
// the name is judged by where it leads; nothing is made in the data folder.
TEST_F(FileRuleTest, ATurnsDocumentsGoThroughItsExchangeFolderAsChecked) {
  fs::create_directories(agents("3") / "workspace");
  SkillCall narrowed = call("3", kEvery, "local", "5");
  narrowed.request.work_folder = make_exchange_folder(data(), "3", {"5"});
  ASSERT_TRUE(narrowed.request.work_folder);
  narrowed.request.work_dir = narrowed.request.work_folder->real().string();
  const fs::path named = narrowed.request.work_dir;
  const fs::path moved = agents("3") / "workspace" / "exchange" / "moved";
  fs::rename(named, moved);
  fs::create_directory_symlink(data(), named);
  const auto data_entries = [this] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(data())) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = data_entries();

  const office::DocumentOutput untitled = office::default_document_output(narrowed, "doc", ".docx");
  ASSERT_FALSE(untitled.place.refusal) << *untitled.place.refusal;
  untitled.place.save_bytes("document");
  ASSERT_EQ(untitled.place.leaf.rfind("doc_", 0), 0u) << untitled.place.leaf;
  EXPECT_EQ(platform::fs::read_file(moved / untitled.place.leaf).value_or(""), "document");

  const office::OutputPlace through_name = office::checked_agent_output(narrowed, "sub/report.txt");
  EXPECT_TRUE(through_name.refusal);
  EXPECT_EQ(data_entries(), before);
}

}  // namespace
}  // namespace corvane::tools
