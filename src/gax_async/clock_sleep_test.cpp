#include "gax_async/clock_sleep.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_async {
namespace {

using namespace std::chrono_literals;

// Starts a sleep on the runtime; `result` holds 1 (reached) or 0 (cancelled) once it ends.
void start_sleep(const gax_base::Clock& clock, gax_base::Clock::MonotonicTime deadline, CancellationToken cancel,
                 std::atomic<int>& result) {
  auto body = [](const gax_base::Clock& c, gax_base::Clock::MonotonicTime d, CancellationToken t,
                 std::atomic<int>& out) -> Task<void> {
    const bool reached = co_await sleep_until(c, d, t);
    out = reached ? 1 : 0;
  };
  spawn(body(clock, deadline, std::move(cancel), result));
}

TEST(ClockSleep, ManualClockWakesTheSleeperExactlyWhenAdvancedPastItsDeadline) {
  gax_testing::ManualClock clock;
  std::atomic<int> result{-1};
  start_sleep(clock, clock.monotonic_now() + 10s, CancellationToken{}, result);
  ASSERT_TRUE(gax_testing::eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(9s);
  // Short of the deadline: the sleeper is still registered, and nothing woke it.
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_EQ(result.load(), -1);
  clock.advance(1s);
  ASSERT_TRUE(gax_testing::eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ClockSleep, SeveralSleepersWakeInTheOrderTheClockReachesThem) {
  gax_testing::ManualClock clock;
  std::atomic<int> near{-1}, far{-1};
  const auto start = clock.monotonic_now();
  start_sleep(clock, start + 5s, CancellationToken{}, near);
  start_sleep(clock, start + 20s, CancellationToken{}, far);
  ASSERT_TRUE(gax_testing::eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(6s);
  ASSERT_TRUE(gax_testing::eventually([&] { return near.load() == 1; }));
  EXPECT_EQ(far.load(), -1);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(14s);
  ASSERT_TRUE(gax_testing::eventually([&] { return far.load() == 1; }));
}

TEST(ClockSleep, CancellationEndsTheSleepAndWithdrawsItsWakeUp) {
  gax_testing::ManualClock clock;
  CancellationToken cancel;
  std::atomic<int> result{-1};
  start_sleep(clock, clock.monotonic_now() + 1h, cancel, result);
  ASSERT_TRUE(gax_testing::eventually([&] { return clock.sleepers() == 1; }));
  cancel.cancel();
  ASSERT_TRUE(gax_testing::eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.sleepers(), 0);
  // A token cancelled before the sleep starts ends it before it waits at all.
  std::atomic<int> again{-1};
  start_sleep(clock, clock.monotonic_now() + 1h, cancel, again);
  ASSERT_TRUE(gax_testing::eventually([&] { return again.load() != -1; }));
  EXPECT_EQ(again.load(), 0);
}

TEST(ClockSleep, PastDeadlineAndAutoAdvanceReturnAtOnce) {
  gax_testing::ManualClock clock;
  EXPECT_TRUE(block_on(sleep_until(clock, clock.monotonic_now() - 1s, CancellationToken{})));
  std::vector<gax_base::Clock::Duration> moves;
  clock.set_auto_advance(true, [&](gax_base::Clock::Duration d) { moves.push_back(d); });
  const auto start = clock.monotonic_now();
  EXPECT_TRUE(block_on(sleep_until(clock, start + 3s, CancellationToken{})));
  EXPECT_EQ(clock.monotonic_now(), start + 3s);
  EXPECT_EQ(moves, (std::vector<gax_base::Clock::Duration>{3s}));
}

TEST(ClockSleep, SystemClockSleepsOnARealTimer) {
  auto clock = gax_base::system_clock();
  const auto deadline = clock->monotonic_now() + 20ms;
  EXPECT_TRUE(block_on(sleep_until(*clock, deadline, CancellationToken{})));
  EXPECT_GE(clock->monotonic_now(), deadline);
  // Cancelled from another thread, an hour's sleep ends without waiting it out.
  CancellationToken cancel;
  std::thread canceller([&] { cancel.cancel(); });
  EXPECT_FALSE(block_on(sleep_until(*clock, clock->monotonic_now() + 1h, cancel)));
  canceller.join();
}

}  // namespace
}  // namespace gax_async
