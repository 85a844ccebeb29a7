/*
 * Checks encoding and decoding against fixed tables and against each other. The first test pins
 * known pairs of bytes and text in both alphabets, the second walks through the strict rules and
 * the options that relax some of them, and the last puts a blank, a foreign character or a padding
 * character at the offsets of a long text. Decoding answers with an optional, so a refusal and an
 * empty result are different outcomes, and decoded_size has to agree with decode on both.
 */
#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvane::platform::base64 {
namespace {

TEST(Base64, EncodesWithPaddingInBothAlphabets) {
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ, hence "+/+/" in one and "-_-_" in the other. The zero bytes need an explicit
  // length, since a string built from that literal alone would be empty.
  const struct {
    std::string bytes;
    std::string standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\x00\x00\x00\x00", 4), "AAAAAA==", "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(encode(c.bytes, Alphabet::url), c.url) << c.url;
    EXPECT_EQ(decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(decode(c.url, {.alphabet = Alphabet::url}), c.bytes) << c.url;
  }
  // Every byte value survives the round trip, in every length remainder.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // These lengths leave the remainders 2, 0 and 1 when divided by three, and 256 takes in all byte
  // values.
  for (std::size_t n : {254u, 255u, 256u}) EXPECT_EQ(decode(encode(all.substr(0, n))), all.substr(0, n)) << n;
}

TEST(Base64, DecodingRulesAndTheirRelaxations) {
  const DecodeOptions strict{};
  const DecodeOptions url{.alphabet = Alphabet::url};
  const DecodeOptions blanks{.skip_space = true};
  const DecodeOptions lenient{.alphabet = Alphabet::either, .skip_space = true, .padding_optional = true};
  const struct {
    const char* why;
    std::string text;
    DecodeOptions options;
    std::optional<std::string> bytes;
  } cases[] = {
      {"padded", "aGVsbG8=", strict, "hello"},
      {"unpadded is refused", "aGVsbG8", strict, std::nullopt},
      {"unpadded when allowed", "aGVsbG8", lenient, "hello"},
      {"bad length", "abc", url, std::nullopt},
      {"one symbol left over", "aGVsb", lenient, std::nullopt},
      {"one symbol and padding", "a===", strict, std::nullopt},
      {"three padding characters", "aGVsbA===", strict, std::nullopt},
      {"padding that does not fill the group", "aGVsbA=", strict, std::nullopt},
      {"padding after a full group", "aGVs==", strict, std::nullopt},
      {"padding inside", "a=bc", url, std::nullopt},
      {"symbol after padding", "aGVsbG8=aGVs", strict, std::nullopt},
      {"standard alphabet in URL-safe text", "ab+/", url, std::nullopt},
      {"URL-safe alphabet in standard text", "-_-_", strict, std::nullopt},
      {"either alphabet", "+/-_", lenient, std::string("\xfb\xff\xbf", 3)},
      {"line break refused", "aGVs\nbG8=", strict, std::nullopt},
      {"line break passed over", "aGVs\nbG8=", blanks, "hello"},
      {"blanks after the padding", "aGVsbG8= \r\n", blanks, "hello"},
      {"other characters are never passed over", "aGVs.bG8=", lenient, std::nullopt},
      {"a data URL is not base64", "data:text/plain;base64,aGk=", lenient, std::nullopt},
      {"empty", "", strict, ""},
      {"blanks only", " \n", blanks, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text, c.options), c.bytes) << c.why;
    // The expected size is derived from the expected bytes, so a refused text must give no size at
    // all, not an estimate from its length.
    const std::optional<std::size_t> size =
        c.bytes ? std::optional<std::size_t>(c.bytes->size()) : std::optional<std::size_t>();
    EXPECT_EQ(decoded_size(c.text, c.options), size) << c.why;
  }
}

TEST(Base64, LongTextsDecodeAsEncodedWhereverABlankOrAFaultStands) {
  // Whole groups are read four symbols at a time: every length, and a blank,
  // a foreign character or a padding character at every offset of a text.
  std::string bytes;
  // 131 is odd, so the first 256 bytes are all different: 7, 138, 13 and so on.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  const DecodeOptions blanks{.skip_space = true};
  // The step grows with the length: one at a time up to 8, then 10, 12, 14, 16, 19.
  for (std::size_t length = 0; length <= bytes.size(); length += 1 + length / 8) {
    const std::string text = encode(bytes.substr(0, length));
    ASSERT_EQ(decode(text), bytes.substr(0, length)) << length;
    EXPECT_EQ(decoded_size(text), length) << length;
  }
  const std::string text = encode(bytes.substr(0, 90));  // 120 symbols, no padding
  for (std::size_t at = 0; at <= text.size(); ++at) {
    SCOPED_TRACE(at);
    // At offset 5 the blanks split the second group after its first symbol; at offset 4 they stand
    // between two groups.
    const std::string spaced = text.substr(0, at) + "\r\n " + text.substr(at);
    EXPECT_EQ(decode(spaced, blanks), bytes.substr(0, 90));
    EXPECT_FALSE(decode(spaced).has_value());
    EXPECT_FALSE(decode(text.substr(0, at) + "." + text.substr(at), blanks).has_value());
    // Below the end, at least one symbol follows the inserted "=".
    if (at < text.size()) {
      EXPECT_FALSE(decode(text.substr(0, at) + "=" + text.substr(at)).has_value());
    }
  }
}

}  // namespace
}  // namespace corvane::platform::base64
