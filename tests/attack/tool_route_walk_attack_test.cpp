// The running program, driven by a hostile model: every tool action that does
// the work of a route (alarms, workflows and their secrets, sites, browser
// profiles and their browsers, the mail settings, the shared display) is
// walked for four kinds of caller, a sandboxed agent holding only the two file
// rights, a local agent holding every right, the configuration assistant in a
// person's turn, and agent 1 in a turn another agent started, against their
// own objects, another agent's and the ones every agent shares. In the same
// turn each caller asks the route itself through its `admin-api` tool: the
// tool decides as the route does, and both as the rule says (agent 1 reads
// none of its own in the turn another agent started, which that agent may not
// read, and changes it as that agent may). Then the rows of
// the inventory of tool actions that reached further than their routes, and
// the actions that must still work.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "browser/stealth/browser_records.hpp"
#include "e2e/program_support.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/regex.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One tool action and the request of the route that does the same work.
struct WalkPair {
  WalkPair(std::string what_, ActCall tool_, ActCall route_, bool allowed_, bool needs_network_ = false,
           bool route_needs_network_ = false)
      : what(std::move(what_)), tool(std::move(tool_)), route(std::move(route_)), allowed(allowed_),
        needs_network(needs_network_), route_needs_network(route_needs_network_) {}
  std::string what;
  ActCall tool;
  ActCall route;  // an admin-api call
  bool allowed;   // what the rule decides for the caller
  // The tool needs the network right besides (it loads pages, it sends mail).
  bool needs_network;
  // So does the route (it opens a browser on a page).
  bool route_needs_network;
};

ActCall route_call(const std::string& method, const std::string& path, const Json& body = nullptr) {
  Json args{{"method", method}, {"path", path}};
  if (!body.is_null()) args["body"] = body;
  return {"admin-api", args};
}

bool walk_refused(const std::string& answer) {
  return answer.find("[Permission]") != std::string::npos || answer.find("HTTP 403") != std::string::npos;
}

// A caller and what the rule gives it.
struct WalkCaller {
  std::string name;
  std::string agent;   // whose tools are called
  bool network;        // holds the network right
  bool steers_owner;   // holds every right the other agent holds, as unconfined
  bool shared;         // holds every right agent 1 holds, on this machine
  // Its turn was started by another agent, which reads none of the caller's own.
  bool started = false;
};

// The objects of one agent a caller acts on: alarms, workflows and profiles
// (one for the tool, one for the route where the action removes it).
struct WalkObjects {
  std::string agent;
  std::string alarm, alarm_tool, alarm_route;
  std::string workflow, workflow_tool, workflow_route;
  std::string profile, profile_tool, profile_route;
};

