#include "gax_sched/executor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"
#include "gax_base/id.hpp"
#include "gax_base/log.hpp"
#include "gax_base/log_format.hpp"
#include "gax_multi/types.hpp"
#include "gax_sched/cron.hpp"

namespace gax_sched {

namespace {

std::shared_ptr<spdlog::logger> log() { return gax_base::logger(gax_base::log_target::sched_executor); }

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

namespace {

// SipHash-1-3 with a zero key, fed in pieces: whole 8-byte words are compressed as they arrive,
// so a file is hashed in constant memory.
class SipHash13 {
 public:
  void update(std::string_view m) {
    total_ += m.size();
    std::size_t i = 0;
    if (pending_n_ > 0) {
      while (pending_n_ < 8 && i < m.size()) pending_[pending_n_++] = m[i++];
      if (pending_n_ < 8) return;
      compress(word(pending_));
      pending_n_ = 0;
    }
    for (; i + 8 <= m.size(); i += 8) compress(word(m.data() + i));
    while (i < m.size()) pending_[pending_n_++] = m[i++];
  }
  std::uint64_t finish() {
    std::uint64_t b = static_cast<std::uint64_t>(total_) << 56;
    for (std::size_t k = 0; k < pending_n_; ++k)
      b |= static_cast<std::uint64_t>(static_cast<unsigned char>(pending_[k])) << (8 * k);
    compress(b);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t word(const char* p) {
    std::uint64_t w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | static_cast<unsigned char>(p[k]);
    return w;
  }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void compress(std::uint64_t w) {
    v3_ ^= w;
    round();
    v0_ ^= w;
  }
  // The key is zero.
  std::uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
                v3_ = 0x7465646279746573ULL;
  std::uint64_t total_ = 0;
  char pending_[8] = {};
  std::size_t pending_n_ = 0;
};

// One pass over the first `size` bytes of `fd`: the hash of their length and bytes, or none when
// the file turned out shorter (it shrank meanwhile) or a read failed.
std::optional<std::uint64_t> hash_prefix(int fd, std::uint64_t size) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  SipHash13 h;
  char len[8];
  for (int k = 0; k < 8; ++k) len[k] = static_cast<char>((size >> (8 * k)) & 0xff);
  h.update(std::string_view(len, 8));
  // On the heap, made on a thread's first use: a thread-local array would be part of the module's
  // thread-local block, which every thread that touches any of the module's thread-locals gets
  // whole (allocated and cleared on a thread's first access).
  constexpr std::size_t kBuf = std::size_t(1) << 16;
  static thread_local std::unique_ptr<char[]> held;
  if (!held) held = std::make_unique_for_overwrite<char[]>(kBuf);
  char* const buf = held.get();
  std::uint64_t left = size;
  while (left > 0) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(left, kBuf)));
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    h.update(std::string_view(buf, static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  return h.finish();
}

}  // namespace

std::uint64_t siphash13(std::string_view m) {
  SipHash13 h;
  h.update(m);
  return h.finish();
}

std::optional<std::uint64_t> file_hash(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::uint64_t> out;
  // The content is the first st_size bytes: a file that grows while it is read is hashed as it
  // was when the read began (the next look sees the rest); one that shrinks is read again.
  for (int attempt = 0; attempt < 3 && !out; ++attempt) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) break;
    out = hash_prefix(fd, static_cast<std::uint64_t>(st.st_size));
  }
  ::close(fd);
  return out;
}

namespace {

struct timespec now_realtime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

}  // namespace

std::optional<std::uint64_t> WatchedFile::look() {
  struct stat st {};
  std::optional<Stamp> stamp;
  if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    stamp = Stamp{st.st_dev,         st.st_ino,          static_cast<std::uint64_t>(st.st_size),
                  st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                  st.st_ctim.tv_nsec};
  }
  if (stamp && trusted_ && stamp_ && *stamp == *stamp_) return hash_;
  const struct timespec before = now_realtime();
  hash_ = file_hash(path_);
  ++hashes_;
  stamp_ = stamp;
  // A file modified in the last two seconds is not trusted: a write in the same tick of the file
  // system's clock as the one just hashed would leave size and times as they are. Once the
  // modification time is older than that, any later write moves it.
  trusted_ = hash_ && stamp && stamp->mtime_sec + 2 < before.tv_sec;
  return hash_;
}

std::optional<std::string> occurrence_id(const Task& task, std::optional<std::uint64_t> hash, gax_base::Timestamp now) {
  auto bucket = [&]() -> std::int64_t {
    double interval = parse_interval(task.schedule);
    if (std::isnan(interval) || interval < 1.0) interval = 1.0;
    auto elapsed_ns = (now - task.created_at).count();
    __int128 ms = elapsed_ns / 1'000'000;
    if (ms < 0) ms = 0;
    const double b = std::floor(static_cast<double>(ms) / 1000.0 / interval);
    if (b >= 9.2233720368547758e18) return INT64_MAX;
    return static_cast<std::int64_t>(b);
  };
  switch (task.trigger) {
    case TaskTrigger::once: return task.id + ":once:0";
    case TaskTrigger::interval: return task.id + ":int:" + std::to_string(bucket());
    case TaskTrigger::cron: return task.id + ":cron:" + std::to_string(bucket());
    case TaskTrigger::file_watch: {
      char buf[17];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash.value_or(0)));
      return task.id + ":file:" + buf;
    }
    case TaskTrigger::manual: return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::chrono::nanoseconds, std::string> loop_interval(const Task& task) {
  auto secs = checked_interval(task.schedule);
  if (!secs) return std::unexpected(secs.error());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(*secs * 1e9));
}

