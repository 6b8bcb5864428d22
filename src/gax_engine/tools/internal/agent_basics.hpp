// The built-in tools an action runtime runs by itself: read_file, write_file, edit_file, find_files,
// grep_files, list_dir and calculate, reached through execute_inner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gax_engine::substrate {
class Substrate;
}

namespace gax_engine::tools {

class ReadLedger;

// nullopt: not a built-in tool. Otherwise the result object or the failure text.
using ToolOutcome = std::optional<std::expected<boost::json::value, std::string>>;

// Runs one built-in tool. Parameters are read as members of an object (anything else has none);
// result objects list their members in key order.
boost::asio::awaitable<ToolOutcome> execute_inner(std::shared_ptr<substrate::Substrate> substrate, std::string tool,
                                                  boost::json::value params, std::shared_ptr<ReadLedger> ledger);

// True for the seven names served by execute_inner (exact, case-sensitive).
bool is_builtin_tool(std::string_view tool);

// ---- helpers of edit_file, exposed for their own tests ----

// The read_file form of one line: the number right-aligned in six columns, a tab, the text.
std::string numbered_line(std::uint64_t number, std::string_view text);

struct NumberedSpan {
  std::string text;     // old_text with its pasted line-number prefixes removed
  std::uint64_t start;  // first line index quoted (0-based)
  std::uint64_t end;    // exclusive
};
// Recognises old_text pasted from read_file output (numbered lines that exactly quote the file).
std::optional<NumberedSpan> unnumbered_read_text(std::string_view content, std::string_view old_text);

// Leading spaces, digits, then a tab.
bool looks_like_pasted_line_number(std::string_view text);

struct IndentationBlock {
  std::string block;  // exactly as in the file
  std::uint64_t start;
  std::uint64_t end;
};
// The one block of the content that equals old_text after ignoring leading indentation and line endings.
std::optional<IndentationBlock> indentation_hint(std::string_view content, std::string_view old_text);

}  // namespace gax_engine::tools
