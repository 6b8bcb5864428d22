#include "gax_daemon_client/client.hpp"

#include <spdlog/spdlog.h>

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
#include <boost/url/parse.hpp>
#include <boost/url/ipv6_address.hpp>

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
#include "gax_base/unicode.hpp"
#include "gax_daemon_client/internal/endpoint.hpp"
#include "gax_daemon_client/internal/frames.hpp"
#include "gax_daemon_client/internal/log.hpp"
#include "gax_daemon_client/memory_namespace.hpp"
#include "gax_daemon_client/scoped.hpp"
#include "gax_daemon_client/text.hpp"
#include "gax_daemon_client/internal/timeouts.hpp"
#include "gax_daemon_client/internal/transport.hpp"
#include "gax_daemon_client/internal/ws_frame.hpp"
#include "gax_daemon_client/internal/url_authority.hpp"
#include "gax_daemon_client/version_skew.hpp"
#include "gax_json/value.hpp"
#include "gax_proto/daemon_protocol.hpp"

namespace gax_daemon_client {

namespace asio = boost::asio;
namespace proto = gax_proto::daemon;
using Reply = std::expected<Json, DaemonRpcError>;
using Clock = std::chrono::steady_clock;

namespace {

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
  enum class State { waiting, replied, closed, send_failed, sent, timed_out };

  explicit ReplySlot(asio::any_io_executor e) : ex(std::move(e)) {}

  asio::any_io_executor ex;
  // Progress reports of a running call: the time of the latest one, so a
  // report costs one atomic store; the sweeper measures silence from it.
  std::atomic<Clock::rep> last{Clock::now().time_since_epoch().count()};
  // Set (before the slot is watched) by a bounded wait.
  Clock::duration limit{};
  bool progress_extends = false;
  Clock::time_point started{};
  std::atomic<bool> settled{false};
  // Guards the rest (the waiting task's executor need not be serial).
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

// Watches the bounded waits of every client: one task on the shared runtime,
// running only while some call waits, ends each wait whose limit passed.
class IdleSweeper {
 public:
  static IdleSweeper& get() {
    static auto* const s = new IdleSweeper();  // leaked: waits may outlive every static
    return *s;
  }
  void watch(const std::shared_ptr<ReplySlot>& s) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      watched_.push_back(s);
      const unsigned gen = gax_async::process_generation();
      if (!running_ || generation_ != gen) {
        running_ = true;
        generation_ = gen;
        start = true;
      }
    }
    if (!start) return;
    try {
      gax_async::spawn(sweep());
    } catch (...) {
      std::lock_guard lk(mu_);
      running_ = false;  // the next wait tries again
      throw;
    }
  }

 private:
  // How late a limit may be noticed at most.
  static constexpr auto kTick = std::chrono::milliseconds(20);

  Task<void> sweep() {
    for (;;) {
      co_await gax_async::sleep_for(kTick);
      std::vector<std::shared_ptr<ReplySlot>> expired;
      {
        std::lock_guard lk(mu_);
        const auto now = Clock::now();
        std::erase_if(watched_, [&](const std::weak_ptr<ReplySlot>& w) {
          auto s = w.lock();
          if (!s || s->settled.load(std::memory_order_relaxed)) return true;
          if (now < s->deadline()) return false;
          expired.push_back(std::move(s));
          return true;
        });
        if (watched_.empty() && expired.empty()) {
          running_ = false;
          co_return;
        }
      }
      for (auto& s : expired) ReplySlot::complete(s, ReplySlot::State::timed_out);
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<ReplySlot>> watched_;
  bool running_ = false;
  unsigned generation_ = 0;
};

Task<bool> ReplySlot::wait(std::optional<std::chrono::nanoseconds> bound, bool extends) {
  {
    std::lock_guard lk(mu);
    if (state != State::waiting) co_return state != State::timed_out;
  }
  if (bound) {
    limit = std::chrono::duration_cast<Clock::duration>(*bound);
    progress_extends = extends;
    started = Clock::now();
    IdleSweeper::get().watch(shared_from_this());
  }
  boost::system::error_code ec;
  auto start_waiting = [this](auto handler) {
    std::lock_guard lk(mu);
    if (state != State::waiting) {
      auto run = [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code()); };
      asio::post(ex, std::move(run));
      return;
    }
    auto cs = asio::get_associated_cancellation_slot(handler);
    if (cs.is_connected()) {
      cancel_slot = cs;
      cs.assign([weak = weak_from_this()](asio::cancellation_type_t type) {
        if (type == asio::cancellation_type::none) return;
        auto s = weak.lock();
        if (!s) return;
        asio::dispatch(s->ex, [s] {
          std::lock_guard lk(s->mu);
          s->wake(asio::error::operation_aborted);
        });
      });
    }
    waiter.emplace(std::move(handler));
  };
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(start_waiting), token);
  std::unique_lock lk(mu);
  if (state == State::timed_out) co_return false;
  if (state != State::waiting) co_return true;
  lk.unlock();
  throw boost::system::system_error(ec ? ec : boost::system::error_code(asio::error::operation_aborted));
}

// The reply slots shared between a client and the receive tasks of its connections.
struct Maps {
  std::mutex pending_mu;
  using Pending = std::unordered_map<std::uint64_t, std::shared_ptr<ReplySlot>, std::hash<std::uint64_t>,
                                     std::equal_to<std::uint64_t>,
                                     PooledAllocator<std::pair<const std::uint64_t, std::shared_ptr<ReplySlot>>>>;
  Pending pending;
  std::mutex request_mu;
  // A registered request handler and the requests it serves right now.
  struct Served {
    explicit Served(RequestHandler f) : fn(std::move(f)) {}
    RequestHandler fn;
    mutable std::atomic<std::size_t> running{0};
  };
  std::unordered_map<std::string, std::shared_ptr<const Served>> request_handlers;
  std::mutex notification_mu;
  struct Notified {
    NotificationHandler sync;
    AsyncNotificationHandler async;  // awaited instead when set
  };
  std::unordered_map<std::string, std::shared_ptr<const Notified>> notification_handlers;

  // Empties every reply slot: each waiting call sees its channel closed.
  std::size_t fail_all_pending() {
    Pending dropped;
    {
      std::lock_guard lk(pending_mu);
      dropped.swap(pending);
    }
    for (auto& [id, slot] : dropped) ReplySlot::complete(slot, ReplySlot::State::closed);
    return dropped.size();
  }
  std::shared_ptr<ReplySlot> take(std::uint64_t id) {
    std::lock_guard lk(pending_mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto s = std::move(it->second);
    pending.erase(it);
    return s;
  }
  std::shared_ptr<ReplySlot> find(std::uint64_t id) {
    std::lock_guard lk(pending_mu);
    auto it = pending.find(id);
    return it == pending.end() ? nullptr : it->second;
  }
  // Removes a call's reply slot; a call still waiting on it sees its channel closed.
  void forget(std::uint64_t id) {
    if (auto s = take(id)) ReplySlot::complete(s, ReplySlot::State::closed);
  }
};

std::atomic<std::size_t> g_max_queued{LinkLimits{}.max_queued_bytes};
std::atomic<std::int64_t> g_write_limit_ms{LinkLimits{}.write_time_limit.count()};
std::atomic<std::size_t> g_max_echoed{LinkLimits{}.max_echoed_text};
std::atomic<std::size_t> g_max_running_handlers{LinkLimits{}.max_running_handlers};

// `t` cut to at most `max` bytes at a UTF-8 boundary, marked when cut.
std::string cut_text(std::string_view t, std::size_t max) {
  if (t.size() <= max) return std::string(t);
  return std::string(t.substr(0, gax_base::floor_char_boundary(t, max))) + "…";
}

// One outgoing frame. `slot` hears of a failed write, and of the write itself
// when `report_sent`; `close` sends a close frame instead of `text`.
struct OutFrame {
  std::string text = {};
  std::shared_ptr<ReplySlot> slot = nullptr;
  bool report_sent = false;
  bool close = false;
};

bool same_executor(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  using IoEx = asio::io_context::executor_type;
  const auto* x = a.target<IoEx>();
  const auto* y = b.target<IoEx>();
  if (x && y) return &x->context() == &y->context();
  return a == b;
}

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
  // drain however many arrive meanwhile.
  std::mutex inbox_mu;
  std::vector<OutFrame> inbox;
  std::size_t inbox_bytes = 0;  // of the frames in `inbox`
  bool drain_posted = false;
  // Set while frames wait in `inbox` or `outq` or are being written: a frame
  // from another thread then joins them, to leave in the same run.
  std::atomic<bool> queue_busy{false};

