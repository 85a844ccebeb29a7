/*
 * Drives the command-line helper inside the test process: an argument list goes to companion::run,
 * and the exit status and the two texts it wrote are judged. Real files in temporary folders stand
 * behind most tests, so effects on disk are checked beside the printed text. The statuses expected
 * here are 0 for success, 1 for a failed operation, 2 for wrong usage and 4 for a refused secret
 * file. The logging test does not call run; it captures the real standard streams instead.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_home.hpp"
#include "companion/companion.hpp"
#include "data/memory_manager.hpp"
#include "platform/logger.hpp"
#include "platform/ooxml/package.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

// Hands run string streams in place of the standard ones, so both texts can be compared after the
// call. The list starts with the subcommand, not with a program name.
Outcome run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = companion::run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(Companion, FileSendPrintsMarker) {
  corvane::test::TempDir dir;
  const fs::path f = dir / "r.txt";
  std::ofstream(f) << "x";
  // Words after the path are joined with a space into one title: "my" and "report" give "my
  // report".
  Outcome r = run({"file-send", f.string(), "my", "report"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "__SEND_FILE__" + f.string() + "|my report__END__\n");
  EXPECT_EQ(run({"file-send", (dir / "none").string()}).status, 1);
  // Separators inside the parts would break the marker: the | in the path and the line break in
  // the title become spaces, and the line break at the path's end is dropped.
  EXPECT_EQ(companion::send_file_marker("/a|b\n", "line\nbreak"), "__SEND_FILE__/a b|line break__END__");
}

TEST(Companion, MediaMarkers) {
  EXPECT_EQ(run({"playaudio", "--url", "https://x.org/a.mp3", "--title", "Song"}).out,
            "__EMBED_AUDIO__https://x.org/a.mp3|Song__END__\n");
  // Without --title a video is called "Video"; without a source, as below, the command is wrong
  // usage.
  EXPECT_EQ(run({"playvideo", "--url", "https://youtu.be/a"}).out, "__EMBED_VIDEO__https://youtu.be/a|Video__END__\n");
  EXPECT_EQ(run({"playvideo"}).status, 2);
}

TEST(Companion, FileCommands) {
  corvane::test::TempDir dir;
  // The folder sub does not exist yet, so write has to create it.
  const std::string f = (dir / "sub/note.txt").string();
  EXPECT_EQ(run({"write", f, "hello", "world"}).status, 0);
  EXPECT_EQ(run({"read", f}).out, "hello world\n");
  EXPECT_NE(run({"ls", (dir / "sub").string()}).out.find("note.txt"), std::string::npos);
  // The upper-case pattern finds lower-case text, so case is ignored. A hit reads file:line: text,
  // with lines counted from 1.
  EXPECT_NE(run({"grep", "WORLD", dir.path().string()}).out.find("note.txt:1: hello world"), std::string::npos);
  const std::string moved = (dir / "moved.txt").string();
  // From here the steps build on each other: path-info and rm work on the new path that mv made.
  EXPECT_EQ(run({"mv", f, moved}).status, 0);
  EXPECT_NE(run({"path-info", moved}).out.find("\"is_file\": true"), std::string::npos);
  EXPECT_EQ(run({"rm", moved}).status, 0);
  EXPECT_FALSE(fs::exists(moved));
}

// The service's own secret files are handed out by no subcommand, not even
// through a link in the folder the command runs in.
TEST(Companion, TheServicesSecretsStayPut) {
  corvane::test::TempHome home;
  const fs::path token = home / ".corvane" / "api_token";
  fs::create_directories(token.parent_path());
  std::ofstream(token) << "TOKEN-VALUE";
  corvane::test::TempDir dir;
  fs::create_symlink(token, dir / "notes.txt");
  // An ordinary file with the same text: the refusal goes by which file is named, not by what is
  // in it.
  std::ofstream(dir / "mine.txt") << "TOKEN-VALUE in my own notes";
  const std::string link = (dir / "notes.txt").string();
  const std::string refusal = "[Permission] The service's own secret files are never handed to a tool: ";
  // Four of the five rows go through the link, whose name gives nothing away; a check of the
  // spelled path alone would let them pass.
  for (const auto& args : std::vector<std::vector<std::string>>{{"read", link},
                                                                 {"read", "~/.corvane/api_token"},
                                                                 {"file-send", link},
                                                                 {"playaudio", "--file", link},
                                                                 {"zip", (dir / "out.zip").string(), link}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 4) << args[0];
    EXPECT_NE(r.err.find(refusal), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out.find("TOKEN-VALUE"), std::string::npos) << args[0];
    EXPECT_EQ(r.out.find("__SEND_FILE__"), std::string::npos) << args[0];
  }
  // The refused zip must not leave even an empty archive behind.
  EXPECT_FALSE(fs::exists(dir / "out.zip"));
  // A search of the folder finds the agent's own file and passes the link by.
  Outcome grep = run({"grep", "TOKEN-VALUE", dir.path().string()});
  EXPECT_NE(grep.out.find("mine.txt:1:"), std::string::npos) << grep.out;
  EXPECT_EQ(grep.out.find("notes.txt"), std::string::npos) << grep.out;
}

// The skills log as they work; inside a command only the answer may reach
// standard output, and only warnings and errors reach standard error.
TEST(Companion, SkillLogLinesStayOffStandardOutput) {
  companion::send_logs_to_stderr();
  auto log = platform::get_logger("corvane.skills.search");
  // The capture swaps the process's file descriptors, so it also catches what the logging library
  // writes by itself.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log->info("Load balancing across engines");
  log->warn("duckduckgo search returned no results");
  // Flushed before the captures are read, or a buffered line could arrive after the descriptors
  // are put back.
  log->flush();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  // An exact match: the info line is dropped, and the warning carries the program's name and its
  // level but no time stamp.
  EXPECT_EQ(err, "corvane-ai: warning: duckduckgo search returned no results\n");
}

TEST(Companion, UnknownCommands) {
  EXPECT_EQ(run({"frobnicate"}).status, 2);
  EXPECT_EQ(run({"start"}).status, 2);
  // An empty argument list prints the usage text to standard output.
  EXPECT_NE(run({}).out.find("corvane-ai ocr <image> [ch|en]"), std::string::npos);
}

TEST(Companion, ZipAndUnzipRoundTrip) {
  corvane::test::TempDir dir;
  fs::create_directories(dir / "src" / "inner");
  std::ofstream(dir / "src" / "a.txt") << "alpha";
  std::ofstream(dir / "src" / "inner" / "b.txt") << "beta";
  std::ofstream(dir / "single.txt") << "one";
  const std::string archive = (dir / "out.zip").string();
  // The folder is stored under its own name and the loose file at the top. Two files in src plus
  // one make the count 3; the folders are not counted.
  Outcome z = run({"zip", archive, (dir / "src").string(), (dir / "single.txt").string()});
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_NE(z.out.find("(3 files)"), std::string::npos) << z.out;
  Outcome u = run({"unzip", archive, (dir / "back").string()});
  ASSERT_EQ(u.status, 0) << u.err;
  auto text = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text(dir / "back" / "src" / "a.txt"), "alpha");
  EXPECT_EQ(text(dir / "back" / "src" / "inner" / "b.txt"), "beta");
  EXPECT_EQ(text(dir / "back" / "single.txt"), "one");
  // An archive name with nothing to pack is wrong usage (2); an archive that does not exist is a
  // failed operation (1).
  EXPECT_EQ(run({"zip", archive}).status, 2);
  EXPECT_EQ(run({"unzip", (dir / "missing.zip").string()}).status, 1);
}

TEST(Companion, UnzipRefusesEntriesThatLeaveTheTargetFolder) {
  corvane::test::TempDir dir;
  platform::ooxml::Package evil;
  // The good entry goes in first, so an unpacker that checked names one by one while writing would
  // leave fine.txt behind.
  evil.put("fine.txt", "ok");
  evil.put("../escaped.txt", "gotcha");
  evil.save(dir / "evil.zip");
  Outcome u = run({"unzip", (dir / "evil.zip").string(), (dir / "target").string()});
  EXPECT_EQ(u.status, 1);
  EXPECT_NE(u.err.find("outside the target folder"), std::string::npos) << u.err;
  EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir / "target" / "fine.txt"));  // nothing is written once one name is refused
}

class CompanionMemory : public corvane::test::TempHomeTest {};

TEST_F(CompanionMemory, SearchesTheMemoryLibrary) {
  // A library that does not exist yet is an empty answer, not an error.
  Outcome empty = run({"memory", "--keyword", "coffee"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "No memories stored yet.\n");
  {
    // The inner scope ends the store's life before the command looks into the same file.
    data::MemoryManager store((home() / ".corvane" / "data" / "memory.db").string());
    store.initialize();
    store.add_global("global", "user_pref", "The user drinks coffee black", "coffee preference");
  }
  Outcome found = run({"memory", "--keyword", "coffee", "--limit", "5"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("The user drinks coffee black"), std::string::npos) << found.out;
  EXPECT_NE(run({"memory", "--keyword", "tea"}).out.find("No memories match 'tea'"), std::string::npos);
  EXPECT_EQ(run({"memory", "--limit", "many"}).status, 2);
}

}  // namespace
}  // namespace corvane::tools
