#pragma once
// What named loggers write while the object lives, for tests that assert on a
// component's log. Other threads may log meanwhile (a child's output reader,
// the worker pool): the output is added through platform::add_log_output,
// never into a logger's own sinks(), and the lines are read under the
// output's own lock.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "platform/logger.hpp"

namespace corvane::test {

class LogLines {
 public:
  // `pattern` formats each line ("%v": the message alone, "%l %v": with the
  // level); `lowest` is the least level kept. With `logger_level`, the
  // loggers log at that level while the object lives.
  explicit LogLines(std::vector<std::string> names, std::string pattern = "%v",
                    spdlog::level::level_enum lowest = spdlog::level::trace,
                    std::optional<spdlog::level::level_enum> logger_level = std::nullopt)
      : names_(std::move(names)), sink_(std::make_shared<Output>()) {
    sink_->set_pattern(pattern);
    sink_->set_level(lowest);
    for (const auto& name : names_) {
      auto logger = platform::get_logger(name);
      if (logger_level) {
        levels_.emplace_back(logger, logger->level());
        logger->set_level(*logger_level);
      }
      platform::add_log_output(name, sink_);
    }
  }
  explicit LogLines(std::string name, std::string pattern = "%v",
                    spdlog::level::level_enum lowest = spdlog::level::trace,
                    std::optional<spdlog::level::level_enum> logger_level = std::nullopt)
      : LogLines(std::vector<std::string>{std::move(name)}, std::move(pattern), lowest, logger_level) {}
  ~LogLines() {
    for (const auto& name : names_) platform::remove_log_output(name, sink_);
    for (auto& [logger, level] : levels_) logger->set_level(level);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const { return sink_->lines(); }
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  // Whether a whole line reads `line`.
  bool has_line(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  long count_containing(const std::string& part) const {
    auto all = lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // The output itself: the formatted lines it got, read under its lock.
  class Output final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    Output() { set_pattern("%v"); }
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(msg, formatted);
      std::string line(formatted.data(), formatted.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines_.push_back(std::move(line));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

 private:
  std::vector<std::string> names_;
  std::shared_ptr<Output> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> levels_;
};

}  // namespace corvane::test
