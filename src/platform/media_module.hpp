#pragma once
// The imaging and PDF libraries (libvips, poppler, cairo and pango, with the
// thirty-odd libraries they pull in) and GIO for the desktop tray are not
// linked into the program: the code that calls them is a module of our own,
// "corvane-media.so", loaded on first use. A service that never touches a
// picture, a PDF or a tray icon does not map them.
//
// The module is looked for next to the running program (the build folder),
// then in ../lib/corvane/ beside it (an install).

#include <filesystem>
#include <stdexcept>

namespace corvane::platform {

inline constexpr const char* kMediaModuleName = "corvane-media.so";
// Raised with every change to the functions the module exports, so a module
// left over from another build is refused instead of called.
inline constexpr int kMediaModuleAbi = 1;

// The module is missing, cannot be loaded, or belongs to another build.
class MediaModuleMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The address of the function `symbol` in the module, loading the module on
// the first call. Throws MediaModuleMissing naming the places searched.
void* media_symbol(const char* symbol);

template <class Fn>
Fn* media_function(const char* symbol) {
  return reinterpret_cast<Fn*>(media_symbol(symbol));
}

// Where the module is (empty when it is in none of the places searched).
std::filesystem::path find_media_module();

// True once the module has been loaded into this process.
bool media_module_loaded();

}  // namespace corvane::platform
