#include "gax_async/sync.hpp"
#include "gax_async/runtime.hpp"
#include "gax_base/fork.hpp"
#include "gax_testing/eventually.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace gax_async {
namespace {

using namespace std::chrono_literals;

using gax_testing::eventually;

// Records, under its own lock, the order in which things happened.
struct Log {
  std::mutex m;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard l(m);
    items.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return items;
  }
  std::size_t size() {
    std::lock_guard l(m);
    return items.size();
  }
};

TEST(MutexFifo, WaitersFromTasksAndThreadsAreServedInArrivalOrder) {
  // Tasks and plain threads queue one after another (each confirmed queued
  // before the next arrives); unlocking must serve them in that order.
  Mutex m;
  Log log;
  auto held = m.try_guard();
  ASSERT_TRUE(held);
  std::vector<std::thread> threads;
  constexpr int kWaiters = 12;
  for (int i = 0; i < kWaiters; ++i) {
    std::string name = (i % 3 == 2 ? "thread" : "task") + std::to_string(i);
    if (i % 3 == 2) {
      threads.emplace_back([&m, &log, name] {
        auto g = m.lock_blocking();
        log.add(name);
      });
    } else {
      spawn([](Mutex& m, Log& log, std::string name) -> Task<void> {
        auto g = co_await m.lock();
        co_await sleep_for(1ms);  // hold it across a suspension
        log.add(name);
      }(m, log, name));
    }
    ASSERT_TRUE(eventually([&] { return m.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  // A try_lock must not overtake the queue.
  EXPECT_FALSE(m.try_lock());
  held.reset();
  ASSERT_TRUE(eventually([&] { return log.size() == kWaiters; }));
  for (auto& t : threads) t.join();
  std::vector<std::string> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back((i % 3 == 2 ? "thread" : "task") + std::to_string(i));
  EXPECT_EQ(log.get(), expected);
  EXPECT_FALSE(m.is_locked());
}

TEST(MutexExclusion, ManyTasksAndThreadsNeverOverlap) {
  Mutex m;
  int inside = 0;  // guarded by m; a race shows as a wrong count or overlap
  long counter = 0;
  std::atomic<bool> overlap{false};
  std::atomic<int> finished{0};
  constexpr int kTasks = 64, kThreads = 4, kRounds = 200;
  for (int t = 0; t < kTasks; ++t) {
    // References go in as parameters: a coroutine lambda's captures die with
    // the lambda object, before the task runs.
    spawn(
        [](Mutex& m, int& inside, long& counter, std::atomic<bool>& overlap, std::atomic<int>& finished) -> Task<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto g = co_await m.lock();
            if (++inside != 1) overlap = true;
            long c = counter;
            if (r % 16 == 0) co_await sleep_for(0ms);
            counter = c + 1;
            --inside;
          }
          ++finished;
        }(m, inside, counter, overlap, finished));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto g = m.lock_blocking();
        if (++inside != 1) overlap = true;
        ++counter;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }, 30s));
  auto g = m.lock_blocking();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, long{kTasks + kThreads} * kRounds);
}

TEST(MutexLifetime, DestroyingAMutexFailsItsWaiters) {
  auto m = std::make_unique<Mutex>();
  auto g = m->try_guard();
  ASSERT_TRUE(g);
  std::atomic<int> outcome{0};
  spawn([](Mutex& m, std::atomic<int>& outcome) -> Task<void> {
    try {
      auto g2 = co_await m.lock();
      outcome = 1;
    } catch (const boost::system::system_error& e) {
      outcome = e.code() == boost::system::errc::owner_dead ? 2 : 3;
    }
  }(*m, outcome));
  ASSERT_TRUE(eventually([&] { return m->waiters() == 1; }));
  m.reset();
  EXPECT_TRUE(eventually([&] { return outcome.load() != 0; }));
  EXPECT_EQ(outcome.load(), 2);
  g.reset();  // the guard outlives the mutex safely
}

