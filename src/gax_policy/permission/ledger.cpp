#include "gax_policy/permission/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/record.hpp"

namespace gax_policy::permission {
namespace wire {

// The decision time as the journal writes it: "+00:00" rather than "Z".
struct OffsetTime {
  gax_base::Timestamp time{};
};

// The record as it travels; kept apart so ApprovalRecord holds a plain time stamp.
struct ApprovalRecordWire {
  std::string fingerprint;
  PermissionTier required_tier = PermissionTier::read_only;
  ApprovalDecision decision = ApprovalDecision::approved;
  std::string reviewer;
  std::string reason;
  std::optional<std::string> evidence;
  OffsetTime decided_at;
};

// The marker of a failed decision whose cut-back failed, kept beside the journal so a fresh
// process leaves the decision out too.
struct RefusedTailWire {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t start = 0;
  std::string bytes;
};

}  // namespace wire
using wire::ApprovalRecordWire;
using wire::OffsetTime;
using wire::RefusedTailWire;
}  // namespace gax_policy::permission

template <>
struct gax_json::Codec<gax_policy::permission::OffsetTime> {
  static std::expected<gax_policy::permission::OffsetTime, gax_json::Error> read(const gax_json::Node& n) {
    auto t = gax_json::Codec<gax_base::Timestamp>::read(n);
    if (!t) return std::unexpected(std::move(t.error()));
    return gax_policy::permission::OffsetTime{*t};
  }
  static void write(gax_json::Writer& w, const gax_policy::permission::OffsetTime& v) {
    w.string(gax_base::format_rfc3339_offset(v.time));
  }
  static std::string_view expecting() { return gax_json::Codec<gax_base::Timestamp>::expecting(); }
};
GAX_JSON_DECLARE(gax_policy::permission::ApprovalRecordWire)
GAX_JSON_DECLARE(gax_policy::permission::RefusedTailWire)
GAX_JSON_RECORD(gax_policy::permission::RefusedTailWire, "RefusedTail",
                gax_json::field("dev", &gax_policy::permission::RefusedTailWire::dev),
                gax_json::field("ino", &gax_policy::permission::RefusedTailWire::ino),
                gax_json::field("start", &gax_policy::permission::RefusedTailWire::start),
                gax_json::field("bytes", &gax_policy::permission::RefusedTailWire::bytes))

GAX_JSON_ENUM(gax_policy::permission::ApprovalDecision, "ApprovalDecision",
              (gax_policy::permission::ApprovalDecision::approved, "approved"),
              (gax_policy::permission::ApprovalDecision::rejected, "rejected"))

GAX_JSON_RECORD(gax_policy::permission::ApprovalRecordWire, "ApprovalRecord",
                gax_json::field("fingerprint", &gax_policy::permission::ApprovalRecordWire::fingerprint),
                gax_json::field("required_tier", &gax_policy::permission::ApprovalRecordWire::required_tier),
                gax_json::field("decision", &gax_policy::permission::ApprovalRecordWire::decision),
                gax_json::field("reviewer", &gax_policy::permission::ApprovalRecordWire::reviewer),
                gax_json::field("reason", &gax_policy::permission::ApprovalRecordWire::reason),
                gax_json::field("evidence", &gax_policy::permission::ApprovalRecordWire::evidence).write_null(),
                gax_json::field("decided_at", &gax_policy::permission::ApprovalRecordWire::decided_at))

namespace {
using gax_policy::permission::ApprovalRecord;
using gax_policy::permission::ApprovalRecordWire;

ApprovalRecordWire to_wire(const ApprovalRecord& r) {
  return ApprovalRecordWire{r.fingerprint,
                            r.required_tier,
                            r.decision,
                            r.reviewer,
                            r.reason,
                            r.evidence,
                            gax_policy::permission::OffsetTime{r.decided_at}};
}
}  // namespace

std::expected<ApprovalRecord, gax_json::Error> gax_json::Codec<ApprovalRecord>::read(const gax_json::Node& n) {
  auto wire = gax_json::Codec<ApprovalRecordWire>::read(n);
  if (!wire) return std::unexpected(std::move(wire.error()));
  return ApprovalRecord{std::move(wire->fingerprint), wire->required_tier,     wire->decision,
                        std::move(wire->reviewer),    std::move(wire->reason), std::move(wire->evidence),
                        wire->decided_at.time};
}
void gax_json::Codec<ApprovalRecord>::write(gax_json::Writer& w, const ApprovalRecord& v) {
  gax_json::Codec<ApprovalRecordWire>::write(w, to_wire(v));
}
void gax_json::Codec<ApprovalRecord>::write_members(gax_json::Writer& w, const ApprovalRecord& v) {
  gax_json::Codec<ApprovalRecordWire>::write_members(w, to_wire(v));
}
std::string_view gax_json::Codec<ApprovalRecord>::expecting() { return "struct ApprovalRecord"; }

