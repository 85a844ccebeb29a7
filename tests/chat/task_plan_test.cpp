/*
 * Checks the text side of task plans: reading a list from a fenced block or from plain plan lines,
 * merging a model's list into the stored one, and building the prompt context. Both readers return
 * an optional, empty when there is no usable item, so tests assert it before dereferencing. No
 * store or route is involved.
 */
#include "chat/task_plan.hpp"

#include <gtest/gtest.h>

namespace corvane::chat {
namespace {

Json item(const std::string& t, const std::string& s) { return {{"text", t}, {"status", s}}; }

TEST(TaskListBlock, ReadsItemsAndNormalisesStatus) {
  std::string reply =
      "Plan:\n```tasklist\n[{\"text\": \"a\", \"status\": \"DONE\"}, {\"text\": \"  \"},"
      " {\"text\": \"b\", \"status\": \"weird\"}]\n```\nmore";
  // The status is lower-cased, the blank item is dropped, and the unknown "weird" becomes pending
  // rather than failing the whole block.
  auto items = extract_task_list_json(reply);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, Json::array({item("a", "done"), item("b", "pending")}));
}

TEST(TaskListBlock, NothingForEmptyArrayObjectOrNoBlock) {
  EXPECT_FALSE(extract_task_list_json("```tasklist\n[]\n```"));
  EXPECT_FALSE(extract_task_list_json("```tasklist\n{\"text\": \"a\"}\n```"));
  EXPECT_FALSE(extract_task_list_json("```json\n[{\"text\": \"a\"}]\n```"));
  // Broken JSON gives an empty result, not an exception.
  EXPECT_FALSE(extract_task_list_json("```tasklist\nnot json\n```"));
}

TEST(PlanParsing, RecognisesTheLineForms) {
  // "2) fourth" has no box and so is pending, while the plain line and the "# heading" bullet
  // yield no item.
  auto items = parse_task_plan("- [x] first\n- [ ] second\n1. [running] third\n2) fourth\njust text\n- # heading");
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, Json::array({item("first", "done"), item("second", "pending"), item("third", "running"),
                                 item("fourth", "pending")}));
}

TEST(PlanParsing, KeywordsRefineOpenItems) {
  // A keyword changes an open box only in its status; the text "plain" has none and stays pending.
  // The upper-case [X] counts as done.
  auto items = parse_task_plan("- [ ] Wait for build\n- [ ] unblock pipeline\n- [X] shipped\n- [ ] plain");
  ASSERT_TRUE(items);
  EXPECT_EQ((*items)[0]["status"], "blocked");
  EXPECT_EQ((*items)[1]["status"], "blocked");
  EXPECT_EQ((*items)[2]["status"], "done");
  EXPECT_EQ((*items)[3]["status"], "pending");
  EXPECT_FALSE(parse_task_plan("   "));
  EXPECT_FALSE(parse_task_plan("no list here\nnor here"));
}

struct MergeCase {
  const char* name;
  Json stored, model, expected;
};

TEST(TaskListMerge, KeepsFinishedWork) {
  Json twelve = Json::array(), three = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(item("u" + std::to_string(i), "pending"));
  for (int i = 0; i < 3; ++i) three.push_back(item("d" + std::to_string(i), "done"));
  Json eight = Json::array();
  for (int i = 0; i < 8; ++i) eight.push_back(item("u" + std::to_string(i), "pending"));
  // The merged list has room for finished items up to ten in all: 8 unfinished leave 2 places,
  // taken by the last ones, d1 and d2, while d0 goes. Unfinished items are not cut, so twelve stay
  // twelve.
  Json eight_plus_last_two = eight;
  eight_plus_last_two.push_back(item("d1", "done"));
  eight_plus_last_two.push_back(item("d2", "done"));
  // In the first case "a" stays done although the model calls it pending, and "b" goes because the
  // model no longer lists it.
  const MergeCase cases[] = {
      {"done survives, unfinished dropped", Json::array({item("a", "done"), item("b", "running")}),
       Json::array({item("a", "pending"), item("c", "pending")}),
       Json::array({item("a", "done"), item("c", "pending")})},
      {"unmatched done appended", Json::array({item("x", "done")}), Json::array({item("y", "pending")}),
       Json::array({item("y", "pending"), item("x", "done")})},
      {"more than ten unfinished keep no finished", three, twelve, twelve},
      {"cap keeps the last finished", three, eight, eight_plus_last_two},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_task_lists(c.stored, c.model), c.expected) << c.name;
}

TEST(TaskPlanContext, NamesTheToolAndLiteralBackslashN) {
  auto ctx = build_task_plan_context("1", "", "hi", "s");
  EXPECT_NE(ctx.find("task-plan"), std::string::npos);
  // The doubled backslash in this literal means the context holds a backslash followed by the
  // letter n, not a line break.
  EXPECT_NE(ctx.find("- [ ] Step1\\n- [ ] Step2"), std::string::npos);
  // These arguments leave the text the same as the defaults do.
  EXPECT_EQ(ctx, build_task_plan_context());
}

}  // namespace
}  // namespace corvane::chat
