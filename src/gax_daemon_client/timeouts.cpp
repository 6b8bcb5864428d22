#include "gax_daemon_client/internal/timeouts.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include <boost/json/value.hpp>

#include "gax_daemon_client/internal/log.hpp"
#include "gax_daemon_client/text.hpp"
#include "gax_json/reply.hpp"
#include "gax_proto/daemon_protocol.hpp"

namespace gax_daemon_client {
namespace {

using std::chrono::nanoseconds;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Longer than anything a timer should be asked for; larger values are clamped.
constexpr std::uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;

nanoseconds secs(std::uint64_t s) { return std::chrono::seconds(std::min(s, kMaxSecs)); }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

using gax_json::member;
using gax_json::whole_at;  // a JSON integer in the unsigned 64-bit range

}  // namespace

std::optional<std::uint64_t> parse_env_secs(const std::optional<std::string>& raw) {
  if (!raw || !text::valid_utf8(*raw)) return std::nullopt;
  std::string_view s = text::trim(*raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::chrono::nanoseconds read_timeout(const gax_home::Env& env) {
  return secs(parse_env_secs(env.get("GAX_DAEMON_TIMEOUT")).value_or(kDefaultReadTimeoutSecs));
}

std::uint64_t whole_secs(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::uint64_t json_string_bytes(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return v.get_string().size();
    case boost::json::kind::array: {
      std::uint64_t n = 0;
      for (const auto& e : v.get_array()) n = sat_add(n, json_string_bytes(e));
      return n;
    }
    case boost::json::kind::object: {
      std::uint64_t n = 0;
      for (const auto& m : v.get_object()) n = sat_add(n, json_string_bytes(m.value()));
      return n;
    }
    default: return 0;
  }
}

std::uint64_t derive_proposal_budget_secs(const boost::json::value& params) {
  const auto* proposal = member(params, "proposal");
  const auto* actions = proposal ? member(*proposal, "actions") : nullptr;
  if (!actions || !actions->is_array() || actions->get_array().empty()) return 0;
  std::uint64_t total_ms = 0;
  for (const auto& a : actions->get_array()) {
    std::uint64_t timeout = whole_at(member(a, "timeout_ms")).value_or(300000);
    std::uint64_t attempts = 1;
    const auto* fb = member(a, "failure_behavior");
    if (fb && fb->is_string()) {
      std::string_view s = fb->get_string();
      bool retry = s.size() == 5;
      for (std::size_t i = 0; retry && i < 5; ++i) retry = (s[i] | 0x20) == "retry"[i];
      if (retry) {
        auto mr = whole_at(member(a, "max_retries"));
        attempts = mr ? sat_add(*mr, 1) : 4;
      }
    }
    total_ms = sat_add(total_ms, sat_mul(timeout, attempts));
  }
  std::uint64_t secs_up = total_ms / 1000 + (total_ms % 1000 != 0 ? 1 : 0);
  return sat_add(secs_up, 30);
}

IdleTimeout client_read_timeout_for(std::string_view method, const boost::json::value& params,
                                    const gax_home::Env& env) {
  auto dflt = [&] { return read_timeout(env); };
  if (method == "infer") return std::max(dflt(), secs(sat_add(180, json_string_bytes(params) / 1024)));
  if (method == "coder.start" || method == "coder.approve_merge" || method == "coder.refresh_review" ||
      method == "coder.revise_contract" || method == "coder.confirm_contract")
    return std::nullopt;
  // Repairs, evolution cycles and foreman runs work for as long as they need
  // and stay silent meanwhile; a lost connection still ends the wait.
  if (method == "foreman.run" || method == "heal.run" || method == "evolution.run" || method == "selfheal.fix")
    return std::nullopt;
  if (method == "agents.wait") {
    const auto* t = member(params, "timeout_secs");
    if (!t || !t->is_number()) return secs(45);
    double v = t->is_double() ? t->get_double() : t->is_int64() ? double(t->get_int64()) : double(t->get_uint64());
    double total = std::max(v, 0.0) + 15.0;
    // Beyond a century the wait is treated as unlimited rather than overflowing.
    if (!(total < double(kMaxSecs))) return std::nullopt;
    return nanoseconds(static_cast<std::int64_t>(std::llround(total * 1e9)));
  }
  if (method == "lattice.wait") {
    auto t = whole_at(member(params, "timeout_secs"));
    std::uint64_t s = !t ? 45 : *t < 300 ? *t + 15 : 315;
    return std::max(dflt(), secs(s));
  }
  // Speech work and model downloads run for minutes and may report nothing
  // meanwhile; the client waits for them as it does for media generation.
  if (method == "synthesize" || method == "transcribe") return std::max(dflt(), secs(600));
  if (method == "models.pull" || method == "speech.prepare" || method == "voice.prepare_diarizer" ||
      method == "voice.prepare_parakeet")
    return std::max(dflt(), secs(1800));
  if (method == "image.generate") return std::max(dflt(), secs(300));
  if (method == "video.generate") return std::max(dflt(), secs(1800));
  if (method == "proposal.submit") {
    std::uint64_t safe = std::max<std::uint64_t>(derive_proposal_budget_secs(params), 900);
    if (auto cap = parse_env_secs(env.get("GAX_EXECUTE_TIMEOUT"))) {
      if (*cap < safe && proxy_log()->should_log(spdlog::level::warn))
        proxy_log()->warn(
            "GAX_EXECUTE_TIMEOUT caps the proposal.submit deadline BELOW the budget-derived safe value; a "
            "legitimately in-budget (retried/chained) call may be re-reaped client-side. This env var is a hard "
            "ceiling, not a floor — re-check whether you still need it set cap_secs={} derived_secs={}",
            *cap, safe);
      return secs(*cap);
    }
    return secs(safe);
  }
  return dflt();
}

namespace {
std::atomic<std::int64_t> g_handshake_ms{-1};
}  // namespace

std::chrono::milliseconds handshake_deadline() {
  auto v = g_handshake_ms.load();
  if (v < 0) return std::chrono::seconds(gax_proto::daemon::kHandshakeDeadlineSecs);
  return std::chrono::milliseconds(v);
}

void set_handshake_deadline_for_testing(std::optional<std::chrono::milliseconds> d) {
  g_handshake_ms = d ? d->count() : -1;
}

std::string deadline_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace gax_daemon_client
