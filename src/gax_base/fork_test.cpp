#include "gax_base/fork.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"

namespace gax_base {
namespace {

using namespace std::chrono_literals;

// The exit status of `pid`, which is killed if it has not ended within `limit` (a hung child):
// -1 then, -2 when it was ended by a signal.
int wait_bounded(pid_t pid, std::chrono::milliseconds limit = 10s) {
  int status = 0;
  const bool ended = gax_testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// What the handlers below saw, in order; written by the forking thread only.
std::string g_seen;
std::atomic<bool> g_forking{false};

void note(void* what) { g_seen += static_cast<const char*>(what); }

TEST(ForkSafeMutex, AForkWaitsForTheHolderAndTheChildFindsItFree) {
  static auto* const m = new ForkSafeMutex(ForkLevel::log_output);
  // Runs before the mutex is taken (an earlier level): tells the holder the fork has begun.
  static const bool hooked =
      (on_fork(ForkLevel::state, {[](void*) { g_forking = true; }, nullptr, nullptr, nullptr}), true);
  (void)hooked;
  g_forking = false;
  std::atomic<bool> held{false};
  std::thread holder([&] {
    std::lock_guard lock(*m);
    held = true;
    // Let go only once the fork is under way: it must have waited for this.
    gax_testing::eventually([] { return g_forking.load(); }, 10s);
  });
  ASSERT_TRUE(gax_testing::eventually([&] { return held.load(); }));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!m->try_lock()) ::_exit(3);
    m->unlock();
    ::_exit(0);
  }
  holder.join();
  EXPECT_TRUE(g_forking.load());
  EXPECT_EQ(wait_bounded(pid), 0);  // 3: the child inherited it held
  ASSERT_TRUE(m->try_lock());
  m->unlock();
}

TEST(ForkSafeMutex, ChildrenForkedBesideABusyHolderNeverHang) {
  static auto* const m = new ForkSafeMutex(ForkLevel::state);
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread busy([&] {
    while (!stop) {
      std::lock_guard lock(*m);
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });
  ASSERT_TRUE(gax_testing::eventually([&] { return rounds.load() > 0; }));
  int hung = 0, failed = 0;
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::lock_guard lock(*m);  // a plain mutex would be held here by a thread that is gone
      ::_exit(0);
    }
    const int status = wait_bounded(pid, 5s);
    hung += status == -1;
    failed += status != 0 && status != -1;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
}

TEST(ForkSafeMutex, AForkFromTheHolderKeepsItHeldByItInBothProcesses) {
  static auto* const m = new ForkSafeMutex(ForkLevel::state);
  m->lock();
  const pid_t pid = ::fork();  // must not wait for itself
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (m->try_lock()) ::_exit(3);
    m->unlock();
    if (!m->try_lock()) ::_exit(4);
    ::_exit(0);
  }
  EXPECT_FALSE(m->try_lock());
  m->unlock();
  EXPECT_EQ(wait_bounded(pid), 0);  // 3: it was free in the child; 4: it could not be let go
  ASSERT_TRUE(m->try_lock());
  m->unlock();
}

// A fork's moments as the first build below sees them.
std::atomic<bool> g_build_begun{false};
std::atomic<bool> g_fork_prepared{false};
std::atomic<bool> g_fork_over{false};
std::atomic<bool> g_over_before_built{false};

// A function-local static whose first build lasts until a fork has begun, and then until that fork
// has returned or a while has passed: a fork that did not wait for it returns while it is still
// being built.
int built_across_a_fork() {
  static const int value = [] {
    g_build_begun = true;
    gax_testing::eventually([] { return g_fork_prepared.load(); }, 10s);
    // Must not happen: the fork waits for this build. Bounded, since in a sound tree it never does.
    g_over_before_built = gax_testing::eventually([] { return g_fork_over.load(); }, 300ms);
    return 7;
  }();
  return value;
}

