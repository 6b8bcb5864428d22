#include "gax_async/runtime.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gax_async/blocking.hpp"
#include "gax_async/cpu_budget.hpp"
#include "gax_async/thread.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"

namespace gax_async {
namespace {

// Leaked like the runtime itself: workers may log while static objects are destroyed at exit.
spdlog::logger& runtime_log() {
  static auto* const logger = new std::shared_ptr<spdlog::logger>(gax_base::logger(gax_base::log_target::async));
  return **logger;
}

}  // namespace

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The worker's own context, set on each runtime thread.
thread_local asio::io_context* t_context = nullptr;

// Writing to a pipe whose reader is gone must give EPIPE, not kill the
// process: the runtime's threads keep SIGPIPE blocked. Children get a clean
// signal mask at spawn.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Threads of the runtime and its pool never take the process's termination
// signals (Ctrl-C and the like): with those blocked here, the kernel hands
// them to the embedding program's own threads, and a main thread blocked in
// a wait is woken by them. Whichever thread starts ours, they begin with
// those signals blocked.
template <class F>
std::thread start_quiet_thread(std::string name, F f) {
  sigset_t quiet, old;
  sigemptyset(&quiet);
  sigaddset(&quiet, SIGINT);
  sigaddset(&quiet, SIGTERM);
  sigaddset(&quiet, SIGHUP);
  sigaddset(&quiet, SIGQUIT);
  sigaddset(&quiet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &quiet, &old);
  struct Restore {
    sigset_t old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
  } restore{old};
  return start_named_thread(std::move(name), std::move(f));
}

// One single-threaded io_context per worker. A task stays on the worker it
// started on, so its steps never hop threads and need no strand; only a hand-
// off to another task's worker wakes another thread.
class Runtime {
 public:
  explicit Runtime(unsigned n) {
    for (unsigned i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    std::vector<std::thread> threads;
    try {
      for (unsigned i = 0; i < n; ++i) {
        Worker* w = workers_[i].get();
        threads.push_back(start_quiet_thread("gax-rt-" + std::to_string(i), [this, w] { work(*w); }));
      }
    } catch (const std::exception& e) {
      for (auto& w : workers_) {
        w->guard.reset();
        w->ctx.stop();
      }
      for (auto& t : threads) t.join();
      throw std::runtime_error(std::string("the asynchronous runtime cannot be built: ") + e.what());
    }
    // The runtime lives until the process ends.
    for (auto& t : threads) t.detach();
  }

  // At exit, static objects (loggers among them) are destroyed while the
  // workers could still run handlers that use them: stop the workers first.
  // A handler that never returns cannot be stopped; exit goes on after a
  // bounded wait.
  void stop_at_exit() {
    for (auto& w : workers_) w->ctx.stop();
    std::unique_lock lock(m_);
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return running_ == 0; });
  }

  // The workers in turn, spreading independent tasks over the threads.
  asio::io_context& next() {
    auto i = next_.fetch_add(1, std::memory_order_relaxed);
    return workers_[i % workers_.size()]->ctx;
  }

  // A worker chosen once per calling thread: its block_on calls keep landing
  // on the same worker, next to the connections and timers they set up.
  // (Chosen again for a runtime built after a fork.)
  asio::io_context& home() {
    thread_local const Runtime* owner = nullptr;
    thread_local asio::io_context* home = nullptr;
    if (owner != this) {
      home = &next();
      owner = this;
    }
    return *home;
  }

  bool owns(const asio::io_context& ctx) const {
    for (const auto& w : workers_)
      if (&w->ctx == &ctx) return true;
    return false;
  }

  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

 private:
  struct Worker {
    // Hint 1: one thread runs it, so Asio skips cross-thread wake-ups among
    // its own handlers; posts from other threads stay safe.
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  };

  void work(Worker& w) {
    t_context = &w.ctx;
    block_sigpipe();
    {
      std::lock_guard lock(m_);
      ++running_;
    }
    run(w.ctx);
    std::lock_guard lock(m_);
    --running_;
    cv_.notify_all();
  }

