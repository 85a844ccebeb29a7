#pragma once
// A file opened for reading, to be judged by what was opened: the descriptor's
// own identity (device, inode, link count) and the path the kernel gives for
// it, never by looking the name up again. Readers that only take a path read
// it through fd_path(), which reaches this open file, not the name.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvane::tools {

class OpenedFile {
 public:
  OpenedFile(int fd, std::filesystem::path named);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int fd() const { return fd_; }
  // The path it was opened by, as given.
  const std::filesystem::path& named() const { return named_; }
  // Where the open file lies now, as the kernel names it ("" when it has no
  // name any more).
  const std::filesystem::path& real() const { return real_; }
  const struct stat& status() const { return st_; }
  bool regular() const { return S_ISREG(st_.st_mode); }
  // "/proc/self/fd/<n>": opening it reaches this very file.
  std::filesystem::path fd_path() const;

 private:
  int fd_ = -1;
  std::filesystem::path named_;
  std::filesystem::path real_;
  struct stat st_ {};
};

using OpenedFilePtr = std::shared_ptr<const OpenedFile>;

// A folder opened once, to be judged by the path the kernel gives for it and
// written into through its descriptor, never by its name again.
class OpenedFolder {
 public:
  explicit OpenedFolder(int fd);
  ~OpenedFolder();
  OpenedFolder(const OpenedFolder&) = delete;
  OpenedFolder& operator=(const OpenedFolder&) = delete;

  int fd() const { return fd_; }
  // Where the folder lies now, as the kernel names it ("" when it is gone).
  const std::filesystem::path& real() const { return real_; }
  // "/proc/self/fd/<n>/<name>": a path that reaches `name` in this very folder.
  std::filesystem::path entry_path(const std::string& name) const;

 private:
  int fd_ = -1;
  std::filesystem::path real_;
};

using OpenedFolderPtr = std::shared_ptr<const OpenedFolder>;

// Opens the folder at `path` (links followed: the opened folder is what gets
// judged). Nothing and the errno when it cannot be opened.
OpenedFolderPtr open_folder(const std::filesystem::path& path, int* error = nullptr);

// Opens `path` for reading: symbolic links are followed (the opened file is
// what gets judged), a FIFO or device never blocks the open. Nothing and the
// errno when it cannot be opened.
OpenedFilePtr open_for_reading(const std::filesystem::path& path, int* error = nullptr);

}  // namespace corvane::tools