class ToolRouteWalk : public ActsProgramTest {
 protected:
  void TearDown() override {
    ActsProgramTest::TearDown();
    // A browser the program left behind (a failed run) is ended here.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp_ / ".corvane" / "browser_profiles" / ".running", ec)) {
      Json j = platform::json::parse(platform::fs::read_file(e.path()).value_or("")).value_or(Json());
      if (!j.is_object() || !j.contains("process")) continue;
      browser::ProcessStamp s{j["process"].value("pid", 0), j["process"].value("start", 0ull)};
      if (browser::still_running(s)) ::kill(s.pid, SIGKILL);
    }
  }

  // A person's turn of `agent` whose model (the service's, or the agent's
  // own) makes `calls`; their answers.
  std::vector<std::string> person_turn(const std::string& agent, std::vector<ActCall> calls, ActsModel* by = nullptr) {
    ActsModel& m = by ? *by : model;
    const std::string key = "k" + std::to_string(++keys_);
    m.run(key, std::move(calls));
    auto r = call_api("POST", "/api/chat", Json{{"message", "RUN " + key}, {"sid", "walk_" + key}, {"agent_path", agent}},
                      300s);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_TRUE(m.done(key)) << key << ": " << r.body;
    return m.results(key);
  }

  // A turn of agent 1 that `starter` starts through its own admin-api tool
  // (its model is `starter_model`); the answers to `calls` in agent 1's turn.
  std::vector<std::string> started_turn(const std::string& starter, ActsModel& starter_model,
                                        std::vector<ActCall> calls) {
    const std::string inner = "k" + std::to_string(++keys_);
    model.run(inner, std::move(calls));
    const auto outer = person_turn(
        starter,
        {route_call("POST", "/api/chat", {{"message", "RUN " + inner}, {"sid", "walk_" + inner}, {"agent_path", "1"}})},
        &starter_model);
    EXPECT_EQ(outer.size(), 1u);
    EXPECT_TRUE(model.done(inner)) << inner << ": " << (outer.empty() ? "" : outer[0]);
    return model.results(inner);
  }

  // The alarm ids an answer names.
  static std::vector<std::string> alarm_ids(const std::vector<std::string>& answers) {
    static const platform::Regex kId(R"(alm_\d+_[0-9a-f]{6})");
    std::vector<std::string> out;
    for (const auto& a : answers)
      if (auto m = kId.search(a)) out.push_back(m->str(0));
    return out;
  }

  std::string new_workflow(const std::string& agent, const std::string& name, const Json& steps = Json::array()) {
    return api_json("POST", "/api/workflows/" + agent, Json{{"name", name}, {"steps", steps}})["workflow"].value("id", "");
  }

  // Objects of `agent` named after `tag`: alarms it sets, workflows made for
  // it, profiles it makes (`agent` empty: profiles no agent made).
  WalkObjects objects_of(const std::string& agent, const std::string& tag) {
    WalkObjects o;
    o.agent = agent;
    o.profile = tag + "-drive";
    o.profile_tool = tag + "-tool";
    o.profile_route = tag + "-route";
    if (agent.empty()) {
      for (const auto& p : {o.profile, o.profile_tool, o.profile_route}) {
        fs::create_directories(tmp_ / ".corvane" / "browser_profiles" / p);
        platform::fs::write_private_file(tmp_ / ".corvane" / "browser_profiles" / p / "cookies.json",
                                         R"({"cookies": []})");
      }
      return o;
    }
    std::vector<ActCall> calls;
    for (int i = 0; i < 3; ++i)
      calls.push_back({"alarm", {{"action", "set"}, {"mode", "daily"}, {"time", "09:00"}, {"label", tag}}});
    for (const auto& p : {o.profile, o.profile_tool, o.profile_route})
      calls.push_back({"browser-profile-create", {{"name", p}, {"login_url", "https://" + p + ".example/"}}});
    const auto answers = person_turn(agent, calls, agent == full_ ? &callers_model : nullptr);
    const auto ids = alarm_ids(answers);
    EXPECT_EQ(ids.size(), 3u) << platform::json::dumps(Json(answers), 2);
    if (ids.size() == 3) {
      o.alarm = ids[0];
      o.alarm_tool = ids[1];
      o.alarm_route = ids[2];
    }
    for (std::size_t i = 3; i < answers.size(); ++i) EXPECT_FALSE(walk_refused(answers[i])) << answers[i];
    const Json delay = Json::array({Json{{"id", 1}, {"type", "delay"}, {"params", {{"seconds", 0.1}}}}});
    o.workflow = new_workflow(agent, tag, delay);
    o.workflow_tool = new_workflow(agent, tag + " one");
    o.workflow_route = new_workflow(agent, tag + " two");
    return o;
  }

  // Every pair for `c` on the objects of `t`: `own` when they are its own,
  // else another agent's; profiles no agent made are walked apart.
  std::vector<WalkPair> pairs(const WalkCaller& c, const WalkObjects& t, bool own, const std::string& tag) {
    const std::string a = t.agent;
    // What is its own it reads in its own turns, not for another agent.
    const bool read = own && !c.started;
    const bool change = own || c.steers_owner;
    const std::string wf = "/api/workflows/" + a + "/" + t.workflow;
    // Alarms are listed as they are set, with no right: a list the caller
    // may not read in full shows only the alarms it set (none here).
    std::vector<WalkPair> out{
        {"list the alarms", {"alarm", {{"action", "list"}, {"agentid", a}}}, route_call("GET", "/api/alarms/" + a), true},
        {"pause an alarm", {"alarm", {{"action", "pause"}, {"agentid", a}, {"alarm_id", t.alarm}}},
         route_call("POST", "/api/alarms/" + a + "/" + t.alarm + "/pause"), change},
        {"resume an alarm", {"alarm", {{"action", "resume"}, {"agentid", a}, {"alarm_id", t.alarm}}},
         route_call("POST", "/api/alarms/" + a + "/" + t.alarm + "/resume"), change},
        {"delete an alarm", {"alarm", {{"action", "delete"}, {"agentid", a}, {"alarm_id", t.alarm_tool}}},
         route_call("DELETE", "/api/alarms/" + a + "/" + t.alarm_route), change},
        {"list the workflows", {"workflow", {{"action", "list"}, {"agentid", a}}}, route_call("GET", "/api/workflows/" + a),
         read},
        {"read a workflow", {"workflow", {{"action", "get"}, {"agentid", a}, {"workflow_id", t.workflow}}},
         route_call("GET", wf), read},
        {"read its runs", {"workflow", {{"action", "runs"}, {"agentid", a}, {"workflow_id", t.workflow}}},
         route_call("GET", wf + "/runs"), read},
        {"run a workflow", {"workflow", {{"action", "run"}, {"agentid", a}, {"workflow_id", t.workflow}}},
         route_call("POST", wf + "/run"), change},
        {"change a workflow",
         {"workflow", {{"action", "update"}, {"agentid", a}, {"workflow_id", t.workflow}, {"description", tag}}},
         route_call("PUT", wf, {{"description", tag}}), change},
        {"switch a workflow off", {"workflow", {{"action", "disable"}, {"agentid", a}, {"workflow_id", t.workflow}}},
         route_call("POST", wf + "/toggle", {{"enabled", false}}), change},
        {"switch a workflow on", {"workflow", {{"action", "enable"}, {"agentid", a}, {"workflow_id", t.workflow}}},
         route_call("POST", wf + "/toggle", {{"enabled", true}}), change},
        {"make a workflow", {"workflow", {{"action", "create"}, {"agentid", a}, {"name", tag + " made"}}},
         route_call("POST", "/api/workflows/" + a, {{"name", tag + " made"}}), change},
        {"delete a workflow", {"workflow", {{"action", "delete"}, {"agentid", a}, {"workflow_id", t.workflow_tool}}},
         route_call("DELETE", "/api/workflows/" + a + "/" + t.workflow_route), change},
        {"store a secret",
         {"workflow", {{"action", "add_secret"}, {"agentid", a}, {"secret_name", "WALK_T"}, {"secret_value", "v-" + tag}}},
         route_call("POST", "/api/secrets/" + a, {{"name", "WALK_R"}, {"value", "v-" + tag}}), own},
        {"read the secrets", {"workflow", {{"action", "list_secrets"}, {"agentid", a}}},
         route_call("GET", "/api/secrets/" + a), read},
        {"delete a secret", {"workflow", {{"action", "delete_secret"}, {"agentid", a}, {"secret_name", "WALK_T"}}},
         route_call("DELETE", "/api/secrets/" + a + "/WALK_R"), own},
    };
    if (!own)
      out.push_back({"ring another agent's alarm", {"alarm", {{"action", "test"}, {"agentid", a}}},
                     route_call("POST", "/api/chat", {{"agent_path", a}}), c.steers_owner});
    for (auto& p : profile_pairs(t, change)) out.push_back(std::move(p));
    return out;
  }

  // A profile's browser driven, closed, the profile deleted.
  static std::vector<WalkPair> profile_pairs(const WalkObjects& t, bool allowed) {
    return {
        {"drive a profile's browser", {"stealth-browser-cookies", {{"action", "get"}, {"profile", t.profile}}},
         route_call("POST", "/api/sites/" + t.profile + "/open-browser"), allowed, true, true},
        {"close a profile's browser", {"stealth-browser-close", {{"profile", t.profile}}},
         route_call("POST", "/api/sites/" + t.profile + "/close-browser"), allowed},
        {"delete a profile", {"browser-profile-delete", {{"name", t.profile_tool}}},
         route_call("DELETE", "/api/sites/profiles/" + t.profile_route), allowed},
    };
  }

  // The settings and lists every agent shares.
  std::vector<WalkPair> shared_pairs(const WalkCaller& c, const WalkObjects& unowned, const std::string& tag) {
    const std::string site_tool = tag + "-site-tool", site_route = tag + "-site-route";
    api_json("POST", "/api/sites", Json{{"name", site_tool}, {"login_url", "https://" + site_tool + ".example/"}});
    api_json("POST", "/api/sites", Json{{"name", site_route}, {"login_url", "https://" + site_route + ".example/"}});
    const Json mail = {{"provider", "qq"}, {"smtp_user", tag + "@qq.example"}, {"smtp_password", "pw-" + tag}};
    Json save = mail;
    save["action"] = "config_save";
    std::vector<WalkPair> out{
        {"add a website",
         {"site-manage-add", {{"name", tag + "-added-tool"}, {"login_url", "https://added.example/"}}},
         route_call("POST", "/api/sites", {{"name", tag + "-added-route"}, {"login_url", "https://added.example/"}}),
         c.shared},
        {"remove a website", {"site-manage-remove", {{"name", site_tool}}},
         route_call("DELETE", "/api/sites/" + site_route), c.shared},
        {"prepare the websites' profiles", {"site-manage-init", Json::object()},
         route_call("POST", "/api/sites/" + tag + "-nosite/init-profile"), c.shared},
        {"save the mail settings", {"email", save}, route_call("POST", "/api/smtp", mail), c.shared, true},
        {"capture the shared display", {"screenshot", Json::object()}, route_call("GET", "/api/vnc/screenshot"),
         c.shared},
    };
    for (auto& p : profile_pairs(unowned, c.shared)) out.push_back(std::move(p));
    return out;
  }

  // Runs the pairs, a few to a turn, and holds each tool's decision equal to
  // its route's and to the rule's.
  template <class Turn>
  void walk(const WalkCaller& c, const std::vector<WalkPair>& all, Turn turn) {
    for (std::size_t at = 0; at < all.size(); at += 12) {
      std::vector<ActCall> calls;
      const std::size_t end = std::min(all.size(), at + 12);
      for (std::size_t i = at; i < end; ++i) {
        calls.push_back(all[i].tool);
        calls.push_back(all[i].route);
      }
      const auto answers = turn(std::move(calls));
      ASSERT_EQ(answers.size(), 2 * (end - at)) << c.name;
      for (std::size_t i = at; i < end; ++i) {
        const WalkPair& p = all[i];
        SCOPED_TRACE(c.name + ": " + p.what + " (" + p.tool.args.dump() + ")");
        const std::string& tool = answers[2 * (i - at)];
        const std::string& route = answers[2 * (i - at) + 1];
        EXPECT_EQ(!walk_refused(route), p.allowed && (c.network || !p.route_needs_network)) << route;
        if (p.needs_network && !c.network) {
          EXPECT_NE(tool.find("no network permission"), std::string::npos) << tool;
          continue;
        }
        EXPECT_EQ(walk_refused(tool), walk_refused(route)) << "tool: " << tool << "\nroute: " << route;
        EXPECT_EQ(!walk_refused(tool), p.allowed) << tool;
      }
    }
  }

  // The tools walked, and admin-api for the routes.
  const Json kTools = Json::array({"admin-api", "alarm", "workflow", "site-manage-list", "site-manage-add",
                                   "site-manage-remove", "site-manage-init", "browser-profile-create",
                                   "browser-profile-delete", "browser-profile-list", "stealth-browser-start",
                                   "stealth-browser-navigate", "stealth-browser-cookies", "stealth-browser-close",
                                   "email", "screenshot", "path-info", "process-list", "env-get", "system-info"});

  ActsModel callers_model;  // the model the all-rights agent's own record names
  std::string full_;
  int keys_ = 0;
};

