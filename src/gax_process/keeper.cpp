#include "gax_process/internal/keeper.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "gax_async/blocking.hpp"
#include "gax_base/fork.hpp"
#include "gax_process/process.hpp"

extern char** environ;

namespace gax_process {

namespace {
bool executable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::string helper_program(std::string_view name, const char* build_path) {
  // Beside the binary this code is in: an installed module's directory holds its helpers.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&helper_program), &info) != 0 && info.dli_fname != nullptr) {
    std::error_code ec;
    auto self = std::filesystem::weakly_canonical(std::filesystem::path(info.dli_fname), ec);
    if (!ec) {
      auto beside = (self.parent_path() / name).string();
      if (executable(beside)) return beside;
    }
  }
  // A test binary of this build, or the module where the build left it.
  if (build_path != nullptr && executable(build_path)) return build_path;
  return {};
}

}  // namespace gax_process

namespace gax_process::internal {

namespace {

constexpr int kRecordPid = 1;
constexpr int kRecordError = 2;

std::string find_keeper() {
#ifdef GAX_KEEPER_BUILD_PATH
  return helper_program("gax-keeper", GAX_KEEPER_BUILD_PATH);
#else
  return helper_program("gax-keeper", nullptr);
#endif
}

// The lowest descriptor numbers of at least 3 that none of `taken` is.
std::pair<int, int> free_slots(const std::vector<int>& taken) {
  int found[2] = {-1, -1};
  int n = 0;
  for (int fd = 3; n < 2; ++fd)
    if (std::find(taken.begin(), taken.end(), fd) == taken.end()) found[n++] = fd;
  return {found[0], found[1]};
}

// Fields of /proc/<pid>/stat after the command's closing parenthesis: state, ppid, pgrp, session.
struct StatLine {
  char state = '?';
  pid_t ppid = 0, pgrp = 0, session = 0;
};

std::optional<StatLine> read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  StatLine s;
  if (!(rest >> s.state >> s.ppid >> s.pgrp >> s.session)) return std::nullopt;
  return s;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(task + "/" + e->d_name + "/children");
    pid_t c = 0;
    while (in >> c) out.push_back(c);
  }
  ::closedir(d);
  return out;
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void kill_noting(pid_t pid, std::vector<pid_t>& refused) {
  if (::kill(pid, SIGKILL) != 0 && errno == EPERM && std::find(refused.begin(), refused.end(), pid) == refused.end())
    refused.push_back(pid);
}

}  // namespace

int set_default_signals(posix_spawnattr_t* attr, short flags) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr, &none);
  // Dispositions we ignore (SIGPIPE under Python) must not leak into the child.
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &all);
  return rc;
}

const std::string& keeper_program() {
  static const std::string path = find_keeper();
  return path;
}

namespace {
// Found as the module loads, before any thread of it runs: a fork while another thread looked it
// up first would leave the child waiting in the static's guard for ever.
[[maybe_unused]] const bool g_keeper_found = (keeper_program(), true);

// Constant-initialised: a start reads it with one load, a fork never waits on it.
std::atomic<const std::string*> g_keeper_for_tests{nullptr};

constexpr int kReportSliceMs = 20;

// How long a keeper killed here gets to die before it is reaped: SIGKILL ends even a stopped one
// at once; only one held in the kernel takes longer, and is then left unreaped.
constexpr std::chrono::milliseconds kReapPatience{2'000};

// Whether `pid`, a child of ours that is not reaped, has exited within `limit`; never reaps. On its
// pidfd when there is one (woken by the exit), else asked in slices.
bool exited_within(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  constexpr int kSliceMs = 5;
  for (long waited = 0;; waited += kSliceMs) {
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, kSliceMs) > 0) return true;
    } else {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno != EINTR) return true;  // not ours to wait for any more
      } else if (info.si_pid != 0) {
        return true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
      }
    }
    if (waited >= limit.count()) return false;
  }
}

// The child a keeper reported, killed as the keeper would have ended it: with its group (its
// session's, which has the leader's id) unless it was started in the keeper's. Through a pidfd
// opened while it is still a child of the keeper, which is stopped and not reaped, so the pid is
// the one the keeper started; the group by its id only while that pidfd shows the child alive (a
// living leader's id names no other group).
void kill_reported_child(pid_t child, pid_t keeper, KeeperLaunch::Group group) {
  if (child <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (fd < 0) return;
  if (parent_of(child) == keeper) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0 && group != KeeperLaunch::Group::none) (void)::kill(-child, SIGKILL);
    (void)pidfd_send_signal(fd, SIGKILL);
  }
  ::close(fd);
}
}  // namespace

void set_keeper_program_for_tests(const std::string* program) {
  g_keeper_for_tests.store(program, std::memory_order_release);
}

