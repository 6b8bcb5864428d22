/*
 * Splits a PATH value into directories, then tests the name in each, so earlier entries win;
 * nothing is cached between calls.
 */
#include "gax_process/path_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace gax_process {

std::vector<std::filesystem::path> path_dirs(std::string_view path) {
  std::vector<std::filesystem::path> out;
  for (;;) {
    const std::size_t colon = path.find(':');
    // Without a colon, npos makes this the whole rest: "/bin::/opt" yields "/bin", "" (dropped),
    // "/opt".
    const std::string_view entry = path.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') out.emplace_back(std::string(entry));
    if (colon == std::string_view::npos) return out;
    path.remove_prefix(colon + 1);
  }
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  // A directory can pass X_OK too, where it means search, hence the S_ISREG test.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  for (const auto& dir : path_dirs(path)) {
    // An absolute `name` replaces `dir` in this join.
    auto candidate = dir / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace gax_process
