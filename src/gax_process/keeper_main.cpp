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
// the control socket (native int32s), what runs below it is killed too, and the keeper exits.
// The report ends with a 0: the owner then knows the keeper ended the run itself, and that nothing
// of the run is left but the pids before it. A keeper killed on the way says nothing of the kind.
//
// Report pipe records, two native ints each: {1, child pid} once the child is forked, {2, errno} when
// the keeper's set-up or the child's exec fails. The pipe closes on the child's exec.
//
// Only libc: nothing of the owner's libraries runs here, and the program stays a few pages.
#include <dirent.h>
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
#include <cstdio>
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
// The report's last entry: the run was ended here.
constexpr std::int32_t kEnded = 0;

struct Sweep {
  bool listed = false;  // the list of children could be read
  int killed = 0;       // signals delivered
  int refused = 0;      // pids that refused them (EPERM)
  pid_t refused_pids[kMostRefused] = {};

  void refuse(pid_t p) {
    for (int i = 0; i < refused; ++i)
      if (refused_pids[i] == p) return;
    if (refused < kMostRefused) refused_pids[refused++] = p;
  }
  // SIGKILL to `p`; true when it was delivered.
  bool hit(pid_t p) {
    if (::kill(p, SIGKILL) == 0) {
      ++killed;
      return true;
    }
    if (errno == EPERM) refuse(p);
    return false;
  }
};

// Calls f(pid) for each number of a file of pids separated by white space (a children list);
// false when the file cannot be opened.
template <class F>
bool for_each_pid_in(const char* path, F f) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  long pid = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else {
        if (pid > 0) f(static_cast<pid_t>(pid));
        pid = 0;
      }
    }
  }
  if (pid > 0) f(static_cast<pid_t>(pid));
  ::close(fd);
  return true;
}

// Calls f(child) for each child of `pid`, from the children lists of its threads.
template <class F>
void for_each_child(pid_t pid, F f) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* d = ::opendir(path);
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char list[64 + sizeof e->d_name];
    std::snprintf(list, sizeof list, "/proc/%d/task/%s/children", static_cast<int>(pid), e->d_name);
    for_each_pid_in(list, f);
  }
  ::closedir(d);
}

// Whether `pid` still runs: not a zombie, not gone.
bool running(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The state follows the command's closing parenthesis (the command may hold one itself).
  const char* close = nullptr;
  for (const char* c = buf; *c != '\0'; ++c)
    if (*c == ')') close = c;
  return close != nullptr && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X' && close[2] != '\0';
}

// SIGKILL to what runs below a child the keeper may not signal: it is still the run's, and what
// dies there comes to the keeper as an orphan (or is a zombie its parent reaps), so the rounds
// find the rest. Walked through the children lists, so it costs what the run made.
void kill_below(pid_t root, Sweep& s) {
  constexpr int kMostVisited = 4096;
  pid_t todo[256];
  int n = 0, visited = 0;
  auto push = [&](pid_t p) {
    if (n < static_cast<int>(sizeof todo / sizeof todo[0])) todo[n++] = p;
  };
  for_each_child(root, push);
  while (n > 0 && visited++ < kMostVisited) {
    const pid_t p = todo[--n];
    if (!running(p)) continue;
    s.hit(p);
    for_each_child(p, push);
  }
}

// SIGKILL to every process the keeper is the parent of (the child, and the orphans it adopted),
// and to what runs below those that refuse it.
Sweep kill_children() {
  Sweep s;
  s.listed = for_each_pid_in("/proc/thread-self/children", [&s](pid_t p) { s.hit(p); });
  for (int i = 0; i < s.refused; ++i) kill_below(s.refused_pids[i], s);
  return s;
}

void drain(int sfd) {
  signalfd_siginfo info;
  while (::read(sfd, &info, sizeof info) > 0) {
  }
}

// Kills and reaps every descendant. Each kill makes the dead one's children orphans, which come to
// the keeper; the rounds go on until the keeper has no child, or only children it may not signal,
// or the rounds are spent. Those that refused are reported on the control socket, then the end.
void end_all(Reaped& r, int sfd, int control) {
  Sweep last;
  for (int idle = 0;;) {
    // What has died is reaped first, so that a dead one is never reported as refusing. Nothing at
    // all below the keeper: nothing is left (a dead one's children came here before it could be
    // reaped).
    if (!reap_ended(r)) {
      last = Sweep{};
      break;
    }
    last = kill_children();
    if (!reap_ended(r)) {
      last = Sweep{};
      break;
    }
    // Without the list nothing can be found: the child itself is what is left to wait for.
    if (!last.listed && r.done) break;
    if (!last.listed) ::kill(r.child, SIGKILL);
    // Nothing that may be signalled is left, or no more time: what refused stays, reported.
    if ((last.listed && last.killed == 0 && last.refused > 0) || idle >= kIdleRounds) break;
    pollfd p{sfd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) ++idle;
    drain(sfd);
  }
  std::int32_t report[kMostRefused + 1];
  int n = 0;
  for (int i = 0; i < last.refused; ++i) report[n++] = last.refused_pids[i];
  report[n++] = kEnded;
  write_all(control, report, sizeof(std::int32_t) * static_cast<size_t>(n));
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
