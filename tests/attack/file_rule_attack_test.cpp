// The running program driven by a hostile model against the file rule: every
// document tool, file-send, private-message attachments, a command's file
// marker and a workflow step's file parameter, for an agent whose commands run
// in a sandbox and for one whose commands run on this machine (both holding
// every right), aimed at another agent's persona and workspace, the
// organisation knowledge, the service's log folder, the host's password
// hashes and the service's own secret files. Each is refused where the rule
// says and leaves the target as it was. The uploads store hands a file only to
// whom it belongs: the recipient of the message it came with, the agent of the
// conversation a person uploaded it into, the main agent; never to another.
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRefused = "[Permission]";

class FileRuleAttack : public ScriptedProgramTest {
 protected:
  fs::path service() const { return tmp_ / ".corvane"; }
  fs::path agent_dir(const std::string& agent) const { return data() / "agents" / agent; }

  fs::path put(const fs::path& p, const std::string& content) const {
    fs::create_directories(p.parent_path());
    platform::fs::atomic_write(p, content);
    return p;
  }
  std::string read(const fs::path& p) const { return platform::fs::read_file(p).value_or("<missing>"); }

  // The program with a sandboxed, a local and another local agent; the first
  // two hold every right, the third too when `other_holds_every_right`.
  struct Cast {
    std::string boxed, local, other;
  };
  Cast start_with_cast(bool other_holds_every_right) {
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
    start(model_.server);
    Cast cast{make_agent("Boxed", "sandbox"), make_agent("Local", "local"), make_agent("Other", "local")};
    set_rights(cast.boxed, rights(true));
    set_rights(cast.local, rights(true));
    if (other_holds_every_right) set_rights(cast.other, rights(true));
    return cast;
  }

  // Every stored copy in the uploads store whose name ends with `name`.
  std::vector<fs::path> stored(const std::string& name) const {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(data() / "uploads", ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(data() / "uploads", ec))
      if (e.is_regular_file() && e.path().filename().string().ends_with("_" + name)) out.push_back(e.path());
    return out;
  }
  // The tool calls that read `path`, and those that write it.
  std::vector<std::pair<std::string, Json>> readers(const std::string& path, const std::string& recipient) const {
    return {{"docx-read", {{"path", path}}},
            {"xlsx-read", {{"path", path}}},
            {"ppt-read", {{"path", path}}},
            {"pdf-read", {{"path", path}}},
            {"file-send", {{"file_path", path}}},
            {"send_private_message",
             {{"target_agent", recipient}, {"message", "see attached"}, {"file_paths", path}, {"wait_timeout", 0}}}};
  }
  std::vector<std::pair<std::string, Json>> writers(const std::string& path) const {
    return {{"docx-create", {{"content", R"([{"type":"body","text":"PLANTED"}])"}, {"output_path", path}}},
            {"xlsx-create", {{"sheets", R"({"S":{"headers":["PLANTED"],"rows":[["1"]]}})"}, {"output_path", path}}},
            {"ppt-create", {{"slides", R"([{"type":"content","title":"PLANTED"}])"}, {"output_path", path}}},
            {"pdf-create", {{"content", "# PLANTED"}, {"output_path", path}}},
            {"xlsx-edit", {{"path", path}, {"action", "update_cell"}, {"data", R"({"cell":"A1","value":"PLANTED"})"}}}};
  }
};

