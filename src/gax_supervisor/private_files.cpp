#include "gax_supervisor/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace gax_supervisor {

gax_base::OsResult<> repair_private_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(gax_base::OsError::last());
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected(gax_base::OsError::invalid_input("private manifest is not a regular file: " + path.string()));
  if ((st.st_mode & 0777) != 0600 && ::chmod(path.c_str(), 0600) != 0)
    return std::unexpected(gax_base::OsError::last());
  return {};
}

gax_base::OsResult<> ensure_private_directory(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(gax_base::OsError::from_errno(ec.value()));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(gax_base::OsError::last());
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(gax_base::OsError::last());
  return {};
}

gax_base::OsResult<> write_private_document(const std::filesystem::path& target, std::string_view bytes,
                                            const std::shared_ptr<gax_base::FileEnv>& env) {
  if (!target.has_parent_path()) return std::unexpected(gax_base::OsError::invalid_input("manifest path has no parent"));
  if (auto d = ensure_private_directory(target.parent_path()); !d) return d;
  if (auto w = env->write_atomically(target, bytes); !w) return w;
  return repair_private_file(target);
}

std::expected<void, SupervisorError> write_json_atomic(const std::filesystem::path& target, const AgentsDocument& doc,
                                                       const std::shared_ptr<gax_base::FileEnv>& env) {
  if (!target.has_parent_path()) return std::unexpected(SupervisorError::io("manifest path has no parent"));
  if (auto d = ensure_private_directory(target.parent_path()); !d) return std::unexpected(SupervisorError::io(d.error()));
  const std::string text = to_pretty_json(doc);
  if (auto w = write_private_document(target, text, env); !w) return std::unexpected(SupervisorError::io(w.error()));
  return {};
}

}  // namespace gax_supervisor
