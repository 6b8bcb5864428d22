#pragma once

// What the parts of the daemon client share: the reply slots, the connection
// with its queue of frames to write, and the client's state.

#include "gax_daemon_client/client.hpp"

#include "gax_base/log_format.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/unicode.hpp"
#include "gax_daemon_client/frames.hpp"
#include "gax_daemon_client/internal/endpoint.hpp"
#include "gax_daemon_client/internal/log.hpp"
#include "gax_daemon_client/internal/timeouts.hpp"
#include "gax_daemon_client/internal/transport.hpp"
#include "gax_daemon_client/internal/url_authority.hpp"
#include "gax_daemon_client/internal/ws_frame.hpp"
#include "gax_daemon_client/memory_namespace.hpp"
#include "gax_daemon_client/scoped.hpp"
#include "gax_daemon_client/text.hpp"
#include "gax_daemon_client/version_skew.hpp"
#include "gax_json/value.hpp"
namespace gax_daemon_client {

namespace asio = boost::asio;
using Reply = std::expected<Json, DaemonRpcError>;
using Clock = std::chrono::steady_clock;

// A per-thread free list for the per-call objects (reply slots with their
// shared_ptr control blocks, nodes of the map of waiting calls): a call then
// reuses the memory an earlier call on this thread gave back instead of
// going through malloc each time. A block may be given back on another
// thread than the one that took it; it joins that thread's list.
template <std::size_t Size>
class BlockCache {
 public:
  static void* take() {
    List& l = list();
    if (l.head) {
      Node* n = l.head;
      l.head = n->next;
      --l.count;
      return n;
    }
    return ::operator new(kBlock);
  }
  static void give(void* p) {
    // After this thread's list is gone (thread exit), blocks go straight back.
    if (!live_flag()) return ::operator delete(p);
    List& l = list();
    if (l.count >= kKeep) return ::operator delete(p);
    l.head = new (p) Node{l.head};
    ++l.count;
  }

 private:
  struct Node {
    Node* next;
  };
  static constexpr std::size_t kBlock = Size < sizeof(Node) ? sizeof(Node) : Size;
  static constexpr std::size_t kKeep = 1024;
  struct List {
    Node* head = nullptr;
    std::size_t count = 0;
    List() { live_flag() = true; }
    ~List() {
      live_flag() = false;
      while (head) {
        Node* n = head;
        head = n->next;
        ::operator delete(n);
      }
    }
  };
  static bool& live_flag() {
    thread_local bool live = false;  // trivially destructible: readable during thread exit
    return live;
  }
  static List& list() {
    thread_local List l;
    return l;
  }
};

template <class T>
struct PooledAllocator {
  using value_type = T;
  PooledAllocator() = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n != 1 || alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::allocator<T>().allocate(n);
    return static_cast<T*>(BlockCache<sizeof(T)>::take());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n != 1 || alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::allocator<T>().deallocate(p, n);
    BlockCache<sizeof(T)>::give(p);
  }
  template <class U>
  bool operator==(const PooledAllocator<U>&) const noexcept {
    return true;
  }
};

// Where one reply (or the end of one queued write) lands. It belongs to the
// executor of the task that waits on it: every change of state runs there
// (dispatched, so inline when the receive task shares that executor), and
// waking the waiter posts its handler there. A bounded wait is watched by the
// idle sweeper (below) instead of a timer of its own: arming a timer costs the
// waiting thread a system call per call.
struct ReplySlot : std::enable_shared_from_this<ReplySlot> {
  // unreadable: a frame naming this call could not be read (`error` says why). too_large: its reply,
  // or a message that closed the connection, was past the client's bound (`error` says so).
  enum class State { waiting, replied, closed, send_failed, sent, timed_out, unreadable, too_large };

  explicit ReplySlot(asio::any_io_executor e) : ex(std::move(e)) {}

  asio::any_io_executor ex;
  // Set before the slot is registered: a result read from mended text is not taken (a secret
  // mended is another secret), and the call fails as unreadable instead.
  bool refuse_mended = false;
  // A slot of the process this one was forked from is never completed here: its executor's
  // threads stayed behind with the parent (their locks perhaps held), and so did its waiter.
  unsigned generation = gax_async::process_generation();
  // Progress reports of a running call: the time of the latest one, so a
  // report costs one atomic store; the sweeper measures silence from it.
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  // Set (before the slot is watched) by a bounded wait.
  Clock::duration limit{};
  bool progress_extends = false;
  Clock::time_point started{};
  std::atomic<bool> settled{false};
  // Guards the rest (the waiting task's executor need not be serial). A plain mutex: only the
  // process that made the slot takes it (an inherited slot is never completed, see `generation`).
  std::mutex mu;
  State state = State::waiting;
  std::optional<Reply> reply;
  std::string error;
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> waiter;
  asio::cancellation_slot cancel_slot;

