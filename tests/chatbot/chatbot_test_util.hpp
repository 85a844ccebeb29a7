#pragma once
// Shared helpers of the chat-platform tests: log capture and waiting on the
// real loop for a condition met by traffic with a local fake server.
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/logger.hpp"
#include "support/fake_http_server.hpp"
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
  // How many times `part` was written.
  std::size_t count(const std::string& part) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
    return n;
  }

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

// A platform route whose first request is held on the fake server until
// release() (at the latest when this goes), as a slow platform would hold it;
// every request is answered with `answer` and counted.
class HoldFirstRequest {
 public:
  explicit HoldFirstRequest(corvane::test::FakeResponse answer)
      : answer_(std::move(answer)), released_(promise_.get_future().share()) {}
  HoldFirstRequest(const HoldFirstRequest&) = delete;
  HoldFirstRequest& operator=(const HoldFirstRequest&) = delete;
  ~HoldFirstRequest() { release(); }

  corvane::test::FakeHttpServer::Handler handler() {
    return [released = released_, count = count_, answer = answer_](const corvane::test::RecordedRequest&) {
      if (count->fetch_add(1) == 0) released.wait();
      return answer;
    };
  }
  int count() const { return count_->load(); }
  void release() {
    if (!std::exchange(released_now_, true)) promise_.set_value();
  }

 private:
  corvane::test::FakeResponse answer_;
  std::promise<void> promise_;
  std::shared_future<void> released_;
  std::shared_ptr<std::atomic<int>> count_ = std::make_shared<std::atomic<int>>(0);
  bool released_now_ = false;
};

}  // namespace corvane::chatbot::test
