// SIGKILL crash tests: the test binary starts itself again running only a child test, which
// reports each acknowledged operation on a pipe; the parent kills it at a random moment and
// checks that everything acknowledged survived.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gax_testing {

// How many kill rounds a crash test runs: GAX_CRASH_ROUNDS when set (the long soak of
// scripts/crash_soak.sh), else `short_default` (the sample every test run takes).
int crash_rounds(int short_default);

// In the child: the value of an environment variable the parent passed, or null when this
// process is not a crash child.
const char* crash_child_env(const char* name);

// In the child: reports one line (READY, an acknowledged id, or "ERR <text>") to the parent.
void crash_report(std::string_view line);

// In the child: reports "ERR <text>" and ends the process with `status` at once.
[[noreturn]] void crash_fail(std::string_view text, int status);

struct CrashChildResult {
  std::vector<std::string> acked;  // every complete line but READY and ERR, in order
  std::string error;               // an "ERR ..." line, when the child reported one
  bool ready = false;              // the child reported READY before it was killed
};

// Runs this binary again with only `child_test` selected and `env` added, waits for its first
// `reports_before_delay` reports (READY is the first), lets it run for `kill_after`, kills it with
// SIGKILL and collects its reports. A report cut short by the kill does not count.
CrashChildResult run_crash_child(const std::string& child_test,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 std::chrono::microseconds kill_after, int reports_before_delay = 1);

// One round of a crash test on a journal: runs `child_test` with `path` in the environment variable
// `path_env` and the round's number in `round_env`, and kills it after 1 to 40 ms, at random.
// Odd rounds start that delay only once the child has acknowledged its first record, so the
// kills also land among acknowledged writes on a machine too busy to get that far in 40 ms.
CrashChildResult run_crash_round(const std::string& child_test, const char* path_env, const std::string& path,
                                 const char* round_env, int round);

// Of reports "<name> <number>", the last number acknowledged for each name.
std::map<std::string, std::uint64_t> last_acked(const std::vector<std::string>& acked);

}  // namespace gax_testing
