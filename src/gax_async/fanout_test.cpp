/*
 * Runs run_bounded and run_bounded_jobs to check their concurrency limit, their results and errors
 * by index, and their reaction to a throwing job or a cancellation. Except in the empty case, jobs
 * count their starts in a Counters local to the test through enter, and the test reads it once
 * block_on has returned.
 */
#include "gax_async/fanout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "gax_async/cancel.hpp"
#include "gax_async/coro.hpp"

namespace gax_async {
namespace {

using namespace std::chrono_literals;

struct Counters {
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> max_in_flight{0};
  std::atomic<std::size_t> started{0};
};

void enter(Counters& c) {
  ++c.started;
  const auto now = ++c.in_flight;
  auto seen = c.max_in_flight.load();
  // A failed exchange reloads seen, so the loop ends once this count is stored or another job has
  // recorded one at least as high. With seen 2 and now 3 it stores 3.
  while (now > seen && !c.max_in_flight.compare_exchange_weak(seen, now)) {
  }
}

struct BoundCase {
  std::size_t n;
  std::size_t limit;
  // The smaller of n and limit, with a limit of 0 counted as 1: 10 jobs under 3 peak at 3, 2 jobs
  // under 8 at 2.
  std::size_t expected_peak;
};

class FanOutBound : public ::testing::TestWithParam<BoundCase> {};

// The jobs hold until as many as the bound allows are in flight at once, so the peak is reached
// exactly; results come back by index although later jobs finish first.
TEST_P(FanOutBound, KeepsAtMostLimitInFlightAndResultsInIndexOrder) {
  const auto c = GetParam();
  Counters counters;
  CancellationToken all_in;
  std::function<Task<std::size_t>(std::size_t)> job = [&](std::size_t i) -> Task<std::size_t> {
    enter(counters);
    // With 10 jobs and a limit of 3, the first two wait below until the third cancels the token.
    // Later jobs rely on it staying cancelled. If too few jobs are admitted, nobody cancels it and
    // the timeout leaves run empty.
    if (counters.in_flight.load() >= c.expected_peak) all_in.cancel();
    co_await all_in.wait_cancelled();
    co_await sleep_for(std::chrono::microseconds(50 * (c.n - i)));
    --counters.in_flight;
    co_return i * 10;
  };
  auto run = block_on(timeout(30s, run_bounded<std::size_t>(c.n, c.limit, std::move(job))));
  ASSERT_TRUE(run.has_value()) << "the fan-out did not reach its bound";
  EXPECT_EQ(counters.max_in_flight.load(), c.expected_peak);
  EXPECT_EQ(counters.started.load(), c.n);
  ASSERT_EQ(run->values.size(), c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    ASSERT_TRUE(run->values[i].has_value()) << i;
    EXPECT_EQ(*run->values[i], i * 10);
    EXPECT_FALSE(run->errors[i]) << i;
  }
  EXPECT_FALSE(run->first_error());
}

INSTANTIATE_TEST_SUITE_P(Cases, FanOutBound,
                         ::testing::Values(BoundCase{10, 3, 3}, BoundCase{6, 1, 1}, BoundCase{2, 8, 2},
                                           BoundCase{4, 0, 1}  // a limit of 0 runs one at a time
                                           ));

TEST(FanOut, NoJobsGiveNoResults) {
  std::function<Task<void>(std::size_t)> job = [](std::size_t) -> Task<void> {
    throw std::logic_error("no job should run");
    // Never reached, but it makes the lambda a coroutine, so the throw belongs to the task.
    co_return;
  };
  EXPECT_TRUE(block_on(run_bounded_jobs(0, 4, std::move(job))).empty());
}

// e must not be null; an exception not derived from std::exception passes on to the caller.
std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
}

TEST(FanOut, ThrownJobIsItsOwnFailureAndTheRestRun) {
  Counters counters;
  std::function<Task<int>(std::size_t)> job = [&](std::size_t i) -> Task<int> {
    enter(counters);
    co_await sleep_for(0ms);
    if (i == 1 || i == 3) throw std::runtime_error("job " + std::to_string(i) + " broke");
    co_return static_cast<int>(i);
  };
  auto run = block_on(run_bounded<int>(5, 2, std::move(job)));
  EXPECT_EQ(counters.started.load(), 5u);
  for (std::size_t i : {0u, 2u, 4u}) {
    ASSERT_TRUE(run.values[i].has_value()) << i;
    EXPECT_EQ(*run.values[i], static_cast<int>(i));
    EXPECT_FALSE(run.errors[i]);
  }
  for (std::size_t i : {1u, 3u}) {
    EXPECT_FALSE(run.values[i].has_value()) << i;
    ASSERT_TRUE(run.errors[i]) << i;
    EXPECT_EQ(what_of(run.errors[i]), "job " + std::to_string(i) + " broke");
  }
  EXPECT_EQ(what_of(run.first_error()), "job 1 broke");
}

TEST(FanOut, StartNoMoreAfterAThrowLeavesLaterJobsUnstarted) {
  Counters counters;
  std::function<Task<void>(std::size_t)> job = [&](std::size_t i) -> Task<void> {
    enter(counters);
    co_await sleep_for(0ms);
    if (i == 1) throw std::runtime_error("stop here");
  };
  auto errors = block_on(run_bounded_jobs(6, 1, std::move(job), AfterThrow::start_no_more));
  // With a limit of 1, job 0 ends before job 1 starts and throws, so jobs 2 to 5 never start.
  // Their error slots exist but stay null, just like that of a job that succeeded.
  EXPECT_EQ(counters.started.load(), 2u);
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_FALSE(errors[0]);
  ASSERT_TRUE(errors[1]);
  EXPECT_EQ(what_of(errors[1]), "stop here");
  for (std::size_t i = 2; i < 6; ++i) EXPECT_FALSE(errors[i]) << i;
}

// A cancelled fan-out is not a set of failed jobs: it ends, the cancellation reaches the awaiting
// side, and no job starts after it.
TEST(FanOut, CancellationEndsTheFanOutAndStartsNothingMore) {
  Counters counters;
  CancellationToken stop;
  std::function<Task<void>(std::size_t)> job = [&](std::size_t) -> Task<void> {
    enter(counters);
    // The second start cancels while both slots are taken by one-hour sleeps, so the test ends
    // soon only if the cancellation reaches them.
    if (counters.started.load() == 2) stop.cancel();
    co_await sleep_for(1h);
  };
  const bool finished = block_on(until_cancelled(stop, [](std::function<Task<void>(std::size_t)> j) -> Task<void> {
    auto errors = co_await run_bounded_jobs(10, 2, std::move(j));
    (void)errors;
  }(std::move(job))));
  EXPECT_FALSE(finished);
  EXPECT_EQ(counters.started.load(), 2u);
}

}  // namespace
}  // namespace gax_async
