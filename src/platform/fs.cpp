/*
 * File helpers on POSIX calls: whole-file writes and reads, path checks, advisory locks and
 * temporary files. The replacing writers all pass through write_and_replace(), which fills a
 * temporary file beside the target and renames it over the old one, so readers see either the old
 * contents or the new. write_file_in_place() and FileLock::rewrite() instead change the existing
 * file, keeping its inode. FileLock and PrivateTempFile own their descriptor or folder and release
 * it in the destructor. System call failures mostly surface as std::system_error, while
 * read_file() returns nothing.
 */
#include "platform/fs.hpp"
#include "platform/random_id.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace corvane::platform::fs {
namespace stdfs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view data, const stdfs::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // write() may take fewer bytes than offered: if 4096 of 10000 are accepted, p moves on by 4096
    // and the next round offers the remaining 5904.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write " + path.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string random_suffix() { return random_hex(12); }

// Creates a new, empty, uniquely named "<.name>.<random>.tmp" file beside the
// target with mode 0600, so no other user can open it while it is written.
int create_temp(const stdfs::path& dir, const stdfs::path& target, stdfs::path& temp) {
  std::string base = target.filename().string();
  if (base.size() > 200) base.resize(200);  // stay under NAME_MAX with the suffix
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = dir / ("." + base + "." + random_suffix() + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A name already taken is no error: the next round draws another suffix. Other failures, such
    // as a missing permission, would only repeat, so they end the loop at once.
    if (errno != EEXIST && errno != EINTR) throw_errno(errno, "create temporary file in " + dir.string());
  }
  throw_errno(EEXIST, "create temporary file in " + dir.string());
}

void sync_dir(const stdfs::path& dir) {
  // Makes the rename itself durable; a failure here does not undo the write.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void write_and_replace(const stdfs::path& path, std::string_view data, mode_t mode, bool private_dir,
                       bool durable = true) {
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Only a missing folder is created, and made private if asked; an existing one keeps its
  // permissions.
  if (!stdfs::exists(dir)) {
    if (private_dir) create_private_dir(dir);
    else stdfs::create_directories(dir);
  }
  stdfs::path temp;
  // The temporary file lies in the target's own folder because rename() cannot cross file systems.
  int fd = create_temp(dir, path, temp);
  try {
    write_all(fd, data, temp);
    // The mode given to open() is reduced by the umask, while fchmod() sets it exactly. Doing it
    // before the rename means the target name never shows the temporary mode.
    if (::fchmod(fd, mode) != 0) throw_errno(errno, "chmod " + temp.string());
    // The data must reach the disk before the rename does, or a crash could leave the new name on
    // incomplete contents.
    if (durable && ::fsync(fd) != 0) throw_errno(errno, "fsync " + temp.string());
    int rc = ::close(fd);
    // Cleared before the result is checked, since a descriptor must not be closed again in the
    // handler even when close() reports an error.
    fd = -1;
    if (rc != 0) throw_errno(errno, "close " + temp.string());
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno(errno, "rename to " + path.string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (durable) sync_dir(dir);
}

}  // namespace

// Without a mode, an existing regular file passes its permission bits on to its replacement, so a
// 0755 script stays 0755; anything else gets 0644. The rename replaces a symbolic link at the path
// itself, not the file it points to.
void atomic_write(const stdfs::path& path, std::string_view data, std::optional<mode_t> mode) {
  mode_t final_mode = 0644;
  if (mode) {
    final_mode = *mode & 07777;
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) final_mode = st.st_mode & 07777;
  }
  write_and_replace(path, data, final_mode, false);
}

void write_private_file(const stdfs::path& path, std::string_view data, Lasts lasts) {
  write_and_replace(path, data, 0600, true, lasts == Lasts::durable);
}

// Returns true when the file was written and false when it already held the same bytes. Contents
// alone do not suffice: a file with another mode or owner, or a symbolic link, is replaced too, so
// the result is in either case a 0600 file of this user.
bool write_private_file_if_changed(const stdfs::path& path, std::string_view data, Lasts lasts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
                st.st_uid == ::geteuid() && static_cast<std::size_t>(st.st_size) == data.size();
    std::size_t at = 0;
    char buf[4096];
    while (same && at < data.size()) {
      // Compares block by block without loading the whole file. The sizes matched above, so an
      // early end of file means it shrank meanwhile and counts as different.
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, data.size() - at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)) != data.substr(at, static_cast<std::size_t>(n))) {
        same = false;
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (same) return false;
  }
  write_private_file(path, data, lasts);
  return true;
}

