/*
 * Checks how the media module is located, how functions are looked up in it, and what error comes
 * when either fails. The failing lookup of the module needs a program with no module beside it, so
 * the second test copies its own executable elsewhere, runs it as a child and reads the child's
 * standard output.
 */
#include "platform/media_module.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

TEST(MediaModule, FoundNextToTheProgramAndNamesAMissingFunction) {
  const fs::path found = platform::find_media_module();
  ASSERT_FALSE(found.empty()) << "build the corvane_media target";
  EXPECT_EQ(found, (fs::read_symlink("/proc/self/exe").parent_path() / platform::kMediaModuleName).lexically_normal());
  EXPECT_NE(platform::media_symbol("corvane_media_pdf_text"), nullptr);
  EXPECT_TRUE(platform::media_module_loaded());
  try {
    platform::media_symbol("corvane_media_no_such_function");
    // Reached only when nothing was thrown; without it a lookup that wrongly succeeded would pass
    // unnoticed.
    ADD_FAILURE() << "an unknown function was found";
  } catch (const platform::MediaModuleMissing& e) {
    EXPECT_NE(std::string(e.what()).find("corvane_media_no_such_function"), std::string::npos) << e.what();
  }
}

// A copy of this test program in a folder without the module runs this test
// again as the child: the first use fails with an error that names the module
// and where it was looked for.
TEST(MediaModule, MissingModuleIsAClearError) {
  if (std::getenv("CORVANE_MEDIA_TEST_CHILD")) {
    try {
      platform::media_symbol("corvane_media_pdf_text");
      std::cout << "loaded";
    } catch (const platform::MediaModuleMissing& e) {
      std::cout << "missing: " << e.what();
    }
    // Ends the child here, so it does not go on to copy and start itself again. It reports through
    // its output, not through a failed test.
    return;
  }
  TempDir dir("media-module");
  // The bin level keeps both searched places inside the temporary folder: bin itself and its
  // sibling lib/corvane.
  const fs::path copy = dir.path() / "bin" / "program";
  fs::create_directories(copy.parent_path());
  // A real copy is needed, since /proc/self/exe of a program started through a symlink still names
  // the original file.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  fs::permissions(copy, fs::perms::owner_exec, fs::perm_options::add);
  platform::ProcessOptions p;
  p.argv = {copy.string(), "--gtest_filter=MediaModule.MissingModuleIsAClearError"};
  p.env = {{"CORVANE_MEDIA_TEST_CHILD", "1"}};
  p.timeout = std::chrono::seconds(60);
  const auto r = platform::run_process_sync(p);
  ASSERT_TRUE(r.ok()) << r.error << r.err;
  EXPECT_NE(r.out.find("missing: the media module corvane-media.so (pictures, PDF, tray icon) was not found"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find((dir.path() / "bin" / "corvane-media.so").string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find((dir.path() / "lib" / "corvane" / "corvane-media.so").string()), std::string::npos) << r.out;
}

}  // namespace
}  // namespace corvane::test
