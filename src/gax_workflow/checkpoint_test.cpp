// The checkpoint seal's key and the resume claims.
#include "gax_workflow/internal/checkpoint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_home/home.hpp"
#include "gax_testing/crash_child.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/log_capture.hpp"
#include "gax_testing/temp_dir.hpp"
#include "gax_workflow/dedup.hpp"
#include "gax_workflow/owner.hpp"

namespace gax_workflow {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace checkpoint_cases {

using gax_testing::TempDir;

PausedWorkflow paused(std::string run_id = "0123456789abcdef0123456789abcdef") {
  PausedWorkflow cp;
  cp.run_id = std::move(run_id);
  cp.paused_stage_id = "gate";
  cp.wf_state["k"] = 1;
  return cp;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::filesystem::path& p, std::string_view text, mode_t mode) {
  std::filesystem::create_directories(p.parent_path());
  ::chmod(p.parent_path().c_str(), 0700);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ----- The key -----

TEST(CheckpointKey, ConcurrentMakersInOneProcessShareOneKey) {
  for (int round = 0; round < 8; ++round) {
    TempDir d;
    constexpr int kThreads = 4;
    std::barrier start(kThreads);
    std::vector<PausedWorkflow> sealed(kThreads, paused());
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        CheckpointSeal seal(d / "workflow");
        start.arrive_and_wait();
        if (auto s = seal.seal(sealed[i]); !s) errors[i] = s.error();
      });
    for (auto& t : threads) t.join();
    const std::string key = slurp(d / "workflow" / "checkpoint.key");
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(errors[i], "") << "round " << round;
      EXPECT_TRUE(CheckpointSeal(d / "workflow").check(sealed[i])) << "round " << round << " maker " << i;
    }
    EXPECT_EQ(slurp(d / "workflow" / "checkpoint.key"), key) << "the key was replaced";
  }
}

TEST(CheckpointKey, ConcurrentMakersInManyProcessesShareOneKey) {
  for (int round = 0; round < 4; ++round) {
    TempDir d;
    constexpr int kProcs = 6;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // all start together when the pipe closes
        PausedWorkflow cp = paused();
        auto s = CheckpointSeal(d / "workflow").seal(cp);
        std::ofstream out(d / ("mac-" + std::to_string(i)));
        out << (s ? *cp.mac : "ERR " + s.error());
        out.close();
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t k : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(k, &status, 0), k);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kProcs; ++i) {
      PausedWorkflow cp = paused();
      cp.mac = slurp(d / ("mac-" + std::to_string(i)));
      ASSERT_FALSE(cp.mac->starts_with("ERR")) << "round " << round << ": " << *cp.mac;
      EXPECT_TRUE(CheckpointSeal(d / "workflow").check(cp)) << "round " << round << " process " << i;
    }
  }
}

TEST(CheckpointKey, AKeyThatIsNotSafeToUseIsRefusedAndKept) {
  const std::string good(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* error;
  } cases[] = {
      {"readable by others", good, 0644, "may be read by other users (mode 0644)"},
      {"readable by the group", good, 0640, "may be read by other users (mode 0640)"},
      {"cut short", good.substr(0, 31), 0600, "is corrupt"},
      {"empty", "", 0600, "is corrupt"},
      {"not hex", std::string(63, 'a') + "g", 0600, "is corrupt"},
      {"with a line feed", good + "\n", 0600, "is corrupt"},
  };
  for (const auto& c : cases) {
    TempDir d;
    const auto key = d / "workflow" / "checkpoint.key";
    put(key, c.text, c.mode);
    PausedWorkflow cp = paused();
    auto s = CheckpointSeal(d / "workflow").seal(cp);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(contains(s.error(), c.error)) << c.name << ": " << s.error();
    cp.mac = "x:y";
    auto k = CheckpointSeal(d / "workflow").check(cp);
    ASSERT_FALSE(k) << c.name;
    EXPECT_TRUE(contains(k.error(), c.error)) << c.name << ": " << k.error();
    EXPECT_EQ(slurp(key), c.text) << c.name << ": the key was replaced";
  }
}

