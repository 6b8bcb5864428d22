// Paused checkpoints: the listing of a runs directory that a caller keeps,
// and the seal that lets a checkpoint be resumed once and only as written.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gax_base/file_env.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_base/time.hpp"
#include "gax_workflow/result.hpp"

namespace gax_home {
class Env;
}  // namespace gax_home

namespace gax_workflow {

struct CheckpointSummary {
  std::string run_id;
  std::string paused_stage_id;
  std::string prompt;
  gax_base::Timestamp created_at{};
};

// A run id names a file of a runs directory: one non-empty file-name
// component ("." and ".." and anything holding a slash or a NUL are refused).
bool is_single_component(std::string_view run_id);

class CheckpointStore {
 public:
  explicit CheckpointStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Every readable "<run_id>.json" checkpoint, in ascending order of run id;
  // unreadable or corrupt files are skipped with a warning.
  std::expected<std::vector<CheckpointSummary>, std::string> list_summaries() const;
  std::expected<PausedWorkflow, std::string> load(std::string_view run_id) const;

 private:
  std::filesystem::path dir_;
};

// One resume of one checkpoint, held while the resumed run goes on. The claim
// names its owner (boot id, pid, start time): a claim whose owner has died
// (killed in the middle of the resumed run, or the machine rebooted) may be
// taken over by a later resume; one of a live owner may not. finish() makes
// the resume final (the checkpoint is used up); release() gives the
// checkpoint back (the resume was refused before anything ran). A claim
// dropped without either is released.
class ResumeClaim {
 public:
  ResumeClaim() = default;
  // `file`: the record of the used-up checkpoint; `lease`: the claim of the running resume.
  ResumeClaim(std::filesystem::path file, std::filesystem::path lease, std::shared_ptr<gax_base::FileEnv> env)
      : file_(std::move(file)), lease_(std::move(lease)), env_(std::move(env)) {}
  ResumeClaim(ResumeClaim&& o) noexcept
      : file_(std::exchange(o.file_, {})), lease_(std::exchange(o.lease_, {})), env_(std::move(o.env_)) {}
  ResumeClaim& operator=(ResumeClaim&& o) noexcept {
    if (this != &o) {
      release();
      file_ = std::exchange(o.file_, {});
      lease_ = std::exchange(o.lease_, {});
      env_ = std::move(o.env_);
    }
    return *this;
  }
  ResumeClaim(const ResumeClaim&) = delete;
  ResumeClaim& operator=(const ResumeClaim&) = delete;
  ~ResumeClaim() { release(); }

  bool held() const { return !file_.empty(); }
  // Records the resume as done, durably: the lease goes, the record of the used-up checkpoint
  // stays (nothing is written, so a full disk cannot leave the claim running). The claim is no
  // longer held.
  std::expected<void, std::string> finish();
  // Removes the claim, record and lease (failures are logged).
  void release() noexcept;

 private:
  std::filesystem::path file_;
  std::filesystem::path lease_;
  std::shared_ptr<gax_base::FileEnv> env_;
};

// Seals checkpoints with a keyed digest under an owner-private key kept in
// `dir`, and records which have been resumed.
//
// The key: "checkpoint.key", 64 lowercase hex digits, mode 0600. It is made
// once per directory, under the lock "checkpoint.key.lock", and published by
// a hard link that fails when a key is already there, so it is never
// overwritten; whoever loses the race reads the winner's. A key that others
// may read, or that is not 64 hex digits, is an error: a new key would make
// every outstanding checkpoint unresumable.
//
// The claims: under "resumed/", named by the digest of (run id, gate, pause
// time), a record "<digest>.json" that the checkpoint is used up and, while a
// resume runs, a lease "<digest>.lease" naming its process; a claim reads two
// small files whatever the number of resumes before it, and is decided under
// the lock "resumed.lock". A record of earlier versions in state "running" is
// a lease of its own.
//
// A journal "resumed.jsonl" left by earlier versions (one line per resume) is
// folded in whole by the first claim that meets it: the digests of its lines
// go, sorted, one per line, to "resumed/<first two hex digits>/old-journal.sha256"
// (merged with what is there, each file replaced durably), and only once every
// one of those files is in place is the journal removed. The fold holds the
// journal's own lock, as its earlier writers did, not the claims' lock: other
// claims wait for it only when they meet the journal too, and a fold cut short
// (a crash, a full disk) leaves the journal, which the next claim folds again.
// A claim looks its digest up in the one file of its prefix, and in the journal
// itself should one be there still.
class CheckpointSeal {
 public:
  explicit CheckpointSeal(std::filesystem::path dir, std::shared_ptr<gax_base::FileEnv> env = gax_base::FileEnv::real(),
                          gax_base::LockWait wait = {})
      : dir_(std::move(dir)), env_(std::move(env)), wait_(std::move(wait)) {}

  // Sets `mac` ("<key id>:<digest>"); fails only when the key cannot be made or read.
  std::expected<void, std::string> seal(PausedWorkflow& cp) const;
  // The checkpoint carries the digest of exactly its contents under this key.
  std::expected<void, std::string> check(const PausedWorkflow& cp) const;
  // Claims the resume of (run id, gate, pause time); refuses a checkpoint
  // already resumed, or being resumed by a process that still runs.
  std::expected<ResumeClaim, std::string> claim(const PausedWorkflow& cp) const;

  // "<product home>/workflow" of the home `env` locates, or "no product home: ..." when there
  // is none: the key and the claims never go to the working directory.
  static std::expected<std::filesystem::path, std::string> default_dir(const gax_home::Env& env);

  // The key's identity as written into a seal: the first 16 hex digits of a
  // digest of the key.
  static std::string key_id(std::string_view key);

 private:
  // The key; with `create`, made when missing.
  std::expected<std::optional<std::string>, std::string> key(bool create) const;
  // Folds the old journal in whole, when there is one.
  std::expected<void, std::string> fold_old_journal() const;
  std::filesystem::path dir_;
  std::shared_ptr<gax_base::FileEnv> env_;
  gax_base::LockWait wait_;
};

}  // namespace gax_workflow

GAX_JSON_DECLARE(gax_workflow::CheckpointSummary)
