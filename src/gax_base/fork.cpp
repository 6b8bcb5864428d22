#include "gax_base/fork.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <utility>
#include <vector>

namespace gax_base {

namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* limit = nullptr) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// ---- First builds of function-local statics ----
// A function-local static is built by the first thread that reaches it, under the C++ runtime's
// guard; a thread reaching it meanwhile waits on the guard. A fork while a thread of the parent is
// building one would leave the guard "being built" in the child, by a thread that did not come
// along, and the child's first use of it would wait for ever. Every link of this code therefore
// routes the guard through here (`--wrap` of the __cxa_guard functions, set on gax_base's users
// in its CMakeLists.txt), which counts the threads inside a first build, and the fork's prepare
// step waits, holding none of the fork-safe locks, until none is: a fork waits for a first build
// as it waits for a ForkSafeMutex. The guard's fast path (already built) is inlined by the
// compiler and never comes here, so built statics cost what they did.

// The threads inside a first build (each counted once, for its outermost build).
std::atomic<std::uint32_t> g_first_builds{0};
// 1 from the moment a fork holds every fork-safe lock and found no first build under way until the
// fork is over: a build that begins then waits for the fork's end.
std::atomic<std::uint32_t> g_fork_window{0};
// Forks waiting for builds to end (woken by the end of each).
std::atomic<std::uint32_t> g_forks_waiting{0};
// How deep the thread is in nested first builds.
constinit thread_local std::uint32_t t_build_depth = 0;

// How long a fork waits for first builds before it goes ahead anyway: only a build that waits for
// the forking thread itself (its GIL) outlasts a few milliseconds, and then the fork must not wait
// for good either.
constexpr std::int64_t kFirstBuildWaitNs = 2'000'000'000;

std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void end_first_build() noexcept {
  g_first_builds.fetch_sub(1, std::memory_order_seq_cst);
  if (g_forks_waiting.load(std::memory_order_seq_cst) != 0) futex_wake_all(g_first_builds);
}

void begin_first_build() noexcept {
  for (;;) {
    // Counted first, the window read after it: a fork opens the window first and counts after it,
    // so one of the two sees the other.
    g_first_builds.fetch_add(1, std::memory_order_seq_cst);
    if (g_fork_window.load(std::memory_order_seq_cst) == 0) return;
    end_first_build();
    futex_wait(g_fork_window, 1);
  }
}

// The forking thread's own count (a fork from inside a build must not wait for itself).
std::uint32_t own_first_builds() noexcept { return t_build_depth > 0 ? 1 : 0; }

// Opens the window when no other thread is inside a first build (or the wait is over): true. Else
// leaves it closed: false.
bool open_fork_window(std::int64_t deadline) noexcept {
  g_fork_window.store(1, std::memory_order_seq_cst);
  if (g_first_builds.load(std::memory_order_seq_cst) == own_first_builds() || monotonic_ns() >= deadline) return true;
  g_fork_window.store(0, std::memory_order_seq_cst);
  futex_wake_all(g_fork_window);
  return false;
}

void close_fork_window() noexcept {
  g_fork_window.store(0, std::memory_order_seq_cst);
  futex_wake_all(g_fork_window);
}

// Waits (holding no fork-safe lock) until no other thread is inside a first build, or the deadline.
void wait_for_first_builds(std::int64_t deadline) noexcept {
  g_forks_waiting.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    const std::uint32_t n = g_first_builds.load(std::memory_order_seq_cst);
    const std::int64_t left = deadline - monotonic_ns();
    if (n == own_first_builds() || left <= 0) break;
    // Bounded steps: a wake-up between the read and the sleep is never waited out for long.
    const timespec step{0, static_cast<long>(std::min<std::int64_t>(left, 10'000'000))};
    futex_wait(g_first_builds, n, &step);
  }
  g_forks_waiting.fetch_sub(1, std::memory_order_relaxed);
}

struct ForkEntry {
  ForkLevel level;
  ForkHandlers handlers;
};

constexpr int kForkLevels = 3;
constexpr std::size_t kMaxForkEntries = 256;

