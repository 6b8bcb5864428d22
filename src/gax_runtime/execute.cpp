// gax_runtime.execute: one proposal run in-process on a fresh action runtime,
// with the host's tools served by one Python function.
#include "gax_runtime/execute.hpp"

#include <algorithm>

#include "gax_engine/executor/result_text.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_json/json.hpp"
#include "gax_runtime/services_root.hpp"

namespace gax_runtime {

namespace b = binding;
using gax_engine::executor::ToolCallContext;
using gax_engine::executor::ToolExecution;
using gax_json::Value;

PyToolExecutor::PyToolExecutor(b::PyFunction fn) : fn_(std::move(fn)) {}

gax_async::Task<std::expected<Value, std::string>> PyToolExecutor::execute(std::string tool, Value params) {
  ToolCallContext ctx;
  ctx.attempt = 1;
  auto r = co_await execute_classified(std::move(tool), std::move(params), std::move(ctx));
  if (!r) co_return std::unexpected(std::move(r.error().message));
  co_return std::move(r->output);
}

gax_async::Task<std::expected<ToolExecution, gax_ir::ToolFailure>> PyToolExecutor::execute_classified(
    std::string tool, Value params, ToolCallContext ctx) {
  std::vector<std::string> args{std::move(tool), std::move(ctx.params_json)};
  // The runtime hands over the text it wrote for the action; written here only when it did not.
  if (args[1].empty()) args[1] = gax_json::to_string(params);
  b::PyCallResult out = co_await fn_.call(std::move(args));
  if (!out) {
    // Interrupted before the call started: final (the error says so), since no later attempt may start either.
    b::PyCallError& e = out.error();
    if (e.not_started()) co_return std::unexpected(gax_ir::ToolFailure{std::move(e.text), e.terminal});
    co_return std::unexpected(gax_ir::ToolFailure{"Python tool error: " + e.text, e.terminal});
  }
  auto value = gax_json::from_str<Value>(*out);
  if (!value) {
    co_return std::unexpected(gax_ir::ToolFailure{gax_json::invalid_json("tool result", value.error()), false});
  }
  co_return ToolExecution::output_only(std::move(*value));
}

gax_async::Task<gax_ir::ProposalResult> run_proposal(gax_ir::ActionProposal proposal,
                                                     std::vector<std::string> tool_names,
                                                     std::shared_ptr<gax_engine::executor::ToolExecutor> executor,
                                                     gax_async::CancellationToken stop) {
  auto rt = gax_engine::executor::Runtime::create(services().clock, services().processes);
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
  auto executor = std::make_shared<PyToolExecutor>(b::PyFunction::on_lane(b::Ref::borrow(c.object(2)), lane));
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
