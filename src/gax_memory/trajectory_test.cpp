#include "gax_memory/trajectory.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "gax_testing/eventually.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_memory::inline trajectory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using gax_testing::TempDir;

gax_base::Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = nanoseconds(0)) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

bool store_append_ok(const fs::path& dir, const Trajectory& r) {
  auto ok = TrajectoryStore(dir).append(r);
  if (!ok) ADD_FAILURE() << ok.error().message;
  return ok.has_value();
}

Trajectory run(gax_base::Timestamp t, std::string id = "p1") {
  Trajectory r;
  r.proposal_id = std::move(id);
  r.source = "planner";
  r.timestamp = t;
  r.duration_ms = 12.0;
  return r;
}

TEST(TrajectoryJson, FieldOrderEventsAndTimestampFractions) {
  Trajectory r = run(at(2026, 1, 2, 3, 4, 5));
  r.action_count = 2;
  r.outcome = TrajectoryOutcome::replan_exhausted;
  r.replan_attempts = 3;
  r.events.push_back(TraceEvent{"action_succeeded", std::string("a1"), std::string("fs"), gax_json::Object{}, 1.5,
                                std::nullopt, std::nullopt, 1.0});
  r.events.push_back(TraceEvent{"action_skipped", std::nullopt, std::nullopt, gax_json::Object{}, std::nullopt,
                                std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(
      gax_json::to_string(r),
      R"({"proposal_id":"p1","source":"planner","action_count":2,"events":[)"
      R"({"kind":"action_succeeded","action_id":"a1","tool":"fs","data":{},"duration_ms":1.5,"reward":1.0},)"
      R"({"kind":"action_skipped","action_id":null,"tool":null,"data":{}}],)"
      R"("outcome":"replan_exhausted","timestamp":"2026-01-02T03:04:05Z","duration_ms":12.0,"replan_attempts":3})");

  struct Case {
    nanoseconds frac;
    const char* text;
  };
  const Case cases[] = {{milliseconds(120), "\"2026-01-02T03:04:05.120Z\""},
                        {microseconds(1), "\"2026-01-02T03:04:05.000001Z\""},
                        {nanoseconds(7), "\"2026-01-02T03:04:05.000000007Z\""}};
  for (const auto& c : cases) {
    const std::string json = gax_json::to_string(run(at(2026, 1, 2, 3, 4, 5, c.frac)));
    EXPECT_NE(json.find(std::string("\"timestamp\":") + c.text), std::string::npos) << json;
  }
  for (auto [o, name] :
       {std::pair{TrajectoryOutcome::success, "\"success\""}, std::pair{TrajectoryOutcome::failed, "\"failed\""},
        std::pair{TrajectoryOutcome::replan_success, "\"replan_success\""}})
    EXPECT_EQ(gax_json::to_string(o), name);
}

TEST(TrajectoryStore, CreatesPrivateDirectoriesAndAppendsLines) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b" / "traj";
  const TrajectoryStore store(dir);
  const Trajectory empty = run(at(2026, 3, 4, 10, 0, 0), "first");
  ASSERT_TRUE(store.append(empty)) << "first append";
  ASSERT_TRUE(store.append(run(at(2026, 3, 4, 23, 59, 59), "second")));

  const fs::path file = dir / "trajectories-2026-03-04.jsonl";
  EXPECT_EQ(store.file_for(empty.timestamp), file);
  EXPECT_EQ(slurp(file),
            gax_json::to_string(empty) + "\n" + gax_json::to_string(run(at(2026, 3, 4, 23, 59, 59), "second")) + "\n");
  EXPECT_NE(slurp(file).find(R"("action_count":0,"events":[])"), std::string::npos);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

// Eight processes append large records to one day file at once. A writer that took another's
// record, caught half-written, for a torn line put a line feed of its own before its record:
// each record must land as one whole line, with no empty line between records.
TEST(TrajectoryStore, ConcurrentProcessesWriteOneWholeLineEach) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "traj";
  constexpr int kProcesses = 8;
  constexpr int kRecords = 30;
  const gax_base::Timestamp day = at(2026, 3, 4, 12, 0, 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const TrajectoryStore store(dir);
      for (int i = 0; i < kRecords; ++i) {
        // Large enough that one write call spans many pages.
        Trajectory r = run(day, std::to_string(p) + "-" + std::to_string(i) + "-" + std::string(96 * 1024, 'x'));
        if (!store.append(r)) ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::vector<int> statuses(children.size(), -1);
  const bool done = gax_testing::eventually(
      [&] {
        bool all = true;
        for (std::size_t i = 0; i < children.size(); ++i) {
          if (statuses[i] != -1) continue;
          int st = 0;
          if (::waitpid(children[i], &st, WNOHANG) == children[i]) {
            statuses[i] = st;
          } else {
            all = false;
          }
        }
        return all;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(5));
  if (!done) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (statuses[i] == -1) {
        ::kill(children[i], SIGKILL);
        ::waitpid(children[i], nullptr, 0);
      }
    }
    FAIL() << "writers did not finish";
  }
  for (int st : statuses) ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  const std::string text = slurp(dir / file_name_for(day));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::set<std::string> seen;
  std::size_t start = 0, empty_lines = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.empty()) {
      ++empty_lines;
      continue;
    }
    auto r = gax_json::from_str<Trajectory>(line);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(seen.insert(r->proposal_id.substr(0, r->proposal_id.find("-x"))).second);
  }
  EXPECT_EQ(empty_lines, 0u);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProcesses * kRecords));
}

