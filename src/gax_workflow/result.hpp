// Run results: one record per run or resumed segment, one per executed stage
// with its typed output, and the checkpoint of a run paused at an approval gate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"
#include "gax_multi/replies.hpp"
#include "gax_multi/types.hpp"
#include "gax_workflow/box.hpp"
#include "gax_workflow/dedup.hpp"
#include "gax_workflow/types.hpp"

namespace gax_workflow {

enum class WorkflowStatus { completed, failed, compensated, partially_compensated, paused };
enum class StageStatus { succeeded, failed, skipped, compensated };
std::string_view to_string(WorkflowStatus s);

struct WorkflowResult;
struct StageOutput;

struct DeliverSinkResult {
  std::string sink_id;
  bool ok = false;
  std::optional<gax_ir::ProposalResult> result;
  std::optional<std::string> error;
};

struct PatternOutput {
  std::vector<gax_multi::AgentOutput> outputs;
  std::string final_answer;
};
struct ProposalOutput {
  gax_ir::ProposalResult result;
};
struct SubWorkflowOutput {
  Box<WorkflowResult> result;
};
struct ApprovalOutput {
  Value response;
};
struct ReviewOutput {
  bool passed = false;
  std::uint64_t blocker_count = 0;
  std::vector<gax_multi::ReviewFinding> findings;
  gax_multi::AgentOutput reviewer;
  bool inconclusive = false;
};
struct LoopOutput {
  std::uint32_t iterations = 0;
  bool satisfied = false;
  std::vector<StageOutput> iterations_output;
};
struct ForEachOutput {
  std::vector<std::string> items;
  std::vector<StageOutput> outputs;
};
struct DedupOutput {
  std::uint64_t total = 0;
  std::uint64_t unseen = 0;
};
struct DeliverOutput {
  std::vector<DeliverSinkResult> results;
};
struct EmptyOutput {};

using StageOutputVariant = std::variant<PatternOutput, ProposalOutput, SubWorkflowOutput, ApprovalOutput, ReviewOutput,
                                        LoopOutput, ForEachOutput, DedupOutput, DeliverOutput, EmptyOutput>;
struct StageOutput : StageOutputVariant {
  using StageOutputVariant::StageOutputVariant;
  StageOutput() : StageOutputVariant(EmptyOutput{}) {}
};

struct StageResult {
  std::string stage_id;
  std::string stage_name;
  StageStatus status = StageStatus::succeeded;
  StageOutput output;
  double duration_ms = 0.0;
  std::optional<std::string> error;
};

struct CompensationResult {
  std::string for_stage_id;
  StageStatus status = StageStatus::succeeded;
  double duration_ms = 0.0;
  std::optional<std::string> error;
};

// The self-contained checkpoint of a run paused at an approval gate.
struct PausedWorkflow {
  std::string run_id;
  Workflow workflow;
  std::string paused_stage_id;
  std::string prompt;
  std::vector<ApprovalField> fields;
  std::string output_key;
  State wf_state;
  std::vector<StageResult> stage_results;
  std::vector<std::string> completed_stage_ids;
  std::uint32_t iterations = 0;
  double prior_duration_ms = 0.0;
  gax_base::Timestamp created_at{};
  // Keyed digest of everything above under the owner's local key, so a
  // checkpoint edited on disk or in transit is refused on resume.
  std::optional<std::string> mac;
};

struct WorkflowResult {
  std::string workflow_id;
  std::string workflow_name;
  WorkflowStatus status = WorkflowStatus::completed;
  std::vector<StageResult> stages;
  std::vector<CompensationResult> compensations;
  double duration_ms = 0.0;
  gax_base::Timestamp timestamp{};
  State final_state;
  std::optional<Box<PausedWorkflow>> paused;
  // Why a run that a structural fault stopped (the cycle limit, an edge to
  // no stage, a gate without an output key) ended; its stages were undone.
  std::optional<std::string> error;
  // Not written: items a completed run's dedup steps passed on, handed to an
  // enclosing run so its failure can offer them again.
  std::vector<SeenRecord> seen_records;
};

}  // namespace gax_workflow

GAX_JSON_DECLARE(gax_workflow::WorkflowStatus)
GAX_JSON_DECLARE(gax_workflow::StageStatus)
GAX_JSON_DECLARE(gax_workflow::DeliverSinkResult)
GAX_JSON_DECLARE(gax_workflow::PatternOutput)
GAX_JSON_DECLARE(gax_workflow::ProposalOutput)
GAX_JSON_DECLARE(gax_workflow::SubWorkflowOutput)
GAX_JSON_DECLARE(gax_workflow::ApprovalOutput)
GAX_JSON_DECLARE(gax_workflow::ReviewOutput)
GAX_JSON_DECLARE(gax_workflow::LoopOutput)
GAX_JSON_DECLARE(gax_workflow::ForEachOutput)
GAX_JSON_DECLARE(gax_workflow::DedupOutput)
GAX_JSON_DECLARE(gax_workflow::DeliverOutput)
GAX_JSON_DECLARE(gax_workflow::EmptyOutput)
GAX_JSON_DECLARE(gax_workflow::StageOutput)
GAX_JSON_DECLARE(gax_workflow::StageResult)
GAX_JSON_DECLARE(gax_workflow::CompensationResult)
GAX_JSON_DECLARE(gax_workflow::PausedWorkflow)
GAX_JSON_DECLARE(gax_workflow::WorkflowResult)
