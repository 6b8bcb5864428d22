#include "gax_engine/cache.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "gax_engine/tools/internal/read_ledger.hpp"

namespace gax_engine::cache {
namespace {

std::string make_key(std::string_view tool, std::string_view text, Hasher hash) {
  const std::uint64_t h = hash(text);
  std::string key;
  key.reserve(tool.size() + 17);
  key.append(tool);
  key.push_back(':');
  char buf[17];
  int n = 0;
  std::uint64_t x = h;
  do {
    buf[n++] = "0123456789abcdef"[x & 0xF];
    x >>= 4;
  } while (x != 0);
  while (n > 0) key.push_back(buf[--n]);
  return key;
}

}  // namespace

// The same SipHash-1-3 (zero key, 0xFF terminator) the read ledger uses for file contents.
std::uint64_t parameters_hash(std::string_view compact_json) { return tools::ReadLedger::hash(compact_json); }

bool CacheEntry::is_expired(TimePoint now) const {
  if (now <= inserted_at) return false;
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - inserted_at).count();
  constexpr std::uint64_t kNsPerSec = 1'000'000'000ULL;
  // A lifetime this long cannot have passed within the clock's range.
  if (ttl_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kNsPerSec) return false;
  return static_cast<std::uint64_t>(elapsed_ns) > ttl_secs * kNsPerSec;
}

// gax_json::write sorts object members by key bytes at every depth.
std::string cache_key(std::string_view tool, const gax_json::Value& params) {
  return make_key(tool, gax_json::write(params), &parameters_hash);
}

ResultCache::ResultCache(std::shared_ptr<gax_base::Clock> clock, CacheOptions options)
    : capacity_(std::max<std::size_t>(options.capacity, 1)),
      clock_(std::move(clock)),
      hash_(options.hash ? options.hash : &parameters_hash) {}

std::shared_ptr<ResultCache> ResultCache::create(std::shared_ptr<gax_base::Clock> clock, CacheOptions options) {
  return std::make_shared<ResultCache>(std::move(clock), std::move(options));
}

ResultCache::Keyed ResultCache::key_for(std::string_view tool, const gax_json::Value& params) const {
  Keyed k;
  k.text = gax_json::write(params);
  k.key = make_key(tool, k.text, hash_);
  return k;
}

void ResultCache::set_lifetime(std::string tool, std::uint64_t ttl_secs) {
  std::lock_guard lock(lifetimes_mutex_);
  lifetimes_[std::move(tool)] = ttl_secs;
}

std::optional<std::uint64_t> ResultCache::lifetime(std::string_view tool) const {
  std::lock_guard lock(lifetimes_mutex_);
  auto it = lifetimes_.find(tool);
  if (it == lifetimes_.end()) return std::nullopt;
  return it->second;
}

void ResultCache::erase_locked(std::unordered_map<std::string, Slot>::iterator it) {
  order_.erase(it->second.order);
  entries_.erase(it);
}

std::optional<gax_json::Value> ResultCache::lookup(std::string_view tool, const gax_json::Value& params) {
  if (!lifetime(tool)) return std::nullopt;
  const Keyed k = key_for(tool, params);
  const TimePoint t = now();
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(k.key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.entry.is_expired(t)) {
    erase_locked(it);
    return std::nullopt;
  }
  const CacheEntry& e = it->second.entry;
  // Another call whose parameters share the hash is a miss, not a hit.
  if (e.tool != tool || e.parameters_text != k.text) {
    return std::nullopt;
  }
  return e.value;
}

void ResultCache::store(std::string_view tool, const gax_json::Value& params, gax_json::Value output) {
  std::uint64_t ttl = 0;
  {
    auto lock = gax_base::lock_unless_inherited(lifetimes_mutex_);
    if (!lock.owns_lock()) return;
    auto it = lifetimes_.find(tool);
    if (it == lifetimes_.end()) return;
    ttl = it->second;
  }
  Keyed k = key_for(tool, params);
  CacheEntry entry{std::string(tool), std::move(k.text), std::move(output), now(), ttl};
  const std::string& key = k.key;
  auto lock = gax_base::lock_unless_inherited(entries_mutex_);
  if (!lock.owns_lock()) return;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.entry = std::move(entry);
    order_.splice(order_.end(), order_, it->second.order);  // now the newest store
    return;
  }
  order_.push_back(key);
  auto last = std::prev(order_.end());
  entries_.emplace(key, Slot{std::move(entry), last});
  while (entries_.size() > capacity_) erase_locked(entries_.find(order_.front()));
}

gax_async::Task<void> ResultCache::enable_caching(std::string tool, std::uint64_t ttl_secs) {
  set_lifetime(std::move(tool), ttl_secs);
  co_return;
}

gax_async::Task<std::optional<gax_json::Value>> ResultCache::get(std::string tool, gax_json::Value params) {
  co_return lookup(tool, params);
}

gax_async::Task<void> ResultCache::put(std::string tool, gax_json::Value params, gax_json::Value output) {
  store(tool, params, std::move(output));
  co_return;
}

std::size_t ResultCache::size() const {
  std::lock_guard lock(entries_mutex_);
  return entries_.size();
}

}  // namespace gax_engine::cache
