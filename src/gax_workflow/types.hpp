// The workflow document: stages joined by edges guarded by conditions on a
// shared state map, each stage doing its work through one typed step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"
#include "gax_multi/types.hpp"
#include "gax_workflow/box.hpp"

namespace gax_workflow {

using gax_json::Value;
// The workflow state: the only data passed between the stages of a run.
using State = std::unordered_map<std::string, Value>;
using Metadata = std::unordered_map<std::string, Value>;

struct Workflow;
struct StageStep;

enum class PatternKind {
  swarm_parallel,
  swarm_sequential,
  swarm_debate,
  pipeline,
  supervisor,
  delegator,
  map_reduce,
  vote,
  fleet,
  adversarial_review,
  tournament,
};
std::string_view to_string(PatternKind k);

struct ApprovalField {
  std::string name;
  std::string label;
  std::string field_type = "text";
  std::vector<std::string> options;  // omitted when empty
  bool required = false;
};
std::string default_field_type();

struct PatternStep {
  PatternKind pattern = PatternKind::swarm_parallel;
  std::string task;
  std::vector<gax_multi::AgentSpec> agents;
  Metadata config;
};

struct ProposalStep {
  gax_ir::ActionProposal proposal;
};

struct SubWorkflowStep {
  Box<Workflow> workflow;
};

struct ApprovalStep {
  std::string prompt;
  std::vector<ApprovalField> fields;
  std::string output_key;
};

struct LoopUntilStep {
  Box<StageStep> body;
  std::vector<gax_ir::Precondition> until;
  std::uint32_t max_iterations = 0;
};

struct ForEachStep {
  std::string items_from;
  Box<StageStep> body;
  std::uint64_t max_concurrent = 0;
};

struct DedupStep {
  std::string items_from;
  std::string into;
  std::string store;
  std::vector<std::string> hash_fields;  // omitted when empty
  std::optional<std::uint64_t> ttl_secs;
};

struct DeliverStep {
  std::vector<gax_ir::ActionProposal> sinks;
  std::optional<std::string> payload_key;
};

using StageStepVariant = std::variant<PatternStep, ProposalStep, SubWorkflowStep, ApprovalStep, LoopUntilStep,
                                      ForEachStep, DedupStep, DeliverStep>;

// Tag "type": "pattern", "proposal", "sub_workflow", "approval", "loop_until",
// "for_each", "dedup", "deliver".
struct StageStep : StageStepVariant {
  using StageStepVariant::StageStepVariant;
  StageStep() = default;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(static_cast<const StageStepVariant*>(this));
  }
};
std::string_view kind_name(const StageStep& s);

struct CompensationProposal {
  gax_ir::ActionProposal proposal;
};
struct CompensationStageRef {
  std::string stage_id;
};
using CompensationHandlerVariant = std::variant<CompensationProposal, CompensationStageRef>;
// Tag "type": "proposal" or "stage_ref".
struct CompensationHandler : CompensationHandlerVariant {
  using CompensationHandlerVariant::CompensationHandlerVariant;
  CompensationHandler() = default;
};

struct Stage {
  std::string id;
  std::string name;
  StageStep step;
  std::optional<CompensationHandler> compensation;
  std::optional<std::uint64_t> timeout_ms;
  Metadata metadata;
};

struct Edge {
  std::string from;
  std::string to;
  std::vector<gax_ir::Precondition> conditions;
  std::string label;
};

struct Workflow {
  std::string id;
  std::string name;
  std::string start;
  std::optional<std::string> goal;
  std::vector<Stage> stages;
  std::vector<Edge> edges;
  std::uint32_t max_iterations = 100;
  Metadata metadata;

  // The first stage with this id, byte for byte; null when none.
  const Stage* stage(std::string_view id) const;
  // Every edge leaving `stage_id`, in declaration order.
  std::vector<const Edge*> outgoing_edges(std::string_view stage_id) const;
};

}  // namespace gax_workflow

GAX_JSON_DECLARE(gax_workflow::PatternKind)
GAX_JSON_DECLARE(gax_workflow::ApprovalField)
GAX_JSON_DECLARE(gax_workflow::PatternStep)
GAX_JSON_DECLARE(gax_workflow::ProposalStep)
GAX_JSON_DECLARE(gax_workflow::SubWorkflowStep)
GAX_JSON_DECLARE(gax_workflow::ApprovalStep)
GAX_JSON_DECLARE(gax_workflow::LoopUntilStep)
GAX_JSON_DECLARE(gax_workflow::ForEachStep)
GAX_JSON_DECLARE(gax_workflow::DedupStep)
GAX_JSON_DECLARE(gax_workflow::DeliverStep)
GAX_JSON_DECLARE(gax_workflow::StageStep)
GAX_JSON_DECLARE(gax_workflow::CompensationProposal)
GAX_JSON_DECLARE(gax_workflow::CompensationStageRef)
GAX_JSON_DECLARE(gax_workflow::CompensationHandler)
GAX_JSON_DECLARE(gax_workflow::Stage)
GAX_JSON_DECLARE(gax_workflow::Edge)
GAX_JSON_DECLARE(gax_workflow::Workflow)
