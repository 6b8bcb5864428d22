#include "gax_memory/json_extract.hpp"

#include "gax_base/unicode.hpp"

namespace gax_memory {
inline namespace json_extract {
namespace {

constexpr std::string_view kFence = "```";

// The block that starts at `content_start` and runs to the next fence, or nothing when the
// closing fence is missing.
std::optional<std::string_view> block_from(std::string_view text, std::size_t content_start) {
  const std::size_t close = text.find(kFence, content_start);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(content_start, close - content_start);
}

// The trimmed block after the first occurrence of `opening` (a fence plus its tag).
std::optional<std::string_view> first_block(std::string_view text, std::string_view opening) {
  const std::size_t at = text.find(opening);
  if (at == std::string_view::npos) return std::nullopt;
  auto block = block_from(text, at + opening.size());
  if (!block) return std::nullopt;
  return gax_base::trim_white_space(*block);
}

}  // namespace

std::optional<std::string> balanced_braces(std::string_view text, char open, char close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return std::string(text.substr(start, i - start + 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_json_object(std::string_view text) {
  if (auto block = first_block(text, "```json"); block && !block->empty() && block->front() == '{') {
    return std::string(*block);
  }
  if (auto block = first_block(text, "```\n"); block && !block->empty() && block->front() == '{') {
    return std::string(*block);
  }
  if (auto block = first_block(text, kFence); block && block->find('{') != std::string_view::npos) {
    if (auto inner = balanced_braces(*block, '{', '}')) return inner;
  }
  return balanced_braces(text, '{', '}');
}

std::optional<std::string> extract_json_array(std::string_view text) {
  if (auto block = first_block(text, "```json");
      block && !block->empty() && (block->front() == '[' || block->front() == '{')) {
    return std::string(*block);
  }
  if (auto block = first_block(text, kFence); block && !block->empty() && block->front() == '[') {
    return std::string(*block);
  }
  return balanced_braces(text, '[', ']');
}

}  // namespace json_extract
}  // namespace gax_memory
