/*
 * Checks that random hex ids have exactly the length asked for, stay lowercase and do not repeat,
 * and that a failing source is reported by an exception.
 */
#include "platform/random_id.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvane::platform {
namespace {

TEST(RandomId, HexDigitsAreFreshAndOfTheAskedLength) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = random_hex(11);
    ASSERT_EQ(id.size(), 11u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomId, AFailingSourceThrowsInsteadOfFallingBack) {
  set_random_source([](void*, std::size_t) { return false; });
  EXPECT_THROW(random_hex(8), RandomSourceError);
  unsigned char b[4];
  EXPECT_THROW(random_bytes(b, sizeof b), RandomSourceError);
  // The replaced source outlives the test, so it is put back here.
  set_random_source(nullptr);
  EXPECT_NO_THROW(random_hex(8));
}

}  // namespace
}  // namespace corvane::platform
