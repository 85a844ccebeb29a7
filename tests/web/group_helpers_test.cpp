// Member display fields of group records and an agent's department names.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "support/web/web_test_support.hpp"

namespace corvane::test {
namespace {

class GroupHelpersTest : public ServerTest {
 protected:
  // Each test here calls make_server itself, because the hooks travel in the options and must be
  // filled in before the server is built.
  GroupHelpersTest() { auto_server = false; }
};

TEST_F(GroupHelpersTest, MembersGetDisplayFieldsOncePerAgent) {
  std::map<std::string, int> reads;
  web::ApiServerOptions options;
  // The hook counts its calls by path, which lets the test tell one read per distinct agent from
  // one read per member. Path 1 has a config; other paths answer with nothing.
  options.hooks.read_agent_config = [&](const std::string& path) -> std::optional<Json> {
    ++reads[path];
    if (path == "1") return Json{{"name", "Main"}, {"avatar_emoji", "🦊"}, {"avatar_color", "#123456"}};
    return std::nullopt;
  };
  make_server(std::move(options), false);
  Json group = {{"id", "g1"},
                {"members",
                 {Json{{"agent_path", "1"}},
                  Json{{"agent_path", "1"}, {"agent_name", "Kept"}},
                  Json{{"agent_path", "7"}},
                  Json{{"agent_path", ""}}}}};
  server->enrich_group_dict(group);
  // Four members cost two reads: the two with path 1 share one, 7 is asked for although it has no
  // config, and the empty path does not reach the hook.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"1", 1}, {"7", 1}}));
  const Json& m = group["members"];
  EXPECT_EQ(m[0], (Json{{"agent_path", "1"}, {"agent_name", "Main"}, {"avatar_emoji", "🦊"}, {"avatar_color", "#123456"}}));
  // A name the member already carries wins over "Main" from the config, while the missing avatar
  // fields are still filled in.
  EXPECT_EQ(m[1]["agent_name"], "Kept");
  EXPECT_EQ(m[1]["avatar_emoji"], "🦊");
  // Without a config the path serves as the name and the robot as the emoji. An empty path gets
  // empty strings throughout, not the robot.
  EXPECT_EQ(m[2], (Json{{"agent_path", "7"}, {"agent_name", "7"}, {"avatar_emoji", "🤖"}, {"avatar_color", ""}}));
  EXPECT_EQ(m[3], (Json{{"agent_path", ""}, {"agent_name", ""}, {"avatar_emoji", ""}, {"avatar_color", ""}}));

  Json empty = {{"id", "g2"}, {"members", Json::array()}};
  EXPECT_EQ(server->enrich_group_dict(empty), (Json{{"id", "g2"}, {"members", Json::array()}}));
}

TEST_F(GroupHelpersTest, DepartmentNamesFallBackToThePath) {
  make_server({}, false);
  EXPECT_TRUE(server->get_agent_dept_names("1").empty());  // no registry
  web::ApiServerOptions options;
  options.hooks.agent_departments = [](const std::string&) {
    return std::vector<std::string>{"tech", "tech/ops", "gone"};
  };
  options.hooks.get_dept = [](const std::string& path) -> std::optional<Json> {
    if (path == "tech") return Json{{"name", "Technology"}};
    if (path == "tech/ops") return Json{{"name", "Operations"}};
    // The expected list holds the other two names in the agent's order: a lookup that throws drops
    // its department and does not fail the call.
    if (path == "gone") throw std::runtime_error("store closed");
    return std::nullopt;
  };
  make_server(std::move(options), false);
  EXPECT_EQ(server->get_agent_dept_names("1"), (std::vector<std::string>{"Technology", "Operations"}));
}

}  // namespace
}  // namespace corvane::test
