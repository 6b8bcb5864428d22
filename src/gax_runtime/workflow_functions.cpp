// The workflow functions: run_workflow, workflow_chain and resume_workflow
// take the registered agent runner (and the caller's tool function, when
// given) holding the GIL, then run with the GIL released, the agents' and
// tools' Python calls made on pool threads (the tools one at a time). Ctrl-C
// fails the running stage, the run compensates, and KeyboardInterrupt is
// raised once it has. verify_workflow and list_paused_workflows keep the GIL.
#include "gax_runtime/agent_runner.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/binding/py_call.hpp"
#include "gax_runtime/execute.hpp"
#include "gax_runtime/services_root.hpp"
#include "gax_workflow/adapters.hpp"

namespace gax_runtime {

namespace b = binding;
namespace wa = gax_workflow::adapters;

namespace {

PyObject* text_or_raise(wa::JsonResult r) {
  if (!r) throw b::runtime_error(std::move(r.error()));
  return b::str(*r);
}

// Marks `done` once the run has ended, however it ends.
gax_async::Task<wa::JsonResult> signalling(gax_async::Task<wa::JsonResult> task, gax_async::CancellationToken done) {
  struct Mark {
    gax_async::CancellationToken done;
    ~Mark() { done.cancel(); }
  } mark{std::move(done)};
  co_return co_await std::move(task);
}

gax_async::Task<void> wait_done(gax_async::CancellationToken done) { co_await done.wait_cancelled(); }

// The runner of a run whose workflow calls no agent, when none is registered:
// nothing calls it, and were anything to, it fails as a missing runner does.
class NoRunner final : public gax_multi::AgentRunner {
 public:
  gax_async::Task<gax_multi::AgentResult> run(const gax_multi::AgentSpec& spec, std::string) override {
    co_return std::unexpected(gax_multi::MultiError::agent_failed(
        spec.name, "no agent runner: pass agent_fn or call register_agent_runner() first"));
  }
};

// Until Ctrl-C a run's Python calls go through the caller's lane; the calls
// of its undoing after Ctrl-C through the switch's second lane.
std::shared_ptr<gax_multi::AgentRunner> runner_on(b::Lane lane, std::shared_ptr<b::LaneSwitch> sw, bool needs_agents) {
  if (!needs_agents && !b::agent_runner_slot().get()) return std::make_shared<NoRunner>();
  return resolve_agent_runner(nullptr, std::move(lane), std::move(sw));
}

// The module's clock and environment lookup, which every run is timed, stamped and homed by.
wa::RunServices run_services() { return wa::RunServices{services().clock, services().env, services().processes}; }

struct Prepared {
  std::shared_ptr<gax_multi::AgentRunner> runner;
  wa::RunControls controls;
  gax_async::CancellationToken stop;
  std::shared_ptr<b::LaneSwitch> sw = std::make_shared<b::LaneSwitch>(stop);
  b::Lane lane = b::make_lane();
};

// Takes the registered agent runner, and the tool function when given (GIL
// held). A workflow that calls no agent needs no registered runner.
Prepared prepare(b::Call& c, std::size_t tool_names_at, std::size_t tool_fn_at, bool needs_agents) {
  Prepared p;
  p.runner = runner_on(p.lane, p.sw, needs_agents);
  PyObject* tool_fn = c.object(tool_fn_at);
  auto names = c.opt_texts(tool_names_at);
  if (tool_fn && tool_fn != Py_None) {
    if (!PyCallable_Check(tool_fn)) throw b::type_error("tool_fn must be callable");
    // On the pool, one at a time, so a stage's time limit holds while a tool runs.
    auto calls = b::PyFunction::on_pool(b::Ref::borrow(tool_fn), p.lane, true).switching(p.sw);
    p.controls.tools = std::make_shared<PyToolExecutor>(std::move(calls));
    p.controls.tool_names = names.value_or(std::vector<std::string>{});
  } else if (names && !names->empty()) {
    throw b::value_error("tool_names needs a tool_fn to serve them");
  }
  p.controls.stop = p.stop;
  p.controls.on_compensation = [sw = p.sw] { sw->compensating.store(true); };
  return p;
}

PyObject* finish(gax_async::Task<wa::JsonResult> task, Prepared& p) {
  gax_async::CancellationToken done;
  // However this call is left, nothing waits for the second lane in vain.
  struct Release {
    b::LaneSwitch& sw;
    ~Release() { sw.moved.cancel(); }
  } release{*p.sw};
  try {
    auto r = b::block(signalling(std::move(task), done), p.stop, p.lane);
    return text_or_raise(std::move(r));
  } catch (const b::PyErrorSet&) {
    // Ctrl-C failed the running stage: let the run compensate, its Python
    // calls served here, before the KeyboardInterrupt reaches the caller.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    p.sw->served.store(true);
    p.sw->moved.cancel();
    try {
      b::block(wait_done(done), std::nullopt, p.sw->second);
    } catch (const b::PyErrorSet&) {
      PyErr_Clear();  // a second Ctrl-C stops waiting
    }
    PyErr_Restore(type, value, trace);
    throw;
  }
}

gax_workflow::State initial_state_or_raise(const std::optional<std::string>& text) {
  auto s = wa::parse_initial_state(text);
  if (!s) throw b::value_error(std::move(s.error()));
  return std::move(*s);
}

}  // namespace

PyObject* py_run_workflow(b::Call& c) {
  auto p = prepare(c, 2, 3, wa::workflow_needs_agents(c.text(0)));
  auto state = initial_state_or_raise(c.opt_text(1));
  return finish(wa::run_workflow(c.text(0), std::move(state), p.runner, run_services(), p.controls), p);
}

PyObject* py_workflow_chain(b::Call& c) {
  auto p = prepare(c, 2, 3, wa::chain_needs_agents(c.text(0)));
  auto state = initial_state_or_raise(c.opt_text(1));
  return finish(wa::chain_workflows(c.text(0), std::move(state), p.runner, run_services(), p.controls), p);
}

PyObject* py_resume_workflow(b::Call& c) {
  auto p = prepare(c, 2, 3, wa::checkpoint_needs_agents(c.text(0)));
  return finish(wa::resume_workflow(c.text(0), c.text(1), p.runner, run_services(), p.controls), p);
}

PyObject* py_list_paused_workflows(b::Call& c) { return text_or_raise(wa::list_paused_workflows(c.text(0))); }

PyObject* py_verify_workflow(b::Call& c) { return text_or_raise(wa::verify_workflow(c.text(0))); }

PyObject* py_build_automation_workflow(b::Call& c) { return text_or_raise(wa::build_automation_workflow(c.text(0))); }

}  // namespace gax_runtime
