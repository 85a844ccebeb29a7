#pragma once
// The "corvane.llm" logger shared by the model client's files.

#include <memory>

#include <spdlog/logger.h>

namespace corvane::llm {

std::shared_ptr<spdlog::logger> logger();

}  // namespace corvane::llm