// Never destroyed: a fork may come from a thread that runs while the process's static objects are
// destroyed at exit. Entries are only ever appended, under `m`; `count` is published after each.
struct ForkTable {
  // Taken by the prepare step after every registered lock and let go in both processes after the
  // fork, so a registration under way in another thread is never inherited half done or held.
  std::mutex m;
  std::array<ForkEntry, kMaxForkEntries> entries{};
  std::atomic<std::size_t> count{0};
  // The entries the current fork's prepare step went through (the parent's and child's steps undo
  // exactly those), set under `m`, which the prepare step keeps until the fork is over.
  std::size_t prepared = 0;
};

std::atomic<std::uint64_t> g_fork_generation{0};

void run_prepare(ForkTable& t, std::size_t n) {
  for (int level = 0; level < kForkLevels; ++level) {
    for (std::size_t i = n; i-- > 0;) {
      const ForkEntry& e = t.entries[i];
      if (static_cast<int>(e.level) == level && e.handlers.prepare) e.handlers.prepare(e.handlers.arg);
    }
  }
}

void run_after(ForkTable& t, std::size_t n, bool child) {
  for (int level = kForkLevels; level-- > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      const ForkEntry& e = t.entries[i];
      if (static_cast<int>(e.level) != level) continue;
      auto* f = child ? e.handlers.child : e.handlers.parent;
      if (f) f(e.handlers.arg);
    }
  }
}

ForkTable& fork_table();

void close_no_fork_sections();
void open_no_fork_sections_in_parent();
void reset_no_fork_sections_in_child();
void lock_private_fds();
void unlock_private_fds_in_parent();
void close_private_fds_in_child();

// Takes every registered lock, then the table's own (the last lock of all: a thread registering
// while it holds a registered lock is waited for, never deadlocked with). Handlers registered
// meanwhile were not taken: everything is let go and taken again with them.
// The same for a first build of a function-local static under way in another thread: everything
// is let go, the fork waits for the build (which may need those locks) and tries again.
void prepare_fork() {
  ForkTable& t = fork_table();
  const std::int64_t deadline = monotonic_ns() + kFirstBuildWaitNs;
  for (;;) {
    const std::size_t n = t.count.load(std::memory_order_acquire);
    run_prepare(t, n);
    t.m.lock();
    if (t.count.load(std::memory_order_acquire) == n && open_fork_window(deadline)) {
      t.prepared = n;
      // Last: a thread inside a section takes no lock, so nothing it waits for is held here.
      close_no_fork_sections();
      lock_private_fds();
      return;
    }
    t.m.unlock();
    run_after(t, n, false);
    wait_for_first_builds(deadline);
  }
}

void parent_after_fork() {
  ForkTable& t = fork_table();
  const std::size_t n = t.prepared;
  unlock_private_fds_in_parent();
  open_no_fork_sections_in_parent();
  close_fork_window();
  t.m.unlock();
  run_after(t, n, false);
}

void child_after_fork() {
  g_fork_generation.fetch_add(1, std::memory_order_acq_rel);
  close_private_fds_in_child();
  reset_no_fork_sections_in_child();
  // Only the forking thread came along: its own build, if it was inside one, is the only one.
  g_first_builds.store(own_first_builds(), std::memory_order_relaxed);
  g_fork_window.store(0, std::memory_order_relaxed);
  g_forks_waiting.store(0, std::memory_order_relaxed);
  ForkTable& t = fork_table();
  const std::size_t n = t.prepared;
  t.m.unlock();
  run_after(t, n, true);
}

ForkTable& fork_table() {
  static ForkTable* const t = [] {
    auto* made = new ForkTable();
    if (pthread_atfork(&prepare_fork, &parent_after_fork, &child_after_fork) != 0) {
      std::fputs("gax_base: could not register the fork handlers\n", stderr);
      std::abort();
    }
    return made;
  }();
  return *t;
}

// In place from the start: the generation counts every fork after the module is loaded, whether
// or not a handler was registered by then.
[[maybe_unused]] const bool g_fork_handlers_installed = (fork_table(), true);

}  // namespace

