// Checks and small process primitives the supervisor applies before storing, starting,
// restarting or stopping an agent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gax_home/env.hpp"
#include "gax_supervisor/errors.hpp"
#include "gax_supervisor/records.hpp"

namespace gax_supervisor {

// 1 to 128 of [A-Za-z0-9._-], not starting with '-' or '.', no "..".
std::expected<void, SupervisorError> validate_id(std::string_view id);

// Absolute, no ".." component, not under a world-writable scratch directory, an existing regular
// file with an execute bit (symbolic links followed).
std::expected<void, SupervisorError> validate_command(std::string_view command);

// A bare program name looked up on PATH (`path_env`: the value of PATH, none when unset); the
// first existing candidate decides.
std::expected<std::string, SupervisorError> resolve_interpreter(std::string_view name,
                                                                const std::optional<std::string>& path_env);
// The same on the PATH of `env`.
std::expected<std::string, SupervisorError> resolve_interpreter(std::string_view name, const gax_home::Env& env);

// The wait before restart number `attempt`: base (1 when 0) times 2^(attempt-1, at most 16),
// at most 60 s, plus a jitter below 12.5 % taken from `clock_nanos` (the sub-second part of the
// wall clock).
std::chrono::nanoseconds restart_backoff(std::uint64_t base, std::uint32_t attempt, std::uint32_t clock_nanos);

// 43 characters of URL-safe base64 (no padding) of two random version-4 UUIDs.
std::string mint_agent_token();

// To the whole group when `pid` (> 1) leads its own group, else to `pid` alone; kill()'s result.
int signal_process_tree(pid_t pid, int sig);

// Signal 0 succeeds.
bool pid_alive(pid_t pid);

// What /proc says of the process (see ProcessInfo); none when it is not there.
std::optional<ProcessInfo> process_info(pid_t pid);

// Whether any process that has not exited (zombies do not count) belongs to process group `group`.
bool group_has_live_members(pid_t group);

// Signals the whole process group `group` (> 1); kill()'s result.
int signal_group(pid_t group, int sig);

}  // namespace gax_supervisor