  // Ends a frame the queue has no room for: a request fails, a reply is dropped.
  static void refuse_full(const std::shared_ptr<Connection>& c, OutFrame& f, std::size_t cap) {
    if (f.slot)
      ReplySlot::complete(f.slot, ReplySlot::State::send_failed, std::nullopt,
                          "the queue of frames to the daemon is full (" + std::to_string(cap) +
                              " bytes); the daemon is not reading");
    else
      proxy_log()->warn("dropping a reply to the daemon: the queue of frames to it is full url={} bytes={}", c->url,
                        f.text.size());
  }
  // Takes a frame from another thread into `inbox` (the caller holds `inbox_mu`) unless the bytes
  // already waiting leave no room for it: frames handed over count against the bound from the
  // start, so replies made faster than the connection's worker drains them cannot pile up there.
  static bool admit_locked(const std::shared_ptr<Connection>& c, OutFrame& f, std::size_t cap) {
    if (!f.close && c->queued_bytes.load(std::memory_order_relaxed) + c->inbox_bytes + f.text.size() > cap)
      return false;
    c->inbox_bytes += f.text.size();
    c->inbox.push_back(std::move(f));
    return true;
  }
  static std::vector<OutFrame> take_inbox_locked(const std::shared_ptr<Connection>& c) {
    std::vector<OutFrame> batch;
    batch.swap(c->inbox);
    c->inbox_bytes = 0;
    c->drain_posted = false;
    return batch;
  }

  // On `ex`: queues a frame, starting the writer when it is idle.
  static void enqueue(const std::shared_ptr<Connection>& c, OutFrame f) {
    const std::size_t cap = g_max_queued.load(std::memory_order_relaxed);
    if (!f.close && c->queued_bytes + f.text.size() > cap) return refuse_full(c, f, cap);
    c->queued_bytes += f.text.size();
    c->outq.push_back(std::move(f));
    if (c->writing) return;
    c->writing = true;
    c->queue_busy.store(true, std::memory_order_relaxed);
    asio::co_spawn(c->ex, write_all(c), asio::detached);
  }
  // From any thread.
  static void send(const std::shared_ptr<Connection>& c, OutFrame f) {
    const std::size_t cap = g_max_queued.load(std::memory_order_relaxed);
    {
      std::unique_lock lk(c->inbox_mu);
      if (!admit_locked(c, f, cap)) {
        lk.unlock();
        return refuse_full(c, f, cap);
      }
      if (c->drain_posted) return;
      c->drain_posted = true;
      c->queue_busy.store(true, std::memory_order_relaxed);
    }
    asio::post(c->ex, [c] {
      std::vector<OutFrame> batch;
      {
        std::lock_guard lk(c->inbox_mu);
        batch = take_inbox_locked(c);
      }
      for (auto& f : batch) enqueue(c, std::move(f));
      std::lock_guard lk(c->inbox_mu);
      if (!c->writing && !c->drain_posted) c->queue_busy.store(false, std::memory_order_relaxed);
    });
  }
  // From a task on a runtime worker other than `ex` (`here`): the frames its
  // worker sends in one pass of its loop are masked there and leave in one
  // write from there when nothing else is being written, sparing the
  // connection's worker a wake-up per batch; otherwise they go to `ex`.
  static void send_here(const std::shared_ptr<Connection>& c, OutFrame f, const asio::any_io_executor& here) {
    const std::size_t cap = g_max_queued.load(std::memory_order_relaxed);
    {
      std::unique_lock lk(c->inbox_mu);
      if (!admit_locked(c, f, cap)) {
        lk.unlock();
        return refuse_full(c, f, cap);
      }
      if (c->drain_posted) return;
      c->drain_posted = true;
      c->queue_busy.store(true, std::memory_order_relaxed);
    }
    asio::post(here, [c] { flush_inbox_here(c); });
  }
  // From any thread: puts a small frame on the socket right here when nothing
  // else is being written, which spares the hand-off to `ex` and back. False
  // when the frame must be queued instead. A failed write ends `slot`.
  static bool write_here(const std::shared_ptr<Connection>& c, std::string_view frame,
                         const std::shared_ptr<ReplySlot>& slot) {
    // Larger frames take the writer, whose runs bound the bytes in flight.
    constexpr std::size_t kMaxHere = std::size_t{64} << 10;
    if (frame.size() > kMaxHere || c->queue_busy.load(std::memory_order_relaxed)) return false;
    std::string err;
    switch (c->transport->try_write_now(frame, err)) {
      case Transport::Direct::sent:
        return true;
      case Transport::Direct::not_taken:
        return false;
      case Transport::Direct::failed:
        ReplySlot::complete(slot, ReplySlot::State::send_failed, std::nullopt, std::move(err));
        return true;
      case Transport::Direct::owed:
        asio::co_spawn(c->ex, flush_owed(c), asio::detached);
        return true;
    }
    return false;
  }
  static void flush_inbox_here(const std::shared_ptr<Connection>& c) {
    constexpr std::size_t kMaxFrame = std::size_t{64} << 10;
    constexpr std::size_t kMaxRun = std::size_t{1} << 20;
    std::vector<OutFrame> batch;
    {
      std::lock_guard lk(c->inbox_mu);
      batch = take_inbox_locked(c);
    }
    bool direct = c->handing_over.load(std::memory_order_acquire) == 0;
    std::size_t bytes = 0;
    for (const auto& f : batch) {
      if (!direct) break;
      // Frames whose writing someone waits to hear of, close frames and large ones take the writer.
      direct = !f.close && !f.report_sent && f.text.size() <= kMaxFrame;
      bytes += f.text.size();
    }
    if (direct && bytes <= kMaxRun && !batch.empty()) {
      thread_local std::string wire;
      wire.clear();
      for (const auto& f : batch) append_client_text_frame(wire, f.text, next_mask_key());
      std::string err;
      switch (c->transport->try_write_frames(wire, err)) {
        case Transport::Direct::sent:
          settle_busy(c);
          return;
        case Transport::Direct::owed:
          asio::co_spawn(c->ex, flush_owed(c), asio::detached);
          settle_busy(c);
          return;
        case Transport::Direct::failed:
          for (auto& f : batch)
            if (f.slot) ReplySlot::complete(f.slot, ReplySlot::State::send_failed, std::nullopt, err);
          settle_busy(c);
          return;
        case Transport::Direct::not_taken:
          break;
      }
    }
    if (batch.empty()) return settle_busy(c);
    c->handing_over.fetch_add(1, std::memory_order_acq_rel);
    asio::post(c->ex, [c, batch = std::move(batch)]() mutable {
      for (auto& f : batch) enqueue(c, std::move(f));
      c->handing_over.fetch_sub(1, std::memory_order_acq_rel);
      settle_busy(c);
    });
  }
  // Clears `queue_busy` once nothing waits to be written or is being written.
  static void settle_busy(const std::shared_ptr<Connection>& c) {
    std::lock_guard lk(c->inbox_mu);
    if (!c->drain_posted && c->inbox.empty() && !c->writing.load() && c->handing_over.load() == 0)
      c->queue_busy.store(false, std::memory_order_relaxed);
  }
  // Ends the receive task at its current wait, without its end-of-loop step.
  static void abort(const std::shared_ptr<Connection>& c) {
    c->aborted = true;
    asio::post(c->ex, [c] { c->transport->close_now(); });
  }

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
  static void arm(const std::shared_ptr<Connection>& c, const std::shared_ptr<WriteWatch>& w) {
    w->armed = true;
    w->timer.expires_at(w->deadline);
    w->timer.async_wait([c, w](boost::system::error_code ec) {
      w->armed = false;
      if (ec || !w->busy) return;
      if (Clock::now() < w->deadline) {
        arm(c, w);  // a later frame, which has time left
        return;
      }
      w->expired = true;
      proxy_log()->warn("write to the daemon timed out; closing the connection url={}", c->url);
      c->transport->close_now();
    });
  }

