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
// `base` followed by the inference, speech, model and media methods.
PyMethodDef* with_inference_methods(PyMethodDef* base);
// `base` followed by ScopedInferenceRuntime's inference methods.
PyMethodDef* with_scoped_inference_methods(PyMethodDef* base);
// `base` followed by the daemon-forwarding methods of coder sessions and
// discussions, declarative agents, discovery, projects, meetings, the
// maker's service, messaging channels and the assistant identity.
PyMethodDef* with_daemon_methods(PyMethodDef* base);
// `base` followed by the secret, keychain and account methods.
PyMethodDef* with_secret_methods(PyMethodDef* base);
// `base` followed by the browser methods (browse scripts and the session's shutdown).
PyMethodDef* with_browser_methods(PyMethodDef* base);
// `base` followed by the personal-data, OS-permission and health methods.
PyMethodDef* with_personal_methods(PyMethodDef* base);

}  // namespace gax_runtime