TEST(CheckpointKey, MadeOwnerPrivateWhateverTheUmask) {
  TempDir d;
  const mode_t old = ::umask(002);
  PausedWorkflow cp = paused();
  auto s = CheckpointSeal(d / "home" / "workflow").seal(cp);
  ::umask(old);
  ASSERT_TRUE(s) << s.error();
  struct stat st {};
  ASSERT_EQ(::stat((d / "home" / "workflow" / "checkpoint.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d / "home" / "workflow").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The key's folder is under the home the lookup it is handed names, never the process's own; a
// lookup without a usable home is an error, not the working directory.
TEST(CheckpointKey, FolderComesFromTheHomeOfTheLookupHandedIn) {
  TempDir d;
  std::filesystem::create_directories(d / "home");
  auto dir = CheckpointSeal::default_dir(
      gax_home::MapEnv(std::map<std::string, std::string>{{"GAX_HOME", (d / "home").string()}}));
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, std::filesystem::canonical(d / "home") / "workflow");

  const gax_home::MapEnv cases[] = {gax_home::MapEnv(),
                                    gax_home::MapEnv(std::map<std::string, std::string>{{"HOME", "relative/home"}})};
  for (const auto& env : cases) {
    auto none = CheckpointSeal::default_dir(env);
    ASSERT_FALSE(none);
    EXPECT_TRUE(contains(none.error(), "no product home")) << none.error();
  }
}

TEST(CheckpointSealing, AnotherHomesCheckpointIsToldApartFromATamperedOne) {
  TempDir d;
  CheckpointSeal here(d / "here");
  PausedWorkflow cp = paused();
  ASSERT_TRUE(here.seal(cp));
  ASSERT_TRUE(here.check(cp));

  // Another home with a key of its own.
  PausedWorkflow other = paused();
  ASSERT_TRUE(CheckpointSeal(d / "there").seal(other));
  auto foreign = here.check(other);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(contains(foreign.error(), "sealed under another checkpoint key")) << foreign.error();

  // A home without any key: told the same, and no key is made by a check.
  auto keyless = CheckpointSeal(d / "empty").check(cp);
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(contains(keyless.error(), "sealed under another checkpoint key")) << keyless.error();
  EXPECT_FALSE(std::filesystem::exists(d / "empty" / "checkpoint.key"));

  // Same key, changed contents: tampered.
  PausedWorkflow changed = cp;
  changed.wf_state["k"] = 2;
  auto tampered = here.check(changed);
  ASSERT_FALSE(tampered);
  EXPECT_TRUE(contains(tampered.error(), "does not match its contents")) << tampered.error();
  EXPECT_FALSE(here.check(paused())) << "an unsealed checkpoint";
}

// ----- Claims -----

TEST(ResumeClaims, OneLiveClaimThenUsedUpOnceFinished) {
  TempDir d;
  CheckpointSeal seal(d.path());
  const PausedWorkflow cp = paused();
  auto first = seal.claim(cp);
  ASSERT_TRUE(first) << first.error();
  auto while_held = seal.claim(cp);
  ASSERT_FALSE(while_held);
  EXPECT_TRUE(contains(while_held.error(), "is being resumed by a process that still runs")) << while_held.error();
  ASSERT_TRUE(first->finish());
  auto after = seal.claim(cp);
  ASSERT_FALSE(after);
  EXPECT_TRUE(contains(after.error(), "already resumed")) << after.error();
  EXPECT_TRUE(seal.claim(paused("another-run"))) << "other checkpoints are not affected";
}

TEST(ResumeClaims, AReleasedOrDroppedClaimGivesTheCheckpointBack) {
  TempDir d;
  CheckpointSeal seal(d.path());
  const PausedWorkflow cp = paused();
  {
    auto c = seal.claim(cp);
    ASSERT_TRUE(c);
    c->release();
  }
  { ASSERT_TRUE(seal.claim(cp)); }  // dropped unfinished: released
  auto again = seal.claim(cp);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->finish());
}

// Fails the n-th file sync alone.
struct NthSyncFails : gax_testing::FaultFileEnv {
  int n = 0;
  int seen = 0;
  gax_base::OsResult<> sync_file(int fd) override {
    if (++seen == n) return std::unexpected(gax_base::OsError::from_errno(EIO));
    return FaultFileEnv::sync_file(fd);
  }
};

TEST(ResumeClaims, AClaimThatFailedToSyncIsNoClaim) {
  for (const int n : {1, 2}) {  // the lease's sync, then the record's
    SCOPED_TRACE(n);
    TempDir d;
    auto env = std::make_shared<NthSyncFails>();
    env->n = n;
    CheckpointSeal seal(d.path(), env);
    const PausedWorkflow cp = paused();
    auto failed = seal.claim(cp);
    ASSERT_FALSE(failed);
    for (const auto& e : std::filesystem::recursive_directory_iterator(d / "resumed"))
      EXPECT_FALSE(e.is_regular_file()) << "left behind: " << e.path();
    auto retried = seal.claim(cp);
    ASSERT_TRUE(retried) << retried.error();
    ASSERT_TRUE(retried->finish());
  }
}

// Finishing writes nothing: a disk that refuses every write cannot leave the resume running, to
// be run again once this process has ended.
TEST(ResumeClaims, FinishingNeedsNoWriteSoAFullDiskCannotLeaveTheClaimRunning) {
  TempDir d;
  auto env = gax_testing::FaultFileEnv::make();
  CheckpointSeal seal(d.path(), env);
  const PausedWorkflow cp = paused();
  auto claim = seal.claim(cp);
  ASSERT_TRUE(claim) << claim.error();
  env->set_free_space(0);
  env->fail_syncs(100);
  env->fail_renames(100);
  env->fail_creates(100);
  ASSERT_TRUE(claim->finish());
  env->set_free_space(std::nullopt);
  env->fail_syncs(0);
  env->fail_renames(0);
  env->fail_creates(0);
  // No lease is left for a later process to take over once this one is gone.
  for (const auto& e : std::filesystem::recursive_directory_iterator(d / "resumed"))
    EXPECT_FALSE(e.path().string().ends_with(".lease")) << e.path();
  auto again = CheckpointSeal(d.path()).claim(cp);
  ASSERT_FALSE(again);
  EXPECT_TRUE(contains(again.error(), "already resumed")) << again.error();

  // A finish whose directory sync fails is reported (the lease's removal may not be durable).
  auto other = seal.claim(paused("other-run"));
  ASSERT_TRUE(other) << other.error();
  env->fail_directory_syncs(1);
  auto reported = other->finish();
  ASSERT_FALSE(reported);
  EXPECT_TRUE(contains(reported.error(), "as done")) << reported.error();
  EXPECT_FALSE(CheckpointSeal(d.path()).claim(paused("other-run")));
}

// Writes a claim as a process `owner` left it, at the paths claim() uses: a lease beside the
// record, or (as earlier versions wrote it) a record in state "running".
void plant_running_claim(const std::filesystem::path& dir, const PausedWorkflow& cp, const std::string& owner,
                         bool old_form) {
  CheckpointSeal seal(dir);
  std::filesystem::path lease, record;
  std::string text;
  {
    auto c = seal.claim(cp);
    ASSERT_TRUE(c);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "resumed")) {
      if (!e.is_regular_file()) continue;
      (e.path().extension() == ".lease" ? lease : record) = e.path();
    }
    ASSERT_FALSE(lease.empty());
    ASSERT_FALSE(record.empty());
    text = slurp(lease);
    const auto at = text.find(detail::current_owner().text());
    ASSERT_NE(at, std::string::npos);
    text.replace(at, detail::current_owner().text().size(), owner);
    c->release();
  }
  if (old_form) {
    put(record, text, 0600);
  } else {
    std::string done = text;
    done.replace(done.find("\"running\""), 9, "\"done\"");
    put(record, done, 0600);
    put(lease, text, 0600);
  }
}

