// The workflow functions: run_workflow, workflow_chain and resume_workflow
// take the registered agent runner (and the caller's tool function, when
// given) holding the GIL, then run with the GIL released, the agents' and
// tools' Python calls made on pool threads (the tools one at a time). Ctrl-C
// fails the running stage, the run compensates, and KeyboardInterrupt is
// raised once it has. verify_workflow and list_paused_workflows keep the GIL.
#include <atomic>

#include "gax_runtime/agent_runner.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/execute.hpp"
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

// Where a run's Python calls go. Until Ctrl-C they go through the caller's
// lane; an interrupt closes that lane and no call starts on it again. The run
// must still undo what it did, so the calls of its compensation move to a
// second lane, which the caller serves while it waits for the run to end.
struct LaneSwitch {
  b::Lane second = b::make_lane();
  gax_async::CancellationToken moved;  // cancelled once the caller has stopped serving the first lane
  std::atomic<bool> served{false};     // ... and serves the second
  std::atomic<bool> compensating{false};
};

bool not_started(const gax_multi::AgentResult& r) {
  return !r && r.error().kind == gax_multi::MultiError::Kind::agent_failed &&
         r.error().message == b::kNotStartedInterrupted;
}

// An agent stopped by Ctrl-C while it ran on the caller's thread.
bool interrupted(const gax_multi::AgentResult& r) {
  return !r && r.error().kind == gax_multi::MultiError::Kind::agent_failed &&
         r.error().message.starts_with("Python agent error: KeyboardInterrupt");
}

class SwitchingRunner final : public gax_multi::AgentRunner {
 public:
  SwitchingRunner(std::shared_ptr<gax_multi::AgentRunner> first, std::shared_ptr<gax_multi::AgentRunner> second,
                  std::shared_ptr<LaneSwitch> sw, gax_async::CancellationToken stop)
      : first_(std::move(first)), second_(std::move(second)), sw_(std::move(sw)), stop_(std::move(stop)) {}

  gax_async::Task<gax_multi::AgentResult> run(const gax_multi::AgentSpec& spec, std::string task) override {
    if (!sw_->moved.cancelled()) {
      auto r = co_await first_->run(spec, task);
      // The run hears of the Ctrl-C before the agent's failure, which a
      // pattern may keep as data: the stage fails as interrupted, it does
      // not go on as if the agent had answered.
      if (interrupted(r)) stop_.cancel();
        // Only the undoing of a stopped run starts a Python call after Ctrl-C,
      // and only a call that never started is tried again.
      if (!not_started(r) || !sw_->compensating.load()) co_return r;
      co_await sw_->moved.wait_cancelled();
    } else if (!sw_->compensating.load()) {
      co_return std::unexpected(gax_multi::MultiError::agent_failed(spec.name, std::string(b::kNotStartedInterrupted)));
    }
    if (!sw_->served.load())
      co_return std::unexpected(gax_multi::MultiError::agent_failed(spec.name, std::string(b::kNotStartedInterrupted)));
    co_return co_await second_->run(spec, std::move(task));
  }

 private:
  std::shared_ptr<gax_multi::AgentRunner> first_, second_;
  std::shared_ptr<LaneSwitch> sw_;
  gax_async::CancellationToken stop_;
};

// The same for the Python tools of the run's proposals.
bool tool_not_started(const gax_ir::ToolFailure& f) { return f.message == b::kNotStartedInterrupted; }

class SwitchingTools final : public gax_engine::executor::ToolExecutor {
 public:
  SwitchingTools(std::shared_ptr<ToolExecutor> first, std::shared_ptr<ToolExecutor> second,
                 std::shared_ptr<LaneSwitch> sw, gax_async::CancellationToken stop)
      : first_(std::move(first)), second_(std::move(second)), sw_(std::move(sw)), stop_(std::move(stop)) {}

  gax_async::Task<std::expected<gax_json::Value, std::string>> execute(std::string tool,
                                                                       gax_json::Value params) override {
    gax_engine::executor::ToolCallContext ctx;
    ctx.attempt = 1;
    auto r = co_await execute_classified(std::move(tool), std::move(params), std::move(ctx));
    if (!r) co_return std::unexpected(std::move(r.error().message));
    co_return std::move(r->output);
  }

