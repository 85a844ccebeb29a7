#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "companion/companion.hpp"
#include "platform/logger.hpp"

namespace corvane::companion {

// A command's standard output is its answer (scripts and the model read it),
// so the skills' log lines go to standard error, warnings and errors only.
void send_logs_to_stderr() {
  auto root = platform::setup_logger("corvane", std::nullopt, "WARNING", /*console=*/false);
  auto err_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  err_sink->set_pattern("corvane-ai: %l: %v");
  err_sink->set_level(spdlog::level::warn);
  // The root's one sink is the forwarder every descendant logger writes through.
  for (auto& sink : root->sinks()) {
    if (auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sink)) {
      dist->add_sink(err_sink);
      return;
    }
  }
  root->sinks().push_back(err_sink);
}

}  // namespace corvane::companion
