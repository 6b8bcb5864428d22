// The shared key/value state of a run: JSON values under text keys, a version per key, every
// change recorded as a transition, tenant scopes, snapshots, restore, an optional journal, and the
// lock under which proposals over one store run one at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gax_async/sync.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/os_error.hpp"
#include "gax_base/time.hpp"
#include "gax_ir/precondition.hpp"
#include "gax_json/value.hpp"

namespace gax_state {

// Hashes and compares keys as views, so a lookup by std::string_view or a literal builds no string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

using StateMap = std::unordered_map<std::string, gax_json::Value, KeyHash, std::equal_to<>>;
using VersionMap = std::unordered_map<std::string, std::uint64_t, KeyHash, std::equal_to<>>;

struct StateTransition {
  std::string key;
  std::optional<gax_json::Value> old_value;  // absent when the key had no value
  std::optional<gax_json::Value> new_value;
  std::string action_id;
  gax_base::Timestamp timestamp{};
  std::optional<std::uint64_t> ttl_secs;
  std::optional<std::uint64_t> version;
};

enum class StateErrorKind : std::uint8_t {
  durability_unknown,  // the journal's directory entry is not known to be durable and cannot be made so
  invalid_tenant,      // a tenant id that would make scopes overlap
  io,                  // a journal file operation failed
  // In a forked child: a thread of the parent process held one of the store's locks at the fork,
  // so what it guards may be half changed; the store is left as it is.
  held_across_fork,
};

struct StateError {
  StateErrorKind kind = StateErrorKind::io;
  std::string message;                  // the display text
  std::optional<gax_base::OsError> os;  // the operating-system failure behind it, when there is one

  // An io error whose display text is the OS error's.
  static StateError from_os(gax_base::OsError e);
};

// A successful restore; a warning means the rollback holds in memory and in the new journal
// file, but the journal's directory entry may not survive a crash.
struct RestoreOutcome {
  std::optional<std::string> durability_warning;
};
using RestoreResult = std::expected<RestoreOutcome, StateError>;

// "tenant:{tenant}:" for a present, non-empty tenant; empty otherwise.
std::string tenant_prefix(const std::optional<std::string>& tenant);
// Whether a store key lies in the tenant's scope (absent or empty tenant: the unscoped scope).
bool in_scope(std::string_view key, const std::optional<std::string>& tenant);
// Tenant ids must not contain ':' (it would let one tenant's scope overlap another's).
std::expected<void, StateError> validate_tenant(const std::optional<std::string>& tenant);

class StateStore : public gax_ir::StateView, public std::enable_shared_from_this<StateStore> {
  struct Private {};

 public:
  StateStore(Private, std::shared_ptr<gax_base::Clock> clock);
  ~StateStore() override;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // An empty store without a journal, stamping its transitions with `clock`'s UTC time.
  static std::shared_ptr<StateStore> create(std::shared_ptr<gax_base::Clock> clock);

  // A store journaled to path through `files`, stamping its transitions with `clock` (both
  // required: the store never falls back to the real file system or clock on its own). The file is
  // created owner-private when missing; with `replay`, existing lines are replayed (values and
  // versions; the transition list starts empty). A torn last line is cut off with a warning; any
  // other line that does not read fails the open.
  static std::expected<std::shared_ptr<StateStore>, StateError> open_with_journal(
      const std::filesystem::path& path, std::shared_ptr<gax_base::FileEnv> files,
      std::shared_ptr<gax_base::Clock> clock, bool replay = true);

  std::optional<gax_json::Value> get(std::string_view key) const;
  bool exists(std::string_view key) const;
  std::vector<std::string> keys() const;

  std::expected<StateTransition, StateError> set(std::string key, gax_json::Value value, std::string action_id);
  std::expected<std::vector<StateTransition>, StateError> set_batch(
      std::vector<std::pair<std::string, gax_json::Value>> entries, std::string action_id);

