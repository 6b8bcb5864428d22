// Whole-proposal checks, lineage entries, the data of a refused proposal's boundary event and the
// finalisation of a ProposalResult.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_eventlog/event.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_engine::executor {

// "duplicate action id '{id}'" for the first repeated id.
std::expected<void, std::string> validate_proposal_action_ids(const gax_ir::ActionProposal& proposal);
// Refuses the first action with failure_behavior retry whose retries the runtime cannot run:
// max_retries 4294967295 with "action '{id}' retry attempt count overflows u32", any other
// max_retries above kMaxActionRetries with "action '{id}' max_retries {n} exceeds the limit of 100
// retries". Actions that do not retry run once whatever their max_retries.
std::expected<void, std::string> validate_proposal_retry_limits(const gax_ir::ActionProposal& proposal);

// An entry whose digest is computed from the proposal (absent when that fails).
gax_ir::ProposalLineageEntry proposal_lineage_entry(const gax_ir::ActionProposal& proposal, std::uint32_t generation,
                                                    gax_ir::ProposalLineageStatus status,
                                                    std::optional<std::string> rejection_reason);
// The same with a digest the caller already holds (no second hash of the proposal).
gax_ir::ProposalLineageEntry proposal_lineage_entry_with_digest(const gax_ir::ActionProposal& proposal,
                                                                std::optional<std::string> digest,
                                                                std::uint32_t generation,
                                                                gax_ir::ProposalLineageStatus status,
                                                                std::optional<std::string> rejection_reason);

// The data of the state_rollback event of a proposal refused before anything ran. `proposal_json`,
// when given, is the proposal's JSON value already computed by the caller.
gax_eventlog::EventData proposal_rejection_boundary_data(const gax_ir::ActionProposal& proposal,
                                                         const std::optional<std::string>& digest,
                                                         std::string_view reason,
                                                         const gax_json::Value* proposal_json = nullptr);

// The result with original_proposal_id, replan_lineage and accepted_proposal_preimages set; its
// proposal_id, final_proposal, results and cost are kept.
gax_ir::ProposalResult finalize_proposal_result(gax_ir::ProposalResult result, std::string original_proposal_id,
                                                std::vector<gax_ir::ProposalLineageEntry> lineage,
                                                std::vector<gax_ir::AcceptedProposalPreimage> preimages);

}  // namespace gax_engine::executor
