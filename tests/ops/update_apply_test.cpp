// Applying an update to a git checkout: whatever step fails, the checkout is
// left as it ran before the update (its commit, local edits and untracked
// files), nothing restarts, and safe mode ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ops/update_manager.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "update_fixtures.hpp"

namespace corvane::ops {
namespace {

using namespace update_fixtures;

class UpdateApplyTest : public GitUpdateTest {
 protected:
  // What the checkout holds besides its commit.
  struct Tree {
    std::string app, notes, scratch, status, stashes;
    bool operator==(const Tree&) const = default;
  };
  Tree tree() {
    return Tree{platform::fs::read_file(program_ / "app.txt").value_or("<none>"),
                platform::fs::read_file(program_ / "notes.txt").value_or("<none>"),
                platform::fs::read_file(program_ / "scratch.txt").value_or("<none>"),
                sh("git status --porcelain", program_, genv_), sh("git stash list", program_, genv_)};
  }

  // The update ended without touching what runs: no restart, safe mode left,
  // the failure and its rollback recorded.
  void expect_nothing_ran(UpdateManager& m, const UpdateRecord& r) {
    EXPECT_EQ(r.status, "rollback") << r.error;
    EXPECT_EQ(replacer_.calls, 0);
    EXPECT_EQ(queue_.resumes, queue_.drains);
    EXPECT_FALSE(queue_.draining);
    EXPECT_FALSE(broadcaster_.is_reloading());
    EXPECT_EQ(m.status(), "idle");
    auto history = m.get_history();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]["status"], "rollback");
    EXPECT_EQ(history[0]["error"], r.error);
    EXPECT_NE(history[0]["to_version"], "latest");
  }
};

// The release cannot be merged: the checkout has a commit of its own, so the
// fast-forward is impossible with or without local edits set aside.
TEST_F(UpdateApplyTest, FailedMergeLeavesTheCheckoutAsItWas) {
  struct Case {
    const char* name;
    bool local_edits;
    const char* error_start;
  };
  for (const Case& c : std::vector<Case>{{"clean tree", false, "git pull failed and cannot stash"},
                                         {"local edits", true, "git pull failed (even after stash)"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    replacer_.calls = 0;
    SetUp();
    publish("1.1.0");
    write(program_ / "notes.txt", "a local commit\n");
    sh("git commit -q -am local", program_, genv_);
    if (c.local_edits) {
      write(program_ / "notes.txt", "a local commit\nand an edit on top\n");
      write(program_ / "app.txt", "line 1\nline 2\nline 3\nline 4\nline 5 (local)\n");
      write(program_ / "scratch.txt", "untracked\n");
    }
    const std::string before_head = head();
    const Tree before = tree();
    auto m = make(git_settings());
    UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
    EXPECT_EQ(r.error.rfind(c.error_start, 0), 0u) << r.error;
    expect_nothing_ran(*m, r);
    EXPECT_EQ(head(), before_head);
    EXPECT_TRUE(tree() == before) << "status before:\n" << before.status << "\nafter:\n" << tree().status;
    EXPECT_FALSE(fs::exists(program_ / "build.log")) << "nothing is built from an unmerged release";
  }
}

// A build that fails after the merge takes the checkout back to the commit
// that ran, with the local edits it had, including edits to files that the
// release changed, and edits that clash with the release (set aside while
// the release was merged and built).
TEST_F(UpdateApplyTest, FailedBuildRollsBackToTheSnapshot) {
  struct Case {
    const char* name;
    UpdateType type;
    const char* app_edit;  // null: app.txt as released
  };
  const char* const beside = "line 1\nline 2\nline 3\nline 4\nline 5 (local)\n";
  const char* const clashing = "line 1 (local)\nline 2\nline 3\nline 4\nline 5\n";  // the release changes line 1
  for (const Case& c : std::vector<Case>{{"full, edit elsewhere", UpdateType::Full, nullptr},
                                         {"code, edit elsewhere", UpdateType::Code, nullptr},
                                         {"full, edit in a changed file", UpdateType::Full, beside},
                                         {"full, edit that clashes with the release", UpdateType::Full, clashing},
                                         {"code, edit that clashes with the release", UpdateType::Code, clashing}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    replacer_.calls = 0;
    SetUp();
    publish("1.1.0");
    write(program_ / "notes.txt", "my notes\n");
    if (c.app_edit) write(program_ / "app.txt", c.app_edit);
    write(program_ / "scratch.txt", "untracked\n");
    const Tree before = tree();
    auto s = git_settings();
    s.build_command = {"/bin/sh", "-c", "echo 'compile error' >&2; exit 2"};
    auto m = make(s);
    UpdateRecord r = platform::run_until_complete(m->apply_update(c.type));
    EXPECT_NE(r.error.find("build failed (exit code 2)"), std::string::npos) << r.error;
    expect_nothing_ran(*m, r);
    EXPECT_EQ(head(), v1_);
    EXPECT_TRUE(tree() == before) << "status before:\n" << before.status << "\nafter:\n" << tree().status;
  }
}

// After a failed build the install is the one that ran: the release is still
// announced, and once the build works the same update goes through.
TEST_F(UpdateApplyTest, AnUpdateRolledBackAfterAFailedBuildCanBeRetried) {
  publish("1.1.0");
  auto s = git_settings();
  s.build_command = {"/bin/sh", "-c", "test -f build-ok && echo built > build.log"};
  auto m = make(s);
  UpdateRecord failed = platform::run_until_complete(m->apply_update(UpdateType::Full));
  expect_nothing_ran(*m, failed);
  EXPECT_EQ(head(), v1_);

  UpdateInfo info = platform::run_until_complete(m->check_for_update());
  EXPECT_TRUE(info.has_update);
  EXPECT_EQ(info.current_version, "1.0.0");
  EXPECT_EQ(info.latest_version, "1.1.0");

  write(program_ / "build-ok", "");
  UpdateRecord r = platform::run_until_complete(m->apply_update(UpdateType::Full));
  EXPECT_EQ(r.status, "restarting") << r.error;
  EXPECT_EQ(r.to_version, "1.1.0");
  EXPECT_EQ(head(), sh("git rev-parse v1.1.0^{commit}", program_, genv_));
  EXPECT_EQ(replacer_.calls, 1);
  auto history = m->get_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["status"], "restarting");
  EXPECT_EQ(history[1]["status"], "rollback");
}

}  // namespace
}  // namespace corvane::ops