TEST(MutexGuard, MoveAndExplicitUnlock) {
  Mutex m;
  auto g = block_on(m.lock());
  EXPECT_TRUE(m.is_locked());
  Mutex::Guard moved = std::move(g);
  EXPECT_FALSE(g);
  EXPECT_TRUE(m.is_locked());
  moved.unlock();
  EXPECT_FALSE(m.is_locked());
  moved.unlock();  // twice is harmless
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  EXPECT_FALSE(m.is_locked());
}

TEST(MutexFork, HeldByTheParentItFailsAtOnceInAForkedChild) {
  // Held across the fork by the parent (a task of its own would hold it the same way): in the
  // child, nobody will ever let it go.
  Mutex held;
  ASSERT_TRUE(held.try_lock());
  Mutex free;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      (void)held.lock_blocking();
      ::_exit(3);
    } catch (const gax_base::HeldAcrossFork&) {
    }
    if (!free.try_lock()) ::_exit(4);  // one that was free works as usual
    free.unlock();
    ::_exit(0);
  }
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child waited for a lock held across the fork";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // 3: it was granted; 4: the free one was refused
  held.unlock();
  EXPECT_TRUE(held.try_lock());  // the parent's goes on
  held.unlock();
}

// Queues a reader or writer task that logs when it gets the lock and holds it
// until `release` is set.
void queue_rw(RwLock& l, Log& log, std::string name, bool writer, Event& release) {
  spawn([](RwLock& l, Log& log, std::string name, bool writer, Event& release) -> Task<void> {
    if (writer) {
      auto g = co_await l.write();
      log.add(name);
      co_await release.wait();
    } else {
      auto g = co_await l.read();
      log.add(name);
      co_await release.wait();
    }
  }(l, log, std::move(name), writer, release));
}

