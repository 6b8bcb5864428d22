// edit_file and the helpers that make it forgiving of text pasted from read_file.
#include <algorithm>
#include <charconv>

#include "gax_async/sync.hpp"
#include "gax_engine/substrate/internal/substrate.hpp"
#include "gax_engine/substrate/internal/text.hpp"
#include "gax_engine/tools/internal/agent_basics.hpp"
#include "gax_engine/tools/internal/read_ledger.hpp"
#include "gax_engine/tools/internal/tool_internal.hpp"

namespace gax_engine::tools {

namespace json = boost::json;
using detail::Outcome;
using detail::Task;

namespace {

// Pieces cut after each line feed, each keeping its line feed; a last piece without one counts when
// it is not empty.
std::vector<std::string_view> split_inclusive(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t j = text.find('\n', i);
    const std::size_t end = j == std::string_view::npos ? text.size() : j + 1;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// One or more ASCII digits, optionally after one '+', fitting in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim_indent(std::string_view s) {
  const std::size_t i = s.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view strip_line_ending(std::string_view piece) {
  if (piece.ends_with("\r\n")) return piece.substr(0, piece.size() - 2);
  if (piece.ends_with('\n')) return piece.substr(0, piece.size() - 1);
  return piece;
}

std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, i)) {
    out.append(text.substr(i, at - i));
    out.append(to);
    i = at + from.size();
  }
  out.append(text.substr(i));
  return out;
}