  gax_async::Task<std::expected<gax_engine::executor::ToolExecution, gax_ir::ToolFailure>> execute_classified(
      std::string tool, gax_json::Value params, gax_engine::executor::ToolCallContext context) override {
    const auto refused = gax_ir::ToolFailure{std::string(b::kNotStartedInterrupted), true};
    if (!sw_->moved.cancelled()) {
      auto r = co_await first_->execute_classified(tool, params, context);
      if (!r && r.error().message.starts_with("Python tool error: KeyboardInterrupt")) stop_.cancel();
      if (r || !tool_not_started(r.error()) || !sw_->compensating.load()) co_return r;
      co_await sw_->moved.wait_cancelled();
    } else if (!sw_->compensating.load()) {
      co_return std::unexpected(refused);
    }
    if (!sw_->served.load()) co_return std::unexpected(refused);
    co_return co_await second_->execute_classified(std::move(tool), std::move(params), std::move(context));
  }

 private:
  std::shared_ptr<ToolExecutor> first_, second_;
  std::shared_ptr<LaneSwitch> sw_;
  gax_async::CancellationToken stop_;
};

// The runner of a run whose workflow calls no agent, when none is registered:
// nothing calls it, and were anything to, it fails as a missing runner does.
class NoRunner final : public gax_multi::AgentRunner {
 public:
  gax_async::Task<gax_multi::AgentResult> run(const gax_multi::AgentSpec& spec, std::string) override {
    co_return std::unexpected(gax_multi::MultiError::agent_failed(
        spec.name, "no agent runner: pass agent_fn or call register_agent_runner() first"));
  }
};

std::shared_ptr<gax_multi::AgentRunner> runner_on(b::Lane lane, bool needs_agents) {
  if (!needs_agents && !b::agent_runner_slot().get()) return std::make_shared<NoRunner>();
  return resolve_agent_runner(nullptr, std::move(lane));
}

struct Prepared {
  std::shared_ptr<gax_multi::AgentRunner> runner;
  wa::RunControls controls;
  std::shared_ptr<LaneSwitch> sw = std::make_shared<LaneSwitch>();
  b::Lane lane = b::make_lane();
  gax_async::CancellationToken stop;
};

// Takes the registered agent runner, and the tool function when given, on
// both lanes (GIL held).
// A workflow that calls no agent needs no registered runner.
Prepared prepare(b::Call& c, std::size_t tool_names_at, std::size_t tool_fn_at, bool needs_agents) {
  Prepared p;
  p.runner = std::make_shared<SwitchingRunner>(runner_on(p.lane, needs_agents), runner_on(p.sw->second, needs_agents),
                                               p.sw, p.stop);
  PyObject* tool_fn = c.object(tool_fn_at);
  auto names = c.opt_texts(tool_names_at);
  if (tool_fn && tool_fn != Py_None) {
    if (!PyCallable_Check(tool_fn)) throw b::type_error("tool_fn must be callable");
    // On the pool, so a stage's time limit holds while a tool runs. Each lane's calls take
    // their own turns: the undoing after Ctrl-C does not wait behind a call the run abandoned.
    const PyToolExecutor::OnPool on_pool;
    p.controls.tools = std::make_shared<SwitchingTools>(
        std::make_shared<PyToolExecutor>(b::Ref::borrow(tool_fn), p.lane, on_pool),
        std::make_shared<PyToolExecutor>(b::Ref::borrow(tool_fn), p.sw->second, on_pool), p.sw, p.stop);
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
    LaneSwitch& sw;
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
  return finish(wa::run_workflow(c.text(0), std::move(state), p.runner, p.controls), p);
}

PyObject* py_workflow_chain(b::Call& c) {
  auto p = prepare(c, 2, 3, wa::chain_needs_agents(c.text(0)));
  auto state = initial_state_or_raise(c.opt_text(1));
  return finish(wa::chain_workflows(c.text(0), std::move(state), p.runner, p.controls), p);
}

PyObject* py_resume_workflow(b::Call& c) {
  auto p = prepare(c, 2, 3, wa::checkpoint_needs_agents(c.text(0)));
  return finish(wa::resume_workflow(c.text(0), c.text(1), p.runner, p.controls), p);
}

PyObject* py_list_paused_workflows(b::Call& c) { return text_or_raise(wa::list_paused_workflows(c.text(0))); }

PyObject* py_verify_workflow(b::Call& c) { return text_or_raise(wa::verify_workflow(c.text(0))); }

PyObject* py_build_automation_workflow(b::Call& c) { return text_or_raise(wa::build_automation_workflow(c.text(0))); }

}  // namespace gax_runtime
