// The work-contexts file ("work-contexts.json" in the product home): the default work context, an
// organisation of the maker's service that work belongs to unless told otherwise. Read with strict
// validation; rewritten here only to clear the default.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "gax_base/fork.hpp"
#include "gax_context/work_context.hpp"
#include "gax_json/json.hpp"

namespace gax_base {
class FileEnv;
}

namespace gax_auth {

struct WorkContextsFile {
  std::uint32_t schema = 1;
  std::optional<gax_context::WorkContext> default_context;  // JSON member "default"
  friend bool operator==(const WorkContextsFile&, const WorkContextsFile&) = default;
};

inline constexpr const char* kWorkContextsFileName = "work-contexts.json";

// Serialises read-modify-write sequences of the file within the process.
gax_base::ForkSafeMutex& work_contexts_file_mutex();

// The file of the product home `root` (none: the home cannot be resolved).
std::expected<std::filesystem::path, std::string> work_contexts_path(const std::optional<std::filesystem::path>& root);
// The validated default (it must name an organisation), none without a file or default, or why
// the file cannot be used.
std::expected<std::optional<gax_context::WorkContext>, std::string> read_work_contexts(
    const std::optional<std::filesystem::path>& root);
// Replaces the file whole and durably (owner-private) through `files` (null: the real file
// environment).
std::expected<void, std::string> write_work_contexts(const std::optional<std::filesystem::path>& root,
                                                     const WorkContextsFile& file, gax_base::FileEnv* files = nullptr);
// The written form: two-space indentation, "schema" then "default" (left out when none), a final
// line break.
std::string render_work_contexts(const WorkContextsFile& file);

}  // namespace gax_auth

GAX_JSON_DECLARE(gax_auth::WorkContextsFile)
