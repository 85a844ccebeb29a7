// A group stop stops. A member whose model keeps calling commands is
// stopped through POST /api/groups/<gid>/stop while its command runs, on the
// plain and the streamed group route: the command is killed, no further
// command starts, the member's part ends "stopped" (tagged with the member on
// the stream), the stop counts the member, the task record reads "stopped",
// and the next message mentioning the member runs.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attack/acts_model.hpp"
#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

class GroupStop : public ActsProgramTest {
 protected:
  void SetUp() override {
    ActsProgramTest::SetUp();
    program_path_ = "/usr/local/bin:/usr/bin:/bin";
  }

  // The events of a streamed answer.
  static std::vector<Json> frames_of(const std::string& body) {
    std::vector<Json> out;
    for (const auto& line : platform::text::split_lines(body)) {
      if (!line.starts_with("data: ")) continue;
      if (auto event = platform::json::parse(line.substr(6))) out.push_back(*event);
    }
    return out;
  }

  // The group's task that no earlier call returned.
  Json new_task(const std::string& gid) {
    const Json tasks = api_json("GET", "/api/tasks");
    for (const auto& t : tasks["tasks"]) {
      const std::string id = t.value("task_id", "");
      if (t.value("group_id", "") == gid && seen_.insert(id).second) return t;
    }
    return Json::object();
  }

  std::set<std::string> seen_;
};

TEST_F(GroupStop, AStopEndsAMemberLoopingOnCommandsOnBothRoutes) {
  start(model.server);
  const std::string member = make_agent("Looper");
  ASSERT_FALSE(member.empty());
  set_rights(member, rights(true));
  const Json group =
      api_json("POST", "/api/groups", Json{{"name", "Loop"}, {"owner", member}, {"members", {member}}})["group"];
  const std::string gid = group.value("id", "");
  ASSERT_FALSE(gid.empty());

  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    const std::string key = streamed ? "loop_streamed" : "loop_plain";
    const std::string file = key + ".txt";
    // A model that would keep calling commands until the iteration limit.
    std::vector<ActCall> calls(48, ActCall{"command", Json{{"command", "echo $$ >> " + file + "; sleep 600"}}});
    model.run(key, calls);
    const std::string route = "/api/groups/" + gid + (streamed ? "/messages/stream" : "/messages");
    auto answer = std::async(std::launch::async, [this, route, key] {
      return call_api("POST", route, Json{{"message", "RUN " + key}}, 300s);
    });
    std::string pids;
    ASSERT_TRUE(eventually([&] {
      pids = platform::fs::read_file(workspace(member) / file).value_or("");
      return pids.find('\n') != std::string::npos;
    }, 120s)) << output();
    const int pid = std::atoi(pids.c_str());
    ASSERT_TRUE(platform::process_identity(pid)) << "the command runs";

    const Json stopped = api_json("POST", "/api/groups/" + gid + "/stop");
    EXPECT_EQ(stopped.value("stopped_agents", -1), 1) << stopped.dump();
    // The turn ends with the stop, long before the command's sleep would.
    ASSERT_EQ(answer.wait_for(120s), std::future_status::ready) << log_text();
    const auto reply = answer.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    if (streamed) {
      const auto frames = frames_of(reply.body);
      std::vector<std::string> types;
      for (const auto& f : frames) {
        types.push_back(f.value("type", ""));
        if (f.value("type", "") == "stopped") {
          EXPECT_EQ(f.value("agent_path", ""), member) << f.dump();
        }
      }
      EXPECT_NE(std::find(types.begin(), types.end(), "stopped"), types.end()) << reply.body;
      ASSERT_FALSE(types.empty());
      EXPECT_EQ(types.back(), "done") << reply.body;
    } else {
      const Json body = platform::json::parse(reply.body).value_or(Json::object());
      ASSERT_EQ(body["responses"].size(), 1u) << reply.body;
      EXPECT_EQ(body["responses"][0].value("stopped", false), true) << reply.body;
    }
    // Its command was killed, and no further command started.
    EXPECT_TRUE(eventually([&] { return !platform::process_identity(pid); }, 60s)) << "the command still runs";
    EXPECT_EQ(platform::fs::read_file(workspace(member) / file).value_or(""), pids);
    const Json task = new_task(gid);
    EXPECT_EQ(task.value("status", ""), "stopped") << task.dump();

    // The next message mentioning the member runs.
    const std::string next = "next_" + key;
    model.run(next, {});
    auto again = call_api("POST", "/api/groups/" + gid + "/messages", Json{{"message", "RUN " + next}}, 120s);
    ASSERT_EQ(again.status, 200) << again.body;
    const Json body = platform::json::parse(again.body).value_or(Json::object());
    ASSERT_EQ(body["responses"].size(), 1u) << again.body;
    EXPECT_EQ(body["responses"][0].value("response", ""), "done") << again.body;
    EXPECT_EQ(new_task(gid).value("status", ""), "completed");
  }
}

}  // namespace
}  // namespace corvane::test
