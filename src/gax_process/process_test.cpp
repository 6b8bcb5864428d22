#include "gax_process/process.hpp"
#include "gax_base/fork.hpp"
#include "gax_process/internal/child_access.hpp"
#include "gax_process/internal/keeper.hpp"
#include "gax_process/internal/preload.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/shell.hpp"
#include "gax_testing/temp_dir.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "gax_async/coro.hpp"
#include "gax_async/runtime.hpp"
#include "gax_async/sync.hpp"

namespace gax_process {
namespace {

using namespace std::chrono_literals;
using gax_async::block_on;

using gax_testing::eventually;

Spec sh(std::string script) { return Spec{.argv = {"sh", "-c", std::move(script)}}; }

Output run_ok(Spec spec, std::chrono::milliseconds limit = 20s, std::chrono::milliseconds grace = 2s) {
  auto r = block_on(run(std::move(spec), limit, grace));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : Output{};
}

// Whether a process still runs (a zombie or a vanished pid does not).
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// This process's children, from its threads' children lists, sorted.
std::vector<pid_t> internal_children_of_self() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t c = 0;
    while (in >> c) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether `pid` is gone entirely (reaped, not even a zombie).
bool vanished(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

using gax_testing::TempDir;

TEST(RunStatus, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus want;
    bool success;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0}, true},
      {"exit 3", {.code = 3}, false},
      {"kill -9 $$", {.signal = SIGKILL}, false},
      {"kill -TERM $$", {.signal = SIGTERM}, false},
  };
  for (const auto& c : cases) {
    auto o = run_ok(sh(c.script));
    EXPECT_EQ(o.status, c.want) << c.script << ": " << o.status.to_string();
    EXPECT_EQ(o.status.success(), c.success) << c.script;
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ((ExitStatus{.signal = 9}).to_string(), "signal: 9 (SIGKILL)");
  EXPECT_EQ((ExitStatus{.code = 3}).to_string(), "exit status: 3");
}

TEST(RunOutput, SeparatesStdoutAndStderrAndFeedsStdin) {
  auto spec = sh("cat; echo to-err >&2; printf 'x\\0y'");
  spec.stdin_data = "from stdin\n";
  auto o = run_ok(spec);
  EXPECT_EQ(o.out, std::string("from stdin\nx\0y", 14));
  EXPECT_EQ(o.err, "to-err\n");
  EXPECT_TRUE(o.status.success());
}

TEST(RunOutput, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  // Far beyond a pipe's buffer on every stream at once.
  auto spec = sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; cat");
  spec.stdin_data = std::string(5'000'000, 'i');
  auto o = run_ok(spec, 60s);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.out.size(), 5'000'000u);
  EXPECT_EQ(o.out.find_first_not_of('i'), std::string::npos);
  EXPECT_EQ(o.err.size(), 3'000'000u);
  EXPECT_EQ(o.err.find_first_not_of('e'), std::string::npos);
}

TEST(RunOutput, ChildIgnoringItsInputStillFinishes) {
  // Writing to a pipe nobody reads gives EPIPE (not a SIGPIPE death of ours).
  auto spec = sh("exit 4");
  spec.stdin_data = std::string(2'000'000, 'z');
  auto o = run_ok(spec);
  EXPECT_EQ(o.status.code, 4);
}

TEST(RunOutput, OutputPastTheLimitIsNeitherReadNorKept) {
  struct Case {
    const char* script;
    std::size_t limit;
    std::size_t out_size, err_size;
    bool out_cut, err_cut;
  } cases[] = {
      // Half a gigabyte offered: the first MiB is kept and the writer stops at the closed pipe.
      {"head -c 536870912 /dev/zero", 1 << 20, 1 << 20, 0, true, false},
      // A writer that never ends on its own ends with the pipe (no deadline here).
      {"cat /dev/zero", 1 << 20, 1 << 20, 0, true, false},
      // Exactly the limit is not a cut.
      {"head -c 1000 /dev/zero", 1000, 1000, 0, false, false},
      // Each stream has its own limit; the shell goes on after the cut stream.
      {"head -c 5000 /dev/zero >&2; echo ok", 1000, 3, 1000, false, true},
      {"printf abc", 0, 3, 0, false, false},
  };
  for (const auto& c : cases) {
    auto spec = sh(c.script);
    spec.output_limit = c.limit;
    auto o = run_ok(spec, 20s);
    EXPECT_FALSE(o.timed_out) << c.script;
    EXPECT_EQ(o.out.size(), c.out_size) << c.script;
    EXPECT_EQ(o.err.size(), c.err_size) << c.script;
    EXPECT_EQ(o.out_cut, c.out_cut) << c.script;
    EXPECT_EQ(o.err_cut, c.err_cut) << c.script;
  }
  // A writer that ignores the closed pipe is still ended and reaped at the deadline. Its first
  // write already passes the limit, so the cut does not depend on how fast a busy machine runs it.
  auto spec = sh("trap '' PIPE; head -c 8192 /dev/zero; while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done");
  spec.output_limit = 4096;
  auto o = run_ok(spec, 1s, 1s);
  EXPECT_EQ(o.out.size(), 4096u);
  EXPECT_TRUE(o.out_cut);
}

TEST(RunTimeout, KillsTheWholeGroupAndReaps) {
  // The grandchild prints its pid, then both sleep far beyond the limit.
  auto start = std::chrono::steady_clock::now();
  auto o = run_ok(sh("sleep 100 & echo $!; echo $$; sleep 100"), 300ms, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.status.signal, SIGTERM);
  std::istringstream lines(o.out);
  pid_t grandchild = 0, leader = 0;
  lines >> grandchild >> leader;
  ASSERT_GT(grandchild, 0) << o.out;
  ASSERT_GT(leader, 0) << o.out;
  EXPECT_TRUE(eventually([&] { return !running(grandchild); }));
  EXPECT_TRUE(vanished(leader));  // reaped, not left a zombie
}

TEST(RunTimeout, LeftoverHoldingTheOutputIsKilledThoughTheLeaderExited) {
  // The leader exits at once, but a background member keeps stdout open:
  // the run times out, and that member must not survive it. The limit leaves
  // a busy machine time to start the shell and let it exit before it.
  auto o = run_ok(sh("sleep 100 & echo $!"), 1s, 2s);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.status.code, 0);
  pid_t grandchild = std::atoi(o.out.c_str());
  ASSERT_GT(grandchild, 0) << o.out;
  EXPECT_TRUE(eventually([&] { return !running(grandchild); }));
}

TEST(RunTimeout, NoLimitWhenZeroNegativeOrHuge) {
  for (auto limit : {0ms, -5ms, std::chrono::milliseconds::max()}) {
    auto o = run_ok(sh("sleep 0.2; echo done"), limit);
    EXPECT_FALSE(o.timed_out) << limit.count();
    EXPECT_EQ(o.out, "done\n") << limit.count();
  }
}

