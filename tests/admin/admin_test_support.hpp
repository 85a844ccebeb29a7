/*
 * Sends one HTTP request to a test server on the given port, with the body written as JSON and its
 * content type added after the caller's headers.
 */
#pragma once
// Small helpers of the admin route tests.

#include <string>

#include "support/web/web_test_support.hpp"

namespace corvane::test {

inline HttpReply admin_call(std::uint16_t port, std::string method, std::string target, const Json& body = Json::object(),
                            platform::HttpHeaders headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  return http_call(port, RawRequest(std::move(method), std::move(target), std::move(headers), body.dump()));
}

}  // namespace corvane::test
