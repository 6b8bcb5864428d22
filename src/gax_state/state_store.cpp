#include "gax_state/state_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "gax_async/coro.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_json/record.hpp"

namespace gax_state {

namespace {

constexpr std::string_view kTenantPrefix = "tenant:";
constexpr std::size_t kWriteBuffer = 8192;

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger>& log = gax_base::logger(gax_base::log_target::state);
  return *log;
}

void warn(std::string_view message, const std::filesystem::path& journal, std::string_view error) {
  logger().warn("{} journal=\"{}\" error=\"{}\"", message, journal.string(), error);
}

// A lock a thread of the parent process held when this one was forked, as the call's error.
StateError held_across_fork(const gax_base::HeldAcrossFork& e) {
  return StateError{StateErrorKind::held_across_fork, e.what(), std::nullopt};
}

}  // namespace

namespace detail {
// The journal line of a batch of two or more changes: {"batch": [transitions]}.
struct BatchLine {
  std::vector<StateTransition> batch;
};
}  // namespace detail
using detail::BatchLine;

}  // namespace gax_state

GAX_JSON_DECLARE(gax_state::detail::BatchLine)

namespace gax_state {

StateError StateError::from_os(gax_base::OsError e) {
  std::string text = e.message();
  return StateError{StateErrorKind::io, std::move(text), std::move(e)};
}

// ---------------------------------------------------------------------------------------------
// Tenant scopes

std::string tenant_prefix(const std::optional<std::string>& tenant) {
  if (!tenant || tenant->empty()) return {};
  return std::string(kTenantPrefix) + *tenant + ":";
}

bool in_scope(std::string_view key, const std::optional<std::string>& tenant) {
  if (!tenant || tenant->empty()) return !key.starts_with(kTenantPrefix);
  std::string prefix = tenant_prefix(tenant);
  return key.starts_with(prefix);
}

std::expected<void, StateError> validate_tenant(const std::optional<std::string>& tenant) {
  if (tenant && tenant->find(':') != std::string::npos) {
    return std::unexpected(
        StateError{StateErrorKind::invalid_tenant, "tenant id must not contain ':': " + *tenant, std::nullopt});
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The journal

struct StateStore::Journal {
  std::filesystem::path path;
  std::shared_ptr<gax_base::FileEnv> env;
  std::optional<gax_base::JournalFile> writer;  // open for appending; lines are handed to the OS as written
  std::optional<std::string> parent_sync_error;
  // A failed line could not be cut back out of the file: what follows it would make the next open
  // refuse the journal, so every later change is refused until the journal is opened again.
  std::optional<std::string> stuck_fragment;

  std::expected<gax_base::JournalFile*, StateError> writer_mut() {
    if (writer) return &*writer;
    auto f = env->open_journal(path);
    if (!f) return std::unexpected(StateError::from_os(std::move(f.error())));
    writer = std::move(*f);
    return &*writer;
  }

  // Syncs the file and its directory; clears the marker on success.
  std::expected<void, StateError> reconcile() {
    auto w = writer_mut();
    if (!w) return std::unexpected(w.error());
    if (auto s = (*w)->sync(); !s) return std::unexpected(StateError::from_os(std::move(s.error())));
    if (auto s = env->sync_directory_of(path); !s) return std::unexpected(StateError::from_os(std::move(s.error())));
    parent_sync_error.reset();
    return {};
  }
};

namespace {

std::expected<gax_base::JournalFile, StateError> create_replacement_temp(gax_base::FileEnv& env,
                                                                         const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty()) {
    return std::unexpected(StateError{StateErrorKind::io, "state journal path has no file name",
                                      gax_base::OsError::invalid_input("state journal path has no file name")});
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // Replacements a restore killed mid-way left beside the journal.
  env.sweep_stale_temporaries(path);
  constexpr int kAttempts = 32;
  for (int i = 0; i < kAttempts; ++i) {
    const std::filesystem::path temp = dir / gax_base::atomic_temp_name(name);
    auto f = env.create_new(temp);
    if (f) {
      // Held (locked) while it is filled, so another restore does not take it for abandoned.
      if (auto h = gax_base::hold_atomic_temp(f->fd()); !h) {
        *f = gax_base::JournalFile{};
        env.remove(temp);
        return std::unexpected(StateError::from_os(std::move(h.error())));
      }
      return std::move(*f);
    }
    if (f.error().is_already_exists()) continue;
    return std::unexpected(StateError::from_os(std::move(f.error())));
  }
  std::string text =
      "could not allocate a unique state journal replacement after " + std::to_string(kAttempts) + " attempts";
  return std::unexpected(
      StateError{StateErrorKind::io, text, gax_base::OsError{gax_base::OsErrorKind::os, EEXIST, text}});
}

// Rewrites the journal from a snapshot; the caller holds values, transitions and versions, and
// the journal mutex.
RestoreResult rewrite_journal(StateStore::Journal* journal, const StateMap& state,
                              const std::vector<StateTransition>& retained, const VersionMap& versions,
                              gax_base::Timestamp now) {
  if (!journal) return RestoreOutcome{};
  gax_base::FileEnv& env = *journal->env;
  if (auto w = journal->writer_mut(); !w) return std::unexpected(w.error());
  auto temp = create_replacement_temp(env, journal->path);
  if (!temp) return std::unexpected(temp.error());
  auto abandon = [&](gax_base::OsError e) -> RestoreResult {
    const std::filesystem::path temp_path = temp->path();
    *temp = gax_base::JournalFile{};  // closed before it is removed
    env.remove(temp_path);
    return std::unexpected(StateError::from_os(std::move(e)));
  };

  std::unordered_map<std::string_view, const StateTransition*> latest;
  for (const StateTransition& t : retained) latest[t.key] = &t;
  std::vector<const std::string*> keys;
  keys.reserve(state.size());
  for (const auto& [k, v] : state) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

  std::string buf;
  buf.reserve(kWriteBuffer * 2);
  for (const std::string* key : keys) {
    StateTransition line;
    line.key = *key;
    line.new_value = state.at(*key);
    if (auto it = latest.find(*key); it != latest.end()) {
      line.action_id = it->second->action_id;
      line.timestamp = it->second->timestamp;
      line.ttl_secs = it->second->ttl_secs;
    } else {
      line.action_id = "restore";
      line.timestamp = now;
    }
    if (auto v = versions.find(*key); v != versions.end()) line.version = v->second;
    gax_json::write_to(buf, line);
    buf.push_back('\n');
    if (buf.size() >= kWriteBuffer) {
      if (auto w = temp->append(buf); !w) return abandon(std::move(w.error()));
      buf.clear();
    }
  }
  if (auto w = temp->append(buf); !w) return abandon(std::move(w.error()));
  if (auto s = temp->sync(); !s) return abandon(std::move(s.error()));

  std::optional<std::string> parent_error;
  if (auto r = env.replace(*temp, journal->path); !r) {
    // The replacement also syncs the directory after its rename; when only that late step
    // failed, the new file is in place and the rollback stands, durability unknown.
    if (!temp->is_named_by(journal->path)) return abandon(std::move(r.error()));
    parent_error = r.error().message();
  }
  journal->writer = std::move(*temp);  // the old writer is closed
  journal->stuck_fragment.reset();     // the fragment went with the old file
  if (!parent_error) {
    if (auto s = env.sync_directory_of(journal->path); !s) parent_error = s.error().message();
  }
  if (parent_error) {
    journal->parent_sync_error = parent_error;
    return RestoreOutcome{parent_error};
  }
  journal->parent_sync_error.reset();
  return RestoreOutcome{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The store

StateStore::StateStore(Private, std::shared_ptr<gax_base::Clock> clock) : clock_(std::move(clock)) {}
StateStore::~StateStore() = default;

std::shared_ptr<StateStore> StateStore::create(std::shared_ptr<gax_base::Clock> clock) {
  return std::make_shared<StateStore>(Private{}, std::move(clock));
}

std::expected<std::shared_ptr<StateStore>, StateError> StateStore::open_with_journal(
    const std::filesystem::path& path, std::shared_ptr<gax_base::FileEnv> files, std::shared_ptr<gax_base::Clock> clock,
    bool replay) {
  if (!files || !clock)
    return std::unexpected(StateError{.kind = StateErrorKind::io,
                                      .message = "a journaled state store needs a file environment and a clock"});
  auto env = std::move(files);
  auto store = create(std::move(clock));
  auto journal = std::make_unique<Journal>();
  journal->path = path;
  journal->env = env;
  auto file = env->open_journal(path);
  if (!file) return std::unexpected(StateError::from_os(std::move(file.error())));
  journal->writer = std::move(*file);
  if (replay) {
    auto text = journal->writer->read_all();
    if (!text) return std::unexpected(StateError::from_os(std::move(text.error())));
    std::size_t start = 0;
    std::size_t line_no = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) {
        // A line cut short by a crash or a full disk was never acknowledged: cut it off (every
        // earlier line stands) so the next append starts on a line of its own.
        warn("StateStore journal ends in a torn line; it was cut off", path,
             std::to_string(text->size() - start) + " byte(s)");
        if (auto t = journal->writer->truncate(start); !t)
          return std::unexpected(StateError::from_os(std::move(t.error())));
        break;
      }
      ++line_no;
      std::string_view line(text->data() + start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      std::vector<StateTransition> ts;
      if (line.starts_with("{\"batch\"")) {
        auto b = gax_json::from_str<BatchLine>(line);
        if (!b) {
          return std::unexpected(
              StateError{StateErrorKind::io,
                         "state journal line " + std::to_string(line_no) + " does not read: " + b.error().message(),
                         std::nullopt});
        }
        ts = std::move(b->batch);
      } else {
        auto t = gax_json::from_str<StateTransition>(line);
        if (!t) {
          return std::unexpected(
              StateError{StateErrorKind::io,
                         "state journal line " + std::to_string(line_no) + " does not read: " + t.error().message(),
                         std::nullopt});
        }
        ts.push_back(std::move(*t));
      }
      for (StateTransition& t : ts) {
        std::uint64_t& v = store->versions_[t.key];
        v = t.version ? std::max(v, *t.version) : v + 1;
        store->values_[t.key] = t.new_value ? std::move(*t.new_value) : gax_json::Value(nullptr);
      }
    }
  }
  store->journal_ = std::move(journal);
  return store;
}

std::optional<gax_json::Value> StateStore::get(std::string_view key) const {
  std::lock_guard lk(values_mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool StateStore::exists(std::string_view key) const {
  std::lock_guard lk(values_mutex_);
  return values_.contains(key);
}

std::vector<std::string> StateStore::keys() const {
  std::lock_guard lk(values_mutex_);
  std::vector<std::string> out;
  out.reserve(values_.size());
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

std::expected<StateStore::MutationLocks, StateError> StateStore::lock_for_mutation() try {
  MutationLocks locks;
  locks.values = std::unique_lock(values_mutex_);
  std::lock_guard jl(journal_mutex_);
  if (journal_ && journal_->stuck_fragment) {
    return std::unexpected(StateError{StateErrorKind::io,
                                      "StateStore journal holds a failed line that could not be cut back; refusing "
                                      "mutation until the journal is reopened: " +
                                          *journal_->stuck_fragment,
                                      std::nullopt});
  }
  if (journal_ && journal_->parent_sync_error) {
    if (auto r = journal_->reconcile(); !r) {
      return std::unexpected(
          StateError{StateErrorKind::durability_unknown,
                     "StateStore journal is durability-unknown; refusing mutation until parent sync succeeds: " +
                         r.error().message,
                     r.error().os});
    }
  }
  locks.transitions = std::unique_lock(transitions_mutex_);
  locks.versions = std::unique_lock(versions_mutex_);
  return locks;
} catch (const gax_base::HeldAcrossFork& e) {
  return std::unexpected(held_across_fork(e));
}

void StateStore::append_journal_line(const std::string& line) {
  std::lock_guard jl(journal_mutex_);
  if (!journal_) return;
  auto w = journal_->writer_mut();
  if (!w) {
    warn("StateStore journal writer reopen failed", journal_->path, w.error().message);
    return;
  }
  // One write of the line and its line feed; a write that fails part-way is cut back, so a
  // full disk leaves no fragment for the next line to follow.
  const std::uint64_t start = (*w)->size();
  if (auto r = (*w)->append_line(line); !r) {
    warn("StateStore journal append failed", journal_->path, r.error().message());
    if ((*w)->size() != start) journal_->stuck_fragment = r.error().message();
  }
}

StateTransition StateStore::store_value_locked(std::string key, gax_json::Value value) {
  StateTransition t;
  auto it = values_.find(key);
  if (it != values_.end()) {
    t.old_value = it->second;
    it->second = value;
  } else {
    values_.emplace(key, value);
  }
  t.version = ++versions_[key];
  t.key = std::move(key);
  t.new_value = std::move(value);
  return t;
}

std::expected<StateTransition, StateError> StateStore::set_inner(std::string key, gax_json::Value value,
                                                                 std::string action_id,
                                                                 std::optional<std::uint64_t> ttl_secs) {
  auto guard = lock_for_mutation();
  if (!guard) return std::unexpected(guard.error());
  StateTransition t = store_value_locked(std::move(key), std::move(value));
  guard->versions.unlock();
  t.action_id = std::move(action_id);
  t.timestamp = clock_->utc_now();
  t.ttl_secs = ttl_secs;
  transitions_.push_back(t);
  guard->transitions.unlock();
  // The journal's lock was free for lock_for_mutation, so it is not one inherited held.
  bool journaled;
  {
    std::lock_guard jl(journal_mutex_);
    journaled = journal_ != nullptr;
  }
  if (journaled) append_journal_line(gax_json::to_string(t));
  return t;
}

std::expected<StateTransition, StateError> StateStore::set(std::string key, gax_json::Value value,
                                                           std::string action_id) {
  return set_inner(std::move(key), std::move(value), std::move(action_id), std::nullopt);
}

std::expected<std::vector<StateTransition>, StateError> StateStore::set_batch(
    std::vector<std::pair<std::string, gax_json::Value>> entries, std::string action_id) {
  if (entries.empty()) return std::vector<StateTransition>{};
  auto guard = lock_for_mutation();
  if (!guard) return std::unexpected(guard.error());
  const gax_base::Timestamp now = clock_->utc_now();
  std::vector<StateTransition> out;
  out.reserve(entries.size());
  for (auto& [key, value] : entries) {
    StateTransition t = store_value_locked(std::move(key), std::move(value));
    t.action_id = action_id;
    t.timestamp = now;
    out.push_back(std::move(t));
  }
  guard->versions.unlock();
  transitions_.insert(transitions_.end(), out.begin(), out.end());
  guard->transitions.unlock();
  bool journaled;
  {
    std::lock_guard jl(journal_mutex_);
    journaled = journal_ != nullptr;
  }
  if (journaled) {
    append_journal_line(out.size() == 1 ? gax_json::to_string(out.front()) : gax_json::to_string(BatchLine{out}));
  }
  return out;
}

StateMap StateStore::snapshot() const {
  std::lock_guard lk(values_mutex_);
  return values_;
}

std::pair<StateMap, VersionMap> StateStore::versioned_snapshot() const {
  std::lock_guard lk(values_mutex_);
  std::lock_guard vl(versions_mutex_);
  return {values_, versions_};
}

std::expected<StateMap, StateError> StateStore::snapshot_scoped(const std::optional<std::string>& tenant) const try {
  if (auto v = validate_tenant(tenant); !v) return std::unexpected(v.error());
  std::lock_guard lk(values_mutex_);
  StateMap out;
  for (const auto& [k, v] : values_) {
    if (in_scope(k, tenant)) out.emplace(k, v);
  }
  return out;
} catch (const gax_base::HeldAcrossFork& e) {
  return std::unexpected(held_across_fork(e));
}

std::uint64_t StateStore::version(std::string_view key) const {
  std::lock_guard vl(versions_mutex_);
  auto it = versions_.find(key);
  return it == versions_.end() ? 0 : it->second;
}

std::size_t StateStore::transition_count() const {
  std::lock_guard tl(transitions_mutex_);
  return transitions_.size();
}

std::vector<StateTransition> StateStore::transitions_since(std::size_t n) const {
  std::lock_guard tl(transitions_mutex_);
  std::size_t from = std::min(n, transitions_.size());
  return std::vector<StateTransition>(transitions_.begin() + static_cast<std::ptrdiff_t>(from), transitions_.end());
}

// Nothing changes until every lock is held (the journal's last), so a lock inherited held refuses
// the restore with the store as it was.
RestoreResult StateStore::restore(StateMap snapshot, std::size_t count) try {
  std::lock_guard values(values_mutex_);
  std::lock_guard transitions(transitions_mutex_);
  std::lock_guard versions(versions_mutex_);
  std::vector<StateTransition> kept(
      transitions_.begin(), transitions_.begin() + static_cast<std::ptrdiff_t>(std::min(count, transitions_.size())));
  RestoreResult r;
  {
    std::lock_guard jl(journal_mutex_);
    r = rewrite_journal(journal_.get(), snapshot, kept, versions_, clock_->utc_now());
  }
  if (!r) return r;
  values_ = std::move(snapshot);
  transitions_ = std::move(kept);
  return r;
} catch (const gax_base::HeldAcrossFork& e) {
  return std::unexpected(held_across_fork(e));
}

RestoreResult StateStore::restore_scoped(const std::optional<std::string>& tenant, StateMap snapshot,
                                         std::size_t count) try {
  if (auto v = validate_tenant(tenant); !v) return std::unexpected(v.error());
  std::lock_guard values(values_mutex_);
  std::lock_guard transitions(transitions_mutex_);
  std::lock_guard versions(versions_mutex_);
  StateMap state;
  state.reserve(values_.size() + snapshot.size());
  for (const auto& [k, v] : values_) {
    if (!in_scope(k, tenant)) state.emplace(k, v);
  }
  for (auto& [k, v] : snapshot) state.insert_or_assign(k, std::move(v));
  std::vector<StateTransition> kept;
  kept.reserve(transitions_.size());
  for (std::size_t i = 0; i < transitions_.size(); ++i) {
    if (i < count || !in_scope(transitions_[i].key, tenant)) kept.push_back(transitions_[i]);
  }
  RestoreResult r = replace_journal_with_snapshot(state, kept, versions_);
  if (!r) return r;
  values_ = std::move(state);
  transitions_ = std::move(kept);
  return r;
} catch (const gax_base::HeldAcrossFork& e) {
  return std::unexpected(held_across_fork(e));
}

RestoreResult StateStore::replace_journal_with_snapshot(const StateMap& state,
                                                        const std::vector<StateTransition>& retained,
                                                        const VersionMap& versions) {
  std::lock_guard jl(journal_mutex_);
  return rewrite_journal(journal_.get(), state, retained, versions, clock_->utc_now());
}

gax_async::Task<gax_async::Mutex::Guard> StateStore::lock_proposal_execution() { return proposal_lock_.lock(); }
std::size_t StateStore::proposal_lock_waiters() const { return proposal_lock_.waiters(); }

bool StateStore::has_journal() const {
  std::lock_guard jl(journal_mutex_);
  return journal_ != nullptr;
}

std::optional<std::string> StateStore::journal_durability_marker() const {
  std::lock_guard jl(journal_mutex_);
  return journal_ ? journal_->parent_sync_error : std::nullopt;
}

std::optional<gax_json::Value> StateStore::get_value(std::string_view key) const { return get(key); }
bool StateStore::key_exists(std::string_view key) const { return exists(key); }
bool StateStore::is_unknown(std::string_view) const { return false; }

// ---------------------------------------------------------------------------------------------
// Scoped view

std::expected<ScopedStateView, StateError> ScopedStateView::create(std::shared_ptr<StateStore> store,
                                                                   std::optional<std::string> tenant) {
  if (auto v = validate_tenant(tenant); !v) return std::unexpected(v.error());
  return ScopedStateView(std::move(store), std::move(tenant));
}

std::string ScopedStateView::store_key(std::string_view key) const {
  std::string prefix = tenant_prefix(tenant_);
  prefix.append(key);
  return prefix;
}

std::optional<gax_json::Value> ScopedStateView::get(std::string_view key) const { return store_->get(store_key(key)); }

std::expected<StateTransition, StateError> ScopedStateView::set(std::string_view key, gax_json::Value value,
                                                                std::string action_id) {
  return store_->set_inner(store_key(key), std::move(value), std::move(action_id), std::nullopt);
}

std::expected<std::vector<StateTransition>, StateError> ScopedStateView::set_batch(
    std::vector<std::pair<std::string, gax_json::Value>> entries, std::string action_id) {
  for (auto& [k, v] : entries) k = store_key(k);
  return store_->set_batch(std::move(entries), std::move(action_id));
}

}  // namespace gax_state

GAX_JSON_RECORD(gax_state::StateTransition, "StateTransition", gax_json::field("key", &gax_state::StateTransition::key),
                gax_json::field("old_value", &gax_state::StateTransition::old_value).write_null(),
                gax_json::field("new_value", &gax_state::StateTransition::new_value).write_null(),
                gax_json::field("action_id", &gax_state::StateTransition::action_id),
                gax_json::field("timestamp", &gax_state::StateTransition::timestamp),
                gax_json::field("ttl_secs", &gax_state::StateTransition::ttl_secs),
                gax_json::field("version", &gax_state::StateTransition::version))
GAX_JSON_RECORD(gax_state::detail::BatchLine, "BatchLine",
                gax_json::field("batch", &gax_state::detail::BatchLine::batch))
