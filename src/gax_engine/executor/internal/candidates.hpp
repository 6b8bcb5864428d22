// The checks a plan passes before it runs: one sequence for the original proposal and for every
// replan proposal. First its form (unique action ids, retry limits; for a replan also the
// authenticated id it must keep and, when configured, the verify gate), then the transaction
// pre-check and the admission gates with their approvals. The two callers report a refusal
// differently, so a replan's texts differ where the caller shows them.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gax_engine/executor/internal/admission.hpp"
#include "gax_engine/runtime.hpp"

namespace gax_engine::executor {

struct CandidateRules {
  bool replan = false;
  // Replans: the id every replan proposal must carry (none: any id).
  const std::optional<std::string>* authenticated_proposal_id = nullptr;
  // Replans: run the verify gate against the current state.
  bool verify_before_execute = false;
  const std::optional<std::string>& policy_session_id;
  const std::optional<RuntimeScope>& scope;
};

struct CandidateRefusal {
  std::string reason;  // the lineage's rejection reason and the refused results' error
  // The "errors" of a replan_rejected event, when it is not the reason.
  std::optional<std::string> event_text;
  // An admission refusal: the gate that refused and the actions its decision named (empty: all).
  bool admission = false;
  std::string gate;
  std::set<std::string> blocked;
};

// The first form check that fails, or nothing.
Task<std::optional<CandidateRefusal>> check_candidate_form(const Runtime& rt, const gax_ir::ActionProposal& plan,
                                                           const CandidateRules& rules);

// The transaction pre-check, then the admission gates and the ledger's answers to their
// escalations: the escalations the ledger approved, or the refusal.
Task<std::expected<std::vector<AdmissionEscalation>, CandidateRefusal>> admit_candidate(
    const Runtime& rt, const gax_ir::ActionProposal& plan, const CandidateRules& rules);

}  // namespace gax_engine::executor
