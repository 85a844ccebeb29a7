// Numbers written as text the way users type them on a command line or in an
// environment variable: surrounding blanks, a sign, "_" between digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::core {

// Whole numbers only ("12", " +7 ", "1_000"); nullopt for anything else or an overflow.
std::optional<std::int64_t> parse_int_text(std::string_view text);
// Decimal and exponent forms, "inf", "nan"; nullopt for anything else.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace corvane::core