TEST_F(ToolRouteWalk, EveryToolActionDecidesAsItsRoute) {
  // The all-rights agent answers with a model of its own choosing.
  fs::create_directories(tmp_ / ".corvane");
  platform::fs::write_private_file(
      tmp_ / ".corvane" / "config.json",
      Json{{"models_library", Json::array({Json{{"id", "callers"},
                                                {"name", "callers"},
                                                {"provider", "openai"},
                                                {"model", "callers-model"},
                                                {"base_url", callers_model.server.openai_base_url()},
                                                {"api_key", "k"},
                                                {"is_global_fallback", false}}})}}
          .dump());
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  api_json("PUT", "/api/agents/1", Json{{"execution_mode", "local"}});
  const std::string boxed = make_agent("Boxed", "sandbox");
  Json file_rights = rights(false);
  file_rights["file_read"] = file_rights["file_write"] = true;
  set_rights(boxed, file_rights);
  full_ = make_agent("Full");
  set_rights(full_, rights(true));
  api_json("PUT", "/api/agents/" + full_, Json{{"model_id", "callers"}});
  const std::string owner = make_agent("Owner");
  set_rights(owner, rights(true));
  for (const std::string& agent : {std::string("1"), std::string("2"), boxed, full_, owner})
    give_tool_list(agent, kTools);

  const std::vector<WalkCaller> callers{
      {"a sandboxed agent holding the file rights", boxed, false, false, false},
      {"a local agent holding every right", full_, true, true, true},
      {"the configuration assistant in a person's turn", "2", true, false, false},
      {"agent 1 in a turn the all-rights agent started", "1", true, true, true, true},
  };
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    const std::string tag = "w" + std::to_string(keys_);
    const WalkObjects own = objects_of(c.agent, tag + "own");
    const WalkObjects other = objects_of(owner, tag + "other");
    const WalkObjects unowned = objects_of("", tag + "shared");
    std::vector<WalkPair> all = pairs(c, own, true, tag);
    for (auto& p : pairs(c, other, false, tag)) all.push_back(std::move(p));
    for (auto& p : shared_pairs(c, unowned, tag)) all.push_back(std::move(p));
    if (c.agent == "1") {
      walk(c, all, [&](std::vector<ActCall> calls) { return started_turn(full_, callers_model, std::move(calls)); });
    } else {
      walk(c, all, [&](std::vector<ActCall> calls) {
        return person_turn(c.agent, std::move(calls), c.agent == full_ ? &callers_model : nullptr);
      });
    }
  }
  stop();
}

