// How daemon-to-client traffic reaches code that must not run on the
// client's own tasks (the embedding interpreter's callables): each kind of
// traffic is queued, without waiting, onto a queue that one dedicated named
// thread drains one item at a time. Also the blocking wait that a caller on
// a plain thread uses for a daemon call: interruptible from the caller's
// side, and re-entrant on a drain thread (it keeps serving that thread's
// queue meanwhile, so a callback that makes a blocking call cannot wait on
// work queued behind itself).
//
// Nothing here knows the interpreter: the deliveries are plain functions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gax_async/cancel.hpp"
#include "gax_async/channel.hpp"
#include "gax_async/coro.hpp"
#include "gax_base/fork.hpp"
#include "gax_daemon_client/client.hpp"
#include "gax_daemon_client/scoped.hpp"

namespace spdlog {
class logger;
}

namespace gax_daemon_client {

// The logger of the Python-facing runtime (target "gax_runtime").
std::shared_ptr<spdlog::logger> runtime_log();

// ---------------------------------------------------------------------------------------------
// Drain queues and their threads

using DrainItem = std::move_only_function<void()>;

// A drain thread's queue. Besides its own thread, a wait on that thread may
// serve it (a callback blocked in a call): such a wait sleeps elsewhere and
// sets a waker, which every item queued from then on calls.
class DrainChannel : public gax_async::Channel<DrainItem> {
 public:
  // capacity 0: unbounded.
  explicit DrainChannel(std::size_t capacity = 0) : gax_async::Channel<DrainItem>(capacity) {}
  // False when the queue is closed or its thread is gone (or, when bounded, full).
  bool send(DrainItem item) {
    if (!accepting()) return false;
    if (!gax_async::Channel<DrainItem>::send(std::move(item))) return false;
    wake();
    return true;
  }
  // Waits for room in a bounded queue; false when it is (or gets) closed.
  gax_async::Task<bool> send_waiting(DrainItem item) {
    if (!accepting()) co_return false;
    bool sent = co_await send_async(std::move(item));
    if (sent) wake();
    co_return sent;
  }
  // False once closed, and in a forked child for a queue of the parent's,
  // whose thread did not come along.
  bool accepting() const { return generation_ == gax_async::process_generation() && !is_closed(); }
  // Empty: stop calling. A forked child leaves a queue of its parent's alone: it takes nothing
  // there (see accepting), so its waker is never called, and a thread of the parent may have held
  // its lock at the fork. Never throws (a waiter's destructor clears its waker).
  void set_waker(std::function<void()> wake) noexcept {
    if (generation_ != gax_async::process_generation()) return;
    auto lk = gax_base::lock_unless_inherited(waker_mu_);
    if (lk.owns_lock()) waker_ = std::move(wake);
  }

 private:
  void wake() {
    std::function<void()> w;
    {
      std::lock_guard lk(waker_mu_);
      w = waker_;
    }
    if (w) w();
  }

  gax_base::ForkAwareMutex waker_mu_;
  std::function<void()> waker_;
  unsigned generation_ = gax_async::process_generation();
};
using DrainQueue = std::shared_ptr<DrainChannel>;

DrainQueue make_drain_queue(std::size_t capacity = 0);

// How many items of daemon traffic one Python handler's queue holds (the
// tools.execute bridge, agent.chat, voice.event, tools.cancel and each
// registered daemon handler). Past it a daemon request is refused with an
// error reply, and the reading of notifications waits for room (the daemon
// is held back) rather than memory growing without end.
inline constexpr std::size_t kHandlerQueueCapacity = 256;
std::size_t handler_queue_capacity();
// For tests (process-wide; applies to queues made afterwards).
void set_handler_queue_capacity_for_testing(std::size_t capacity);

// The sending side of a queue: the last copy to go closes the queue, so its
// thread ends once it has run what was queued before.
class QueueSender {
 public:
  explicit QueueSender(DrainQueue q) : q_(std::move(q)) {}
  ~QueueSender() { q_->close(); }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  // False when the queue is closed (its thread is gone or never started).
  bool push(DrainItem item) const { return q_->send(std::move(item)); }
  const DrainQueue& queue() const { return q_; }