TEST(TrajectoryStore, DayFilesFollowUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: local dates differ from UTC ones
  ::tzset();
  TempDir tmp;
  const TrajectoryStore store(tmp.path() / "t");
  ASSERT_TRUE(store.append(run(at(2025, 12, 31, 23, 59, 59, milliseconds(999)), "before")));
  ASSERT_TRUE(store.append(run(at(2026, 1, 1, 0, 0, 0), "after")));
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  const std::string a = slurp(tmp.path() / "t" / "trajectories-2025-12-31.jsonl");
  const std::string b = slurp(tmp.path() / "t" / "trajectories-2026-01-01.jsonl");
  EXPECT_NE(a.find("\"before\""), std::string::npos);
  EXPECT_EQ(a.find("\"after\""), std::string::npos);
  EXPECT_NE(b.find("\"after\""), std::string::npos);
  EXPECT_EQ(file_name_for(at(1999, 2, 3, 0, 0, 0)), "trajectories-1999-02-03.jsonl");
}

TEST(TrajectoryStore, ClosesATornLastLineBeforeAppending) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  const Trajectory r = run(at(2026, 5, 6, 7, 8, 9));
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  const fs::path file = dir / file_name_for(r.timestamp);
  {
    std::ofstream out(file, std::ios::binary);
    out << "{\"proposal_id\":\"torn\",\"sour";  // an earlier write that failed part-way
  }
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(store_append_ok(dir, r));
  const std::string line = gax_json::to_string(r);
  EXPECT_EQ(slurp(file), "{\"proposal_id\":\"torn\",\"sour\n" + line + "\n");
  // A world-readable file left by an older writer is made private; the folder, which this writer
  // did not create, keeps its mode.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir), 0755u);
  // A file that already ends its last line gets no blank line.
  ASSERT_TRUE(store_append_ok(dir, r));
  EXPECT_EQ(slurp(file), "{\"proposal_id\":\"torn\",\"sour\n" + line + "\n" + line + "\n");
}

TEST(TrajectoryStore, FailureReturnsTheErrorAndLeavesNoFile) {
  TempDir tmp;
  const fs::path blocker = tmp.path() / "plain-file";
  { std::ofstream(blocker) << "x"; }
  const TrajectoryStore store(blocker / "traj");
  const auto r = store.append(run(at(2026, 1, 1, 0, 0, 0)));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_FALSE(fs::exists(blocker / "traj"));
  EXPECT_EQ(slurp(blocker), "x");

  // A symbolic link in place of the day file is refused, not followed.
  const fs::path dir = tmp.path() / "t";
  fs::create_directory(dir);
  const fs::path target = tmp.path() / "elsewhere";
  { std::ofstream(target) << "keep"; }
  const Trajectory rec = run(at(2026, 1, 1, 0, 0, 0));
  fs::create_symlink(target, dir / file_name_for(rec.timestamp));
  EXPECT_FALSE(TrajectoryStore(dir).append(rec));
  EXPECT_EQ(slurp(target), "keep");
}

// A record that meets a full disk part-way is cut back, so the next one (after space returns)
// is a line of its own.
TEST(TrajectoryStore, FullDiskMidRecordLeavesNoFragment) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  auto env = gax_testing::FaultFileEnv::make();
  const TrajectoryStore store(dir, env);
  const Trajectory a = run(at(2026, 2, 3, 4, 5, 6), "a");
  ASSERT_TRUE(store.append(a));
  const fs::path file = dir / file_name_for(a.timestamp);
  const std::string before = slurp(file);
  env->set_free_space(10);
  const auto full = store.append(run(at(2026, 2, 3, 4, 5, 7), "b"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(slurp(file), before);
  env->set_free_space(std::nullopt);
  const Trajectory c = run(at(2026, 2, 3, 4, 5, 8), "c");
  ASSERT_TRUE(store.append(c));
  EXPECT_EQ(slurp(file), before + gax_json::to_string(c) + "\n");
}

}  // namespace
}  // namespace gax_memory::inline trajectory
