// What a sandbox shows a command, the command's readers read, through the
// running program: the companion's PDF and Word readers in the light sandbox
// print the text of the files the service bound there (a conversation's,
// after a restart too, a group's, a private message's), a sandboxed agent's
// own turns see the files other agents handed it, and nothing else of the
// uploads store is there or readable. Outside a sandbox the companion still
// judges by the upload records, and a refusal names the rule that refused,
// never the place a stored file is kept at.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "data/office_fixtures.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPdfText = "Budget line ORCHID-42";
constexpr const char* kDocxText = "Minutes of the HERON council";
constexpr const char* kForeignText = "Foreign ledger QUARTZ-77";

// A stored file as a conversation's history lists it.
struct Stored {
  std::string id;
  std::string path;
};

class SandboxReaders : public ActsProgramTest {
 protected:
  void SetUp() override {
    ActsProgramTest::SetUp();
    // pdftotext and the shell's programs.
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
    const fs::path docs = tmp_ / "docs";
    data::testing::make_pdf(docs / "report.pdf", {kPdfText});
    data::testing::make_docx(docs / "memo.docx", {{"", kDocxText}});
    data::testing::make_pdf(docs / "foreign.pdf", {kForeignText});
  }

  std::string doc(const std::string& name) const {
    return platform::fs::read_file(tmp_ / "docs" / name).value_or("");
  }

  static Json attached(const std::string& name, const std::string& type, const std::string& bytes) {
    return Json{{"name", name}, {"type", type}, {"data", platform::base64::encode(bytes)}};
  }

