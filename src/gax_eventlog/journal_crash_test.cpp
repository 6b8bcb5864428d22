// Crash safety of the durable journal path: a child process appends durable, hash-chained rows
// and is killed with SIGKILL at random moments; every row it had acknowledged must be in the
// journal afterwards, the chain must verify, and damage at the tail must be repaired.
//
// The child is this test binary itself, started again with a filter that selects the child test
// and the journal path in the environment. GAX_CRASH_ROUNDS sets the number of rounds
// (scripts/crash_soak.sh runs a thousand).

#include <gtest/gtest.h>

#include <algorithm>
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
#include "gax_testing/crash_child.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_eventlog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPathEnv = "GAX_JOURNAL_CRASH_PATH";
constexpr const char* kRoundEnv = "GAX_JOURNAL_CRASH_ROUND";

// Runs only inside the child: appends durable rows forever, reporting each acknowledged one.
TEST(JournalCrashChild, AppendsUntilKilled) {
  const char* path = gax_testing::crash_child_env(kPathEnv);
  if (path == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  std::string round = gax_testing::crash_child_env(kRoundEnv);
  EventLog log(gax_testing::ManualClock::make());
  log.set_chain_hashes(true);
  auto rec = log.attach_journal(path);
  if (!rec) {
    gax_testing::crash_report("ERR " + rec.error());
    std::_Exit(3);
  }
  gax_testing::crash_report("READY");
  for (std::uint64_t i = 0;; ++i) {
    EventData d;
    std::string id = round + ":" + std::to_string(i);
    d["id"] = id;
    d["padding"] = std::string(i % 200, 'x');  // rows of varying length
    DurableAppend r = log.append_durable(EventKind::action_succeeded, std::string("a") + std::to_string(i),
                                         std::nullopt, std::move(d));
    if (!r.durable) {
      gax_testing::crash_report("ERR " + r.durable.error());
      std::_Exit(4);
    }
    gax_testing::crash_report(id);
  }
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
  std::uint64_t natural_tears = 0;
  const int rounds = gax_testing::crash_rounds(30);
  for (int round = 0; round < rounds; ++round) {
    auto r = gax_testing::run_crash_child("JournalCrashChild.AppendsUntilKilled",
                                          {{kPathEnv, journal.string()}, {kRoundEnv, std::to_string(round)}},
                                          std::chrono::microseconds(delay_us(rng)));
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
    // Every tear left at the tail becomes one unreadable line once the next writer closes it: the
    // injected ones, and now and then one the kill made itself (a write interrupted by SIGKILL
    // can stop part-way). None of them was acknowledged: the check above proves that.
    const std::uint64_t tears = contents->unreadable_lines + (contents->torn_tail ? 1 : 0);
    EXPECT_GE(tears, injected_tears) << "round " << round;
    natural_tears = tears - std::min(tears, injected_tears);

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
  RecordProperty("tears_made_by_kills", static_cast<int>(natural_tears));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace gax_eventlog
