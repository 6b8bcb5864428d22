// The one process-wide asynchronous runtime: one single-threaded io_context
// per worker thread (one worker per usable core, at least two: the affinity
// mask capped by the control group's CPU limit, see cpu_budget.hpp) plus a separate
// elastic pool for blocking calls. Built lazily on first use and never shut
// down.
//
// A task runs on one worker from start to end, one step at a time, so
// Asio's cancellation signals and completions of one task stay on one
// thread without a strand. Different tasks run in parallel on different
// workers: spawn() deals new tasks out to the workers in turn.
//
// This header is the runtime's coroutine API without Asio's co_spawn and
// parallel-group headers (about a second of parsing in every file that
// includes them): racing a task (timeout, until) is built once in
// runtime.cpp. A file that starts or groups Asio operations of its own
// includes the Asio headers it uses, or gax_async/runtime.hpp.
#pragma once

#include <cxxabi.h>
#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "gax_async/task.hpp"

namespace gax_async {

using Executor = boost::asio::any_io_executor;

// An executor of the shared runtime, building the runtime on first use: on a
// runtime thread that thread's own worker (objects made by a task stay next
// to it), elsewhere the workers in turn. Handlers on it never run
// concurrently with each other. Throws std::runtime_error ("the asynchronous
// runtime cannot be built: ...") when its threads cannot be started; the
// next call tries again.
Executor executor();

// True when `ex` is one of the runtime's own workers (not a strand, not
// another io_context). Never builds the runtime.
bool is_runtime_executor(const Executor& ex);

// True on the runtime's worker threads.
bool on_runtime_thread();

// Counts the forks this process came out of since the runtime was first
// built: the runtime, its blocking pool and the objects bound to them (a
// connection, a drain thread) belong to one generation. A forked child starts
// a new one and builds a fresh runtime on first use; what it inherited has no
// threads there and must not be waited on.
unsigned process_generation();

// Number of worker threads of the runtime (builds it).
unsigned runtime_threads();

// For a host about to tear down what handlers may use (an interpreter that starts to finalize):
// stops the loops that pool threads run on for waiters that left before their task ended (see
// CallerLoop::release and hand_off) and waits up to `limit` for the handlers under way; no such
// loop runs afterwards. Process exit does the same by itself, later.
void stop_handed_off_loops(std::chrono::milliseconds limit);

// Runs `t` detached on the next worker in turn (also from a runtime thread,
// so tasks spawned together run in parallel). An exception escaping it is
// logged.
void spawn(Task<void> t);

Task<void> sleep_for(std::chrono::nanoseconds d);

// True for the event loop of a thread that waits in drive_here() (see
// CallerLoop below). Never builds the runtime.
bool is_caller_executor(const Executor& ex);

// True when handlers posted to `ex` never run alongside each other: a
// runtime worker or a waiting thread's own loop.
bool is_serial_executor(const Executor& ex);

// The event loop of a plain thread that blocks on a task of its own: the task
// runs on the waiting thread, which runs the loop (one handler at a time)
// until the task is done, so a task that never leaves that thread costs no
// hand-off at all. Work the task spawns on executor() runs on the workers as
// usual and wakes the loop once when it posts back. Loops are reused, never
// destroyed (a late post to one must not touch freed memory): a thread takes
// one for each wait, nested waits take another.
class CallerLoop {
 public:
  // A loop for the calling thread, held (it never runs out of work) until
  // release() or hand_off().
  static CallerLoop& acquire();

  Executor executor();
  // Starts `t` on the loop; it runs once the loop is run.
  void start(Task<void> t);
  // Runs what is ready without waiting; the number of handlers run.
  std::size_t poll();
  // Runs at most one ready handler without waiting; 0 when none was ready.
  std::size_t poll_one();
  // Runs one handler, waiting for one for up to `d`; 0 when none came.
  std::size_t run_one_for(std::chrono::nanoseconds d);
  // Runs one handler, waiting as long as it takes.
  std::size_t run_one();
  // Makes a waiting run_one return (from any thread).
  void wake();

  // The waiter is done with it: what is ready runs here; when work is still
  // outstanding (a task the awaited one started and left running), a pool
  // thread runs the loop until it has none, then puts it back.
  void release();
  // The waiter stops waiting before `done` holds (it was interrupted, or its
  // thread is ending): a pool thread takes over running the loop until then,
  // then releases it.
  void hand_off(std::function<bool()> done);

  struct Impl;

