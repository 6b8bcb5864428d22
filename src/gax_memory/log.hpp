// Loggers of the memory engine, one per target.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace gax_memory {

// The logger registered under `target`, created from the default logger's sinks on first use.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace gax_memory
