// A tool executor whose tools do nothing, for the benchmarks that measure the runtime's own cost.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "gax_async/coro.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_json/value.hpp"

namespace gax_bench {

// Every call answers null. With `waiting`, each call first lets the runtime run other work (as a
// tool that waits on I/O or on a Python thread does): every action of a level has begun before the
// first one ends.
class NoopExecutor : public gax_engine::ToolExecutor {
 public:
  explicit NoopExecutor(bool waiting = false) : waiting_(waiting) {}
  gax_async::Task<std::expected<gax_json::Value, std::string>> execute(std::string tool,
                                                                       gax_json::Value params) override {
    (void)tool;
    (void)params;
    co_return gax_json::Value(nullptr);
  }
  gax_async::Task<std::expected<gax_engine::executor::ToolExecution, gax_ir::ToolFailure>> execute_classified(
      std::string tool, gax_json::Value params, gax_engine::executor::ToolCallContext ctx) override {
    (void)tool;
    (void)params;
    (void)ctx;
    if (waiting_) co_await gax_async::sleep_for(std::chrono::nanoseconds(0));
    co_return gax_engine::executor::ToolExecution::output_only(gax_json::Value(nullptr));
  }

 private:
  bool waiting_;
};

}  // namespace gax_bench
