// gax_runtime.execute: one proposal run in-process on a fresh action runtime,
// with the host's tools served by one Python function.
#include "gax_runtime/execute.hpp"

#include <algorithm>

#include "gax_engine/executor/result_text.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_json/json.hpp"
#include "gax_runtime/services_root.hpp"

namespace gax_runtime {

namespace b = binding;
using gax_engine::executor::ToolCallContext;
using gax_engine::executor::ToolExecution;
using gax_json::Value;

namespace {

// The text of a Python failure as a tool failure: the prefix, ": ", then the
// exception's display text.
gax_ir::ToolFailure failure_of(const b::CallbackOutcome& out, std::string_view prefix) {
  return gax_ir::ToolFailure{std::string(prefix) + ": " + out.text, out.terminal};
}

}  // namespace

PyToolExecutor::PyToolExecutor(b::Ref fn, b::Lane lane)
    : fn_(std::make_shared<b::Ref>(std::move(fn))), lane_(std::move(lane)) {}

gax_async::Task<std::expected<Value, std::string>> PyToolExecutor::execute(std::string tool, Value params) {
  ToolCallContext ctx;
  ctx.attempt = 1;
  auto r = co_await execute_classified(std::move(tool), std::move(params), std::move(ctx));
  if (!r) co_return std::unexpected(std::move(r.error().message));
  co_return std::move(r->output);
}

gax_async::Task<std::expected<ToolExecution, gax_ir::ToolFailure>> PyToolExecutor::execute_classified(
    std::string tool, Value params, ToolCallContext ctx) {
  // The Python call runs on the thread waiting in execute() (its lane), never
  // on a runtime worker: waiting for the GIL there would stall every task of
  // that worker, and a tool that itself calls execute() (or any blocking
  // entry) would deadlock it. Its texts and outcome live in this frame: the
  // lane keeps the awaiting coroutines alive until the job has run or been
  // dropped, so the job needs only a pointer to them. The call holds its own
  // reference to the function, since a cancelled run may drop the executor
  // while the call is still under way.
  struct PyCall {
    std::shared_ptr<b::Ref> fn;
    std::string tool;
    std::string params_json;
    b::CallbackOutcome out;
  } call{fn_, std::move(tool), std::move(ctx.params_json), {}};
  // The runtime hands over the text it wrote for the action; written here only when it did not.
  if (call.params_json.empty()) call.params_json = gax_json::to_string(params);
  std::move_only_function<void()> job = [c = &call] {
    c->out = b::call_returning_str(c->fn->get(), {c->tool, c->params_json});
  };
  bool ran = co_await b::run_on_lane(lane_, std::move(job));
  // Interrupted before the call started: final, since no later attempt may start either.
  if (!ran) co_return std::unexpected(gax_ir::ToolFailure{std::string(b::kNotStartedInterrupted), true});
  if (!call.out.ok) co_return std::unexpected(failure_of(call.out, "Python tool error"));
  auto value = gax_json::from_str<Value>(call.out.text);
  if (!value) {
    co_return std::unexpected(gax_ir::ToolFailure{"invalid tool result JSON: " + value.error().message(), false});
  }
  co_return ToolExecution::output_only(std::move(*value));
}

gax_async::Task<gax_ir::ProposalResult> run_proposal(gax_ir::ActionProposal proposal, std::vector<std::string> tool_names,
                                                     std::shared_ptr<gax_engine::executor::ToolExecutor> executor,
                                                     gax_async::CancellationToken stop) {
  auto rt = gax_engine::executor::Runtime::create(services().clock);
  rt->with_executor(std::move(executor));
  for (auto& name : tool_names) co_await rt->register_tool(std::move(name));
  auto result = co_await rt->execute_with_cancel(proposal, stop);
  co_return result;
}

PyObject* py_execute(b::Call& c) {
  // Read while holding the GIL: a malformed proposal builds no runtime.
  const std::string_view proposal_text = c.text(0);
  const std::size_t proposal_size = proposal_text.size();
  auto proposal = gax_json::from_str<gax_ir::ActionProposal>(proposal_text);
  if (!proposal) throw b::value_error(proposal.error().message());
  auto lane = b::make_lane();
  auto executor = std::make_shared<PyToolExecutor>(b::Ref::borrow(c.object(2)), lane);
  gax_async::CancellationToken stop;
  auto result = b::block(run_proposal(std::move(*proposal), c.texts(1), std::move(executor), stop), stop, lane);
  // The result text holds the proposal twice over (written once, copied
  // once), each time with every default spelled out (about three times a
  // terse proposal's text), and a result per action. It is written into a
  // buffer that keeps its capacity from the last call and is made room for up
  // front, so it is not copied again at every doubling. A rare huge one is
  // not kept.
  constexpr std::size_t kKeptCapacity = std::size_t{1} << 22;
  thread_local std::string text;
  text.clear();
  // Only a guess (a proposal padded with white space writes shorter): past
  // a bound the buffer grows as it is written.
  constexpr std::size_t kMaxGuess = std::size_t{1} << 26;
  text.reserve(std::min(proposal_size * 6 + 256 * result.results.size() + 1024, kMaxGuess));
  gax_engine::executor::append_result_json(text, result);
  PyObject* out = b::str(text);
  if (text.capacity() > kKeptCapacity) std::string().swap(text);
  return out;
}

}  // namespace gax_runtime
