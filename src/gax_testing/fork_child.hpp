// Fork tests: what a forked child of this threaded process meets when another thread was inside
// a section at the fork (a thread of the parent holding an object's lock).
#pragma once

#include <chrono>
#include <functional>

namespace gax_testing {

// Under AddressSanitizer, the threads a forked child of this (threaded) process starts wait for
// ever on the sanitizer's own allocator lock, which fork copies held: gcc 12's runtime takes no
// care of it around fork. A fork test whose child starts threads (the shared runtime's, a pool's,
// a worker's) skips there with this reason.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkedChildrenCannotStartThreads = true;
#else
inline constexpr bool kForkedChildrenCannotStartThreads = false;
#endif
inline constexpr const char* kForkedThreadsSkip =
    "AddressSanitizer's allocator cannot serve the threads a forked child starts";

// Forks, runs `in_child` in the child and ends the child with what it returns (125 when it
// throws). The child's exit status; a child that has not ended within `limit` is killed: -1 then
// (it hung), -2 when a signal ended it.
int child_status(const std::function<int()>& in_child, std::chrono::milliseconds limit = std::chrono::seconds(10));

// As child_status, with another thread inside `hold` at the fork: `hold` is given `park`, which
// it calls where the fork must find it (with its lock held); `park` returns once the child has
// ended, and `hold` then finishes on its own. -3 when `hold` never called `park`.
int child_status_while_held(const std::function<void(const std::function<void()>& park)>& hold,
                            const std::function<int()>& in_child,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// In a child: 0 when `call` fails with gax_base::HeldAcrossFork (or an error whose text says the
// lock was held when the process was forked), 3 when it returns, 4 when it fails otherwise.
int refused_across_fork(const std::function<void()>& call);

}  // namespace gax_testing
