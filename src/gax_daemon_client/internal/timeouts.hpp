// Idle read timeouts of daemon calls: the longest silence a call accepts
// while it waits for its reply, per method, from the environment and params.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "gax_home/env.hpp"

namespace gax_daemon_client {

// A duration, or none for "wait without limit".
using IdleTimeout = std::optional<std::chrono::nanoseconds>;

inline constexpr std::uint64_t kDefaultReadTimeoutSecs = 30;

// A whole-seconds environment value: trimmed of Unicode white space, one or
// more ASCII digits after an optional '+', fitting 64 bits; none otherwise.
std::optional<std::uint64_t> parse_env_secs(const std::optional<std::string>& raw);

// GAX_DAEMON_TIMEOUT, or 30 s. Read at every call.
std::chrono::nanoseconds read_timeout(const gax_home::Env& env);

// The idle timeout of one call of `method` with `params`.
IdleTimeout client_read_timeout_for(std::string_view method, const boost::json::value& params,
                                    const gax_home::Env& env);

// Seconds a proposal's actions may take (timeouts times attempts), rounded up, plus 30; 0 without actions.
std::uint64_t derive_proposal_budget_secs(const boost::json::value& params);

// Bytes of string content at any depth (member names not counted).
std::uint64_t json_string_bytes(const boost::json::value& v);

// How long a new connection waits for the server.handshake reply (10 s).
std::chrono::milliseconds handshake_deadline();
// Tests shorten it (nullopt: back to 10 s). Process-wide.
void set_handshake_deadline_for_testing(std::optional<std::chrono::milliseconds> d);
// A deadline as the timeout texts show it: "10s", or "300ms" when not whole seconds.
std::string deadline_text(std::chrono::milliseconds d);

// Whole seconds of a timeout, as the timeout text shows them (fractions dropped).
std::uint64_t whole_secs(std::chrono::nanoseconds d);

}  // namespace gax_daemon_client
