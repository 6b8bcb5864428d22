// find_files, grep_files and list_dir: walked in-process on a local substrate, through standard Unix
// commands on any other.
#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "gax_base/regular_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_engine/substrate/internal/resolve.hpp"
#include "gax_engine/substrate/internal/substrate.hpp"
#include "gax_engine/substrate/internal/text.hpp"
#include "gax_engine/tools/internal/tool_internal.hpp"
#include "gax_engine/tools/internal/walk.hpp"

namespace gax_engine::tools::detail {

namespace json = boost::json;
using substrate::os_error_text;
using substrate::path_text;
using substrate::Result;

namespace {

constexpr std::uint64_t kGrepMaxFileBytes = 524288;

json::value match_object(std::uint64_t line, std::string path, std::string_view text) {
  json::object m;
  m["line"] = line;
  m["path"] = std::move(path);
  m["text"] = text;
  return m;
}

// size_bytes is null for anything but a regular file.
json::value entry_object(bool is_dir, std::string name, std::string path, bool is_file, std::uint64_t size) {
  json::object e;
  e["is_dir"] = is_dir;
  e["name"] = std::move(name);
  e["path"] = std::move(path);
  if (is_file)
    e["size_bytes"] = size;
  else
    e["size_bytes"] = nullptr;
  return e;
}

json::value files_result(json::array files, bool truncated) {
  json::object out;
  out["count"] = static_cast<std::uint64_t>(files.size());
  out["files"] = std::move(files);
  out["truncated"] = truncated;
  return out;
}

json::value matches_result(json::array matches, bool truncated) {
  json::object out;
  out["count"] = static_cast<std::uint64_t>(matches.size());
  out["matches"] = std::move(matches);
  out["truncated"] = truncated;
  return out;
}

json::value list_result(json::array entries, std::string path) {
  json::object out;
  out["entries"] = std::move(entries);
  out["path"] = std::move(path);
  return out;
}

// Lines without their endings ("\n" or "\r\n"); a final empty piece is not a line.
std::vector<std::string_view> text_lines(std::string_view text) {
  auto lines = split_lines(text);
  for (auto& l : lines)
    if (l.ends_with('\r')) l.remove_suffix(1);
  return lines;
}

// A searchable file's text, or nullopt when it is too large, unreadable or not UTF-8.
std::optional<std::string> read_searchable(const std::filesystem::path& p) {
  // The walk saw a regular file, but the entry may have been swapped since: the read refuses a
  // FIFO put in its place without waiting on it.
  auto data = gax_base::read_regular_file(p, gax_base::RegularFileRead{.max_bytes = kGrepMaxFileBytes});
  if (!data || !*data || !substrate::is_valid_utf8(**data)) return std::nullopt;
  return std::move(**data);
}

std::unique_ptr<re2::RE2> compile_regex(const std::string& pattern, std::string& error) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) {
    error = re->error();
    return nullptr;
  }
  return re;
}

// find reads a path operand as part of its expression when it begins with '-' or is one of its
// operator words ("!", "(", ")", ","), so `find '!' -type f` would list the wrong thing. Such a
// relative path gets a "./" in front, which names the same entry; every other path stays as given.
std::string as_operand(const std::string& path) {
  const bool expression_like = path.starts_with('-') || path == "!" || path == "(" || path == ")" || path == ",";
  return expression_like ? "./" + path : path;
}

// A command's standard output, and whether it was cut at the substrate's output limit.
struct CommandText {
  std::string text;
  bool cut = false;
};

Task<Result<CommandText>> run_search_command(substrate::Substrate& sub, std::string command) {
  auto out = co_await sub.run_command(std::move(command), kSearchCommandTimeoutSecs);
  if (!out) co_return std::unexpected(out.error());
  CommandText result{std::move(out->stdout_text), out->stdout_cut};
  // The line the cut went through is incomplete: a piece of a path or of a matching line would
  // be a wrong answer, so it is dropped.
  if (result.cut) {
    const std::size_t last_feed = result.text.rfind('\n');
    result.text.resize(last_feed == std::string::npos ? 0 : last_feed + 1);
  }
  co_return result;
}

// ---- local routes ----

Outcome find_local(const std::string& pattern, const std::string& path, std::uint64_t max_results) {
  auto root = local_resolve(path);
  if (!root) return fail(root.error());
  auto glob = glob_to_regex(pattern);
  if (!glob) return fail(glob.error());
  const bool has_slash = pattern.find('/') != std::string::npos;
  const std::string root_text = path_text(*root);
  json::array files;
  bool truncated = false;
  auto walked = walk_files(*root, [&](const std::filesystem::path& p) {
    if (truncated || !substrate::is_valid_utf8(p.native())) return;
    if (!glob->matches(glob_haystack(has_slash, p.native(), root_text))) return;
    if (files.size() < max_results)
      files.emplace_back(p.native());
    else
      truncated = true;  // a further match exists beyond the limit
  });
  if (!walked) return fail(walked.error());
  return files_result(std::move(files), truncated);
}

