/*
 * Splits a multipart body into parts, each with its headers, its data and the name, file name and
 * type taken from them. The request overload checks the Content-Type and extracts the boundary,
 * then hands the body to the main parser. That parser walks delimiter by delimiter and returns
 * only at the closing one; a body that breaks off earlier throws MultipartError and yields no
 * parts.
 */
#include "platform/multipart.hpp"

#include "platform/http_server_util.hpp"
#include "platform/text.hpp"

namespace corvane::platform {

namespace {

// RFC 5987 ext-value: charset'language'percent-encoded.
std::optional<std::string> decode_ext_value(std::string_view v) {
  // Two quotes are required, and the language between them is dropped: "iso-8859-1'en'caf%E9" has
  // them at 10 and 13, leaving "caf%E9" to decode.
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(0, q1);
  std::string_view enc = v.substr(q2 + 1);
  if (http::iequals(charset, "utf-8") || http::iequals(charset, "utf8")) return http::percent_decode(enc);
  // ISO-8859-1, the only other charset the RFC requires: each byte is one code point.
  std::string out;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    unsigned char c = static_cast<unsigned char>(enc[i]);
    // A percent sign without two hex digits after it stays as plain text. "%E9" becomes 14 * 16 +
    // 9 = 233, which is appended as the code point U+00E9.
    if (c == '%' && i + 2 < enc.size() && hex(enc[i + 1]) >= 0 && hex(enc[i + 2]) >= 0) {
      c = static_cast<unsigned char>(hex(enc[i + 1]) * 16 + hex(enc[i + 2]));
      i += 2;
    }
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

// Names match in any case; of repeated headers the first is returned.
std::optional<std::string> FormPart::header(std::string_view n) const {
  for (const auto& [k, v] : headers)
    if (http::iequals(k, n)) return v;
  return std::nullopt;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto hv = http::parse_header_value(content_type);
  if (!hv.value.starts_with("multipart/")) return std::nullopt;
  auto b = hv.param("boundary");
  // An empty boundary counts as none, because the delimiter would shrink to a bare "--".
  if (!b || b->empty()) return std::nullopt;
  return b;
}

std::vector<FormPart> parse_multipart(std::string_view body, std::string_view boundary) {
  std::vector<FormPart> parts;
  const std::string delim = "--" + std::string(boundary);
  std::size_t pos = body.find(delim);
  // The delimiter must start the body or follow a line break. Testing pos < 2 first keeps pos - 2
  // from wrapping around.
  if (pos == std::string_view::npos || (pos != 0 && (pos < 2 || body.substr(pos - 2, 2) != "\r\n")))
    throw MultipartError("multipart body has no opening boundary");
  pos += delim.size();
  for (;;) {
    // From here on pos is just past a delimiter, on the first round and on each later one. Text
    // after the closing delimiter is ignored.
    if (body.substr(pos, 2) == "--") return parts;  // closing delimiter
    // Rest of the delimiter line (transport padding) up to CRLF.
    auto eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) throw MultipartError("multipart delimiter line is not terminated");
    pos = eol + 2;
    auto head_end = body.find("\r\n\r\n", pos);
    FormPart part;
    std::size_t data_start;
    // Tested before head_end is used: without headers, the next blank line found could lie inside
    // the data or a later part.
    if (body.substr(pos, 2) == "\r\n") {
      data_start = pos + 2;  // part without headers
    } else {
      if (head_end == std::string_view::npos) throw MultipartError("multipart part header is not terminated");
      std::string_view head = body.substr(pos, head_end - pos);
      std::size_t hp = 0;
      // The head excludes its final line break, so the last line is the one with no break after it
      // and ends the loop. Lines without a colon are skipped.
      while (hp <= head.size()) {
        auto le = head.find("\r\n", hp);
        std::string_view line = head.substr(hp, le == std::string_view::npos ? std::string_view::npos : le - hp);
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
          part.headers.emplace_back(std::string(text::trim_ows(line.substr(0, colon))), std::string(text::trim_ows(line.substr(colon + 1))));
        if (le == std::string_view::npos) break;
        hp = le + 2;
      }
      data_start = head_end + 4;
    }
    // A delimiter is followed by "--", blanks or the line end; anything else
    // is part of the data.
    const std::string marker = "\r\n" + delim;
    std::size_t next = data_start;
    for (;;) {
      // With boundary "ab", data holding a line "--abc" matches the marker, but the "c" after it
      // shows it is data, so the search resumes behind it.
      next = body.find(marker, next);
      if (next == std::string_view::npos) throw MultipartError("multipart body has no closing boundary");
      std::string_view after = body.substr(next + marker.size());
      if (after.starts_with("--") || after.starts_with("\r\n") || after.starts_with(" ") || after.starts_with("\t"))
        break;
      next += marker.size();
    }
    part.data = std::string(body.substr(data_start, next - data_start));
    if (auto cd = part.header("Content-Disposition")) {
      auto hv = http::parse_header_value(*cd);
      if (auto n = hv.param("name")) part.name = *n;
      // The extended form takes precedence; if it lacks its quotes, the filename stays unset and
      // the plain parameter below is used.
      if (auto fx = hv.param("filename*")) part.filename = decode_ext_value(*fx);
      if (!part.filename) {
        if (auto f = hv.param("filename")) {
          // Browsers escape '"' as %22 and send the rest raw.
          std::string name = *f;
          std::string fixed;
          for (std::size_t i = 0; i < name.size(); ++i) {
            // Turns a%22b.txt into a"b.txt; other percent sequences are kept as they are.
            if (name.compare(i, 3, "%22") == 0) {
              fixed += '"';
              i += 2;
            } else {
              fixed += name[i];
            }
          }
          part.filename = text::sanitize_utf8(fixed);
        }
      }
    }
    if (auto ct = part.header("Content-Type")) part.content_type = *ct;
    parts.push_back(std::move(part));
    // The match begins at the line break before the delimiter, hence the 2. That break belongs to
    // the delimiter and is not in the data.
    pos = next + 2 + delim.size();
  }
}

std::vector<FormPart> parse_multipart(const ServerRequest& request) {
  auto ct = request.header("Content-Type");
  if (!ct) throw MultipartError("request has no Content-Type");
  auto hv = http::parse_header_value(*ct);
  // Stricter than multipart_boundary, which accepts every multipart/ type.
  if (hv.value != "multipart/form-data") throw MultipartError("not multipart/form-data: " + hv.value);
  auto boundary = multipart_boundary(*ct);
  if (!boundary) throw MultipartError("multipart/form-data without boundary");
  return parse_multipart(request.body, *boundary);
}

}  // namespace corvane::platform
