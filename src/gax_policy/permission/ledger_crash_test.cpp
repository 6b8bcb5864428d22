// Crash safety of the approval ledger: a child process records decisions (some with 1 MiB
// reasons, large enough for a kill to tear their line) and is killed with SIGKILL at random
// moments. Every decision it saw recorded must load when the ledger is reopened: a torn line is
// closed before the next decision, so no later decision is glued to it and lost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "gax_base/id.hpp"
#include "gax_policy/permission/ledger.hpp"
#include "gax_testing/crash_child.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_policy::permission {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPathEnv = "GAX_LEDGER_CRASH_PATH";
constexpr const char* kRoundEnv = "GAX_LEDGER_CRASH_ROUND";
constexpr int kFingerprints = 6;

std::size_t reason_size(std::uint64_t i) { return i % 3 == 0 ? (1u << 20) : 16 + (i * 53) % 300; }

TEST(LedgerCrashChild, RecordsUntilKilled) {
  const char* path = gax_testing::crash_child_env(kPathEnv);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  const std::string round = gax_testing::crash_child_env(kRoundEnv);
  auto ledger = ApprovalLedger::with_journal(path);
  if (!ledger) gax_testing::crash_fail(ledger.error().message, 3);
  gax_testing::crash_report("READY");
  for (std::uint64_t i = 0;; ++i) {
    const std::string fp = "fp" + std::to_string(i % kFingerprints);
    // Rejections and approvals alternate: a lost rejection would turn into an approval.
    const auto decision = i % 2 == 0 ? ApprovalDecision::rejected : ApprovalDecision::approved;
    auto r = ledger->record_decision(fp, PermissionTier::sandbox_edit, decision, "reviewer",
                                     std::string(reason_size(i), 'r'), round + ":" + std::to_string(i),
                                     gax_testing::ManualClock().utc_now());
    if (!r) gax_testing::crash_fail(r.error().message, 4);
    gax_testing::crash_report(fp + " " + std::to_string(i));
  }
}

TEST(LedgerCrash, RecordedDecisionsSurviveSigkill) {
  gax_testing::TempDir dir;
  const fs::path journal = dir.path() / "approvals.jsonl";

  std::uint64_t recorded = 0;
  const int rounds = gax_testing::crash_rounds(12);
  for (int round = 0; round < rounds; ++round) {
    auto r = gax_testing::run_crash_round("LedgerCrashChild.RecordsUntilKilled", kPathEnv, journal.string(), kRoundEnv,
                                          round);
    ASSERT_TRUE(r.error.empty()) << "round " << round << ": " << r.error;
    const auto last = gax_testing::last_acked(r.acked);
    recorded += r.acked.size();

    auto ledger = ApprovalLedger::with_journal(journal);
    ASSERT_TRUE(ledger.has_value()) << "round " << round << ": " << ledger.error().message;
    const std::string prefix = std::to_string(round) + ":";
    for (const auto& [fp, i] : last) {
      const std::optional<ApprovalRecord> rec = ledger->lookup(fp);
      ASSERT_TRUE(rec.has_value()) << "round " << round << ": lost every decision for " << fp;
      ASSERT_TRUE(rec->evidence && rec->evidence->starts_with(prefix))
          << "round " << round << ": " << fp << " holds " << rec->evidence.value_or("nothing");
      // A later decision may have reached the file unacknowledged; never an earlier one.
      const std::uint64_t seen = std::stoull(rec->evidence->substr(prefix.size()));
      ASSERT_GE(seen, i) << "round " << round << ": " << fp << " went back";
      EXPECT_EQ(rec->decision, seen % 2 == 0 ? ApprovalDecision::rejected : ApprovalDecision::approved);
      EXPECT_EQ(rec->reason.size(), reason_size(seen));
    }

    // Keep the file small: rewrite it with the latest decision per fingerprint, keeping a torn
    // tail when the kill left one (the next child must close it).
    std::string text = gax_testing::read_file(journal);
    const bool torn = !text.empty() && text.back() != '\n';
    if (text.size() > (32u << 20)) {
      std::string compact;
      for (int k = 0; k < kFingerprints; ++k) {
        if (const std::optional<ApprovalRecord> rec = ledger->lookup("fp" + std::to_string(k))) {
          compact += approval_record_line(*rec) + "\n";
        }
      }
      if (torn) compact += R"({"fingerprint":"fp0","required_tier":"sandbox_edit","decision":"appro)";
      std::ofstream(journal, std::ios::binary | std::ios::trunc) << compact;
    }
    // Every few rounds, leave a half-written 1 MiB decision at the tail as a cut mid-write would.
    if (round % 4 == 1 && !torn) {
      std::ofstream out(journal, std::ios::app | std::ios::binary);
      out << R"({"fingerprint":"fp1","required_tier":"sandbox_edit","decision":"approved","reviewer":"x","reason":")"
          << std::string(1 << 19, 't');
    }
  }
  EXPECT_GT(recorded, 0u);
  RecordProperty("recorded_decisions", static_cast<int>(recorded));
}

}  // namespace
}  // namespace gax_policy::permission
