// Owner-private stored documents, through gax_base's descriptor-based private files: folders are
// walked without following links; a missing folder is made 0700, an existing one must be the
// user's and writable by no one else, and its mode is never changed; documents are 0600 files
// replaced atomically (a fresh temporary file of a unique name, synced, renamed); reads change
// nothing on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gax_base/file_env.hpp"
#include "gax_base/os_error.hpp"
#include "gax_supervisor/errors.hpp"
#include "gax_supervisor/records.hpp"

namespace gax_supervisor {

// Creates the missing folders of `path` (0700) and checks an existing last one is owner-private
// (refused when others can write it); nothing that existed is re-moded, no link is followed.
gax_base::OsResult<> ensure_private_directory(const std::filesystem::path& path);

// The whole document at `path` (none when it or its folder is missing); a link, a non-regular
// file, or a file or folder others can write is refused. Changes nothing.
gax_base::OsResult<std::optional<std::string>> read_private_document(const std::filesystem::path& path);

// Writes agents.json: the pretty document through a fresh owner-private temporary file in the
// target's directory, synced and renamed over the target.
std::expected<void, SupervisorError> write_json_atomic(
    const std::filesystem::path& target, const AgentsDocument& doc,
    const std::shared_ptr<gax_base::FileEnv>& env = gax_base::FileEnv::real());

// Writes any text document the same way (manifests, registry entries).
gax_base::OsResult<> write_private_document(const std::filesystem::path& target, std::string_view bytes,
                                            const std::shared_ptr<gax_base::FileEnv>& env = gax_base::FileEnv::real());

}  // namespace gax_supervisor