namespace gax_policy::permission {
namespace {

// Reads the journal, or nothing when the file (or its directory) does not exist. The file must be
// owner-private and is never reached through a symbolic link.
std::expected<std::optional<std::string>, LedgerError> read_existing(gax_base::FileEnv& env,
                                                                     const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(LedgerError{LedgerErrorKind::io, "journal path has no file name",
                                       gax_base::OsError::invalid_input("journal path has no file name")});
  }
  auto text = env.read_private_file(path);
  if (!text) return std::unexpected(LedgerError::from_os(std::move(text.error())));
  if (*text && !gax_base::is_valid_utf8(**text)) {
    return std::unexpected(
        LedgerError{LedgerErrorKind::invalid_data, "stream did not contain valid UTF-8", std::nullopt});
  }
  return std::move(*text);
}

// What the journal's path named when the records in memory last matched the file: a file of this
// identity, length and modification time, or no file at all.
struct FileState {
  bool exists = false;
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileState&) const = default;
};

FileState file_state(const struct stat& st) {
  return FileState{true,
                   static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The path's state, without following a final link; nothing when it cannot be told (any answer
// but "no such file" sends the caller to the full, checked read).
std::optional<FileState> state_of_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return FileState{};
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return std::nullopt;
  return file_state(st);
}

// The folder holding the journal still passes the check a full read makes of it (the effective
// user's own, writable by no one else); the current directory is not checked, as there.
bool folder_still_private(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  bool current = true;
  for (const auto& part : parent) {
    if (part != "." && !part.empty()) current = false;
  }
  if (current) return true;
  struct stat st {};
  if (::fstatat(AT_FDCWD, parent.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<FileState> state_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return file_state(st);
}

void store_as_written(std::string& text) {
  if (!gax_base::is_valid_utf8(text)) text = gax_base::utf8_lossy(text);
}

// The record as a re-read of its line finds it.
void store_as_written(ApprovalRecord& record) {
  store_as_written(record.fingerprint);
  store_as_written(record.reviewer);
  store_as_written(record.reason);
  if (record.evidence) store_as_written(*record.evidence);
}

constexpr std::string_view kPoisoned =
    "approval ledger journal refuses records after a failed write could not be undone; open the ledger again";
constexpr std::string_view kRefusedTail =
    "approval ledger journal still holds a decision that failed and could not be cut back; open the ledger again";

LedgerError ledger_refusal(std::string_view text) {
  return LedgerError{LedgerErrorKind::io, std::string(text), gax_base::OsError::other(std::string(text))};
}

// The bytes of a failed decision that stayed in the file because its cut-back failed: where they
// start, what was written there, and in which file.
struct RefusedTail {
  std::uint64_t dev = 0, ino = 0;
  std::uint64_t start = 0;
  std::string bytes;
};

// Beside the journal: "<journal>.refused".
std::filesystem::path refused_marker_path(const std::filesystem::path& journal) {
  return std::filesystem::path(journal.string() + ".refused");
}

// Records the failed bytes durably, so the next open of any process takes them out (or refuses
// to open while it cannot). False when even that could not be written.
bool write_refused_marker(gax_base::FileEnv& env, const std::filesystem::path& journal, const RefusedTail& t) {
  const RefusedTailWire w{t.dev, t.ino, t.start, t.bytes};
  return env.replace(refused_marker_path(journal), gax_json::to_string(w)).has_value();
}

// The marker a failed decision left, if any. One that cannot be read refuses the open: the
// decision it names must not read back.
std::expected<std::optional<RefusedTail>, LedgerError> read_refused_marker(gax_base::FileEnv& env,
                                                                           const std::filesystem::path& journal) {
  const auto marker = refused_marker_path(journal);
  // Nearly always absent: a look at the name alone, and a read only when it is there.
  auto there = env.mode_of(marker);
  if (there && !*there) return std::optional<RefusedTail>{};
  auto text = env.read_private_file(marker);
  if (!text) return std::unexpected(LedgerError::from_os(std::move(text.error())));
  if (!*text) return std::optional<RefusedTail>{};
  auto w = gax_json::from_str<RefusedTailWire>(**text);
  if (!w) return std::unexpected(ledger_refusal(kRefusedTail));
  return std::optional<RefusedTail>(RefusedTail{w->dev, w->ino, w->start, std::move(w->bytes)});
}

// The failed bytes are gone from the journal: the marker goes too.
bool remove_refused_marker(gax_base::FileEnv& env, const std::filesystem::path& journal) {
  const auto marker = refused_marker_path(journal);
  env.remove(marker);
  auto still = env.mode_of(marker);
  return still && !*still && env.sync_directory_of(marker).has_value();
}

// A lock a thread of the parent process held when this one was forked, as the call's error.
LedgerError held_across_fork(const gax_base::HeldAcrossFork& e) {
  return LedgerError{LedgerErrorKind::held_across_fork, e.what(), std::nullopt};
}

}  // namespace

struct ApprovalLedger::Journal {
  std::shared_ptr<gax_base::FileEnv> env;
  std::filesystem::path path;
  // A ledger a forked child inherits may record there: where a thread of the parent held this at
  // the fork (a record under way), the child's record fails at once instead of waiting for ever.
  gax_base::ForkAwareMutex mu;
  std::optional<gax_base::JournalFile> file;  // opened by the first record
  RecordMap records;
  // Set while `records` are exactly what the file holds, as the file then was.
  std::optional<FileState> known;
  // A record's line could not be taken back out of the file: nothing more is written through
  // this journal, and a reopen first takes the line out (see `refused`) before it reads.
  bool poisoned = false;
  std::optional<RefusedTail> refused;

  // Remembers the bytes of a failed write that could not be cut back, for the next open.
  void refuse_tail(std::uint64_t start, std::string_view written) {
    poisoned = true;
    const std::optional<FileState> now = state_of_fd(file->fd());
    if (!now) return;
    refused = RefusedTail{now->dev, now->ino, start, std::string(written)};
    // Kept on disk too: a process that opens the journal afresh must not read the decision back.
    (void)write_refused_marker(*env, path, *refused);
  }

  // Appends and syncs one line, then stores the record. The file stays open between records; when
  // its path no longer names it (moved, replaced, removed) it is opened afresh through the
  // owner-private checks. A line whose sync fails is cut back out of the file, so a reopen never
  // reads a decision that was reported as failed; when the cut itself fails nothing more is
  // written until the ledger is opened again.
  std::expected<void, LedgerError> record(std::string_view line, ApprovalRecord rec) {
    std::unique_lock<gax_base::ForkAwareMutex> lk;
    try {
      lk = std::unique_lock(mu);
    } catch (const gax_base::HeldAcrossFork& e) {
      return std::unexpected(held_across_fork(e));
    }
    if (poisoned) return std::unexpected(ledger_refusal(kPoisoned));
    // The file is open for this call only: a process that touches many ledgers keeps no
    // descriptor of theirs once their decisions are written.
    struct CloseAtEnd {
      std::optional<gax_base::JournalFile>& f;
      ~CloseAtEnd() { f.reset(); }
    } close_at_end{file};
    {
      auto f = env->open_journal(path);
      if (!f) return std::unexpected(LedgerError::from_os(std::move(f.error())));
      file = std::move(*f);
    }
    // The records follow the file only when nothing but this journal changed it since they did
    // (a file created just now by the open is the missing one they matched).
    const std::optional<FileState> before = state_of_fd(file->fd());
    const bool in_sync = known && before && (*known == *before || (!known->exists && before->size == 0));
    auto settle = [&](bool still_in_sync) { known = still_in_sync ? state_of_fd(file->fd()) : std::nullopt; };
    const std::uint64_t start = file->size();
    // What the append writes at `start`: a line feed closing a torn line first, when there is one.
    std::string written = file->ends_mid_line() ? "\n" : "";
    written.append(line);
    written.push_back('\n');
    if (auto r = file->append_line(line); !r) {
      if (file->size() != start) refuse_tail(start, written);  // part of the line stays: its cut-back failed
      settle(in_sync && !poisoned);
      return std::unexpected(LedgerError::from_os(std::move(r.error())));
    }
    if (auto r = file->sync_with_directory(); !r) {
      // The decision is reported as failed, so it must not be read back later either.
      const bool cut = file->truncate(start).has_value() && file->size() == start && file->sync().has_value();
      if (!cut) refuse_tail(start, written);
      settle(in_sync && cut);
      return std::unexpected(LedgerError::from_os(std::move(r.error())));
    }
    settle(in_sync);
    store_as_written(rec);
    std::string key = rec.fingerprint;
    records.insert_or_assign(std::move(key), std::move(rec));
    return {};
  }
};

namespace {

// The journals open in this process, by path and file system: a ledger opened again shares the
// decisions already in memory when the file is as they left it. A few are kept, the least
// recently opened dropped first. A forked child starts a table of its own and leaves its parent's
// as it is: a thread of the parent may have held its lock (an open reads the journal under it),
// and the journals in it belong to the parent's ledgers; the child's opens read the files afresh.
struct OpenJournals {
  struct Entry {
    std::string path;
    const gax_base::FileEnv* env = nullptr;
    std::shared_ptr<ApprovalLedger::Journal> journal;
    std::uint64_t used = 0;
  };
  static constexpr std::size_t kKept = 16;
  std::mutex mu;
  std::vector<Entry> entries;
  std::uint64_t clock = 0;

  static OpenJournals& instance() {
    // Never destroyed: ledgers may outlive statics. Replaced in a forked child before any of its
    // threads runs; in a process it never changes.
    static OpenJournals** const current = [] {
      auto** slot = new OpenJournals*(new OpenJournals());
      gax_base::on_fork(
          gax_base::ForkLevel::state,
          {nullptr, nullptr, [](void* s) { *static_cast<OpenJournals**>(s) = new OpenJournals(); }, slot});
      return slot;
    }();
    return **current;
  }
};

// Takes the bytes of a failed decision back out of the journal before it is read again, so a
// decision reported as failed never reads back. Gives the bytes to leave out of the read when
// they can no longer be cut (other lines follow them); nothing when they are gone or cut now.
std::expected<std::optional<RefusedTail>, LedgerError> take_out_refused_tail(gax_base::FileEnv& env,
                                                                             const std::filesystem::path& path,
                                                                             const RefusedTail& refused) {
  const std::optional<FileState> st = state_of_path(path);
  // Another file (or none) under the name: the bytes are not in it. A name the full read refuses
  // is left to it.
  if (!st || !st->exists || st->dev != refused.dev || st->ino != refused.ino) return std::nullopt;
  auto file = env.open_journal(path);
  if (!file) return std::unexpected(LedgerError::from_os(std::move(file.error())));
  auto text = file->read_all();
  if (!text) return std::unexpected(LedgerError::from_os(std::move(text.error())));
  if (text->size() < refused.start) return std::nullopt;  // cut by someone else
  const std::string_view tail = std::string_view(*text).substr(refused.start);
  if (tail.size() <= refused.bytes.size() && std::string_view(refused.bytes).starts_with(tail)) {
    // The file ends with them (whole, or the part a failed write left): cut and made durable.
    // (With nothing left to cut, the sync makes an earlier cut durable.)
    if (!tail.empty() && (!file->truncate(refused.start) || file->size() != refused.start)) {
      return std::unexpected(ledger_refusal(kRefusedTail));
    }
    if (!file->sync()) return std::unexpected(ledger_refusal(kRefusedTail));
    return std::nullopt;
  }
  if (tail.starts_with(refused.bytes)) return refused;
  return std::nullopt;
}

std::string journal_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

}  // namespace

LedgerError LedgerError::from_os(gax_base::OsError e) {
  std::string text = e.message();
  return LedgerError{LedgerErrorKind::io, std::move(text), std::move(e)};
}

std::string_view to_string(ApprovalDecision decision) {
  return decision == ApprovalDecision::approved ? "approved" : "rejected";
}

std::string approval_record_line(const ApprovalRecord& record) { return gax_json::to_string(record); }

std::expected<ApprovalLedger, LedgerError> ApprovalLedger::with_journal(std::filesystem::path path,
                                                                        std::shared_ptr<gax_base::FileEnv> env) {
  if (!env) env = gax_base::FileEnv::real();
  ApprovalLedger ledger;
  const std::string key = journal_key(path);
  OpenJournals& open = OpenJournals::instance();
  std::lock_guard registry(open.mu);
  auto entry = std::find_if(open.entries.begin(), open.entries.end(),
                            [&](const OpenJournals::Entry& e) { return e.path == key && e.env == env.get(); });
  std::optional<RefusedTail> left_out;
  // A failed decision another process (or this one, before) could not cut back: taken out before
  // anything is read, and the open refused while it cannot be.
  {
    auto marked = read_refused_marker(*env, path);
    if (!marked) return std::unexpected(std::move(marked.error()));
    if (*marked) {
      auto taken = take_out_refused_tail(*env, path, **marked);
      if (!taken) return std::unexpected(std::move(taken.error()));
      left_out = std::move(*taken);
      // Cut (or gone with its file): nothing is left to leave out, the marker goes. Still
      // followed by other lines: the marker stays for every later reader.
      if (!left_out && !remove_refused_marker(*env, path)) return std::unexpected(ledger_refusal(kRefusedTail));
    }
  }
  if (entry != open.entries.end()) {
    std::shared_ptr<Journal> j = entry->journal;
    bool reuse = false;
    std::optional<RefusedTail> refused;
    {
      // The table holds only this process's journals, whose locks are never inherited held.
      std::lock_guard lk(j->mu);
      reuse = !j->poisoned && j->known && state_of_path(path) == j->known && folder_still_private(path);
      if (j->poisoned) refused = j->refused;
    }
    if (reuse) {
      entry->used = ++open.clock;
      ledger.journal_ = std::move(path);
      ledger.journal_file_ = std::move(j);
      return ledger;
    }
    if (refused && !left_out) {
      // The entry stays while the failed decision is still in the file: the next open tries again.
      auto taken = take_out_refused_tail(*env, path, *refused);
      if (!taken) return std::unexpected(std::move(taken.error()));
      left_out = std::move(*taken);
    }
    open.entries.erase(entry);  // changed behind this process's back, or poisoned: read afresh
  }

  auto journal = std::make_shared<Journal>();
  journal->env = env;
  journal->path = path;
  const std::optional<FileState> before = state_of_path(path);
  auto text = read_existing(*env, path);
  ledger.journal_ = std::move(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text) {
    if (left_out && (*text)->size() >= left_out->start + left_out->bytes.size() &&
        std::string_view(**text).substr(left_out->start, left_out->bytes.size()) == left_out->bytes) {
      // A failed decision other lines came after: read as a blank line.
      (*text)->replace(left_out->start, left_out->bytes.size(), "\n");
    }
    std::string_view rest = **text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      line = gax_base::trim_white_space(line);
      if (line.empty()) continue;
      // A torn or foreign line is skipped; the lines around it still count.
      auto rec = gax_json::from_str<ApprovalRecord>(line);
      if (!rec) continue;
      std::string k = rec->fingerprint;
      journal->records.insert_or_assign(std::move(k), std::move(*rec));
    }
  }
  // Kept only when the file did not change while it was read.
  if (before && state_of_path(*ledger.journal_) == before) journal->known = before;
  ledger.journal_file_ = journal;
  if (open.entries.size() >= OpenJournals::kKept) {
    // A journal that still holds a failed decision is dropped last: its entry is what lets the
    // next open take that decision out.
    auto holds_refused = [](const OpenJournals::Entry& e) {
      std::lock_guard lk(e.journal->mu);
      return e.journal->refused.has_value();
    };
    auto victim = open.entries.end();
    for (auto it = open.entries.begin(); it != open.entries.end(); ++it) {
      if (holds_refused(*it)) continue;
      if (victim == open.entries.end() || it->used < victim->used) victim = it;
    }
    if (victim == open.entries.end()) {
      victim = std::min_element(open.entries.begin(), open.entries.end(),
                                [](const auto& a, const auto& b) { return a.used < b.used; });
    }
    open.entries.erase(victim);
  }
  open.entries.push_back(OpenJournals::Entry{key, env.get(), std::move(journal), ++open.clock});
  return ledger;
}

template <class F>
auto ApprovalLedger::read_records(F f) const {
  if (!journal_file_) return f(records_);
  // Throws HeldAcrossFork in a child when a parent's thread was recording at the fork.
  std::lock_guard lk(journal_file_->mu);
  return f(journal_file_->records);
}

std::optional<ApprovalRecord> ApprovalLedger::lookup(std::string_view fingerprint) const {
  return read_records([&](const RecordMap& map) -> std::optional<ApprovalRecord> {
    if (map.empty()) return std::nullopt;
    auto it = map.find(fingerprint);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::size_t ApprovalLedger::size() const {
  return read_records([](const RecordMap& map) { return map.size(); });
}

std::expected<void, LedgerError> ApprovalLedger::record(ApprovalRecord record) {
  if (journal_file_) {
    const std::string line = approval_record_line(record);
    return journal_file_->record(line, std::move(record));
  }
  std::string key = record.fingerprint;
  records_.insert_or_assign(std::move(key), std::move(record));
  return {};
}

std::expected<ApprovalRecord, LedgerError> ApprovalLedger::record_decision(
    std::string fingerprint, PermissionTier required_tier, ApprovalDecision decision, std::string reviewer,
    std::string reason, std::optional<std::string> evidence, gax_base::Timestamp decided_at) {
  ApprovalRecord rec{std::move(fingerprint), required_tier,       decision,  std::move(reviewer),
                     std::move(reason),      std::move(evidence), decided_at};
  if (auto ok = record(rec); !ok) return std::unexpected(std::move(ok.error()));
  return rec;
}

}  // namespace gax_policy::permission
