// Crash safety of the dedup seen-set: a child records items until it is killed with SIGKILL at a
// random moment. Every item it saw confirmed must be seen afterwards, and the seen-set must read;
// items a killed run took but never confirmed are offered again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "gax_testing/crash_child.hpp"
#include "gax_testing/temp_dir.hpp"
#include "gax_workflow/dedup.hpp"
#include "gax_workflow/internal/checkpoint.hpp"

namespace gax_workflow {
namespace {

constexpr const char* kPathEnv = "GAX_DEDUP_CRASH_DIR";
constexpr const char* kRoundEnv = "GAX_DEDUP_CRASH_ROUND";

gax_json::Value item(int round, std::uint64_t i) {
  return gax_json::Value(std::to_string(round) + ":" + std::to_string(i) + std::string(200, 'x'));
}

TEST(DedupCrashChild, RecordsUntilKilled) {
  const char* dir = gax_testing::crash_child_env(kPathEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  const int round = std::atoi(gax_testing::crash_child_env(kRoundEnv));
  auto store = DedupStore::open(dir, "crash");
  if (!store) gax_testing::crash_fail(store.error(), 3);
  gax_testing::crash_report("READY");
  for (std::uint64_t i = 0;; ++i) {
    SeenRecord rec;
    auto r = store->filter_unseen({item(round, i)}, {}, std::nullopt, gax_base::now_utc(), &rec);
    if (!r) gax_testing::crash_fail(r.error(), 4);
    auto c = store->confirm(rec);
    if (!c) gax_testing::crash_fail(c.error(), 5);
    gax_testing::crash_report("item " + std::to_string(i));
  }
}

constexpr const char* kPendingEnv = "GAX_DEDUP_PENDING_DIR";

TEST(DedupPendingChild, TakesItemsAndDiesDelivering) {
  const char* dir = gax_testing::crash_child_env(kPendingEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  auto store = DedupStore::open(dir, "inbox");
  if (!store) gax_testing::crash_fail(store.error(), 3);
  gax_testing::crash_report("READY");
  auto r = store->filter_unseen({item(0, 1), item(0, 2)}, {}, std::nullopt, gax_base::now_utc());
  if (!r || r->size() != 2) gax_testing::crash_fail(r ? "items were not new" : r.error(), 4);
  gax_testing::crash_report("taken 2");
  // Delivering: killed before the run could confirm or forget the items.
  for (;;) ::pause();
}

TEST(DedupPending, ItemsOfARunKilledBeforeItSucceededAreOfferedAgain) {
  gax_testing::TempDir dir;
  auto r = gax_testing::run_crash_child("DedupPendingChild.TakesItemsAndDiesDelivering",
                                        {{kPendingEnv, dir.path().string()}}, std::chrono::microseconds(0), 2);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.acked, std::vector<std::string>{"taken 2"});
  auto store = DedupStore::open(dir.path(), "inbox");
  ASSERT_TRUE(store);
  auto again = store->filter_unseen({item(0, 1), item(0, 2), item(0, 3)}, {}, std::nullopt, gax_base::now_utc());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 3u);
}

TEST(DedupCrash, AcknowledgedItemsSurviveSigkill) {
  gax_testing::TempDir dir;
  const int rounds = gax_testing::crash_rounds(6);
  for (int round = 0; round < rounds; ++round) {
    auto r = gax_testing::run_crash_round("DedupCrashChild.RecordsUntilKilled", kPathEnv, dir.path().string(),
                                          kRoundEnv, round);
    ASSERT_TRUE(r.error.empty()) << "round " << round << ": " << r.error;
    auto store = DedupStore::open(dir.path(), "crash");
    ASSERT_TRUE(store);
    auto set = store->read();
    ASSERT_TRUE(set) << "round " << round << ": " << set.error();
    const auto last = gax_testing::last_acked(r.acked);
    if (auto it = last.find("item"); it != last.end()) {
      for (std::uint64_t i = 0; i <= it->second; ++i)
        ASSERT_TRUE(set->hashes.contains(content_hash(item(round, i), {}))) << "round " << round << ": lost " << i;
    }
  }
}

constexpr const char* kSealEnv = "GAX_SEAL_CRASH_DIR";

PausedWorkflow checkpoint(int round, std::uint64_t i) {
  PausedWorkflow cp;
  cp.run_id = "r" + std::to_string(round) + "x" + std::to_string(i);
  cp.paused_stage_id = "gate";
  return cp;
}

TEST(ResumeClaimCrashChild, ClaimsUntilKilled) {
  const char* dir = gax_testing::crash_child_env(kSealEnv);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  const int round = std::atoi(gax_testing::crash_child_env(kRoundEnv));
  CheckpointSeal seal(dir);
  gax_testing::crash_report("READY");
  for (std::uint64_t i = 0;; ++i) {
    auto r = seal.claim(checkpoint(round, i));
    if (!r) gax_testing::crash_fail(r.error(), 4);
    auto done = r->finish();
    if (!done) gax_testing::crash_fail(done.error(), 5);
    gax_testing::crash_report("claim " + std::to_string(i));
  }
}

TEST(ResumeClaimCrash, AcknowledgedResumesStayUsedUp) {
  gax_testing::TempDir dir;
  const int rounds = gax_testing::crash_rounds(6);
  for (int round = 0; round < rounds; ++round) {
    auto r = gax_testing::run_crash_round("ResumeClaimCrashChild.ClaimsUntilKilled", kSealEnv, dir.path().string(),
                                          kRoundEnv, round);
    ASSERT_TRUE(r.error.empty()) << "round " << round << ": " << r.error;
    CheckpointSeal seal(dir.path());
    const auto last = gax_testing::last_acked(r.acked);
    if (auto it = last.find("claim"); it != last.end()) {
      for (std::uint64_t i = 0; i <= it->second; ++i)
        ASSERT_FALSE(seal.claim(checkpoint(round, i))) << "round " << round << ": claim " << i << " forgotten";
    }
  }
}

}  // namespace
}  // namespace gax_workflow