TEST(ResumeClaims, AClaimWhoseOwnerIsGoneIsTakenOver) {
  const auto& me = detail::current_owner();
  // A process that has exited and been reaped.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  struct Case {
    const char* name;
    std::string owner;
    bool taken_over;
  } cases[] = {
      {"another boot",
       "00000000-0000-0000-0000-000000000000/" + std::to_string(me.pid) + "/" + std::to_string(me.start_ticks), true},
      {"a pid that has exited", me.boot_id + "/" + std::to_string(gone) + "/1", true},
      {"this pid started at another time",
       me.boot_id + "/" + std::to_string(me.pid) + "/" + std::to_string(me.start_ticks + 1), true},
      {"unreadable", "junk", true},
      {"this very process", me.text(), false},
  };
  for (const bool old_form : {false, true}) {
    for (const auto& c : cases) {
      TempDir d;
      const PausedWorkflow cp = paused();
      plant_running_claim(d.path(), cp, c.owner, old_form);
      auto r = CheckpointSeal(d.path()).claim(cp);
      EXPECT_EQ(static_cast<bool>(r), c.taken_over)
          << c.name << (old_form ? " (old form)" : "") << ": " << (r ? "" : r.error());
      if (!r) continue;
      // Taken over and finished: used up for good.
      ASSERT_TRUE(r->finish());
      EXPECT_FALSE(CheckpointSeal(d.path()).claim(cp)) << c.name;
    }
  }
}

