/*
 * Opens the path read-only and close-on-exec, wraps the descriptor in a gax_base::File and moves
 * out what it read; a failed open or read gives nullopt.
 */
#include "gax_secrets/internal/read_file.hpp"

#include <fcntl.h>

#include "gax_base/private_file.hpp"

namespace gax_secrets::internal {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  gax_base::File file(fd);
  auto bytes = file.read_all();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace gax_secrets::internal
