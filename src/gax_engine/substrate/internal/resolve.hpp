// Turning a tool's path into an absolute path on the host.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace gax_engine::substrate {

// An absolute path is returned unchanged; a relative one is joined to the process's current working
// directory, read anew at each call. Nothing is normalised ("." and ".." and symbolic links stay).
// Error: "failed to resolve working directory: {}".
std::expected<std::filesystem::path, std::string> resolve_path(std::string_view path);

// The path as text with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The standard description of an errno value.
std::string os_error_text(int err);

}  // namespace gax_engine::substrate
