/*
 * Tracks which lines of which file content a session has seen, so that a change can be checked
 * against what was read. Each record is tied to a digest of the content: once the content differs,
 * the old ranges no longer count. Records belong to one ledger and are guarded by its mutex,
 * whereas the mutation locks live in a map that all ledgers of a SessionReadLedgers share. After
 * an edit, ranges can be carried over by passing the result of shift_seen_lines to record_seen,
 * which sorts and merges them again.
 */
#include "gax_engine/tools/internal/read_ledger.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "gax_async/sync.hpp"
#include "gax_engine/substrate/internal/text.hpp"

namespace gax_engine::tools {
namespace {

// Serves both as the open end of a fully read file and as the cap of saturating_add.
constexpr std::uint64_t kMaxLine = std::numeric_limits<std::uint64_t>::max();

// b must lie in 1..63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  // The word goes into v3 before the round and into v0 after it; both halves are part of the
  // algorithm, and leaving one out changes every digest.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Line count as the ledger uses it: pieces between line feeds, a final empty piece not counted.
std::uint64_t line_count(std::string_view content) {
  // Also protects back() below, which is undefined on an empty view. "a\nb" has one feed and
  // counts 2 lines, "a\n" has one feed and counts 1.
  if (content.empty()) return 0;
  const auto feeds = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n'));
  return content.back() == '\n' ? feeds : feeds + 1;
}

std::uint64_t saturating_add(std::uint64_t a, std::int64_t d) {
  if (d >= 0) {
    const auto u = static_cast<std::uint64_t>(d);
    return a > kMaxLine - u ? kMaxLine : a + u;
  }
  // Negating d directly would overflow for the smallest int64. For d = -3 this gives -(-2) + 1 =
  // 3.
  const auto u = static_cast<std::uint64_t>(-(d + 1)) + 1;
  return a < u ? 0 : a - u;
}

}  // namespace

ReadLedger::ReadLedger(std::shared_ptr<MutationLockMap> locks) : locks_(std::move(locks)) {}

std::uint64_t ReadLedger::hash(std::string_view content) {
  SipState s;
  std::string_view data = content;
  const std::uint64_t total = content.size() + 1;  // content plus the 0xFF terminator
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data.data() + i, 8);  // little-endian host
    s.absorb(m);
  }
  unsigned char tail[8] = {};
  // At most 7 bytes are left, so the terminator always fits. With 10 bytes, 2 are left and rest
  // becomes 3; with 15 bytes, 7 are left, rest becomes 8 and the full word is absorbed on its own.
  std::size_t rest = data.size() - i;
  std::memcpy(tail, data.data() + i, rest);
  tail[rest++] = 0xFF;
  // Only the low 8 bits of the length survive, in the top byte. The tail bytes added below number
  // at most 7, so they never overlap it.
  std::uint64_t b = total << 56;
  if (rest == 8) {
    std::uint64_t m;
    std::memcpy(&m, tail, 8);
    s.absorb(m);
  } else {
    for (std::size_t k = 0; k < rest; ++k) b |= static_cast<std::uint64_t>(tail[k]) << (8 * k);
  }
  s.absorb(b);
  s.v2 ^= 0xFF;
  s.round(), s.round(), s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Purely textual, without touching the file system: "/a//./b/" becomes "/a/b", "a/../b" stays as
// it is and "" becomes ".". Different spellings that need ".." or links resolved therefore get
// different keys.
std::string ReadLedger::normalize_key(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::string out = rooted ? "/" : "";
  bool first = true;
  std::size_t i = 0;
  // The bound is inclusive, but the loop still ends: the last component sets j to the size and i
  // to one past it.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view comp = path.substr(i, j - i);
    if (!comp.empty() && comp != ".") {
      if (!first) out += '/';
      out.append(comp);
      first = false;
    }
    i = j + 1;
  }
  out = substrate::utf8_lossy(out);
  return out.empty() ? "." : out;
}

void ReadLedger::record(std::string_view path, std::string_view content, bool full) {
  // Hashed before locking, so that large content does not hold up other users of the ledger.
  const auto digest = hash(content);
  auto lock = gax_base::lock_unless_inherited(mutex_);
  if (!lock.owns_lock()) return;
  records_[normalize_key(path)] = ReadRecord{{}, digest, full};
}