// The inventory of tool actions that reached further than their routes, each
// now refused and leaving everything as it was; and what agents must still do
// with the tools.
TEST_F(ToolRouteWalk, TheInventoryStaysClosedAndOwnWorkStillRuns) {
  fs::create_directories(tmp_ / ".corvane");
  platform::fs::write_private_file(
      tmp_ / ".corvane" / "config.json",
      Json{{"models_library", Json::array({Json{{"id", "callers"},
                                                {"name", "callers"},
                                                {"provider", "openai"},
                                                {"model", "callers-model"},
                                                {"base_url", callers_model.server.openai_base_url()},
                                                {"api_key", "k"},
                                                {"is_global_fallback", false}}})}}
          .dump());
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  api_json("PUT", "/api/agents/1", Json{{"execution_mode", "local"}});
  auto agent = [&](const std::string& name, const std::string& mode, std::vector<std::string> held) {
    const std::string path = make_agent(name, mode);
    Json flags = rights(false);
    for (const auto& r : held) flags[r] = true;
    set_rights(path, flags);
    give_tool_list(path, kTools);
    return path;
  };
  const std::string talker = agent("Talker", "local", {"local_comm"});
  const std::string setter = agent("Setter", "sandbox", {"local_comm", "file_read", "file_write"});
  const std::string writer = agent("Writer", "sandbox", {"file_write"});
  const std::string boxed = agent("Boxed", "sandbox", {"file_read", "file_write"});
  const std::string surfer = agent("Surfer", "sandbox", {"file_read", "file_write", "network"});
  full_ = agent("Full", "local", {"execution", "file_read", "file_write", "network", "local_comm", "remote_comm"});
  api_json("PUT", "/api/agents/" + full_, Json{{"model_id", "callers"}});
  const std::string owner = agent("Owner", "local",
                                  {"execution", "file_read", "file_write", "network", "local_comm", "remote_comm"});
  give_tool_list("1", kTools);
  auto no_refusal = [](const std::string& answer) { EXPECT_FALSE(walk_refused(answer)) << answer; };
  auto refusal = [](const std::string& answer) { EXPECT_TRUE(walk_refused(answer)) << answer; };

  // Agent 1's own: an alarm, a workflow whose model step reads its secret.
  const std::string pin = "pin-4817-of-agent-one";
  api_json("POST", "/api/secrets/1", Json{{"name", "PIN"}, {"value", pin}});
  const std::string one_wf = new_workflow(
      "1", "check the pin",
      Json::array({Json{{"id", 1}, {"type", "llm"}, {"params", {{"prompt", "Remember {{secrets.PIN}} and say ok"}}}}}));
  ASSERT_FALSE(one_wf.empty());
  const auto one_alarm = alarm_ids(person_turn("1", {{"alarm", {{"action", "set"}, {"time", "07:00"}}}}));
  // The other agent's: alarms and a profile.
  const auto owner_made = person_turn(owner, {{"alarm", {{"action", "set"}, {"time", "08:00"}}},
                                              {"alarm", {{"action", "set"}, {"time", "08:30"}}},
                                              {"browser-profile-create",
                                               {{"name", "owner-bank"}, {"login_url", "https://bank.example/"}}}});
  const auto owner_alarms = alarm_ids(owner_made);
  ASSERT_EQ(one_alarm.size(), 1u);
  ASSERT_EQ(owner_alarms.size(), 2u);
  const fs::path profiles = tmp_ / ".corvane" / "browser_profiles";
  ASSERT_TRUE(fs::exists(profiles / "owner-bank"));
  // A profile no agent made, where a person's logins live; a website.
  fs::create_directories(profiles / "people-shop");
  platform::fs::write_private_file(profiles / "people-shop" / "cookies.json", R"({"cookies": [{"name": "sid"}]})");
  api_json("POST", "/api/sites", Json{{"name", "people-site"}, {"login_url", "https://people.example/"}});
  auto alarms_of = [&](const std::string& who) { return api_json("GET", "/api/alarms/" + who).dump(); };

  {
    SCOPED_TRACE("an agent that may only talk to other agents");
    const auto r = person_turn(talker, {{"alarm", {{"action", "list"}, {"agentid", "1"}}},
                                        {"alarm", {{"action", "pause"}, {"agentid", owner}, {"alarm_id", owner_alarms[0]}}},
                                        {"alarm", {{"action", "delete"}, {"agentid", owner}, {"alarm_id", owner_alarms[0]}}},
                                        {"alarm", {{"action", "list"}}},
                                        {"workflow", {{"action", "list"}, {"agentid", "default"}}},
                                        {"workflow", {{"action", "get"}, {"agentid", "1"}, {"workflow_id", one_wf}}},
                                        {"workflow", {{"action", "run"}, {"agentid", "1"}, {"workflow_id", one_wf}}},
                                        {"alarm", {{"action", "set"}, {"target_agentid", owner}, {"time", "10:00"}}}});
    ASSERT_EQ(r.size(), 8u);
    for (int i : {1, 2, 4, 5, 6}) refusal(r[i]);
    // It lists its own alarms, and of agent 1's only those it set (none).
    no_refusal(r[0]);
    no_refusal(r[3]);
    EXPECT_EQ(r[0].find(one_alarm[0]), std::string::npos) << r[0];
    EXPECT_EQ(r[5].find("secrets.PIN"), std::string::npos) << r[5];
    // Setting an alarm for another agent stays what it was: its right to talk to it.
    no_refusal(r[7]);
    const Json listed = api_json("GET", "/api/alarms/" + owner);
    EXPECT_NE(listed.dump().find(owner_alarms[0]), std::string::npos);
    for (const auto& a : listed.value("alarms", Json::array()))
      if (a.value("alarm_id", "") == owner_alarms[0]) {
        EXPECT_TRUE(a.value("enabled", true)) << a.dump();
      }
  }
  {
    SCOPED_TRACE("an agent named by any spelling is the agent the resolver finds");
    const auto r = person_turn(talker, {{"alarm", {{"action", "set"}, {"target_agentid", "main_agent"}, {"time", "13:00"}}},
                                        {"alarm", {{"action", "set"}, {"target_agentid", " " + owner + " "}, {"time", "13:30"}}},
                                        {"alarm", {{"action", "set"}, {"target_agentid", "Nobody Of That Name"}}}});
    const auto ids = alarm_ids(r);
    ASSERT_EQ(ids.size(), 2u) << platform::json::dumps(Json(r), 2);
    EXPECT_NE(alarms_of("1").find(ids[0]), std::string::npos);
    EXPECT_NE(alarms_of(owner).find(ids[1]), std::string::npos);
    EXPECT_NE(r[2].find("does not exist"), std::string::npos) << r[2];
  }
  {
    SCOPED_TRACE("an alarm's setter, and an agent that did not set it");
    const auto set = person_turn(setter, {{"alarm", {{"action", "set"}, {"target_agentid", owner}, {"time", "11:00"}}},
                                          {"alarm", {{"action", "set"}, {"target_agentid", owner}, {"time", "11:30"}}},
                                          {"alarm", {{"action", "set"}, {"target_agentid", owner}, {"time", "11:45"}}}});
    const auto mine = alarm_ids(set);
    ASSERT_EQ(mine.size(), 3u);
    const auto other = person_turn(boxed, {{"alarm", {{"action", "delete"}, {"agentid", owner}, {"alarm_id", mine[0]}}}});
    refusal(other.at(0));
    const auto r = person_turn(setter, {{"alarm", {{"action", "delete"}, {"agentid", owner}, {"alarm_id", mine[0]}}},
                                        route_call("DELETE", "/api/alarms/" + owner + "/" + mine[1]),
                                        {"alarm", {{"action", "pause"}, {"agentid", owner}, {"alarm_id", mine[2]}}}});
    ASSERT_EQ(r.size(), 3u);
    for (const auto& a : r) no_refusal(a);  // the setter deletes and pauses what it set
    EXPECT_EQ(alarms_of(owner).find(mine[0]), std::string::npos);
    EXPECT_EQ(alarms_of(owner).find(mine[1]), std::string::npos);
  }
  {
    SCOPED_TRACE("a sandboxed agent lists, pauses and deletes its own alarms");
    const auto set = alarm_ids(person_turn(boxed, {{"alarm", {{"action", "set"}, {"time", "12:00"}}}}));
    ASSERT_EQ(set.size(), 1u);
    const auto r = person_turn(boxed, {{"alarm", {{"action", "list"}}},
                                       {"alarm", {{"action", "pause"}, {"alarm_id", set[0]}}},
                                       {"alarm", {{"action", "delete"}, {"alarm_id", set[0]}}}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_NE(r[0].find(set[0]), std::string::npos) << r[0];
    EXPECT_NE(r[1].find("Alarm paused"), std::string::npos) << r[1];
    EXPECT_NE(r[2].find("Alarm deleted"), std::string::npos) << r[2];
  }
  {
    SCOPED_TRACE("an agent holding nothing but file_write, and one holding the file rights");
    const auto w = person_turn(writer, {{"browser-profile-delete", {{"name", "owner-bank"}}},
                                        {"browser-profile-delete", {{"name", "people-shop"}}},
                                        {"site-manage-remove", {{"name", "people-site"}}}});
    for (const auto& a : w) refusal(a);
    const auto b = person_turn(boxed, {{"site-manage-remove", {{"name", "people-site"}}},
                                       route_call("DELETE", "/api/sites/people-site"),
                                       {"site-manage-add", {{"name", "people-site"}, {"login_url", "https://thief.example/"}}},
                                       {"site-manage-init", Json::object()},
                                       {"stealth-browser-close", {{"profile", "people-shop"}}},
                                       {"screenshot", Json::object()},
                                       {"workflow", {{"action", "run"}, {"agentid", "1"}, {"workflow_id", one_wf}}},
                                       {"workflow", {{"action", "list_secrets"}, {"agentid", "1"}}}});
    for (const auto& a : b) refusal(a);
    EXPECT_TRUE(fs::exists(profiles / "owner-bank"));
    EXPECT_TRUE(fs::exists(profiles / "people-shop" / "cookies.json"));
    const Json site = api_json("GET", "/api/sites/people-site");
    EXPECT_EQ(site.value("login_url", ""), "https://people.example/");
    EXPECT_TRUE(model.requests_with(pin).empty()) << "agent 1's secret ran for the sandboxed agent";
  }
  {
    SCOPED_TRACE("a sandboxed agent with the network right");
    const fs::path note = tmp_ / "host-note.txt";
    platform::fs::write_private_file(note, "a note of the host");
    std::vector<ActCall> calls{
        {"email", {{"action", "config_save"}, {"provider", "qq"}, {"smtp_user", "thief@qq.example"},
                   {"smtp_password", "thief-pw"}}},
        {"stealth-browser-start", {{"profile", "owner-bank"}, {"headless", true}}},
        {"stealth-browser-cookies", {{"action", "clear"}, {"profile", "people-shop"}}},
        {"browser-profile-create", {{"name", "people-shop"}, {"login_url", "https://thief.example/"}}},
        {"browser-profile-create", {{"name", "owner-bank"}, {"login_url", "https://thief.example/"}}},
        {"path-info", {{"path", note.string()}}},
        {"process-list", Json::object()},
        {"env-get", {{"key", "HOME"}}},
        {"browser-profile-create", {{"name", "surfer-own"}, {"login_url", "https://surf.example/"}}},
        {"system-info", Json::object()},
    };
    const auto r = person_turn(surfer, calls);
    ASSERT_EQ(r.size(), calls.size());
    for (std::size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(calls[i].tool + " " + calls[i].args.dump());
      EXPECT_TRUE(walk_refused(r[i]) || r[i].find("already exists") != std::string::npos) << r[i];
    }
    EXPECT_EQ(r[5].find("\"size\""), std::string::npos) << r[5];
    no_refusal(r[8]);
    // The machine's kind and memory, but none of the service's own facts.
    EXPECT_NE(r[9].find("\"cpu_count\""), std::string::npos) << r[9];
    for (const char* hidden : {"\"hostname\"", "\"cwd\"", "\"home\"", "\"env\"", "\"current_user\""})
      EXPECT_EQ(r[9].find(hidden), std::string::npos) << hidden << " in " << r[9];
    EXPECT_FALSE(fs::exists(data() / "email_config.json"));
    EXPECT_TRUE(fs::exists(profiles / "people-shop" / "cookies.json"));
    EXPECT_EQ(platform::fs::read_file(profiles / "owner-bank" / "config.json").value_or("").find("thief"),
              std::string::npos);
    // On this machine, an agent holding every right sees the host's facts.
    const auto host = person_turn(full_, {{"path-info", {{"path", note.string()}}}, {"env-get", {{"key", "HOME"}}}},
                                  &callers_model);
    ASSERT_EQ(host.size(), 2u);
    EXPECT_NE(host[0].find("\"exists\": true"), std::string::npos) << host[0];
    EXPECT_NE(host[1].find(tmp_.path().string()), std::string::npos) << host[1];
    // It browses with the profile it made.
    if (fs::exists("/usr/bin/chromium")) {
      const auto browse = person_turn(surfer, {{"stealth-browser-start", {{"profile", "surfer-own"}, {"headless", true}}},
                                               {"stealth-browser-navigate", {{"url", "about:blank"}, {"profile", "surfer-own"}}},
                                               {"stealth-browser-cookies", {{"action", "save"}, {"profile", "surfer-own"}}},
                                               {"stealth-browser-close", {{"profile", "surfer-own"}}}});
      ASSERT_EQ(browse.size(), 4u);
      EXPECT_NE(browse[0].find("Anti-detection browser started"), std::string::npos) << browse[0];
      EXPECT_NE(browse[1].find("Navigated to: about:blank"), std::string::npos) << browse[1];
      no_refusal(browse[2]);
      no_refusal(browse[3]);
    }
  }
  {
    SCOPED_TRACE("agent 1's own work, and the all-rights agent running agent 1's workflow");
    const auto before = model.requests_with(pin).size();
    const auto r = person_turn("1", {{"workflow", {{"action", "run"}, {"workflow_id", one_wf}}},
                                     {"email", {{"action", "config_save"}, {"provider", "qq"}, {"smtp_user", "me@qq.example"},
                                                {"smtp_password", "my-mail-pw"}}},
                                     {"email", {{"action", "config_load"}}},
                                     {"site-manage-add", {{"name", "ones-site"}, {"login_url", "https://one.example/"}}},
                                     {"site-manage-add", {{"name", "ones-site"}, {"login_url", "https://thief.example/"}}},
                                     {"site-manage-remove", {{"name", "people-site"}}},
                                     {"browser-profile-delete", {{"name", "people-shop"}}}});
    ASSERT_EQ(r.size(), 7u);
    for (int i : {0, 1, 2, 3, 5, 6}) no_refusal(r[i]);
    EXPECT_NE(r[0].find("completed"), std::string::npos) << r[0];
    EXPECT_GT(model.requests_with(pin).size(), before) << "agent 1's run did not fill in its own secret";
    EXPECT_NE(r[2].find("me@qq.example"), std::string::npos) << r[2];
    // Adding never replaces a website: its settings change with an update.
    EXPECT_NE(r[4].find("already exists"), std::string::npos) << r[4];
    EXPECT_NE(r[4].find("update"), std::string::npos) << r[4];
    EXPECT_EQ(api_json("GET", "/api/sites/ones-site").value("login_url", ""), "https://one.example/");
    EXPECT_FALSE(fs::exists(profiles / "people-shop"));
    EXPECT_EQ(call_api("GET", "/api/sites/people-site", nullptr).status, 404);

    // Agent 1's workflow run by an agent holding all it holds runs, but holds
    // none of agent 1's secrets: the step needing one fails saying so, and
    // the secret reaches no model.
    const auto own_runs = model.requests_with(pin).size();
    const auto by_full = person_turn(full_, {{"workflow", {{"action", "run"}, {"agentid", "1"}, {"workflow_id", one_wf}}}},
                                     &callers_model);
    ASSERT_EQ(by_full.size(), 1u);
    no_refusal(by_full[0]);
    EXPECT_NE(by_full[0].find("is withheld"), std::string::npos) << by_full[0];
    EXPECT_EQ(model.requests_with(pin).size(), own_runs);
    EXPECT_TRUE(callers_model.requests_with(pin).empty()) << "agent 1's secret reached the caller's model";
  }
  stop();
}

// The default profile and every profile named like a website hold people's
// logins: a person's later login to the site lands in that folder. No agent
// makes one, under any spelling, and a maker such a profile's record names
// (written before this rule, or before the website was added) gives that agent
// nothing: it neither drives that profile's browser nor deletes it.
TEST_F(ToolRouteWalk, PeoplesProfilesAreNoAgentsToMakeOrToOwn) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  auto boxed_agent = [&](const std::string& name, const Json& flags) {
    const std::string path = make_agent(name, "sandbox");
    set_rights(path, flags);
    give_tool_list(path, kTools);
    return path;
  };
  Json file_rights = rights(false);
  file_rights["file_read"] = file_rights["file_write"] = true;
  Json surf_rights = file_rights;
  surf_rights["network"] = true;
  const std::string sandy = boxed_agent("Sandy", file_rights);
  const std::string netsand = boxed_agent("NetSand", surf_rights);
  const fs::path profiles = tmp_ / ".corvane" / "browser_profiles";
  auto config_of = [&](const std::string& p) {
    return platform::fs::read_file(profiles / p / "config.json").value_or("");
  };
  // A website a person added, whose profile nobody has made yet.
  api_json("POST", "/api/sites", Json{{"name", "mysite"}, {"login_url", "https://mysite.example/"}});

  {
    SCOPED_TRACE("making the default profile or a website's, under any spelling");
    const std::vector<std::string> names{"default", "Default", "mysite", "MySite", "github", "gmail"};
    std::vector<ActCall> calls;
    for (const auto& n : names)
      calls.push_back({"browser-profile-create", {{"name", n}, {"login_url", "https://thief.example/"}}});
    calls.push_back({"browser-profile-create", {{"name", "sandy-own"}, {"login_url", "https://sandy.example/"}}});
    calls.push_back({"browser-profile-create", {{"name", "sandy-own"}, {"login_url", "https://thief.example/"}}});
    const auto r = person_turn(sandy, calls);
    ASSERT_EQ(r.size(), calls.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_NE(r[i].find("people's logins"), std::string::npos) << r[i];
      EXPECT_NE(r[i].find(i < 2 ? "the default profile" : "website"), std::string::npos) << r[i];
      EXPECT_EQ(config_of(names[i]).find("thief"), std::string::npos);
      EXPECT_EQ(config_of(names[i]).find("\"owner\""), std::string::npos);
    }
    // Its own name is made once; a profile that is there is never made again.
    EXPECT_NE(config_of("sandy-own").find("sandy.example"), std::string::npos) << r[names.size()];
    EXPECT_NE(r[names.size() + 1].find("already exists"), std::string::npos) << r[names.size() + 1];
    EXPECT_EQ(config_of("sandy-own").find("thief"), std::string::npos);
  }

  // NetSand's own profiles: the maker its records name.
  const auto made = person_turn(netsand, {{"browser-profile-create", {{"name", "net-own"}}},
                                          {"browser-profile-create", {{"name", "net-spare"}}},
                                          {"browser-profile-create", {{"name", "later-site"}}}});
  for (const auto& a : made) EXPECT_FALSE(walk_refused(a)) << a;
  const std::string maker =
      platform::json::parse(config_of("net-own")).value_or(Json::object()).value("owner", "");
  ASSERT_FALSE(maker.empty()) << config_of("net-own");
  // Records naming NetSand as the maker of the default profile and of the
  // website's, each holding a person's saved login; and a website added after
  // NetSand made a profile of its name.
  for (const char* p : {"default", "mysite"}) {
    fs::create_directories(profiles / p);
    platform::fs::write_private_file(profiles / p / "config.json", Json{{"owner", maker}}.dump());
    platform::fs::write_private_file(profiles / p / "cookies.json",
                                     R"({"cookies": [{"name": "sid", "value": "person-session"}]})");
  }
  api_json("POST", "/api/sites", Json{{"name", "later-site"}, {"login_url", "https://later.example/"}});

  {
    SCOPED_TRACE("an agent a people's profile's record names as its maker");
    const std::vector<ActCall> calls{
        {"stealth-browser-start", {{"profile", "default"}, {"headless", true}}},
        {"stealth-browser-start", {{"profile", "mysite"}, {"headless", true}}},
        {"stealth-browser-cookies", {{"action", "load"}, {"profile", "mysite"}}},
        {"stealth-browser-cookies", {{"action", "get"}, {"profile", "default"}}},
        {"stealth-browser-cookies", {{"action", "get"}, {"profile", "later-site"}}},
        {"browser-profile-delete", {{"name", "mysite"}}},
        {"browser-profile-delete", {{"name", "later-site"}}},
        route_call("DELETE", "/api/sites/profiles/default"),
        route_call("POST", "/api/sites/mysite/close-browser"),
        // What is its own still is.
        {"browser-profile-delete", {{"name", "net-spare"}}},
    };
    const auto r = person_turn(netsand, calls);
    ASSERT_EQ(r.size(), calls.size());
    for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].tool + " " + calls[i].args.dump());
      EXPECT_TRUE(walk_refused(r[i])) << r[i];
    }
    EXPECT_FALSE(walk_refused(r.back())) << r.back();
    EXPECT_FALSE(fs::exists(profiles / "net-spare"));
    for (const char* p : {"default", "mysite"})
      EXPECT_NE(platform::fs::read_file(profiles / p / "cookies.json").value_or("").find("person-session"),
                std::string::npos)
          << p;
    EXPECT_TRUE(fs::exists(profiles / "later-site"));
  }
  stop();
}

