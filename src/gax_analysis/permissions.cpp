// Permission-gate, skill-trust and planner adapters.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gax_analysis/analysis.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/unicode.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"
#include "gax_planner/planner.hpp"
#include "gax_policy/permission/classify.hpp"
#include "gax_policy/permission/fingerprint.hpp"
#include "gax_policy/permission/gate.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_policy/permission/text.hpp"
#include "gax_policy/permission/tier.hpp"
#include "gax_policy/skill_trust.hpp"

namespace gax_analysis {

namespace perm = gax_policy::permission;

namespace {

std::expected<perm::PermissionTier, std::string> parse_tier(const std::string& text) {
  if (auto t = perm::permission_tier_from_str_opt(text)) return *t;
  return std::unexpected("invalid tier '" + gax_base::excerpt(text) +
                         "' (expected read_only|sandbox_edit|full_access)");
}

// The ledger at the caller's path, through the ledger's own owner-private file operations: no
// symbolic link is followed, the file must be the owner's and private, and only a missing file
// (or directory) means an empty ledger; every other failure is reported, never taken as empty.
//
// Reading the ledger changes nothing on disk; a decision makes the file 0600 and creates missing
// folders 0700, but never changes the mode of a folder it did not create. A folder other users
// can write is refused; a shared one (world-writable or sticky, such as /tmp) with its own text.
std::expected<perm::ApprovalLedger, std::string> open_ledger(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  // Only a directory known to be shared is refused here; any other failure is the ledger's to report.
  const auto mode = gax_base::FileEnv::real()->mode_of(dir);
  if (mode && *mode && S_ISDIR(**mode) && (**mode & (S_IWOTH | S_ISVTX)) != 0) {
    return std::unexpected("could not open ledger '" + gax_base::excerpt(path) + "': its directory '" +
                           gax_base::excerpt(dir.native()) +
                           "' is shared (world-writable or sticky); keep the approval ledger in a private directory");
  }
  auto ledger = perm::ApprovalLedger::with_journal(path);
  if (!ledger)
    return std::unexpected("could not open ledger '" + gax_base::excerpt(path) + "': " + ledger.error().message);
  return std::move(*ledger);
}

gax_json::Value reversibility_value(gax_ir::Reversibility r) { return gax_json::to_value(r); }

Text persisted(std::expected<perm::ApprovalRecord, perm::LedgerError> record) {
  if (!record) return std::unexpected("failed to persist approval decision: " + record.error().message);
  return to_json(*record);
}

}  // namespace

Text permission_classify(const std::string& proposal_json) {
  ANALYSIS_TRY(proposal, from_json<gax_ir::ActionProposal>("proposal", proposal_json));
  const perm::RiskClassifier classifier;
  gax_json::Array rows;
  rows.reserve(proposal.actions.size());
  for (const auto& action : proposal.actions) {
    const std::string haystack = perm::action_text(action);
    gax_json::Object row;
    row["action_id"] = action.id;
    row["missing_compensation"] =
        action.reversibility == gax_ir::Reversibility::compensable && !action.compensation.has_value();
    row["required_tier"] = perm::to_string(classifier.classify_with_haystack(action, haystack));
    row["reversibility"] = reversibility_value(perm::classify_reversibility_with_haystack(action, haystack));
    row["tool"] = action.tool ? gax_json::Value(*action.tool) : gax_json::Value(nullptr);
    rows.emplace_back(std::move(row));
  }
  return gax_json::write(gax_json::Value(std::move(rows)));
}

Text permission_evaluate(const std::string& proposal_json, const std::string& granted_tier, const OptText& ledger_path,
                         const std::shared_ptr<gax_base::Clock>& clock) {
  ANALYSIS_TRY(proposal, from_json<gax_ir::ActionProposal>("proposal", proposal_json));
  ANALYSIS_TRY(granted, parse_tier(granted_tier));
  perm::PermissionGate gate(granted, clock);
  if (ledger_path) {
    ANALYSIS_TRY(ledger, open_ledger(*ledger_path));
    gate = std::move(gate).with_ledger(std::move(ledger));
  }
  gax_json::Array rows;
  rows.reserve(proposal.actions.size());
  for (const auto& action : proposal.actions) {
    const perm::ActionAxes axes = gate.evaluate_axes(action);
    gax_json::Value row = gax_json::to_value(axes.decision);
    auto& obj = row.as_object();
    obj["action_id"] = action.id;
    obj["fingerprint"] = perm::action_fingerprint(action);
    obj["reversibility"] = reversibility_value(axes.reversibility);
    rows.emplace_back(std::move(row));
  }
  return gax_json::write(gax_json::Value(std::move(rows)));
}

Text permission_record_decision(const std::string& action_json, bool approve, const std::string& reviewer,
                                const std::string& reason, const std::string& ledger_path, const OptText& evidence,
                                const std::shared_ptr<gax_base::Clock>& clock) {
  ANALYSIS_TRY(action, from_json<gax_ir::Action>("action", action_json));
  ANALYSIS_TRY(ledger, open_ledger(ledger_path));
  // The tier plays no part in recording.
  perm::PermissionGate gate =
      perm::PermissionGate(perm::PermissionTier::full_access, clock).with_ledger(std::move(ledger));
  return persisted(approve ? gate.approve(action, reviewer, reason, evidence)
                           : gate.reject(action, reviewer, reason, evidence));
}

Text permission_record_for_fingerprint(const std::string& fingerprint, const std::string& required_tier, bool approve,
                                       const std::string& reviewer, const std::string& reason,
                                       const std::string& ledger_path, const OptText& evidence,
                                       const std::shared_ptr<gax_base::Clock>& clock) {
  // The tier first: a bad one must not open, let alone create, the ledger.
  ANALYSIS_TRY(tier, parse_tier(required_tier));
  ANALYSIS_TRY(ledger, open_ledger(ledger_path));
  perm::PermissionGate gate =
      perm::PermissionGate(perm::PermissionTier::full_access, clock).with_ledger(std::move(ledger));
  return persisted(gate.record_for_fingerprint(
      fingerprint, tier, approve ? perm::ApprovalDecision::approved : perm::ApprovalDecision::rejected, reviewer,
      reason, evidence));
}

Text gate_skill_deployment(const std::string& provenance_json, const std::string& requested_tier) {
  namespace st = gax_policy::skill_trust;
  ANALYSIS_TRY(provenance, from_json<st::SkillProvenance>("provenance", provenance_json));
  const auto tier = perm::permission_tier_from_str_opt(requested_tier);
  if (!tier) {
    return std::unexpected("invalid requested_tier '" + gax_base::excerpt(requested_tier) +
                           "' (expected read_only|sandbox_edit|full_access)");
  }
  return to_json(st::gate_skill_deployment(provenance, *tier));
}

Text rank_proposals(const std::string& candidates_json, const Names& tools, double cost_weight) {
  auto candidates = gax_json::from_str<std::vector<gax_ir::ActionProposal>>(candidates_json);
  if (!candidates) return std::unexpected(candidates.error().message());
  gax_planner::Planner planner;
  planner.cost_weight = cost_weight;
  std::optional<gax_verify::ToolNames> names;
  if (tools) names.emplace(tools->begin(), tools->end());
  return to_json(planner.rank(*candidates, nullptr, names ? &*names : nullptr));
}

}  // namespace gax_analysis
