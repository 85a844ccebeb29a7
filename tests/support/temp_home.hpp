#pragma once
// Fresh folders for tests: every test gets its own, so tests run in parallel
// without seeing each other's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

// A new empty folder under the system temp folder, removed with everything in
// it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Points HOME at a fresh temp folder for its lifetime and restores the old
// environment afterwards. The XDG_*_HOME variables are unset meanwhile, so
// code that honours them also lands inside the temp home.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Fixture base: `home()` / `path()` is this test's HOME.
class TempHomeTest : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& path() const { return home_.path(); }

 private:
  TempHome home_;
};

}  // namespace corvane::test
