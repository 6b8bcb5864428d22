#include "gax_engine/executor/internal/proposal_checks.hpp"

#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/runtime.hpp"

namespace gax_engine::executor {

std::expected<void, std::string> validate_proposal_action_ids(const gax_ir::ActionProposal& proposal) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(proposal.actions.size());
  for (const auto& a : proposal.actions) {
    if (!seen.insert(a.id).second) return std::unexpected("duplicate action id '" + a.id + "'");
  }
  return {};
}

std::expected<void, std::string> validate_proposal_retry_limits(const gax_ir::ActionProposal& proposal) {
  for (const auto& a : proposal.actions) {
    if (a.failure_behavior != gax_ir::FailureBehavior::retry) continue;
    if (a.max_retries == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected("action '" + a.id + "' retry attempt count overflows u32");
    }
    if (a.max_retries > kMaxActionRetries) {
      return std::unexpected("action '" + a.id + "' max_retries " + std::to_string(a.max_retries) +
                             " exceeds the limit of " + std::to_string(kMaxActionRetries) + " retries");
    }
  }
  return {};
}

gax_ir::ProposalLineageEntry proposal_lineage_entry_with_digest(const gax_ir::ActionProposal& proposal,
                                                                std::optional<std::string> digest,
                                                                std::uint32_t generation,
                                                                gax_ir::ProposalLineageStatus status,
                                                                std::optional<std::string> rejection_reason) {
  gax_ir::ProposalLineageEntry e;
  e.generation = generation;
  e.proposal_id = proposal.id;
  e.proposal_digest = std::move(digest);
  e.status = status;
  e.rejection_reason = std::move(rejection_reason);
  return e;
}

gax_ir::ProposalLineageEntry proposal_lineage_entry(const gax_ir::ActionProposal& proposal, std::uint32_t generation,
                                                    gax_ir::ProposalLineageStatus status,
                                                    std::optional<std::string> rejection_reason) {
  auto digest = proposal_digest(proposal);
  return proposal_lineage_entry_with_digest(proposal,
                                            digest ? std::optional<std::string>(std::move(*digest)) : std::nullopt,
                                            generation, status, std::move(rejection_reason));
}

gax_eventlog::EventData proposal_rejection_boundary_data(const gax_ir::ActionProposal& proposal,
                                                         const std::optional<std::string>& digest,
                                                         std::string_view reason,
                                                         const gax_json::Value* proposal_json) {
  gax_eventlog::EventData data;
  data["affected_actions"] = gax_json::Array{};
  data["rolled_back_changes"] = gax_json::Object{};
  data["changes_semantics"] = "proposal_rejected_no_state_commit";
  data["attempted"] = false;
  data["stage"] = "proposal_rejection";
  data["rejection_reason"] = gax_json::Value(boost::json::string_view(reason.data(), reason.size()));
  data["proposal"] = proposal_json != nullptr ? *proposal_json : gax_json::to_value(proposal);
  if (digest) data["proposal_digest"] = *digest;
  return data;
}

gax_ir::ProposalResult finalize_proposal_result(gax_ir::ProposalResult result, std::string original_proposal_id,
                                                std::vector<gax_ir::ProposalLineageEntry> lineage,
                                                std::vector<gax_ir::AcceptedProposalPreimage> preimages) {
  result.original_proposal_id = std::move(original_proposal_id);
  result.replan_lineage = std::move(lineage);
  result.accepted_proposal_preimages = std::move(preimages);
  return result;
}

}  // namespace gax_engine::executor
