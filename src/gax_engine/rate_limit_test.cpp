#include "gax_engine/internal/rate_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "gax_async/sync.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_engine::rate_limit {
namespace {

using namespace std::chrono_literals;

// The manual clock, moved only by a waiting call's sleep (or the test), recording each sleep.
struct FakeTime {
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::vector<std::chrono::nanoseconds> sleeps;
  TimePoint now() const { return clock->monotonic_now(); }
};

std::shared_ptr<RateLimiter> limiter_on(const std::shared_ptr<FakeTime>& t) {
  // Each sleep of a waiting call moves the clock to its deadline at once, and is recorded.
  std::weak_ptr<FakeTime> weak = t;
  t->clock->set_auto_advance(true, [weak](gax_base::Clock::Duration d) {
    if (auto held = weak.lock()) held->sleeps.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  });
  return RateLimiter::create(t->clock);
}

void acquire(RateLimiter& l, std::string tool) { gax_async::block_on(l.acquire(std::move(tool))); }

double secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

TEST(RateLimitValidation, RefusesLimitsTheBucketCannotHonour) {
  struct Case {
    std::uint32_t max_calls;
    double interval;
    const char* error;  // nullptr: accepted
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {1, 1.0, nullptr},
      {10, 60.0, nullptr},
      {1, 1e-9, nullptr},
      {0, 1.0, "rate_limit.max_calls must be at least 1, got 0"},
      {1, 0.0, "rate_limit.interval_secs must be a finite number of seconds greater than 0, got 0.0"},
      {1, -2.5, "rate_limit.interval_secs must be a finite number of seconds greater than 0, got -2.5"},
      {1, std::nan(""), "rate_limit.interval_secs must be a finite number of seconds greater than 0, got NaN"},
      {1, inf, "rate_limit.interval_secs must be a finite number of seconds greater than 0, got inf"},
      {0, -1.0, "rate_limit.max_calls must be at least 1, got 0"},
  };
  for (const auto& c : cases) {
    auto r = validate_rate_limit(gax_ir::ToolRateLimit{c.max_calls, c.interval});
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.max_calls << "/" << c.interval;
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
      // The limiter refuses the same limit and installs nothing.
      RateLimiter l(gax_base::system_clock());
      auto s = gax_async::block_on(l.set_limit("x", c.max_calls, c.interval));
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
      EXPECT_FALSE(l.has_limit("x"));
    }
  }
  gax_ir::ToolSchema schema = gax_ir::ToolSchema::with_name("y");
  EXPECT_TRUE(validate_schema_rate_limit(schema));
  schema.rate_limit = gax_ir::ToolRateLimit{0, 1.0};
  ASSERT_FALSE(validate_schema_rate_limit(schema));
  EXPECT_EQ(validate_schema_rate_limit(schema).error(), "tool 'y': rate_limit.max_calls must be at least 1, got 0");
}

TEST(RateLimitValidation, RefusedLimitKeepsTheEarlierBucket) {
  auto t = std::make_shared<FakeTime>();
  auto l = limiter_on(t);
  ASSERT_TRUE(l->set_limit_now("x", 2, 1.0));
  EXPECT_FALSE(l->set_limit_now("x", 0, 1.0));
  ASSERT_TRUE(l->bucket("x"));
  EXPECT_EQ(l->bucket("x")->capacity(), 2.0);
}

TEST(TokenBucket, RefillAndWaitArithmetic) {
  const TimePoint t0{};
  TokenBucket b(2.0, 0.5, t0);
  EXPECT_TRUE(b.try_consume(t0));
  EXPECT_TRUE(b.try_consume(t0));
  EXPECT_FALSE(b.try_consume(t0));
  EXPECT_DOUBLE_EQ(b.time_until_available(t0), 2.0);
  // 0.25 tokens after half a second at 0.5 per second: 1.5 s to the next whole one.
  EXPECT_DOUBLE_EQ(b.time_until_available(t0 + 500ms), 1.5);
  EXPECT_DOUBLE_EQ(b.tokens(), 0.25);
  // A clock reading that is not later refills nothing.
  EXPECT_DOUBLE_EQ(b.time_until_available(t0), 1.5);
  // Never more than the capacity, however long the bucket idles.
  EXPECT_EQ(b.time_until_available(t0 + 1000s), 0.0);
  EXPECT_DOUBLE_EQ(b.tokens(), 2.0);
}

