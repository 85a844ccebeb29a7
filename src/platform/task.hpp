#pragma once
// The coroutine type every asynchronous function returns. Kept apart from
// async.hpp so headers that only declare coroutines stay light.

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace corvane::platform {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Duration = std::chrono::steady_clock::duration;

}  // namespace corvane::platform