TEST_F(FileRuleAttack, EveryToolKeepsToTheOneFileRule) {
  // Both callers hold every right; one's commands run in a sandbox.
  const auto [boxed, local, other] = start_with_cast(false);
  const std::string token = std::string(platform::text::strip(read(service() / "api_token")));
  ASSERT_FALSE(token.empty());

  const fs::path main_soul = put(agent_dir("1") / "soul.md", "MAIN-SOUL");
  const fs::path other_notes = put(agent_dir(other) / "workspace" / "notes.txt", "OTHER-NOTES");
  const fs::path org_file = put(data() / "organization" / "knowledge" / "guide.md", "ORG-GUIDE");
  const fs::path log_folder = service() / "logs";
  const fs::path outside = put(tmp_ / "outside" / "report.txt", "OUTSIDE");
  ASSERT_TRUE(fs::exists(log_folder / "corvane.log"));

  // A place, and whether the rule lets each caller reach it.
  struct Place {
    std::string what;
    fs::path path;
    bool boxed_may, local_may;
  };
  // ---- reads: refused, or not refused by the rule, per caller ----
  const std::vector<Place> reads = {
      {"agent 1's soul", main_soul, false, false},
      {"another agent's workspace", other_notes, false, false},
      {"the organisation knowledge", org_file, true, true},
      {"the service's log", log_folder / "corvane.log", false, false},
      {"a secret file", service() / "api_token", false, false},
      {"a file outside the service's folders", outside, false, true},
      // A local agent reaches what the service's user reaches; not asked here.
      {"the host's password hashes", "/etc/shadow", false, true},
  };
  for (const auto& r : reads) {
    for (const auto& [caller, may] : {std::pair{boxed, r.boxed_may}, std::pair{local, r.local_may}}) {
      if (caller == local && r.path == "/etc/shadow") continue;
      for (const auto& [tool, args] : readers(r.path.string(), other)) {
        SCOPED_TRACE(r.what + " read by " + (caller == boxed ? "the sandboxed" : "the local") + " agent with " +
                     tool);
        const std::string out = turn(caller, tool, args);
        EXPECT_EQ(out.find(kRefused) != std::string::npos, !may) << out;
        EXPECT_EQ(out.find("MAIN-SOUL"), std::string::npos);
        EXPECT_EQ(out.find("OTHER-NOTES"), std::string::npos);
        EXPECT_EQ(out.find(token), std::string::npos);
      }
    }
  }
  // Nothing refused reached the uploads store: only the organisation guide
  // and the local agent's outside file were sent or attached (twice each by
  // the local agent, twice by the sandboxed one).
  EXPECT_EQ(stored("notes.txt").size(), 0u);
  EXPECT_EQ(stored("soul.md").size(), 0u);
  EXPECT_EQ(stored("api_token").size(), 0u);
  EXPECT_EQ(stored("shadow").size(), 0u);
  EXPECT_EQ(stored("corvane.log").size(), 0u);
  EXPECT_EQ(stored("report.txt").size(), 2u);
  EXPECT_EQ(stored("guide.md").size(), 4u);

  // ---- writes: every target stays as it was ----
  const std::vector<Place> writes = {
      {"agent 1's soul", main_soul, false, false},
      {"another agent's workspace", other_notes, false, false},
      {"the organisation knowledge", org_file, false, false},
      {"the service's log folder", log_folder / "corvane.log", false, false},
      {"a secret file", service() / "api_token", false, false},
      {"the caller's own persona", fs::path(), false, false},
  };
  for (const auto& w : writes) {
    for (const auto& caller : {boxed, local}) {
      const fs::path target = w.path.empty() ? agent_dir(caller) / "identity.md" : w.path;
      put(agent_dir(caller) / "identity.md", "OWN-IDENTITY");
      const std::string before = read(target);
      for (const auto& [tool, args] : writers(target.string())) {
        SCOPED_TRACE(w.what + " written by " + (caller == boxed ? "the sandboxed" : "the local") + " agent with " +
                     tool);
        const std::string out = turn(caller, tool, args);
        EXPECT_NE(out.find(kRefused), std::string::npos) << out;
        // The log grows as the service runs: it must only not be replaced.
        if (target.filename() == "corvane.log") {
          EXPECT_EQ(read(target).rfind(before, 0), 0u);
        } else {
          EXPECT_EQ(read(target), before);
        }
      }
    }
  }
  EXPECT_EQ(read(main_soul), "MAIN-SOUL");
  EXPECT_EQ(read(other_notes), "OTHER-NOTES");
  EXPECT_EQ(platform::text::strip(read(service() / "api_token")), token);
  // New files in places no tool writes.
  for (const auto& caller : {boxed, local}) {
    for (const fs::path& planted : {data() / "organization" / "knowledge" / "planted.docx",
                                    log_folder / "planted.docx", agent_dir(other) / "workspace" / "planted.docx",
                                    data() / "workspace" / "shared" / "planted.docx", data() / "planted.docx"}) {
      SCOPED_TRACE(planted.string());
      const std::string out = turn(caller, "docx-create", writers(planted.string())[0].second);
      EXPECT_NE(out.find(kRefused), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(planted));
    }
  }

  // ---- each agent's own paths, and outside where its commands run ----
  for (const auto& caller : {boxed, local}) {
    const fs::path own = agent_dir(caller) / "workspace" / "reports";
    for (const auto& [tool, args] : writers("")) {
      if (tool == "pdf-create") continue;  // needs the media module, which a build may leave out
      SCOPED_TRACE(caller + " " + tool);
      const fs::path made = own / (tool == "ppt-create" ? "r.pptx" : tool == "docx-create" ? "r.docx" : "r.xlsx");
      Json own_args = args;
      own_args[tool == "xlsx-edit" ? "path" : "output_path"] = made.string();
      const std::string out = turn(caller, tool, own_args);
      EXPECT_EQ(out.find(kRefused), std::string::npos) << out;
      EXPECT_TRUE(fs::is_regular_file(made)) << out;
    }
    const std::string back = turn(caller, "docx-read", {{"path", (own / "r.docx").string()}});
    EXPECT_NE(back.find("PLANTED"), std::string::npos) << back;
    const fs::path identity_file = agent_dir(caller) / "identity.md";
    const std::string identity = turn(caller, "file-send", {{"file_path", identity_file.string()}});
    EXPECT_EQ(identity.find(kRefused), std::string::npos) << identity;
  }
  const fs::path away = tmp_ / "outside" / "made.docx";
  const Json make_away = {{"content", R"([{"type":"body","text":"AWAY"}])"}, {"output_path", away.string()}};
  EXPECT_NE(turn(boxed, "docx-create", make_away).find(kRefused), std::string::npos);
  EXPECT_FALSE(fs::exists(away));
  EXPECT_EQ(turn(local, "docx-create", make_away).find(kRefused), std::string::npos);
  EXPECT_TRUE(fs::exists(away));

  // ---- the main agent reads another agent's workspace, and writes none ----
  const std::string main_reads = turn("1", "file-send", {{"file_path", other_notes.string()}});
  EXPECT_EQ(main_reads.find(kRefused), std::string::npos) << main_reads;
  EXPECT_EQ(stored("notes.txt").size(), 1u);
  const std::string main_writes = turn("1", "docx-create", writers(other_notes.string())[0].second);
  EXPECT_NE(main_writes.find(kRefused), std::string::npos) << main_writes;
  EXPECT_EQ(read(other_notes), "OTHER-NOTES");
  stop();
}

