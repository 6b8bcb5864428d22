#include "gax_base/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gax_testing/temp_dir.hpp"

namespace gax_base {
namespace {

// Two open file descriptions of one file: flock treats them as two holders, as two processes.
struct TwoOpens {
  int a = -1;
  int b = -1;
  explicit TwoOpens(const std::filesystem::path& p) {
    a = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    b = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~TwoOpens() {
    ::close(a);
    ::close(b);
  }
};

TEST(LockFile, FreeLockIsTakenAtOnce) {
  gax_testing::TempDir dir;
  TwoOpens f(dir.path() / "x.lock");
  ASSERT_GE(f.a, 0);
  ASSERT_TRUE(lock_file(f.a, LOCK_EX, {}, "x").has_value());
  // Held now: a second holder cannot take it without waiting.
  EXPECT_NE(::flock(f.b, LOCK_EX | LOCK_NB), 0);
}

TEST(LockFile, HeldLockTimesOutWithTheBoundInTheText) {
  gax_testing::TempDir dir;
  TwoOpens f(dir.path() / "x.lock");
  ASSERT_EQ(::flock(f.a, LOCK_EX), 0);
  auto r = lock_file(f.b, LOCK_EX, LockWait{std::chrono::milliseconds(30), {}}, "the test file");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, OsErrorKind::would_block);
  EXPECT_EQ(r.error().message(), "timed out after 30 ms waiting for the lock of the test file");
  EXPECT_FALSE(is_lock_wait_interrupted(r.error()));
}

TEST(LockFile, StopEndsTheWaitBeforeTheLimit) {
  gax_testing::TempDir dir;
  TwoOpens f(dir.path() / "x.lock");
  ASSERT_EQ(::flock(f.a, LOCK_EX), 0);
  std::atomic<int> asked{0};
  // The limit is far away: only the stop can end this wait.
  LockWait wait{std::chrono::hours(1), [&] { return ++asked >= 3; }};
  auto r = lock_file(f.b, LOCK_EX, wait, "the test file");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is_lock_wait_interrupted(r.error()));
  EXPECT_EQ(r.error().message(), "interrupted while waiting for the lock of the test file");
  EXPECT_EQ(asked.load(), 3);
}

TEST(LockFile, LockReleasedByTheOtherHolderIsTaken) {
  gax_testing::TempDir dir;
  TwoOpens f(dir.path() / "x.lock");
  ASSERT_EQ(::flock(f.a, LOCK_EX), 0);
  // The holder lets go at the waiter's second try, so the wait must go on past its first refusal.
  std::atomic<int> asked{0};
  LockWait wait{std::chrono::hours(1), [&] {
                  if (++asked == 2) ::flock(f.a, LOCK_UN);
                  return false;
                }};
  ASSERT_TRUE(lock_file(f.b, LOCK_EX, wait, "x").has_value());
  EXPECT_GE(asked.load(), 2);
}

TEST(LockFile, SharedLocksDoNotWaitForEachOther) {
  gax_testing::TempDir dir;
  TwoOpens f(dir.path() / "x.lock");
  ASSERT_EQ(::flock(f.a, LOCK_SH), 0);
  ASSERT_TRUE(lock_file(f.b, LOCK_SH, LockWait{std::chrono::milliseconds(0), {}}, "x").has_value());
}

TEST(LockFile, BadDescriptorIsTheSystemError) {
  auto r = lock_file(-1, LOCK_EX, {}, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_os(EBADF));
}

}  // namespace
}  // namespace gax_base
