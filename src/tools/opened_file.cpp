/*
 * Opens files and folders once and wraps each descriptor in a shared object that closes it on
 * destruction. The constructors ask the kernel, through the /proc/self/fd link, where the
 * descriptor lies, so later checks need no second name lookup. The open functions retry
 * interrupted calls and report errno through an optional pointer.
 */
#include "tools/opened_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace corvane::tools {

namespace fs = std::filesystem;

OpenedFile::OpenedFile(int fd, fs::path named) : fd_(fd), named_(std::move(named)) {
  ::fstat(fd_, &st_);
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  // readlink adds no terminator, so the string is built from the returned length; a target without
  // a leading slash, such as "pipe:[123]", leaves real_ empty.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && buf[0] == '/') {
    std::string real(buf, static_cast<std::size_t>(n));
    // An unlinked file has no name left to judge.
    if (!(st_.st_nlink == 0 && real.ends_with(" (deleted)"))) real_ = real;
  }
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path OpenedFile::fd_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

OpenedFilePtr open_for_reading(const fs::path& path, int* error) {
  int fd = -1;
  do {
    // O_NOCTTY stops a terminal opened here from becoming the process's controlling terminal.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  // Reads block as usual from here on.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (error) *error = 0;
  return std::make_shared<const OpenedFile>(fd, path);
}

OpenedFolder::OpenedFolder(int fd) : fd_(fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && buf[0] == '/') {
    std::string real(buf, static_cast<std::size_t>(n));
    if (!real.ends_with(" (deleted)")) real_ = real;
  }
}

OpenedFolder::~OpenedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path OpenedFolder::entry_path(const std::string& name) const {
  return fs::path("/proc/self/fd/" + std::to_string(fd_)) / name;
}

OpenedFolderPtr open_folder(const fs::path& path, int* error) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  if (error) *error = 0;
  // The new object owns fd from here, so callers must not close it themselves.
  return std::make_shared<const OpenedFolder>(fd);
}

}  // namespace corvane::tools