TEST(RateLimiter, ToolWithoutLimitNeverWaits) {
  auto t = std::make_shared<FakeTime>();
  auto l = limiter_on(t);
  for (int i = 0; i < 1000; ++i) acquire(*l, "free");
  EXPECT_TRUE(t->sleeps.empty());
}

TEST(RateLimiter, TwoPerSecondBurstsTwoThenPacesAtHalfSeconds) {
  auto t = std::make_shared<FakeTime>();
  auto l = limiter_on(t);
  ASSERT_TRUE(l->set_limit_now("x", 2, 1.0));
  const TimePoint start = t->now();
  acquire(*l, "x");
  acquire(*l, "x");
  EXPECT_TRUE(t->sleeps.empty());
  acquire(*l, "x");
  ASSERT_EQ(t->sleeps.size(), 1u);
  EXPECT_NEAR(secs(t->sleeps[0]), 0.5, 1e-9);
  EXPECT_NEAR(secs(t->now() - start), 0.5, 1e-9);
  // After an idle second the bucket is full again, never fuller: two pass, the third waits.
  t->clock->advance(10s);
  t->sleeps.clear();
  acquire(*l, "x");
  acquire(*l, "x");
  EXPECT_TRUE(t->sleeps.empty());
  acquire(*l, "x");
  EXPECT_EQ(t->sleeps.size(), 1u);
}

TEST(RateLimiter, TenPerMinuteThenOneEverySixSeconds) {
  auto t = std::make_shared<FakeTime>();
  auto l = limiter_on(t);
  ASSERT_TRUE(l->set_limit_now("x", 10, 60.0));
  for (int i = 0; i < 10; ++i) acquire(*l, "x");
  EXPECT_TRUE(t->sleeps.empty());
  const TimePoint before = t->now();
  for (int i = 0; i < 3; ++i) acquire(*l, "x");
  EXPECT_NEAR(secs(t->now() - before), 18.0, 1e-6);
}

TEST(RateLimiter, TryAcquireTakesATokenOrSaysToWait) {
  auto t = std::make_shared<FakeTime>();
  auto l = limiter_on(t);
  EXPECT_TRUE(l->try_acquire_now("free"));
  ASSERT_TRUE(l->set_limit_now("x", 2, 1.0));
  EXPECT_TRUE(l->try_acquire_now("x"));
  EXPECT_TRUE(l->try_acquire_now("x"));
  EXPECT_FALSE(l->try_acquire_now("x"));
  EXPECT_FALSE(l->try_acquire_now("x"));  // a refusal takes nothing
  t->clock->advance(500ms);
  EXPECT_TRUE(l->try_acquire_now("x"));
  EXPECT_TRUE(t->sleeps.empty());
}

TEST(RateLimiter, NewLimitResetsToAFullBucket) {
  auto t = std::make_shared<FakeTime>();
  auto l = limiter_on(t);
  ASSERT_TRUE(l->set_limit_now("x", 1, 100.0));
  acquire(*l, "x");
  ASSERT_TRUE(l->set_limit_now("x", 3, 100.0));
  for (int i = 0; i < 3; ++i) acquire(*l, "x");
  EXPECT_TRUE(t->sleeps.empty());
}

TEST(RateLimiter, VerySlowRefillWaitsInBoundedSlices) {
  auto t = std::make_shared<FakeTime>();
  auto l = limiter_on(t);
  // One call per ten hours: the second call sleeps in slices no longer than the cap.
  ASSERT_TRUE(l->set_limit_now("x", 1, 36000.0));
  acquire(*l, "x");
  acquire(*l, "x");
  ASSERT_GE(t->sleeps.size(), 10u);
  for (auto d : t->sleeps) EXPECT_LE(d, std::chrono::nanoseconds(kMaxSleepSlice));
}

// Waiting calls sleep on the manual clock, which moves only when the test says.
struct HeldTime {
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::atomic<int> passed{0};
};

