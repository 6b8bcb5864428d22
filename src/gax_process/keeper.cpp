#include "gax_process/internal/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace gax_process::internal {

namespace {

// From here to the end of the file, code that runs after the fork: system calls only.

void close_from(int from, int to) {
  if (from > to) return;
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
  // Kernels before 5.9: one by one, as far as the descriptor limit goes.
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

[[noreturn]] void fail(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child: its group, standard streams, folder, signals, then the program.
[[noreturn]] void exec_child(const KeeperLaunch& l, int report) {
  if (l.group == KeeperLaunch::Group::process_group && ::setpgid(0, 0) != 0) fail(report, errno);
  if (l.group == KeeperLaunch::Group::session && ::setsid() < 0) fail(report, errno);
  for (int fd = 0; fd < 3; ++fd) {
    const int source = l.stdio[fd];
    if (source == -1) continue;
    if (source == -2) {
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null < 0) fail(report, errno);
      if (null != fd) {
        if (::dup2(null, fd) < 0) fail(report, errno);
        ::close(null);
      }
    } else if (source == fd) {
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(report, errno);
    } else if (::dup2(source, fd) < 0) {
      fail(report, errno);
    }
  }
  if (l.cwd != nullptr && ::chdir(l.cwd) != 0) fail(report, errno);
  // The report pipe closes on exec; nothing else of ours reaches the program.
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
  ::execve(l.program, l.argv, l.envp);
  fail(report, errno);
}

// SIGKILL to every process the keeper is the parent of: the child, and the orphans it adopted.
// False when the list cannot be read.
bool kill_children() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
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
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(fd);
  return true;
}

void drain(int sfd) {
  signalfd_siginfo info;
  while (::read(sfd, &info, sizeof info) > 0) {
  }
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

// Kills and reaps every descendant. Each kill makes the dead one's children orphans, which come to
// the keeper; the rounds go on until the keeper has no child at all.
void end_all(Reaped& r, int sfd) {
  for (;;) {
    const bool listed = kill_children();
    if (!reap_ended(r)) return;
    // Without the list nothing can be found: the child itself is what is left to wait for.
    if (!listed && r.done) return;
    if (!listed) ::kill(r.child, SIGKILL);
    pollfd p{sfd, POLLIN, 0};
    ::poll(&p, 1, 100);
    drain(sfd);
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

[[noreturn]] void keep(const KeeperLaunch& l, int control, int report) {
  // Signals sent to the keeper's group (a terminal's Ctrl-C) stay pending: only the control
  // socket decides when it ends.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  const int held[5] = {control, report, l.stdio[0], l.stdio[1], l.stdio[2]};
  close_all_except(3, held, 5);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail(report, errno);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) fail(report, errno);
  const pid_t child = ::_Fork();
  if (child < 0) fail(report, errno);
  if (child == 0) {
    ::close(control);
    ::close(sfd);
    exec_child(l, report);
  }
  // The report pipe, the child's streams and ours go: the keeper holds nothing the child's
  // readers wait on.
  const int mine[2] = {control, sfd};
  close_all_except(0, mine, 2);

  Reaped r{child};
  // Signals go to the child only while it is not reaped: until then its id (and its group's)
  // cannot name another process.
  const pid_t target = l.group == KeeperLaunch::Group::none ? child : -child;
  bool end = false;
  while (!end) {
    reap_ended(r);
    if (r.done) break;
    pollfd fds[2] = {{control, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) drain(sfd);
    if (fds[0].revents != 0) {
      unsigned char bytes[64];
      const ssize_t n = ::read(control, bytes, sizeof bytes);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // our end closed: that process is gone or dropped the child
      for (ssize_t i = 0; i < n && !end; ++i) {
        if (bytes[i] == SIGKILL) {
          end = true;
        } else {
          ::kill(target, bytes[i]);
        }
      }
    }
  }
  end_all(r, sfd);
  relay(r);
}

// A descriptor above the standard streams (the child's are wired onto 0..2), close-on-exec.
int lifted(int fd) {
  if (fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

}  // namespace

int start_keeper(const KeeperLaunch& launch, Keeper& out) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
  int rep[2] = {-1, -1};
  if (::pipe2(rep, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return err;
  }
  int fds[4] = {sv[0], sv[1], rep[0], rep[1]};
  int err = 0;
  for (int& fd : fds) {
    if (fd >= 0) fd = lifted(fd);
    if (fd < 0 && err == 0) err = errno;
  }
  auto close_all = [&] {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  };
  if (err != 0) {
    close_all();
    return err;
  }
  const int control = fds[0], keeper_control = fds[1], report_read = fds[2], report_write = fds[3];
  const pid_t pid = ::_Fork();
  if (pid < 0) {
    err = errno;
    close_all();
    return err;
  }
  if (pid == 0) {
    ::close(control);
    ::close(report_read);
    keep(launch, keeper_control, report_write);
  }
  ::close(keeper_control);
  ::close(report_write);
  // End of the pipe without a word: the program runs. A word: the errno of what failed.
  int reported = 0;
  ssize_t n;
  while ((n = ::read(report_read, &reported, sizeof reported)) < 0 && errno == EINTR) {
  }
  ::close(report_read);
  if (n == static_cast<ssize_t>(sizeof reported)) {
    ::close(control);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return reported != 0 ? reported : EINVAL;
  }
  out.pid = pid;
  out.control = control;
  return 0;
}

}  // namespace gax_process::internal
