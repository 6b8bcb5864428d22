#include "gax_testing/crash_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

namespace gax_testing {
namespace {

constexpr const char* kAckFdEnv = "GAX_CRASH_ACK_FD";

}  // namespace

int crash_rounds(int short_default) {
  if (const char* v = std::getenv("GAX_CRASH_ROUNDS")) {
    const int n = std::atoi(v);
    if (n > 0) return n;
  }
  return short_default;
}

const char* crash_child_env(const char* name) {
  if (std::getenv(kAckFdEnv) == nullptr) return nullptr;
  return std::getenv(name);
}

void crash_report(std::string_view line) {
  const char* fd_text = std::getenv(kAckFdEnv);
  if (fd_text == nullptr) return;
  std::string msg(line);
  msg.push_back('\n');
  // One write per report: a line reaches the pipe whole or (killed mid-call) not at all.
  (void)!::write(std::atoi(fd_text), msg.data(), msg.size());
}

void crash_fail(std::string_view text, int status) {
  crash_report("ERR " + std::string(text));
  std::_Exit(status);
}

CrashChildResult run_crash_round(const std::string& child_test, const char* path_env, const std::string& path,
                                 const char* round_env, int round) {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(1000, 40000);
  return run_crash_child(child_test, {{path_env, path}, {round_env, std::to_string(round)}},
                         std::chrono::microseconds(delay_us(rng)), round % 2 == 1 ? 2 : 1);
}

std::map<std::string, std::uint64_t> last_acked(const std::vector<std::string>& acked) {
  std::map<std::string, std::uint64_t> last;
  for (const std::string& line : acked) {
    const auto sp = line.find(' ');
    last[line.substr(0, sp)] = std::stoull(line.substr(sp + 1));
  }
  return last;
}

CrashChildResult run_crash_child(const std::string& child_test,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 std::chrono::microseconds kill_after, int reports_before_delay) {
  CrashChildResult out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.error = "ERR pipe failed";
    return out;
  }
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  env_text.push_back(std::string(kAckFdEnv) + "=3");
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + child_test;
  char* argv[] = {const_cast<char*>("crash-child"), filter.data(), nullptr};
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(devnull);
  // Wait until the child has opened its journal (and, when asked, acknowledged its first record;
  // or died: the pipe then reads end of file), let it work for a while, then kill it wherever it
  // is. A child that hangs before those lines is killed at the bound like any other.
  std::string buf;
  char chunk[4096];
  const auto ready_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto lines = [&buf] { return static_cast<int>(std::count(buf.begin(), buf.end(), '\n')); };
  while (lines() < reports_before_delay && buf.find("ERR ") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ready_by - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // The kill point itself is what the test varies: a random delay, not an ordering wait.
  std::this_thread::sleep_for(kill_after);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  std::size_t start = 0;
  while (start < buf.size()) {
    const auto end = buf.find('\n', start);
    if (end == std::string::npos) break;  // a report cut by the kill: not an acknowledgement
    std::string line = buf.substr(start, end - start);
    start = end + 1;
    if (line == "READY") {
      out.ready = true;
    } else if (line.starts_with("ERR ")) {
      out.error = line;
    } else {
      out.acked.push_back(std::move(line));
    }
  }
  if (!out.ready && out.error.empty()) out.error = "ERR the child never reported READY";
  return out;
}

}  // namespace gax_testing
