// API key pools: per provider endpoint, the keys found in the catalogue's key variables (several
// variables, or one variable listing keys separated by commas), one leased for every remote
// request, with per-key statistics from each request's outcome. Load is spread over the keys and a
// key the provider has just rate-limited rests for a minute.
//
// One pool is shared by the remote back-end for the life of the engine; nothing is read back from
// disk. Every operation takes the pool's lock; registration resolves the variables under it
// (environment, dotenv file, secret store), so it may block: asynchronous callers run it on the
// blocking pool. Leases and reports do not block.
//
// A pool made before a fork may be used in the child: there every operation throws
// gax_base::HeldAcrossFork at once when a thread of the parent held the pool's lock at the fork
// (a registration resolving a variable), and works as usual when the lock was free.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gax_base/fork.hpp"

namespace gax_base {
class Clock;
}

namespace gax_secrets {

struct KeyStats {
  std::string env_var;
  std::uint64_t total_requests = 0;
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;  // other than rate limits
  std::uint64_t rate_limits = 0;
  std::uint64_t total_latency_ms = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t in_flight = 0;           // not written
  std::uint64_t last_rate_limit_at = 0;  // Unix seconds; 0: never
  std::uint64_t last_success_at = 0;     // Unix seconds; 0: never
  friend bool operator==(const KeyStats&, const KeyStats&) = default;
};

// A leased key: its value, and the name its outcome is reported under.
struct KeyLease {
  std::string key;
  std::string env_var;
  friend bool operator==(const KeyLease&, const KeyLease&) = default;
};

// A variable's value as (name, key) pairs: one pair under the plain name, trimmed, when the value
// has no comma; otherwise one pair per non-blank comma-separated piece, named "{name}[{i}]" with
// the piece's position (blank pieces keep their number).
std::vector<std::pair<std::string, std::string>> expand_multi_key(const std::string& name, const std::string& value);

// A variable's value (environment, dotenv file, store); none when unset.
using ResolveVariable = std::function<std::optional<std::string>(const std::string& name)>;

// How long a rate-limited key rests.
inline constexpr std::uint64_t kRateLimitRestSeconds = 60;

// The keys of one endpoint.
class EndpointKeys {
 public:
  EndpointKeys() = default;
  // Built from variables: each resolved and expanded; a later duplicate name resets its stats.
  static EndpointKeys from_variables(const std::vector<std::string>& names, const ResolveVariable& resolve);

  // The chosen key (see key_pool.cpp); none without keys. `now`: Unix seconds, none when the
  // clock reads before the epoch.
  std::optional<KeyLease> lease(std::optional<std::uint64_t> now);
  KeyLease issue_lease(std::size_t index);
  void report_success(const std::string& name, std::uint64_t latency_ms, std::uint64_t input_tokens,
                      std::uint64_t output_tokens, std::optional<std::uint64_t> now);
  void report_failure(const std::string& name, bool rate_limited, std::optional<std::uint64_t> now);

  const std::vector<std::pair<std::string, std::string>>& keys() const { return keys_; }
  const std::map<std::string, KeyStats>& stats() const { return stats_; }
  std::uint64_t cursor() const { return cursor_; }

 private:
  friend class KeyPool;
  std::vector<std::pair<std::string, std::string>> keys_;
  std::map<std::string, KeyStats> stats_;
  std::uint64_t cursor_ = 0;
};

class KeyPool {
 public:
  KeyPool(ResolveVariable resolve, std::shared_ptr<gax_base::Clock> clock);

  // Adds the keys of variables not yet registered for the endpoint (existing stats are kept).
  void register_endpoint(const std::string& endpoint, const std::vector<std::string>& names);
  std::optional<KeyLease> lease(const std::string& endpoint);
  // lease(); when that gives none and the variable is set, registers it and leases again.
  std::optional<KeyLease> lease_or_env(const std::string& endpoint, const std::string& name);
  void report_success(const std::string& endpoint, const std::string& name, std::uint64_t latency_ms,
                      std::uint64_t input_tokens, std::uint64_t output_tokens);
  void report_failure(const std::string& endpoint, const std::string& name, bool rate_limited);
  // Counts a request made with a key the pool does not hand out (one its caller found by a lookup
  // of its own, as an OpenRouter key is) under `name`, as a lease would: the endpoint and the
  // name's statistics are made as needed, no key is added (a lease never hands it out), and the
  // outcome is reported as a lease's is.
  void track_request(const std::string& endpoint, const std::string& name);

  // Copies of one endpoint's statistics, in key order, then those of tracked names without a key
  // in name order; empty for an unknown endpoint.
  std::vector<KeyStats> stats(const std::string& endpoint) const;
  // The snapshot: {endpoint: [KeyStats...]}, two-space indented, in-flight counts left out.
  std::string stats_json() const;
  // Writes the snapshot to `path` (its directory made as needed), replacing it whole.
  std::expected<void, std::string> save_stats(const std::filesystem::path& path) const;

 private:
  std::optional<std::uint64_t> now() const;

  ResolveVariable resolve_;
  std::shared_ptr<gax_base::Clock> clock_;
  mutable gax_base::ForkAwareMutex mu_;
  std::map<std::string, EndpointKeys> endpoints_;
};

}  // namespace gax_secrets
