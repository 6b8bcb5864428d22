#include "gax_runtime/agent_runner.hpp"

#include <cctype>

#include "gax_json/argument_error.hpp"

namespace gax_runtime {

namespace b = binding;
using gax_multi::MultiError;

PyAgentRunner::PyAgentRunner(b::Ref fn, b::Lane lane)
    : fn_(std::make_shared<b::Ref>(std::move(fn))), lane_(std::move(lane)) {}

gax_async::Task<std::expected<gax_multi::AgentOutput, MultiError>> PyAgentRunner::run(const gax_multi::AgentSpec& spec,
                                                                                    std::string task) {
  std::string name = spec.name;
  std::string spec_json = gax_json::to_string(spec);
  auto out = std::make_shared<b::CallbackOutcome>();
  // The job owns its texts, its outcome and a reference to the function: a
  // time limit or the run's end may leave it running after this task is gone.
  std::move_only_function<void()> job = [fn = fn_, out, spec_json = std::move(spec_json), task = std::move(task)] {
    *out = b::call_returning_str(fn->get(), {spec_json, task});
  };
  // On a pool thread, which takes the GIL for the call: the agents of a
  // parallel pattern overlap, and the thread waiting for the run keeps its
  // loop turning, so time limits fire while Python runs.
  bool ran = co_await b::run_on_pool(lane_, std::move(job));
  if (!ran) co_return std::unexpected(MultiError::agent_failed(name, std::string(b::kNotStartedInterrupted)));
  if (!out->ok) co_return std::unexpected(MultiError::agent_failed(name, "Python agent error: " + out->text));
  auto parsed = gax_json::from_str<gax_multi::AgentOutput>(out->text);
  if (!parsed) {
    co_return std::unexpected(MultiError::agent_failed(name, gax_json::invalid_json("AgentOutput", parsed.error())));
  }
  co_return std::move(*parsed);
}

std::shared_ptr<gax_multi::AgentRunner> resolve_agent_runner(PyObject* agent_fn, b::Lane lane) {
  if (agent_fn && agent_fn != Py_None) {
    // Refused here rather than failing every agent of the run one by one.
    if (!PyCallable_Check(agent_fn)) throw b::type_error("agent_fn must be callable");
    return std::make_shared<PyAgentRunner>(b::Ref::borrow(agent_fn), std::move(lane));
  }
  // A copy of the slot's object: registering another runner later does not
  // change a run already under way.
  b::Ref registered = b::agent_runner_slot().get();
  if (!registered) throw b::runtime_error("no agent runner: pass agent_fn or call register_agent_runner() first");
  return std::make_shared<PyAgentRunner>(std::move(registered), std::move(lane));
}

std::optional<gax_json::Value> parse_intent_hint_py(const std::optional<std::string>& intent_json) {
  if (!intent_json) return std::nullopt;
  bool blank = true;
  for (unsigned char c : *intent_json)
    if (!std::isspace(c)) {
      blank = false;
      break;
    }
  if (blank) return std::nullopt;
  auto v = gax_json::from_str<gax_json::Value>(*intent_json);
  if (!v) throw b::value_error(gax_json::invalid_json("IntentHint", v.error()));
  return std::move(*v);
}

std::optional<gax_ir::ValueMap> py_parse_initial_state(const std::optional<std::string>& initial_state_json) {
  if (!initial_state_json) return std::nullopt;
  auto v = gax_json::from_str<gax_ir::ValueMap>(*initial_state_json);
  if (!v) throw b::value_error(gax_json::invalid_json("initial state", v.error()));
  return std::move(*v);
}

}  // namespace gax_runtime
