#include "gax_workflow/result.hpp"

#include "gax_json/record.hpp"

namespace gax_workflow {
std::string_view to_string(WorkflowStatus s) {
  switch (s) {
    case WorkflowStatus::completed: return "completed";
    case WorkflowStatus::failed: return "failed";
    case WorkflowStatus::compensated: return "compensated";
    case WorkflowStatus::partially_compensated: return "partially_compensated";
    case WorkflowStatus::paused: return "paused";
  }
  return "";
}
}  // namespace gax_workflow

namespace {
using namespace gax_workflow;
using gax_json::field;
}  // namespace

GAX_JSON_ENUM(gax_workflow::WorkflowStatus, "WorkflowStatus", (WorkflowStatus::completed, "completed"),
              (WorkflowStatus::failed, "failed"), (WorkflowStatus::compensated, "compensated"),
              (WorkflowStatus::partially_compensated, "partially_compensated"), (WorkflowStatus::paused, "paused"))
GAX_JSON_ENUM(gax_workflow::StageStatus, "StageStatus", (StageStatus::succeeded, "succeeded"),
              (StageStatus::failed, "failed"), (StageStatus::skipped, "skipped"),
              (StageStatus::compensated, "compensated"))

GAX_JSON_RECORD(gax_workflow::DeliverSinkResult, "DeliverSinkResult", field("sink_id", &DeliverSinkResult::sink_id),
                field("ok", &DeliverSinkResult::ok), field("result", &DeliverSinkResult::result),
                field("error", &DeliverSinkResult::error), gax_json::count_extra_elements)

GAX_JSON_RECORD(gax_workflow::PatternOutput, "variant StageOutput::Pattern", field("outputs", &PatternOutput::outputs),
                field("final_answer", &PatternOutput::final_answer))
GAX_JSON_RECORD(gax_workflow::ProposalOutput, "variant StageOutput::Proposal", field("result", &ProposalOutput::result))
GAX_JSON_RECORD(gax_workflow::SubWorkflowOutput, "variant StageOutput::SubWorkflow",
                field("result", &SubWorkflowOutput::result))
GAX_JSON_RECORD(gax_workflow::ApprovalOutput, "variant StageOutput::Approval",
                field("response", &ApprovalOutput::response))
GAX_JSON_RECORD(gax_workflow::ReviewOutput, "variant StageOutput::Review", field("passed", &ReviewOutput::passed),
                field("blocker_count", &ReviewOutput::blocker_count), field("findings", &ReviewOutput::findings),
                field("reviewer", &ReviewOutput::reviewer),
                field("inconclusive", &ReviewOutput::inconclusive).defaulted())
GAX_JSON_RECORD(gax_workflow::LoopOutput, "variant StageOutput::Loop", field("iterations", &LoopOutput::iterations),
                field("satisfied", &LoopOutput::satisfied), field("iterations_output", &LoopOutput::iterations_output))
GAX_JSON_RECORD(gax_workflow::ForEachOutput, "variant StageOutput::ForEach", field("items", &ForEachOutput::items),
                field("outputs", &ForEachOutput::outputs))
GAX_JSON_RECORD(gax_workflow::DedupOutput, "variant StageOutput::Dedup", field("total", &DedupOutput::total),
                field("unseen", &DedupOutput::unseen))
GAX_JSON_RECORD(gax_workflow::DeliverOutput, "variant StageOutput::Deliver", field("results", &DeliverOutput::results))
GAX_JSON_RECORD(gax_workflow::EmptyOutput, "variant StageOutput::Empty")

GAX_JSON_TAGGED(gax_workflow::StageOutput, "StageOutput", "type", (PatternOutput, "pattern"),
                (ProposalOutput, "proposal"), (SubWorkflowOutput, "sub_workflow"), (ApprovalOutput, "approval"),
                (ReviewOutput, "review"), (LoopOutput, "loop"), (ForEachOutput, "for_each"), (DedupOutput, "dedup"),
                (DeliverOutput, "deliver"), (EmptyOutput, "empty"))

GAX_JSON_RECORD(gax_workflow::StageResult, "StageResult", field("stage_id", &StageResult::stage_id),
                field("stage_name", &StageResult::stage_name), field("status", &StageResult::status),
                field("output", &StageResult::output), field("duration_ms", &StageResult::duration_ms),
                field("error", &StageResult::error), gax_json::count_extra_elements)

GAX_JSON_RECORD(gax_workflow::CompensationResult, "CompensationResult",
                field("for_stage_id", &CompensationResult::for_stage_id), field("status", &CompensationResult::status),
                field("duration_ms", &CompensationResult::duration_ms), field("error", &CompensationResult::error),
                gax_json::count_extra_elements)

GAX_JSON_RECORD(gax_workflow::PausedWorkflow, "PausedWorkflow", field("run_id", &PausedWorkflow::run_id),
                field("workflow", &PausedWorkflow::workflow),
                field("paused_stage_id", &PausedWorkflow::paused_stage_id), field("prompt", &PausedWorkflow::prompt),
                field("fields", &PausedWorkflow::fields), field("output_key", &PausedWorkflow::output_key),
                field("wf_state", &PausedWorkflow::wf_state), field("stage_results", &PausedWorkflow::stage_results),
                field("completed_stage_ids", &PausedWorkflow::completed_stage_ids),
                field("iterations", &PausedWorkflow::iterations),
                field("prior_duration_ms", &PausedWorkflow::prior_duration_ms).defaulted(),
                field("created_at", &PausedWorkflow::created_at), field("mac", &PausedWorkflow::mac),
                gax_json::count_extra_elements)

GAX_JSON_RECORD(gax_workflow::WorkflowResult, "WorkflowResult", field("workflow_id", &WorkflowResult::workflow_id),
                field("workflow_name", &WorkflowResult::workflow_name), field("status", &WorkflowResult::status),
                field("stages", &WorkflowResult::stages), field("compensations", &WorkflowResult::compensations),
                field("duration_ms", &WorkflowResult::duration_ms), field("timestamp", &WorkflowResult::timestamp),
                field("final_state", &WorkflowResult::final_state).defaulted(),
                field("paused", &WorkflowResult::paused), field("error", &WorkflowResult::error),
                gax_json::count_extra_elements)
