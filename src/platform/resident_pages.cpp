#include "platform/resident_pages.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::platform {

namespace {

std::string read_all(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::size_t kib_field(std::string_view line) {
  // "Rss:                 123 kB"
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return 0;
  std::size_t i = colon + 1;
  while (i < line.size() && line[i] == ' ') ++i;
  std::size_t value = 0;
  std::from_chars(line.data() + i, line.data() + line.size(), value);
  return value;
}

struct Mapping {
  std::uintptr_t start = 0, end = 0;
  bool candidate = false;  // private, not writable, backed by a file
  std::size_t rss_kib = 0;
  bool written = false;    // holds anonymous (copied-on-write) pages
};

// "start-end perms offset dev inode   path"
Mapping parse_header(std::string_view line) {
  Mapping m;
  const auto dash = line.find('-');
  const auto space = line.find(' ');
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) return m;
  std::from_chars(line.data(), line.data() + dash, m.start, 16);
  std::from_chars(line.data() + dash + 1, line.data() + space, m.end, 16);
  const std::string_view perms = line.substr(space + 1, 4);
  if (perms.size() < 4) return m;
  // The path is the sixth field; files start with '/', and a file replaced
  // on disk since it was mapped is left alone.
  const auto slash = line.find(" /");
  const bool file = slash != std::string_view::npos && line.find(" (deleted)") == std::string_view::npos;
  m.candidate = file && perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p';
  return m;
}

bool is_header(std::string_view line) {
  // Headers start with a hex address; field lines with a capital letter.
  return !line.empty() && ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f'));
}

}  // namespace

ReleasedPages release_clean_file_pages() {
  ReleasedPages out;
  const std::string smaps = read_all("/proc/self/smaps");
  Mapping current;
  bool have_anonymous_field = false;
  auto finish = [&] {
    // Only a mapping whose Anonymous count was read and is zero: a private
    // page that was ever written is the process's own copy and must stay.
    if (current.candidate && have_anonymous_field && !current.written && current.rss_kib > 0 &&
        current.end > current.start) {
      if (::madvise(reinterpret_cast<void*>(current.start), current.end - current.start, MADV_DONTNEED) == 0) {
        ++out.mappings;
        out.bytes += current.rss_kib * 1024;
      }
    }
  };
  std::size_t pos = 0;
  while (pos < smaps.size()) {
    auto nl = smaps.find('\n', pos);
    if (nl == std::string::npos) nl = smaps.size();
    const std::string_view line(smaps.data() + pos, nl - pos);
    pos = nl + 1;
    if (is_header(line)) {
      finish();
      current = parse_header(line);
      have_anonymous_field = false;
    } else if (line.starts_with("Rss:")) {
      current.rss_kib = kib_field(line);
    } else if (line.starts_with("Anonymous:")) {
      have_anonymous_field = true;
      current.written = kib_field(line) > 0;
    } else if (line.starts_with("Private_Dirty:") || line.starts_with("Shared_Dirty:")) {
      if (kib_field(line) > 0) current.written = true;
    }
  }
  finish();
  return out;
}

}  // namespace corvane::platform