TEST(Terminate, EscalatesToKillForAProcessIgnoringTerm) {
  auto child = spawn(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"));
  ASSERT_TRUE(child.has_value()) << child.error();
  auto pid = child->pid();
  auto t = block_on([](Child& c) -> gax_async::Task<std::pair<ExitStatus, std::chrono::nanoseconds>> {
    auto line = co_await c.read_line(Stream::out);
    EXPECT_EQ(line, std::optional<std::string>("ready"));
    auto start = std::chrono::steady_clock::now();
    auto st = co_await c.terminate(300ms);
    co_return std::pair{st, std::chrono::steady_clock::now() - start};
  }(*child));
  EXPECT_EQ(t.first.signal, SIGKILL);
  EXPECT_GE(t.second, 300ms);
  EXPECT_LT(t.second, 3s);
  EXPECT_TRUE(vanished(pid));
}

TEST(Terminate, ProcessHonouringTermEndsWithoutWaitingTheGrace) {
  auto child = spawn(Spec{.argv = {"sleep", "100"}});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto start = std::chrono::steady_clock::now();
  auto st = block_on(child->terminate(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(st.signal, SIGTERM);
  // Terminating again, or waiting, reports the same status.
  EXPECT_EQ(block_on(child->terminate(10s)), st);
  EXPECT_EQ(block_on(child->wait()), st);
}

TEST(SpawnErrors, ReportTheSystemMessage) {
  TempDir dir;
  auto not_exec = dir.path() / "script";
  std::ofstream(not_exec) << "#!/bin/sh\nexit 0\n";
  struct Case {
    Spec spec;
    std::string want;
  };
  const Case cases[] = {
      {Spec{.argv = {"gax-no-such-program-xyz"}}, "No such file or directory"},
      {Spec{.argv = {"/nonexistent/dir/prog"}}, "No such file or directory"},
      {Spec{.argv = {not_exec.string()}}, "Permission denied"},
      {Spec{.argv = {"true"}, .cwd = dir.path() / "missing"}, "No such file or directory"},
      {Spec{.argv = {}}, "no program given"},
  };
  for (const auto& c : cases) {
    auto r = spawn(c.spec);
    ASSERT_FALSE(r.has_value()) << (c.spec.argv.empty() ? "" : c.spec.argv[0]);
    EXPECT_EQ(r.error(), c.want);
  }
  auto r = block_on(run(Spec{.argv = {"gax-no-such-program-xyz"}}, 1s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(SpawnSetup, EnvironmentCwdAndPathLookup) {
  TempDir dir;
  ::setenv("GAX_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("GAX_PROCESS_TEST_DROP", "dropped", 1);
  auto spec = sh("echo \"$GAX_PROCESS_TEST_KEEP|${GAX_PROCESS_TEST_DROP-unset}|$NEW|$(pwd)\"");
  spec.env_set["NEW"] = "a b";
  spec.env_remove = {"GAX_PROCESS_TEST_DROP"};
  spec.cwd = dir.path();
  EXPECT_EQ(run_ok(spec).out, "kept|unset|a b|" + dir.path().string() + "\n");

  auto clean = Spec{.argv = {"/bin/sh", "-c", "echo \"${GAX_PROCESS_TEST_KEEP-unset}|$ONLY\""},
                    .env_set = {{"ONLY", "1"}},
                    .clear_env = true};
  EXPECT_EQ(run_ok(clean).out, "unset|1\n");

  // The program is looked up along the child's PATH when one is given.
  auto tool = dir.path() / "gax-test-tool";
  std::ofstream(tool) << "#!/bin/sh\necho tool ran\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  auto via_path = Spec{.argv = {"gax-test-tool"}, .env_set = {{"PATH", "/nonexistent:" + dir.path().string()}}};
  EXPECT_EQ(run_ok(via_path).out, "tool ran\n");
}

// A caller's descriptors become the child's standard streams, with a keeper between them or
// without: one socket as both stdin and stdout, which the caller reads and writes itself.
TEST(SpawnSetup, CallersDescriptorsBecomeTheChildsStreams) {
  for (bool keeper : {false, true}) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto spec = sh("read line; echo \"got $line\"");
    spec.in = spec.out = Spec::Stdio::fd;
    spec.in_fd = spec.out_fd = pair[1];
    spec.end_descendants = keeper;
    auto child = spawn(spec);
    ::close(pair[1]);
    ASSERT_TRUE(child) << child.error();
    ASSERT_EQ(::write(pair[0], "hello\n", 6), 6);
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(pair[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(pair[0]);
    EXPECT_EQ(out, "got hello\n") << "keeper: " << keeper;
    EXPECT_TRUE(block_on(child->wait()).success());
  }
  // Stdio::fd without a descriptor is refused.
  auto missing = sh("true");
  missing.in = Spec::Stdio::fd;
  EXPECT_FALSE(spawn(missing));
}

TEST(SpawnSetup, SanitizerRuntimesLeaveThePreloadAndTheRestStays) {
  struct Case {
    std::string preload, kept;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libasan.so.8", ""},
      {"libasan.so.8:/opt/libfoo.so", "/opt/libfoo.so"},
      {"/usr/lib/x86_64-linux-gnu/libasan.so.8:/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", ""},
      {"/opt/libfoo.so /usr/lib/gcc/x86_64-linux-gnu/12/libubsan.so:libbar.so", "/opt/libfoo.so:libbar.so"},
      {"/usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.asan-x86_64.so", ""},
      {"::libfoo.so::", "libfoo.so"},
      {"/opt/libasanity.so:/opt/asan/libfoo.so", "/opt/libasanity.so:/opt/asan/libfoo.so"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::without_sanitizer_runtimes(c.preload), c.kept) << c.preload;
}

TEST(SpawnSetup, ASanitizedBuildsChildrenDoNotInheritItsPreloadedRuntime) {
  if (!internal::sanitized_build) GTEST_SKIP() << "only a sanitized build takes its runtime out of LD_PRELOAD";
  // What a host with the runtime preloaded passes on (set after this process started: it loads
  // nothing here). A child given LD_PRELOAD by its caller keeps it as given.
  const char* before = std::getenv("LD_PRELOAD");
  const std::string saved = before ? before : "";
  ::setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libasan.so.8:/usr/lib/x86_64-linux-gnu/libstdc++.so.6", 1);
  EXPECT_EQ(run_ok(sh("echo \"${LD_PRELOAD-unset}\"")).out, "unset\n");
  auto given = sh("echo \"${LD_PRELOAD-unset}\"");
  given.env_set["LD_PRELOAD"] = "";
  EXPECT_EQ(run_ok(given).out, "\n");
  if (before)
    ::setenv("LD_PRELOAD", saved.c_str(), 1);
  else
    ::unsetenv("LD_PRELOAD");
}

TEST(SpawnSetup, TheKeeperGetsTheHostsSanitizerOptionsThatTheChildDoesNotSet) {
  struct Case {
    const char* name;
    std::vector<const char*> host;
    std::vector<std::string> child, want;
  };
  const Case cases[] = {
      {"none in the host", {"PATH=/bin", "HOME=/h"}, {"PATH=/usr/bin"}, {"PATH=/usr/bin"}},
      {"each option added and named",
       {"ASAN_OPTIONS=log_path=/l/asan", "PATH=/bin", "UBSAN_OPTIONS=print_stacktrace=1", "LSAN_OPTIONS="},
       {"PATH=/usr/bin"},
       {"PATH=/usr/bin", "ASAN_OPTIONS=log_path=/l/asan", "UBSAN_OPTIONS=print_stacktrace=1",
        "LSAN_OPTIONS=", "GAX_KEEPER_OWN_ENV=ASAN_OPTIONS:UBSAN_OPTIONS:LSAN_OPTIONS"}},
      {"the child's own value stays and is not named",
       {"ASAN_OPTIONS=log_path=/l/asan", "UBSAN_OPTIONS=halt_on_error=0"},
       {"UBSAN_OPTIONS=mine"},
       {"UBSAN_OPTIONS=mine", "ASAN_OPTIONS=log_path=/l/asan", "GAX_KEEPER_OWN_ENV=ASAN_OPTIONS"}},
      {"added to the list the caller gave the keeper",
       {"ASAN_OPTIONS=a=1"},
       {"GAX_KEEPER_OWN_ENV=MINE", "MINE=1"},
       {"GAX_KEEPER_OWN_ENV=MINE:ASAN_OPTIONS", "MINE=1", "ASAN_OPTIONS=a=1"}},
      {"look-alike names are not options", {"ASAN_OPTIONS_X=1", "XASAN_OPTIONS=1", "ASAN_OPTIONS"}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> host = c.host;
    host.push_back(nullptr);
    EXPECT_EQ(internal::keeper_env(c.child, host.data()), c.want) << c.name;
  }
}

TEST(SpawnSetup, TheKeepersOwnVariablesDoNotReachItsChild) {
  // The keeper takes out what it is told is its own, and only that; the child's folder holds
  // the keeper's environment as it was given (/proc/<keeper>/environ keeps the initial block).
  auto spec =
      sh("echo \"${KEEPERS-unset} ${ALSO-unset} ${GAX_KEEPER_OWN_ENV-unset} ${CHILDS-unset}\"; "
         "tr '\\0' '\\n' < /proc/$PPID/environ | grep -c '^KEEPERS=1$'");
  spec.end_descendants = true;
  spec.env_set = {{"KEEPERS", "1"}, {"ALSO", "2"}, {"CHILDS", "3"}, {"GAX_KEEPER_OWN_ENV", "KEEPERS::ALSO"}};
  EXPECT_EQ(run_ok(spec).out, "unset unset unset 3\n1\n");
}

TEST(SpawnSetup, ASanitizedBuildsOptionsReachItsKeeperAndNotTheChild) {
  if (!internal::sanitized_build) GTEST_SKIP() << "only a sanitized build hands its options to the keeper";
  const char* before = std::getenv("ASAN_OPTIONS");
  const std::string saved = before ? before : "";
  // What the sanitizer run sets (set here after this process started: its runtime reads nothing).
  ::setenv("ASAN_OPTIONS", (saved.empty() ? "detect_leaks=0" : saved).c_str(), 1);
  const std::string options = std::getenv("ASAN_OPTIONS");
  auto spec = sh("echo \"${ASAN_OPTIONS-unset}\"; tr '\\0' '\\n' < /proc/$PPID/environ | grep '^ASAN_OPTIONS='");
  spec.end_descendants = true;
  spec.clear_env = true;
  spec.env_set = {{"PATH", "/usr/bin:/bin"}};
  EXPECT_EQ(run_ok(spec).out, "unset\nASAN_OPTIONS=" + options + "\n");
  // Inherited, they do not reach a child either; given by the caller, they do.
  EXPECT_EQ(run_ok(sh("echo \"${ASAN_OPTIONS-unset}\"")).out, "unset\n");
  auto given = sh("echo \"${ASAN_OPTIONS-unset}\"");
  given.env_set["ASAN_OPTIONS"] = "mine";
  EXPECT_EQ(run_ok(given).out, "mine\n");
  if (before)
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
}

TEST(SpawnSetup, GroupsAndSessions) {
  struct Case {
    Spec::Group group;
    bool own_group;
    bool own_session;
  };
  for (auto c : {Case{Spec::Group::new_process_group, true, false}, Case{Spec::Group::new_session, true, true},
                 Case{Spec::Group::none, false, false}}) {
    auto spec = Spec{.argv = {"sleep", "100"}, .group = c.group};
    auto child = spawn(spec);
    ASSERT_TRUE(child.has_value()) << child.error();
    pid_t pid = child->pid();
    EXPECT_EQ(::getpgid(pid) == pid, c.own_group);
    EXPECT_EQ(::getsid(pid) == pid, c.own_session);
    if (!c.own_group) {
      EXPECT_EQ(::getpgid(pid), ::getpgrp());
    }
    EXPECT_EQ(block_on(child->terminate(2s)).signal, SIGTERM);
  }
}

TEST(SpawnSetup, AChildJoiningAnotherGroupIsSignalledAlone) {
  auto leader = spawn(Spec{.argv = {"sleep", "100"}});
  ASSERT_TRUE(leader.has_value()) << leader.error();
  const pid_t group = leader->pid();
  auto member = spawn(Spec{.argv = {"sleep", "100"}, .group = Spec::Group::join, .join_group = group});
  ASSERT_TRUE(member.has_value()) << member.error();
  EXPECT_EQ(::getpgid(member->pid()), group);
  // Stopping the member signals it only: the group it joined is not its own.
  EXPECT_EQ(block_on(member->terminate(2s)).signal, SIGTERM);
  EXPECT_TRUE(running(group));
  EXPECT_EQ(block_on(leader->terminate(2s)).signal, SIGTERM);
  auto stray = spawn(Spec{.argv = {"sleep", "100"}, .group = Spec::Group::join});
  EXPECT_FALSE(stray.has_value()) << "a group to join must be named";
}

TEST(SpawnSetup, ChildGetsCleanSignalsAndNoStrayDescriptors) {
  // Dispositions and masks of ours (Python ignores SIGPIPE; the runtime's
  // threads block it) and descriptors without close-on-exec must not leak.
  struct sigaction ign {
  }, old_pipe{}, old_usr1{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGUSR1, &ign, &old_usr1);
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ASSERT_EQ(::dup2(stray, 200), 200);
  // The spawned process reports on itself: after `exec` the reader is that process, whereas the
  // status of a shell read from its child shows whatever mask the shell holds while it waits.
  for (const bool kept : {false, true}) {
    auto script = sh("ls /proc/$$/fd; exec grep -E '^Sig(Ign|Blk)' /proc/self/status");
    script.end_descendants = kept;
    // Spawned from a runtime thread, where SIGPIPE is blocked.
    auto o = block_on([](Spec s) -> gax_async::Task<Output> {
      auto r = co_await run(std::move(s), 10s);
      co_return r ? *r : Output{};
    }(script));
    auto mask = [&](const char* key) -> unsigned long long {
      auto at = o.out.find(key);
      if (at == std::string::npos) return ~0ull;
      return std::stoull(o.out.substr(at + std::strlen(key)), nullptr, 16);
    };
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_EQ(mask("SigBlk:\t"), 0u) << o.out;
    // glibc's spawn leaves its two internal signals ignored; ours must not be.
    auto ignored = mask("SigIgn:\t");
    EXPECT_EQ(ignored & bit(SIGPIPE), 0u) << o.out;
    EXPECT_EQ(ignored & bit(SIGUSR1), 0u) << o.out;
    EXPECT_EQ(ignored & ((1ull << 31) - 1), 0u) << o.out;
    EXPECT_EQ(o.out.find("\n200\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.substr(0, o.out.find("Sig")), "0\n1\n2\n") << "kept=" << kept;
  }
  ::close(200);
  ::close(stray);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
}

TEST(Streaming, ReadLinesAsTheyComeAndTheLastUnterminatedOne) {
  auto child = spawn(sh("printf 'one\\ntwo\\n'; sleep 0.1; printf 'three'"));
  ASSERT_TRUE(child.has_value()) << child.error();
  auto lines = block_on([](Child& c) -> gax_async::Task<std::vector<std::string>> {
    std::vector<std::string> v;
    while (auto l = co_await c.read_line(Stream::out)) v.push_back(*l);
    co_await c.wait();
    co_return v;
  }(*child));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(Streaming, CancelledReadLosesNoData) {
  auto child = spawn(sh("printf 'first'; sleep 0.3; printf ' line\\n'"));
  ASSERT_TRUE(child.has_value()) << child.error();
  auto r = block_on([](Child& c) -> gax_async::Task<std::pair<bool, std::optional<std::string>>> {
    auto early = co_await gax_async::timeout(100ms, c.read_line(Stream::out));
    auto later = co_await c.read_line(Stream::out);
    co_return std::pair{early.has_value(), later};
  }(*child));
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second, std::optional<std::string>("first line"));
}

TEST(Streaming, ReadIntoTakesBufferedBytesFirstThenThePipeUntilTheEnd) {
  auto child = spawn(sh("printf 'ab\\ncdef'; sleep 0.1; printf 'ghij'"));
  ASSERT_TRUE(child.has_value()) << child.error();
  auto r = block_on([](Child& c) -> gax_async::Task<std::vector<std::string>> {
    std::vector<std::string> v;
    v.push_back((co_await c.read_line(Stream::out)).value_or("<end>"));  // leaves "cdef" buffered
    char small[3];
    const auto n = co_await c.read_into(Stream::out, small);
    v.emplace_back(small, n);
    std::string rest;
    char big[64];
    for (;;) {
      const auto got = co_await c.read_into(Stream::out, big);
      if (got == 0) break;
      rest.append(big, got);
    }
    v.push_back(rest);
    v.push_back(std::to_string(co_await c.read_into(Stream::out, big)));
    co_await c.wait();
    co_return v;
  }(*child));
  EXPECT_EQ(r, (std::vector<std::string>{"ab", "cde", "fghij", "0"}));
}

TEST(Streaming, CancelledReadIntoStoresNothing) {
  auto child = spawn(sh("sleep 0.3; printf 'late'"));
  ASSERT_TRUE(child.has_value()) << child.error();
  auto r = block_on([](Child& c) -> gax_async::Task<std::pair<bool, std::string>> {
    char buf[16] = {'x', 'x', 'x', 'x'};
    auto early = co_await gax_async::timeout(100ms, c.read_into(Stream::out, buf));
    const bool untouched = !early.has_value() && std::string(buf, 4) == "xxxx";
    std::string all;
    for (;;) {
      const auto n = co_await c.read_into(Stream::out, buf);
      if (n == 0) break;
      all.append(buf, n);
    }
    co_await c.wait();
    co_return std::pair{untouched, all};
  }(*child));
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, "late");
}

TEST(SpawnSetup, PipeCapacityIsAskedOfTheKernelForBothOutputs) {
  // F_GETPIPE_SZ, read by the child on its own ends of the pipes.
  const std::string probe = "import fcntl; print(fcntl.fcntl(1, 1032)); print(fcntl.fcntl(2, 1032))";
  auto sized = run_ok(Spec{.argv = {"/usr/bin/python3", "-c", probe}, .pipe_capacity = 1u << 20});
  EXPECT_TRUE(sized.status.success()) << sized.err;
  EXPECT_EQ(sized.out, "1048576\n1048576\n") << sized.err;
  auto plain = run_ok(Spec{.argv = {"/usr/bin/python3", "-c", probe}});
  EXPECT_TRUE(plain.status.success()) << plain.err;
  EXPECT_EQ(plain.out, "65536\n65536\n") << plain.err;
}

TEST(Streaming, InteractiveStdin) {
  auto child = spawn(Spec{.argv = {"sh", "-c", "read a; echo got:$a; read b; echo got:$b"}, .in = Spec::Stdio::pipe});
  ASSERT_TRUE(child.has_value()) << child.error();
  auto out = block_on([](Child& c) -> gax_async::Task<std::vector<std::string>> {
    std::vector<std::string> v;
    co_await c.write_stdin("1\n");
    v.push_back((co_await c.read_line(Stream::out)).value_or(""));
    co_await c.write_stdin("2\n");
    c.close_stdin();
    v.push_back((co_await c.read_line(Stream::out)).value_or(""));
    co_await c.wait();
    co_return v;
  }(*child));
  EXPECT_EQ(out, (std::vector<std::string>{"got:1", "got:2"}));
}

TEST(Waiting, WaitersDoNotHoldRuntimeThreads) {
  // More waiting children than runtime threads: while all are waited on, the
  // runtime still answers. The children exit once their stdin closes.
  int n = static_cast<int>(gax_async::runtime_threads()) * 2;
  std::vector<Child> children;
  for (int i = 0; i < n; ++i) {
    auto c = spawn(Spec{.argv = {"sh", "-c", "read x; exit 0"}, .in = Spec::Stdio::pipe});
    ASSERT_TRUE(c.has_value()) << c.error();
    children.push_back(std::move(*c));
  }
  EXPECT_FALSE(children[0].try_wait().has_value());
  std::atomic<int> done{0};
  for (auto& c : children) {
    gax_async::spawn([](Child& c, std::atomic<int>& done) -> gax_async::Task<void> {
      auto st = co_await c.wait();
      if (st.success()) ++done;
    }(c, done));
  }
  auto answered =
      std::async(std::launch::async, [] { return block_on([]() -> gax_async::Task<int> { co_return 1; }()); });
  EXPECT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.load(), 0);
  for (auto& c : children) c.close_stdin();
  EXPECT_TRUE(eventually([&] { return done.load() == n; }));
  for (auto& c : children) {
    EXPECT_EQ(c.try_wait(), std::optional<ExitStatus>(ExitStatus{.code = 0}));
    EXPECT_TRUE(vanished(c.pid()));
  }
}

TEST(Waiting, ExitsRightAfterSpawnAreNeverMissed) {
  // Children that exit while their watcher is being set up: each exit must
  // still be seen (an edge-triggered wait queued after the exit would hang).
  auto missed = block_on([]() -> gax_async::Task<int> {
    int missed = 0;
    for (int i = 0; i < 150; ++i) {
      auto c = spawn(Spec{.argv = {"true"}, .out = Spec::Stdio::null, .err = Spec::Stdio::null});
      if (!c) co_return -1;
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
      auto st = co_await gax_async::timeout(5s, c->wait());
      if (!st || !st->success()) ++missed;
    }
    co_return missed;
  }());
  EXPECT_EQ(missed, 0);
}

TEST(Dropping, KillsAndReapsUnlessAskedNotTo) {
  pid_t killed = 0, kept = 0;
  {
    auto c = spawn(Spec{.argv = {"sleep", "100"}});
    ASSERT_TRUE(c.has_value()) << c.error();
    killed = c->pid();
    auto k = spawn(Spec{.argv = {"sleep", "0.3"}, .kill_on_drop = false});
    ASSERT_TRUE(k.has_value()) << k.error();
    kept = k->pid();
  }
  EXPECT_TRUE(eventually([&] { return vanished(killed); }));
  EXPECT_TRUE(running(kept));
  EXPECT_TRUE(eventually([&] { return vanished(kept); }));  // exits on its own, then reaped
}

// ---- Children whose descendants end with them ---------------------------------------------------

Spec kept(std::string script) {
  auto spec = sh(std::move(script));
  spec.end_descendants = true;
  return spec;
}

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A descendant that detached from the child: a new session, its parent gone (a double fork), TERM
// ignored.
std::string detached(const std::filesystem::path& pid_file) {
  return "(setsid sh -c 'trap \"\" TERM; echo $$ > \"" + pid_file.string() +
         "\"; exec sleep 60' &)\n"
         "while [ ! -s " +
         gax_testing::shell_word(pid_file.string()) + " ]; do sleep 0.01; done\n";
}

TEST(Descendants, TheChildBehavesAsWithoutAKeeper) {
  struct Case {
    const char* script;
    ExitStatus want;
  };
  const Case cases[] = {
      {"exit 0", {.code = 0}},
      {"exit 3", {.code = 3}},
      {"kill -9 $$", {.signal = SIGKILL}},
      {"kill -TERM $$", {.signal = SIGTERM}},
      {"kill -SEGV $$", {.signal = SIGSEGV}},
  };
  for (const auto& c : cases) {
    const auto o = run_ok(kept(c.script));
    EXPECT_EQ(o.status, c.want) << c.script;
    // A child killed by a signal is relayed by a keeper that still ended the run itself.
    EXPECT_FALSE(o.keeper_lost) << c.script;
  }

  auto io = kept("cat; echo err >&2; pwd");
  io.stdin_data = "in:";
  TempDir dir;
  io.cwd = dir.path();
  auto o = run_ok(io);
  EXPECT_EQ(o.out, "in:" + dir.path().string() + "\n");
  EXPECT_EQ(o.err, "err\n");

  for (auto spec : {Spec{.argv = {"gax-no-such-program-xyz"}}, Spec{.argv = {"true"}, .cwd = dir.path() / "missing"}}) {
    spec.end_descendants = true;
    auto r = spawn(spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory");
  }
}

TEST(Descendants, ADetachedDescendantEndsWithASuccessfulChild) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto child = spawn(kept(detached(pid_file) + "exit 4\n"));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(block_on(child->wait()), (ExitStatus{.code = 4}));
  const pid_t descendant = read_pid(pid_file);
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(vanished(descendant)) << "the detached descendant outlived the child";
}

TEST(Descendants, TimeoutTerminateAndDropEndEveryDescendant) {
  TempDir dir;
  // A child ignoring TERM, with a detached descendant and a double-forked one in its group.
  auto script = [&](const std::string& tag) {
    const auto a = dir.path() / (tag + ".a"), b = dir.path() / (tag + ".b");
    return std::pair{"trap '' TERM\n" + detached(a) + "(sh -c 'echo $$ > \"" + b.string() + "\"; exec sleep 60' &)\n" +
                         "while [ ! -s " + gax_testing::shell_word(b.string()) +
                         " ]; do sleep 0.01; done\necho ready\nsleep 60\n",
                     std::pair{a, b}};
  };
  auto gone = [&](const std::pair<std::filesystem::path, std::filesystem::path>& files) {
    const pid_t a = read_pid(files.first), b = read_pid(files.second);
    EXPECT_GT(a, 0);
    EXPECT_GT(b, 0);
    EXPECT_TRUE(vanished(a)) << "detached descendant survived";
    EXPECT_TRUE(vanished(b)) << "double-forked descendant survived";
  };

  auto [timed, timed_files] = script("timeout");
  auto o = run_ok(kept(timed), 1s, 100ms);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.status.signal, SIGKILL);
  gone(timed_files);

  auto [term, term_files] = script("terminate");
  auto child = spawn(kept(term));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(block_on(child->read_line(Stream::out)), "ready");
  EXPECT_EQ(block_on(child->terminate(100ms)).signal, SIGKILL);
  gone(term_files);

  auto [drop, drop_files] = script("drop");
  pid_t keeper = 0;
  {
    auto c = spawn(kept(drop));
    ASSERT_TRUE(c.has_value()) << c.error();
    keeper = c->pid();
    EXPECT_EQ(block_on(c->read_line(Stream::out)), "ready");
  }
  EXPECT_TRUE(eventually([&] { return vanished(keeper); }));
  gone(drop_files);
}

TEST(Descendants, SignalsReachTheChildThroughTheKeeper) {
  auto child = spawn(kept("echo up; exec sleep 60"));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(block_on(child->read_line(Stream::out)), "up");
  child->signal_group(SIGTERM);
  EXPECT_EQ(block_on(child->wait()), (ExitStatus{.signal = SIGTERM}));
}

TEST(Descendants, ThisProcessAdoptsNothingAndItsOtherChildrenAreUntouched) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto child = spawn(kept(detached(pid_file) + "echo ready; exec sleep 60"));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(block_on(child->read_line(Stream::out)), "ready");
  const pid_t orphan = read_pid(pid_file);
  ASSERT_GT(orphan, 0);
  int subreaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 0) << "the subreaper mark belongs to the keeper";
  // The orphan's parent is the keeper, not this process.
  std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  fields >> state >> ppid;
  EXPECT_EQ(ppid, child->pid());
  // An ordinary child alongside still runs, exits and is waited on as before.
  EXPECT_EQ(run_ok(sh("echo other")).out, "other\n");
  EXPECT_EQ(block_on(child->terminate(100ms)).signal, SIGTERM);
  EXPECT_TRUE(vanished(orphan));
}

// ---- The keeper program ----------------------------------------------------------------------

// A pid file written whole: the reader never sees a part of it.
std::string write_pid(const std::filesystem::path& file, const std::string& pid = "$$") {
  // In double quotes, so that the line also serves inside a single-quoted `sh -c '...'`.
  const std::string tmp = "\"" + file.string() + ".tmp\"";
  return "echo " + pid + " > " + tmp + " && mv " + tmp + " \"" + file.string() + "\"";
}

TEST(Keeper, IsAProgramOfOursInAProcessGroupOfItsOwn) {
  auto child = spawn(kept("echo ready; exec sleep 60"));
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(block_on(child->read_line(Stream::out)), "ready");
  const pid_t keeper = child->pid();
  // An exec'd program, not a copy of this process.
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(keeper) + "/exe");
  EXPECT_EQ(exe.filename(), "gax-keeper");
  // Out of our group: a signal to it does not reach the keeper.
  EXPECT_EQ(::getpgid(keeper), keeper);
  EXPECT_NE(::getpgid(keeper), ::getpgrp());
  EXPECT_EQ(block_on(child->terminate(20s)).signal, SIGTERM);
}

// The state letter of a process (R, S, T, Z...), '?' when it is gone.
char state_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return '?';
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

TEST(Keeper, AStoppedKeeperIsEndedAtTheTimeOutAndItsTreeWithIt) {
  // The child stops its keeper once, or leaves a descendant that stops it again and again (the
  // keeper is then ended here, without its help). What a time-out does is terminate().
  for (const bool again : {false, true}) {
    TempDir dir;
    const auto pid_file = dir.path() / "pid";
    std::string script = detached(pid_file);
    if (again)
      script +=
          "(setsid sh -c 'while :; do kill -STOP "
          "$0; sleep 0.002; done' $PPID &)\n";
    script += "kill -STOP $PPID\necho stopped\nexec sleep 60\n";
    auto child = spawn(kept(script));
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_EQ(block_on(child->read_line(Stream::out)), "stopped");
    const pid_t keeper = child->pid();
    ASSERT_TRUE(eventually([&] { return state_of(keeper) == 'T'; }));
    const auto ended = block_on(gax_async::timeout(20s, child->terminate(100ms)));
    ASSERT_TRUE(ended.has_value()) << "terminate() waited on the stopped keeper";
    EXPECT_TRUE(vanished(keeper));
    const pid_t descendant = read_pid(pid_file);
    ASSERT_GT(descendant, 0);
    EXPECT_TRUE(eventually([&] { return !running(descendant); })) << "a detached descendant outlived the run";
    EXPECT_TRUE(child->left_behind().empty());
    EXPECT_FALSE(child->keeper_lost()) << "a keeper ended here is no keeper lost";
  }
}

TEST(Keeper, AKeeperKilledByItsChildTakesTheChildsGroupAlong) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto detached_file = dir.path() / "detached";
  // The child starts one of its own and a detached one (out of its group and session, holding its
  // output), then kills its keeper and goes on.
  auto spec = kept(detached(detached_file) + "sleep 60 &\n" + write_pid(pid_file, "$!") +
                   "\nkill -KILL $PPID\nexec sleep 60\n");
  const auto ran = block_on(gax_async::timeout(20s, run(spec, 10s, 100ms)));
  ASSERT_TRUE(ran.has_value()) << "the run outlived its time-out";
  ASSERT_TRUE(ran->has_value()) << ran->error();
  // Ended as soon as the keeper was seen gone, well before the time-out.
  EXPECT_FALSE((*ran)->timed_out);
  EXPECT_EQ((*ran)->status.signal, SIGKILL);
  EXPECT_TRUE((*ran)->keeper_lost);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return !running(grandchild); })) << "the child's own child outlived the run";
  const pid_t holder = read_pid(detached_file);
  ASSERT_GT(holder, 0);
  EXPECT_TRUE(eventually([&] { return !running(holder); })) << "a detached descendant holding the output outlived it";
}

// A keeper killed from outside is said, and what is below the child is still found through the
// child while it lives: here one that left the child's group and session and holds none of its
// pipes, which neither the group nor the pipes lead to.
TEST(Keeper, AKeeperKilledFromOutsideIsSaidAndTheChildsTreeStillEnds) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto child = spawn(
      kept("setsid sh -c '" + write_pid(pid_file) + "; exec sleep 60' </dev/null >/dev/null 2>&1 &\nexec sleep 60\n"));
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(eventually([&] { return read_pid(pid_file) > 0; }));
  const pid_t below = read_pid(pid_file);
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  const auto status = block_on(gax_async::timeout(20s, child->wait()));
  ASSERT_TRUE(status.has_value()) << "the killed keeper was not seen gone";
  EXPECT_EQ(*status, (ExitStatus{.signal = SIGKILL}));
  EXPECT_TRUE(child->keeper_lost());
  EXPECT_TRUE(child->left_behind().empty());
  const bool ended = eventually([&] { return !running(below); });
  if (!ended) ::kill(below, SIGKILL);
  EXPECT_TRUE(ended) << "a descendant below the child outlived its killed keeper";
}

// Once the keeper has exited, an output is what its pipe held then. A process that still holds the
// pipe open is not waited for, whether it keeps quiet or keeps writing: here one of this process's,
// outside the run (the keeper does not end it), that opened the child's end through /proc, as a
// descendant that may not be signalled would hold it.
TEST(Keeper, TheOutputEndsAtTheKeepersExitThoughAnotherProcessHoldsThePipe) {
  struct Case {
    int fd;
    Stream stream;
    const char* holder;
  };
  const Case cases[] = {
      {1, Stream::out, "exec sleep 60"},
      {2, Stream::err, "exec sleep 60"},
      {1, Stream::out, "while :; do echo more >&3; done"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto pid_file = dir.path() / "pid", held = dir.path() / "held";
    const std::string fd = std::to_string(c.fd);
    auto child = spawn(kept(write_pid(pid_file) + "\necho answer >&" + fd + "\nwhile [ ! -s " +
                            gax_testing::shell_word(held.string()) + " ]; do sleep 0.01; done\n"));
    ASSERT_TRUE(child.has_value()) << child.error();
    ASSERT_TRUE(eventually([&] { return read_pid(pid_file) > 0; }));
    auto holder = spawn(Spec{.argv = {"sh", "-c",
                                      "exec 3>/proc/" + std::to_string(read_pid(pid_file)) + "/fd/" + fd + "\n" +
                                          write_pid(held) + "\n" + c.holder},
                             .out = Spec::Stdio::null,
                             .err = Spec::Stdio::null});
    ASSERT_TRUE(holder.has_value()) << holder.error();
    ASSERT_TRUE(eventually([&] { return read_pid(held) > 0; })) << "the holder could not open the child's pipe";
    const auto text = block_on(gax_async::timeout(20s, child->read_all(c.stream)));
    ASSERT_TRUE(text.has_value()) << "the output waited on a process that still holds its pipe: " << c.holder;
    EXPECT_TRUE(text->starts_with("answer\n")) << text->substr(0, 100);
    EXPECT_EQ(block_on(child->wait()), (ExitStatus{.code = 0}));
    EXPECT_FALSE(child->keeper_lost());
    EXPECT_TRUE(running(holder->pid())) << "a process outside the run was killed";
  }
}

TEST(Concurrency, ManyRunsAtOnce) {
  static constexpr int kRuns = 64;
  auto results = block_on([]() -> gax_async::Task<std::vector<std::string>> {
    std::vector<std::shared_ptr<gax_async::Event>> done;
    auto outs = std::make_shared<std::vector<std::string>>(kRuns);
    for (int i = 0; i < kRuns; ++i) {
      auto ev = std::make_shared<gax_async::Event>();
      done.push_back(ev);
      gax_async::spawn([](int i, std::shared_ptr<std::vector<std::string>> outs,
                          std::shared_ptr<gax_async::Event> ev) -> gax_async::Task<void> {
        auto spec = Spec{.argv = {"sh", "-c", "cat; echo $0", std::to_string(i)}};
        spec.stdin_data = "in" + std::to_string(i) + ":";
        // Half under keepers: a keeper holding another run's pipe end would keep its `cat` from
        // ever seeing the end of its input.
        spec.end_descendants = i % 2 == 1;
        auto r = co_await run(std::move(spec), 30s);
        (*outs)[i] = r ? r->out : "error: " + r.error();
        ev->set();
      }(i, outs, ev));
    }
    for (auto& ev : done) co_await ev->wait();
    co_return *outs;
  }());
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(results[i], "in" + std::to_string(i) + ":" + std::to_string(i) + "\n");
}

// A forked process inherits the Child of a process its parent started: that copy is the parent's,
// so it neither reads the child's output, nor signals, reaps or kills it, nor closes its
// descriptors when dropped (their Asio objects sit in the epoll set both processes share).
TEST(ForkedCopy, LeavesTheParentsChildAndItsOutputAlone) {
  auto child = spawn(sh("echo first; exec sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (child->try_wait() != ExitStatus{}) code = 2;  // no status to be had, at once
    try {
      (void)child->read_line(Stream::out);
      code = 3;
    } catch (const boost::system::system_error& e) {
      if (e.code().value() != ECHILD) code = 4;
    }
    child->signal_group(SIGKILL);  // not ours: nothing is sent
    // What the state says is still read, its lock being free at the fork.
    try {
      if (!child->left_behind().empty() || child->keeper_lost()) code = 5;
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      code = 6;
    }
    { Child gone(std::move(*child)); }
    ::_exit(code);
  }
  int status = -1;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(child->try_wait(), std::nullopt);  // still running, still ours
  EXPECT_EQ(block_on(child->read_line(Stream::out)), std::optional<std::string>("first"));
  child->signal_group(SIGKILL);
  EXPECT_EQ(block_on(child->wait()).signal, std::optional<int>(SIGKILL));
}

// A thread of the parent inside the child's state at the fork (the exit watcher, a reap): what
// the forked copy would read there fails at once, and what it never reads still answers at once.
TEST(ForkedCopy, FailsAtOnceWhereAThreadOfTheParentHeldTheChildsState) {
  auto child = spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error();
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        std::lock_guard held(ChildTestAccess::state_lock(*child));
        park();
      },
      [&] {
        if (gax_testing::refused_across_fork([&] { (void)child->left_behind(); }) != 0) return 1;
        if (gax_testing::refused_across_fork([&] { (void)child->keeper_lost(); }) != 0) return 2;
        if (child->try_wait() != ExitStatus{}) return 3;
        child->signal_group(SIGKILL);  // not ours: nothing is sent, nothing taken
        { Child gone(std::move(*child)); }
        return 0;
      });
  EXPECT_EQ(status, 0) << "1, 2: answered or failed otherwise; 3: a status; -1: hung";
  EXPECT_TRUE(child->left_behind().empty());
  EXPECT_EQ(child->try_wait(), std::nullopt) << "still running, still ours";
  child->signal_group(SIGKILL);
  EXPECT_EQ(block_on(child->wait()).signal, std::optional<int>(SIGKILL));
}

// Children forked from another thread while runs start, each living until every run has ended:
// no run waits for a forked copy's end (a copy of a pipe end made for the run's child, the
// keeper's report pipe among them, would hold the run until that copy exits, here for ever).
TEST(ForkedCopy, StartsBesideForksThatOutliveThemNeverWaitForThose) {
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  // A fork follows each start of a run, so that forks land while runs set up their children.
  std::mutex m;
  std::condition_variable cv;
  int starts = 0;
  bool runs_done = false;
  std::vector<pid_t> forked;
  std::thread forker([&] {
    int seen = 0;
    while (forked.size() < 400) {
      {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 10s, [&] { return starts != seen || runs_done; })) continue;
        if (runs_done) break;
        seen = starts;
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Lives until the parent lets every copy go (after the runs), holding whatever it got.
        ::close(release[1]);
        char byte;
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      if (pid > 0) forked.push_back(pid);
    }
  });
  auto started = [&] {
    {
      std::lock_guard lock(m);
      ++starts;
    }
    cv.notify_one();
  };
  auto runs = std::async(std::launch::async, [&started] {
    std::vector<std::future<int>> each;
    for (int t = 0; t < 4; ++t)
      each.push_back(std::async(std::launch::async, [t, &started] {
        int ok = 0;
        for (int i = 0; i < 25; ++i) {
          started();
          Spec spec = sh("echo " + std::to_string(t) + "-" + std::to_string(i));
          spec.end_descendants = (i % 2) == 0;
          auto r = block_on(run(std::move(spec), 60s));
          if (r && r->status.success() && r->out == std::to_string(t) + "-" + std::to_string(i) + "\n") ++ok;
        }
        return ok;
      }));
    int ok = 0;
    for (auto& f : each) ok += f.get();
    return ok;
  });
  // Bounded: a run held by a forked copy would never end while the copies live.
  const bool ended = runs.wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard lock(m);
    runs_done = true;
  }
  cv.notify_one();
  forker.join();
  ::close(release[1]);
  int clean = 0;
  for (pid_t pid : forked) {
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
  }
  ::close(release[0]);
  ASSERT_TRUE(ended) << "a run waited for a forked copy of this process";
  EXPECT_EQ(runs.get(), 100);
  EXPECT_EQ(clean, static_cast<int>(forked.size()));
  EXPECT_GT(forked.size(), 0u);
}

