// The Python agent runner of the multi-agent, workflow and task functions,
// and two argument readers shared by several entry points.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gax_ir/value_map.hpp"
#include "gax_json/json.hpp"
#include "gax_multi/runner.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

// Runs each agent as agent_fn(spec_json, task) -> AgentOutput JSON text, on
// a thread of the blocking pool that takes the GIL for the call, so agents
// run concurrently by the pattern overlap. `lane` is the caller's (may be
// null): once it was interrupted, no agent call starts.
class PyAgentRunner final : public gax_multi::AgentRunner {
 public:
  PyAgentRunner(binding::Ref fn, binding::Lane lane);
  gax_async::Task<std::expected<gax_multi::AgentOutput, gax_multi::MultiError>> run(const gax_multi::AgentSpec& spec,
                                                                                    std::string task) override;

 private:
  std::shared_ptr<binding::Ref> fn_;
  binding::Lane lane_;
};

// `agent_fn` when given (not null, not None; TypeError "agent_fn must be
// callable" when it is not callable), else the registered agent runner; else RuntimeError "no agent runner: pass agent_fn or call
// register_agent_runner() first". GIL held.
std::shared_ptr<gax_multi::AgentRunner> resolve_agent_runner(PyObject* agent_fn, binding::Lane lane);

// The optional routing intent: none for absent or blank text, else any one
// JSON value; ValueError "invalid IntentHint JSON: {reader error}".
std::optional<gax_json::Value> parse_intent_hint_py(const std::optional<std::string>& intent_json);

// The optional initial state: none for absent, else a JSON object (blank text
// and non-objects included in the refusals); ValueError "invalid initial
// state JSON: {reader error}".
std::optional<gax_ir::ValueMap> py_parse_initial_state(const std::optional<std::string>& initial_state_json);

}  // namespace gax_runtime