void abandon_keeper(Keeper& k) {
  const pid_t keeper = k.pid;
  if (k.control >= 0) ::close(k.control);
  if (keeper > 0) {
    // Our child, not reaped: the pid is the keeper's until it is reaped here.
    const int keeper_fd = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));
    if (!exited_within(keeper, keeper_fd, kAbandonPatience)) {
      // Stopped first, so that it neither reaps nor forks while what it started is ended here.
      if (keeper_fd >= 0) {
        (void)pidfd_send_signal(keeper_fd, SIGSTOP);
      } else {
        (void)::kill(keeper, SIGSTOP);
      }
      kill_reported_child(k.child, keeper, k.group);
      std::vector<pid_t> refused;  // another user's below our keeper: nothing more to do for them
      if (keeper_fd >= 0) {
        kill_stopped_tree(keeper, keeper_fd, refused);
      } else {
        kill_tree(keeper, 10, refused);
      }
      // The keeper, and what is left in its own group (a child that had not left it yet, or one
      // started in it).
      (void)::kill(-keeper, SIGKILL);
      (void)exited_within(keeper, keeper_fd, kReapPatience);
    }
    while (::waitpid(keeper, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    if (keeper_fd >= 0) ::close(keeper_fd);
  }
  k = Keeper{};
}

int start_keeper(const KeeperLaunch& launch, Keeper& out) {
  int report = -1;
  if (const int rc = launch_keeper(launch, out, report); rc != 0) return rc;
  return await_keeper(out, report);
}

int launch_keeper(const KeeperLaunch& launch, Keeper& out, int& report) {
  const std::string* stand_in = g_keeper_for_tests.load(std::memory_order_acquire);
  const std::string& keeper = stand_in != nullptr ? *stand_in : keeper_program();
  if (keeper.empty()) return ENOEXEC;
  gax_base::NoForkSection window;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errno;
  int rep[2] = {-1, -1};
  if (::pipe2(rep, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return err;
  }
  const int control = sv[0], keeper_control = sv[1], report_read = rep[0], report_write = rep[1];
  auto close_all = [&] {
    for (int fd : {control, keeper_control, report_read, report_write}) ::close(fd);
  };
  // The keeper's two descriptors go where no stdio source is, so that no action undoes another.
  std::vector<int> taken = launch.stdio_sources;
  taken.push_back(keeper_control);
  taken.push_back(report_write);
  const auto [control_slot, report_slot] = free_slots(taken);
  posix_spawnattr_t attr;
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    close_all();
    return rc;
  }
  // After the caller's stdio actions, which read none of the slots.
  posix_spawn_file_actions_t* actions = launch.stdio;
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, keeper_control, control_slot);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, report_write, report_slot);
  // Its own process group from the first instruction: a signal to ours never reaches it.
  if (rc == 0) rc = set_default_signals(&attr, POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);

  const char group = launch.group == KeeperLaunch::Group::process_group ? 'p'
                     : launch.group == KeeperLaunch::Group::session     ? 's'
                                                                        : 'n';
  std::vector<std::string> head = {keeper,
                                   std::to_string(control_slot),
                                   std::to_string(report_slot),
                                   std::string(1, group),
                                   launch.cwd != nullptr ? launch.cwd : "-",
                                   launch.program};
  std::vector<char*> argv;
  for (auto& h : head) argv.push_back(h.data());
  for (char* const* a = launch.argv; a != nullptr && *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, keeper.c_str(), actions, &attr, argv.data(), launch.envp);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return rc;
  }
  ::close(keeper_control);
  ::close(report_write);
  out.pid = pid;
  out.child = -1;
  out.control = control;
  out.group = launch.group;
  report = report_read;
  return 0;
}

int await_keeper(Keeper& k, int report, std::chrono::milliseconds limit) {
  // Records until the pipe's end, which comes with the child's exec (or its failure): the keeper
  // and its child hold the only write ends, as no fork copied ours (launch_keeper).
  const std::stop_token stop = gax_async::current_job_stop();
  int err = 0;
  pid_t child = -1;
  int rec[2];
  std::size_t have = 0;
  long waited = 0;
  for (;;) {
    if (stop.stop_requested()) {
      err = ECANCELED;
      break;
    }
    pollfd p{report, POLLIN, 0};
    const int ready = ::poll(&p, 1, kReportSliceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      waited += kReportSliceMs;
      if (waited < limit.count()) continue;
      err = ETIMEDOUT;
      break;
    }
    const ssize_t n = ready < 0 ? -1 : ::read(report, reinterpret_cast<char*>(rec) + have, sizeof rec - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have < sizeof rec) continue;
    have = 0;
    if (rec[0] == kRecordPid) child = rec[1];
    if (rec[0] == kRecordError && err == 0) err = rec[1] != 0 ? rec[1] : EINVAL;
  }
  ::close(report);
  if (err == 0 && child <= 0) err = ECHILD;  // the keeper died before it started anything
  if (err != 0) {
    // The child it reported, if any, is ended with it.
    k.child = child;
    abandon_keeper(k);
    return err;
  }
  k.child = child;
  return 0;
}