std::uint64_t count_feeds(std::string_view s) {
  return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace

std::optional<NumberedSpan> unnumbered_read_text(std::string_view content, std::string_view old_text) {
  const auto lines = detail::split_lines(content);
  const std::uint64_t n = lines.size();
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t k = 0;
  for (std::string_view piece : split_inclusive(old_text)) {
    const std::size_t tab = piece.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    const std::string_view prefix = piece.substr(0, tab);
    const std::string_view rest = piece.substr(tab + 1);
    const std::size_t digits_at = prefix.find_first_not_of(' ');
    if (digits_at == std::string_view::npos) return std::nullopt;
    const auto number = parse_u64(prefix.substr(digits_at));
    if (!number || numbered_line(*number, "") != std::string(prefix) + "\t" || *number < 1) return std::nullopt;
    if (k == 0) start = *number - 1;
    if (start >= n || k >= n - start || *number != start + k + 1) return std::nullopt;
    const bool has_feed = piece.ends_with('\n');
    const std::string_view body = has_feed ? rest.substr(0, rest.size() - 1) : rest;
    if (body != lines[start + k]) return std::nullopt;
    text.append(rest);
    ++k;
  }
  if (text.empty()) return std::nullopt;
  std::size_t begin = 0;
  for (std::uint64_t i = 0; i < start; ++i) begin += lines[i].size() + 1;
  if (begin > content.size() || !content.substr(begin).starts_with(text)) return std::nullopt;
  const std::uint64_t count = detail::line_count(text);
  return NumberedSpan{std::move(text), start, start + count};
}

bool looks_like_pasted_line_number(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > digits && i < text.size() && text[i] == '\t';
}

std::optional<IndentationBlock> indentation_hint(std::string_view content, std::string_view old_text) {
  if (old_text.size() > 2048) return std::nullopt;
  std::vector<std::string_view> wanted;
  for (std::string_view line : detail::split_lines(old_text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    wanted.push_back(line);
  }
  if (wanted.empty() || wanted.size() > 12) return std::nullopt;
  if (std::all_of(wanted.begin(), wanted.end(),
                  [](std::string_view l) { return substrate::trim_unicode_space(l).empty(); }))
    return std::nullopt;
  for (auto& line : wanted) line = trim_indent(line);

  const auto pieces = split_inclusive(content);
  std::vector<std::size_t> offsets;
  std::size_t pos = 0;
  for (auto p : pieces) offsets.push_back(pos), pos += p.size();

  const std::size_t m = wanted.size();
  const bool keep_ending = old_text.ends_with('\n');
  std::optional<IndentationBlock> found;
  for (std::size_t w = 0; w + m <= pieces.size(); ++w) {
    bool match = true;
    for (std::size_t i = 0; i < m && match; ++i) match = trim_indent(strip_line_ending(pieces[w + i])) == wanted[i];
    if (!match) continue;
    const std::string_view last = pieces[w + m - 1];
    const std::size_t end = offsets[w + m - 1] + (keep_ending ? last.size() : strip_line_ending(last).size());
    const std::size_t len = end - offsets[w];
    if (len > 4096 || found) return std::nullopt;
    found = IndentationBlock{std::string(content.substr(offsets[w], len)), w, w + m};
  }
  return found;
}

namespace detail {

Task<Outcome> exec_edit_file(std::shared_ptr<substrate::Substrate> sub, std::string path, std::string old_text,
                             std::string new_text, bool replace_all, std::shared_ptr<ReadLedger> ledger) {
  auto lock = ledger->mutation_lock(path);
  auto guard = co_await lock->lock();
  const std::string shown = sub->display_path(path);

  auto read = co_await sub->read_text(path);
  if (!read) co_return fail(read.error());
  const std::string& content = *read;

  bool full = false;
  switch (ledger->check(path, content)) {
    case ReadCheck::Unread: co_return fail(read_first_error(shown, "editing"));
    case ReadCheck::Stale: co_return fail(stale_error(shown));
    case ReadCheck::Partial:
      if (replace_all) co_return fail(full_read_error(shown, "replacing every occurrence in"));
      break;
    case ReadCheck::Full: full = true; break;
  }
  if (old_text.empty())
    co_return fail(
        "old_text must be non-empty \u2014 pass the exact existing text to replace (use write_file to replace a whole "
        "file)");

  const auto seen = ledger->lines_seen(path, content);
  std::string search = old_text;
  std::string replacement = new_text;
  bool removed_numbers = false;
  if (!replace_all && content.find(old_text) == std::string::npos) {
    if (auto span = unnumbered_read_text(content, old_text); span && seen_covers(seen, span->start, span->end)) {
      search = std::move(span->text);
      removed_numbers = true;
    }
  }
  if (content.find(search) == std::string::npos && search.find('\n') != std::string::npos &&
      search.find('\r') == std::string::npos && content.find("\r\n") != std::string::npos) {
    std::string crlf_search = replace_every(search, "\n", "\r\n");
    if (content.find(crlf_search) != std::string::npos) {
      search = std::move(crlf_search);
      replacement = replace_every(replace_every(replacement, "\r\n", "\n"), "\n", "\r\n");
    }
  }

  const std::size_t occurrences = count_occurrences(content, search);
  if (occurrences == 0) {
    std::string message = "old_text not found in '" + shown + "'";
    if (looks_like_pasted_line_number(search))
      message += " \u2014 old_text looks like it includes read_file's line-number prefixes; strip them and retry";
    if (!replace_all) {
      if (auto hint = indentation_hint(content, search); hint && seen_covers(seen, hint->start, hint->end)) {
        message +=
            "\nOne block matches after ignoring leading indentation or line endings. No edit was applied. Inspect "
            "this block and retry with exact old_text, preserving the intended indentation in new_text.\n"
            "----- exact existing block -----\n" +
            hint->block + "\n----- end of block -----";
      }
    }
    co_return fail(std::move(message));
  }
  if (occurrences > 1 && !replace_all)
    co_return fail("old_text found " + std::to_string(occurrences) + " times in '" + shown +
                   "' and must match uniquely \u2014 pass `replace_all: true` to replace every occurrence, or add "
                   "surrounding context to old_text so it matches one place");

  const std::size_t first = content.find(search);
  std::string updated = replace_all ? replace_every(content, search, replacement)
                                    : content.substr(0, first) + replacement + content.substr(first + search.size());
  if (auto w = co_await sub->write_text(path, updated); !w) co_return fail(w.error());

  if (full) {
    ledger->record(path, updated, true);
  } else {
    const std::uint64_t start = count_feeds(std::string_view(content).substr(0, first));
    const std::uint64_t old_end = start + count_feeds(search) + 1;
    const std::uint64_t new_end = start + count_feeds(replacement) + 1;
    ledger->record_seen(path, updated, shift_seen_lines(seen, start, old_end, new_end));
  }

  json::object out;
  out["path"] = shown;
  out["removed_display_line_numbers"] = removed_numbers;
  out["replacements"] = static_cast<std::uint64_t>(replace_all ? occurrences : 1);
  out["summary"] = "replaced " + std::to_string(line_count(search)) + " lines with " +
                   std::to_string(line_count(replacement)) + " lines";
  co_return json::value(std::move(out));
}

}  // namespace detail
}  // namespace gax_engine::tools
