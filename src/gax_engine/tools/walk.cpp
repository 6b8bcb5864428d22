/*
 * Walks directory trees, matches paths against glob patterns and prepares text for shells and path
 * lookups. A walk passes regular files to a visitor as it finds them, and the first error ends all
 * of it, after some files may have been visited. Glob matching takes two steps that must agree:
 * the pattern becomes an anchored regular expression, and the path is cut down to either its name
 * or its root-relative form before matching.
 */
#include "gax_engine/tools/internal/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "gax_base/unicode.hpp"
#include "gax_engine/substrate/internal/resolve.hpp"
#include "gax_engine/substrate/internal/text.hpp"

namespace gax_engine::tools {

using substrate::os_error_text;
using substrate::path_text;

namespace {

// Closes the stream on every return path. The descriptor from dirfd belongs to the stream and must
// not be closed separately.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Visits entries in the order readdir gives them, which is unspecified. Each level keeps its
// stream open while its subdirectories are walked, so depth costs one descriptor per level.
std::expected<void, std::string> walk_dir(const std::filesystem::path& dir,
                                          const std::function<void(const std::filesystem::path&)>& visitor) {
  std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
  if (!handle) return std::unexpected("failed to read dir '" + path_text(dir) + "': " + os_error_text(errno));
  const int dir_fd = dirfd(handle.get());
  for (;;) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared on each round because the visitor or a nested walk may have left it set.
    errno = 0;
    const dirent* entry = readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected("failed to read dir entry: " + os_error_text(errno));
      return {};
    }
    const std::string_view raw_name(entry->d_name);
    if (raw_name == "." || raw_name == "..") continue;
    // The lossy text serves only this test; the child path keeps the raw bytes, so a name that is
    // not valid UTF-8 can still be opened.
    if (should_skip_name(substrate::utf8_lossy(raw_name))) continue;
    const std::filesystem::path child = dir / std::string(raw_name);
    unsigned char type = entry->d_type;
    // Some filesystems do not report a type. The lookup does not follow links, so a link is not
    // mistaken for its target.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected("failed to read metadata for '" + path_text(child) + "': " + os_error_text(errno));
      // DT_LNK stands for everything that is neither a file nor a directory, since the branches
      // below ignore it.
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) {
      visitor(child);
    } else if (type == DT_DIR) {
      if (auto r = walk_dir(child, visitor); !r) return r;
    }
  }
}

}  // namespace

std::expected<void, std::string> walk_files(const std::filesystem::path& root,
                                            const std::function<void(const std::filesystem::path&)>& visitor) {
  struct stat st {};
  // stat follows links, so a root that links to a file is visited. The root's own name is not
  // tested against the skip rules. If stat fails, walk_dir reports the error when it opens the
  // path.
  if (stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    visitor(root);
    return {};
  }
  return walk_dir(root, visitor);
}

// Compares whole names and is case-sensitive: "Target" and "targets" pass. Files are subject to it
// as well as directories.
bool should_skip_name(std::string_view name) {
  return (!name.empty() && name.front() == '.') || name == "target" || name == "node_modules" || name == "__pycache__";
}

// Judges by the name alone, without opening the file. Extensions are case-sensitive.
bool is_text_file(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 27> kExtensions = {
      "c",   "h",   "cc",  "cs",  "go",  "js",  "kt",  "md",  "py",   "rb",   "rs",   "sh",   "ts",  "cpp",
      "css", "ini", "jsx", "sql", "tsx", "txt", "xml", "yml", "html", "java", "json", "toml", "yaml"};
  const std::string& native = path.native();
  const std::size_t slash = native.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot with no other does not start an extension: ".md" is refused, while ".bashrc.sh"
  // counts as "sh".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (auto candidate : kExtensions)
    if (candidate == ext) return true;
  return false;
}

GlobRegex::GlobRegex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}

bool GlobRegex::matches(std::string_view haystack) const {
  // A partial match is enough because glob_to_regex anchors the expression at both ends.
  return re2::RE2::PartialMatch(re2::StringPiece(haystack.data(), haystack.size()), *re_);
}

const std::string& GlobRegex::pattern() const { return re_->pattern(); }

std::expected<GlobRegex, std::string> glob_to_regex(std::string_view pattern) {
  std::string re = "^";
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern.compare(i, 3, "**/") == 0) {
      re += "(?:.*/)?";
      i += 3;
    } else if (pattern.compare(i, 2, "**") == 0) {
      re += ".*";
      i += 2;
    } else if (pattern[i] == '*') {
      re += "[^/]*";
      i += 1;
    } else if (pattern[i] == '?') {
      re += "[^/]";
      i += 1;
    } else {
      // One whole UTF-8 character (or a stray byte), quoted so it matches itself.
      const std::size_t len = static_cast<std::size_t>(std::abs(gax_base::utf8_sequence_length(pattern, i)));
      const char c = pattern[i];
      // Brackets and braces are escaped too, so "[ab].txt" matches only that literal text and not
      // "a.txt".
      if (len == 1 && std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) {
        re += '\\';
        re += c;
      } else if (len == 1 && static_cast<unsigned char>(c) < 0x20) {
        re += re2::RE2::QuoteMeta(re2::StringPiece(pattern.data() + i, 1));
      } else {
        re.append(pattern.substr(i, len));
      }
      i += len;
    }
  }
  re += "$";
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(re, options);
  // Covers patterns that RE2 refuses, such as one that exceeds its memory budget.
  if (!compiled->ok()) return std::unexpected("invalid glob pattern: " + compiled->error());
  return GlobRegex(std::move(compiled));
}

std::string glob_haystack(bool pattern_has_slash, std::string_view path, std::string_view root) {
  // A pattern without a slash is matched against the last path component, so "*.rs" can match
  // files at any depth.
  if (!pattern_has_slash) {
    const std::size_t sep = path.find_last_of("/\\");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
  }
  std::string p(path), r(root);
  for (char& c : p)
    if (c == '\\') c = '/';
  for (char& c : r)
    if (c == '\\') c = '/';
  std::string_view rest(p);
  // For "./docs/readme.md" and root "." this leaves "/docs/readme.md", and the loop below strips
  // the slash. A path that does not begin with the root is kept whole.
  if (rest.starts_with(r)) rest.remove_prefix(r.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped quote
    // is added and a new part is opened.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::expected<std::filesystem::path, std::string> local_resolve(std::string_view path) {
  return substrate::resolve_path(path);
}

}  // namespace gax_engine::tools
