// The module's composition root: the one place that names the real implementations of the
// process-facing services. The value is built once, when the module starts; GaxRuntime objects,
// execute and the process-wide registries take it from here and hand it (or the part they use)
// to the components they build. Nothing below this folder reaches for the real clock, the
// process environment or the home folder on its own.
#pragma once

#include "gax_services/services.hpp"

namespace gax_runtime {

const gax_services::Services& services();

}  // namespace gax_runtime
