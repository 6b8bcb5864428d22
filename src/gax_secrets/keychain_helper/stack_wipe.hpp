// The wipe of the stack a thread's calls used below a frame of its own, for the keychain helper's
// threads (its main thread between requests, GDBus's worker when it reads the helper's wipe): the
// frames of calls that returned keep what they held (a name as D-Bus serialised it, a value being
// decoded) until a deeper call happens to overwrite it.
//
// As deep as the calls reached, measured at each wipe: the region below the frame was left zero by
// the last wipe, so the deepest byte that is not zero any more is how deep the calls since then
// went. The depth wiped is kept at twice the deepest reach seen: a wipe that finds the calls came
// into the deeper half of what it looks at doubles the depth and looks again, before it returns
// (and for every wipe after it), so that it ends only where half of what it looked at is untouched.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>

namespace gax_secrets::keychain_helper {

// Wipes the `depth` bytes (a multiple of 4096) below this function's frame and returns how far
// from their top the deepest byte that was not zero lay: 0 when nothing was left there. It calls
// nothing while it looks and wipes: a call's frame (a memset's) would lie just below the region,
// where the next, deeper look of a wipe that doubles its depth would take it for the calls'.
[[gnu::noinline]] inline std::size_t wipe_below_this_frame(std::size_t depth) {
  auto* low = static_cast<std::uintptr_t*>(__builtin_alloca(depth));
  // What lies there is what earlier calls left, not values the compiler knows of.
  asm volatile("" : "+r"(low)::"memory");
  const std::size_t count = depth / sizeof(std::uintptr_t);
  std::size_t at = 0;
  while (at < count && low[at] == 0) ++at;
  // Stores of a volatile, which the compiler neither drops nor turns into a call.
  volatile std::uintptr_t* const words = low;
  for (std::size_t i = at; i < count; ++i) words[i] = 0;
  asm volatile("" : : "r"(low) : "memory");
  return (count - at) * sizeof(std::uintptr_t);
}

class StackWipe {
 public:
  // `depth`: where the measure starts, a multiple of 4096.
  explicit StackWipe(std::size_t depth) : most_(most_depth()) { depth_ = depth < most_ ? depth : most_; }

  // Call it from the frame whose callees' stack is wiped.
  [[gnu::always_inline]] inline void operator()() {
    for (;;) {
      const std::size_t reached = wipe_below_this_frame(depth_);
      if (reached > deepest_) deepest_ = reached;
      if (reached <= depth_ / 2 || depth_ * 2 > most_) return;
      depth_ *= 2;
    }
  }

  // The depth wiped now, and the deepest reach the wipes found.
  std::size_t depth() const { return depth_; }
  std::size_t deepest() const { return deepest_; }

 private:
  // A quarter of the stack's limit, and no more than 4 MiB: the wipe must never reach past the
  // stack itself (a thread's stack is the limit's size; the main thread's grows up to it).
  static std::size_t most_depth() {
    constexpr std::size_t kMost = std::size_t{4} << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
    const std::size_t quarter = static_cast<std::size_t>(limit.rlim_cur) / 4 / 4096 * 4096;
    return quarter < kMost ? quarter : kMost;
  }

  std::size_t most_;
  std::size_t depth_;
  std::size_t deepest_ = 0;
};

}  // namespace gax_secrets::keychain_helper
