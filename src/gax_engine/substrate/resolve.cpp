#include "gax_engine/substrate/internal/resolve.hpp"

#include <cstring>
#include <system_error>

#include "gax_engine/substrate/internal/text.hpp"

namespace gax_engine::substrate {

std::expected<std::filesystem::path, std::string> resolve_path(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  if (!path.empty() && path.front() == '/') return p;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected("failed to resolve working directory: " + ec.message());
  return cwd / p;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string os_error_text(int err) { return std::generic_category().message(err); }

}  // namespace gax_engine::substrate
