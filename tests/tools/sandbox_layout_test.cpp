#include "tools/executor/sandbox_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::tools {
namespace {

// The position of the argument triple (flag, a, b) in the command line; -1: absent.
long layout_triple_at(const std::vector<std::string>& w, const std::string& flag, const std::string& a,
                 const std::string& b) {
  for (std::size_t i = 0; i + 2 < w.size(); ++i)
    if (w[i] == flag && w[i + 1] == a && w[i + 2] == b) return static_cast<long>(i);
  return -1;
}

// The work folder held open is bound by its descriptor, not its name;
// handed files are bound read-only by theirs after the fresh folders they
// may lie in, and never inside the work folder or a system folder bound
// read-only already (a mount point would have to be made there).
TEST(LightSandboxLayout, BindsWhatWasOpenedByDescriptor) {
  LightSandboxLayout layout;
  layout.home = "/home/svc";
  layout.work_dir = "/srv/data/agents/3/workspace/exchange/5";
  layout.work_fd = 12;
  layout.work_real = layout.work_dir;
  layout.read_only = {{13, "/home/svc/.corvane/data/uploads/2025-01/0a1b2c3d-4e5_f.csv"},
                      {14, "/srv/data/agents/3/workspace/exchange/5/inside.csv"},
                      {15, "/usr/share/doc/handed.txt"},
                      {16, "/srv/uploads/2025-01/0a1b2c3d-4e6_g.csv"}};
  const auto w = light_sandbox_args(layout);
  EXPECT_GE(layout_triple_at(w, "--bind-fd", "12", layout.work_dir.string()), 0);
  EXPECT_EQ(std::count(w.begin(), w.end(), "--bind"), 0);
  const long handed = layout_triple_at(w, "--ro-bind-fd", "13", "/home/svc/.corvane/data/uploads/2025-01/0a1b2c3d-4e5_f.csv");
  ASSERT_GE(handed, 0);
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "--tmpfs" && w[i + 1] == "/home/svc") {
      EXPECT_LT(static_cast<long>(i), handed);
    }
  }
  EXPECT_GE(layout_triple_at(w, "--ro-bind-fd", "16", "/srv/uploads/2025-01/0a1b2c3d-4e6_g.csv"), 0);
  EXPECT_EQ(std::count(w.begin(), w.end(), "14"), 0);
  EXPECT_EQ(std::count(w.begin(), w.end(), "15"), 0);
  EXPECT_EQ(w[w.size() - 2], layout.work_dir.string());  // --chdir <work> --

  // A work folder whose real place holds the service's home is refused,
  // whatever name it was given.
  LightSandboxLayout moved = layout;
  moved.work_real = "/home";
  EXPECT_THROW(light_sandbox_args(moved), SandboxLayoutRefused);

  // Without a descriptor the folder is bound by name.
  LightSandboxLayout by_name;
  by_name.home = "/home/svc";
  by_name.work_dir = "/srv/data/agents/3/workspace";
  const auto n = light_sandbox_args(by_name);
  EXPECT_GE(layout_triple_at(n, "--bind", by_name.work_dir.string(), by_name.work_dir.string()), 0);
}

// A run that may not write files gets its work folder read-only, bound by
// descriptor or by name, and the sandbox is not said to let it write there.
TEST(LightSandboxLayout, WorkFolderReadOnlyWithoutTheRightToWrite) {
  LightSandboxLayout layout;
  layout.home = "/home/svc";
  layout.work_dir = "/srv/data/agents/3/workspace";
  layout.work_fd = 12;
  layout.work_real = layout.work_dir;
  layout.work_read_only = true;
  const auto w = light_sandbox_args(layout);
  EXPECT_GE(layout_triple_at(w, "--ro-bind-fd", "12", layout.work_dir.string()), 0);
  EXPECT_EQ(std::count(w.begin(), w.end(), "--bind-fd"), 0);
  EXPECT_EQ(w[w.size() - 2], layout.work_dir.string());  // still its current folder

  LightSandboxLayout by_name = layout;
  by_name.work_fd = -1;
  const auto n = light_sandbox_args(by_name);
  EXPECT_GE(layout_triple_at(n, "--ro-bind", layout.work_dir.string(), layout.work_dir.string()), 0);
  EXPECT_EQ(std::count(n.begin(), n.end(), "--bind"), 0);

  const std::filesystem::path inside = layout.work_dir / "notes.txt";
  EXPECT_TRUE(light_sandbox_shows(layout, inside, false));
  EXPECT_FALSE(light_sandbox_shows(layout, inside, true));
  layout.work_read_only = false;
  EXPECT_TRUE(light_sandbox_shows(layout, inside, true));
}

}  // namespace
}  // namespace corvane::tools
