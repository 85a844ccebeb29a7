#pragma once
// The one failure a store reports to its callers: the database could not be
// read or written. Stores never let their driver's own exceptions through.
//
// A store translates at its public boundary: each member that touches the
// database runs inside store_guard, or ends in a catch (...) handler that calls
// rethrow_as_store_error, so a new member cannot leak the driver's exception
// by forgetting a catch around one statement.

#include <stdexcept>
#include <string_view>

namespace corvane::data {

class StoreError : public std::runtime_error {
  using runtime_error::runtime_error;
};

// Called from a catch block: rethrows a database-driver or file-system failure
// as StoreError("<store>: <what>: <cause>"). A StoreError, and any other
// exception (a refused argument, a bad_alloc), passes unchanged.
[[noreturn]] void rethrow_as_store_error(std::string_view store, std::string_view what);

// Runs `fn`, turning the driver's failures into StoreError.
template <class F>
auto store_guard(std::string_view store, std::string_view what, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    rethrow_as_store_error(store, what);
  }
}

}  // namespace corvane::data
