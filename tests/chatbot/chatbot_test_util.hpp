#pragma once
// Shared helpers of the chat-platform tests: log capture and waiting on the
// real loop for a condition met by traffic with a local fake server.
#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "support/log_lines.hpp"

namespace corvane::chatbot::test {

// Collects every line the chat-platform loggers write while alive.
class LogCapture {
 public:
  LogCapture()
      : lines_({"corvane.chatbot", "corvane.chatbot.telegram", "corvane.chatbot.fake", "corvane.chatbot.discord",
                "corvane.chatbot.feishu", "corvane.chatbot.qq", "corvane.chatbot.wechat", "corvane.chatbot.whatsapp",
                "corvane.api"},
               "%v", spdlog::level::trace, spdlog::level::debug) {}
  std::string text() const { return lines_.text(); }
  bool contains(const std::string& part) const { return lines_.has(part); }

 private:
  corvane::test::LogLines lines_;
};

// Runs the loop until `done` holds or 5 s passed; the result of `done`.
// `limit` is a safety net against a hang, not a time rule: generous, so that a
// busy machine only makes the wait longer.
inline bool run_until(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(120000)) {
  auto wait = [&]() -> platform::Task<bool> {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await platform::sleep_for(std::chrono::milliseconds(5));
    }
    co_return true;
  };
  return platform::run_until_complete(wait());
}

}  // namespace corvane::chatbot::test