 private:
  explicit CallerLoop(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

namespace detail {

// Throws std::logic_error naming `what` when called on a runtime thread.
void check_not_runtime_thread(const char* what);

// Like spawn(), on the calling thread's home worker: a thread that blocks on
// one task at a time keeps meeting the connections its earlier tasks opened.
void spawn_home(Task<void> t);

template <class T>
using ValueOrUnit = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The job spawn_blocking() hands the blocking pool: called once with the stop token of its wait,
// it returns the exception it caught (the outcome itself goes to the state it shares with its
// awaiter).
using BlockingJob = std::move_only_function<std::exception_ptr(std::stop_token)>;

// Runs `job` on the blocking pool and completes on the awaiting task's executor once it has
// returned: normally, or with operation_aborted when the awaiting operation was cancelled meanwhile
// (the cancellation requested the job's stop; a failure of the job is then logged, since nobody
// reads it).
Task<void> run_blocking(BlockingJob job);

// The outcome of a task a plain thread blocks on.
template <class T>
struct Outcome {
  std::atomic<bool> done{false};
  std::optional<ValueOrUnit<T>> value;
  std::exception_ptr error;
};

// Waits until `done` is set: a short spin first (a quick task's result then
// costs the waiting thread no wake-up), then sleeping on the flag.
void wait_until_set(const std::atomic<bool>& done);
// Sets `done` and wakes a sleeping waiter.
void set_and_wake(std::atomic<bool>& done);

// GCC 12 names the frame of a specialisation of a coroutine template outside every anonymous
// namespace, even when the specialisation is for a type without linkage or inside one (a lambda,
// a test's local struct): it then warns that its own frame has a field of that type. The frame is
// never seen outside its translation unit, so there is nothing to clash; the warning is silenced
// for the coroutine templates below alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

template <class R>
struct BlockingOutcome {
  std::optional<ValueOrUnit<R>> value;
  std::exception_ptr error;
};

// The awaiting half of spawn_blocking(): a coroutine over the result type alone, so that no frame
// holds the caller's callable.
template <class R>
Task<R> await_blocking(std::shared_ptr<BlockingOutcome<R>> out, BlockingJob job) {
  co_await run_blocking(std::move(job));
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

template <class T>
Task<void> deliver(Task<T> t, std::shared_ptr<Outcome<T>> out) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      out->value.emplace();
    } else {
      out->value.emplace(co_await std::move(t));
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  // `out` is held until after the wake-up, so the waiter may free it at once.
  set_and_wake(out->done);
}

template <class T>
struct Slot {
  std::optional<ValueOrUnit<T>> value;
};

template <class T>
Task<void> store_into(Task<T> t, std::shared_ptr<Slot<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    out->value.emplace();
  } else {
    out->value.emplace(co_await std::move(t));
  }
}

// Runs `main` and `stop` concurrently; whichever finishes first cancels the
// other. An exception of the main task propagates when it finished first, and
// one of `stop` when it did (it ends with one only when the whole operation
// was cancelled from outside: that is reported rather than a timeout). Built
// once in runtime.cpp, so that racing a task does not instantiate Asio's
// parallel groups in every file that does it.
Task<void> race_erased(Task<void> main, Task<void> stop);

// Runs `main` and `stop` concurrently; whichever finishes first cancels the
// other. Returns the main task's result, or nothing when `stop` finished
// first. An exception of the main task propagates.
template <class T>
Task<std::optional<ValueOrUnit<T>>> race(Task<T> main, Task<void> stop) {
  auto out = std::make_shared<Slot<T>>();
  co_await race_erased(store_into<T>(std::move(main), out), std::move(stop));
  // A value was stored only when the main task completed without an
  // exception, possibly in the same instant as the stopper.
  co_return std::move(out->value);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace detail

// Runs `t` on the runtime and blocks the calling thread until it is done;
// exceptions propagate. Refused (std::logic_error) on a runtime thread, where
// waiting would deadlock.
template <class T>
T block_on(Task<T> t) {
  detail::check_not_runtime_thread("block_on");
  auto out = std::make_shared<detail::Outcome<T>>();
  detail::spawn_home(detail::deliver<T>(std::move(t), out));
  detail::wait_until_set(out->done);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// Runs `t` on the calling thread and blocks it until `t` is done; exceptions
// propagate. The thread runs its own event loop meanwhile (CallerLoop), so
// the task and whatever it starts on its own executor run right here, and
// only work it spawns elsewhere (executor(), spawn(), spawn_blocking) crosses
// threads. Refused (std::logic_error) on a runtime thread.
template <class T>
T drive_here(Task<T> t) {
  detail::check_not_runtime_thread("drive_here");
  auto out = std::make_shared<detail::Outcome<T>>();
  CallerLoop& loop = CallerLoop::acquire();
  struct Release {
    CallerLoop& loop;
    std::shared_ptr<detail::Outcome<T>> out;
    ~Release() {
      if (out->done.load(std::memory_order_acquire)) {
        loop.release();
      } else {
        // Left by an exception (a forced unwind of the thread): the task goes on elsewhere.
        loop.hand_off([o = out] { return o->done.load(std::memory_order_acquire); });
      }
    }
  } release{loop, out};
  loop.start(detail::deliver<T>(std::move(t), out));
  while (!out->done.load(std::memory_order_acquire)) loop.run_one();
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

// Runs f(stop) on the blocking pool (never on a runtime thread) and resumes the awaiting task on
// its executor with the result or exception.
//
// The contract: a job never outlives its wait. When the awaiting operation is cancelled (a time
// limit, a race's stopper, an interrupted Python entry) the job's stop is requested through
// `stop`, and the wait completes (with operation_aborted) only once f has returned. So f may use
// what the awaiting frames hold, by reference included: those frames are still there whenever f
// runs. The reason: a wait that left at once unwound its frames while the job ran on reading
// them (a browser observation converting a page tree its frame had freed), and no review of the
// call sites keeps every one of them right. What the guarantee costs is time: a cancelled wait
// lasts until the job returns, so a long job looks at `stop` between bounded steps (curl
// transfers are woken by it, lock waits and child waits poll it) and returns
// early; a short one may ignore it. A job that fails after its wait was cancelled has its
// exception logged. The one exception to the rule, Python calls whose late result is dropped
// while the caller goes on, goes through run_blocking_via() with an OwnedJob (blocking.hpp),
// whose callable cannot capture.
//
// A job takes the token (a callable without the parameter is refused): each call site says how it
// stops, or names the token and leaves it unused.
template <class F>
concept blocking_job = std::move_constructible<F> && std::invocable<F&, std::stop_token>;

template <blocking_job F>
auto spawn_blocking(F f) {
  using R = std::invoke_result_t<F&, std::stop_token>;
  auto out = std::make_shared<detail::BlockingOutcome<R>>();
  // Named, not a temporary inside co_await: GCC 12 destroys the captures of a lambda written inside
  // a co_await expression twice. Not a coroutine itself, so that no frame holds `f` (see the note
  // on -Wsubobject-linkage above).
  detail::BlockingJob job = [out, f = std::move(f)](std::stop_token stop) mutable -> std::exception_ptr {
    try {
      if constexpr (std::is_void_v<R>) {
        f(std::move(stop));
        out->value.emplace();
      } else {
        out->value.emplace(f(std::move(stop)));
      }
      return nullptr;
    } catch (abi::__forced_unwind&) {
      // The thread is being ended (by the interpreter at exit): let it go.
      throw;
    } catch (...) {
      out->error = std::current_exception();
      return out->error;
    }
  };
  return detail::await_blocking<R>(std::move(out), std::move(job));
}

// Coroutine templates again: see the note on -Wsubobject-linkage above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

// Runs `t` with a time limit: its result, or nullopt when the limit passed
// first (then `t` was cancelled and has finished). Beware that converting a
// huge limit (milliseconds::max()) to nanoseconds wraps: check it first.
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> timeout(std::chrono::nanoseconds d, Task<T> t) {
  co_return co_await detail::race<T>(std::move(t), sleep_for(d));
}

// For a task without a result: true when it finished within the limit.
inline Task<bool> timeout(std::chrono::nanoseconds d, Task<void> t) {
  auto r = co_await detail::race<void>(std::move(t), sleep_for(d));
  co_return r.has_value();
}

// Runs `t` until `stop` finishes first (then `t` is cancelled): the result of
// `t`, or nullopt.
template <class T>
requires(!std::is_void_v<T>) Task<std::optional<T>> until(Task<void> stop, Task<T> t) {
  co_return co_await detail::race<T>(std::move(t), std::move(stop));
}
inline Task<bool> until(Task<void> stop, Task<void> t) {
  auto r = co_await detail::race<void>(std::move(t), std::move(stop));
  co_return r.has_value();
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace gax_async
