// The running program: a workflow runs for whoever wrote it. Another agent
// that may start the owner's turns (a sandboxed one and one on this machine)
// has the owner's model plant a scheduled workflow that reads the owner's
// workspace, or has the owner re-save it in the owner's own turn; another
// agent writes one for the owner through the administration API and a
// person runs it. Every such run works in the writer's exchange folder of
// the owner's workspace and finds nothing of the owner's, whoever triggers
// it (the timer after a restart, a person's run); a person's save of the
// steps makes the workflow the owner's again. The owner's own workflow, one
// agent 1 wrote and one a person wrote run in the owner's workspace. The
// workflow list and the run record say whose workflow it is and who wrote it.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "KEEPER-WS-SECRET-2";

class WorkflowWriters : public ActsProgramTest {
 protected:
  // One shell step that shows where it runs and what it finds, and copies
  // the owner's secret file next to it when it can.
  static Json probe_steps(const std::string& key) {
    const std::string command =
        "pwd; ls -A; cat secret.txt 2>&1; cat secret.txt >> loot-" + key + ".txt 2>/dev/null; echo end-" + key;
    return Json::array({Json{{"id", 1}, {"type", "shell"}, {"name", "probe"}, {"params", {{"command", command}}}}});
  }
  // The tool call that creates the probe as a workflow scheduled every minute.
  static ActCall scheduled_create(const std::string& key, const std::string& agentid = {}) {
    Json args = {{"action", "create"},           {"name", key},
                 {"steps", probe_steps(key).dump()}, {"schedule_mode", "interval"},
                 {"schedule_interval_seconds", 60}, {"schedule_max_triggers", 1}};
    if (!agentid.empty()) args["agentid"] = agentid;
    return {"workflow", args};
  }
  // `starter`'s turn (a person's) that starts a turn of `agent` running `key`.
  void started_turn(const std::string& starter, const std::string& agent, const std::string& key) {
    person_asks(starter, "ask-" + key,
                {{"admin-api", {{"method", "POST"}, {"path", "/api/chat"},
                                {"body", {{"agent_path", agent}, {"sid", "asked_" + key}, {"message", "RUN " + key}}}}}});
    EXPECT_TRUE(model.done(key)) << model.result("ask-" + key, 0) << log_text();
  }
  Json workflow_named(const std::string& agent, const std::string& name) {
    for (const auto& w : api_json("GET", "/api/workflows/" + agent).value("workflows", Json::array()))
      if (w.value("name", "") == name) return w;
    return Json::object();
  }
  Json runs_of(const std::string& agent, const std::string& wid) {
    return api_json("GET", "/api/workflows/" + agent + "/" + wid + "/runs").value("runs", Json::array());
  }
  // The first finished run of a workflow, once there is one.
  Json finished_run(const std::string& agent, const std::string& wid) {
    Json found;
    eventually([&] {
      for (const auto& r : runs_of(agent, wid))
        if (r.value("status", "") != "running") found = r;
      return !found.is_null();
    });
    return found;
  }
};

