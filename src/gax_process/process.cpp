#include "gax_process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

#include "gax_async/clock_sleep.hpp"
#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_base/clock.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/private_file.hpp"
#include "gax_process/internal/child_access.hpp"
#include "gax_process/internal/keeper.hpp"
#include "gax_process/internal/preload.hpp"

extern char** environ;

namespace gax_process {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string ExitStatus::to_string() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    std::string s = "signal: " + std::to_string(*signal);
    if (const char* abbrev = sigabbrev_np(*signal)) s += std::string(" (SIG") + abbrev + ")";
    return s;
  }
  return "unknown status";
}

namespace {

// Direct system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

// A file descriptor closed on scope exit unless released.
using Fd = gax_base::File;

// A pipe whose ends are all >= 3, so that wiring them to 0..2 in the child
// can never clobber one another.
std::expected<std::pair<Fd, Fd>, int> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (auto& e : ends) {
    if (e.fd() < 3) {
      int moved = ::fcntl(e.fd(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return std::unexpected(errno);
      e = Fd(moved);
    }
  }
  return std::pair{std::move(ends[0]), std::move(ends[1])};
}

std::string_view env_key(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> build_env(const Spec& spec) {
  std::set<std::string, std::less<>> dropped(spec.env_remove.begin(), spec.env_remove.end());
  for (const auto& [k, v] : spec.env_set) dropped.insert(k);
  std::vector<std::string> env;
  if (!spec.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (dropped.contains(env_key(entry))) continue;
      if (internal::sanitized_build && env_key(entry) == "LD_PRELOAD" && entry.size() > 10) {
        // The sanitizer runtime preloaded into this process stays here (see internal/preload.hpp).
        auto rest = internal::without_sanitizer_runtimes(entry.substr(11));
        if (!rest.empty()) env.push_back("LD_PRELOAD=" + rest);
        continue;
      }
      // And so do its options; a child given them by its caller keeps them (env_set).
      if (internal::sanitized_build && internal::is_sanitizer_option(env_key(entry))) continue;
      env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : spec.env_set) env.push_back(k + "=" + v);
  return env;
}

}  // namespace

std::string internal::without_sanitizer_runtimes(std::string_view preload) {
  std::string kept;
  std::size_t at = 0;
  while (at < preload.size()) {
    const auto end = std::min(preload.find_first_of(": \t\n", at), preload.size());
    const auto item = preload.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    const auto slash = item.rfind('/');
    const auto name = slash == std::string_view::npos ? item : item.substr(slash + 1);
    const bool runtime = name.starts_with("libasan.") || name.starts_with("libubsan.") ||
                         name.starts_with("libclang_rt.asan") || name.starts_with("libclang_rt.ubsan") ||
                         name.starts_with("libstdc++.so");
    if (runtime) continue;
    if (!kept.empty()) kept += ':';
    kept += item;
  }
  return kept;
}

bool internal::is_sanitizer_option(std::string_view name) {
  return name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS";
}

std::vector<std::string> internal::keeper_env(std::vector<std::string> child_env, const char* const* host_env) {
  std::string own;
  for (const char* const* e = host_env; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto key = env_key(entry);
    if (!is_sanitizer_option(key) || entry.size() == key.size()) continue;
    if (std::ranges::any_of(child_env, [&](const std::string& c) { return env_key(c) == key; })) continue;
    child_env.emplace_back(entry);
    own += (own.empty() ? "" : ":") + std::string(key);
  }
  if (own.empty()) return child_env;
  // Added to a list the caller gave the keeper, if any: the keeper reads one.
  const auto given = std::ranges::find_if(child_env, [](const std::string& c) { return env_key(c) == kKeeperOwnEnv; });
  if (given != child_env.end())
    *given += ":" + own;
  else
    child_env.push_back(std::string(kKeeperOwnEnv) + "=" + own);
  return child_env;
}

namespace {

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env) {
    if (env_key(e) == key && e.size() > key.size()) return e.substr(key.size() + 1);
  }
  return std::nullopt;
}

// The program to execute: argv[0] itself when it names a path, otherwise the
// first executable regular file of that name along the child's PATH.
std::expected<std::string, int> resolve_program(const std::string& prog, const std::vector<std::string>& env) {
  if (prog.empty()) return std::unexpected(ENOENT);
  if (prog.find('/') != std::string::npos) return prog;
  std::string path = env_lookup(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + prog;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::unexpected(err);
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    s.signal = info.si_status;
  }
  return s;
}

}  // namespace

struct Child::Impl {
  Impl(pid_t p, int pidfd_raw, Spec::Group g, bool kill_drop)
      : pid(p), pidfd_num(pidfd_raw), group(g), kill_on_drop(kill_drop), pidfd(gax_async::executor(), pidfd_raw) {}

