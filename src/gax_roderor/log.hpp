// Loggers of the memory engine, one per target, from the system's one logger factory.
#pragma once

#include <spdlog/spdlog.h>

#include "gax_base/log.hpp"

namespace gax_roderor {

using gax_base::logger;

}  // namespace gax_roderor
