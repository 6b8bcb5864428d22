#include "gax_eventlog/journal_writer.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <variant>

#include "gax_async/channel.hpp"
#include "gax_async/oneshot.hpp"
#include "gax_async/thread.hpp"
#include "gax_base/fork.hpp"
#include "gax_eventlog/internal/log.hpp"

namespace gax_eventlog {

IoResult sync_journal_parent(const std::filesystem::path& path) {
  return gax_base::FileEnv::real()->sync_directory_of(path);
}

// ---------------------------------------------------------------------------------------------
// Acknowledgements

namespace {

using Clock = std::chrono::steady_clock;
struct ManagerInner;

struct AsyncAcknowledgementEntry {
  std::uint64_t id = 0;
  Clock::time_point deadline;
  std::chrono::nanoseconds wait{0};
  std::weak_ptr<ManagerInner> manager;

  std::mutex mutex;
  bool completed = false;
  std::optional<AcknowledgementOutcome> outcome;
  std::optional<gax_async::OneshotSender<AcknowledgementOutcome>> waker;

  void complete(AcknowledgementOutcome o) { finish(std::move(o), false); }
  // A row's I/O result: late results count as timed out, whatever they say.
  void deliver(const IoResult& r) {
    AcknowledgementOutcome o;
    if (r) {
      o.kind = AcknowledgementOutcome::Kind::durable;
    } else {
      o.kind = AcknowledgementOutcome::Kind::failed;
      o.error = r.error().message();
    }
    finish(std::move(o), true);
  }

 private:
  void finish(AcknowledgementOutcome o, bool check_deadline);
};

struct ManagerInner {
  std::size_t capacity = 64;
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<AsyncAcknowledgementEntry>> table;
  bool closed = false;
  std::uint64_t next_id = 1;

  void remove(std::uint64_t id) {
    std::lock_guard lk(mutex);
    if (table.erase(id) > 0) cv.notify_all();
  }
};

void AsyncAcknowledgementEntry::finish(AcknowledgementOutcome o, bool check_deadline) {
  std::optional<gax_async::OneshotSender<AcknowledgementOutcome>> wake;
  {
    std::lock_guard lk(mutex);
    if (completed) return;
    completed = true;
    if (check_deadline && Clock::now() >= deadline) {
      o = AcknowledgementOutcome{AcknowledgementOutcome::Kind::timed_out, {}, wait};
    }
    outcome = o;
    wake = std::move(waker);
    waker.reset();
  }
  // The entry's lock is released before the table's is taken: never both at once.
  if (auto m = manager.lock()) m->remove(id);
  if (wake) wake->send(std::move(o));
}

class AsyncAcknowledgementManager {
 public:
  explicit AsyncAcknowledgementManager(std::size_t capacity) : inner_(std::make_shared<ManagerInner>()) {
    inner_->capacity = capacity == 0 ? 1 : capacity;
  }

  // Registers a fresh entry, taking the waker from `waker`; blocks while the table is full unless
  // `block` is false (then `full` is set and the waker is left in place). Null when closed, or
  // when `stop` was requested while it waited for room.
  std::shared_ptr<AsyncAcknowledgementEntry> register_entry(
      std::chrono::nanoseconds wait, bool block, std::optional<gax_async::OneshotSender<AcknowledgementOutcome>>& waker,
      bool& full, std::stop_token stop = {}) {
    // The deadline worker starts before the entry can be seen in the table, so a shutdown that
    // finds the entry also finds (and joins) the worker.
    ensure_worker();
    auto e = std::make_shared<AsyncAcknowledgementEntry>();
    e->wait = wait;
    e->manager = inner_;
    {
      // Wakes the wait below; made before the lock is taken, so that it is gone (and no longer
      // running) only after the lock was let go.
      std::stop_callback wake_on_stop(stop, [inner = inner_] {
        std::lock_guard lk(inner->mutex);
        inner->cv.notify_all();
      });
      std::unique_lock lk(inner_->mutex);
      full = false;
      while (!inner_->closed && inner_->table.size() >= inner_->capacity) {
        if (!block) {
          full = true;
          return nullptr;
        }
        if (stop.stop_requested()) return nullptr;
        inner_->cv.wait(lk);
      }
      if (inner_->closed) return nullptr;
      e->id = inner_->next_id++;
      e->deadline = Clock::now() + wait;
      e->waker = std::move(waker);
      waker.reset();
      inner_->table.emplace(e->id, e);
      inner_->cv.notify_all();  // the worker recomputes its next deadline
    }
    return e;
  }

