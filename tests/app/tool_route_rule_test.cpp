// What the route rule of the tools reads of the calling agent's record: agent
// 1 is agent 1 before its registry row is written (a registry the console
// made holds none), any other agent without a row holds nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tool_route_rule.hpp"
#include "data/agent_storage.hpp"
#include "data/permissions.hpp"
#include "support/temp_home.hpp"
#include "support/test_cipher.hpp"

namespace corvane::app {
namespace {

class CallerRecords : public corvane::test::TempHomeTest {
 protected:
  CallerRecords() {
    storage = std::make_shared<data::AgentStorage>(home() / "agents.db", corvane::test::test_cipher(home()));
    storage->init_tables();
  }
  AgentRegistryLookup lookup() {
    return [this] { return storage; };
  }
  std::shared_ptr<data::AgentStorage> storage;
};

TEST_F(CallerRecords, AgentOneWithoutARowIsAgentOneAndNoOtherAgentIs) {
  struct Case {
    const char* agent;
    bool on_host;
    bool any_tool;  // no list limits its tools
  };
  for (const auto& c : {Case{"1", true, true}, Case{"main_agent", true, true}, Case{"5", false, false}}) {
    SCOPED_TRACE(c.agent);
    const CallerRecord record = read_caller_record(lookup(), data::agent_reference(c.agent));
    EXPECT_EQ(record.on_host, c.on_host);
    EXPECT_EQ(!record.tools.has_value(), c.any_tool);
    if (record.tools) {
      EXPECT_TRUE(record.tools->empty());
    }
  }
  // A row of its own decides once it is there: a sandboxed agent 1 with a list.
  data::AgentConfig one;
  one.id = "1";
  one.path = "1";
  one.name = "One";
  one.execution_mode = "sandbox";
  one.enabled_tools = R"(["screenshot"])";
  storage->create(one);
  const CallerRecord recorded = read_caller_record(lookup(), "1");
  EXPECT_FALSE(recorded.on_host);
  ASSERT_TRUE(recorded.tools.has_value());
  EXPECT_EQ(*recorded.tools, std::vector<std::string>{"screenshot"});
}

}  // namespace
}  // namespace corvane::app
