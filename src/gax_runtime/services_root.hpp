// The module's composition root: the one place that names the real implementations of the
// process-facing services. The value is built once, when the module starts; GaxRuntime objects,
// execute and the process-wide registries take it from here and hand it (or the part they use)
// to the components they build. Nothing below this folder reaches for the real clock, the
// process environment or the home folder on its own.
#pragma once

#include "gax_secrets/lookup.hpp"
#include "gax_services/services.hpp"

namespace gax_runtime {

const gax_services::Services& services();

// What every secret lookup of the module reads: the services' environment, the product home as
// the environment names it now, the OS keychain and, in a supervised agent child (GAX_AGENT_ID
// and GAX_AGENT_TOKEN set), the daemon's secret broker: one per process, started on the first
// lookup that needs it and shared by every lookup after.
gax_secrets::LookupSources secret_lookup_sources();

}  // namespace gax_runtime
