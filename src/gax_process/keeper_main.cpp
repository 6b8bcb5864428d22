// gax-keeper: the small program a child runs under when every descendant must end with it.
//
//   gax-keeper <control-fd> <report-fd> <p|s|n> <cwd|-> <program> <argv0> [args...]
//
// Started by exec (never a copy of its owner), in a process group of its own, so a signal to the
// owner's group does not reach it. It marks itself the subreaper of everything below it, so a
// descendant that detaches (a new session, a double fork) is re-parented here, never to init, and
// can always be found. It watches its owner through a pidfd of its parent, opened and then checked
// to still be its parent, so a forked copy of the owner holding our socket cannot keep it alive.
//
// It ends the child and every descendant when the child exits, when asked (a SIGKILL byte on the
// control socket), when the control socket closes, or when the owner ends; then it exits the way
// the child ended. A descendant it may not signal (EPERM) is not waited for: its pid goes back on
// the control socket (native int32s) and the keeper exits.
//
// Report pipe records, two native ints each: {1, child pid} once the child is forked, {2, errno} when
// the keeper's set-up or the child's exec fails. The pipe closes on the child's exec.
//
// Only libc: nothing of the owner's libraries runs here, and the program stays a few pages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

extern char** environ;

namespace {

constexpr int kRecordPid = 1;
constexpr int kRecordError = 2;
// The rounds without a death the end of a run may wait through (100 ms each) while it kills what is
// left below the keeper: a second at most for a descendant that never dies of SIGKILL (stuck in the
// kernel). Rounds in which something died do not count: they are progress, however slow the
// machine.
constexpr int kIdleRounds = 10;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void record(int report, int kind, int value) {
  const int rec[2] = {kind, value};
  write_all(report, rec, sizeof rec);
}

[[noreturn]] void fail(int report, int err) {
  record(report, kRecordError, err);
  ::_exit(127);
}

bool parse_fd(const char* s, int& out) {
  if (s == nullptr || *s == '\0') return false;
  long v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) return false;
  }
  out = static_cast<int>(v);
  return true;
}

void close_from(int from, int to) {
  if (from > to) return;
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
  rlimit lim{};
  int last = 4096;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536)
    last = static_cast<int>(lim.rlim_cur);
  for (int fd = from; fd <= to && fd < last; ++fd) ::close(fd);
}

// Closes every descriptor from `from` on except those in `keep` (-1 entries ignored).
void close_all_except(int from, const int* keep, int n) {
  int low = from;
  for (;;) {
    int next = -1;
    for (int i = 0; i < n; ++i)
      if (keep[i] >= low && (next < 0 || keep[i] < next)) next = keep[i];
    if (next < 0) {
      close_from(low, INT_MAX);
      return;
    }
    close_from(low, next - 1);
    low = next + 1;
  }
}

struct Launch {
  char group = 'p';
  const char* cwd = nullptr;
  const char* program = nullptr;
  char** argv = nullptr;
};

// The variables of our environment that are ours and not the child's (a sanitized build's options,
// read when we started): GAX_KEEPER_OWN_ENV names them, ':'-separated (internal/preload.hpp).
void drop_own_env() {
  const char* listed = ::getenv("GAX_KEEPER_OWN_ENV");
  if (listed == nullptr) return;
  char names[256];
  size_t n = 0;
  while (listed[n] != '\0' && n + 1 < sizeof names) {
    names[n] = listed[n];
    ++n;
  }
  names[n] = '\0';
  ::unsetenv("GAX_KEEPER_OWN_ENV");
  for (char* name = names; *name != '\0';) {
    char* end = name;
    while (*end != '\0' && *end != ':') ++end;
    const bool last = *end == '\0';
    *end = '\0';
    if (*name != '\0') ::unsetenv(name);
    if (last) break;
    name = end + 1;
  }
}

// The child: its group, folder, signals, then the program. Its standard streams are the keeper's.
[[noreturn]] void exec_child(const Launch& l, int report) {
  if (l.group == 'p' && ::setpgid(0, 0) != 0) fail(report, errno);
  if (l.group == 's' && ::setsid() < 0) fail(report, errno);
  if (l.cwd != nullptr && ::chdir(l.cwd) != 0) fail(report, errno);
  const int keep[1] = {report};
  close_all_except(3, keep, 1);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.program, l.argv, environ);
  fail(report, errno);
}

struct Reaped {
  pid_t child;
  int status = 0;
  bool done = false;
};

// Reaps whatever has ended without waiting; false once nothing at all is left below the keeper.
bool reap_ended(Reaped& r) {
  for (;;) {
    int status = 0;
    const pid_t p = ::waitpid(-1, &status, WNOHANG);
    if (p > 0) {
      if (p == r.child) {
        r.status = status;
        r.done = true;
      }
      continue;
    }
    if (p < 0 && errno == EINTR) continue;
    return p == 0;
  }
}

constexpr int kMostRefused = 64;

struct Sweep {
  bool listed = false;  // the list of children could be read
  int killed = 0;       // signals delivered
  int refused = 0;      // pids that refused them (EPERM)
  pid_t refused_pids[kMostRefused] = {};
};

