#include "gax_async/runtime.hpp"
#include "gax_testing/eventually.hpp"

#include "gax_async/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "gax_async/blocking.hpp"
#include "gax_async/sync.hpp"
#include "gax_async/thread.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/log_capture.hpp"

namespace gax_async {
namespace {

using namespace std::chrono_literals;

using gax_testing::eventually;

Task<int> answer() { co_return 42; }
Task<int> fails() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

TEST(BlockOn, ReturnsValueAndPropagatesExceptions) {
  EXPECT_EQ(block_on(answer()), 42);
  try {
    block_on(fails());
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(BlockOn, MoveOnlyResult) {
  auto p = block_on([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); }());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 7);
}

TEST(BlockOn, RefusedOnRuntimeThread) {
  // Waiting on the runtime from one of its own threads could deadlock it.
  auto msg = block_on([]() -> Task<std::string> {
    try {
      block_on(answer());
    } catch (const std::logic_error& e) {
      co_return e.what();
    }
    co_return "no error";
  }());
  EXPECT_NE(msg.find("runtime thread"), std::string::npos) << msg;
}

TEST(Runtime, WorkersAreNamedAndSeveral) {
  // One per usable CPU (the affinity mask and the cgroup limit), at least two.
  EXPECT_EQ(runtime_threads(), std::max(2u, usable_cpus()));
  auto [on_rt, name] = block_on([]() -> Task<std::pair<bool, std::string>> {
    co_return std::pair{on_runtime_thread(), current_thread_name()};
  }());
  EXPECT_TRUE(on_rt);
  EXPECT_EQ(name.rfind("gax-rt-", 0), 0u) << name;
  EXPECT_FALSE(on_runtime_thread());
}

TEST(Runtime, TasksRunInParallel) {
  // Tasks blocked (badly) on a plain barrier only all finish if they run on
  // at least two threads at once.
  std::atomic<int> arrived{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    spawn([](std::atomic<int>& a, std::atomic<int>& d) -> Task<void> {
      ++a;
      auto end = std::chrono::steady_clock::now() + 5s;
      while (a.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      if (a.load() >= 2) ++d;
      co_return;
    }(arrived, done));
  }
  EXPECT_TRUE(eventually([&] { return done.load() == 2; }));
}

TEST(Runtime, TaskStaysOnOneThreadAcrossWaits) {
  // Each worker is single-threaded: a task resumes where it started after a
  // timer, a contended lock, a blocking call, and a child spawned on executor().
  auto same = block_on([]() -> Task<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    co_await sleep_for(1ms);
    seen.push_back(std::this_thread::get_id());
    Mutex m;
    auto held = m.try_guard();
    std::thread release([&] {
      std::this_thread::sleep_for(5ms);
      held.reset();
    });
    auto g = co_await m.lock();
    release.join();
    seen.push_back(std::this_thread::get_id());
    co_await spawn_blocking([](std::stop_token) { std::this_thread::sleep_for(1ms); });
    seen.push_back(std::this_thread::get_id());
    auto child = boost::asio::co_spawn(
        executor(), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }(),
        boost::asio::use_awaitable);
    seen.push_back(co_await std::move(child));
    co_return seen;
  }());
  for (const auto& id : same) EXPECT_EQ(id, same.front());
}

TEST(Runtime, SpawnFromATaskStillRunsInParallel) {
  // Tasks spawned by a task are dealt out to other workers, not queued behind
  // their parent on its thread: two that wait on each other both finish.
  std::atomic<int> arrived{0};
  std::atomic<int> done{0};
  block_on([](std::atomic<int>& a, std::atomic<int>& d) -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      spawn([](std::atomic<int>& a, std::atomic<int>& d) -> Task<void> {
        ++a;
        auto end = std::chrono::steady_clock::now() + 5s;
        while (a.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        if (a.load() >= 2) ++d;
        co_return;
      }(a, d));
    }
    co_return;
  }(arrived, done));
  EXPECT_TRUE(eventually([&] { return done.load() == 2; }));
}

TEST(Runtime, BlockOnFromOneThreadKeepsToOneWorker) {
  // Connections and timers a thread's earlier calls set up stay next to its later ones.
  auto where = [] { return block_on([]() -> Task<std::string> { co_return current_thread_name(); }()); };
  auto first = where();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(where(), first);
}

