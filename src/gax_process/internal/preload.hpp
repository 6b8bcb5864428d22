// A sanitized build of this library may run inside a host that is not instrumented (the Python
// interpreter), with the sanitizer's runtime preloaded into it through LD_PRELOAD. The programs
// started from here (a browser above all) are not built for that runtime: it must not be loaded
// into them with the rest of the environment.
#pragma once

#include <string>
#include <string_view>

namespace gax_process::internal {

// Whether this library was built with AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif
#else
inline constexpr bool sanitized_build = false;
#endif

// An LD_PRELOAD value without the sanitizer runtimes it names (libasan, libubsan, and clang's
// libclang_rt.asan / .ubsan) and the C++ runtime, which is preloaded with them (the sanitizer
// wraps functions of it only when it is loaded first), the other entries kept in order, joined
// by ':'. Entries are separated by ':' or white space, as the dynamic loader reads them.
std::string without_sanitizer_runtimes(std::string_view preload);

}  // namespace gax_process::internal
