#include "gax_eventlog/journal_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_set>
#include <variant>

#include "gax_async/channel.hpp"
#include "gax_async/oneshot.hpp"
#include "gax_async/thread.hpp"
#include "gax_eventlog/log.hpp"
#include "gax_secrets/secure_path.hpp"

namespace gax_eventlog {

// ---------------------------------------------------------------------------------------------
// Errors and the real file system

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::os;
  switch (err) {
    case EAGAIN:
      kind = IoErrorKind::would_block;
      break;
    case EACCES:
    case EPERM:
      kind = IoErrorKind::permission_denied;
      break;
    case EEXIST:
      kind = IoErrorKind::already_exists;
      break;
    case ENOENT:
      kind = IoErrorKind::not_found;
      break;
    case EINVAL:
      kind = IoErrorKind::invalid_input;
      break;
    default:
      break;
  }
  return IoError{kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err};
}

namespace {

namespace sp = gax_secrets::secure_path;

IoError from_secure(const sp::Error& e) {
  IoError out = IoError::other(e.message());
  switch (e.kind) {
    case sp::ErrorKind::invalid_input:
      out.kind = IoErrorKind::invalid_input;
      break;
    case sp::ErrorKind::permission_denied:
      out.kind = IoErrorKind::permission_denied;
      break;
    case sp::ErrorKind::os:
      out.os_code = e.os_errno;
      out.kind = IoError::from_errno(e.os_errno).kind;
      break;
    case sp::ErrorKind::other:
      break;
  }
  return out;
}

// Runs a check on a descriptor we keep owning.
template <class F>
auto with_borrowed_file(int fd, F f) {
  sp::File file(fd);
  auto r = f(file);
  (void)file.release();
  return r;
}

}  // namespace

std::expected<int, IoError> JournalFs::open_private_append(const std::filesystem::path& path) {
  auto f = gax_secrets::secure_path::open_private_append(path);
  if (!f) return std::unexpected(from_secure(f.error()));
  return f->release();
}

IoResult JournalFs::revalidate_private_path(const std::filesystem::path& path, int fd) {
  auto r = with_borrowed_file(fd, [&](const sp::File& f) { return sp::revalidate_private_path(path, f); });
  if (!r) return std::unexpected(from_secure(r.error()));
  return {};
}

bool JournalFs::exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::uint64_t, IoError> JournalFs::file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<char, IoError> JournalFs::read_byte_at(int fd, std::uint64_t offset) {
  char c = 0;
  for (;;) {
    ssize_t n = ::pread(fd, &c, 1, static_cast<off_t>(offset));
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    return std::unexpected(IoError{IoErrorKind::other, "failed to fill whole buffer", 0});
  }
}

IoResult JournalFs::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError{IoErrorKind::other, "failed to write whole buffer", 0});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void JournalFs::truncate_to(int fd, std::uint64_t len) {
  (void)::ftruncate(fd, static_cast<off_t>(len));
  (void)::lseek(fd, 0, SEEK_END);
}

IoResult JournalFs::sync_file(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult JournalFs::sync_parent(const std::filesystem::path& path) { return sync_journal_parent(path); }

void JournalFs::close(int fd) { ::close(fd); }

std::expected<std::string, IoError> JournalFs::read_all(int fd) {
  std::string out;
  char buf[65536];
  std::uint64_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    off += static_cast<std::uint64_t>(n);
  }
}

std::expected<int, IoError> JournalFs::create_private_file(const std::filesystem::path& path) {
  auto f = gax_secrets::secure_path::create_private_file(path);
  if (!f) return std::unexpected(from_secure(f.error()));
  return f->release();
}

IoResult JournalFs::revalidate_private_file(int fd) {
  auto r = with_borrowed_file(fd, [](const sp::File& f) { return sp::revalidate_private_file(f); });
  if (!r) return std::unexpected(from_secure(r.error()));
  return {};
}

IoResult JournalFs::atomic_replace_private_file(const std::filesystem::path& temp, const std::filesystem::path& dest) {
  auto r = gax_secrets::secure_path::atomic_replace_private_file(temp, dest);
  if (!r) return std::unexpected(from_secure(r.error()));
  return {};
}

void JournalFs::remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::shared_ptr<JournalFs> real_journal_fs() {
  static const std::shared_ptr<JournalFs> fs = std::make_shared<JournalFs>();
  return fs;
}

