#pragma once
// File-system helpers: crash-safe writes, private files and folders, path
// containment checks and advisory file locks (POSIX).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

namespace corvane::platform::fs {

// Replaces `path` with `data` so that readers see the old or the new content,
// never a mix: a uniquely named ".tmp" file in the same folder is written,
// flushed, synced and renamed over the target. The target's folder is created
// when missing. The file gets `mode` when given, else the existing target's
// mode, else 0644. On failure the temp file is removed, the old target is left
// untouched and std::system_error is thrown.
void atomic_write(const std::filesystem::path& path, std::string_view data,
                  std::optional<mode_t> mode = std::nullopt);

// How long a written file must last. A durable file is synced to the disk
// before the write returns. A run file lives as long as the run that writes
// it (the service's claim and address, the API token): it is replaced the
// same way but not waited for; a crash may lose it, and the next run writes
// it again.
enum class Lasts { durable, run };

// atomic_write for settings and secrets, the one writer of every such file
// (configuration, permissions, peers, agent and profile settings, tokens,
// keys): the temp file is created 0600 (never readable by others, not even
// briefly) and the result is 0600 whatever the file's mode was. A missing
// folder is created 0700.
void write_private_file(const std::filesystem::path& path, std::string_view data, Lasts lasts = Lasts::durable);
// write_private_file, skipped when the file already holds `data` and is a
// regular file of this user's readable only by them. Returns whether it wrote.
bool write_private_file_if_changed(const std::filesystem::path& path, std::string_view data,
                                   Lasts lasts = Lasts::durable);

// Writes `data` to `path` (created 0644 when missing, else replaced in
// place) without following a link at its last component, only into a
// regular file with no other name (no hard link elsewhere) and, for an
// absolute path, only when the opened file lies at that very path (no folder
// on the way became a link): a file or folder put in the way after the place
// was judged is refused, never written through. Give it a path with links
// resolved. Throws std::system_error.
void write_file_in_place(const std::filesystem::path& path, std::string_view data);

// mkdir -p, then the leaf folder is set to 0700 (also when it already existed).
void create_private_dir(const std::filesystem::path& path);

// A private copy of some bytes for readers that only open files by path: a new
// folder "<prefix>XXXXXX" under the temp folder, mode 0700, holding one file
// `file_name` (its last part only), mode 0600. Both are removed with the object.
// Throws std::system_error when they cannot be made.
class PrivateTempFile {
 public:
  PrivateTempFile(std::string_view data, const std::string& file_name, const std::string& prefix = "corvane_");
  ~PrivateTempFile();
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// Whole file, or nullopt when it cannot be read (missing, a folder, no access).
std::optional<std::string> read_file(const std::filesystem::path& path);

// True when `candidate` is `root` or lies below it once both are resolved to
// real paths (symlinks followed, ".." removed); a candidate that does not exist
// yet is resolved as far as it exists. A relative candidate is taken relative
// to `root`. Any resolution error gives false.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

// `p` made absolute with every symbolic link that exists resolved (as far as
// the path exists; lexically normal when even that fails).
std::filesystem::path resolved_path(const std::filesystem::path& p);

// The components of `inner` below `root`, both as given (compared whole, empty
// components skipped); nullopt when `inner` is not `root` or below it.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& inner);

// $HOME when set and non-empty, else the user database entry; throws
// std::runtime_error when neither is available.
std::filesystem::path home_dir();

// Exclusive advisory lock (flock) on a file, held for the object's life. The
// file (and its folder) is created when missing. Locks from other processes and
// from other FileLock objects in this process exclude each other.
class FileLock {
 public:
  // Blocks until the lock is held; std::system_error on failure.
  explicit FileLock(const std::filesystem::path& path);
  // nullopt when another holder has the lock; std::system_error on other failures.
  static std::optional<FileLock> try_lock(const std::filesystem::path& path);
  // The same on a folder itself (which must exist): a lock no removal of a
  // file can undo while the folder stands. read_all and rewrite do not apply.
  static std::optional<FileLock> try_lock_folder(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool owns_lock() const { return fd_ >= 0; }
  void unlock();
  // The locked file's descriptor, for reading and writing it under the lock.
  int fd() const { return fd_; }
  // Whole content of the locked file.
  std::string read_all() const;
  // Replaces the locked file's content in place (truncate, write, flush to disk).
  void rewrite(std::string_view data) const;

 private:
  FileLock() = default;
  static int open_lock_file(const std::filesystem::path& path);
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace corvane::platform::fs
