// Helpers shared by the update manager's files: argument lists, output
// excerpts, why a command failed, and small readers.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace corvane::ops::update_detail {

inline std::string head(std::string_view s, std::size_t n) { return platform::text::truncate(s, n); }

inline std::string tail(std::string_view s, std::size_t n) {
  std::size_t len = platform::text::length(s);
  return len <= n ? std::string(s) : platform::text::slice(s, len - n);
}

inline std::string joined(const platform::ProcessResult& r) { return r.out + r.err; }

// Builds an argument list outside any coroutine (brace lists of strings inside
// co_await expressions miscompile with g++ 12).
template <class... A>
std::vector<std::string> cmdline(const A&... parts) {
  return std::vector<std::string>{std::string(parts)...};
}

inline bool starts_with_digit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

// Why a command failed, from its exit status (never from the wording of its output).
inline std::string failure_of(const platform::ProcessResult& r, std::chrono::seconds limit) {
  if (!r.started) return r.error.empty() ? std::string("could not be started") : r.error;
  if (r.timed_out) return "timed out after " + std::to_string(limit.count()) + "s";
  if (r.cancelled) return "cancelled";
  return "exit code " + std::to_string(r.exit_code);
}

inline std::optional<Json> read_json_file(const std::filesystem::path& file) {
  auto content = platform::fs::read_file(file);
  if (!content) return std::nullopt;
  return platform::json::parse(*content);
}

}  // namespace corvane::ops::update_detail