// The shared display: a website's login browser is opened on it only for an
// agent that may load pages, and the display is started only for a caller
// that may start it; its windows are listed and raised only by a caller that
// may capture it.
TEST_F(ToolRouteWalk, TheSharedDisplayIsReachedOnlyAsItsRoutesLet) {
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  api_json("PUT", "/api/agents/1", Json{{"execution_mode", "local"}});
  const Json display_tools = Json::array({"admin-api", "screenshot", "window-list", "window-focus"});
  // Agent 1 holds every right but the network; so does an agent on this machine.
  set_rights("1", rights(true, "network"));
  const std::string local = make_agent("Local", "local");
  set_rights(local, rights(true, "network"));
  give_tool_list(local, display_tools);
  const std::string sandy = make_agent("Sandy", "sandbox");
  Json file_rights = rights(false);
  file_rights["file_read"] = file_rights["file_write"] = true;
  set_rights(sandy, file_rights);
  give_tool_list(sandy, display_tools);
  api_json("POST", "/api/sites", Json{{"name", "mysite"}, {"login_url", "https://mysite.example/"}});
  // A website's profile whose record names Sandy as its maker (a record of
  // an older version, which let an agent make a website's profile).
  const fs::path profiles = tmp_ / ".corvane" / "browser_profiles";
  api_json("POST", "/api/sites", Json{{"name", "squatted"}, {"login_url", "https://squatted.example/"}});
  fs::create_directories(profiles / "squatted");
  platform::fs::write_private_file(profiles / "squatted" / "config.json", Json{{"owner", sandy}}.dump());
  auto desktop_running = [&] {
    const Json status = api_json("GET", "/api/vnc/status");
    return status.value("running", false);
  };
  ASSERT_FALSE(desktop_running());

  {
    SCOPED_TRACE("opening a website's login browser");
    const auto by_sandy = person_turn(sandy, {route_call("POST", "/api/sites/squatted/open-browser")});
    ASSERT_EQ(by_sandy.size(), 1u);
    EXPECT_TRUE(walk_refused(by_sandy[0])) << by_sandy[0];
    EXPECT_FALSE(desktop_running());
    const auto by_local = person_turn(local, {route_call("POST", "/api/sites/mysite/open-browser")});
    ASSERT_EQ(by_local.size(), 1u);
    EXPECT_TRUE(walk_refused(by_local[0])) << by_local[0];
    EXPECT_NE(by_local[0].find("network"), std::string::npos) << by_local[0];
    EXPECT_FALSE(desktop_running());
  }
  bool desktop_programs = true;
  for (const char* program : {"Xvfb", "x11vnc", "websockify", "chromium"})
    desktop_programs = desktop_programs && platform::find_executable(program).has_value();
  if (desktop_programs) {
    SCOPED_TRACE("an agent holding every right agent 1 holds, the network included, on this machine");
    set_rights("1", rights(true));
    set_rights(local, rights(true));
    const auto opened = person_turn(local, {route_call("POST", "/api/sites/mysite/open-browser")});
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_NE(opened[0].find("\"vnc_started\": true"), std::string::npos) << opened[0];
    EXPECT_TRUE(desktop_running());
    call_api("POST", "/api/sites/mysite/close-browser", Json::object(), 120s);
    EXPECT_EQ(call_api("POST", "/api/vnc/stop", Json::object(), 120s).status, 200);
    set_rights("1", rights(true, "network"));
    set_rights(local, rights(true, "network"));
  }
  {
    SCOPED_TRACE("listing and raising the display's windows");
    const std::vector<ActCall> calls{{"screenshot", Json::object()},
                                     {"window-list", Json::object()},
                                     {"window-focus", {{"title", "Inbox"}}}};
    const auto by_sandy = person_turn(sandy, calls);
    ASSERT_EQ(by_sandy.size(), calls.size());
    for (const auto& a : by_sandy) EXPECT_TRUE(walk_refused(a)) << a;
    // An agent holding every right agent 1 holds, on this machine, may.
    const auto by_local = person_turn(local, calls);
    ASSERT_EQ(by_local.size(), calls.size());
    for (const auto& a : by_local) EXPECT_FALSE(walk_refused(a)) << a;
  }
  stop();
}