// The takeover is logged with the checkpoint's ids and the dead owner's text, which come from
// files: each quoted short, however long it is.
TEST(ResumeClaims, ATakeoverLogsItsIdsShort) {
  TempDir d;
  PausedWorkflow cp = paused();
  cp.paused_stage_id = std::string(16384, 'g');
  plant_running_claim(d.path(), cp, "junk" + std::string(100000, 'o'), false);
  gax_testing::LogCapture log(gax_base::log_target::workflow_checkpoint);
  auto r = CheckpointSeal(d.path()).claim(cp);
  ASSERT_TRUE(r) << r.error();
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text().substr(0, 400);
  EXPECT_TRUE(contains(lines[0], "taking over the resume of a process that is gone run_id=" + cp.run_id +
                                     " gate=" + std::string(256, 'g') + "\xe2\x80\xa6 owner=junk"))
      << lines[0].substr(0, 400);
  EXPECT_LT(lines[0].size(), 1024u);
  ASSERT_TRUE(r->finish());
}

TEST(ResumeClaims, TheOldJournalIsFoldedIn) {
  TempDir d;
  const PausedWorkflow cp = paused();
  const std::string line =
      R"(["0123456789abcdef0123456789abcdef","gate",")" + gax_base::format_rfc3339(cp.created_at) + "\"]";
  put(d / "resumed.jsonl", line + "\n", 0600);
  auto r = CheckpointSeal(d.path()).claim(cp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error(), "already resumed")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(d / "resumed.jsonl"));
  EXPECT_TRUE(CheckpointSeal(d.path()).claim(paused("other")));
}

// The line an earlier version's journal held for the resume of `cp`.
std::string journal_line(const PausedWorkflow& cp) {
  return R"([")" + cp.run_id + R"(","gate",")" + gax_base::format_rfc3339(cp.created_at) + "\"]";
}

// A journal of `n` resumes of earlier versions ("run-<i>"), its last line cut short by a crash
// when `torn`.
std::string old_journal(int n, std::vector<PausedWorkflow>& done, bool torn = false) {
  std::string journal;
  for (int i = 0; i < n; ++i) {
    done.push_back(paused("run-" + std::to_string(i)));
    journal += journal_line(done.back()) + "\n";
  }
  if (torn) journal.pop_back();
  return journal;
}

