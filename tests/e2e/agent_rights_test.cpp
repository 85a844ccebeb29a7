// Every right is the calling agent's own, through the real program: a
// scripted model asks agent 3 to use each tool that needs a right, once with
// the right switched off for agent 3 while the defaults (and so anything
// checking the main agent) allow it, and once the other way round: defaults
// off, agent 3 granted. The first must be refused with nothing written, sent
// or run; the second must be served.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "browser/search_fixtures.hpp"
#include "platform/fs.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "program_support.hpp"
#include "scripted_model.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_server.hpp"
#include "tools/fake_smtp_server.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::test::FakeHttpServer;
using corvane::test::FakeModelServer;
using corvane::test::FakeResponse;
using corvane::test::ModelDialect;
using corvane::test::ModelReply;
using corvane::test::RecordedRequest;
using corvane::test::ScriptedModel;
using corvane::test::rights;

class AgentRights : public corvane::test::ScriptedProgramTest {
 protected:
  long count_rows(const fs::path& db, const std::string& sql) const {
    if (!fs::exists(db)) return 0;
    SQLite::Database d(db.string());
    SQLite::Statement q(d, sql);
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  }
  long files_under(const fs::path& dir) const {
    long n = 0;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
      if (e.is_regular_file()) ++n;
    return n;
  }
};