  void ping() { last.store(Clock::now().time_since_epoch().count(), std::memory_order_release); }
  Clock::time_point latest() const { return Clock::time_point(Clock::duration(last.load(std::memory_order_acquire))); }
  // When a bounded wait runs out, unless a progress report comes first.
  Clock::time_point deadline() const { return (progress_extends ? latest() : started) + limit; }

  // With `mu` held: resumes the waiter, if any (posted to `ex`, never inside the caller).
  void wake(boost::system::error_code ec) {
    if (!waiter) return;
    if (cancel_slot.is_connected()) cancel_slot.clear();
    cancel_slot = {};
    auto h = std::move(*waiter);
    waiter.reset();
    auto run = [h = std::move(h), ec]() mutable { std::move(h)(ec); };
    asio::post(ex, std::move(run));
  }

  // From any thread; the first outcome wins.
  static void complete(const std::shared_ptr<ReplySlot>& s, State st, std::optional<Reply> r = std::nullopt,
                       std::string err = {}) {
    if (s->generation != gax_async::process_generation()) {
      new std::shared_ptr<ReplySlot>(s);  // leaked: destroying its waiter would run the parent's call here
      return;
    }
    asio::dispatch(s->ex, [s, st, r = std::move(r), err = std::move(err)]() mutable {
      std::lock_guard lk(s->mu);
      if (s->state != State::waiting) return;
      s->state = st;
      s->reply = std::move(r);
      s->error = std::move(err);
      s->settled.store(true, std::memory_order_relaxed);
      s->wake({});
    });
  }

  // On `ex`: true once an outcome is in; false when `limit` passed first
  // (counted from the latest progress report when `progress_extends`, else
  // from now). Throws operation_aborted when the awaiting task is cancelled.
  Task<bool> wait(std::optional<std::chrono::nanoseconds> bound, bool extends);
};

// The reply slots shared between a client and the receive tasks of its connections. A client made
// before a fork may be used in the child: its locks fail there at once if a thread of the parent
// held them at the fork (gax_base::ForkAwareMutex), and work as usual otherwise.
struct Maps {
  gax_base::ForkAwareMutex pending_mu;
  using Pending = std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>, std::hash<std::uint64_t>,
                                     std::equal_to<std::uint64_t>,
                                     PooledAllocator<std::pair<const std::uint64_t, std::shared_ptr<ReplySlot>>>>;
  Pending pending;
  gax_base::ForkAwareMutex request_mu;
  // A registered request handler and the requests it serves right now.
  struct Served {
    explicit Served(RequestHandler f) : fn(std::move(f)) {}
    RequestHandler fn;
    mutable std::atomic<std::size_t> running{0};
  };
  std::unordered_map<std::string, std::shared_ptr<const Served>> request_handlers;
  gax_base::ForkAwareMutex notification_mu;
  struct Notified {
    NotificationHandler sync;
    AsyncNotificationHandler async;  // awaited instead when set
  };
  std::unordered_map<std::string, std::shared_ptr<const Notified>> notification_handlers;

  // Empties every reply slot: each waiting call sees its channel closed. The removals below never
  // throw: where a thread of the parent process held `pending_mu` at the fork, no call of this
  // process can have registered a slot (registering takes it first), so what is there is the
  // parent's and is left as it is.
  // `st` and `why`: how they fail, when the connection ended for a reason each call is told.
  std::size_t fail_all_pending(ReplySlot::State st = ReplySlot::State::closed, const std::string& why = {}) noexcept {
    Pending dropped;
    {
      auto lk = gax_base::lock_unless_inherited(pending_mu);
      if (!lk.owns_lock()) return 0;
      dropped.swap(pending);
    }
    for (auto& [id, slot] : dropped) ReplySlot::complete(slot, st, std::nullopt, why);
    return dropped.size();
  }
  std::shared_ptr<ReplySlot> take(std::uint64_t id) noexcept {
    auto lk = gax_base::lock_unless_inherited(pending_mu);
    if (!lk.owns_lock()) return nullptr;
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto s = std::move(it->second);
    pending.erase(it);
    return s;
  }
  std::shared_ptr<ReplySlot> find(std::uint64_t id) noexcept {
    auto lk = gax_base::lock_unless_inherited(pending_mu);
    if (!lk.owns_lock()) return nullptr;
    auto it = pending.find(id);
    return it == pending.end() ? nullptr : it->second;
  }
  // Removes a call's reply slot; a call still waiting on it sees its channel closed.
  void forget(std::uint64_t id) {
    if (auto s = take(id)) ReplySlot::complete(s, ReplySlot::State::closed);
  }
};

