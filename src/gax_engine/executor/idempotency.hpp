// How the runtime names work: idempotency keys of actions, the identity digest of proposals, the
// digest of an action's parameters, and the idempotency journal that records every stored or
// invalidated idempotency entry as one JSON line.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gax_async/coro.hpp"
#include "gax_base/file_env.hpp"
#include "gax_engine/runtime.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_engine::executor {

// ----- Keys and digests --------------------------------------------------------------------------

// tenant ":" type ":" tool ":" parameters, where type is the action type as a JSON string (with its
// quotes), tool is empty without one, tenant is the scope's tenant or empty, and parameters is the
// compact JSON of the parameters with keys in byte order. The action id is not part of the key.
//
// A tenant or tool containing ':' or '%' is percent-escaped ('%' -> "%25", ':' -> "%3A"), so no two
// (tenant, tool) pairs share a key; names without those characters appear unchanged.
// Example: `:"tool_call":fs.write:{"content":"x","path":"notes"}`.
std::string idempotency_key(const gax_ir::Action& action, const std::optional<RuntimeScope>& scope);
std::string idempotency_key_for_tenant(const gax_ir::Action& action, const std::optional<std::string>& tenant);

// The proposal as a JSON value and the 64 lower-case hex digits of the SHA-256 of its canonical
// JSON (RFC 8785). Compute it once per proposal and pass it along.
//
// The value lives in storage of its own, which moves with it: a moved identity takes the value's
// storage along instead of copying the value (as assigning a Boost.JSON value across storages does).
struct ProposalIdentity {
  gax_json::Value json;
  std::string digest;

  ProposalIdentity() = default;
  ProposalIdentity(gax_json::Value j, std::string d) : json(std::move(j)), digest(std::move(d)) {}
  ProposalIdentity(const ProposalIdentity&) = default;
  ProposalIdentity(ProposalIdentity&&) noexcept = default;
  ProposalIdentity& operator=(const ProposalIdentity&) = default;
  ProposalIdentity& operator=(ProposalIdentity&& o) noexcept {
    if (this != &o) {
      std::destroy_at(&json);
      std::construct_at(&json, std::move(o.json));
      digest = std::move(o.digest);
    }
    return *this;
  }
};

// Fails with the canonicaliser's text (e.g. an integer beyond +/-(2^53 - 1)).
std::expected<ProposalIdentity, std::string> proposal_journal_identity(const gax_ir::ActionProposal& proposal);
// The digest alone, without building the JSON value.
std::expected<std::string, std::string> proposal_digest(const gax_ir::ActionProposal& proposal);

inline constexpr std::string_view kParamsNotCanonical =
    "accepted action parameters must remain RFC 8785/JCS canonicalizable";
// SHA-256 hex of the canonical JSON of the action's parameters. The parameters of a proposal that
// has an identity always canonicalise; should they not, the answer is kParamsNotCanonical.
std::string action_params_digest(const gax_ir::Action& action);
std::expected<std::string, std::string> try_action_params_digest(const gax_ir::Action& action);

// ----- The idempotency journal -------------------------------------------------------------------

// {"key": key, "result": the result or null} without line feed: one row of the journal. A row with
// a result records a stored entry; one with null records an invalidated entry.
std::string idempotency_entry_row(std::string_view key, const gax_ir::ActionResult* result);

inline constexpr std::string_view kJournalWriteFailed =
    "idempotency journal write failed — durable dedup is NOT covering this result";

using JournalWarn =
    std::function<void(std::string_view message, const std::filesystem::path& path, std::string_view error)>;

// Appends one row to the owner-private journal at `path` (0600; the directory must exist) and
// syncs it (and the directory when the file is new). Blocks on the disk. A failure is passed to
// `warn` (kJournalWriteFailed, the path, the error's text) and changes nothing else; an empty
// `warn` logs it on the "gax_engine::executor" logger.
void append_idempotency_entry(gax_base::FileEnv& env, const std::filesystem::path& path, std::string_view key,
                              const gax_ir::ActionResult* result, const JournalWarn& warn = nullptr);

// The runtime's journal: nothing without a journal path; otherwise the row is appended on the
// blocking pool. Never fails.
Task<void> journal_idempotency(const Runtime& rt, std::string key, std::optional<gax_ir::ActionResult> result);

}  // namespace gax_engine::executor