TEST(FirstBuild, AForkWaitsForAFunctionLocalStaticAnotherThreadIsBuilding) {
  static const bool hooked =
      (on_fork(ForkLevel::state, {[](void*) { g_fork_prepared = true; }, nullptr, nullptr, nullptr}), true);
  (void)hooked;
  std::thread builder([] { (void)built_across_a_fork(); });
  ASSERT_TRUE(gax_testing::eventually([] { return g_build_begun.load(); }));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(built_across_a_fork() == 7 ? 0 : 3);  // waits for good on an inherited guard
  g_fork_over = true;
  builder.join();
  EXPECT_FALSE(g_over_before_built.load());
  EXPECT_EQ(wait_bounded(pid, 5s), 0);  // -1: the child hung in the guard
}

TEST(FirstBuild, AForkFromInsideAFirstBuildAndBuildsInTheChildGoOn) {
  static std::atomic<int> child_status{-3};
  static std::atomic<int> nested_built{0};
  static const int outer = [] {
    // A static built inside this one, before and (in the child) after the fork.
    static const int inner = [] { return ++nested_built; }();
    const pid_t pid = ::fork();  // waits for no build of its own thread
    if (pid == 0) {
      static const int in_child = [] { return 5; }();
      ::_exit(in_child == 5 && inner == 1 ? 0 : 3);
    }
    child_status = pid > 0 ? wait_bounded(pid, 5s) : -4;
    return inner;
  }();
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(child_status.load(), 0);
  // A build that failed ends as a build: the next fork does not wait for it.
  static bool thrown = false;
  auto throws_once = [] {
    static const int v = [] {
      if (!thrown) {
        thrown = true;
        throw std::runtime_error("not yet");
      }
      return 1;
    }();
    return v;
  };
  EXPECT_THROW(throws_once(), std::runtime_error);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(throws_once() == 1 ? 0 : 3);
  EXPECT_EQ(wait_bounded(pid, 5s), 0);
}

TEST(OnFork, HandlersRunByLevelOuterFirstAndUndoneInReverse) {
  // Registered once for the binary: other tests fork too, so the record is reset around this one.
  static const bool hooked = [] {
    on_fork(ForkLevel::log_output, {&note, &note, &note, const_cast<char*>("o")});
    on_fork(ForkLevel::state, {&note, &note, &note, const_cast<char*>("s")});
    on_fork(ForkLevel::loggers, {&note, &note, &note, const_cast<char*>("l")});
    on_fork(ForkLevel::state, {&note, &note, &note, const_cast<char*>("t")});
    return true;
  }();
  (void)hooked;
  g_seen.clear();
  const std::uint64_t before = fork_generation();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const std::string report = g_seen + " " + std::to_string(fork_generation() - before);
    if (::write(fds[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(wait_bounded(pid), 0);
  // Prepare: state (latest first), loggers, output; then output, loggers, state (in order).
  EXPECT_EQ(report, "tsloolst 1");
  EXPECT_EQ(g_seen, "tsloolst");
  EXPECT_EQ(fork_generation(), before);
}

TEST(ForkAwareMutex, ExcludesLikeAMutex) {
  ForkAwareMutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard lock(m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
}

// In a child: 0 when `m` behaves as `held` says (held: fails at once and try_lock says no; free:
// works as before).
int child_sees(ForkAwareMutex& m, bool held) {
  if (held) {
    if (m.try_lock()) return 3;
    try {
      m.lock();
      return 4;
    } catch (const HeldAcrossFork& e) {
      return std::string(e.what()).find("forked") == std::string::npos ? 5 : 0;
    }
  }
  if (!m.try_lock()) return 6;
  m.unlock();
  m.lock();
  m.unlock();
  return 0;
}

TEST(ForkAwareMutex, HeldByAnotherThreadAtTheForkItFailsAtOnceInTheChild) {
  ForkAwareMutex held, free;
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        std::lock_guard lock(held);
        park();
      },
      [&] {
        const int a = child_sees(held, true);
        return a != 0 ? a : child_sees(free, false);
      });
  // 3/4/5: it was not refused (or not with the fork's text); 6: the free one was not usable.
  EXPECT_EQ(status, 0);
  // The parent's goes on as a mutex.
  EXPECT_TRUE(held.try_lock());
  held.unlock();
}

TEST(ForkAwareMutex, TakenInTheChildItIsTheChildsOwn) {
  ForkAwareMutex m;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Taken in the child, then contended by the child itself: refused by try_lock, not by fork.
    m.lock();
    if (m.try_lock()) ::_exit(3);
    m.unlock();
    ::_exit(child_sees(m, false));
  }
  EXPECT_EQ(wait_bounded(pid), 0);
}

TEST(ForkAwareMutex, UnlessInheritedItTakesAFreeLockAndLeavesOneHeldAcrossTheFork) {
  ForkAwareMutex held, free;
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        std::lock_guard lock(held);
        park();
      },
      [&] {
        // The guard for paths that must not throw: empty for the inherited one, holding the free one.
        if (lock_unless_inherited(held).owns_lock()) return 3;
        {
          auto guard = lock_unless_inherited(free);
          if (!guard.owns_lock()) return 4;
          if (free.try_lock()) return 5;
        }
        if (!free.try_lock()) return 6;  // the guard let it go
        free.unlock();
        return 0;
      });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(held.lock_unless_inherited());
  held.unlock();
}

