// The in-process execute entry and its Python tool executor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/binding/py_call.hpp"

namespace gax_runtime {

// The bridge from the action runtime's tool executor to one Python function
// called as fn(tool_name, params_json) -> str of JSON. A raised
// TerminalToolError (or subclass) makes the failure terminal. Where the calls
// run is the function's: a proposal's tools go one by one through the lane of
// the thread that called execute() (PyFunction::on_lane), a workflow's one at
// a time on the pool, so a stage's time limit holds while a tool runs.
class PyToolExecutor final : public gax_engine::executor::ToolExecutor {
 public:
  explicit PyToolExecutor(binding::PyFunction fn);

  gax_async::Task<std::expected<gax_json::Value, std::string>> execute(std::string tool,
                                                                       gax_json::Value params) override;
  gax_async::Task<std::expected<gax_engine::executor::ToolExecution, gax_ir::ToolFailure>> execute_classified(
      std::string tool, gax_json::Value params, gax_engine::executor::ToolCallContext context) override;
  // Its calls run on the lane's thread, which drives the run (unless on the pool).
  bool calls_on_caller_thread() const override { return fn_.on_caller_thread(); }

 private:
  binding::PyFunction fn_;
};

// A fresh runtime with `executor`, the tools registered with the default
// schema in list order, then the proposal run; nothing survives the call.
gax_async::Task<gax_ir::ProposalResult> run_proposal(gax_ir::ActionProposal proposal,
                                                     std::vector<std::string> tool_names,
                                                     std::shared_ptr<gax_engine::executor::ToolExecutor> executor,
                                                     gax_async::CancellationToken stop);

PyObject* py_execute(binding::Call& c);

}  // namespace gax_runtime