  std::size_t size() const {
    std::lock_guard lk(inner_->mutex);
    return inner_->table.size();
  }

  void shutdown() {
    std::vector<std::shared_ptr<AsyncAcknowledgementEntry>> taken;
    {
      std::lock_guard lk(inner_->mutex);
      inner_->closed = true;
      for (auto& [id, e] : inner_->table) taken.push_back(e);
      inner_->table.clear();
      inner_->cv.notify_all();
    }
    for (auto& e : taken) e->complete(AcknowledgementOutcome{AcknowledgementOutcome::Kind::closed, {}, {}});
    std::optional<std::thread> worker;
    {
      std::lock_guard lk(worker_mutex_);
      stopped_ = true;
      worker = std::move(worker_);
      worker_.reset();
    }
    if (worker && worker->joinable()) worker->join();
  }

 private:
  // Completes entries whose deadline has passed as timed out, so a waiter never waits longer than
  // its `wait` even when the disk hangs.
  void ensure_worker() {
    std::lock_guard lk(worker_mutex_);
    // Never after shutdown: nobody would join it, and a joinable thread destroyed ends the process.
    if (worker_ || stopped_) return;
    auto inner = inner_;
    try {
      worker_ = gax_async::start_named_thread("gax-journal-ack", [inner] { run_worker(*inner); });
    } catch (const std::exception&) {
      // Without the worker, entries still complete when their rows are handled or at shutdown.
    }
  }

  static void run_worker(ManagerInner& inner) {
    std::unique_lock lk(inner.mutex);
    while (!inner.closed) {
      if (inner.table.empty()) {
        inner.cv.wait(lk);
        continue;
      }
      auto now = Clock::now();
      auto earliest = Clock::time_point::max();
      std::vector<std::shared_ptr<AsyncAcknowledgementEntry>> expired;
      for (auto& [id, e] : inner.table) {
        if (e->deadline <= now) {
          expired.push_back(e);
        } else {
          earliest = std::min(earliest, e->deadline);
        }
      }
      if (expired.empty()) {
        inner.cv.wait_until(lk, earliest);
        continue;
      }
      lk.unlock();
      for (auto& e : expired) e->complete(AcknowledgementOutcome{AcknowledgementOutcome::Kind::timed_out, {}, e->wait});
      lk.lock();
    }
  }

  std::shared_ptr<ManagerInner> inner_;
  std::mutex worker_mutex_;
  std::optional<std::thread> worker_;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------
// Messages and the writer loop

struct JournalAcknowledgement {
  std::variant<gax_async::OneshotSender<IoResult>, std::shared_ptr<AsyncAcknowledgementEntry>> target;

  void send(IoResult r) {
    if (auto* s = std::get_if<gax_async::OneshotSender<IoResult>>(&target)) {
      (void)s->send(std::move(r));  // a receiver that is gone drops the result
    } else {
      std::get<std::shared_ptr<AsyncAcknowledgementEntry>>(target)->deliver(r);
    }
  }
};

struct AppendMsg {
  std::string row;
};
struct DurableMsg {
  std::string row;
  JournalAcknowledgement ack;
  bool already_written = false;
};
using JournalMessage = std::variant<AppendMsg, DurableMsg>;

IoError cannot_open() { return IoError::other("cannot open journal file"); }

class LoopState {
 public:
  LoopState(std::filesystem::path path, std::shared_ptr<gax_base::FileEnv> env)
      : path_(std::move(path)), env_(std::move(env)) {}

  void handle(JournalMessage& msg) {
    // An open file that still passes its checks exists; only look when none is open yet.
    bool file_existed = file_ || path_exists();
    if (auto* a = std::get_if<AppendMsg>(&msg)) {
      on_append(std::move(a->row));
    } else {
      on_durable(std::get<DurableMsg>(msg), file_existed);
    }
  }

 private:
  bool path_exists() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0;
  }

  void try_open() {
    if (file_) return;
    if (auto f = env_->open_journal(path_)) file_ = std::move(*f);
  }