void create_private_dir(const stdfs::path& path) {
  stdfs::create_directories(path);
  // create_directories() leaves the mode to the umask, so 0700 is set afterwards. This also
  // tightens a folder that already existed, but not parents created on the way.
  stdfs::permissions(path, stdfs::perms::owner_all, stdfs::perm_options::replace);
}

// Nothing for a path that cannot be opened, a folder or a failed read; an empty file gives an
// empty string instead, so callers can tell the two apart.
std::optional<std::string> read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return std::nullopt;
    }
    // The size is only a hint for the allocation. Reading goes on to the end of file, because
    // files such as those in /proc report size 0 and others may grow.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

std::vector<std::string> components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    // Drops "." and the empty part that a trailing separator yields, so "/a/b/" and "/a/b" compare
    // equal.
    if (!s.empty() && s != ".") out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Both paths are resolved through symbolic links and ".." before comparing; parts that do not
// exist yet are allowed. A relative candidate is taken from root, not from the working directory.
// The root counts as within itself, and a path that cannot be resolved counts as outside.
bool is_within(const stdfs::path& root, const stdfs::path& candidate) {
  std::error_code ec;
  stdfs::path real_root = stdfs::weakly_canonical(root, ec);
  if (ec || real_root.empty()) return false;
  stdfs::path full = candidate.is_absolute() ? candidate : root / candidate;
  stdfs::path real = stdfs::weakly_canonical(full, ec);
  if (ec || real.empty()) return false;
  auto r = components(real_root);
  auto c = components(real);
  if (c.size() < r.size()) return false;
  // Compared by whole components: as plain text "/a/bc" would begin with "/a/b", but here "bc"
  // differs from "b".
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i] != c[i]) return false;
  return true;
}

stdfs::path resolved_path(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(p, ec);
  if (ec) abs = p;
  stdfs::path real = stdfs::weakly_canonical(abs, ec);
  // If links cannot be resolved, the path is only tidied as text, so the result may still contain
  // links.
  return ec ? abs.lexically_normal() : real;
}

// Works on the text alone, without touching the disk or resolving ".." and links, so callers
// should pass paths already in the same form. Root "/a/b/" and inner "/a/b/c/d" give "c" and "d";
// equal paths give an empty list, and an inner path outside root gives nothing.
std::optional<std::vector<std::string>> components_below(const stdfs::path& root, const stdfs::path& inner) {
  if (root.empty()) return std::nullopt;
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    while (i != inner.end() && i->empty()) ++i;
    if (i == inner.end() || *r != *i) return std::nullopt;
    ++i;
  }
  std::vector<std::string> rest;
  for (; i != inner.end(); ++i)
    if (!i->empty()) rest.push_back(i->string());
  return rest;
}

stdfs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // sysconf() returns -1 when the system names no limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r() also returns 0 when the user has no entry, so result must be checked. The
  // folder's text lies in buf and is copied into the returned path before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return result->pw_dir;
  throw std::runtime_error("cannot determine the home folder");
}

// ---- FileLock ------------------------------------------------------------------

int FileLock::open_lock_file(const stdfs::path& path) {
  stdfs::path dir = path.parent_path();
  if (!dir.empty() && !stdfs::exists(dir)) stdfs::create_directories(dir);
  int fd;
  do {
    // Opened without O_TRUNC: the contents may belong to whoever holds the lock now.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_errno(errno, "open lock file " + path.string());
  return fd;
}

FileLock::FileLock(const stdfs::path& path) : path_(path) {
  fd_ = open_lock_file(path);
  // Waits until the current holder lets go. If locking fails, the constructor throws and the
  // destructor will not run, so the descriptor is closed here, with errno saved first because
  // close() may change it.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw_errno(err, "lock " + path.string());
  }
}

std::optional<FileLock> FileLock::try_lock(const stdfs::path& path) {
  FileLock lock;
  lock.path_ = path;
  lock.fd_ = open_lock_file(path);
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;  // the destructor closes the file
    throw_errno(errno, "lock " + path.string());
  }
  return lock;
}

