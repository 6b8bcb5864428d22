// The approval ledger: the latest human decision per fingerprint (of an action or of a gate
// finding), in memory or over an owner-private JSON Lines journal that is loaded on open and
// extended by one synced line per decision.
//
// The decisions of a journal stay in memory while it is open, shared by every ledger opened on the
// same path in the process: opening it again re-reads the file only when something other than
// this process changed it, so a decision costs one append, not a read of the whole ledger. Such
// ledgers share one set of decisions, read and written under the journal's lock: one may record
// while another is read on a different thread. One ledger object is as any other value: recording
// through it while it is read on another thread needs the caller's lock.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gax_base/file_env.hpp"
#include "gax_base/os_error.hpp"
#include "gax_base/time.hpp"
#include "gax_json/json.hpp"
#include "gax_policy/permission/tier.hpp"

namespace gax_policy::permission {

enum class ApprovalDecision { approved, rejected };
std::string_view to_string(ApprovalDecision decision);

// JSON keys in this order; "evidence" is always written (null when absent) and "decided_at" is
// RFC 3339 UTC with the offset written "+00:00".
struct ApprovalRecord {
  std::string fingerprint;
  PermissionTier required_tier = PermissionTier::read_only;
  ApprovalDecision decision = ApprovalDecision::approved;
  std::string reviewer;
  std::string reason;
  std::optional<std::string> evidence;
  gax_base::Timestamp decided_at{};
};

enum class LedgerErrorKind {
  io,            // the file system refused (see `os`)
  invalid_data,  // the journal is not UTF-8 text, or a record could not be serialised
  // In a forked child: a thread of the parent process was writing through the journal at the
  // fork, so its state may be half changed; nothing is written.
  held_across_fork,
};

struct LedgerError {
  LedgerErrorKind kind = LedgerErrorKind::io;
  std::string message;                  // the display text
  std::optional<gax_base::OsError> os;  // the operating-system failure behind an io error

  static LedgerError from_os(gax_base::OsError e);
};

class ApprovalLedger {
 public:
  // An empty ledger in memory only.
  ApprovalLedger() = default;

  // A ledger over the journal at `path`. A missing file gives an empty ledger (the first record
  // creates it); lines that do not read as records are skipped; any other failure to read the
  // file is an error, so recorded rejections are never silently forgotten. Opening reads only: it
  // changes no permission on disk. `env` null: the real file system.
  static std::expected<ApprovalLedger, LedgerError> with_journal(std::filesystem::path path,
                                                                 std::shared_ptr<gax_base::FileEnv> env = nullptr);

  // A copy of the latest record for the fingerprint, or nothing: taken under the journal's lock,
  // so it stays whole while another ledger on the journal records. The readers of a journal's
  // records throw gax_base::HeldAcrossFork at once in a forked child when a thread of the parent
  // was recording through it at the fork (what it was changing may be half changed).
  std::optional<ApprovalRecord> lookup(std::string_view fingerprint) const;
  bool empty() const { return size() == 0; }
  std::size_t size() const;
  const std::optional<std::filesystem::path>& journal() const { return journal_; }

  // Journals the record (when there is a journal: one synced line, after a line feed that
  // closes a torn last line; a write that fails part-way, or whose sync fails, is cut back), then
  // stores it under its fingerprint, replacing an earlier one; text that is not UTF-8 is stored
  // as the journal writes it (U+FFFD in its place). On failure nothing is stored. When a cut-back
  // itself fails, the journal refuses every later record until it is opened again, and that open
  // first takes the failed bytes out of the file (or, when other lines follow them, leaves them out
  // of its read): a decision reported as failed never reads back. While they cannot be cut, the
  // open fails. The file is open only while the record is written.
  std::expected<void, LedgerError> record(ApprovalRecord record);

  // A record stamped `decided_at` (the caller's clock), recorded as above and returned.
  std::expected<ApprovalRecord, LedgerError> record_decision(std::string fingerprint, PermissionTier required_tier,
                                                             ApprovalDecision decision, std::string reviewer,
                                                             std::string reason, std::optional<std::string> evidence,
                                                             gax_base::Timestamp decided_at);

  // The journal's state, kept while it is open (defined with the ledger's code).
  struct Journal;

 private:
  std::optional<std::filesystem::path> journal_;
  std::shared_ptr<Journal> journal_file_;  // shared by copies of the ledger
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using RecordMap = std::unordered_map<std::string, ApprovalRecord, TextHash, std::equal_to<>>;
  // f(records) with the journal's lock held while it runs, when there is a journal.
  template <class F>
  auto read_records(F f) const;
  RecordMap records_;  // of a ledger in memory only; a journal's are kept with the journal
};

// One compact journal line (without the line feed).
std::string approval_record_line(const ApprovalRecord& record);

}  // namespace gax_policy::permission

GAX_JSON_DECLARE(gax_policy::permission::ApprovalDecision)
GAX_JSON_DECLARE(gax_policy::permission::ApprovalRecord)