  // Writes one row and, for a durable row, syncs it. The row goes out in one write, after a line
  // feed when the file ends mid-line (a row torn by a crash); a failed write leaves nothing.
  IoResult write_row(const std::string& row, bool durable, bool already_written, bool file_existed) {
    if (!file_) return std::unexpected(cannot_open());
    if (auto r = file_->revalidate(); !r) return r;
    if (!already_written) {
      if (auto w = file_->append_line(row); !w) return w;
      if (durable) outstanding_written_ = true;  // in the file; a retry of this row only syncs
    }
    if (!durable) return file_->revalidate();
    if (auto s = file_->sync(); !s) return s;
    if (!file_existed) {
      if (auto s = env_->sync_directory_of(path_); !s) return s;
    }
    return file_->revalidate();
  }

  void on_append(std::string row) {
    if (outstanding_) {
      queued_.push_back(std::move(row));
      return;
    }
    bool was_clear = pending_.empty();
    pending_.push_back(std::move(row));
    // Rows held back by an earlier failure are retried first, in order, so a transient fault
    // does not strand every later row until a durable row happens to arrive.
    auto r = drain_pending();
    if (!r && was_clear) {
      log_warning("gax-eventlog: asynchronous journal append failed and is awaiting ordered retry", path_,
                  r.error().message());
    }
  }

  // Writes pending rows from the front; stops at the first failure.
  IoResult drain_pending() {
    try_open();
    while (!pending_.empty()) {
      auto r = write_row(pending_.front(), false, false, true);
      if (!r) return r;
      pending_.pop_front();
    }
    return {};
  }

