#include "gax_ir/outcome.hpp"

#include "gax_json/record.hpp"

namespace gax_ir {
inline namespace outcome {

std::string_view to_string(OutcomeStatus s) {
  switch (s) {
    case OutcomeStatus::success: return "success";
    case OutcomeStatus::partial_success: return "partial_success";
    case OutcomeStatus::give_up: return "give_up";
    case OutcomeStatus::timeout: return "timeout";
    case OutcomeStatus::failure: return "failure";
    case OutcomeStatus::done: return "done";
  }
  return {};
}

std::string_view to_string(EvidenceKind k) {
  switch (k) {
    case EvidenceKind::self_assessment: return "self_assessment";
    case EvidenceKind::tool_result: return "tool_result";
    case EvidenceKind::state_change: return "state_change";
    case EvidenceKind::external_verification: return "external_verification";
    case EvidenceKind::stop_reason: return "stop_reason";
    case EvidenceKind::evaluator: return "evaluator";
  }
  return {};
}

gax_base::Timestamp default_outcome_timestamp() { return gax_base::now_utc(); }

AgentOutcome AgentOutcome::give_up(std::string_view reason) {
  AgentOutcome o;
  o.status = OutcomeStatus::give_up;
  o.summary = std::string(reason);
  o.evidence.push_back(Evidence{EvidenceKind::self_assessment, std::string(reason), std::nullopt});
  o.timestamp = gax_base::now_utc();
  return o;
}

AgentOutcome AgentOutcome::with_evidence(AgentOutcome outcome, Evidence evidence) {
  outcome.evidence.push_back(std::move(evidence));
  return outcome;
}

}  // namespace outcome
}  // namespace gax_ir

using gax_json::field;
// Named one by one, not with a using-directive, so that the names reach no other file compiled in
// the same batch beyond these types.
using gax_ir::AgentOutcome;
using gax_ir::Evidence;
using gax_ir::EvidenceKind;
using gax_ir::OutcomeMetrics;
using gax_ir::OutcomeStatus;

GAX_JSON_ENUM(gax_ir::OutcomeStatus, "OutcomeStatus", (OutcomeStatus::success, "success"),
              (OutcomeStatus::partial_success, "partial_success"), (OutcomeStatus::give_up, "give_up"),
              (OutcomeStatus::timeout, "timeout"), (OutcomeStatus::failure, "failure"), (OutcomeStatus::done, "done"))

GAX_JSON_ENUM(gax_ir::EvidenceKind, "EvidenceKind", (EvidenceKind::self_assessment, "self_assessment"),
              (EvidenceKind::tool_result, "tool_result"), (EvidenceKind::state_change, "state_change"),
              (EvidenceKind::external_verification, "external_verification"),
              (EvidenceKind::stop_reason, "stop_reason"), (EvidenceKind::evaluator, "evaluator"))

GAX_JSON_RECORD(gax_ir::OutcomeMetrics, "OutcomeMetrics", field("turns", &OutcomeMetrics::turns).defaulted(),
                field("tool_calls", &OutcomeMetrics::tool_calls).defaulted(),
                field("duration_ms", &OutcomeMetrics::duration_ms).defaulted(),
                field("retries", &OutcomeMetrics::retries).defaulted(),
                field("actions_succeeded", &OutcomeMetrics::actions_succeeded).defaulted(),
                field("actions_failed", &OutcomeMetrics::actions_failed).defaulted())

GAX_JSON_RECORD(gax_ir::AgentOutcome, "AgentOutcome", field("status", &AgentOutcome::status),
                field("summary", &AgentOutcome::summary).defaulted(),
                field("evidence", &AgentOutcome::evidence).defaulted(),
                field("metrics", &AgentOutcome::metrics).defaulted(),
                field("timestamp", &AgentOutcome::timestamp).default_with(&gax_ir::default_outcome_timestamp))

namespace {
// In the array form all three elements are required, data included (null stands for absent),
// though the object form may leave data out.
const auto& evidence_spec() {
  static const auto& spec = *new auto(gax_json::detail::make_record<Evidence>(
      "Evidence", field("kind", &Evidence::kind), field("description", &Evidence::description),
      field("data", &Evidence::data).write_null()));
  return spec;
}
}  // namespace

std::expected<Evidence, gax_json::Error> gax_json::Codec<Evidence>::read(const gax_json::Node& n) {
  if (n.is_array() && !n.incomplete() && n.size() < 3) {
    // The elements that did come are read first, as a sequential reader would.
    if (n.size() > 0) {
      if (auto k = gax_json::Codec<EvidenceKind>::read(n.element(0)); !k)
        return std::unexpected(gax_json::placed_in(std::move(k.error()), n.element(0)));
    }
    if (n.size() > 1) {
      if (auto d = gax_json::Codec<std::string>::read(n.element(1)); !d)
        return std::unexpected(gax_json::placed_in(std::move(d.error()), n.element(1)));
    }
    return std::unexpected(gax_json::invalid_length(n, n.size(), "struct Evidence with 3 elements"));
  }
  return evidence_spec().read(n);
}
void gax_json::Codec<Evidence>::write(gax_json::Writer& w, const Evidence& v) { evidence_spec().write(w, v); }
void gax_json::Codec<Evidence>::write_members(gax_json::Writer& w, const Evidence& v) {
  evidence_spec().write_members(w, v);
}
std::string_view gax_json::Codec<Evidence>::expecting() { return "struct Evidence"; }
