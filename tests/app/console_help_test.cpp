#include <gtest/gtest.h>

#include <sstream>

#include "app/console.hpp"

namespace corvane::app {
namespace {

// The console's help names only what exists: the companion's system facts,
// not a "!" prefix the console never had.
TEST(ConsoleHelp, NamesOnlyCommandsThatExist) {
  std::istringstream none;
  std::ostringstream out;
  Console console(stream_console_input(none), out);
  console.print_help();
  EXPECT_EQ(out.str().find("!system-info"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("corvane-ai sysinfo"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace corvane::app
