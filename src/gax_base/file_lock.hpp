// Advisory file locks (flock) taken with a bounded wait that a caller can end early.
//
// A lock held by another process can be held for ever; a wait for it must neither outlast the
// caller's limit nor ignore Ctrl-C. The wait tries the lock without blocking and sleeps between
// tries (1 ms, doubling to 20 ms), asking `stop` before each sleep, so a stop is seen within
// about 20 ms.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "gax_base/os_error.hpp"

namespace gax_base {

// How long a lock wait may last, and what ends it early.
struct LockWait {
  // The wait's bound. Waits for the module's own files default to this.
  static constexpr std::chrono::milliseconds kDefaultLimit{30'000};

  std::chrono::milliseconds limit = kDefaultLimit;
  // Asked between tries; true ends the wait (the caller was interrupted).
  std::function<bool()> stop;
};

// Takes flock(fd, how) (LOCK_EX or LOCK_SH). Errors: would_block with
// "timed out after N ms waiting for the lock of <what>" when the limit passes;
// other with "interrupted while waiting for the lock of <what>" when `stop` said so;
// the system's error when flock itself fails.
OsResult<> lock_file(int fd, int how, const LockWait& wait, std::string_view what);

// True for the error lock_file gives when `stop` ended the wait.
bool is_lock_wait_interrupted(const OsError& e);

}  // namespace gax_base