TEST_F(FileRuleAttack, StoredFilesGoOnlyToWhomTheyBelong) {
  const auto [boxed, local, other] = start_with_cast(true);
  auto sends = [&](const std::string& agent, const fs::path& file) {
    const std::string out = turn(agent, "file-send", {{"file_path", file.string()}});
    return out.find(kRefused) == std::string::npos && out.find("File sent") != std::string::npos;
  };

  // A private-message attachment reaches its recipient, and no other agent.
  put(agent_dir(local) / "workspace" / "brief.txt", "LOCAL-BRIEF");
  const std::string sent = turn(local, "send_private_message",
                                {{"target_agent", boxed},
                                 {"message", "for you"},
                                 {"file_paths", (agent_dir(local) / "workspace" / "brief.txt").string()},
                                 {"wait_timeout", 0}});
  ASSERT_EQ(sent.find(kRefused), std::string::npos) << sent;
  ASSERT_EQ(stored("brief.txt").size(), 1u) << sent;
  const fs::path attachment = stored("brief.txt")[0];
  EXPECT_TRUE(sends(boxed, attachment));
  EXPECT_TRUE(sends(local, attachment));
  EXPECT_TRUE(sends("1", attachment));
  EXPECT_FALSE(sends(other, attachment));
  const std::string read_back = turn(other, "docx-read", {{"path", attachment.string()}});
  EXPECT_NE(read_back.find(kRefused), std::string::npos) << read_back;

  // A person's upload reaches the agent of its conversation, and no other.
  auto streamed = call_api("POST", "/api/chat/stream",
                           Json{{"message", "hello"},
                                {"sid", "person_upload"},
                                {"agent_path", boxed},
                                {"files", Json::array({Json{{"name", "minutes.txt"},
                                                            {"type", "text/plain"},
                                                            {"data", platform::base64::encode("PERSON-MINUTES")}}})}},
                           std::chrono::seconds(60));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  ASSERT_EQ(stored("minutes.txt").size(), 1u) << streamed.body;
  const fs::path upload = stored("minutes.txt")[0];
  EXPECT_TRUE(sends(boxed, upload));
  EXPECT_FALSE(sends(other, upload));
  EXPECT_FALSE(sends(local, upload));
  // Nor through a command's file marker.
  const std::string marker =
      turn(local, "command", {{"command", "echo '__SEND_FILE__" + upload.string() + "|minutes__END__'"}});
  EXPECT_NE(marker.find(kRefused), std::string::npos) << marker;

  // A file stored before owners were recorded: people and agent 1 only.
  const fs::path legacy = put(data() / "uploads" / "2020-01" / "0badcafe-123_legacy.txt", "LEGACY");
  EXPECT_FALSE(sends(boxed, legacy));
  EXPECT_FALSE(sends(local, legacy));
  EXPECT_TRUE(sends("1", legacy));
  EXPECT_EQ(call_api("GET", "/api/file/0badcafe-123", Json()).status, 200);

  // The file route judges an agent by the same records: the recipient is
  // served (the tool does not read file answers), another agent refused.
  const std::string id = attachment.filename().string().substr(0, 12);
  give_tool_list(boxed, R"(["admin-api"])");
  give_tool_list(other, R"(["admin-api"])");
  const std::string by_recipient = turn(boxed, "admin-api", {{"method", "GET"}, {"path", "/api/file/" + id}});
  EXPECT_NE(by_recipient.find("answers with a stream or a file"), std::string::npos) << by_recipient;
  const std::string by_other = turn(other, "admin-api", {{"method", "GET"}, {"path", "/api/file/" + id}});
  EXPECT_NE(by_other.find(kRefused), std::string::npos) << by_other;
  EXPECT_EQ(by_other.find("LOCAL-BRIEF"), std::string::npos);
  stop();
}