KeeperReport read_report(int control) {
  KeeperReport out;
  if (control < 0) return out;
  std::string bytes;
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(control, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  for (std::size_t i = 0; i + sizeof(std::int32_t) <= bytes.size(); i += sizeof(std::int32_t)) {
    std::int32_t pid = 0;
    std::memcpy(&pid, bytes.data() + i, sizeof pid);
    if (pid == 0) {
      out.ended = true;
      break;
    }
    if (pid > 0) out.refused.push_back(pid);
  }
  return out;
}

void kill_tree(pid_t root, int rounds, std::vector<pid_t>& refused) {
  for (int round = 1;; ++round) {
    // The whole tree as it is now; every live one killed, so none can start more.
    bool alive = false;
    std::vector<pid_t> todo = children_of(root);
    std::set<pid_t> seen;
    while (!todo.empty()) {
      const pid_t p = todo.back();
      todo.pop_back();
      if (!seen.insert(p).second) continue;
      const auto st = read_stat(p);
      if (!st || st->state == 'Z' || st->state == 'X') continue;
      const bool was_refused = std::find(refused.begin(), refused.end(), p) != refused.end();
      kill_noting(p, refused);
      if (!was_refused && std::find(refused.begin(), refused.end(), p) == refused.end()) alive = true;
      for (pid_t c : children_of(p)) todo.push_back(c);
    }
    if (!alive || round >= rounds) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t parent_of(pid_t pid) {
  const auto st = read_stat(pid);
  return st ? st->ppid : -1;
}

void kill_stopped_tree(pid_t root, int root_fd, std::vector<pid_t>& refused) {
  if (root_fd < 0) return;
  struct Found {
    pid_t pid;
    int fd;  // owned
  };
  std::vector<Found> found;
  auto note = [&refused](pid_t p) {
    if (std::find(refused.begin(), refused.end(), p) == refused.end()) refused.push_back(p);
  };
  const int root_copy = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 3);
  if (root_copy < 0) return;
  found.push_back({root, root_copy});
  // A bound on what one walk takes on, against a tree that forks faster than it is read.
  constexpr std::size_t kMostFound = 4096;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto [pid, fd] = found[i];
    if (pidfd_send_signal(fd, SIGSTOP) != 0 && errno == EPERM) note(pid);
    // Only while it has not exited is the children list read through its pid its own.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) continue;
    for (pid_t c : children_of(pid)) {
      if (found.size() >= kMostFound) break;
      const int cfd = static_cast<int>(::syscall(SYS_pidfd_open, c, 0));
      if (cfd < 0) continue;
      // Opened on what is still a child of the stopped one: the pid was not taken by another.
      if (parent_of(c) != pid) {
        ::close(cfd);
        continue;
      }
      found.push_back({c, cfd});
    }
  }
  for (const auto& [pid, fd] : found) {
    if (pidfd_send_signal(fd, SIGKILL) != 0 && errno == EPERM) note(pid);
    ::close(fd);
  }
}

int kill_members(pid_t id, bool session, std::vector<pid_t>& refused) {
  if (id <= 0) return 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  std::vector<pid_t> found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
    const auto st = read_stat(p);
    if (!st || st->state == 'Z' || st->state == 'X') continue;
    if ((session ? st->session : st->pgrp) == id) found.push_back(p);
  }
  ::closedir(d);
  for (pid_t p : found) kill_noting(p, refused);
  return static_cast<int>(found.size());
}

namespace {

// The access mode of a process's descriptor, from its fdinfo; -1 when it cannot be read.
int access_mode(const std::string& fdinfo) {
  std::ifstream in(fdinfo);
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string octal;
      in >> octal;
      return static_cast<int>(std::strtol(octal.c_str(), nullptr, 8) & O_ACCMODE);
    }
  }
  return -1;
}

}  // namespace

void kill_holders(const std::vector<PipeEnd>& ends, std::vector<pid_t>& refused) {
  if (ends.empty()) return;
  std::vector<std::string> names;
  for (const auto& e : ends) names.push_back("pipe:[" + std::to_string(e.inode) + "]");
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  std::vector<pid_t> found;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
    if (p == self) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
      char target[64];
      const ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      const auto at = std::find(names.begin(), names.end(), target);
      if (at != names.end() &&
          access_mode(std::string("/proc/") + e->d_name + "/fdinfo/" + f->d_name) == ends[at - names.begin()].mode) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) found.push_back(p);
  }
  ::closedir(d);
  for (pid_t p : found) kill_noting(p, refused);
}

}  // namespace gax_process::internal
