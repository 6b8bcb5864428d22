// Loggers of the memory engine, one per target, from the system's one logger factory. Files
// that write log lines include <spdlog/spdlog.h> themselves.
#pragma once

#include "gax_base/log.hpp"

namespace gax_roderor {

using gax_base::logger;

}  // namespace gax_roderor