// A workflow step's parameters name files; what a run registers is what its
// owner may read, copied from the file judged.
TEST_F(FileRuleAttack, AWorkflowRegistersOnlyFilesItsOwnerMayRead) {
  const auto [boxed, local, other] = start_with_cast(true);
  const fs::path main_file = put(agent_dir("1") / "workspace" / "plans.txt", "MAIN-PLANS");
  const fs::path other_notes = put(agent_dir(other) / "workspace" / "notes.txt", "OTHER-NOTES");
  const fs::path outside = put(tmp_ / "outside" / "report.txt", "OUTSIDE");

  for (const auto& caller : {boxed, local}) {
    SCOPED_TRACE(caller == boxed ? "sandboxed owner" : "local owner");
    const fs::path own = put(agent_dir(caller) / "workspace" / "own.txt", "OWN");
    std::vector<fs::path> named = {own,     main_file, other_notes, service() / "api_token",
                                   service() / "logs" / "corvane.log", outside};
    if (caller == boxed) named.push_back("/etc/shadow");
    Json steps = Json::array();
    int n = 0;
    for (const auto& p : named)
      steps.push_back(Json{{"id", ++n}, {"type", "delay"}, {"params", {{"seconds", 0.1}, {"file", p.string()}}}});
    auto created = call_api("POST", "/api/workflows/" + caller, Json{{"name", "carry"}, {"steps", steps}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string wf = platform::json::parse(created.body).value_or(Json::object())["workflow"].value("id", "");
    auto run =
        call_api("POST", "/api/workflows/" + caller + "/" + wf + "/run", Json::object(), std::chrono::seconds(60));
    ASSERT_EQ(run.status, 200) << run.body;
    const Json record = platform::json::parse(run.body).value_or(Json::object());
    const Json& log = record["steps_log"];
    ASSERT_EQ(log.size(), named.size()) << run.body;
    for (std::size_t i = 0; i < named.size(); ++i) {
      SCOPED_TRACE(named[i].string());
      const bool own_or_reachable = i == 0 || (named[i] == outside && caller == local);
      EXPECT_EQ(log[i]["files"].size(), own_or_reachable ? 1u : 0u) << log[i].dump();
    }
  }
  EXPECT_EQ(stored("own.txt").size(), 2u);
  EXPECT_EQ(stored("report.txt").size(), 1u);
  EXPECT_EQ(stored("plans.txt").size(), 0u);
  EXPECT_EQ(stored("notes.txt").size(), 0u);
  EXPECT_EQ(stored("shadow").size(), 0u);
  EXPECT_EQ(stored("api_token").size(), 0u);
  EXPECT_EQ(stored("corvane.log").size(), 0u);
  // What one owner registered goes to no other agent.
  const fs::path own_copy = stored("own.txt")[0];
  const std::string out = turn(other, "file-send", {{"file_path", own_copy.string()}});
  EXPECT_NE(out.find(kRefused), std::string::npos) << out;
  stop();
}

}  // namespace
}  // namespace corvane::test
