// The interactive console of console mode: a banner, then one line at a time,
// either a console command or a message to the main agent.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "platform/task.hpp"

namespace corvane::app {

// Where the console reads lines from.
class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  // The next line without its line end; nullopt at the end of input, or when
  // nothing came within `wait` (then `ended()` tells which).
  virtual platform::Task<std::optional<std::string>> read_line(platform::Duration wait) = 0;
  virtual bool ended() const = 0;
};

// Standard input, read by a thread of its own so the loop never blocks.
std::shared_ptr<ConsoleInput> stdin_console_input();
// The lines of `in` the same way; `in` must outlive the reading.
std::shared_ptr<ConsoleInput> stream_console_input(std::istream& in);

class Console final : public ConsoleService {
 public:
  Console(std::shared_ptr<ConsoleInput> input, std::ostream& out);
  platform::Task<void> run_cli(CorvaneApp& app) override;

  void print_banner(CorvaneApp& app);
  void print_help();
  // The memory store's figures, read on the worker pool (nullopt without a store).
  static platform::Task<std::optional<Json>> memory_stats(CorvaneApp& app);
  void print_status(CorvaneApp& app, const std::optional<Json>& memory_stats);
  void print_skills(CorvaneApp& app);
  void print_memory_stats(const std::optional<Json>& memory_stats);
  void print_permissions(CorvaneApp& app);
  void print_sessions(CorvaneApp& app);

 private:
  std::shared_ptr<ConsoleInput> input_;
  std::ostream& out_;
};

// The console over standard input and output.
std::shared_ptr<ConsoleService> make_stdio_console();

}  // namespace corvane::app
