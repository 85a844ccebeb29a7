/*
 * Parses and builds the small text formats that HTTP requests and answers carry: percent-escapes,
 * query strings, header values with parameters, host and origin values, and IP literals. The
 * functions share no mutable state and can be called in any order. Query parsing rests on the
 * percent decoder, the disposition builder on the encoder, and origin parsing strips its input
 * down to a host and port before handing it to the host parser. Malformed hosts and origins give
 * nullopt, while malformed escapes are kept as literal text.
 */
#include "platform/http_server_util.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "platform/text.hpp"

namespace corvane::platform::http {

namespace {

// Gives -1 for anything that is no hex digit, which the decoder uses to tell a real escape from a
// stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on ASCII letters alone and ignores the locale, so bytes of multi-byte UTF-8 characters
// pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool is_alnum_ascii(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_as_space) {
      // In form-style queries a plus stands for a blank; a literal plus arrives as "%2B" and is
      // decoded by the next branch.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, the letter J. Incomplete or invalid escapes such as "%4" at
      // the end or "%zz" fall through and stay as written.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked only once everything is decoded, because one character may span several escapes:
  // "%C3%A9" is valid only as a pair.
  return text::valid_utf8(out) ? out : text::sanitize_utf8(out);
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Bytes from 0x80 up are escaped even if the caller lists them in safe, so the output is pure
    // ASCII. The unsigned loop variable also keeps the shift below within the 16 hex digits.
    if (is_alnum_ascii(c) || (c < 0x80 && safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // The bound includes the end so that a trailing '&' leads to one last empty item, which is
  // skipped, rather than an out-of-range substr.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        // A name without '=' is kept with an empty value, so "a&b=1" gives two pairs.
        out.emplace_back(percent_decode(item, true), "");
      } else {
        // Splitting comes before decoding, so an escaped '&' or '=' stays part of its name or
        // value. Only the first '=' separates: "a=b=c" has the value "b=c".
        out.emplace_back(percent_decode(item.substr(0, eq), true), percent_decode(item.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::optional<std::string> HeaderValue::param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (iequals(k, key)) return v;
  return std::nullopt;
}

HeaderValue parse_header_value(std::string_view header) {
  HeaderValue out;
  std::size_t i = 0;
  auto semi = header.find(';');
  // The main value is lower-cased for direct comparison, while parameter values keep their case,
  // as file names and boundaries need.
  out.value = lower(text::trim_ows(header.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  i = semi + 1;
  // Each round reads one parameter and stops at a semicolon or the end. Quoted text is read
  // separately, so a semicolon inside quotes does not end the value.
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ';')) ++i;
    std::size_t key_start = i;
    while (i < header.size() && header[i] != '=' && header[i] != ';') ++i;
    std::string key = lower(text::trim_ows(header.substr(key_start, i - key_start)));
    std::string value;
    if (i < header.size() && header[i] == '=') {
      ++i;
      while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
      if (i < header.size() && header[i] == '"') {
        ++i;
        while (i < header.size() && header[i] != '"') {
          // Quoted-pair, except before a path separator: browsers send
          // Windows paths with raw backslashes.
          if (header[i] == '\\' && i + 1 < header.size() && (header[i + 1] == '"' || header[i + 1] == '\\')) ++i;
          // In a quoted value \" becomes a plain quote, while the backslash in C:\dir stays
          // because a letter follows it.
          value += header[i++];
        }
        if (i < header.size()) ++i;  // closing quote
        while (i < header.size() && header[i] != ';') ++i;
      } else {
        std::size_t v_start = i;
        while (i < header.size() && header[i] != ';') ++i;
        value = std::string(text::trim_ows(header.substr(v_start, i - v_start)));
      }
    }
    if (!key.empty()) out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string content_disposition(std::string_view word, std::string_view filename) {
  // Encoding turns quotes, line breaks and non-ASCII bytes into escapes, so the name cannot end
  // the quoted string or the header early. "a b.txt" appears as "a%20b.txt" in both forms.
  std::string enc = percent_encode(filename, "_.-~/");
  std::string out(word);
  out += "; filename=\"";
  out += enc;
  out += "\"; filename*=UTF-8''";
  out += enc;
  return out;
}

std::optional<HostPort> parse_host_header(std::string_view host) {
  host = text::trim_ows(host);
  if (host.empty()) return std::nullopt;
  HostPort out;
  std::string_view port_text;
  // Brackets separate an IPv6 address from its port: "[::1]:8080" gives host "::1" and port 8080.
  // Anything but a colon after the bracket is rejected.
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = lower(host.substr(1, close - 1));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(':') != colon) {
      // Unbracketed IPv6 literal without port.
      out.host = lower(host);
    } else if (colon != std::string_view::npos) {
      out.host = lower(host.substr(0, colon));
      port_text = host.substr(colon + 1);
    } else {
      out.host = lower(host);
    }
  }
  if (!port_text.empty()) {
    unsigned port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
      // Checking after every digit keeps the number small enough that a long run of digits cannot
      // overflow it.
      if (port > 65535) return std::nullopt;
    }
    out.port = port;
  }
  if (!out.host.empty() && out.host.back() == '.') out.host.pop_back();  // "localhost."
  // Tested last, since the host may turn out empty only now, as with ":80", "[]" or a lone dot.
  if (out.host.empty()) return std::nullopt;
  return out;
}

std::optional<HostPort> parse_origin(std::string_view origin) {
  origin = text::trim_ows(origin);
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = lower(origin.substr(0, sep));
  std::string_view rest = origin.substr(sep + 3);
  auto slash = rest.find('/');
  // The path is cut before looking for '@', so one inside the path is not mistaken for the end of
  // user information.
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  auto hp = parse_host_header(rest);
  if (!hp) return std::nullopt;
  if (hp->port == 0) {
    if (scheme == "http" || scheme == "ws") hp->port = 80;
    else if (scheme == "https" || scheme == "wss") hp->port = 443;
  }
  return hp;
}

bool is_loopback_address(std::string_view address) {
  std::string a(address);
  // inet_pton rejects a zone suffix such as "%eth0", so it is dropped first.
  if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(v6.s6_addr, kLoop, 16) == 0) return true;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool is_ip_literal(std::string_view host) {
  std::string a(host);
  // Accepts the bracketed form used in URLs as well as the bare address.
  if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, a.c_str(), &v4) == 1 || inet_pton(AF_INET6, a.c_str(), &v6) == 1;
}

}  // namespace corvane::platform::http
