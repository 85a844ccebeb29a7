/*
 * Loads the media shared library the first time one of its functions is asked for, and hands out
 * addresses from it. A request goes from media_symbol to media_module_open, which searches the
 * candidate paths, loads the library and checks its build number. One mutex guards the cached
 * handle, so threads racing on the first call share one load.
 */
#include "platform/media_module.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace corvane::platform {

namespace {

// Paths follow the running executable, not the working directory. If the link cannot be read the
// list is empty, which the error text reports as "nowhere".
std::vector<std::filesystem::path> media_module_candidates() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto dir = exe.parent_path();
  return {dir / kMediaModuleName, dir / ".." / "lib" / "corvane" / kMediaModuleName};
}

std::mutex media_module_mutex;
void* media_module_handle = nullptr;

// Loads the module once; a failed load is tried again on the next call, so a
// module installed while the program runs is picked up.
void* media_module_open() {
  std::lock_guard lock(media_module_mutex);
  if (media_module_handle) return media_module_handle;
  const auto path = find_media_module();
  if (path.empty()) {
    std::string where;
    for (const auto& c : media_module_candidates()) where += (where.empty() ? "" : ", ") + c.lexically_normal().string();
    throw MediaModuleMissing(std::string("the media module ") + kMediaModuleName +
                             " (pictures, PDF, tray icon) was not found (looked in: " + (where.empty() ? "nowhere" : where) +
                             "); build it with the program or reinstall");
  }
  // RTLD_NOW makes an unresolved function fail here, where it becomes an exception, and not during
  // a later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = ::dlerror();
    throw MediaModuleMissing("cannot load " + path.string() + ": " + (err ? err : "unknown error"));
  }
  auto* abi = reinterpret_cast<int (*)()>(::dlsym(handle, "corvane_media_abi"));
  // Checked before the handle is cached, so a refused module is closed and the next call searches
  // again.
  if (!abi || abi() != kMediaModuleAbi) {
    ::dlclose(handle);
    throw MediaModuleMissing(path.string() + " belongs to another build of the program; rebuild or reinstall it");
  }
  // Never unloaded: objects the module made may outlive any one caller.
  media_module_handle = handle;
  return handle;
}

}  // namespace

std::filesystem::path find_media_module() {
  for (const auto& c : media_module_candidates()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec)) return c.lexically_normal();
  }
  return {};
}

void* media_symbol(const char* symbol) {
  void* handle = media_module_open();
  // Needs no lock: a cached handle is never closed.
  void* fn = ::dlsym(handle, symbol);
  if (!fn) throw MediaModuleMissing(std::string(kMediaModuleName) + " has no function " + symbol + "; rebuild or reinstall it");
  return fn;
}

bool media_module_loaded() {
  std::lock_guard lock(media_module_mutex);
  return media_module_handle != nullptr;
}

}  // namespace corvane::platform
