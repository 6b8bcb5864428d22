// A sanitized build of this library may run inside a host that is not instrumented (the Python
// interpreter), with the sanitizer's runtime preloaded into it through LD_PRELOAD. The programs
// started from here (a browser above all) are not built for that runtime: it must not be loaded
// into them with the rest of the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Whether `name` is one of the sanitizers' option variables (ASAN_OPTIONS, UBSAN_OPTIONS,
// LSAN_OPTIONS), which a runtime reads once, as its process starts: a program not built for it
// has no use for them.
bool is_sanitizer_option(std::string_view name);

// The variable of the keeper's environment that names, ':'-separated, the variables that are the
// keeper's own and not its child's: gax-keeper takes them and itself out before it starts the
// child (keeper_main.cpp spells the same name).
inline constexpr std::string_view kKeeperOwnEnv = "GAX_KEEPER_OWN_ENV";

// The keeper's environment for a child whose environment is `child_env`. The keeper of a
// sanitized build is built for its runtime: it gets the option variables of `host_env` (this
// process's environment) that `child_env` does not set, so that its reports go where this
// process's go, and they are named in kKeeperOwnEnv. Unchanged when there are none.
std::vector<std::string> keeper_env(std::vector<std::string> child_env, const char* const* host_env);

}  // namespace gax_process::internal