TEST(ForkAwareSharedMutex, ReadersShareAndAWriterExcludesEveryone) {
  ForkAwareSharedMutex m;
  // Readers share it; a writer gets it only once they are gone.
  ASSERT_TRUE(m.try_lock_shared());
  ASSERT_TRUE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
  EXPECT_FALSE(m.try_lock());
  m.unlock_shared();
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock_shared());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  // Writers and readers from several threads: the writers' counter is never seen half changed,
  // and a writer's section is never overlapped.
  long a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock lock(m);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_lock lock(m);
        if (a != b) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(a, 60000);
  EXPECT_EQ(b, 60000);
}

TEST(ForkAwareSharedMutex, AWaitingWriterWakesWhenTheLastReaderLeaves) {
  ForkAwareSharedMutex m;
  m.lock_shared();
  std::atomic<bool> got{false};
  std::thread writer([&] {
    std::unique_lock lock(m);
    got = true;
  });
  // The writer may not get in while the reader holds it, whatever it is doing meanwhile.
  std::this_thread::yield();
  EXPECT_FALSE(got.load());
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(got.load());
}

// In a child: 0 when every way of asking for `m` fails at once (held) or works (free).
int child_sees_shared(ForkAwareSharedMutex& m, bool held) {
  if (held) {
    if (m.try_lock() || m.try_lock_shared()) return 3;
    if (m.lock_unless_inherited() || m.lock_shared_unless_inherited()) return 4;
    for (bool shared : {false, true}) {
      try {
        if (shared)
          m.lock_shared();
        else
          m.lock();
        return 5;
      } catch (const HeldAcrossFork&) {
      }
    }
    return 0;
  }
  m.lock_shared();
  if (!m.try_lock_shared()) return 6;
  m.unlock_shared();
  m.unlock_shared();
  m.lock();
  m.unlock();
  return 0;
}

TEST(ForkAwareSharedMutex, HeldByAParentsReaderOrWriterItFailsAtOnceInTheChild) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "a reader held it" : "a writer held it");
    ForkAwareSharedMutex held, free;
    const int status = gax_testing::child_status_while_held(
        [&](const std::function<void()>& park) {
          if (shared) {
            std::shared_lock lock(held);
            park();
          } else {
            std::unique_lock lock(held);
            park();
          }
        },
        [&] {
          const int a = child_sees_shared(held, true);
          return a != 0 ? a : child_sees_shared(free, false);
        });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(child_sees_shared(held, false), 0);  // the parent's goes on as before
  }
}

