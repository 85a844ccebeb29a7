/*
 * Calls the companion command in-process with argument lists and checks its exit status and what
 * it prints. Commands that send files or play media only print a marker line for the caller to
 * read, while the file commands act on the disk directly. Tests that touch files do so in a
 * temporary folder of their own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_home.hpp"
#include "tools/companion/companion.hpp"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

// String streams stand in for the terminal, so a test can compare the text exactly without
// starting a process.
Outcome run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = companion::run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(Companion, FileSendPrintsMarker) {
  corvane::test::TempDir dir;
  const fs::path f = dir / "r.txt";
  std::ofstream(f) << "x";
  Outcome r = run({"file-send", f.string(), "my", "report"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "__SEND_FILE__" + f.string() + "|my report__END__\n");
  EXPECT_EQ(run({"file-send", (dir / "none").string()}).status, 1);
  // A `|` or a line break would split the marker wrongly, so each inner one becomes a space. The
  // newline at the end of the path leaves nothing behind.
  EXPECT_EQ(companion::send_file_marker("/a|b\n", "line\nbreak"), "__SEND_FILE__/a b|line break__END__");
}

TEST(Companion, MediaMarkers) {
  EXPECT_EQ(run({"playaudio", "--url", "https://x.org/a.mp3", "--title", "Song"}).out,
            "__EMBED_AUDIO__https://x.org/a.mp3|Song__END__\n");
  // Without `--title` the title falls back to `Video`; without `--url` the status is 2.
  EXPECT_EQ(run({"playvideo", "--url", "https://youtu.be/a"}).out, "__EMBED_VIDEO__https://youtu.be/a|Video__END__\n");
  EXPECT_EQ(run({"playvideo"}).status, 2);
}

TEST(Companion, FileCommands) {
  corvane::test::TempDir dir;
  const std::string f = (dir / "sub/note.txt").string();
  // `sub` does not exist yet, so `write` has to create the parent folder. The remaining words are
  // joined with single spaces.
  EXPECT_EQ(run({"write", f, "hello", "world"}).status, 0);
  EXPECT_EQ(run({"read", f}).out, "hello world\n");
  EXPECT_NE(run({"ls", (dir / "sub").string()}).out.find("note.txt"), std::string::npos);
  // The search ignores case and goes down into subfolders, and a hit is printed as path, line
  // number and text.
  EXPECT_NE(run({"grep", "WORLD", dir.path().string()}).out.find("note.txt:1: hello world"), std::string::npos);
  const std::string moved = (dir / "moved.txt").string();
  EXPECT_EQ(run({"mv", f, moved}).status, 0);
  EXPECT_NE(run({"path-info", moved}).out.find("\"is_file\": true"), std::string::npos);
  EXPECT_EQ(run({"rm", moved}).status, 0);
  EXPECT_FALSE(fs::exists(moved));
}

TEST(Companion, UnknownAndUnbuiltCommands) {
  // `web-search` has a status of its own, 3, which sets it apart from the 2 given for a word that
  // is no command.
  EXPECT_EQ(run({"web-search", "cats"}).status, 3);
  EXPECT_EQ(run({"frobnicate"}).status, 2);
  EXPECT_EQ(run({"start"}).status, 2);
  EXPECT_NE(run({}).out.find("corvane-ai ocr <image> [ch|en]"), std::string::npos);
}

}  // namespace
}  // namespace corvane::tools
