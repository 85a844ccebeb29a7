#pragma once
// A contained folder (knowledge, work folder) holding symbolic links out of
// it, for the listings that must show links as links and never follow them.
//
//   <folder>/inside.md            a real file ("# Inside", 8 bytes)
//   <folder>/out_file.md       -> <outside>/secret.md
//   <folder>/out_dir           -> <outside>/
//   <folder>/sub/out_nested.md -> <outside>/secret.md
//   <folder>/sub/in_link.md    -> ../inside.md (stays inside)
//   <outside>/secret.md           "# Outside title", kOutsideSize bytes
//   <outside>/hidden_away.md      only reachable through out_dir
#include <filesystem>
#include <fstream>
#include <string>

namespace corvane::test {

struct OutsideLinks {
  static constexpr std::size_t kOutsideSize = 4321;

  // What must appear in no listing: names behind the folder link and the
  // outside file's title (its size is checked where the listing shows one).
  static bool leaks(const std::string& listing) {
    return listing.find("hidden_away") != std::string::npos || listing.find("Outside title") != std::string::npos;
  }

  static void lay(const std::filesystem::path& folder, const std::filesystem::path& outside) {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "sub");
    fs::create_directories(outside);
    std::string secret = "# Outside title\n";
    secret.resize(kOutsideSize, 'x');
    std::ofstream(outside / "secret.md", std::ios::binary) << secret;
    std::ofstream(outside / "hidden_away.md", std::ios::binary) << "# Hidden away\n";
    std::ofstream(folder / "inside.md", std::ios::binary) << "# Inside";
    fs::create_symlink(outside / "secret.md", folder / "out_file.md");
    fs::create_directory_symlink(outside, folder / "out_dir");
    fs::create_symlink(outside / "secret.md", folder / "sub" / "out_nested.md");
    fs::create_symlink("../inside.md", folder / "sub" / "in_link.md");
  }
};

}  // namespace corvane::test
