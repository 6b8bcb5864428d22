// A first pass over Claude Code's event lines for a fold that no one follows: a SIMD JSON reader
// folds the lines whose shape it can vouch for, and hands every other line (malformed, a field of
// the wrong type, a repeated field, deep nesting, a big number) to the exact reader, which gives the
// same result or the exact error.
#pragma once

#include <memory>
#include <string_view>

#include "gax_external_agents/result.hpp"

namespace gax_external_agents::runner {

class FastFold {
 public:
  FastFold();
  ~FastFold();
  FastFold(const FastFold&) = delete;
  FastFold& operator=(const FastFold&) = delete;
  // True when the line (already trimmed, not blank) was folded into `r`; false leaves `r` as it was.
  // `padded`: kLinePadding readable bytes follow the line, so it is read in place, not copied.
  bool fold(std::string_view line, InvokeResult& r, bool padded = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gax_external_agents::runner
