// Long analyses run on the caller's thread, which may hold a lock the host needs to notice an
// interrupt (the Python layer holds the GIL, so Ctrl-C would wait for the whole analysis). The host
// installs a check for the thread; analyses count their steps with poll_interrupt, which runs the
// check every kPollEvery steps and abandons the analysis by throwing Interrupted when it says stop.
#pragma once

#include <cstdint>
#include <exception>

namespace gax_ir {
inline namespace interrupt {

struct Interrupted : std::exception {
  const char* what() const noexcept override { return "analysis interrupted"; }
};

// True: stop the analysis.
using InterruptCheck = bool (*)(void* ctx);

// A step is at most a few microseconds of work, so a check runs well within a millisecond or two.
inline constexpr std::uint32_t kPollEvery = 1024;

// Installs `check` for the calling thread while it lives; the one installed before comes back after.
class InterruptScope {
 public:
  InterruptScope(InterruptCheck check, void* ctx);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptCheck saved_check_;
  void* saved_ctx_;
};

namespace detail {
extern thread_local std::uint32_t poll_countdown;
void poll_now();
}  // namespace detail

// One step of a long analysis. Without a check installed, a counter and nothing more.
inline void poll_interrupt() {
  if (--detail::poll_countdown == 0) [[unlikely]]
    detail::poll_now();
}

}  // namespace interrupt
}  // namespace gax_ir
