#pragma once
// The Ovix client's failures: every error the library raises itself is one of these.
#include <stdexcept>
#include <string>

namespace corvane::ovix {

class OvixError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Login and token failures.
class AuthError : public OvixError {
 public:
  using OvixError::OvixError;
};

// Failures of the WebSocket session.
class OvixConnectionError : public OvixError {
 public:
  using OvixError::OvixError;
};

}  // namespace corvane::ovix