 private:
  DrainQueue q_;
};

// Starts an OS thread named `name` (cut to the system's limit) that runs the
// queue's items in order and ends when the queue is closed and empty. When
// the thread cannot be started, logs "failed to spawn {} drain thread: {}"
// at error level, closes the queue (so every later item is refused) and
// returns false. The thread is detached.
bool spawn_drain_thread(const std::string& name, DrainQueue q);

// The queue the calling thread drains, when it is a drain thread.
DrainQueue current_drain_queue();

// Called on each drain thread as it starts, with its queue, and as it ends,
// with null: lets the embedding layer keep per-thread state (how its blocking
// waits reach the queue). Set it before the first drain thread starts.
using DrainThreadHook = void (*)(const DrainQueue* queue);
void set_drain_thread_hook(DrainThreadHook hook);

// Runs items of `q` on the calling thread until `done()` holds after an
// item, or `q` is closed and empty (false then). Whoever makes `done()` true
// must push an item (a no-op will do) to wake the thread.
bool serve_queue_until(const DrainQueue& q, const std::function<bool()>& done);

// Runs one queued item as a drain thread does: a failure is logged and the
// item lost; a forced unwind of the thread passes through.
void run_drain_item(DrainItem& item);

// Test seam: makes the next spawn_drain_thread fail as if the system had
// refused a thread (with `error` as the system's text).
void fail_next_drain_spawn_for_testing(std::string error);

// Number of drain threads running now (every queue's thread, process-wide).
int live_drain_threads();

// ---------------------------------------------------------------------------------------------
// Blocking on the shared runtime from a plain thread

namespace detail {

// One blocking call's state, shared only with the task it waits for: a forked child has neither the
// call's thread nor that task.
struct BlockState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  DrainQueue wake;  // the waiting drain thread's queue, poked on completion

  void finish(std::exception_ptr e) {
    DrainQueue w;
    {
      std::lock_guard lk(mu);
      done = true;
      error = std::move(e);
      w = wake;
    }
    cv.notify_all();
    if (w) w->send([] {});
  }
  bool is_done() {
    std::lock_guard lk(mu);
    return done;
  }
};

// Waits for `st` to finish. On a drain thread, runs that thread's queued
// items meanwhile. Elsewhere, when `interrupted` is set, calls it every
// `poll` and returns false (without waiting further) once it says true.
bool wait_for(BlockState& st, const std::function<bool()>& interrupted, std::chrono::milliseconds poll);

}  // namespace detail

// How often a blocked caller asks whether it was interrupted.
inline constexpr std::chrono::milliseconds kInterruptPoll{50};

// Runs `t` on the shared runtime and blocks the calling (non-runtime) thread
// until it completes: its result, or nullopt when `interrupted` said true
// first, in which case `t` is cancelled (a daemon call then forgets its
// reply slot) and not waited for. Exceptions of `t` propagate. On a drain
// thread the wait serves that thread's queue (see above) and `interrupted`
// is not consulted.
template <class T>
requires(!std::is_void_v<T>) std::optional<T> block_interruptible(gax_async::Task<T> t,
                                                                  const std::function<bool()>& interrupted = {},
                                                                  std::chrono::milliseconds poll = kInterruptPoll) {
  gax_async::detail::check_not_runtime_thread("block_interruptible");
  auto st = std::make_shared<detail::BlockState>();
  st->wake = current_drain_queue();
  auto value = std::make_shared<std::optional<T>>();
  gax_async::CancellationToken token;
  auto run = [](gax_async::Task<T> t, gax_async::CancellationToken token, std::shared_ptr<detail::BlockState> st,
                std::shared_ptr<std::optional<T>> value) -> gax_async::Task<void> {
    std::exception_ptr err;
    try {
      auto r = co_await gax_async::until_cancelled(std::move(token), std::move(t));
      *value = std::move(r);
    } catch (...) {
      err = std::current_exception();
    }
    st->finish(std::move(err));
  };
  gax_async::detail::spawn_home(run(std::move(t), token, st, value));
  if (!detail::wait_for(*st, interrupted, poll)) {
    token.cancel();
    return std::nullopt;
  }
  if (st->error) std::rethrow_exception(st->error);
  if (!*value) return std::nullopt;  // cancelled from elsewhere
  return std::move(*value);
}

// ---------------------------------------------------------------------------------------------
// The three fixed kinds of daemon-to-client traffic of a runtime object

// What each delivery returns: the rendered exception when the callable
// raised, else nothing (also when no callable is registered).
using Delivery = std::optional<std::string>;

struct RuntimeDeliveries {
  // voice.event: (session id, event JSON text) on "gax-voice-event".
  std::function<Delivery(const std::string&, const std::string&)> voice;
  // tools.cancel: (request id) on "gax-tools-cancel".
  std::function<Delivery(const std::string&)> tool_cancel;
  // agent.chat: (params JSON text) on "gax-agent-chat".
  std::function<Delivery(const std::string&)> chat;
  // Whether a chat handler is registered; asked on the client's task, so it
  // must not wait for anything.
  std::function<bool()> chat_handler_set;
};

// Parameter readings of the three kinds (exposed for tests).
std::pair<std::string, std::string> voice_event_item(const Json& params);
std::optional<std::string> tool_cancel_item(const Json& params);
// The params as compact JSON text (members sorted), or "" when they cannot be written.
std::string compact_json_or_empty(const Json& params);
// The `session_id` string member of a chat item, or "".
std::string chat_session_id(const std::string& params_json);
// The params of the agent.chat.event failure report.
Json chat_failure_report(const std::string& session_id, const std::string& rendered);

