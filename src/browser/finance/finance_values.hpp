#pragma once
// Number handling shared by the market-data tools: providers send numbers as
// JSON numbers or as numeric texts, and the tools show them rounded, in fixed
// notation or in their shortest round-trip form.

#include <optional>
#include <string>

#include "platform/json.hpp"

namespace corvane::browser {

// The value as a number: a JSON number, or a text that is wholly a number
// (blanks around it allowed). Booleans and other texts give nothing.
std::optional<double> finance_number(const Json& value);
// Rounded to two decimals, halves resolved as the decimal printout does.
double round2(double value);
// "%.2f".
std::string fixed2(double value);
// How a value reads when shown unformatted: texts as they are, whole JSON
// integers in decimal, floating-point numbers in their shortest round-trip
// form ("12345.0"), null as "None", booleans as "True"/"False".
std::string plain_value(const Json& value);
// A large amount in words by powers of 1,000 ("1.23 billion", "2.10 trillion");
// nothing below a thousand, which each tool shows in its own form.
std::optional<std::string> large_amount(double value);

}  // namespace corvane::browser
