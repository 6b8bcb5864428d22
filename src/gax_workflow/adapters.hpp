// The JSON entry points of the workflow functions: each takes JSON text and
// returns JSON text or an error text that the Python layer raises.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/task.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_multi/patterns.hpp"
#include "gax_workflow/types.hpp"

namespace gax_base {
class Clock;
}  // namespace gax_base
namespace gax_home {
class Env;
}  // namespace gax_home
namespace gax_services {
class ProcessSpawner;
}  // namespace gax_services

namespace gax_workflow::adapters {

using JsonResult = std::expected<std::string, std::string>;

// "invalid initial state JSON: {error}" when the text is not a JSON object.
std::expected<State, std::string> parse_initial_state(const std::optional<std::string>& text);

JsonResult verify_workflow(std::string_view workflow_json);
JsonResult list_paused_workflows(const std::string& runs_dir);
JsonResult build_automation_workflow(std::string_view spec_json);

// What a run takes from the process: the clock that times and stamps it, the environment
// lookup that locates the product home (the checkpoint key and claims, the dedup seen-sets), and
// the process spawner its runtimes start commands with.
struct RunServices {
  std::shared_ptr<gax_base::Clock> clock;
  std::shared_ptr<const gax_home::Env> env;
  std::shared_ptr<gax_services::ProcessSpawner> processes;
};

// What a caller may add to a run besides the agent runner.
struct RunControls {
  // Cancelling it fails the running stage; the run compensates and the result
  // comes back as usual.
  std::optional<gax_async::CancellationToken> stop;
  // Called each time a failed run starts undoing its stages.
  std::function<void()> on_compensation;
  // The tools that the run's proposals may call (none: only the built-in
  // state actions run).
  std::shared_ptr<gax_engine::executor::ToolExecutor> tools;
  std::vector<std::string> tool_names;
};

// Whether running the document calls agents (a pattern step anywhere, in
// loop, for-each and sub-workflow bodies too). Text that does not read as the
// document counts as needing them: the run then fails on the runner first.
bool workflow_needs_agents(std::string_view workflow_json);
bool chain_needs_agents(std::string_view workflows_json);
bool checkpoint_needs_agents(std::string_view paused_json);

// The running entries.
gax_async::Task<JsonResult> run_workflow(std::string workflow_json, State initial, gax_multi::RunnerRef runner,
                                         RunServices services, RunControls controls = {});
gax_async::Task<JsonResult> chain_workflows(std::string workflows_json, State initial, gax_multi::RunnerRef runner,
                                            RunServices services, RunControls controls = {});
gax_async::Task<JsonResult> resume_workflow(std::string paused_json, std::string input_json,
                                            gax_multi::RunnerRef runner, RunServices services,
                                            RunControls controls = {});

}  // namespace gax_workflow::adapters