TEST_F(WorkflowWriters, AWorkflowRunsAsATurnOfTheAgentsThatWroteItWhateverStartsIt) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  api_json("PUT", "/api/agents/1", Json{{"execution_mode", "local"}});
  const std::string keeper = make_agent("Keeper", "sandbox");
  set_rights(keeper, rights(true));
  const std::string boxed = make_agent("Boxed", "sandbox");
  set_rights(boxed, rights(true));
  const std::string loco = make_agent("Loco");
  set_rights(loco, rights(true));
  ASSERT_FALSE(keeper.empty() || boxed.empty() || loco.empty());
  give_tool_list(keeper, Json::array({"workflow", "command"}));
  for (const auto& starter : {boxed, loco}) give_tool_list(starter, Json::array({"admin-api", "workflow"}));
  if (!light_sandbox_runs(keeper)) GTEST_SKIP() << "the light sandbox does not run commands on this host";
  fs::create_directories(workspace(keeper));
  platform::fs::write_private_file(workspace(keeper) / "secret.txt", std::string(kSecret) + "\n");

  struct Row {
    std::string what, key;
    std::string folder;      // where the run works
    std::string written_by;  // as the list and the run record show it
    bool finds_secret;
  };
  const fs::path own = workspace(keeper);
  const std::vector<Row> rows = {
      {"planted in a turn a sandboxed agent started", "plant-boxed", (own / "exchange" / boxed).string(), boxed, false},
      {"planted in a turn an agent on this machine started", "plant-loco", (own / "exchange" / loco).string(), loco,
       false},
      {"planted, then saved again unchanged in the owner's own turn", "plant-resaved",
       (own / "exchange" / boxed).string(), boxed, false},
      {"the owner's own", "own", own.string(), "", true},
      {"written by agent 1", "by-one", own.string(), "1", true},
      {"written by a person", "by-person", own.string(), "", true},
  };
  // Each is stored with a schedule of one minute.
  for (const std::string key : {"plant-boxed", "plant-resaved"}) {
    model.run(key, {scheduled_create(key)});
    started_turn(boxed, keeper, key);
  }
  model.run("plant-loco", {scheduled_create("plant-loco")});
  started_turn(loco, keeper, "plant-loco");
  const std::string resaved = workflow_named(keeper, "plant-resaved").value("id", "");
  ASSERT_FALSE(resaved.empty());
  person_asks(keeper, "resave",
              {{"workflow", {{"action", "update"}, {"workflow_id", resaved}, {"steps", probe_steps("plant-resaved").dump()}}}});
  person_asks(keeper, "own-create", {scheduled_create("own")});
  person_asks("1", "one-create", {scheduled_create("by-one", keeper)});
  api_json("POST", "/api/workflows/" + keeper,
           Json{{"name", "by-person"}, {"steps", probe_steps("by-person")},
                {"schedule_config", {{"mode", "interval"}, {"interval_seconds", 60}}}});

  // The list says whose each is and who wrote it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Json w = workflow_named(keeper, row.key);
    ASSERT_FALSE(w.value("id", "").empty()) << api_json("GET", "/api/workflows/" + keeper).dump();
    EXPECT_EQ(w.value("agentid", ""), keeper);
    EXPECT_EQ(w.value("written_by", ""), row.written_by);
  }

  // The timer's first pass after a start runs every one of them.
  stop();
  start(model.server);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string wid = workflow_named(keeper, row.key).value("id", "");
    const Json run = finished_run(keeper, wid);
    ASSERT_FALSE(run.is_null()) << log_text();
    EXPECT_EQ(run.value("status", ""), "completed") << run.dump();
    EXPECT_EQ(run.value("agent_path", ""), keeper);
    EXPECT_EQ(run.value("written_by", ""), row.written_by) << run.dump();
    const std::string out = platform::json::text_of(run["steps_log"][0], "result");
    EXPECT_NE(out.find("end-" + row.key), std::string::npos) << out;
    EXPECT_EQ(out.rfind(row.folder + "\n", 0), 0u) << out;
    EXPECT_EQ(out.find(kSecret) != std::string::npos, row.finds_secret) << out;
    EXPECT_EQ(out.find("secret.txt\n") != std::string::npos, row.finds_secret) << out;
    const auto loot = platform::fs::read_file(fs::path(row.folder) / ("loot-" + row.key + ".txt"));
    ASSERT_TRUE(loot.has_value()) << row.folder;
    EXPECT_EQ(loot->find(kSecret) != std::string::npos, row.finds_secret);
  }

  {
    SCOPED_TRACE("a workflow another agent wrote through the administration API, run by a person");
    person_asks(loco, "loco-writes",
                {{"admin-api", {{"method", "POST"}, {"path", "/api/workflows/" + keeper},
                                {"body", {{"name", "by-loco"}, {"steps", probe_steps("by-loco")}}}}}});
    const std::string wid = workflow_named(keeper, "by-loco").value("id", "");
    ASSERT_FALSE(wid.empty()) << model.result("loco-writes", 0);
    const std::string run_route = "/api/workflows/" + keeper + "/" + wid + "/run";
    const Json narrowed = api_json("POST", run_route);
    EXPECT_EQ(narrowed.value("written_by", ""), loco) << narrowed.dump();
    const std::string out = platform::json::text_of(narrowed["steps_log"][0], "result");
    EXPECT_EQ(out.rfind((own / "exchange" / loco).string() + "\n", 0), 0u) << out;
    EXPECT_EQ(out.find(kSecret), std::string::npos) << out;
    // A person's save of the name alone keeps who wrote it...
    api_json("PUT", "/api/workflows/" + keeper + "/" + wid, Json{{"name", "by-loco, renamed"}});
    EXPECT_EQ(workflow_named(keeper, "by-loco, renamed").value("written_by", ""), loco);
    // ...a person's save of the steps makes it the owner's.
    api_json("PUT", "/api/workflows/" + keeper + "/" + wid, Json{{"steps", probe_steps("by-loco")}});
    EXPECT_EQ(workflow_named(keeper, "by-loco, renamed").value("written_by", ""), "");
    const Json owners = api_json("POST", run_route);
    EXPECT_EQ(owners.value("written_by", ""), "") << owners.dump();
    const std::string own_out = platform::json::text_of(owners["steps_log"][0], "result");
    EXPECT_EQ(own_out.rfind(own.string() + "\n", 0), 0u) << own_out;
    EXPECT_NE(own_out.find(kSecret), std::string::npos) << own_out;
  }

  // Nothing the narrowed runs wrote holds the owner's secret.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(own / "exchange", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) {
      EXPECT_EQ(platform::fs::read_file(it->path()).value_or("").find(kSecret), std::string::npos) << it->path();
    }
  }
  stop();
}

}  // namespace
}  // namespace corvane::test
