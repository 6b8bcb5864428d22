// The result cache: outputs of successful one-shot tool calls kept for a per-tool lifetime, so a
// repeated call with the same tool and parameters is answered without running the tool again.
//
// Caching is opt-in per tool (enable_caching). An entry answers only a call whose tool and
// parameters equal the ones it was stored for: the 64-bit hash in the key places entries, it does
// not identify them. The cache holds at most `capacity` entries and drops the oldest beyond it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gax_async/coro.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/fork.hpp"
#include "gax_json/value.hpp"

namespace gax_engine::cache {

using TimePoint = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kDefaultCapacity = 4096;

// The 64-bit hash of the key's parameter text (SipHash-1-3, zero key, over the text and 0xFF).
std::uint64_t parameters_hash(std::string_view compact_json);
using Hasher = std::uint64_t (*)(std::string_view);

struct CacheOptions {
  std::size_t capacity = kDefaultCapacity;  // at least 1
  Hasher hash = &parameters_hash;           // tests force collisions with their own
};

struct CacheEntry {
  std::string tool;
  // The compact JSON text (keys in byte order) of the parameters the value answers. Equal texts
  // are equal parameters (parameters read from JSON hold no non-finite numbers, the one thing the
  // writer folds), so a hash collision is never taken for a hit.
  std::string parameters_text;
  gax_json::Value value;
  TimePoint inserted_at{};
  std::uint64_t ttl_secs = 0;  // the tool's lifetime when the entry was stored

  // True when strictly more than the lifetime has passed since the entry was stored.
  bool is_expired(TimePoint now) const;
};

// "{tool}:{hash}": the hash is SipHash-1-3 (zero key) of the parameters' compact JSON (keys in
// byte order) followed by the byte 0xFF, in lower-case hex without leading zeros.
std::string cache_key(std::string_view tool, const gax_json::Value& params);

class ResultCache {
 public:
  // Entries age by the monotonic time of `clock`.
  explicit ResultCache(std::shared_ptr<gax_base::Clock> clock, CacheOptions options = {});
  static std::shared_ptr<ResultCache> create(std::shared_ptr<gax_base::Clock> clock, CacheOptions options = {});
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // Sets or replaces the tool's lifetime, which enables caching for it; there is no way to
  // remove one.
  void set_lifetime(std::string tool, std::uint64_t ttl_secs);
  std::optional<std::uint64_t> lifetime(std::string_view tool) const;

  // The stored output for exactly this call, if the tool has a lifetime and a live entry holds
  // these parameters. An expired entry is removed.
  std::optional<gax_json::Value> lookup(std::string_view tool, const gax_json::Value& params);
  // Stores the output when the tool has a lifetime, replacing the entry under the same key. Store
  // under the parameters the call was looked up with, so the entry can answer that lookup. Called
  // once the tool has run, it never fails: in a forked child whose cache a thread of the parent
  // held, nothing is stored (every other call of that cache fails there at once).
  void store(std::string_view tool, const gax_json::Value& params, gax_json::Value output);

  // The same as tasks, for callers on the shared runtime. None of them waits on anything: each
  // holds one short lock.
  gax_async::Task<void> enable_caching(std::string tool, std::uint64_t ttl_secs);
  gax_async::Task<std::optional<gax_json::Value>> get(std::string tool, gax_json::Value params);
  gax_async::Task<void> put(std::string tool, gax_json::Value params, gax_json::Value output);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    CacheEntry entry;
    std::list<std::string>::iterator order;
  };

  TimePoint now() const { return clock_->monotonic_now(); }
  void erase_locked(std::unordered_map<std::string, Slot>::iterator it);
  struct Keyed {
    std::string key;
    std::string text;
  };
  Keyed key_for(std::string_view tool, const gax_json::Value& params) const;

  const std::size_t capacity_;
  const std::shared_ptr<gax_base::Clock> clock_;
  const Hasher hash_;
  // Two locks, never held together. A runtime's cache may be used by a forked child: a lock that a
  // thread of the parent held at the fork throws gax_base::HeldAcrossFork there at once.
  mutable gax_base::ForkAwareMutex lifetimes_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> lifetimes_;
  mutable gax_base::ForkAwareMutex entries_mutex_;
  std::unordered_map<std::string, Slot> entries_;
  std::list<std::string> order_;  // keys, oldest store first
};

}  // namespace gax_engine::cache
