// Loggers of the memory engine, one per target, from the system's one logger factory. Files
// that write log lines include gax_base/log_format.hpp themselves.
#pragma once

#include "gax_base/log.hpp"

namespace gax_memory {

using gax_base::logger;

}  // namespace gax_memory
