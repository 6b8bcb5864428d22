// Shared pieces of the built-in tools (parameter reading, line splitting, the tool handlers).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_engine/tools/internal/agent_basics.hpp"

namespace gax_engine::tools::detail {

using gax_async::Task;
using Outcome = std::expected<boost::json::value, std::string>;

// A tool's failure, with the text the agent is shown.
inline Outcome fail(std::string text) { return std::unexpected(std::move(text)); }

// A JSON string member; absent, null or another type counts as absent.
std::optional<std::string> param_string(const boost::json::value& params, std::string_view key);
// A non-negative integer member that fits in 64 bits; floats, negatives and strings count as absent.
std::optional<std::uint64_t> param_count(const boost::json::value& params, std::string_view key);
// On only for the JSON value true.
bool param_flag(const boost::json::value& params, std::string_view key);

// Pieces between line feeds, each without its line feed; a final empty piece is not a line.
std::vector<std::string_view> split_lines(std::string_view content);
// The same count as split_lines(content).size().
std::uint64_t line_count(std::string_view content);

Task<Outcome> exec_edit_file(std::shared_ptr<substrate::Substrate> sub, std::string path, std::string old_text,
                             std::string new_text, bool replace_all, std::shared_ptr<ReadLedger> ledger);
Task<Outcome> exec_find_files(std::shared_ptr<substrate::Substrate> sub, std::string pattern, std::string path,
                              std::uint64_t max_results);
Task<Outcome> exec_grep_files(std::shared_ptr<substrate::Substrate> sub, std::string pattern, std::string path,
                              std::uint64_t max_results);
Task<Outcome> exec_list_dir(std::shared_ptr<substrate::Substrate> sub, std::string path);

// The timeout of the command routes of the search tools, in seconds.
inline constexpr double kSearchCommandTimeoutSecs = 30.0;

}  // namespace gax_engine::tools::detail