Outcome grep_local(const std::string& pattern, const std::string& path, std::uint64_t max_results) {
  auto root = local_resolve(path);
  if (!root) return fail(root.error());
  std::string error;
  auto re = compile_regex(pattern, error);
  if (!re) return fail("invalid regex pattern: " + error);
  json::array matches;
  bool truncated = false;
  auto walked = walk_files(*root, [&](const std::filesystem::path& p) {
    if (truncated || !is_text_file(p)) return;
    auto text = read_searchable(p);
    if (!text) return;
    const std::string shown = path_text(p);
    const auto lines = text_lines(*text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!re2::RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), *re)) continue;
      if (matches.size() >= max_results) {
        truncated = true;  // a further match exists; read no more files
        return;
      }
      matches.push_back(match_object(i + 1, shown, lines[i]));
    }
  });
  if (!walked) return fail(walked.error());
  return matches_result(std::move(matches), truncated);
}

Outcome list_local(const std::string& path) {
  auto dir = local_resolve(path);
  if (!dir) return fail(dir.error());
  DIR* handle = ::opendir(dir->c_str());
  if (handle == nullptr) return fail("failed to read dir '" + path_text(*dir) + "': " + os_error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(handle, ::closedir);
  json::array entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) return fail("failed to read dir entry: " + os_error_text(errno));
      break;
    }
    const std::string_view raw(entry->d_name);
    if (raw == "." || raw == "..") continue;
    std::string name = substrate::utf8_lossy(raw);
    if (should_skip_name(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail("failed to read metadata for '" + name + "': " + os_error_text(errno));
    entries.push_back(entry_object(S_ISDIR(st.st_mode), std::move(name), path_text(*dir / std::string(raw)),
                                   S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)));
  }
  return list_result(std::move(entries), path_text(*dir));
}

// ---- command routes ----

std::optional<std::uint64_t> parse_line_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

Task<Outcome> exec_find_files(std::shared_ptr<substrate::Substrate> sub, std::string pattern, std::string path,
                              std::uint64_t max_results) {
  if (sub->is_local()) co_return find_local(pattern, path, max_results);
  const std::string operand = as_operand(path);
  auto out = co_await run_search_command(*sub, "find " + shell_quote(operand) + " -type f");
  if (!out) co_return fail(out.error());
  auto glob = glob_to_regex(pattern);
  if (!glob) co_return fail(glob.error());
  const bool has_slash = pattern.find('/') != std::string::npos;
  json::array files;
  // Output cut at the limit may hold fewer matches than there are.
  bool truncated = out->cut;
  for (std::string_view line : text_lines(out->text)) {
    if (line.empty()) continue;
    const std::size_t sep = line.find_last_of("/\\");
    if (should_skip_name(sep == std::string_view::npos ? line : line.substr(sep + 1))) continue;
    if (!glob->matches(glob_haystack(has_slash, line, operand))) continue;
    if (files.size() >= max_results) {
      truncated = true;
      break;
    }
    files.emplace_back(line);
  }
  co_return files_result(std::move(files), truncated);
}

Task<Outcome> exec_grep_files(std::shared_ptr<substrate::Substrate> sub, std::string pattern, std::string path,
                              std::uint64_t max_results) {
  if (sub->is_local()) co_return grep_local(pattern, path, max_results);
  // -e and -- keep the pattern and the path from being read as options; -H names the file even when
  // the path is a single file.
  auto out = co_await run_search_command(*sub, "grep -rnHE -e " + shell_quote(pattern) + " -- " + shell_quote(path));
  if (!out) co_return fail(out.error());
  json::array matches;
  bool truncated = out->cut;
  for (std::string_view line : text_lines(out->text)) {
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const auto number = parse_line_number(line.substr(c1 + 1, c2 - c1 - 1));
    if (!number) continue;
    if (matches.size() >= max_results) {
      truncated = true;
      break;
    }
    matches.push_back(match_object(*number, std::string(line.substr(0, c1)), line.substr(c2 + 1)));
  }
  co_return matches_result(std::move(matches), truncated);
}

Task<Outcome> exec_list_dir(std::shared_ptr<substrate::Substrate> sub, std::string path) {
  if (sub->is_local()) co_return list_local(path);
  auto out = co_await run_search_command(*sub, "ls -1Ap -- " + shell_quote(path));
  if (!out) co_return fail(out.error());
  std::string base = path;
  base.resize(gax_base::trim_trailing_slashes(base).size());
  json::array entries;
  for (std::string_view line : text_lines(out->text)) {
    if (line.empty()) continue;
    std::string_view name = line;
    name = gax_base::trim_trailing_slashes(name);
    if (should_skip_name(name)) continue;
    entries.push_back(entry_object(line.ends_with('/'), std::string(name), base + "/" + std::string(name), false, 0));
  }
  co_return list_result(std::move(entries), path);
}

}  // namespace gax_engine::tools::detail
