// Files a model names are judged by what was opened: the descriptor's place
// for the agent's folders and its identity for the service's secret files,
// never by looking the name up again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "platform/fs.hpp"
#include "support/temp_home.hpp"
#include "tools/office/office_common.hpp"
#include "tools/opened_file.hpp"
#include "tools/secret_files.hpp"
#include "tools/uploads_store.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

class OpenedFileTest : public corvane::test::TempHomeTest {
 protected:
  fs::path corvane() const { return home() / ".corvane"; }
  fs::path data() const { return corvane() / "data"; }
  fs::path workspace(int agent = 3) const { return data() / "agents" / std::to_string(agent) / "workspace"; }
  fs::path put(const fs::path& p, const std::string& content = "x") const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }
  // Agent 3 holding exactly the given rights, in this data folder.
  SkillCall agent_call(std::set<std::string> rights, const fs::path& data_dir = {}) const {
    SkillCall call;
    call.agent_path = "3";
    call.data_dir = data_dir.empty() ? data() : data_dir;
    call.check_permission = [rights](const std::string& cap) { return rights.count(cap) > 0; };
    return call;
  }
  static std::string read_fd(const OpenedFile& f) {
    std::string out;
    char buf[256];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(f.fd(), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }
};

// The name is looked at, then swapped for a link before the open: what was
// opened is judged, so the link's target is refused and nothing of it is read.
TEST_F(OpenedFileTest, ALinkSwappedInBetweenTheCheckAndTheOpenIsJudgedAsOpened) {
  const fs::path report = put(workspace() / "userfiles" / "report.txt", "REPORT");
  const fs::path diary = put(home() / "private" / "diary.txt", "DIARY");
  const fs::path token = put(corvane() / "api_token", "TOKEN");
  const fs::path wal = put(data() / "agents.db-wal", "WAL");
  struct Case {
    const char* name;
    std::set<std::string> rights;
    fs::path swap_to;  // empty: no swap
    std::string refusal_part;
  };
  const std::vector<Case> cases = {
      {"outside the agent's folders", {"file_read"}, diary, "outside the agent's folders"},
      {"the API token", {"file_read", "file_write"}, token, "secret files"},
      {"a database journal", {"file_read", "file_write"}, wal, "secret files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(report, "REPORT");
    bool hook_ran = false;
    const office::ModelFile checked = office::checked_model_file("report.txt", agent_call(c.rights), [&] {
      hook_ran = true;
      fs::remove(report);
      fs::create_symlink(c.swap_to, report);
    });
    EXPECT_TRUE(hook_ran);
    ASSERT_TRUE(checked.refusal.has_value());
    EXPECT_NE(checked.refusal->find(c.refusal_part), std::string::npos) << *checked.refusal;
    EXPECT_EQ(checked.file, nullptr);
    fs::remove(report);
  }

  // Unswapped, the same call holds the file open, and the store copies that
  // very file even when the name is swapped afterwards.
  put(report, "REPORT");
  const office::ModelFile ok = office::checked_model_file("report.txt", agent_call({"file_read"}));
  ASSERT_FALSE(ok.failure()) << *ok.failure();
  ASSERT_NE(ok.file, nullptr);
  EXPECT_EQ(read_fd(*ok.file), "REPORT");
  fs::remove(report);
  fs::create_symlink(token, report);
  UploadsStore store(data() / "uploads", [] { return std::string(); });
  const Json stored = store.store_opened(*ok.file, "report.txt");
  ASSERT_TRUE(stored.value("success", false)) << stored.dump();
  EXPECT_EQ(platform::fs::read_file(stored["stored_path"].get<std::string>()), "REPORT");
  EXPECT_EQ(stored["name"], "report.txt");
}

// A hard link in a workspace to any file the secret-files rule names is that
// file: refused to read, to send and to store, whatever the caller's rights.
TEST_F(OpenedFileTest, HardLinksInAWorkspaceToEveryNamedSecretAreRefused) {
  const std::vector<fs::path> secrets = {
      corvane() / "config.json",
      corvane() / "api_token",
      corvane() / ".secret_key",
      corvane() / "tunnel_config.json",
      data() / "agents.db",
      data() / "agents.db-wal",
      data() / "agents.db-shm",
      data() / "agents.db-journal",
      data() / "memory.db-wal",
      data() / "groups" / "messages.db-shm",
      data() / "communication" / "message_queue.db-journal",
      data() / "communication" / "peers.json",
      data() / "email_config.json",
      data() / "permissions.json",
      data() / "agents" / "4" / "config.json",
      data() / "ovix" / "node.key",
      corvane() / "backups" / "config_20250101.json",
  };
  UploadsStore store(data() / "uploads", [] { return std::string(); });
  int n = 0;
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.string());
    put(secret, "SECRET");
    const std::string rel = "link" + std::to_string(n++) + ".bin";
    const fs::path link = workspace() / "userfiles" / rel;
    fs::create_directories(link.parent_path());
    fs::create_hard_link(secret, link);

    const office::ModelFile checked = office::checked_model_file(rel, agent_call({"file_read", "file_write"}));
    ASSERT_TRUE(checked.refusal.has_value());
    EXPECT_NE(checked.refusal->find("secret files"), std::string::npos) << *checked.refusal;
    EXPECT_EQ(checked.file, nullptr);
    const Json stored = store.store_file(link.string());
    EXPECT_FALSE(stored.value("success", true)) << stored.dump();
    EXPECT_TRUE(is_service_secret(link));
  }
  // A hard link to a file of the user's own is an ordinary file.
  const fs::path notes = put(home() / "notes.txt", "NOTES");
  fs::create_hard_link(notes, workspace() / "userfiles" / "notes.txt");
  const office::ModelFile mine = office::checked_model_file("notes.txt", agent_call({"file_read"}));
  ASSERT_FALSE(mine.failure()) << *mine.failure();
  EXPECT_EQ(read_fd(*mine.file), "NOTES");
  EXPECT_TRUE(store.store_file((workspace() / "userfiles" / "notes.txt").string()).value("success", false));
}

