#include "gax_policy/permission/ledger.hpp"

#include <mutex>

#include "gax_ir/white_space.hpp"
#include "gax_json/record.hpp"
#include "gax_policy/permission/unicode.hpp"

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
  if (*text && !unicode::is_valid_utf8(**text)) {
    return std::unexpected(LedgerError{LedgerErrorKind::invalid_data, "stream did not contain valid UTF-8", std::nullopt});
  }
  return std::move(*text);
}

}  // namespace

struct ApprovalLedger::Journal {
  std::shared_ptr<gax_base::FileEnv> env;
  std::mutex mu;
  std::optional<gax_base::JournalFile> file;  // opened by the first record

  // Appends and syncs one line. The file stays open between records; when its path no longer
  // names it (moved, replaced, removed) it is opened afresh through the owner-private checks.
  gax_base::OsResult<> append(const std::filesystem::path& path, std::string_view line) {
    std::lock_guard lk(mu);
    if (file && !file->revalidate()) file.reset();
    if (!file) {
      auto f = env->open_journal(path);
      if (!f) return std::unexpected(std::move(f.error()));
      file = std::move(*f);
    }
    if (auto r = file->append_line(line); !r) return r;
    return file->sync_with_directory();
  }
};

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
  ApprovalLedger ledger;
  ledger.journal_file_ = std::make_shared<Journal>();
  ledger.journal_file_->env = env ? std::move(env) : gax_base::FileEnv::real();
  auto text = read_existing(*ledger.journal_file_->env, path);
  ledger.journal_ = std::move(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return ledger;

  std::string_view rest = **text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = gax_ir::trim_white_space(line);
    if (line.empty()) continue;
    // A torn or foreign line is skipped; the lines around it still count.
    auto rec = gax_json::from_str<ApprovalRecord>(line);
    if (!rec) continue;
    std::string key = rec->fingerprint;
    ledger.records_.insert_or_assign(std::move(key), std::move(*rec));
  }
  return ledger;
}

const ApprovalRecord* ApprovalLedger::lookup(std::string_view fingerprint) const {
  if (records_.empty()) return nullptr;
  auto it = records_.find(fingerprint);
  return it == records_.end() ? nullptr : &it->second;
}

std::expected<void, LedgerError> ApprovalLedger::record(ApprovalRecord record) {
  if (journal_) {
    const std::string line = approval_record_line(record);
    if (auto ok = journal_file_->append(*journal_, line); !ok) {
      return std::unexpected(LedgerError::from_os(std::move(ok.error())));
    }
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
