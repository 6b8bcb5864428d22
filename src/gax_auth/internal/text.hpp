// Small text helpers the credential files share.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace gax_auth::internal {

// A line for the user about a credential step that failed without failing the read.
inline void diagnostic(const std::string& line) { std::fprintf(stderr, "gax-auth: %s\n", line.c_str()); }

}  // namespace gax_auth::internal
