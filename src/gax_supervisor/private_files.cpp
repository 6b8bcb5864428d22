#include "gax_supervisor/internal/private_files.hpp"

#include "gax_base/private_file.hpp"

namespace gax_supervisor {

gax_base::OsResult<> ensure_private_directory(const std::filesystem::path& path) {
  auto dir = gax_base::unix_walk_directory(path, true, true);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

gax_base::OsResult<std::optional<std::string>> read_private_document(const std::filesystem::path& path) {
  return gax_base::FileEnv::real()->read_private_file(path);
}

gax_base::OsResult<> write_private_document(const std::filesystem::path& target, std::string_view bytes,
                                            const std::shared_ptr<gax_base::FileEnv>& env) {
  if (!target.has_parent_path())
    return std::unexpected(gax_base::OsError::invalid_input("document path has no parent"));
  // The walk makes missing folders 0700 and refuses an existing one others can write.
  return env->write_atomically(target, bytes);
}

std::expected<void, SupervisorError> write_json_atomic(const std::filesystem::path& target, const AgentsDocument& doc,
                                                       const std::shared_ptr<gax_base::FileEnv>& env) {
  if (!target.has_parent_path()) return std::unexpected(SupervisorError::io("manifest path has no parent"));
  const std::string text = to_pretty_json(doc);
  if (auto w = write_private_document(target, text, env); !w) return std::unexpected(SupervisorError::io(w.error()));
  return {};
}

}  // namespace gax_supervisor