  static void run(asio::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (const std::exception& e) {
        runtime_log().error("gax_async: handler failed on the runtime: {}", e.what());
      } catch (...) {
        runtime_log().error("gax_async: handler failed on the runtime");
      }
    }
  }

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
  std::mutex m_;
  std::condition_variable cv_;
  unsigned running_ = 0;
};

// Set once the runtime is built; lets is_runtime_executor() answer without
// building it. Emptied in a forked child, whose copy of the runtime has no
// threads: the child builds its own on first use.
std::atomic<Runtime*> g_runtime{nullptr};
// Held around a fork, so the child's copy of what it guards is consistent.
gax_base::ForkSafeMutex& build_mutex() {
  static auto* const m = new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  return *m;
}
unsigned generation_now() { return static_cast<unsigned>(gax_base::fork_generation()); }

class BlockingPool;
std::atomic<BlockingPool*> g_pool{nullptr};

struct RunOuts;
void forget_run_outs();

void after_fork_child(void*) {
  // The parent's runtime and pool stay behind, leaked: their threads do not
  // exist here, and their locks may be held by those threads.
  g_runtime.store(nullptr, std::memory_order_release);
  g_pool.store(nullptr, std::memory_order_release);
  forget_run_outs();
}
[[maybe_unused]] const bool g_runtime_fork_hook =
    (gax_base::on_fork(gax_base::ForkLevel::state, {nullptr, nullptr, &after_fork_child, nullptr}), true);

Runtime& runtime() {
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(build_mutex());
  if (Runtime* r = g_runtime.load(std::memory_order_acquire)) return *r;
  static const bool hooks = [] {
    // The logger registry must be built before the exit hook is registered,
    // so that the hook runs before the registry is destroyed.
    spdlog::default_logger_raw();
    // Deliberately leaked: worker threads may still run while static
    // objects are destroyed at exit.
    std::atexit([] {
      if (Runtime* r = g_runtime.load(std::memory_order_acquire)) r->stop_at_exit();
      stop_handed_off_loops(std::chrono::seconds(2));
    });
    return true;
  }();
  (void)hooks;
  // A failed build throws and is retried next call.
  auto* r = new Runtime(std::max(2u, usable_cpus()));
  g_runtime.store(r, std::memory_order_release);
  return *r;
}

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    runtime_log().error("gax_async: detached task failed: {}", ex.what());
  } catch (...) {
    runtime_log().error("gax_async: detached task failed");
  }
}