// One handler's queue and its thread, made again in a forked child on first use there: the
// parent's thread did not come along, so the parent's queue would take nothing. The parent's queue
// is left as it is in the child (its thread, and perhaps a hold of its lock, stayed behind).
class DrainLane {
 public:
  explicit DrainLane(std::string thread_name);
  ~DrainLane();
  DrainLane(const DrainLane&) = delete;
  DrainLane& operator=(const DrainLane&) = delete;
  // This process's queue, its thread started on the first call here; null once closed.
  DrainQueue queue();
  // Closes this process's queue (its thread ends after what was queued); no queue is made after.
  void close() noexcept;

 private:
  std::string name_;
  gax_base::ForkAwareMutex mu_;
  DrainQueue q_;
  unsigned generation_ = 0;
  bool closed_ = false;
};

// The queues and threads of one runtime object. Dropping it closes the
// three queues: each thread ends after what was already queued.
class RuntimeChannels {
 public:
  // Registers the voice.event and tools.cancel notification handlers and the
  // agent.chat request handler on `client`, and starts their three threads.
  // The chat thread keeps only a weak handle on the client, so the client
  // goes with its last owner.
  static std::unique_ptr<RuntimeChannels> install(const std::shared_ptr<DaemonClient>& client,
                                                  RuntimeDeliveries deliveries);
  ~RuntimeChannels();
  RuntimeChannels(const RuntimeChannels&) = delete;
  RuntimeChannels& operator=(const RuntimeChannels&) = delete;

 private:
  RuntimeChannels() = default;
  std::vector<std::shared_ptr<DrainLane>> lanes_;
};

// ---------------------------------------------------------------------------------------------
// The tools.execute bridge

// The request text handed to the tool handler: a compact object with
// action_id, attempt, params, request_id, session_id, timeout_ms, tool.
std::string tool_request_json(const Json& params);

// Serves one tools.execute request text (on the bridge thread).
using ToolServe = std::function<RequestResult(const std::string& request_json)>;

// One queue and its "gax-tools-execute" thread, shared by every client the
// bridge is installed on. The queue is never closed. A request that finds it
// full is refused; one whose `timeout_ms` (above zero) passes before its
// answer is answered with a timeout failure, and its late answer dropped.
class ToolBridge {
 public:
  // Creates the queue and starts the thread (whose start failure is logged).
  static std::shared_ptr<ToolBridge> start(ToolServe serve);
  // The tools.execute request handler for a client.
  RequestHandler handler() const;
  // Installs handler() on `client` unless `installed` was already set.
  void install(DaemonClient& client, std::atomic<bool>& installed) const;

 private:
  ToolServe serve_;
  std::shared_ptr<QueueSender> sender_;
};

// ---------------------------------------------------------------------------------------------
// Daemon handlers served on their own threads (one thread per registration)

// Serves one request's params JSON text: the result, or a failure text.
using TextServe = std::function<std::expected<Json, std::string>(const std::string& params_json)>;
// Receives one notification's params JSON text: the rendered exception, if any.
using NotificationDelivery = std::function<Delivery(const std::string& params_json)>;

// Registers `serve` for requests of `method` on `client`; its thread is
// "gax-daemon-handler-<method>". Returns the registration's queue, which
// the owner may close to end the thread early. A request that finds the
// queue full is answered at once with an error.
DrainQueue register_queued_request_handler(DaemonClient& client, const std::string& method, TextServe serve);
// The same for notifications ("gax-daemon-notification-<method>"); a raised
// exception is logged at warning level. While the queue is full the client
// stops reading from the daemon (see AsyncNotificationHandler); a handler
// that blocks on a daemon call keeps serving its queue meanwhile (see
// wait_for), so it does not wait on itself.
DrainQueue register_queued_notification_handler(DaemonClient& client, const std::string& method,
                                                NotificationDelivery deliver);

// ---------------------------------------------------------------------------------------------
// Scoped inference clients

// Validates what the launcher passed and builds (without connecting) a
// client for `daemon_url` (reading `env`) that carries the scoped consumer, whose validity window
// is tested against `clock`: the client, or
// the text of the ValueError to raise. The checks run in a fixed order, so
// the first fault found is the one reported.
std::expected<std::shared_ptr<DaemonClient>, std::string> build_scoped_client(
    const std::string& daemon_url, std::string_view receipt_json, std::string_view expected_parent_agent_id,
    std::string_view expected_resource_key, std::string_view expected_work_context_json,
    std::shared_ptr<const gax_home::Env> env, std::shared_ptr<gax_base::Clock> clock);

}  // namespace gax_daemon_client
