#include "gax_policy/permission/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "gax_json/record.hpp"
#include "gax_base/unicode.hpp"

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

}  // namespace wire
using wire::ApprovalRecordWire;
using wire::OffsetTime;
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
    return std::unexpected(LedgerError{LedgerErrorKind::invalid_data, "stream did not contain valid UTF-8", std::nullopt});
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

}  // namespace

struct ApprovalLedger::Journal {
  std::shared_ptr<gax_base::FileEnv> env;
  std::filesystem::path path;
  std::mutex mu;
  std::optional<gax_base::JournalFile> file;  // opened by the first record
  RecordMap records;
  // Set while `records` are exactly what the file holds, as the file then was.
  std::optional<FileState> known;
  // A record's line could not be taken back out of the file: a reopen must read what is there.
  bool poisoned = false;

  // Appends and syncs one line, then stores the record. The file stays open between records; when
  // its path no longer names it (moved, replaced, removed) it is opened afresh through the
  // owner-private checks. A line whose sync fails is cut back out of the file, so a reopen never
  // reads a decision that was reported as failed; when the cut itself fails nothing more is
  // written until the ledger is opened again.
  std::expected<void, LedgerError> record(std::string_view line, ApprovalRecord rec) {
    std::lock_guard lk(mu);
    if (poisoned) {
      return std::unexpected(LedgerError{LedgerErrorKind::io, std::string(kPoisoned),
                                         gax_base::OsError::other(std::string(kPoisoned))});
    }
    if (file && !file->revalidate()) file.reset();
    if (!file) {
      auto f = env->open_journal(path);
      if (!f) return std::unexpected(LedgerError::from_os(std::move(f.error())));
      file = std::move(*f);
    }
    // The records follow the file only when nothing but this journal changed it since they did
    // (a file created just now by the open is the missing one they matched).
    const std::optional<FileState> before = state_of_fd(file->fd());
    const bool in_sync = known && before &&
                         (*known == *before || (!known->exists && before->size == 0));
    auto settle = [&](bool still_in_sync) { known = still_in_sync ? state_of_fd(file->fd()) : std::nullopt; };
    const std::uint64_t start = file->size();
    if (auto r = file->append_line(line); !r) {
      if (file->size() != start) poisoned = true;  // part of the line stays: its cut-back failed
      settle(in_sync && !poisoned);
      return std::unexpected(LedgerError::from_os(std::move(r.error())));
    }
    if (auto r = file->sync_with_directory(); !r) {
      // The decision is reported as failed, so it must not be read back later either.
      const bool cut = file->truncate(start).has_value() && file->size() == start && file->sync().has_value();
      if (!cut) poisoned = true;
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
// recently opened dropped first.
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
    static OpenJournals* j = new OpenJournals();  // never destroyed: ledgers may outlive statics
    return *j;
  }
};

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
  if (entry != open.entries.end()) {
    std::shared_ptr<Journal> j = entry->journal;
    bool reuse = false;
    {
      std::lock_guard lk(j->mu);
      reuse = !j->poisoned && j->known && state_of_path(path) == j->known && folder_still_private(path);
    }
    if (reuse) {
      entry->used = ++open.clock;
      ledger.journal_ = std::move(path);
      ledger.journal_file_ = std::move(j);
      return ledger;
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
    open.entries.erase(std::min_element(open.entries.begin(), open.entries.end(),
                                        [](const auto& a, const auto& b) { return a.used < b.used; }));
  }
  open.entries.push_back(OpenJournals::Entry{key, env.get(), std::move(journal), ++open.clock});
  return ledger;
}

const ApprovalLedger::RecordMap& ApprovalLedger::records() const {
  return journal_file_ ? journal_file_->records : records_;
}

const ApprovalRecord* ApprovalLedger::lookup(std::string_view fingerprint) const {
  const RecordMap& map = records();
  if (map.empty()) return nullptr;
  auto it = map.find(fingerprint);
  return it == map.end() ? nullptr : &it->second;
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

std::expected<ApprovalRecord, LedgerError> ApprovalLedger::record_decision(std::string fingerprint,
                                                                           PermissionTier required_tier,
                                                                           ApprovalDecision decision,
                                                                           std::string reviewer, std::string reason,
                                                                           std::optional<std::string> evidence) {
  ApprovalRecord rec{std::move(fingerprint), required_tier,       decision,           std::move(reviewer),
                     std::move(reason),      std::move(evidence), gax_base::now_utc()};
  if (auto ok = record(rec); !ok) return std::unexpected(std::move(ok.error()));
  return rec;
}

}  // namespace gax_policy::permission
