// The one way loggers are made: one per target (`gax_state`, `gax_roderor::engine`, ...), all
// writing to the same standard-error sink, registered with spdlog so its global level and pattern
// apply and a host can reach them by name.
#pragma once

#include <spdlog/fwd.h>

#include <memory>
#include <string>

namespace gax_base {

// The logger registered under `target`, created on first use. Never null.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace gax_base