// A descriptor made inside a section and closed before it ends is never in a child forked
// meanwhile: the fork waits for the section instead of copying the descriptor.
TEST(NoForkSection, AForkWaitsForAnOpenSectionAndTheChildHoldsNothingMadeInIt) {
  std::atomic<int> write_end{-1};
  std::atomic<ino_t> pipe_inode{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};
  std::thread holder([&] {
    NoForkSection section;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_end = fds[1];
    struct stat st {};
    ASSERT_EQ(::fstat(fds[1], &st), 0);
    pipe_inode = st.st_ino;
    inside = true;
    // Held open until a fork is waiting for it: the child would copy both ends otherwise.
    ASSERT_TRUE(gax_testing::eventually([] { return fork_waits_for_sections(); }, 20s));
    ::close(fds[0]);
    ::close(fds[1]);
    left = true;
  });
  ASSERT_TRUE(gax_testing::eventually([&] { return inside.load(); }, 20s));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 3: the fork did not wait; 4: the child holds the end made in the section.
    if (!left.load()) ::_exit(3);
    struct stat st {};
    if (::fstat(write_end.load(), &st) == 0 && st.st_ino == pipe_inode.load()) ::_exit(4);
    NoForkSection mine;  // the child's own sections work: nothing of the parent's is counted
    ::_exit(0);
  }
  EXPECT_TRUE(left.load()) << "the fork returned before the section closed";
  holder.join();
  EXPECT_EQ(wait_bounded(pid), 0);
  EXPECT_FALSE(fork_waits_for_sections());
}

// A thread forking from inside its own (nested) section does not wait for itself, and a fork
// beside a stream of short sections in other threads goes through every time.
TEST(NoForkSection, NestedSectionsAndAForkFromInsideOneNeverWaitForThemselves) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i)
    busy.emplace_back([&] {
      while (!stop.load()) {
        NoForkSection outer;
        NoForkSection inner;
      }
    });
  for (int round = 0; round < 50; ++round) {
    NoForkSection outer;
    NoForkSection inner;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      { NoForkSection again; }
      ::_exit(0);
    }
    ASSERT_EQ(wait_bounded(pid), 0) << "round " << round;
  }
  for (int round = 0; round < 50; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(0);
    ASSERT_EQ(wait_bounded(pid), 0) << "round " << round;
  }
  stop = true;
  for (auto& t : busy) t.join();
}

// A descriptor kept from forks is closed in each child; one whose registration ended, and a later
// descriptor given the same number, are left open there.
TEST(ForkPrivateFd, ClosedInForkedChildrenWhileRegisteredAndNeverInPlaceOfAnother) {
  auto identity = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : ino_t{0};
  };
  int kept[2], reused[2];
  ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
  auto registration = std::make_unique<ForkPrivateFd>(kept[1]);
  const ino_t kept_ino = identity(kept[1]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(identity(kept[1]) == kept_ino ? 3 : identity(kept[0]) == 0 ? 4 : 0);
  EXPECT_EQ(wait_bounded(pid), 0) << "3: the kept end was copied; 4: its other end was closed too";

  // Closed and its number given to another pipe's end: the registration no longer names it.
  const int number = kept[1];
  ::close(kept[1]);
  ASSERT_EQ(::pipe2(reused, O_CLOEXEC), 0);
  if (reused[0] != number) {
    ASSERT_EQ(::dup3(reused[0], number, O_CLOEXEC), number);
  }
  const ino_t reused_ino = identity(number);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(identity(number) == reused_ino ? 0 : 3);
  EXPECT_EQ(wait_bounded(pid), 0) << "a later descriptor of the same number was closed";

  registration.reset();
  ForkPrivateFd moved_from(reused[1]);
  ForkPrivateFd moved(std::move(moved_from));
  const ino_t moved_ino = identity(reused[1]);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(identity(reused[1]) == moved_ino ? 3 : 0);
  EXPECT_EQ(wait_bounded(pid), 0) << "a moved registration no longer held";
  for (int fd : {kept[0], reused[0], reused[1], number}) ::close(fd);
}

}  // namespace
}  // namespace gax_base