 public:
  // At shutdown: one last ordered attempt at every row still held back. Returns how many rows
  // could not be written (they are lost).
  std::size_t flush_held_rows() {
    if (pending_.empty() && queued_.empty()) return 0;
    while (!queued_.empty()) {
      pending_.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    auto r = drain_pending();
    if (!r) {
      log_warning("gax-eventlog: journal writer stopped with rows that could not be written; they are lost", path_,
                  r.error().message() + " (" + std::to_string(pending_.size()) + " row(s))");
    }
    return pending_.size();
  }

 private:
  // The held plain rows, then the durable row (unless it is already in the file), then a sync.
  // On failure the row becomes outstanding: plain rows wait behind it.
  IoResult make_durable(const std::string& row, bool already_written, bool file_existed) {
    if (!outstanding_ || *outstanding_ != row) outstanding_written_ = false;
    if (auto r = drain_pending(); !r) {
      outstanding_ = row;
      return std::unexpected(r.error().with_prefix("prior asynchronous journal row is not durable: "));
    }
    auto r = write_row(row, true, already_written || outstanding_written_, file_existed);
    if (!r) {
      outstanding_ = row;
      return r;
    }
    outstanding_.reset();
    outstanding_written_ = false;
    while (!queued_.empty()) {
      auto q = write_row(queued_.front(), false, false, true);
      if (!q) {
        while (!queued_.empty()) {
          pending_.push_back(std::move(queued_.front()));
          queued_.pop_front();
        }
        log_warning(
            "gax-eventlog: queued asynchronous append failed after critical recovery and is awaiting ordered retry",
            path_, q.error().message());
        break;
      }
      queued_.pop_front();
    }
    return {};
  }

  void on_durable(DurableMsg& m, bool file_existed) {
    if (outstanding_ && *outstanding_ != m.row) {
      // Another durable row: the outstanding one keeps its place ahead of it. Once the disk has
      // recovered it becomes durable now and this row follows; while it still fails, this row is
      // refused and not written.
      const std::string earlier = *outstanding_;
      if (auto r = make_durable(earlier, false, file_existed); !r) {
        m.ack.send(std::unexpected(IoError::would_block("another critical journal row is awaiting durability")));
        return;
      }
      file_existed = true;  // the earlier row synced the directory when it had to
    }
    m.ack.send(make_durable(m.row, m.already_written, file_existed));
  }

  std::filesystem::path path_;
  std::shared_ptr<gax_base::FileEnv> env_;
  std::optional<gax_base::JournalFile> file_;
  std::deque<std::string> pending_;
  std::deque<std::string> queued_;
  std::optional<std::string> outstanding_;
  bool outstanding_written_ = false;  // the outstanding row is in the file and awaits only its sync
};

void journal_loop(const std::filesystem::path& path, std::shared_ptr<gax_base::FileEnv> env,
                  std::shared_ptr<gax_async::Channel<JournalMessage>> rx) {
  LoopState state(path, std::move(env));
  while (auto msg = rx->recv_blocking()) state.handle(*msg);
  (void)state.flush_held_rows();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JournalWriter

namespace {

constexpr const char* kForkedWriter =
    "the journal writer belongs to the process that opened the journal; this process was forked from it "
    "and writes nothing to that journal";

}  // namespace

// Its threads, locks and condition variables belong to the process that made it: a forked child
// has neither the writer thread nor the acknowledgement worker, and a lock one of them held at the
// fork would never be let go there. So every entry refuses at once in such a child, before it
// touches any of them (never a lock a parent's thread may hold, never a condition variable a
// parent's thread may wait on), and the child leaves the writer as it is. A writer of its own,
// appending beside the parent's to the same journal, would interleave two processes' rows (and
// their hash chains) in one file.
struct JournalWriter::Impl {
  std::filesystem::path path;
  const std::uint64_t generation = gax_base::fork_generation();
  mutable std::atomic<bool> refusal_logged{false};
  // Guards `sender`, so a submission racing with shutdown either gets its row in before the
  // channel closes or finds the writer gone.
  mutable std::mutex send_mutex;
  std::shared_ptr<gax_async::Channel<JournalMessage>> sender;  // null when inert or shut down
  AsyncAcknowledgementManager acks;
  // Serialises shutdowns (an explicit one racing the destructor's) around joining `thread`.
  std::mutex shutdown_mutex;
  std::optional<std::thread> thread;

  explicit Impl(std::size_t capacity) : acks(capacity) {}

  // True in a forked child of the process that made this writer; says so in the log once.
  bool inherited() const {
    if (generation == gax_base::fork_generation()) return false;
    if (!refusal_logged.exchange(true, std::memory_order_relaxed))
      log_warning("gax-eventlog: journal rows of a forked process are not written to its parent's journal", path,
                  kForkedWriter);
    return true;
  }

  bool send(JournalMessage&& m) {
    std::lock_guard lk(send_mutex);
    return sender && sender->send(std::move(m));
  }
};

JournalWriter::JournalWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JournalWriter::JournalWriter(JournalWriter&&) noexcept = default;
JournalWriter& JournalWriter::operator=(JournalWriter&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
JournalWriter::~JournalWriter() { drop(); }

void JournalWriter::drop() noexcept {
  if (!impl_) return;
  if (impl_->inherited()) {
    // Its threads stayed in the parent: joining them would wait for ever, and destroying them
    // unjoined would end the process.
    (void)impl_.release();  // leaked on purpose
    return;
  }
  shutdown();
  impl_.reset();
}

JournalWriter JournalWriter::spawn(std::filesystem::path path, Options options) {
  auto impl = std::make_unique<Impl>(options.ack_capacity);
  impl->path = path;
  auto env = options.env ? options.env : gax_base::FileEnv::real();
  auto channel = std::make_shared<gax_async::Channel<JournalMessage>>();
  auto body = [path = std::move(path), env, channel] { journal_loop(path, env, channel); };
  try {
    if (options.start_thread) {
      impl->thread = options.start_thread("gax-eventlog-journal", body);
    } else {
      impl->thread = gax_async::start_named_thread("gax-eventlog-journal", body);
    }
    impl->sender = channel;
  } catch (const std::exception& e) {
    channel->close();
    log_warning_error_only("gax-eventlog: failed to spawn journal writer thread — journaling disabled for this log",
                           e.what());
  }
  return JournalWriter(std::move(impl));
}

void JournalWriter::shutdown() {
  if (!impl_ || impl_->inherited()) return;
  impl_->acks.shutdown();
  {
    std::lock_guard lk(impl_->send_mutex);
    if (impl_->sender) {
      impl_->sender->close();  // the thread still drains every message already sent
      impl_->sender.reset();
    }
  }
  std::lock_guard lk(impl_->shutdown_mutex);
  if (impl_->thread && impl_->thread->joinable()) impl_->thread->join();
  impl_->thread.reset();
}

bool JournalWriter::has_sender() const {
  if (!impl_ || impl_->inherited()) return false;
  std::lock_guard lk(impl_->send_mutex);
  return impl_->sender != nullptr;
}
const std::filesystem::path& JournalWriter::path() const { return impl_->path; }
bool JournalWriter::inherited() const { return impl_ && impl_->inherited(); }

bool JournalWriter::send_append(std::string row) {
  return impl_ && !impl_->inherited() && impl_->send(JournalMessage{AppendMsg{std::move(row)}});
}

IoResult JournalWriter::write_durable(std::string row, bool already_written) {
  if (impl_ && impl_->inherited()) return std::unexpected(IoError::other(kForkedWriter));
  if (!has_sender()) return std::unexpected(IoError::other("journal writer is not running"));
  auto [tx, rx] = gax_async::oneshot<IoResult>();
  DurableMsg m{std::move(row), JournalAcknowledgement{std::move(tx)}, already_written};
  if (!impl_->send(JournalMessage{std::move(m)}))
    return std::unexpected(IoError::other("journal writer is not running"));
  auto r = rx.recv_blocking();
  if (!r) return std::unexpected(IoError::other("journal writer shut down before the row was handled"));
  return std::move(*r);
}

namespace {

AcknowledgementOutcome closed_outcome() { return AcknowledgementOutcome{AcknowledgementOutcome::Kind::closed, {}, {}}; }
AcknowledgementOutcome forked_outcome() {
  return AcknowledgementOutcome{AcknowledgementOutcome::Kind::failed, kForkedWriter, {}};
}

}  // namespace

AcknowledgementOutcome JournalWriter::write_durable_wait(std::string row, std::chrono::nanoseconds wait,
                                                         bool already_written) {
  if (impl_ && impl_->inherited()) return forked_outcome();
  if (!has_sender()) return closed_outcome();
  auto [tx, rx] = gax_async::oneshot<AcknowledgementOutcome>();
  std::optional<gax_async::OneshotSender<AcknowledgementOutcome>> waker(std::move(tx));
  bool full = false;
  auto entry = impl_->acks.register_entry(wait, true, waker, full);
  if (!entry) return closed_outcome();
  DurableMsg m{std::move(row), JournalAcknowledgement{entry}, already_written};
  if (!impl_->send(JournalMessage{std::move(m)})) entry->complete(closed_outcome());
  auto r = rx.recv_blocking();
  return r ? std::move(*r) : closed_outcome();
}

gax_async::Task<AcknowledgementOutcome> JournalWriter::write_durable_async(std::string row,
                                                                           std::chrono::nanoseconds wait,
                                                                           bool already_written) {
  if (impl_ && impl_->inherited()) co_return forked_outcome();
  if (!has_sender()) co_return closed_outcome();
  auto pair = gax_async::oneshot<AcknowledgementOutcome>();
  auto rx = std::move(pair.second);
  auto waker = std::make_shared<std::optional<gax_async::OneshotSender<AcknowledgementOutcome>>>(std::move(pair.first));
  bool full = false;
  auto entry = impl_->acks.register_entry(wait, false, *waker, full);
  if (!entry && full) {
    // The table is full: wait for room off the runtime's threads. The wait for the job keeps this
    // writer (and its table) in use until the job has returned; a cancelled wait ends the job's
    // wait for room.
    auto* acks = &impl_->acks;
    // Named first: GCC 12 destroys the captures of a lambda written inside a co_await twice.
    auto wait_for_room = [acks, wait, waker](std::stop_token stop) {
      bool f = false;
      return acks->register_entry(wait, true, *waker, f, std::move(stop));
    };
    entry = co_await gax_async::spawn_blocking(std::move(wait_for_room));
  }
  if (!entry) co_return closed_outcome();
  DurableMsg m{std::move(row), JournalAcknowledgement{entry}, already_written};
  if (!impl_->send(JournalMessage{std::move(m)})) entry->complete(closed_outcome());
  auto r = co_await rx.recv();
  co_return r ? std::move(*r) : closed_outcome();
}

// In a forked child none of an inherited writer's are this process's.
std::size_t JournalWriter::waiting_acknowledgements() const {
  return impl_ && !impl_->inherited() ? impl_->acks.size() : 0;
}

}  // namespace gax_eventlog
