/*
 * Turns the loosely typed numbers of market-data providers into doubles and into the texts shown
 * to users.
 */
#include "browser/finance/finance_values.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/text.hpp"

namespace corvane::browser {

std::optional<double> finance_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string s = platform::text::strip(value.get<std::string>());
  if (s.empty()) return std::nullopt;
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(begin, &end);
  // The whole text must be consumed, so "12.5%" and "1,234" give nothing.
  if (end != begin + s.size()) return std::nullopt;
  // Hexadecimal forms are not numbers to the providers.
  if (s.find_first_of("xX") != std::string::npos) return std::nullopt;
  return d;
}

std::string fixed2(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

double round2(double value) {
  // Infinity and NaN pass through unchanged; strtod can produce them from texts such as "inf".
  if (!std::isfinite(value)) return value;
  // Rounding goes through the printed form: 2.675 is stored slightly below its decimal value and
  // gives 2.67.
  return std::strtod(fixed2(value).c_str(), nullptr);
}

std::optional<std::string> large_amount(double value) {
  static constexpr struct {
    double scale;
    const char* unit;
  } kUnits[] = {{1e12, " trillion"}, {1e9, " billion"}, {1e6, " million"}, {1e3, " thousand"}};
  // The unit is chosen by magnitude and the sign is kept: -2500 gives "-2.50 thousand".
  double a = std::fabs(value);
  for (const auto& u : kUnits)
    if (a >= u.scale) return fixed2(value / u.scale) + u.unit;
  return std::nullopt;
}

std::string plain_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Must come before the general number test, which floating-point values also pass.
  if (value.is_number_float()) return platform::json::float_repr(value.get<double>());
  if (value.is_number()) return value.dump();
  return value.dump();
}

}  // namespace corvane::browser