  // The rest of a frame write_here could not finish, bounded like any write:
  // past the limit the socket closes, and every call on it fails.
  static Task<void> flush_owed(std::shared_ptr<Connection> c) {
    auto watch = std::make_shared<WriteWatch>(c->ex);
    watch->deadline = Clock::now() + std::chrono::milliseconds(g_write_limit_ms.load(std::memory_order_relaxed));
    watch->busy = true;
    arm(c, watch);
    auto err = co_await c->transport->flush_owed();
    watch->busy = false;
    if (watch->armed) watch->timer.cancel();
    if (err) proxy_log()->warn("write to the daemon failed url={} error={}", c->url, text::escape_for_display(*err));
  }

  // One writer per connection, never cancelled from outside: a write cut off
  // half-way would corrupt the stream for every other call. A backlog of
  // frames is written as one run (one write where the transport allows), and
  // the frames of a run share its outcome.
  static Task<void> write_all(std::shared_ptr<Connection> c) {
    constexpr std::size_t kBatch = 64;  // frames in one run at most, so a steady stream still leaves promptly
    // Bytes in one run at most (past the first frame): a run is copied once
    // on its way out, which large frames need not pay.
    constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
    auto watch = std::make_shared<WriteWatch>(c->ex);
    std::vector<OutFrame> run;
    std::vector<std::string> texts;
    while (!c->outq.empty()) {
      run.clear();
      texts.clear();
      // A close frame goes alone; other frames in runs.
      if (c->outq.front().close) {
        run.push_back(std::move(c->outq.front()));
        c->outq.pop_front();
      } else {
        std::size_t bytes = 0;
        while (!c->outq.empty() && !c->outq.front().close && run.size() < kBatch &&
               (run.empty() || bytes + c->outq.front().text.size() <= kBatchBytes)) {
          bytes += c->outq.front().text.size();
          run.push_back(std::move(c->outq.front()));
          c->outq.pop_front();
        }
      }
      std::optional<std::string> err;
      std::size_t size = 0;
      for (auto& f : run) {
        size += f.text.size();
        if (!f.close) texts.push_back(std::move(f.text));
      }
      // A write the daemon does not take within the limit closes the socket:
      // the write fails, and so does every call waiting on this connection.
      const auto time_limit = std::chrono::milliseconds(g_write_limit_ms.load(std::memory_order_relaxed));
      watch->deadline = Clock::now() + time_limit;
      watch->busy = true;
      watch->expired = false;
      if (!watch->armed) arm(c, watch);
      try {
        if (run.front().close)
          co_await c->transport->close_gracefully();
        else if (texts.size() == 1)
          err = co_await c->transport->write_text(std::move(texts.front()));
        else
          err = co_await c->transport->write_texts(texts);
      } catch (const std::exception& e) {
        err = e.what();
      }
      watch->busy = false;
      c->queued_bytes -= size;
      if (err && watch->expired) err = "write timed out after " + std::to_string(time_limit.count()) + "ms";
      for (auto& f : run) {
        if (!f.slot) continue;
        if (err)
          ReplySlot::complete(f.slot, ReplySlot::State::send_failed, std::nullopt, *err);
        else if (f.report_sent)
          ReplySlot::complete(f.slot, ReplySlot::State::sent);
      }
    }
    if (watch->armed) watch->timer.cancel();
    c->writing = false;
    std::lock_guard lk(c->inbox_mu);
    if (!c->drain_posted && c->handing_over.load() == 0) c->queue_busy.store(false, std::memory_order_relaxed);
  }
};

// True when every string and member name in `v` is UTF-8. A text frame that
// is not makes the daemon close the connection, failing every other call on it.
bool all_utf8(const Json& v) {
  std::vector<const Json*> todo{&v};
  while (!todo.empty()) {
    const Json* x = todo.back();
    todo.pop_back();
    if (x->is_string()) {
      if (!text::valid_utf8(x->get_string())) return false;
    } else if (x->is_array()) {
      for (const auto& e : x->get_array()) todo.push_back(&e);
    } else if (x->is_object()) {
      for (const auto& m : x->get_object()) {
        if (!text::valid_utf8(m.key())) return false;
        todo.push_back(&m.value());
      }
    }
  }
  return true;
}

std::optional<std::string> utf8_refusal(std::string_view kind, const std::string& method, const Json& params) {
  if (!text::valid_utf8(method)) return std::string(kind) + " method name is not valid UTF-8";
  if (!all_utf8(params)) return std::string(kind) + " params for " + method + " hold text that is not valid UTF-8";
  return std::nullopt;
}

std::string_view panic_text(std::exception_ptr e) {
  static thread_local std::string keep;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    keep = ex.what();
    return keep;
  } catch (...) {
    return "<non-string panic payload>";
  }
}

}  // namespace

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
  std::atomic<std::uint64_t> next_id{proto::kFirstRequestId};
  std::shared_ptr<Maps> maps = std::make_shared<Maps>();
  gax_async::Mutex connection;  // serialises establishment and teardown
  mutable std::mutex slot_mu;   // guards `slot` for the lock-free fast path
  std::shared_ptr<Connection> slot;
  mutable std::mutex ctx_mu;
  std::optional<Json> pinned_work_context;
  std::optional<Json> authenticated_work_context;

  std::shared_ptr<Connection> live() const {
    std::lock_guard lk(slot_mu);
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
  // Empties the slot and fails every waiting call. The caller holds `connection`.
  void teardown_locked() {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lk(slot_mu);
      c = std::move(slot);
    }
    if (c && !abandon_if_inherited(c)) Connection::abort(c);
    maps->fail_all_pending();
  }

  Task<std::expected<std::shared_ptr<Connection>, std::string>> ensure_connected();
  std::expected<void, std::string> pin_work_context(const Json& result);
  Task<void> reset();
};

// ---------------------------------------------------------------------------------------------
// Receive loop

namespace {

// One of a handler's running places, taken when its request is read and
// given back once the request is answered, or with the task that was to
// answer it when that task is dropped unrun.
class RunningPlace {
 public:
  // Empty when the handler already serves `cap` requests.
  static RunningPlace take(std::shared_ptr<const Maps::Served> s, std::size_t cap) {
    if (s->running.fetch_add(1, std::memory_order_acq_rel) >= cap) {
      s->running.fetch_sub(1, std::memory_order_acq_rel);
      return RunningPlace(nullptr);
    }
    return RunningPlace(std::move(s));
  }
  RunningPlace(RunningPlace&& o) noexcept : served_(std::move(o.served_)) {}
  RunningPlace& operator=(RunningPlace&&) = delete;
  ~RunningPlace() {
    if (served_) served_->running.fetch_sub(1, std::memory_order_acq_rel);
  }
  explicit operator bool() const { return served_ != nullptr; }
  const Maps::Served& handler() const { return *served_; }

