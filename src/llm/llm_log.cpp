#include "llm/llm_log.hpp"

#include "app/logger.hpp"

namespace corvane::llm {

std::shared_ptr<spdlog::logger> logger() { return app::get_logger("corvane.llm"); }

}  // namespace corvane::llm
