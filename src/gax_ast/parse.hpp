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
//
// The size limit decides which texts are outlined; the time limit is a safety net against input
// the parser's error recovery cannot get through in linear time, and grows with the text, so a
// well-formed text under the size limit never meets it. The slowest of the grammars read about
// 1.2 MB of well-formed code a second on a machine loaded 2.6 times over its cores (a release
// build; the test build's parser about as fast); the allowance per MiB is 5 times what that takes.
struct ParseLimits {
  // 16 MiB: well above any source file worth outlining, and far below the 4 GiB the parser's
  // 32-bit offsets can address. A tree takes about 40 bytes per byte of text (640 MB at the limit).
  static constexpr std::size_t kDefaultMaxSourceBytes = std::size_t{16} << 20;
  static constexpr std::chrono::milliseconds kDefaultBaseParseTime{3000};
  static constexpr std::chrono::milliseconds kDefaultParseTimePerMiB{4000};

  std::size_t max_source_bytes = kDefaultMaxSourceBytes;
  // The time a parse of n bytes may take: base_parse_time + n / 1 MiB * parse_time_per_mib.
  std::chrono::milliseconds base_parse_time = kDefaultBaseParseTime;
  std::chrono::milliseconds parse_time_per_mib = kDefaultParseTimePerMiB;
  // The caller's clock, on which the time limit is measured; without one the parse has no time
  // limit (the size limit and `stop` still hold): this component reads no clock of its own.
  const gax_base::Clock* clock = nullptr;
  // Asked while the parse runs; true ends it (no outline).
  std::function<bool()> stop;

  // The time limit of a text of `bytes` bytes.
  std::chrono::milliseconds time_limit(std::size_t bytes) const;
};

// The outline of `source` (UTF-8) read as `language`. Absent when the grammar cannot be installed,
// the parser gives no tree, or a limit ends the parse. Text the grammar cannot read still gives
// the declarations it can recognise.
std::optional<types::ParsedFile> parse(std::string_view source, types::Language language,
                                       const ParseLimits& limits = {});

}  // namespace gax_ast
