// Finding a program along a PATH value, for code that must know where (or whether) a program is
// before it starts it: detection, version probes, a browser to launch.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace gax_process {

// The directories `path` names, in order, absolute ones only: an empty or relative entry would
// resolve against the working directory, which is never a place to find a program in.
std::vector<std::filesystem::path> path_dirs(std::string_view path);

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& p);

// The first executable regular file called `name` in the directories of `path`.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path);

}  // namespace gax_process