TEST(Runtime, RecognisesItsOwnWorkers) {
  auto own = block_on([]() -> Task<Executor> { co_return co_await boost::asio::this_coro::executor; }());
  EXPECT_TRUE(is_runtime_executor(own));
  EXPECT_TRUE(is_runtime_executor(executor()));
  const auto* io = own.target<boost::asio::io_context::executor_type>();
  ASSERT_NE(io, nullptr);
  EXPECT_FALSE(is_runtime_executor(boost::asio::make_strand(*io)));
  boost::asio::io_context other;
  EXPECT_FALSE(is_runtime_executor(other.get_executor()));
}

TEST(Spawn, DetachedTaskRunsAndFailureDoesNotStopRuntime) {
  std::atomic<bool> ran{false};
  spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("detached failure");
  }());
  spawn([](std::atomic<bool>& r) -> Task<void> {
    co_await sleep_for(1ms);
    r = true;
  }(ran));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(block_on(answer()), 42);
}

TEST(SpawnBlocking, RunsOffTheRuntimeAndResumesOnIt) {
  auto r = block_on([]() -> Task<std::tuple<bool, std::string, bool, bool>> {
    // An awaiter that is not cancelled never asks its job to stop.
    auto [on_rt, name, stop_asked] = co_await spawn_blocking([](std::stop_token stop) {
      return std::tuple{on_runtime_thread(), current_thread_name(), stop.stop_requested()};
    });
    co_return std::tuple{on_rt, name, on_runtime_thread(), stop_asked};
  }());
  EXPECT_FALSE(std::get<0>(r));
  EXPECT_EQ(std::get<1>(r), "gax-blocking");
  EXPECT_TRUE(std::get<2>(r));
  EXPECT_FALSE(std::get<3>(r));
}

TEST(SpawnBlocking, PropagatesExceptionAndVoid) {
  EXPECT_THROW(block_on(spawn_blocking([](std::stop_token) -> int { throw std::invalid_argument("x"); })),
               std::invalid_argument);
  std::atomic<bool> ran{false};
  block_on(spawn_blocking([&](std::stop_token) { ran = true; }));
  EXPECT_TRUE(ran.load());
}

TEST(SpawnBlocking, ManyBlockedCallsRunTogetherAndLeaveTheRuntimeFree) {
  // Twice as many blocked calls as runtime threads: all must be running at
  // once (the pool grows), and the runtime must still answer meanwhile.
  int n = static_cast<int>(runtime_threads()) * 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < n; ++i) {
    spawn([](std::shared_future<void> released, std::atomic<int>& started, std::atomic<int>& finished) -> Task<void> {
      // Named first: a capturing lambda inside co_await is miscompiled by GCC 12.
      auto job = [released, &started](std::stop_token) {
        ++started;
        released.wait();
      };
      co_await spawn_blocking(std::move(job));
      ++finished;
    }(released, started, finished));
  }
  EXPECT_TRUE(eventually([&] { return started.load() == n; }));
  auto answered = std::async(std::launch::async, [] { return block_on(answer()); });
  EXPECT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(finished.load(), 0);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load() == n; }));
  EXPECT_EQ(answered.get(), 42);
}

// ---------------------------------------------------------------------------
// A job never outlives its wait.

static_assert(blocking_job<decltype([](std::stop_token) {})>);
static_assert(blocking_job<decltype([](std::stop_token) { return 1; })>);
// A job without the token is refused: each call site says how its job stops.
static_assert(!blocking_job<decltype([] {})>);

// What a job saw of the frame that awaits it.
struct FrameReport {
  Event entered;
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> frame_alive{false};  // the awaiting frame was still there when the job read it
  std::string read;                      // what it read there
  std::atomic<bool> returned{false};
};

// A local of the awaiting frame, which the job reads by reference.
struct FrameLocal {
  std::string text = std::string(64, 'x');
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  ~FrameLocal() { gone->store(true); }
};

Task<void> await_a_job_reading_the_frame(FrameReport& r) {
  FrameLocal local;
  auto job = [&local, &r, gone = local.gone](std::stop_token stop) {
    r.entered.set();
    // Until asked to stop, or, were the wait to leave at once, until the frame is gone.
    (void)eventually([&] { return stop.stop_requested() || gone->load(); }, 30s);
    r.saw_stop = stop.stop_requested();
    r.frame_alive = !gone->load();
    if (r.frame_alive) r.read = local.text;
    r.returned = true;
  };
  co_await spawn_blocking(std::move(job));
}

