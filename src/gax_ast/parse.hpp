// The parse entry: one text, one language, one outline. Each call makes and releases its own
// parser and tree on the calling thread, so calls run in parallel without locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "gax_ast/types.hpp"

namespace gax_base {
class Clock;
}

namespace gax_ast {

// What one parse may cost. Texts come from prompts and files nobody vetted: a text over the size
// limit, or a parse that runs past its time or is stopped, gives no outline at all rather than a
// partial one.
struct ParseLimits {
  // 16 MiB: well above any source file worth outlining, and far below the 4 GiB the parser's
  // 32-bit offsets can address.
  static constexpr std::size_t kDefaultMaxSourceBytes = std::size_t{16} << 20;
  static constexpr std::chrono::milliseconds kDefaultMaxParseTime{3000};

  std::size_t max_source_bytes = kDefaultMaxSourceBytes;
  std::chrono::milliseconds max_parse_time = kDefaultMaxParseTime;
  // The clock the time limit is measured on; null: the process's monotonic clock.
  const gax_base::Clock* clock = nullptr;
  // Asked while the parse runs; true ends it (no outline).
  std::function<bool()> stop;
};

// The outline of `source` (UTF-8) read as `language`. Absent when the grammar cannot be installed,
// the parser gives no tree, or a limit ends the parse. Text the grammar cannot read still gives
// the declarations it can recognise.
std::optional<types::ParsedFile> parse(std::string_view source, types::Language language,
                                       const ParseLimits& limits = {});

}  // namespace gax_ast
