// GaxRuntime methods that forward agent-state services (memory, skills,
// state, events, policies, sync and leases, host and agent messaging,
// supervision, self-healing, metrics, evolution, foreman, fleet, runs) to
// the daemon through the method proxies, each one row of a table.
#pragma once

#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

// `base` (a method table ending in its null row) followed by these methods;
// built once, kept for the life of the process.
PyMethodDef* with_agent_state_methods(PyMethodDef* base);
// `base` followed by the proposal-submission methods (same contract).
PyMethodDef* with_proposal_methods(PyMethodDef* base);

}  // namespace gax_runtime