gax_async::Task<void> acquire_and_count(std::shared_ptr<RateLimiter> l, std::shared_ptr<HeldTime> t) {
  co_await l->acquire("x");
  t->passed.fetch_add(1);
}

TEST(RateLimiter, ConcurrentCallersNeverGetMoreThanTheBucketHolds) {
  auto t = std::make_shared<HeldTime>();
  auto l = RateLimiter::create(t->clock);
  ASSERT_TRUE(l->set_limit_now("x", 2, 1.0));
  for (int i = 0; i < 5; ++i) gax_async::spawn(acquire_and_count(l, t));
  // Two pass at once; the other three wait for a refill.
  ASSERT_TRUE(gax_testing::eventually([&] { return t->passed == 2 && t->clock->sleepers() == 3; }));
  // One second refills two tokens: of the three woken callers two pass and one waits again.
  t->clock->advance(1s);
  ASSERT_TRUE(gax_testing::eventually([&] { return t->passed == 4 && t->clock->sleepers() == 1; }));
  EXPECT_EQ(t->passed, 4);
  t->clock->advance(1s);
  ASSERT_TRUE(gax_testing::eventually([&] { return t->passed == 5; }));
}

TEST(RateLimiter, RealTimerWaitsForTheToken) {
  // The real clock and timer: a tiny interval keeps the test short without depending on speed.
  RateLimiter l(gax_base::system_clock());
  ASSERT_TRUE(l.set_limit_now("x", 1, 0.001));
  const auto start = std::chrono::steady_clock::now();
  acquire(l, "x");
  acquire(l, "x");
  acquire(l, "x");
  // Two calls beyond the one-token burst each waited for a refill of about a millisecond.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900us);
}

// A clock whose next monotonic reading, once armed, runs `park` first: the limiter reads it with
// its lock held, so the reading thread stays there holding it.
class ParkingClock final : public gax_base::Clock {
 public:
  void park_next_read(std::function<void()> park) { park_ = std::move(park); }
  std::chrono::system_clock::time_point system_now() const override { return base_->system_now(); }
  MonotonicTime monotonic_now() const override {
    if (auto park = std::exchange(park_, nullptr)) park();
    return base_->monotonic_now();
  }
  bool sleep_until(MonotonicTime deadline, const Stop& stop) override { return base_->sleep_until(deadline, stop); }

 private:
  mutable std::function<void()> park_;
  std::shared_ptr<gax_testing::ManualClock> base_ = gax_testing::ManualClock::make();
};

// A thread of the parent inside the limiter at the fork: the child's calls of that limiter fail at
// once (set_limit_now with its error text), a limiter of its own works, and the parent's goes on.
TEST(RateLimiterFork, HeldByAParentThreadTheChildsCallsFailAtOnce) {
  auto clock = std::make_shared<ParkingClock>();
  auto limiter = RateLimiter::create(clock);
  ASSERT_TRUE(limiter->set_limit_now("t", 5, 1.0).has_value());
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        clock->park_next_read(park);
        (void)limiter->try_acquire_now("t");
      },
      [&] {
        auto set = limiter->set_limit_now("u", 1, 1.0);
        if (set || set.error().find("was forked") == std::string::npos) return 10;
        if (gax_testing::refused_across_fork([&] { (void)limiter->try_acquire_now("t"); }) != 0) return 11;
        if (gax_testing::refused_across_fork([&] { (void)limiter->has_limit("t"); }) != 0) return 12;
        if (gax_testing::refused_across_fork([&] { (void)limiter->bucket("t"); }) != 0) return 13;
        auto own = RateLimiter::create(gax_testing::ManualClock::make());
        if (!own->set_limit_now("t", 1, 1.0) || !own->try_acquire_now("t") || own->try_acquire_now("t")) return 14;
        return 0;
      });
  EXPECT_EQ(status, 0);
  // The parked call took a token in the parent; four are left there.
  ASSERT_TRUE(limiter->bucket("t").has_value());
  EXPECT_NEAR(limiter->bucket("t")->tokens(), 4.0, 1e-9);
  EXPECT_TRUE(limiter->try_acquire_now("t"));
}

}  // namespace
}  // namespace gax_engine::rate_limit
