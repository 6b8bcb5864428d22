#include "gax_engine/tools/internal/agent_basics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <numbers>

#include "gax_async/sync.hpp"
#include "gax_engine/substrate/internal/substrate.hpp"
#include "gax_engine/substrate/internal/text.hpp"
#include "gax_engine/tools/internal/calculator.hpp"
#include "gax_engine/tools/internal/read_ledger.hpp"
#include "gax_engine/tools/internal/tool_internal.hpp"
#include "gax_json/reply.hpp"

namespace gax_engine::tools {

namespace json = boost::json;
using detail::fail;
using detail::Outcome;
using detail::Task;

namespace detail {

std::optional<std::string> param_string(const json::value& params, std::string_view key) {
  return gax_json::string_at(params, {key});
}

std::optional<std::uint64_t> param_count(const json::value& params, std::string_view key) {
  return gax_json::whole_at(gax_json::member(params, key));
}

bool param_flag(const json::value& params, std::string_view key) {
  const auto* v = gax_json::member(params, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < content.size()) {
    const std::size_t j = content.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(content.substr(i));
      break;
    }
    out.push_back(content.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::uint64_t line_count(std::string_view content) {
  if (content.empty()) return 0;
  const auto feeds = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), '\n'));
  return content.back() == '\n' ? feeds : feeds + 1;
}

}  // namespace detail

namespace {

constexpr std::array<std::string_view, 7> kBuiltinTools = {"read_file",  "write_file", "edit_file", "find_files",
                                                           "grep_files", "list_dir",   "calculate"};

Task<Outcome> exec_read_file(std::shared_ptr<substrate::Substrate> sub, std::string path, std::uint64_t offset,
                             std::optional<std::uint64_t> limit, std::optional<std::uint64_t> max_bytes,
                             std::shared_ptr<ReadLedger> ledger) {
  auto content = co_await sub->read_text(path);
  if (!content) co_return fail(content.error());
  const auto lines = detail::split_lines(*content);
  const std::uint64_t n = lines.size();
  const std::uint64_t start = std::min(offset, n);
  std::uint64_t end = n;
  if (limit) end = *limit > n - start ? n : start + *limit;

  std::string window;
  std::uint64_t shown = 0;
  std::optional<std::string> note;
  std::uint64_t seen_end = end;
  for (std::uint64_t i = start; i < end; ++i) {
    const std::string rendered = numbered_line(i + 1, lines[i]);
    const std::uint64_t cost = rendered.size() + (shown > 0 ? 1 : 0);
    if (max_bytes && window.size() + cost > *max_bytes) {
      if (shown == 0) {
        const std::size_t k = substrate::floor_char_boundary(
            rendered, static_cast<std::size_t>(std::min<std::uint64_t>(*max_bytes, rendered.size())));
        window.append(rendered, 0, k);
        note = "line " + std::to_string(i + 1) + " is longer than one read can show and was cut after " +
               std::to_string(k) +
               " bytes; inspect it with shell (for example `cut -c` or python), or call read_file with offset=" +
               std::to_string(i + 1) + " to continue after it";
      } else {
        note = "showing lines " + std::to_string(start + 1) + "-" + std::to_string(i) + " of " + std::to_string(n) +
               "; call read_file with offset=" + std::to_string(i) + " to read further";
      }
      seen_end = i;
      break;
    }
    if (shown > 0) window += '\n';
    window += rendered;
    ++shown;
  }
  ledger->record_lines(path, *content, start, seen_end, n);

  json::object out;
  out["content"] = window;
  out["path"] = sub->display_path(path);
  out["size_bytes"] = static_cast<std::uint64_t>(content->size());
  out["total_lines"] = n;
  if (note) out["truncated"] = *note;
  co_return json::value(std::move(out));
}

Task<Outcome> exec_write_file(std::shared_ptr<substrate::Substrate> sub, std::string path, std::string content,
                              bool append, std::shared_ptr<ReadLedger> ledger) {
  auto lock = ledger->mutation_lock(path);
  auto guard = co_await lock->lock();
  const std::string shown = sub->display_path(path);

  std::optional<std::string> current;
  auto read = co_await sub->read_text(path);
  if (read) {
    current = std::move(*read);
  } else {
    auto state = co_await sub->path_state(path);
    if (!state) co_return fail("cannot determine whether '" + shown + "' is safe to create: " + state.error());
    if (*state == substrate::PathState::Exists)
      co_return fail("cannot modify existing file '" + shown + "' because it cannot be read as UTF-8: " + read.error());
  }
  if (current) {
    const std::string_view verb = append ? "appending to" : "overwriting";
    switch (ledger->check(path, *current)) {
      case ReadCheck::Unread: co_return fail(read_first_error(shown, verb));
      case ReadCheck::Stale: co_return fail(stale_error(shown));
      case ReadCheck::Partial: co_return fail(full_read_error(shown, verb));
      case ReadCheck::Full: break;
    }
  }
  const std::uint64_t written = content.size();
  std::string next = (append && current) ? *current + content : std::move(content);
  if (auto w = co_await sub->write_text(path, next); !w) co_return fail(w.error());
  ledger->record(path, next, true);

  json::object out;
  out["append"] = append;
  out["bytes_written"] = written;
  out["path"] = shown;
  co_return json::value(std::move(out));
}

Outcome exec_calculate(const std::string& expression) {
  const calc::Namespace names = [](std::string_view name, std::span<const double> args) -> std::optional<double> {
    if (name == "e" && args.empty()) return std::numbers::e;
    if (name == "pi" && args.empty()) return std::numbers::pi;
    if (name == "ln" && args.size() == 1) return std::log(args[0]);
    if (name == "sqrt" && args.size() == 1) return std::sqrt(args[0]);
    return std::nullopt;
  };
  auto value = calc::evaluate(expression, names);
  if (!value) return fail("failed to evaluate expression: " + value.error().display());
  json::object out;
  if (std::isfinite(*value))
    out["result"] = *value;
  else
    out["result"] = nullptr;
  return json::value(std::move(out));
}

}  // namespace

