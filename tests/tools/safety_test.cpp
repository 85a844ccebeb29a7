/*
 * Exercises two guards on command text. One compares code with a set of blocked commands and names
 * the entry that refused it. The other refuses commands that would start the service again, which
 * depends on the folder they run in as well as on their words. The first needs only strings, the
 * second a fixture with a mock install folder and an unrelated one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"
#include "tools/executor/safety.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

std::set<std::string> blocked() { return {dangerous_commands().begin(), dangerous_commands().end()}; }

TEST(SafetyCheck, RefusesDangerousAndAllowsLookAlikes) {
  struct Case {
    std::string code;
    std::string reason;  // empty: allowed
  };
  // The entry reboot matches inside a longer word, so "echo rebooting" is refused, while format
  // does not match "formatted". "rm -rf /" begins "rm -rf /tmp/build" and refuses it, but not
  // "./build". Swapped flags (rm -fr /) are reported under the same entry, and a line break
  // between dd and if= counts as a space.
  const std::vector<Case> cases = {
      {"sudo reboot", "reboot"},
      {"echo rebooting", "reboot"},
      {"rm -rf ./build", ""},
      {"rm -rf /tmp/build", "rm -rf /"},
      {"rm -fr /", "rm -rf /"},
      {"rm -rf /*", "rm -rf /"},
      {"FORMAT c:", "format (format disk)"},
      {"# fork bomb demo\nprint(1)", "fork bomb"},
      {"dd\nif=/dev/sda of=x", "dd (direct disk write)"},
      {":(){ :|:& };:", "fork bomb"},
      {"mkfs.ext4 /dev/sdb1", "mkfs (format disk)"},
      {"shutdown -h now", "shutdown -h now"},
      {"init 0", "init 0"},
      {"chown -R me .", "chown -R (recursively change ownership)"},
      {"chmod -R 777 / && ls", "chmod -R 777 / (open root directory permissions)"},
      {"del /f /s /q C:\\Windows", "del /f /s /q (delete system files)"},
      {"ls -la && echo done", ""},
      {"python3 script.py", ""},
      {"rm file.txt", ""},
      {"echo formatted", ""},
  };
  const auto set = blocked();
  for (const auto& c : cases) {
    auto [ok, reason] = check_safety(c.code, set);
    if (c.reason.empty()) {
      EXPECT_TRUE(ok) << c.code << " -> " << reason;
    } else {
      EXPECT_FALSE(ok) << c.code;
      EXPECT_EQ(reason, "Dangerous command intercepted: " + c.reason) << c.code;
    }
  }
}

TEST(SafetyCheck, ExtraBlockedEntriesAreSubstrings) {
  auto set = blocked();
  // The entry has capitals and the code has none: matching ignores case, yet the reason gives the
  // entry as it was added.
  set.insert("Secret-Tool");
  auto [ok, reason] = check_safety("run secret-tool now", set);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "Dangerous command intercepted: Secret-Tool");
}

TEST(SafetyCheck, Normalisation) { EXPECT_EQ(normalize_command("  a \t b\n\nc  "), "a b c"); }

class SelfRunGuard : public ::testing::Test {
 protected:
  // The members are declared below but built before this body runs, so both folders exist here.
  // Each stream closes at the end of its statement, so the files are complete when a test starts.
  SelfRunGuard() {
    std::ofstream(install.path() / kEntryFileName) << "bin";
    std::ofstream(install.path() / "start.sh") << "#!/bin/sh";
  }
  corvane::test::TempDir install;
  corvane::test::TempDir elsewhere;
};

TEST_F(SelfRunGuard, InstallFolderRuns) {
  // The two files from the constructor are enough for the folder to count as an install; the
  // refusals below rest on that.
  ASSERT_TRUE(is_install_folder(install.path()));
  auto script = check_self_run("bash start.sh", install.path());
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "[Self-protection] Running the corvane startup script is forbidden. The corvane service is already "
                     "running; test the functionality you need directly.");
  auto service = check_self_run("corvane-ai start", install.path());
  ASSERT_TRUE(service);
  EXPECT_EQ(*service,
            "[Self-protection] Starting the corvane service inside corvane is forbidden. The corvane service is "
            "already running; do not start it again.");
  auto entry = check_self_run("./corvane", install.path());
  ASSERT_TRUE(entry);
  // rfind from position 0 can match only at the start, so the rest of the message is left open.
  EXPECT_EQ(entry->rfind("[Self-protection] Starting corvane's own process is forbidden (corvane).", 0), 0u);
}

TEST_F(SelfRunGuard, OtherFoldersGoAheadUnlessCdIntoInstall) {
  // The commands refused in the install folder pass here. A cd in the command replaces the
  // starting folder, whether its path is quoted or not and whether && or ; follows.
  EXPECT_FALSE(check_self_run("bash start.sh", elsewhere.path()));
  EXPECT_FALSE(check_self_run("corvane-ai start", elsewhere.path()));
  EXPECT_FALSE(check_self_run("ls ~/.corvane --debug", elsewhere.path()));
  EXPECT_TRUE(check_self_run("cd " + install.path().string() + " && bash start.sh", elsewhere.path()));
  EXPECT_TRUE(check_self_run("cd '" + install.path().string() + "'; corvane-ai run", elsewhere.path()));
}

TEST_F(SelfRunGuard, EntryWithFlagAnywhere) {
  auto r = check_self_run("./corvane --tray", elsewhere.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfind("[Self-protection] Detected corvane with corvane's own options", 0), 0u);
  // A second service on the same data: the program with a web, server or port option.
  for (const char* code : {"corvane --web 9999", "./corvane --web", "/usr/local/bin/corvane --server",
                           "nohup corvane --port=8080 &", "cd /tmp && corvane --web 9999 --tray"}) {
    auto web = check_self_run(code, elsewhere.path());
    ASSERT_TRUE(web) << code;
    EXPECT_EQ(web->rfind("[Self-protection] Detected corvane with corvane's own options", 0), 0u) << *web;
  }
  // Other programs, and options that only begin like one of the program's own, go ahead.
  for (const char* code : {"corvane-ai web-search x --debug", "corvane-ai web --port 8768", "curl --webhook x",
                           "./corvane --webhook-test", "python3 -m http.server --port 9000", "ls ~/.corvane --web"}) {
    EXPECT_FALSE(check_self_run(code, elsewhere.path())) << code;
  }
}

}  // namespace
}  // namespace corvane::tools
