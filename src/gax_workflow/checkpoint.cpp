#include "gax_workflow/internal/checkpoint.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <boost/json.hpp>

#include "gax_base/hash.hpp"
#include "gax_base/log_format.hpp"
#include "gax_base/private_file.hpp"

#include "gax_base/log.hpp"
#include "gax_base/random.hpp"
#include "gax_base/unicode.hpp"
#include "gax_home/home.hpp"
#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"
#include "gax_workflow/dedup.hpp"
#include "gax_workflow/owner.hpp"

namespace gax_workflow {

namespace {

const std::shared_ptr<spdlog::logger>& checkpoint_log() {
  static const auto& l = gax_base::logger(gax_base::log_target::workflow_checkpoint);
  return l;
}

// The text the digest covers: the checkpoint without its seal, members
// sorted, so a checkpoint read back and written again digests the same.
std::string sealed_text(const PausedWorkflow& cp) {
  PausedWorkflow copy = cp;
  copy.mac.reset();
  return canonicalize(gax_json::to_value(copy));
}

std::string claim_line(const PausedWorkflow& cp) {
  return canonicalize(
      gax_json::Value(boost::json::array{gax_json::Value(cp.run_id), gax_json::Value(cp.paused_stage_id),
                                         gax_json::Value(gax_base::format_rfc3339(cp.created_at))}));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool is_single_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::expected<std::vector<CheckpointSummary>, std::string> CheckpointStore::list_summaries() const {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  if (ec) return std::unexpected(ec.message());
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.stem().string() < b.stem().string(); });
  std::vector<CheckpointSummary> out;
  for (const auto& f : files) {
    auto cp = load(f.stem().string());
    if (!cp) {
      checkpoint_log()->warn("skipping unreadable checkpoint file={} error={}", f.string(),
                             gax_base::excerpt(cp.error()));
      continue;
    }
    out.push_back(CheckpointSummary{cp->run_id, cp->paused_stage_id, cp->prompt, cp->created_at});
  }
  return out;
}

std::expected<PausedWorkflow, std::string> CheckpointStore::load(std::string_view run_id) const {
  if (!is_single_component(run_id)) return std::unexpected("invalid run id '" + std::string(run_id) + "'");
  auto text = gax_base::FileEnv::real()->read_private_file(dir_ / (std::string(run_id) + ".json"));
  if (!text) return std::unexpected(text.error().message());
  if (!*text) return std::unexpected("no checkpoint for run '" + std::string(run_id) + "'");
  auto cp = gax_json::from_str<PausedWorkflow>(**text);
  if (!cp) return std::unexpected(cp.error().message());
  return std::move(*cp);
}

std::expected<std::filesystem::path, std::string> CheckpointSeal::default_dir(const gax_home::Env& env) {
  auto home = gax_home::root(env);
  if (!home) return std::unexpected(std::string("no product home: set GAX_HOME or HOME to an absolute path"));
  return *home / "workflow";
}

std::string CheckpointSeal::key_id(std::string_view key) {
  return gax_base::sha256_hex("gax workflow checkpoint key id\n" + std::string(key)).substr(0, 16);
}

namespace {

constexpr const char* kKeyName = "checkpoint.key";

bool is_key_text(std::string_view k) {
  if (k.size() != 64) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string errno_text(int err) { return gax_base::OsError::from_errno(err).message(); }

// The key file under `dir_fd`: none when missing. Refuses anything but a
// regular file of this user, with one link, that no one else may read or write.
std::expected<std::optional<std::string>, std::string> read_key_at(int dir_fd, const std::filesystem::path& shown) {
  const int fd = ::openat(dir_fd, kKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return std::unexpected("cannot open checkpoint key " + shown.string() + ": " + errno_text(err));
  }
  gax_base::File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected("cannot stat checkpoint key " + shown.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("checkpoint key " + shown.string() + " is not a regular file");
  if (st.st_uid != ::geteuid() || st.st_nlink != 1)
    return std::unexpected("checkpoint key " + shown.string() + " is not owned by this user alone; refusing to use it");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::unexpected("checkpoint key " + shown.string() + " may be read by other users (mode " + mode +
                           "); anyone who read it could seal a forged checkpoint: make a new product home key "
                           "(outstanding checkpoints cannot then be resumed) or restore mode 0600 if no one else "
                           "could have read it");
  }
  auto text = file.read_all();
  if (!text) return std::unexpected("cannot read checkpoint key " + shown.string() + ": " + text.error().message());
  if (!is_key_text(*text))
    return std::unexpected("checkpoint key " + shown.string() +
                           " is corrupt (not 64 lowercase hex digits); checkpoints sealed with it cannot be "
                           "checked until it is restored");
  return std::optional<std::string>(std::move(*text));
}

std::expected<gax_base::File, std::string> open_lock_at(int dir_fd, const char* name,
                                                        const std::filesystem::path& dir) {
  const int fd = ::openat(dir_fd, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot open lock " + (dir / name).string() + ": " + errno_text(errno));
  return gax_base::File(fd);
}

// The key's lock file when one exists; an error when there is none.
std::expected<gax_base::File, std::string> open_existing_lock_at(int dir_fd) {
  const int fd = ::openat(dir_fd, "checkpoint.key.lock", O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return gax_base::File(fd);
}

std::string claim_record(const PausedWorkflow& cp, std::string_view state) {
  boost::json::object o;
  o["gate"] = cp.paused_stage_id;
  o["owner"] = detail::current_owner().text();
  o["paused_at"] = gax_base::format_rfc3339(cp.created_at);
  o["run_id"] = cp.run_id;
  o["state"] = state;
  return canonicalize(gax_json::Value(std::move(o)));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> CheckpointSeal::key(bool create) const {
  const auto shown = dir_ / kKeyName;
  auto dir = gax_base::unix_walk_directory(dir_, create, true);
  if (!dir) {
    if (!create && dir.error().is_not_found()) return std::optional<std::string>{};
    return std::unexpected("checkpoint key directory " + dir_.string() + ": " + dir.error().message());
  }
  auto existing = read_key_at(dir->fd(), shown);
  if (existing && (*existing || !create)) return existing;
  // None yet, or refused: settle it under the lock. A key being published has two links for a
  // moment (its temporary name and its own) while its maker holds the lock, so a refusal seen
  // without the lock is read again under it. A check (no `create`) makes no lock file: with none
  // there, no key is being published.
  auto lock = create ? open_lock_at(dir->fd(), "checkpoint.key.lock", dir_) : open_existing_lock_at(dir->fd());
  if (!lock) return create ? std::unexpected(lock.error()) : existing;
  if (auto l = gax_base::lock_file(lock->fd(), LOCK_EX, wait_, "the checkpoint key"); !l)
    return std::unexpected(l.error().message());
  existing = read_key_at(dir->fd(), shown);
  if (!existing || *existing || !create) return existing;
  std::array<std::uint8_t, 32> bytes{};
  gax_base::fill_random(bytes);
  std::string k = gax_base::hex_lower(bytes);
  if (auto published = gax_base::publish_private_file_once(*dir, kKeyName, k); !published)
    return std::unexpected("cannot publish checkpoint key " + shown.string() + ": " + published.error().message());
  return read_key_at(dir->fd(), shown);
}

std::expected<void, std::string> CheckpointSeal::seal(PausedWorkflow& cp) const {
  auto k = key(true);
  if (!k) return std::unexpected(k.error());
  if (!*k) return std::unexpected("checkpoint key " + (dir_ / kKeyName).string() + " could not be made");
  cp.mac.reset();
  cp.mac = key_id(**k) + ":" + gax_base::hmac_sha256_hex(**k, sealed_text(cp));
  return {};
}

std::expected<void, std::string> CheckpointSeal::check(const PausedWorkflow& cp) const {
  if (!cp.mac) return std::unexpected("checkpoint is not sealed");
  auto k = key(false);
  if (!k) return std::unexpected(k.error());
  std::string_view mac = *cp.mac;
  std::optional<std::string_view> sealed_by;
  if (auto colon = mac.find(':'); colon != std::string_view::npos) {
    sealed_by = mac.substr(0, colon);
    mac.remove_prefix(colon + 1);
  }
  if (!*k)
    return std::unexpected("checkpoint was sealed under another checkpoint key: this product home (" + dir_.string() +
                           ") has no checkpoint key; a checkpoint resumes only under the product home that paused it");
  const std::string mine = key_id(**k);
  if (sealed_by && *sealed_by != mine)
    return std::unexpected("checkpoint was sealed under another checkpoint key (" + std::string(*sealed_by) +
                           ", this product home's is " + mine +
                           "); a checkpoint resumes only under the product home that paused it");
  const std::string want = gax_base::hmac_sha256_hex(**k, sealed_text(cp));
  if (want.size() != mac.size() || !constant_time_equal(want, mac))
    return std::unexpected("checkpoint seal does not match its contents");
  return {};
}

namespace {

std::filesystem::path claim_dir(const std::filesystem::path& dir, const std::string& digest) {
  return dir / "resumed" / digest.substr(0, 2);
}

// Whether the old journal's text holds `line` as one of its lines.
bool journal_holds(std::string_view text, std::string_view line) {
  for (std::size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == '\n';
    const std::size_t end = at + line.size();
    const bool ends = end == text.size() || text[end] == '\n';
    if (starts && ends) return true;
  }
  return false;
}

// The old journal's lines, folded in: per digest prefix, the sorted digests of the lines.
constexpr const char* kFoldedName = "old-journal.sha256";
constexpr std::size_t kDigestLine = 65;  // 64 hex digits and a line feed

bool is_digest(std::string_view d) {
  return d.size() == 64 &&
         std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The digests of a folded file, in its order; nothing when it is not one (then it is corrupt).
std::optional<std::vector<std::string_view>> folded_digests(std::string_view text) {
  if (text.size() % kDigestLine != 0) return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(text.size() / kDigestLine);
  for (std::size_t at = 0; at < text.size(); at += kDigestLine) {
    const std::string_view d = text.substr(at, 64);
    if (!is_digest(d) || text[at + 64] != '\n' || (!out.empty() && !(out.back() < d))) return std::nullopt;
    out.push_back(d);
  }
  return out;
}

}  // namespace

std::expected<void, std::string> CheckpointSeal::fold_old_journal() const {
  const auto old = dir_ / "resumed.jsonl";
  auto there = env_->mode_of(old);
  if (!there) return std::unexpected("cannot look at " + old.string() + ": " + there.error().message());
  if (!*there) return {};
  auto journal = env_->open_journal(old);
  if (!journal) return std::unexpected("cannot open " + old.string() + ": " + journal.error().message());
  // The journal's own lock, which its earlier writers took too: one fold at a time, and no
  // earlier version appends while it runs. Whoever waited finds the journal gone once it is in.
  if (auto l = gax_base::lock_file(journal->fd(), LOCK_EX, wait_, "the old resume journal"); !l)
    return std::unexpected(l.error().message());
  if (!journal->is_named_by(old)) return {};
  auto text = journal->read_all();
  if (!text) return std::unexpected("cannot read " + old.string() + ": " + text.error().message());
  // Every line is a resume that happened, the last one too when a crash cut it short.
  std::array<std::vector<std::string>, 256> shards;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!line.empty()) {
      std::string digest = gax_base::sha256_hex(line);
      shards[std::stoul(digest.substr(0, 2), nullptr, 16)].push_back(std::move(digest));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Each file of digests replaced whole by its union with the lines: a fold cut short and done
  // again, or a journal met a second time, adds only what is new.
  for (auto& digests : shards) {
    if (digests.empty()) continue;
    const auto file = claim_dir(dir_, digests.front()) / kFoldedName;
    auto had = env_->read_private_file(file);
    if (!had) return std::unexpected("cannot read claim " + file.string() + ": " + had.error().message());
    if (*had) {
      auto known = folded_digests(**had);
      if (!known) return std::unexpected("claim " + file.string() + " is corrupt: not a sorted list of digests");
      digests.insert(digests.end(), known->begin(), known->end());
    }
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    std::string out;
    out.reserve(digests.size() * kDigestLine);
    for (const auto& d : digests) out.append(d).push_back('\n');
    if (*had && **had == out) continue;
    if (auto d = gax_base::unix_walk_directory(file.parent_path(), true, true); !d)
      return std::unexpected("resume claims directory " + file.parent_path().string() + ": " + d.error().message());
    if (auto w = env_->write_atomically(file, out); !w)
      return std::unexpected("cannot record claim " + file.string() + ": " + w.error().message());
  }
  // Every line is durably elsewhere now: the journal goes. Should it stay (it could not be
  // removed), claims still look their lines up in it, and the next one folds it again.
  env_->remove(old);
  if (journal->is_named_by(old)) {
    checkpoint_log()->warn("could not remove the folded resume journal file={}", old.string());
    return {};
  }
  if (auto s = env_->sync_directory_of(old); !s)
    return std::unexpected("cannot sync " + dir_.string() + ": " + s.error().message());
  return {};
}

std::expected<ResumeClaim, std::string> CheckpointSeal::claim(const PausedWorkflow& cp) const {
  auto dir = gax_base::unix_walk_directory(dir_, true, true);
  if (!dir) return std::unexpected("resume claims directory " + dir_.string() + ": " + dir.error().message());
  auto lock = open_lock_at(dir->fd(), "resumed.lock", dir_);
  if (!lock) return std::unexpected(lock.error());
  // A journal of earlier versions is folded in whole the first time it is met, under its own
  // lock: claims that find no journal never wait for it.
  if (auto folded = fold_old_journal(); !folded) return std::unexpected(folded.error());
  // One decision at a time across processes: the look and the record happen
  // under the lock.
  if (auto l = gax_base::lock_file(lock->fd(), LOCK_EX, wait_, "the resume claims"); !l)
    return std::unexpected(l.error().message());
  const std::string line = claim_line(cp);
  const std::string digest = gax_base::sha256_hex(line);
  const auto record_file = claim_dir(dir_, digest) / (digest + ".json");
  const auto lease_file = claim_dir(dir_, digest) / (digest + ".lease");
  const std::string what = "checkpoint of run '" + cp.run_id + "' at gate '" + cp.paused_stage_id + "'";
  // A resume of the old journal: folded in, or in a journal that appeared since the fold (an
  // earlier version still running beside this one).
  {
    const auto folded = claim_dir(dir_, digest) / kFoldedName;
    auto text = env_->read_private_file(folded);
    if (!text) return std::unexpected("cannot read claim " + folded.string() + ": " + text.error().message());
    if (*text) {
      auto digests = folded_digests(**text);
      if (!digests) return std::unexpected("claim " + folded.string() + " is corrupt: not a sorted list of digests");
      if (std::binary_search(digests->begin(), digests->end(), std::string_view(digest)))
        return std::unexpected(what + " was already resumed");
    }
    const auto old = dir_ / "resumed.jsonl";
    auto journal = env_->read_private_file(old);
    if (!journal) return std::unexpected("cannot read " + old.string() + ": " + journal.error().message());
    if (*journal && journal_holds(**journal, line)) return std::unexpected(what + " was already resumed");
  }
  auto read_json =
      [&](const std::filesystem::path& file) -> std::expected<std::optional<gax_json::Value>, std::string> {
    auto text = env_->read_private_file(file);
    if (!text) return std::unexpected("cannot read claim " + file.string() + ": " + text.error().message());
    if (!*text) return std::optional<gax_json::Value>{};
    auto v = gax_json::from_str<gax_json::Value>(**text);
    if (!v) return std::unexpected("claim " + file.string() + " is corrupt: " + v.error().message());
    return std::optional<gax_json::Value>(std::move(*v));
  };
  auto lease = read_json(lease_file);
  if (!lease) return std::unexpected(lease.error());
  auto record = read_json(record_file);
  if (!record) return std::unexpected(record.error());
  // The lease names the process running the resume; the record says the checkpoint is used up.
  // A lease of a process that is gone is taken over (it was killed during its run); a record
  // without a lease is a finished resume.
  std::optional<std::string> dead_owner;
  for (const auto* held : {&*lease, &*record}) {
    if (!*held) continue;
    if (held == &*record && gax_json::string_at(**held, {"state"}).value_or("") != "running") continue;
    const std::string owner = gax_json::string_at(**held, {"owner"}).value_or("");
    if (detail::owner_text_alive(owner))
      return std::unexpected(what + " is being resumed by a process that still runs (" + owner + ")");
    dead_owner = owner;
  }
  const bool record_done = *record && gax_json::string_at(**record, {"state"}).value_or("") != "running";
  if (record_done && !*lease) return std::unexpected(what + " was already resumed");
  if (dead_owner && *record)
    // The ids come from the checkpoint and the claim file: quoted short, as errors quote them.
    checkpoint_log()->warn("taking over the resume of a process that is gone run_id={} gate={} owner={}",
                           gax_base::excerpt(cp.run_id), gax_base::excerpt(cp.paused_stage_id),
                           gax_base::excerpt(*dead_owner));
  if (auto d = gax_base::unix_walk_directory(record_file.parent_path(), true, true); !d)
    return std::unexpected("resume claims directory " + record_file.parent_path().string() + ": " +
                           d.error().message());
  // First the lease, then the record of the used-up checkpoint: finishing then only removes the
  // lease, which a full disk cannot refuse, and a resume that ended is never run again.
  if (auto w = env_->write_atomically(lease_file, claim_record(cp, "running")); !w) {
    // A claim that may not be on disk is no claim: the checkpoint stays resumable.
    if (!*lease) env_->remove(lease_file);
    return std::unexpected("cannot record claim " + lease_file.string() + ": " + w.error().message());
  }
  if (!record_done) {
    if (auto w = env_->write_atomically(record_file, claim_record(cp, "done")); !w) {
      if (!*record) env_->remove(record_file);
      env_->remove(lease_file);
      return std::unexpected("cannot record claim " + record_file.string() + ": " + w.error().message());
    }
  }
  return ResumeClaim(record_file, lease_file, env_);
}

std::expected<void, std::string> ResumeClaim::finish() {
  if (file_.empty()) return std::unexpected(std::string("no resume claim is held"));
  const auto file = std::exchange(file_, {});
  const auto lease = std::exchange(lease_, {});
  env_->remove(lease);
  auto still = env_->read_private_file(lease);
  if (!still || *still)
    return std::unexpected("cannot record resume " + file.string() + " as done: the lease " + lease.string() +
                           " could not be removed");
  if (auto s = env_->sync_directory_of(lease); !s)
    return std::unexpected("cannot record resume " + file.string() + " as done: " + s.error().message());
  return {};
}

void ResumeClaim::release() noexcept {
  if (file_.empty()) return;
  const auto file = std::exchange(file_, {});
  const auto lease = std::exchange(lease_, {});
  try {
    // The record first: a release cut short leaves a lease without a record, which is no claim.
    env_->remove(file);
    env_->remove(lease);
    if (auto s = env_->sync_directory_of(file); !s)
      checkpoint_log()->warn("could not sync the release of a resume claim file={} error={}", file.string(),
                             s.error().message());
  } catch (const std::exception& e) {
    checkpoint_log()->warn("could not release a resume claim file={} error={}", file.string(), e.what());
  }
}

}  // namespace gax_workflow

namespace {
using gax_json::field;
using gax_workflow::CheckpointSummary;
}  // namespace
GAX_JSON_RECORD(gax_workflow::CheckpointSummary, "CheckpointSummary", field("run_id", &CheckpointSummary::run_id),
                field("paused_stage_id", &CheckpointSummary::paused_stage_id),
                field("prompt", &CheckpointSummary::prompt), field("created_at", &CheckpointSummary::created_at))
