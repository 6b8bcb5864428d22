// Proxies of the daemon's run-record, knowledge-cascade, workflow-builder and
// outcome-scoreboard methods.
#pragma once

#include <string>

#include "gax_daemon_client/proxy/frame.hpp"

#define GAX_RUNS_JSON_PROXIES(X)    \
  X(runs_start, "runs.start")       \
  X(runs_complete, "runs.complete") \
  X(runs_record_model_turn, "runs.record_model_turn")

// The builder's reply fault names "builder", not its method.
#define GAX_RUNS_PASS_PROXIES(X)                                                                             \
  X(cascade_run, "cascade.run", call, "invalid cascade.run request: {}", "serialize cascade.run result: {}") \
  X(builder_build, "builder.build", call, "invalid builder.build request JSON: {}", "serialize builder result: {}")

#define GAX_RUNS_FIXED_PROXIES(X) \
  X(outcomes_scoreboard, "outcomes.scoreboard", call, null, "serialize outcomes.scoreboard result: {}")

namespace gax_daemon_client::proxy {

GAX_RUNS_JSON_PROXIES(GAX_PROXY_DECLARE_JSON)
GAX_RUNS_PASS_PROXIES(GAX_PROXY_DECLARE_PASS)
GAX_RUNS_FIXED_PROXIES(GAX_PROXY_DECLARE_FIXED)

}  // namespace gax_daemon_client::proxy