void expect_used_up(CheckpointSeal& seal, const PausedWorkflow& cp) {
  auto r = seal.claim(cp);
  ASSERT_FALSE(r) << cp.run_id;
  EXPECT_TRUE(contains(r.error(), "already resumed")) << cp.run_id << ": " << r.error();
}

std::size_t folded_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  if (!std::filesystem::exists(dir / "resumed")) return 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "resumed"))
    n += e.path().filename() == "old-journal.sha256";
  return n;
}

// A long journal of earlier versions is folded in whole by the first claim that meets it and
// removed: later claims pay for nothing of it, and every resume it held stays used up.
TEST(ResumeClaims, ALongOldJournalIsFoldedWholeByTheFirstClaim) {
  TempDir d;
  std::vector<PausedWorkflow> done;
  put(d / "resumed.jsonl", old_journal(20000, done, true), 0600);
  CheckpointSeal seal(d.path());
  expect_used_up(seal, done[12345]);
  EXPECT_FALSE(std::filesystem::exists(d / "resumed.jsonl"));
  EXPECT_EQ(folded_files(d.path()), 256u);  // every prefix of 20,000 digests
  for (std::size_t i = 0; i < done.size(); i += 97) expect_used_up(seal, done[i]);
  expect_used_up(seal, done.back());  // the torn last line too
  auto fresh = seal.claim(paused("fresh"));
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_TRUE(fresh->finish());
  expect_used_up(seal, paused("fresh"));
}

