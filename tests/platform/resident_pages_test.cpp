#include "platform/resident_pages.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

// Resident KiB of private, read-only file mappings: what the release hands back.
std::size_t clean_file_kib() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool candidate = false;
  std::size_t kib = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      candidate = line.find(" /") != std::string::npos && perms[1] != 'w' && perms[3] == 'p';
    } else if (candidate && line.rfind("Rss:", 0) == 0) {
      kib += std::stoul(line.substr(4));
    }
  }
  return kib;
}

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Square : Shape {
  int sides() const override { return 4; }
};

const char kConstantText[] = "constant data read from the program file";
int written_table[64];

TEST(ResidentPages, CodeGoesBackAndEverythingStillWorksAfterwards) {
  for (int i = 0; i < 64; ++i) written_table[i] = i * 7;
  auto heap_text = std::make_unique<std::string>("built at run time");
  std::unique_ptr<Shape> shape = std::make_unique<Square>();
  ASSERT_EQ(shape->sides(), 4);

  const std::size_t before = clean_file_kib();
  const ReleasedPages released = release_clean_file_pages();
  EXPECT_GT(released.mappings, 0u);
  EXPECT_GT(released.bytes, 0u);
  // Reading smaps again maps some code back in, but far from all of it.
  EXPECT_LT(clean_file_kib(), before);

  // Code, constants, relocated tables, written data and the heap read back
  // as they were; unwinding reads its tables from the file again.
  EXPECT_EQ(shape->sides(), 4);
  EXPECT_STREQ(kConstantText, "constant data read from the program file");
  for (int i = 0; i < 64; ++i) ASSERT_EQ(written_table[i], i * 7);
  EXPECT_EQ(*heap_text, "built at run time");
  EXPECT_THROW(throw std::runtime_error("unwinds"), std::runtime_error);

  // A second release right away finds little to hand back and breaks nothing.
  release_clean_file_pages();
  EXPECT_EQ(shape->sides(), 4);
}

}  // namespace
}  // namespace corvane::platform
