// The notice printed when the daemon reports a build other than this client's.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gax_daemon_client {

using VersionTriple = std::array<std::uint64_t, 3>;

// (major, minor, patch) of a version text; anything from the first '-' or '+' on is ignored.
std::optional<VersionTriple> semver_triple(std::string_view version);

// Records the interpreter that loaded the module (set once, at import).
void set_client_executable(std::filesystem::path path);
std::optional<std::filesystem::path> client_executable();

// How a daemon's version that is not a plain version (see
// text::plain_version) is shown: never its own text.
inline constexpr std::string_view kUnrecognisedVersion = "(unrecognised version)";

// The one-line notice for a daemon of version `server_version`.
std::string version_skew_notice(std::string_view server_version);

// Same, with the executable facts given (for tests): the recorded interpreter,
// else the process executable (empty when unknown).
std::string version_skew_notice(std::string_view server_version, const std::optional<std::filesystem::path>& recorded,
                                const std::filesystem::path& process_exe);

}  // namespace gax_daemon_client
