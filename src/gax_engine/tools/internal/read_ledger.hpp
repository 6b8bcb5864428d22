// Read-before-change bookkeeping for the built-in file tools: per session and file, a digest of the
// content that was read and which of its lines were seen; plus one asynchronous mutex per file key,
// shared by every session of a runtime, that serialises read-check-write sequences.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gax_base/fork.hpp"

namespace gax_async {
class Mutex;
}

namespace gax_engine::tools {

// Line indexes [start, end), 0-based.
using LineRange = std::pair<std::uint64_t, std::uint64_t>;

enum class ReadCheck : std::uint8_t { Unread = 0, Stale = 1, Partial = 2, Full = 3 };

struct ReadRecord {
  std::vector<LineRange> seen_lines;  // sorted by start, merged (no overlap, no touching)
  std::uint64_t content_hash = 0;
  bool full_read = false;
};

// The ledgers of a runtime may be used by a forked child: each lock here throws
// gax_base::HeldAcrossFork there at once when a thread of the parent held it at the fork.

// File key -> mutation lock; one per SessionReadLedgers, shared by all its ledgers.
struct MutationLockMap {
  gax_base::ForkAwareMutex mutex;
  std::unordered_map<std::string, std::shared_ptr<gax_async::Mutex>> locks;
};

class ReadLedger {
 public:
  explicit ReadLedger(std::shared_ptr<MutationLockMap> locks);

  // Replaces the record by: no ranges, the content's digest, full_read = full. Called once a file
  // was written, it never fails: in a forked child whose ledger a thread of the parent held, it
  // records nothing (the checks of that ledger fail there at once).
  void record(std::string_view path, std::string_view content, bool full);
  // Adds [start, end) to the ranges of this content; returns whether the whole content is now seen.
  bool record_lines(std::string_view path, std::string_view content, std::uint64_t start, std::uint64_t end,
                    std::uint64_t total);
  // Replaces the record by a fresh partial read of the given ranges (ends clamped to the line count).
  void record_seen(std::string_view path, std::string_view content, std::vector<LineRange> ranges);
  // Seen ranges of this content: empty without a record of it, (0, max) when fully read.
  std::vector<LineRange> lines_seen(std::string_view path, std::string_view content) const;
  ReadCheck check(std::string_view path, std::string_view content) const;
  // The key's asynchronous mutex, created on first use and never removed.
  std::shared_ptr<gax_async::Mutex> mutation_lock(std::string_view path);

  // A copy of the key's record, for inspection.
  std::optional<ReadRecord> record_for(std::string_view path) const;

  // Lexical normalisation: "." components dropped, separator runs collapsed, ".." kept.
  static std::string normalize_key(std::string_view path);
  // SipHash-1-3 with zero keys over the content followed by the byte 0xFF.
  static std::uint64_t hash(std::string_view content);

 private:
  mutable gax_base::ForkAwareMutex mutex_;
  std::unordered_map<std::string, ReadRecord> records_;
  std::shared_ptr<MutationLockMap> locks_;
};

class SessionReadLedgers {
 public:
  SessionReadLedgers();
  // The session's ledger (created on first use), or the default ledger without a session.
  std::shared_ptr<ReadLedger> ledger_for(std::optional<std::string_view> session);

 private:
  std::shared_ptr<MutationLockMap> locks_;
  std::shared_ptr<ReadLedger> default_ledger_;
  gax_base::ForkAwareMutex mutex_;
  std::map<std::string, std::shared_ptr<ReadLedger>, std::less<>> sessions_;
};

// True when one single range contains [start, end).
bool seen_covers(const std::vector<LineRange>& ranges, std::uint64_t start, std::uint64_t end);

// Carries ranges across an edit that replaced lines [start, old_end) by lines ending at new_end.
// The result is neither sorted nor merged.
std::vector<LineRange> shift_seen_lines(const std::vector<LineRange>& ranges, std::uint64_t start,
                                        std::uint64_t old_end, std::uint64_t new_end);

std::string stale_error(std::string_view path);
std::string read_first_error(std::string_view path, std::string_view verb);
std::string full_read_error(std::string_view path, std::string_view verb);

}  // namespace gax_engine::tools
