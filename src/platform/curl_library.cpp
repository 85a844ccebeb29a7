/*
 * Loads libcurl at run time and hands out a table of its functions. The first successful library()
 * call opens the shared object, looks up each function, runs the global initialisation and only
 * then publishes the table through an atomic pointer. Later calls read that pointer without taking
 * the mutex.
 */
#include "platform/curl_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace corvane::platform::curl {

namespace {

// The soname the linker would have recorded for libcurl 7.x/8.x.
constexpr const char* kLibraryName = "libcurl.so.4";

// Serialises loading; table is written only under this mutex and before ready points to it, so
// readers need no lock.
std::mutex load_mutex;
Library table;
std::atomic<const Library*> ready{nullptr};

template <class Fn>
void resolve(void* handle, Fn& fn, const char* name) {
  // The field supplies the type and the string the symbol, and the compiler cannot check that they
  // match. A new function needs both a field in Library and a resolve line below; without the
  // latter its pointer stays null.
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (!fn) throw std::runtime_error(std::string(kLibraryName) + " has no function " + name);
}

}  // namespace

const Library& library() {
  if (const Library* l = ready.load(std::memory_order_acquire)) return *l;
  std::lock_guard lock(load_mutex);
  // Another thread may have finished loading while this one waited for the mutex.
  if (const Library* l = ready.load(std::memory_order_acquire)) return *l;
  // A failed load is tried again on the next call.
  void* handle = ::dlopen(kLibraryName, RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    // dlerror() clears its message when read and may return null, so it is called once and kept.
    const char* err = ::dlerror();
    throw std::runtime_error(std::string("cannot load ") + kLibraryName + " (libcurl, needed for HTTP and mail): " +
                             (err ? err : "unknown error"));
  }
  // Filled as a local copy: if a symbol is missing, the throw leaves table and ready untouched.
  Library t{};
  resolve(handle, t.global_init, "curl_global_init");
  resolve(handle, t.easy_init, "curl_easy_init");
  resolve(handle, t.easy_cleanup, "curl_easy_cleanup");
  resolve(handle, t.easy_reset, "curl_easy_reset");
  resolve(handle, t.easy_setopt, "curl_easy_setopt");
  resolve(handle, t.easy_getinfo, "curl_easy_getinfo");
  resolve(handle, t.easy_perform, "curl_easy_perform");
  resolve(handle, t.easy_pause, "curl_easy_pause");
  resolve(handle, t.easy_strerror, "curl_easy_strerror");
  resolve(handle, t.slist_append, "curl_slist_append");
  resolve(handle, t.slist_free_all, "curl_slist_free_all");
  resolve(handle, t.multi_init, "curl_multi_init");
  resolve(handle, t.multi_cleanup, "curl_multi_cleanup");
  resolve(handle, t.multi_setopt, "curl_multi_setopt");
  resolve(handle, t.multi_add_handle, "curl_multi_add_handle");
  resolve(handle, t.multi_remove_handle, "curl_multi_remove_handle");
  resolve(handle, t.multi_socket_action, "curl_multi_socket_action");
  resolve(handle, t.multi_assign, "curl_multi_assign");
  resolve(handle, t.multi_info_read, "curl_multi_info_read");
  resolve(handle, t.multi_strerror, "curl_multi_strerror");
  resolve(handle, t.mime_init, "curl_mime_init");
  resolve(handle, t.mime_free, "curl_mime_free");
  resolve(handle, t.mime_addpart, "curl_mime_addpart");
  resolve(handle, t.mime_name, "curl_mime_name");
  resolve(handle, t.mime_data, "curl_mime_data");
  resolve(handle, t.mime_filename, "curl_mime_filename");
  resolve(handle, t.mime_type, "curl_mime_type");
  resolve(handle, t.url, "curl_url");
  resolve(handle, t.url_cleanup, "curl_url_cleanup");
  resolve(handle, t.url_set, "curl_url_set");
  resolve(handle, t.url_get, "curl_url_get");
  resolve(handle, t.free, "curl_free");
  // Once per process, before any other call; the library stays loaded.
  t.global_init(CURL_GLOBAL_DEFAULT);
  table = t;
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the filled table and the finished initialisation.
  ready.store(&table, std::memory_order_release);
  return table;
}

bool loaded() { return ready.load(std::memory_order_acquire) != nullptr; }

}  // namespace corvane::platform::curl