TEST(SpawnBlocking, ACancelledWaitAsksItsJobToStopAndEndsOnlyOnceItHasReturned) {
  struct Case {
    const char* name;
    // Whether the awaiting task finished: it never does, it is cancelled.
    bool (*run)(FrameReport&);
  };
  const Case cases[] = {
      {"a time limit", [](FrameReport& r) { return block_on(timeout(1ms, await_a_job_reading_the_frame(r))); }},
      {"a stopper that finishes first",
       [](FrameReport& r) { return block_on(until(r.entered.wait(), await_a_job_reading_the_frame(r))); }},
      {"an outer limit around a longer inner one",
       [](FrameReport& r) {
         auto inner = [](FrameReport& r) -> Task<void> {
           (void)co_await timeout(std::chrono::hours(1), await_a_job_reading_the_frame(r));
         };
         return block_on(timeout(1ms, inner(r)));
       }},
      {"on a waiting thread's own loop",
       [](FrameReport& r) { return drive_here(until(r.entered.wait(), await_a_job_reading_the_frame(r))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReport r;
    EXPECT_FALSE(c.run(r));
    // Already so when the wait ended: it waited for the job, which read a frame still there.
    EXPECT_TRUE(r.returned.load());
    EXPECT_TRUE(r.saw_stop.load());
    EXPECT_TRUE(r.frame_alive.load());
    EXPECT_EQ(r.read, std::string(64, 'x'));
  }
}

TEST(SpawnBlocking, AFailureAfterTheWaitWasCancelledIsLoggedNotDropped) {
  gax_testing::LogCapture log(gax_base::log_target::async);
  auto fails_once_stopped = [](std::stop_token stop) {
    (void)eventually([&] { return stop.stop_requested(); }, 30s);
    throw std::runtime_error("late failure");
  };
  EXPECT_FALSE(block_on(timeout(1ms, spawn_blocking(fails_once_stopped))));
  EXPECT_NE(log.text().find("blocking job failed after its wait was cancelled: late failure"), std::string::npos)
      << log.text();
  // A wait that was not cancelled gets the failure itself; the log stays quiet.
  (void)log.take();
  EXPECT_THROW(block_on(spawn_blocking([](std::stop_token) { throw std::runtime_error("early failure"); })),
               std::runtime_error);
  EXPECT_EQ(log.text().find("early failure"), std::string::npos) << log.text();
}

// The Python calls' form: its waiter may leave, so its job holds nothing it does not own.
template <class... A>
concept ownable = requires(A... a) {
  owned_job<A...>(nullptr, std::move(a)...);
};
static_assert(ownable<std::shared_ptr<int>, std::string, int, std::unique_ptr<int>>);
static_assert(!ownable<int*>);
static_assert(!ownable<const char*>);
static_assert(!ownable<std::string_view>);
static_assert(!ownable<std::span<const int>>);
static_assert(!ownable<std::reference_wrapper<int>>);
static_assert(!ownable<std::shared_ptr<int>, int*>);

TEST(RunBlockingVia, ACancelledWaitLeavesAtOnceWhileItsOwnedJobRunsOn) {
  struct Shared {
    Event entered;
    std::atomic<bool> release{false};
    std::atomic<bool> ran{false};
    std::string seen;
  };
  auto sh = std::make_shared<Shared>();
  auto job = owned_job(
      [](std::shared_ptr<Shared>& s, std::string& text) {
        s->entered.set();
        (void)eventually([&] { return s->release.load(); }, 30s);
        s->seen = text;
        s->ran = true;
      },
      sh, std::string("its own copy"));
  const bool finished =
      block_on(until(sh->entered.wait(), detail::run_blocking_via(&detail::submit_blocking, std::move(job))));
  EXPECT_FALSE(finished);
  // The wait has ended; the job, still waiting for its release, has not.
  EXPECT_FALSE(sh->ran.load());
  sh->release = true;
  EXPECT_TRUE(eventually([&] { return sh->ran.load(); }));
  EXPECT_EQ(sh->seen, "its own copy");

  // Not cancelled, the wait lasts as long as the job; a job's failure is logged, as its waiter
  // may be gone.
  gax_testing::LogCapture log(gax_base::log_target::async);
  auto counted = std::make_shared<std::atomic<int>>(0);
  block_on(detail::run_blocking_via(&detail::submit_blocking,
                                    owned_job([](std::shared_ptr<std::atomic<int>>& n) { ++*n; }, counted)));
  EXPECT_EQ(counted->load(), 1);
  block_on(detail::run_blocking_via(&detail::submit_blocking, owned_job([]() { throw std::runtime_error("boom"); })));
  EXPECT_NE(log.text().find("detached blocking job failed: boom"), std::string::npos) << log.text();
}

TEST(Timeout, FastTaskKeepsItsValue) {
  auto r = block_on(timeout(1s, answer()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(block_on(timeout(1s, sleep_for(1ms))));
}

TEST(Timeout, SlowTaskIsCancelled) {
  // The inner task waits on a locked mutex; on timeout it must leave the
  // queue (cancelled), not stay queued and take the lock later.
  Mutex m;
  auto g = m.try_guard();
  ASSERT_TRUE(g);
  auto start = std::chrono::steady_clock::now();
  auto r = block_on(timeout(50ms, [](Mutex& m) -> Task<int> {
    auto guard = co_await m.lock();
    co_return 1;
  }(m)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.has_value());
  EXPECT_GE(took, 50ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(m.waiters(), 0u);
  g.reset();
  EXPECT_FALSE(m.is_locked());
}

TEST(Timeout, InnerFailureIsReportedAtOnce) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(block_on(timeout(10s, fails())), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Timeout, BoundsABlockingCallThatLooksAtItsStop) {
  // The limit asks the job to stop; one that looks at its token between steps ends the wait soon.
  auto start = std::chrono::steady_clock::now();
  auto done = block_on(timeout(50ms, spawn_blocking([](std::stop_token stop) {
                                 for (int i = 0; i < 3000 && !stop.stop_requested(); ++i)
                                   std::this_thread::sleep_for(1ms);
                               })));
  EXPECT_FALSE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Timeout, NestedOuterLimitWins) {
  auto r = block_on(timeout(30ms, []() -> Task<int> {
    auto inner = co_await timeout(10s, []() -> Task<int> {
      co_await sleep_for(10s);
      co_return 1;
    }());
    co_return inner.value_or(2);
  }()));
  EXPECT_FALSE(r.has_value());
}

TEST(Until, StopTaskEndsTheMainTask) {
  Event stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    stop.set();
  });
  auto r = block_on(until(stop.wait(), []() -> Task<int> {
    co_await sleep_for(10s);
    co_return 1;
  }()));
  t.join();
  EXPECT_FALSE(r.has_value());
}

TEST(SleepFor, WaitsAtLeastTheDuration) {
  auto start = std::chrono::steady_clock::now();
  block_on(sleep_for(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  block_on(sleep_for(-5ms));  // a negative duration is no wait
}

// ---------------------------------------------------------------------------
// drive_here: the task runs on the waiting thread's own loop.

TEST(DriveHere, TaskRunsOnTheCallingThreadAcrossWaits) {
  // A timer, a contended lock, a blocking call and a child on a worker: the
  // task resumes on the calling thread after each; only the child ran elsewhere.
  struct Seen {
    std::vector<std::thread::id> task;
    std::thread::id child;
    bool child_on_runtime = false;
  };
  auto seen = drive_here([]() -> Task<Seen> {
    Seen s;
    s.task.push_back(std::this_thread::get_id());
    co_await sleep_for(1ms);
    s.task.push_back(std::this_thread::get_id());
    Mutex m;
    auto held = m.try_guard();
    std::thread release([&] {
      std::this_thread::sleep_for(5ms);
      held.reset();
    });
    auto g = co_await m.lock();
    release.join();
    s.task.push_back(std::this_thread::get_id());
    co_await spawn_blocking([](std::stop_token) { std::this_thread::sleep_for(1ms); });
    s.task.push_back(std::this_thread::get_id());
    auto child = boost::asio::co_spawn(
        executor(),
        []() -> Task<std::pair<std::thread::id, bool>> {
          co_return std::pair{std::this_thread::get_id(), on_runtime_thread()};
        }(),
        boost::asio::use_awaitable);
    std::tie(s.child, s.child_on_runtime) = co_await std::move(child);
    s.task.push_back(std::this_thread::get_id());
    co_return s;
  }());
  for (const auto& id : seen.task) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_NE(seen.child, std::this_thread::get_id());
  EXPECT_TRUE(seen.child_on_runtime);
  EXPECT_FALSE(on_runtime_thread());
}

TEST(DriveHere, ReturnsValuesPropagatesExceptionsAndNests) {
  EXPECT_EQ(drive_here(answer()), 42);
  EXPECT_THROW(drive_here(fails()), std::runtime_error);
  auto p = drive_here([]() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); }());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 7);
  // A step of the task may itself wait on another task (a tool that runs a
  // proposal of its own): the inner wait runs on the same thread.
  auto nested = drive_here([]() -> Task<std::pair<int, std::thread::id>> {
    auto inner = drive_here([]() -> Task<std::thread::id> {
      co_await sleep_for(1ms);
      co_return std::this_thread::get_id();
    }());
    co_return std::pair{drive_here(answer()), inner};
  }());
  EXPECT_EQ(nested.first, 42);
  EXPECT_EQ(nested.second, std::this_thread::get_id());
}

TEST(DriveHere, RefusedOnARuntimeThread) {
  auto msg = block_on([]() -> Task<std::string> {
    try {
      drive_here(answer());
    } catch (const std::logic_error& e) {
      co_return e.what();
    }
    co_return "no error";
  }());
  EXPECT_NE(msg.find("runtime thread"), std::string::npos) << msg;
}

TEST(DriveHere, WorkLeftOnTheLoopFinishesAfterTheWait) {
  // The task starts a child on its own executor and returns at once: the
  // child, still waiting, is run out elsewhere instead of being stranded on a
  // loop nobody runs; the thread's next wait is not held up by it.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> finished{false};
  drive_here([](std::shared_future<void> released, std::atomic<bool>& finished) -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = [](std::shared_future<void> released, std::atomic<bool>& finished) -> Task<void> {
      // Named first: a capturing lambda inside co_await is miscompiled by GCC 12 (its copy of the
      // future is released twice, and the shared state goes before the promise does).
      auto job = [released](std::stop_token) { released.wait(); };
      co_await spawn_blocking(std::move(job));
      co_await sleep_for(1ms);
      finished = true;
    };
    boost::asio::co_spawn(ex, child(released, finished), boost::asio::detached);
    co_return;
  }(released, finished));
  EXPECT_EQ(drive_here(answer()), 42);
  EXPECT_FALSE(finished.load());
  go.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

// Hands a pool thread a loop whose one handler counts and posts itself again, for as long as the
// loop runs; true once it has counted a while. For one loop per process (a forked child's).
bool hand_off_a_counting_loop(std::atomic<long>& counter) {
  CallerLoop& loop = CallerLoop::acquire();
  auto ex = loop.executor();
  // Leaked: the loop's handlers copy it until the loop stops.
  static auto* const again = new std::function<void()>();
  *again = [ex, &counter] {
    counter.fetch_add(1);
    boost::asio::post(ex, *again);
  };
  boost::asio::post(ex, *again);
  loop.hand_off([] { return false; });
  return eventually([&] { return counter.load() > 100; });
}

// Made before any test builds the runtime, so destroyed at exit after the runtime's exit hook
// has run: it checks what still runs by then. Armed only in a child process of the test below.
struct AfterExitHook {
  std::atomic<long>* counter = nullptr;
  int report_fd = -1;
  ~AfterExitHook() {
    if (!counter) return;
    // A loop still run by a pool thread would go on counting; a stopped one stays still.
    const long seen = counter->load();
    const bool ran = eventually([&] { return counter->load() != seen; }, 300ms);
    const char* verdict = ran ? "ran after exit" : "stopped at exit";
    (void)!::write(report_fd, verdict, std::strlen(verdict));
  }
} g_after_exit_hook;

// A forked child that starts threads cannot run under AddressSanitizer (see fork_child.hpp).
using gax_testing::kForkedChildrenCannotStartThreads;
using gax_testing::kForkedThreadsSkip;

TEST(HandOff, AHandedOffLoopIsStoppedAtExitBeforeStaticObjectsGo) {
  // Handlers of a loop left to a pool thread (its waiter was interrupted) use loggers and other
  // static objects, which exit destroys: exit stops the loop first.
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << kForkedThreadsSkip;
  (void)executor();  // the runtime and its exit hook exist, as in any process that waited on it
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    static std::atomic<long> counter{0};
    // Exit once the pool thread is running the loop.
    if (!hand_off_a_counting_loop(counter)) ::_exit(3);
    g_after_exit_hook.counter = &counter;
    g_after_exit_hook.report_fd = fds[1];
    std::exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "stopped at exit");
}

TEST(HandOff, StoppingHandedOffLoopsStopsThemForGood) {
  // What a host calls as its interpreter starts to finalize: the running loop stops, and a loop
  // handed off later is not run at all. In a child process: the stop holds for the process.
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << kForkedThreadsSkip;
  (void)executor();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static std::atomic<long> first{0}, second{0};
    if (!hand_off_a_counting_loop(first)) ::_exit(3);
    stop_handed_off_loops(std::chrono::seconds(2));
    const long seen = first.load();
    if (eventually([&] { return first.load() != seen; }, 300ms)) ::_exit(4);
    CallerLoop& later = CallerLoop::acquire();
    boost::asio::post(later.executor(), [] { second.fetch_add(1); });
    later.hand_off([] { return second.load() > 0; });
    if (eventually([] { return second.load() > 0; }, 300ms)) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 3: the loop never ran; 4: it ran on after the stop; 5: a later hand-off ran.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DriveHere, ItsLoopIsSerialButNotAWorker) {
  auto own = drive_here([]() -> Task<Executor> { co_return co_await boost::asio::this_coro::executor; }());
  EXPECT_TRUE(is_caller_executor(own));
  EXPECT_TRUE(is_serial_executor(own));
  EXPECT_FALSE(is_runtime_executor(own));
  EXPECT_FALSE(is_caller_executor(executor()));
  EXPECT_TRUE(is_serial_executor(executor()));
  boost::asio::io_context other;
  EXPECT_FALSE(is_caller_executor(other.get_executor()));
  EXPECT_FALSE(is_serial_executor(other.get_executor()));
}

TEST(DriveHere, AStopLeftByTheLoopsEarlierWorkDoesNotStrandTheWait) {
  // The thread whose work on a loop ended last stops the loop after the work count fell, so the
  // stop can come once the loop is with its next waiter. Made to come in the middle of a wait here
  // (from a worker, as it does): the wait must still end, on its own thread.
  std::atomic<boost::asio::io_context*> loop_ctx{nullptr};
  std::atomic<bool> ended{false};
  std::atomic<int> got{-1};
  std::thread waiter([&] {
    got = drive_here([](std::atomic<boost::asio::io_context*>& loop_ctx) -> Task<int> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto* io = ex.target<boost::asio::io_context::executor_type>();
      if (!io) co_return 1;
      loop_ctx = &io->context();
      co_await boost::asio::co_spawn(
          executor(),
          [](boost::asio::io_context* ctx) -> Task<void> {
            ctx->stop();
            co_return;
          }(&io->context()),
          boost::asio::use_awaitable);
      co_return 0;
    }(loop_ctx));
    ended = true;
  });
  const bool in_time = eventually([&] { return ended.load(); }, 10s);
  // A stranded wait spins on its stopped loop for ever: freed here so the test can end.
  while (!ended.load()) {
    if (auto* ctx = loop_ctx.load()) ctx->restart();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_TRUE(in_time) << "the wait was stranded by its loop's stop";
  EXPECT_EQ(got.load(), 0);
}

TEST(DriveHere, ManyThreadsWokenByWorkers) {
  // Each wait ends on a step posted back from a worker: every thread is woken
  // for each of its calls, none is lost or crosses to another thread's loop.
  constexpr int kThreads = 8, kCalls = 200;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&right, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = drive_here([](int v) -> Task<std::pair<int, std::thread::id>> {
          auto doubled = boost::asio::co_spawn(
              executor(), [](int v) -> Task<int> { co_return v * 2; }(v), boost::asio::use_awaitable);
          int got = co_await std::move(doubled);
          co_return std::pair{got, std::this_thread::get_id()};
        }(t * 1000 + i));
        if (r.first == (t * 1000 + i) * 2 && r.second == std::this_thread::get_id()) ++right;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), kThreads * kCalls);
}

}  // namespace
}  // namespace gax_async