TEST(RwLockFifo, ReadersShareWritersExcludeAndNobodyOvertakes) {
  RwLock l;
  Log log;
  auto w0 = l.try_write();
  ASSERT_TRUE(w0);
  Event rel_r12, rel_w1, rel_r3;
  queue_rw(l, log, "r1", false, rel_r12);
  ASSERT_TRUE(eventually([&] { return l.waiters() == 1; }));
  queue_rw(l, log, "r2", false, rel_r12);
  ASSERT_TRUE(eventually([&] { return l.waiters() == 2; }));
  queue_rw(l, log, "w1", true, rel_w1);
  ASSERT_TRUE(eventually([&] { return l.waiters() == 3; }));
  queue_rw(l, log, "r3", false, rel_r3);
  ASSERT_TRUE(eventually([&] { return l.waiters() == 4; }));
  // A reader arriving behind a queued writer may not slip in.
  EXPECT_FALSE(l.try_read());

  w0.reset();
  // r1 and r2 hold the lock together; w1 and r3 keep waiting.
  ASSERT_TRUE(eventually([&] { return log.size() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(l.waiters(), 2u);

  rel_r12.set();
  ASSERT_TRUE(eventually([&] { return log.size() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.size(), 3u);  // r3 waits for the writer
  rel_w1.set();
  ASSERT_TRUE(eventually([&] { return log.size() == 4; }));
  rel_r3.set();
  auto got = log.get();
  // r1 and r2 were admitted together, so either may log first.
  std::sort(got.begin(), got.begin() + 2);
  EXPECT_EQ(got, (std::vector<std::string>{"r1", "r2", "w1", "r3"}));
  EXPECT_TRUE(eventually([&] { return l.try_write().has_value(); }));
}

TEST(RwLockCancel, TimedOutWriterLetsLaterReadersIn) {
  RwLock l;
  auto r0 = l.try_read();
  ASSERT_TRUE(r0);
  std::atomic<bool> writer_gave_up{false};
  spawn([](RwLock& l, std::atomic<bool>& gave_up) -> Task<void> {
    auto got = co_await timeout(100ms, l.write());
    if (!got) gave_up = true;
  }(l, writer_gave_up));
  ASSERT_TRUE(eventually([&] { return l.waiters() == 1; }));
  std::atomic<bool> reader_in{false};
  spawn([](RwLock& l, std::atomic<bool>& in) -> Task<void> {
    auto g = co_await l.read();
    in = true;
  }(l, reader_in));
  ASSERT_TRUE(eventually([&] { return l.waiters() == 2; }));
  // While the first reader still holds the lock, the writer's departure must
  // admit the reader queued behind it.
  EXPECT_TRUE(eventually([&] { return reader_in.load(); }));
  EXPECT_TRUE(eventually([&] { return writer_gave_up.load(); }));
  EXPECT_TRUE(r0.has_value());
}

TEST(RwLockThreads, ConcurrentReadersAndWritersKeepInvariant) {
  RwLock l;
  long a = 0, b = 0;  // writers keep a == b; readers must never see otherwise
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 3 == 0) {
          auto g = l.write_blocking();
          ++a;
          ++b;
        } else {
          auto g = l.read_blocking();
          if (a != b) torn = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 4000);
}

TEST(SemaphoreFifo, LargeRequestAtHeadIsNotOvertakenUntilCancelled) {
  Semaphore s(2);
  auto p = s.try_acquire(2);
  ASSERT_TRUE(p);
  EXPECT_EQ(s.available(), 0u);
  Log log;
  Event give_up;
  spawn([](Semaphore& s, Log& log, Event& give_up) -> Task<void> {
    auto got = co_await until(give_up.wait(), s.acquire(3));
    log.add(got ? "big" : "big-cancelled");
  }(s, log, give_up));
  ASSERT_TRUE(eventually([&] { return s.waiters() == 1; }));
  spawn([](Semaphore& s, Log& log) -> Task<void> {
    auto permit = co_await s.acquire(1);
    log.add("small");
  }(s, log));
  ASSERT_TRUE(eventually([&] { return s.waiters() == 2; }));
  p.reset();  // 2 free: not enough for the head (3), and "small" must not overtake
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(s.available(), 2u);
  give_up.set();
  // Both tasks resume independently, so their log order is not fixed.
  ASSERT_TRUE(eventually([&] { return log.size() == 2; }));
  auto got = log.get();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"big-cancelled", "small"}));
  EXPECT_TRUE(eventually([&] { return s.available() == 2; }));
}

TEST(SemaphorePermits, ReleaseForgetAndAdd) {
  Semaphore s(3);
  {
    auto p = block_on(s.acquire(2));
    EXPECT_EQ(p.count(), 2u);
    EXPECT_EQ(s.available(), 1u);
    EXPECT_FALSE(s.try_acquire(2));
  }
  EXPECT_EQ(s.available(), 3u);
  auto f = s.acquire_blocking(1);
  f.forget();
  EXPECT_EQ(s.available(), 2u);
  s.add_permits(4);
  EXPECT_EQ(s.available(), 6u);
}

TEST(NotifyTest, StoredWakeupAndNotifyWaiters) {
  Notify n;
  n.notify_one();  // stored for the next waiter
  EXPECT_TRUE(block_on(timeout(1s, n.notified())));
  EXPECT_FALSE(block_on(timeout(20ms, n.notified())));  // only one was stored

  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    spawn([](Notify& n, std::atomic<int>& w) -> Task<void> {
      co_await n.notified();
      ++w;
    }(n, woke));
  }
  ASSERT_TRUE(eventually([&] { return n.waiters() == 3; }));
  n.notify_waiters();
  EXPECT_TRUE(eventually([&] { return woke.load() == 3; }));
  // notify_waiters stores nothing.
  EXPECT_FALSE(block_on(timeout(20ms, n.notified())));
}

TEST(EventTest, SetWakesPresentAndFutureWaiters) {
  Event e;
  std::atomic<int> woke{0};
  spawn([](Event& e, std::atomic<int>& w) -> Task<void> {
    co_await e.wait();
    ++w;
  }(e, woke));
  std::thread t([&] {
    e.wait_blocking();
    ++woke;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.load(), 0);
  EXPECT_FALSE(e.is_set());
  e.set();
  t.join();
  EXPECT_TRUE(eventually([&] { return woke.load() == 2; }));
  EXPECT_TRUE(block_on(timeout(1s, e.wait())));
}

}  // namespace
}  // namespace gax_async