  // The fork generation of the process that started the child. A copy of this state that a forked
  // process inherited is its parent's: the child process, the keeper's report and the descriptors
  // (whose Asio objects sit in the epoll set the forked copy shares with its parent) stay the
  // parent's to wait for, read, signal and close.
  const std::uint64_t generation = gax_base::fork_generation();
  bool inherited() const { return generation != gax_base::fork_generation(); }

  // The control socket closes first, as the rest of the child's state goes.
  ~Impl() { control.close(); }

  const pid_t pid;
  const int pidfd_num;
  // The keeper's control socket (Spec::end_descendants), else closed: signals go through it.
  Fd control;
  // Under a keeper: the child it started (a pidfd of it, -1 once gone) and the descendants that
  // could not be signalled at the end, reported by the keeper or found here.
  pid_t agent = -1;
  Fd agent_pidfd;
  std::vector<pid_t> left_behind;
  bool swept = false;
  // The keeper said it ended the run itself; it was ended here (stopped, or too slow).
  bool keeper_ended = false;
  bool ended_here = false;
  // Under a keeper that has exited: what is left to read of each output (what its pipe held when
  // its reader first looked after the exit).
  std::optional<std::size_t> rest[2];
  // The child's ends of its pipes (inode, access mode): a process that still holds one is a
  // leftover of the run.
  std::vector<internal::PipeEnd> pipe_inodes;
  std::vector<gax_base::ForkPrivateFd> ours_alone;  // closed in forked copies (spawn)
  const Spec::Group group;
  const bool kill_on_drop;
  asio::posix::stream_descriptor pidfd;
  std::optional<asio::posix::stream_descriptor> in;
  std::optional<asio::posix::stream_descriptor> pipes[2];  // out, err
  std::string buf[2];
  bool eof[2] = {false, false};
  bool cut[2] = {false, false};  // closed at the output limit
  gax_async::Event exited_event;

  // Taken only by the process that started the child, but for left_behind() and keeper_lost(),
  // which a forked copy may ask of the state it inherited: they fail there at once if a thread of
  // the parent (the exit watcher) held it at the fork.
  gax_base::ForkAwareMutex m;
  std::optional<ExitStatus> status;  // set once the exit was observed
  bool reaped = false;
  bool dropped = false;
  bool watching = true;  // the exit watcher has not seen the exit yet

