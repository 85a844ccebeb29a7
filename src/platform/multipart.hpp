#pragma once
// multipart/form-data bodies read whole (the server caps bodies at 50 MiB).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server.hpp"

namespace corvane::platform {

struct FormPart {
  std::string name;                    // field name of Content-Disposition
  std::optional<std::string> filename;  // file name (filename* wins over filename)
  std::string content_type;            // as sent; empty when absent
  HttpHeaders headers;
  std::string data;

  std::optional<std::string> header(std::string_view name) const;
};

class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/..." Content-Type; nullopt for other types.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Every part of `body`, in order. Throws MultipartError when the body is not
// multipart data with that boundary (no opening delimiter, a part without its
// header end, no closing delimiter).
std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary);

// The parts of a request's multipart body; throws MultipartError when the
// request is not multipart/form-data or the body is malformed.
std::vector<FormPart> parse_multipart(const ServerRequest& request);

}  // namespace corvane::platform