  StateMap snapshot() const;
  std::pair<StateMap, VersionMap> versioned_snapshot() const;
  std::expected<StateMap, StateError> snapshot_scoped(const std::optional<std::string>& tenant) const;
  std::uint64_t version(std::string_view key) const;

  std::size_t transition_count() const;
  std::vector<StateTransition> transitions_since(std::size_t n) const;

  RestoreResult restore(StateMap snapshot, std::size_t count);
  RestoreResult restore_scoped(const std::optional<std::string>& tenant, StateMap snapshot, std::size_t count);

  // Completes once the proposal lock is free (waiters in arrival order); dropping the guard frees it.
  gax_async::Task<gax_async::Mutex::Guard> lock_proposal_execution();
  // Tasks and threads queued for the proposal lock (observable, so arrival can be waited for).
  std::size_t proposal_lock_waiters() const;

  bool has_journal() const;
  // The durability marker of the journal (absent when clear or without a journal).
  std::optional<std::string> journal_durability_marker() const;

  // StateView
  std::optional<gax_json::Value> get_value(std::string_view key) const override;
  bool key_exists(std::string_view key) const override;
  bool is_unknown(std::string_view key) const override;

  struct Journal;

 private:
  friend class ScopedStateView;
  const std::shared_ptr<gax_base::Clock> clock_;
  std::expected<StateTransition, StateError> set_inner(std::string key, gax_json::Value value, std::string action_id,
                                                       std::optional<std::uint64_t> ttl_secs);
  // The locks a change holds, all taken before anything changes: in a forked child, one that a
  // thread of the parent held at the fork refuses the change while the store is still whole.
  struct MutationLocks {
    std::unique_lock<gax_base::ForkAwareMutex> values;
    std::unique_lock<gax_base::ForkAwareMutex> transitions;
    std::unique_lock<gax_base::ForkAwareMutex> versions;
  };
  std::expected<MutationLocks, StateError> lock_for_mutation();
  // Stores one value and bumps its version; the caller holds the values and versions locks.
  // Fills key, old_value, new_value and version of the transition it returns.
  StateTransition store_value_locked(std::string key, gax_json::Value value);
  void append_journal_line(const std::string& line);
  RestoreResult replace_journal_with_snapshot(const StateMap& state, const std::vector<StateTransition>& retained,
                                              const VersionMap& versions);

  // A store a forked child inherits may be used there: each lock fails at once where a thread of
  // the parent held it at the fork (gax_base::HeldAcrossFork; a StateError where the call has
  // one). Taken in the order values, transitions, versions, journal.
  mutable gax_base::ForkAwareMutex transitions_mutex_;
  std::vector<StateTransition> transitions_;
  gax_async::Mutex proposal_lock_;
  mutable gax_base::ForkAwareMutex values_mutex_;
  StateMap values_;
  mutable gax_base::ForkAwareMutex versions_mutex_;
  VersionMap versions_;
  mutable gax_base::ForkAwareMutex journal_mutex_;
  std::unique_ptr<Journal> journal_;
};

// A store seen through a tenant: keys map to "tenant:{tenant}:{key}" (unchanged without a tenant).
class ScopedStateView {
 public:
  // Fails for a tenant id containing ':'.
  static std::expected<ScopedStateView, StateError> create(std::shared_ptr<StateStore> store,
                                                           std::optional<std::string> tenant);

  std::string store_key(std::string_view key) const;
  std::optional<gax_json::Value> get(std::string_view key) const;
  std::expected<StateTransition, StateError> set(std::string_view key, gax_json::Value value, std::string action_id);
  std::expected<std::vector<StateTransition>, StateError> set_batch(
      std::vector<std::pair<std::string, gax_json::Value>> entries, std::string action_id);

 private:
  ScopedStateView(std::shared_ptr<StateStore> store, std::optional<std::string> tenant)
      : store_(std::move(store)), tenant_(std::move(tenant)) {}
  std::shared_ptr<StateStore> store_;
  std::optional<std::string> tenant_;
};

}  // namespace gax_state

GAX_JSON_DECLARE(gax_state::StateTransition)
