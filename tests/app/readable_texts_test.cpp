// Every text a model, a console user or a command-line user reads is English
// that reads: every tool schema the model is offered (each tool, each
// parameter, as the application registers them, the controlled browser's
// included), the console's texts, the set-up wizard's and the command line's.
// A new tool or message with a garbled text fails here.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent_services.hpp"
#include "app/command_line.hpp"
#include "app/console.hpp"
#include "app/corvane_app.hpp"
#include "app/wizard.hpp"
#include "app_fakes.hpp"
#include "platform/async.hpp"
#include "platform/regex.hpp"
#include "core/config.hpp"
#include "support/readable_text.hpp"
#include "support/temp_home.hpp"
#include "tools/skill_registry.hpp"
#include "tools/tool_tables.hpp"
#include "app_rig.hpp"

namespace corvane::app {
namespace {

using Texts = std::vector<std::pair<std::string, std::string>>;

class ReadableTextsTest : public ::testing::Test {
 protected:
  ReadableTextsTest() {
    config_ = testing_fakes::private_config(home_.path());
    app_ = testing_fakes::make_test_app(config_, factory_, home_.path() / "program");
    // The skills as the application registers them, the browser's all included.
    testing_fakes::use_browsers(*app_, browsers_);
    app_->skill_registry = make_skill_registry_service(*app_);
    for (const auto& s : builtin_skills_before_browser()) app_->skill_registry->register_builtin(s);
    for (const auto& s : browser_skills()) app_->skill_registry->register_builtin(s);
    for (const auto& s : builtin_skills_after_browser()) app_->skill_registry->register_builtin(s);
    app_->skill_registry->auto_discover();
  }

  static void expect_readable(const Texts& texts) {
    for (const auto& [where, text] : texts)
      for (const auto& problem : corvane::test::readable_text_problems(text))
        ADD_FAILURE() << where << " has " << problem << ": " << text;
  }

  corvane::test::TempHome home_;
  browser::BrowserOwner browsers_;
  std::shared_ptr<core::ConfigManager> config_;
  testing_fakes::RecordingFactory factory_;
  std::unique_ptr<CorvaneApp> app_;
};

TEST_F(ReadableTextsTest, EverySchemaTheModelIsOffered) {
  Texts texts;
  std::size_t tools = 0;
  auto add = [&](const Json& schema) {
    ++tools;
    const std::string name = schema.contains("function") ? schema["function"].value("name", std::string("?")) : "?";
    corvane::test::schema_texts(schema, name, texts);
  };
  for (const auto& entry : tools::builtin_tools()) add(tools::build_tool_schema(entry));
  for (const auto& entry : tools::agent_tools()) add(tools::build_tool_schema(entry));
  auto registry = app_->objects.skill_registry;
  ASSERT_TRUE(registry);
  std::size_t parameters = 0;
  for (const auto& schema : registry->get_all_schemas()) {
    add(schema);
    parameters += schema["function"]["parameters"]["properties"].size();
  }
  // The controlled browser's tools are among them, each parameter with its text.
  bool browser = false;
  for (const auto& [where, text] : texts) browser = browser || where.starts_with("stealth-browser-click.");
  EXPECT_TRUE(browser);
  EXPECT_GT(tools, 60u);
  EXPECT_GT(parameters, 100u);
  expect_readable(texts);
}

TEST_F(ReadableTextsTest, TheConsoleAndTheCommandLine) {
  Texts texts;
  std::ostringstream out;
  std::istringstream no_input;
  Console console(stream_console_input(no_input), out);
  console.print_banner(*app_);
  console.print_help();
  const std::optional<Json> memory = platform::run_until_complete(Console::memory_stats(*app_));
  console.print_status(*app_, memory);
  console.print_skills(*app_);
  console.print_memory_stats(memory);
  console.print_permissions(*app_);
  console.print_sessions(*app_);
  // The skill list's lines show each tool's description cut short (read in
  // full above); the rest is the console's own text.
  std::istringstream lines(out.str());
  std::string own;
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("  ⚙️") && !line.starts_with("  🔧") && !line.starts_with("  📝")) own += line + "\n";
  // The temporary home's random name is no text of the console.
  for (auto at = own.find(home_.path().string()); at != std::string::npos; at = own.find(home_.path().string()))
    own.replace(at, home_.path().string().size(), "~");
  texts.emplace_back("console", own);
  texts.emplace_back("--help", help_text("corvane"));

  // The wizard's texts up to each question, every branch ended by the end of input.
  for (const char* answers : {"", "x\n", "1\n", "1\n9\n", "2\n", "3\n", "4\n"}) {
    std::istringstream in(answers);
    std::ostringstream said;
    StreamWizardConsole wizard_console(in, said);
    WizardOptions o;
    o.console = &wizard_console;
    o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    o.program_folder = home_.path() / "program";
    o.version = [] { return std::string("1.0.0"); };
    try {
      first_run_setup(*config_, o);
    } catch (const WizardCancelled&) {
    }
    // The wizard names the program by where it was built, a path and no text
    // of its own.
    static const platform::Regex path(R"((?<!\S)/\S+)");
    texts.emplace_back(std::string("wizard after '") + answers + "'", path.replace(said.str(), "corvane"));
  }
  expect_readable(texts);
}

}  // namespace
}  // namespace corvane::app
