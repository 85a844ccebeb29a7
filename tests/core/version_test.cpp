#include "core/version.hpp"
#include "platform/thread_group.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

#include "platform/process.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using platform::FakeCommandRunner;
using platform::ProcessOptions;

using corvane::test::TempDir;

// Program folder "<tmp>/app/bin" with a parent "<tmp>/app".
struct Install {
  TempDir root;
  std::map<std::string, std::string> env;
  FakeCommandRunner git;

  Install() { fs::create_directories(bin()); }
  fs::path bin() const { return root.path() / "app" / "bin"; }
  void package(const fs::path& dir, const std::string& content) { std::ofstream(dir / "package.json") << content; }
  void git_says(int status, const std::string& out) {
    git.on("git", FakeCommandRunner::result(status, out));
  }
  VersionSources sources() {
    VersionSources s;
    s.getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.runner = &git;
    s.program_dir = bin();
    return s;
  }
};

TEST(Version, EnvironmentComesFirstAndIsTrimmed) {
  Install in;
  in.env["CORVANE_VERSION"] = "  2.0.1 \n";
  in.package(in.bin(), R"({"version": "9.9.9"})");
  in.git_says(0, "v3.0.0\n");
  EXPECT_EQ(compute_version(in.sources()), "2.0.1");
  EXPECT_EQ(in.git.call_count(), 0u);
  in.env["CORVANE_VERSION"] = "   ";  // blank: next source
  EXPECT_EQ(compute_version(in.sources()), "9.9.9");
}

TEST(Version, HighestPackageJsonWins) {
  Install in;
  in.package(in.bin(), R"({"version": "1.9.0"})");
  in.package(in.bin().parent_path(), R"({"name": "corvane", "version": "1.10.0"})");
  EXPECT_EQ(compute_version(in.sources()), "1.10.0");
  // On a tie the program folder's file wins; broken ones are skipped.
  in.package(in.bin(), R"({"version": "1.10.0-beta"})");
  EXPECT_EQ(compute_version(in.sources()), "1.10.0");  // "0-beta" is no number: (0, 0, 0)
  in.package(in.bin(), R"({"version": "1.10"})");
  EXPECT_EQ(compute_version(in.sources()), "1.10.0");  // shorter key orders first
  in.package(in.bin(), "{not json");
  in.package(in.bin().parent_path(), R"({"version": ""})");
  fs::create_directories(in.bin() / ".git" / "reftable");  // a checkout whose tags only git reads
  in.git_says(0, "v1.2.3\n");
  EXPECT_EQ(compute_version(in.sources()), "1.2.3");
}

TEST(Version, GitDescribe) {
  struct Case {
    int status;
    const char* out;
    const char* want;
  };
  const Case cases[] = {
      {0, "v1.48.2-dirty\n", "1.48.2"},
      {0, "vv1.5.0+build7\n", "1.5.0"},
      {0, "1.48.2-3-g0abc123\n", "1.48.2-3-g0abc123"},
      // No tag: the version the build was made for.
      {0, "0abc123\n", ""},           // bare commit hash
      {0, "0abc123-dirty\n", ""},
      {0, "release\n", ""},
      {128, "v1.2.3\n", ""},          // git failed
  };
  for (const auto& c : cases) {
    Install in;
    fs::create_directories(in.bin() / ".git" / "reftable");  // a checkout whose tags only git reads
    in.git_says(c.status, c.out);
    EXPECT_EQ(compute_version(in.sources()), *c.want ? std::string(c.want) : std::string(kUnknownVersion)) << c.out;
    const auto calls = in.git.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"git", "describe", "--tags", "--always"}));
    EXPECT_EQ(calls[0].cwd, in.bin());
    EXPECT_EQ(calls[0].timeout, std::chrono::seconds(3));
  }
  Install none;  // git missing altogether
  EXPECT_EQ(compute_version(none.sources()), "0.0.0");
}