void on_fork(ForkLevel level, ForkHandlers handlers) {
  ForkTable& t = fork_table();
  std::lock_guard lock(t.m);
  const std::size_t n = t.count.load(std::memory_order_relaxed);
  if (n == kMaxForkEntries) {
    std::fputs("gax_base: too many fork handlers\n", stderr);
    std::abort();
  }
  t.entries[n] = ForkEntry{level, handlers};
  t.count.store(n + 1, std::memory_order_release);
}

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_acquire); }

ForkSafeMutex::ForkSafeMutex(ForkLevel level) { on_fork(level, {&before_fork, &after_fork, &after_fork, this}); }

void ForkSafeMutex::lock() {
  m_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool ForkSafeMutex::try_lock() {
  if (!m_.try_lock()) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void ForkSafeMutex::unlock() {
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  m_.unlock();
}

void ForkSafeMutex::before_fork(void* self) {
  auto* m = static_cast<ForkSafeMutex*>(self);
  // Only the holder itself can see its own id here: any other thread's is stored after it locked.
  if (m->owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
  m->m_.lock();
  m->taken_for_fork_ = true;
}

void ForkSafeMutex::after_fork(void* self) {
  auto* m = static_cast<ForkSafeMutex*>(self);
  if (!m->taken_for_fork_) return;
  m->taken_for_fork_ = false;
  m->m_.unlock();
}

namespace {

// Never 0, so that a held word is never mistaken for a free one.
std::uint32_t fork_stamp() noexcept { return static_cast<std::uint32_t>(fork_generation() % 0x7fffffffu) + 1; }

constexpr const char* kHeldAcrossFork =
    "a lock was held by a thread of the parent process when this process was forked; "
    "make a new one in this process instead of the one inherited";

}  // namespace

void ForkAwareMutex::lock() {
  if (!lock_unless_inherited()) throw HeldAcrossFork(kHeldAcrossFork);
}

bool ForkAwareMutex::lock_unless_inherited() noexcept {
  const std::uint32_t mine = fork_stamp() << 1;
  std::uint32_t w = 0;
  if (word_.compare_exchange_strong(w, mine, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  for (;;) {
    if (w == 0) {
      // Taken as contended: others may still sleep on it.
      if (word_.compare_exchange_weak(w, mine | 1u, std::memory_order_acquire, std::memory_order_relaxed)) return true;
      continue;
    }
    if ((w >> 1) != (mine >> 1)) return false;
    if ((w & 1u) == 0 && !word_.compare_exchange_weak(w, w | 1u, std::memory_order_relaxed, std::memory_order_relaxed))
      continue;
    futex_wait(word_, w | 1u);
    w = word_.load(std::memory_order_relaxed);
  }
}

bool ForkAwareMutex::try_lock() noexcept {
  std::uint32_t w = 0;
  return word_.compare_exchange_strong(w, fork_stamp() << 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void ForkAwareMutex::unlock() noexcept {
  if ((word_.exchange(0, std::memory_order_release) & 1u) != 0) futex_wake_one(word_);
}

namespace {

constexpr std::uint64_t kReaders = 0x7fffffffu;
constexpr std::uint64_t kWriter = 0x80000000u;

}  // namespace

bool ForkAwareSharedMutex::acquire(bool shared) noexcept {
  const std::uint64_t mine = static_cast<std::uint64_t>(fork_stamp()) << 32;
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    const bool held = (s & (kReaders | kWriter)) != 0;
    if (!held) {
      if (state_.compare_exchange_weak(s, mine | (shared ? 1u : kWriter), std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
      continue;
    }
    // Every holder took it in the same process: the stamp is theirs.
    if ((s & ~(kReaders | kWriter)) != mine) return false;
    if (shared && (s & kWriter) == 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
      continue;
    }
    wait_for_change(s);
    s = state_.load(std::memory_order_relaxed);
  }
}

void ForkAwareSharedMutex::wait_for_change(std::uint64_t seen) noexcept {
  // A releaser changes the state, then looks for sleepers: either it sees this one and raises
  // `changes_` after the read below, or this one sees the changed state and does not sleep.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  const std::uint32_t change = changes_.load(std::memory_order_seq_cst);
  if (state_.load(std::memory_order_seq_cst) == seen) futex_wait(changes_, change);
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void ForkAwareSharedMutex::wake_waiters() noexcept {
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  changes_.fetch_add(1, std::memory_order_seq_cst);
  futex_wake_all(changes_);
}

void ForkAwareSharedMutex::lock() {
  if (!acquire(false)) throw HeldAcrossFork(kHeldAcrossFork);
}

void ForkAwareSharedMutex::lock_shared() {
  if (!acquire(true)) throw HeldAcrossFork(kHeldAcrossFork);
}

bool ForkAwareSharedMutex::lock_unless_inherited() noexcept { return acquire(false); }

bool ForkAwareSharedMutex::lock_shared_unless_inherited() noexcept { return acquire(true); }

bool ForkAwareSharedMutex::try_lock() noexcept {
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  if ((s & (kReaders | kWriter)) != 0) return false;
  const std::uint64_t mine = static_cast<std::uint64_t>(fork_stamp()) << 32;
  return state_.compare_exchange_strong(s, mine | kWriter, std::memory_order_acquire, std::memory_order_relaxed);
}

bool ForkAwareSharedMutex::try_lock_shared() noexcept {
  const std::uint64_t mine = static_cast<std::uint64_t>(fork_stamp()) << 32;
  std::uint64_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = 0;
    if ((s & (kReaders | kWriter)) == 0)
      next = mine | 1u;
    else if ((s & kWriter) == 0 && (s & ~(kReaders | kWriter)) == mine)
      next = s + 1;
    else
      return false;
    if (state_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  }
}

void ForkAwareSharedMutex::unlock() noexcept {
  state_.store(0, std::memory_order_seq_cst);
  wake_waiters();
}

void ForkAwareSharedMutex::unlock_shared() noexcept {
  // Only the last reader's leaving can let a writer in.
  if (((state_.fetch_sub(1, std::memory_order_seq_cst) - 1) & kReaders) == 0) wake_waiters();
}

namespace {

// Bit 31: a fork is waiting for the sections to close; bits 0-30: the threads inside one.
constexpr std::uint32_t kForkWaiting = 0x80000000u;
constinit std::atomic<std::uint32_t> g_no_fork{0};
// This thread's nesting depth: only its outermost section counts in g_no_fork.
constinit thread_local std::uint32_t t_no_fork_depth = 0;

std::uint32_t own_sections() noexcept { return t_no_fork_depth > 0 ? 1u : 0u; }

void close_no_fork_sections() {
  g_no_fork.fetch_or(kForkWaiting, std::memory_order_acq_rel);
  for (;;) {
    const std::uint32_t w = g_no_fork.load(std::memory_order_acquire);
    if ((w & ~kForkWaiting) <= own_sections()) return;
    futex_wait(g_no_fork, w);
  }
}

void open_no_fork_sections_in_parent() {
  g_no_fork.fetch_and(~kForkWaiting, std::memory_order_acq_rel);
  futex_wake_all(g_no_fork);
}

// The others' sections were all closed before the fork, and their threads are not here.
void reset_no_fork_sections_in_child() { g_no_fork.store(own_sections(), std::memory_order_release); }

}  // namespace

bool fork_waits_for_sections() noexcept { return (g_no_fork.load(std::memory_order_acquire) & kForkWaiting) != 0; }

NoForkSection::NoForkSection() noexcept {
  if (t_no_fork_depth++ > 0) return;
  std::uint32_t w = g_no_fork.load(std::memory_order_acquire);
  for (;;) {
    if ((w & kForkWaiting) != 0) {
      futex_wait(g_no_fork, w);
      w = g_no_fork.load(std::memory_order_acquire);
      continue;
    }
    if (g_no_fork.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  }
}

NoForkSection::~NoForkSection() {
  if (--t_no_fork_depth > 0) return;
  const std::uint32_t w = g_no_fork.fetch_sub(1, std::memory_order_acq_rel) - 1;
  // The fork may wait for fewer than all (not for its own thread's section): it looks again.
  if ((w & kForkWaiting) != 0) futex_wake_all(g_no_fork);
}

namespace {

struct PrivateFd {
  std::uint64_t id;
  int fd;
  dev_t dev;
  ino_t ino;
};

// The registrations, under a lock every fork takes, so a child sees none half made. Never
// destroyed (a fork may come while the process's statics are destroyed at exit).
struct PrivateFds {
  // Held across every fork by the forking thread (taken last in the prepare step), so no other
  // thread holds it then; let go in the parent, and in the child once its entries are closed.
  std::mutex m;
  std::vector<PrivateFd> entries;
  std::uint64_t next_id = 1;
};

PrivateFds& private_fds() {
  static PrivateFds* const table = new PrivateFds();
  return *table;
}

// Made as the module loads, before any thread of it runs.
[[maybe_unused]] PrivateFds& g_private_fds = private_fds();

// The table's lock is the very last a fork takes, after the sections have closed: a registration
// is made inside a section (the descriptors are new there), and takes no other lock.
void lock_private_fds() { private_fds().m.lock(); }
void unlock_private_fds_in_parent() { private_fds().m.unlock(); }
void close_private_fds_in_child() {
  PrivateFds& fds = private_fds();
  for (const PrivateFd& e : fds.entries) {
    struct stat st {};
    if (::fstat(e.fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino) ::close(e.fd);
  }
  fds.entries.clear();
  fds.m.unlock();
}

}  // namespace

ForkPrivateFd::ForkPrivateFd(int fd) noexcept {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  PrivateFds& t = private_fds();
  std::lock_guard lock(t.m);
  try {
    t.entries.push_back({t.next_id, fd, st.st_dev, st.st_ino});
  } catch (const std::bad_alloc&) {
    return;  // out of memory: the descriptor is merely not closed in forked children
  }
  id_ = t.next_id++;
}

ForkPrivateFd::ForkPrivateFd(ForkPrivateFd&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ForkPrivateFd& ForkPrivateFd::operator=(ForkPrivateFd&& other) noexcept {
  if (this != &other) {
    forget();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ForkPrivateFd::~ForkPrivateFd() { forget(); }

void ForkPrivateFd::forget() noexcept {
  if (id_ == 0) return;
  PrivateFds& t = private_fds();
  std::lock_guard lock(t.m);
  // A registration made before a fork is not the child's: the child's table starts empty.
  for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
    if (it->id == id_) {
      *it = t.entries.back();
      t.entries.pop_back();
      break;
    }
  }
  id_ = 0;
}

}  // namespace gax_base

// The C++ runtime's guard of function-local statics, as every link of this code calls it (see
// "First builds" above). The guard is the Itanium ABI's 64-bit word, whose first byte says "built".
extern "C" {
int __real___cxa_guard_acquire(std::uint64_t* guard);
void __real___cxa_guard_release(std::uint64_t* guard) noexcept;
void __real___cxa_guard_abort(std::uint64_t* guard) noexcept;

int __wrap___cxa_guard_acquire(std::uint64_t* guard) {
  using namespace gax_base;
  if (__atomic_load_n(reinterpret_cast<unsigned char*>(guard), __ATOMIC_ACQUIRE) != 0) return 0;
  if (t_build_depth++ == 0) begin_first_build();
  // Counted out again unless this thread now builds it (release or abort count it out then): when
  // another thread built it meanwhile, and when the acquire throws (a recursive initialisation).
  struct CountOut {
    bool building = false;
    ~CountOut() {
      if (!building && --t_build_depth == 0) end_first_build();
    }
  } count_out;
  const int mine = __real___cxa_guard_acquire(guard);  // waits while another thread builds it
  count_out.building = mine != 0;
  return mine;
}

void __wrap___cxa_guard_release(std::uint64_t* guard) noexcept {
  using namespace gax_base;
  __real___cxa_guard_release(guard);
  if (--t_build_depth == 0) end_first_build();
}

void __wrap___cxa_guard_abort(std::uint64_t* guard) noexcept {
  using namespace gax_base;
  __real___cxa_guard_abort(guard);
  if (--t_build_depth == 0) end_first_build();
}
}
