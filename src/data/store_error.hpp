#pragma once
// The one failure a store reports to its callers: the database could not be
// read or written. Stores never let their driver's own exceptions through.

#include <stdexcept>

namespace corvane::data {

class StoreError : public std::runtime_error {
  using runtime_error::runtime_error;
};

}  // namespace corvane::data
