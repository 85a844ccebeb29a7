// The agents' prompts and the tool tables are English sentences: no full-width
// punctuation inside them and no words run together. Every schema the model is
// offered, and the console's and command line's texts, are read in
// tests/app/readable_texts_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/main_agent.hpp"
#include "agents/memory_agent.hpp"
#include "agents/tool_agent.hpp"
#include "support/readable_text.hpp"
#include "tools/task_plan_skill.hpp"
#include "tools/tool_tables.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::agents {
namespace {

// Gathers prompts, tool descriptions and command texts into one labelled list and reports the
// faults readable_text_problems finds in them. Both tests walk the same list and split the faults
// by message: one takes full-width punctuation, the other takes the rest. The label stored beside
// a text is what a failure prints, so it has to lead back to the source.
struct ReadableText {
  std::string where;
  std::string text;
};

std::vector<ReadableText> readable_texts_model_facing() {
  std::vector<ReadableText> out{{"MainAgent::SYSTEM_PROMPT", MainAgent::SYSTEM_PROMPT},
                                {"ToolAgent::SYSTEM_PROMPT", ToolAgent::SYSTEM_PROMPT},
                                {"MemoryAgent::SUMMARY_PROMPT", MemoryAgent::SUMMARY_PROMPT},
                                {"file-send skill", tools::FileSendSkill::description}};
  // A parameter is labelled with its tool in front, as in tool.parameter, because a parameter name
  // alone may occur in several tools.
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
  // ADD_FAILURE records a fault and goes on, so one run lists them all.
  for (const auto& [where, text] : readable_texts_model_facing())
    for (const auto& problem : test::readable_text_problems(text))
      if (problem == "full-width punctuation") ADD_FAILURE() << where << " has " << problem << ": " << text;
}

TEST(ReadableTexts, PromptsAndToolTextsHaveNoRunTogetherWords) {
  // Matching is by exact message: a new kind of fault lands here unasked, and rewording the
  // full-width message in the helper would move those faults here too.
  for (const auto& [where, text] : readable_texts_model_facing())
    for (const auto& problem : test::readable_text_problems(text))
      if (problem != "full-width punctuation") ADD_FAILURE() << where << " has " << problem << ": " << text;
}

}  // namespace
}  // namespace corvane::agents