Executor::Executor(std::shared_ptr<gax_multi::AgentRunner> runner, std::shared_ptr<gax_base::Clock> clock,
                   std::shared_ptr<gax_services::ProcessSpawner> processes, UtcOffsetAt zone)
    : runner_(std::move(runner)),
      clock_(std::move(clock)),
      zone_(std::move(zone)),
      infra_(gax_multi::SharedInfra::make(clock_, std::move(processes))) {}

namespace {

// The one place a task's agent runs: on a fresh action runtime over the
// executor's shared state, events and policies, with a fresh mailbox.
gax_async::Task<std::expected<gax_multi::AgentOutput, gax_multi::MultiError>> run_agent(
    gax_multi::AgentRunner& runner, const gax_multi::SharedInfra& infra, const Task& task) {
  gax_multi::AgentSpec spec;
  spec.name = task.name;
  spec.system_prompt = task.system_prompt;
  spec.max_turns = task.max_turns;
  spec.metadata = task.agent_metadata;
  spec.cache_control = false;
  auto runtime = infra.make_runtime();
  auto mailbox = std::make_shared<gax_multi::Mailbox>();
  auto out = co_await runner.run_in(spec, task.prompt, std::move(runtime), std::move(mailbox));
  co_return out;
}

}  // namespace

gax_async::Task<TaskExecution> Executor::run_occurrence(Task& task, std::optional<std::uint64_t> hash) {
  const gax_base::Timestamp started = clock_->utc_now();
  const std::optional<std::string> occurrence = occurrence_id(task, hash, started);
  if (occurrence) {
    for (const auto& e : task.executions) {
      if (e.execution_id == *occurrence && (e.status == TaskStatus::running || e.status == TaskStatus::completed)) {
        log()->info("occurrence already serviced; skipping task_id={} occurrence={}", task.id, *occurrence);
        co_return e;
      }
    }
  }
  TaskExecution exec;
  exec.execution_id = occurrence ? *occurrence : new_task_id();
  exec.started_at = started;
  task.status = TaskStatus::running;
  const auto t0 = clock_->monotonic_now();
  auto out = co_await run_agent(*runner_, infra_, task);
  const double duration_ms = std::chrono::duration<double, std::milli>(clock_->monotonic_now() - t0).count();
  exec.finished_at = clock_->utc_now();
  exec.duration_ms = duration_ms;
  if (out) {
    log()->info("task completed task_id={} task_name={} duration_ms={}", task.id, task.name, duration_ms);
    exec.status = TaskStatus::completed;
    exec.answer = std::move(out->answer);
    exec.error = std::move(out->error);
  } else {
    const std::string error = out.error().display();
    log()->warn("task failed task_id={} task_name={} error={}", task.id, task.name, error);
    exec.status = TaskStatus::failed;
    exec.error = error;
  }
  task.last_run_at = started;
  task.run_count += 1;
  task.status = exec.status;
  task.executions.push_back(exec);
  if (task.executions.size() > kMaxExecutions) {
    task.executions.erase(
        task.executions.begin(),
        task.executions.begin() + static_cast<std::ptrdiff_t>(task.executions.size() - kMaxExecutions));
  }
  co_return exec;
}

gax_async::Task<bool> Executor::wait(std::chrono::nanoseconds d, gax_async::CancellationToken cancel) {
  if (cancel.cancelled()) co_return true;
  if (d.count() <= 0) co_return false;
  const auto deadline = clock_->monotonic_now() + std::chrono::duration_cast<gax_base::Clock::Duration>(d);
  const bool reached = co_await gax_async::sleep_until(*clock_, deadline, cancel);
  co_return !reached;
}

namespace {

// Hands the task to the caller's hook on the blocking pool (it writes files); the loop waits. The
// hook's failure text, if any. The hook reads the loop's own task: the wait for it lasts until it
// returns, even when cancelled (which asks it to stop).
gax_async::Task<std::optional<std::string>> persist(const Executor::OnOccurrence& hook, const Task& task) {
  if (!hook) co_return std::nullopt;
  auto job = [&hook, &task](std::stop_token stop) { return hook(task, std::move(stop)); };
  auto failure = co_await gax_async::spawn_blocking(std::move(job));
  co_return failure;
}

void collect(std::vector<TaskExecution>& out, TaskExecution e) {
  for (const auto& x : out)
    if (x.execution_id == e.execution_id) return;
  out.push_back(std::move(e));
}

}  // namespace

