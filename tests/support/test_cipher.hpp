#pragma once
// The secret cipher a test hands to the registries it opens: over the key file
// of the test's temp home, so it enciphers as the program would there.
#include <filesystem>
#include <memory>

#include "data/secret_cipher.hpp"

namespace corvane::test {

// A cipher over "<home>/.corvane/.secret_key".
inline std::shared_ptr<data::SecretCipher> test_cipher(const std::filesystem::path& home) {
  return std::make_shared<data::SecretCipher>(home / ".corvane" / ".secret_key");
}

}  // namespace corvane::test
