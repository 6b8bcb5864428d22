#include "gax_runtime/agent_runner.hpp"

#include <cctype>

#include "gax_json/argument_error.hpp"

// GCC 12 reports the frames of Asio's awaitables, whose own operator new and operator delete
// recycle frames per thread, as a mismatched allocation and release once it inlines them: a false
// positive, silenced for this file's coroutines alone (popped at the end of the file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gax_runtime {

namespace b = binding;
using gax_multi::MultiError;

PyAgentRunner::PyAgentRunner(b::PyFunction fn) : fn_(std::move(fn)) {}

// On the pool: the agents of a parallel pattern overlap, and the thread
// waiting for the run keeps its loop turning, so time limits fire while
// Python runs.
PyAgentRunner::PyAgentRunner(b::Ref fn, b::Lane lane)
    : fn_(b::PyFunction::on_pool(std::move(fn), std::move(lane), false)) {}

gax_async::Task<std::expected<gax_multi::AgentOutput, MultiError>> PyAgentRunner::run(const gax_multi::AgentSpec& spec,
                                                                                      std::string task) {
  std::string name = spec.name;
  std::vector<std::string> args{gax_json::to_string(spec), std::move(task)};
  b::PyCallResult out = co_await fn_.call(std::move(args));
  if (!out) {
    if (out.error().not_started())
      co_return std::unexpected(MultiError::agent_failed(name, std::move(out.error().text)));
    co_return std::unexpected(MultiError::agent_failed(name, "Python agent error: " + out.error().text));
  }
  auto parsed = gax_json::from_str<gax_multi::AgentOutput>(*out);
  if (!parsed) {
    co_return std::unexpected(MultiError::agent_failed(name, gax_json::invalid_json("AgentOutput", parsed.error())));
  }
  co_return std::move(*parsed);
}

std::shared_ptr<gax_multi::AgentRunner> resolve_agent_runner(PyObject* agent_fn, b::Lane lane,
                                                             std::shared_ptr<b::LaneSwitch> sw) {
  b::Ref fn;
  if (agent_fn && agent_fn != Py_None) {
    // Refused here rather than failing every agent of the run one by one.
    if (!PyCallable_Check(agent_fn)) throw b::type_error("agent_fn must be callable");
    fn = b::Ref::borrow(agent_fn);
  } else {
    // A copy of the slot's object: registering another runner later does not
    // change a run already under way.
    fn = b::agent_runner_slot().get();
    if (!fn) throw b::runtime_error("no agent runner: pass agent_fn or call register_agent_runner() first");
  }
  auto calls = b::PyFunction::on_pool(std::move(fn), std::move(lane), false);
  if (sw) calls = calls.switching(std::move(sw));
  return std::make_shared<PyAgentRunner>(std::move(calls));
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

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop  // -Wmismatched-new-delete, see the top of the file
#endif
