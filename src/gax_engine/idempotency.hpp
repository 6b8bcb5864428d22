// How the runtime names work: idempotency keys of actions, the identity digest of proposals, the
// digest of an action's parameters, and the idempotency journal that records every stored or
// invalidated idempotency entry as one JSON line.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gax_async/runtime.hpp"
#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_engine {

// ----- Keys and digests --------------------------------------------------------------------------

// tenant ":" type ":" tool ":" parameters, where type is the action type as a JSON string (with its
// quotes), tool is empty without one, tenant is empty without one, and parameters is the compact
// JSON of the parameters with keys in byte order. The action id is not part of the key.
//
// A tenant or tool containing ':' or '%' is percent-escaped ('%' -> "%25", ':' -> "%3A") so that no
// two (tenant, tool) pairs share a key; names without those characters appear unchanged.
// Example: `:"tool_call":fs.write:{"content":"x","path":"notes"}`.
std::string idempotency_key(const gax_ir::Action& action, const std::optional<std::string>& tenant);

// The proposal as a JSON value and the 64 lower-case hex digits of the SHA-256 of its canonical
// JSON (RFC 8785). Compute it once per proposal and pass it along.
struct ProposalIdentity {
  gax_json::Value value;
  std::string digest;
};

// Fails with the canonicaliser's text (e.g. an integer beyond +/-(2^53 - 1)).
std::expected<ProposalIdentity, std::string> proposal_journal_identity(const gax_ir::ActionProposal& proposal);
// The digest alone, without building the JSON value.
std::expected<std::string, std::string> proposal_digest(const gax_ir::ActionProposal& proposal);

inline constexpr std::string_view kParamsNotCanonical =
    "accepted action parameters must remain RFC 8785/JCS canonicalizable";
// SHA-256 hex of the canonical JSON of the action's parameters. Parameters of a proposal that has
// an identity always canonicalise; otherwise the error is kParamsNotCanonical.
std::expected<std::string, std::string> action_params_digest(const gax_ir::Action& action);

// ----- The idempotency journal -------------------------------------------------------------------

// {"key": key, "result": the result or null} and a line feed: one line of the journal. A line with
// a result records a stored entry; one with null records an invalidated entry.
std::string idempotency_entry_line(std::string_view key, const gax_ir::ActionResult* result);

// Where journal lines go: appends one whole line to an owner-private file (0600 in a 0700
// directory, created when missing) and syncs it; the error text on failure.
class JournalLineSink {
 public:
  virtual ~JournalLineSink() = default;
  virtual std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line) = 0;
};

// The sink over the real file system.
std::shared_ptr<JournalLineSink> private_file_line_sink();

inline constexpr std::string_view kJournalWriteFailed =
    "idempotency journal write failed — durable dedup is NOT covering this result";

// The runtime's idempotency journal: off until a path is set. A failed write is logged as a warning
// (kJournalWriteFailed, with the path and the error) and changes nothing else.
class IdempotencyJournal {
 public:
  using Warn = std::function<void(std::string_view message, const std::filesystem::path& path, std::string_view error)>;

  // Empty sink: private_file_line_sink(). Empty warn: the "gax_engine" logger.
  explicit IdempotencyJournal(std::optional<std::filesystem::path> path = std::nullopt,
                              std::shared_ptr<JournalLineSink> sink = nullptr, Warn warn = nullptr);

  void set_path(std::optional<std::filesystem::path> path);
  std::optional<std::filesystem::path> path() const;

  // Appends the entry (result null: invalidated) on the blocking pool; nothing without a path.
  gax_async::Task<void> record(std::string key, std::optional<gax_ir::ActionResult> result) const;
  // The same on the calling thread (not for runtime threads: it blocks on the disk).
  void record_blocking(std::string_view key, const gax_ir::ActionResult* result) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<JournalLineSink> sink_;
  Warn warn_;
};

}  // namespace gax_engine
