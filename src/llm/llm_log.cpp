/*
 * Asks the platform for the named logger on every call, keeping no copy here.
 */
#include "llm/llm_log.hpp"

#include "platform/logger.hpp"

namespace corvane::llm {

std::shared_ptr<spdlog::logger> logger() { return platform::get_logger("corvane.llm"); }

}  // namespace corvane::llm
