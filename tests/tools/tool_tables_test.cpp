/*
 * Checks the command and tool tables against one another, and the JSON schemas built from tool
 * entries against fixed expectations. The schema tests fetch an entry by name, or walk a whole
 * table, pass it to build_tool_schema and read the result. Lookups that are dereferenced directly
 * need their names to stay in the tables. The tests share no fixture, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <set>

#include "tools/tool_tables.hpp"

namespace corvane::tools {
namespace {

// The command line's help groups commands by category: a command whose
// category has no label or icon would be listed under nothing.
TEST(ToolTables, EveryCommandsCategoryHasALabelAndAnIcon) {
  std::set<std::string> labelled, with_icon;
  for (const auto& [c, l] : cli_category_labels()) labelled.insert(c);
  for (const auto& [c, i] : cli_category_icons()) with_icon.insert(c);
  // Comparing whole sets catches a category found in just one table, in either direction, so the
  // loop below can test labels alone.
  EXPECT_EQ(labelled, with_icon);
  for (const auto& c : cli_commands()) EXPECT_TRUE(labelled.count(c.category)) << c.name;
}

TEST(ToolTables, OvixSchemaHasRequiredActionWithEnum) {
  const Json s = build_tool_schema(*find_agent_tool("ovix"));
  EXPECT_EQ(s["function"]["parameters"]["required"], Json::array({"action"}));
  EXPECT_EQ(s["function"]["parameters"]["properties"]["action"]["enum"],
            Json::array({"friend_list", "friend_chat", "group_list", "group_chat"}));
}

TEST(ToolTables, NoDefaultsAndArrayWithoutItems) {
  const Json s = build_tool_schema(*find_builtin_tool("send_private_message"));
  const Json& props = s["function"]["parameters"]["properties"];
  // The description is taken from the value under test, so this pins the key set: an added "items"
  // key would fail it.
  EXPECT_EQ(props["file_paths"], (Json{{"type", "array"}, {"description", props["file_paths"]["description"]}}));
  EXPECT_EQ(props["wait_timeout"]["type"], "integer");
  for (const auto* table : {&builtin_tools(), &agent_tools()}) {
    for (const auto& t : *table) {
      const Json schema = build_tool_schema(t);
      EXPECT_TRUE(schema["function"]["parameters"]["required"].is_array()) << t.name;
      // Searching the serialized text finds the key at any depth; the quotes keep the bare word
      // inside a description from matching.
      EXPECT_EQ(schema.dump().find("\"default\""), std::string::npos) << t.name;
    }
  }
  // Tools with nothing mandatory must still carry "required" as an empty array.
  for (const char* name : {"kb_list_dir", "kb_file_structure", "check_private_messages"})
    EXPECT_TRUE(build_tool_schema(*find_agent_tool(name))["function"]["parameters"]["required"].empty()) << name;
  for (const char* name : {"playaudio", "playvideo"})
    EXPECT_TRUE(build_tool_schema(*find_builtin_tool(name))["function"]["parameters"]["required"].empty()) << name;
}

TEST(ToolTables, ModelFacingTextsKeptExactly) {
  // Index 0 makes parameter order part of the check.
  EXPECT_EQ(find_builtin_tool("file-send")->parameters[0].description, "Absolute path of the file");
  EXPECT_EQ(find_builtin_tool("playaudio")->parameters[0].description, "Audio URL (online link)");
  EXPECT_EQ(find_agent_tool("update_conversation_title")->parameters[0].description,
            "Conversation title (at most 6 characters)");
  EXPECT_EQ(find_builtin_tool("command")->handler, "ToolDispatcher._exec_command");
  EXPECT_EQ(find_cli_command("playvideo")->cli,
            "corvane-ai playvideo --url URL [--title] or corvane-ai playvideo --file LocalPath");
  EXPECT_EQ(find_cli_command("no-such"), nullptr);
}

}  // namespace
}  // namespace corvane::tools
