/*
 * Checks file helpers on a real temporary folder: replacing a file as a whole, writing in place,
 * owner-only files and folders, path containment and file locks. Most tests follow one pattern:
 * prepare a file, folder or link, call the helper, then look at the content, the permission bits
 * and what else is left in the folder. Some tests change state of the whole process, such as
 * TMPDIR, HOME, a signal handler or a resource limit, and put it back before they end.
 */
#include "platform/fs.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace corvane::platform::fs {
namespace {

namespace stdfs = std::filesystem;

// Gives each test its own temporary folder and small helpers to prepare and inspect files in it.
class FsTest : public ::testing::Test {
 protected:

  // Follows links, so it reports the mode of what a link points to. The mask drops the file type
  // bits and keeps the permission, setuid, setgid and sticky bits.
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The stream is a temporary, so it is flushed and closed by the end of the statement and the
  // data is there for the next call.
  static void put(const stdfs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }
  // Names in the folder other than the ones given.
  std::vector<std::string> extra_entries(std::initializer_list<std::string> expected) const {
    // Looks at the top level of the folder only, not inside its subfolders.
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
    }
    return out;
  }

  // Must stay declared before dir_, which is initialised from it; members are built in order of
  // declaration.
  corvane::test::TempDir tmp_{"corvane-fs"};
  const stdfs::path dir_ = tmp_.path();
};

TEST_F(FsTest, PrivateFileIsRewrittenOnlyWhenItsContentOrModeDiffer) {
  const auto file = dir_ / "token";
  // The inode number tells the old file left alone from a new one put in its place.
  auto inode = [&] {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_ino;
  };
  EXPECT_TRUE(write_private_file_if_changed(file, "abc\n"));  // missing
  EXPECT_EQ(mode_of(file), 0600u);
  const auto first = inode();
  EXPECT_FALSE(write_private_file_if_changed(file, "abc\n"));  // unchanged
  EXPECT_EQ(inode(), first);
  EXPECT_TRUE(write_private_file_if_changed(file, "abd\n"));   // same size, other text
  EXPECT_EQ(read_file(file), "abd\n");
  EXPECT_TRUE(write_private_file_if_changed(file, "abd"));      // shorter
  EXPECT_EQ(read_file(file), "abd");
  ::chmod(file.c_str(), 0644);
  EXPECT_TRUE(write_private_file_if_changed(file, "abd"));      // readable by others
  EXPECT_EQ(mode_of(file), 0600u);
  // A link in its place is replaced by a file of its own, never followed.
  const auto elsewhere = dir_ / "elsewhere";
  // The link's target has the same text and mode as the file wanted, so a check that followed the
  // link would find nothing to do and return false.
  put(elsewhere, "abd");
  ::chmod(elsewhere.c_str(), 0600);
  stdfs::remove(file);
  stdfs::create_symlink(elsewhere, file);
  EXPECT_TRUE(write_private_file_if_changed(file, "abd"));
  EXPECT_FALSE(stdfs::is_symlink(file));
}

TEST_F(FsTest, AtomicWriteCreatesFileAndFolders) {
  stdfs::path target = dir_ / "a" / "b" / "config.json";
  // The explicit length carries the text past its embedded zero byte, where a string built from
  // the pointer alone would stop.
  atomic_write(target, std::string("{\"k\": \"中\"}\n\0end", 18));
  EXPECT_EQ(read_file(target), std::string("{\"k\": \"中\"}\n\0end", 18));
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(stdfs::directory_iterator(target.parent_path())->path(), target);  // no temp file left
}

TEST_F(FsTest, AtomicWriteKeepsExistingModeUnlessOneIsGiven) {
  stdfs::path target = dir_ / "data.json";
  put(target, "old");
  ::chmod(target.c_str(), 0640);
  // 0640 differs from the 0644 a new file got above, so finding it afterwards shows the old mode
  // was carried over to the new content.
  atomic_write(target, "new");
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640u);
  atomic_write(target, "newer", 0600);
  EXPECT_EQ(mode_of(target), 0600u);
  atomic_write(dir_ / "fresh", "x", 0600);
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0600u);
  EXPECT_TRUE(extra_entries({"data.json", "fresh"}).empty());
}