// SIGKILL to every process the keeper is the parent of: the child, and the orphans it adopted.
Sweep kill_children() {
  Sweep s;
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  s.listed = true;
  char buf[4096];
  long pid = 0;
  auto hit = [&s](long p) {
    if (p <= 0) return;
    if (::kill(static_cast<pid_t>(p), SIGKILL) == 0) {
      ++s.killed;
    } else if (errno == EPERM && s.refused < kMostRefused) {
      s.refused_pids[s.refused++] = static_cast<pid_t>(p);
    }
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else {
        hit(pid);
        pid = 0;
      }
    }
  }
  hit(pid);
  ::close(fd);
  return s;
}

void drain(int sfd) {
  signalfd_siginfo info;
  while (::read(sfd, &info, sizeof info) > 0) {
  }
}

// Kills and reaps every descendant. Each kill makes the dead one's children orphans, which come to
// the keeper; the rounds go on until the keeper has no child, or only children it may not signal,
// or the rounds are spent. Those that refused are reported on the control socket.
void end_all(Reaped& r, int sfd, int control) {
  Sweep last;
  for (int idle = 0;;) {
    last = kill_children();
    if (!reap_ended(r)) return;
    // Without the list nothing can be found: the child itself is what is left to wait for.
    if (!last.listed && r.done) return;
    if (!last.listed) ::kill(r.child, SIGKILL);
    // Nothing that may be signalled is left, or no more time: what refused stays, reported.
    if ((last.listed && last.killed == 0 && last.refused > 0) || idle >= kIdleRounds) break;
    pollfd p{sfd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) ++idle;
    drain(sfd);
  }
  if (last.refused > 0) {
    std::int32_t pids[kMostRefused];
    for (int i = 0; i < last.refused; ++i) pids[i] = last.refused_pids[i];
    write_all(control, pids, sizeof(std::int32_t) * static_cast<size_t>(last.refused));
  }
}

// Ends the keeper the way the child ended: its exit status, or its signal.
[[noreturn]] void relay(const Reaped& r) {
  if (r.done && WIFEXITED(r.status)) ::_exit(WEXITSTATUS(r.status));
  if (r.done && WIFSIGNALED(r.status)) {
    const int sig = WTERMSIG(r.status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
  }
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  int control = -1, report = -1;
  if (argc < 7 || !parse_fd(argv[1], control) || !parse_fd(argv[2], report) || control < 3 || report < 3 ||
      control == report) {
    static const char usage[] =
        "usage: gax-keeper <control-fd> <report-fd> <p|s|n> <cwd|-> <program> <argv0> [args...]\n";
    write_all(2, usage, sizeof usage - 1);
    return 2;
  }
  // Signals sent to the keeper (its group's included) stay pending: the control socket and the
  // owner decide when it ends.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  const int held[2] = {control, report};
  close_all_except(3, held, 2);
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  ::fcntl(report, F_SETFD, FD_CLOEXEC);

  drop_own_env();

  Launch l;
  l.group = argv[3][0];
  if (argv[3][1] != '\0' || (l.group != 'p' && l.group != 's' && l.group != 'n')) fail(report, EINVAL);
  l.cwd = (argv[4][0] == '-' && argv[4][1] == '\0') ? nullptr : argv[4];
  l.program = argv[5];
  l.argv = argv + 6;

  // The owner: our parent, as long as it lives. A pidfd opened on a pid that already went to
  // another process is caught by asking for the parent again: the pid we opened is still it only
  // if the owner has not ended meanwhile (once it has, our parent is a reaper, never that pid).
  const pid_t owner = ::getppid();
  const int owner_fd = pidfd_open(owner);
  if (owner_fd < 0) fail(report, errno);
  // Should the owner end while the keeper is stopped (an agent can stop its parent), the kernel
  // continues it, and it finds the owner's pidfd readable.
  if (::prctl(PR_SET_PDEATHSIG, SIGCONT, 0, 0, 0) != 0) fail(report, errno);
  if (::getppid() != owner) fail(report, ESRCH);
  ::fcntl(owner_fd, F_SETFD, FD_CLOEXEC);

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail(report, errno);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) fail(report, errno);
  const pid_t child = ::fork();
  if (child < 0) fail(report, errno);
  if (child == 0) exec_child(l, report);
  record(report, kRecordPid, child);
  // The report pipe, the child's streams and ours go: the keeper holds nothing the child's
  // readers wait on.
  const int mine[3] = {control, sfd, owner_fd};
  close_all_except(0, mine, 3);

  Reaped r{child};
  // Signals go to the child only while it is not reaped: until then its id (and its group's)
  // cannot name another process.
  const pid_t target = l.group == 'n' ? child : -child;
  bool end = false;
  while (!end) {
    reap_ended(r);
    if (r.done) break;
    pollfd fds[3] = {{control, POLLIN, 0}, {sfd, POLLIN, 0}, {owner_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;  // the owner ended
    if (fds[1].revents != 0) drain(sfd);
    if (fds[0].revents != 0) {
      unsigned char bytes[64];
      const ssize_t n = ::read(control, bytes, sizeof bytes);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // the owner closed its end: it dropped the child
      for (ssize_t i = 0; i < n && !end; ++i) {
        if (bytes[i] == SIGKILL) {
          end = true;
        } else {
          ::kill(target, bytes[i]);
        }
      }
    }
  }
  end_all(r, sfd, control);
  relay(r);
}