// Threads for blocking calls, started on demand and retired after a while
// idle, so a burst of slow calls never starves the runtime or each other.
class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(m_);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    // Each idle thread takes one job; start another thread for the rest (an
    // idle count alone would let a burst of jobs queue behind one thread).
    if (jobs_.size() <= idle_ || threads_ >= kMaxThreads) return;
    ++threads_;
    lock.unlock();
    try {
      start_quiet_thread("gax-blocking", [this] { work(); }).detach();
    } catch (...) {
      lock.lock();
      --threads_;
      // Without a new thread the queued job waits for a busy one; with none
      // at all it could never run.
      if (threads_ == 0) throw;
    }
  }

 private:
  static constexpr unsigned kMaxThreads = 512;
  static constexpr auto kIdle = std::chrono::seconds(10);

  void work() {
    block_sigpipe();
    std::unique_lock lock(m_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdle, [&] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (abi::__forced_unwind&) {
        // A job that asked for the GIL while the interpreter exits is ended
        // by it with a forced unwind: the thread goes, and is counted out.
        job = nullptr;
        lock.lock();
        --threads_;
        throw;
      } catch (const std::exception& e) {
        runtime_log().error("gax_async: blocking job failed: {}", e.what());
      } catch (...) {
        runtime_log().error("gax_async: blocking job failed");
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

BlockingPool& blocking_pool() {
  if (BlockingPool* p = g_pool.load(std::memory_order_acquire)) return *p;
  (void)runtime();  // the exit hook is in place before any pool thread runs
  std::lock_guard lock(build_mutex());
  if (BlockingPool* p = g_pool.load(std::memory_order_acquire)) return *p;
  auto* p = new BlockingPool();  // leaked, like the runtime
  g_pool.store(p, std::memory_order_release);
  return *p;
}

}  // namespace

Executor executor() {
  if (t_context) return t_context->get_executor();
  return runtime().next().get_executor();
}

bool on_runtime_thread() { return t_context != nullptr; }

unsigned process_generation() { return generation_now(); }

unsigned runtime_threads() { return runtime().threads(); }

bool is_runtime_executor(const Executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  const Runtime* rt = g_runtime.load(std::memory_order_acquire);
  return io && rt && rt->owns(io->context());
}

namespace {
// co_spawn starts a task inline when the caller already runs on its worker;
// a spawned task must never run inside its spawner (which may hold a lock or
// wait for it), so its start is posted.
void launch(asio::io_context& ctx, Task<void> t) {
  auto ex = ctx.get_executor();
  asio::post(ex, [ex, t = std::move(t)]() mutable { asio::co_spawn(ex, std::move(t), log_failure); });
}
}  // namespace

void spawn(Task<void> t) { launch(runtime().next(), std::move(t)); }

namespace detail {
void spawn_home(Task<void> t) { launch(runtime().home(), std::move(t)); }

Task<void> race_erased(Task<void> main, Task<void> stop) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e_main, e_stop] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(main), asio::deferred),
                                                       asio::co_spawn(ex, std::move(stop), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (e_main) std::rethrow_exception(e_main);
    co_return;
  }
  if (e_stop) std::rethrow_exception(e_stop);
}
}  // namespace detail

Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::max(d, std::chrono::nanoseconds::zero()));
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

void check_not_runtime_thread(const char* what) {
  if (on_runtime_thread()) {
    throw std::logic_error(std::string(what) +
                           " called on a runtime thread; blocking there could deadlock the runtime");
  }
}

void wait_until_set(const std::atomic<bool>& done) {
  // About the time of a loopback round trip through the runtime; beyond it
  // the waiter sleeps. Not on two cores or fewer, where spinning mostly delays the
  // worker that would set the flag.
  static const bool spin = usable_cpus() > 2;
  constexpr auto kSpin = std::chrono::microseconds(60);
  if (spin) {
    auto end = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (done.load(std::memory_order_acquire)) return;
        __builtin_ia32_pause();
      }
      if (std::chrono::steady_clock::now() >= end) break;
    }
  }
  while (!done.load(std::memory_order_acquire)) done.wait(false, std::memory_order_acquire);
}

void set_and_wake(std::atomic<bool>& done) {
  done.store(true, std::memory_order_release);
  done.notify_all();
}

void submit_blocking(std::move_only_function<void()> job) { blocking_pool().submit(std::move(job)); }

namespace {
void log_job_failure(const char* what, const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    runtime_log().error("gax_async: {}: {}", what, ex.what());
  } catch (...) {
    runtime_log().error("gax_async: {}", what);
  }
}
}  // namespace

namespace {
thread_local const std::stop_token* t_job_stop = nullptr;

// Names the running job's token for current_job_stop() while the job runs (a job may run another
// inline, so the outer one is restored).
class JobStopScope {
 public:
  explicit JobStopScope(const std::stop_token& token) : outer_(std::exchange(t_job_stop, &token)) {}
  ~JobStopScope() { t_job_stop = outer_; }
  JobStopScope(const JobStopScope&) = delete;
  JobStopScope& operator=(const JobStopScope&) = delete;

 private:
  const std::stop_token* outer_;
};
}  // namespace

