// The one place the process's fork handlers live. A host forks a process that has used the module
// (multiprocessing's default on Linux, pre-fork servers) from any thread, at any moment: the child
// has only the forking thread, so a lock another thread held at that moment would stay held there
// for good. Every lock a thread of the module may hold across a fork is therefore either a
// `ForkSafeMutex` (taken before the fork, released after it in both processes) or kept out of the
// child another way (a fresh object there, see `fork_generation`); and every handler the module
// needs at a fork is registered here, so that the order in which they run is decided in one place.
// The same holds for function-local statics: every link of this code routes the C++ runtime's guard
// of their first build through here (fork.cpp), and a fork waits for a first build under way in
// another thread, as it waits for a ForkSafeMutex, so a child never finds one half built.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace gax_base {

// Where a lock sits in the order locks are taken: a thread holding a lock of one level may take
// locks of the levels after it, never of the same level or one before it. Before a fork the levels
// are taken first to last, so that the fork waits for a holder instead of deadlocking with it.
enum class ForkLevel : std::uint8_t {
  // A component's process-wide state (a slot, a queue, a build of a shared object): may log.
  state,
  // The logger table: creates loggers, which sets their sinks' formatters.
  loggers,
  // The innermost: the log's output (a sink, held while a record is formatted and written) and
  // any other section that takes no other lock (a call into the C library that locks inside).
  log_output,
};

// Handlers around a fork, any of them null: `prepare` in the parent before the fork (the levels
// first to last, a level's handlers latest registered first), `parent` and `child` after it (the
// levels last to first, a level's handlers in the order they were registered). Handlers run with
// the forking thread's state as it is (it may hold the GIL); they must not wait for anything but the
// locks of their level.
struct ForkHandlers {
  void (*prepare)(void* arg) = nullptr;
  void (*parent)(void* arg) = nullptr;
  void (*child)(void* arg) = nullptr;
  void* arg = nullptr;
};

// Registers handlers for every later fork of this process. Registrations last for the process;
// there is room for a fixed number of them (a few per component), and registering past that aborts.
void on_fork(ForkLevel level, ForkHandlers handlers);

// Counts the forks this process descends from: 0 in the process that loaded the module, one more in
// each forked child, raised in the child before any handler runs. An object that belongs to the
// process that made it (a connection, a pool's threads) records the generation it was made in.
std::uint64_t fork_generation() noexcept;

// A short section during which this process holds descriptors meant for one child only (the ends
// of a child's pipes between their making and the close of our copies): while any such section is
// open in another thread, a fork waits for it to close, and a section asked for while a fork is
// being prepared waits for the fork. A forked copy of this process therefore never holds such an
// end, so a reader waiting for a pipe's end meets it when the child (or its keeper) lets it go,
// not when some forked copy exits. Close-on-exec does nothing for a child that never execs.
//
// The section must take no lock, log nothing and build no function-local static for the first
// time: the fork waits for it after taking every fork-safe lock (the log's included) and while it
// holds first builds back. It may allocate. Sections nest within a thread, and a fork made by a
// thread inside one does not wait for that thread's own. Cheap when no fork is under way: one
// atomic step at each end.
class NoForkSection {
 public:
  NoForkSection() noexcept;
  ~NoForkSection();
  NoForkSection(const NoForkSection&) = delete;
  NoForkSection& operator=(const NoForkSection&) = delete;
};

// A descriptor this process holds for itself alone over a longer life (our end of a child's
// stdin, a keeper's control socket): while the registration lives, every forked child closes its
// copy right after the fork, before any handler of a later level runs. A forked copy holding the
// write end of a child's stdin would keep that child from its end of input for as long as the
// copy lives, and one holding a keeper's control socket would keep the keeper from seeing its
// owner let the child go. The descriptor is named by its number and what it refers to: once the
// owner has closed it, a later descriptor given the same number is never closed in its place.
class ForkPrivateFd {
 public:
  ForkPrivateFd() = default;
  explicit ForkPrivateFd(int fd) noexcept;
  ForkPrivateFd(ForkPrivateFd&& other) noexcept;
  ForkPrivateFd& operator=(ForkPrivateFd&& other) noexcept;
  ~ForkPrivateFd();

 private:
  void forget() noexcept;
  std::uint64_t id_ = 0;  // 0: nothing registered
};

// Whether a fork is waiting for the open sections to close: for tests that order a section's end
// after a fork was asked for.
bool fork_waits_for_sections() noexcept;

