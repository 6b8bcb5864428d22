// The workflow functions: run_workflow, workflow_chain and resume_workflow
// take the registered agent runner holding the GIL, then run with the GIL
// released, the agents' Python calls served on this thread's lane. Ctrl-C
// fails the running stage, the run compensates, and KeyboardInterrupt is
// raised once it has. verify_workflow and list_paused_workflows keep the GIL.
#include "gax_runtime/agent_runner.hpp"
#include "gax_runtime/binding/binding.hpp"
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

PyObject* finish(gax_async::Task<wa::JsonResult> task, gax_async::CancellationToken stop, b::Lane lane) {
  gax_async::CancellationToken done;
  try {
    auto r = b::block(signalling(std::move(task), done), stop, std::move(lane));
    return text_or_raise(std::move(r));
  } catch (const b::PyErrorSet&) {
    // Ctrl-C failed the running stage: let the run compensate before the
    // KeyboardInterrupt reaches the caller.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
      b::block(wait_done(done));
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
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(nullptr, lane);
  auto state = initial_state_or_raise(c.opt_text(1));
  gax_async::CancellationToken stop;
  return finish(wa::run_workflow(c.text(0), std::move(state), std::move(runner), stop), stop, std::move(lane));
}

PyObject* py_workflow_chain(b::Call& c) {
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(nullptr, lane);
  auto state = initial_state_or_raise(c.opt_text(1));
  gax_async::CancellationToken stop;
  return finish(wa::chain_workflows(c.text(0), std::move(state), std::move(runner), stop), stop, std::move(lane));
}

PyObject* py_resume_workflow(b::Call& c) {
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(nullptr, lane);
  gax_async::CancellationToken stop;
  return finish(wa::resume_workflow(c.text(0), c.text(1), std::move(runner), stop), stop, std::move(lane));
}

PyObject* py_list_paused_workflows(b::Call& c) { return text_or_raise(wa::list_paused_workflows(c.text(0))); }

PyObject* py_verify_workflow(b::Call& c) { return text_or_raise(wa::verify_workflow(c.text(0))); }

PyObject* py_build_automation_workflow(b::Call& c) { return text_or_raise(wa::build_automation_workflow(c.text(0))); }

}  // namespace gax_runtime