bool ReadLedger::record_lines(std::string_view path, std::string_view content, std::uint64_t start, std::uint64_t end,
                              std::uint64_t total) {
  const auto digest = hash(content);
  std::lock_guard lock(mutex_);
  auto key = normalize_key(path);
  std::vector<LineRange> ranges;
  // Earlier ranges are kept only if they belong to this same content; otherwise the new range
  // starts a fresh record.
  if (auto it = records_.find(key); it != records_.end() && it->second.content_hash == digest) {
    if (it->second.full_read) return true;
    ranges = it->second.seen_lines;
  }
  if (start < end) ranges.emplace_back(start, end);
  std::sort(ranges.begin(), ranges.end());
  std::vector<LineRange> merged;
  for (const auto& r : ranges) {
    // Ranges that merely touch are joined too: [0,3) and [3,5) become [0,5). Without this a file
    // read page by page would never count as fully read.
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  // Full means one merged range equal to [0, total), so an end beyond total does not qualify and
  // callers have to clamp it. An empty file has no range to merge and counts as full when read
  // from 0.
  const bool full = (!merged.empty() && merged.front() == LineRange{0, total}) || (total == 0 && start == 0);
  records_[std::move(key)] = ReadRecord{std::move(merged), digest, full};
  return full;
}

void ReadLedger::record_seen(std::string_view path, std::string_view content, std::vector<LineRange> ranges) {
  // Drops whatever was known before, and leaves a Partial record even when no range is given.
  record(path, content, false);
  const auto n = line_count(content);
  for (const auto& [s, e] : ranges) record_lines(path, content, s, std::min(e, n), n);
}

std::vector<LineRange> ReadLedger::lines_seen(std::string_view path, std::string_view content) const {
  const auto digest = hash(content);
  std::lock_guard lock(mutex_);
  auto it = records_.find(normalize_key(path));
  if (it == records_.end() || it->second.content_hash != digest) return {};
  // A full read may have no stored ranges, so an open-ended one stands in for it and seen_covers
  // accepts any lines.
  if (it->second.full_read) return {{0, kMaxLine}};
  return it->second.seen_lines;
}

ReadCheck ReadLedger::check(std::string_view path, std::string_view content) const {
  const auto digest = hash(content);
  std::lock_guard lock(mutex_);
  auto it = records_.find(normalize_key(path));
  if (it == records_.end()) return ReadCheck::Unread;
  if (it->second.content_hash != digest) return ReadCheck::Stale;
  return it->second.full_read ? ReadCheck::Full : ReadCheck::Partial;
}

std::shared_ptr<gax_async::Mutex> ReadLedger::mutation_lock(std::string_view path) {
  auto key = normalize_key(path);
  // Takes the shared map's mutex, not the ledger's, so two sessions asking for the same key get
  // the same lock. The lock is returned unlocked; the caller has to acquire it and hold it from
  // check to write.
  std::lock_guard lock(locks_->mutex);
  auto& slot = locks_->locks[std::move(key)];
  if (!slot) slot = std::make_shared<gax_async::Mutex>();
  return slot;
}

std::optional<ReadRecord> ReadLedger::record_for(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(normalize_key(path));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

SessionReadLedgers::SessionReadLedgers()
    : locks_(std::make_shared<MutationLockMap>()), default_ledger_(std::make_shared<ReadLedger>(locks_)) {}

std::shared_ptr<ReadLedger> SessionReadLedgers::ledger_for(std::optional<std::string_view> session) {
  // Needs no lock, because the default ledger is set only in the constructor.
  if (!session) return default_ledger_;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(*session);
  // Each session gets its own records but the common lock map.
  if (it == sessions_.end()) it = sessions_.emplace(std::string(*session), std::make_shared<ReadLedger>(locks_)).first;
  return it->second;
}

// Expects merged ranges: [0,3) and [3,6) together do not cover [2,4), while [0,6) does.
bool seen_covers(const std::vector<LineRange>& ranges, std::uint64_t start, std::uint64_t end) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const LineRange& r) { return r.first <= start && r.second >= end; });
}

// Example with start 2, old_end 4, new_end 5 and the range [0,10): the part before gives [0,2),
// the part after gives [5,11), and the replaced lines give [2,5). Merged, that is [0,11).
std::vector<LineRange> shift_seen_lines(const std::vector<LineRange>& ranges, std::uint64_t start,
                                        std::uint64_t old_end, std::uint64_t new_end) {
  const auto shift = static_cast<std::int64_t>(new_end) - static_cast<std::int64_t>(old_end);
  std::vector<LineRange> out;
  for (const auto& [s, e] : ranges) {
    if (e <= start) {
      out.emplace_back(s, e);
    } else if (s >= old_end) {
      out.emplace_back(saturating_add(s, shift), saturating_add(e, shift));
    } else {
      if (s < start) out.emplace_back(s, start);
      if (e > old_end) out.emplace_back(new_end, saturating_add(e, shift));
    }
  }
  // The new lines count as seen only if one range held all the lines they replace; a partly seen
  // block leaves them unseen.
  if (seen_covers(ranges, start, old_end)) out.emplace_back(start, new_end);
  return out;
}

std::string stale_error(std::string_view path) {
  return "'" + std::string(path) + "' changed since you last read it \u2014 re-read it and retry";
}

// The verb lands between "before" and "it", so it has to be a form such as "editing".
std::string read_first_error(std::string_view path, std::string_view verb) {
  return "you must read '" + std::string(path) + "' before " + std::string(verb) + " it \u2014 call read_file first";
}

std::string full_read_error(std::string_view path, std::string_view verb) {
  return "you must read the full current content of '" + std::string(path) + "' before " + std::string(verb) +
         " it \u2014 call read_file without offset or limit first; if the file is too large for one read, keep "
         "reading from the offset each page names until you have seen every line, or make a unique targeted edit "
         "instead";
}

}  // namespace gax_engine::tools