// Bounds of every connection, set by set_link_limits.
extern std::atomic<std::size_t> g_max_queued;
extern std::atomic<std::int64_t> g_write_limit_ms;
extern std::atomic<std::size_t> g_max_echoed;
extern std::atomic<std::size_t> g_max_running_handlers;
extern std::atomic<std::size_t> g_max_reply;
// Frames from the daemon dropped unread (daemon_frames_dropped).
extern std::atomic<std::uint64_t> g_dropped_frames;

// One outgoing frame. `slot` hears of a failed write, and of the write itself
// when `report_sent`; `close` sends a close frame instead of `text`.
struct OutFrame {
  std::string text = {};
  std::shared_ptr<ReplySlot> slot = nullptr;
  bool report_sent = false;
  bool close = false;
};

bool same_executor(const asio::any_io_executor& a, const asio::any_io_executor& b);

// One live connection: the socket and its receive task, both on `ex`, and
// the queue of frames its writer task sends in order.
struct Connection {
  std::string url;
  // A connection inherited through fork() belongs to the parent: its
  // receive task and executor do not exist in the child.
  unsigned generation = gax_async::process_generation();
  asio::any_io_executor ex;
  std::unique_ptr<Transport> transport;
  std::atomic<bool> finished{false};
  std::atomic<bool> aborted{false};
  // Touched on `ex` only.
  std::deque<OutFrame> outq;
  // Bytes in `outq` and being written; changed on `ex` only, read anywhere.
  std::atomic<std::size_t> queued_bytes{0};
  // Written on `ex` only; read elsewhere to tell whether the writer is idle.
  std::atomic<bool> writing{false};
  // Batches handed from another worker to `ex`, not queued there yet: no
  // frame may overtake them on the socket.
  std::atomic<int> handing_over{0};
  // Frames handed over from other threads, moved to `outq` by one posted
  // drain however many arrive meanwhile. A plain mutex: only the process that opened the
  // connection writes to it (see `generation`).
  std::mutex inbox_mu;
  std::vector<OutFrame> inbox;
  std::size_t inbox_bytes = 0;  // of the frames in `inbox`
  bool drain_posted = false;
  // Set while frames wait in `inbox` or `outq` or are being written: a frame
  // from another thread then joins them, to leave in the same run.
  std::atomic<bool> queue_busy{false};

  // Ends a frame the queue has no room for: a request fails, a reply is dropped.
  static void refuse_full(const std::shared_ptr<Connection>& c, OutFrame& f, std::size_t cap);
  // Takes a frame from another thread into `inbox` (the caller holds `inbox_mu`) unless the bytes
  // already waiting leave no room for it: frames handed over count against the bound from the
  // start, so replies made faster than the connection's worker drains them cannot pile up there.
  static bool admit_locked(const std::shared_ptr<Connection>& c, OutFrame& f, std::size_t cap);
  static std::vector<OutFrame> take_inbox_locked(const std::shared_ptr<Connection>& c);
  // Hands a frame from another thread to `inbox` (or refuses it when full); true when the caller
  // must post the drain that moves the inbox on (none is posted yet).
  static bool hand_over(const std::shared_ptr<Connection>& c, OutFrame& f);

  // On `ex`: queues a frame, starting the writer when it is idle.
  static void enqueue(const std::shared_ptr<Connection>& c, OutFrame f);
  // From any thread.
  static void send(const std::shared_ptr<Connection>& c, OutFrame f);
  // From a task on a runtime worker other than `ex` (`here`): the frames its
  // worker sends in one pass of its loop are masked there and leave in one
  // write from there when nothing else is being written, sparing the
  // connection's worker a wake-up per batch; otherwise they go to `ex`.
  static void send_here(const std::shared_ptr<Connection>& c, OutFrame f, const asio::any_io_executor& here);
  // From any thread: puts a small frame on the socket right here when nothing
  // else is being written, which spares the hand-off to `ex` and back. False
  // when the frame must be queued instead. A failed write ends `slot`.
  static bool write_here(const std::shared_ptr<Connection>& c, std::string_view frame,
                         const std::shared_ptr<ReplySlot>& slot);
  static void flush_inbox_here(const std::shared_ptr<Connection>& c);
  // Clears `queue_busy` once nothing waits to be written or is being written.
  static void settle_busy(const std::shared_ptr<Connection>& c);
  // Ends the receive task at its current wait, without its end-of-loop step.
  static void abort(const std::shared_ptr<Connection>& c);

