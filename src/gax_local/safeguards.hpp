// What every model download leans on: one lock per model so downloads of one model never overlap,
// a free-space check before a download, and the content check and purge of corrupt hub-cache files
// after a model failed to load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gax_async/sync.hpp"
#include "gax_async/task.hpp"

namespace gax_services {
class ProcessSpawner;
}

namespace gax_local {

// The process-wide download lock of a key (a row id or a GGUF list name); waiters are served in
// arrival order and the same key always names the same lock.
gax_async::Task<gax_async::Mutex::Guard> acquire_model_lock(std::string key);

// Runs `df -Pk` on the nearest existing ancestor of `dir` (no run for a need of 0): the refusal
// message, or none. A `df` that cannot run or prints something unexpected never refuses.
gax_async::Task<std::optional<std::string>> check_disk_space(gax_services::ProcessSpawner& processes,
                                                             std::filesystem::path dir, std::uint64_t needed_mb);

enum class CacheFileCheck : std::uint8_t { Verified, Unverifiable, Corrupt };
// A hub blob (parent "blobs", 64 hex digits of name) is hashed against its name; anything else
// that is a non-empty regular file cannot be verified.
CacheFileCheck verify_cache_file(const std::filesystem::path& path);

// Deletes the corrupt entries under `dir` (any depth, links not followed into directories); for a
// link whose target is a blob inside `hub`'s blob folders, the corrupt blob goes too. Returns how
// many entries were deleted.
std::uint64_t purge_corrupt_cache_files(const std::filesystem::path& dir, const std::filesystem::path& hub);

}  // namespace gax_local
