#pragma once
// Private to the HTTP client: one curl easy transfer, shared by the blocking
// and the asynchronous paths.
#include "platform/curl_library.hpp"

#include <string>

#include "platform/http_client.hpp"

namespace corvane::platform::detail {

class Transfer {
 public:
  // `owns_easy` false: the handle is borrowed (the per-thread blocking handle)
  // and only reset, not cleaned up. `streaming` allows pausing the transfer
  // when the reader falls behind.
  Transfer(CURL* easy, bool owns_easy, bool streaming);
  virtual ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets every curl option from the request. Returns an error text when the
  // request cannot be sent as given (empty URL, line breaks in a header...).
  std::string configure(HttpRequest request);

  // Records curl's result once the transfer ended.
  void finish(CURLcode code);
  // Moves the collected response out.
  HttpResponse take_response();

  CURL* easy() const { return easy_; }

  // Response state, filled by the curl callbacks.
  int status = 0;
  HttpHeaders headers;
  std::string body;         // bytes not yet handed to the reader
  bool head_done = false;   // status and headers of the final response are in
  bool paused = false;      // the write callback asked curl to pause
  std::string error;        // transport error text once finished
  bool truncated = false;   // stopped at the request's max_body_bytes

 protected:
  // Called from curl callbacks when status, headers or body changed.
  virtual void changed() {}

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);

  CURL* easy_;
  bool owns_easy_;
  bool streaming_;
  HttpRequest request_;  // keeps the body alive while curl reads it
  curl_slist* header_list_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  curl_mime* mime_ = nullptr;
  bool intermediate_ = false;  // current header block is a redirect curl follows
  bool saw_location_ = false;
  std::size_t received_ = 0;  // body bytes taken, for max_body_bytes
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace corvane::platform::detail
