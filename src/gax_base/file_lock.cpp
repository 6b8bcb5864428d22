#include "gax_base/file_lock.hpp"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace gax_base {

namespace {
constexpr std::string_view kLockInterruptedPrefix = "interrupted while waiting for the lock of ";
}

OsResult<> lock_file(int fd, int how, const LockWait& wait, std::string_view what) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + wait.limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(OsError::last());
    if (wait.stop && wait.stop())
      return std::unexpected(OsError::other(std::string(kLockInterruptedPrefix) + std::string(what)));
    const auto now = clock::now();
    if (now >= deadline)
      return std::unexpected(OsError::would_block("timed out after " + std::to_string(wait.limit.count()) +
                                                  " ms waiting for the lock of " + std::string(what)));
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

bool is_lock_wait_interrupted(const OsError& e) {
  return e.kind == OsErrorKind::other && e.text.starts_with(kLockInterruptedPrefix);
}

}  // namespace gax_base
