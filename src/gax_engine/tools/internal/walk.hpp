// Directory walking, glob translation and the small path helpers of the search tools.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace gax_engine::tools {

// Depth-first walk that calls the visitor for every regular file. A root that is a regular file
// (following links) is visited alone. Hidden and build/cache names are skipped, symbolic links are
// neither visited nor followed, entries come in the order the system lists them. Stops at the first error.
std::expected<void, std::string> walk_files(const std::filesystem::path& root,
                                            const std::function<void(const std::filesystem::path&)>& visitor);

// Names no search enters: those starting with "." and "target", "node_modules", "__pycache__".
bool should_skip_name(std::string_view name);

// Decided by the extension of the last path component alone.
bool is_text_file(const std::filesystem::path& path);

// A glob translated into an anchored regular expression.
class GlobRegex {
 public:
  explicit GlobRegex(std::shared_ptr<const re2::RE2> re);
  bool matches(std::string_view haystack) const;
  const std::string& pattern() const;

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// "**/" any run of whole directories, "**" anything but a line feed, "*" within one component,
// "?" one character other than '/', everything else literal. Error: "invalid glob pattern: {}".
std::expected<GlobRegex, std::string> glob_to_regex(std::string_view pattern);

// The text a glob is matched against: the file name for a pattern without '/', else the path
// relative to the search root (plain text prefix removed, then leading '/').
std::string glob_haystack(bool pattern_has_slash, std::string_view path, std::string_view root);

// One single-quoted POSIX shell word, whatever the text holds.
std::string shell_quote(std::string_view text);

// Same as LocalSubstrate::resolve_path.
std::expected<std::filesystem::path, std::string> local_resolve(std::string_view path);

}  // namespace gax_engine::tools
