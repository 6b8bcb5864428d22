// Idempotency keys of actions, the identity digest of proposals and parameters, and the
// idempotency journal.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "gax_async/runtime.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_engine::executor {

// The key under which a successful idempotent action's result is stored. Distinct tenants, types,
// tools and parameters never share a key.
std::string idempotency_key(const gax_ir::Action& action, const std::optional<RuntimeScope>& scope);

// A proposal as a JSON value and the 64 lower-case hex digits of the SHA-256 of its canonical JSON.
struct ProposalIdentity {
  gax_json::Value json;
  std::string digest;
};

// Fails with "proposal serialization failed: {error}" or the canonicaliser's error text.
std::expected<ProposalIdentity, std::string> proposal_journal_identity(const gax_ir::ActionProposal& proposal);
std::expected<std::string, std::string> proposal_digest(const gax_ir::ActionProposal& proposal);

// SHA-256 of the canonical JSON of the action's parameters (64 lower-case hex digits).
std::string action_params_digest(const gax_ir::Action& action);

// Appends {"key", "result"} (result null for an invalidation) to the runtime's idempotency
// journal when it has one. Never fails; a write failure is logged.
Task<void> journal_idempotency(const Runtime& rt, std::string key, std::optional<gax_ir::ActionResult> result);

}  // namespace gax_engine::executor
