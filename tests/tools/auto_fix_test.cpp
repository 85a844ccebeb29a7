/*
 * Checks the helpers that repair failed code, and then the whole path: an engine with a fixer
 * attached runs a broken script, and the result shows whether a corrected rerun took place. The
 * fixture puts a fake pip first on the search path and logs its calls, so the tests can prove both
 * that an install happened and that none did. Install setting and network permission are varied
 * separately, because an install needs both.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.hpp"
#include "platform/fs.hpp"
#include "tools/executor/auto_fix.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;
using Fixer = ExecutionAutoFixer;

class AutoFixTest : public test::EngineTest {
 protected:
  AutoFixTest() {
    fs::create_directories(bin);
    // A stand-in installer: records its arguments and "installs" a module
    // into the run's folder, where the script finds it.
    const fs::path pip = bin / "pip";
    // Called as "pip install corvanefakemod", the script sees the module name as its second
    // argument and writes corvanefakemod.py, whose V is 42.
    std::ofstream(pip) << "#!/bin/sh\necho \"$@\" >> \"" << (home.path() / "pip.log").string()
                       << "\"\necho 'V = 42' > \"$2.py\"\n";
    fs::permissions(pip, fs::perms::owner_all);
  }
  std::shared_ptr<ExecutionEngine> engine(bool allow_install, bool network) {
    ExecutorSettings s = settings();
    s.auto_fix = true;
    (*s.source_env)["PATH"] = bin.string() + ":" + (*s.source_env)["PATH"];
    // Refuses nothing but "network", and that only when the caller asks for it.
    s.permission_checker = [network](const std::string& cap) { return cap != "network" || network; };
    auto e = make(std::move(s));
    AutoFixSettings fix;
    fix.allow_install = allow_install;
    e->set_auto_fixer(std::make_shared<Fixer>(fix));
    return e;
  }
  // A missing log reads as "", which means pip was not run.
  std::string pip_log() { return platform::fs::read_file(home.path() / "pip.log").value_or(""); }

  fs::path bin = home.path() / "bin";
};

TEST(AutoFixHelpers, Suggestions) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {"pritn", "print"}, {"Ture", "True"}, {"lenn", "len"},        {"len", "len"},
      {"PRINT", "print"}, {"zzzzzzzz", std::nullopt}, {"seperator", "separator"}};
  // An exact name comes back unchanged, a wrong case is corrected, and a word close to nothing
  // known gives no suggestion.
  for (const auto& [name, want] : names) EXPECT_EQ(Fixer::suggest_name_fix(name), want) << name;
  // Three edits: k to s, e to i, and a g added at the end.
  EXPECT_EQ(Fixer::levenshtein_distance("kitten", "sitting"), 3u);
  // The missing closers go on a new line, innermost first: "[{(" is closed by ")}]".
  EXPECT_EQ(Fixer::fix_unclosed_brackets("print((1, 2)"), "print((1, 2)\n)");
  EXPECT_EQ(Fixer::fix_unclosed_brackets("x = [{(\n"), "x = [{(\n\n)}]");
  // The shared indent of four goes, the tab becomes four spaces, and blank lines and line ends
  // lose their spaces.
  EXPECT_EQ(Fixer::fix_indentation("    if x:\n    \ty()\n   \n    z  \n"), "if x:\n    y()\n\nz\n");
  EXPECT_EQ(Fixer::suggest_shell_alias("ipconfig"), "ifconfig");
  EXPECT_EQ(Fixer::suggest_shell_alias("grep"), "findstr / Select-String");
  EXPECT_EQ(Fixer::suggest_shell_alias("sl"), "(No known alias, please check command spelling or confirm installation)");
  EXPECT_EQ(Fixer::extract_missing_module("ModuleNotFoundError: No module named 'yaml'"), "yaml");
  EXPECT_EQ(Fixer::extract_command_name("bash: line 1: sl: command not found"), "sl");
}

TEST_F(AutoFixTest, MisspeltNameIsFixedOnlyWhenNothingElseRan) {
  auto e = engine(false, true);
  ExecResult fixed = run(*e, "python", "pritn('x')");
  EXPECT_TRUE(fixed.success) << fixed.error;
  EXPECT_EQ(fixed.std_out, "x\n");
  // The result keeps the code as submitted, not the corrected text.
  EXPECT_EQ(fixed.code, "pritn('x')");
  EXPECT_EQ(fixed.metadata["auto_fixed"], true);

  // Work done before the failure would be done twice by a rerun.
  ExecResult side = run(*e, "python", "import os\nopen('marker', 'a').write('1')\npritn('x')");
  EXPECT_FALSE(side.success);
  // A rerun would have appended a second "1".
  EXPECT_EQ(platform::fs::read_file(work / "marker"), "1");
  ExecResult printed = run(*e, "python", "print('a')\npritn('x')");
  EXPECT_FALSE(printed.success);
  EXPECT_EQ(printed.std_out, "a\n");
  // A failure inside a called function is not a top-level statement.
  EXPECT_FALSE(run(*e, "python", "def f():\n    pritn('x')\nf()").success);

  // An unclosed bracket, as every Python from 3.10 on reports it ("'(' was never closed").
  ExecResult bracket = run(*e, "python", "print((1 + 2)");
  EXPECT_TRUE(bracket.success) << bracket.error;
  EXPECT_EQ(bracket.std_out, "3\n");
  EXPECT_EQ(bracket.metadata["auto_fixed"], true);

  // Python rejects an indented first line; with the shared two spaces removed, both statements
  // run.
  ExecResult indent = run(*e, "python", "  print(1)\n  print(2)\n");
  EXPECT_TRUE(indent.success) << indent.error;
  EXPECT_EQ(indent.std_out, "1\n2\n");
}

TEST_F(AutoFixTest, MissingModuleInstallNeedsTheSettingAndNetwork) {
  const std::string code = "import corvanefakemod\nprint(corvanefakemod.V)";
  EXPECT_FALSE(run(*engine(false, true), "python", code).success);
  EXPECT_FALSE(run(*engine(true, false), "python", code).success);
  // The run's own check is the calling agent's: without network there, no install.
  ExecOptions no_network;
  // The engine's own checker allows the network here, so this refusal comes from the run's options
  // alone.
  no_network.permission_checker = [](const std::string& cap) { return cap != "network"; };
  EXPECT_FALSE(run(*engine(true, true), "python", code, no_network).success);
  // Covers the three refused runs above: none of them reached pip.
  EXPECT_EQ(pip_log(), "");

  ExecResult r = run(*engine(true, true), "python", code);
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.std_out, "42\n");
  // A single line, so the module was installed once.
  EXPECT_EQ(pip_log(), "install corvanefakemod\n");
}

TEST_F(AutoFixTest, ShellFailuresAndStoppedRunsStand) {
  auto e = engine(true, true);
  ExecResult sl = run(*e, "shell", "sl");
  EXPECT_FALSE(sl.success);
  // An unknown command may get advice, but the run is not marked as repaired.
  EXPECT_FALSE(sl.metadata.contains("auto_fixed"));

  // The error text alone would be repairable, as "pritn" is close to "print"; the cancelled mark
  // is what must hold the fixer back.
  ExecResult failed;
  failed.error = "Execution stopped by user";
  failed.std_err = "NameError: name 'pritn' is not defined";
  failed.metadata["cancelled"] = true;
  RunSpec job;
  job.language = "python";
  job.code = "pritn(1)";
  // The outer optional tells that the coroutine has finished, the inner one whether the fixer
  // produced a new result.
  std::optional<std::optional<ExecResult>> out;
  Fixer fixer;
  // The closure is named because its coroutine reads the captures through it while it runs; a
  // temporary would be gone by then.
  auto go = [&]() -> platform::Task<void> { out = co_await fixer.fix(*e, failed, job); };
  platform::spawn("fix", go());
  ASSERT_TRUE(test::pump_until([&] { return out.has_value(); }));
  EXPECT_FALSE(out->has_value());
}

}  // namespace
}  // namespace corvane::tools
