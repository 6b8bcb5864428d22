// The real process-facing services: the operating system's clocks, the process environment,
// the real file environment, gax_process and gax_http. Only the composition root calls this.
#pragma once

#include "gax_services/services.hpp"

namespace gax_services {

Services system_services();

}  // namespace gax_services
