#include "data/store_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/random_id.hpp"

namespace corvane::data {

namespace {

bool write_all_at(int fd, const unsigned char* bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

bool place_store_image(const std::filesystem::path& path, const StoreImage& image) {
  // SQLite's names for a store with no file of its own.
  if (image.file_size == 0 || path.empty() || path == ":memory:") return false;
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return false;
  if (std::filesystem::exists(path.string() + "-wal", ec) || ec) return false;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::string temp = path.string() + ".new-" + platform::random_hex(8);
  // The mode SQLite gives the files it creates.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(image.file_size)) == 0;
  for (std::size_t i = 0; ok && i < image.piece_count; ++i)
    ok = write_all_at(fd, image.pieces[i].bytes, image.pieces[i].size, image.pieces[i].offset);
  ok = ::fdatasync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // link() never replaces: a store another process made meanwhile stays.
  ok = ok && ::link(temp.c_str(), path.c_str()) == 0;
  ::unlink(temp.c_str());
  return ok;
}

}  // namespace corvane::data