IoResult sync_journal_parent(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return {};  // a root: no parent to sync
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  IoResult r;
  if (::fsync(fd) != 0) r = std::unexpected(IoError::from_errno(errno));
  ::close(fd);
  return r;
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
      o.error = r.error().message;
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

  // Registers a fresh entry; blocks while the table is full. Null when the table is closed.
  // Registers a fresh entry, taking the waker from `waker`; blocks while the table is full unless
  // `block` is false (then `full` is set and the waker is left in place). Null when closed.
  std::shared_ptr<AsyncAcknowledgementEntry> register_entry(
      std::chrono::nanoseconds wait, bool block, std::optional<gax_async::OneshotSender<AcknowledgementOutcome>>& waker,
      bool& full) {
    auto e = std::make_shared<AsyncAcknowledgementEntry>();
    e->wait = wait;
    e->manager = inner_;
    {
      std::unique_lock lk(inner_->mutex);
      full = false;
      while (!inner_->closed && inner_->table.size() >= inner_->capacity) {
        if (!block) {
          full = true;
          return nullptr;
        }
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
    ensure_worker();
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
    if (worker_) return;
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

IoResult append_journal_line(JournalFs& fs, const std::filesystem::path& path, int fd, const std::string& row,
                             bool durable, bool already_written, bool file_existed,
                             std::unordered_set<std::string>& written) {
  if (auto r = fs.revalidate_private_path(path, fd); !r) return r;
  if (!already_written && !written.contains(row)) {
    auto len = fs.file_size(fd);
    if (!len) return std::unexpected(len.error());
    bool repair = false;
    if (*len != 0) {
      auto last = fs.read_byte_at(fd, *len - 1);
      if (!last) return std::unexpected(last.error());
      repair = *last != '\n';  // closes a line torn by an earlier crash
    }
    std::string buf;
    buf.reserve(row.size() + 2);
    if (repair) buf.push_back('\n');
    buf.append(row);
    buf.push_back('\n');
    if (auto w = fs.write_all(fd, buf); !w) {
      fs.truncate_to(fd, *len);  // leave no partial row behind
      return w;
    }
    if (durable) written.insert(row);
  }
  if (!durable) return fs.revalidate_private_path(path, fd);
  if (auto s = fs.sync_file(fd); !s) return s;
  if (!file_existed) {
    if (auto s = fs.sync_parent(path); !s) return s;
  }
  return fs.revalidate_private_path(path, fd);
}

class LoopState {
 public:
  LoopState(std::filesystem::path path, std::shared_ptr<JournalFs> fs) : path_(std::move(path)), fs_(std::move(fs)) {}
  ~LoopState() {
    if (fd_) fs_->close(*fd_);
  }

  void handle(JournalMessage& msg) {
    bool file_existed = fs_->exists(path_);
    if (auto* a = std::get_if<AppendMsg>(&msg)) {
      on_append(std::move(a->row));
    } else {
      on_durable(std::get<DurableMsg>(msg), file_existed);
    }
  }

 private:
  void try_open() {
    if (fd_) return;
    auto f = fs_->open_private_append(path_);
    if (f) fd_ = *f;
  }

  IoResult write_plain(const std::string& row, bool file_existed) {
    if (!fd_) return std::unexpected(cannot_open());
    return append_journal_line(*fs_, path_, *fd_, row, false, false, file_existed, written_);
  }

  void on_append(std::string row) {
    if (outstanding_) {
      queued_.push_back(std::move(row));
      return;
    }
    bool was_clear = pending_.empty();
    if (was_clear) try_open();
    pending_.push_back(std::move(row));
    // Rows held back by an earlier failure are retried first, in order, so a transient fault
    // does not strand every later row until a durable row happens to arrive.
    auto r = drain_pending();
    if (!r && was_clear) {
      log_warning("gax-eventlog: asynchronous journal append failed and is awaiting ordered retry", path_,
                  r.error().message);
    }
  }

  // Writes pending rows from the front; stops at the first failure.
  IoResult drain_pending() {
    try_open();
    while (!pending_.empty()) {
      auto r = write_plain(pending_.front(), true);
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
                  r.error().message + " (" + std::to_string(pending_.size()) + " row(s))");
    }
    return pending_.size();
  }

 private:
  void on_durable(DurableMsg& m, bool file_existed) {
    if (outstanding_ && *outstanding_ != m.row) {
      m.ack.send(
          std::unexpected(IoError{IoErrorKind::would_block, "another critical journal row is awaiting durability", 0}));
      return;
    }
    if (auto r = drain_pending(); !r) {
      outstanding_ = m.row;
      IoError e = r.error();
      e.message = "prior asynchronous journal row is not durable: " + e.message;
      m.ack.send(std::unexpected(std::move(e)));
      return;
    }
    IoResult r = fd_ ? append_journal_line(*fs_, path_, *fd_, m.row, true, m.already_written, file_existed, written_)
                     : IoResult(std::unexpected(cannot_open()));
    if (!r) {
      outstanding_ = m.row;
      m.ack.send(std::move(r));
      return;
    }
    outstanding_.reset();
    while (!queued_.empty()) {
      auto q = write_plain(queued_.front(), true);
      if (!q) {
        while (!queued_.empty()) {
          pending_.push_back(std::move(queued_.front()));
          queued_.pop_front();
        }
        log_warning(
            "gax-eventlog: queued asynchronous append failed after critical recovery and is awaiting ordered retry",
            path_, q.error().message);
        break;
      }
      queued_.pop_front();
    }
    m.ack.send({});
  }

  std::filesystem::path path_;
  std::shared_ptr<JournalFs> fs_;
  std::optional<int> fd_;
  std::deque<std::string> pending_;
  std::deque<std::string> queued_;
  std::optional<std::string> outstanding_;
  std::unordered_set<std::string> written_;
};

void journal_loop(const std::filesystem::path& path, std::shared_ptr<JournalFs> fs,
                  std::shared_ptr<gax_async::Channel<JournalMessage>> rx) {
  LoopState state(path, std::move(fs));
  while (auto msg = rx->recv_blocking()) state.handle(*msg);
  (void)state.flush_held_rows();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JournalWriter

struct JournalWriter::Impl {
  std::filesystem::path path;
  // Guards `sender`, so a submission racing with shutdown either gets its row in before the
  // channel closes or finds the writer gone.
  mutable std::mutex send_mutex;
  std::shared_ptr<gax_async::Channel<JournalMessage>> sender;  // null when inert or shut down
  AsyncAcknowledgementManager acks;
  std::optional<std::thread> thread;

  explicit Impl(std::size_t capacity) : acks(capacity) {}

  bool send(JournalMessage&& m) {
    std::lock_guard lk(send_mutex);
    return sender && sender->send(std::move(m));
  }
};

JournalWriter::JournalWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JournalWriter::JournalWriter(JournalWriter&&) noexcept = default;
JournalWriter& JournalWriter::operator=(JournalWriter&& other) noexcept {
  if (this != &other) {
    shutdown();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
JournalWriter::~JournalWriter() { shutdown(); }

JournalWriter JournalWriter::spawn(std::filesystem::path path, Options options) {
  auto impl = std::make_unique<Impl>(options.ack_capacity);
  impl->path = path;
  auto fs = options.fs ? options.fs : real_journal_fs();
  auto channel = std::make_shared<gax_async::Channel<JournalMessage>>();
  auto body = [path = std::move(path), fs, channel] { journal_loop(path, fs, channel); };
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
  if (!impl_) return;
  impl_->acks.shutdown();
  {
    std::lock_guard lk(impl_->send_mutex);
    if (impl_->sender) {
      impl_->sender->close();  // the thread still drains every message already sent
      impl_->sender.reset();
    }
  }
  if (impl_->thread && impl_->thread->joinable()) impl_->thread->join();
  impl_->thread.reset();
}

bool JournalWriter::has_sender() const {
  if (!impl_) return false;
  std::lock_guard lk(impl_->send_mutex);
  return impl_->sender != nullptr;
}
const std::filesystem::path& JournalWriter::path() const { return impl_->path; }

bool JournalWriter::send_append(std::string row) {
  return impl_ && impl_->send(JournalMessage{AppendMsg{std::move(row)}});
}

IoResult JournalWriter::write_durable(std::string row, bool already_written) {
  if (!has_sender()) return std::unexpected(IoError::other("journal writer is not running"));
  auto [tx, rx] = gax_async::oneshot<IoResult>();
  DurableMsg m{std::move(row), JournalAcknowledgement{std::move(tx)}, already_written};
  if (!impl_->send(JournalMessage{std::move(m)})) return std::unexpected(IoError::other("journal writer is not running"));
  auto r = rx.recv_blocking();
  if (!r) return std::unexpected(IoError::other("journal writer shut down before the row was handled"));
  return std::move(*r);
}

namespace {

AcknowledgementOutcome closed_outcome() { return AcknowledgementOutcome{AcknowledgementOutcome::Kind::closed, {}, {}}; }

}  // namespace

AcknowledgementOutcome JournalWriter::write_durable_wait(std::string row, std::chrono::nanoseconds wait,
                                                         bool already_written) {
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
  if (!has_sender()) co_return closed_outcome();
  auto pair = gax_async::oneshot<AcknowledgementOutcome>();
  auto rx = std::move(pair.second);
  auto waker = std::make_shared<std::optional<gax_async::OneshotSender<AcknowledgementOutcome>>>(std::move(pair.first));
  bool full = false;
  auto entry = impl_->acks.register_entry(wait, false, *waker, full);
  if (!entry && full) {
    // The table is full: wait for room off the runtime's threads.
    auto* acks = &impl_->acks;
    // Named first: GCC 12 destroys the captures of a lambda written inside a co_await twice.
    auto wait_for_room = [acks, wait, waker] {
      bool f = false;
      return acks->register_entry(wait, true, *waker, f);
    };
    entry = co_await gax_async::spawn_blocking(std::move(wait_for_room));
  }
  if (!entry) co_return closed_outcome();
  DurableMsg m{std::move(row), JournalAcknowledgement{entry}, already_written};
  if (!impl_->send(JournalMessage{std::move(m)})) entry->complete(closed_outcome());
  auto r = co_await rx.recv();
  co_return r ? std::move(*r) : closed_outcome();
}

std::size_t JournalWriter::waiting_acknowledgements() const { return impl_ ? impl_->acks.size() : 0; }

}  // namespace gax_eventlog