// A start in a blocking job that is asked to stop ends there, leaving no keeper or child behind.
TEST(Descendants, AStartInAJobAskedToStopEndsAndLeavesNothing) {
  auto before = internal_children_of_self();
  std::string error;
  const bool finished = block_on(gax_async::timeout(5ms, [](std::string& error) -> gax_async::Task<void> {
    co_await gax_async::spawn_blocking([&error](std::stop_token stop) {
      // The stop comes from the time limit of the wait around this job.
      (void)eventually([&] { return stop.stop_requested(); }, 20s);
      Spec spec = sh("exec sleep 30");
      spec.end_descendants = true;
      auto child = spawn(spec);
      error = child ? std::string("started") : child.error();
    });
  }(error)));
  EXPECT_FALSE(finished);
  EXPECT_EQ(error, std::error_code(ECANCELED, std::system_category()).message());
  EXPECT_EQ(internal_children_of_self(), before) << "a keeper or child was left";
}

// ---- A keeper that does not run ------------------------------------------------------------------

// A stand-in the starts run in place of the keeper while the fixture lives: a script that writes
// its pid to `pid`, then misbehaves before it would exec the real keeper.
class StandInKeeper {
 public:
  explicit StandInKeeper(const std::string& body) : path_(dir_.str("gax-keeper")) {
    {
      std::ofstream out(path_);
      out << "#!/bin/sh\nD='" << dir_.path().string() << "'\n"
          << body << "exec '" << internal::keeper_program() << "' \"$@\"\n";
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    internal::set_keeper_program_for_tests(&path_);
  }
  ~StandInKeeper() { internal::set_keeper_program_for_tests(nullptr); }
  StandInKeeper(const StandInKeeper&) = delete;
  StandInKeeper& operator=(const StandInKeeper&) = delete;

  std::filesystem::path file(std::string_view name) const { return dir_ / name; }
  pid_t pid() const { return read_pid(dir_ / "pid"); }

 private:
  TempDir dir_;
  std::string path_;
};

// Stops itself before anything: it never execs the keeper, nor reports.
const char* const kStopsFirst = "echo $$ > \"$D/pid.tmp\"; mv \"$D/pid.tmp\" \"$D/pid\"\nkill -STOP $$\n";

// Starts a child the way the keeper does (in a session of its own, so a group of its own) and
// reports it on the report pipe ($2), then stops itself. The child leaves one of its own below it
// and an orphan in its group, which the stand-in (no subreaper) cannot find: only the child's
// group leads there.
const char* const kReportsThenStops =
    "setsid sh -c 'sleep 60 & echo $! > \"$0/below.tmp\"; mv \"$0/below.tmp\" \"$0/below\"\n"
    "  (sleep 60 & echo $! > \"$0/orphan.tmp\"; mv \"$0/orphan.tmp\" \"$0/orphan\")\n"
    "  exec sleep 60' \"$D\" </dev/null >/dev/null 2>&1 &\n"
    "child=$!\n"
    "i=0; while [ ! -s \"$D/orphan\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
    "rec() { printf \"$(printf '\\\\%03o\\\\%03o\\\\%03o\\\\%03o' $(($1&255)) $(($1>>8&255)) $(($1>>16&255)) "
    "$(($1>>24&255)))\"; }\n"
    "{ rec 1; rec $child; } >&$2\n"
    "echo $child > \"$D/child.tmp\"; mv \"$D/child.tmp\" \"$D/child\"\n"
    "echo $$ > \"$D/pid.tmp\"; mv \"$D/pid.tmp\" \"$D/pid\"\n"
    "kill -STOP $$\n";

// How a start under a stopped keeper is given up.
enum class GiveUp {
  job_stop,   // the blocking job spawn() runs in is asked to stop
  limit,      // await_keeper's limit, set short
  run_limit,  // run()'s time limit
};

struct GivenUp {
  std::string outcome;               // the start's error, "timed out" for a run, "started" if it was not given up
  std::chrono::milliseconds took{};  // from the stop sent (or the limited wait begun) to the end
};

// Starts `exec sleep 60` under the stand-in, waits until the stand-in has stopped itself, then
// gives the start up as `how` says. Bounded: a start that is not given up fails the test once the
// stand-in is killed.
GivenUp give_up_start(const StandInKeeper& keeper, GiveUp how) {
  using Clock = std::chrono::steady_clock;
  auto stopped = [&] { return keeper.pid() > 0 && state_of(keeper.pid()) == 'T'; };
  Clock::time_point sent, ended;
  Spec spec = kept("exec sleep 60");
  gax_async::Event stop_now;
  // The limit's case starts the keeper here, and waits on its report once it has stopped.
  std::promise<void> go;
  auto stopped_seen = go.get_future();
  internal::Keeper k;
  int report = -1;
  if (how == GiveUp::limit) {
    posix_spawn_file_actions_t stdio;
    EXPECT_EQ(posix_spawn_file_actions_init(&stdio), 0);
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    const internal::KeeperLaunch launch{.program = "/bin/sleep", .argv = argv, .envp = environ, .stdio = &stdio};
    const int launched = internal::launch_keeper(launch, k, report);
    posix_spawn_file_actions_destroy(&stdio);
    if (launched != 0) return {"launch: " + std::to_string(launched)};
  }
  auto started = std::async(std::launch::async, [&]() -> std::string {
    switch (how) {
      case GiveUp::limit: {
        stopped_seen.wait();
        const int err = internal::await_keeper(k, report, 200ms);
        ended = Clock::now();
        EXPECT_EQ(k.pid, -1);
        EXPECT_EQ(k.control, -1);
        if (err == 0) (void)::close(k.control);
        return err == 0 ? "started" : std::error_code(err, std::system_category()).message();
      }
      case GiveUp::run_limit: {
        // The run's own limit, which begins with the run: the stand-in may stop before or after it.
        sent = Clock::now();
        auto r = block_on(run(spec, 300ms));
        ended = Clock::now();
        if (!r) return r.error();
        return r->timed_out && r->pid == -1 && !r->status.code && !r->status.signal ? "timed out" : "started";
      }
      case GiveUp::job_stop: {
        std::string error;
        (void)block_on(gax_async::until(stop_now.wait(), gax_async::spawn_blocking([&](std::stop_token) {
                                          auto child = spawn(spec);
                                          ended = Clock::now();
                                          error = child ? std::string("started") : child.error();
                                        })));
        return error;
      }
    }
    return "no case";
  });
  if (how != GiveUp::run_limit) {
    EXPECT_TRUE(eventually(stopped, 20s)) << "the stand-in did not stop itself";
    sent = Clock::now();
    stop_now.set();
    go.set_value();
  }
  if (started.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the start was not given up";
    ::kill(keeper.pid(), SIGKILL);
  }
  GivenUp out;
  out.outcome = started.get();
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - sent);
  return out;
}

