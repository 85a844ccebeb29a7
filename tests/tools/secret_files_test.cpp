/*
 * Checks which paths count as the service's own secret files. The tests write small files under a
 * temporary home and ask for a verdict by path, by open descriptor or as a refusal text. The
 * verdict has to follow place and file identity rather than the name alone, so the same names turn
 * up on both sides. It also depends on the configuration path in force when it is asked for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/utils.hpp"
#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "tools/secret_files.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

class SecretFilesTest : public corvane::test::TempHomeTest {
 protected:
  fs::path corvane() const { return home() / ".corvane"; }
  fs::path data() const { return corvane() / "data"; }
  // Returns the path so that files can be made right inside the lists below. The parent folders
  // come first, since a stream does not create them.
  fs::path put(const fs::path& p, const std::string& content = "x") const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
};

TEST_F(SecretFilesTest, TheServicesOwnFilesAndNothingElse) {
  const std::vector<fs::path> secret = {
      put(corvane() / "config.json"),
      put(corvane() / "api_token"),
      put(corvane() / ".secret_key"),
      put(corvane() / "tunnel_config.json"),
      put(corvane() / "backups" / "config_20250101.json"),
      put(corvane() / "desktop" / "vnc-password-7"),
      put(corvane() / "browser_profiles" / "shop" / "cookies.json"),
      put(data() / "email_config.json"),
      put(data() / "permissions.json"),
      put(data() / "agents.db"),
      put(data() / "memory.db-wal"),
      put(data() / "groups" / "messages.db"),
      put(data() / "ovix" / "agent_a1_identity.json"),
      put(data() / "communication" / "peers.json"),
      put(data() / "agents" / "3" / "config.json"),  // the agent's record, credentials included
      put(home() / ".vnc" / "passwd"),
      corvane() / "api_token.missing" / ".." / "api_token",  // spelled around
      "/proc/self/environ",
      "/proc/" + std::to_string(::getpid()) + "/cmdline",
      "/proc/1/environ",
  };
  for (const auto& p : secret) EXPECT_TRUE(is_service_secret(p)) << p;

  // config.json is secret directly in agents/3 but ordinary one level down in its workspace. The
  // service folder itself and an empty path are not secret either.
  const std::vector<fs::path> ordinary = {
      put(data() / "agents" / "3" / "workspace" / "config.json"),  // the user's files in the workspace
      put(data() / "agents" / "3" / "workspace" / "sales.db"),
      put(data() / "workspace" / "shared" / "t1" / "api_token"),
      put(data() / "uploads" / "2025-01" / "abc_config.json"),
      put(data() / "agents" / "3" / "soul.md"),
      put(corvane() / "logs" / "corvane.log"),
      put(home() / "notes" / "config.json"),
      corvane(),
      "/proc/cpuinfo",
      "",
  };
  for (const auto& p : ordinary) EXPECT_FALSE(is_service_secret(p)) << p;

  // The first path is judged; the second is only the wording shown in the message.
  EXPECT_EQ(secret_file_refusal(corvane() / "api_token", "~/.corvane/api_token"),
            "[Permission] The service's own secret files are never handed to a tool: ~/.corvane/api_token");
  EXPECT_EQ(secret_file_refusal(home() / "notes" / "config.json"), std::nullopt);
}

// A link is the file it leads to: a symbolic or hard link in an agent's
// workspace to a secret is a secret, and an open descriptor is judged by
// the file it holds.
TEST_F(SecretFilesTest, LinksAreWhatTheyLeadTo) {
  const fs::path token = put(corvane() / "api_token", "TOKEN");
  const fs::path config = put(corvane() / "config.json", "{}");
  const fs::path ws = data() / "agents" / "3" / "workspace";
  fs::create_directories(ws);
  fs::create_symlink(token, ws / "notes.txt");
  fs::create_directory_symlink(corvane(), ws / "settings");
  // A hard link has no target to resolve: config.json and copy.json are two names of one file, so
  // its identity has to give it away. own.txt gets a second name too, which shows that having
  // several links does not make a file secret.
  fs::create_hard_link(config, ws / "copy.json");
  const fs::path own = put(ws / "own.txt");
  fs::create_hard_link(own, ws / "own-again.txt");

  for (const auto& p : {ws / "notes.txt", ws / "settings" / "api_token", ws / "copy.json"})
    EXPECT_TRUE(is_service_secret(p)) << p;
  EXPECT_FALSE(is_service_secret(ws / "own-again.txt"));

  const SecretFiles rule;
  for (const auto& [p, secret] : std::vector<std::pair<fs::path, bool>>{
           {ws / "notes.txt", true}, {ws / "copy.json", true}, {own, false}}) {
    // Opening follows the symbolic link, so the descriptor for notes.txt holds the token file
    // itself.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    EXPECT_EQ(rule.contains_fd(fd), secret) << p;
    ::close(fd);
  }
}

// A configuration file given with --config, and browser profiles moved by
// its `data_dir`, are the service's too.
TEST_F(SecretFilesTest, AMovedConfigurationAndItsProfiles) {
  const fs::path elsewhere = put(home() / "etc" / "corvane.json",
                                 R"({"data_dir": "~/bigdisk"})");
  // Has to come before the checks below: data_dir is taken from this file, and its ~ stands for
  // the temporary home.
  core::set_config_path(elsewhere);
  const fs::path moved_profile = put(home() / "bigdisk" / "browser_profiles" / "mail" / "Cookies");
  EXPECT_TRUE(is_service_secret(elsewhere));
  EXPECT_TRUE(is_service_secret(moved_profile));
  // Moving the data does not make the whole folder secret: a file beside browser_profiles stays
  // ordinary.
  EXPECT_FALSE(is_service_secret(put(home() / "bigdisk" / "notes.txt")));
  // The path is kept outside the fixture, so it would otherwise carry over into later tests.
  core::set_config_path(core::default_config_path());
}

}  // namespace
}  // namespace corvane::tools
