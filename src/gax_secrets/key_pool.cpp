/*
 * Hands out provider keys so that load spreads over them and a rate-limited one is left alone for
 * a while. Variables are split into named keys; leasing picks a key by its past token use and open
 * requests, counts the request, and returns the name under which the caller later reports the
 * outcome. Those reports feed the statistics the next choice reads, so a lease never reported
 * stays counted as in flight. EndpointKeys has no lock of its own; KeyPool guards a map of them
 * with one mutex and supplies the time.
 */
#include "gax_secrets/key_pool.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <mutex>
#include <set>

#include "gax_base/clock.hpp"
#include "gax_base/log.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_json/value.hpp"

namespace gax_secrets {
namespace {

constexpr gax_base::LogTarget kPoolLogTarget{"gax_secrets"};

std::string trimmed(std::string_view s) { return std::string(gax_base::trim_white_space(s)); }

// Resting: rate-limited less than a minute ago, or the clock reads before the epoch.
bool resting(const KeyStats& st, std::optional<std::uint64_t> now) {
  if (st.last_rate_limit_at == 0) return false;
  if (!now) return true;
  // A clock set back behind the stamp counts as no time passed, so the key rests instead of the
  // unsigned difference wrapping. With a limit at 100, the key rests at 90 and 159 and is free at
  // 160.
  std::uint64_t since = *now > st.last_rate_limit_at ? *now - st.last_rate_limit_at : 0;
  return since < kRateLimitRestSeconds;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> expand_multi_key(const std::string& name, const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (value.find(',') == std::string::npos) {
    out.emplace_back(name, trimmed(value));
    return out;
  }
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    std::size_t comma = value.find(',', start);
    std::string piece =
        trimmed(std::string_view(value).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.emplace_back(name + "[" + std::to_string(i) + "]", std::move(piece));
    // A trailing comma leaves start at the value's length, which substr accepts and turns into an
    // empty piece: "a," gives only name[0].
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

EndpointKeys EndpointKeys::from_variables(const std::vector<std::string>& names, const ResolveVariable& resolve) {
  EndpointKeys ek;
  for (const std::string& name : names) {
    auto value = resolve(name);
    if (!value) continue;
    for (auto& [n, k] : expand_multi_key(name, *value)) {
      ek.stats_[n] = KeyStats{.env_var = n};
      ek.keys_.emplace_back(n, std::move(k));
    }
  }
  return ek;
}

KeyLease EndpointKeys::issue_lease(std::size_t index) {
  const auto& [name, key] = keys_.at(index);
  if (auto it = stats_.find(name); it != stats_.end()) {
    // Counted at hand-out, before any outcome is known, so the next lease() already sees this key
    // as busy.
    ++it->second.total_requests;
    ++it->second.in_flight;
  }
  return KeyLease{key, name};
}

std::optional<KeyLease> EndpointKeys::lease(std::optional<std::uint64_t> now) {
  if (keys_.empty()) return std::nullopt;
  struct Candidate {
    std::size_t index;
    double score;
  };
  std::vector<Candidate> candidates;
  bool any_used = false;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    auto it = stats_.find(keys_[i].first);
    if (it == stats_.end()) {
      candidates.push_back({i, 0.0});
      continue;
    }
    const KeyStats& st = it->second;
    // A resting key is left out before any_used can be set, so if every used key rests, the fresh
    // ones still take turns.
    if (resting(st, now)) continue;
    if (st.total_requests == 0) {
      candidates.push_back({i, 0.0});
      continue;
    }
    const std::uint64_t completed = st.successes + st.failures + st.rate_limits;
    const double tokens = static_cast<double>(st.total_input_tokens + st.total_output_tokens);
    const double in_flight = static_cast<double>(st.in_flight);
    // The score is the tokens used so far plus an estimate for open requests at the key's average
    // per outcome: 300 tokens over 2 outcomes with 1 in flight gives 300 + 150 = 450. With no
    // outcome yet there is no average, so each open request weighs 1000.
    double score = completed == 0 ? in_flight * 1000.0 : tokens + in_flight * (tokens / static_cast<double>(completed));
    candidates.push_back({i, score});
    any_used = true;
  }
  std::size_t chosen = 0;
  // The cursor is reduced by the current candidate count, since resting keys make the list
  // shorter: a cursor of 2 over two candidates wraps to the first.
  if (!candidates.empty() && !any_used) {
    // Round robin over fresh keys.
    std::size_t pos = static_cast<std::size_t>(cursor_ % candidates.size());
    chosen = candidates[pos].index;
    cursor_ = pos + 1;
  } else if (!candidates.empty()) {
    // Candidates were added in index order and the sort is stable, so equal scores go to the lower
    // index.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
    chosen = candidates.front().index;
  } else {
    // Every key rests: the one rate-limited longest ago serves anyway.
    std::uint64_t oldest = UINT64_MAX;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      auto it = stats_.find(keys_[i].first);
      std::uint64_t at = it == stats_.end() ? 0 : it->second.last_rate_limit_at;
      // Strictly less, so keys limited in the same second go to the lowest index.
      if (at < oldest) {
        oldest = at;
        chosen = i;
      }
    }
    gax_base::logger(kPoolLogTarget)
        ->warn("all keys rate-limited, using oldest-cooldown key env_var={}", keys_[chosen].first);
  }
  return issue_lease(chosen);
}

void EndpointKeys::report_success(const std::string& name, std::uint64_t latency_ms, std::uint64_t input_tokens,
                                  std::uint64_t output_tokens, std::optional<std::uint64_t> now) {
  auto it = stats_.find(name);
  if (it == stats_.end()) return;
  KeyStats& st = it->second;
  ++st.successes;
  // The count is unsigned: without the test, a second report for one lease would wrap it to a huge
  // number and the score would push the key last.
  if (st.in_flight > 0) --st.in_flight;
  st.total_latency_ms += latency_ms;
  st.total_input_tokens += input_tokens;
  st.total_output_tokens += output_tokens;
  st.last_success_at = now.value_or(0);
}

void EndpointKeys::report_failure(const std::string& name, bool rate_limited, std::optional<std::uint64_t> now) {
  auto it = stats_.find(name);
  if (it == stats_.end()) return;
  KeyStats& st = it->second;
  if (st.in_flight > 0) --st.in_flight;
  // Each outcome raises exactly one of three counters, so their sum in lease() is the number of
  // outcomes reported.
  if (rate_limited) {
    ++st.rate_limits;
    st.last_rate_limit_at = now.value_or(0);
  } else {
    ++st.failures;
  }
}

KeyPool::KeyPool(ResolveVariable resolve, std::shared_ptr<gax_base::Clock> clock)
    : resolve_(std::move(resolve)), clock_(std::move(clock)) {}

std::optional<std::uint64_t> KeyPool::now() const {
  auto since = clock_->system_now().time_since_epoch();
  // Tested before the cast, since a negative count would become a huge unsigned time and make
  // every rest look finished.
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void KeyPool::register_endpoint(const std::string& endpoint, const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  EndpointKeys& ek = endpoints_[endpoint];
  std::set<std::string> present;
  for (const auto& [n, k] : ek.keys_) present.insert(n);
  for (const std::string& name : names) {
    // Only a name registered without an index is found here. A variable that held a comma list is
    // known as name[0], name[1], so it is resolved again and its known pieces are skipped one by
    // one below.
    if (present.contains(name)) continue;
    auto value = resolve_(name);
    if (!value) continue;
    for (auto& [n, k] : expand_multi_key(name, *value)) {
      if (present.contains(n)) continue;
      present.insert(n);
      // Statistics may exist already without a key, made by track_request under the same name;
      // try_emplace keeps them.
      ek.stats_.try_emplace(n, KeyStats{.env_var = n});
      ek.keys_.emplace_back(n, std::move(k));
    }
  }
  gax_base::logger(kPoolLogTarget)
      ->debug("registered endpoint keys endpoint={} key_count={}", endpoint, ek.keys_.size());
}

std::optional<KeyLease> KeyPool::lease(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second.lease(now());
}

std::optional<KeyLease> KeyPool::lease_or_env(const std::string& endpoint, const std::string& name) {
  if (auto l = lease(endpoint)) return l;
  // Tested first because register_endpoint makes the endpoint's entry even when nothing resolves.
  // No lock is held between these steps: lease and register_endpoint each take it themselves.
  if (!resolve_(name)) return std::nullopt;
  register_endpoint(endpoint, {name});
  return lease(endpoint);
}

void KeyPool::report_success(const std::string& endpoint, const std::string& name, std::uint64_t latency_ms,
                             std::uint64_t input_tokens, std::uint64_t output_tokens) {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return;
  it->second.report_success(name, latency_ms, input_tokens, output_tokens, now());
}

void KeyPool::report_failure(const std::string& endpoint, const std::string& name, bool rate_limited) {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return;
  it->second.report_failure(name, rate_limited, now());
}

void KeyPool::track_request(const std::string& endpoint, const std::string& name) {
  std::lock_guard lock(mu_);
  // The entry made here is what lets report_success and report_failure find the name later;
  // lease() chooses only among keys_, so it cannot pick this name.
  KeyStats& st = endpoints_[endpoint].stats_.try_emplace(name, KeyStats{.env_var = name}).first->second;
  ++st.total_requests;
  ++st.in_flight;
}

std::vector<KeyStats> KeyPool::stats(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  std::vector<KeyStats> out;
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return out;
  std::set<std::string> keyed;
  for (const auto& [n, k] : it->second.keys_) {
    keyed.insert(n);
    if (auto s = it->second.stats_.find(n); s != it->second.stats_.end()) out.push_back(s->second);
  }
  for (const auto& [n, st] : it->second.stats_)
    if (!keyed.contains(n)) out.push_back(st);
  return out;
}

std::string KeyPool::stats_json() const {
  std::lock_guard lock(mu_);
  // Names pass through the JSON writer so that quotes and backslashes in them are escaped; the
  // rest of the document is plain concatenation.
  auto q = [](const std::string& s) { return gax_json::write(boost::json::value(s)); };
  if (endpoints_.empty()) return "{}";
  std::string out = "{\n";
  std::size_t e = 0;
  for (const auto& [endpoint, ek] : endpoints_) {
    out += "  " + q(endpoint) + ": ";
    if (ek.stats_.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      std::size_t i = 0;
      // Walks the map, so entries come in name order here, while stats() puts keyed names first.
      for (const auto& [name, st] : ek.stats_) {
        out += "    {\n";
        out += "      \"env_var\": " + q(st.env_var) + ",\n";
        out += "      \"total_requests\": " + std::to_string(st.total_requests) + ",\n";
        out += "      \"successes\": " + std::to_string(st.successes) + ",\n";
        out += "      \"failures\": " + std::to_string(st.failures) + ",\n";
        out += "      \"rate_limits\": " + std::to_string(st.rate_limits) + ",\n";
        out += "      \"total_latency_ms\": " + std::to_string(st.total_latency_ms) + ",\n";
        out += "      \"total_input_tokens\": " + std::to_string(st.total_input_tokens) + ",\n";
        out += "      \"total_output_tokens\": " + std::to_string(st.total_output_tokens) + ",\n";
        out += "      \"last_rate_limit_at\": " + std::to_string(st.last_rate_limit_at) + ",\n";
        out += "      \"last_success_at\": " + std::to_string(st.last_success_at) + "\n";
        out += ++i < ek.stats_.size() ? "    },\n" : "    }\n";
      }
      out += "  ]";
    }
    out += ++e < endpoints_.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::expected<void, std::string> KeyPool::save_stats(const std::filesystem::path& path) const {
  // The lock is held only while the text is built, so a slow disk does not hold up leases; counts
  // may move on before the file is written.
  std::string doc = stats_json();
  auto written = gax_base::write_private_file_atomically(path, doc);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace gax_secrets
