#include "gax_workflow/types.hpp"

#include "gax_json/record.hpp"

namespace gax_workflow {

std::string_view to_string(PatternKind k) {
  switch (k) {
    case PatternKind::swarm_parallel: return "swarm_parallel";
    case PatternKind::swarm_sequential: return "swarm_sequential";
    case PatternKind::swarm_debate: return "swarm_debate";
    case PatternKind::pipeline: return "pipeline";
    case PatternKind::supervisor: return "supervisor";
    case PatternKind::delegator: return "delegator";
    case PatternKind::map_reduce: return "map_reduce";
    case PatternKind::vote: return "vote";
    case PatternKind::fleet: return "fleet";
    case PatternKind::adversarial_review: return "adversarial_review";
    case PatternKind::tournament: return "tournament";
  }
  return "";
}

std::string default_field_type() { return "text"; }

std::string_view kind_name(const StageStep& s) {
  static constexpr std::string_view names[] = {"pattern",    "proposal", "sub_workflow", "approval",
                                               "loop_until", "for_each", "dedup",        "deliver"};
  return names[s.index()];
}

const Stage* Workflow::stage(std::string_view id) const {
  for (const auto& s : stages)
    if (s.id == id) return &s;
  return nullptr;
}

std::vector<const Edge*> Workflow::outgoing_edges(std::string_view stage_id) const {
  std::vector<const Edge*> out;
  for (const auto& e : edges)
    if (e.from == stage_id) out.push_back(&e);
  return out;
}

}  // namespace gax_workflow

namespace {
using namespace gax_workflow;
using gax_json::field;
bool empty_strings(const std::vector<std::string>& v) { return v.empty(); }
}  // namespace

GAX_JSON_ENUM(gax_workflow::PatternKind, "PatternKind", (PatternKind::swarm_parallel, "swarm_parallel"),
              (PatternKind::swarm_sequential, "swarm_sequential"), (PatternKind::swarm_debate, "swarm_debate"),
              (PatternKind::pipeline, "pipeline"), (PatternKind::supervisor, "supervisor"),
              (PatternKind::delegator, "delegator"), (PatternKind::map_reduce, "map_reduce"),
              (PatternKind::vote, "vote"), (PatternKind::fleet, "fleet"),
              (PatternKind::adversarial_review, "adversarial_review"), (PatternKind::tournament, "tournament"))

GAX_JSON_RECORD(gax_workflow::ApprovalField, "ApprovalField", field("name", &ApprovalField::name),
                field("label", &ApprovalField::label).defaulted(),
                field("field_type", &ApprovalField::field_type).defaulted(),
                field("options", &ApprovalField::options).defaulted().skip_if(&empty_strings),
                field("required", &ApprovalField::required).defaulted(), gax_json::count_extra_elements)

GAX_JSON_RECORD(gax_workflow::PatternStep, "PatternStep", field("pattern", &PatternStep::pattern),
                field("task", &PatternStep::task), field("agents", &PatternStep::agents),
                field("config", &PatternStep::config).defaulted())

GAX_JSON_RECORD(gax_workflow::ProposalStep, "ProposalStep", field("proposal", &ProposalStep::proposal))

GAX_JSON_RECORD(gax_workflow::SubWorkflowStep, "SubWorkflowStep", field("workflow", &SubWorkflowStep::workflow))

GAX_JSON_RECORD(gax_workflow::ApprovalStep, "ApprovalStep", field("prompt", &ApprovalStep::prompt),
                field("fields", &ApprovalStep::fields).defaulted(), field("output_key", &ApprovalStep::output_key))

GAX_JSON_RECORD(gax_workflow::LoopUntilStep, "LoopUntilStep", field("body", &LoopUntilStep::body),
                field("until", &LoopUntilStep::until).defaulted(),
                field("max_iterations", &LoopUntilStep::max_iterations))

GAX_JSON_RECORD(gax_workflow::ForEachStep, "ForEachStep", field("items_from", &ForEachStep::items_from),
                field("body", &ForEachStep::body), field("max_concurrent", &ForEachStep::max_concurrent).defaulted())

GAX_JSON_RECORD(gax_workflow::DedupStep, "DedupStep", field("items_from", &DedupStep::items_from),
                field("into", &DedupStep::into), field("store", &DedupStep::store),
                field("hash_fields", &DedupStep::hash_fields).defaulted().skip_if(&empty_strings),
                field("ttl_secs", &DedupStep::ttl_secs))

GAX_JSON_RECORD(gax_workflow::DeliverStep, "DeliverStep", field("sinks", &DeliverStep::sinks),
                field("payload_key", &DeliverStep::payload_key))

GAX_JSON_TAGGED(gax_workflow::StageStep, "StageStep", "type", (PatternStep, "pattern"), (ProposalStep, "proposal"),
                (SubWorkflowStep, "sub_workflow"), (ApprovalStep, "approval"), (LoopUntilStep, "loop_until"),
                (ForEachStep, "for_each"), (DedupStep, "dedup"), (DeliverStep, "deliver"))

GAX_JSON_RECORD(gax_workflow::CompensationProposal, "CompensationHandler::Proposal",
                field("proposal", &CompensationProposal::proposal))
GAX_JSON_RECORD(gax_workflow::CompensationStageRef, "variant CompensationHandler::StageRef",
                field("stage_id", &CompensationStageRef::stage_id))

GAX_JSON_TAGGED(gax_workflow::CompensationHandler, "CompensationHandler", "type", (CompensationProposal, "proposal"),
                (CompensationStageRef, "stage_ref"))

GAX_JSON_RECORD(gax_workflow::Stage, "Stage", field("id", &Stage::id), field("name", &Stage::name),
                field("step", &Stage::step), field("compensation", &Stage::compensation),
                field("timeout_ms", &Stage::timeout_ms), field("metadata", &Stage::metadata).defaulted(),
                gax_json::count_extra_elements)

GAX_JSON_RECORD(gax_workflow::Edge, "Edge", field("from", &Edge::from), field("to", &Edge::to),
                field("conditions", &Edge::conditions).defaulted(), field("label", &Edge::label).defaulted(),
                gax_json::count_extra_elements)

GAX_JSON_RECORD(gax_workflow::Workflow, "Workflow", field("id", &Workflow::id), field("name", &Workflow::name),
                field("start", &Workflow::start), field("goal", &Workflow::goal), field("stages", &Workflow::stages),
                field("edges", &Workflow::edges), field("max_iterations", &Workflow::max_iterations).defaulted(),
                field("metadata", &Workflow::metadata).defaulted(), gax_json::count_extra_elements)
