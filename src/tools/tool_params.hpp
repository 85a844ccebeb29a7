#pragma once
// Reading tool-call parameters the way the model sends them: texts may come
// as numbers, whole numbers as texts. Shared by the dispatcher's handlers.

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane::tools::tool_params {

// The value as text; `fallback` when absent or null.
inline std::string text(const Json& params, const char* key, const std::string& fallback = {}) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return platform::json::dumps(*it, -1, false);
}

// Whether the call carries a non-null value for the key.
inline bool has(const Json& params, const char* key) {
  if (!params.is_object()) return false;
  auto it = params.find(key);
  return it != params.end() && !it->is_null();
}

// A whole number; `fallback` when absent or null. A value that is not a whole
// number (a fraction, a word, a list) throws std::invalid_argument naming the key.
inline std::int64_t whole_number(const Json& params, const char* key, std::int64_t fallback) {
  if (!params.is_object()) return fallback;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return fallback;
  const Json& v = *it;
  auto bad = [&] {
    return std::invalid_argument("invalid literal for int() with base 10: " + platform::json::dumps(v, -1, false));
  };
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) throw bad();
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string s = platform::text::strip(v.get<std::string>());
    std::size_t used = 0;
    long long n = 0;
    try {
      n = std::stoll(s, &used);
    } catch (const std::exception&) {
      throw bad();
    }
    if (used != s.size()) throw bad();
    return n;
  }
  throw bad();
}

}  // namespace corvane::tools::tool_params