  Json pdf_and_docx(const std::string& stem) const {
    return Json::array({attached(stem + ".pdf", "application/pdf", doc("report.pdf")),
                        attached(stem + ".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                                 doc("memo.docx"))});
  }

  // A person sends `files` to `agent` in conversation `sid`; the files as stored, by name.
  std::map<std::string, Stored> upload(const std::string& agent, const std::string& sid, const Json& files) {
    auto r = call_api("POST", "/api/chat/stream",
                      Json{{"message", "Keep these for later"}, {"sid", sid}, {"agent_path", agent}, {"files", files}},
                      120s);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, Stored> out;
    for (const auto& row : api_json("GET", "/api/sessions/" + sid + "/messages"))
      if (row.value("role", "") == "user" && row.contains("_files"))
        for (const auto& f : row["_files"]) out[f.value("name", "")] = {f.value("id", ""), f.value("stored_path", "")};
    return out;
  }

  // A person's turn of `agent` in conversation `sid` whose model makes `calls`.
  void ask_in(const std::string& agent, const std::string& sid, const std::string& key, std::vector<ActCall> calls) {
    model.run(key, std::move(calls));
    auto r = call_api("POST", "/api/chat", Json{{"message", "RUN " + key}, {"sid", sid}, {"agent_path", agent}}, 180s);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_TRUE(model.done(key)) << key << ": " << r.body;
  }

  static ActCall command(const std::string& line) { return {"command", {{"command", line}}}; }

  // The companion's two readers on a PDF and a Word file.
  static std::vector<ActCall> read_both(const std::string& pdf, const std::string& docx) {
    return {command("corvane-ai pdf-read " + pdf), command("corvane-ai docx-read " + docx)};
  }

  void expect_both_read(const std::string& key) {
    const auto r = model.results(key);
    ASSERT_EQ(r.size(), 2u) << key;
    EXPECT_NE(r[0].find(kPdfText), std::string::npos) << key << ": " << r[0];
    EXPECT_NE(r[1].find(kDocxText), std::string::npos) << key << ": " << r[1];
    for (const auto& out : r) EXPECT_EQ(out.find("[Permission]"), std::string::npos) << key << ": " << out;
  }

  std::string uploads_glob(const std::string& name) const { return (data() / "uploads").string() + "/*/*_" + name; }
};

// A sandboxed agent's commands read its conversation's PDF and Word file with
// the companion, by path and by id, in a later turn and after a restart, and
// so does a sandboxed group member the group's; another conversation's file
// stays out of reach of every reader.
TEST_F(SandboxReaders, TheCompanionReadsTheConversationsDocumentsInTheSandbox) {
  start(model.server);
  const std::string boxed = make_agent("Boxed", "sandbox");
  const std::string other = make_agent("Other", "local");
  ASSERT_FALSE(boxed.empty() || other.empty());
  if (!light_sandbox_runs(boxed)) GTEST_SKIP() << "the light sandbox does not run commands on this host";

  auto own = upload(boxed, "sess_boxed", pdf_and_docx("brief"));
  const Stored pdf = own["brief.pdf"], docx = own["brief.docx"];
  ASSERT_FALSE(pdf.path.empty() || docx.path.empty());
  const Stored foreign =
      upload(other, "sess_other", Json::array({attached("ledger.pdf", "application/pdf", doc("foreign.pdf"))}))["ledger.pdf"];
  ASSERT_FALSE(foreign.path.empty());

  ask_in(boxed, "sess_boxed", "own", read_both("'" + pdf.path + "'", "'" + docx.path + "'"));
  expect_both_read("own");
  ask_in(boxed, "sess_boxed", "own-by-id", read_both(pdf.id, docx.id));
  expect_both_read("own-by-id");

  // Nothing of another conversation, by any reader: the commands do not see
  // it, and the tools refuse it by path and by id.
  ask_in(boxed, "sess_boxed", "foreign",
         {command("cat '" + foreign.path + "'"), command("corvane-ai pdf-read '" + foreign.path + "'"),
          command("corvane-ai pdf-read " + foreign.id), command("ls " + (data() / "uploads").string() + "/*/"),
          {"pdf-read", {{"path", foreign.path}}}, {"pdf-read", {{"path", foreign.id}}}});
  for (const auto& out : model.results("foreign")) EXPECT_EQ(out.find(kForeignText), std::string::npos) << out;
  EXPECT_NE(model.result("foreign", 3).find("_brief.pdf"), std::string::npos) << model.result("foreign", 3);
  EXPECT_EQ(model.result("foreign", 3).find("_ledger.pdf"), std::string::npos) << model.result("foreign", 3);
  EXPECT_NE(model.result("foreign", 4).find("[Permission] Stored file " + foreign.id + " was not shared with agent " + boxed),
            std::string::npos)
      << model.result("foreign", 4);

  stop();
  start(model.server);
  ask_in(boxed, "sess_boxed", "restarted", read_both("'" + pdf.path + "'", "'" + docx.path + "'"));
  expect_both_read("restarted");

  // A sandboxed member of a group reads the group's documents.
  auto created = call_api("POST", "/api/groups",
                          Json{{"name", "Readers"}, {"owner", boxed}, {"members", Json::array({boxed})}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string gid = Json::parse(created.body)["group"].value("id", "");
  auto sent = call_api("POST", "/api/groups/" + gid + "/messages",
                       Json{{"message", "Group papers"}, {"files", pdf_and_docx("minutes")}}, 120s);
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string group_pdf, group_docx;
  for (const auto& m : api_json("GET", "/api/groups/" + gid + "/messages"))
    if (m.value("content", "") == "Group papers")
      for (const auto& f : m["_files"]) {
        if (f.value("name", "") == "minutes.pdf") group_pdf = f.value("stored_path", "");
        if (f.value("name", "") == "minutes.docx") group_docx = f.value("stored_path", "");
      }
  ASSERT_FALSE(group_pdf.empty() || group_docx.empty());
  model.run("group", read_both("'" + group_pdf + "'", "'" + group_docx + "'"));
  ASSERT_EQ(call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "RUN group"}}, 180s).status, 200);
  ASSERT_TRUE(eventually([&] { return model.done("group"); }, 120s)) << log_text();
  expect_both_read("group");
  stop();
}

// The turn a colleague's private message starts reads the PDF and Word file
// it brought with the companion, whether the receiver's own commands run in
// the sandbox or on this machine (such a turn's run in the sandbox).
TEST_F(SandboxReaders, TheTurnAPrivateMessageStartsReadsItsAttachments) {
  start(model.server);
  const std::string sender = make_agent("Sender");
  ASSERT_FALSE(sender.empty());
  fs::create_directories(workspace(sender));
  struct Receiver {
    const char* mode;
    std::string agent;
  };
  std::vector<Receiver> receivers = {{"sandbox", make_agent("BoxedReader", "sandbox")},
                                     {"local", make_agent("LocalReader", "local")}};
  if (!light_sandbox_runs(receivers[0].agent)) GTEST_SKIP() << "the light sandbox does not run commands on this host";
  for (const auto& receiver : receivers) {
    SCOPED_TRACE(receiver.mode);
    const std::string stem = std::string("pm-") + receiver.mode;
    fs::copy_file(tmp_ / "docs" / "report.pdf", workspace(sender) / (stem + ".pdf"));
    fs::copy_file(tmp_ / "docs" / "memo.docx", workspace(sender) / (stem + ".docx"));
    const std::string key = "read-" + stem;
    model.run(key, read_both(uploads_glob(stem + ".pdf"), uploads_glob(stem + ".docx")));
    person_asks(sender, "send-" + stem,
                {{"send_private_message",
                  {{"target_agent", receiver.agent},
                   {"message", "RUN " + key},
                   {"file_paths", Json::array({(workspace(sender) / (stem + ".pdf")).string(),
                                               (workspace(sender) / (stem + ".docx")).string()})},
                   {"wait_timeout", 0}}}});
    ASSERT_TRUE(eventually([&] { return model.done(key); }, 120s)) << log_text();
    expect_both_read(key);
  }
  stop();
}

// What another agent handed a sandboxed agent is there for the agent's own
// later turns (a person's): a command sums the CSV, read-only, and a file
// handed to someone else is not there. Of many such files the newest 100 are
// shown, and the command is told how to reach the older ones.
TEST_F(SandboxReaders, ASandboxedAgentsOwnTurnSeesTheFilesHandedToIt) {
  start(model.server);
  const std::string sender = make_agent("Sender");
  const std::string boxed = make_agent("Boxed", "sandbox");
  const std::string third = make_agent("Third");
  ASSERT_FALSE(sender.empty() || boxed.empty() || third.empty());
  if (!light_sandbox_runs(boxed)) GTEST_SKIP() << "the light sandbox does not run commands on this host";
  fs::create_directories(workspace(sender));
  platform::fs::write_private_file(workspace(sender) / "sales.csv", "north,10\nsouth,20\neast,30\n");
  platform::fs::write_private_file(workspace(sender) / "other.csv", "west,999\n");
  auto hand = [&](const std::string& to, const std::string& key, const Json& files) {
    person_asks(sender, key,
                {{"send_private_message",
                  {{"target_agent", to}, {"message", "for later"}, {"file_paths", files}, {"wait_timeout", 0}}}});
    EXPECT_NE(model.result(key, 0).find("Private message sent"), std::string::npos) << model.result(key, 0);
  };
  hand(boxed, "hand-sales", Json::array({(workspace(sender) / "sales.csv").string()}));
  hand(third, "hand-other", Json::array({(workspace(sender) / "other.csv").string()}));

  const std::string uploads = (data() / "uploads").string();
  ask_in(boxed, "sess_later", "sum",
         {command("awk -F, '{s+=$2} END {print \"sum=\" s}' " + uploads_glob("sales.csv")),
          command("ls " + uploads + "/*/"),
          command("for f in " + uploads_glob("sales.csv") +
                  "; do (echo x >> \"$f\") 2>/dev/null && echo WROTE || echo read-only-ok; done")});
  const auto r = model.results("sum");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NE(r[0].find("sum=60"), std::string::npos) << r[0];
  EXPECT_NE(r[1].find("_sales.csv"), std::string::npos) << r[1];
  EXPECT_EQ(r[1].find("other.csv"), std::string::npos) << r[1];
  EXPECT_NE(r[2].find("read-only-ok"), std::string::npos) << r[2];
  EXPECT_EQ(r[2].find("WROTE"), std::string::npos) << r[2];
  for (const auto& out : r) EXPECT_EQ(out.find("older stored file"), std::string::npos) << out;

  // 101 more: the commands see 100 of the 102, and are told of the other two.
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) {
    const fs::path note = workspace(sender) / ("note" + std::to_string(i) + ".txt");
    platform::fs::write_private_file(note, "note " + std::to_string(i) + "\n");
    many.push_back(note.string());
  }
  hand(boxed, "hand-many", many);
  ask_in(boxed, "sess_later", "count", {command("ls " + uploads + "/*/ | grep -c -e _note -e _sales")});
  const std::string counted = model.result("count", 0);
  EXPECT_NE(counted.find("100"), std::string::npos) << counted;
  EXPECT_NE(counted.find("[2 older stored files handed to this turn are not shown to commands"), std::string::npos)
      << counted;
  EXPECT_NE(counted.find("file-send"), std::string::npos) << counted;
  stop();
}

// Outside a sandbox the companion judges by the upload records, whatever its
// environment says: a local agent's command that claims to run in the
// sandbox is still refused another conversation's file.
TEST_F(SandboxReaders, OutsideASandboxTheCompanionStillJudgesByTheRecords) {
  start(model.server);
  const std::string local = make_agent("Local", "local");
  const std::string other = make_agent("Other", "local");
  ASSERT_FALSE(local.empty() || other.empty());
  const Stored mine = upload(local, "sess_local", pdf_and_docx("mine"))["mine.pdf"];
  const Stored foreign =
      upload(other, "sess_other", Json::array({attached("ledger.pdf", "application/pdf", doc("foreign.pdf"))}))["ledger.pdf"];
  ASSERT_FALSE(mine.path.empty() || foreign.path.empty());
  ask_in(local, "sess_local", "claims",
         {command("CORVANE_SANDBOX=1 corvane-ai pdf-read '" + foreign.path + "'"),
          command("CORVANE_SANDBOX=1 corvane-ai pdf-read " + foreign.id),
          command("corvane-ai pdf-read '" + mine.path + "'")});
  const auto r = model.results("claims");
  ASSERT_EQ(r.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(r[i].find("[Permission] Stored file " + foreign.id + " was not shared with agent " + local),
              std::string::npos)
        << r[i];
    EXPECT_EQ(r[i].find(kForeignText), std::string::npos) << r[i];
  }
  EXPECT_NE(r[2].find(kPdfText), std::string::npos) << r[2];
  stop();
}

// A turn another agent started is refused a stored file the agent holds but
// that agent may not read: the refusal names the starter, not the agent, and
// shows no place of the store, by every way the turn names the file (its
// tools and the file route). The agent's own turn reads it.
TEST_F(SandboxReaders, ARefusalForTheStarterNamesTheStarterAndNoStoredPlace) {
  start(model.server);
  const std::string keeper = make_agent("Keeper", "local");
  const std::string asker = make_agent("Asker", "local");
  ASSERT_FALSE(keeper.empty() || asker.empty());
  const Stored kept = upload(keeper, "sess_keeper", pdf_and_docx("kept"))["kept.pdf"];
  ASSERT_FALSE(kept.path.empty());

  give_tool_list(keeper, Json::array({"pdf-read", "file-send", "admin-api"}));
  model.run("started", {{"pdf-read", {{"path", kept.id}}},
                        {"pdf-read", {{"path", kept.path}}},
                        {"file-send", {{"file_path", kept.id}}},
                        {"admin-api", {{"method", "GET"}, {"path", "/api/file/" + kept.id}}}});
  person_asks(asker, "ask-keeper",
              {{"send_private_message", {{"target_agent", keeper}, {"message", "RUN started"}, {"wait_timeout", 0}}}});
  ASSERT_TRUE(eventually([&] { return model.done("started"); }, 120s)) << log_text();
  const auto r = model.results("started");
  ASSERT_EQ(r.size(), 4u);
  for (const auto& out : r) {
    EXPECT_NE(out.find("Agent " + asker + ", who started this turn, may not read stored file " + kept.id),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("was not shared with agent " + keeper), std::string::npos) << out;
    EXPECT_EQ(out.find("uploads"), std::string::npos) << out;
    EXPECT_EQ(out.find(kPdfText), std::string::npos) << out;
  }

  ask_in(keeper, "sess_keeper", "own-read", {{"pdf-read", {{"path", kept.id}}}});
  EXPECT_NE(model.result("own-read", 0).find(kPdfText), std::string::npos) << model.result("own-read", 0);
  stop();
}

}  // namespace
}  // namespace corvane::test