  // Whether the process has exited; records its status without reaping, so
  // the group id stays ours until reap_locked().
  bool poll_exit_locked() {
    if (status) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return false;
      // Not our child any more (reaped elsewhere): its status is lost.
      status = ExitStatus{};
      reaped = true;
      sweep_locked();
      return true;
    }
    if (info.si_pid == 0) return false;
    status = status_from(info);
    sweep_locked();
    return true;
  }

  void reap_locked() {
    if (reaped || !status) return;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
    reaped = true;
  }

  void signal_locked(int sig) {
    if (reaped) return;
    if (control.is_open()) {
      const auto byte = static_cast<unsigned char>(sig);
      // A keeper that has ended reads nothing more; that is no failure here.
      (void)::send(control.fd(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // A kill takes the child's group down at once, as it does without a keeper (a caller may
      // remove what the child was writing right after); the keeper ends the rest.
      if (sig == SIGKILL) kill_group_here_locked();
    } else if (group == Spec::Group::none || group == Spec::Group::join) {
      pidfd_send_signal(pidfd_num, sig);
    } else {
      ::kill(-pid, sig);
    }
  }

  void signal(int sig) {
    std::lock_guard lock(m);
    signal_locked(sig);
  }

  // The child's group by its id, only while the child has not exited: until then the id cannot
  // name another group (a leader's pid is not reused while it lives). The keeper ends the rest.
  void kill_group_here_locked() {
    if (!agent_pidfd.is_open()) return;
    pollfd p{agent_pidfd.fd(), POLLIN, 0};
    const bool running = ::poll(&p, 1, 0) == 0;
    if (running && (group == Spec::Group::new_process_group || group == Spec::Group::new_session))
      (void)::kill(-agent, SIGKILL);
    (void)pidfd_send_signal(agent_pidfd.fd(), SIGKILL);
  }

  // Continues a stopped keeper, so that it reads what it was sent.
  void continue_keeper_locked() {
    if (control.is_open() && !reaped) pidfd_send_signal(pidfd_num, SIGCONT);
  }

  // Once the keeper is gone. A keeper that ended the run itself said so, with the pids it could not
  // signal: nothing else of the run is left, and nothing more is looked for, so the end of a run
  // costs what the run made. One that did not (killed by the child it keeps, by anyone, or ended
  // here) leaves what was below it to be found here, without counting on it: the child's tree while
  // the child lives, whatever is in its group or session, and whatever holds the child's ends of
  // its pipes, which takes a walk of every process of the machine. What is found is killed; what
  // refuses is named.
  void sweep_locked() {
    if (!control.is_open() || swept) return;
    swept = true;
    auto note = [this](pid_t p) {
      if (std::find(left_behind.begin(), left_behind.end(), p) == left_behind.end()) left_behind.push_back(p);
    };
    const auto report = internal::read_report(control.fd());
    keeper_ended = report.ended;
    for (pid_t p : report.refused) note(p);
    if (report.ended) {
      agent_pidfd.close();
      return;
    }
    std::vector<pid_t> refused;
    if (agent_pidfd.is_open()) {
      internal::kill_stopped_tree(agent, agent_pidfd.fd(), refused);
      agent_pidfd.close();
    }
    if (group == Spec::Group::new_process_group || group == Spec::Group::new_session)
      (void)internal::kill_members(agent, group == Spec::Group::new_session, refused);
    internal::kill_holders(pipe_inodes, refused);
    for (pid_t p : refused) note(p);
  }

  // The keeper did not end the run itself and was not ended here: it was killed (or crashed).
  bool keeper_lost_locked() const { return control.is_open() && swept && !keeper_ended && !ended_here; }
};

namespace {

using ImplPtr = std::shared_ptr<Child::Impl>;

// Limits from here on are no limits: nanoseconds (the timers' unit) cannot
// hold them, and a converted value would wrap.
constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());

void watch_exit(const ImplPtr& im);

// Records the exit: announce it, and reap when the Child is already gone.
void exit_seen_locked(Child::Impl& im) {
  im.watching = false;
  if (im.dropped) im.reap_locked();
}

gax_async::Task<void> watch_again_later(ImplPtr im) {
  co_await gax_async::sleep_for(50ms);
  asio::dispatch(im->pidfd.get_executor(), [im] { watch_exit(im); });
}

void on_pidfd_ready(const ImplPtr& im, boost::system::error_code ec) {
  bool exited = false;
  {
    std::lock_guard lock(im->m);
    if (!im->watching) return;  // the exit was already seen
    if (im->poll_exit_locked()) {
      exit_seen_locked(*im);
      exited = true;
    }
  }
  if (exited) {
    im->exited_event.set();
  } else if (ec && ec != asio::error::interrupted && ec != asio::error::operation_aborted) {
    // Should not happen; retry slowly rather than spin, so it is still reaped.
    gax_async::spawn(watch_again_later(im));
  } else {
    watch_exit(im);
  }
}

// Runs on the pidfd's strand. The wait is queued before the exit is polled:
// the reactor is edge-triggered and does not remember readiness for waits, so
// an exit in between a poll and a later queued wait would never be seen.
void watch_exit(const ImplPtr& im) {
  im->pidfd.async_wait(
      asio::posix::descriptor_base::wait_read,
      asio::bind_executor(im->pidfd.get_executor(), [im](boost::system::error_code ec) { on_pidfd_ready(im, ec); }));
  bool exited = false;
  {
    std::lock_guard lock(im->m);
    if (im->watching && im->poll_exit_locked()) {
      exit_seen_locked(*im);
      exited = true;
    }
  }
  if (exited) {
    // The queued wait ends as aborted and finds nothing left to do.
    boost::system::error_code ignored;
    im->pidfd.cancel(ignored);
    im->exited_event.set();
  }
}

gax_async::Task<ExitStatus> wait_on(ImplPtr im) {
  co_await im->exited_event.wait();
  std::lock_guard lock(im->m);
  im->reap_locked();
  co_return *im->status;
}

// How long a keeper asked to end gets before this process ends it and its tree itself: past its
// own bound for waiting on what is below it (a second without a death, in gax-keeper), so a keeper
// that cooperates is seldom cut short, even on a busy machine.
constexpr auto kKeeperPatience = 3s;

// A keeper that was asked to end and did not in time: its tree first (while it lives, every
// descendant is below it), then the keeper itself.
void end_keeper_here(Child::Impl& im) {
  std::lock_guard lock(im.m);
  if (im.reaped || im.status) return;
  std::vector<pid_t> refused;
  internal::kill_tree(im.pid, 50, refused);
  for (pid_t p : refused) im.left_behind.push_back(p);
  im.ended_here = true;
  pidfd_send_signal(im.pidfd_num, SIGKILL);
}

// A dropped Child's keeper gets as long as one being terminated, then is ended here.
gax_async::Task<void> end_dropped_keeper(ImplPtr im) {
  // A named result: GCC 12 miscompiles some co_await inside conditions.
  const bool ended = co_await gax_async::timeout(kKeeperPatience, im->exited_event.wait());
  if (!ended) end_keeper_here(*im);
}

gax_async::Task<ExitStatus> terminate_on(ImplPtr im, std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(im->m);
    if (!im->poll_exit_locked()) {
      im->continue_keeper_locked();
      im->signal_locked(SIGTERM);
      // A stopped member only acts on SIGTERM once continued.
      im->signal_locked(SIGCONT);
    }
  }
  if (!im->exited_event.is_set()) {
    if (grace >= kLongest) {
      co_await im->exited_event.wait();
    } else {
      co_await gax_async::timeout(grace, im->exited_event.wait());
    }
  }
  // The leader is gone or out of time: kill it and anything left in its group.
  // The leader is not reaped yet, so the group id still names this group.
  {
    std::lock_guard lock(im->m);
    im->continue_keeper_locked();
    im->signal_locked(SIGKILL);
  }
  if (im->control.is_open() && !im->exited_event.is_set()) {
    // The end never depends on the keeper: one stopped again, killed or too slow is ended here,
    // its tree first (while it lives, every descendant is below it), then the keeper.
    // A named result: GCC 12 miscompiles some co_await inside conditions.
    const bool ended = co_await gax_async::timeout(kKeeperPatience, im->exited_event.wait());
    if (!ended) end_keeper_here(*im);
  }
  co_await im->exited_event.wait();
  std::lock_guard lock(im->m);
  im->reap_locked();
  co_return *im->status;
}

