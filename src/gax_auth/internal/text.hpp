// Small text helpers the credential files share.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace gax_auth::internal {

// A line for the user about a credential step that failed without failing the read.
inline void diagnostic(const std::string& line) { std::fprintf(stderr, "gax-auth: %s\n", line.c_str()); }

// An API base as bases are compared: without its trailing slashes.
inline std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace gax_auth::internal
