// Words for the command lines tests hand to a shell (std::system, popen).
#pragma once

#include <string>
#include <string_view>

namespace gax_testing {

// `word` as one word of a POSIX shell's command line, whatever it holds: a path of a clone, a
// build or a temporary folder may hold blanks, quotes or a dollar sign.
inline std::string shell_word(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace gax_testing