asio::posix::stream_descriptor& pipe_of(Child::Impl& im, Stream s) {
  auto& p = im.pipes[static_cast<int>(s)];
  if (!p) throw std::logic_error(s == Stream::out ? "stdout is not piped" : "stderr is not piped");
  return *p;
}

constexpr std::size_t kChunk = 65536;

// One read of the stream's pipe once it is readable, straight into `dest` (race-free against data
// that arrives meanwhile; cancelled, it reads nothing); 0 at end of stream.
gax_async::Task<std::size_t> read_when_ready(ImplPtr im, Stream s, std::span<char> dest) {
  auto& pipe = pipe_of(*im, s);
  boost::system::error_code ec;
  const std::size_t n = co_await pipe.async_read_some(asio::buffer(dest.data(), dest.size()),
                                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

// Reads at most dest.size() (> 0) bytes of the stream's pipe into `dest`; 0 at end of stream. A pipe
// that holds data is read right here, on the reading task's own thread (the parent's ends are
// non-blocking); only an empty one is left to the reactor.
//
// Under a keeper, the output ends once the keeper has exited with what the pipe holds then: the
// keeper exits only after the child and every descendant it could end are gone, so nothing more is
// coming but from a descendant it could not signal, which may keep the pipe open for ever and is
// named, not waited for. A wait on an empty pipe ends at that exit too.
gax_async::Task<std::size_t> read_pipe(ImplPtr im, Stream s, std::span<char> dest) {
  auto& pipe = pipe_of(*im, s);
  const int i = static_cast<int>(s);
  const bool kept = im->control.is_open();
  for (;;) {
    const bool over = kept && im->exited_event.is_set();
    std::size_t want = dest.size();
    if (over) {
      if (!im->rest[i]) {
        int held = 0;
        im->rest[i] = ::ioctl(pipe.native_handle(), FIONREAD, &held) == 0 && held > 0 ? static_cast<std::size_t>(held)
                                                                                      : std::size_t{0};
      }
      if (*im->rest[i] == 0) co_return 0;
      want = std::min(want, *im->rest[i]);
    }
    const ssize_t n = ::read(pipe.native_handle(), dest.data(), want);
    if (n >= 0) {
      if (over) *im->rest[i] -= static_cast<std::size_t>(n);
      co_return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      throw boost::system::system_error(errno, boost::system::system_category());
    if (over) co_return 0;
    if (!kept) co_return co_await read_when_ready(im, s, dest);
    // A named result: GCC 12 miscompiles some co_await inside conditions.
    const auto got = co_await gax_async::until(im->exited_event.wait(), read_when_ready(im, s, dest));
    if (got) co_return *got;
  }
}

// Reads one chunk of at most `most` bytes into the stream's buffer; false at end of stream.
gax_async::Task<bool> fill(ImplPtr im, Stream s, std::size_t most = kChunk) {
  int i = static_cast<int>(s);
  if (im->eof[i]) co_return false;
  // Read straight into the buffer's tail (a failed or cancelled read adds nothing).
  auto& buf = im->buf[i];
  const std::size_t old = buf.size();
  const std::size_t want = std::min(most, kChunk);
  buf.resize(old + want);
  std::size_t n = 0;
  try {
    n = co_await read_pipe(im, s, std::span<char>(buf.data() + old, want));
  } catch (...) {
    buf.resize(old);
    throw;
  }
  buf.resize(old + n);
  if (n == 0) {
    im->eof[i] = true;
    co_return false;
  }
  co_return true;
}

gax_async::Task<std::size_t> read_into_on(ImplPtr im, Stream s, std::span<char> dest) {
  if (dest.empty()) throw std::logic_error("read_into needs room for at least one byte");
  const int i = static_cast<int>(s);
  auto& buf = im->buf[i];
  if (!buf.empty()) {
    const std::size_t n = std::min(buf.size(), dest.size());
    std::memcpy(dest.data(), buf.data(), n);
    buf.erase(0, n);
    co_return n;
  }
  if (im->eof[i]) co_return 0;
  const std::size_t n = co_await read_pipe(im, s, dest);
  if (n == 0) im->eof[i] = true;
  co_return n;
}

gax_async::Task<std::optional<std::string>> read_line_on(ImplPtr im, Stream s) {
  int i = static_cast<int>(s);
  std::size_t scanned = 0;
  for (;;) {
    auto nl = im->buf[i].find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = im->buf[i].substr(0, nl);
      im->buf[i].erase(0, nl + 1);
      co_return line;
    }
    scanned = im->buf[i].size();
    bool more = co_await fill(im, s);
    if (!more) {
      if (im->buf[i].empty()) co_return std::nullopt;
      co_return std::exchange(im->buf[i], {});
    }
  }
}

// Reads the stream to its end, or (limit > 0) until more than `limit` bytes
// are buffered: then the buffer is cut back to `limit` and the pipe closed,
// so nothing past the limit is ever read or kept.
gax_async::Task<void> drain_on(ImplPtr im, Stream s, std::size_t limit = 0) {
  const int i = static_cast<int>(s);
  if (!im->pipes[i]) co_return;
  for (;;) {
    // Named results, not co_await inside conditions: GCC 12 miscompiles some
    // of those. One byte past the limit tells "cut" from "exactly full".
    const std::size_t most = limit > 0 ? limit + 1 - std::min(im->buf[i].size(), limit) : kChunk;
    bool more = co_await fill(im, s, most);
    if (!more) break;
    if (limit > 0 && im->buf[i].size() > limit) {
      im->buf[i].resize(limit);
      im->cut[i] = true;
      im->eof[i] = true;
      boost::system::error_code ignored;
      im->pipes[i]->close(ignored);
      break;
    }
  }
}

gax_async::Task<std::string> read_all_on(ImplPtr im, Stream s) {
  co_await drain_on(im, s);
  co_return std::exchange(im->buf[static_cast<int>(s)], {});
}

gax_async::Task<std::optional<std::string>> read_chunk_on(ImplPtr im, Stream s) {
  int i = static_cast<int>(s);
  if (im->buf[i].empty()) {
    bool more = co_await fill(im, s);
    if (!more && im->buf[i].empty()) co_return std::nullopt;
  }
  co_return std::exchange(im->buf[i], {});
}

gax_async::Task<bool> write_into_stdin(ImplPtr im, std::string data) {
  boost::system::error_code ec;
  co_await asio::async_write(*im->in, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

gax_async::Task<bool> write_stdin_on(ImplPtr im, std::string data) {
  if (!im->in) throw std::logic_error("stdin is not piped");
  if (!im->control.is_open()) co_return co_await write_into_stdin(im, std::move(data));
  // Under a keeper that has exited the child's end is closed as far as it goes: what may still hold
  // it is a descendant that could not be signalled, no reader of ours. A write that waits on a full
  // pipe ends at that exit.
  if (im->exited_event.is_set()) co_return false;
  const auto wrote = co_await gax_async::until(im->exited_event.wait(), write_into_stdin(im, std::move(data)));
  co_return wrote.value_or(false);
}

// Feeds stdin (then closes it) and ignores a child that does not read it.
gax_async::Task<void> feed_stdin(ImplPtr im, std::optional<std::string> data) {
  if (!im->in) co_return;
  if (data && !data->empty()) co_await write_stdin_on(im, std::move(*data));
  boost::system::error_code ignored;
  im->in->close(ignored);
  im->in.reset();
}

}  // namespace

Child::Child(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Child gone(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_) return;
  if (impl_->inherited()) {
    // Neither killed, reaped nor closed from here (see Impl::generation): kept as it is.
    new ImplPtr(std::move(impl_));  // leaked on purpose
    return;
  }
  auto& im = *impl_;
  bool keeper_asked = false;
  {
    std::lock_guard lock(im.m);
    im.dropped = true;
    // Nobody reads or writes any more; a child blocked on a full pipe must not
    // hang on us.
    boost::system::error_code ignored;
    if (im.in) im.in->close(ignored);
    for (auto& p : im.pipes) {
      if (p) p->close(ignored);
    }
    if (im.poll_exit_locked()) {
      im.reap_locked();
    } else if (im.kill_on_drop) {
      im.continue_keeper_locked();
      im.signal_locked(SIGKILL);
      keeper_asked = im.control.is_open();
    }
    // Otherwise the exit watcher reaps it when it exits.
  }
  if (keeper_asked) gax_async::spawn(end_dropped_keeper(impl_));
}

gax_base::ForkAwareMutex& ChildTestAccess::state_lock(const Child& child) { return child.impl_->m; }

pid_t Child::pid() const { return impl_->pid; }

std::vector<pid_t> Child::left_behind() const {
  std::lock_guard lock(impl_->m);
  return impl_->left_behind;
}

bool Child::keeper_lost() const {
  std::lock_guard lock(impl_->m);
  return impl_->keeper_lost_locked();
}

namespace {

// What a forked copy gets from a child of its parent's: no status (it cannot collect one), at once.
gax_async::Task<ExitStatus> status_not_ours() { co_return ExitStatus{}; }

void refuse_inherited(bool inherited) {
  if (inherited)
    throw boost::system::system_error(ECHILD, boost::system::system_category(),
                                      "the child process belongs to the process this one was forked from");
}

}  // namespace

Task<ExitStatus> Child::wait() {
  if (impl_->inherited()) return status_not_ours();
  return wait_on(impl_);
}

std::optional<ExitStatus> Child::try_wait() {
  if (impl_->inherited()) return ExitStatus{};
  std::lock_guard lock(impl_->m);
  if (!impl_->poll_exit_locked()) return std::nullopt;
  impl_->reap_locked();
  return *impl_->status;
}

void Child::signal_group(int sig) {
  if (!impl_->inherited()) impl_->signal(sig);
}

Task<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  if (impl_->inherited()) return status_not_ours();
  return terminate_on(impl_, grace);
}

Task<std::optional<std::string>> Child::read_line(Stream s) {
  refuse_inherited(impl_->inherited());
  return read_line_on(impl_, s);
}
Task<std::string> Child::read_all(Stream s) {
  refuse_inherited(impl_->inherited());
  return read_all_on(impl_, s);
}
Task<std::optional<std::string>> Child::read_chunk(Stream s) {
  refuse_inherited(impl_->inherited());
  return read_chunk_on(impl_, s);
}
Task<std::size_t> Child::read_into(Stream s, std::span<char> dest) {
  refuse_inherited(impl_->inherited());
  return read_into_on(impl_, s, dest);
}
std::string Child::take_buffered(Stream s) { return std::exchange(impl_->buf[static_cast<int>(s)], {}); }

Task<bool> Child::write_stdin(std::string data) {
  refuse_inherited(impl_->inherited());
  return write_stdin_on(impl_, std::move(data));
}

void Child::close_stdin() {
  if (!impl_->in || impl_->inherited()) return;
  boost::system::error_code ignored;
  impl_->in->close(ignored);
  impl_->in.reset();
}

std::expected<Child, std::string> spawn(const Spec& spec) {
  if (spec.argv.empty()) return std::unexpected(std::string("no program given"));
  auto env = build_env(spec);
  auto program = resolve_program(spec.argv[0], env);
  if (!program) return std::unexpected(os_error(program.error()));

  if (spec.end_descendants && internal::keeper_program().empty())
    return std::unexpected(std::string("the keeper program gax-keeper is missing beside this module"));

  Spec::Stdio modes[3] = {spec.stdin_data ? Spec::Stdio::pipe : spec.in, spec.out, spec.err};
  // From the making of the child's pipe ends to the close of our copies, no fork copies them: a
  // forked copy of this process holding a write end would keep our reader from its end for as
  // long as that copy lives (close-on-exec does nothing for one that never execs).
  std::optional<gax_base::NoForkSection> window(std::in_place);
  // Our ends, and a keeper's control socket, stay ours alone for the child's life: a forked copy
  // holding our end of its stdin would keep it from its end of input, and one holding the control
  // socket would keep the keeper from seeing us let the child go.
  std::vector<gax_base::ForkPrivateFd> ours_alone;
  Fd parent_end[3], child_end[3];
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] != Spec::Stdio::pipe) continue;
    auto p = make_pipe();
    if (!p) return std::unexpected(os_error(p.error()));
    // stdin: the child reads; stdout/stderr: the child writes.
    ours_alone.emplace_back(fd == 0 ? p->second.fd() : p->first.fd());
    if (fd == 0) {
      child_end[fd] = std::move(p->first);
      parent_end[fd] = std::move(p->second);
    } else {
      parent_end[fd] = std::move(p->first);
      child_end[fd] = std::move(p->second);
      // Our end only (each end is its own open file): the readers read what the pipe holds
      // without waiting, and leave the waiting to the reactor.
      const int flags = ::fcntl(parent_end[fd].fd(), F_GETFL);
      if (flags < 0 || ::fcntl(parent_end[fd].fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(os_error(errno));
      // A refused size keeps the default: the pipe works the same, only with more wake-ups.
      if (spec.pipe_capacity > 0)
        (void)::fcntl(parent_end[fd].fd(), F_SETPIPE_SZ,
                      static_cast<int>(std::min<std::size_t>(spec.pipe_capacity, INT_MAX)));
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&fa)) return std::unexpected(os_error(rc));
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return std::unexpected(os_error(rc));
  }
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  int rc = 0;
  for (int fd = 0; fd < 3 && rc == 0; ++fd) {
    switch (modes[fd]) {
      case Spec::Stdio::null:
        rc = posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Spec::Stdio::pipe: rc = posix_spawn_file_actions_adddup2(&fa, child_end[fd].fd(), fd); break;
      case Spec::Stdio::inherit: break;
      case Spec::Stdio::fd: {
        const int given = fd == 0 ? spec.in_fd : fd == 1 ? spec.out_fd : spec.err_fd;
        rc = given < 0 ? EBADF : posix_spawn_file_actions_adddup2(&fa, given, fd);
        break;
      }
    }
  }
  std::string cwd;
  if (spec.cwd) cwd = spec.cwd->string();
  // Under a keeper the child's folder is the keeper's to enter, and the keeper closes what it
  // does not hold itself.
  if (rc == 0 && spec.cwd && !spec.end_descendants) rc = posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Nothing of ours but 0..2 reaches the child, even descriptors another
  // thread opened without close-on-exec.
  if (rc == 0 && !spec.end_descendants) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  short flags = 0;
  if (spec.group == Spec::Group::new_process_group || spec.group == Spec::Group::join) flags |= POSIX_SPAWN_SETPGROUP;
  if (spec.group == Spec::Group::new_session) flags |= POSIX_SPAWN_SETSID;
  if (rc == 0) rc = internal::set_default_signals(&attr, flags);
  if (rc == 0 && spec.group == Spec::Group::new_process_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0 && spec.group == Spec::Group::join)
    rc = spec.join_group > 0 ? posix_spawnattr_setpgroup(&attr, spec.join_group) : EINVAL;
  if (rc != 0) return std::unexpected(os_error(rc));

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  internal::Keeper keeper;
  if (spec.end_descendants) {
    // A sanitized build's keeper reports where this process does; its child gets `env` alone.
    std::vector<std::string> keeper_env;
    std::vector<char*> keeper_envp;
    if constexpr (internal::sanitized_build) {
      keeper_env = internal::keeper_env(env, environ);
      for (auto& e : keeper_env) keeper_envp.push_back(e.data());
      keeper_envp.push_back(nullptr);
    }
    internal::KeeperLaunch launch;
    launch.program = program->c_str();
    launch.argv = argv.data();
    launch.envp = internal::sanitized_build ? keeper_envp.data() : envp.data();
    launch.cwd = spec.cwd ? cwd.c_str() : nullptr;
    launch.group = spec.group == Spec::Group::new_process_group ? internal::KeeperLaunch::Group::process_group
                   : spec.group == Spec::Group::new_session     ? internal::KeeperLaunch::Group::session
                                                                : internal::KeeperLaunch::Group::none;
    launch.stdio = &fa;
    for (int fd = 0; fd < 3; ++fd) {
      if (child_end[fd].fd() >= 0) launch.stdio_sources.push_back(child_end[fd].fd());
    }
    for (int given : {spec.in_fd, spec.out_fd, spec.err_fd}) {
      if (given >= 0) launch.stdio_sources.push_back(given);
    }
    int report = -1;
    rc = internal::launch_keeper(launch, keeper, report);
    if (rc != 0) return std::unexpected(os_error(rc));
    ours_alone.emplace_back(keeper.control);
    for (auto& c : child_end) c.close();
    window.reset();
    rc = internal::await_keeper(keeper, report);
    if (rc != 0) return std::unexpected(os_error(rc));
    pid = keeper.pid;
  } else {
    // glibc's posix_spawn returns the exec failure of the child, so a missing
    // or unrunnable program is an error here, not a child exiting with 127.
    rc = posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(os_error(rc));
  }
  Fd control(keeper.control);
  for (auto& c : child_end) c.close();
  window.reset();

  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    int err = errno;
    // Without a pidfd the exit cannot be awaited: do not leave it behind. A keeper is abandoned,
    // which is bounded whatever it does (stopped, slow): it gets a moment to end its child and the
    // descendants itself, and is otherwise ended here with them.
    if (control.fd() >= 0) {
      keeper.control = control.release();
      internal::abandon_keeper(keeper);
      return std::unexpected(os_error(err));
    }
    if (spec.group == Spec::Group::none || spec.group == Spec::Group::join) {
      ::kill(pid, SIGKILL);
    } else {
      ::kill(-pid, SIGKILL);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(err));
  }

  auto impl = std::make_shared<Child::Impl>(pid, pidfd, spec.group, spec.kill_on_drop);
  impl->control = std::move(control);
  impl->ours_alone = std::move(ours_alone);
  for (int fd = 0; fd < 3 && impl->control.is_open(); ++fd) {
    struct stat st {};
    if (parent_end[fd].fd() >= 0 && ::fstat(parent_end[fd].fd(), &st) == 0)
      impl->pipe_inodes.push_back({st.st_ino, fd == 0 ? O_RDONLY : O_WRONLY});
  }
  if (impl->control.is_open()) {
    impl->agent = keeper.child;
    // Only while it is still the keeper's child is the pid surely the one the keeper started.
    impl->agent_pidfd = Fd(pidfd_open(keeper.child));
    if (impl->agent_pidfd.is_open() && internal::parent_of(keeper.child) != pid) {
      impl->agent_pidfd.close();
    }
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (parent_end[fd].fd() < 0) continue;
    auto& slot = fd == 0 ? impl->in : impl->pipes[fd - 1];
    slot.emplace(gax_async::executor(), parent_end[fd].release());
  }
  asio::dispatch(impl->pidfd.get_executor(), [impl] { watch_exit(impl); });
  return Child(std::move(impl));
}