TEST_F(FsTest, FailedWriteLeavesOldFileAndNoTempFile) {
  stdfs::path target = dir_ / "state.json";
  put(target, "old content");
  // A file-size limit makes the write itself fail part-way (EFBIG).
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again afterwards without privileges. 16
  // bytes are far below the 4096 written.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // This check does not leave the test when it fails, so the limit and the handler are restored
  // either way.
  EXPECT_THROW(atomic_write(target, std::string(4096, 'x')), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(read_file(target), "old content");
  EXPECT_TRUE(extra_entries({"state.json"}).empty());
}

TEST_F(FsTest, FailedRenameLeavesNoTempFile) {
  stdfs::path target = dir_ / "occupied";
  stdfs::create_directories(target / "child");  // a non-empty folder cannot be replaced by a file
  // Nothing here stops the data from being written; the obstacle is the folder that holds the
  // target's name, so cleaning up has to cover the last step too.
  EXPECT_THROW(atomic_write(target, "data"), std::system_error);
  EXPECT_TRUE(stdfs::is_directory(target / "child"));
  EXPECT_TRUE(extra_entries({"occupied"}).empty());
}

// A file written in place at a judged path: never through a link put at its
// name, never into a file that has another name elsewhere.
TEST_F(FsTest, WriteInPlaceRefusesLinksAndExtraNames) {
  const auto guarded = dir_ / "guarded.txt";
  std::ofstream(guarded) << "KEEP";
  const auto target = dir_ / "shot.png";
  write_file_in_place(target, "first");
  // The second text is shorter on purpose: without truncation the file would read "pngst".
  write_file_in_place(target, "png");
  EXPECT_EQ(read_file(target).value_or(""), "png");

  stdfs::create_symlink(guarded, dir_ / "link.png");
  EXPECT_THROW(write_file_in_place(dir_ / "link.png", "x"), std::system_error);
  // A hard link is an ordinary file to a check for symbolic links; what gives it away is its link
  // count of two.
  stdfs::create_hard_link(guarded, dir_ / "hard.png");
  EXPECT_THROW(write_file_in_place(dir_ / "hard.png", "x"), std::system_error);
  EXPECT_EQ(read_file(guarded).value_or(""), "KEEP");

  // A folder on the way swapped for a link to another folder.
  const auto real_dir = stdfs::weakly_canonical(dir_);
  // Built on the resolved path, so that "shots" is the one link on the way and the refusal cannot
  // come from a link above the temporary folder.
  stdfs::create_directories(real_dir / "elsewhere");
  stdfs::create_directory_symlink(real_dir / "elsewhere", real_dir / "shots");
  EXPECT_THROW(write_file_in_place(real_dir / "shots" / "new.png", "x"), std::system_error);
  EXPECT_FALSE(stdfs::exists(real_dir / "elsewhere" / "new.png"));
  // Now the file already exists behind the linked folder, so overwriting is covered as well as
  // creating.
  std::ofstream(real_dir / "elsewhere" / "old.png") << "OLD";
  EXPECT_THROW(write_file_in_place(real_dir / "shots" / "old.png", "x"), std::system_error);
  EXPECT_EQ(read_file(real_dir / "elsewhere" / "old.png").value_or(""), "OLD");
}

TEST_F(FsTest, PrivateFileIsOwnerOnly) {
  stdfs::path target = dir_ / "secrets" / "key";
  write_private_file(target, "s3cret");
  EXPECT_EQ(read_file(target), "s3cret");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(target.parent_path()), 0700u);
  // Replacing a world-readable file still ends owner-only.
  stdfs::path loose = dir_ / "token";
  put(loose, "old");
  ::chmod(loose.c_str(), 0644);
  write_private_file(loose, "new");
  EXPECT_EQ(mode_of(loose), 0600u);
  EXPECT_EQ(read_file(loose), "new");
}

// A copy other users can neither list nor read while it exists, gone with the object.
TEST_F(FsTest, PrivateTempFileIsOwnerOnlyAndRemoved) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer. Whether it was null still decides at
  // the end between restoring the value and removing the variable.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  stdfs::path folder, file;
  {
    // Of the name given, only the last component is used: "../report.docx" becomes "report.docx"
    // inside the new folder and cannot climb out of it.
    PrivateTempFile copy(std::string("a\0b", 3), "../report.docx", "corvane_attach_");
    folder = copy.folder();
    file = copy.path();
    EXPECT_EQ(folder.parent_path(), dir_);
    EXPECT_TRUE(folder.filename().string().starts_with("corvane_attach_"));
    EXPECT_EQ(file, folder / "report.docx");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_file(file), std::string("a\0b", 3));
    // The same name and prefix while the first copy exists must lead to a different folder.
    PrivateTempFile other("x", "report.docx", "corvane_attach_");
    EXPECT_NE(other.folder(), folder);
  }
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_TRUE(extra_entries({}).empty());
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST_F(FsTest, PrivateDirTightensExistingLeaf) {
  stdfs::path nested = dir_ / "x" / "y" / "z";
  create_private_dir(nested);
  EXPECT_EQ(mode_of(nested), 0700u);
  stdfs::path existing = dir_ / "open";
  stdfs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  create_private_dir(existing);
  EXPECT_EQ(mode_of(existing), 0700u);
}