// The agent's folders come from the call: the same agent in another data
// folder owns that folder's workspace, not the configuration's.
TEST_F(OpenedFileTest, TheAgentsFoldersComeFromTheCall) {
  const fs::path other = home() / "elsewhere" / "data";
  put(other / "agents" / "3" / "workspace" / "a.txt", "A");
  const fs::path in_config = put(workspace() / "b.txt", "B");

  const office::ModelFile own = office::checked_model_file((other / "agents/3/workspace/a.txt").string(),
                                                   agent_call({"file_read"}, other));
  ASSERT_FALSE(own.failure()) << *own.failure();
  EXPECT_EQ(read_fd(*own.file), "A");
  const office::ModelFile not_own = office::checked_model_file(in_config.string(), agent_call({"file_read"}, other));
  ASSERT_TRUE(not_own.refusal.has_value());
  EXPECT_NE(not_own.refusal->find("The service's own folder is not open to agents"), std::string::npos)
      << *not_own.refusal;
}

TEST_F(OpenedFileTest, MissingFilesAndFoldersAreNamedAsTheModelWroteThem) {
  fs::create_directories(workspace() / "userfiles" / "dir");
  const office::ModelFile missing = office::checked_model_file(" 'nope.txt' ", agent_call({"file_read"}));
  EXPECT_EQ(missing.error, "File does not exist:  'nope.txt' ");
  const office::ModelFile folder = office::checked_model_file("dir", agent_call({"file_read"}));
  EXPECT_EQ(folder.error, "Not a file: dir");
  EXPECT_EQ(folder.file, nullptr);
}

// Where the service writes a picture for an agent: in the data folder only
// inside its own workspace, with the right to write, never over a file of the
// service; outside the service's folders where its sandbox, if any, shows.
TEST_F(OpenedFileTest, OutputPathsStayInsideTheAgentsOwnFolders) {
  const fs::path token = put(corvane() / "api_token", "TOKEN");
  put(data() / "agents" / "3" / "soul.md", "SOUL");
  fs::create_directories(workspace() / "userfiles");
  fs::create_symlink(token, workspace() / "userfiles" / "pretty.png");
  struct Case {
    std::string path;
    std::set<std::string> rights;
    std::optional<fs::path> lands;  // nothing: refused
    std::string mode = "local";
  };
  const std::vector<Case> cases = {
      {"shot.png", {"file_write"}, workspace() / "userfiles" / "shot.png"},
      {"~/.corvane/data/agents/3/workspace/a/b.png", {"file_write"}, workspace() / "a" / "b.png"},
      {"shot.png", {"file_write"}, workspace() / "userfiles" / "shot.png", "sandbox"},
      {"~/shot.png", {"file_read", "file_write"}, home() / "shot.png"},
      {"~/.corvane/data/workspace/shared/t1/c.png", {"file_read", "file_write"}, std::nullopt},
      {"shot.png", {"file_read"}, std::nullopt},
      {"~/.corvane/api_token", {"file_read", "file_write"}, std::nullopt},
      {"~/.corvane/data/agents.db", {"file_read", "file_write"}, std::nullopt},
      {"~/.corvane/data/agents/3/soul.md", {"file_read", "file_write"}, std::nullopt},
      {"~/.corvane/data/agents/4/workspace/x.png", {"file_read", "file_write"}, std::nullopt},
      {"~/.corvane/logs/shot.png", {"file_read", "file_write"}, std::nullopt},
      {"~/shot.png", {"file_write"}, std::nullopt},
      {"~/shot.png", {"file_read", "file_write"}, std::nullopt, "sandbox"},
      {"pretty.png", {"file_read", "file_write"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.mode);
    SkillCall call = agent_call(c.rights);
    call.request.execution_mode = c.mode;
    const office::OutputPlace place = office::checked_agent_output(call, c.path);
    if (c.lands) {
      EXPECT_FALSE(place.refusal) << *place.refusal;
      EXPECT_EQ(place.path, fs::weakly_canonical(*c.lands));
    } else {
      EXPECT_TRUE(place.refusal.has_value()) << place.path;
    }
  }
  EXPECT_EQ(platform::fs::read_file(token), "TOKEN");
}

}  // namespace
}  // namespace corvane::tools
