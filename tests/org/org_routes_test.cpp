/*
 * Sends HTTP requests to the organisation, department and agent knowledge and avatar routes and
 * compares the answers with the configuration, the agent registry, the index and the files on
 * disk. The fixture fills the registry with agents "1" and "3", builds the services over it, then
 * makes the server and installs both sets of routes, so a test can send requests at once. Some
 * tests change the live configuration or the files directly between requests, to show which state
 * a route reads afresh and which it keeps. Two tests also count the database statements run on the
 * server's loop thread and expect none.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "avatar_test_support.hpp"
#include "data/agent_folders.hpp"
#include "data/agent_storage.hpp"
#include "org/http/department_routes.hpp"
#include "org/http/organization_routes.hpp"
#include "org/organization_manager.hpp"
#include "org/department_manager.hpp"
#include "org/organization_services.hpp"
#include "platform/fs.hpp"
#include "platform/sqlite.hpp"
#include "support/outside_links.hpp"
#include "support/web/web_test_support.hpp"
#include "support/test_cipher.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// One part of a multipart body. An empty `filename` leaves that attribute out, which makes the
// part a plain field.
struct OrgTestPart {
  std::string name, filename, data;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Joins the parts into one body. Names and data go in unescaped, so no part may contain the
// delimiter `--B0UND`. The boundary is fixed here and has to match the one `upload` puts in its
// header.
std::string org_test_multipart(const std::vector<OrgTestPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--B0UND\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    for (const auto& [k, v] : p.headers) body += k + ": " + v + "\r\n";
    // The empty line after this header ends the part's headers, so the extra ones have to be
    // written before it.
    body += "Content-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--B0UND--\r\n";
}

// The services and the server reach the registry through callbacks that capture the fixture, so it
// has to outlive both. It is declared before `services` and is released with the fixture itself.
class OrgRoutes : public ServerTest {
 protected:
  // The server needs the department hooks in its options, so `SetUp` makes it once the services
  // exist.
  OrgRoutes() { auto_server = false; }
  void SetUp() override {
    ServerTest::SetUp();
    registry = std::make_unique<data::AgentStorage>(root() / "agents.db", test_cipher(root()));
    // Path and id are equal, while the name differs. The admin tests rely on this to tell an
    // agent's path from its name.
    for (auto [path, name] : {std::pair{"1", "Main"}, {"3", "Writer"}}) {
      data::AgentConfig a;
      a.path = path;
      a.id = path;
      a.name = name;
      registry->create(a);
    }
    org::OrgServiceDeps deps;
    deps.data_dir = [this] { return core->config_mgr().data_dir(); };
    deps.config_mgr = &core->config_mgr();
    deps.registry = [this] { return registry.get(); };
    deps.clock = &clock;
    services = std::make_unique<org::OrgServices>(std::move(deps));
    // The server's department lookups, as the program hands them in.
    web::ApiServerOptions options;
    options.hooks.agent_departments = [this](const std::string& path) {
      return registry->get_agent_departments(path);
    };
    options.hooks.get_dept = [this](const std::string& path) { return services->get_dept_manager().get_dept(path); };
    make_server(std::move(options));
    org::install_organization_routes(*server, *services);
    org::install_department_routes(*server, *services);
  }
  void TearDown() override {
    ServerTest::TearDown();
    services.reset();
  }
  // Without a body argument an empty JSON object is sent, for GET and DELETE as well.
  HttpReply call(std::string method, std::string target, const Json& body = Json::object()) {
    return http_call(port(), RawRequest(std::move(method), std::move(target),
                                        {{"Content-Type", "application/json"}}, body.dump()));
  }
  // Sends the body as it stands and without headers, so that malformed JSON can reach a route.
  HttpReply raw(std::string method, std::string target, std::string body) {
    return http_call(port(), RawRequest(std::move(method), std::move(target), {}, std::move(body)));
  }
  HttpReply upload(std::string target, const std::vector<OrgTestPart>& parts) {
    return http_call(port(), RawRequest("POST", std::move(target),
                                        {{"Content-Type", "multipart/form-data; boundary=B0UND"}},
                                        org_test_multipart(parts)));
  }
  fs::path data_dir() { return core->config_mgr().data_dir(); }

  std::unique_ptr<data::AgentStorage> registry;
  std::unique_ptr<org::OrgServices> services;
};

TEST_F(OrgRoutes, OrganisationSettingsAndAdmins) {
  // Loose values are accepted: the string "yes" turns the feature on, and a single string becomes
  // a list with one admin.
  EXPECT_EQ(call("PUT", "/api/organization", {{"enabled", "yes"}, {"knowledge_admins", "3"}}).status, 200);
  Json org = call("GET", "/api/organization").json();
  EXPECT_EQ(org["enabled"], true);
  EXPECT_EQ(org["knowledge_admins"], (Json{"3"}));
  EXPECT_EQ(org["info"], org::kOrgInfoTemplate);
  // An empty string empties the list, and the number 0 turns the feature off.
  call("PUT", "/api/organization", {{"knowledge_admins", ""}, {"enabled", 0}});
  EXPECT_EQ(core->config_mgr().config().organization.knowledge_admins.size(), 0u);
  EXPECT_FALSE(core->config_mgr().config().organization.enabled);

  // An agent named by its name is kept by its path; a name no agent holds is refused.
  auto added = call("PUT", "/api/organization/admins", {{"agent", " Writer "}});
  EXPECT_EQ(added.json(), (Json{{"ok", true}, {"knowledge_admins", {"3"}}}));
  // By name or by path, this is the agent already in the list, so it must still hold one entry.
  call("PUT", "/api/organization/admins", {{"agent", "Writer"}});
  call("PUT", "/api/organization/admins", {{"agent", "3"}});
  EXPECT_EQ(core->config_mgr().config().organization.knowledge_admins.size(), 1u);
  auto ghost = call("PUT", "/api/organization/admins", {{"agent", "Ghost"}});
  EXPECT_EQ(ghost.status, 400);
  // The raw body is searched, so the quotes around the name appear with their JSON escapes.
  EXPECT_NE(ghost.body.find("\\\"Ghost\\\" names no agent on record"), std::string::npos) << ghost.body;
  EXPECT_EQ(core->config_mgr().config().organization.knowledge_admins, std::vector<std::string>{"3"});
  EXPECT_EQ(call("PUT", "/api/organization/admins", {{"agent", ""}}).json(),
            (Json{{"ok", false}, {"error", "Missing agent Parameter"}}));
  EXPECT_EQ(call("PUT", "/api/organization/admins", {{"agent", "3"}, {"action", "swap"}}).status, 400);
  // Removal resolves names too: the list holds "3", and "Writer" takes it out.
  EXPECT_EQ(call("PUT", "/api/organization/admins", {{"agent", "Writer"}, {"action", "remove"}})
                .json()["knowledge_admins"],
            Json::array());
  EXPECT_EQ(raw("PUT", "/api/organization", "{bad").status, 400);
}

TEST_F(OrgRoutes, ProfileFieldsKeepOrReplace) {
  call("PUT", "/api/organization/info", {{"name", "Acme"}, {"website", "acme.test"}});
  Json info = call("GET", "/api/organization/info").json()["info"];
  EXPECT_EQ(info, (Json{{"name", "Acme"}, {"description", ""}, {"contact", ""}, {"website", "acme.test"}}));
  // Only the description is sent; the name saved before has to survive.
  call("PUT", "/api/organization/info", {{"description", "Rockets"}});
  info = call("GET", "/api/organization/info").json()["info"];
  EXPECT_EQ(info["name"], "Acme");
  EXPECT_EQ(info["description"], "Rockets");
  EXPECT_NE(call("GET", "/api/organization").json()["info"].get<std::string>().find("## Core Values"),
            std::string::npos);
  // A body that names nothing to save is refused and the profile stays.
  const std::string kept = call("GET", "/api/organization").json()["info"];
  for (const Json& empty : {Json::object(), Json{{"other", "x"}}}) {
    SCOPED_TRACE(empty.dump());
    EXPECT_EQ(call("PUT", "/api/organization/info", empty).status, 400);
    EXPECT_EQ(call("GET", "/api/organization").json()["info"], kept);
  }
  // An explicit empty content still clears it.
  EXPECT_EQ(call("PUT", "/api/organization/info", {{"content", ""}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(call("GET", "/api/organization").json()["info"], "");
}

// The person at the authenticated admin API may always change the
// organisation knowledge; `knowledge_admins` decides for agents acting
// through their tools (an identity the server's own context supplies, never
// the query).
TEST_F(OrgRoutes, TheAdminApiAlwaysManagesKnowledgeAndTheListDecidesForAgents) {
  auto& cfg = core->config_mgr().config();
  // One file of an accepted kind and one that is refused. Here the organisation's route still
  // answers 200 with `ok` true and reports the refusal in the second result.
  const Json body = {{"files", {{{"name", "a.md"}, {"content", "alpha"}}, {{"name", "b.exe"}, {"content", "x"}}}}};
  struct Case {
    const char* name;
    std::vector<std::string> admins;
  };
  const Case people[] = {{"no admins", {}}, {"other agents listed", {"Writer", "7"}}, {"main listed", {"Main"}}};
  for (const auto& c : people) {
    SCOPED_TRACE(c.name);
    cfg.organization.knowledge_admins = c.admins;
    // The `agent=3` in the query must have no effect: the index names "1" as the uploader in every
    // case.
    auto r = call("POST", "/api/organization/knowledge/upload?agent=3", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["ok"], true);
    EXPECT_EQ(r.json()["results"][1]["message"], "Unsupported file type: .exe");
    EXPECT_EQ(org::load_knowledge_index(services->get_org_manager().get_knowledge_dir())["a.md"]["uploaded_by"], "1");
    // Removes the file again, so the next case cannot pass on what this one left behind.
    EXPECT_EQ(call("DELETE", "/api/organization/knowledge?agent=3&path=a.md").json()["deleted_count"], 1);
  }

  // An agent identity supplied by the server's own context: the list decides.
  services->deps().acting_agent = [](const platform::ServerRequest&) { return std::string("3"); };
  cfg.organization.knowledge_admins = {"3"};
  EXPECT_EQ(call("POST", "/api/organization/knowledge/upload", body).status, 200);
  EXPECT_EQ(org::load_knowledge_index(services->get_org_manager().get_knowledge_dir())["a.md"]["uploaded_by"], "3");
  cfg.organization.knowledge_admins = {"7"};
  auto refused = call("POST", "/api/organization/knowledge/upload", body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "Insufficient permissions: only knowledge base admins can upload");
  auto refused_delete = call("DELETE", "/api/organization/knowledge?path=a.md");
  EXPECT_EQ(refused_delete.status, 403);
  EXPECT_EQ(refused_delete.json()["error"], "Insufficient permissions: only knowledge base admins can delete");
  // The file from the accepted upload above is still there, so the refused deletion really left it
  // alone.
  EXPECT_TRUE(std::filesystem::exists(services->get_org_manager().get_knowledge_dir() / "a.md"));

  cfg.organization.knowledge_admins = {"3"};
  // Blanks around the identity are trimmed before the comparison.
  EXPECT_TRUE(services->check_org_admin(" 3"));
  EXPECT_FALSE(services->check_org_admin("1"));
  // A name in the list admits nobody: any agent can take a name.
  cfg.organization.knowledge_admins = {"Writer"};
  EXPECT_FALSE(services->check_org_admin("3"));
  EXPECT_FALSE(services->check_org_admin("1"));
  cfg.organization.knowledge_admins.clear();
  EXPECT_FALSE(services->check_org_admin("3"));
  // The identity `main_agent` passes even with an empty list, while agent "3" does not.
  EXPECT_TRUE(services->check_org_admin("main_agent"));
}

TEST_F(OrgRoutes, OrganisationKnowledgeReadListAndSearch) {
  call("POST", "/api/organization/knowledge/upload",
       {{"filename", "guide/rockets.md"}, {"content", "Rocket engines burn kerosene."}});
  // The upload above was stored although the feature is off; just the listing stays empty until it
  // is turned on.
  EXPECT_EQ(call("GET", "/api/organization/knowledge").json(), Json::array());  // feature off
  core->config_mgr().config().organization.enabled = true;
  // Two entries for one upload: the folder `guide` and the file in it.
  EXPECT_EQ(call("GET", "/api/organization/knowledge").json().size(), 2u);

  EXPECT_EQ(call("GET", "/api/organization/knowledge/file?path=guide/rockets.md").json()["content"],
            "Rocket engines burn kerosene.");
  // With `download` the answer is the bare content instead of JSON, and the offered name is the
  // last part of the path.
  auto dl = call("GET", "/api/organization/knowledge/file?path=guide/rockets.md&download=1");
  EXPECT_EQ(dl.body, "Rocket engines burn kerosene.");
  EXPECT_EQ(dl.header("Content-Disposition"), "attachment; filename=\"rockets.md\"");
  EXPECT_EQ(call("GET", "/api/organization/knowledge/file?path=../x").json()["error"], "Illegal path");
  EXPECT_EQ(call("GET", "/api/organization/knowledge/file?path=nope.md").status, 404);
  EXPECT_EQ(call("GET", "/api/organization/knowledge/file").json()["error"], "Missing path Parameter");

  // Without a `scope` the search covers the organisation's knowledge. This first search also
  // builds the index that the next upload has to refresh.
  Json hits = call("POST", "/api/knowledge/search", {{"query", "rocket kerosene"}}).json();
  EXPECT_EQ(hits["scope"], "org");
  EXPECT_GE(hits["total_chunks"], 1);
  ASSERT_FALSE(hits["results"].empty());
  EXPECT_EQ(hits["results"][0]["file_path"], "guide/rockets.md");
  // Uploads rebuild the built index.
  call("POST", "/api/organization/knowledge/upload", {{"name", "moon.md"}, {"content", "The moon orbits."}});
  EXPECT_EQ(call("POST", "/api/knowledge/search", {{"query", "moon orbits"}}).json()["results"][0]["file_name"],
            "moon.md");
  EXPECT_EQ(call("POST", "/api/knowledge/search", {{"query", " "}}).json()["error"], "query cannot be empty");
  // A `top_k` that is not a number is refused rather than replaced by a default.
  EXPECT_EQ(call("POST", "/api/knowledge/search", {{"query", "x"}, {"top_k", "many"}}).status, 400);

  // The fixture has no agent "7", yet the search answers with no chunks and the agent's knowledge
  // folder exists afterwards.
  Json agent = call("POST", "/api/knowledge/search", {{"query", "x"}, {"scope", "agent:7"}}).json();
  EXPECT_EQ(agent["total_chunks"], 0);
  EXPECT_TRUE(fs::is_directory(data_dir() / "agents" / "7" / "knowledge"));
  // The id in the scope becomes part of a folder path, so one that climbs out of the agents'
  // folder has to be refused.
  EXPECT_EQ(call("POST", "/api/knowledge/search", {{"query", "x"}, {"scope", "agent:../../etc"}}).status, 400);
}

TEST_F(OrgRoutes, OrganisationIndexFollowsUploadsFileByFile) {
  core->config_mgr().config().organization.enabled = true;
  call("POST", "/api/organization/knowledge/upload", {{"filename", "a.md"}, {"content", "Rocket engines burn kerosene."}});
  // This search builds the index while `a.md` still speaks of rockets; the steps below depend on
  // it.
  ASSERT_EQ(call("POST", "/api/knowledge/search", {{"query", "rocket"}}).json()["results"][0]["file_path"], "a.md");
  const fs::path kb = services->get_org_manager().get_knowledge_dir();
  // Changed behind the index's back: an upload of another file reads only that file.
  { std::ofstream(kb / "a.md", std::ios::trunc) << "Sailing boats use the wind."; }
  call("POST", "/api/organization/knowledge/upload", {{"filename", "b.md"}, {"content", "The moon orbits."}});
  Json rocket = call("POST", "/api/knowledge/search", {{"query", "rocket"}, {"top_k", 1}}).json();
  // The old text is still found, which shows that uploading `b.md` did not read `a.md` again. The
  // score must be above zero, because the file's name alone would not prove that the words
  // matched.
  EXPECT_EQ(rocket["results"][0]["file_path"], "a.md");
  EXPECT_GT(rocket["results"][0]["score"].get<double>(), 0.0);
  EXPECT_EQ(call("POST", "/api/knowledge/search", {{"query", "moon"}}).json()["results"][0]["file_path"], "b.md");
  // A deletion reads the folder again.
  EXPECT_EQ(call("DELETE", "/api/organization/knowledge?path=b.md").status, 200);
  // After the deletion the text now on disk is found, so the index was built from the folder and
  // not from what it held before.
  Json sailing = call("POST", "/api/knowledge/search", {{"query", "sailing wind"}, {"top_k", 1}}).json();
  EXPECT_EQ(sailing["results"][0]["file_path"], "a.md");
  EXPECT_GT(sailing["results"][0]["score"].get<double>(), 0.0);
}

TEST_F(OrgRoutes, AgentKnowledgeFiles) {
  // The second part's `X-File-Path` decides where it is stored, so it lands in `docs/inner` and
  // not at the top under its filename `x.md`.
  auto up = upload("/api/agents/3/knowledge/upload",
                   {{"files", "notes.md", "hello"},
                    {"files", "x.md", "deep", {{"X-File-Path", "docs/inner/x.md"}}},
                    {"files", "skip.exe", "bin"}});
  ASSERT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(up.json()["results"].size(), 3u);
  // A file of another kind is named in the answer, never dropped without a word.
  EXPECT_EQ(up.json()["results"][0]["ok"], false);
  // Refused files come first in the results, although this one was sent last.
  EXPECT_EQ(up.json()["results"][0]["path"], "skip.exe");
  Json list = call("GET", "/api/agents/3/knowledge").json();
  // This listing shows the top level only, unlike the organisation's, which also lists the files
  // inside folders.
  ASSERT_EQ(list.size(), 2u);
  // `file_count` takes in what lies directly in the folder. `docs` holds just the folder `inner`,
  // so the count is 0 although `x.md` lies deeper.
  EXPECT_EQ(list[0], (Json{{"name", "docs"}, {"path", "docs"}, {"type", "dir"}, {"size", 0}, {"file_count", 0}}));
  EXPECT_EQ(list[1]["name"], "notes.md");

  Json text = call("GET", "/api/agents/3/knowledge/file?path=notes.md").json();
  EXPECT_EQ(text["type"], "text");
  EXPECT_EQ(text["content"], "hello");
  // A million bytes is too much for the JSON answer the small file got, so this one comes back as
  // a download.
  platform::fs::atomic_write(data_dir() / "agents" / "3" / "knowledge" / "big.md", std::string(1'000'000, 'a'));
  auto big = call("GET", "/api/agents/3/knowledge/file?path=big.md");
  EXPECT_EQ(big.header("Content-Disposition"), "attachment; filename=\"big.md\"");

  EXPECT_EQ(call("DELETE", "/api/agents/3/knowledge?path=.").json()["error"], "Illegal path");
  EXPECT_EQ(call("DELETE", "/api/agents/3/knowledge?path=gone.md").status, 404);
  // The folder goes with everything in it, here `inner/x.md`.
  EXPECT_EQ(call("DELETE", "/api/agents/3/knowledge?path=docs").json(), (Json{{"ok", true}, {"message", "Deleted"}}));
  EXPECT_FALSE(fs::exists(data_dir() / "agents" / "3" / "knowledge" / "docs"));
  EXPECT_EQ(call("POST", "/api/agents/3/knowledge/upload", Json::object()).json()["error"], "No upload file");
}

// Documents the knowledge base does not take are refused naming them and the
// kinds it takes, for the agent's and the organisation's knowledge alike.
TEST_F(OrgRoutes, AKnowledgeUploadOfDocumentsSaysWhichKindsAreTaken) {
  for (const char* target : {"/api/agents/3/knowledge/upload", "/api/organization/knowledge/upload"}) {
    SCOPED_TRACE(target);
    auto up = upload(target, {{"files", "report.docx", "PK\x03\x04"}, {"files", "scan.pdf", "%PDF-1.4"}});
    EXPECT_EQ(up.status, 400) << up.body;
    const std::string error = up.json()["error"];
    EXPECT_NE(error.find("Not taken: report.docx, scan.pdf."), std::string::npos) << error;
    EXPECT_NE(error.find("text files only (.md, .txt,"), std::string::npos) << error;
    // The request did carry files, so the answer must not be the one for an upload without any.
    EXPECT_EQ(error.find("No upload file"), std::string::npos) << error;
  }
  EXPECT_FALSE(fs::exists(data_dir() / "agents" / "3" / "knowledge" / "report.docx"));
}

// No stored file's name holds a control character: a knowledge upload of
// one such file answers 400 and writes nothing, by a JSON body and by a
// multipart file's relative path alike; in an upload of several, such a file
// is refused in its own result, and when every file is refused the answer's
// `ok` is false. A name with a blank is stored as it is. For the agent's,
// the organisation's and a department's knowledge alike.
TEST_F(OrgRoutes, AKnowledgeFileNameHoldsNoControlCharacter) {
  // With the feature off the organisation's listing would be empty, and the last check of the loop
  // would fail.
  core->config_mgr().config().organization.enabled = true;
  ASSERT_EQ(call("POST", "/api/departments", {{"name", "tech"}}).status, 200);
  // The length is given because a plain C string would end at the zero byte; the six bytes are
  // "a", the zero byte and "b.md".
  const std::string nul_name("a\0b.md", 6);
  for (const std::string base : {"/api/agents/3/knowledge", "/api/organization/knowledge", "/api/departments/tech/knowledge"}) {
    SCOPED_TRACE(base);
    // Joins the listed paths in their order, so a single comparison covers which files exist and
    // that nothing else was stored.
    auto listed = [&] {
      std::string names;
      for (const auto& f : call("GET", base).json()) names += "[" + f.value("path", "") + "]";
      return names;
    };
    // One file.
    auto one = call("POST", base + "/upload", {{"filename", nul_name}, {"content", "x"}});
    EXPECT_EQ(one.status, 400) << one.body;
    EXPECT_EQ(one.json()["ok"], false) << one.body;
    EXPECT_NE(one.json().value("error", "").find("control character U+0000"), std::string::npos) << one.body;
    // The path is percent-encoded in the header. The filename `a.md` would be accepted, so the
    // refusal has to come from the decoded path.
    auto part = upload(base + "/upload", {{"files", "a.md", "x", {{"X-File-Path", "a%00b.md"}}}});
    EXPECT_EQ(part.status, 400) << part.body;
    EXPECT_EQ(part.json()["ok"], false) << part.body;
    // Several: the refused one in its own result.
    auto several = call("POST", base + "/upload",
                        {{"files", {{{"name", "line\nbreak.md"}, {"content", "x"}}, {{"name", "fine.md"}, {"content", "y"}}}}});
    // One accepted file is enough for a 200; the refused one shows only in its own result.
    EXPECT_EQ(several.status, 200) << several.body;
    ASSERT_EQ(several.json()["results"].size(), 2u) << several.body;
    EXPECT_EQ(several.json()["results"][0]["ok"], false) << several.body;
    EXPECT_NE(several.json()["results"][0].value("message", "").find("U+000A"), std::string::npos) << several.body;
    EXPECT_EQ(several.json()["results"][1]["ok"], true) << several.body;
    // Several, every one refused.
    auto none = call("POST", base + "/upload",
                     {{"files", {{{"name", "bell\a.md"}, {"content", "x"}}, {{"name", "del\x7f.md"}, {"content", "y"}}}}});
    EXPECT_EQ(none.status, 400) << none.body;
    EXPECT_EQ(none.json()["ok"], false) << none.body;
    EXPECT_EQ(none.json()["results"].size(), 2u) << none.body;
    // A blank is fine.
    auto blank = call("POST", base + "/upload", {{"filename", "a b.md"}, {"content", "spaced"}});
    EXPECT_EQ(blank.status, 200) << blank.body;
    // Just the two accepted files are there, so none of the refused uploads left anything behind.
    EXPECT_EQ(listed(), "[a b.md][fine.md]");
  }
}

TEST_F(OrgRoutes, AgentKnowledgeListsLinksWithoutFollowingThem) {
  const fs::path kdir = services->get_agent_knowledge_dir("3");
  OutsideLinks::lay(kdir, root() / "outside");
  Json list = call("GET", "/api/agents/3/knowledge").json();
  EXPECT_FALSE(OutsideLinks::leaks(list.dump())) << list.dump(2);
  // Only the top level is listed here, so the links inside `sub` show up just in its `file_count`.
  // The entries are expected in name order, with the folder last and not first.
  ASSERT_EQ(list.size(), 4u) << list.dump(2);
  EXPECT_EQ(list[0], (Json{{"name", "inside.md"}, {"path", "inside.md"}, {"type", "file"}, {"size", 8}}));
  EXPECT_EQ(list[1], (Json{{"name", "out_dir"}, {"path", "out_dir"}, {"type", "link"}, {"size", 0}}));
  EXPECT_EQ(list[2], (Json{{"name", "out_file.md"}, {"path", "out_file.md"}, {"type", "link"}, {"size", 0}}));
  EXPECT_EQ(list[3]["type"], "dir");
  EXPECT_EQ(list[3]["file_count"], 2);
}

TEST_F(OrgRoutes, AvatarUploadAndDownload) {
  const std::string png = avatar_test_png(300, 200, true);
  // The agent's record is read and written, and the picture made, on the worker pool.
  const std::uint64_t before = platform::sqlite::loop_thread_statements();
  auto r = upload("/api/agents/3/avatar", {{"file", "a.png", png}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Without a `size` the picture is made 128 pixels wide.
  EXPECT_EQ(r.json(), (Json{{"ok", true}, {"url", "/api/agents/3/avatar.png"}, {"size", 128}}));
  auto got = http_get(port(), "/api/agents/3/avatar.png");
  EXPECT_EQ(got.header("Cache-Control"), "no-cache");
  auto pixels = decode_avatar_test_png(got.body);
  EXPECT_EQ(pixels.width, 128);
  // Three bands mean that the stored picture has no alpha channel; its corner is expected to be
  // white.
  EXPECT_EQ(pixels.bands, 3);
  EXPECT_EQ(pixels.pixel(0, 0), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(registry->get("3")->avatar_image, "/api/agents/3/avatar.png");

  // A size of 1024 is brought down to 512, and a crop value that is not a number does not fail the
  // upload.
  EXPECT_EQ(upload("/api/agents/3/avatar?size=1024&crop_x=abc&crop_w=10&crop_h=10", {{"file", "a.png", png}})
                .json()["size"],
            512);
  EXPECT_EQ(decode_avatar_test_png(http_get(port(), "/api/agents/3/avatar.png").body).width, 512);

  // No agent "9" is registered, so a valid picture is refused as well.
  EXPECT_EQ(upload("/api/agents/9/avatar", {{"file", "a.png", png}}).status, 404);
  EXPECT_EQ(upload("/api/agents/3/avatar", {{"picture", "a.png", png}}).json()["error"], "Missing file Field");
  auto svg = upload("/api/agents/3/avatar", {{"file", "a.svg", "<svg/>"}});
  EXPECT_EQ(svg.status, 400);
  // Agent "1" exists but has no picture, which is a different error from an unknown agent.
  EXPECT_EQ(http_get(port(), "/api/agents/1/avatar.png").json()["error"], "Avatar does not exist");
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
}

TEST_F(OrgRoutes, DepartmentEndpoints) {
  // The routes that change members, heads and departments write the registry on the worker pool.
  const std::uint64_t before = platform::sqlite::loop_thread_statements();
  EXPECT_EQ(call("POST", "/api/departments", {{"name", "   "}}).json()["error"], "name is required");
  // This name is not blank, so it passes the first check and fails on its characters.
  EXPECT_EQ(call("POST", "/api/departments", {{"name", "!!!"}}).json()["message"],
            "Department name contains invalid characters");
  EXPECT_EQ(raw("POST", "/api/departments", "{bad").json(), (Json{{"error", "invalid JSON"}}));
  ASSERT_EQ(call("POST", "/api/departments", {{"name", "tech"}}).status, 200);
  ASSERT_EQ(call("POST", "/api/departments", {{"name", "技术部"}}).status, 200);
  // The path holds the name's UTF-8 bytes, three percent-encoded bytes for each of the three
  // characters.
  EXPECT_EQ(call("GET", "/api/departments/%E6%8A%80%E6%9C%AF%E9%83%A8").json()["name"], "技术部");
  // Named `info` on purpose: its path `tech/info` is the same as the address of the introduction
  // of `tech`.
  ASSERT_EQ(call("POST", "/api/departments", {{"name", "info"}, {"parent", "tech"}}).status, 200);

  // Sub-resource routes win over the bare department path.
  EXPECT_EQ(call("GET", "/api/departments/tech/info").json()["content"].get<std::string>().substr(0, 6), "# tech");
  // An empty body is accepted for a department that exists; the same request for `ghost` fails.
  EXPECT_EQ(call("PUT", "/api/departments/tech/info", Json::object()).json(), (Json{{"ok", true}, {"message", "Saved"}}));
  EXPECT_EQ(call("PUT", "/api/departments/ghost/info", Json::object()).status, 400);
  EXPECT_EQ(call("PUT", "/api/departments/ghost/info", Json::object()).json()["ok"], false);
  EXPECT_EQ(call("PUT", "/api/departments/ghost/info", {{"content", "x"}}).status, 400);
  call("PUT", "/api/departments/tech/info", {{"content", "# Tech"}, {"head_name", "3"}});
  EXPECT_EQ(call("GET", "/api/departments/tech").json()["head"], "3");
  // GET and PUT on this path mean the introduction, but DELETE reaches the department, so the
  // child is removed and the parent stays.
  EXPECT_EQ(call("DELETE", "/api/departments/tech/info").json()["ok"], true);  // the sub-department
  EXPECT_EQ(call("GET", "/api/departments/tech").json()["children"], Json::array());

  EXPECT_EQ(call("PUT", "/api/departments/tech/agents", {{"agents", "5"}}).json()["error"], "agents must be a list");
  Json added = call("PUT", "/api/departments/tech/agents", {{"agents", {"1", "3"}}}).json();
  EXPECT_EQ(added["message"], "Added 2 members");
  // A head body without `head` (a misspelt key) is refused and keeps the head;
  // an explicit empty head clears it.
  ASSERT_EQ(call("PUT", "/api/departments/tech/head", {{"head", "1"}}).status, 200);
  auto misspelt = call("PUT", "/api/departments/tech/head", {{"head_agent", "3"}});
  EXPECT_EQ(misspelt.status, 400) << misspelt.body;
  EXPECT_NE(misspelt.body.find("head is required"), std::string::npos) << misspelt.body;
  // The head is still the one set just before, so the refused request did not clear it.
  EXPECT_EQ(call("GET", "/api/departments/tech").json()["head"], "1");
  EXPECT_EQ(call("PUT", "/api/departments/tech/head", {{"head", ""}}).json()["message"], "Head remove");
  EXPECT_EQ(call("GET", "/api/departments/tech").json()["head"], "");
  // Goes through the server's own lookup, which uses the hooks set up by the fixture, and so sees
  // the member added by the route.
  EXPECT_EQ(server->get_agent_dept_names("3"), (std::vector<std::string>{"tech"}));
  // Only the display name changes. The requests below still use `tech`, the path the department
  // was created with.
  EXPECT_EQ(call("PUT", "/api/departments/tech", {{"name", "Tech Team"}, {"emoji", ""}}).json()["meta"]["name"],
            "Tech Team");
  EXPECT_EQ(call("GET", "/api/departments/ghost").json()["error"], "Department does not exist: ghost");
  EXPECT_EQ(call("GET", "/api/departments/ghost/info").json()["error"],
            "Department does not exist or has no introduction: ghost");

  Json up = call("POST", "/api/departments/tech/knowledge/upload",
                 {{"files", {{{"name", "a.md"}, {"content", "x"}}, {{"name", "b.exe"}, {"content", "y"}}}}})
                .json();
  // One refused file makes `ok` false here, although `a.md` was stored. The organisation's route
  // answers the same mix with true.
  EXPECT_EQ(up["ok"], false);
  EXPECT_EQ(up["results"].size(), 2u);
  EXPECT_EQ(call("GET", "/api/departments/tech/knowledge").json().size(), 1u);
  EXPECT_EQ(call("GET", "/api/departments/tech/knowledge/file?path=a.md").json()["content"], "x");
  // The encoded slash is decoded before the path is checked, so it cannot hide the step upwards.
  EXPECT_EQ(call("GET", "/api/departments/tech/knowledge/file?path=..%2Fa").json()["error"], "Illegal path");
  auto missing = call("DELETE", "/api/departments/tech/knowledge?path=zz.md");
  // A missing file is reported in the message with status 200, whereas the agent route answers
  // 404.
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.json()["message"], "File does not exist: zz.md");

  // `tech` and `技术部` are left, since `info` was deleted above.
  EXPECT_EQ(call("GET", "/api/departments").json().size(), 2u);
  Json deleted = call("DELETE", "/api/departments/tech").json();
  EXPECT_EQ(deleted["ok"], true);
  // Deleting the department also has to take it out of its members' records in the registry.
  EXPECT_TRUE(registry->get_agent_departments("3").empty());
  EXPECT_EQ(platform::sqlite::loop_thread_statements() - before, 0u);
}

}  // namespace
}  // namespace corvane::test