TEST_F(FsTest, ReadFileMissingOrFolder) {
  EXPECT_FALSE(read_file(dir_ / "missing"));
  EXPECT_FALSE(read_file(dir_));
  put(dir_ / "empty", "");
  // An empty file gives an empty string, which is distinct from the missing value for a file that
  // cannot be read.
  EXPECT_EQ(read_file(dir_ / "empty"), "");
}

TEST_F(FsTest, IsWithinResolvesRealPaths) {
  stdfs::path root = dir_ / "root";
  stdfs::create_directories(root / "sub");
  stdfs::create_directories(dir_ / "outside");
  stdfs::create_directories(dir_ / "root-evil");
  stdfs::create_directory_symlink(dir_ / "outside", root / "escape");
  stdfs::create_directory_symlink(root / "sub", root / "inner");
  stdfs::create_directory_symlink(root, dir_ / "root-link");

  struct Case {
    stdfs::path candidate;
    bool expected;
  };
  // Parent steps are resolved before the comparison: "sub/../../outside/x" goes from root into
  // sub, back to root, up to dir_ and ends in dir_/outside/x. A plain comparison of text prefixes
  // would wrongly accept "root-evil", which begins with "root".
  const Case cases[] = {
      {root, true},
      {root / "sub", true},
      {root / "sub" / "new-file.txt", true},   // not there yet
      {"sub/new/deeper.txt", true},            // relative: taken from root
      {"../outside", false},
      {"sub/../../outside/x", false},
      {root / "missing" / ".." / ".." / "outside", false},
      {root / "escape" / "x", false},          // symlink leading out
      {root / "escape", false},
      {root / "inner" / "x", true},            // symlink staying inside
      {dir_ / "root-evil" / "x", false},       // shares a name prefix only
      {dir_ / "root-link" / "sub", true},      // reached through a link to root
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(root, c.candidate), c.expected) << c.candidate;
  // A root given through a symlink is resolved too.
  EXPECT_TRUE(is_within(dir_ / "root-link", root / "sub"));
}

TEST(FsHome, HomeDirPrefersHomeVariable) {
  corvane::test::TempHome home;  // restores HOME afterwards
  EXPECT_EQ(home_dir(), home.path());
  ::setenv("HOME", "", 1);
  // A HOME that is set but empty counts as not set.
  EXPECT_FALSE(home_dir().empty());  // falls back to the user database
}

TEST_F(FsTest, FileLockExcludesOtherHolders) {
  stdfs::path path = dir_ / "data" / ".seq";
  {
    FileLock lock(path);
    EXPECT_TRUE(lock.owns_lock());
    // The holder is this same process, so the lock has to conflict between two openings of the
    // file; a lock owned by the process would be granted again.
    EXPECT_FALSE(FileLock::try_lock(path));
    lock.rewrite("41");
    EXPECT_EQ(lock.read_all(), "41");
    // Shorter than the text before it: without truncation the file would read "71".
    lock.rewrite("7");
    EXPECT_EQ(lock.read_all(), "7");
  }
  // The content outlives the lock, so the next holder reads what the last one wrote.
  auto again = FileLock::try_lock(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read_all(), "7");
  FileLock moved = std::move(*again);
  // Ownership moves with the object, so the emptied one must not release the lock when it is
  // destroyed.
  EXPECT_FALSE(again->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  moved.unlock();
  EXPECT_TRUE(FileLock::try_lock(path));
}

TEST_F(FsTest, BlockingLockWaitsForRelease) {
  stdfs::path path = dir_ / "lock";
  // Held through a pointer so that the lock can be released at a chosen point.
  auto held = std::make_unique<FileLock>(path);
  std::atomic<bool> released{false};
  bool saw_release = false;
  std::thread waiter([&] {
    FileLock lock(path);  // blocks until the main thread lets go
    saw_release = released.load();
  });
  // Set before the lock goes, so a waiter that gets the lock must read true. In the reverse order
  // it could run between the two statements and read false.
  released = true;
  held.reset();
  waiter.join();
  // A plain bool is enough here, because join orders the thread's write before this read.
  EXPECT_TRUE(saw_release);
}

}  // namespace
}  // namespace corvane::platform::fs
