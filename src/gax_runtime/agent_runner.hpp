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
#include "gax_runtime/binding/py_call.hpp"

namespace gax_runtime {

// Runs each agent as agent_fn(spec_json, task) -> AgentOutput JSON text
// through one Python function. Made from a callable and the caller's lane
// (may be null), the calls run on threads of the blocking pool that take the
// GIL for them, so the agents of a pattern overlap; once the lane's caller
// was interrupted, no agent call starts.
class PyAgentRunner final : public gax_multi::AgentRunner {
 public:
  explicit PyAgentRunner(binding::PyFunction fn);
  PyAgentRunner(binding::Ref fn, binding::Lane lane);
  gax_async::Task<std::expected<gax_multi::AgentOutput, gax_multi::MultiError>> run(const gax_multi::AgentSpec& spec,
                                                                                    std::string task) override;

 private:
  binding::PyFunction fn_;
};

// `agent_fn` when given (not null, not None; TypeError "agent_fn must be
// callable" when it is not callable), else the registered agent runner; else RuntimeError "no agent runner: pass
// agent_fn or call register_agent_runner() first". Its calls switch to `sw`'s second lane for the undoing after Ctrl-C
// when `sw` is given. GIL held.
std::shared_ptr<gax_multi::AgentRunner> resolve_agent_runner(PyObject* agent_fn, binding::Lane lane,
                                                             std::shared_ptr<binding::LaneSwitch> sw = nullptr);

// The optional routing intent: none for absent or blank text, else any one
// JSON value; ValueError "invalid IntentHint JSON: {reader error}".
std::optional<gax_json::Value> parse_intent_hint_py(const std::optional<std::string>& intent_json);

// The optional initial state: none for absent, else a JSON object (blank text
// and non-objects included in the refusals); ValueError "invalid initial
// state JSON: {reader error}".
std::optional<gax_ir::ValueMap> py_parse_initial_state(const std::optional<std::string>& initial_state_json);

}  // namespace gax_runtime
