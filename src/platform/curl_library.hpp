#pragma once
// libcurl, loaded when the first transfer, URL check or mail needs it.
//
// The program is not linked against libcurl: libcurl and the twenty-odd
// libraries it pulls in (TLS, Kerberos, LDAP, SSH, IDN, ...) held more than
// half of the dynamic linker's work at every start, before any request could
// need them. Every call of the program goes through the functions below, which
// open the system's "libcurl.so.4" on first use and run curl_global_init once.
// The library stays shared and is the same file the linker would have mapped.
//
// The wrappers have curl's own signatures; the option setters pass their value
// on as the variadic argument with its type unchanged, exactly as a direct
// call of curl_easy_setopt would.
#include <curl/curl.h>

namespace corvane::platform::curl {

// The functions of libcurl the program calls. Loaded once; never unloaded.
struct Library {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_assign) multi_assign;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_mime_init) mime_init;
  decltype(&::curl_mime_free) mime_free;
  decltype(&::curl_mime_addpart) mime_addpart;
  decltype(&::curl_mime_name) mime_name;
  decltype(&::curl_mime_data) mime_data;
  decltype(&::curl_mime_filename) mime_filename;
  decltype(&::curl_mime_type) mime_type;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// Opens libcurl and runs curl_global_init(CURL_GLOBAL_DEFAULT) on the first
// call (thread-safe). Throws std::runtime_error when libcurl cannot be loaded
// or lacks one of the functions above.
const Library& library();

// True once libcurl has been loaded into this process.
bool loaded();

inline CURL* easy_init() { return library().easy_init(); }
inline void easy_cleanup(CURL* h) { library().easy_cleanup(h); }
inline void easy_reset(CURL* h) { library().easy_reset(h); }
template <class T>
CURLcode easy_setopt(CURL* h, CURLoption option, T value) {
  return library().easy_setopt(h, option, value);
}
template <class T>
CURLcode easy_getinfo(CURL* h, CURLINFO info, T* out) {
  return library().easy_getinfo(h, info, out);
}
inline CURLcode easy_perform(CURL* h) { return library().easy_perform(h); }
inline CURLcode easy_pause(CURL* h, int bitmask) { return library().easy_pause(h, bitmask); }
inline const char* easy_strerror(CURLcode code) { return library().easy_strerror(code); }
inline curl_slist* slist_append(curl_slist* list, const char* text) { return library().slist_append(list, text); }
inline void slist_free_all(curl_slist* list) { library().slist_free_all(list); }
inline CURLM* multi_init() { return library().multi_init(); }
inline CURLMcode multi_cleanup(CURLM* m) { return library().multi_cleanup(m); }
template <class T>
CURLMcode multi_setopt(CURLM* m, CURLMoption option, T value) {
  return library().multi_setopt(m, option, value);
}
inline CURLMcode multi_add_handle(CURLM* m, CURL* h) { return library().multi_add_handle(m, h); }
inline CURLMcode multi_remove_handle(CURLM* m, CURL* h) { return library().multi_remove_handle(m, h); }
inline CURLMcode multi_socket_action(CURLM* m, curl_socket_t fd, int ev_bitmask, int* running) {
  return library().multi_socket_action(m, fd, ev_bitmask, running);
}
inline CURLMcode multi_assign(CURLM* m, curl_socket_t fd, void* p) { return library().multi_assign(m, fd, p); }
inline CURLMsg* multi_info_read(CURLM* m, int* left) { return library().multi_info_read(m, left); }
inline const char* multi_strerror(CURLMcode code) { return library().multi_strerror(code); }
inline curl_mime* mime_init(CURL* h) { return library().mime_init(h); }
inline void mime_free(curl_mime* mime) { library().mime_free(mime); }
inline curl_mimepart* mime_addpart(curl_mime* mime) { return library().mime_addpart(mime); }
inline CURLcode mime_name(curl_mimepart* part, const char* name) { return library().mime_name(part, name); }
inline CURLcode mime_data(curl_mimepart* part, const char* data, size_t size) {
  return library().mime_data(part, data, size);
}
inline CURLcode mime_filename(curl_mimepart* part, const char* name) { return library().mime_filename(part, name); }
inline CURLcode mime_type(curl_mimepart* part, const char* type) { return library().mime_type(part, type); }
inline CURLU* url() { return library().url(); }
inline void url_cleanup(CURLU* h) { library().url_cleanup(h); }
inline CURLUcode url_set(CURLU* h, CURLUPart part, const char* content, unsigned int flags) {
  return library().url_set(h, part, content, flags);
}
inline CURLUcode url_get(CURLU* h, CURLUPart part, char** out, unsigned int flags) {
  return library().url_get(h, part, out, flags);
}
inline void free(void* p) { library().free(p); }

}  // namespace corvane::platform::curl