// A checkout with no tag has no version in git: git is not run for it,
// whether the program runs from the checkout, from a build folder inside it
// or from a linked worktree of it.
TEST(Version, ACheckoutWithoutTagsRunsNoGit) {
  struct Case {
    const char* layout;
    bool asks_git;
  };
  const Case cases[] = {
      {"refs", false},                        // no tag anywhere
      {"refs tags", false},                   // an empty tag folder
      {"refs tags loose", true},              // refs/tags/v1.0
      {"refs tags nested", true},             // refs/tags/release/v1.0
      {"refs packed", true},                  // a tag in packed-refs
      {"refs packed-branches", false},        // packed-refs without tags
      {"refs reftable", true},                // refs not kept as files
      {"worktree", true},                     // .git is a file pointing nowhere
      {"above refs", false},                  // a build folder inside a checkout without tags
      {"above refs tags loose", true},        // ... with a tag
      {"linked refs", false},                 // a linked worktree of a checkout without tags
      {"linked refs packed", true},           // ... whose main checkout has a packed tag
      {"linked-relative refs", false},        // the worktree's file names its folder relatively
      {"none", false},                        // no checkout at all: an installed program
  };
  for (const auto& c : cases) {
    Install in;
    const std::string l = c.layout;
    // The folder holding the refs, laid out as the case says.
    auto lay_refs = [&l](const fs::path& git) {
      fs::create_directories(git / "refs" / "heads");
      if (l.find("tags") != std::string::npos) fs::create_directories(git / "refs" / "tags");
      if (l.find("loose") != std::string::npos) std::ofstream(git / "refs" / "tags" / "v1.0") << "0abc\n";
      if (l.find("nested") != std::string::npos) fs::create_directories(git / "refs" / "tags" / "release");
      if (l.find("packed") != std::string::npos)
        std::ofstream(git / "packed-refs") << "# pack-refs with: peeled\n0abc refs/heads/main\n"
                                           << (l.find("packed-branches") == std::string::npos ? "0abd refs/tags/v1.0\n"
                                                                                              : "");
      if (l.find("reftable") != std::string::npos) fs::create_directories(git / "reftable");
    };
    if (l == "worktree") {
      std::ofstream(in.bin() / ".git") << "gitdir: /elsewhere\n";
    } else if (l.starts_with("above")) {
      lay_refs(in.bin().parent_path() / ".git");
    } else if (l.starts_with("linked")) {
      // <root>/main/.git holds the refs; the program's folder is a worktree of it.
      const fs::path common = in.root.path() / "main" / ".git";
      const fs::path own = common / "worktrees" / "bin";
      fs::create_directories(own);
      lay_refs(common);
      std::ofstream(own / "commondir") << "../..\n";
      if (l.starts_with("linked-relative"))
        std::ofstream(in.bin() / ".git") << "gitdir: ../../main/.git/worktrees/bin\n";
      else
        std::ofstream(in.bin() / ".git") << "gitdir: " << own.string() << "\n";
    } else if (l != "none") {
      lay_refs(in.bin() / ".git");
    }
    in.git_says(0, "v1.0\n");
    EXPECT_EQ(compute_version(in.sources()), c.asks_git ? std::string("1.0") : std::string(kUnknownVersion)) << l;
    EXPECT_EQ(in.git.call_count(), c.asks_git ? 1u : 0u) << l;
  }
}

TEST(Version, KeyOrdering) {
  EXPECT_LT(version_key("1.9.0"), version_key("1.10.0"));
  EXPECT_EQ(version_key("1.2.3.4"), (std::vector<long long>{1, 2, 3}));
  EXPECT_EQ(version_key("1.x.3"), (std::vector<long long>{0, 0, 0}));
  EXPECT_EQ(version_key("2"), (std::vector<long long>{2}));
  EXPECT_LT(version_key("1.2"), version_key("1.2.0"));
}

