// Crash safety of the durable journal path: a child process appends durable, hash-chained rows
// and is killed with SIGKILL at random moments; every row it had acknowledged must be in the
// journal afterwards, the chain must verify, and damage at the tail must be repaired.
//
// The child is this test binary itself, started again with a filter that selects the child test
// and the journal path in the environment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gax_base/id.hpp"
#include "gax_eventlog/event_log.hpp"

namespace gax_eventlog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPathEnv = "GAX_JOURNAL_CRASH_PATH";
constexpr const char* kFdEnv = "GAX_JOURNAL_CRASH_ACK_FD";
constexpr const char* kRoundEnv = "GAX_JOURNAL_CRASH_ROUND";

// Runs only inside the child: appends durable rows forever, reporting each acknowledged one.
TEST(JournalCrashChild, AppendsUntilKilled) {
  const char* path = std::getenv(kPathEnv);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  int ack_fd = std::atoi(std::getenv(kFdEnv));
  std::string round = std::getenv(kRoundEnv);
  EventLog log;
  log.set_chain_hashes(true);
  auto rec = log.attach_journal(path);
  if (!rec) {
    std::string msg = "ERR " + rec.error() + "\n";
    (void)!::write(ack_fd, msg.data(), msg.size());
    std::_Exit(3);
  }
  (void)!::write(ack_fd, "READY\n", 6);
  for (std::uint64_t i = 0;; ++i) {
    EventData d;
    std::string id = round + ":" + std::to_string(i);
    d["id"] = id;
    d["padding"] = std::string(i % 200, 'x');  // rows of varying length
    DurableAppend r = log.append_durable(EventKind::action_succeeded, std::string("a") + std::to_string(i),
                                         std::nullopt, std::move(d));
    if (!r.durable) {
      std::string msg = "ERR " + r.durable.error() + "\n";
      (void)!::write(ack_fd, msg.data(), msg.size());
      std::_Exit(4);
    }
    std::string msg = id + "\n";
    (void)!::write(ack_fd, msg.data(), msg.size());
  }
}

struct ChildResult {
  std::set<std::string> acked;
  std::string error;
};

ChildResult run_child_and_kill(const fs::path& journal, int round, std::chrono::microseconds kill_after) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kPathEnv) + "=" + journal.string());
  env_text.push_back(std::string(kFdEnv) + "=3");
  env_text.push_back(std::string(kRoundEnv) + "=" + std::to_string(round));
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  const char* argv[] = {"child", "--gtest_filter=JournalCrashChild.AppendsUntilKilled", nullptr};
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    ::execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(devnull);
  // Wait until the child has opened the journal, let it append for a while, then kill it
  // wherever it is.
  std::string buf;
  char chunk[4096];
  while (buf.find('\n') == std::string::npos) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  std::this_thread::sleep_for(kill_after);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult out;
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  std::size_t start = 0;
  while (start < buf.size()) {
    auto end = buf.find('\n', start);
    if (end == std::string::npos) break;  // a report cut by the kill: not an acknowledgement
    std::string line = buf.substr(start, end - start);
    start = end + 1;
    if (line == "READY") continue;
    if (line.starts_with("ERR ")) {
      out.error = line;
    } else {
      out.acked.insert(line);
    }
  }
  return out;
}

TEST(JournalCrash, AcknowledgedRowsSurviveSigkill) {
  fs::path dir = fs::temp_directory_path() / ("gax-crash-" + gax_base::uuid_v4());
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  fs::path journal = dir / "events.jsonl";

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(2000, 60000);
  std::set<std::string> all_acked;
  std::uint64_t injected_tears = 0;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    ChildResult r = run_child_and_kill(journal, round, std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(r.error.empty()) << "round " << round << ": " << r.error;
    all_acked.insert(r.acked.begin(), r.acked.end());

    auto contents = read_event_journal(journal);
    ASSERT_TRUE(contents.has_value()) << contents.error();
    std::set<std::string> present;
    for (const Event& e : contents->events) {
      auto it = e.data.find("id");
      if (it != e.data.end() && it->second.is_string()) present.insert(std::string(it->second.as_string()));
    }
    for (const std::string& id : all_acked) ASSERT_TRUE(present.contains(id)) << "lost acknowledged row " << id;
    auto chain = verify_hash_chain(contents->events, true);
    ASSERT_TRUE(chain.has_value()) << "round " << round << ": chain breaks at " << chain.error().index << " ("
                                   << chain.error().reason << ")";
    EXPECT_EQ(contents->unreadable_lines + (contents->torn_tail ? 1 : 0), injected_tears) << "round " << round;

    // Every few rounds, leave a half-written row at the tail as a power cut in the middle of a
    // write would; the next writer must close it and carry on.
    if (round % 4 == 1 && !contents->torn_tail) {
      std::ofstream out(journal, std::ios::app | std::ios::binary);
      out << R"({"kind":"action_succeeded","data":{"id":"torn)";
      ++injected_tears;
    }
  }
  EXPECT_GT(all_acked.size(), 0u);
  RecordProperty("acknowledged_rows", static_cast<int>(all_acked.size()));
  RecordProperty("injected_tears", static_cast<int>(injected_tears));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace gax_eventlog
