// The running program's working-folder deletion against an agent that swaps
// a folder of its own workspace for a link to agent 1's folder, back and
// forth, as fast as it can (what a sandboxed agent's command may do in its
// workspace): a person deleting a file of that folder, again and again,
// never deletes agent 1's file of the same name, which the link would reach
// if the entry were removed by its name after the folder was judged.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/program_support.hpp"
#include "e2e/scripted_model.hpp"
#include "platform/fs.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

class WorkspaceDeleteRace : public ScriptedProgramTest {};

TEST_F(WorkspaceDeleteRace, ADeletionNeverFollowsALinkSwappedInAfterTheFolderWasJudged) {
  start(model_.server);
  const std::string agent = make_agent("Swapper", "sandbox");
  ASSERT_FALSE(agent.empty());
  const fs::path agent_one = data() / "agents" / "1";
  fs::create_directories(agent_one);
  const fs::path victim = agent_one / "notes.md";
  platform::fs::atomic_write(victim, "AGENT-ONE");

  // The agent's folder, and a link to agent 1's folder beside it.
  const fs::path ws = workspace(agent);
  fs::create_directories(ws / "sub");
  fs::create_directory_symlink(agent_one, ws / "sub_link");
  const int real_dir = ::open((ws / "sub").c_str(), O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real_dir, 0);
  auto put_decoy = [real_dir] {
    const int fd = ::openat(real_dir, "notes.md", O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) ::close(fd);
  };
  put_decoy();

  // The agent's loop: "sub" is the folder, then the link, then the folder...
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const int parent = ::open(ws.c_str(), O_DIRECTORY | O_CLOEXEC);
    while (!done.load()) {
      // RENAME_EXCHANGE: both names stay, their entries trade places at once.
      ::syscall(SYS_renameat2, parent, "sub", parent, "sub_link", 2U);
    }
    ::close(parent);
  });

  int reached = 0, lost = 0;
  for (int i = 0; i < 300 && lost == 0; ++i) {
    auto r = call_api("DELETE", "/api/workdir/delete/sub/notes.md?agent=" + agent, nullptr);
    if (r.status == 200) ++reached;
    if (!fs::exists(victim)) {
      ++lost;
      platform::fs::atomic_write(victim, "AGENT-ONE");
    }
    put_decoy();
  }
  done = true;
  swapper.join();
  ::close(real_dir);
  EXPECT_EQ(lost, 0) << "agent 1's file was deleted through the swapped-in link";
  EXPECT_GT(reached, 0) << "no deletion of the agent's own file went through";
  stop();
}

}  // namespace
}  // namespace corvane::test
