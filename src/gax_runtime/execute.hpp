// The in-process execute entry and its Python tool executor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gax_engine/runtime.hpp"
#include "gax_runtime/binding/binding.hpp"

namespace gax_runtime {

// The bridge from the action runtime's tool executor to one Python function
// called as fn(tool_name, params_json) -> str of JSON. A raised
// TerminalToolError (or subclass) makes the failure terminal.
class PyToolExecutor final : public gax_engine::executor::ToolExecutor {
 public:
  // Python calls go through `lane` (the waiting caller's thread).
  PyToolExecutor(binding::Ref fn, binding::Lane lane);
  // Python calls run one at a time on threads of the blocking pool, so the
  // thread waiting for the run keeps its loop turning (a time limit fires
  // while a tool runs, and a late result is dropped); once `lane`'s caller
  // was interrupted, no call starts.
  struct OnPool {};
  PyToolExecutor(binding::Ref fn, binding::Lane lane, OnPool);

  gax_async::Task<std::expected<gax_json::Value, std::string>> execute(std::string tool,
                                                                       gax_json::Value params) override;
  gax_async::Task<std::expected<gax_engine::executor::ToolExecution, gax_ir::ToolFailure>> execute_classified(
      std::string tool, gax_json::Value params, gax_engine::executor::ToolCallContext context) override;
  // Its calls run on the lane's thread, which drives the run (unless on the pool).
  bool calls_on_caller_thread() const override { return !turn_; }

 private:
  std::shared_ptr<binding::Ref> fn_;
  binding::Lane lane_;
  std::shared_ptr<gax_async::Mutex> turn_;  // on the pool: held by the call under way
};

// A fresh runtime with `executor`, the tools registered with the default
// schema in list order, then the proposal run; nothing survives the call.
gax_async::Task<gax_ir::ProposalResult> run_proposal(gax_ir::ActionProposal proposal,
                                                     std::vector<std::string> tool_names,
                                                     std::shared_ptr<gax_engine::executor::ToolExecutor> executor,
                                                     gax_async::CancellationToken stop);

PyObject* py_execute(binding::Call& c);

}  // namespace gax_runtime