bool is_builtin_tool(std::string_view tool) {
  return std::find(kBuiltinTools.begin(), kBuiltinTools.end(), tool) != kBuiltinTools.end();
}

std::string numbered_line(std::uint64_t number, std::string_view text) {
  char prefix[32];
  const int n = std::snprintf(prefix, sizeof prefix, "%6llu\t", static_cast<unsigned long long>(number));
  std::string out(prefix, static_cast<std::size_t>(n));
  out.append(text);
  return out;
}

namespace {

Task<ToolOutcome> finished(ToolOutcome outcome) { co_return outcome; }

// A tool's failure for an exception that reached the tool boundary (memory running out, a fault
// of a substrate): the call fails, the runtime goes on.
std::string exception_text(std::string_view tool, std::exception_ptr error) {
  std::string why = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    why = "out of memory";
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  return std::string(tool) + " failed: " + why;
}

Task<ToolOutcome> lift(std::string tool, Task<Outcome> task) {
  std::exception_ptr error;
  try {
    co_return co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  co_return fail(exception_text(tool, error));
}

Task<ToolOutcome> dispatch(std::shared_ptr<substrate::Substrate> substrate, std::string tool, json::value params,
                           std::shared_ptr<ReadLedger> ledger);

}  // namespace

Task<ToolOutcome> execute_inner(std::shared_ptr<substrate::Substrate> substrate, std::string tool, json::value params,
                                std::shared_ptr<ReadLedger> ledger) {
  try {
    return dispatch(std::move(substrate), tool, std::move(params), std::move(ledger));
  } catch (...) {
    return finished(fail(exception_text(tool, std::current_exception())));
  }
}

namespace {

// Parameters are checked here, before any coroutine frame exists; each tool's work is its own task,
// whose exceptions lift() turns into the tool's failure.
Task<ToolOutcome> dispatch(std::shared_ptr<substrate::Substrate> substrate, std::string tool, json::value params,
                           std::shared_ptr<ReadLedger> ledger) {
  using detail::param_count;
  using detail::param_flag;
  using detail::param_string;
  auto required = [&](std::string_view key) { return param_string(params, key); };
  auto missing = [](std::string_view key) { return finished(fail("missing '" + std::string(key) + "' parameter")); };

  if (tool == "read_file") {
    auto path = required("path");
    if (!path) return missing("path");
    return lift(tool, exec_read_file(substrate, std::move(*path), param_count(params, "offset").value_or(0),
                                     param_count(params, "limit"), param_count(params, "max_output_bytes"), ledger));
  }
  if (tool == "write_file") {
    auto path = required("path");
    if (!path) return missing("path");
    auto content = required("content");
    if (!content) return missing("content");
    return lift(
        tool, exec_write_file(substrate, std::move(*path), std::move(*content), param_flag(params, "append"), ledger));
  }
  if (tool == "edit_file") {
    auto path = required("path");
    if (!path) return missing("path");
    auto old_text = required("old_text");
    if (!old_text) return missing("old_text");
    auto new_text = required("new_text");
    if (!new_text) return missing("new_text");
    return lift(tool, detail::exec_edit_file(substrate, std::move(*path), std::move(*old_text), std::move(*new_text),
                                             param_flag(params, "replace_all"), ledger));
  }
  if (tool == "find_files") {
    auto pattern = required("pattern");
    if (!pattern) return missing("pattern");
    return lift(tool, detail::exec_find_files(substrate, std::move(*pattern), required("path").value_or("."),
                                              param_count(params, "max_results").value_or(1000)));
  }
  if (tool == "grep_files") {
    auto pattern = required("pattern");
    if (!pattern) return missing("pattern");
    return lift(tool, detail::exec_grep_files(substrate, std::move(*pattern), required("path").value_or("."),
                                              param_count(params, "max_results").value_or(50)));
  }
  if (tool == "list_dir") return lift(tool, detail::exec_list_dir(substrate, required("path").value_or(".")));
  if (tool == "calculate") {
    auto expression = required("expression");
    if (!expression) return missing("expression");
    return finished(exec_calculate(*expression));
  }
  return finished(std::nullopt);
}

}  // namespace

}  // namespace gax_engine::tools
