#pragma once
// Shared helpers of the chat-platform tests: log capture and waiting on the
// real loop for a condition met by traffic with a local fake server.
#include <spdlog/logger.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/logger.hpp"

namespace corvane::chatbot::test {

// Collects every line the chat-platform loggers write while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500)) {
    for (const char* name : {"corvane.chatbot", "corvane.chatbot.telegram", "corvane.chatbot.fake", "corvane.chatbot.discord",
                             "corvane.chatbot.feishu", "corvane.chatbot.qq", "corvane.chatbot.wechat",
                             "corvane.chatbot.whatsapp", "corvane.api"}) {
      auto log = platform::get_logger(name);
      loggers_.emplace_back(log, log->level());
      log->set_level(spdlog::level::debug);
      log->sinks().push_back(sink_);
    }
  }
  ~LogCapture() {
    for (auto& [log, level] : loggers_) {
      log->sinks().pop_back();
      log->set_level(level);
    }
  }
  std::string text() const {
    std::string out;
    for (auto& m : sink_->last_raw()) out.append(m.payload.begin(), m.payload.end()).push_back('\n');
    return out;
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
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
