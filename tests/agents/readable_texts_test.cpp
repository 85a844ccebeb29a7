// The prompts and tool texts the models read are English sentences: no
// full-width punctuation inside them and no words run together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/main_agent.hpp"
#include "agents/memory_agent.hpp"
#include "agents/tool_agent.hpp"
#include "platform/regex.hpp"
#include "tools/task_plan_skill.hpp"
#include "tools/tool_tables.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::agents {
namespace {

struct ReadableText {
  std::string where;
  std::string text;
};

std::vector<ReadableText> readable_texts_model_facing() {
  std::vector<ReadableText> out{{"MainAgent::SYSTEM_PROMPT", MainAgent::SYSTEM_PROMPT},
                                {"ToolAgent::SYSTEM_PROMPT", ToolAgent::SYSTEM_PROMPT},
                                {"MemoryAgent::SUMMARY_PROMPT", MemoryAgent::SUMMARY_PROMPT},
                                {"file-send skill", tools::FileSendSkill::description}};
  auto add_entry = [&](const tools::ToolTableEntry& t) {
    out.push_back({t.name, t.description});
    for (const auto& p : t.parameters) out.push_back({t.name + "." + p.name, p.description});
  };
  for (const auto& t : tools::builtin_tools()) add_entry(t);
  for (const auto& t : tools::agent_tools()) add_entry(t);
  for (const auto& s : tools::internal_services()) {
    out.push_back({s.name, s.description});
    out.push_back({s.name + " note", s.note});
  }
  for (const auto& c : tools::cli_commands()) out.push_back({"cli " + c.name, c.description});
  for (const auto& [category, label] : tools::cli_category_labels()) out.push_back({"label " + category, label});
  tools::TaskPlanSkill plan;
  out.push_back({plan.name, plan.description});
  for (const auto& p : plan.parameters) out.push_back({plan.name + "." + p.name, p.description});
  return out;
}

TEST(ReadableTexts, PromptsAndToolTextsHaveNoFullWidthPunctuation) {
  static const platform::Regex full_width(R"([，。（）：；！？、【】])");
  for (const auto& [where, text] : readable_texts_model_facing())
    EXPECT_FALSE(full_width.contains(text)) << where << ": " << text;
}

TEST(ReadableTexts, PromptsAndToolTextsHaveNoRunTogetherWords) {
  // Fragments that word-by-word translation left behind; none is an English word.
  static const std::vector<std::string> glued{
      "notClose",     "currentlyretry", "networkunstable", "alreadyActivate", "notWait",       "usageGuide",
      "usagekey",     "behaviorguide",  "Commandreference", "aretask",        "amemory",       "pleaseOutput",
      "pleaseprocess", "Toolinvocation", "calluse",          "innerSet",       "Returnrestore", "ClassLike",
      "ResultQuantity", "keywordOr",    "Validationcode",   "autoFallback",   "supportedImage", "taskalready"};
  // A lower-case letter straight before an upper-case one, outside the known
  // product names, is another sign of two words run together.
  static const platform::Regex camel(R"(\b[A-Za-z]*[a-z][A-Z][A-Za-z]*\b)");
  static const std::vector<std::string> names{"DuckDuckGo", "YouTube", "NetEase", "arXiv",   "PowerShell",
                                              "EastMoney",  "PowerPoint", "JavaScript", "macOS", "GitHub"};
  for (const auto& [where, text] : readable_texts_model_facing()) {
    for (const auto& g : glued) EXPECT_EQ(text.find(g), std::string::npos) << where << " has '" << g << "': " << text;
    for (const auto& m : camel.find_all(text)) {
      const std::string word = m.str(0);
      bool known = false;
      for (const auto& n : names) known = known || word == n;
      EXPECT_TRUE(known) << where << " has '" << word << "': " << text;
    }
  }
}

}  // namespace
}  // namespace corvane::agents