 private:
  explicit RunningPlace(std::shared_ptr<const Maps::Served> s) : served_(std::move(s)) {}
  std::shared_ptr<const Maps::Served> served_;
};

Task<void> serve_request(Json id, Json params, RunningPlace place, std::shared_ptr<Connection> conn) {
  std::string frame;
  try {
    RequestResult r = co_await place.handler().fn(std::move(params));
    if (r && !all_utf8(*r)) {
      frame = error_frame(id, proto::kErrorHandlerFailed, "handler result holds text that is not valid UTF-8", nullptr);
    } else if (r) {
      frame = result_frame(id, *r);
    } else {
      Json data = boost::json::object{{"terminal", true}};
      frame = error_frame(id, proto::kErrorHandlerFailed, r.error().message, r.error().terminal ? &data : nullptr);
    }
  } catch (...) {
    // A failing handler is still answered, so the daemon never waits for nothing.
    frame = error_frame(id, proto::kErrorHandlerFailed, panic_text(std::current_exception()), nullptr);
  }
  Connection::send(conn, OutFrame{std::move(frame)});
}

// The replies of one burst of frames read together. A reply for a call
// waiting on the connection's own executor lands at once; the others are
// handed to their executors together when the burst ends, one hand-off per
// executor instead of a wake-up per reply.
class ReplyBatch {
 public:
  explicit ReplyBatch(asio::any_io_executor home) : home_(std::move(home)) {}
  ReplyBatch(const ReplyBatch&) = delete;
  ReplyBatch& operator=(const ReplyBatch&) = delete;
  ~ReplyBatch() { flush(); }

  void add(std::shared_ptr<ReplySlot> slot, Reply r) {
    if (same_executor(slot->ex, home_)) return ReplySlot::complete(slot, ReplySlot::State::replied, std::move(r));
    for (auto& g : groups_)
      if (g.ex == slot->ex) {
        g.items.emplace_back(std::move(slot), std::move(r));
        return;
      }
    groups_.push_back(Group{slot->ex, {}});
    groups_.back().items.emplace_back(std::move(slot), std::move(r));
  }

  void flush() {
    for (auto& g : groups_) {
      auto land = [items = std::move(g.items)]() mutable {
        for (auto& [slot, r] : items) ReplySlot::complete(slot, ReplySlot::State::replied, std::move(r));
      };
      asio::post(g.ex, std::move(land));
    }
    groups_.clear();
  }