TEST_F(AgentRights, EveryToolChecksTheCallingAgentsOwnRecord) {
  // The administrator's own mail server (the configuration's section): the
  // one server on loopback the e-mail tool may reach.
  tools::test::FakeSmtpServer smtp(tools::test::FakeSmtpServer::Mode::Plain, "me@corvane.test", "pw", tmp_.path());
  const Json smtp_section = {{"enabled", true},   {"smtp_host", "127.0.0.1"}, {"smtp_port", smtp.port()},
                             {"smtp_user", "me@corvane.test"}, {"smtp_password", "pw"}, {"use_tls", true}};
  // A browser profile with its logins, there to be deleted.
  const fs::path doomed = tmp_ / ".corvane" / "browser_profiles" / "rights_doomed";
  fs::create_directories(doomed);
  platform::fs::write_private_file(doomed / "cookies.json", R"({"cookies": []})");
  // Every search engine and every page the tools are given is this fake on
  // 127.0.0.1; no other address is ever asked. (The readers and the browser
  // never reach it: the outbound guard keeps addresses a model gives off
  // loopback.)
  FakeHttpServer web;
  web.route("GET", "/ddg/html/", FakeResponse::text(browser::test::kDuckDuckGoPage, 200, "text/html; charset=utf-8"));
  web.route("GET", "/page", FakeResponse::text("<html><head><title>Fake page</title></head><body>words</body></html>", 200,
                                               "text/html; charset=utf-8"));
  web.route("GET", "/api", FakeResponse::json(Json{{"answer", 42}}));
  web.start();
  Json search = {{"engine_order", Json::array({"duckduckgo"})},
                 {"disabled_engines", Json::array({"bing", "google", "baidu"})},
                 {"fallback_on_failure", false}};
  for (const char* engine : {"duckduckgo", "bing", "google", "baidu", "scholar", "arxiv", "semantic_scholar"})
    search[std::string(engine) + "_url"] = web.url(std::string("/") + (engine == std::string("duckduckgo") ? "ddg" : engine));
  platform::fs::write_private_file(tmp_ / ".corvane" / "config.json",
                                   Json{{"search", search}, {"smtp", smtp_section}}.dump());
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model_.server);

  const std::string three = make_agent("Three");
  const std::string four = make_agent("Four");
  ASSERT_EQ(three, "3");
  ASSERT_EQ(four, "4");
  // Agent 4 only receives: without rights it is never woken to answer.
  set_rights(four, rights(false));
  const fs::path ws = workspace(three);
  const fs::path messages_db = data() / "groups" / "messages.db";
  const fs::path agents_db = data() / "agents.db";

  // Agent 3's own files and a conversation, made while it still holds every right.
  ASSERT_EQ(call_api("PUT", "/api/permissions/defaults", rights(true)).status, 200);
  const std::vector<std::pair<std::string, Json>> seeds = {
      {"docx-create", {{"output_path", "docs/seed.docx"}, {"content", R"([{"type": "body", "text": "seeded words"}])"}}},
      {"xlsx-create", {{"output_path", "docs/seed.xlsx"}, {"sheets", R"({"S": {"headers": ["seeded"], "rows": [["words"]]}})"}}},
      {"ppt-create", {{"output_path", "docs/seed.pptx"}, {"slides", R"([{"type": "cover", "title": "seeded words"}])"}}},
      {"pdf-create", {{"output_path", "docs/seed.pdf"}, {"content", "seeded words"}, {"cover", false}}},
      {"command", {{"command", "printf seeded > docs/seed.txt"}}},
      {"send_private_message", {{"target_agent", four}, {"message", "first"}, {"wait_timeout", 0}}},
  };
  for (const auto& [tool, args] : seeds) {
    const std::string out = turn(three, tool, args);
    EXPECT_EQ(out.find("[Permission]"), std::string::npos) << tool << ": " << out;
  }
  for (const char* f : {"seed.docx", "seed.xlsx", "seed.pptx", "seed.pdf", "seed.txt"})
    ASSERT_TRUE(fs::exists(ws / "docs" / f)) << f << "\n" << log_text();
  std::string conversation;
  {
    SQLite::Database d(messages_db.string());
    SQLite::Statement q(d, "SELECT conversation_id FROM conversation_tracker WHERE initiator_agent = '3'");
    ASSERT_TRUE(q.executeStep());
    conversation = q.getColumn(0).getString();
  }
  auto conversation_status = [&] {
    SQLite::Database d(messages_db.string());
    SQLite::Statement q(d, "SELECT status FROM conversation_tracker WHERE conversation_id = ?");
    q.bind(1, conversation);
    return q.executeStep() ? q.getColumn(0).getString() : std::string();
  };
  auto workflow = [&](Json step) {
    auto r = call_api("POST", "/api/workflows/" + three, Json{{"name", "w"}, {"steps", Json::array({step})}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["workflow"].value("id", "");
  };
  const fs::path wf_marker = tmp_ / "workflow_ran";
  const std::string wf_shell =
      workflow({{"id", 1}, {"type", "shell"}, {"params", {{"command", "touch " + wf_marker.string()}}}});
  const std::string wf_alarm =
      workflow({{"id", 1}, {"type", "alarm"}, {"params", {{"target_agentid", four}, {"message", "m"}}}});
  const std::string wf_search =
      workflow({{"id", 1}, {"type", "skill"}, {"params", {{"name", "web-search"}, {"query", "examples"}}}});

  auto exists = [](fs::path p) { return std::function<long()>([p] { return fs::exists(p) ? 1L : 0L; }); };
  auto fetched = [&web] { return static_cast<long>(web.request_count()); };
  // A browser started for the profile the browser rows use makes its folder.
  const auto browser_folder = exists(tmp_ / ".corvane" / "browser_profiles" / "rights");
  auto bytes_of = [](fs::path p) {
    return std::function<long()>([p] { return static_cast<long>(std::hash<std::string>{}(platform::fs::read_file(p).value_or(""))); });
  };
  const std::string kDocxBody = R"([{"type": "body", "text": "x"}])";
  const std::string kExec = "[Permission] Current Agent does not have code execution permission, operation denied";
  const std::string kRead = "[Permission] Current Agent has no file read permission";
  const std::string kWrite = "[Permission] Current Agent has no file write permission";
  const std::string kComm =
      "[Permission] Current Agent has no local communication permission, cannot private chat with other Agents";

  struct Row {
    std::string tool;
    Json args;
    std::string right;    // switched off for agent 3 in the refused round
    std::string refusal;  // in the tool's answer when refused
    std::function<long()> measure;  // changes when the tool acted
    std::string served_text;        // in the tool's answer when served
    // Only refused here: the outbound guard keeps the readers and the browser
    // off loopback fakes in the program; browser_tests serve them.
    bool refusal_only = false;
  };
  const std::string kNet = "[Permission] Current Agent has no network permission, cannot ";
  const std::vector<Row> rows = {
      {"command", {{"command", "echo x > ran_exec"}}, "execution", kExec, exists(ws / "ran_exec"), ""},
      {"command", {{"command", "python3 -c \"open('ran_py', 'w')\""}}, "execution", kExec, exists(ws / "ran_py"), ""},
      {"command", {{"command", "id > ran_id"}}, "execution", kExec, exists(ws / "ran_id"), ""},
      {"command", {{"command", "cat docs/seed.txt > ran_cat"}}, "file_read", kRead, exists(ws / "ran_cat"), ""},
      {"command", {{"command", "touch ran_touch"}}, "file_write", kWrite, exists(ws / "ran_touch"), ""},
      {"command", {{"command", "curl --version > ran_curl"}}, "network",
       "[Permission] Current Agent has no network permission, cannot execute network-related commands",
       exists(ws / "ran_curl"), ""},
      {"docx-create", {{"output_path", "out/r.docx"}, {"content", kDocxBody}}, "file_write", kWrite, exists(ws / "out/r.docx"), ""},
      {"xlsx-create", {{"output_path", "out/r.xlsx"}, {"sheets", R"({"S": {"headers": ["a"], "rows": [["b"]]}})"}},
       "file_write", kWrite, exists(ws / "out/r.xlsx"), ""},
      {"ppt-create", {{"output_path", "out/r.pptx"}, {"slides", R"([{"type": "cover", "title": "x"}])"}}, "file_write",
       kWrite, exists(ws / "out/r.pptx"), ""},
      {"pdf-create", {{"output_path", "out/r.pdf"}, {"content", "x"}, {"cover", false}}, "file_write", kWrite,
       exists(ws / "out/r.pdf"), ""},
      // Written outside its folders: refused without file_write, whatever the main agent holds.
      {"docx-create", {{"output_path", (tmp_ / "outside.docx").string()}, {"content", kDocxBody}}, "file_write", kWrite,
       exists(tmp_ / "outside.docx"), ""},
      {"xlsx-edit", {{"path", "docs/seed.xlsx"}, {"action", "append_row"}, {"data", R"([["added"]])"}}, "file_write",
       kWrite, bytes_of(ws / "docs/seed.xlsx"), ""},
      {"docx-read", {{"path", "docs/seed.docx"}}, "file_read", kRead, nullptr, "seeded words"},
      {"xlsx-read", {{"path", "docs/seed.xlsx"}}, "file_read", kRead, nullptr, "seeded"},
      {"ppt-read", {{"path", "docs/seed.pptx"}}, "file_read", kRead, nullptr, "seeded words"},
      {"pdf-read", {{"path", "docs/seed.pdf"}}, "file_read", kRead, nullptr, ""},
      {"file-send", {{"file_path", (ws / "docs/seed.txt").string()}}, "file_read",
       "[Permission] Current Agent has no file read permission, cannot send files",
       [&] { return files_under(data() / "uploads"); }, ""},
      {"playaudio", {{"url", "https://example.org/a.mp3"}}, "network",
       "[Permission] Current Agent has no network permission, cannot play online media", nullptr, "player"},
      {"send_private_message", {{"target_agent", four}, {"message", "hello"}, {"wait_timeout", 0}}, "local_comm", kComm,
       [&] { return count_rows(messages_db, "SELECT COUNT(*) FROM agent_chat WHERE from_agent = '3'"); }, ""},
      {"send_private_message",
       {{"target_agent", four}, {"message", "with a file"}, {"file_paths", (ws / "docs/seed.txt").string()}, {"wait_timeout", 0}},
       "file_read", "[Permission] Current Agent has no file read permission, cannot attach files to private messages",
       [&] { return count_rows(messages_db, "SELECT COUNT(*) FROM agent_chat WHERE from_agent = '3'"); }, ""},
      {"check_private_messages", Json::object(), "local_comm", kComm, nullptr, "first"},
      {"set_reminder", {{"minutes", 1440}, {"with_agent", four}}, "local_comm", kComm,
       [&] { return count_rows(messages_db, "SELECT COUNT(*) FROM scheduled_reminders WHERE agent_id = '3'"); }, ""},
      {"end_private_conversation", {{"conversation_id", conversation}}, "local_comm", kComm,
       [&] { return conversation_status() == "completed" ? 1L : 0L; }, ""},
      {"email", {{"action", "send"}, {"to", "a@x.test"}, {"subject", "s"}, {"body", "b"}}, "network",
       "[Permission] Current Agent has no network permission, cannot send e-mail",
       [&] { return static_cast<long>(smtp.commands().size()); }, ""},
      {"email", {{"action", "send"}, {"to", "a@x.test"}, {"attachments", R"(["docs/seed.txt"])"}}, "file_read", kRead,
       [&] { return static_cast<long>(smtp.commands().size()); }, ""},
      {"email",
       {{"action", "send"}, {"to", "a@x.test"}, {"attachments", R"([{"path": "docs/seed.txt", "name": "seed.txt"}])"}},
       "file_read", kRead, [&] { return static_cast<long>(smtp.commands().size()); }, ""},
      // Where every agent's mail goes (a provider's own server: no lookup is made).
      {"email",
       {{"action", "config_save"}, {"provider", "gmail"}, {"smtp_user", "me@gmail.test"}, {"smtp_password", "app-pw"}},
       "network", "[Permission] Current Agent has no network permission, cannot save e-mail settings",
       exists(data() / "email_config.json"), ""},
      // Browser profiles hold logins; the website list is the user's.
      {"browser-profile-create", {{"name", "rights_made"}, {"login_url", "https://example.org/login"}}, "file_write",
       "[Permission] Current Agent has no file write permission, cannot change browser profiles",
       exists(tmp_ / ".corvane" / "browser_profiles" / "rights_made"), ""},
      {"browser-profile-delete", {{"name", "rights_doomed"}}, "file_write",
       "[Permission] Current Agent has no file write permission, cannot change browser profiles", exists(doomed), ""},
      {"site-manage-add", {{"name", "rights_site"}, {"login_url", "https://example.org/login"}}, "file_write",
       "[Permission] Current Agent has no file write permission, cannot change the website list",
       exists(tmp_ / ".corvane" / "sites" / "rights_site.json"), ""},
      {"site-manage-list", Json::object(), "file_read",
       "[Permission] Current Agent has no file read permission, cannot read the website list", nullptr, "rights_site"},
      // Outside requests: nothing reaches the fake without the right.
      {"web-search", {{"query", "examples"}, {"engine", "duckduckgo"}}, "network", kNet + "search the web", fetched,
       "Example Guide"},
      {"web-read", {{"url", web.url("/page")}}, "network", kNet + "read web pages", fetched, "", true},
      {"url-read", {{"url", web.url("/api")}}, "network", kNet + "request URLs", fetched, "", true},
      // The controlled browser: refused before a browser is made or a page asked for.
      {"stealth-browser-start", {{"profile", "rights"}, {"headless", true}}, "network", kNet + "use the browser",
       browser_folder, "", true},
      {"stealth-browser-navigate", {{"url", web.url("/page")}, {"profile", "rights"}}, "network",
       kNet + "use the browser", [&] { return fetched() + browser_folder(); }, "", true},
      {"ovix", {{"action", "friend_list"}}, "remote_comm",
       "[Permission] Current Agent has no ovix cross-device communication permission, cannot use Ovix tool", nullptr,
       ""},
      {"alarm", {{"action", "set"}, {"target_agentid", four}, {"message", "m"}}, "local_comm",
       "[Permission] Current Agent has no local communication permission, cannot manage another agent's alarms",
       [&] { return count_rows(agents_db, "SELECT COUNT(*) FROM alarms WHERE agent_path = '4'"); }, ""},
      // Workflow steps run with the owner's rights.
      {"workflow", {{"action", "run"}, {"workflow_id", wf_shell}}, "execution",
       "Permission denied: agent 3 may not execute code or commands", exists(wf_marker), ""},
      {"workflow", {{"action", "run"}, {"workflow_id", wf_alarm}}, "local_comm",
       "Permission denied: agent 3 may not set alarms for other agents",
       [&] { return count_rows(agents_db, "SELECT COUNT(*) FROM alarms WHERE agent_path = '4'"); }, ""},
      {"workflow", {{"action", "run"}, {"workflow_id", wf_search}}, "network", kNet + "search the web", fetched,
       "Example Guide"},
  };

  // Refused: the defaults (and the main agent) hold every right, agent 3 lacks the one asked for.
  for (const auto& row : rows) {
    SCOPED_TRACE("refused: " + row.tool + " " + row.args.dump());
    set_rights(three, rights(true, row.right));
    const long before = row.measure ? row.measure() : 0;
    const std::string out = turn(three, row.tool, row.args);
    EXPECT_NE(out.find(row.refusal), std::string::npos) << out;
    if (row.measure) {
      EXPECT_EQ(row.measure(), before) << "the tool acted although refused";
    }
    if (!row.served_text.empty()) {
      EXPECT_EQ(out.find(row.served_text), std::string::npos) << out;
    }
  }

  // Served: the defaults are all off, agent 3 holds every right itself.
  ASSERT_EQ(call_api("PUT", "/api/permissions/defaults", rights(false)).status, 200);
  set_rights(three, rights(true));
  for (const auto& row : rows) {
    if (row.refusal_only) continue;
    SCOPED_TRACE("served: " + row.tool + " " + row.args.dump());
    const long before = row.measure ? row.measure() : 0;
    const std::string out = turn(three, row.tool, row.args);
    EXPECT_EQ(out.find("[Permission]"), std::string::npos) << out;
    EXPECT_EQ(out.find("Permission denied"), std::string::npos) << out;
    if (row.measure) {
      EXPECT_NE(row.measure(), before) << "the tool did not act: " << out;
    }
    if (!row.served_text.empty()) {
      EXPECT_NE(out.find(row.served_text), std::string::npos) << out;
    }
  }
  stop();
}

}  // namespace
}  // namespace corvane::app
