#include "gax_base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SystemClock, UtcNowFollowsTheSystemClock) {
  auto clock = gax_base::system_clock();
  const auto before = gax_base::now_utc();
  const auto seen = clock->utc_now();
  const auto after = gax_base::now_utc();
  EXPECT_LE(before, seen);
  EXPECT_LE(seen, after);
}

TEST(SystemClock, SleepReturnsAtOnceForAPastDeadlineAndStopsEarlyWhenAsked) {
  auto clock = gax_base::system_clock();
  EXPECT_TRUE(clock->sleep_until(clock->monotonic_now() - 1s));
  // A stop that already holds ends an hour's sleep before any of it passes.
  const auto start = clock->monotonic_now();
  EXPECT_FALSE(clock->sleep_for(1h, [] { return true; }));
  EXPECT_LT(clock->monotonic_now() - start, 1min);
}

TEST(ManualClock, TimeMovesOnlyWhenAdvanced) {
  gax_testing::ManualClock clock;
  const auto wall = clock.system_now();
  const auto mono = clock.monotonic_now();
  clock.advance(90s);
  EXPECT_EQ(clock.system_now() - wall, 90s);
  EXPECT_EQ(clock.monotonic_now() - mono, 90s);
  // A jump of wall time leaves the monotonic clock where it was.
  clock.set_system(wall - 24h);
  EXPECT_EQ(clock.system_now(), wall - 24h);
  EXPECT_EQ(clock.monotonic_now() - mono, 90s);
  EXPECT_EQ(clock.utc_now(), std::chrono::time_point_cast<gax_base::TimestampDuration>(wall - 24h));
}

// Code that times itself by reading the clock as it goes sees time pass between its readings,
// and a wake-up those readings reach rings.
TEST(ManualClock, StepPerReadMovesTheClockAfterEachMonotonicReading) {
  gax_testing::ManualClock clock;
  const auto start = clock.monotonic_now();
  clock.set_step_per_read(2s);
  bool rang = false;
  auto alarm = clock.wake_at(start + 3s, [&] { rang = true; });
  EXPECT_EQ(clock.monotonic_now() - start, 0s);
  EXPECT_FALSE(rang);
  EXPECT_EQ(clock.monotonic_now() - start, 2s);
  EXPECT_TRUE(rang);
  clock.set_step_per_read(0s);
  EXPECT_EQ(clock.monotonic_now() - start, 4s);
  EXPECT_EQ(clock.monotonic_now() - start, 4s);
}

TEST(ManualClock, SleeperWakesWhenAnAdvanceReachesItsDeadline) {
  gax_testing::ManualClock clock;
  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.sleep_for(10s));
    woke = 1;
  });
  ASSERT_TRUE(gax_testing::eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(9s);
  // Short of the deadline: still asleep (the sleeper count says so without waiting on time).
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_EQ(woke.load(), 0);
  clock.advance(1s);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ManualClock, StopEndsASleepTheClockNeverReaches) {
  gax_testing::ManualClock clock;
  std::atomic<bool> stop{false};
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.sleep_for(1h, [&] { return stop.load(); }) ? 1 : 0; });
  ASSERT_TRUE(gax_testing::eventually([&] { return clock.sleepers() == 1; }));
  stop = true;
  sleeper.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(ManualClock, AutoAdvanceMovesTheClockToTheDeadline) {
  gax_testing::ManualClock clock;
  clock.set_auto_advance(true);
  const auto mono = clock.monotonic_now();
  const auto wall = clock.system_now();
  EXPECT_TRUE(clock.sleep_for(5min));
  EXPECT_EQ(clock.monotonic_now() - mono, 5min);
  EXPECT_EQ(clock.system_now() - wall, 5min);
}

}  // namespace