Task<void> run_blocking(BlockingJob job) {
  using Done = std::move_only_function<void(std::exception_ptr)>;
  struct State {
    std::stop_source stop;
    std::mutex m;
    Done done;  // taken once: by the job's end, or by a failed hand-over
    Done take() {
      std::lock_guard lock(m);
      return std::exchange(done, nullptr);
    }
  };
  // The completion carries an exception: operation_aborted for a cancelled wait, or a failure to
  // hand the job over at all.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&job](auto handler) {
        auto st = std::make_shared<State>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        // The awaiting task's executor counts the job as outstanding work, so a waiting thread's
        // loop is not taken for idle meanwhile.
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        st->done = [h = std::move(handler), work](std::exception_ptr e) mutable {
          asio::post(work, [h = std::move(h), e]() mutable { std::move(h)(e); });
        };
        // A cancellation only asks the job to stop: the wait goes on until it has returned.
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(st)](asio::cancellation_type_t type) {
            if (type == asio::cancellation_type::none) return;
            if (auto s = weak.lock()) s->stop.request_stop();
          });
        }
        auto run = [st, job = std::move(job)]() mutable {
          const std::stop_token token = st->stop.get_token();
          std::exception_ptr failed;
          {
            JobStopScope scope(token);
            failed = job(token);
          }
          // What the job holds goes before its waiter resumes.
          job = nullptr;
          const bool cancelled = st->stop.stop_requested();
          if (cancelled && failed) log_job_failure("blocking job failed after its wait was cancelled", failed);
          if (Done done = st->take())
            done(cancelled ? std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))
                           : nullptr);
        };
        try {
          submit_blocking(std::move(run));
        } catch (...) {
          // No pool thread could start: the wait fails now. (The job stays queued and runs when a
          // thread starts; it then finds nobody waiting.)
          if (Done done = st->take()) done(std::current_exception());
        }
      },
      asio::use_awaitable);
}

