// The multi-agent pattern functions: run_swarm, run_pipeline, run_supervisor,
// run_map_reduce, run_vote, run_tournament and run_subtask. Each takes the
// agent function (or the registered one) while holding the GIL, then runs
// the pattern's adapter with the GIL released. Each agent's Python call runs
// on a pool thread that takes the GIL for it, so the agents a pattern runs at
// once overlap while they wait on I/O, and an agent that itself calls into
// the module (execute, another pattern) waits on a loop of its own. Ctrl-C on
// this thread closes its lane: no agent call starts after it.
#include "gax_multi/adapters.hpp"
#include "gax_runtime/agent_runner.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/services_root.hpp"

namespace gax_runtime {

namespace b = binding;
namespace ad = gax_multi::adapters;

namespace {

PyObject* finish(gax_async::Task<ad::JsonResult> task, b::Lane lane) {
  // Without a stop token Ctrl-C cancels the pattern itself: pending agents
  // are abandoned and KeyboardInterrupt is raised.
  auto r = b::block(std::move(task), std::nullopt, std::move(lane));
  if (!r) throw b::runtime_error(std::move(r.error()));
  return b::str(*r);
}

}  // namespace

PyObject* py_run_swarm(b::Call& c) {
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(c.object(3), lane);
  return finish(ad::run_swarm(c.text(0), c.text(1), c.text(2), std::move(runner), c.opt_text(4), c.opt_text(5),
                              services().clock, services().processes),
                std::move(lane));
}

PyObject* py_run_pipeline(b::Call& c) {
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(c.object(2), lane);
  return finish(
      ad::run_pipeline(c.text(0), c.text(1), std::move(runner), c.opt_text(3), services().clock, services().processes),
      std::move(lane));
}

PyObject* py_run_supervisor(b::Call& c) {
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(c.object(4), lane);
  return finish(ad::run_supervisor(c.text(0), c.text(1), c.text(2), c.u32(3), std::move(runner), c.opt_text(5),
                                   services().clock, services().processes),
                std::move(lane));
}

PyObject* py_run_map_reduce(b::Call& c) {
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(c.object(4), lane);
  return finish(ad::run_map_reduce(c.text(0), c.text(1), c.text(2), c.text(3), std::move(runner), c.opt_text(5),
                                   services().clock, services().processes),
                std::move(lane));
}

PyObject* py_run_vote(b::Call& c) {
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(c.object(2), lane);
  return finish(ad::run_vote(c.text(0), c.text(1), std::move(runner), c.opt_text(3), c.opt_text(4), services().clock,
                             services().processes),
                std::move(lane));
}

PyObject* py_run_tournament(b::Call& c) {
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(c.object(3), lane);
  return finish(ad::run_tournament(c.text(0), c.text(1), c.text(2), std::move(runner), c.opt_text(4), services().clock,
                                   services().processes),
                std::move(lane));
}

PyObject* py_run_subtask(b::Call& c) {
  auto lane = b::make_lane();
  auto runner = resolve_agent_runner(c.object(2), lane);
  return finish(
      ad::run_subtask(c.text(0), c.text(1), std::move(runner), c.opt_text(3), services().clock, services().processes),
      std::move(lane));
}

}  // namespace gax_runtime