// A fold cut short (here by a full disk part-way through its files) leaves the journal as it was:
// the claim fails, nothing it held is lost, and the next claim folds it again and removes it.
TEST(ResumeClaims, AFoldCutShortLosesNothing) {
  TempDir d;
  std::vector<PausedWorkflow> done;
  const std::string journal = old_journal(3000, done);
  put(d / "resumed.jsonl", journal, 0600);
  auto env = gax_testing::FaultFileEnv::make();
  CheckpointSeal seal(d.path(), env);
  env->set_free_space(40 * 1024);  // some of the 256 files of digests, not all
  auto cut = seal.claim(paused("fresh"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(contains(cut.error(), "cannot record claim")) << cut.error();
  EXPECT_EQ(slurp(d / "resumed.jsonl"), journal);
  const std::size_t written = folded_files(d.path());
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, 256u);
  // While the journal is there, what it holds is refused, folded in or not.
  env->set_free_space(std::nullopt);
  expect_used_up(seal, done.front());
  EXPECT_FALSE(std::filesystem::exists(d / "resumed.jsonl"));
  for (const auto& cp : done) expect_used_up(seal, cp);
  EXPECT_TRUE(seal.claim(paused("fresh")));
}

// A journal that appears after the fold (an earlier version still running beside this one) is
// looked up and folded in its turn; a file of digests that is not one refuses every claim of its
// prefix rather than let a used-up checkpoint run again.
TEST(ResumeClaims, AJournalMetAgainIsFoldedAgainAndACorruptFoldRefuses) {
  TempDir d;
  std::vector<PausedWorkflow> done;
  put(d / "resumed.jsonl", old_journal(10, done), 0600);
  CheckpointSeal seal(d.path());
  expect_used_up(seal, done[3]);
  const PausedWorkflow late = paused("late");
  put(d / "resumed.jsonl", journal_line(late) + "\n", 0600);
  expect_used_up(seal, late);
  EXPECT_FALSE(std::filesystem::exists(d / "resumed.jsonl"));
  for (const auto& cp : done) expect_used_up(seal, cp);
  expect_used_up(seal, late);

  const std::string digest = gax_base::sha256_hex(journal_line(done[0]));
  const auto folded = d / "resumed" / digest.substr(0, 2) / "old-journal.sha256";
  put(folded, slurp(folded).substr(1), 0600);
  auto refused = seal.claim(done[0]);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(contains(refused.error(), "is corrupt")) << refused.error();
}

// Claims that meet the journal at once fold it once: one folds, the others wait for it on the
// journal's lock and find it gone; each decides as if it had been alone.
TEST(ResumeClaims, ClaimsMeetingTheJournalTogetherFoldItOnce) {
  TempDir d;
  std::vector<PausedWorkflow> done;
  put(d / "resumed.jsonl", old_journal(5000, done), 0600);
  constexpr int kClaimers = 6;
  std::barrier start(kClaimers);
  std::vector<std::string> failures(kClaimers);
  std::vector<std::thread> claimers;
  for (int t = 0; t < kClaimers; ++t) {
    claimers.emplace_back([&, t] {
      CheckpointSeal seal(d.path());
      start.arrive_and_wait();
      auto old = seal.claim(done[static_cast<std::size_t>(t) * 700]);
      if (old || !contains(old.error(), "already resumed")) failures[t] += "an old resume was not refused; ";
      auto fresh = seal.claim(paused("fresh-" + std::to_string(t)));
      if (!fresh) failures[t] += "a fresh resume was refused: " + fresh.error();
    });
  }
  for (auto& c : claimers) c.join();
  for (int t = 0; t < kClaimers; ++t) EXPECT_EQ(failures[t], "") << t;
  EXPECT_FALSE(std::filesystem::exists(d / "resumed.jsonl"));
  CheckpointSeal seal(d.path());
  for (std::size_t i = 0; i < done.size(); i += 250) expect_used_up(seal, done[i]);
}

TEST(ResumeClaims, LockWaitsAreBoundedAndEndOnStop) {
  TempDir d;
  ASSERT_TRUE(CheckpointSeal(d.path()).claim(paused("first")));  // makes the directory
  const int holder = ::open((d / "resumed.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  gax_base::LockWait stopped;
  stopped.stop = [] { return true; };
  auto interrupted = CheckpointSeal(d.path(), gax_base::FileEnv::real(), stopped).claim(paused());
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(contains(interrupted.error(), "interrupted while waiting for the lock of the resume claims"))
      << interrupted.error();
  gax_base::LockWait short_wait;
  short_wait.limit = std::chrono::milliseconds(30);
  auto timed_out = CheckpointSeal(d.path(), gax_base::FileEnv::real(), short_wait).claim(paused());
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(contains(timed_out.error(), "timed out")) << timed_out.error();
  ::close(holder);
  EXPECT_TRUE(CheckpointSeal(d.path()).claim(paused()));
}

// ----- A resume killed part-way -----

constexpr const char* kClaimDirEnv = "GAX_CLAIM_KILL_DIR";

TEST(ResumeKilledChild, ClaimsAndHangs) {
  const char* dir = gax_testing::crash_child_env(kClaimDirEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
  gax_testing::crash_report("READY");
  auto c = CheckpointSeal(dir).claim(paused());
  if (!c) gax_testing::crash_fail(c.error(), 3);
  gax_testing::crash_report("claimed 1");
  // The resumed run's first stage: it never ends before the kill.
  for (;;) ::pause();
}

TEST(ResumeKilled, ALaterResumeTakesOverAndRunsOnce) {
  TempDir d;
  auto r = gax_testing::run_crash_child("ResumeKilledChild.ClaimsAndHangs", {{kClaimDirEnv, d.path().string()}},
                                        std::chrono::microseconds(0), 2);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.acked, std::vector<std::string>{"claimed 1"});
  CheckpointSeal seal(d.path());
  auto taken = seal.claim(paused());
  ASSERT_TRUE(taken) << taken.error();
  auto second = seal.claim(paused());
  EXPECT_FALSE(second) << "the take-over is itself a live claim";
  ASSERT_TRUE(taken->finish());
  EXPECT_FALSE(seal.claim(paused()));
}

}  // namespace checkpoint_cases
}  // namespace
}  // namespace gax_workflow
