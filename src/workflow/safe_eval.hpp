#pragma once
// The restricted evaluator of workflow condition expressions: a small parser
// of Python expression syntax that admits only boolean operations,
// comparisons, unary and binary arithmetic (+ - * / %), constants, names and
// subscripts, and evaluates them with Python's semantics over two names
// ("steps" and "variables") and a fixed set of builtin names. Calls,
// attribute access, slices and everything else are refused before anything
// is evaluated.
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace corvane::workflow {

// A syntax error, a disallowed operation or a type mismatch.
class ConditionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other evaluation failure: an unknown name, a missing key or index, a
// division by zero.
class ConditionLookupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `steps` maps step numbers (object keys "1", "2", ... read back as
// integers) to {result, error, status}; `variables` maps names to values.
// Returns the truth value of the expression.
bool safe_eval(std::string_view expression, const Json& steps, const Json& variables);

}  // namespace corvane::workflow