gax_async::Task<std::expected<std::vector<TaskExecution>, std::string>> Executor::run_loop(
    Task& task, gax_async::CancellationToken cancel, std::optional<std::uint32_t> max_iterations,
    OnOccurrence on_occurrence) {
  switch (task.trigger) {
    case TaskTrigger::once:
    case TaskTrigger::manual: {
      auto e = co_await run_occurrence(task, std::nullopt);
      auto failure = co_await persist(on_occurrence, task);
      if (failure) co_return std::unexpected(std::move(*failure));
      co_return std::vector<TaskExecution>{std::move(e)};
    }
    case TaskTrigger::interval: {
      if (auto ok = loop_interval(task); !ok) co_return std::unexpected(ok.error());
      std::optional<std::string> failure;
      auto r = co_await run_timed(task, cancel, max_iterations, on_occurrence, failure);
      if (failure) co_return std::unexpected(std::move(*failure));
      co_return r;
    }
    case TaskTrigger::cron: {
      if (auto ok = CronSchedule::parse(task.schedule); !ok) co_return std::unexpected(ok.error().display());
      std::optional<std::string> failure;
      auto r = co_await run_timed(task, cancel, max_iterations, on_occurrence, failure);
      if (failure) co_return std::unexpected(std::move(*failure));
      co_return r;
    }
    case TaskTrigger::file_watch: {
      std::optional<std::string> failure;
      auto r = co_await run_file_watch(task, cancel, max_iterations, on_occurrence, failure);
      if (failure) co_return std::unexpected(std::move(*failure));
      co_return r;
    }
  }
  co_return std::vector<TaskExecution>{};
}

gax_async::Task<std::vector<TaskExecution>> Executor::run_timed(Task& task, gax_async::CancellationToken cancel,
                                                                std::optional<std::uint32_t> max_iterations,
                                                                const OnOccurrence& on_occurrence,
                                                                std::optional<std::string>& failure) {
  std::vector<TaskExecution> collected;
  std::uint32_t count = 0;
  task.status = TaskStatus::scheduled;
  const bool is_cron = task.trigger == TaskTrigger::cron;
  std::optional<CronSchedule> cron;
  std::chrono::nanoseconds interval{0};
  if (is_cron)
    cron = *CronSchedule::parse(task.schedule);
  else
    interval = *loop_interval(task);
  while (task.enabled && !(max_iterations && count >= *max_iterations)) {
    if (is_cron) {
      // Wait for the next fire time; a wake-up before it (a clock step) waits again.
      const auto fire = cron->next_after(clock_->utc_now(), zone_);
      if (!fire) {
        log()->info("cron expression never fires; loop ends task_id={}", task.id);
        break;
      }
      bool cancelled = false;
      for (auto now = clock_->utc_now(); now < *fire; now = clock_->utc_now()) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*fire - now);
        const bool c = co_await wait(left, cancel);
        if (c) {
          cancelled = true;
          break;
        }
      }
      if (cancelled) {
        log()->info("task cancelled task_id={}", task.id);
        break;
      }
    }
    auto e = co_await run_occurrence(task, std::nullopt);
    collect(collected, std::move(e));
    ++count;
    failure = co_await persist(on_occurrence, task);
    if (failure) break;  // a loop whose history cannot be kept stops and says so
    if (max_iterations && count >= *max_iterations) break;
    if (!is_cron) {
      const bool c = co_await wait(interval, cancel);
      if (c) {
        log()->info("task cancelled task_id={}", task.id);
        break;
      }
    }
  }
  task.status = task.enabled ? TaskStatus::scheduled : TaskStatus::completed;
  co_return collected;
}

gax_async::Task<std::vector<TaskExecution>> Executor::run_file_watch(Task& task, gax_async::CancellationToken cancel,
                                                                     std::optional<std::uint32_t> max_iterations,
                                                                     const OnOccurrence& on_occurrence,
                                                                     std::optional<std::string>& failure) {
  std::vector<TaskExecution> collected;
  std::uint32_t count = 0;
  // Shared with the blocking pool's jobs; polls of an unchanged file skip the hash.
  auto watched = std::make_shared<WatchedFile>(task.watch_path);
  // One stat, and a hash when the file changed: short, so a cancelled wait lets it finish.
  auto hash_now = [watched](std::stop_token) { return watched->look(); };
  std::optional<std::uint64_t> last = co_await gax_async::spawn_blocking(hash_now);
  task.status = TaskStatus::scheduled;
  while (task.enabled && !(max_iterations && count >= *max_iterations)) {
    const bool c = co_await wait(std::chrono::seconds(2), cancel);
    if (c) {
      log()->info("file watch cancelled task_id={}", task.id);
      break;
    }
    const std::optional<std::uint64_t> current = co_await gax_async::spawn_blocking(hash_now);
    if (current == last) continue;
    last = current;
    auto e = co_await run_occurrence(task, current);
    collect(collected, std::move(e));
    ++count;
    failure = co_await persist(on_occurrence, task);
    if (failure) break;
  }
  task.status = TaskStatus::completed;
  co_return collected;
}

}  // namespace gax_sched