// A process-wide mutex that a fork never leaves held in the child: taken before the fork at its
// level, released after it in both processes. Meant for short sections that wait for nothing but
// locks of later levels. Lives for the process (it is registered for every later fork): made with
// `new` and never deleted, which the private destructor enforces. A fork made by a thread that holds
// it (a host forking from inside a section) keeps it held in both processes, by that thread.
class ForkSafeMutex {
 public:
  explicit ForkSafeMutex(ForkLevel level);
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  ~ForkSafeMutex() = default;
  static void before_fork(void* self);
  static void after_fork(void* self);

  // The lock itself: before_fork takes it (unless the forking thread holds it) and after_fork lets
  // it go in the parent and in the child.
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
  bool taken_for_fork_ = false;  // by before_fork, so after_fork releases it
};

// Thrown by `ForkAwareMutex::lock` in a forked child when the mutex was held, at the fork, by a
// thread of the process the child was forked from: that thread is not in the child, so the lock
// would never be let go, and what it guards may be half changed.
class HeldAcrossFork : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mutex of an object that a forked child may inherit and use (a client made before the fork),
// which cannot be taken before every fork (there are many, made and destroyed as the process
// goes, and their sections may wait). A hold records the fork generation it was taken in, in the
// same atomic step that takes it: in a child, a lock the parent's threads held at the fork fails at
// once with HeldAcrossFork instead of waiting for ever, and one that was free works as usual.
class ForkAwareMutex {
 public:
  ForkAwareMutex() = default;
  ForkAwareMutex(const ForkAwareMutex&) = delete;
  ForkAwareMutex& operator=(const ForkAwareMutex&) = delete;

  // Throws HeldAcrossFork as above.
  void lock();
  // False when it is held, by this process's threads or across a fork.
  bool try_lock() noexcept;
  void unlock() noexcept;
  // As lock(), for a path that must not throw (a destructor, a noexcept call): false, with nothing
  // taken, where lock() would throw; the caller then leaves what the lock guards alone.
  [[nodiscard]] bool lock_unless_inherited() noexcept;

 private:
  // 0 when free; else the holder's fork stamp shifted left by one, and 1 while others wait.
  std::atomic<std::uint32_t> word_{0};
};

// The shared (readers and one writer) form of ForkAwareMutex, a drop-in for std::shared_mutex
// with std::unique_lock and std::shared_lock: in a child, a lock that readers or a writer of the
// parent held at the fork fails at once with HeldAcrossFork, whichever way it is asked for. Like
// std::shared_mutex on this platform it prefers readers: a writer waits until none is left.
class ForkAwareSharedMutex {
 public:
  ForkAwareSharedMutex() = default;
  ForkAwareSharedMutex(const ForkAwareSharedMutex&) = delete;
  ForkAwareSharedMutex& operator=(const ForkAwareSharedMutex&) = delete;

  void lock();
  bool try_lock() noexcept;
  void unlock() noexcept;
  void lock_shared();
  bool try_lock_shared() noexcept;
  void unlock_shared() noexcept;
  // As lock() and lock_shared(), for paths that must not throw: false, nothing taken, where those
  // would throw.
  [[nodiscard]] bool lock_unless_inherited() noexcept;
  [[nodiscard]] bool lock_shared_unless_inherited() noexcept;

 private:
  // Takes the lock (shared or not) unless it was held across a fork: then false.
  bool acquire(bool shared) noexcept;
  // Sleeps until the state may no longer be `seen`.
  void wait_for_change(std::uint64_t seen) noexcept;
  void wake_waiters() noexcept;

  // Bits 0-30: the readers; bit 31: a writer; bits 32-63: the holders' fork stamp (read only while
  // held: a free lock's stamp is stale).
  std::atomic<std::uint64_t> state_{0};
  // Raised by every release that may let a sleeper in; the futex the sleepers wait on.
  std::atomic<std::uint32_t> changes_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

// A guard for paths that must not throw: holds `m` unless it was held across a fork, in which case
// owns_lock() is false and the caller leaves the inherited state as it is (leaked).
template <class M>
std::unique_lock<M> lock_unless_inherited(M& m) noexcept {
  if (m.lock_unless_inherited()) return std::unique_lock<M>(m, std::adopt_lock);
  return std::unique_lock<M>(m, std::defer_lock);
}

}  // namespace gax_base