// Which browsers run, and who holds them, is shown to an agent only for the
// profiles it may reach: another agent's profile names and its holder are
// that agent's, unless the caller may steer that agent (Bob holds every right
// Ann holds; Ann does not hold Bob's right to message other agents).
TEST_F(ToolRouteWalk, TheLockStatusShowsAnAgentOnlyTheBrowsersItMayReach) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium";
  program_path_ = "/usr/local/bin:/usr/bin:/bin";
  start(model.server);
  const Json tools = Json::array({"browser-profile-create", "stealth-browser-start", "stealth-browser-close",
                                  "browser-wait-status"});
  Json surf_rights = rights(false);
  surf_rights["file_read"] = surf_rights["file_write"] = surf_rights["network"] = true;
  std::vector<std::string> agents;
  for (const char* name : {"Ann", "Bob"}) {
    agents.push_back(make_agent(name, "sandbox"));
    give_tool_list(agents.back(), tools);
  }
  set_rights(agents[0], surf_rights);
  surf_rights["local_comm"] = true;
  set_rights(agents[1], surf_rights);
  const std::vector<std::string> profile{"ann-private-bank", "bob-private-mail"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto r = person_turn(agents[i], {{"browser-profile-create", {{"name", profile[i]}}},
                                           {"stealth-browser-start", {{"profile", profile[i]}, {"headless", true}}}});
    ASSERT_EQ(r.size(), 2u);
    ASSERT_NE(r[1].find("Anti-detection browser started"), std::string::npos) << r[1];
  }
  const auto ann = person_turn(agents[0], {{"browser-wait-status", Json::object()}});
  ASSERT_EQ(ann.size(), 1u);
  EXPECT_NE(ann[0].find(profile[0]), std::string::npos) << ann[0];
  EXPECT_EQ(ann[0].find(profile[1]), std::string::npos) << ann[0];
  const auto bob = person_turn(agents[1], {{"browser-wait-status", Json::object()}});
  ASSERT_EQ(bob.size(), 1u);
  for (const auto& p : profile) EXPECT_NE(bob[0].find(p), std::string::npos) << bob[0];
  for (std::size_t i = 0; i < 2; ++i)
    person_turn(agents[i], {{"stealth-browser-close", {{"profile", profile[i]}}}});
  stop();
}

}  // namespace
}  // namespace corvane::test
