// Where the daemon listens and the token files it writes for its clients.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "gax_base/os_error.hpp"
#include "gax_home/env.hpp"

namespace gax_daemon_client {

// GAX_DAEMON_URL exactly as set (even empty), else the loopback default on port 9100.
std::string daemon_ws_url(const gax_home::Env& env);

// How long opening the WebSocket may take (5 s).
std::chrono::milliseconds connect_deadline();
// Tests change it (nullopt: back to 5 s). Process-wide.
void set_connect_deadline_for_testing(std::optional<std::chrono::milliseconds> d);

namespace auth_token {

// A token (possibly empty), no token (no such file), or why it could not be found or read.
using TokenRead = std::expected<std::optional<std::string>, gax_base::OsError>;

// The token directory: under GAX_HOME when set, else under XDG_RUNTIME_DIR,
// else under HOME/.config. Empty or relative XDG_RUNTIME_DIR / HOME values are
// skipped: they would resolve against the working directory.
std::expected<std::filesystem::path, gax_base::OsError> default_dir(const gax_home::Env& env);

// GAX_AUTH_TOKEN (trimmed) when not blank, else the "auth-token" file.
TokenRead read_for_client(const gax_home::Env& env);
TokenRead read(const gax_home::Env& env);
TokenRead read_host(const gax_home::Env& env);
// The whole file trimmed of white space; no token when the file does not exist.
TokenRead read_at(const std::filesystem::path& path);

// Adds where the host-management token is expected to a daemon's host-role refusal.
std::string with_missing_host_token_remediation(const std::string& message, const gax_home::Env& env);

}  // namespace auth_token
}  // namespace gax_daemon_client
