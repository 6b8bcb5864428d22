// The dedup step's seen-sets: one owner-private JSON file per named store, a
// map from an item's content digest to the moment it was first seen,
// serialised between processes by an advisory lock.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gax_base/file_env.hpp"
#include "gax_base/file_lock.hpp"
#include "gax_base/time.hpp"
#include "gax_json/json.hpp"

namespace gax_workflow {

// An item a run has taken but not yet finished with: seen while its run
// (`owner`, the process, and `run`, the taking) may still use it, unseen once
// that process is gone.
struct PendingItem {
  std::string at;     // RFC 3339 time text of the taking
  std::string owner;  // the process: "<boot id>/<pid>/<start ticks>"
  std::string run;    // the taking's own token
  bool operator==(const PendingItem&) const = default;
};

struct SeenSet {
  std::map<std::string, std::string> hashes;   // digest -> RFC 3339 time text
  std::map<std::string, PendingItem> pending;  // written only when not empty
};

// The item's identity text: sorted object members, no whitespace.
std::string canonicalize(const gax_json::Value& v);
// SHA-256 of the canonical text of the item, or of its projection on `hash_fields`.
std::string content_hash(const gax_json::Value& item, const std::vector<std::string>& hash_fields);
// A file-name component for a store name. Distinct names never share a file:
// ASCII letters, digits and "-" stay, every other byte becomes "_" and two hex
// digits; the empty name becomes "_empty".
std::string sanitize(std::string_view name);
// Drops members whose time is strictly before `cutoff`; unreadable times stay.
bool prune_in_place(SeenSet& set, gax_base::Timestamp cutoff);
std::string render_seen_set(const SeenSet& set);

// Items a dedup step passed on, so a run that fails afterwards can offer them
// again.
struct SeenRecord {
  std::filesystem::path file;
  std::vector<std::string> digests;
  std::string time_text;
  std::string run;  // the token of the pending entries it made
};

// Items a run took but has not finished with. Whatever is still held when
// this is dropped (a step failed, a stage timed out or was interrupted, the
// run failed or was abandoned) is forgotten again, so the items are offered
// to the next run; release() hands them over to an enclosing run, and
// confirm() records them as seen for good once the run has succeeded. A
// process that dies holding them drops nothing: its pending items count as
// unseen once it is gone.
class PendingSeen {
 public:
  PendingSeen() = default;
  explicit PendingSeen(std::vector<SeenRecord> records) : records_(std::move(records)) {}
  PendingSeen(PendingSeen&& o) noexcept : records_(std::exchange(o.records_, {})) {}
  PendingSeen& operator=(PendingSeen&& o) noexcept {
    if (this != &o) {
      forget();
      records_ = std::exchange(o.records_, {});
    }
    return *this;
  }
  PendingSeen(const PendingSeen&) = delete;
  PendingSeen& operator=(const PendingSeen&) = delete;
  ~PendingSeen() { forget(); }

  void add(SeenRecord r) { records_.push_back(std::move(r)); }
  void absorb(PendingSeen&& other) {
    for (auto& r : other.records_) records_.push_back(std::move(r));
    other.records_.clear();
  }
  bool empty() const { return records_.empty(); }
  // Hands the records over: nothing is forgotten.
  std::vector<SeenRecord> release() { return std::exchange(records_, {}); }
  // Un-records every held item now (failures are logged, never thrown).
  void forget() noexcept;
  // Records every held item as seen for good (failures are logged: the items
  // then stay pending and are offered again once this process is gone).
  void confirm() noexcept;

 private:
  std::vector<SeenRecord> records_;
};

class DedupStore {
 public:
  static std::expected<DedupStore, std::string> open(
      const std::filesystem::path& directory, std::string_view name,
      std::shared_ptr<gax_base::FileEnv> env = gax_base::FileEnv::real());

  // The store of an existing seen-set file.
  static DedupStore at(std::filesystem::path file, std::shared_ptr<gax_base::FileEnv> env = gax_base::FileEnv::real()) {
    return DedupStore(std::move(file), std::move(env));
  }
  const std::filesystem::path& path() const { return path_; }

  // The items not seen before (within `ttl`) and not pending with a live
  // run, in input order, the first of duplicates winning; records them as
  // pending with this process at `now` (see confirm and unrecord).
  std::expected<std::vector<gax_json::Value>, std::string> filter_unseen(const std::vector<gax_json::Value>& items,
                                                                         const std::vector<std::string>& hash_fields,
                                                                         std::optional<std::chrono::milliseconds> ttl,
                                                                         gax_base::Timestamp now,
                                                                         SeenRecord* recorded = nullptr);

  // Forgets the pending items `record` added.
  std::expected<void, std::string> unrecord(const SeenRecord& record);
  // Turns the pending items `record` added into seen ones.
  std::expected<void, std::string> confirm(const SeenRecord& record);

  // How long a wait for the store's lock may last and what ends it early.
  void set_lock_wait(gax_base::LockWait wait) { wait_ = std::move(wait); }

  std::expected<SeenSet, std::string> read() const;
  std::expected<void, std::string> write(const SeenSet& set) const;

 private:
  DedupStore(std::filesystem::path path, std::shared_ptr<gax_base::FileEnv> env)
      : path_(std::move(path)), env_(std::move(env)) {}
  // Under the lock: takes out each pending item `record` added (still held by its run) and hands
  // it to `settle`; writes the set when anything changed.
  std::expected<void, std::string> settle_own_pending(
      const SeenRecord& record, const std::function<void(SeenSet&, const std::string&, const PendingItem&)>& settle);
  std::filesystem::path path_;
  std::shared_ptr<gax_base::FileEnv> env_;
  gax_base::LockWait wait_;
};

}  // namespace gax_workflow

GAX_JSON_DECLARE(gax_workflow::PendingItem)
GAX_JSON_DECLARE(gax_workflow::SeenSet)