// A start whose keeper never runs (it stopped itself before its exec, or after it reported its
// child) ends at the job's stop or at its limit, and leaves nothing: not the keeper, not the child
// it reported, not what that child started (below it, or orphaned in its group).
TEST(KeeperStart, AStartIsGivenUpAtItsStopOrItsLimitWhateverTheKeeperDoes) {
  const std::string canceled = std::error_code(ECANCELED, std::system_category()).message();
  const std::string timed_out = std::error_code(ETIMEDOUT, std::system_category()).message();
  struct Case {
    const char* name;
    const char* stand_in;
    GiveUp how;
    std::string want;
  };
  const Case cases[] = {
      {"stopped before its exec, the job's stop", kStopsFirst, GiveUp::job_stop, canceled},
      {"stopped before its exec, the limit", kStopsFirst, GiveUp::limit, timed_out},
      {"stopped before its exec, run()'s limit", kStopsFirst, GiveUp::run_limit, "timed out"},
      {"stopped after its report, the job's stop", kReportsThenStops, GiveUp::job_stop, canceled},
      {"stopped after its report, the limit", kReportsThenStops, GiveUp::limit, timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = internal_children_of_self();
    const StandInKeeper keeper(c.stand_in);
    const auto ended = give_up_start(keeper, c.how);
    EXPECT_EQ(ended.outcome, c.want);
    // Far short of the start's own 30 s limit, and never for ever; the bound on a quiet machine
    // (100 ms) is a speed goal, not checked here.
    EXPECT_LT(ended.took, 10s);
    EXPECT_TRUE(vanished(keeper.pid())) << "the stopped keeper was left, or not reaped";
    EXPECT_EQ(internal_children_of_self(), before) << "a keeper or child was left";
    for (const char* name : {"child", "below", "orphan"}) {
      const pid_t left = read_pid(keeper.file(name));
      if (left <= 0) continue;
      EXPECT_TRUE(eventually([&] { return !running(left); }))
          << "the reported child's " << name << " outlived the start";
      if (running(left)) ::kill(left, SIGKILL);
    }
  }
}

// ---- One deadline for the start and the run -------------------------------------------------------

// Waits at a FIFO ($D/go) until the test opens it for writing, then execs the real keeper: a start
// as slow as the test makes it, on the test's own signal.
const char* const kHeldAtTheGate = "echo $$ > \"$D/pid.tmp\"; mv \"$D/pid.tmp\" \"$D/pid\"\nread go < \"$D/go\"\n";

// The run's limit counts from the call, on the clock it was handed: a start that took most of it
// leaves the child the rest, not a whole limit of its own; a start held past it ends at it. Either
// way the keeper (held, or running the child) and the child are ended and reaped before the run
// returns. The clock is the test's: the start is released, and the deadline reached, when the test
// says so.
TEST(RunDeadline, TheStartAndTheRunShareOneDeadline) {
  struct Case {
    const char* name;
    bool released;  // the start is let go before the deadline
  };
  const Case cases[] = {{"the keeper starts the child late", true}, {"the keeper is held past the deadline", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = internal_children_of_self();
    const StandInKeeper keeper(kHeldAtTheGate);
    ASSERT_EQ(::mkfifo(keeper.file("go").c_str(), 0600), 0) << std::strerror(errno);
    const auto clock = gax_testing::ManualClock::make();
    const auto deadline = clock->monotonic_now() + 2s;
    const auto child_file = keeper.file("child");
    // The child notes itself only once it has read its input, which the run writes once it has
    // taken the start: the clock is moved past the deadline after that, never while the start is
    // still on its way back to the run.
    auto spec = kept("read go; echo $$ > '" + child_file.string() + ".tmp'; mv '" + child_file.string() + ".tmp' '" +
                     child_file.string() + "'\nexec sleep 60");
    spec.stdin_data = "go\n";
    auto ran = std::async(std::launch::async, [&] { return block_on(run(spec, *clock, deadline, 200ms)); });
    ASSERT_TRUE(eventually([&] { return keeper.pid() > 0; }, 20s)) << "the stand-in keeper never ran";
    const pid_t held = keeper.pid();
    clock->advance(1500ms);
    pid_t child = -1;
    if (c.released) {
      int gate = -1;
      // Open once the stand-in waits at the gate (until then there is no reader: ENXIO).
      EXPECT_TRUE(eventually([&] { return (gate = ::open(keeper.file("go").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
          << "the stand-in never came to the gate";
      if (gate >= 0) {
        EXPECT_EQ(::write(gate, "go\n", 3), 3);
        ::close(gate);
      }
      EXPECT_TRUE(eventually([&] { return read_pid(child_file) > 0; }, 20s)) << "the child never started";
      child = read_pid(child_file);
    }
    EXPECT_EQ(ran.wait_for(0s), std::future_status::timeout) << "the run ended before its deadline";
    // Past the deadline by a tenth of a second: a run that gave the child a limit of its own from its
    // start would go on until 3.5 s.
    clock->advance(600ms);
    if (ran.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the run outlived its deadline";
      clock->advance(1h);
    }
    const auto r = ran.get();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->timed_out);
    if (c.released) {
      EXPECT_EQ(r->pid, held) << "the run's keeper is the one the stand-in became";
      EXPECT_TRUE(eventually([&] { return !running(child); })) << "the child outlived the run";
    } else {
      EXPECT_EQ(r->pid, -1) << "a start held past the deadline has no child";
    }
    EXPECT_TRUE(vanished(held)) << "the keeper was left, or not reaped";
    EXPECT_EQ(internal_children_of_self(), before) << "a keeper or child was left";
  }
}

// A deadline already past starts nothing.
TEST(RunDeadline, ADeadlineAlreadyPastStartsNothing) {
  const TempDir dir;
  const auto clock = gax_testing::ManualClock::make();
  const auto marker = dir.path() / "ran";
  const auto r = block_on(run(sh("touch '" + marker.string() + "'"), *clock, clock->monotonic_now()));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->pid, -1);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace gax_process