// Locks the folder itself rather than a file in it, so the folder must exist and nothing is
// created. The descriptor is read-only and has no file contents, so read_all() and rewrite() throw
// on such a lock.
std::optional<FileLock> FileLock::try_lock_folder(const stdfs::path& path) {
  FileLock lock;
  lock.path_ = path;
  do {
    lock.fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (lock.fd_ < 0 && errno == EINTR);
  if (lock.fd_ < 0) throw_errno(errno, "open folder " + path.string());
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;  // the destructor closes the folder
    throw_errno(errno, "lock " + path.string());
  }
  return lock;
}

// The source gives up its descriptor, so exactly one object unlocks and closes it.
FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Releases the lock held so far before taking over the other; otherwise its descriptor would
    // leak and stay locked.
    unlock();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void write_file_in_place(const stdfs::path& path, std::string_view data) {
  // There is no O_TRUNC here, so nothing is lost before the checks below pass. O_NOFOLLOW refuses
  // a link as the last component, and O_NONBLOCK keeps the open from hanging on a FIFO without a
  // reader.
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  bool created = false;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes created reliable: if something appears at the path after the first open, this
    // one fails instead of adopting it.
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    created = fd >= 0;
  }
  if (fd < 0) throw_errno(errno, "open " + path.string());
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno(errno, "inspect " + path.string());
    if (!S_ISREG(st.st_mode)) throw_errno(EINVAL, path.string() + " is not a regular file");
    // Writing in place would change the contents under the file's other hard links as well.
    if (st.st_nlink > 1) throw_errno(EMLINK, path.string() + " has other names");
    // A folder on the way swapped for a link after the place was judged
    // lands the file elsewhere: the opened file must lie where it was named.
    std::error_code ec;
    const stdfs::path real = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && path.is_absolute() && real != path.lexically_normal()) {
      // Removes only a file this call created; one that was already there stays as it was.
      if (created) ::unlink(real.c_str());
      throw_errno(EXDEV, path.string() + " leads to " + real.string());
    }
    if (::ftruncate(fd, 0) != 0) throw_errno(errno, "truncate " + path.string());
    write_all(fd, data, path);
    if (::close(fd) != 0) {
      fd = -1;
      throw_errno(errno, "close " + path.string());
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    throw;
  }
}

// Puts the data into a new folder of its own, so the file can keep its given name without
// clashing. Only the last component of the name is used: "a/b.txt" becomes "b.txt", while "a/"
// leaves nothing and becomes "file".
PrivateTempFile::PrivateTempFile(std::string_view data, const std::string& file_name, const std::string& prefix) {
  std::string tmpl = (stdfs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw_errno(errno, "create temporary folder " + tmpl);  // mode 0700
  folder_ = tmpl;
  std::string name = stdfs::path(file_name).filename().string();
  if (name.empty() || name == "." || name == "..") name = "file";
  path_ = folder_ / name;
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  try {
    if (fd < 0) throw_errno(errno, "create " + path_.string());
    write_all(fd, data, path_);
    if (::close(fd) != 0) {
      fd = -1;
      throw_errno(errno, "close " + path_.string());
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    // The destructor does not run when a constructor throws, so the folder is removed here. The
    // error_code form does not report failure by throwing, so the first error is the one passed
    // on.
    stdfs::remove_all(folder_, ec);
    throw;
  }
}

PrivateTempFile::~PrivateTempFile() {
  std::error_code ec;
  stdfs::remove_all(folder_, ec);
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  // Makes repeated calls and moved-from objects harmless.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::string FileLock::read_all() const {
  std::string out;
  if (fd_ < 0) return out;
  char buf[8192];
  off_t offset = 0;
  while (true) {
    // Reads at an explicit offset, so each call starts at the beginning whatever was read or
    // written before.
    ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "read " + path_.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

// Rewrites the locked file itself instead of renaming a new one over it: flock() holds the opened
// file, so a replacement would carry no lock and others could lock it at once. Returns only after
// fsync() succeeds.
void FileLock::rewrite(std::string_view data) const {
  if (fd_ < 0) throw std::logic_error("FileLock::rewrite without a held lock");
  if (::ftruncate(fd_, 0) != 0) throw_errno(errno, "truncate " + path_.string());
  off_t offset = 0;
  while (offset < static_cast<off_t>(data.size())) {
    ssize_t n = ::pwrite(fd_, data.data() + offset, data.size() - static_cast<std::size_t>(offset), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write " + path_.string());
    }
    offset += n;
  }
  if (::fsync(fd_) != 0) throw_errno(errno, "fsync " + path_.string());
}

}  // namespace corvane::platform::fs