TEST(Version, ProcessWideValueIsCached) {
  const char* old = std::getenv("CORVANE_VERSION");
  const std::string saved = old ? old : "";
  ::setenv("CORVANE_VERSION", "7.7.7", 1);
  reset_version_cache();
  EXPECT_EQ(get_version(), "7.7.7");
  ::setenv("CORVANE_VERSION", "8.8.8", 1);
  EXPECT_EQ(get_version(), "7.7.7");
  reset_version_cache();
  EXPECT_EQ(get_version(), "8.8.8");
  if (old) ::setenv("CORVANE_VERSION", saved.c_str(), 1);
  else ::unsetenv("CORVANE_VERSION");
  reset_version_cache();
}

TEST(Version, ProgramFolderIsTheExecutables) {
  EXPECT_EQ(program_dir(), fs::read_symlink("/proc/self/exe").parent_path());
}

// User data and updates hang off the program folder: an executable in a
// build folder must resolve to the checkout that build came from, never to
// the build output a clean build deletes.
TEST(Version, ProgramFolderOfABuildIsItsSourceCheckout) {
  TempDir root;
  const fs::path checkout = root.path() / "checkout";
  const fs::path build = root.path() / "elsewhere" / "build-fresh";
  fs::create_directories(checkout);
  fs::create_directories(build);
  std::ofstream(checkout / "CMakeLists.txt") << "project(x)\n";
  std::ofstream(build / "CMakeCache.txt") << "CMAKE_BUILD_TYPE:STRING=Release\n"
                                          << "CMAKE_HOME_DIRECTORY:INTERNAL=" << checkout.string() << "\n";
  EXPECT_EQ(program_folder_for(build), checkout);

  // Resources beside or above the executable win; a plain folder is itself.
  const fs::path installed = root.path() / "opt" / "bin";
  fs::create_directories(installed.parent_path() / "aiskills");
  fs::create_directories(installed);
  EXPECT_EQ(program_folder_for(installed), installed.parent_path());
  const fs::path plain = root.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(program_folder_for(plain), plain);
  // A cache naming a folder that is gone: the executable's folder.
  fs::remove(checkout / "CMakeLists.txt");
  EXPECT_EQ(program_folder_for(build), build);
}

// The test binaries themselves sit in a build folder of this checkout.
TEST(Version, ThisBuildResolvesToItsCheckout) {
  const fs::path folder = program_folder_for(program_dir());
  EXPECT_NE(folder, program_dir());
  EXPECT_TRUE(fs::exists(folder / "CMakeLists.txt"));
}

}  // namespace
}  // namespace corvane::core

namespace corvane::core {
namespace {

TEST(VersionProbe, RunsBesideStartUpAndGetVersionWaitsForIt) {
  ::setenv("CORVANE_VERSION", "7.8.9", 1);
  reset_version_cache();
  EXPECT_FALSE(known_version().has_value());
  platform::ThreadGroup owner("version_test");
  start_version_probe(owner);
  start_version_probe(owner);  // a second start while probing is a no-op
  EXPECT_EQ(get_version(), "7.8.9");
  owner.join();
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_EQ(known_version(), std::optional<std::string>("7.8.9"));
  ::unsetenv("CORVANE_VERSION");
  reset_version_cache();
}

// Hints name the service program as the user can type it wherever they
// stand: by name when the search path finds it, else by its whole path.
TEST(ProgramCommand, NamesTheProgramAsTheUserTypesIt) {
  TempDir root;
  const fs::path checkout = fs::weakly_canonical(root.path()) / "checkout";
  fs::create_directories(checkout / "build");
  fs::create_directories(root / "elsewhere");
  std::ofstream(checkout / "build" / "corvane") << "#!/bin/sh\n";
  const fs::path build = checkout / "build";
  const struct {
    fs::path dir;
    std::string path_env, shown;
  } cases[] = {
      {build, "/usr/bin:/bin", (build / "corvane").string()},
      {build, "/usr/bin:" + build.string(), "corvane"},
      {root / "elsewhere", "/usr/bin", "corvane"},  // no program there
  };
  for (const auto& c : cases) EXPECT_EQ(program_command_for(c.dir, c.path_env), c.shown) << c.dir;
}

}  // namespace
}  // namespace corvane::core