Task<void> run_blocking_via(BlockingSubmit submit, OwnedJob job) {
  using Done = std::move_only_function<void(error_code)>;
  // Whoever comes first, the job's end or a cancellation, takes `done`.
  struct State {
    std::mutex m;
    Done done;
    Done take() {
      std::lock_guard lock(m);
      return std::exchange(done, nullptr);
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&job, submit](auto handler) {
        auto st = std::make_shared<State>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        st->done = [h = std::move(handler), work](error_code ec) mutable {
          asio::post(work, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
        };
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(st)](asio::cancellation_type_t type) {
            if (type == asio::cancellation_type::none) return;
            if (auto s = weak.lock()) {
              if (auto d = s->take()) d(asio::error::operation_aborted);
            }
          });
        }
        submit([st, job = std::move(job)]() mutable {
          try {
            job.run();
          } catch (abi::__forced_unwind&) {
            throw;
          } catch (...) {
            // Its waiter may be gone: the failure is reported here, never dropped.
            log_job_failure("detached blocking job failed", std::current_exception());
          }
          job = OwnedJob();
          if (auto d = st->take()) d({});
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

std::stop_token current_job_stop() { return detail::t_job_stop != nullptr ? *detail::t_job_stop : std::stop_token(); }

// ---------------------------------------------------------------------------
// The loops of waiting threads

namespace {
// Marks the io_context of a waiting thread's loop (io_context has no virtual
// members to tell it by type).
struct CallerLoopMark : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit CallerLoopMark(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
};
}  // namespace

struct CallerLoop::Impl : asio::io_context {
  Impl() : asio::io_context(1) { asio::make_service<CallerLoopMark>(*this); }
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  CallerLoop handle{this};
};

namespace {

// Spare loops. A thread keeps one of its own (most threads wait on one task
// at a time); the rest, and a thread's own when it ends, go to a shared list.
// A forked child starts a new list: the loops it inherited may hold the
// parent's reactor (an epoll set shared with it).
struct SpareLoops {
  // Taken by every thread that waits (for a loop of its own) and at a thread's end; a fork
  // leaves it free.
  gax_base::ForkSafeMutex& m = *new gax_base::ForkSafeMutex(gax_base::ForkLevel::state);
  std::vector<CallerLoop::Impl*> loops;
  unsigned generation = 0;
};
SpareLoops& spare_loops() {
  static auto* const s = new SpareLoops();  // leaked: loops outlive every static
  return *s;
}

struct ThreadSpare {
  CallerLoop::Impl* loop = nullptr;
  unsigned generation = 0;
  ~ThreadSpare() {
    if (!loop) return;
    auto& s = spare_loops();
    std::lock_guard lock(s.m);
    if (s.generation == generation) s.loops.push_back(loop);
  }
};
thread_local ThreadSpare t_spare;

void put_back(CallerLoop::Impl* loop) {
  const unsigned gen = generation_now();
  if (!t_spare.loop || t_spare.generation != gen) {
    t_spare.loop = loop;
    t_spare.generation = gen;
    return;
  }
  auto& s = spare_loops();
  std::lock_guard lock(s.m);
  if (s.generation != gen) {
    s.loops.clear();  // the parent's, left behind
    s.generation = gen;
  }
  s.loops.push_back(loop);
}

// The waiting threads' loops a pool thread is running out (release, hand_off). At exit they
// are stopped like the workers, before the static objects their handlers use (loggers among
// them) are destroyed; a loop a pool thread would start running out then is left as it is.
struct RunOuts {
  std::mutex m;
  std::condition_variable cv;
  std::vector<CallerLoop::Impl*> loops;
  bool exiting = false;
};
// Leaked: used while static objects are destroyed. A forked child starts a list of its own:
// the parent's loops have no thread here, and its lock may be held by one.
std::atomic<RunOuts*> g_run_outs{nullptr};
RunOuts& run_outs() {
  if (RunOuts* r = g_run_outs.load(std::memory_order_acquire)) return *r;
  auto* made = new RunOuts();
  RunOuts* expected = nullptr;
  if (g_run_outs.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *expected;
}
void forget_run_outs() { g_run_outs.store(nullptr, std::memory_order_release); }

// False when the process is exiting: the loop must not run.
bool begin_run_out(CallerLoop::Impl* loop) {
  auto& r = run_outs();
  std::lock_guard lock(r.m);
  if (r.exiting) return false;
  r.loops.push_back(loop);
  return true;
}

// False when the process is exiting: the loop was stopped and must be left as it is.
bool end_run_out(CallerLoop::Impl* loop) {
  auto& r = run_outs();
  std::lock_guard lock(r.m);
  std::erase(r.loops, loop);
  r.cv.notify_all();
  return !r.exiting;
}

void run_logged(CallerLoop::Impl& loop, const std::function<bool()>& done) {
  for (;;) {
    try {
      if (done) {
        // The loop is held, so run_one returns nothing only once the loop is stopped.
        while (!done())
          if (loop.run_one() == 0) return;
      } else {
        loop.run();
      }
      return;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& e) {
      runtime_log().error("gax_async: handler failed on a waiting thread's loop: {}", e.what());
    } catch (...) {
      runtime_log().error("gax_async: handler failed on a waiting thread's loop");
    }
  }
}

}  // namespace

void stop_handed_off_loops(std::chrono::milliseconds limit) {
  auto& r = run_outs();
  std::unique_lock lock(r.m);
  r.exiting = true;
  for (auto* loop : r.loops) loop->stop();
  // A handler that never returns cannot be stopped; the caller goes on after a bounded wait.
  r.cv.wait_for(lock, limit, [&] { return r.loops.empty(); });
}

CallerLoop& CallerLoop::acquire() {
  const unsigned gen = generation_now();
  Impl* loop = nullptr;
  if (t_spare.loop && t_spare.generation == gen) {
    loop = std::exchange(t_spare.loop, nullptr);
  } else {
    t_spare.loop = nullptr;
    auto& s = spare_loops();
    std::lock_guard lock(s.m);
    if (s.generation != gen) {
      s.loops.clear();
      s.generation = gen;
    }
    if (!s.loops.empty()) {
      loop = s.loops.back();
      s.loops.pop_back();
    }
  }
  if (!loop) loop = new Impl();
  loop->restart();
  loop->guard.emplace(loop->get_executor());
  return loop->handle;
}

Executor CallerLoop::executor() { return impl_->get_executor(); }

void CallerLoop::start(Task<void> t) {
  auto ex = impl_->get_executor();
  asio::post(ex, [ex, t = std::move(t)]() mutable { asio::co_spawn(ex, std::move(t), log_failure); });
}

namespace {
// A handler that fails on a waiting thread's loop is logged and the wait goes
// on: the task it waits for is still under way.
template <class F>
std::size_t logged_step(F&& step) {
  try {
    return step();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    runtime_log().error("gax_async: handler failed on a waiting thread's loop: {}", e.what());
  } catch (...) {
    runtime_log().error("gax_async: handler failed on a waiting thread's loop");
  }
  return 1;
}
}  // namespace

namespace {
// A loop is put back once its work count fell to zero, but the thread whose work ended last (a
// worker dropping the work it held on the loop) calls the loop's stop() only after that fall: it
// may still do so once the loop is with its next waiter, restarted and held. A held loop is never
// stopped otherwise (only loops a pool thread runs out are stopped, at exit), so such a stop is
// undone here; left, it made every later step return at once and its waiter spin for ever.
void undo_late_stop(CallerLoop::Impl& loop) {
  if (loop.guard && loop.stopped()) loop.restart();
}
}  // namespace

std::size_t CallerLoop::poll() {
  undo_late_stop(*impl_);
  return logged_step([this] { return impl_->poll(); });
}
std::size_t CallerLoop::poll_one() {
  undo_late_stop(*impl_);
  return logged_step([this] { return impl_->poll_one(); });
}
std::size_t CallerLoop::run_one_for(std::chrono::nanoseconds d) {
  undo_late_stop(*impl_);
  return logged_step([this, d] { return impl_->run_one_for(d); });
}
std::size_t CallerLoop::run_one() {
  undo_late_stop(*impl_);
  return logged_step([this] { return impl_->run_one(); });
}
void CallerLoop::wake() {
  asio::post(impl_->get_executor(), [] {});
}

void CallerLoop::release() {
  Impl* loop = impl_;
  undo_late_stop(*loop);
  loop->guard.reset();
  bool clean = false;
  try {
    loop->poll();
    clean = loop->stopped();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    runtime_log().error("gax_async: handler failed on a waiting thread's loop: {}", e.what());
  } catch (...) {
    runtime_log().error("gax_async: handler failed on a waiting thread's loop");
  }
  if (clean) {
    put_back(loop);
    return;
  }
  // Work is still outstanding (or a handler failed): a pool thread runs it
  // out. Without a pool the loop is left as it is (leaked), never freed.
  try {
    blocking_pool().submit([loop] {
      if (!begin_run_out(loop)) return;
      run_logged(*loop, nullptr);
      if (end_run_out(loop)) put_back(loop);
    });
  } catch (const std::exception& e) {
    runtime_log().error("gax_async: a waiting thread's loop is left with work: {}", e.what());
  }
}

void CallerLoop::hand_off(std::function<bool()> done) {
  Impl* loop = impl_;
  try {
    blocking_pool().submit([loop, done = std::move(done)] {
      if (!begin_run_out(loop)) return;
      run_logged(*loop, done);
      if (end_run_out(loop)) loop->handle.release();
    });
  } catch (const std::exception& e) {
    runtime_log().error("gax_async: a waiting thread's loop is left unfinished: {}", e.what());
  }
}

bool is_caller_executor(const Executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && asio::has_service<CallerLoopMark>(io->context());
}

bool is_serial_executor(const Executor& ex) { return is_runtime_executor(ex) || is_caller_executor(ex); }

}  // namespace gax_async
