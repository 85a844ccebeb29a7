// Percent coding, Content-Disposition, Host/Origin parsing and multipart bodies.
#include <gtest/gtest.h>

#include "platform/http_server_util.hpp"
#include "platform/multipart.hpp"

namespace corvane {
namespace {

namespace http = platform::http;

TEST(PercentCoding, DecodeAndEncode) {
  EXPECT_EQ(http::percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(http::percent_decode("a+b"), "a+b");
  // A plus means a space only in form coding, which the second argument asks for; by default it
  // stays a plus.
  EXPECT_EQ(http::percent_decode("a+b", true), "a b");
  EXPECT_EQ(http::percent_decode("100%"), "100%");     // malformed escape kept
  // Neither two letters that are not hex digits nor a lone digit at the end makes an escape, so
  // both are copied as they stand.
  EXPECT_EQ(http::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(http::percent_decode("%E6%8A%80"), "技");
  // The byte FF cannot occur in UTF-8, so it becomes U+FFFD and the decoded text stays valid.
  EXPECT_EQ(http::percent_decode("%FF"), "\xEF\xBF\xBD");  // invalid UTF-8 replaced
  // The second argument names the punctuation to keep, here with the slash. Escaping works on
  // bytes: ü is two in UTF-8 and gives %C3%BC.
  EXPECT_EQ(http::percent_encode("a b/ü~", "_.-~/"), "a%20b/%C3%BC~");
}

TEST(ContentDisposition, BothParametersCarryTheEncodedName) {
  // Spaces and parentheses are escaped even inside the quoted form, so both parameters carry the
  // same ASCII text.
  EXPECT_EQ(http::content_disposition("attachment", "1a2b3c4d-5e6_my report (1).pdf"),
            "attachment; filename=\"1a2b3c4d-5e6_my%20report%20%281%29.pdf\"; "
            "filename*=UTF-8''1a2b3c4d-5e6_my%20report%20%281%29.pdf");
  EXPECT_EQ(http::content_disposition("inline", "x_报告.txt"),
            "inline; filename=\"x_%E6%8A%A5%E5%91%8A.txt\"; filename*=UTF-8''x_%E6%8A%A5%E5%91%8A.txt");
}

TEST(HostParsing, HostHeadersAndOrigins) {
  // Hosts come back in lower case, without brackets or a final dot. A Host header without a port
  // gives 0, while an origin gets its scheme's default, 80 or 443. Port 99999 is above 65535 and
  // refuses the whole text, and "null" is what browsers send for an origin they will not name.
  struct Case {
    const char* text;
    bool origin;
    const char* host;  // nullptr: refused
    unsigned port;
  } cases[] = {
      {"127.0.0.1:8767", false, "127.0.0.1", 8767},
      {"LocalHost", false, "localhost", 0},
      {"[::1]:80", false, "::1", 80},
      {"example.com.", false, "example.com", 0},
      {"host:99999", false, nullptr, 0},
      {"[::1", false, nullptr, 0},
      {"http://127.0.0.1:8767", true, "127.0.0.1", 8767},
      {"https://Example.com", true, "example.com", 443},
      {"http://evil.test", true, "evil.test", 80},
      {"null", true, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto hp = c.origin ? http::parse_origin(c.text) : http::parse_host_header(c.text);
    if (!c.host) {
      EXPECT_FALSE(hp) << c.text;
      continue;
    }
    ASSERT_TRUE(hp) << c.text;
    EXPECT_EQ(hp->host, c.host) << c.text;
    EXPECT_EQ(hp->port, c.port) << c.text;
  }
}

TEST(HostParsing, LoopbackAndLiterals) {
  EXPECT_TRUE(http::is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(http::is_loopback_address("127.8.9.10"));
  EXPECT_TRUE(http::is_loopback_address("::1"));
  EXPECT_TRUE(http::is_loopback_address("::ffff:127.0.0.1"));
  EXPECT_FALSE(http::is_loopback_address("192.168.1.2"));
  EXPECT_FALSE(http::is_loopback_address("::ffff:10.0.0.1"));
  // Only literal addresses count here; a name is not resolved, not even localhost.
  EXPECT_FALSE(http::is_loopback_address("localhost"));
  EXPECT_TRUE(http::is_ip_literal("10.1.2.3"));
  EXPECT_TRUE(http::is_ip_literal("[fe80::1]"));
  EXPECT_FALSE(http::is_ip_literal("attacker.example"));
}

// Each part brings its own headers, blank line and data. The helper puts a delimiter line before
// each and ends with the one that carries two more dashes.
std::string form(const std::vector<std::string>& parts, const std::string& boundary = "XyZ") {
  std::string out;
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
  return out + "--" + boundary + "--\r\n";
}

TEST(Multipart, PartsWithNamesFilenamesAndHeaders) {
  std::string body = form({
      "Content-Disposition: form-data; name=\"title\"\r\n\r\nhello",
      "Content-Disposition: form-data; name=\"files\"; filename=\"a \\\"q\\\".txt\"\r\n"
      "Content-Type: text/plain\r\nX-File-Path: dir%2Fa.txt\r\n\r\nline1\r\nline2",
      "Content-Disposition: form-data; name=\"files\"; filename=\"fallback.txt\"; "
      "filename*=UTF-8''%E6%8A%A5%E5%91%8A.txt\r\n\r\nthird",
  });
  auto parts = platform::parse_multipart(body, "XyZ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "title");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].data, "hello");
  // The backslashes that protect the quotes inside the quoted file name are removed.
  EXPECT_EQ(parts[1].filename, "a \"q\".txt");
  EXPECT_EQ(parts[1].content_type, "text/plain");
  // The header is found although it was sent in another case, and its value is handed over as
  // sent: %2F is not decoded.
  EXPECT_EQ(parts[1].header("x-file-path"), "dir%2Fa.txt");
  // Only the line break right before a delimiter belongs to the framing; the one inside the data
  // is kept.
  EXPECT_EQ(parts[1].data, "line1\r\nline2");
  // When both forms are present, the extended filename* wins over the plain fallback and is
  // percent-decoded.
  EXPECT_EQ(parts[2].filename, "报告.txt");
}

TEST(Multipart, BinaryDataSurvives) {
  std::string data;
  for (int i = 0; i < 256; ++i) data += static_cast<char>(i);
  // After all 256 byte values the data ends with text that begins like a delimiter. It goes on
  // with "-n", neither a line end nor two dashes, so it must stay data.
  data += "\r\n--XyZ-not-a-boundary";
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b.bin\"\r\n\r\n" + data +
                     "\r\n--XyZ--\r\n";
  auto parts = platform::parse_multipart(body, "XyZ");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, data);
}

TEST(Multipart, MalformedBodiesThrow) {
  // In order: nothing at all, no delimiter, data without a closing delimiter, and headers that
  // stop before the blank line.
  for (const char* bad : {"", "no boundary here", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated",
                          "--XyZ\r\nContent-Disposition: form-data"}) {
    EXPECT_THROW(platform::parse_multipart(bad, "XyZ"), platform::MultipartError) << bad;
  }
  // The quotes around a boundary are not part of it, and a space inside them is. Another media
  // type or a missing parameter gives nothing instead of throwing.
  EXPECT_EQ(platform::multipart_boundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_FALSE(platform::multipart_boundary("application/json"));
  EXPECT_FALSE(platform::multipart_boundary("multipart/form-data"));
}

}  // namespace
}  // namespace corvane
