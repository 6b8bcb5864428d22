// Crash safety of the state journal: a child process sets values (some of 1 MiB, large enough for
// a kill to tear their line) and is killed with SIGKILL at random moments. Every set it saw
// return must be in the journal afterwards (appends are handed to the OS before set returns), and
// the journal must always reopen: a torn last line costs that line only, never the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "gax_base/file_env.hpp"
#include "gax_state/state_store.hpp"
#include "gax_testing/crash_child.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_state {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPathEnv = "GAX_STATE_CRASH_PATH";
constexpr const char* kRoundEnv = "GAX_STATE_CRASH_ROUND";
constexpr int kKeys = 6;

// A value's size: every third one is 1 MiB.
std::size_t padding_for(std::uint64_t i) { return i % 3 == 0 ? (1u << 20) : 64 + (i * 37) % 400; }

TEST(StateJournalCrashChild, SetsUntilKilled) {
  const char* path = gax_testing::crash_child_env(kPathEnv);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  const int round = std::atoi(gax_testing::crash_child_env(kRoundEnv));
  auto store = StateStore::open_with_journal(path, gax_base::FileEnv::real(), gax_testing::ManualClock::make());
  if (!store) gax_testing::crash_fail(store.error().message, 3);
  gax_testing::crash_report("READY");
  for (std::uint64_t i = 0;; ++i) {
    const std::string key = "k" + std::to_string(i % kKeys);
    gax_json::Object value;
    value["round"] = gax_json::Value(static_cast<std::uint64_t>(round));
    value["i"] = gax_json::Value(i);
    value["pad"] = gax_json::Value(std::string(padding_for(i), 'p'));
    auto r = (*store)->set(key, gax_json::Value(std::move(value)), "crash");
    if (!r) gax_testing::crash_fail(r.error().message, 4);
    gax_testing::crash_report(key + " " + std::to_string(i));
  }
}

TEST(StateJournalCrash, AcknowledgedSetsSurviveSigkillAndTheJournalReopens) {
  gax_testing::TempDir dir;
  const fs::path journal = dir.path() / "state.jsonl";

  std::uint64_t acknowledged = 0;
  const int rounds = gax_testing::crash_rounds(12);
  for (int round = 0; round < rounds; ++round) {
    auto r = gax_testing::run_crash_round("StateJournalCrashChild.SetsUntilKilled", kPathEnv, journal.string(),
                                          kRoundEnv, round);
    ASSERT_TRUE(r.error.empty()) << "round " << round << ": " << r.error;
    // The last acknowledged set of each key in this round.
    const auto last = gax_testing::last_acked(r.acked);
    acknowledged += r.acked.size();

    auto store = StateStore::open_with_journal(journal, gax_base::FileEnv::real(), gax_testing::ManualClock::make());
    ASSERT_TRUE(store.has_value()) << "round " << round << ": " << store.error().message;
    for (const auto& [key, i] : last) {
      auto v = (*store)->get(key);
      ASSERT_TRUE(v.has_value()) << "round " << round << ": lost " << key;
      const auto& obj = v->as_object();
      // A later set may have reached the file unacknowledged; never an earlier one.
      ASSERT_EQ(obj.at("round").as_uint64(), static_cast<std::uint64_t>(round)) << key;
      const std::uint64_t seen = obj.at("i").as_uint64();
      ASSERT_GE(seen, i) << "round " << round << ": " << key << " went back";
      EXPECT_EQ(obj.at("pad").as_string().size(), padding_for(seen)) << key;
    }
    // Keep the journal small: rewrite it from what it holds (the restore path), then, every few
    // rounds, leave a half-written 1 MiB line at its tail as a cut in the middle of a write would.
    auto rewritten = (*store)->restore((*store)->snapshot(), 0);
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message;
    store->reset();
    if (round % 4 == 1) {
      std::ofstream out(journal, std::ios::app | std::ios::binary);
      out << R"({"key":"k0","old_value":null,"new_value":{"pad":")" << std::string(1 << 19, 't');
    }
  }
  EXPECT_GT(acknowledged, 0u);
  RecordProperty("acknowledged_sets", static_cast<int>(acknowledged));
}

}  // namespace
}  // namespace gax_state
