// The launcher's own children: one that ends by itself (Firefox when the
// remote desktop it shows on stops) is reaped without anybody asking.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "browser/login_browser.hpp"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

TEST(BrowserLauncherTest, ABrowserThatEndsByItselfIsReapedWithoutAnotherCall) {
  browser::BrowserLauncher launcher;
  const pid_t pid = launcher.start({"/bin/sh", "-c", "exit 3"}, {});
  ASSERT_GT(pid, 0);
  // Until reaped, an ended child stays in the process table as a zombie.
  const auto entry = std::filesystem::path("/proc") / std::to_string(pid);
  const auto guard = std::chrono::steady_clock::now() + 60s;  // a guard only
  while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(entry)) << "the ended child was left a zombie";
  EXPECT_EQ(launcher.exit_code(pid), 3);
}

}  // namespace
}  // namespace corvane::test
