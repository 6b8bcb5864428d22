#include "gax_testing/fork_child.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>

#include "gax_base/fork.hpp"
#include "gax_testing/eventually.hpp"

namespace gax_testing {

int child_status(const std::function<int()>& in_child, std::chrono::milliseconds limit) {
  // What the parent has buffered would otherwise be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -4;
  if (pid == 0) {
    int rc = 125;
    try {
      rc = in_child();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

int child_status_while_held(const std::function<void(const std::function<void()>& park)>& hold,
                            const std::function<int()>& in_child, std::chrono::milliseconds limit) {
  std::atomic<bool> parked{false}, release{false};
  std::thread holder([&] {
    try {
      hold([&] {
        parked = true;
        (void)eventually([&] { return release.load(); }, 2 * limit + std::chrono::seconds(5));
      });
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
  });
  if (!eventually([&] { return parked.load(); }, limit)) {
    release = true;
    holder.join();
    return -3;
  }
  const int status = child_status(in_child, limit);
  release = true;
  holder.join();
  return status;
}

int refused_across_fork(const std::function<void()>& call) {
  try {
    call();
    return 3;
  } catch (const gax_base::HeldAcrossFork&) {
    return 0;
  } catch (const std::exception& e) {
    return std::string_view(e.what()).find("was forked") != std::string_view::npos ? 0 : 4;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return 4;
  }
}

}  // namespace gax_testing