 private:
  // Bounds the frame being written: one timer for a whole run of the writer,
  // re-armed to the current frame's deadline when it fires early, instead of
  // a timer armed and cancelled (a handler run each) per frame.
  struct WriteWatch {
    explicit WriteWatch(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    Clock::time_point deadline{};
    bool busy = false;  // a frame is being written
    bool armed = false;
    bool expired = false;
  };
  static void arm(const std::shared_ptr<Connection>& c, const std::shared_ptr<WriteWatch>& w);

  // The rest of a frame write_here could not finish, bounded like any write:
  // past the limit the socket closes, and every call on it fails.
  static Task<void> flush_owed(std::shared_ptr<Connection> c);

  // One writer per connection, never cancelled from outside: a write cut off
  // half-way would corrupt the stream for every other call. A backlog of
  // frames is written as one run (one write where the transport allows), and
  // the frames of a run share its outcome.
  static Task<void> write_all(std::shared_ptr<Connection> c);
};

// True when every string and member name in `v` is UTF-8. A text frame that
// is not makes the daemon close the connection, failing every other call on it.
bool all_utf8(const Json& v);

struct DaemonClient::State {
  std::string url;
  std::string shown_url;  // `url` without its user-info, for every text that shows it
  std::optional<std::string> token;
  std::optional<std::string> host_token;
  std::optional<AgentIdentity> agent;
  bool host_management = false;
  std::vector<std::string> required_capabilities;
  // Where the agent identity, the token files, the memory namespace and the timeouts are read.
  std::shared_ptr<const gax_home::Env> env;
  std::shared_ptr<const ScopedConsumer> scoped;
  std::atomic<std::uint64_t> next_id;  // starts at the protocol's first request id
  std::shared_ptr<Maps> maps = std::make_shared<Maps>();
  gax_async::Mutex connection;               // serialises establishment and teardown
  mutable gax_base::ForkAwareMutex slot_mu;  // guards `slot` for the lock-free fast path
  std::shared_ptr<Connection> slot;
  mutable gax_base::ForkAwareMutex ctx_mu;
  std::optional<Json> pinned_work_context;
  std::optional<Json> authenticated_work_context;

  // None too where a thread of the parent process held `slot_mu` at the fork: the slot can then
  // hold only the parent's connection (setting it takes the lock).
  std::shared_ptr<Connection> live() const noexcept {
    auto lk = gax_base::lock_unless_inherited(slot_mu);
    if (!lk.owns_lock()) return nullptr;
    return slot && !slot->finished && slot->generation == gax_async::process_generation() ? slot : nullptr;
  }
  // A connection inherited from the parent process is left alone, never
  // closed or destroyed here: its socket is the parent's too, and its
  // executor's threads (and perhaps locks they held) stayed behind.
  static bool abandon_if_inherited(std::shared_ptr<Connection>& c) {
    if (!c || c->generation == gax_async::process_generation()) return false;
    new std::shared_ptr<Connection>(std::move(c));  // leaked on purpose
    return true;
  }
  // Empties the slot and fails every waiting call. The caller holds `connection`. Never throws:
  // where a thread of the parent process held `slot_mu` at the fork, the slot can only hold the
  // parent's connection (setting it takes the lock), which is left as it is.
  void teardown_locked() noexcept {
    std::shared_ptr<Connection> c;
    {
      auto lk = gax_base::lock_unless_inherited(slot_mu);
      if (lk.owns_lock()) c = std::move(slot);
    }
    if (c && !abandon_if_inherited(c)) Connection::abort(c);
    maps->fail_all_pending();
  }

  State();

  Task<std::expected<std::shared_ptr<Connection>, std::string>> ensure_connected();
  std::expected<void, std::string> pin_work_context(const Json& result);
  Task<void> reset();
};

// Reads the frames of `conn` until it closes: replies land in `maps`, daemon
// requests and notifications go to their handlers.
Task<void> recv_loop(std::shared_ptr<Connection> conn, std::shared_ptr<Maps> maps);

}  // namespace gax_daemon_client