// run()'s body, raced as a whole against the run's one deadline.
struct internal::RunCore {
  // What the start and the collection leave for the end of the run: the start's outcome, none when
  // the deadline came first.
  struct Ran {
    std::optional<std::expected<Child, std::string>> started;
  };

  // Starts the child, then feeds its stdin and reads its outputs to their end and its exit. Under a
  // keeper the start waits for the keeper's report (its child's exec, or far longer for a keeper
  // that is stopped or slow): on the blocking pool, where the deadline and the call's cancellation
  // reach that wait as the job's stop, so that they end it instead of waiting behind it. The
  // collection that follows has what is left of the same deadline.
  static Task<void> start_and_collect(const Spec& spec, std::optional<std::string> data, Ran& ran) {
    using namespace asio::experimental::awaitable_operators;
    if (spec.end_descendants) {
      auto start = gax_async::spawn_blocking([&spec](std::stop_token) { return spawn(spec); });
      auto child = co_await std::move(start);
      ran.started.emplace(std::move(child));
    } else {
      ran.started.emplace(spawn(spec));
    }
    if (!*ran.started) co_return;
    // The Child stays in the caller's frame: if the run is cancelled or fails, its destruction kills
    // the group and the exit watcher reaps it.
    auto im = (**ran.started).impl_;
    const std::size_t limit = spec.output_limit;
    co_await (feed_stdin(im, std::move(data)) && drain_on(im, Stream::out, limit) && drain_on(im, Stream::err, limit) &&
              im->exited_event.wait());
  }

