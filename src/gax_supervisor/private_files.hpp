// Owner-private stored documents: regular files of mode 0600 in directories of mode 0700,
// repaired on every read and write, replaced atomically through gax_base's durable-file seam.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>

#include "gax_base/file_env.hpp"
#include "gax_base/os_error.hpp"
#include "gax_supervisor/errors.hpp"
#include "gax_supervisor/records.hpp"

namespace gax_supervisor {

// Missing: nothing to do. A symbolic link or other non-regular file: refused ("private manifest
// is not a regular file: <path>"). A regular file whose mode is not 0600 is set to 0600.
gax_base::OsResult<> repair_private_file(const std::filesystem::path& path);

// Creates the directory and its parents; sets it to 0700 unless it is exactly that already.
gax_base::OsResult<> ensure_private_directory(const std::filesystem::path& path);

// Writes agents.json: the pretty document through a fresh owner-private temporary file in the
// target's directory, synced and renamed over the target.
std::expected<void, SupervisorError> write_json_atomic(const std::filesystem::path& target, const AgentsDocument& doc,
                                                       const std::shared_ptr<gax_base::FileEnv>& env =
                                                           gax_base::FileEnv::real());

// Writes any text document the same way (manifests, registry entries).
gax_base::OsResult<> write_private_document(const std::filesystem::path& target, std::string_view bytes,
                                            const std::shared_ptr<gax_base::FileEnv>& env = gax_base::FileEnv::real());

}  // namespace gax_supervisor