 private:
  struct Group {
    asio::any_io_executor ex;
    std::vector<std::pair<std::shared_ptr<ReplySlot>, Reply>> items;
  };
  asio::any_io_executor home_;
  std::vector<Group> groups_;
};

void complete_reply(Maps& maps, std::uint64_t id, IncomingFrame& f, ReplyBatch& batch) {
  auto slot = maps.take(id);
  if (!slot) {
    proxy_log()->debug("no pending request for response (likely timed out) id={}", id);
    return;
  }
  if (f.error)
    batch.add(std::move(slot), Reply(std::unexpect, std::move(*f.error)));
  else
    batch.add(std::move(slot), Reply(f.result ? std::move(*f.result) : Json(nullptr)));
}

// Parses a frame that should be a reply but whose payload the strict reader
// refused: when it names a waiting call by a numeric id and carries an
// `error`, the call ends now with a protocol error instead of idling out.
void fail_malformed_reply(Maps& maps, std::string_view text, const std::string& why) {
  auto v = gax_json::parse(text);
  if (!v || !v->is_object()) return;
  const auto& o = v->get_object();
  if (o.contains("method") || !o.contains("error")) return;
  const auto* idv = o.if_contains("id");
  auto id = idv ? numeric_id(*idv) : std::nullopt;
  if (!id) return;
  auto slot = maps.take(*id);
  if (!slot) return;
  ReplySlot::complete(slot, ReplySlot::State::replied,
                      Reply(std::unexpect, DaemonRpcError{-32700, "malformed error reply from daemon: " + why, std::nullopt}));
}

Task<void> recv_loop(std::shared_ptr<Connection> conn, std::shared_ptr<Maps> maps) {
  auto& log = *proxy_log();
  ReplyBatch batch(conn->ex);
  for (;;) {
    // Replies already read are delivered before the loop may wait.
    if (!conn->transport->message_ready()) batch.flush();
    ReadResult msg = co_await conn->transport->read();
    if (conn->aborted) {
      conn->finished = true;
      co_return;
    }
    using K = ReadResult::Kind;
    if (msg.kind == K::eof) break;
    if (msg.kind == K::closed) {
      log.info("daemon closed connection url={}", conn->url);
      break;
    }
    if (msg.kind == K::error || msg.kind == K::timeout) {
      log.warn("recv loop read error; closing url={} error={}", conn->url, text::escape_for_display(msg.error));
      break;
    }
    if (msg.kind == K::binary) {
      log.debug("skipping binary frame len={}", msg.data.size());
      continue;
    }
    auto parsed = parse_incoming_frame(msg.data);
    if (!parsed) {
      log.warn("parse incoming frame failed error={}", text::escape_for_display(parsed.error()));
      fail_malformed_reply(*maps, msg.data, parsed.error());
      continue;
    }
    IncomingFrame& f = *parsed;
    if (f.method && f.id) {
      std::shared_ptr<const Maps::Served> h;
      {
        std::lock_guard lk(maps->request_mu);
        if (auto it = maps->request_handlers.find(*f.method); it != maps->request_handlers.end()) h = it->second;
      }
      if (h) {
        const std::size_t cap = g_max_running_handlers.load(std::memory_order_relaxed);
        auto place = RunningPlace::take(std::move(h), cap);
        if (!place) {
          std::string frame = error_frame(*f.id, proto::kErrorHandlerFailed,
                                          "request handler for `" + cut_text(*f.method, g_max_echoed.load()) +
                                              "` is busy (" + std::to_string(cap) +
                                              " requests running); try again later",
                                          nullptr);
          Connection::enqueue(conn, OutFrame{std::move(frame)});
          continue;
        }
        Json params = f.params ? std::move(*f.params) : Json(nullptr);
        // On the shared runtime a handler runs on another worker, so a slow
        // one never holds up the replies this task reads.
        auto task = serve_request(std::move(*f.id), std::move(params), std::move(place), conn);
        if (gax_async::is_runtime_executor(conn->ex))
          gax_async::spawn(std::move(task));
        else
          asio::co_spawn(conn->ex, std::move(task), asio::detached);
      } else {
        std::string frame =
            error_frame(*f.id, proto::kErrorMethodNotFound,
                        "no handler registered on FFI client for `" + cut_text(*f.method, g_max_echoed.load()) + "`",
                        nullptr);
        Connection::enqueue(conn, OutFrame{std::move(frame)});
      }
      continue;
    }
    if (f.method && *f.method == proto::kMethodProgress) {
      if (!f.params || !f.params->is_object()) continue;
      const auto* idv = f.params->get_object().if_contains("id");
      auto id = idv ? numeric_id(*idv) : std::nullopt;
      if (!id) continue;
      if (auto slot = maps->find(*id)) slot->ping();
      continue;
    }
    if (f.method) {
      std::shared_ptr<const Maps::Notified> h;
      {
        std::lock_guard lk(maps->notification_mu);
        if (auto it = maps->notification_handlers.find(*f.method); it != maps->notification_handlers.end())
          h = it->second;
      }
      if (!h) {
        log.debug("no notification handler registered; dropping method={}", text::escape_for_display(*f.method));
        continue;
      }
      Json params = f.params ? std::move(*f.params) : Json(nullptr);
      std::exception_ptr failed;
      if (h->async) {
        // Awaited: a full consumer holds this loop (and so the daemon) back.
        batch.flush();
        try {
          co_await h->async(std::move(params));
        } catch (...) {
          failed = std::current_exception();
        }
      } else {
        try {
          h->sync(std::move(params));
        } catch (...) {
          failed = std::current_exception();
        }
      }
      if (failed)
        log.error("notification handler panicked; recv loop continues method={} panic={}",
                  text::escape_for_display(*f.method), panic_text(failed));
      continue;
    }
    auto id = f.id ? numeric_id(*f.id) : std::nullopt;
    if (!id) {
      log.warn("response with non-numeric id; ignoring");
      continue;
    }
    complete_reply(*maps, *id, f, batch);
  }
  // Replies read before the end still count as replies.
  batch.flush();
  // Marked finished first, so a call that registers after the sweep below
  // sees the dead connection instead of waiting on it.
  conn->finished = true;
  if (auto dropped = maps->fail_all_pending())
    log.warn("recv loop ended with pending requests; dropping waiters url={} count={}", conn->url, dropped);
  conn->transport->close_now();
}

// ---------------------------------------------------------------------------------------------
// Authentication (on the raw stream, before the receive task exists)

struct Accepted {
  Json result;
};
struct Rejected {
  std::string reason;
};
using AuthOutcome = std::variant<Accepted, Rejected>;

// Reads frames until the reply to `id`: pings, binary frames and frames that
// belong to something else are skipped (within the one deadline); a text that
// cannot be read as a frame fails.
Task<std::expected<IncomingFrame, std::string>> read_auth_reply(Transport& t, std::uint64_t id,
                                                                std::chrono::nanoseconds deadline,
                                                                std::string_view what) {
  using R = std::expected<IncomingFrame, std::string>;
  t.set_read_deadline(deadline);
  for (;;) {
    ReadResult m = co_await t.read();
    using K = ReadResult::Kind;
    switch (m.kind) {
      case K::timeout:
        co_return R(std::unexpect, "timeout");
      case K::eof:
      case K::closed:
        co_return R(std::unexpect, "closed");
      case K::error:
        co_return R(std::unexpect, "error:" + m.error);
      case K::binary:
        continue;
      case K::text:
        break;
    }
    auto f = parse_incoming_frame(m.data);
    if (!f) co_return R(std::unexpect, "malformed:" + std::string(what) + ": " + f.error());
    if (f->method) continue;  // a daemon request or notification, not our reply
    auto fid = f->id ? numeric_id(*f->id) : std::nullopt;
    if (fid != id) continue;
    t.set_read_deadline(std::nullopt);
    co_return std::move(*f);
  }
}

Task<std::expected<AuthOutcome, std::string>> send_auth(Transport& t, const gax_home::Env& env, std::string token,
                                                        std::optional<std::string> agent_id, std::uint64_t id,
                                                        bool host_flag) {
  using R = std::expected<AuthOutcome, std::string>;
  boost::json::object params;
  if (agent_id) params["agent_id"] = *agent_id;
  params[host_flag ? "host_token" : "token"] = token;
  if (!host_flag)
    if (auto ns = memory_namespace(env)) params["memory_namespace"] = *ns;
  std::string frame = request_frame(id, proto::kMethodSessionAuth, params);
  if (auto err = co_await t.write_text(std::move(frame))) co_return R(std::unexpect, "send session.auth: " + *err);
  auto deadline = read_timeout(env);
  auto reply = co_await read_auth_reply(t, id, deadline, "session.auth");
  if (!reply) {
    const std::string& e = reply.error();
    if (e == "timeout") co_return R(std::unexpect, "session.auth timed out after " + std::to_string(whole_secs(deadline)) + "s");
    if (e == "closed") co_return R(std::unexpect, "daemon closed during session.auth");
    if (e.starts_with("error:")) co_return R(std::unexpect, "recv session.auth response: " + e.substr(6));
    co_return R(std::unexpect, "recv session.auth response: unreadable reply (" + e.substr(10) + ")");
  }
  if (reply->error) co_return AuthOutcome(Rejected{std::move(reply->error->message)});
  co_return AuthOutcome(Accepted{reply->result ? std::move(*reply->result) : Json(nullptr)});
}

Task<std::expected<void, std::string>> send_consumer_auth(Transport& t, const ScopedConsumer& consumer,
                                                          DaemonClient::State& st) {
  using R = std::expected<void, std::string>;
  std::string frame = request_frame(proto::kAuthRequestId, proto::kMethodSessionAuth, consumer.auth_params());
  if (auto err = co_await t.write_text(std::move(frame)))
    co_return R(std::unexpect, "send scoped consumer authentication failed");
  // The raw value is needed here (jsonrpc, a null error), so read the text.
  t.set_read_deadline(read_timeout(*st.env));
  Json v;
  for (;;) {
    ReadResult m = co_await t.read();
    using K = ReadResult::Kind;
    if (m.kind == K::timeout) co_return R(std::unexpect, "scoped consumer authentication timed out");
    if (m.kind == K::eof || m.kind == K::closed)
      co_return R(std::unexpect, "daemon closed during scoped consumer authentication");
    if (m.kind == K::error) co_return R(std::unexpect, "receive scoped consumer authentication failed");
    if (m.kind == K::binary) continue;
    auto parsed = gax_json::parse(m.data);
    if (!parsed) co_return R(std::unexpect, "malformed scoped consumer authentication response");
    // A daemon request or notification sent meanwhile is not the reply.
    if (parsed->is_object() && parsed->get_object().contains("method")) continue;
    v = std::move(*parsed);
    break;
  }
  t.set_read_deadline(std::nullopt);
  const auto* obj = v.if_object();
  const Json* rpc = obj ? obj->if_contains("jsonrpc") : nullptr;
  const Json* idv = obj ? obj->if_contains("id") : nullptr;
  bool id_zero = idv && numeric_id(*idv) == std::optional<std::uint64_t>(0);
  if (!obj || !rpc || !rpc->is_string() || rpc->get_string() != "2.0" || !id_zero || obj->contains("error"))
    co_return R(std::unexpect, "consumer refused, expired, revoked, or daemon restarted; request a new original-context grant");
  const Json* result = obj->if_contains("result");
  if (!result) co_return R(std::unexpect, "missing scoped consumer authentication receipt");
  if (auto ok = consumer.validate_auth(*result); !ok) co_return R(std::unexpect, ok.error());
  std::lock_guard lk(st.ctx_mu);
  st.pinned_work_context = consumer.context();
  co_return R();
}

// Who a new connection authenticates as, decided before anything is opened.
struct Credential {
  enum class Kind { none, scoped, explicit_token, agent, client_token } kind = Kind::none;
  std::string token;
  std::optional<AgentIdentity> agent;
};

std::optional<AgentIdentity> env_agent(const gax_home::Env& env) {
  auto id = env.get("GAX_AGENT_ID");
  auto tok = env.get("GAX_AGENT_TOKEN");
  if (!id || !tok || id->empty() || tok->empty() || !text::valid_utf8(*id) || !text::valid_utf8(*tok))
    return std::nullopt;
  return AgentIdentity{std::move(*id), std::move(*tok)};
}

Credential resolve_credential(const DaemonClient::State& st) {
  Credential c;
  if (st.scoped) {
    c.kind = Credential::Kind::scoped;
  } else if (st.token) {
    c.kind = Credential::Kind::explicit_token;
    c.token = *st.token;
  } else if (auto agent = st.agent ? st.agent : env_agent(*st.env)) {
    c.kind = Credential::Kind::agent;
    c.agent = agent;
  } else if (auto tok = auth_token::read_for_client(*st.env); tok && *tok) {
    c.kind = Credential::Kind::client_token;
    c.token = **tok;
  }
  return c;
}

bool plain_ws_scheme(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return true;
  const std::string s = gax_base::ascii_lower(u->scheme());
  return s != "wss";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Establishment

namespace {

Task<std::expected<void, std::string>> authenticate(DaemonClient::State& st, Transport& t,
                                                    const Credential& cred) {
  using R = std::expected<void, std::string>;
  using K = Credential::Kind;
  switch (cred.kind) {
    case K::none:
      co_return R();
    case K::scoped:
      co_return co_await send_consumer_auth(t, *st.scoped, st);
    case K::explicit_token: {
      auto out = co_await send_auth(t, *st.env, cred.token, std::nullopt, proto::kAuthRequestId, st.host_management);
      if (!out) co_return R(std::unexpect, out.error());
      if (auto* rej = std::get_if<Rejected>(&*out))
        co_return R(std::unexpect, "session.auth rejected by daemon for the explicitly supplied token: " + rej->reason);
      co_return R();
    }
    case K::agent: {
      auto out = co_await send_auth(t, *st.env, cred.agent->agent_token, cred.agent->agent_id, proto::kAuthRequestId, false);
      if (!out) co_return R(std::unexpect, out.error());
      if (auto* rej = std::get_if<Rejected>(&*out))
        co_return R(std::unexpect,
                    "session.auth agent attach rejected for agent_id `" + cred.agent->agent_id + "`: " + rej->reason);
      co_return st.pin_work_context(std::get<Accepted>(*out).result);
    }
    case K::client_token: {
      auto out = co_await send_auth(t, *st.env, cred.token, std::nullopt, proto::kAuthRequestId, false);
      if (!out) co_return R(std::unexpect, out.error());
      auto* rej = std::get_if<Rejected>(&*out);
      if (!rej) co_return R();
      const std::string lower = gax_base::ascii_lower(rej->reason);
      if (lower.find("token mismatch") == std::string::npos)
        co_return R(std::unexpect, "session.auth rejected by daemon: " + rej->reason);
      auto again = auth_token::read_for_client(*st.env);
      if (!again) co_return R(std::unexpect, "session.auth rejected (token mismatch); re-read failed: " + again.error().message());
      if (!*again) co_return R(std::unexpect, "session.auth rejected (token mismatch); token source vanished on re-read");
      if (**again == cred.token)
        co_return R(std::unexpect,
                    "session.auth rejected by daemon: " + rej->reason +
                        " (re-read returned same token — true auth failure, not a rotation race. If using "
                        "$GAX_AUTH_TOKEN, refresh it from the daemon's current value; if using the local token file, "
                        "the daemon's in-memory token has diverged from disk — restart the daemon)");
      auto retry = co_await send_auth(t, *st.env, **again, std::nullopt, proto::kAuthRetryRequestId, false);
      if (!retry) co_return R(std::unexpect, retry.error());
      if (auto* rej2 = std::get_if<Rejected>(&*retry))
        co_return R(std::unexpect, "session.auth rejected by daemon after rotation re-read: " + rej2->reason);
      co_return R();
    }
  }
  co_return R();
}

struct Opened {
  std::shared_ptr<Connection> conn;
};

// Runs on the new connection's executor: open, authenticate, send the
// handshake and start the receive task. The handshake reply slot is
// registered first.
Task<std::expected<Opened, std::string>> open_connection(DaemonClient::State* st,
                                                         asio::any_io_executor strand, Credential cred) {
  using R = std::expected<Opened, std::string>;
  auto deadline = connect_deadline();
  auto opened = co_await open_transport(st->url, strand, deadline);
  if (!opened) {
    if (opened.error().is_os(ETIMEDOUT))
      co_return R(std::unexpect,
                  "connect daemon at " + st->shown_url + " timed out after " + std::to_string(deadline.count()) + "ms");
    co_return R(std::unexpect, "connect daemon at " + st->shown_url + ": " + opened.error().message());
  }
  auto conn = std::make_shared<Connection>();
  conn->url = st->shown_url;
  conn->ex = strand;
  conn->transport = std::move(*opened);
  if (auto ok = co_await authenticate(*st, *conn->transport, cred); !ok) {
    conn->transport->close_now();
    co_return R(std::unexpect, ok.error());
  }
  boost::json::array caps;
  for (const auto& c : st->required_capabilities) caps.emplace_back(c);
  Json params = boost::json::object{{"client_version", proto::kClientVersion},
                                    {"protocol_version", proto::kWireProtocolVersion},
                                    {"required_capabilities", std::move(caps)}};
  if (auto err = co_await conn->transport->write_text(request_frame(proto::kHandshakeRequestId, proto::kMethodHandshake, params))) {
    st->maps->forget(proto::kHandshakeRequestId);
    conn->transport->close_now();
    co_return R(std::unexpect, "send server.handshake: " + *err);
  }
  asio::co_spawn(strand, recv_loop(conn, st->maps), asio::detached);
  co_return Opened{conn};
}

}  // namespace

Task<std::expected<std::shared_ptr<Connection>, std::string>> DaemonClient::State::ensure_connected() {
  using R = std::expected<std::shared_ptr<Connection>, std::string>;
  if (scoped)
    if (auto ok = scoped->check_expiry(); !ok) co_return R(std::unexpect, ok.error());
  // The common case: a live connection, handed out without queueing.
  if (auto c = live()) co_return c;
  auto guard = co_await connection.lock();
  if (auto c = live()) co_return c;
  {
    std::lock_guard lk(slot_mu);
    abandon_if_inherited(slot);
    slot.reset();  // a connection whose receive task ended
  }
  Credential cred = resolve_credential(*this);
  if (cred.kind != Credential::Kind::none && plain_ws_scheme(url) && !is_loopback_ws_url(url))
    co_return R(std::unexpect, "refusing to send daemon credentials over unencrypted " + shown_url +
                                   "; use a wss:// URL or a loopback daemon address");
  auto ex = co_await asio::this_coro::executor;
  auto handshake = std::make_shared<ReplySlot>(ex);
  {
    std::lock_guard lk(maps->pending_mu);
    maps->pending[proto::kHandshakeRequestId] = handshake;
  }
  auto conn_ex = connection_executor(ex);
  // The state outlives this call (the caller holds a handle), so a raw pointer is safe here.
  auto opened = co_await asio::co_spawn(conn_ex, open_connection(this, conn_ex, std::move(cred)), asio::use_awaitable);
  if (!opened) {
    maps->forget(proto::kHandshakeRequestId);
    co_return R(std::unexpect, opened.error());
  }
  {
    std::lock_guard lk(slot_mu);
    slot = opened->conn;
  }
  const auto deadline = handshake_deadline();
  bool answered = co_await handshake->wait(deadline, false);
  if (!answered) {
    maps->forget(proto::kHandshakeRequestId);
    teardown_locked();
    co_return R(std::unexpect, "server.handshake timed out after " + deadline_text(deadline) +
                                   "; refusing to use an unnegotiated daemon connection");
  }
  if (handshake->state != ReplySlot::State::replied) {
    teardown_locked();
    co_return R(std::unexpect, "daemon closed during server.handshake");
  }
  auto checked = check_handshake_response(*handshake->reply, required_capabilities);
  if (!checked) {
    teardown_locked();
    co_return R(std::unexpect, checked.error());
  }
  if (*checked) {
    proxy_log()->warn("{}", **checked);
    if (!env->get("GAX_NO_VERSION_WARNING")) std::fprintf(stderr, "%s\n", (*checked)->c_str());
  }
  co_return opened->conn;
}

}  // namespace gax_daemon_client

namespace gax_daemon_client {

std::expected<void, std::string> DaemonClient::State::pin_work_context(const Json& result) {
  const auto* obj = result.if_object();
  const Json* wc = obj ? obj->if_contains("work_context") : nullptr;
  Json echoed = wc ? *wc : Json(nullptr);
  {
    std::lock_guard lk(ctx_mu);
    authenticated_work_context = echoed;
  }
  if (!agent) return {};
  const Json* ok = obj ? obj->if_contains("ok") : nullptr;
  const Json* aid = obj ? obj->if_contains("agent_id") : nullptr;
  if (!ok || !ok->is_bool() || !ok->get_bool() || !aid || !aid->is_string() || aid->get_string() != agent->agent_id)
    return std::unexpected("daemon did not acknowledge the expected supervised identity");
  std::lock_guard lk(ctx_mu);
  if (!pinned_work_context) {
    pinned_work_context = echoed;
  } else if (!gax_json::equal(*pinned_work_context, echoed)) {
    return std::unexpected(
        "authenticated work context changed; start a new supervised session instead of retargeting existing work");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The client record

DaemonClient::DaemonClient(std::shared_ptr<State> st) : st_(std::move(st)) {}

DaemonClient::~DaemonClient() {
  // Nothing else will use the connection: stop its receive task and close the socket.
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(st_->slot_mu);
    c = std::move(st_->slot);
  }
  if (c) Connection::abort(c);
  st_->maps->fail_all_pending();
}

std::shared_ptr<DaemonClient> DaemonClient::create(std::shared_ptr<const gax_home::Env> env) {
  auto url = daemon_ws_url(*env);
  return build(std::move(url), std::nullopt, std::nullopt, false, {}, std::move(env));
}

std::shared_ptr<DaemonClient> DaemonClient::build(std::string url, std::optional<std::string> token,
                                                  std::optional<std::string> host_token, bool host_management,
                                                  std::vector<std::string> required_capabilities,
                                                  std::shared_ptr<const gax_home::Env> env) {
  auto st = std::make_shared<State>();
  st->env = std::move(env);
  st->url = std::move(url);
  st->shown_url = url_for_display(st->url);
  st->token = std::move(token);
  st->host_token = std::move(host_token);
  st->host_management = host_management;
  st->required_capabilities = std::move(required_capabilities);
  return std::shared_ptr<DaemonClient>(new DaemonClient(std::move(st)));
}

const std::string& DaemonClient::url() const { return st_->url; }
const gax_home::Env& DaemonClient::env() const { return *st_->env; }
void DaemonClient::set_agent(std::optional<AgentIdentity> agent) { st_->agent = std::move(agent); }
void DaemonClient::install_scoped_consumer(std::shared_ptr<const ScopedConsumer> c) { st_->scoped = std::move(c); }
bool DaemonClient::has_scoped_consumer() const { return st_->scoped != nullptr; }

void DaemonClient::register_handler(std::string method, TextRequestHandler handler) {
  RequestHandler wrapped = [h = std::move(handler)](Json params) -> Task<RequestResult> {
    auto r = co_await h(std::move(params));
    if (r) co_return RequestResult(std::move(*r));
    co_return RequestResult(std::unexpect, ServerRequestFailure{std::move(r.error()), false});
  };
  register_typed_handler(std::move(method), std::move(wrapped));
}

void DaemonClient::register_typed_handler(std::string method, RequestHandler handler) {
  auto h = std::make_shared<const Maps::Served>(std::move(handler));
  std::shared_ptr<const Maps::Served> old;
  std::lock_guard lk(st_->maps->request_mu);
  auto& slot = st_->maps->request_handlers[std::move(method)];
  old = std::move(slot);
  slot = std::move(h);
}

void DaemonClient::register_notification_handler(std::string method, NotificationHandler handler) {
  auto h = std::make_shared<const Maps::Notified>(Maps::Notified{std::move(handler), {}});
  std::shared_ptr<const Maps::Notified> old;  // released after the lock
  std::lock_guard lk(st_->maps->notification_mu);
  old = std::exchange(st_->maps->notification_handlers[std::move(method)], std::move(h));
}

void DaemonClient::register_notification_handler_async(std::string method, AsyncNotificationHandler handler) {
  auto h = std::make_shared<const Maps::Notified>(Maps::Notified{{}, std::move(handler)});
  std::shared_ptr<const Maps::Notified> old;
  std::lock_guard lk(st_->maps->notification_mu);
  old = std::exchange(st_->maps->notification_handlers[std::move(method)], std::move(h));
}

Task<void> DaemonClient::State::reset() {
  auto guard = co_await connection.lock();
  teardown_locked();
}

Task<void> DaemonClient::reset() {
  auto st = st_;
  co_await st->reset();
}

void DaemonClient::forget_request(std::uint64_t id) { st_->maps->forget(id); }

Task<std::expected<void, std::string>> DaemonClient::connect() {
  auto st = st_;
  auto c = co_await st->ensure_connected();
  if (!c) co_return std::unexpected(c.error());
  co_return std::expected<void, std::string>();
}

std::optional<Json> DaemonClient::pinned_work_context() const {
  std::lock_guard lk(st_->ctx_mu);
  return st_->pinned_work_context;
}
std::optional<Json> DaemonClient::authenticated_work_context() const {
  std::lock_guard lk(st_->ctx_mu);
  return st_->authenticated_work_context;
}
std::expected<void, std::string> DaemonClient::pin_work_context(const Json& r) { return st_->pin_work_context(r); }
std::uint64_t DaemonClient::peek_next_id() const { return st_->next_id.load(); }
bool DaemonClient::connected() const { return st_->live() != nullptr; }

// ---------------------------------------------------------------------------------------------
// The request path

namespace {

// Handlers posted to it never run alongside each other or the task itself.
bool serial_executor(const asio::any_io_executor& ex) {
  return gax_async::is_serial_executor(ex) || ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// The request itself, on a serial executor, which its reply slot lives on.
// On the connection's own executor the receive task fills the slot inline;
// from elsewhere the reply crosses threads once (in a batch with the other
// replies read with it), and the frame too unless its worker writes it.
Task<std::expected<Json, DaemonCallError>> call_on(std::shared_ptr<DaemonClient::State> st,
                                                   std::shared_ptr<Connection> conn, std::string method, Json params) {
  using R = std::expected<Json, DaemonCallError>;
  auto ex = co_await asio::this_coro::executor;
  std::uint64_t id = st->next_id.fetch_add(1);
  auto slot = std::allocate_shared<ReplySlot>(PooledAllocator<ReplySlot>(), ex);
  bool alone = false;  // no other call waits on this client
  {
    std::lock_guard lk(st->maps->pending_mu);
    st->maps->pending[id] = slot;
    alone = st->maps->pending.size() == 1;
  }
  struct Forget {
    Maps* maps;
    std::uint64_t id;
    ~Forget() { maps->forget(id); }
  } forget{st->maps.get(), id};
  IdleTimeout idle = client_read_timeout_for(method, params, *st->env);
  std::string frame = request_frame(id, method, params);
  if (conn->finished) co_return R(std::unexpect, DaemonCallError::transport("rpc channel closed for " + method));
  if (same_executor(ex, conn->ex))
    Connection::enqueue(conn, OutFrame{std::move(frame), slot});
  // A thread blocked on its own call, or a lone call, writes its frame itself:
  // handing it over would cost a wake-up of the connection's worker. Calls of
  // tasks with others in flight gather per worker: the frames of one pass of
  // that worker's loop leave together in one write.
  else if (!((alone || gax_async::is_caller_executor(ex)) && Connection::write_here(conn, frame, slot))) {
    if (gax_async::is_runtime_executor(ex))
      Connection::send_here(conn, OutFrame{std::move(frame), slot}, ex);
    else
      Connection::send(conn, OutFrame{std::move(frame), slot});
  }
  bool done = co_await slot->wait(idle, true);
  if (!done)
    co_return R(std::unexpect, DaemonCallError::transport("daemon read timeout on " + method + " after " +
                                                           std::to_string(whole_secs(*idle)) + "s of silence"));
  switch (slot->state) {
    case ReplySlot::State::send_failed:
      st->maps->forget(id);
      co_await st->reset();
      co_return R(std::unexpect, DaemonCallError::transport("send " + method + " request: " + slot->error));
    case ReplySlot::State::replied:
      if (!*slot->reply) co_return R(std::unexpect, DaemonCallError::rpc(std::move(slot->reply->error())));
      co_return std::move(**slot->reply);
    default:
      co_return R(std::unexpect, DaemonCallError::transport("rpc channel closed for " + method));
  }
}

}  // namespace

Task<std::expected<Json, DaemonCallError>> DaemonClient::call_structured(std::string method, Json params) {
  auto st = st_;  // keeps the client alive for the whole call
  if (auto bad = utf8_refusal("request", method, params)) co_return std::unexpected(DaemonCallError::transport(*bad));
  if (st->scoped)
    if (auto ok = st->scoped->admit(method); !ok)
      co_return std::unexpected(DaemonCallError::transport(ok.error()));
  // A live connection is taken without the establishing coroutine (a frame
  // per call); a scoped consumer goes through it for its expiry check.
  std::shared_ptr<Connection> live = st->scoped ? nullptr : st->live();
  if (!live) {
    auto conn = co_await st->ensure_connected();
    if (!conn) co_return std::unexpected(DaemonCallError::transport(conn.error()));
    live = std::move(*conn);
  }
  auto ex = co_await asio::this_coro::executor;
  auto conn_ex = live->ex;
  auto task = call_on(std::move(st), std::move(live), std::move(method), std::move(params));
  if (serial_executor(ex)) co_return co_await std::move(task);
  // A reply slot needs a serial executor: borrow the connection's.
  co_return co_await asio::co_spawn(conn_ex, std::move(task), asio::use_awaitable);
}

Task<std::expected<Json, std::string>> DaemonClient::call(std::string method, Json params) {
  auto r = co_await call_structured(std::move(method), std::move(params));
  if (!r) co_return std::unexpected(r.error().display());
  co_return std::move(*r);
}

Task<std::expected<void, std::string>> DaemonClient::notify(std::string method, Json params) {
  using R = std::expected<void, std::string>;
  auto st = st_;
  if (st->scoped) co_return R(std::unexpect, "scoped consumers cannot send application notifications");
  if (auto bad = utf8_refusal("notification", method, params)) co_return R(std::unexpect, *bad);
  auto conn = co_await st->ensure_connected();
  if (!conn) co_return R(std::unexpect, conn.error());
  std::string frame = notification_frame(method, params);
  auto send = [](std::shared_ptr<Connection> c, std::string frame) -> Task<std::optional<std::string>> {
    auto sent = std::make_shared<ReplySlot>(co_await asio::this_coro::executor);
    Connection::enqueue(c, OutFrame{std::move(frame), sent, true});
    co_await sent->wait(std::nullopt, false);
    if (sent->state == ReplySlot::State::send_failed) co_return std::move(sent->error);
    co_return std::nullopt;
  };
  auto conn_ex = (*conn)->ex;
  auto sending = send(std::move(*conn), std::move(frame));
  auto err = co_await asio::co_spawn(conn_ex, std::move(sending), asio::use_awaitable);
  if (err) {
    co_await st->reset();
    co_return R(std::unexpect, "send " + method + " notification: " + *err);
  }
  co_return R();
}

// ---------------------------------------------------------------------------------------------
// Host-management calls

Task<std::expected<Json, DaemonCallError>> DaemonClient::call_host_management_structured(std::string method,
                                                                                         Json params) {
  using R = std::expected<Json, DaemonCallError>;
  auto st = st_;
  auto refuse = [](std::string t) { return R(std::unexpect, DaemonCallError::transport(std::move(t))); };
  if (st->agent || st->scoped) co_return refuse("supervised clients cannot acquire host-management authority");
  if (!method_accepts_host_authority(method))
    co_return refuse(method + " is not a host-management method; refusing to send a host token");
  if (method == "session.clear_halt") co_return co_await call_structured(std::move(method), std::move(params));
  std::string host_token;
  if (st->host_token) {
    host_token = *st->host_token;
  } else if (is_loopback_ws_url(st->url)) {
    auto read = auth_token::read_host(*st->env);
    if (!read) co_return refuse("read host-management token: " + read.error().message());
    if (!*read)
      co_return refuse(
          "host-management token is unavailable; run the local GAX host or supply an explicit cross-host token");
    host_token = std::move(**read);
  } else {
    co_return refuse("refusing to send the local host-management token to non-loopback daemon URL " + st->shown_url +
                     "; supply an explicit cross-host host token");
  }
  std::vector<std::string> caps;
  if (method == "agent_permissions.evaluate_tool" || method == "agent_permissions.reset_tool" ||
      method == "agent_permissions.set_tool")
    caps.push_back("permissions.agent-tool-overrides.v1");
  auto fresh = build(st->url, std::move(host_token), std::nullopt, true, std::move(caps), st->env);
  auto out = co_await fresh->call_structured(std::move(method), std::move(params));
  // The connection served its one call: close it rather than leave it to the daemon.
  {
    auto guard = co_await fresh->st_->connection.lock();
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lk(fresh->st_->slot_mu);
      c = std::move(fresh->st_->slot);
    }
    if (c) {
      c->aborted = true;
      // Queued behind any frame still being written.
      auto close = [](std::shared_ptr<Connection> c) -> Task<void> {
        auto closed = std::make_shared<ReplySlot>(co_await asio::this_coro::executor);
        Connection::enqueue(c, OutFrame{{}, closed, true, true});
        co_await closed->wait(std::nullopt, false);
      };
      auto conn_ex = c->ex;
      auto closing = close(std::move(c));
      co_await asio::co_spawn(conn_ex, std::move(closing), asio::use_awaitable);
    }
  }
  co_return out;
}

Task<std::expected<Json, std::string>> DaemonClient::call_host_management(std::string method, Json params) {
  auto r = co_await call_host_management_structured(std::move(method), std::move(params));
  if (!r) co_return std::unexpected(r.error().display());
  co_return std::move(*r);
}

// ---------------------------------------------------------------------------------------------
// Free functions

bool is_loopback_ws_url(std::string_view url) {
  // Boost.URL must accept the URL, but the host is judged on its own text.
  if (!boost::urls::parse_uri(url)) return false;
  auto a = split_url_authority(url);
  if (!a) return false;
  const std::string lower = gax_base::ascii_lower(a->host);
  if (lower == "localhost") return true;
  if (auto quad = dotted_quad(a->host)) return (*quad)[0] == 127;
  if (a->host.starts_with('[')) {
    auto v6 = boost::urls::parse_ipv6_address(std::string_view(a->host).substr(1, a->host.size() - 2));
    return v6 && v6->is_loopback();
  }
  return false;
}

LinkLimits link_limits() {
  return LinkLimits{g_max_queued.load(), std::chrono::milliseconds(g_write_limit_ms.load()), g_max_echoed.load(),
                    g_max_running_handlers.load()};
}

void set_link_limits(const LinkLimits& limits) {
  g_max_queued = limits.max_queued_bytes;
  g_write_limit_ms = limits.write_time_limit.count();
  g_max_echoed = limits.max_echoed_text;
  g_max_running_handlers = limits.max_running_handlers;
}

bool transport_proves_daemon_refusal(std::string_view t) {
  for (std::string_view p : {"session.auth rejected by daemon", "server.handshake rejected by daemon",
                             "server.handshake reply did not negotiate", "server.handshake reply lacked",
                             "gax daemon protocol mismatch"})
    if (t.starts_with(p)) return true;
  return false;
}

std::expected<std::optional<std::string>, std::string> check_handshake_response(
    const std::expected<Json, DaemonRpcError>& reply, const std::vector<std::string>& required) {
  const std::string v = std::to_string(proto::kWireProtocolVersion);
  if (!reply)
    return std::unexpected("server.handshake rejected by daemon: " + text::escape_for_display(reply.error().display()) +
                           "; this client requires wire protocol v" + v + " — update/restart the daemon");
  const auto* obj = reply->if_object();
  const Json* pv = obj ? obj->if_contains("protocol_version") : nullptr;
  auto num = pv ? numeric_id(*pv) : std::nullopt;
  if (!num)
    return std::unexpected("server.handshake reply lacked a numeric protocol_version; this client requires wire protocol v" +
                           v + " — update/restart the daemon");
  const Json* sv = obj->if_contains("server_version");
  std::optional<std::string> server_version;
  if (sv && sv->is_string()) server_version = std::string(sv->get_string());
  // The daemon's own text: shown as is only when it is a plain version.
  std::string shown_version = !server_version                         ? std::string("unknown")
                              : text::plain_version(*server_version) ? *server_version
                                                                     : std::string(kUnrecognisedVersion);
  if (*num != proto::kWireProtocolVersion)
    return std::unexpected("gax daemon protocol mismatch: this client (gax-runtime " + std::string(proto::kClientVersion) +
                           ") speaks wire protocol v" + v + ", but gax-server " + shown_version +
                           " speaks v" + std::to_string(*num) +
                           ". They are incompatible — upgrade whichever is behind so both match.");
  std::set<std::string, std::less<>> negotiated;
  if (const Json* nc = obj->if_contains("negotiated_capabilities"); nc && nc->is_array())
    for (const auto& e : nc->get_array())
      if (e.is_string()) negotiated.emplace(e.get_string());
  for (const auto& r : required)
    if (!negotiated.contains(r))
      return std::unexpected("server.handshake reply did not negotiate required capability '" + r + "'");
  if (server_version && *server_version != proto::kClientVersion)
    return std::optional<std::string>(version_skew_notice(*server_version));
  return std::optional<std::string>();
}

}  // namespace gax_daemon_client