  // `deadline` ends the run when it completes first; none: no limit.
  static Task<std::expected<Output, std::string>> run(Spec spec, std::optional<Task<void>> deadline,
                                                      std::chrono::milliseconds grace) {
    using namespace asio::experimental::awaitable_operators;
    auto data = std::move(spec.stdin_data);
    if (data) spec.in = Spec::Stdio::pipe;
    Ran ran;
    auto body = start_and_collect(spec, std::move(data), ran);
    bool finished = true;
    if (deadline) {
      finished = co_await gax_async::until(std::move(*deadline), std::move(body));
    } else {
      co_await std::move(body);
    }
    if (!ran.started) {
      Output o;
      o.timed_out = true;
      co_return o;
    }
    if (!*ran.started) co_return std::unexpected(ran.started->error());
    auto im = (**ran.started).impl_;
    const std::size_t limit = spec.output_limit;
    Output o;
    if (finished) {
      o.status = co_await wait_on(im);
    } else {
      o.timed_out = true;
      o.status = co_await terminate_on(im, grace);
      // Pick up what the group wrote before it died. A descendant that left
      // the group may still hold a pipe open: do not wait for it long.
      auto rest = drain_on(im, Stream::out, limit) && drain_on(im, Stream::err, limit);
      co_await gax_async::timeout(std::min<std::chrono::milliseconds>(grace, 1s), std::move(rest));
    }
    o.out = std::exchange(im->buf[0], {});
    o.err = std::exchange(im->buf[1], {});
    {
      std::lock_guard lock(im->m);
      o.pid = im->pid;
      o.left_behind = im->left_behind;
      o.keeper_lost = im->keeper_lost_locked();
    }
    o.out_cut = im->cut[0];
    o.err_cut = im->cut[1];
    co_return o;
  }
};

Task<std::expected<Output, std::string>> run(Spec spec, std::chrono::milliseconds timeout,
                                             std::chrono::milliseconds grace) {
  std::optional<Task<void>> deadline;
  // One timer from the call bounds the start and the run alike.
  if (timeout > 0ms && timeout < kLongest) deadline.emplace(gax_async::sleep_for(timeout));
  return internal::RunCore::run(std::move(spec), std::move(deadline), grace);
}

Task<std::expected<Output, std::string>> run(Spec spec, const gax_base::Clock& clock,
                                             std::chrono::steady_clock::time_point deadline,
                                             std::chrono::milliseconds grace) {
  if (clock.monotonic_now() >= deadline) {
    Output o;
    o.timed_out = true;
    co_return o;
  }
  co_return co_await internal::RunCore::run(std::move(spec), gax_async::reach(clock, deadline), grace);
}

}  // namespace gax_process
